#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into tests/fuzz/corpus/<target>/.

Usage: make_seeds.py [CORPUS_DIR]
Seeds are made from the formats' rules (and the minimal example's
configuration), a few KiB each; the files in the repository are this
script's output.
"""
import json
import os
import re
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
put("ubi_volume_config", "blocks", "[big]\nmode=ubi\nimage=903\nvol_id=2\nvol_type=static\nvol_name=big\n"
    "vol_alignment=1000\n\n[small]\nmode=ubi\nimage=900\nvol_id=5\nvol_name=small\nvol_alignment=4096\n")
put("ubi_volume_config", "syntax", "# comment\n; not a comment\n[a]\nmode = ubi ; x\nvol_size=1KiB\\\n0\n"
    "vol_name='q'\nvol_id=-1\n[A]\n")


# Packages for a download: described piece by piece (see package_reader.cpp).
def aptb(rows):
    out = struct.pack("<II", 0x41505442, len(rows))
    for i, (name, kind, start, size) in enumerate(rows):
        out += name.encode().ljust(32, b"\0") + kind.encode().ljust(16, b"\0") + struct.pack(
            "<IIIII", start, size, start + 0x100 * i, size - i, i)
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


# Configuration shapes of both examples that generate a package, so that the
# target checks packages (the package check and the download side's
# decoding) from its first inputs on: the JSON files without comments,
# changed by `edit`, raw images short, key and record files as they are.
def example_files(example):
    base = os.path.join(ROOT, "examples", example)
    files = {}
    for top, _, names in sorted(os.walk(base)):
        for name in sorted(names):
            path = os.path.join(top, name)
            rel = os.path.relpath(path, base)
            if rel.endswith(".md"):
                continue
            with open(path, "rb") as f:
                data = f.read()
            if rel.endswith(".json"):
                data = json.loads(re.sub(rb"(?m)^\s*//.*$", b"", data))
            elif rel.startswith("images/"):
                data = name.encode() * 8
            files[rel] = data
    return files


def example_seed(name, example, edit=None):
    files = example_files(example)
    kind = lambda k: next(v for p, v in files.items() if "/%s/" % k in "/" + p)
    if edit:
        edit(files, kind)
    out = []
    for rel in sorted(files):
        data = files[rel]
        if not isinstance(data, bytes):
            data = json.dumps(data, indent=1).encode()
        out.append(rel.encode() + b"\n" + data)
    put("release_config", name, b"\n==>\n".join(out))


def command(word, image, partition=None, group="2"):
    c = {"command": word, "type": "image", "name": image, "group": group}
    if partition:
        c["partition"] = partition
    return c


def no_lzma(files, kind):
    # The kernel flashed as it is: encoding sets up large tables for every input.
    t = kind("template")
    t["images"] = [i for i in t["images"] if i["name"] != "kernel"]
    next(i for i in t["images"] if i["name"] == "vmlinux")["name"] = "kernel"


def cert_only(files, kind):
    no_lzma(files, kind)
    parts = kind("partition")["partitions"][0]["partitions"]
    parts.insert(3, {"name": "bl2p", "format": "raw", "size": "128KiB"})
    t = kind("template")
    fip_image = next(i for i in t["images"] if i["name"] == "fip")
    fip_image["name"] = "fwcerts"
    fip_image["fip"] = {"certOnly": True, "images": [{"image": "bl2", "id": "BL2_IMAGE_ID"}]}
    for c in t["commands"]:
        if c.get("name") == "fip":
            c["name"] = "fwcerts"
    t["commands"].insert(6, command("flash", "bl2", "bl2p"))


def two_flashes(files, kind):
    # The firmware package on a NOR flash of 64 KiB blocks, the rest as it is.
    no_lzma(files, kind)
    files["config/flash/nor.json"] = {"name": "nor-4m", "type": "nor", "erasedValue": "0xFF", "minIoSize": 1,
                                      "pebSize": "64KiB", "flashSize": "4MiB",
                                      "devices": [{"name": "nor", "vendorId": "0x20", "deviceId": "0xBA"}]}
    kind("product")["flashes"].append({"name": "nor0", "flash": "nor-4m"})
    layout = kind("partition")["partitions"]
    layout[0]["partitions"] = [p for p in layout[0]["partitions"] if p["name"] != "fip"]
    layout.append({"name": "nor0", "format": "flash", "partitions": [
        {"name": "fip", "format": "raw", "size": "512KiB"}, {"name": "spare", "format": "raw", "size": "-1"}]})


def ubi_data(files, kind):
    # The data partition as UBI, with a volume of the data image.
    kind("partition")["partitions"][0]["partitions"][3]["format"] = "ubi"
    t = kind("template")
    next(i for i in t["images"] if i["name"] == "data")["name"] = "data-volume"
    t["images"].append({"name": "data", "image": "data.ubi", "io": "out", "format": "ubi",
                        "ubi": [{"image": "data-volume", "volume": "data", "type": "dynamic"}]})
    t["commands"] = [c for c in t["commands"] if c["command"] != "erase"]


def erase_first(files, kind):
    # Every flash erased before the first flash command, as the erase-all request does.
    t = kind("template")
    t["commands"].insert(3, {"command": "erase", "partition": "nand0", "group": "2"})
    t["commands"] = [c for c in t["commands"] if c.get("partition") != "data" or c["command"] != "erase"]


def sparse_boot(files, kind):
    # A sparse container as an input image: one raw block, one fill, one don't-care.
    files["images/boot.img"] = container(4096, [chunk(0xCAC1, 1, b"\x42" * 4096), chunk(0xCAC2, 2, b"\xa5" * 4),
                                                chunk(0xCAC3, 1, b"")], 4)


def fota_group(files, kind):
    # The boot and data partitions in one over-the-air group.
    parts = kind("partition")["partitions"][0]["partitions"]
    parts[2:] = [{"name": "sys", "format": "part", "partitions": parts[2:]}]
    parts[2]["partitions"][1]["size"] = "16MiB"
    kind("product")["fota"] = ["sys", "finf"]


example_seed("full", "full")
example_seed("full_cert_only", "full", cert_only)
example_seed("full_two_flashes", "full", two_flashes)
example_seed("minimal_ubi", "minimal", ubi_data)
example_seed("minimal_erase_first", "minimal", erase_first)
example_seed("minimal_sparse_image", "minimal", sparse_boot)
example_seed("minimal_fota_group", "minimal", fota_group)
