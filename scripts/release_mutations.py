#!/usr/bin/env python3
"""Mutation run over release configurations: shapes of examples/minimal and
examples/full, each changed at random in one to three ways (partition sizes,
names and formats, flash geometry, commands and their order, images empty,
sparse, too large or generated, firmware packages certificate-only, fota
lists, secure boot), then in about half the runs mistyped in one or two
ways as a person types (blanks, fractions and stray letters in numbers,
misspelt members, misspelt names of partitions, images, flashes and
layouts, formats in other letters, missing files, a product or flash file
kept twice), generated with kelvo-release. A mistyped configuration is held
against what its writer meant (the text before the typo); one with no one
meaning (a number with a stray letter, two files of one name that differ)
must be refused. Every package that the release says OK for is programmed
into a simulated device (kelvo-devsim with --sparse-record, through
`download` and the example station), and the device's recorded flash is
held against the configuration by this script's own reading of the
configuration and of each image kind (not the engine's):
the partition table is the layout, blocks matter where they must, every
partition a command flashes holds its image (an input file, or a generated
image whose members are the input files), erased partitions are erased,
nothing is written elsewhere, and the fused hash is the root key's.

  scripts/release_mutations.py [--runs N] [--seed S] [--jobs J] [--build DIR] [--keep DIR]

Prints one line per run and a summary (configurations, refused, released,
wrong); exits 1 when a package the release says OK for programs a device
otherwise than its configuration says, as written and meant (or the device
fails). Needs a build (build/ by default): kelvo-release, download,
kelvo-devsim. A run of 300 takes a few minutes.
"""
import argparse
import concurrent.futures
import copy
import hashlib
import io
import json
import lzma
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "examples", "station"))
import demo_devices  # noqa: E402
import station  # noqa: E402

KB, MB = 1024, 1024 * 1024


# ---------------------------------------------------------------- configuration

def read_json(path):
    with open(path, "rb") as f:
        return json.loads(re.sub(rb"(?m)^\s*//.*$", b"", f.read()))


def load_example(name):
    """{relative path: JSON object or bytes} of an example directory."""
    base = os.path.join(ROOT, "examples", name)
    files = {}
    for top, _, names in os.walk(base):
        for n in names:
            path = os.path.join(top, n)
            rel = os.path.relpath(path, base)
            if rel.endswith(".md"):
                continue
            if rel.endswith(".json"):
                files[rel] = read_json(path)
            else:
                with open(path, "rb") as f:
                    files[rel] = f.read()
    return files


def write_config(files, root):
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(json.dumps(data, indent=1).encode() if not isinstance(data, bytes) else data)


def of_kind(files, kind):
    return [v for p, v in sorted(files.items()) if ("/%s/" % kind) in "/" + p and p.endswith(".json")]


def parse_size(v):
    """The configuration's size texts: decimal or 0x hex, KiB/MiB/GiB, -1 auto (None), absent 0; the
    configurations this reads (what a writer meant) hold no other."""
    if v is None:
        return 0
    t = str(v)
    shift = 0
    for suffix, s in (("kib", 10), ("mib", 20), ("gib", 30)):
        if t.lower().endswith(suffix):
            t, shift = t[:-3], s
            break
    if t == "-1":
        return None
    try:
        n = int(t, 16) if t[:2] in ("0x", "0X") else int(t, 10)
    except ValueError:
        return 0
    return (n << shift) & (2 ** 64 - 1) if n >= 0 else 0


class Resolved:
    """The release the configuration describes for one product and variant,
    read as the configuration's rules say (independently of the engine)."""

    def __init__(self, files, root, product_name, variant_name):
        self.root = root
        product = next(p for p in of_kind(files, "product") if p.get("name") == product_name)
        templ = copy.deepcopy(next(t for t in of_kind(files, "template") if t.get("name") == product.get("template")))
        variant = next((v for v in product.get("variants", []) if v.get("name") == variant_name), {})
        self.vb = str(variant.get("version-bootrom", product.get("version-bootrom", "")))
        flash_files = {f.get("name"): f for f in of_kind(files, "flash")}
        self.flashes = [(f["name"], flash_files[f["flash"]]) for f in product.get("flashes", [])]
        self.layout = next(l for l in of_kind(files, "partition") if l.get("name") == product.get("layout"))
        self.images = templ.get("images", [])
        for over in variant.get("images", []):
            for e in self.images:
                if e.get("name") == over.get("name") and e.get("io") == "in":
                    if over.get("image") is not None:
                        e["image"] = over["image"]
                    if over.get("path") is not None:
                        # As written: the variant's file, which must exist.
                        e["path"] = os.path.join(root, "images", over["path"])
        secure = variant.get("secureBoot", product.get("secureBoot"))
        self.commands = [c for c in templ.get("commands", []) if secure or c.get("command") != "fuse"]
        keyset = next((k for k in of_kind(files, "security") if k.get("keyAlg") == product.get("keyAlg")), {})
        key_dir = os.path.join(root, "config", "security", "key")
        self.root_hash = os.path.join(key_dir, keyset.get("rootPkHash", ""))
        self.root_key = next((os.path.join(key_dir, k["param"]) for k in keyset.get("keys", [])
                              if k.get("option") == "--rot-key"), None)

    def image(self, name):
        return next((e for e in self.images if e.get("name") == name), None)

    def input_bytes(self, entry):
        if entry.get("path") is not None:
            path = os.path.join(self.root, "images", entry["path"])  # an absolute path stays as it is
        else:
            path = os.path.join(self.root, "images", self.vb, entry.get("image", ""))
            if not os.path.exists(path):
                path = os.path.join(self.root, "images", entry.get("image", ""))
        with open(path, "rb") as f:
            return f.read()

    def layout_rows(self):
        """(name, format, depth, node) of the layout in the table's order."""
        rows = [("all", "group", 0, self.layout)]

        def walk(node, depth):
            for c in node.get("partitions", []) or []:
                rows.append((c.get("name"), c.get("format"), depth + 1, c))
                if c.get("format") in ("flash", "part"):
                    walk(c, depth + 1)
        walk(self.layout, 0)
        return rows


