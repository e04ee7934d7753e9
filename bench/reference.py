#!/usr/bin/env python3
"""A plain, independent rendering of the dump/keep filter, for checking tarnsift.

Usage: reference.py CONFIG          (run from the folder the paths are relative to)

Reads the configuration file, copies FI to FO the slow and obvious way, and
prints "read N written M" (the lines decided and the lines written). An
incomplete configuration or a line over 32,767 bytes ends it with a message on
standard error and exit status 2; the output then holds the lines written
before that point. A log that ends inside its first line, when that line holds
a line feed (lines that end in line feeds alone), is refused the same way
before any line is written.

Text lines: a line ends at a carriage return, and a line feed right after that
carriage return is consumed with it; any other line feed stays in the line, as
does a carriage return right after such a kept line feed; zero bytes are
dropped (they are taken out of the byte stream before anything else, so they
separate nothing and are never "a further byte"); 1Ah or the physical end
ends the data; a last line without a carriage return is delivered whole.
"""

import argparse
import re
import sys

CR, LF = 0x0D, 0x0A
MAX_LINE = 32767
MAX_PATTERNS = 100
MAX_VALUE = 30
BLOCK = 1 << 20


class LineTooLong(Exception):
    pass


class LineFeedsOnly(Exception):
    pass


def data_blocks(f):
    """The file's bytes up to the first 1Ah, without zero bytes."""
    while True:
        block = f.read(BLOCK)
        if not block:
            return
        stop = block.find(b"\x1a")
        if stop >= 0:
            block = block[:stop]
        yield block.replace(b"\x00", b"")
        if stop >= 0:
            return


def text_lines(f, log=False):
    """Yields each text line, or a LineTooLong in place of a line over the limit.

    With `log`, a LineFeedsOnly in place of an unended first and last line
    that holds a line feed."""
    buf = b""
    first = True
    at_eof = False
    blocks = data_blocks(f)
    while True:
        start = 0
        while True:
            cr = buf.find(b"\r", start)
            # A carriage return right after a kept line feed is part of the line.
            while cr > start and buf[cr - 1] == LF:
                cr = buf.find(b"\r", cr + 1)
            if cr < 0 or (cr + 1 >= len(buf) and not at_eof):
                break  # need more bytes to end this line (or to see its LF)
            line = buf[start:cr]
            yield LineTooLong() if len(line) > MAX_LINE else line
            first = False
            start = cr + 1
            if start < len(buf) and buf[start] == LF:
                start += 1
        if at_eof:
            if start < len(buf):
                line = buf[start:]
                if len(line) > MAX_LINE:
                    yield LineTooLong()
                elif log and first and LF in line:
                    yield LineFeedsOnly()
                else:
                    yield line
            return
        if (len(buf) if cr < 0 else cr) - start > MAX_LINE:
            yield LineTooLong()
            return
        buf = buf[start:]
        block = next(blocks, None)
        if block is None:
            at_eof = True
        else:
            buf += block


class Reader:
    """Text lines with the one-line peek that the end-of-input test needs."""

    def __init__(self, f, log=False):
        self.lines = text_lines(f, log)
        self.ahead = None

    def at_end(self):
        if self.ahead is None:
            self.ahead = next(self.lines, None)
        return self.ahead is None

    def read_line(self):
        self.at_end()
        line, self.ahead = self.ahead, None
        if isinstance(line, (LineTooLong, LineFeedsOnly)):
            raise line
        return line


def any_of(patterns):
    """A test for "the line holds one of the patterns" (an empty line holds none).

    An alternation of the escaped patterns matches somewhere exactly when one
    of them occurs in the line; it is several times quicker in Python than a
    loop of `in` tests, and it shares nothing with tarnsift's matcher.
    """
    if not patterns:
        return lambda line: False
    search = re.compile(b"|".join(re.escape(p) for p in patterns)).search
    return lambda line: len(line) > 0 and search(line) is not None


def run_filter(reader, out, dump_patterns, keep_patterns):
    dump, keep = any_of(dump_patterns), any_of(keep_patterns)
    read = written = 0
    pending = None
    while True:
        if pending is not None:
            current, pending = pending, None
        elif reader.at_end():
            break
        else:
            current = reader.read_line()
        read += 1
        dumped = False
        if dump(current):
            dumped = True
            if not reader.at_end():
                pending = reader.read_line()
                if keep(pending):
                    dumped = False
        if not dumped:
            out.write(current + b"\r\n")
            written += 1
    return read, written


def config_lines(f):
    """Configuration lines by the same text-line rules (no length limit needed)."""
    reader = Reader(f)
    while not reader.at_end():
        yield reader.read_line()


def read_config(path):
    settings = {"FI": b"", "FO": b"", "LD": [], "LK": []}
    with open(path, "rb") as f:
        for line in config_lines(f):
            key = line[:2].upper()
            value = line[3:3 + MAX_VALUE].rstrip(b" ")
            if key in (b"FI", b"FO"):
                settings[key.decode()] = value
            elif key in (b"LD", b"LK"):
                settings[key.decode()].append(value)
            if max(len(settings["LD"]), len(settings["LK"])) >= MAX_PATTERNS:
                break
    return settings


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 epilog="Run it from the folder the paths are relative to.")
    ap.add_argument("config", help="the configuration file to follow")
    s = read_config(ap.parse_args().config)
    for key, what in (("FI", "input path"), ("FO", "output path"), ("LD", "dump pattern")):
        if not s[key]:
            print("reference: no %s" % what, file=sys.stderr)
            return 2
    with open(s["FI"], "rb") as f, open(s["FO"], "wb", buffering=1 << 20) as out:
        try:
            read, written = run_filter(Reader(f, log=True), out, s["LD"], s["LK"])
        except LineTooLong:
            print("reference: line longer than %d bytes" % MAX_LINE, file=sys.stderr)
            return 2
        except LineFeedsOnly:
            print("reference: lines that end in line feeds alone", file=sys.stderr)
            return 2
    print("read %d written %d" % (read, written))
    return 0


if __name__ == "__main__":
    sys.exit(main())
