#!/usr/bin/env python3
"""Runs one command and appends its wall time, CPU time and peak memory to a log.

Usage: measure.py --log FILE --label NAME [--stdout PATH] [--stdin-null] [--timeout S]
                  -- CMD [ARG...]

Appends one JSON object a line: label, wall and user/sys seconds (from wait4),
peak resident set in KiB (the child's VmHWM, see PeakWatcher), and the exit
status. The clock
starts just before the child is spawned and stops when wait4 returns, so the
wrapper's own start-up is not counted. --stdout sends the command's standard
output to PATH (created or emptied first, as a shell's "> PATH" would).
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time


class PeakWatcher:
    """Follows the child's VmHWM (its own peak resident set) until it exits.

    wait4's ru_maxrss is no use here: a process keeps the peak of the image it
    was forked from across exec, so every child of this Python process would
    report at least the interpreter's size. VmHWM belongs to the new image
    alone; it only grows, so the last value read before exit is the peak,
    give or take what the child adds in its last millisecond.
    """

    def __init__(self, pid):
        self.path = "/proc/%d/status" % pid
        self.kib = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def read(self):
        try:
            with open(self.path) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def watch(self):
        while not self.done.is_set():
            kib = self.read()
            if kib is not None:
                self.kib = max(kib, self.kib or 0)
            time.sleep(0.001)

    def stop(self):
        self.done.set()
        self.thread.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--label", required=True)
    ap.add_argument("--stdout")
    ap.add_argument("--stdin-null", action="store_true", help="standard input from /dev/null")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    out = open(args.stdout, "wb") if args.stdout else None
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=out,
                             stdin=subprocess.DEVNULL if args.stdin_null else None)
    peak = PeakWatcher(child.pid)
    signal.signal(signal.SIGALRM, lambda *_: child.kill())
    signal.setitimer(signal.ITIMER_REAL, args.timeout)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    signal.setitimer(signal.ITIMER_REAL, 0)
    peak.stop()
    child.returncode = os.waitstatus_to_exitcode(status)
    record = {"label": args.label, "wall": wall, "user": usage.ru_utime,
              "sys": usage.ru_stime, "maxrss_kib": peak.kib,
              "wait4_maxrss_kib": usage.ru_maxrss,
              "status": child.returncode, "timed_out": wall >= args.timeout}
    with open(args.log, "a") as log:
        log.write(json.dumps(record) + "\n")
    return 0 if child.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
