#!/usr/bin/env python3
"""The example station (examples/station/station.py) against kelvo-devsim, as
an operator runs it: --devices N with more devices present takes exactly N;
the reasons of a package, a port, a device, a wrong board, a board pulled out
and a ports directory that fail are shown; 16 ports that do not open are 16
FAILED rows with their lines within seconds; Ctrl-C and SIGTERM stop the
engine, print the table with "stopped" rows and exit 1 (a second Ctrl-C ends
at once); a board that leaves before its enable leaves its socket to the next
board; a FAILED device plugged in again is programmed again, said "re-plug to
retry" and counted; a package changed after the init says to restart the
station; --log keeps the engine's lines with their times and device tags and
one JSON record per board. A second station on the same ports shows the first
one's boards IN USE (no run, no re-plug advice, exit 0 with its own board
programmed); a board touched and pulled before it answered (a port opened, or
one that failed to open) is no run and the next board in that socket is
taken; a board that never answers gets a hint after 10 s; an upload that
fails and a device limit too small show the engine's cause.
The second Ctrl-C, the board gone before its enable and the engine's word
that the package changed use a stand-in of download.

Usage: station_runs.py BUILD_DIR SOURCE_DIR [CASE...]
"""
import datetime
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
only = sys.argv[3:]
STATION = os.path.join(source, "examples", "station", "station.py")
DOWNLOAD = os.path.join(build, "download", "download")
DEVSIM = os.path.join(build, "tests", "sim", "kelvo-devsim")
failures = []


def check(ok, what, output=""):
    if not ok:
        failures.append("%s\n%s" % (what, output))
    return ok


class Sim:
    """kelvo-devsim with devices fitted to examples/minimal."""

    def __init__(self, work, count, *extra, ports=None, location="sim"):
        self.ports, self.record = ports or os.path.join(work, "ports"), os.path.join(work, "record")
        before = len(self.port_files())
        self.proc = subprocess.Popen([DEVSIM, "--ports-dir", self.ports, "--record", self.record, "--count",
                                      str(count), "--location", location, "--flash", "nand0:256MiB",
                                      "--version-bootrom", "A1", "--quiet"] + list(extra))
        deadline = time.monotonic() + 20
        while len(self.port_files()) < before + count:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("kelvo-devsim did not publish its devices")
            time.sleep(0.05)

    def port_files(self):
        return sorted(n for n in os.listdir(self.ports) if n.endswith(".json")) if os.path.isdir(self.ports) else []

    def stop(self):
        """Ends it; the kinds of records each device got, by index."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)
        kinds = {}
        for name in os.listdir(self.record):
            m = re.fullmatch(r"device-(\d+)\.jsonl", name)
            if m:
                with open(os.path.join(self.record, name)) as f:
                    kinds[int(m.group(1))] = {json.loads(line).get("kind") for line in f if line.strip()}
        return kinds


class Station:
    """station.py running, its output read as it comes."""

    def __init__(self, args, env=None, download=DOWNLOAD, cwd=None):
        self.proc = subprocess.Popen([sys.executable, STATION, "--download", download] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, cwd=cwd)
        self.lines, self.cv = [], threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def wait_line(self, pattern, timeout=60):
        """The index of the first line matching pattern, or None."""
        with self.cv:
            found = lambda: next((i for i, l in enumerate(self.lines) if re.search(pattern, l)), None)
            self.cv.wait_for(lambda: found() is not None or self.proc.poll() is not None, timeout)
            return found()

    def finish(self, timeout=90):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = "killed after %d s" % timeout
        self.reader.join(10)  # its last lines
        with self.cv:
            return rc, "\n".join(self.lines)

    def child(self):
        """The pid of the station's download process."""
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                        return int(pid)
            except (OSError, ValueError, IndexError):
                continue
        return None


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError as e:
        return str(e)


