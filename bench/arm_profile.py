#!/usr/bin/env python3
"""Adds up the instructions of qemu_insn_count.cc's block file by function.

Usage: arm_profile.py PROGRAM BLOCKS [--top N]
PROGRAM is the aarch64 build that ran (position-independent: qemu-user loads
it at 0x5500000000); BLOCKS the file the plugin wrote with blocks=FILE. Code
outside the program (the C library, the C++ library) is one line.
"""

import argparse
import bisect
import collections
import subprocess

LOAD_ADDRESS = 0x5500000000


def functions(program):
    out = subprocess.run(["aarch64-linux-gnu-nm", "-C", "-n", "--defined-only", program],
                         capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            found.append((int(parts[0], 16), parts[2]))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("program")
    ap.add_argument("blocks")
    ap.add_argument("--top", type=int, default=12)
    args = ap.parse_args()
    named = functions(args.program)
    starts = [start for start, _ in named]
    end = starts[-1] + 0x1000
    by_function = collections.Counter()
    with open(args.blocks) as f:
        for line in f:
            address, run = line.split()
            offset = int(address, 16) - LOAD_ADDRESS
            if 0 <= offset < end:
                at = bisect.bisect_right(starts, offset) - 1
                name = named[at][1] if at >= 0 else "?"
            else:
                name = "(shared libraries)"
            by_function[name] += int(run)
    total = sum(by_function.values())
    for name, run in by_function.most_common(args.top):
        print("%5.1f %%  %11d  %s" % (100 * run / total, run, name[:100]))
    print("total %d" % total)


if __name__ == "__main__":
    main()
