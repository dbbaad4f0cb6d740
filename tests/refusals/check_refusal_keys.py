#!/usr/bin/env python3
"""Finds the refusals a page can show that carry no catalog key.

Over the folders of the modules that change files, every call
`AppError::<kind>(` of a text kind whose text is a string literal or
`fmt::format("…` is a refusal literal. One is accepted when
  (a) the same statement carries `.keyed(` (presented under a key with its
      arguments), or
  (b) the literal is exactly the zh-CN text of a catalog entry whose
      `legacy` key is the kind's generic key (re-keyed by its text), or
  (c) the call's line or the line before carries `// fault: <why>`: only a
      program fault reaches it, never a user's action.
Any other is printed as file:line and the literal, and the check fails:
such a text reaches the window as a bare zh-CN sentence in every language.

Usage: check_refusal_keys.py <repository-root>   (exit 1, one line per fault)
       check_refusal_keys.py --self-test         (the scanner on inline samples)
"""
import json
import os
import re
import sys

# The folders scanned, from the repository root. Add a module's folder here
# once its refusals are keyed.
FOLDERS = [
    "src/files/transaction",
    "src/files/transaction_install_history",
    "src/files/trash",
    "src/files/snapshot",
    "src/files/transaction_archive",
    "src/platform/safe_fs",
    "src/ipc/commands",
    "src/mods/imports",
    "src/mods/install",
    "src/mods/install_library",
    "src/mods/install_planning",
    "src/mods/install_replacement",
    "src/mods/install_dependencies",
    "src/mods/install_inspection",
    "src/mods/install_file_evidence",
    "src/mods/mod_library",
    "src/mods/library_intent",
    "src/mods/download",
    "src/mods/download_manager",
    "src/mods/download_tasks",
    "src/mods/artifacts",
]

# Modules' own one-line makers of a text kind (`install::invalid("…")`,
# `download::denied("…")`, `replacement::conflict("…")`), called qualified or,
# inside their module, bare: each raises a refusal as AppError's own does.
WRAPPERS = {"install": ("invalid",), "download": ("denied", "invalid"), "replacement": ("conflict",)}

# The text kinds and the generic key each is re-keyed from.
GENERIC = {
    "conflict": "error.conflict",
    "denied": "error.denied",
    "not_found": "error.not_found",
    "invalid": "error.invalid",
    "other": "error.raw",
    "unsupported": "error.unsupported",
    "path_escape": "error.path_escape",
    "unsafe_archive": "error.unsafe_archive",
}

FAULT_MARK = re.compile(r"//\s*fault:\s*\S")
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*(?:::)?(?:tvl::)?(?:error::)?AppError\s*;")
CLOSE = {")": "(", "]": "[", "}": "{"}


def mask(text):
    """The text with comments blanked and the contents of string and char
    literals blanked (quotes kept), offsets and line breaks unchanged."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            end = text.find(")" + delim + '"', open_paren)
            end = n if end < 0 else end + len(delim) + 2
            for k in range(open_paren, end - 1):
                if out[k] != "\n":
                    out[k] = " "
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = " "
            i = j + 1
        else:
            i += 1
    return "".join(out)


def decode_literals(src):
    """The value of a run of adjacent string literals starting at src[0]
    (a C++ '"' or 'R"'), or None when src does not start with one."""
    value, i, seen = "", 0, False
    while True:
        while i < len(src) and src[i].isspace():
            i += 1
        if src.startswith('R"', i):
            open_paren = src.find("(", i + 2)
            delim = src[i + 2:open_paren]
            end = src.find(")" + delim + '"', open_paren)
            value += src[open_paren + 1:end]
            i = end + len(delim) + 2
        elif src.startswith('"', i):
            j = i + 1
            raw = []
            while src[j] != '"':
                if src[j] == "\\":
                    raw.append(src[j:j + 2])
                    j += 2
                else:
                    raw.append(src[j])
                    j += 1
            part = "".join(raw)
            simple = {"\\n": "\n", "\\t": "\t", '\\"': '"', "\\\\": "\\", "\\'": "'"}
            value += re.sub(r"\\.", lambda m: simple.get(m.group(0), m.group(0)), part)
            i = j + 1
        else:
            return value if seen else None
        seen = True


def statement_end(code, start):
    """The offset where the statement holding the call at `start` ends: its
    ';' or the bracket that closes around it."""
    depth = 0
    for i in range(start, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return i
        elif c == ";" and depth == 0:
            return i
        elif c == "," and depth == 0:
            return i
    return len(code)


def refusal_texts(catalog):
    """(generic key, zh-CN text) of every entry re-keyed by its text."""
    return {(entry["legacy"], entry["zh-CN"]) for entry in catalog.values() if "legacy" in entry}


def scan(rel, text, rekeyed):
    """The faults of one file's text: "file:line: <kind>(<literal>)"."""
    code = mask(text)
    names = ["AppError"] + ALIAS.findall(code)
    call = re.compile(r"\b(?:" + "|".join(map(re.escape, names)) + r")::(" + "|".join(GENERIC) + r")\s*\(")
    wrapped = sorted({kind for kinds in WRAPPERS.values() for kind in kinds})
    qualified = "|".join(map(re.escape, WRAPPERS))
    # Qualified by a wrapper's namespace, or bare (not a member, not another
    # class's static): the module's own maker.
    wrapper = re.compile(r"(?:\b(?:" + qualified + r")::|(?<![\w:.>]))(" + "|".join(wrapped) + r")\s*\(")
    lines = text.split("\n")
    faults = []
    found = sorted(list(call.finditer(code)) + list(wrapper.finditer(code)), key=lambda m: m.start())
    for m in found:
        arg_at = m.end()
        while arg_at < len(code) and code[arg_at].isspace():
            arg_at += 1
        arg = text[arg_at:]
        formatted = re.match(r"fmt::format\s*\(\s*", arg)
        literal = decode_literals(arg[formatted.end():] if formatted else arg)
        if literal is None:
            continue
        end = statement_end(code, m.start())
        if ".keyed(" in re.sub(r"\s+", "", code[m.start():end]):
            continue
        if not formatted and (GENERIC[m.group(1)], literal) in rekeyed:
            continue
        lineno = code.count("\n", 0, m.start()) + 1
        if FAULT_MARK.search(lines[lineno - 1]) or (lineno > 1 and FAULT_MARK.search(lines[lineno - 2])):
            continue
        shown = literal.replace("\n", "\\n")
        faults.append(f"{rel}:{lineno}: {m.group(1)}(\"{shown}\") has no key")
    return faults


