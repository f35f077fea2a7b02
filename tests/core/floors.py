#!/usr/bin/env python3
"""The engine's floors, held by the project: a file of the engine includes
only headers of its own floor and of the floors below it, and only platform/
includes the system's call headers. Every offence is one line naming the file,
the line and the include. The check first proves on a small tree of its own
that it finds each kind of offence, so a check that stopped seeing includes
fails too.

Usage: floors.py SOURCE_DIR
"""
import os
import re
import sys
import tempfile

# Bottom to top. A floor may include itself and every floor before it, except
# where MAY_INCLUDE says otherwise. flash/ is the flashing client's own floor
# (the utilities and the download thread's state its folders share), under its
# three folders.
FLOORS = [
    "platform",        # the Linux layer: the only floor that calls the system
    "base",            # loop thread, events, log capture, text, byte order, JSON, the download words
    "port",            # serial port I/O, enumeration and filter, the port monitor
    "link",            # the serial link, the network interface, the capture
    "device",          # the device table and its status machine
    "flash",           # the flashing client's utilities and download thread state
    "flash/package",   # the package: its file, zip members, sparse containers, image cache
    "flash/requests",  # requests to one device: transports, sockets, fastboot, data phases
    "flash/script",    # the download script: runner, commands, actions, uploads
    "release",         # the release generator and its package check
    "core",            # exports, steps, start and stop, every call wired upwards
]


def below(floor):
    return FLOORS[:FLOORS.index(floor)]


# release/ and flash/ stand side by side on device/: the release reads sparse
# containers with the package's own check (flash/package/) and includes
# nothing else of flash/; flash/ includes nothing of release/. The in-process
# image tools (tools/) stand on platform/ and are the release's.
MAY_INCLUDE = {floor: below(floor) for floor in FLOORS}
MAY_INCLUDE["release"] = below("flash") + ["flash/package", "tools"]
MAY_INCLUDE["core"] = below("core") + ["tools"]
MAY_INCLUDE["tools"] = ["platform"]

# Headers whose business is calling the system (POSIX and Linux), which
# platform/ alone includes; the C and C++ standard headers and the libraries
# the engine is built on (libuv, lwIP, zlib, ...) are fine anywhere.
SYSTEM_HEADERS = {
    "unistd.h", "fcntl.h", "termios.h", "termio.h", "dirent.h", "poll.h", "pthread.h", "sched.h",
    "semaphore.h", "spawn.h", "signal.h", "dlfcn.h", "ftw.h", "fts.h", "glob.h", "pwd.h", "grp.h",
    "netdb.h", "ifaddrs.h", "mqueue.h", "aio.h", "pty.h", "utmp.h", "syslog.h", "wait.h", "mntent.h",
    "libudev.h",
}
SYSTEM_PREFIXES = ("sys/", "linux/", "asm/", "asm-generic/", "bits/", "net/", "netpacket/", "netinet/",
                   "arpa/")
# Address types and byte order of the engine's own network stack's sockets:
# no call into the system.
SYSTEM_EXCEPTIONS = {"netinet/in.h", "arpa/inet.h"}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
ENGINE = os.path.join("system", "engine", "src")


def is_system_header(name):
    if name in SYSTEM_EXCEPTIONS:
        return False
    return name in SYSTEM_HEADERS or name.startswith(SYSTEM_PREFIXES)


def floor_of_include(path):
    """The floor a quoted include names, None for one that names none."""
    if path == "kelvo.h":
        return "interface"
    if path.startswith("tools/"):
        return "tools"
    folder = os.path.dirname(path)
    return folder if folder in FLOORS else None


def sources(root):
    """(path shown, floor or None, is an engine file) for every source file."""
    for top, is_engine in ((ENGINE, True), ("tools", False)):
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            rel = os.path.relpath(folder, base).replace(os.sep, "/")
            floor = (rel if rel in FLOORS else None) if is_engine else "tools"
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(top, os.path.relpath(folder, base), name).replace("/./", "/"), floor, is_engine


