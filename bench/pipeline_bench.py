#!/usr/bin/env python3
"""The copy's speed against its peers, a previous build, and by processors.

Usage: bench/pipeline_bench.py [--size 256M] [--rounds 9] [--peer OLD_TARNSIFT]
                               [--tarnsift PATH] [--work DIR] [--no-screen]

Times, in alternating rounds with a sync before each command: tarnsift with
100 dump and 10 keep patterns (the keep lines first in the configuration, so
they are read), tarnsift with the single dump pattern, the same two with the
--peer binary when one is given, cat, dd bs=128K and grep -F -v with the 100
patterns; then tarnsift's 100 + 10 run held to 1, 2, 4 and 8 processors with
taskset, the status screen in an 80x25 tmux pane against quiet mode, and the
peak resident set on a 64 MiB and a 1 GiB log. Prints medians and ratios of
medians measured in this one run.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

import make_configs

HERE = os.path.dirname(os.path.abspath(__file__))
PY = sys.executable
MIB = 1 << 20


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def write_config(path, input_name, dump, keep):
    lines = ["FI=" + input_name, "FO=out.log"] + ["LK=" + p for p in keep] + ["LD=" + p for p in dump]
    with open(path, "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode("ascii"))


def make_inputs(size):
    for name, bytes_ in (("in.log", size), ("m64.log", 64 * MIB), ("g1.log", 1 << 30)):
        if not os.path.exists(name) or os.path.getsize(name) != bytes_:
            run([PY, os.path.join(HERE, "gen_caller_log.py"), str(bytes_), name])
    dump = make_configs.dump_patterns()
    keep = make_configs.KEEP
    for prefix, name in (("P", "in.log"), ("M", "m64.log"), ("G", "g1.log")):
        write_config(prefix + "100.CFG", name, dump[:100], keep)
        write_config(prefix + "1.CFG", name, dump[:1], keep)
    with open("pats100.txt", "w") as f:
        f.writelines(p + "\n" for p in dump[:100])


class Timer:
    def __init__(self, log):
        self.log = log
        open(log, "w").close()

    def plain(self, label, cmd, stdout=None):
        extra = ["--stdout", stdout] if stdout else []
        run([PY, os.path.join(HERE, "measure.py"), "--log", self.log, "--label", label,
             "--stdin-null", "--timeout", "900"] + extra + ["--"] + cmd)

    def pane(self, label, cmd):
        run([PY, os.path.join(HERE, "tmux_run.py"), "--log", self.log, "--label", label,
             "--timeout", "900", "--"] + cmd)

    def records(self, label):
        with open(self.log) as f:
            return [r for r in map(json.loads, f) if r["label"] == label]

    def median(self, label):
        return statistics.median(r["wall"] for r in self.records(label))

    def peak(self, label):
        return max(r["maxrss_kib"] for r in self.records(label))


def rounds(timer, commands, count):
    for number in range(count):
        order = commands[number % len(commands):] + commands[:number % len(commands)]
        for label, how, cmd, stdout in order:
            if os.path.exists("out.log"):
                os.remove("out.log")
            run(["sync"])
            if how == "pane":
                timer.pane(label, cmd)
            else:
                timer.plain(label, cmd, stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", default="256M")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--tarnsift", default=os.path.join(os.path.dirname(HERE), "build", "tarnsift"))
    ap.add_argument("--peer")
    ap.add_argument("--work", default=os.path.join(HERE, "out", "pipeline"))
    ap.add_argument("--no-screen", action="store_true")
    args = ap.parse_args()
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(args.size[-1:].upper(), 1)
    size = int(args.size[:-1] if scale > 1 else args.size) * scale
    new = os.path.abspath(args.tarnsift)
    peer = os.path.abspath(args.peer) if args.peer else None
    os.makedirs(args.work, exist_ok=True)
    os.chdir(args.work)
    make_inputs(size)
    timer = Timer("records.jsonl")

    commands = [("new 100+10", "plain", [new, "P100.CFG", "/NS"], "stdout.txt"),
                ("new 1", "plain", [new, "P1.CFG", "/NS"], "stdout.txt")]
    if peer:
        commands += [("peer 100+10", "plain", [peer, "P100.CFG", "/NS"], "stdout.txt"),
                     ("peer 1", "plain", [peer, "P1.CFG", "/NS"], "stdout.txt")]
    commands += [("cat", "plain", ["cat", "in.log"], "out.log"),
                 ("dd bs=128K", "plain", ["dd", "if=in.log", "of=out.log", "bs=128K",
                                          "status=none"], None),
                 ("grep -F -v", "plain", ["env", "LC_ALL=C", "grep", "-F", "-v", "-f",
                                          "pats100.txt", "in.log"], "out.log")]
    for cpus in (1, 2, 4, 8):
        commands.append(("new 100+10, %d cpu" % cpus, "plain",
                         ["taskset", "-c", "0-%d" % (cpus - 1), new, "P100.CFG", "/NS"],
                         "stdout.txt"))
    if peer:
        commands.append(("peer 100+10, 1 cpu", "plain",
                         ["taskset", "-c", "0", peer, "P100.CFG", "/NS"], "stdout.txt"))
    if not args.no_screen:
        commands.append(("new 100+10 screen", "pane", [new, "P100.CFG"], None))
    rounds(timer, commands, args.rounds)
    for label, cfg in (("rss 64 MiB", "M100.CFG"), ("rss 1 GiB", "G100.CFG")):
        for _ in range(2):
            timer.plain(label, [new, cfg, "/NS"], "stdout.txt")
    if os.path.exists("out.log"):
        os.remove("out.log")

    print("medians of %d rounds, %d MiB input, wall seconds" % (args.rounds, size // MIB))
    for label, _, _, _ in commands:
        print("  %-24s %7.3f" % (label, timer.median(label)))
    m = timer.median

    def ratio(a, b):
        print("  %-32s %5.2f" % (a + " / " + b, m(a) / m(b)))

    print("ratios of medians")
    ratio("new 100+10", "cat")
    ratio("new 1", "cat")
    ratio("new 100+10", "grep -F -v")
    ratio("new 100+10", "dd bs=128K")
    if peer:
        ratio("new 100+10", "peer 100+10")
        ratio("new 1", "peer 1")
        ratio("peer 100+10", "cat")
        ratio("peer 1", "cat")
    for cpus in (2, 4, 8):
        ratio("new 100+10, %d cpu" % cpus, "new 100+10, 1 cpu")
    if peer:
        ratio("new 100+10, 1 cpu", "peer 100+10, 1 cpu")
    if not args.no_screen:
        ratio("new 100+10 screen", "new 100+10")
    print("peak RSS: 64 MiB input %d KiB, 1 GiB input %d KiB" % (timer.peak("rss 64 MiB"),
                                                               timer.peak("rss 1 GiB")))


if __name__ == "__main__":
    main()
