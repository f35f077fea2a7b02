#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into tests/fuzz/corpus/<target>/.

Usage: make_seeds.py [CORPUS_DIR]
Seeds are made from the formats' rules (and the minimal example's
configuration), a few KiB each; the files in the repository are this
script's output.
"""
import os
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def hexs(text):
    return text.encode().hex()


# Front end: one command per line, as a controlling process sends them.
put("command_line", "session", "1\n6,0,%s\n6,1,%s;\n6,2,\"%s\"\n1\n7\n" % (
    hexs('{"path": "/tmp/pkg.zip"}'), hexs('{"baudRate": 115200, "usbAutoEnable": true}'),
    hexs('{"path": "/dev/ttyACM0"}')))
put("command_line", "boot_loader", "3,%s\n4,%s,1\n5\n4,%s,0x0\r\n7;\n" % (
    hexs("/tmp/a.blf"), hexs("/tmp/\u00e9t\u00e9.bin"), hexs("up")))
put("command_line", "malformed", ' 6 , 0 , "7b7d" ; x\n"open\n0x,0X10,4294967296,,\n' + "1," * 40 + "\n")


# Link: bytes from a device, framed with flags and escapes.
def frame(payload, kind=0):
    out = b"\x7e"
    if kind:
        out += bytes([0x7D, kind ^ 0x20])
    for b in payload:
        out += bytes([0x7D, b ^ 0x20]) if b in (0x7E, 0x7D) else bytes([b])
    return out + b"\x7e"


MAC = bytes([0x02, 0x11, 0x7E, 0x33, 0x7D, 0x55])
put("link_frame", "handshake", frame(b"UUUU") + frame(MAC, 2) + frame(MAC, 3) + frame(b"#> text\x00", 1)
    + frame(b"\x32", 5))
put("link_frame", "noise", b"UUUU\x7e\x7e\x7d\x5e\x7d\x5d\x7d\x41" + frame(bytes(range(256))) + b"\x7d" + frame(b"x" * 2100))


# Fastboot over UDP: datagrams of the device, sequence numbers followed.
def packet(pid, flags, payload):
    return bytes([pid, flags, 0, 0]) + payload


SEP = b"\n--\n"
session = [packet(1, 0, b"\x12\x34"), packet(2, 0, b"\x00\x01\x04\x00"), packet(3, 0, b"INFOhello"),
           packet(3, 0, b"OKAY0.5"), packet(3, 0, b"DATA00000100"), packet(3, 0, b""),
           packet(3, 0, b"PROG50"), packet(3, 0, b"OKAY"), packet(3, 1, b"OKAY0x10"), packet(3, 0, b"00000")]
put("fastboot_udp", "session", b"\x01" + SEP.join(session))
put("fastboot_udp", "errors", b"\x03" + SEP.join([packet(1, 0, b"\x00\x07"), packet(2, 0, b"\x00\x01\x02\x00"),
                                                  packet(0, 0, b"busy"), packet(3, 0, b"FAILno"),
                                                  packet(3, 0, b"DATAffffffff")]))


# Sparse containers.
def chunk(kind, blocks, body):
    return struct.pack("<HHII", kind, 0, blocks, 12 + len(body)) + body


def container(block, chunks, blocks):
    return struct.pack("<IHHHHIIII", 0xED26FF3A, 1, 0, 28, 12, block, blocks, len(chunks), 0) + b"".join(chunks)


raw = bytes(range(256)) * 4
image = raw + b"\xaa\xbb\xcc\xdd" * 256 + b"\0" * 2048
put("sparse_container", "all_chunks", container(1024, [
    chunk(0xCAC1, 1, raw), chunk(0xCAC2, 1, b"\xaa\xbb\xcc\xdd"), chunk(0xCAC3, 2, b""),
    chunk(0xCAC4, 0, struct.pack("<I", zlib.crc32(image)))], 4) + b"\x05")
put("sparse_container", "raw_run", container(4096, [chunk(0xCAC1, 1, b"\x11" * 4096), chunk(0xCAC3, 7, b"")], 8))

# LZMA: a stream of the utility's format, and files to pack (first byte 225 or more).
put("lzma_stream", "stream", bytes.fromhex(
    "5d00000100ffffffffffffffff00341949ee8de9560c612a6f6bd305be706fff"
    "fc4b8000"))
put("lzma_stream", "sized", struct.pack("<BIQ", 0x5D, 4096, 0) + b"")
# The trailing number makes the input one that the target encodes.
put("lzma_stream", "pack", b"\xffplain bytes to pack, plain bytes to pack\n" * 4 + b"1600")

# Key files.
with open(os.path.join(ROOT, "examples/minimal/config/security/key/rot_key.pem"), "rb") as f:
    put("pem_key", "rsa", f.read())
# An EC key, its last byte choosing the generator's "ecdsa".
ec = subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"],
                    check=True, capture_output=True).stdout
put("pem_key", "ec", ec + b"#")

# Firmware packages: one known image, one unknown.
def fip(entries):
    off = 16 + 40 * (len(entries) + 1)
    toc, body = b"", b""
    for uid, payload in entries:
        toc += bytes.fromhex(uid.replace("-", "")) + struct.pack("<QQQ", off + len(body), len(payload), 0)
        body += payload
    toc += b"\0" * 16 + struct.pack("<QQQ", off + len(body), 0, 0)
    return struct.pack("<IIQ", 0xAA640001, 0x12345678, 0) + toc + body


put("fip_package", "two_images", fip([("4F511D11-2BE5-4E49-B4C5-83C2F715840A", b"firmware updater image"),
                                      ("01234567-89AB-CDEF-0123-456789ABCDEF", b"unknown blob\x00\x01")]))

# UBI volume configurations; descriptors 900 and 901 hold images.
put("ubi_volume_config", "two_volumes", "[rootfs-volume]\nmode=ubi\nimage=900\nvol_id=0\nvol_size=40000\n"
    "vol_type=dynamic\nvol_name=rootfs\n\n[data-volume]\nmode=ubi\nimage=901\nvol_id=1\nvol_type=static\n"
    "vol_name=\"data\"\nvol_flags=autoresize\n")
put("ubi_volume_config", "syntax", "# comment\n; not a comment\n[a]\nmode = ubi ; x\nvol_size=1KiB\\\n0\n"
    "vol_name='q'\nvol_id=-1\n[A]\n")


# Packages for a download: described piece by piece (see package_reader.cpp).
def aptb(rows):
    out = struct.pack("<II", 0x41505442, len(rows))
    for name, kind, start, size in rows:
        out += name.encode().ljust(32, b"\0") + kind.encode().ljust(16, b"\0") + struct.pack(
            "<IIIII", start, size, 0, 0, 0)
    return out


commands = ('[{"command": "require", "var": "version-bootrom", "value": "A1"},\n'
            ' {"command": "flash", "partition": "boot", "image": "boot.img", "group": "g"},\n'
            ' {"command": "flash", "partition": "kernel", "image": "k.img", "version-bootrom": "A1"},\n'
            ' {"command": "erase", "partition": "data", "productionOnly": true},\n'
            ' {"command": "upload", "partition": "data", "image": "up.bin"}]')
table = aptb([("nand0", "flash", 0, 1 << 28), ("boot", "part", 0, 65536), ("kernel", "part", 65536, 65536),
              ("data", "part", 131072, 65536)])
put("package_reader", "described", b"\n==>\n".join([commands.encode(), table, b"boot.img\n" + b"b" * 300,
                                                    b"z:A1/k.img\n" + b"k" * 500]))

# Release configurations: the minimal example with small images.
cfg = os.path.join(ROOT, "examples/minimal/config")
pieces = []
for top, _, files in sorted(os.walk(cfg)):
    for name in sorted(files):
        path = os.path.join(top, name)
        with open(path, "rb") as f:
            pieces.append(os.path.relpath(path, os.path.dirname(cfg)).encode() + b"\n" + f.read())
for name in sorted(os.listdir(os.path.join(ROOT, "examples/minimal/images"))):
    pieces.append(b"images/" + name.encode() + b"\n" + name.encode() * 4)
put("release_config", "minimal", b"\n==>\n".join(pieces))