def table(output):
    """(location, status, rest of the line) of the table's rows."""
    rows, seen = [], False
    for line in output.splitlines():
        if line.startswith("device ") and "status" in line:
            seen = True
        elif seen and line and not line.startswith(("-", "not taken", "problem: ")) and \
                not re.fullmatch(r"\d+ SUCCEEDED, \d+ FAILED", line):
            rows.append(re.match(r"(\S+)\s+(IN USE|\S+)\s*(.*)", line).groups())
    return rows


def log_records(text):
    """The JSON records of a --log, and its other lines that lack a time."""
    records, untimed = [], []
    for line in text.splitlines():
        if line.startswith("{"):
            records.append(json.loads(line))
        elif not re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d ", line):
            untimed.append(line)
    return records, untimed


def add_pty_port(ports, location):
    """A boot-ROM port on a pseudo-terminal that nobody answers: its master
    descriptor (close it to end the terminal) and its port file."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    return master, add_port(ports, location, path)


def env_of(sim):
    return dict(os.environ, KELVO_VIRTUAL_PORTS=sim.ports)


def add_port(ports, location, path):
    """A boot-ROM port file for `path` (which need not exist), written whole."""
    name = os.path.join(ports, "zz-%s.json" % location)
    with open(name + ".tmp", "w") as f:
        json.dump({"path": path, "vendorId": 0x2ECC, "productId": 0x3017, "description": "Ovix Usb Boot Port",
                   "locationInfo": location}, f)
    os.rename(name + ".tmp", name)
    return name


def takes_exactly_n(work, package):
    sim = Sim(work, 6, "--line-rate", "0")
    log = os.path.join(work, "engine.log")
    st = Station(["--package", package, "--devices", "4", "--log", log], env_of(sim))
    rc, out = st.finish()
    kinds = sim.stop()
    rows = table(out)
    check(rc == 0 and len(rows) == 4 and all(r[1] == "SUCCEEDED" for r in rows), "N of 6: rc %s" % rc, out)
    # The two others were never opened: no wake reached them.
    woken = sorted(i for i, k in kinds.items() if "wake" in k or "hello" in k)
    check(len(woken) == 4 and sorted("sim.%d" % i for i in woken) == sorted(r[0] for r in rows),
          "devices woken %s, taken %s" % (woken, [r[0] for r in rows]), out)
    check(re.search(r"not taken \(never opened\): sim\.\d, sim\.\d", out), "the untaken devices are not named", out)
    text = read(log)
    for r in rows:
        check(re.search(r"^\S+ \[%s\] </dev/\S+> processing command \[flash" % re.escape(r[0]), text, re.M),
              "--log holds no tagged line of %s" % r[0], text[-3000:])
    check("stopping kelvo download engine..." in text, "--log does not hold the engine's stop", text[-3000:])
    # A record per board, each the truth about its run: where, which port
    # (the one its lines name), which boot ROM, which package, the result.
    records, untimed = log_records(text)
    check(not untimed, "--log lines without their time: %s" % untimed[:3], text[-3000:])
    with open(package, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    keys = ["time", "location", "port", "bootromVersion", "package", "packageSha256", "result", "reason", "seconds"]
    check(sorted(r["location"] for r in records) == sorted(r[0] for r in rows),
          "--log records %s for the rows %s" % (records, rows), text[-3000:])
    for rec in records:
        row = next((r for r in rows if r[0] == rec.get("location")), ("", "", ""))
        port = re.search(r"^\S+ \[%s\] (</dev/\S+>) " % re.escape(rec.get("location", "?")), text, re.M)
        when = datetime.datetime.fromisoformat(rec["time"]) if isinstance(rec.get("time"), str) else None
        check(list(rec) == keys and rec["result"] == "SUCCEEDED" and rec["reason"] == "" and
              rec["bootromVersion"] == "A1" and rec["package"] == os.path.abspath(package) and
              rec["packageSha256"] == digest and port and "<%s>" % rec["port"] == port.group(1) and
              when and abs((datetime.datetime.now().astimezone() - when).total_seconds()) < 600 and
              abs(rec["seconds"] - float(row[2].split("s")[0])) < 0.01,
              "a wrong record %s for the row %s" % (rec, row), text[-3000:])


def reasons(work, package):
    notzip = os.path.join(work, "notzip.zip")
    with open(notzip, "w") as f:
        f.write("not a zip")
    missing = os.path.join(work, "missing.zip")
    for pkg, why in ((missing, "Unable to open '%s': No such file or directory" % missing),
                     (notzip, "failed to open zip file '%s'" % notzip)):
        rc, out = Station(["--package", pkg, "--devices", "1"]).finish()
        check(rc == 1 and "the engine could not open the package %s: %s" % (pkg, why) in out,
              "package %s: rc %s" % (pkg, rc), out)
    lone = os.path.join(work, "lone")
    os.makedirs(lone)
    shutil.copy(DOWNLOAD, lone)
    rc, out = Station(["--package", package, "--devices", "1"], download=os.path.join(lone, "download")).finish()
    check(rc == 1 and "download has no engine library: no libkelvo.so beside it" in out,
          "download without its library: rc %s" % rc, out)

    # A device that fails shows its error line; a port that does not open shows
    # its line while the others still run.
    sim = Sim(work, 2, "--line-rate", "30000", "--fault", "1/fail:flash:boot")
    bad = os.path.join(work, "no-such-port")
    add_port(sim.ports, "bad.0", bad)
    st = Station(["--package", package, "--devices", "3"], env_of(sim))
    at = st.wait_line(r"^bad\.0 +FAILED .*  Opening %s: " % re.escape(bad))
    first_end = st.wait_line(r"^sim\.0 +SUCCEEDED")
    rc, out = st.finish()
    sim.stop()
    check(at is not None and first_end is not None and at < first_end,
          "the port's line did not come before the other devices ended", out)
    rows = {r[0]: r for r in table(out)}
    none = ("", "", "")
    check(rc == 1 and rows.get("sim.1", none)[1] == "FAILED" and
          rows["sim.1"][2].endswith("FAILED (remote: simulated failure)"), "failed device's line: rc %s" % rc, out)
    check(rows.get("bad.0", none)[1] == "FAILED" and ("Opening " + bad) in rows["bad.0"][2],
          "the port that did not open is not in the table", out)

    # A member whose bytes fail the archive's checksum: the row names the
    # extraction's reason, not the "cannot load" line that echoes it.
    damaged = os.path.join(work, "damaged.zip")
    with zipfile.ZipFile(package) as src, zipfile.ZipFile(damaged, "w") as dst:
        for info in src.infolist():
            dst.writestr(info.filename, src.read(info.filename), zipfile.ZIP_STORED)
    with zipfile.ZipFile(damaged) as z:
        member = z.getinfo("boot.img")
        at = member.header_offset + 30 + len(member.filename.encode()) + len(member.extra) + 100
    with open(damaged, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0xFF]))
    sim = Sim(os.path.join(work, "damaged"), 1)
    rc, out = Station(["--package", damaged, "--devices", "1"], env_of(sim)).finish()
    sim.stop()
    rows = {r[0]: r for r in table(out)}
    check(rc == 1 and rows.get("sim.0", none)[1] == "FAILED" and
          re.search(r"failed to extract 'boot\.img': checksum [0-9a-f]{8} where the archive says", rows["sim.0"][2]),
          "a damaged member's reason is not in the table: rc %s" % rc, out)


def operator_reasons(work, package):
    # A board with another boot ROM, a board pulled out while it runs, and a
    # ports directory that is not there: each says what the operator can do.
    for name, extra, why in (("wrong", ["--version-bootrom", "B7"], "Device version-bootrom is 'B7'. Update requires 'A1'."),
                             ("pulled", ["--line-rate", "20000", "--fault", "vanish:6000"], "removed")):
        sim = Sim(os.path.join(work, name), 1, *extra)
        rc, out = Station(["--package", package, "--devices", "1"], env_of(sim)).finish()
        sim.stop()
        rows = table(out)
        check(rc == 1 and len(rows) == 1 and rows[0][1] == "FAILED" and rows[0][2].endswith("  " + why),
              "%s: rc %s, rows %s" % (name, rc, rows), out)
    missing = os.path.join(work, "no-ports")
    t0 = time.monotonic()
    rc, out = Station(["--package", package, "--devices", "1", "--timeout", "200"],
                      dict(os.environ, KELVO_VIRTUAL_PORTS=missing)).finish(60)
    check(rc == 1 and time.monotonic() - t0 < 60 and
          "problem: no device can arrive: Failed to watch the virtual port directory %s: " % missing in out,
          "a missing ports directory: rc %s" % rc, out)


def unopenable_ports(work, package):
    # 16 ports that do not open, half at the open (no such file), half at a
    # line-setting step (a plain file: a line that names no port): every one
    # FAILED with its own line, the run over within seconds.
    ports = os.path.join(work, "ports")
    os.makedirs(ports)
    for i in range(16):
        path = os.path.join(work, "port-%d" % i)
        if i % 2:
            open(path, "w").close()
        add_port(ports, "bad.%02d" % i, path)
    t0 = time.monotonic()
    rc, out = Station(["--package", package, "--devices", "16", "--timeout", "200"],
                      dict(os.environ, KELVO_VIRTUAL_PORTS=ports)).finish(60)
    rows = {r[0]: r for r in table(out)}
    check(rc == 1 and time.monotonic() - t0 < 60 and len(rows) == 16, "16 ports: rc %s" % rc, out)
    wrong = []
    for i in range(16):
        why = "Open (GetCommState): " if i % 2 else "Opening %s: File not found" % os.path.join(work, "port-%d" % i)
        row = rows.get("bad.%02d" % i, ("", "", ""))
        if row[1] != "FAILED" or ("  " + why) not in row[2]:
            wrong.append("bad.%02d" % i)
    check(not wrong, "ports without their FAILED line: %s" % wrong, out)


def ctrl_c_and_sigterm(work, package):
    for sig in (signal.SIGINT, signal.SIGTERM):
        sub = os.path.join(work, sig.name)
        sim = Sim(sub, 2, "--line-rate", "20000")
        log = os.path.join(sub, "engine.log")
        st = Station(["--package", package, "--log", log], env_of(sim))
        running = st.wait_line(r"^sim\.\d +RUNNING")
        child = st.child()
        st.proc.send_signal(sig)
        rc, out = st.finish(60)
        sim.stop()
        # Stopped before they ended: not every device SUCCEEDED.
        rows = table(out)
        check(running is not None and rc == 1, "%s: rc %s" % (sig.name, rc), out)
        check("Traceback" not in out and len(rows) == 2 and
              all(r[1] == "FAILED" and r[2].endswith("  stopped") for r in rows),
              "%s: no table of stopped devices" % sig.name, out)
        check(child is not None and not os.path.exists("/proc/%d" % child), "%s: download left running" % sig.name)
        text = read(log)
        # The unload stopped it (its last lines may go with the library) and download exited by itself.
        check("stopping kelvo download engine..." in text and "killed" not in out,
              "%s: the engine was not stopped" % sig.name, text[-2000:] + out)


FAKE = r'''#!/usr/bin/env python3
# A download of one device, "fake.0", that programs at once. FAKE_MODE
# "no-unload": the unload (8) is never answered; "touch": the first board
# leaves before its enable reaches the engine (which then finds no such port
# and says nothing), and the next board comes to the same socket; "changed":
# the engine finds the package file changed while the device runs.
import json, os, sys
mode = os.environ.get("FAKE_MODE", "")
enables = 0
def record(key, value, *fields):
    sys.stderr.buffer.write(b"\xff" + key.encode() + b"\xfc" + value.encode() +
                            b"".join(b"\xfd" + f.encode() for f in fields) + b"\xfe\r\n")
    sys.stderr.buffer.flush()
def event(**ev):
    record("info", "QUR5201", json.dumps(ev))
def device(status, progress=0, path="/dev/fake0", number=6):
    event(event=number, path=path, vendorId=0x2ECC, productId=0x3017, locationInfo="fake.0", status=status,
          progress=progress, enabled=status not in ("ONLINE", "OFFLINE"))
for line in sys.stdin:
    cmd = line.strip().split(",")
    if cmd[0] == "0":
        break
    if cmd[0] == "8" and mode == "no-unload":
        continue
    record("result", "0")
    if cmd[:2] == ["6", "0"]:
        event(event=1, commands=[], partitions=[])
    elif cmd[:2] == ["6", "1"]:
        event(event=2)
        device("ONLINE", number=5)
    elif cmd[:2] == ["6", "2"]:
        enables += 1
        if mode == "touch" and enables == 1:
            device("OFFLINE", path="COM??")
            device("ONLINE", path="/dev/fake1")
        else:
            device("RUNNING")
            if mode == "changed":
                event(event=0, locationInfo="fake.0", message="</dev/fake0> release package 'pkg.zip' changed after "
                      "it was opened: devices get the package as it was opened\n")
            device("SUCCEEDED", 100)
'''


def fake_download(work, mode):
    fake = os.path.join(work, "download")
    with open(fake, "w") as f:
        f.write(FAKE)
    os.chmod(fake, 0o755)
    return fake, dict(os.environ, FAKE_MODE=mode)


def second_ctrl_c(work, package):
    fake, env = fake_download(work, "no-unload")
    st = Station(["--package", package], env, download=fake)
    # Its download runs once the station handles the signals.
    deadline = time.monotonic() + 20
    while st.child() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    child = st.child()
    st.proc.send_signal(signal.SIGINT)
    check(st.wait_line(r"^stopping: unloading the engine") is not None, "no word on the first Ctrl-C")
    t0 = time.monotonic()
    st.proc.send_signal(signal.SIGINT)
    rc, out = st.finish(30)
    check(rc == 130 and time.monotonic() - t0 < 10, "second Ctrl-C: rc %s after %.1f s" % (rc, time.monotonic() - t0),
          out)
    check(child is not None and not os.path.exists("/proc/%d" % child), "second Ctrl-C: download left running", out)


def left_before_enable(work, package):
    # A board that leaves before its enable leaves the socket to the next one.
    fake, env = fake_download(work, "touch")
    rc, out = Station(["--package", package, "--devices", "1", "--timeout", "30"], env, download=fake).finish(60)
    check(rc == 0 and [r[:2] for r in table(out)] == [("fake.0", "SUCCEEDED")],
          "a board gone before its enable: rc %s" % rc, out)


def package_changed(work, package):
    # The engine says the package file changed: the operator is told to
    # restart the station to take the new one, and the run is not a success.
    fake, env = fake_download(work, "changed")
    rc, out = Station(["--package", package, "--devices", "1"], env, download=fake).finish(60)
    check(rc == 1 and [r[:2] for r in table(out)] == [("fake.0", "SUCCEEDED")] and
          "problem: the package changed: restart the station (release package 'pkg.zip' changed after it was opened"
          in out, "a package changed: rc %s" % rc, out)


def touch_then_board(work, package):
    # The same with the engine: a port that comes and goes at once, then a
    # good board in that socket, which is programmed (whether the engine had
    # the enable before the port went or not).
    ports = os.path.join(work, "ports")
    os.makedirs(ports)
    touch = add_port(ports, "sim.0", os.path.join(work, "gone"))
    st = Station(["--package", package], dict(os.environ, KELVO_VIRTUAL_PORTS=ports))
    seen = st.wait_line(r"^sim\.0 ")
    os.unlink(touch)
    sim = Sim(work, 1, "--line-rate", "0")
    programmed = st.wait_line(r"^sim\.0 +SUCCEEDED")
    st.proc.send_signal(signal.SIGINT)
    rc, out = st.finish(60)
    sim.stop()
    rows = table(out)
    check(seen is not None and programmed is not None and rc == 0 and rows and rows[-1][:2] == ("sim.0", "SUCCEEDED"),
          "a brief touch, then a board: rc %s" % rc, out)


def plugged_again(work, package):
    # One error packet: the first run fails, a run after plugging in again succeeds.
    sim = Sim(work, 1, "--line-rate", "0", "--fault", "error-packet:flash:data")
    st = Station(["--package", package], env_of(sim))
    failed = st.wait_line(r"^sim\.0 +FAILED .*  \(re-plug to retry\)$")
    port = os.path.join(sim.ports, sim.port_files()[0])
    with open(port) as f:
        text = f.read()
    os.rename(port, port + ".away")  # the port goes ...
    time.sleep(0.5)
    with open(port, "w") as f:  # ... and comes back at the same location
        f.write(text)
    os.unlink(port + ".away")
    again = st.wait_line(r"^sim\.0 +SUCCEEDED")
    st.proc.send_signal(signal.SIGINT)
    rc, out = st.finish(60)
    sim.stop()
    rows = [r[:2] for r in table(out)]
    # Its last run SUCCEEDED: the run did what it should; both runs counted.
    check(failed is not None and again is not None and rc == 0 and
          rows == [("sim.0", "FAILED"), ("sim.0", "SUCCEEDED")] and "\n1 SUCCEEDED, 1 FAILED\n" in out,
          "plugged in again: rc %s rows %s" % (rc, rows), out)


def two_stations(work, package):
    # Station A takes two slow boards; station B, started on the same ports
    # while A programs them, shows them IN USE (no run, no re-plug advice),
    # programs the board that arrives for it and, stopped, exits 0; A's
    # boards still end SUCCEEDED.
    ports = os.path.join(work, "ports")
    slow = Sim(os.path.join(work, "slow"), 2, "--line-rate", "2000", ports=ports, location="a")
    log_a = os.path.join(work, "a.log")
    a = Station(["--package", package, "--devices", "2", "--log", log_a], dict(os.environ, KELVO_VIRTUAL_PORTS=ports))
    both = a.wait_line(r"^a\.0 +RUNNING") is not None and a.wait_line(r"^a\.1 +RUNNING") is not None
    fast = Sim(os.path.join(work, "fast"), 1, "--line-rate", "0", ports=ports, location="b")
    log_b = os.path.join(work, "b.log")
    b = Station(["--package", package, "--log", log_b], dict(os.environ, KELVO_VIRTUAL_PORTS=ports))
    in_use = [b.wait_line(r"^a\.%d +IN USE +another program has the port \(not counted\)$" % i) for i in (0, 1)]
    own = b.wait_line(r"^b\.0 +SUCCEEDED")
    b.proc.send_signal(signal.SIGINT)
    rc_b, out_b = b.finish(60)
    rc_a, out_a = a.finish(120)
    fast.stop()
    slow.stop()
    rows_b = {r[0]: r for r in table(out_b)}
    check(both and None not in in_use and own is not None, "station B did not show A's boards in use", out_a + out_b)
    check(rc_b == 0 and "re-plug" not in out_b and "\n1 SUCCEEDED, 0 FAILED\n" in out_b and
          rows_b.get("b.0", ("", ""))[1] == "SUCCEEDED" and
          all(rows_b.get(k, ("", "", ""))[1] in ("IN USE", "OFFLINE") and
              re.search(r"another program ha[sd] the port \(not counted\)$", rows_b[k][2]) for k in ("a.0", "a.1")),
          "station B: rc %s rows %s" % (rc_b, rows_b), out_b)
    records_b = log_records(read(log_b))[0]
    check([(r["location"], r["result"]) for r in records_b] == [("b.0", "SUCCEEDED")],
          "station B's records: %s" % records_b, out_b)
    check(rc_a == 0 and sorted(r[:2] for r in table(out_a)) == [("a.0", "SUCCEEDED"), ("a.1", "SUCCEEDED")],
          "station A was disturbed: rc %s" % rc_a, out_a)


def station_on_pty(work, location, *args):
    """A station (args, and --log) on a ports directory of its own that holds
    one port nobody answers, at `location`: the station, the directory, the
    log, the terminal's master descriptor and the port file."""
    ports = os.path.join(work, "ports")
    os.makedirs(ports)
    log = os.path.join(work, "engine.log")
    master, port = add_pty_port(ports, location)
    st = Station(list(args) + ["--log", log], dict(os.environ, KELVO_VIRTUAL_PORTS=ports))
    return st, ports, log, master, port


