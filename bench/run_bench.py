#!/usr/bin/env python3
"""The end-to-end benchmark of tarnsift (run it through bench/run.sh).

Generates the logs and pattern sets, checks tarnsift's output against
reference.py, times tarnsift and its peers in alternating rounds, measures peak
memory on a small and a large log and the status screen's frame rate on a long
run, and writes a summary to stdout and to bench/out/results.txt.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import make_configs

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PY = sys.executable
MIB = 1 << 20
TARGETS = {"tarnsift/grep": 0.25, "tarnsift/cat": 1.4, "cfg1/cat": 1.2, "screen/quiet": 1.05}
# With the commands held to one or two processors.
TARGETS_HELD = {1: {"tarnsift/cat": 2.0, "cfg1/cat": 1.3},
                2: {"tarnsift/cat": 1.4, "cfg1/cat": 1.15}}


def processor_count(cpus):
    """How many processors a taskset list such as 2 or 0-1,4 names."""
    count = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


def say(text=""):
    print(text, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def script(name):
    return os.path.join(HERE, name)


def parse_size(text):
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:].upper(), 1)
    return int(text[:-1] if scale > 1 else text) * scale


def generator_stamp():
    with open(script("gen_caller_log.py"), "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()[:12]


def make_log(name, size):
    """Generates `name` unless the same generator already wrote it at this size."""
    stamp = "%s.stamp" % name
    want = "%s %d" % (generator_stamp(), size)
    if os.path.exists(name) and os.path.exists(stamp) and open(stamp).read() == want:
        return
    started = time.perf_counter()
    run([PY, script("gen_caller_log.py"), str(size), name])
    with open(stamp, "w") as f:
        f.write(want)
    say("  generated %s (%d MiB) in %.1f s" % (name, size // MIB, time.perf_counter() - started))


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def line_count(path):
    return int(subprocess.run(["wc", "-l", path], check=True, capture_output=True,
                              text=True).stdout.split()[0])


def grep_count(pats, path):
    out = subprocess.run(["grep", "-c", "-F", "-f", pats, path], capture_output=True,
                         text=True, env=dict(os.environ, LC_ALL="C"))
    return int(out.stdout.strip() or 0)


def disk_facts(work):
    dev, fs = subprocess.run(["df", "--output=source,fstype", work], capture_output=True,
                             text=True).stdout.split()[-2:]
    probe = os.path.join(work, "disk.probe")
    started = time.perf_counter()
    run(["dd", "if=/dev/zero", "of=" + probe, "bs=1M", "count=512", "conv=fdatasync"],
        stderr=subprocess.DEVNULL)
    rate = 512 / (time.perf_counter() - started)
    os.remove(probe)
    return "%s on %s; 512 MiB written and synced at %.0f MiB/s" % (fs, dev, rate)


class Timer:
    """Runs commands through measure.py / tmux_run.py and keeps their records."""

    def __init__(self, log, cpus=None):
        self.log = log
        # Every command, tarnsift and its peers alike, held to these processors.
        self.hold = ["taskset", "-c", cpus] if cpus else []
        open(log, "w").close()

    def records(self, label):
        with open(self.log) as f:
            return [r for r in map(json.loads, f) if r["label"] == label]

    def last(self, label):
        return self.records(label)[-1]

    def plain(self, label, cmd, stdout=None, timeout=900):
        extra = ["--stdout", stdout] if stdout else []
        subprocess.run([PY, script("measure.py"), "--log", self.log, "--label", label,
                        "--stdin-null", "--timeout", str(timeout)] + extra + ["--"] + self.hold + cmd)
        return self.check(label)

    def pane(self, label, cmd, frames=None, timeout=900):
        extra = ["--frames", frames] if frames else []
        subprocess.run([PY, script("tmux_run.py"), "--log", self.log, "--label", label,
                        "--timeout", str(timeout)] + extra + ["--"] + self.hold + cmd, check=True)
        return self.check(label)

    def check(self, label):
        record = self.last(label)
        if record["status"] != 0 or record["timed_out"]:
            raise SystemExit("%s failed: %s" % (label, record))
        return record


def first_difference(a, b):
    """The first line (CR LF ended) where two files differ, for the report."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        number = 0
        for la, lb in zip(fa, fb):
            number += 1
            if la != lb:
                return "line %d: %r vs %r" % (number, la[:120], lb[:120])
    return "one file is a prefix of the other (sizes %d, %d)" % (os.path.getsize(a),
                                                                 os.path.getsize(b))


