#!/usr/bin/env python3
"""--trace=FILE: the trace is JSON with one complete event per recipe run,
its lanes never overlap, at -P N no more than N lanes are busy at once, a
failed command's status is kept, and the file is whole JSON after a run that
failed or was interrupted.

    tests/trace_test.py RADAD STARTUP_DIR
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

radad = os.path.abspath(sys.argv[1])
env = dict(os.environ, RAVAZURED=os.path.abspath(sys.argv[2]))
failures = []

MAKEFILE = """\
JOBS = j1 j2 j3 j4 j5 j6 j7 j8
all : $(JOBS)
\t@echo all made
$(JOBS) :
\t@sleep 0.$(@:s/j//)
\ttouch $@
bad :
\tfalse
slow :
\tsleep 30
"""


def check(cond, what):
    if not cond:
        failures.append(what)


def events(path):
    with open(path) as f:
        doc = json.load(f)
    return [e for e in doc["traceEvents"] if e["ph"] == "X"]


def lanes_ok(evs, most, label):
    by_lane = {}
    for e in evs:
        by_lane.setdefault(e["tid"], []).append((e["ts"], e["ts"] + e["dur"]))
    for lane, spans in by_lane.items():
        spans.sort()
        for a, b in zip(spans, spans[1:]):
            check(a[1] <= b[0], f"{label}: lane {lane} overlaps: {a} {b}")
    points = sorted([(e["ts"], 1) for e in evs] + [(e["ts"] + e["dur"], -1) for e in evs],
                    key=lambda p: (p[0], p[1]))
    busy = peak = 0
    for _, d in points:
        busy += d
        peak = max(peak, busy)
    check(peak <= most, f"{label}: {peak} runs at once, at most {most} allowed")
    check(len(by_lane) <= most, f"{label}: {len(by_lane)} lanes for -P{most}")


with tempfile.TemporaryDirectory() as d:
    with open(os.path.join(d, "makefile"), "w") as f:
        f.write(MAKEFILE)
    want = {f"j{i}" for i in range(1, 9)} | {"all"}
    for p in (1, 3):
        for i in range(1, 9):
            if os.path.exists(os.path.join(d, f"j{i}")):
                os.unlink(os.path.join(d, f"j{i}"))
        trace = os.path.join(d, f"p{p}.json")
        r = subprocess.run([radad, f"-P{p}", f"--trace={trace}"], cwd=d, env=env, capture_output=True, text=True)
        check(r.returncode == 0, f"-P{p}: exit {r.returncode}: {r.stderr}")
        evs = events(trace)
        names = [e["name"] for e in evs]
        check(sorted(names) == sorted(want), f"-P{p}: events {sorted(names)}")
        lanes_ok(evs, p, f"-P{p}")
        j3 = [e for e in evs if e["name"] == "j3"]
        if j3:
            a = j3[0]["args"]
            check(a["commands"] == ["sleep 0.3", "touch j3"], f"-P{p}: j3 commands {a['commands']}")
            check(a["directory"] == os.path.realpath(d) or a["directory"] == d, f"-P{p}: directory {a['directory']}")
            check(a["status"] == 0 and a["reason"] == "'j3' does not exist", f"-P{p}: j3 args {a}")

    # A failed command: the run stops, the event keeps the status.
    trace = os.path.join(d, "bad.json")
    r = subprocess.run([radad, "-P2", f"--trace={trace}", "bad"], cwd=d, env=env, capture_output=True, text=True)
    check(r.returncode != 0, "bad: the run should fail")
    evs = events(trace)
    check([(e["name"], e["args"]["status"]) for e in evs] == [("bad", 1)], f"bad: events {evs}")

    # Interrupted while a job runs: the file is whole JSON, the job's event is there.
    trace = os.path.join(d, "int.json")
    os.unlink(os.path.join(d, "j1"))
    proc = subprocess.Popen([radad, "-P2", f"--trace={trace}", "slow", "j1"], cwd=d, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):  # until the trace holds the quick job, so that slow has started
        time.sleep(0.1)
        try:
            if any(e["name"] == "j1" for e in events(trace)):
                break
        except (OSError, ValueError):
            pass
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=60)
    try:
        names = [e["name"] for e in events(trace)]
        check("slow" in names, f"interrupted: events {names}")
    except ValueError as e:
        failures.append(f"interrupted: not JSON: {e}")

for f in failures:
    print("FAIL:", f)
if not failures:
    print("trace files are right")
sys.exit(1 if failures else 0)