def touched_boards(work, package):
    # --devices 1: a board touched (its port opened, never answered) and one
    # whose port went before it opened are no runs; the board that comes to
    # that socket next is the one programmed, and the log records it alone.
    st, ports, log, master, touch = station_on_pty(work, "sim.0", "--package", package, "--devices", "1",
                                                   "--timeout", "120")
    connecting = st.wait_line(r"^sim\.0 +CONNECTING")
    os.unlink(touch)
    left = st.wait_line(r"^sim\.0 +OFFLINE +left before it answered \(not counted\)$")
    os.close(master)
    # Its port is gone before it is opened: the open fails, then the port goes.
    with st.cv:
        seen = len(st.lines)
    touch = add_port(ports, "sim.0", os.path.join(work, "gone"))
    failed = st.wait_line(r"^sim\.0 +FAILED .*Opening %s: " % re.escape(os.path.join(work, "gone")))
    os.unlink(touch)
    with st.cv:
        st.cv.wait_for(lambda: any(re.match(r"sim\.0 +OFFLINE +left before", l) for l in st.lines[seen:]) or
                       st.proc.poll() is not None, 60)
    sim = Sim(work, 1, "--line-rate", "0", ports=ports)
    rc, out = st.finish(120)
    sim.stop()
    check(connecting is not None and left is not None and failed is not None,
          "the touches were not shown as such", out)
    check(rc == 0 and [r[:2] for r in table(out)] == [("sim.0", "SUCCEEDED")] and "\n1 SUCCEEDED, 0 FAILED\n" in out,
          "a board touched counted: rc %s" % rc, out)
    records = log_records(read(log))[0]
    check([(r["location"], r["result"]) for r in records] == [("sim.0", "SUCCEEDED")],
          "records of touches: %s" % records, out)


