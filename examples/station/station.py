#!/usr/bin/env python3
"""A production station in miniature: programs the devices that show up
through the `download` program, as a controlling process does.

    station.py --download PATH --package PKG.zip [--devices N] [--baud N]
               [--timeout SECONDS] [--log FILE]

It talks to `download` over its standard streams only: one command a line on
standard input (paths and JSON texts hex-encoded), one framed record per
answer on standard error (FF key FC value [FD field]... FE CR LF); every
engine event comes, in order, as an "info" record QUR5201 holding its JSON.

Each boot-ROM device is enabled by its path as soon as it arrives (6,2); a
board gone before its enable leaves its socket to the next. --devices N takes
the first N and stops once they have ended; without it every device that
arrives is programmed (again when plugged in again) until Ctrl-C or SIGTERM
stop the engine (a second Ctrl-C ends at once: 130). A FAILED line says why;
a count of the runs follows. Exit 0 only if every device SUCCEEDED (by its
last run). --log FILE keeps every engine line, "[location] " before a device's.
"""
import argparse
import collections
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

FINAL = ("SUCCEEDED", "FAILED")
# The boot ROM's USB identities (vendor, product): the devices a station takes.
BOOT_ROM = ((0x2ECC, 0x3017), (0x2ECC, 0x3004))
# Engine lines around opening a package that say nothing about a failure.
PACKAGE_ROUTINE = ("initializing kelvo release package", "initialized kelvo release package", "Starting lwIP",
                   "ip6 linklocal address", "extracting ", "starting kelvo download engine",
                   "download engine running")
# A device's line that says why its run went wrong: "FAILED (remote: ...)",
# "error: ...", and the engine's own "failed to ...", "cannot ...", "... refused".
FAILURE_LINE = re.compile(r"error:|FAILED|\b(failed|cannot|refused)\b")
# The engine's lines about a port: an open begins, it succeeded, the port was
# removed. An open that fails says "Opening PATH: ...", or at a line-setting
# step "Open (SetCommState): ..." with no port named.
CONNECTING = re.compile(r"^connecting to serial device <(.*)>\.\.\.$")
CONNECTED = re.compile(r"^connected to serial device <(.*)> successfully!$")
REMOVED = re.compile(r"^<(.*)> device offlined$")
# No device can arrive any more: the engine cannot watch for them.
WATCH_FAILED = ("Failed to watch ", "Failed to register the kelvo device notifications",
                "Failed to create the device monitor")
BAUD = (50, 4000000)  # the serial line's rates
# The package file changed after the init: the devices still get the package
# as it was opened, a new one needs a new session.
PACKAGE_CHANGED = "changed after it was opened"


def hex_text(text):
    return text.encode("utf-8").hex().upper()


class Abort(Exception):
    """A second Ctrl-C: end at once."""