def check(root):
    """The offences under `root`, one line each, and the number of files read."""
    offences = []
    count = 0
    for shown, floor, is_engine in sources(root):
        count += 1
        if floor is None:
            offences.append(f"{shown}: lies in no floor: add its folder to the floors in tests/core/floors.py "
                            "and to the README's source layout")
            continue
        with open(os.path.join(root, shown), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, name = m.groups()
                where = f"{shown}:{number}: {kind}{name}{'>' if kind == '<' else kind}"
                if kind == "<":
                    if is_engine and floor != "platform" and is_system_header(name):
                        offences.append(f"{where} is a system-call header: only platform/ includes those; "
                                        "call the system through a platform/ function")
                    continue
                target = floor_of_include(name)
                if target is None:
                    offences.append(f"{where} names no floor")
                elif target not in ("interface", floor) and target not in MAY_INCLUDE[floor]:
                    offences.append(f"{where} is a header of {target}/, which {floor}/ may not include "
                                    f"(it may include {', '.join(p + '/' for p in MAY_INCLUDE[floor]) or 'nothing'})")
    return offences, count


def self_check():
    """The check finds each kind of offence in a small tree, and nothing else."""
    files = {
        "platform/calls.cpp": ['<unistd.h>', '<sys/ioctl.h>', '"platform/fd_io.h"'],
        "platform/up.cpp": ['"base/loop.h"'],
        "base/clean.cpp": ['<string>', '<uv.h>', '"kelvo.h"', '"platform/fd_io.h"', '"base/text.h"'],
        "port/serial.cpp": ['<termios.h>', '<sys/ioctl.h>', '<cstdio>'],
        "link/net.cpp": ['<arpa/inet.h>', '<netinet/in.h>', '<netinet/tcp.h>', '"port/serial_io.h"'],
        "device/spaced.cpp": ['SPACED', 'COMMENTED'],
        "flash/util.cpp": ['"flash/package/package.h"'],
        "flash/package/up.cpp": ['"flash/thread_state.h"', '"flash/requests/fastboot.h"'],
        "flash/script/mixed.cpp": ['"flash/package/package.h"', '"flash/requests/transport.h"',
                                   '"device/device_table.h"', '"release/release.h"'],
        "release/side.cpp": ['"flash/package/sparse_image.h"', '"tools/common/tool.h"', '"flash/script/actions.h"',
                             '"flash/client_util.h"'],
        "core/top.cpp": ['"release/release.h"', '"flash/script/device_script.h"', '"tools/common/tool.h"'],
        "flash/newdir/stray.cpp": ['<string>'],
        "base/unknown.cpp": ['"gadgets/gadget.h"'],
    }
    tools = {"common/tool.cpp": ['<unistd.h>', '"platform/unique_fd.h"', '"tools/common/tool.h"',
                                 '"release/release.h"']}
    expected = {
        ("system/engine/src/platform/up.cpp", '"base/loop.h"'),
        ("system/engine/src/port/serial.cpp", "<termios.h>"),
        ("system/engine/src/port/serial.cpp", "<sys/ioctl.h>"),
        ("system/engine/src/link/net.cpp", "<netinet/tcp.h>"),
        ("system/engine/src/device/spaced.cpp", "<fcntl.h>"),
        ("system/engine/src/flash/util.cpp", '"flash/package/package.h"'),
        ("system/engine/src/flash/package/up.cpp", '"flash/requests/fastboot.h"'),
        ("system/engine/src/flash/script/mixed.cpp", '"release/release.h"'),
        ("system/engine/src/release/side.cpp", '"flash/script/actions.h"'),
        ("system/engine/src/release/side.cpp", '"flash/client_util.h"'),
        ("system/engine/src/flash/newdir/stray.cpp", None),
        ("system/engine/src/base/unknown.cpp", '"gadgets/gadget.h"'),
        ("tools/common/tool.cpp", '"release/release.h"'),
    }
    with tempfile.TemporaryDirectory() as root:
        for top, tree in ((ENGINE, files), ("tools", tools)):
            for rel, includes in tree.items():
                path = os.path.join(root, top, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("// a file of the check's own tree\n")
                    for inc in includes:
                        if inc == "SPACED":
                            f.write("  #  include   <fcntl.h>\n")
                        elif inc == "COMMENTED":
                            f.write("// #include <unistd.h> is what platform/ does\n")
                        else:
                            f.write(f"#include {inc}\n")
        offences, _ = check(root)
    found = set()
    for line in offences:
        m = re.match(r"^(\S+?)(?::\d+: (\S+))?(?::| is| names)", line)
        found.add((m.group(1), m.group(2)) if m else (line, None))
    problems = []
    for miss in sorted(expected - found, key=str):
        problems.append(f"floors.py's own check missed {miss[1] or 'the folder'} in {miss[0]}")
    for extra in sorted(found - expected, key=str):
        problems.append(f"floors.py's own check blamed {extra[1] or 'the folder'} in {extra[0]} wrongly")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems = self_check()
    offences, count = check(sys.argv[1])
    if count < 50:
        problems.append(f"only {count} source files under {os.path.join(sys.argv[1], ENGINE)} and tools/: "
                        "is SOURCE_DIR the project's root?")
    for line in problems + offences:
        print(line)
    if problems or offences:
        return 1
    print(f"{count} files, every include on its floor or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