def pattern_counts(tarnsift, cfg):
    """The dump and keep counts that tarnsift's start screen shows for `cfg`,
    read from its plain-text screen on an empty copy of the input."""
    with tempfile.TemporaryDirectory(dir=".") as tmp:
        shutil.copy(cfg, tmp)
        open(os.path.join(tmp, "in.log"), "wb").close()
        screen = subprocess.run([tarnsift, cfg], cwd=tmp, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, errors="replace").stdout
    dump = re.search(r"First 10 dump lines of +(\d+) total\.", screen)
    keep = re.search(r"First 5 keep lines of +(\d+) total\.", screen)
    if not dump or not keep:
        raise SystemExit("no pattern counts on the screen of %s:\n%s" % (cfg, screen))
    return int(dump.group(1)), int(keep.group(1))


def verify(timer, tarnsift, configs, screen_config):
    """Checks tarnsift's output against the reference for every configuration."""
    verified = []
    for cfg, want in (("C1.CFG", (1, 10)), ("C10.CFG", (10, 10)), ("C100.CFG", (100, 10))):
        got = pattern_counts(tarnsift, cfg)
        if got != want:
            raise SystemExit("%s: tarnsift reads %d dump and %d keep patterns, not %d and %d"
                             % ((cfg,) + got + want))
    verified.append("dump and keep counts on the start screens: 1/10, 10/10, 100/10")
    for cfg in configs:
        ref = subprocess.run([PY, script("reference.py"), cfg], check=True,
                             capture_output=True, text=True).stdout.strip()
        os.replace("out.log", "ref.log")
        timer.plain("verify " + cfg, [tarnsift, cfg, "/NS"], stdout="tarnsift.stdout")
        compare(cfg + " /NS", "out.log", "ref.log")
        verified.append("%s /NS (%s)" % (cfg, ref))
        if cfg == screen_config:
            timer.pane("verify screen " + cfg, [tarnsift, cfg])
            compare(cfg + " (screen mode)", "out.log", "ref.log")
            verified.append("%s in screen mode" % cfg)
    os.remove("ref.log")
    edge = subprocess.run([PY, script("edge_check.py"), tarnsift, "edge"], capture_output=True,
                          text=True).stdout
    say("  " + edge.strip().replace("\n", "\n  "))
    verified.append(edge.strip().splitlines()[-1] + " (see bench/edge_check.py)")
    return verified


def compare(what, out, ref):
    if subprocess.run(["cmp", "-s", out, ref]).returncode != 0:
        raise SystemExit("tarnsift %s differs from the reference: %s"
                         % (what, first_difference(out, ref)))
    say("  %-28s same bytes as the reference" % what)


def timed_rounds(timer, tarnsift, rounds):
    commands = [
        ("tarnsift C100 /NS", "plain", [tarnsift, "C100.CFG", "/NS"], "tarnsift.stdout"),
        ("tarnsift C100 screen", "pane", [tarnsift, "C100.CFG"], None),
        ("tarnsift C100 /NS in pane", "pane", [tarnsift, "C100.CFG", "/NS"], None),
        ("tarnsift C1 /NS", "plain", [tarnsift, "C1.CFG", "/NS"], "tarnsift.stdout"),
        ("tarnsift C10 /NS", "plain", [tarnsift, "C10.CFG", "/NS"], "tarnsift.stdout"),
        ("tarnsift CHI /NS", "plain", [tarnsift, "CHI.CFG", "/NS"], "tarnsift.stdout"),
        ("cat IN > OUT", "plain", ["cat", "in.log"], "out.log"),
        ("dd bs=128K", "plain", ["dd", "if=in.log", "of=out.log", "bs=128K", "status=none"], None),
        ("grep -F -v -f pats100", "plain",
         ["env", "LC_ALL=C", "grep", "-F", "-v", "-f", "pats100.txt", "in.log"], "out.log"),
    ]
    warm("in.log")
    for round_number in range(rounds):
        # Each round starts one command later, so no command always runs first.
        order = commands[round_number % len(commands):] + commands[:round_number % len(commands)]
        for label, how, cmd, stdout in order:
            if os.path.exists("out.log"):
                os.remove("out.log")
            run(["sync"])  # each command starts with no dirty pages of the last one
            if how == "pane":
                timer.pane(label, cmd)
            else:
                timer.plain(label, cmd, stdout=stdout)
        say("  round %d of %d done" % (round_number + 1, rounds))
    return [c[0] for c in commands]


def medians(timer, label):
    records = timer.records(label)
    return {"wall": statistics.median(r["wall"] for r in records),
            "cpu": statistics.median(r["user"] + r["sys"] for r in records),
            "user": statistics.median(r["user"] for r in records),
            "sys": statistics.median(r["sys"] for r in records),
            "rss": max(r["maxrss_kib"] for r in records), "n": len(records)}


