#!/usr/bin/env python3
"""A production station in miniature: programs the devices that show up
through the `download` program, as a controlling process does.

    station.py --download PATH --package PKG.zip [--devices N] [--baud N]
               [--timeout SECONDS] [--log FILE]

It talks to `download` over its standard streams only: one command a line on
standard input (paths and JSON texts hex-encoded), one framed record per
answer on standard error (FF key FC value [FD field]... FE CR LF); every
engine event comes, in order, as an "info" record QUR5201 holding its JSON.

Each boot-ROM device is enabled by its path as soon as it arrives (6,2). A
board counts once it answered (its hello: RUNNING); one gone before that, or
whose port another program holds (IN USE), leaves its socket to the next and
is no run. --devices N takes the first N and stops once they have ended;
without it every device that arrives is programmed (again when plugged in
again) until Ctrl-C or SIGTERM stop the engine (a second Ctrl-C ends at once:
130). A FAILED line says why; a board that does not answer for 10 s gets a
hint; a count of the runs follows. Exit 0 only if every device SUCCEEDED (by
its last run). --log FILE keeps every engine line with its time, "[location] "
before a device's, and one JSON line per run of a board (see RECORD_KEYS).
"""
import argparse
import collections
import datetime
import hashlib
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
# "error: ...", and the engine's own "failed to ...", "cannot ...", "...
# refused", "Can't determine partition type.", "not support upload
# sub-partition", "Unable to get partition size", "target max download size
# is too small ...", "archive does not contain ...", "another device answered
# on this port (...): the download stops".
FAILURE_LINE = re.compile(r"error|fail|\b(cannot|can't|couldn't|unable|refused|not support|too small|does not contain|"
                          r"didn't report|no enough|not a ptable|the download stops)\b", re.I)
# A device's lines that only say what it does, whatever names they hold.
ROUTINE = ("processing command [", "Sending ", "extracting ", "target reported max download size",
           "all finished. total time", "bootrom info: ")
# The engine's line of the boot ROM a device answered with.
BOOTROM_INFO = re.compile(r"^bootrom info: version-bootrom '(.*)', platform '.*'$")
# The engine's lines about a port: an open begins, it succeeded, the port was
# removed. An open that fails says "Opening PATH: ...", or at a line-setting
# step "Open (SetCommState): ..." with no port named.
CONNECTING = re.compile(r"^connecting to serial device <(.*)>\.\.\.$")
CONNECTED = re.compile(r"^connected to serial device <(.*)> successfully!$")
REMOVED = re.compile(r"^<(.*)> device offlined$")
# The end of a failed open when another program holds the port (another
# station, a terminal program): no failure of the board's.
IN_USE = ": Access denied, the port is in use"
# A board the engine keeps waking without an answer gets a hint after this
# many seconds.
HINT_AFTER = 10
HINT = "no answer for %d s: check the board is in its boot ROM / the cable"
# A port whose open failed and that goes within this many seconds was a board
# touched, not a board that failed: it is no run.
TOUCH = 5
# The keys of a board's record in --log, one JSON object a line.
RECORD_KEYS = ("time", "location", "port", "bootromVersion", "package", "packageSha256", "result", "reason",
               "seconds")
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


def new_run(location, started, port="", rewake=False):
    return {"location": location, "port": port, "final": None, "status": "CONNECTING", "peak": 0,
            "started": started, "seconds": None, "ended": None, "reason": "", "okay": False, "removed": False,
            "stopped": False, "rewake": rewake, "bootrom": None, "open_failed": None, "recorded": False}


def wall_time():
    return datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")


