#!/usr/bin/env python3
"""Checks that every quoted include under a source tree points to its own
layer or one below it, and that only the shell includes GTK or WebKit.

Usage: check_layers.py <src-dir>   (exit 1 and one line per fault)
"""
import os
import re
import sys

# From the ground up; the same list as the build's.
LAYERS = ["base", "platform", "store", "files", "games", "mods", "diagnostics",
          "agent", "mcp", "publishing", "ipc", "shell"]
RANK = {name: i for i, name in enumerate(LAYERS)}
QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLED = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
WINDOW_LIBS = ("gtk/", "gdk/", "webkit2/", "webkit/", "JavaScriptCore/", "jsc/")


def check(src):
    faults = []
    for top in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, top)):
            faults.append(f"{top}: only layer folders belong in {src}")
            continue
        if top not in RANK:
            faults.append(f"{top}: not a layer ({', '.join(LAYERS)})")
            continue
        for dirpath, _, files in os.walk(os.path.join(src, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".hpp", ".inc")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, src)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = QUOTED.match(line)
                        if m:
                            target = m.group(1).split("/")[0]
                            if target in RANK and RANK[target] > RANK[top]:
                                faults.append(f"{rel}:{lineno}: layer {top} includes \"{m.group(1)}\" "
                                              f"of layer {target}, which stands above it")
                            continue
                        m = ANGLED.match(line)
                        if m and top != "shell" and m.group(1).startswith(WINDOW_LIBS):
                            faults.append(f"{rel}:{lineno}: only the shell includes the window "
                                          f"libraries (<{m.group(1)}>)")
    return faults


def run(check_tree, usage):
    """The command line of a tree check: one argument, one line per fault,
    exit 1 when there is any (2 for a wrong call)."""
    if len(sys.argv) != 2:
        print(usage.strip(), file=sys.stderr)
        return 2
    faults = check_tree(sys.argv[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(run(check, __doc__))
