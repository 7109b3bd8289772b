"""The Python side of the component benchmark.

    reference.py make ARCHIVE FILES MEGABYTES   writes the plugin archive (one top folder)
    reference.py extract ARCHIVE RUNS           zipfile.extractall into fresh folders; median ms
    reference.py status ENGINE RUNS             the same status scan as the backend; median ms
"""
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import zipfile


def make(archive, files, megabytes):
    rng = random.Random(7)
    size = megabytes * 1024 * 1024 // files
    # Half random, half repeated: deflate has work to do and the archive stays smaller.
    block = bytes(rng.getrandbits(8) for _ in range(size // 2))
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("Plugin-main/__init__.py", "NODE_CLASS_MAPPINGS = {}\n")
        for i in range(files - 1):
            z.writestr(f"Plugin-main/pkg{i % 50}/f{i}.bin", block[i % 64:] + b"\0" * (size - len(block) + i % 64))


def extract(archive, runs):
    times = []
    for _ in range(runs):
        out = tempfile.mkdtemp(prefix="quorvel-ref-")
        t0 = time.perf_counter()
        with zipfile.ZipFile(archive) as z:
            z.extractall(out)
        times.append((time.perf_counter() - t0) * 1000)
        shutil.rmtree(out)
    return statistics.median(times)


def norm(name):
    out, run = [], False
    for c in name:
        if c in "-_.":
            if not run:
                out.append("-")
            run = True
        else:
            run = False
            out.append(c.lower())
    return "".join(out)


def status(engine):
    manifest = json.load(open(os.path.join(engine, "manifest.json")))
    site = None
    for d in os.listdir(os.path.join(engine, "venv", "lib")):
        if d.startswith("python3"):
            site = os.path.join(engine, "venv", "lib", d, "site-packages")
    packages = {}
    for entry in os.listdir(site):
        if not entry.endswith(".dist-info"):
            continue
        try:
            with open(os.path.join(site, entry, "METADATA"), encoding="utf-8", errors="replace") as f:
                head = f.read(4096)
        except OSError:
            continue
        name = version = None
        for line in head.splitlines():
            if name is None and line.startswith("Name:"):
                name = line[5:].strip()
            if version is None and line.startswith("Version:"):
                version = line[8:].strip()
        if name and version:
            packages[norm(name)] = version
    items = []
    for c in manifest["components"]:
        if c.get("kind") == "python_package":
            items.append(packages.get(norm(c["target"])))
            continue
        path = os.path.join(engine, "custom_nodes", c["target"])
        if not os.path.exists(path):
            items.append("missing")
            continue
        if os.path.isdir(path) and not all(os.path.exists(os.path.join(path, v)) for v in c.get("verify_paths", [])):
            items.append("missing")
            continue
        try:
            marker = json.load(open(os.path.join(path, ".quorvel-component.json")))
            items.append(marker.get("version"))
        except (OSError, ValueError):
            items.append("installed")
    return items


def main():
    mode = sys.argv[1]
    if mode == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "extract":
        print(f"{extract(sys.argv[2], int(sys.argv[3])):.3f}")
    elif mode == "status":
        runs = int(sys.argv[3])
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            status(sys.argv[2])
            times.append((time.perf_counter() - t0) * 1000)
        print(f"{statistics.median(times):.3f}")


main()