# ---------------------------------------------------------------- device record

class Device:
    """A device's recorded flashes: bytes written at their offsets, every
    other byte erased (0xFF)."""

    def __init__(self, record, index=0):
        self.record, self.index = record, index
        self.cache = {}

    def flash(self, name):
        if name not in self.cache:
            base = os.path.join(self.record, "device-%d.flash.%s" % (self.index, name))
            with open(base + ".extents.json") as f:
                meta = json.load(f)
            self.cache[name] = (base + ".bin", meta["extents"], meta.get("erasedValue", 255))
        return self.cache[name]

    def read(self, flash, at, length):
        path, extents, erased = self.flash(flash)
        out = bytearray([erased]) * length
        with open(path, "rb") as f:
            for s, n in extents:
                a, b = max(s, at), min(s + n, at + length)
                if a < b:
                    f.seek(a)
                    out[a - at:b - at] = f.read(b - a)
        return bytes(out)

    def extents(self, flash):
        return self.flash(flash)[1]

    def image(self, kind):
        path = os.path.join(self.record, "device-%d.%s.bin" % (self.index, kind))
        return open(path, "rb").read() if os.path.exists(path) else None


def expand_sparse(image):
    """[(offset, bytes)] of a sparse container, or None for a plain image."""
    return demo_devices.expand_sparse(image)


# ---------------------------------------------------------------- the oracle

def fip_items(b):
    items, at = [], 16
    while at + 40 <= len(b):
        uuid, off, size = b[at:at + 16], *struct.unpack_from("<QQ", b, at + 16)
        at += 40
        if uuid == bytes(16):
            return items, off
        items.append((uuid.hex().upper(), off, size))
    return items, None


FIP_UUIDS = {"BL2_IMAGE_ID": "5FF9EC0B4D223E4DA544C39D81C73F0A", "BL31_IMAGE_ID": "47D4086D4CFE98469B952950CBBD5A00",
             "BL33_IMAGE_ID": "D6D0EEA7FCEAD54B97829934F234B6E4", "BL32_IMAGE_ID": "05D0E18953DC13478D2B500A4B7A3E38",
             "SCP_BL2_IMAGE_ID": "9766FD3D89BEE849AE5D78A140608213"}


def spki_hash(key):
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], capture_output=True).stdout
    return hashlib.sha256(der).digest() if der else None


