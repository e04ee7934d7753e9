#!/usr/bin/env python3
"""Writes the benchmark's pattern sets as tarnsift configurations and grep -F files.

Usage: make_configs.py DIR --input NAME --output NAME [--prefix C] [--sample LOG]

In DIR it writes <prefix>1.CFG, <prefix>10.CFG and <prefix>100.CFG (1, 10 and
100 dump patterns, each with the same 10 keep patterns) naming NAME as FI and
FO, the keep lines before the dump lines since reading stops once a list holds
100 entries, and pats1.txt, pats10.txt and pats100.txt (the same dump patterns, one a
line, for grep -F -f). <prefix>HI.CFG holds the high-bit set: 100 dump patterns
of 5 bytes, pieces of the log's text with the top bit of every byte set (as
the bytes 80h to FFh of a code page 437 log), which occur nowhere in the
generated log, and no keep patterns. Paths in a configuration hold at most 30 characters, so
keep NAME short and relative. With --sample, prints the share of the sample's
lines that hold a dump or a keep pattern of each set.
"""

import argparse
import os
import random

import gen_caller_log as g

MAX_VALUE = 30

KEEP = [
    "Uploaded (", "Level 100 - Security 100", "Paged the Sysop", "Sysop chat", "Security violation",
    "Password failure", "Subscription expires 12-", "Comment to sysop", "Ratio exceeded",
    "Fernway Board 4.7",
]


def dump_patterns():
    """100 dump patterns of 4 to 30 bytes, the most common first."""
    pats = ["**Unregistered Copy**", "Returned from door 3", "Expert mode on",
            "Changed terminal to ANSI", "Quick scan", "Verbose file listing",
            "Viewed Bulletin #1", "Level 100 - Security 10 ", "ZOLK", "Read 1"]
    rng = random.Random(7)
    for door in rng.sample(range(len(g.DOORS)), 8):
        pats.append(("Opened Door %d (%s)" % (door + 1, g.DOORS[door]))[:MAX_VALUE])
    for _ in range(35):
        pats.append("%s %s" % (rng.choice(g.FIRST), rng.choice(g.LAST)))
    for _ in range(23):
        pats.append("%s%d.%s" % (rng.choice(g.STEMS), rng.randrange(1, 400), rng.choice(g.EXTS)))
    for city in rng.sample(g.CITIES, 2):
        pats.append("(%s)" % city)
    pats += ["CRAPS", "POKER", "SLOTS", "Flagged", "OWL packet", "Changed password",
             "Insufficient time", "Subscription", "Security 100  Time left: 5", "on at 300 ",
             "Left message #1", "Viewed file list", "to ALL", "Time adjusted", "Read 2",
             "Searched files for: GLOM", "Sysop next", "GIF  9", "Conference 9 ", "MODEM", "Description: ply", "(ERIE, PA)"]
    assert len(pats) == 100, len(pats)
    assert all(4 <= len(p) <= MAX_VALUE for p in pats)
    return pats


def high_bit_patterns():
    """100 distinct 5-byte pieces of the dump patterns, every byte's top bit set."""
    pats = []
    for text in dump_patterns():
        text = (text + "     ")[:max(5, len(text))]
        for at in range(0, len(text) - 4, 5):
            piece = bytes(b | 0x80 for b in text[at:at + 5].encode("ascii"))
            if piece not in pats and len(pats) < 100:
                pats.append(piece)
    assert len(pats) == 100, len(pats)
    return pats


def write_config(path, input_name, output_name, dump, keep):
    lines = [b"FI=" + input_name.encode("ascii"), b"FO=" + output_name.encode("ascii")]
    as_bytes = [p if isinstance(p, bytes) else p.encode("ascii") for p in keep + dump]
    # Keep lines first: the 100th dump line ends the reading.
    lines += [b"LK=" + p for p in as_bytes[:len(keep)]] + [b"LD=" + p for p in as_bytes[len(keep):]]
    with open(path, "wb") as f:
        f.write(b"".join(line + b"\r\n" for line in lines))


def share(lines, patterns):
    return sum(1 for line in lines if any(p in line for p in patterns)) / max(len(lines), 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dir")
    ap.add_argument("--input", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--prefix", default="C")
    ap.add_argument("--sample", help="a log to measure the hit rates on (first 16 MiB)")
    args = ap.parse_args()
    for name in (args.input, args.output):
        if len(name) > MAX_VALUE:
            raise SystemExit("path longer than %d characters: %s" % (MAX_VALUE, name))
    dump = dump_patterns()
    sets = {1: dump[:1], 10: dump[:10], 100: dump}
    for n, pats in sets.items():
        write_config(os.path.join(args.dir, "%s%d.CFG" % (args.prefix, n)),
                     args.input, args.output, pats, KEEP)
        with open(os.path.join(args.dir, "pats%d.txt" % n), "wb") as f:
            f.write("".join(p + "\n" for p in pats).encode("ascii"))
    write_config(os.path.join(args.dir, "%sHI.CFG" % args.prefix), args.input, args.output,
                 high_bit_patterns(), [])
    if args.sample:
        with open(args.sample, "rb") as f:
            lines = f.read(16 << 20).decode("ascii").split("\r\n")[:-1]
        print("hit rates on %d sample lines:" % len(lines))
        for n, pats in sets.items():
            print("  %3d dump patterns: %5.1f%% of lines" % (n, 100 * share(lines, pats)))
        print("   10 keep patterns: %5.1f%% of lines" % (100 * share(lines, KEEP)))


if __name__ == "__main__":
    main()
