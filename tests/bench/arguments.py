#!/usr/bin/env python3
"""Every benchmark takes --help (its usage, exit 0, nothing run) and refuses
what it does not take (exit 2); a short run of each says how long it takes
before it starts.

Usage: arguments.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import subprocess
import sys

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
failures = []


def run(args, timeout=120):
    try:
        return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:  # a bench that runs instead of answering
        return subprocess.CompletedProcess(args, -1, "", "still running after %d s" % e.timeout)


def bench(name):
    return os.path.join(build, "bench", name)


# name: (command, bad arguments, a short run or None)
BENCHES = {
    "line_rate": ([bench("line_rate")], [["--rate"], ["fast"], ["0"], ["1000", "2"]], ["3000000"]),
    "devsim_footprint": ([bench("devsim_footprint")], [["--count"], ["two"], ["1", "1KiB"], ["1", "1MiB", "dense"]],
                         ["1", "1MiB", "sparse"]),
    "zip_extract": ([bench("zip_extract")], [["-x"], ["64MiB"], ["1", "0"], ["1", "1", "1"]], ["1", "1"]),
    "release_check": ([bench("release_check")], [["-x"], ["64MiB"], ["1", "0"], ["1", "1", "1"]], ["1", "1"]),
    "devices": ([bench("devices")], [["--nonsense"]], None),
    "acked_figures": (["bash", os.path.join(source, "bench", "acked_figures")], [["--nonsense"]], None),
}

for name, (command, bad, short) in BENCHES.items():
    for arg in ("--help", "-h"):
        r = run(command + [arg], timeout=30)
        if r.returncode != 0 or name not in r.stdout or "this takes" in r.stdout:
            failures.append("%s %s: rc %d\n%s%s" % (name, arg, r.returncode, r.stdout, r.stderr))
    for args in bad:
        r = run(command + args, timeout=30)
        if r.returncode != 2 or "this takes" in r.stdout:
            failures.append("%s %s: rc %d, not refused\n%s%s" % (name, " ".join(args), r.returncode, r.stdout,
                                                                 r.stderr))
    if short:
        r = run(command + short)
        first = r.stdout.splitlines()[0] if r.stdout else ""
        if not re.fullmatch(r"this takes about \d+ (s|min)", first):
            failures.append("%s %s: first line %r\n%s%s" % (name, " ".join(short), first, r.stdout, r.stderr))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