class Devices:
    """What the engine's events 5 and 6 say about each device (by location),
    and one run per programming of a board. A run begins at its CONNECTING
    as "pending" and counts once the board answered (RUNNING), once its port
    failed to open, or when the station stops while the board is still
    there; a board that leaves before it answered, or whose port another
    program holds, is no run and leaves its socket to the next board. A
    device the engine wakes again after its end (its board stays and fell
    silent) has a pending run flagged "rewake": it counts only if the board
    answers again."""

    def __init__(self):
        self.by_key, self.order, self.runs = {}, [], []
        self.unrecorded = []  # runs counted whose record is not written yet
        self.freed = False  # a socket was freed: another board may be taken
        self.stopping = False  # the station stops: every device goes offline with the engine

    def update(self, ev):
        key = ev.get("locationInfo") or ev.get("path", "?")
        d = self.by_key.get(key)
        if d is None:
            d = self.by_key[key] = {"location": key, "path": "", "status": "", "progress": 0, "enabled": False,
                                    "asked": False, "run": None, "pending": None, "note": None}
            self.order.append(key)
        before, run = d["status"], self.open_run(d)
        d.update(path=ev.get("path", d["path"]), identity=(ev.get("vendorId"), ev.get("productId")),
                 status=ev.get("status", before), progress=ev.get("progress", d["progress"]),
                 enabled=bool(ev.get("enabled", d["enabled"])))
        if not self.stopping:
            d["gone"] = d["status"] == "OFFLINE"  # its board left (not the engine's stop)
        busy = ("CONNECTING", "RUNNING")
        if d["status"] == "OFFLINE":
            d["asked"] = d["asked"] and d["enabled"]  # gone before its enable: the socket is free again
            if d["pending"]:
                self.drop_pending(d, None if d["pending"]["rewake"] else "left")
            elif run:
                self.end(run, "FAILED")
            elif self.touched(d):
                self.uncount(d)
        elif run:
            run["status"] = d["status"]
            run["peak"] = max(run["peak"], min(100, int(d["progress"])))
            if d["pending"] and (d["status"] == "RUNNING" or d["status"] in FINAL):
                self.count(d)  # it answered
            if d["status"] in FINAL:
                self.end(run, d["status"])
        elif d["status"] in busy and before not in busy and self.taken(d):
            self.start(d, rewake=before in FINAL)
            if d["status"] == "RUNNING":
                self.count(d)
        return d

    def start(self, d, rewake=False):
        d["pending"] = new_run(d["location"], time.monotonic(), d["path"], rewake)
        if not rewake:
            d["note"] = None
        return d["pending"]

    def count(self, d):
        """The pending run of `d` counts from now on."""
        d["run"], d["pending"] = d["pending"], None
        self.runs.append(d["run"])
        self.unrecorded.append(d["run"])
        return d["run"]

    def drop_pending(self, d, note):
        d["pending"] = None
        if note:
            d["note"] = note
            self.freed = self.freed or d["run"] is None

    def touched(self, d):
        """Its last run failed at the open moments ago: the board went at once."""
        run = d["run"]
        return bool(run and run["open_failed"] and not run["recorded"] and
                    time.monotonic() - run["open_failed"] < TOUCH)

    def uncount(self, d):
        self.runs.remove(d["run"])
        self.unrecorded.remove(d["run"])
        d["run"] = next((r for r in reversed(self.runs) if r["location"] == d["location"]), None)
        d["note"] = "left"
        self.freed = self.freed or d["run"] is None

    @staticmethod
    def open_run(d):
        """The run that the device's lines and events concern: its pending
        run, or its last run until that ends."""
        if not d:
            return None
        return d["pending"] or (d["run"] if d["run"] and not d["run"]["final"] else None)

    @staticmethod
    def taken(d):
        return d["asked"] or d["enabled"]

    def holds_slot(self, d):
        """Taken, and one of the N: a board that ran, or one that is on its
        way (asked, connecting), not one that left unanswered or is in use."""
        return self.taken(d) and (d["run"] is not None or d["note"] is None)

    @staticmethod
    def end(run, word, reason=None):
        run["final"] = run["status"] = word
        run["seconds"] = time.monotonic() - run["started"]
        run["ended"] = wall_time()
        if word == "FAILED":
            run["reason"] = reason or ("removed" if run["removed"] else "stopped" if run["stopped"] else
                                       run["reason"] or "(no error line)")

    @staticmethod
    def silent_for(run):
        """Seconds a first (not a "rewake") pending run has gone unanswered,
        once they reach HINT_AFTER; else 0."""
        if not run or run["rewake"] or run["final"]:
            return 0
        waited = time.monotonic() - run["started"]
        return int(waited) if waited >= HINT_AFTER else 0

    def by_path(self, path):
        return next((self.by_key[k] for k in self.order if self.by_key[k]["path"] == path), None)

    def all_taken(self):
        return [self.by_key[k] for k in self.order if self.taken(self.by_key[k])]

    def holders(self):
        return [d for d in self.all_taken() if self.holds_slot(d)]

    def counts(self):
        ended = [r["final"] for r in self.runs]
        return "%d SUCCEEDED, %d FAILED" % (ended.count("SUCCEEDED"), ended.count("FAILED"))

    @staticmethod
    def note_row(d):
        """The status word and text of a device whose last attempt was no run."""
        if d["note"] == "left":
            return "OFFLINE", "left before it answered (not counted)"
        if d.get("gone"):
            return "OFFLINE", "another program had the port (not counted)"
        return "IN USE", "another program has the port (not counted)"

    def rows(self):
        """The table: every run of the taken devices, in the order they came;
        a device whose last attempt was no run (it left before it answered,
        another program has its port) adds a row saying so ("note"); a taken
        device that never ran shows its status."""
        rows = []
        for d in self.all_taken():
            runs = [r for r in self.runs if r["location"] == d["location"]]
            if d["note"]:
                word, text = self.note_row(d)
                runs.append(dict(new_run(d["location"], 0), status=word, note=text))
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
            d = devices.by_key[k]
            if not devices.taken(d):
                self.lines.append((k, "%-24s %-10s (not taken)" % (k, d["status"])))
                continue
            pending, run = d["pending"], d["run"]
            if d["note"] and not devices.open_run(d):
                word, text = devices.note_row(d)
                self.lines.append((k, "%-24s %-10s %s" % (k, word, text)))
                continue
            if pending and pending["rewake"] and run:
                pending = None  # woken again after its end: its last run stands until it answers
            # A device whose port went (a reboot at its end) has its progress cleared: show how far it got.
            if pending:
                word, pct = d["status"], 0
            elif run and run["final"]:
                word, pct = run["final"], run["peak"]
            else:
                word, pct = d["status"], d["progress"]
            pct = max(0, min(100, int(pct)))
            line = "%-24s %-10s [%s] %3d%%" % (k, word, "#" * (pct // 5) + "." * (20 - pct // 5), pct)
            if pending and devices.silent_for(pending):
                line += "  " + HINT % HINT_AFTER
            elif word == "FAILED" and run:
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
        self.package_sha256 = self.package_identity = None  # of the file the init opens
        self.dl = self.package_event = None
        self.package_lines = None  # engine lines from the init until its event 1
        self.opening, self.unplaced = [], []  # ports being opened; open failures that name none
        self.watch_failed = self.stopping = False
        self.last_heard, self.signals, self.problems = 0.0, 0, []
        self.ticked = 0.0

    @property
    def interrupted(self):
        return self.signals > 0

    def problem(self, text):
        self.problems.append(text)
        self.screen.say(text)

    def log_line(self, text):
        if self.log:
            self.log.write(text + "\n")
            self.log.flush()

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
            self.take_free()
            self.screen.show(self.devices)
        elif n == 1:
            self.package_event = ev

    def on_line(self, line, location):
        self.log_line(wall_time() + " " + ("[%s] " % location if location else "") + line)
        if self.package_lines is not None and self.package_event is None:
            self.package_lines.append(line)
        if PACKAGE_CHANGED in line:
            self.problem("the package changed: restart the station (%s)" % line.split("> ", 1)[-1])
        if location:
            run = self.devices.open_run(self.devices.by_key.get(location))
            # "</dev/ttyACM0> FAILED (remote: ...)": the path is in the table already.
            text = line.split("> ", 1)[1] if line.startswith("<") and "> " in line else line
            info = BOOTROM_INFO.match(text)
            if run and info:
                run["bootrom"] = info.group(1)
            elif run:
                self.reason(run, text)
            return
        m = CONNECTING.match(line) or CONNECTED.match(line) or REMOVED.match(line)
        if m and m.re is CONNECTING:
            self.opening.append(m.group(1))
        elif m and m.group(1) in self.opening:
            self.opening.remove(m.group(1))  # opened, or gone: its open no longer counts
        removed = self.devices.open_run(self.devices.by_path(m.group(1))) if m and m.re is REMOVED else None
        if removed:
            removed["removed"] = True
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
        if text.startswith("OKAY"):
            run["okay"] = True
        elif (FAILURE_LINE.search(text) and (run["okay"] or not run["reason"]) and
              (not text.startswith(ROUTINE) or text.endswith("(unkown command)"))):
            run["reason"], run["okay"] = text, False
        elif run["reason"] == "FAILED" and text:
            run["reason"] = text
        elif run["reason"].startswith("Device ") and text.startswith("Update "):
            run["reason"] += " " + text

    def port_failed(self, path, line):
        d = self.devices.by_path(path) if path else None
        if d is None or not self.devices.taken(d):
            return self.screen.say("a port did not open: " + line)
        devices = self.devices
        if line.endswith(IN_USE):
            # Another program has the board: no run of this station's, and its
            # socket is free for the next board.
            devices.drop_pending(d, "in use")
            self.take_free()
        else:
            if not devices.open_run(d):
                devices.start(d)
            run = devices.count(d) if d["pending"] else devices.open_run(d)
            devices.end(run, "FAILED", line)
            run["open_failed"] = time.monotonic()
        self.screen.show(devices)

    def take_free(self):
        """Once a socket was freed, enables the boot-ROM devices that wait,
        in the order they came, while more are wanted."""
        if self.devices.freed:
            self.devices.freed = False
            for k in self.devices.order:
                self.take(self.devices.by_key[k])

    def take(self, d):
        """Enables a new boot-ROM device by its path while more are wanted."""
        if (self.devices.taken(d) or d["status"] != "ONLINE" or d["identity"] not in BOOT_ROM or self.stopping or
                self.wanted is not None and len(self.devices.holders()) >= self.wanted):
            return
        d["asked"] = True
        path = d["path"]

        def answered(answer):
            if answer != ("result", 0):
                self.problem("download refused to enable %s: %s %d" % ((path,) + answer))
        self.dl.send("6,2," + hex_text(json.dumps({"path": path})), answered)

    def done(self):
        holders = self.devices.holders()
        if any(not (d["run"] and d["run"]["final"]) or d["pending"] and not d["pending"]["rewake"] or
               self.devices.touched(d) for d in holders):
            return False
        # Without a watch nothing arrives after the last listed port was heard of.
        return (self.wanted is not None and len(holders) >= self.wanted or
                self.watch_failed and time.monotonic() - self.last_heard > 1)

    def tick(self):
        """What time alone changes (looked at every 0.2 s at most): a board's
        hint once it has not answered for HINT_AFTER seconds, the records of
        runs whose end is final."""
        if time.monotonic() - self.ticked < 0.2:
            return
        self.ticked = time.monotonic()
        hinted = False
        for d in self.devices.all_taken():
            run = d["pending"]
            if run and not run.get("hinted") and self.devices.silent_for(run):
                run["hinted"] = hinted = True
        if hinted:
            self.screen.show(self.devices)
        self.write_records()

    def write_records(self, last=False):
        """One JSON line in the log per run that ended, once it can no longer
        turn out to be a board touched (`last`: the session is over)."""
        ready = [run for run in self.devices.unrecorded if run["final"] and (
            last or not run["open_failed"] or time.monotonic() - run["open_failed"] >= TOUCH)]
        for run in sorted(ready, key=lambda r: r["ended"]):
            run["recorded"] = True
            self.devices.unrecorded.remove(run)
            values = (run["ended"], run["location"], run["port"], run["bootrom"], os.path.abspath(self.package),
                      self.package_sha256, run["final"], run["reason"] if run["final"] == "FAILED" else "",
                      round(run["seconds"], 3))
            self.log_line(json.dumps(dict(zip(RECORD_KEYS, values))))

    def stop_runs(self):
        """The stop, for the runs still open: a board that never answered
        ends FAILED (with the hint when it had one), a board woken again
        after its end keeps its last run, the others end "stopped" as the
        engine lets them go."""
        self.stopping = self.devices.stopping = True
        for d in self.devices.all_taken():
            pending = d["pending"]
            if pending and pending["rewake"]:
                self.devices.drop_pending(d, None)
            elif pending:
                silent = self.devices.silent_for(pending)
                self.devices.end(self.devices.count(d), "FAILED", HINT % silent if silent else "stopped")
            elif self.devices.open_run(d):
                d["run"]["stopped"] = True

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
        self.stop_runs()
        for d in self.devices.all_taken():
            if self.devices.open_run(d):
                self.devices.end(d["run"], "FAILED", "stopped")
        self.write_records(last=True)
        if self.log:
            self.log.close()
        return self

    def session(self):
        """The commands of one session, as a controlling process sends them."""
        dl = self.dl
        # 2: load the libraries; 6,0: engine init with the package; 6,1: start.
        if dl.call("2", self.on_info) != ("result", 0):
            raise RuntimeError("download could not load its libraries")
        self.package_sha256, self.package_identity = file_digest(self.package)
        self.package_lines = []
        answer = dl.call("6,0," + hex_text(json.dumps({"path": os.path.abspath(self.package)})), self.on_info)
        if answer == ("result", 2):
            raise RuntimeError(self.no_engine_library())
        if answer != ("result", 0):
            raise RuntimeError("download refused the init: %s %d" % answer)
        if self.wait_for(lambda: self.package_event is not None, 60, "the engine did not report the package"):
            if "commands" not in self.package_event:
                raise RuntimeError(self.package_refused())
            if file_digest(self.package, self.package_identity)[0] != self.package_sha256:
                self.problem("the package changed while the engine opened it: restart the station")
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
        self.stop_runs()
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
            self.tick()
        return True

    def ok(self):
        """Every device of the run SUCCEEDED (a device programmed again counts
        by its last run), as many as wanted, and nothing else went wrong."""
        holders = self.devices.holders()
        return (not self.problems and len(holders) >= (self.wanted or 1) and
                all(d["run"] and d["run"]["final"] == "SUCCEEDED" for d in holders))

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


def file_digest(path, identity=None):
    """(SHA-256 in hex, identity) of the file at `path`; the digest of a file
    whose identity (device, inode, size, modification time) is still
    `identity` is not read again. (None, None) when it cannot be read."""
    try:
        st = os.stat(path)
        now = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
        if identity == now:
            return file_digest.known.get(now), now
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        file_digest.known[now] = digest.hexdigest()
        return file_digest.known[now], now
    except OSError:
        return None, None


file_digest.known = {}


def program_devices(download, package, devices_wanted=None, baud=115200, timeout=None, env=None, out=sys.stdout,
                    log_path=None):
    """Runs one download session and returns it: .devices (rows() for the
    table), .interrupted, .problems, .ok(). devices_wanted None: every device
    until the operator ends it (SIGINT/SIGTERM, handled when called on the
    main thread). The engine's lines go to log_path when given."""
    return Session(download, package, devices_wanted, baud, timeout, env, out, log_path).run()


def print_table(rows, out=sys.stdout, extra=None):
    """rows: runs from Devices.rows(); extra: optional (title, function(run) -> text).
    A FAILED run shows its reason after the columns, a row that is no run
    (IN USE, left before it answered) what it is."""
    head = "%-24s %-10s %8s %8s" % ("device", "status", "time", "progress") + ("  " + extra[0] if extra else "")
    out.write("\n" + head + "\n" + "-" * len(head) + "\n")
    for d in rows:
        secs = "%7.2fs" % d["seconds"] if d["seconds"] is not None else "       -"
        pct = "%7d%%" % d["peak"] if not d.get("note") else "%8s" % "-"
        line = "%-24s %-10s %8s %s" % (d["location"], d["final"] or d["status"] or "-", secs, pct)
        line += ("  " + extra[1](d) if extra else "") + ("  " + d["reason"] if d["final"] == "FAILED" else "")
        line += "  " + d["note"] if d.get("note") else ""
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
    ap.add_argument("--log", metavar="FILE",
                    help="keep every engine line in FILE, with its time, and a JSON line per board's run")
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
