#!/usr/bin/env python3
"""Writes caller.log, a sample bulletin-board caller log with CR LF line ends.

Usage: make-caller-log.py > caller.log

The log goes to standard output. The same seed always gives the same file,
so the committed caller.log can be rebuilt exactly.
"""
import argparse
import random
import sys

CALLERS = [
    ("JOHN VARDE", "SPRINGFIELD, IL"), ("MARY FENDO", "DAYTON, OH"),
    ("BOB DZIERLAK", "ERIE, PA"), ("SUE VREN", "FRESNO, CA"),
    ("DAVE HOSKEL", "TULSA, OK"), ("LINDA ESKE", "BOISE, ID"),
    ("TOM VELKS", "LOWELL, MA"), ("KAREN ADLOW", "MACON, GA"),
    ("PETE OBRA", "EL PASO, TX"), ("AMY TREVIL", "OLYMPIA, WA"),
    ("GARY NEPP", "DULUTH, MN"), ("RITA ZELL", "ASHEVILLE, NC"),
]
SPEEDS = ["2400", "9600/ARQ/V32", "14400/ARQ/V32BIS/LAPM", "16800/ARQ/V34/V42BIS",
          "28800/ARQ/V34/LAPM/V42BIS"]
DOORS = [(1, "KELP MERCHANTS"), (2, "ZOLK"), (3, "BLACKJACK"), (4, "OWL MAIL"),
         (5, "BEET DERBY")]
FILES = ["ZIQ204G.EXE", "GLOM19S.ZIP", "QCOMMS5.ZIP", "TERMO322.ZIP", "AXJ241A.EXE",
         "NETMAIL.ZIP", "TPOOL220.ZIP", "LZQ255B.EXE", "MODEMS.TXT", "NODELIST.A42"]
CONFS = ["Main Board", "Sysop Help", "Games", "Programmers", "Ham Radio"]


class Clock:
    def __init__(self, rng):
        self.rng = rng
        self.minutes = 7 * 60 + 40

    def tick(self, low=0, high=3):
        self.minutes = (self.minutes + self.rng.randint(low, high)) % (24 * 60)
        return "(%02d:%02d)" % divmod(self.minutes, 60)


def door_visit(rng, clock, lines):
    number, name = rng.choice(DOORS)
    lines.append("%s Opened Door %d (%s)" % (clock.tick(), number, name))
    if rng.random() < 0.2:
        # Dropped inside the door: the keep pattern rescues the door line.
        lines.append("%s Carrier Lost  Minutes Used: %d" % (clock.tick(3, 25),
                                                         rng.randint(5, 60)))
        return False
    lines.append("%s Returned from door %d" % (clock.tick(3, 25), number))
    return True


def one_call(rng, clock, node, lines):
    name, city = rng.choice(CALLERS)
    lines.append("*" * 79)
    lines.append("%s Node %d - %s (%s) on at %s" % (clock.tick(1, 20), node, name, city,
                                                   rng.choice(SPEEDS)))
    lines.append("%s **Unregistered Copy**" % clock.tick())
    lines.append("%s Level 10 - Security %d  Time left: %d min" % (
        clock.tick(), rng.choice([10, 20, 30]), rng.choice([30, 45, 60])))
    for _ in range(rng.randint(1, 6)):
        roll = rng.random()
        if roll < 0.25:
            conference = rng.randrange(len(CONFS))
            lines.append("%s Joined Conference %d (%s)" % (clock.tick(), conference,
                                                          CONFS[conference]))
        elif roll < 0.45:
            lines.append("%s Read %d messages" % (clock.tick(), rng.randint(1, 90)))
        elif roll < 0.60:
            lines.append("%s Downloaded (Z) %s  %d bytes" % (clock.tick(1, 8),
                                                             rng.choice(FILES),
                                                             rng.randint(20000, 2000000)))
        elif roll < 0.68:
            lines.append("%s Uploaded (Z) %s  %d bytes" % (clock.tick(1, 8),
                                                           rng.choice(FILES),
                                                           rng.randint(20000, 900000)))
        elif roll < 0.72:
            lines.append("%s Paged the Sysop" % clock.tick())
        elif not door_visit(rng, clock, lines):
            return
    if rng.random() < 0.2:
        lines.append("%s Time warning: 2 min left" % clock.tick())
        if rng.random() < 0.4:
            # Ran out of time: the keep pattern rescues the warning line.
            lines.append("%s Time limit exceeded, logged off" % clock.tick(2, 2))
            return
    if rng.random() < 0.10:
        lines.append("%s Carrier Lost  Minutes Used: %d" % (clock.tick(), rng.randint(1, 60)))
        return
    lines.append("%s Logoff (normal)  Minutes Used: %d" % (clock.tick(), rng.randint(2, 60)))


def main():
    argparse.ArgumentParser(description=__doc__.splitlines()[0],
                            epilog="The log goes to standard output: "
                                   "make-caller-log.py > caller.log").parse_args()
    rng = random.Random(1997)
    clock = Clock(rng)
    lines = ["%s Fernway Board 4.7 - Node 1 up" % clock.tick()]
    while len(lines) < 360:
        one_call(rng, clock, 1, lines)
    lines.append("*" * 79)
    lines.append("%s Node 1 down for event" % clock.tick())
    sys.stdout.buffer.write("".join(line + "\r\n" for line in lines).encode("ascii"))


if __name__ == "__main__":
    main()
