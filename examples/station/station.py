#!/usr/bin/env python3
"""A production station in miniature: programs the devices that show up
through the `download` program, as a controlling process does.

    station.py --download PATH --package PKG.zip [--devices N] [--baud N]
               [--timeout SECONDS] [--log FILE]

It talks to `download` over its standard streams only: one command a line on
standard input (paths and JSON texts hex-encoded), one framed record per
answer on standard error (FF key FC value [FD field]... FE CR LF). Engine
events arrive as "info" records tagged QUR5201 whose field is the event's
JSON.

The engine starts with auto-enable off; the station enables each boot-ROM
device by its path as it arrives (command 6,2). With --devices N it takes the
first N only (the others stay ONLINE, never opened), stops once those N have
ended and exits 0 only if each of them SUCCEEDED. Without --devices it
programs every device that arrives, a device plugged again into a socket
included, until the operator ends it. Ctrl-C or SIGTERM unloads `download`'s
engine (stopping it), waits for the stop, prints the table and exits 130; a
second Ctrl-C ends at once. It shows one line per device while it runs, the
reason of what goes wrong as it comes (a package that does not open, a port
that does not open), and each FAILED device's last error line in the table.
--log FILE keeps every engine line, "[location] " in front of a device's.
"""
import argparse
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
# The engine's line for a port that did not open ("Opening PATH: reason", or a
# line-setting step that failed).
PORT_OPEN_FAILED = ("Opening ", "Open (")
# A device's line that says why its run went wrong: "FAILED (remote: ...)",
# "error: ...", and the engine's own "failed to ...", "cannot ...", "... refused".
FAILURE_LINE = re.compile(r"error:|FAILED|\b(failed|cannot|refused)\b")
QUIET, QUIET_AT_MOST = 0.1, 2.0  # seconds; see Session.wait_for


def hex_text(text):
    return text.encode("utf-8").hex().upper()


class Abort(Exception):
    """A second Ctrl-C: end at once."""


