#!/usr/bin/env python3
"""Times the room set aside for the output, builds against each other, per file system.

Usage: room_bench.py [--fs NAME=DIR ...] [--size 256M] [--sparse 4G] [--rounds 5]
                     [--cpus LIST] NAME=BINARY...

In each folder (default: ext4=bench/out/room on the repository's disk and
tmpfs=/dev/shm/tarnsift-room) it writes a dense caller log of --size bytes
and a sparse one of --sparse bytes holding 8 KiB of lines at its start, the
rest a hole. Each round runs, for every build in turn (the first build moving
by one each round), and for `cat` as the peer:

  dense   tarnsift on the dense log, quiet mode, the output in the same folder
  sparse  the same on the sparse log
  stop    the sparse run sent SIGTERM 0.3 s after its start: the time from
          the signal to its end (exit status 143, or 0 when it ended first)

and prints the medians, each build's ratio to the first and the dense run's
ratio to `cat IN > OUT`. A `sync` runs before every command, outside its
time. --cpus holds every command to the processors of a taskset list.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PY = sys.executable
STOP_AFTER = 0.3


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1].upper()] if text[-1].upper() in units else int(text)


def prepare(folder, size, sparse_size):
    os.makedirs(folder, exist_ok=True)
    dense = os.path.join(folder, "dense.log")
    if not os.path.exists(dense) or os.path.getsize(dense) != parse_size(size):
        subprocess.run([PY, os.path.join(HERE, "gen_caller_log.py"), size, dense], check=True)
    sparse = os.path.join(folder, "sparse.log")
    with open(dense, "rb") as f:
        head = f.read(8192)
    head = head[:head.rindex(b"\r\n") + 2]
    with open(sparse, "wb") as f:
        f.write(head)
        f.truncate(parse_size(sparse_size))
    for name in ("dense", "sparse"):
        with open(os.path.join(folder, name.upper() + ".CFG"), "wb") as f:
            f.write(b"FI=%s.log\r\nFO=%s.out\r\nLD=**Unregistered Copy**\r\n"
                    % (name.encode(), name.encode()))


def command(cpus, words):
    return (["taskset", "-c", cpus] if cpus else []) + words


def timed(folder, words, stdout=subprocess.DEVNULL, stop_after=None):
    """The wall time of one run, or with stop_after the time from SIGTERM to its end."""
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    child = subprocess.Popen(words, cwd=folder, stdin=subprocess.DEVNULL, stdout=stdout,
                             stderr=subprocess.DEVNULL)
    if stop_after is None:
        status = child.wait()
        return time.monotonic() - start, status
    time.sleep(max(0.0, start + stop_after - time.monotonic()))
    signalled = time.monotonic()
    child.send_signal(signal.SIGTERM)
    status = child.wait()
    return time.monotonic() - signalled, status


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def one_round(folder, builds, order, cpus, times):
    for name, binary in order:
        for case in ("dense", "sparse", "stop"):
            cfg = ("sparse" if case == "stop" else case).upper() + ".CFG"
            remove(os.path.join(folder, cfg[:-4].lower() + ".out"))
            took, status = timed(folder, command(cpus, [binary, cfg, "/NS"]),
                                 stop_after=STOP_AFTER if case == "stop" else None)
            # A run that ended before the signal came counts as served at once.
            if status not in (0, 128 + signal.SIGTERM, -signal.SIGTERM):
                sys.exit("%s %s in %s ended with %d" % (name, case, folder, status))
            times.setdefault((name, case), []).append(took)
    with open(os.path.join(folder, "cat.out"), "wb") as out:
        took, _ = timed(folder, command(cpus, ["cat", "dense.log"]), stdout=out)
    times.setdefault(("cat", "dense"), []).append(took)
    remove(os.path.join(folder, "cat.out"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fs", action="append", metavar="NAME=DIR")
    ap.add_argument("--size", default="256M")
    ap.add_argument("--sparse", default="4G")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", help="hold every command to these processors (a taskset list)")
    ap.add_argument("builds", nargs="+", metavar="NAME=BINARY")
    args = ap.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.builds]
    builds = [(name, os.path.abspath(path)) for name, path in builds]
    folders = args.fs or ["ext4=" + os.path.join(HERE, "out", "room"),
                          "tmpfs=/dev/shm/tarnsift-room"]
    rounds = -(-args.rounds // len(builds)) * len(builds)
    print("load: %s" % open("/proc/loadavg").read().split()[:3])
    for entry in folders:
        label, folder = entry.split("=", 1)
        prepare(folder, args.size, args.sparse)
        fs_type = subprocess.run(["stat", "-f", "-c", "%T", folder], capture_output=True,
                                 text=True).stdout.strip()
        times = {}
        for r in range(rounds):
            order = builds[r % len(builds):] + builds[:r % len(builds)]
            one_round(folder, builds, order, args.cpus, times)
        cat = statistics.median(times[("cat", "dense")])
        print("\n%s (%s, %s): %s dense log, %s sparse log with 8 KiB of lines, %d rounds"
              % (label, folder, fs_type, args.size, args.sparse, rounds))
        print("  cat dense: %.3f s" % cat)
        first = builds[0][0]
        for case in ("dense", "sparse", "stop"):
            for name, _ in builds:
                median = statistics.median(times[(name, case)])
                ratio = median / statistics.median(times[(first, case)])
                extra = "  /cat %.2f" % (median / cat) if case == "dense" else ""
                print("  %-6s %-12s %8.3f s  /%s %.2f%s" % (case, name, median, first, ratio,
                                                          extra))
        for name in ("dense", "sparse"):
            remove(os.path.join(folder, name + ".out"))
        if fs_type == "tmpfs":  # memory, not disk
            for name in ("dense.log", "sparse.log"):
                remove(os.path.join(folder, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
