#!/usr/bin/env python3
"""The example hosts' arguments: requests they must refuse rather than
report as done (a variant the product does not list, which the engine would
build as the bare product under the asked-for name, a device count that
programs nothing and a line rate no port opens at), kelvo-release's and
scripts/fuzz's usage, and a product given without its
variant, which builds the product's first variant and says so.

Usage: refusals.py BUILD_DIR SOURCE_DIR
"""
import os
import signal
import subprocess
import sys
import tempfile
import zipfile

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
failures = []


def refused(what, args, expect):
    run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    if run.returncode == 0 or expect not in run.stdout:
        failures.append("%s: rc %d, output:\n%s" % (what, run.returncode, run.stdout))


release = os.path.join(build, "examples", "release", "kelvo-release")
minimal = os.path.join(source, "examples", "minimal")
with tempfile.TemporaryDirectory() as work:
    out = os.path.join(work, "pkg.zip")
    for variant in ("relase", "Debug"):
        refused("variant " + variant, [release, minimal, "kv100", variant, out],
                'product "kv100" has no variant "%s" (its variants: debug, release)' % variant)
        if os.path.exists(out):
            failures.append("variant %s: a package was written" % variant)
    # A listed variant still builds; no variant is the first one listed, said so.
    boot = {}
    for variant, args, line in (
            ("release", ["release", "release.zip"], ""), ("debug", ["debug", "debug.zip"], ""),
            ("", [], 'Product "kv100" lists the variants debug, release; taking the first, "debug"')):
        out = os.path.join(work, args[1] if args else "kv100-debug.zip")
        run = subprocess.run([release, minimal, "kv100"] + args, cwd=work, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=60)
        if run.returncode != 0 or not os.path.exists(out) or line not in run.stdout:
            failures.append("variant %r: rc %d\n%s" % (variant, run.returncode, run.stdout))
            continue
        with zipfile.ZipFile(out) as zf:
            boot[variant] = zf.read("boot.img")
    if len(boot) == 3 and (boot[""] != boot["debug"] or boot["debug"] == boot["release"]):
        failures.append("kv100 without a variant did not build its variant debug")

    # Usage, not a configuration directory named "--help".
    before = sorted(os.listdir(work))
    for arg in ("--help", "-h"):
        run = subprocess.run([release, arg], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=60)
        if run.returncode != 0 or not run.stdout.startswith("usage: kelvo-release") or run.stderr:
            failures.append("kelvo-release %s: rc %d\n%s%s" % (arg, run.returncode, run.stdout, run.stderr))
    if sorted(os.listdir(work)) != before:
        failures.append("kelvo-release --help wrote %s" % sorted(set(os.listdir(work)) - set(before)))

for script, extra in ((os.path.join(source, "scripts", "demo_devices.py"), ["--build", build]),
                      (os.path.join(source, "examples", "station", "station.py"),
                       ["--download", os.path.join(build, "download", "download"), "--package", "none.zip"])):
    for count in ("0", "-2"):
        refused("%s --devices %s" % (os.path.basename(script), count),
                [sys.executable, script] + extra + ["--devices", count], "at least one device")

# A line rate the serial line cannot take would fail every port's open.
for baud in ("0", "-9600", "4000001"):
    refused("station.py --baud " + baud,
            [sys.executable, os.path.join(source, "examples", "station", "station.py"), "--download",
             os.path.join(build, "download", "download"), "--package", "none.zip", "--baud", baud],
            "a line rate from 50 to 4000000 baud, not " + baud)

# scripts/fuzz answers its usage and a misspelt target before installing or
# building anything (its build directory is not even made).
with tempfile.TemporaryDirectory() as tmp:
    fuzz_build = os.path.join(tmp, "build-fuzz")
    for args, code, expect in ((["--help"], 0, "scripts/fuzz [TARGET|all] [SECONDS]"),
                               (["link_fram"], 2, "fuzz: no target 'link_fram'; the targets: "),
                               (["link_frame", "5s"], 2, "SECONDS is a whole number of seconds, not '5s'")):
        proc = subprocess.Popen([os.path.join(source, "scripts", "fuzz")] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True,
                                env=dict(os.environ, KELVO_FUZZ_BUILD_DIR=fuzz_build))
        try:
            out = proc.communicate(timeout=20)[0]
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)  # the setup or build it began, too
            out = proc.communicate()[0] + "\n(still running after 20 s)"
        if proc.returncode != code or expect not in out or os.path.exists(fuzz_build):
            failures.append("scripts/fuzz %s: rc %s\n%s" % (" ".join(args), proc.returncode, out))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