class Download:
    """The `download` process: commands in, records out (on a reader thread).
    It runs in a session of its own, so the terminal's Ctrl-C reaches only the
    station, which stops the engine first. Answers come in the order of the
    commands: each goes to the callback its command was sent with."""

    def __init__(self, program, env=None):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True)
        self.records, self.waiting = queue.Queue(), collections.deque()
        self.other = b""  # bytes outside records: a crash report, say
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            *whole, buf = (buf + chunk).split(b"\xfe\r\n")  # no text holds a framing byte
            for part in whole:
                other, start, body = part.partition(b"\xff")
                self.other += other if start else part
                if start:
                    key, _, rest = body.partition(b"\xfc")
                    value, *fields = rest.split(b"\xfd")
                    self.records.put((key.decode(), value.decode(), [f.decode("utf-8", "replace") for f in fields]))
        self.other += buf
        self.records.put(None)

    def send(self, line, on_answer=None):
        self.waiting.append(on_answer)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def handle(self, rec, on_info):
        if rec[0] == "info":
            on_info(rec)
        elif self.waiting:
            on_answer = self.waiting.popleft()
            if on_answer:
                on_answer((rec[0], int(rec[1])))

    def call(self, line, on_info, timeout=30):
        """Sends one command and returns its answer ("result"/"error", code),
        handling the records that come first."""
        got = []
        self.send(line, got.append)
        deadline = time.monotonic() + timeout
        while not got:
            rec = self.next(deadline - time.monotonic())
            if rec is None:
                raise RuntimeError("no answer to command %r" % line.split(",")[0])
            self.handle(rec, on_info)
        return got[0]

    def next(self, timeout):
        try:
            return self.records.get(timeout=max(timeout, 0))
        except queue.Empty:
            return None

    def end(self, wait=10):
        """Closes its input and waits for it, killed after `wait` seconds (False)."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(wait) is not None
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return False


def new_run(location, started):
    return {"location": location, "final": None, "status": "CONNECTING", "peak": 0, "started": started,
            "seconds": None, "reason": "", "okay": False, "removed": False, "stopped": False}


class Devices:
    """What the engine's events 5 and 6 say about each device (by location),
    and one run per programming of a device, from its CONNECTING to its end:
    a device programmed again (plugged in again, or woken again by the
    engine) gets a new run."""

    def __init__(self):
        self.by_key, self.order, self.runs = {}, [], []

    def update(self, ev):
        key = ev.get("locationInfo") or ev.get("path", "?")
        d = self.by_key.get(key)
        if d is None:
            d = self.by_key[key] = {"location": key, "path": "", "status": "", "progress": 0, "enabled": False,
                                    "asked": False, "run": None}
            self.order.append(key)
        before, run = d["status"], self.open_run(d)
        d.update(path=ev.get("path", d["path"]), identity=(ev.get("vendorId"), ev.get("productId")),
                 status=ev.get("status", before), progress=ev.get("progress", d["progress"]),
                 enabled=bool(ev.get("enabled", d["enabled"])))
        busy = ("CONNECTING", "RUNNING")
        if d["status"] == "OFFLINE":
            d["asked"] = d["asked"] and d["enabled"]  # gone before its enable: the socket is free again
            if run:
                self.end(run, "FAILED")
        elif run:
            run["status"] = d["status"]
            run["peak"] = max(run["peak"], min(100, int(d["progress"])))
            if d["status"] in FINAL:
                self.end(run, d["status"])
        elif d["status"] in busy and before not in busy and self.taken(d):
            self.start(d)
        return d

    def start(self, d):
        d["run"] = new_run(d["location"], time.monotonic())
        self.runs.append(d["run"])
        return d["run"]

    @staticmethod
    def open_run(d):
        return d["run"] if d and d["run"] and not d["run"]["final"] else None

    @staticmethod
    def taken(d):
        return d["asked"] or d["enabled"]

    @staticmethod
    def end(run, word, reason=None):
        run["final"] = run["status"] = word
        run["seconds"] = time.monotonic() - run["started"]
        if word == "FAILED":
            run["reason"] = reason or ("removed" if run["removed"] else "stopped" if run["stopped"] else
                                       run["reason"] or "(no error line)")

    def by_path(self, path):
        return next((self.by_key[k] for k in self.order if self.by_key[k]["path"] == path), None)

    def all_taken(self):
        return [self.by_key[k] for k in self.order if self.taken(self.by_key[k])]

    def counts(self):
        ended = [r["final"] for r in self.runs]
        return "%d SUCCEEDED, %d FAILED" % (ended.count("SUCCEEDED"), ended.count("FAILED"))

    def rows(self):
        """The table: every run of the taken devices, in the order they came;
        a taken device that never ran shows its status."""
        rows = []
        for d in self.all_taken():
            runs = [r for r in self.runs if r["location"] == d["location"]]
            rows += runs or [dict(new_run(d["location"], 0), status=d["status"] or "-")]
        return rows


class Screen:
    """One line per device and the count of runs, redrawn in place on a
    terminal, else printed on change; a message goes above the device lines."""

    def __init__(self, out, retry):
        self.out, self.tty, self.retry, self.drawn, self.last, self.lines = out, out.isatty(), retry, 0, {}, []

    def show(self, devices):
        self.lines = []
        for k in devices.order:
            d, run = devices.by_key[k], devices.by_key[k]["run"]
            if not devices.taken(d):
                self.lines.append((k, "%-24s %-10s (not taken)" % (k, d["status"])))
                continue
            # The engine clears a device's progress when it ends: show how far it got.
            word, pct = (run["final"], run["peak"]) if run and run["final"] else (d["status"], d["progress"])
            pct = max(0, min(100, int(pct)))
            line = "%-24s %-10s [%s] %3d%%" % (k, word, "#" * (pct // 5) + "." * (20 - pct // 5), pct)
            if word == "FAILED" and run:
                line += "  " + run["reason"] + ("  (re-plug to retry)" if self.retry else "")
            self.lines.append((k, line))
        self.lines.append(("", devices.counts()))
        self._draw()

    def _draw(self):
        if self.tty:
            self.out.write("\r\x1b[%dA" % self.drawn if self.drawn else "")
            self.out.write("".join("\x1b[2K" + line + "\n" for _, line in self.lines))
            self.drawn = len(self.lines)
        for k, line in [] if self.tty else self.lines:
            if self.last.get(k) != line:
                self.out.write(line + "\n")
                self.last[k] = line
        self.out.flush()

    def say(self, text):
        if self.tty and self.drawn:
            # From the line's start: the terminal may have echoed "^C" there.
            self.out.write("\r\x1b[%dA\x1b[J" % self.drawn)
            self.drawn = 0
        self.out.write(text + "\n")
        if self.tty:
            self._draw()
        self.out.flush()


class Session:
    """One download session: load, init with the package, start, take the
    devices, unload, exit."""

    def __init__(self, download, package, wanted, baud, timeout, env, out, log_path):
        self.download, self.package, self.wanted, self.baud, self.timeout = download, package, wanted, baud, timeout
        self.env, self.devices, self.screen = env, Devices(), Screen(out, retry=wanted is None)
        self.log = open(log_path, "w") if log_path else None
        self.dl = self.package_event = None
        self.package_lines = None  # engine lines from the init until its event 1
        self.opening, self.unplaced = [], []  # ports being opened; open failures that name none
        self.watch_failed = self.stopping = False
        self.last_heard, self.signals, self.problems = 0.0, 0, []

    @property
    def interrupted(self):
        return self.signals > 0

    def problem(self, text):
        self.problems.append(text)
        self.screen.say(text)

    def on_signal(self, signum, frame):
        self.signals += 1
        if self.signals > 1:
            raise Abort()
        self.screen.say("stopping: unloading the engine (Ctrl-C again ends at once)")

    def on_info(self, rec):
        self.last_heard = time.monotonic()
        try:
            ev = json.loads(rec[2][0]) if rec[1] == "QUR5201" and rec[2] else None
        except ValueError:
            return
        n = ev.get("event") if isinstance(ev, dict) else None
        if n == 0:
            self.on_line(str(ev.get("message", "")).rstrip("\n"), ev.get("locationInfo") or "")
        elif n in (5, 6):
            self.take(self.devices.update(ev))
            self.screen.show(self.devices)
        elif n == 1:
            self.package_event = ev

    def on_line(self, line, location):
        if self.log:
            self.log.write(("[%s] " % location if location else "") + line + "\n")
            self.log.flush()
        if self.package_lines is not None and self.package_event is None:
            self.package_lines.append(line)
        if PACKAGE_CHANGED in line:
            self.problem("the package changed: restart the station (%s)" % line.split("> ", 1)[-1])
        if location:
            run = self.devices.open_run(self.devices.by_key.get(location))
            if run:  # "</dev/ttyACM0> FAILED (remote: ...)": the path is in the table already
                self.reason(run, line.split("> ", 1)[1] if line.startswith("<") and "> " in line else line)
            return
        m = CONNECTING.match(line) or CONNECTED.match(line) or REMOVED.match(line)
        if m and m.re is CONNECTING:
            self.opening.append(m.group(1))
        elif m and m.group(1) in self.opening:
            self.opening.remove(m.group(1))  # opened, or gone: its open no longer counts
        if m and m.re is REMOVED and self.devices.open_run(self.devices.by_path(m.group(1))):
            self.devices.by_path(m.group(1))["run"]["removed"] = True
        path = next((p for p in self.opening if line.startswith("Opening %s: " % p)), None)
        if path:
            self.opening.remove(path)
            self.port_failed(path, line)
        elif line.startswith("Open ("):
            self.unplaced.append(line)
        elif line.startswith(WATCH_FAILED):
            self.watch_failed = True
            self.problem("no device can arrive: " + line)
        # Each open ends in one line; once every open still waiting has
        # failed, the failures that name no port are theirs.
        if self.unplaced and len(self.opening) <= len(self.unplaced):
            for path, why in zip(self.opening + [None] * len(self.unplaced), self.unplaced):
                self.port_failed(path, why)
            self.opening, self.unplaced = [], []

    @staticmethod
    def reason(run, text):
        """The first failure line after the last step that went well names the
        cause; what follows it ("cannot load ...") is its echo. A bare FAILED
        (a requirement) is explained by the lines after it."""
        if "OKAY" in text:
            run["okay"] = True
        elif FAILURE_LINE.search(text) and (run["okay"] or not run["reason"]):
            run["reason"], run["okay"] = text, False
        elif run["reason"] == "FAILED" and text:
            run["reason"] = text
        elif run["reason"].startswith("Device ") and text.startswith("Update "):
            run["reason"] += " " + text

    def port_failed(self, path, line):
        d = self.devices.by_path(path) if path else None
        if d is None or not self.devices.taken(d):
            return self.screen.say("a port did not open: " + line)
        self.devices.end(self.devices.open_run(d) or self.devices.start(d), "FAILED", line)
        self.screen.show(self.devices)

    def take(self, d):
        """Enables a new boot-ROM device by its path while more are wanted."""
        if (self.devices.taken(d) or d["status"] != "ONLINE" or d["identity"] not in BOOT_ROM or self.stopping or
                self.wanted is not None and len(self.devices.all_taken()) >= self.wanted):
            return
        d["asked"] = True
        path = d["path"]

        def answered(answer):
            if answer != ("result", 0):
                self.problem("download refused to enable %s: %s %d" % ((path,) + answer))
        self.dl.send("6,2," + hex_text(json.dumps({"path": path})), answered)

    def done(self):
        taken = self.devices.all_taken()
        if any(not (d["run"] and d["run"]["final"]) for d in taken):
            return False
        # Without a watch nothing arrives after the last listed port was heard of.
        return (self.wanted is not None and len(taken) >= self.wanted or
                self.watch_failed and time.monotonic() - self.last_heard > 1)

    def run(self):
        handlers = {}
        if threading.current_thread() is threading.main_thread():
            handlers = {s: signal.signal(s, self.on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
        try:
            try:
                self.dl = Download(self.download, self.env)
                self.session()
                if not self.dl.end():
                    self.problem("download did not end after its exit command: killed")
            except (RuntimeError, OSError) as e:
                self.problem(str(e))
                if self.dl:
                    self.dl.end()
                    if self.dl.other.strip():
                        self.problem("download wrote: " + self.dl.other.decode("utf-8", "replace").strip())
        except Abort:
            if self.dl:
                self.dl.proc.kill()
                self.dl.end()
            self.screen.say("ended at once: download killed without a stop")
        finally:
            for s, h in handlers.items():
                signal.signal(s, h)
            if self.log:
                self.log.close()
        for d in self.devices.all_taken():
            if self.devices.open_run(d):
                self.devices.end(d["run"], "FAILED", "stopped")
        return self

    def session(self):
        """The commands of one session, as a controlling process sends them."""
        dl = self.dl
        # 2: load the libraries; 6,0: engine init with the package; 6,1: start.
        if dl.call("2", self.on_info) != ("result", 0):
            raise RuntimeError("download could not load its libraries")
        self.package_lines = []
        answer = dl.call("6,0," + hex_text(json.dumps({"path": os.path.abspath(self.package)})), self.on_info)
        if answer == ("result", 2):
            raise RuntimeError(self.no_engine_library())
        if answer != ("result", 0):
            raise RuntimeError("download refused the init: %s %d" % answer)
        if self.wait_for(lambda: self.package_event is not None, 60, "the engine did not report the package"):
            if "commands" not in self.package_event:
                raise RuntimeError(self.package_refused())
            # Auto-enable off: the station takes each device by its path.
            start = {"baudRate": self.baud, "usbOnly": False, "usbAutoEnable": False, "dumpEnable": False,
                     "enableOnce": False, "reboot": False, "disabledGroups": []}
            if dl.call("6,1," + hex_text(json.dumps(start)), self.on_info) != ("result", 0):
                raise RuntimeError("download refused the start")
            if self.wait_for(self.done, self.timeout) is False:
                self.problem("timed out waiting for the devices")
        # 8: unload, which stops the download engine and answers once the stop
        # has ended (download waits up to 30 s for it); 0: exit. A device still
        # running then ends FAILED: it was stopped.
        self.stopping = True
        for d in self.devices.all_taken():
            if self.devices.open_run(d):
                d["run"]["stopped"] = True
        dl.call("8", self.on_info, timeout=45)
        dl.send("0")
        # What it relayed before it ended still counts (the log's last lines).
        deadline = time.monotonic() + 10
        for rec in iter(lambda: dl.next(deadline - time.monotonic()), None):
            dl.handle(rec, self.on_info)

    def wait_for(self, condition, timeout, late=None):
        """Handles records until condition() holds (True), the operator ends
        the station (None) or the time runs out (False, or RuntimeError(late))."""
        deadline = time.monotonic() + timeout if timeout else None
        while not condition():
            if self.interrupted:
                return None
            left = deadline - time.monotonic() if deadline else 0.2
            if left <= 0:
                if late:
                    raise RuntimeError(late)
                return False
            rec = self.dl.next(min(left, 0.2))
            if rec is not None:
                self.dl.handle(rec, self.on_info)
            elif self.dl.proc.poll() is not None:
                raise RuntimeError("download ended with status %d" % self.dl.proc.returncode)
        return True

    def ok(self):
        """Every device of the run SUCCEEDED (a device programmed again counts
        by its last run), as many as wanted, and nothing else went wrong."""
        taken = self.devices.all_taken()
        return (not self.problems and len(taken) == (self.wanted or len(taken) or 1) and
                all(d["run"] and d["run"]["final"] == "SUCCEEDED" for d in taken))

    def no_engine_library(self):
        beside = os.path.join(os.path.dirname(os.path.abspath(self.download)), "libkelvo.so")
        if os.path.exists(beside):
            return "download could not load its engine library %s (ldd shows what it lacks)" % beside
        return "download has no engine library: no libkelvo.so beside it (%s) nor on the library path" % beside

    def package_refused(self):
        why = [line for line in self.package_lines if line and not line.startswith(PACKAGE_ROUTINE)]
        if "error" in self.package_event:
            why.append(str(self.package_event["error"]))
        return "the engine could not open the package %s: %s" % (
            self.package, "; ".join(why) if why else "the engine gave no reason")


def program_devices(download, package, devices_wanted=None, baud=115200, timeout=None, env=None, out=sys.stdout,
                    log_path=None):
    """Runs one download session and returns it: .devices (rows() for the
    table), .interrupted, .problems, .ok(). devices_wanted None: every device
    until the operator ends it (SIGINT/SIGTERM, handled when called on the
    main thread). The engine's lines go to log_path when given."""
    return Session(download, package, devices_wanted, baud, timeout, env, out, log_path).run()


