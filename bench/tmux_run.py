#!/usr/bin/env python3
"""Runs one command in a fresh 80x25 tmux pane and measures it from inside the pane.

Usage: tmux_run.py --log FILE --label NAME [--frames FILE] [--timeout S] -- CMD [ARG...]

Each call starts a private tmux server (its own socket, status line off, so the
pane is exactly 80 columns by 25 rows), runs measure.py around CMD in the pane,
waits for the pane to signal that it is done, and kills that server. The
timing record goes to --log, as measure.py writes it.

With --frames, the bytes the pane receives are also logged (tmux pipe-pane,
set up before CMD starts) and the pane is sampled every 25 ms; a JSON summary
goes to FILE: the frames that redraw the read counter (counted from the cursor
moves in the byte stream), the bytes written to the terminal, and how often
the sampled read counter changed.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_EVERY = 0.025


def tmux(sock, *args, check=True, timeout=30):
    return subprocess.run(["tmux", "-L", sock, *args], check=check, timeout=timeout,
                          capture_output=True, text=True).stdout


def counter(row_text):
    """The counter's text after "#" (past 9,999,999 it is in exponent form)."""
    found = re.search(r"#\s*(\S+)", row_text)
    return found.group(1) if found else None


def sample(sock, session, deadline):
    """Pane samples (time, read counter, write counter) until the pane ends."""
    samples = []
    while time.monotonic() < deadline:
        try:
            rows = tmux(sock, "capture-pane", "-p", "-t", session, timeout=5).split("\n")
        except subprocess.CalledProcessError:
            break  # the session has ended
        if len(rows) >= 11:
            samples.append((time.monotonic(), counter(rows[9]), counter(rows[10])))
        time.sleep(SAMPLE_EVERY)
    return samples


def counter_frames(data):
    """Frames that redraw the read counter: runs of cursor moves to its row 10.

    A frame may move to row 10 more than once (only changed cells are sent), so
    consecutive moves to row 10, with no move to another row between them,
    count as one frame.
    """
    rows = [int(m) for m in re.findall(rb"\x1b\[(\d+);\d+[Hf]", data)]
    return sum(1 for i, row in enumerate(rows) if row == 10 and (i == 0 or rows[i - 1] != 10))


def frame_summary(pipe_path, samples, size):
    data = open(pipe_path, "rb").read() if os.path.exists(pipe_path) else b""
    reads = [s[1] for s in samples if s[1] is not None]
    changes = sum(1 for a, b in zip(reads, reads[1:]) if a != b)
    span = samples[-1][0] - samples[0][0] if len(samples) > 1 else 0.0
    return {"pane_size": size, "terminal_bytes": len(data),
            "frames": counter_frames(data),
            "samples": len(samples), "sample_span": span,
            "visible_changes": changes, "last_read_counter": reads[-1] if reads else None}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--label", required=True)
    ap.add_argument("--frames")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    sock = "tsbench-%d-%d" % (os.getpid(), time.monotonic_ns() % 10**9)
    session = "bench"
    conf = os.path.abspath(sock + ".conf")
    with open(conf, "w") as f:
        f.write("set -g status off\nset -g history-limit 0\n")
    measure = [sys.executable, os.path.join(HERE, "measure.py"), "--log",
               os.path.abspath(args.log), "--label", args.label,
               "--timeout", str(args.timeout), "--"] + cmd
    pane = "cd %s; tmux -L %s wait-for go; %s; tmux -L %s wait-for -S done" % (
        shlex.quote(os.getcwd()), sock, shlex.join(measure), sock)
    pipe_path = os.path.abspath(sock + ".pipe")
    try:
        subprocess.run(["tmux", "-L", sock, "-f", conf, "new-session", "-d", "-s", session,
                        "-x", "80", "-y", "25", pane], check=True, timeout=30)
        size = tmux(sock, "display-message", "-p", "-t", session,
                    "#{pane_width}x#{pane_height}").strip()
        if args.frames:
            tmux(sock, "pipe-pane", "-t", session, "-o", "cat >> " + shlex.quote(pipe_path))
        deadline = time.monotonic() + args.timeout + 30
        waiter = subprocess.Popen(["tmux", "-L", sock, "wait-for", "done"])
        tmux(sock, "wait-for", "-S", "go")
        samples = sample(sock, session, deadline) if args.frames else []
        waiter.wait(timeout=max(deadline - time.monotonic(), 1))
        if args.frames:
            time.sleep(0.2)  # let pipe-pane's cat drain
            summary = frame_summary(pipe_path, samples, size)
            with open(args.frames, "w") as f:
                json.dump(summary, f)
        if size != "80x25":
            print("tmux_run: pane is %s, not 80x25" % size, file=sys.stderr)
            return 1
    finally:
        subprocess.run(["tmux", "-L", sock, "kill-server"], capture_output=True, timeout=30)
        # The server leaves its socket file behind.
        socket_file = os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"),
                                   "tmux-%d" % os.getuid(), sock)
        for path in (conf, pipe_path, socket_file):
            if os.path.exists(path):
                os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
