#!/usr/bin/env python3
"""Times builds of tarnsift against each other in one run, quiet mode only.

Usage: compare_builds.py [--size 256M] [--rounds 7] [--work DIR] [--check] [--pane]
                         [--cpus LIST]... [--cat] [--configs C1,C10,...] NAME=BINARY...

Writes (or reuses) the benchmark's caller log and its C1, C10, C100 and CHI
(high-bit) configurations in DIR (default bench/out/compare), then runs every build on
every configuration once a round, the starting build moving by one each round.
The rounds are rounded up to a whole number of turns, so that every build
runs first as often as every other: a run's place in the round can move its
time by a tenth, and with an odd count the median would favour the build
that starts less often.
Prints the median wall and CPU (user + system) times and their ratios against
the first build. --check first compares every build's output to the first's.
--pane also times screen mode in a fresh 80x25 tmux pane (tmux_run.py), so
that the status screen's own cost is compared too. --cpus holds every command
to the processors of a taskset list, as on a small machine; given more than
once, every round runs everything on each list in turn (the first list
moving by one each round too) and a table of processors by configuration
follows. --cat also times `cat` in every round (on each list) and prints each
build's ratio to it. --configs times only the configurations named.
"""

import argparse
import math
import os
import statistics
import subprocess
import sys

from run_bench import processor_count

HERE = os.path.dirname(os.path.abspath(__file__))
PY = sys.executable


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", default="256M")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--work", default=os.path.join(HERE, "out", "compare"))
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--pane", action="store_true")
    ap.add_argument("--cpus", action="append",
                    help="hold every command to these processors (a taskset list); "
                         "more than once: each list in turn")
    ap.add_argument("--cat", action="store_true", help="time cat IN > OUT in every round too")
    ap.add_argument("--configs", default="C1,C10,C100,CHI",
                    help="the configurations to time, of C1, C10, C100 and CHI")
    ap.add_argument("builds", nargs="+", metavar="NAME=BINARY")
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    builds = [(name, os.path.abspath(path)) for name, path in builds]
    cpu_lists = args.cpus or [None]
    os.makedirs(args.work, exist_ok=True)
    os.chdir(args.work)
    stamp = "in.log.size"
    if not (os.path.exists("in.log") and os.path.exists(stamp) and open(stamp).read() == args.size):
        subprocess.run([PY, os.path.join(HERE, "gen_caller_log.py"), args.size, "in.log"], check=True)
        with open(stamp, "w") as f:
            f.write(args.size)
    subprocess.run([PY, os.path.join(HERE, "make_configs.py"), ".", "--input", "in.log",
                    "--output", "out.log"], check=True)
    configs = args.configs.split(",")
    modes = [""] + (["screen"] if args.pane else [])
    if args.check:
        for config in configs:
            outputs = []
            for name, binary in builds:
                subprocess.run(Held(cpu_lists[0]) + [binary, config + ".CFG", "/NS"], check=True,
                               stdout=subprocess.DEVNULL)
                outputs.append(open("out.log", "rb").read())
            for (name, _), output in zip(builds, outputs):
                if output != outputs[0]:
                    raise SystemExit("%s: %s's output differs from %s's" % (config, name, builds[0][0]))
    log = "times.jsonl"
    open(log, "w").close()
    with open("in.log", "rb") as f:
        while f.read(8 << 20):
            pass
    rounds = -(-args.rounds // len(builds)) * len(builds)
    if rounds != args.rounds:
        print("compare_builds: %d rounds, a whole number of turns of %d builds"
              % (rounds, len(builds)), file=sys.stderr)
    turns = len(builds) * len(cpu_lists) // math.gcd(len(builds), len(cpu_lists))
    rounds = -(-args.rounds // turns) * turns
    if rounds != args.rounds:
        print("compare_builds: %d rounds, a whole number of turns of %d builds and %d processor lists"
              % (rounds, len(builds), len(cpu_lists)), file=sys.stderr)
    for round_number in range(rounds):
        order = builds[round_number % len(builds):] + builds[:round_number % len(builds)]
        first = round_number % len(cpu_lists)
        for cpus in cpu_lists[first:] + cpu_lists[:first]:
            held = Held(cpus)
            if args.cat:
                if os.path.exists("out.log"):
                    os.remove("out.log")
                subprocess.run(["sync"], check=True)
                subprocess.run([PY, os.path.join(HERE, "measure.py"), "--log", log, "--label",
                                Label(cpus, "cat"), "--stdin-null", "--stdout", "out.log", "--"]
                               + held + ["cat", "in.log"], check=True)
            for config in configs:
                for mode in modes:
                    for name, binary in order:
                        if os.path.exists("out.log"):
                            os.remove("out.log")
                        subprocess.run(["sync"], check=True)
                        label = Label(cpus, name, config, mode)
                        if mode == "screen":
                            subprocess.run([PY, os.path.join(HERE, "tmux_run.py"), "--log", log,
                                            "--label", label, "--timeout", "300", "--"] + held +
                                           [binary, config + ".CFG"], check=True)
                            continue
                        subprocess.run([PY, os.path.join(HERE, "measure.py"), "--log", log,
                                        "--label", label, "--stdin-null", "--stdout",
                                        "tarnsift.stdout", "--"] + held +
                                       [binary, config + ".CFG", "/NS"], check=True)
    import json
    with open(log) as f:
        records = [json.loads(line) for line in f]

    def median(label, key):
        values = [r["wall"] if key == "wall" else r["user"] + r["sys"]
                  for r in records if r["label"] == label]
        return statistics.median(values)

    for cpus in cpu_lists:
        if len(cpu_lists) > 1:
            print("processors %s (%d)" % (cpus, processor_count(cpus)))
        cat = median(Label(cpus, "cat"), "wall") if args.cat else None
        if cat is not None:
            print("cat: %.3f s" % cat)
        print("%-12s %-12s %9s %9s %8s %8s%s" % ("config", "build", "wall s", "cpu s", "wall/1st",
                                                "cpu/1st", " wall/cat" if cat else ""))
        for config in configs:
            for mode in modes:
                first = Label(cpus, builds[0][0], config, mode)
                for name, _ in builds:
                    label = Label(cpus, name, config, mode)
                    wall = median(label, "wall")
                    cpu = median(label, "cpu")
                    print("%-12s %-12s %9.3f %9.3f %8.3f %8.3f%s" % (
                        " ".join(filter(None, [config, mode])), name, wall, cpu,
                        wall / median(first, "wall"), cpu / median(first, "cpu"),
                        " %8.2f" % (wall / cat) if cat else ""))
    if len(cpu_lists) > 1 and args.cat:
        print("wall/cat by processors (rows) and configuration (columns)")
        print("%-12s %-6s %s" % ("build", "procs", " ".join("%7s" % c for c in configs)))
        for name, _ in builds:
            for cpus in cpu_lists:
                cat = median(Label(cpus, "cat"), "wall")
                print("%-12s %-6d %s" % (name, processor_count(cpus), " ".join(
                    "%7.2f" % (median(Label(cpus, name, config, ""), "wall") / cat)
                    for config in configs)))


def Held(cpus):
    return ["taskset", "-c", cpus] if cpus else []


def Label(cpus, *parts):
    return " ".join(filter(None, [cpus and "@" + cpus] + list(parts)))


if __name__ == "__main__":
    main()
