#!/usr/bin/env python3
"""Checks that ARCHITECTURE.md and the source tree agree: every module folder
src/<layer>/<module>/ is named by a link to it, and every link into the tree
points at something that exists.

Usage: check_architecture.py <repository-root>   (exit 1 and one line per fault)
"""
import os
import re
import sys

# Run from the source tree: leave no bytecode cache beside the scripts.
sys.dont_write_bytecode = True
from check_layers import run  # noqa: E402

LINK = re.compile(r"\]\(((?:src|cmake|tests)/[^)#\s]*)\)")
MODULE = re.compile(r"^src/([^/]+)/([^/]+)/$")


def check(root):
    doc_path = os.path.join(root, "ARCHITECTURE.md")
    if not os.path.isfile(doc_path):
        return ["ARCHITECTURE.md: missing"]
    with open(doc_path, encoding="utf-8") as f:
        links = LINK.findall(f.read())
    faults = []
    named = set()
    for target in sorted(set(links)):
        if not os.path.exists(os.path.join(root, target)):
            faults.append(f"ARCHITECTURE.md links to {target}, which does not exist")
        m = MODULE.match(target)
        if m:
            named.add(f"src/{m.group(1)}/{m.group(2)}")
    src = os.path.join(root, "src")
    for layer in sorted(os.listdir(src)):
        layer_dir = os.path.join(src, layer)
        if not os.path.isdir(layer_dir):
            continue
        for module in sorted(os.listdir(layer_dir)):
            folder = f"src/{layer}/{module}"
            if os.path.isdir(os.path.join(root, folder)) and folder not in named:
                faults.append(f"{folder}: a module folder without an entry in ARCHITECTURE.md")
    return faults


if __name__ == "__main__":
    sys.exit(run(check, __doc__))
