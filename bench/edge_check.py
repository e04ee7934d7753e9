#!/usr/bin/env python3
"""Compares tarnsift with reference.py on many small seeded inputs with odd bytes.

Usage: edge_check.py TARNSIFT DIR [--cases N] [--seed S]

Each case is a short file of random lines (bare line feeds, carriage returns,
zero bytes, 1Ah, empty lines, now and then a line over 32,767 bytes) and a
configuration with short, empty or overlapping dump and keep patterns. The
output files are compared; every case that differs is kept in DIR as
caseN.in / caseN.cfg / caseN.ref / caseN.out and described on stdout. Prints
"edge inputs: K of N same" at the end; exit status 1 if any differ.
"""

import argparse
import os
import random
import subprocess
import sys

import reference

ALPHABET = [b"a", b"b", b"X", b"K", b" ", b"\r\n", b"\r\n", b"\r", b"\n", b"\0", b"XK", b"aX"]
DUMP = [b"X", b"aX", b"XX", b"", b"ab", b"b b", b"Xa"]
KEEP = [b"K", b"KK", b"", b"b", b"a K"]


def random_input(rng):
    parts = [rng.choice(ALPHABET) for _ in range(rng.randrange(0, 60))]
    if rng.random() < 0.1:
        parts.insert(rng.randrange(len(parts) + 1), b"\x1a")
    if rng.random() < 0.03:
        parts.insert(rng.randrange(len(parts) + 1), b"x" * rng.choice((32767, 32768, 40000)))
    return b"".join(parts)


def random_config(rng):
    dump = rng.sample(DUMP, rng.randrange(1, 4))
    keep = rng.sample(KEEP, rng.randrange(0, 3))
    lines = [b"FI=e.in", b"FO=e.out"] + [b"LD=" + p for p in dump] + [b"LK=" + p for p in keep]
    return b"".join(line + b"\r\n" for line in lines)


def reference_output(data, cfg):
    s = reference.read_config(cfg)
    with open(s["FI"], "rb") as f, open("e.ref", "wb") as out:
        try:
            reference.run_filter(reference.Reader(f, log=True), out, s["LD"], s["LK"])
        except (reference.LineTooLong, reference.LineFeedsOnly):
            pass
    return open("e.ref", "rb").read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tarnsift")
    ap.add_argument("dir")
    ap.add_argument("--cases", type=int, default=400)
    ap.add_argument("--seed", type=int, default=4)
    args = ap.parse_args()
    tarnsift = os.path.abspath(args.tarnsift)
    os.makedirs(args.dir, exist_ok=True)
    os.chdir(args.dir)
    rng = random.Random(args.seed)
    bad = 0
    for case in range(args.cases):
        data, cfg = random_input(rng), random_config(rng)
        with open("e.in", "wb") as f:
            f.write(data)
        with open("E.CFG", "wb") as f:
            f.write(cfg)
        want = reference_output(data, "E.CFG")
        if os.path.exists("e.out"):
            os.remove("e.out")
        subprocess.run([tarnsift, "E.CFG", "/NS"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        got = open("e.out", "rb").read() if os.path.exists("e.out") else None
        if got != want:
            bad += 1
            for ext, content in (("in", data), ("cfg", cfg), ("ref", want), ("out", got or b"")):
                with open("case%d.%s" % (case, ext), "wb") as f:
                    f.write(content)
            print("case %d differs:\n  input  %r\n  config %r\n  reference %r\n  tarnsift  %r"
                  % (case, data[:300], cfg, want[:300], got if got is None else got[:300]))
    for name in ("e.in", "E.CFG", "e.ref", "e.out"):
        if os.path.exists(name):
            os.remove(name)
    print("edge inputs: %d of %d same" % (args.cases - bad, args.cases))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
