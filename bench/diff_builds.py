#!/usr/bin/env python3
"""Runs two builds of tarnsift on the same cases and lists every way their runs differ.

Usage: diff_builds.py OLD NEW [--cpus LIST]... [--work DIR] [--big] [--as-limit BYTES]
                      [--wrap "CMD ARGS"] [--only TEXT]

Each case runs in a fresh folder for each build, with standard input /dev/null and
only PATH and LANG=C in the environment; the exit status, standard output, standard
error and every file left in the folder (the output, the input after --replace) must
be the same, and the same again as --check. The cases: edge inputs (empty, one line,
no final CR, CR LF, LF or CR alone, 1Ah, NULs, every byte, lines around the 32,767
limit, random soups) under five pattern sets; generated caller logs under the
benchmark's sets, quiet and plain screen; standard output, /dev/null and /dev/full as
the output; missing, unreadable and misnamed files; the options; --replace; a named
pipe fed slowly. --big runs, in place of those, 80 MiB logs (line ends of every kind,
long lines, a line over the limit) under seven sets. --cpus holds both builds to a
taskset list (given more than once: each list in turn); --as-limit runs them under
an address-space limit, so fewer workers fit; --wrap runs them through a command
such as "qemu-x86_64 -cpu Nehalem" (its own warnings are dropped from standard error).
Exit status 1 when any run differs.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def cfg(lines, fi="in.log", fo="out.log"):
    keys = [b"FI=" + fi.encode()] if fi is not None else []
    keys += [b"FO=" + fo.encode()] if fo is not None else []
    return b"\r\n".join(keys + lines) + b"\r\n"


BASIC = [b"LD=dump", b"LK=keep"]
SETS = {
    "basic": BASIC,
    "emptydump": [b"LD=", b"LK=keep"],
    "emptykeep": [b"LD=dump", b"LK="],
    "highbit": [b"LD=\xb3\xc4\xda", b"LD=\xff", b"LK=\x80keep"],
    "full": [b"LD=d%02d" % i for i in range(100)] + [b"LD=overflow"] + [b"LK=k%d" % i for i in range(12)],
}
BIG_SETS = {
    "nohit": [b"LD=nowhere-in-log", b"LK=keep"],
    "allhit": [b"LD=w", b"LD=dump", b"LK=keep", b"LK=w1"],
    "oddbytes": [b"LD=dump", b"LD=\xff\xb3", b"LD=\x00", b"LK=keep", b"LK=Carrier Lost"],
}


def edge_inputs():
    rng = random.Random(28)
    three = [b"dump", b"keep", b"plain"]
    cases = {
        "empty": b"",
        "oneline": b"hello dump\r\n",
        "rescued": b"a dump\r\nkeep\r\n",
        "nofinal": b"x\r\ndump\r\nkeep tail",
        "nofinal_dump": b"x\r\nkeep\r\ndump tail",
        "crlf": b"".join(b"line %d %s\r\n" % (i, three[i % 3]) for i in range(200)),
        "lf": b"".join(b"line %d %s\n" % (i, three[i % 3]) for i in range(200)),
        "cr": b"".join(b"line %d %s\r" % (i, three[i % 3]) for i in range(200)),
        "mixed": b"a dump\nkeep\r\nb dump\r\rc\n\r\ndump\n\n\r\nkeep",
        "eof1a": b"one\r\ndump\r\nkeep\r\n\x1arest dump\r\n",
        "eof1a_mid": b"one dump\x1a\r\nkeep\r\n",
        "eof1a_only": b"\x1a",
        "nuls": b"a\x00dump\x00\r\n\x00keep\r\n\x00\x00\r\nx dump\r\n\x00",
        "allbytes": bytes(range(256)) * 40 + b"\r\n\xb3\xc4\xda\r\n\x80keep\r\n\xff\xfe\r\n",
        "bom": b"\xef\xbb\xbfdump\r\nkeep\r\n",
    }
    for n in (32766, 32767, 32768, 32769):
        cases["long%d" % n] = b"short dump\r\n" + b"d" * (n - 4) + b"dump\r\nkeep\r\nafter\r\n"
        cases["longlast%d" % n] = b"first\r\n" + b"x" * n
    for k in range(30):
        alpha = [b"d", b"u", b"m", b"p", b"k", b"e", b"dump", b"keep", b"\r\n", b"\n", b"\r",
                 b"\x00", b"\xff", b"\x1a" if k % 5 == 0 else b"z"]
        cases["soup%02d" % k] = b"".join(rng.choice(alpha) for _ in range(rng.randrange(0, 4000)))
    return cases


def big_log(path, seed, limit):
    """80 MiB of lines with every kind of end, odd bytes and lines up to limit bytes."""
    rng = random.Random(seed)
    words = [b"dump", b"keep", b"plain", b"**Unregistered Copy**", b"Carrier Lost", b"\x00",
             b"\xff\xb3", b"ZOLK", b"Read 1", b"\x1b[0m"]
    ends = [b"\r\n"] * 20 + [b"\n", b"\r", b"\r\r\n", b"\n\r"]
    parts, size = [], 0
    while size < 80 << 20:
        if rng.random() < 0.0005:
            n = rng.randrange(30000, limit)
            line = b"\r" + b"y" * (n - 4) + rng.choice([b"dump", b"keep", b"yyyy"]) + b"\r"
        else:
            line = b" ".join(rng.choice(words) if rng.random() < 0.3 else b"w%d" % rng.randrange(1000)
                             for _ in range(rng.randrange(0, 12))) + rng.choice(ends)
        parts.append(line)
        size += len(line)
    with open(path, "wb") as f:
        f.write(b"".join(parts) + b"last dump no end")


class Case:
    def __init__(self, name, text, data=None, link=None, args=("t.cfg", "/NS"), to_file=False,
                 setup=None, fifo=None):
        self.name, self.text, self.data, self.link, self.args = name, text, data, link, list(args)
        self.to_file, self.setup, self.fifo = to_file, setup, fifo


def mkdir_sub(d):
    os.mkdir(os.path.join(d, "sub"))


def cases(gen, big):
    bench_sets = [c for c in ("C1.CFG", "C10.CFG", "C100.CFG", "CHI.CFG")]
    read = lambda name: open(os.path.join(gen, name), "rb").read()
    out = []
    if big:
        for log in ("edge_ok.log", "edge_over.log", "mid.log"):
            for c in bench_sets:
                out.append(Case("%s.%s" % (log, c), read(c), link=os.path.join(gen, log)))
            for name, lines in BIG_SETS.items():
                out.append(Case("%s.%s" % (log, name), cfg(lines), link=os.path.join(gen, log)))
        return out
    for name, data in edge_inputs().items():
        for sname, lines in SETS.items():
            out.append(Case("%s.%s" % (name, sname), cfg(lines), data=data))
    for log in ("small.log", "mid.log"):
        for c in bench_sets:
            out.append(Case("%s.%s" % (log, c), read(c), link=os.path.join(gen, log)))
            out.append(Case("%s.%s.screen" % (log, c), read(c), link=os.path.join(gen, log), args=["t.cfg"]))
    small = os.path.join(gen, "small.log")
    slow = b"".join(b"line %d %s\r\n" % (i, [b"dump", b"keep", b"x"][i % 3]) for i in range(3000))
    for mode, args in (("", ["t.cfg", "/NS"]), (".screen", ["t.cfg"])):
        out += [
            Case("devnull" + mode, cfg(BASIC, fo="/dev/null"), link=small, args=args),
            Case("stdout.pipe" + mode, cfg(BASIC, fo="/dev/stdout"), link=small, args=args),
            Case("full" + mode, cfg(BASIC, fo="/dev/full"), link=small, args=args),
            Case("missing.input" + mode, cfg(BASIC, fi="nothere.log"), args=args),
            Case("fifo.slow" + mode, cfg(BASIC), fifo=(slow + b"partial dump", 60, 0.01), args=args),
        ]
    out += [
        Case("stdout.file", cfg(BASIC, fo="/dev/stdout"), link=small, to_file=True),
        Case("stderr.out", cfg(BASIC, fo="/dev/stderr"), link=small, args=["t.cfg"]),
        Case("missing.cfg", None, args=["nothere.cfg", "/NS"]),
        Case("default.cfg.missing", None, args=[]),
        Case("no.fo", cfg(BASIC, fo=None), link=small),
        Case("no.fi", cfg(BASIC, fi=None), link=small),
        Case("no.patterns", cfg([]), link=small),
        Case("out.nodir", cfg(BASIC, fo="nodir/out.log"), link=small),
        Case("out.proc", cfg(BASIC, fo="/proc/tarnsift-out.log"), link=small),
        Case("out.isdir", cfg(BASIC, fo="sub"), link=small, setup=mkdir_sub),
        Case("out.same", cfg(BASIC, fo="in.log"), data=b"a dump\r\nkeep\r\nb\r\n"),
        Case("in.isdir", cfg(BASIC, fi="sub"), setup=mkdir_sub),
        Case("in.devnull", cfg(BASIC, fi="/dev/null")),
        Case("long.path", cfg(BASIC, fo="a" * 31), link=small),
        Case("unknown.opt", cfg(BASIC), link=small, args=["--frobnicate"]),
        Case("help", None, args=["--help"]),
        Case("version", None, args=["--version"]),
        Case("extra.arg", cfg(BASIC), link=small, args=["t.cfg", "/NS", "x"]),
        Case("ns.lower", cfg(BASIC), link=small, args=["t.cfg", "/ns"]),
        Case("ns.first", cfg(BASIC), link=small, args=["/NS", "t.cfg"]),
        Case("replace", cfg(BASIC), data=open(small, "rb").read(), args=["--replace", "t.cfg", "/NS"]),
        Case("replace.1a", cfg(BASIC), data=b"a dump\r\nkeep\r\n\x1atail", args=["--replace", "t.cfg", "/NS"]),
        Case("replace.devnull", cfg(BASIC, fo="/dev/null"), data=b"a\r\n", args=["--replace", "t.cfg", "/NS"]),
        Case("fifo.check", cfg(BASIC), fifo=(b"a dump\r\nkeep\r\n" * 100, 10, 0.01), args=["--check", "t.cfg"]),
    ]
    return out


def feed(path, data, pieces, pause):
    with open(path, "wb") as f:
        step = max(1, len(data) // pieces)
        for i in range(0, len(data), step):
            f.write(data[i:i + step])
            f.flush()
            time.sleep(pause)


def run_one(prog, case, cpus, d, check, opts):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    if case.text is not None:
        open(os.path.join(d, "t.cfg"), "wb").write(case.text)
    if case.data is not None:
        open(os.path.join(d, "in.log"), "wb").write(case.data)
    if case.link:
        os.link(case.link, os.path.join(d, "in.log"))
    if case.setup:
        case.setup(d)
    feeder = None
    if case.fifo:
        os.mkfifo(os.path.join(d, "in.log"))
        feeder = threading.Thread(target=feed, args=(os.path.join(d, "in.log"),) + case.fifo)
        feeder.start()
    args = case.args
    if check:
        args = ["--check"] + [a for a in args if a not in ("/NS", "--replace")]
    cmd = ["prlimit", "--as=%d" % opts.as_limit] if opts.as_limit else []
    cmd += ["taskset", "-c", cpus] if cpus else []
    cmd += (opts.wrap.split() if opts.wrap else []) + [prog] + args
    stdout = open(os.path.join(d, "stdout.txt"), "wb") if case.to_file else subprocess.PIPE
    p = subprocess.run(cmd, cwd=d, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                       env={"PATH": "/usr/bin:/bin", "LANG": "C"}, timeout=600)
    if feeder:
        feeder.join(5)
    err = p.stderr
    if opts.wrap:
        err = b"\n".join(l for l in err.split(b"\n") if not l.startswith(opts.wrap.split()[0].encode()))
    res = {"status": p.returncode, "stderr": err,
           "stdout": open(os.path.join(d, "stdout.txt"), "rb").read() if case.to_file else p.stdout}
    res["files"] = {fn: open(os.path.join(d, fn), "rb").read() for fn in sorted(os.listdir(d))
                    if os.path.isfile(os.path.join(d, fn)) and fn != "stdout.txt"}
    return res


def prepare(gen, big):
    os.makedirs(gen, exist_ok=True)
    py = sys.executable
    for size, name, seed in (("3M", "small.log", "3"), ("64M", "mid.log", "5")):
        if not os.path.exists(os.path.join(gen, name)):
            subprocess.run([py, os.path.join(HERE, "gen_caller_log.py"), size, os.path.join(gen, name),
                            "--seed", seed], check=True)
    if not os.path.exists(os.path.join(gen, "C1.CFG")):
        subprocess.run([py, os.path.join(HERE, "make_configs.py"), gen, "--input", "in.log", "--output",
                        "out.log"], check=True, stdout=subprocess.DEVNULL)
    if big:
        for name, seed, limit in (("edge_ok.log", 7, 32700), ("edge_over.log", 99, 40000)):
            if not os.path.exists(os.path.join(gen, name)):
                big_log(os.path.join(gen, name), seed, limit)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--cpus", action="append")
    ap.add_argument("--work", default=os.path.join(HERE, "out", "diff"))
    ap.add_argument("--big", action="store_true")
    ap.add_argument("--as-limit", type=int)
    ap.add_argument("--wrap")
    ap.add_argument("--only")
    opts = ap.parse_args()
    builds = [os.path.abspath(opts.old), os.path.abspath(opts.new)]
    gen = os.path.join(opts.work, "logs")
    prepare(gen, opts.big)
    differ = runs = 0
    for case in cases(gen, opts.big):
        if opts.only and opts.only not in case.name:
            continue
        for cpus in opts.cpus or [None]:
            for check in (False, True):
                if check and (case.text is None or case.fifo or cpus != (opts.cpus or [None])[0]):
                    continue
                a, b = (run_one(p, case, cpus, os.path.join(opts.work, side), check, opts)
                        for p, side in zip(builds, ("old", "new")))
                runs += 1
                keys = [k for k in a if a[k] != b[k]]
                if not keys:
                    continue
                differ += 1
                print("DIFFERS %s%s on %s: %s" % (case.name, " --check" if check else "", cpus or "any",
                                                  ", ".join(keys)))
                for k in keys:
                    if k == "files":
                        for fn in sorted(set(a[k]) | set(b[k])):
                            x, y = a[k].get(fn), b[k].get(fn)
                            if x != y:
                                print("  %s: %s bytes | %s bytes" % (fn, None if x is None else len(x),
                                                                   None if y is None else len(y)))
                    else:
                        print("  %s: %r | %r" % (k, a[k][-300:] if isinstance(a[k], bytes) else a[k],
                                                 b[k][-300:] if isinstance(b[k], bytes) else b[k]))
                sys.stdout.flush()
    print("%d runs compared, %d differ" % (runs, differ))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