def mute_board(work, package):
    # A board that never answers its wake bytes: a hint on its row after
    # 10 s; stopped, it is a FAILED run that says so.
    st, _, log, master, _ = station_on_pty(work, "mute.0", "--package", package)
    why = r"no answer for 10 s: check the board is in its boot ROM / the cable"
    hinted = st.wait_line(r"^mute\.0 +CONNECTING .*  %s$" % why)
    st.proc.send_signal(signal.SIGINT)
    rc, out = st.finish(60)
    os.close(master)
    rows = table(out)
    check(hinted is not None and rc == 1 and len(rows) == 1 and rows[0][1] == "FAILED" and
          re.search(r"  no answer for \d+ s: check the board is in its boot ROM / the cable$", rows[0][2]),
          "a mute board: rc %s" % rc, out)
    records = log_records(read(log))[0]
    check(len(records) == 1 and records[0]["result"] == "FAILED" and records[0]["bootromVersion"] is None and
          records[0]["reason"].startswith("no answer for "), "a mute board's record: %s" % records, out)


def engine_causes(work, package):
    # Uploads the device cannot do, a device limit too small for any image,
    # and another device answering on the port mid-download: the row gives
    # the engine's line that says why.
    def upload_package(name, partition):
        path = os.path.join(work, name + ".zip")
        # The table goes to the device first: its partitions are then known there.
        commands = [{"command": "require", "group": "0", "name": "version-bootrom", "value": "A1"},
                    {"command": "partition", "group": "1", "image": "partition.bin"},
                    {"command": "upload", "group": "1", "partition": partition, "image": "dump.bin"}]
        with zipfile.ZipFile(package) as src, zipfile.ZipFile(path, "w") as out:
            out.writestr("partition.bin", src.read("partition.bin"))
            out.writestr("download.json", json.dumps(commands))
        return path
    cases = (("no-such", upload_package("no-such", "nowhere"), [], "Can't determine partition type."),
             ("sub", upload_package("sub", "boot"), [], "not support upload sub-partition"),
             ("limit", package, ["--max-download-size", "100"],
              "target max download size is too small to hold the minimum sparse file"),
             ("other", package, ["--fault", "other-mac:flash:boot"],
              re.compile(r"another device answered on this port \(hardware address [0-9a-f:]{17}, the download was "
                         r"with [0-9a-f:]{17}\): the download stops")))
    for name, pkg, extra, why in cases:
        sub = os.path.join(work, name)
        os.makedirs(os.path.join(sub, "upload"))
        sim = Sim(sub, 1, *extra)
        log = os.path.join(sub, "engine.log")
        rc, out = Station(["--package", pkg, "--devices", "1", "--log", log], env_of(sim), cwd=sub).finish()
        sim.stop()
        rows = table(out)
        said = rows[0][2].split("  ")[-1] if len(rows) == 1 else None
        is_why = (lambda text: bool(why.fullmatch(text))) if isinstance(why, re.Pattern) else (lambda text: text == why)
        check(rc == 1 and len(rows) == 1 and rows[0][1] == "FAILED" and is_why(said), "%s: rc %s" % (name, rc), out)
        records = log_records(read(log))[0]
        check([(r["result"], is_why(r["reason"]), r["bootromVersion"]) for r in records] == [("FAILED", True, "A1")],
              "%s: records %s" % (name, records), out)
    # The engine's own "cannot load" line names the limit, not "Invalid argument".
    text = read(os.path.join(work, "limit", "engine.log"))
    check("cannot load 'partition.bin': the device's max download size of 100 bytes is below the 4200 the smallest "
          "sparse file needs" in text, "the engine's line of a limit too small", text[-2000:])