def frame_run(timer, tarnsift, quiet_rate, min_seconds, max_gib):
    """Screen mode on a log long enough for `min_seconds`; returns the frame figures."""
    copies = max(1, min(max_gib, int(min_seconds * 1.5 * quiet_rate / 1024) + 1))
    with open("big.log", "wb") as big:
        for _ in range(copies):
            with open("g1.log", "rb") as part:
                shutil.copyfileobj(part, big, 16 * MIB)
    run([PY, script("make_configs.py"), ".", "--input", "big.log", "--output", "out.log",
         "--prefix", "B"], stdout=subprocess.DEVNULL)
    warm("big.log")
    if os.path.exists("out.log"):
        os.remove("out.log")
    run(["sync"])
    record = timer.pane("frames", [tarnsift, "B100.CFG"], frames="frames.json", timeout=1800)
    with open("frames.json") as f:
        frames = json.load(f)
    frames.update(wall=record["wall"], gib=copies, rss=record["maxrss_kib"])
    for path in ("big.log", "out.log", "frames.json"):
        os.remove(path)
    return frames


def table(figures):
    f = figures
    lines = ["tarnsift end-to-end benchmark, %s" % f["when"],
             "binary: %s" % f["binary"],
             "input: %d MiB, %d lines (CR LF); work folder %s" % (f["size_mib"], f["lines"], f["work"]),
             "disk: %s; page cache warm; sync before each command" % f["disk"],
             "processors: %s" % (("every command held to %s (taskset)" % f["cpus"]) if f["cpus"]
                                 else "all the system gives"),
             "hit rates (grep -c, whole input): %s" % f["hits"],
             "verified byte for byte against reference.py: %s" % "; ".join(f["verified"]),
             "",
             "median of %d alternating rounds    wall s   cpu s  (user   sys)    MiB/s  peak RSS KiB"
             % f["rounds"]]
    for label in f["labels"]:
        m = f["medians"][label]
        lines.append("  %-30s %7.3f %7.3f  (%5.2f %5.2f) %8.0f %10d" % (
            label, m["wall"], m["cpu"], m["user"], m["sys"], f["size_mib"] / m["wall"], m["rss"]))
    lines += ["", "ratios of medians                 wall    cpu    target (wall)"]
    targets = TARGETS
    if f["cpus"]:
        targets = TARGETS_HELD.get(processor_count(f["cpus"]), {})
    for name, (wall, cpu) in f["ratios"].items():
        target = targets.get(name)
        mark = "" if target is None else ("<= %.2f  %s" % (target, "met" if wall <= target
                                                               else "NOT met"))
        lines.append("  %-30s %6.2f %6.2f    %s" % (name, wall, cpu, mark))
    q = f["by_patterns"]
    lines += ["", "quiet mode by dump patterns (wall s): 1: %.3f  10: %.3f  100: %.3f" % q]
    mem = f["memory"]
    lines += ["peak RSS, quiet mode, C100: 64 MiB input %d KiB, 1 GiB input %d KiB, "
              "difference %+d KiB (target: below 16384 KiB, within 1024 KiB)"
              % (mem["m64"], mem["g1"], mem["g1"] - mem["m64"])]
    fr = f["frames"]
    if fr:
        lines += ["screen mode on %d GiB (pane %s): %.1f s, %.0f MiB/s, peak RSS %d KiB" % (
            fr["gib"], fr["pane_size"], fr["wall"], fr["gib"] * 1024 / fr["wall"], fr["rss"]),
                  "  frames redrawing the read counter: %d = %.1f frames/s; %d bytes to the "
                  "terminal" % (fr["frames"], fr["frames"] / fr["wall"], fr["terminal_bytes"]),
                  "  pane sampled every 25 ms: %d samples over %.1f s, read counter changed "
                  "%d times = %.1f visible updates/s (sampling caps this near 40/s)" % (
                      fr["samples"], fr["sample_span"], fr["visible_changes"],
                      fr["visible_changes"] / max(fr["sample_span"], 1e-9))]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", default=os.environ.get("BENCH_SIZE", "256M"))
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", "5")))
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK",
                                                     os.path.join(HERE, "out", "work")))
    ap.add_argument("--tarnsift", default=os.environ.get(
        "TARNSIFT", os.path.join(REPO, "build", "tarnsift")))
    ap.add_argument("--frame-seconds", type=float, default=5.0)
    ap.add_argument("--frame-max-gib", type=int, default=8)
    ap.add_argument("--no-frames", action="store_true")
    ap.add_argument("--cpus", default=os.environ.get("BENCH_CPUS"),
                    help="hold every command to these processors (a taskset list, e.g. 2 or 2,3)")
    args = ap.parse_args()
    if args.cpus and not shutil.which("taskset"):
        raise SystemExit("--cpus needs taskset (util-linux)")
    tarnsift = os.path.abspath(args.tarnsift)
    if not os.access(tarnsift, os.X_OK):
        raise SystemExit("no tarnsift binary at %s (build it, or set TARNSIFT)" % tarnsift)
    size = parse_size(args.size)
    os.makedirs(args.work, exist_ok=True)
    os.chdir(args.work)
    f = {"when": time.strftime("%Y-%m-%d %H:%M"), "binary": tarnsift, "work": args.work,
         "size_mib": size / MIB, "rounds": args.rounds, "cpus": args.cpus}

    say("== work folder and disk")
    f["disk"] = disk_facts(args.work)
    say("  " + f["disk"])

    say("== logs and pattern sets")
    for name, bytes_ in (("in.log", size), ("m64.log", 64 * MIB), ("g1.log", 1 << 30)):
        make_log(name, bytes_)
    for name, prefix in (("in.log", "C"), ("m64.log", "M"), ("g1.log", "G")):
        sample = ["--sample", name] if prefix == "C" else []
        run([PY, script("make_configs.py"), ".", "--input", name, "--output", "out.log",
             "--prefix", prefix] + sample)
    f["lines"] = line_count("in.log")
    hits = ["%s %.1f%%" % (p, 100 * grep_count(p, "in.log") / f["lines"])
            for p in ("pats1.txt", "pats10.txt", "pats100.txt")]
    with open("keep.txt", "w") as k:
        k.writelines(p + "\n" for p in make_configs.KEEP)
    hits.append("10 keep %.1f%%" % (100 * grep_count("keep.txt", "in.log") / f["lines"]))
    f["hits"] = ", ".join(hits)
    say("  " + f["hits"])

    timer = Timer("records.jsonl", args.cpus)
    say("== checking tarnsift against reference.py")
    f["verified"] = verify(timer, tarnsift, ["C1.CFG", "C10.CFG", "C100.CFG", "CHI.CFG"],
                           "C100.CFG")

    say("== timed rounds")
    f["labels"] = timed_rounds(timer, tarnsift, args.rounds)
    f["medians"] = {label: medians(timer, label) for label in f["labels"]}
    m = f["medians"]

    def ratio(a, b):
        return (m[a]["wall"] / m[b]["wall"], m[a]["cpu"] / max(m[b]["cpu"], 1e-9))

    f["ratios"] = {"tarnsift/grep": ratio("tarnsift C100 /NS", "grep -F -v -f pats100"),
                   "tarnsift/cat": ratio("tarnsift C100 /NS", "cat IN > OUT"),
                   "tarnsift/dd": ratio("tarnsift C100 /NS", "dd bs=128K"),
                   "cfg1/cat": ratio("tarnsift C1 /NS", "cat IN > OUT"),
                   "high-bit set/cat": ratio("tarnsift CHI /NS", "cat IN > OUT"),
                   "screen/quiet": ratio("tarnsift C100 screen", "tarnsift C100 /NS"),
                   "screen/quiet in pane": ratio("tarnsift C100 screen",
                                                 "tarnsift C100 /NS in pane")}
    f["by_patterns"] = tuple(m["tarnsift C%d /NS" % n]["wall"] for n in (1, 10, 100))

    say("== peak memory, 64 MiB and 1 GiB input")
    memory = {}
    for name, cfg in (("m64", "M100.CFG"), ("g1", "G100.CFG")):
        warm(name + ".log")
        memory[name] = max(timer.plain("memory " + name, [tarnsift, cfg, "/NS"],
                                       stdout="tarnsift.stdout")["maxrss_kib"]
                           for _ in range(2))
    f["memory"] = memory

    f["frames"] = None
    if not args.no_frames:
        say("== screen mode frame rate on a long run")
        quiet_rate = f["size_mib"] / m["tarnsift C100 screen"]["wall"]
        f["frames"] = frame_run(timer, tarnsift, quiet_rate, args.frame_seconds,
                                args.frame_max_gib)
    if os.path.exists("out.log"):
        os.remove("out.log")

    text = table(f)
    say("")
    say(text)
    os.makedirs(os.path.join(HERE, "out"), exist_ok=True)
    with open(os.path.join(HERE, "out", "results.txt"), "w") as out:
        out.write(text)


if __name__ == "__main__":
    main()
