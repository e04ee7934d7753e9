#!/usr/bin/env python3
"""Writes a deterministic bulletin-board caller log of an exact size in bytes.

Usage: gen_caller_log.py SIZE OUT [--seed N]
SIZE takes a K, M or G suffix (powers of 1024). Lines end in CR LF and are
20 to 90 bytes long, line end included. The same seed and size always give
the same bytes.

Speed: a pool of distinct calls (up to 64 MiB) is generated line by line, cut
into blocks of whole lines, and the file is assembled from seeded random picks
of those blocks, so a gigabyte takes seconds.
"""

import argparse
import random
import sys

MIN_LINE = 20  # bytes, CR LF included
MAX_LINE = 90
POOL_LIMIT = 64 << 20
BLOCK = 4 << 20

FIRST = ("JOHN MARY GARY LINDA BOB SUSAN MIKE KAREN DAVE NANCY TOM LISA STEVE DONNA "
         "PAUL CAROL MARK SANDRA KEVIN RUTH BRIAN SHARON JEFF DEBBIE SCOTT LAURA ERIC "
         "JULIE RAY DIANE FRANK ANN GREG CINDY JIM BETH RON TINA KEN AMY").split()
LAST = ("ORVEK TALMY QUIM DORSKE PELLU MAVELL ZANTE KEDRIN OSTERBAY GRELLO VANTROP "
        "SKARN DUVALO TRESKO HALVERBY LOMBIE FENNO URBIK CASTELOW NOLBAK BIRCE GASKO "
        "DEMM SELWAY TROSK YARB VOSSA RIBLE WENKO ABERLY MOSKIN DRANSFEL ILLOV PEMBRAS "
        "HUSTEL WARNECKY BELLOWAY GORVAN NUTLE FARRIMO").split()
CITIES = ("DAYTON, OH|DULUTH, MN|SPRINGFIELD, IL|AUSTIN, TX|FRESNO, CA|TAMPA, FL|"
          "RALEIGH, NC|BOISE, ID|TOPEKA, KS|MESA, AZ|EUGENE, OR|ERIE, PA|RENO, NV|"
          "OMAHA, NE|MOBILE, AL|BANGOR, ME|FARGO, ND|BUTTE, MT|MACON, GA|PEORIA, IL|"
          "LANSING, MI|TOLEDO, OH|AKRON, OH|YONKERS, NY|PROVO, UT|SALEM, OR|"
          "ALBANY, NY|MADISON, WI|DES MOINES, IA|ST. PAUL, MN").split("|")
SPEEDS = ("300 1200 2400 2400/ARQ 9600 9600/ARQ/V32 14400/ARQ/V32bis/LAPM "
          "16800/ARQ/V34 19200/ARQ/V34/LAPM 28800/ARQ/V34/LAPM/V42BIS "
          "33600/ARQ/V34/LAPM/V42BIS").split()
DOORS = ("BLACKJACK|KELP MERCHANTS|ZOLK|ORCHARD OF LANTERNS|PEBBLE QUEST|MUD LEAGUE|"
         "FERRETS|SNAIL RUN|TURNIP BARONS|KETTLE AND COMPASS|LIGHTHOUSE DASH|"
         "BEET DERBY|DOOR GAMES MENU|OWL MAIL DOOR|TIDEPOOL MAIL|VOTING BOOTH|"
         "ONE-LINERS|BBS LIST|TOP TEN CALLERS|FILE FINDER|CHESS|CHECKERS|HANGMAN|"
         "TRIVIA|SLOTS|POKER|CRAPS|BARONY OF THISTLEBY|HERONS PANTRY|COMET FARMER").split("|")
CONFS = ("Main Board|Programming|Ham Radio|Games|PC Hardware|Genealogy|Adult|"
         "Politics|FernNet Echoes|Sysops Only").split("|")
STEMS = ("ZIQ TERMO MODEMZ GLOM BEAR3D UTILS SCAN BUGSCAN AXJ LZQ TYPER FRACT PLY "
         "GIF NEWS TREK HAM DRIVR VGA AU16 MODEM UTILPK FIX DISK").split()
EXTS = "ZIP ZIP ZIP DAT EXE LZH TXT GIF".split()
PROTOS = "Z Z Z X Y G K".split()
LOGOFFS = ("Logoff (normal)|Carrier Lost|Time limit exceeded|Logoff (goodbye)|"
           "Automatic logoff: keyboard inactivity|Logoff (normal)|Logoff (normal)").split("|")
FREE = (
    "Read {n} messages|Read {n} messages|Scanned new files since {d}|"
    "Paged the Sysop|Sysop chat {n} min|Left message #{m} to SYSOP|"
    "Left message #{m} to ALL|Viewed Bulletin #{b}|Viewed Bulletin #{b}|"
    "Searched files for: {s}|Searched files for: {s}|Changed password|"
    "Changed terminal to ANSI|Expert mode on|Insufficient time for download|"
    "User ran OWL packet: {n} messages|Security violation: Level too low for Conf {b}|"
    "Password failure: {first}|Comment to sysop: Great board, keep it up!|"
    "Viewed file list {s}.LST|Verbose file listing requested|"
    "Flagged {n} files for download|Quick scan of all conferences|"
    "Ratio exceeded, download refused|Subscription expires {d}|"
    "Time adjusted for upload credit").split("|")


