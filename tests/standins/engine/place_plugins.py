#!/usr/bin/env python3
"""Gives a stand-in engine folder the plugins a component manifest lists, as empty
placeholders (the stand-in engine loads no plugins), so that the workbench's generation
preflight finds them installed.

    place_plugins.py MANIFEST ENGINE_DIR
"""
import json
import os
import sys

manifest_file, engine = sys.argv[1], sys.argv[2]
try:
    with open(manifest_file, encoding="utf-8") as f:
        manifest = json.load(f)
except OSError:
    sys.exit(0)
nodes = os.path.join(engine, "custom_nodes")
os.makedirs(nodes, exist_ok=True)
for entry in manifest.get("components", []):
    target = entry.get("target", "")
    if entry.get("kind", "custom_node") != "custom_node" or not target or "/" in target or ".." in target:
        continue
    path = os.path.join(nodes, target)
    if target.endswith(".py"):
        with open(path, "w", encoding="utf-8") as f:
            f.write("NODE_CLASS_MAPPINGS = {}\n")
        continue
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "__init__.py"), "w", encoding="utf-8") as f:
        f.write("NODE_CLASS_MAPPINGS = {}\n")
    for rel in entry.get("verify_paths", []):
        if rel != "__init__.py" and ".." not in rel:
            os.makedirs(os.path.join(path, rel), exist_ok=True)