def print_table(rows, out=sys.stdout, extra=None):
    """rows: runs from Devices.rows(); extra: optional (title, function(run) -> text).
    A FAILED run shows its reason after the columns."""
    head = "%-24s %-10s %8s %8s" % ("device", "status", "time", "progress") + ("  " + extra[0] if extra else "")
    out.write("\n" + head + "\n" + "-" * len(head) + "\n")
    for d in rows:
        secs = "%7.2fs" % d["seconds"] if d["seconds"] is not None else "       -"
        line = "%-24s %-10s %8s %7d%%" % (d["location"], d["final"] or d["status"] or "-", secs, d["peak"])
        line += ("  " + extra[1](d) if extra else "") + ("  " + d["reason"] if d["final"] == "FAILED" else "")
        out.write(line + "\n")
    out.flush()


def bounded(low, high, what):
    """An argument type: an integer from low to high."""
    def parse(text):
        if not low <= int(text) <= high:
            raise argparse.ArgumentTypeError(what % text)
        return int(text)
    return parse


# A run that waits for no device would succeed having programmed none.
at_least_one = bounded(1, sys.maxsize, "at least one device, not %s")
# The engine would fail every port's open at a rate the line cannot take.
line_rate = bounded(BAUD[0], BAUD[1], "a line rate from %d to %d baud, not %%s" % BAUD)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--download", required=True, help="the download program")
    ap.add_argument("--package", required=True, help="the release package (zip)")
    ap.add_argument("--devices", type=at_least_one,
                    help="program the first N boot-ROM devices, then stop (default: every device until Ctrl-C)")
    ap.add_argument("--baud", type=line_rate, default=115200, help="line rate of the serial ports (115200)")
    ap.add_argument("--timeout", type=float, help="with --devices: seconds to wait for them (300)")
    ap.add_argument("--log", metavar="FILE", help="keep every engine line in FILE")
    a = ap.parse_args()
    if a.timeout is not None and a.devices is None:
        ap.error("--timeout goes with --devices")
    session = program_devices(a.download, a.package, a.devices, a.baud,
                              a.timeout if a.timeout is not None else 300 if a.devices else None, log_path=a.log)
    rows, devices = session.devices.rows(), session.devices
    if rows:
        print_table(rows)
        print(devices.counts())
    else:
        print("no device was taken")
    left = [k for k in devices.order if not devices.taken(devices.by_key[k])]
    if left:
        print("not taken (never opened): %s" % ", ".join(left))
    for p in session.problems:
        print("problem: " + p)
    return 130 if session.signals > 1 else 0 if session.ok() else 1


if __name__ == "__main__":
    sys.exit(main())
