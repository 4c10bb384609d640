#!/usr/bin/env python3
"""The status line on a terminal: radad run on a pseudo-terminal draws it
while jobs run and erases it, so that the screen, once the terminal has
applied the carriage returns and erasures, holds exactly what radad prints
into a pipe; --progress=never draws nothing; --progress=always prints a
line per job start.

    tests/progress_test.py RADAD STARTUP_DIR
"""
import os
import pty
import subprocess
import sys
import tempfile

radad = os.path.abspath(sys.argv[1])
env = dict(os.environ, RAVAZURED=os.path.abspath(sys.argv[2]), TERM="xterm")
failures = []

MAKEFILE = """\
JOBS = j1 j2 j3 j4 j5
all : $(JOBS)
\t@echo all made
$(JOBS) :
\t@sleep 0.3
\techo making $@
"""


def on_terminal(args, cwd):
    """radad's output on a pseudo-terminal, as raw bytes."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execve(radad, [radad] + args, env)
    out = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.waitpid(pid, 0)
    return out.decode()


def screen(raw):
    """The lines a terminal shows for raw: \\r to the start of the line, ESC[K
    erases to its end, \\n ends it."""
    lines, line, col, i = [], [], 0, 0
    while i < len(raw):
        if raw.startswith("\x1b[K", i):
            del line[col:]
            i += 3
            continue
        c = raw[i]
        i += 1
        if c == "\r":
            col = 0
        elif c == "\n":
            lines.append("".join(line))
            line, col = [], 0
        else:
            if col < len(line):
                line[col] = c
            else:
                line.append(c)
            col += 1
    return "\n".join(lines) + ("\n" if lines else "") + "".join(line)


with tempfile.TemporaryDirectory() as d:
    with open(os.path.join(d, "makefile"), "w") as f:
        f.write(MAKEFILE)
    piped = subprocess.run([radad, "-P2"], cwd=d, env=env, capture_output=True, text=True).stdout
    check = lambda c, w: c or failures.append(w)
    check("[" not in piped and "\x1b" not in piped, f"pipe: a status line in {piped!r}")
    raw = on_terminal(["-P2"], d)
    check("running: j" in raw and "\x1b[K" in raw, f"terminal: no status line in {raw!r}")
    check(screen(raw) == piped, f"terminal screen {screen(raw)!r} is not the pipe's {piped!r}")
    raw = on_terminal(["-P2", "--progress=never"], d)
    check("\x1b" not in raw and screen(raw) == piped, f"--progress=never: {raw!r}")
    out = subprocess.run([radad, "-P2", "--progress=always"], cwd=d, env=env, capture_output=True, text=True).stdout
    starts = [l.split()[-1] for l in out.splitlines() if l.startswith("[")]
    check(sorted(starts) == ["all", "j1", "j2", "j3", "j4", "j5"], f"--progress=always: {out!r}")
    check(out.splitlines()[-2:] == ["[5/6] all", "all made"], f"--progress=always, the end: {out!r}")
    check("\x1b" not in out, f"--progress=always: escape codes in {out!r}")

for f in failures:
    print("FAIL:", f)
if not failures:
    print("the status line is drawn and erased")
sys.exit(1 if failures else 0)