CASES = (takes_exactly_n, reasons, operator_reasons, unopenable_ports, ctrl_c_and_sigterm, second_ctrl_c,
         left_before_enable, package_changed, touch_then_board, plugged_again, two_stations, touched_boards,
         mute_board, engine_causes)


def main():
    # A case named that does not exist would run nothing and pass.
    unknown = sorted(set(only) - {case.__name__ for case in CASES})
    if unknown:
        raise SystemExit("no such case: " + ", ".join(unknown))
    with tempfile.TemporaryDirectory() as tmp:
        release = os.path.join(build, "examples", "release", "kelvo-release")
        package = os.path.join(tmp, "kv100-debug.zip")
        run = subprocess.run([release, os.path.join(source, "examples", "minimal"), "kv100", "debug", package],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        if run.returncode != 0:
            raise SystemExit("no package:\n" + run.stdout)
        for case in CASES:
            if only and case.__name__ not in only:
                continue
            work = os.path.join(tmp, case.__name__)
            os.makedirs(work)
            before = len(failures)
            try:
                case(work, package)
            except Exception as e:  # one case's fault does not hide the others'
                check(False, "%s: %r" % (case.__name__, e))
            print("%s: %s" % (case.__name__, "ok" if len(failures) == before else "FAILED"))
    for f in failures:
        print("---\n" + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