class Download:
    """The `download` process: commands in, records out (on a reader thread).
    It runs in a session of its own, so the terminal's Ctrl-C reaches only the
    station, which stops the engine first."""

    def __init__(self, program, env=None):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True)
        self.records = queue.Queue()
        self.other = b""  # bytes outside records: a crash report, say
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            chunk = self.proc.stderr.read1(65536)
            if not chunk:
                self.other += buf
                self.records.put(None)
                return
            buf += chunk
            while True:
                start = buf.find(b"\xff")
                end = buf.find(b"\xfe\r\n", start + 1)
                if start < 0 or end < 0:
                    break
                self.other += buf[:start]
                body, buf = buf[start + 1:end], buf[end + 3:]
                key, _, rest = body.partition(b"\xfc")
                value, *fields = rest.split(b"\xfd")
                self.records.put((key.decode(), value.decode(),
                                  [f.decode("utf-8", "replace") for f in fields]))

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def call(self, line, on_info, timeout=30):
        """Sends one command and returns its answer ("result"/"error", code);
        info records that come first go to on_info."""
        self.send(line)
        deadline = time.monotonic() + timeout
        while True:
            rec = self.next(deadline - time.monotonic())
            if rec is None:
                raise RuntimeError("no answer to command %r" % line.split(",")[0])
            if rec[0] == "info":
                on_info(rec)
            else:
                return rec[0], int(rec[1])

    def next(self, timeout):
        try:
            return self.records.get(timeout=max(timeout, 0))
        except queue.Empty:
            return None

    def end(self, wait=10):
        """Closes its input and waits for it; kills it after `wait` seconds.
        False when it had to be killed."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(wait)
            return True
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return False


def new_run(location, started):
    return {"location": location, "final": None, "status": "RUNNING", "peak": 0, "started": started,
            "seconds": None, "reason": "", "okay": False}


class Devices:
    """What the engine's events 5 and 6 say about each device (by location),
    and one run per programming of a device: a device programmed again (plugged
    in again, or woken again by the engine) gets a new run."""

    def __init__(self):
        self.by_key = {}
        self.order = []
        self.runs = []

    def update(self, ev):
        key = ev.get("locationInfo") or ev.get("path", "?")
        d = self.by_key.get(key)
        if d is None:
            d = self.by_key[key] = {"location": key, "path": "", "status": "", "progress": 0, "identity": None,
                                    "taken": False, "run": None, "since": None}
            self.order.append(key)
        d["path"] = ev.get("path", d["path"])
        d["identity"] = (ev.get("vendorId"), ev.get("productId"))
        d["status"] = ev.get("status", d["status"])
        d["progress"] = ev.get("progress", d["progress"])
        run, now = d["run"], time.monotonic()
        between = run is None or run["final"] is not None
        if d["status"] == "OFFLINE":
            d["since"] = None
        elif d["status"] == "CONNECTING" and between and d["since"] is None:
            d["since"] = now
        # A run begins at RUNNING; a final word with no run since the last one
        # (its RUNNING was not relayed) is a run of its own.
        if between and (d["status"] == "RUNNING" or
                        (d["status"] in FINAL and (run is None or d["since"] is not None))):
            run = d["run"] = new_run(key, d["since"] or now)
            d["since"] = None
            self.runs.append(run)
        if run is None or run["final"] is not None:
            return
        run["status"] = d["status"]
        run["peak"] = max(run["peak"], min(100, int(d["progress"])))
        if d["status"] in FINAL:
            run["final"] = d["status"]
        elif d["status"] != "RUNNING":
            # A run ends with its word; this one's was not relayed.
            run["final"] = "UNKNOWN"
        if run["final"]:
            run["seconds"] = now - run["started"]

    def fail_without_run(self, d, reason):
        """A taken device that cannot be programmed at all: a failed run of its own."""
        run = new_run(d["location"], time.monotonic())
        run.update(final="FAILED", status="FAILED", reason=reason)
        d["run"] = run
        self.runs.append(run)

    def taken(self):
        return [self.by_key[k] for k in self.order if self.by_key[k]["taken"]]

    def rows(self):
        """The table: every run of the taken devices, in the order they came;
        a taken device that never ran shows its status."""
        rows = []
        for d in self.taken():
            runs = [r for r in self.runs if r["location"] == d["location"]]
            rows += runs or [dict(new_run(d["location"], None), status=d["status"] or "-")]
        return rows


class Screen:
    """One line per device, redrawn in place on a terminal, else printed on
    change; a message goes above the device lines."""

    def __init__(self, out=sys.stdout):
        self.out, self.tty, self.drawn, self.last, self.lines = out, out.isatty(), 0, {}, []

    def show(self, devices):
        lines = []
        for k in devices.order:
            d = devices.by_key[k]
            run = d["run"]
            if not d["taken"]:
                lines.append((k, "%-24s %-10s (not taken)" % (k, d["status"])))
                continue
            if run and run["final"] and d["status"] != "RUNNING":
                # The engine clears a device's progress when it ends: show how far it got.
                word, pct = run["final"], run["peak"]
            else:
                word, pct = d["status"], max(0, min(100, int(d["progress"])))
            bar = "#" * (pct // 5) + "." * (20 - pct // 5)
            lines.append((k, "%-24s %-10s [%s] %3d%%" % (k, word, bar, pct)))
        self.lines = lines
        self._draw()

    def _draw(self):
        if self.tty:
            if self.drawn:
                self.out.write("\r\x1b[%dA" % self.drawn)
            for _, line in self.lines:
                self.out.write("\x1b[2K" + line + "\n")
            self.drawn = len(self.lines)
        else:
            for k, line in self.lines:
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
        self.download, self.package, self.wanted = download, package, wanted
        self.baud, self.timeout, self.env = baud, timeout, env
        self.devices = Devices()
        self.screen = Screen(out)
        self.log = open(log_path, "w") if log_path else None
        self.dl = None
        self.to_enable = []  # paths of taken devices, sent at a quiet moment
        self.enable_since = self.last_heard = 0.0
        self.package_lines = None  # engine lines from the init until its event 1
        self.package_event = None
        self.started = False  # the start's event 2 came
        self.signals = 0
        self.problems = []

    @property
    def interrupted(self):
        return self.signals > 0

    def say(self, text):
        self.screen.say(text)

    def problem(self, text):
        self.problems.append(text)
        self.say(text)

    def on_signal(self, signum, frame):
        self.signals += 1
        if self.signals > 1:
            raise Abort()
        self.say("stopping: unloading the engine (Ctrl-C again ends at once)")

    def on_info(self, rec):
        self.last_heard = time.monotonic()
        if rec[1] != "QUR5201" or not rec[2]:
            return
        try:
            ev = json.loads(rec[2][0])
        except ValueError:
            return
        if not isinstance(ev, dict):
            return
        n = ev.get("event")
        if n == 0:
            self.on_line(str(ev.get("message", "")).rstrip("\n"), ev.get("locationInfo") or "")
        elif n in (5, 6):
            self.devices.update(ev)
            self.take(self.devices.by_key[ev.get("locationInfo") or ev.get("path", "?")])
            self.screen.show(self.devices)
        elif n == 1:
            self.package_event = ev
        elif n == 2:
            self.started = True

    def on_line(self, line, location):
        if self.log:
            self.log.write(("[%s] " % location if location else "") + line + "\n")
            self.log.flush()
        if self.package_lines is not None and self.package_event is None:
            self.package_lines.append(line)
        d = self.devices.by_key.get(location)
        run = d["run"] if d is not None else None
        if run is not None and "OKAY" in line:
            run["okay"] = True
        elif run is not None and FAILURE_LINE.search(line) and (run["okay"] or not run["reason"]):
            # The first failure line after the last step that went well names
            # the cause; what follows it ("cannot load ...") is its echo.
            # "</dev/ttyACM0> FAILED (remote: ...)": the path is in the table already.
            run["reason"] = line.split("> ", 1)[1] if line.startswith("<") and "> " in line else line
            run["okay"] = False
        if not location and line.startswith(PORT_OPEN_FAILED):
            self.port_not_opened(line)

    def port_not_opened(self, line):
        d = next((d for d in self.devices.taken() if line.startswith("Opening %s: " % d["path"])), None)
        if d is None:
            self.say("a port did not open: " + line)
            return
        self.say("%s: the port did not open: %s" % (d["location"], line))
        if d["run"] is None or d["run"]["final"]:
            self.devices.fail_without_run(d, line)
            self.screen.show(self.devices)

    def take(self, d):
        """Enables a new boot-ROM device by its path while more are wanted."""
        if d["taken"] or d["status"] != "ONLINE" or d["identity"] not in BOOT_ROM or self.interrupted:
            return
        if self.wanted is not None and len(self.devices.taken()) >= self.wanted:
            return
        d["taken"] = True
        if not self.to_enable:
            self.enable_since = time.monotonic()
        d["since"] = time.monotonic()  # its CONNECTING may come while the enable is answered, and not be relayed
        self.to_enable.append(d["path"])

    def done(self):
        taken = self.devices.taken()
        return (self.wanted is not None and len(taken) >= self.wanted and
                all(d["run"] is not None and d["run"]["final"] for d in taken))

    def run(self):
        handlers = {}
        if threading.current_thread() is threading.main_thread():
            for s in (signal.SIGINT, signal.SIGTERM):
                handlers[s] = signal.signal(s, self.on_signal)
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
            self.say("ended at once: download killed without a stop")
        finally:
            for s, h in handlers.items():
                signal.signal(s, h)
            if self.log:
                self.log.close()
        return self

    def session(self):
        """The commands of one session, as a controlling process sends them."""
        dl = self.dl
        for attempt in range(3):
            # 2: load the libraries; 6,0: engine init with the package; 6,1: start.
            if dl.call("2", self.on_info) != ("result", 0):
                raise RuntimeError("download could not load its libraries")
            self.init()
            if self.interrupted:
                break
            # Auto-enable off: the station takes each device by its path.
            start = {"baudRate": self.baud, "usbOnly": False, "usbAutoEnable": False, "dumpEnable": False,
                     "enableOnce": False, "reboot": False, "disabledGroups": []}
            self.started = False
            if dl.call("6,1," + hex_text(json.dumps(start)), self.on_info) != ("result", 0):
                raise RuntimeError("download refused the start")
            # The start's event 2 comes before the devices' arrivals. Neither
            # seen: they came while download was inside the start and were
            # dropped, and a device nobody heard of is never taken; so the
            # session starts over.
            answered = time.monotonic()
            heard = lambda: self.started or self.devices.order
            if self.wait_for(lambda: heard() or time.monotonic() - answered > 3, None, None) is None:
                break
            if heard() or attempt == 2:
                if self.wait_for(self.done, self.timeout, None) is False:
                    self.problem("timed out waiting for the devices")
                break
            self.say("the engine's start was not relayed: unloading it and starting again")
            dl.call("8", self.on_info, timeout=45)
        # 8: unload, which stops the download engine and answers once the stop
        # has ended (download waits up to 30 s for it); 0: exit.
        dl.call("8", self.on_info, timeout=45)
        dl.send("0")
        # What it relayed before it ended still counts (the log's last lines).
        deadline = time.monotonic() + 10
        while True:
            rec = dl.next(deadline - time.monotonic())
            if rec is None:
                break
            if rec[0] == "info":
                self.on_info(rec)

    def init(self):
        """6,0 until the engine's event 1 comes: download drops the events that
        come while it is inside a command 6, and a package opened that fast
        leaves the station hearing nothing; the init is then sent again."""
        for _ in range(3):
            self.package_lines, self.package_event = [], None
            answer = self.dl.call("6,0," + hex_text(json.dumps({"path": os.path.abspath(self.package)})),
                                  self.on_info)
            if answer == ("result", 2):
                raise RuntimeError(self.no_engine_library())
            if answer != ("result", 0):
                raise RuntimeError("download refused the init: %s %d" % answer)
            answered = self.last_heard = time.monotonic()
            unheard = lambda: self.last_heard == answered and time.monotonic() - answered > 3
            if self.wait_for(lambda: self.package_event is not None or unheard(), 60,
                             "the engine did not report the package") is None:
                return
            if self.package_event is not None:
                if "commands" not in self.package_event:
                    raise RuntimeError(self.package_refused())
                return
        raise RuntimeError("the engine did not report the package")

    def wait_for(self, condition, timeout, late):
        """Handles records until condition() holds (True), the operator ends
        the station (None) or the time runs out (False, or RuntimeError(late))."""
        deadline = time.monotonic() + timeout if timeout else None
        while not condition():
            if self.interrupted:
                return None
            now = time.monotonic()
            # An enable waits for a quiet moment (at most QUIET_AT_MOST): the
            # events that come while download is inside it are lost, and a burst
            # of arrivals would lose its tail.
            if self.to_enable and (now - self.last_heard >= QUIET or now - self.enable_since >= QUIET_AT_MOST):
                for path in self.to_enable:
                    answer = self.dl.call("6,2," + hex_text(json.dumps({"path": path})), self.on_info)
                    if answer != ("result", 0):
                        self.problem("download refused to enable %s: %s %d" % ((path,) + answer))
                self.to_enable = []
            left = deadline - now if deadline else 0.2
            if left <= 0:
                if late:
                    raise RuntimeError(late)
                return False
            rec = self.dl.next(min(left, QUIET / 2 if self.to_enable else 0.2))
            if rec is None:
                if self.dl.proc.poll() is not None:
                    raise RuntimeError("download ended with status %d" % self.dl.proc.returncode)
            elif rec[0] == "info":
                self.on_info(rec)
        return True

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
    table), .interrupted, .problems. devices_wanted None: every device until
    the operator ends it (SIGINT/SIGTERM, handled when called on the main
    thread). The engine's lines go to log_path when given."""
    return Session(download, package, devices_wanted, baud, timeout, env, out, log_path).run()


