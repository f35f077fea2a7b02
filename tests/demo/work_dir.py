#!/usr/bin/env python3
"""scripts/demo --work DIR removes only what the demo wrote there: a directory
holding anything else is refused untouched, in a directory an earlier demo
filled a file of the user's survives the next run, and a file of the user's
among the demo's records is never removed (the run is refused).

Usage: work_dir.py BUILD_DIR SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

build, source = sys.argv[1], sys.argv[2]
demo = os.path.join(source, "scripts", "demo_devices.py")
failures = []


def run_demo(work, *extra):
    return subprocess.run([sys.executable, demo, "--build", build, "--work", work, "--line-rate", "0",
                           "--devices", "1"] + list(extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=120)


def contents(work):
    return sorted(os.listdir(work))


with tempfile.TemporaryDirectory() as tmp:
    # Not the demo's: refused, whatever the run would have done.
    mine = os.path.join(tmp, "home")
    os.makedirs(os.path.join(mine, "record"))
    for name in ("notes.txt", os.path.join("record", "keep.txt"), "release.log"):
        with open(os.path.join(mine, name), "w") as f:
            f.write("the user's\n")
    run = run_demo(mine)
    if run.returncode == 0 or "holds files the demo did not write" not in run.stdout:
        failures.append("a directory of the user's was not refused: rc %d\n%s" % (run.returncode, run.stdout))
    if contents(mine) != ["notes.txt", "record", "release.log"] or not os.path.exists(
            os.path.join(mine, "record", "keep.txt")):
        failures.append("the user's directory changed: %s" % contents(mine))

    # The demo's own: a full run, a file of the user's added, a second run that
    # fails at once (no such configuration) removes the first run's files only.
    work = os.path.join(tmp, "demo")
    run = run_demo(work)
    if run.returncode != 0:
        failures.append("the demo failed: rc %d\n%s" % (run.returncode, run.stdout))
    with open(os.path.join(work, "mine.txt"), "w") as f:
        f.write("the user's\n")
    run = run_demo(work, "--config", os.path.join(tmp, "no-such-config"))
    if run.returncode == 0:
        failures.append("a missing configuration did not fail the demo\n" + run.stdout)
    left = contents(work)
    if "mine.txt" not in left or "engine.log" in left or "record" in left or "kv100-debug.zip" in left:
        failures.append("after the second run the directory holds %s" % left)

    # A file of the user's in the demo's records: refused, and nothing removed.
    run = run_demo(work)
    keep = os.path.join(work, "record", "keep.txt")
    with open(keep, "w") as f:
        f.write("the user's\n")
    before = sorted(os.listdir(os.path.join(work, "record")))
    run = run_demo(work)
    if run.returncode == 0 or "record/keep.txt" not in run.stdout:
        failures.append("a user's file among the records was not named: rc %d\n%s" % (run.returncode, run.stdout))
    if not os.path.exists(keep) or sorted(os.listdir(os.path.join(work, "record"))) != before:
        failures.append("the records changed: %s" % os.listdir(os.path.join(work, "record")))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
