#!/usr/bin/env python3
"""docs/release-config.md quotes the line each configuration mistake gives:
every mistake below is made on a copy of an example configuration, the
release is generated with kelvo-release, and its first error line must stand
in the document as it is printed; every error line the document quotes must
be printed by one of these mistakes (so a changed line fails here, not in a
firmware team's hands).

Usage: release_doc.py BUILD_DIR SOURCE_DIR
"""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
RELEASE = os.path.join(build, "examples", "release", "kelvo-release")
DOC = os.path.join(source, "docs", "release-config.md")


def load(path):
    with open(path) as f:
        return json.loads(re.sub(r"^\s*//.*$", "", f.read(), flags=re.M))


def edit(kind, name, change):
    """A mistake: `change` applied to config/KIND/NAME.json."""
    def mutate(root):
        path = os.path.join(root, "config", kind, name + ".json")
        value = load(path)
        change(value)
        with open(path, "w") as f:
            json.dump(value, f, indent=1)
    return mutate


def text_edit(kind, name, old, new):
    def mutate(root):
        path = os.path.join(root, "config", kind, name + ".json")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace(old, new) if old else text + new)
    return mutate


def bytes_edit(kind, name, old, new):
    def mutate(root):
        path = os.path.join(root, "config", kind, name + ".json")
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data.replace(old, new))
    return mutate


def remove(*parts):
    return lambda root: os.unlink(os.path.join(root, *parts))


def write(data, *parts):
    def mutate(root):
        with open(os.path.join(root, *parts), "wb") as f:
            f.write(data)
    return mutate


def copy_as(kind, name, new, change):
    """A second file of a kind: config/KIND/NAME.json copied to NEW.json, changed."""
    def mutate(root):
        value = load(os.path.join(root, "config", kind, name + ".json"))
        change(value)
        with open(os.path.join(root, "config", kind, new + ".json"), "w") as f:
            json.dump(value, f, indent=1)
    return mutate


def both(*mutations):
    def mutate(root):
        for m in mutations:
            m(root)
    return mutate


def rename(data_from, data_to):
    return lambda root: os.rename(os.path.join(root.encode(), data_from), os.path.join(root.encode(), data_to))


def nodes(layout):
    return layout["partitions"][0]["partitions"]


def image(template, name):
    return next(i for i in template["images"] if i["name"] == name)


def flash_command(template, name):
    return next(c for c in template["commands"] if c["command"] == "flash" and c.get("name") == name)


def both(*mutates):
    """One mistake made in several files."""
    def mutate(root):
        for m in mutates:
            m(root)
    return mutate


flash = lambda change: edit("flash", "nand-2gbit", change)
layout = lambda change: edit("partition", "nand-basic", change)
product = lambda change: edit("product", "kv100", change)
template = lambda change: edit("template", "nand-basic", change)
full_template = lambda change: edit("template", "nand-full", change)
full_keys = lambda change: edit("security", "ecdsa", change)
full_layout = lambda change: edit("partition", "nand-full", change)
full_flash = lambda change: edit("flash", "nand-1gbit", change)
row = lambda name, **more: dict(name=name, format="raw", **more)