def print_table(rows, out=sys.stdout, extra=None):
    """rows: runs from Devices.rows(); extra: optional (title, function(run) -> text).
    A FAILED run shows its last error line after the columns."""
    head = "%-24s %-10s %8s %8s" % ("device", "status", "time", "progress")
    if extra:
        head += "  " + extra[0]
    out.write("\n" + head + "\n" + "-" * len(head) + "\n")
    for d in rows:
        secs = "%7.2fs" % d["seconds"] if d["seconds"] is not None else "       -"
        line = "%-24s %-10s %8s %7d%%" % (d["location"], d["final"] or d["status"] or "-", secs, d["peak"])
        if extra:
            line += "  " + extra[1](d)
        if d["final"] and d["final"] != "SUCCEEDED":
            line += "  " + (d["reason"] or "(no error line)")
        out.write(line + "\n")
    out.flush()


def print_untouched(devices, out=sys.stdout):
    left = [k for k in devices.order if not devices.by_key[k]["taken"]]
    if left:
        out.write("not taken (never opened): %s\n" % ", ".join(left))


def at_least_one(text):
    """A device count: a run that waits for no device would succeed having programmed none."""
    n = int(text)
    if n < 1:
        raise argparse.ArgumentTypeError("at least one device, not %s" % text)
    return n


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--download", required=True, help="the download program")
    ap.add_argument("--package", required=True, help="the release package (zip)")
    ap.add_argument("--devices", type=at_least_one,
                    help="program the first N boot-ROM devices, then stop (default: every device until Ctrl-C)")
    ap.add_argument("--baud", type=int, default=115200, help="line rate of the serial ports")
    ap.add_argument("--timeout", type=float, help="with --devices: seconds to wait for them (300)")
    ap.add_argument("--log", metavar="FILE", help="keep every engine line in FILE")
    a = ap.parse_args()
    if a.timeout is not None and a.devices is None:
        ap.error("--timeout goes with --devices")
    session = program_devices(a.download, a.package, a.devices, a.baud,
                              a.timeout if a.timeout is not None else 300 if a.devices else None, log_path=a.log)
    rows = session.devices.rows()
    if rows:
        print_table(rows)
    else:
        print("no device was taken")
    print_untouched(session.devices)
    if session.interrupted:
        return 130
    ok = (not session.problems and len(session.devices.taken()) == a.devices and
          all(d["run"] and d["run"]["final"] == "SUCCEEDED" for d in session.devices.taken()))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