def check(root):
    with open(os.path.join(root, "src/base/error/catalog.json"), encoding="utf-8") as f:
        rekeyed = refusal_texts(json.load(f))
    faults = []
    for folder in FOLDERS:
        base = os.path.join(root, folder)
        if not os.path.isdir(base):
            faults.append(f"{folder}: no such folder")
            continue
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8") as f:
                    faults += scan(rel, f.read(), rekeyed)
    return faults


SAMPLE = r'''
using E = error::AppError;
Result<void> f(const fs::path& p) {
  if (a) return fail(AppError::conflict(fmt::format("目标已存在: {}", p.string())));
  if (b) return fail(error::AppError::invalid("name must not be empty"));
  if (c) return fail(E::not_found("无此计划"));
  if (d) return fail(AppError::conflict("计划状态已变化，请刷新后重试"));
  if (e) return fail(AppError::invalid("计划状态已变化，请刷新后重试"));
  if (g) return fail(AppError::denied(fmt::format("不能写入 {}", p.string()))
                         .keyed("io.path_denied", {{"path", p.string()}}));
  // fault: the journal is written by this program only
  if (h) return fail(AppError::other("日志损坏"));
  if (i) return fail(AppError::other("状态无效"));  // fault: a state no path writes
  if (j) return fail(AppError::conflict(std::move(text)));
  // AppError::conflict("in a comment")
  const char* s = "AppError::conflict(\"in a string\")";
  if (k) return fail(install::invalid("路径无效"));
  if (l) return fail(denied(fmt::format("主机被拒绝: {}", host)));
  return fail(AppError::unsupported(R"(raw "text")"));
}
'''
SAMPLE_FAULTS = [
    'sample.cpp:4: conflict("目标已存在: {}") has no key',
    'sample.cpp:5: invalid("name must not be empty") has no key',
    'sample.cpp:6: not_found("无此计划") has no key',
    'sample.cpp:8: invalid("计划状态已变化，请刷新后重试") has no key',
    'sample.cpp:17: invalid("路径无效") has no key',
    'sample.cpp:18: denied("主机被拒绝: {}") has no key',
    'sample.cpp:19: unsupported("raw "text"") has no key',
]


def self_test():
    """The scanner finds the unkeyed literals of a sample and accepts the
    keyed, the re-keyed and the marked ones."""
    rekeyed = {("error.conflict", "计划状态已变化，请刷新后重试")}
    faults = scan("sample.cpp", SAMPLE, rekeyed)
    if faults != SAMPLE_FAULTS:
        print("the scanner found:\n  " + "\n  ".join(faults) + "\nexpected:\n  " + "\n  ".join(SAMPLE_FAULTS))
        return 1
    print("self-test passed")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    found = check(sys.argv[1])
    for fault in found:
        print(fault)
    if found:
        print(f"{len(found)} refusal(s) without a key: key each with .keyed(\"<key>\", {{…}}) and a catalog "
              "entry in the ten languages, or mark one only a program fault reaches with // fault: <why>")
    sys.exit(1 if found else 0)