def pad(text, rng):
    """Makes `text` a line of MIN_LINE..MAX_LINE bytes, CR LF included."""
    if len(text) > MAX_LINE - 2:
        text = text[:MAX_LINE - 2]
    while len(text) < MIN_LINE - 2:
        text += " ."
    return text.encode("ascii") + b"\r\n"


class Clock:
    def __init__(self, rng):
        self.rng = rng
        self.minute = rng.randrange(24 * 60)

    def tick(self, most=4):
        self.minute = (self.minute + self.rng.randrange(most + 1)) % (24 * 60)
        return "(%02d:%02d) " % divmod(self.minute, 60)


def call_lines(rng, clock):
    """The lines of one call to the board."""
    r = rng.random
    c = rng.choice
    node = rng.randrange(1, 9)
    out = []
    if r() < 0.8:
        out.append("*" * rng.randrange(40, 80))
    else:
        out.append("-" * rng.randrange(MIN_LINE - 2, 60))
    out.append(clock.tick(20) + "Node %d - %s %s (%s) on at %s"
               % (node, c(FIRST), c(LAST), c(CITIES), c(SPEEDS)))
    if r() < 0.3:
        out.append(clock.tick() + "**Unregistered Copy**")
    out.append(clock.tick() + "Level %d - Security %d  Time left: %d min"
               % (c((10, 10, 20, 30, 100)), c((10, 20, 30, 100)), rng.randrange(5, 121)))
    if r() < 0.5:
        conf = rng.randrange(len(CONFS))
        out.append(clock.tick() + "Joined Conference %d (%s)" % (conf, CONFS[conf]))
    for _ in range(rng.randrange(0, 4)):
        kind = r()
        if kind < 0.35:
            door = rng.randrange(len(DOORS))
            out.append(clock.tick() + "Opened Door %d (%s)" % (door + 1, DOORS[door]))
            if r() < 0.25:
                out.append(clock.tick() + "**Unregistered Copy**")
            out.append(clock.tick(30) + "Returned from door %d" % (door + 1))
        elif kind < 0.6:
            name = "%s%d.%s" % (c(STEMS), rng.randrange(1, 400), c(EXTS))
            verb = "Downloaded" if r() < 0.8 else "Uploaded"
            out.append(clock.tick(10) + "%s (%s) %s  %d bytes"
                       % (verb, c(PROTOS), name, rng.randrange(1000, 2000000)))
            if verb == "Uploaded" and r() < 0.5:
                out.append("  Description: " + " ".join(c(STEMS).lower()
                                                        for _ in range(rng.randrange(2, 9))))
        else:
            out.append(clock.tick() + c(FREE).format(
                n=rng.randrange(1, 300), m=rng.randrange(1, 9999), b=rng.randrange(1, 20),
                d="%02d-%02d-94" % (rng.randrange(1, 13), rng.randrange(1, 29)),
                s=c(STEMS), first=c(FIRST)))
    out.append(clock.tick() + "%s  Minutes Used: %d" % (c(LOGOFFS), rng.randrange(1, 90)))
    if r() < 0.05:
        out.append(clock.tick(60) + "Fernway Board 4.7 - Node %d up" % node)
    return [pad(line, rng) for line in out]


def filler(length, rng):
    """One free-text line of exactly `length` bytes, CR LF included."""
    text = "Note: " + " ".join(c.lower() for c in rng.choices(STEMS, k=20))
    return (text[:length - 2].ljust(length - 2)).encode("ascii")[:max(length - 2, 0)] + b"\r\n"


def pool_blocks(rng, limit):
    """Blocks of whole lines, about BLOCK bytes each, `limit` bytes in all."""
    clock = Clock(rng)
    blocks, total = [], 0
    while total < limit:
        parts, size = [], 0
        target = min(BLOCK, limit - total)
        while size < target:
            for line in call_lines(rng, clock):
                parts.append(line)
                size += len(line)
        blocks.append(b"".join(parts))
        total += size
    return blocks


def tail(rng, remaining, clock):
    """Whole lines of exactly `remaining` bytes (remaining >= 2*MIN_LINE)."""
    parts = []
    while remaining >= 200:
        for line in call_lines(rng, clock):
            if remaining - len(line) < 110:
                break
            parts.append(line)
            remaining -= len(line)
        else:
            continue
        break
    pieces = max(1, -(-remaining // (MAX_LINE - 10)))
    for i in range(pieces):
        length = remaining // (pieces - i)
        parts.append(filler(length, rng))
        remaining -= length
    return b"".join(parts)


def generate(size, out, seed=1994):
    rng = random.Random(seed)
    if size < 2 * MIN_LINE:
        out.write(filler(size, rng)[-size:] if size else b"")
        return
    pool = pool_blocks(rng, min(POOL_LIMIT, max(size - 400, 0)))
    remaining = size
    pick = 0
    while pool:
        block = pool[pick] if pick < len(pool) else rng.choice(pool)
        pick += 1
        if len(block) > remaining - 400:
            break
        out.write(block)
        remaining -= len(block)
    out.write(tail(rng, remaining, Clock(rng)))


def parse_size(text):
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:].upper(), 1)
    return int(text[:-1] if scale > 1 else text) * scale


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("size", type=parse_size)
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1994)
    args = ap.parse_args()
    with open(args.out, "wb", buffering=8 << 20) as out:
        generate(args.size, out, args.seed)


if __name__ == "__main__":
    sys.exit(main())