M, F = ("minimal", "kv100", "release"), ("full", "kv200", "")
CASES = [
    (M, text_edit("flash", "nand-2gbit", "", "\n}\n")),
    (M, text_edit("product", "kv100", '"layout" : "nand-basic",', '"layout" : "nand-basic", "layout" : "x",')),
    (M, lambda root: shutil.rmtree(root)),
    (M, product(lambda v: v["flashes"][0].update(flash="nand-4gbit"))),
    (M, flash(lambda v: v.update(devices=[]))),
    (M, flash(lambda v: v["devices"][1].update(vendorId="0x1EF0x1EF"))),
    (M, flash(lambda v: v.update(erasedValue="FF"))),
    (M, flash(lambda v: v.update(pebSize="-128KiB"))),
    (M, flash(lambda v: v.update(pebSize="8GiB"))),
    (M, flash(lambda v: v.update(flashSize="17179869184GiB"))),
    (M, flash(lambda v: v.pop("flashSize"))),
    (M, layout(lambda v: v["partitions"][0].update(format="part"))),
    (M, layout(lambda v: v["partitions"][0].update(name="nand1"))),
    (M, layout(lambda v: nodes(v).insert(3, dict(name="nor0", format="flash", size="128KiB")))),
    (M, layout(lambda v: v["partitions"][0].update(partitions={"boot": 1}))),
    (M, layout(lambda v: nodes(v)[2].update(size="-1"))),
    (M, layout(lambda v: nodes(v)[2].update(size="300MiB"))),
    (M, layout(lambda v: nodes(v).insert(3, row("spare")))),
    (M, layout(lambda v: nodes(v)[2].update(size="-5"))),
    (M, layout(lambda v: nodes(v).insert(3, row("boot", size="128KiB")))),
    (M, layout(lambda v: nodes(v).insert(3, row("b" * 33, size="128KiB")))),
    (M, layout(lambda v: nodes(v).insert(3, row("all", size="128KiB")))),
    (M, layout(lambda v: nodes(v).__setitem__(slice(3, 3), [row("p%d" % i, size="128KiB") for i in range(28)]))),
    (M, product(lambda v: v["variants"][0].update(partitions=[{"name": "nand0", "vstart": "0x100000000"}]))),
    (("minimal", "kv101", "release"), lambda root: None),
    (M, product(lambda v: v.update(template="nand-full"))),
    (M, product(lambda v: v.update(flashes=[]))),
    (M, product(lambda v: v["flashes"].append(dict(v["flashes"][0])))),
    (M, product(lambda v: v.update(layout="nand-big"))),
    (M, product(lambda v: v["variants"][0].update(layout="nand-big"))),
    (("minimal", "kv100", "debug"), product(lambda v: v["variants"][1]["images"][0].update(path="../../boot.img"))),
    (M, product(lambda v: v.update(keyAlg="ecdsa"))),
    (M, template(lambda v: flash_command(v, "boot").update(name="kernel"))),
    (M, template(lambda v: image(v, "partition").update(io="in"))),
    (M, template(lambda v: image(v, "partition").update(image="ptable.bin"))),
    (M, template(lambda v: image(v, "finf").update(format="finfo"))),
    (M, template(lambda v: image(v, "boot").update(io="input"))),
    (M, remove("images", "data.img")),
    (M, template(lambda v: image(v, "boot").update(path="/tmp/boot.img"))),
    (M, template(lambda v: image(v, "boot").update(image="../boot.img"))),
    (M, template(lambda v: image(v, "data").update(io="out", format="lzma", lzma={"image": "data"}))),
    (M, template(lambda v: image(v, "data").update(image="boot.img", path="data.img"))),
    (M, template(lambda v: flash_command(v, "boot").update(partition="kernel"))),
    (M, template(lambda v: next(c for c in v["commands"] if c["command"] == "erase").update(partition="spare"))),
    (M, template(lambda v: flash_command(v, "data").update(partition="nand0"))),
    (M, layout(lambda v: nodes(v)[2].update(size="4KiB"))),
    (M, template(lambda v: v["commands"].insert(8, dict(command="upload", type="image", name="data", group="2")))),
    (F, full_template(lambda v: image(v, "rd").update(use="line"))),
    (F, remove("reliabledata", "bench", "mep.bin")),
    (F, full_template(lambda v: image(v, "fip")["fip"]["images"][0].update(id="BL2_IMAGE"))),
    (F, full_template(lambda v: image(v, "fip")["fip"]["images"][1].update(id="BL2_IMAGE_ID"))),
    (F, full_template(lambda v: image(v, "rootfs")["ubi"][0].update(volume=""))),
    (M, edit("security", "rsa", lambda v: v.pop("keys"))),
    (F, full_keys(lambda v: v["keys"][1].update(option="--trusted-key"))),
    (F, full_keys(lambda v: v["keys"][2].update(option="--rot-key"))),
    (F, full_keys(lambda v: v["keys"].pop(0))),
    (F, remove("config", "security", "key", "trusted_world_key.pem")),
    (F, full_keys(lambda v: v["keys"][1].update(param="../trusted_world_key.pem"))),
    (F, write(b"\x01" * 32, "config", "security", "key", "rotpk_hash.bin")),
    (F, write(b"\x01" * 20, "config", "security", "key", "rotpk_hash.bin")),
    # The package check.
    (F, full_template(lambda v: next(c for c in v["commands"] if c["command"] == "fuse").update(name="bl33"))),
    (M, template(lambda v: v["commands"].insert(6, dict(command="erase", partition="boot", group="2")))),
    (M, layout(lambda v: nodes(v)[1].update(size="100KiB"))),
    (M, template(lambda v: v["commands"].insert(6, dict(command="reboot", group="2")))),
    (M, template(lambda v: next(c for c in v["commands"] if c["command"] == "partition").update(name="finf"))),
    (M, write(b"", "images", "boot.img")),
    # Images and names a device or a host cannot take as they stand.
    (F, full_layout(lambda v: nodes(v)[4]["partitions"][1].update(format="raw"))),
    (M, layout(lambda v: nodes(v).insert(3, row("a/b", size="128KiB")))),
    (M, layout(lambda v: nodes(v)[2].update(format="raw/x"))),
    (M, template(lambda v: image(v, "boot").update(image="a\\b.img", path="boot.img"))),
    (F, both(full_flash(lambda v: v.pop("erasedValue")),
             full_template(lambda v: (v["images"].remove(image(v, "finf")),
                                      v["commands"].remove(flash_command(v, "finf")))))),
    (M, both(flash(lambda v: v.update(type="nor", pebSize="64KiB")),
             layout(lambda v: (nodes(v)[0].update(size="4KiB"), nodes(v)[1].update(size="4KiB"))))),
    # Read as written: numbers whole, names that reach what they name.
    (M, layout(lambda v: nodes(v)[2].update(size="1 MiB"))),
    (M, flash(lambda v: v.update(pebSize="96KiB"))),
    (M, copy_as("product", "kv100", "kv100-old", lambda v: v.update(version="0.9"))),
    (M, product(lambda v: v.update(flahses=v.pop("flashes")))),
    (("minimal", "kv100", "debug"), product(lambda v: v["variants"][1]["images"][0].update(path="boot-dbg.img"))),
    (("minimal", "kv100", "debug"), product(lambda v: v["variants"][1]["images"][0].update(name="bot"))),
    (M, product(lambda v: v["variants"][0].update(partitions=[{"name": "bot", "size": "1MiB"}]))),
    (M, product(lambda v: v.update(fota=["bot"]))),
    (F, edit("flash", "nand-1gbit", lambda v: v.pop("erasedValue"))),
    (M, template(lambda v: flash_command(v, "boot").update(type="img"))),
    (M, template(lambda v: flash_command(v, "boot").update(group="2a"))),
    (M, both(bytes_edit("template", "nand-basic", b'"boot.img"', b'"boot-\xff.img"'),
             rename(b"images/boot.img", b"images/boot-\xff.img"))),
    (F, both(full_keys(lambda v: v.update(keyAlg="rsa")), edit("product", "kv200", lambda v: v.update(keyAlg="rsa")))),
    (M, layout(lambda v: nodes(v)[2].update(sise=nodes(v)[2].pop("size")))),
    (M, layout(lambda v: nodes(v)[2].update(format="Raw"))),
    (F, edit("partition", "nand-full", lambda v: nodes(v)[4].update(format="prat"))),
    (M, template(lambda v: v["commands"][1].update(name="wieght"))),
    (M, template(lambda v: image(v, "boot").update(pth="boot.img"))),
]