class Oracle:
    def __init__(self, r, package, device):
        self.r, self.device = r, device
        self.zip = zipfile.ZipFile(package)
        self.table = demo_devices.read_partition_table(device.image("partition") or self.zip.read("partition.bin"))
        self.rows = {}
        for row in self.table:
            self.rows.setdefault(row["name"], row)
        self.flash_conf = dict(r.flashes)
        self.wrong = []

    def flash_of(self, row):
        return self.flash_conf.get(row["flash"], {})

    def peb(self, row):
        return parse_size(self.flash_of(row).get("pebSize")) or 0

    def check(self):
        self.check_table()
        if self.wrong:
            return self.wrong
        self.check_blocks()
        self.check_commands()
        return self.wrong

    def check_table(self):
        want = self.r.layout_rows()
        if len(want) != len(self.table):
            self.wrong.append("table has %d rows, the layout %d" % (len(self.table), len(want)))
            return
        seen = set()
        for (name, fmt, depth, node), row in zip(want, self.table):
            if row["name"] != name or row["format"] != fmt:
                self.wrong.append("table row %r/%r where the layout has %r/%r" % (row["name"], row["format"], name, fmt))
            if name in seen:
                self.wrong.append("two partitions named %r" % name)
            seen.add(name)
            if fmt == "flash":
                size = parse_size(self.flash_conf.get(name, {}).get("flashSize"))
                if row["size"] != size:
                    self.wrong.append("flash %r of %d bytes in the table, %s in its file" % (name, row["size"], size))
            elif depth > 1:
                fixed = parse_size(node.get("size"))
                if fixed and row["size"] != fixed:
                    self.wrong.append("partition %r of %d bytes, the layout fixes %d" % (name, row["size"], fixed))

    def check_blocks(self):
        erased = {c.get("partition") for c in self.r.commands if c.get("command") == "erase"}
        for row in self.table:
            if row["flash"] is None:
                continue
            nand = "nand" in str(self.flash_of(row).get("type", "")).lower()
            if not (nand or row["format"] in ("ubi", "ext4") or row["name"] in erased):
                continue
            peb = self.peb(row)
            if not peb or row["start"] % peb or row["size"] % peb:
                self.wrong.append("partition %r (start %#x, %#x bytes) off the %#x-byte eraseblocks"
                                  % (row["name"], row["start"], row["size"], peb))

    def expected(self, entry):
        """The bytes an image must put into its partition, as [(offset, bytes)],
        or None when only its kind's check applies."""
        if entry.get("io") == "in":
            data = self.r.input_bytes(entry)
            runs = expand_sparse(data)
            if runs is None:
                pad = (-len(data)) % 4096
                runs = [(0, data + bytes(pad))] if data else []
            return runs
        return None

    def check_commands(self):
        flashed, rebooted = [], False
        for i, c in enumerate(self.r.commands):
            word = c.get("command")
            if word == "reboot":
                rebooted = True
                continue
            if rebooted and word in ("flash", "erase", "fuse", "partition"):
                self.wrong.append("command %d (%s) comes after the reboot" % (i + 1, word))
                continue
            if word == "erase":
                later = [d for d in self.r.commands[i + 1:] if d.get("command") == "flash"]
                row = self.rows.get(c.get("partition"))
                if row and row["flash"] and not any(self.overlaps(row, self.rows.get(d.get("partition"))) for d in later):
                    data = self.device.read(row["flash"], row["start"], row["size"])
                    if data.count(0xFF) != len(data):
                        self.wrong.append("erased partition %r holds written bytes" % row["name"])
            if word == "fuse":
                self.check_fuse()
            if word != "flash":
                continue
            row = self.rows.get(c.get("partition"))
            entry = self.r.image(c.get("name"))
            if not row or not row["flash"] or not entry:
                self.wrong.append("flash of %r into %r: no such partition or image" % (c.get("name"), c.get("partition")))
                continue
            flashed.append(row)
            self.check_flashed(row, entry)
        self.check_nothing_else(flashed)

    @staticmethod
    def overlaps(a, b):
        return b is not None and a["flash"] == b["flash"] and a["start"] < b["start"] + b["size"] and \
            b["start"] < a["start"] + a["size"]

    def check_flashed(self, row, entry):
        name, fmt = entry.get("name"), entry.get("format")
        runs = self.expected(entry)
        if runs is not None:
            if not runs:
                self.wrong.append("partition %r gets the empty image %r" % (row["name"], name))
            for off, data in runs:
                if off + len(data) > row["size"] or \
                        self.device.read(row["flash"], row["start"] + off, len(data)) != data:
                    self.wrong.append("partition %r does not hold image %r" % (row["name"], name))
                    break
            return
        packed = self.zip.read(entry.get("image"))
        got = self.device.read(row["flash"], row["start"], len(packed)) if packed else b""
        if not packed:
            self.wrong.append("partition %r gets the empty image %r" % (row["name"], name))
        elif got != packed:
            self.wrong.append("partition %r does not hold the package's %r" % (row["name"], name))
        elif fmt == "aptb":
            if got != self.zip.read("partition.bin"):
                self.wrong.append("partition %r holds a table other than partition.bin" % row["name"])
        elif fmt == "fip":
            self.check_fip(row, entry, got)
        elif fmt == "lzma":
            member = self.r.image(entry.get("lzma", {}).get("image"))
            try:
                ok = lzma.decompress(got, format=lzma.FORMAT_ALONE) == self.r.input_bytes(member)
            except (lzma.LZMAError, OSError, TypeError):
                ok = False
            if not ok:
                self.wrong.append("lzma image %r in %r does not decode to its input" % (name, row["name"]))
        elif fmt == "ubi":
            self.check_ubi(row, entry, got)
        elif fmt in ("finf", "rd", "fuse"):
            pass  # checked by the engine's own tests against their formats
        else:
            self.wrong.append("partition %r gets image %r of format %r" % (row["name"], name, fmt))

    def check_fip(self, row, entry, got):
        items, end = fip_items(got)
        if end != len(got):
            self.wrong.append("fip %r: table of contents ends at %r of %d" % (entry["name"], end, len(got)))
            return
        fip = entry.get("fip", {})
        for m in fip.get("images", []):
            uuid = FIP_UUIDS.get(m.get("id"))
            member = self.r.image(m.get("image"))
            hits = [it for it in items if it[0] == uuid]
            if not uuid or not member or len(hits) != 1 or member.get("io") != "in":
                continue
            _, off, size = hits[0]
            data = self.r.input_bytes(member)
            if fip.get("certOnly"):
                here = self.device.read(row["flash"], row["start"] + off, size)
            else:
                here = got[off:off + size]
            if not data or here != data:
                self.wrong.append("fip %r in %r: member %r is not its image there" % (entry["name"], row["name"], m["image"]))

    def check_ubi(self, row, entry, got):
        peb = self.peb(row)
        if not peb or len(got) % peb or (row["start"] % peb):
            self.wrong.append("ubi %r in %r: not on the flash's %#x-byte eraseblocks" % (entry["name"], row["name"], peb))
            return
        blocks = {}
        vid_off = data_off = None
        for k in range(len(got) // peb):
            ec = got[k * peb:k * peb + 64]
            if ec[:4] != b"UBI#":
                self.wrong.append("ubi %r: no header at eraseblock %d" % (entry["name"], k))
                return
            vid_off, data_off = struct.unpack_from(">II", ec, 16)
            vid = got[k * peb + vid_off:k * peb + vid_off + 64]
            if vid[:4] != b"UBI!":
                self.wrong.append("ubi %r: no volume header at eraseblock %d" % (entry["name"], k))
                return
            vol, lnum = struct.unpack_from(">II", vid, 8)
            blocks[(vol, lnum)] = k
        leb = peb - data_off
        for i, v in enumerate(entry.get("ubi", [])):
            member = self.r.image(v.get("image"))
            if not member or member.get("io") != "in":
                continue
            data = self.r.input_bytes(member)
            volume = b"".join(got[blocks[(i, n)] * peb + data_off:(blocks[(i, n)] + 1) * peb]
                              for n in range((len(data) + leb - 1) // leb) if (i, n) in blocks)
            if not data or volume[:len(data)] != data:
                self.wrong.append("ubi %r: volume %r is not image %r" % (entry["name"], v.get("volume"), v.get("image")))

    def check_fuse(self):
        fused = self.device.image("fuse")
        want = open(self.r.root_hash, "rb").read()[:32] if os.path.isfile(self.r.root_hash) else None
        key = spki_hash(self.r.root_key) if self.r.root_key else None
        if not fused or len(fused) != 128 or fused[64:96] != want or fused[64:96] != key:
            self.wrong.append("the device fused %s, the root key's hash is %s"
                              % (fused[64:96].hex() if fused else None, key.hex() if key else None))

    def check_nothing_else(self, flashed):
        """Every byte the device wrote lies in a partition a command flashes
        (or the table's own, which the device fills when it takes a table)."""
        own = [r for r in (self.rows.get("ptable"),) if r]
        for flash in {r["flash"] for r in self.table if r["flash"]}:
            try:
                extents = self.device.extents(flash)
            except OSError:
                continue
            inside = sorted((r["start"], r["start"] + r["size"]) for r in flashed + own if r["flash"] == flash)
            for s, n in extents:
                data = self.device.read(flash, s, n)
                for at in range(0, n, 4096):
                    block = data[at:at + 4096]
                    if block.count(0xFF) == len(block):
                        continue
                    pos = s + at + next(j for j, b in enumerate(block) if b != 0xFF)
                    if not any(a <= pos < b for a, b in inside):
                        self.wrong.append("flash %r written at %#x, outside every flashed partition" % (flash, pos))
                        return


# ---------------------------------------------------------------- mutations

def layout_leaves(files):
    out = []

    def walk(node):
        for c in node.get("partitions", []) or []:
            if c.get("format") in ("flash", "part"):
                if c.get("format") == "part":
                    out.append(c)
                walk(c)
            else:
                out.append(c)
    for l in of_kind(files, "partition"):
        walk(l)
    return out


def templ(files):
    return of_kind(files, "template")[0]


def rename_partition(files, node, new):
    old = node.get("name")
    node["name"] = new
    for c in templ(files)["commands"]:
        if c.get("partition") == old:
            c["partition"] = new
    for p in of_kind(files, "product"):
        if p.get("fota"):
            p["fota"] = [new if f == old else f for f in p["fota"]]


def m_size(files, rng):
    node = rng.choice(layout_leaves(files))
    size = rng.choice(["128KiB", "256KiB", "1MiB", "4KiB", "100KiB", "500KiB", "0x1fff", "0", "-1", "64KiB", "16MiB"])
    node["size"] = size
    return "size of %s = %s" % (node.get("name"), size)


def m_name(files, rng):
    leaves = layout_leaves(files)
    node = rng.choice(leaves)
    new = rng.choice([node["name"] + "\u0000x", "n" * 31, "n" * 32, "n" * 33, rng.choice(leaves)["name"], "all",
                      "nand0", node["name"] + "2"])
    rename_partition(files, node, new)
    return "name of a partition = %r" % new


def m_format(files, rng):
    node = rng.choice(layout_leaves(files))
    fmt = rng.choice(["ubi", "ext4", "raw", "group", "flash", "part"])
    node["format"] = fmt
    return "format of %s = %s" % (node.get("name"), fmt)


def m_flash(files, rng):
    f = of_kind(files, "flash")[0]
    key, value = rng.choice([("pebSize", "64KiB"), ("pebSize", "4KiB"), ("pebSize", "256KiB"), ("pebSize", "0"),
                             ("type", "nor"), ("flashSize", "4MiB"), ("flashSize", "512MiB"), ("minIoSize", "4KiB"),
                             ("erasedValue", "0")])
    f[key] = value
    return "flash %s = %s" % (key, value)


def m_swap(files, rng):
    cmds = templ(files)["commands"]
    i, j = rng.randrange(len(cmds)), rng.randrange(len(cmds))
    cmds[i], cmds[j] = cmds[j], cmds[i]
    return "commands %d and %d swapped" % (i + 1, j + 1)


def m_erase(files, rng):
    cmds = templ(files)["commands"]
    part = rng.choice(layout_leaves(files) + [{"name": "nand0"}, {"name": "all"}])["name"]
    at = rng.randrange(len(cmds) + 1)
    cmds.insert(at, {"command": "erase", "partition": part, "group": "2"})
    return "erase of %s at %d" % (part, at + 1)


def m_flash_again(files, rng):
    t = templ(files)
    flashes = [c for c in t["commands"] if c.get("command") == "flash"]
    c = copy.deepcopy(rng.choice(flashes))
    c["partition"] = rng.choice(layout_leaves(files))["name"]
    t["commands"].insert(rng.randrange(len(t["commands"])), c)
    return "flash of %s also into %s" % (c["name"], c["partition"])


def m_command_image(files, rng):
    t = templ(files)
    cmds = [c for c in t["commands"] if c.get("type") == "image"]
    c = rng.choice(cmds)
    c["name"] = rng.choice(t["images"])["name"]
    return "%s command names image %s" % (c["command"], c["name"])


def m_drop(files, rng):
    cmds = templ(files)["commands"]
    c = cmds.pop(rng.randrange(len(cmds)))
    return "command %s %s dropped" % (c.get("command"), c.get("name") or c.get("partition", ""))


def m_reboot(files, rng):
    cmds = templ(files)["commands"]
    at = rng.randrange(len(cmds))
    cmds.insert(at, {"command": "reboot", "group": "2"})
    return "reboot at %d" % (at + 1)


def input_images(files):
    return [p for p in files if p.startswith("images/")]


def m_image_bytes(files, rng):
    path = rng.choice(input_images(files))
    kind = rng.choice(["empty", "large", "odd", "sparse", "zeros"])
    if kind == "empty":
        files[path] = b""
    elif kind == "large":
        files[path] = os.urandom(2 * MB + 5)
    elif kind == "odd":
        files[path] = os.urandom(rng.choice([1, 4095, 4097, 131073, 300000]))
    elif kind == "zeros":
        files[path] = bytes(rng.choice([4096, 70000]))
    else:
        block = os.urandom(4096)
        files[path] = struct.pack("<IHHHHIIII", 0xED26FF3A, 1, 0, 28, 12, 4096, 4, 3, 0) + \
            struct.pack("<HHII", 0xCAC1, 0, 1, 12 + 4096) + block + \
            struct.pack("<HHII", 0xCAC2, 0, 2, 16) + b"\xa5\x5a\xa5\x5a" + struct.pack("<HHII", 0xCAC3, 0, 1, 12)
    return "%s %s" % (path, kind)


def m_generated(files, rng):
    t = templ(files)
    e = rng.choice([i for i in t["images"] if i.get("io") == "in"])
    fmt = rng.choice(["raw", "fuse", "finf", "aptb"])
    e.clear()
    e.update({"name": e.get("name") or "x", "image": "gen-%s.img" % fmt, "io": "out", "format": fmt})
    return "an input image made generated %s" % fmt


def m_cert_only(files, rng):
    t = templ(files)
    fip = next((i for i in t["images"] if i.get("format") == "fip"), None)
    if not fip:
        return m_size(files, rng)
    old = fip["name"]
    fip["name"] = "fwcerts"
    for c in t["commands"]:
        if c.get("name") == old:
            c["name"] = "fwcerts"
    fip["fip"]["certOnly"] = True
    members = fip["fip"]["images"] = fip["fip"]["images"][:rng.choice([1, 2])]
    parts = of_kind(files, "partition")[0]["partitions"][0]["partitions"]
    at = next(i for i, p in enumerate(parts) if p["name"] == "fip") + 1
    for k, m in enumerate(members):
        parts.insert(at + k, {"name": m["image"] + "p", "format": "raw", "size": rng.choice(["128KiB", "64KiB", "0"])})
        t["commands"].insert(6, {"command": "flash", "type": "image", "name": m["image"], "partition": m["image"] + "p",
                                 "group": "2"})
    return "certificate-only firmware package of %d members" % len(members)


def m_fota(files, rng):
    p = of_kind(files, "product")[0]
    names = [n["name"] for n in layout_leaves(files)]
    p["fota"] = rng.sample(names, min(len(names), rng.choice([1, 2, 3])))
    return "fota %s" % p["fota"]


def m_secure(files, rng):
    p = of_kind(files, "product")[0]
    p["secureBoot"] = not p.get("secureBoot")
    return "secureBoot %s" % p["secureBoot"]


def m_fuse_command(files, rng):
    t = templ(files)
    if not any(i.get("format") == "fuse" for i in t["images"]):
        t["images"].append({"name": "fuse", "image": "fuse.img", "io": "out", "format": "fuse"})
    of_kind(files, "product")[0]["secureBoot"] = True
    t["commands"].insert(rng.randrange(len(t["commands"]) + 1), {"command": "fuse", "type": "image", "name": rng.choice(
        ["fuse", "fuse", rng.choice(t["images"])["name"]]), "group": "3"})
    return "a fuse command"


MUTATIONS = [m_size, m_size, m_name, m_format, m_flash, m_swap, m_erase, m_erase, m_flash_again, m_command_image,
             m_drop, m_reboot, m_image_bytes, m_image_bytes, m_generated, m_cert_only, m_fota, m_secure, m_fuse_command]


# ---------------------------------------------------------------- what a person types

# Each changes the written files and leaves in `meant` what the writer meant
# (the text before the typo), or marks `meant` as having no one meaning.
# None when the configuration has nothing to mistype that way.

NO_MEANING = "__no_one_meaning__"
SIZE_KEYS = ("size", "vstart", "flashSize", "pebSize", "minIoSize", "pageSize", "sectorSize", "blockSize")
KNOWN_MEMBERS = {
    "product": ["name", "template", "version", "version-bootrom", "keyAlg", "secureBoot", "flashes", "layout", "fota",
                "variants"],
    "flash": ["name", "type", "devices", "erasedValue", "minIoSize", "pebSize", "pageSize", "blockSize", "flashSize"],
    "node": ["name", "format", "size", "vstart", "partitions"],
    "command": ["command", "type", "name", "partition", "group"],
    "image": ["name", "image", "io", "path", "format", "fip", "ubi", "lzma", "use"],
    "security": ["keyAlg", "keys", "rootPkHash"],
}


def walk_json(value, path=()):
    yield path, value
    if isinstance(value, dict):
        for k, v in value.items():
            yield from walk_json(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from walk_json(v, path + (i,))


def at(files, rel, path):
    value = files[rel]
    for k in path:
        value = value[k]
    return value


def json_files(files, kind=None):
    return [rel for rel in sorted(files) if rel.endswith(".json") and not isinstance(files[rel], bytes) and
            (kind is None or ("/%s/" % kind) in "/" + rel)]


def places(files, want):
    """(file, path to the object, key) of every member for which want(key, value, object) holds."""
    out = []
    for rel in json_files(files):
        for path, value in walk_json(files[rel]):
            if isinstance(value, dict):
                out.extend((rel, path, k) for k, v in value.items() if want(k, v, value))
    return out


def object_kind(rel, obj):
    if "/product/" in "/" + rel and ("template" in obj or "images" in obj or "flashes" in obj):
        return "product"
    if "/flash/" in "/" + rel and "devices" in obj:
        return "flash"
    if "/partition/" in "/" + rel and "name" in obj:
        return "node"
    if "/template/" in "/" + rel and "command" in obj:
        return "command"
    if "/template/" in "/" + rel and "io" in obj:
        return "image"
    if "/security/" in "/" + rel and "keyAlg" in obj:
        return "security"
    return None


def typo(word, rng):
    """A misspelling of `word` a hand makes: two neighbours swapped, a letter dropped, another case."""
    for _ in range(20):
        i = rng.randrange(len(word))
        kind = rng.choice(["swap", "drop", "case"])
        if kind == "swap" and i + 1 < len(word) and word[i] != word[i + 1]:
            out = word[:i] + word[i + 1] + word[i] + word[i + 2:]
        elif kind == "drop" and len(word) > 2:
            out = word[:i] + word[i + 1:]
        elif kind == "case" and word[i].isalpha():
            out = word[:i] + word[i].swapcase() + word[i + 1:]
        else:
            continue
        if out != word:
            return out
    return word + "x"


def all_names(files):
    names = set()
    for rel in json_files(files):
        for _, value in walk_json(files[rel]):
            if isinstance(value, str):
                names.add(value)
    return names


def t_number_blank(files, meant, rng):
    spots = places(files, lambda k, v, o: k in SIZE_KEYS and isinstance(v, str) and v[-3:].lower() in ("kib", "mib", "gib"))
    if not spots:
        return None
    rel, path, key = rng.choice(spots)
    obj = at(files, rel, path)
    obj[key] = obj[key][:-3] + rng.choice([" ", "  ", "\t"]) + obj[key][-3:]
    return "%s %r in %s" % (key, obj[key], rel)


def t_number_fraction(files, meant, rng):
    spots = places(files, lambda k, v, o: k == "size" and isinstance(v, str) and parse_size(v))
    if not spots:
        return None
    rel, path, key = rng.choice(spots)
    text, meaning = rng.choice([("1.5MiB", "1572864"), ("0.5MiB", "524288"), ("2.25MiB", "2359296"),
                                ("%d.0" % parse_size(at(files, rel, path)[key]), None),
                                (float(parse_size(at(files, rel, path)[key])), None)])
    at(files, rel, path)[key] = text
    if meaning is not None:
        at(meant, rel, path)[key] = meaning
    return "%s %r in %s" % (key, text, rel)


def t_number_stray(files, meant, rng):
    spots = places(files, lambda k, v, o: (k in SIZE_KEYS or k in ("erasedValue", "vendorId", "deviceId")) and
                   isinstance(v, str) and v not in ("-1", ""))
    if not spots:
        return None
    rel, path, key = rng.choice(spots)
    obj = at(files, rel, path)
    v = obj[key]
    obj[key] = rng.choice([c for c in [v + "O", v + "s", v.replace("0", "O", 1), v.replace("iB", "B"),
                                       v.replace("iB", ""), " " + v, v + " ", "+" + v, v.replace("x", "x ", 1)] if c != v])
    meant[NO_MEANING] = True
    return "%s %r in %s" % (key, obj[key], rel)


def t_member(files, meant, rng):
    spots = []
    for rel in json_files(files):
        for path, value in walk_json(files[rel]):
            if isinstance(value, dict):
                kind = object_kind(rel, value)
                spots.extend((rel, path, k, kind) for k in KNOWN_MEMBERS.get(kind, ()) if k in value)
    if not spots:
        return None
    rel, path, key, kind = rng.choice(spots)
    obj = at(files, rel, path)
    new = typo(key, rng)
    if new in KNOWN_MEMBERS[kind] or new in obj:
        return None
    obj[new] = obj.pop(key)
    return "member %r of a %s in %s written %r" % (key, kind, rel, new)


NAME_KEYS = {"partition", "layout", "template", "flash"}


def t_name(files, meant, rng):
    names = all_names(files)
    spots = places(files, lambda k, v, o: isinstance(v, str) and len(v) > 1 and (
        k in NAME_KEYS or (k == "name" and ("command" in o or "path" in o or ("size" in o and "format" not in o))) or
        (k == "path" and "name" in o and "io" not in o)))
    spots += [(rel, path[:-1], path[-1]) for rel in json_files(files, "product")
              for path, v in walk_json(files[rel]) if len(path) >= 2 and path[-2] == "fota" and isinstance(v, str)]
    if not spots:
        return None
    rel, path, key = rng.choice(spots)
    obj = at(files, rel, path)
    new = typo(obj[key], rng)
    if new in names or new.lower() == obj[key].lower():
        return None  # a name that stands elsewhere, or one a case-blind file system would find
    old, obj[key] = obj[key], new
    return "%r written %r in %s" % (old, new, rel)


def t_format(files, meant, rng):
    spots = places(files, lambda k, v, o: k == "format" and v in ("part", "flash", "ubi", "raw", "ext4", "aptb", "finf",
                                                                   "fip", "lzma", "fuse", "rd"))
    if not spots:
        return None
    rel, path, key = rng.choice(spots)
    obj = at(files, rel, path)
    v = obj[key]
    choices = [v.upper(), v.capitalize()] + ([typo(v, rng)] if v in ("part", "flash") or obj.get("io") == "out" else [])
    new = rng.choice([c for c in choices if c != v] or [v.upper()])
    obj[key] = new
    return "format %r written %r in %s" % (v, new, rel)


def t_missing(files, meant, rng):
    spots = [rel for rel, v in files.items() if isinstance(v, bytes) and rel.startswith(("images/", "config/security/key/",
                                                                                          "reliabledata/"))]
    if not spots:
        return None
    rel = rng.choice(spots)
    del files[rel]
    del meant[rel]
    return "file %s missing" % rel


def t_twice(files, meant, rng):
    kind = rng.choice(["product", "flash", "partition", "template", "security"])
    rels = json_files(files, kind)
    if not rels:
        return None
    rel = rng.choice(rels)
    copy_ = copy.deepcopy(files[rel])
    same = rng.random() < 0.3
    if not same:
        copy_["version-bootrom" if kind == "product" else "pebSize" if kind == "flash" else "rootPkHash"
              if kind == "security" else "values" if kind == "template" else "partitions"] = \
            {"product": "Z9", "flash": "64KiB", "security": "other.bin", "template": {}, "partition": []}[kind]
        meant[NO_MEANING] = True
    new = rel[:-5] + rng.choice(["-old", ".bak", " copy", "~1"]) + ".json"
    files[new] = copy_
    meant[new] = copy.deepcopy(copy_)
    return "%s kept twice (%s)%s" % (rel, new, "" if not same else ", the same")


TYPED = [t_number_blank, t_number_fraction, t_number_stray, t_member, t_member, t_name, t_name, t_format, t_missing,
         t_twice]


# ---------------------------------------------------------------- one run

def run_one(job):
    n, seed, build, work = job
    rng = random.Random(seed)
    example = rng.choice(["minimal", "full"])
    files = load_example(example)
    product, variant = ("kv100", rng.choice(["debug", "release"])) if example == "minimal" else ("kv200", "")
    n_typed = rng.choice([0, 0, 1, 1, 2])
    what = [m(files, rng) for m in rng.sample(MUTATIONS, rng.choice([1, 1, 2, 3] + [0, 0] * (n_typed > 0)))]
    meant = copy.deepcopy(files)
    typed = [t for t in (t(files, meant, rng) for t in rng.sample(TYPED, n_typed)) if t]
    root = os.path.join(work, "run-%d" % n)
    shutil.rmtree(root, ignore_errors=True)
    cfg = os.path.join(root, "cfg")
    write_config(files, cfg)
    package = os.path.join(root, "out.zip")
    gen = subprocess.run([os.path.join(build, "examples", "release", "kelvo-release"), cfg, product, variant, package],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", timeout=300)
    result = {"n": n, "seed": seed, "example": example, "what": what + ["typed: " + t for t in typed], "root": root,
              "typed": bool(typed)}
    errors = [l for l in gen.stdout.splitlines() if l.startswith("error") or "failed" in l]
    if not os.path.exists(package):
        result["outcome"] = "refused"
        result["why"] = errors[0] if errors else "(no line)"
        return result
    result["outcome"] = "ok"
    if meant.get(NO_MEANING):
        result["findings"] = ["released a configuration that has no one meaning: " + "; ".join(typed)]
        return result
    try:
        r = Resolved(meant, cfg, product, variant)
    except (StopIteration, KeyError) as e:
        result["findings"] = ["the script cannot resolve the configuration: %r" % e]
        return result
    with zipfile.ZipFile(package) as zf:
        commands = json.loads(zf.read("download.json"))
        table = demo_devices.read_partition_table(zf.read("partition.bin"))
    ports, record = os.path.join(root, "ports"), os.path.join(root, "record")
    os.makedirs(ports)
    sim = subprocess.Popen([os.path.join(build, "tests", "sim", "kelvo-devsim"), "--ports-dir", ports, "--record",
                            record, "--count", "1", "--location", "mut", "--line-rate", "0", "--sparse-record",
                            "--exit-when-done", "--quiet"] + demo_devices.simulator_options(commands, table),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not [x for x in os.listdir(ports) if x.endswith(".json")]:
            if sim.poll() is not None or time.monotonic() > deadline:
                result["findings"] = ["the simulator did not start"]
                return result
            time.sleep(0.05)
        session = station.program_devices(os.path.join(build, "download", "download"), package, 1, timeout=120,
                                          env=dict(os.environ, KELVO_VIRTUAL_PORTS=ports), out=io.StringIO(),
                                          log_path=os.path.join(root, "engine.log"))
    finally:
        demo_devices.stop_simulator(sim)
    rows = session.devices.rows()
    final = rows[-1]["final"] if rows else None
    if final != "SUCCEEDED":
        result["findings"] = ["the device ended %s: %s" % (final, rows[-1].get("reason") if rows else "no device")]
        return result
    try:
        result["findings"] = Oracle(r, package, Device(record)).check()
    except (OSError, KeyError, TypeError, ValueError) as e:
        result["findings"] = ["the package cannot be what the configuration says: %r" % e]
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--keep", default="", help="directory for the runs' files, kept (default: a temporary one)")
    a = ap.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix="kelvo_mutations_")
    os.makedirs(work, exist_ok=True)
    jobs = [(n, a.seed * 100003 + n, os.path.abspath(a.build), work) for n in range(a.runs)]
    results, started = [], time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(a.jobs) as pool:
        for res in pool.map(run_one, jobs):
            results.append(res)
            tag = "REFUSED" if res["outcome"] == "refused" else ("WRONG" if res.get("findings") else "OK, verified")
            detail = res.get("why", "") if res["outcome"] == "refused" else "; ".join(res.get("findings", []))
            print("%4d %-8s %-13s %s%s" % (res["n"], res["example"], tag, " | ".join(res["what"]),
                                           ("  -> " + detail) if detail else ""), flush=True)
            if not a.keep and not res.get("findings"):
                shutil.rmtree(res["root"], ignore_errors=True)
    ok = [r for r in results if r["outcome"] == "ok"]
    wrong = [r for r in ok if r.get("findings")]
    refused = len(results) - len(ok)
    typed = [r for r in results if r["typed"]]
    print("\n%d of them mistyped: %d refused, %d released, %d of those wrong" % (
        len(typed), sum(1 for r in typed if r["outcome"] == "refused"), sum(1 for r in typed if r["outcome"] == "ok"),
        sum(1 for r in typed if r["outcome"] == "ok" and r.get("findings"))))
    print("\n%d configurations in %.0f s: %d refused (%d by the package check), %d released and programmed into a "
          "simulated device, %d of them verified against the configuration, %d wrong"
          % (len(results), time.monotonic() - started, refused,
             sum(1 for r in results if r["outcome"] == "refused" and "package check" in r["why"]), len(ok),
             len(ok) - len(wrong), len(wrong)))
    for r in wrong:
        print("WRONG run %d (%s, seed %d): %s\n    %s\n    files in %s" % (r["n"], r["example"], r["seed"],
                                                                        " | ".join(r["what"]),
                                                                        "\n    ".join(r["findings"]), r["root"]))
    if not a.keep and not wrong:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
