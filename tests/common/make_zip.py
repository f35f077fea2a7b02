#!/usr/bin/env python3
"""Writes a release package with Python's zip writer: stored and deflated
entries, a directory entry and streamed entries with data descriptors.

With --zip64 MODE SOURCE OUT it rewrites the archive SOURCE as OUT with zip64
sizes in the local header of every member, as other zip writers make them,
each member keeping its compression. MODE "header": the sizes stand in the
local header's zip64 extra field (the header's own fields hold 0xFFFFFFFF);
"stream": the member is written as a stream, its sizes in a data descriptor
with 8-byte sizes after its data."""
import io
import json
import struct
import sys
import zipfile


# A non-seekable target makes the writer stream entries with data descriptors.
class Stream(io.RawIOBase):
    def __init__(self, f):
        self.f = f
    def writable(self):
        return True
    def write(self, b):
        return self.f.write(b)


def rewrite_zip64(mode, source, out):
    with zipfile.ZipFile(source) as zin, open(out, "wb") as f:
        with zipfile.ZipFile(Stream(f) if mode == "stream" else f, "w") as zout:
            for info in zin.infolist():
                member = zipfile.ZipInfo(info.filename, info.date_time)
                member.compress_type = info.compress_type
                with zout.open(member, "w", force_zip64=True) as e:
                    e.write(zin.read(info))


if sys.argv[1] == "--zip64":
    rewrite_zip64(*sys.argv[2:5])
    sys.exit(0)

out = sys.argv[1]
commands = [
    {"command": "boot", "group": "", "image": "boot.img", "version-bootrom": "2.1"},
    {"command": "flash", "group": "ap", "image": "ap.img", "partition": "system", "weight": 10},
    {"command": "progress", "group": "", "name": "weight", "value": 10},
]
table = struct.pack("<II", 0x41505442, 1) + b"sys".ljust(32, b"\0") + b"raw".ljust(16, b"\0")
table += struct.pack("<5I", 1, 2, 3, 4, 5)
with open(out, "wb") as f:
    with zipfile.ZipFile(Stream(f), "w") as z:
        z.writestr("download.json", json.dumps(commands), compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("partition.bin", table, compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("2.1/"), b"")
        z.writestr("2.1/boot.img", b"B" * 3000, compress_type=zipfile.ZIP_DEFLATED)
        with z.open("ap.img", "w") as e:
            e.write(b"A" * 5000)