def error_lines(case):
    """The refusal lines the engine prints for one mistake, the configuration
    directory written <config>."""
    (base, product_name, variant), mutate = case
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "config-dir")
        shutil.copytree(os.path.join(source, "examples", base), root)
        mutate(root)
        run = subprocess.run([RELEASE, root, product_name, variant, os.path.join(tmp, "out.zip")], cwd=tmp,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
        lines = [line.replace(root, "<config>") for line in run.stdout.splitlines()]
        refused = [line for line in lines if line.startswith(("error: ", "reading config file"))]
        return run.returncode, refused, run.stdout


def main():
    with open(DOC) as f:
        doc = f.read()
    quoted = set(re.findall(r"`((?:error: |reading config file)[^`]*)`", doc))
    failures, printed = [], set()
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for case, (rc, refused, out) in zip(CASES, pool.map(error_lines, CASES)):
            printed.update(refused)
            if rc == 0 or not refused:
                failures.append("mistake %d was not refused (rc %d):\n%s" % (CASES.index(case), rc, out))
            elif refused[0] not in quoted:
                failures.append("the document does not quote the line of mistake %d:\n  %s" % (CASES.index(case),
                                                                                              refused[0]))
    for line in sorted(quoted - printed):
        failures.append("the document quotes a line no mistake prints:\n  %s" % line)
    for f in failures:
        print(f)
    print("%d mistakes, %d lines quoted" % (len(CASES), len(quoted)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
