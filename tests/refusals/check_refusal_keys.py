#!/usr/bin/env python3
"""Finds the refusals a page can show that carry no catalog key.

Over every .cpp and .h under src/, each call `AppError::<kind>(` of a text
kind, or of a module's own one-line maker of one (found by its body: a
function or lambda that returns `AppError::<kind>(<its string parameter>)`),
whose argument holds a string literal is a refusal literal. The literal may
be written in the call (`"…"`, `fmt::format("…", …)`, `std::string("…")`,
`std::string{"…"}`, `"…" + name`) or held in a variable the call passes
(`std::string text = "…"; … AppError::conflict(text)`). One is accepted when
  (a) its own branch of the expression carries `.keyed(` (presented under a
      key with its arguments; in `c ? A.keyed(…) : B` only A is), or
  (b) the literal alone is exactly the zh-CN text of a catalog entry whose
      `legacy` key is the kind's generic key (re-keyed by its text), or
  (c) the call's line or the line before carries `// fault: <why>`: only a
      program fault reaches it, never a user's action.
Besides, every key written in `.keyed("…"` must be a refusal's own entry of
src/base/error/catalog.json (not a generic key such as error.conflict, not a
text of texts.json), and every key written in `NativeMessage::make("…"` an
entry of catalog.json or texts.json: the core aborts on a key it lacks.
Any other is printed as file:line, and the check fails: such a text reaches
the window as a bare zh-CN sentence in every language.

Usage: check_refusal_keys.py <repository-root>   (exit 1, one line per fault)
       check_refusal_keys.py --self-test         (the scanner on inline samples)
"""
import json
import os
import re
import sys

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


def literal_run(src, i=0):
    """(value, end) of the run of adjacent string literals at src[i] (a C++
    '"' or 'R"'), or None when none starts there."""
    value, seen = "", False
    while True:
        j = i
        while j < len(src) and src[j].isspace():
            j += 1
        if src.startswith('R"', j):
            open_paren = src.find("(", j + 2)
            delim = src[j + 2:open_paren]
            end = src.find(")" + delim + '"', open_paren)
            value += src[open_paren + 1:end]
            i = end + len(delim) + 2
        elif src.startswith('"', j):
            k = j + 1
            raw = []
            while k < len(src) and src[k] != '"':
                step = 2 if src[k] == "\\" else 1
                raw.append(src[k:k + step])
                k += step
            simple = {"\\n": "\n", "\\t": "\t", '\\"': '"', "\\\\": "\\", "\\'": "'"}
            value += re.sub(r"\\.", lambda m: simple.get(m.group(0), m.group(0)), "".join(raw))
            i = k + 1
        else:
            return (value, i) if seen else None
        seen = True


def decode_literals(src):
    """The value of a run of adjacent string literals starting at src[0]."""
    run = literal_run(src)
    return run[0] if run else None


def closing(code, start):
    """The offset of the bracket that closes the one opened just before `start`."""
    depth = 0
    for i in range(start, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
    return len(code)


def branch_end(code, start):
    """Where the expression holding the call at `start` ends: its ';' or ',',
    the bracket that closes around it, or the '?' or ':' of a conditional
    it is one branch of."""
    depth = 0
    for i in range(start, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return i
        elif depth == 0 and (c in ";,?" or (c == ":" and code[i - 1] != ":" and code[i + 1:i + 2] != ":")):
            return i
    return len(code)


# What a text passes through on its way into the call.
PASS = re.compile(r"(?:std::move|std::string_view|std::string|fmt::format|std::format)\s*[({]\s*")


def literal_in(code, text, at, end):
    """(value, formatted, alone) of the first string literal of the
    expression text[at:end] once the wrappers a text passes through are
    peeled off, or None when it holds none. `alone` when the expression is
    that literal and nothing else."""
    formatted = False
    while True:
        while at < end and code[at].isspace():
            at += 1
        m = PASS.match(code, at, end)
        if not m:
            break
        formatted |= "format" in m.group(0)
        at = m.end()
    quote = code.find('"', at, end)
    if quote < 0:
        return None
    first = quote - 1 if quote > 0 and text[quote - 1] == "R" else quote
    value, after = literal_run(text, first)
    alone = first == at and not code[after:end].strip(" \t\n)}")
    return value, formatted, alone, first == at


DECLARED = r"(?:(?<=[\w>&*\]]\s)|(?<=[\w>&*]))"


def held_literal(code, text, name, before):
    """The literal a variable `name` is given by its last definition or
    assignment before offset `before`, in the same function or at file
    level, as literal_in answers, or None."""
    fn_start = code.rfind("\n}", 0, before) + 1
    assign = re.compile(r"(?<![\w.:>])" + re.escape(name) + r"\s*(?:\[\s*\]\s*)?(?:(=)(?!=)|(\{)|" + DECLARED + r"(\())")
    regions = [(fn_start, before, True), (0, fn_start, False)]
    for lo, hi, local in regions:
        found = None
        for m in assign.finditer(code, lo, hi):
            head = code[max(0, m.start() - 40):m.start()]
            if not local and not re.search(r"\b(?:constexpr|const|static|inline)\b[^;{}]*$", head):
                continue
            if m.group(3) and not re.search(r"[\w>&*]\s+$", head):
                continue
            rhs = m.end()
            rhs_end = branch_end(code, rhs) if m.group(1) else closing(code, rhs)
            # The literal the value starts with, or that a conditional gives.
            got = literal_in(code, text, rhs, rhs_end)
            if got and not got[3] and code[rhs_end:rhs_end + 1] == "?":
                got = literal_in(code, text, rhs_end + 1, branch_end(code, rhs_end + 1))
            if got and got[3]:
                found = got
        if found:
            return found
    return None


def conditional_keyed(code, end):
    """Whether the branch ending at `end` belongs to a conditional keyed as a
    whole: `(c ? A : B).keyed(…)`."""
    close = closing(code, end) if code[end:end + 1] in "?:" else end
    if code[close:close + 1] != ")" or not re.match(r"\s*\.\s*keyed\s*\(", code[close + 1:]):
        return False
    depth, i = 0, close - 1
    while i >= 0:
        c = code[i]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                break
            depth -= 1
        elif c == "?" and depth == 0:
            return True
        i -= 1
    return False


def error_keyed_later(code, start):
    """Whether the call at `start` initialises a variable (`auto e = … ;`)
    that the same function keys afterwards (`std::move(e).keyed(…)`)."""
    head = max(code.rfind(c, 0, start) for c in ";{}") + 1
    held = re.match(r"\s*(?:auto|(?:tvl::)?(?:error::)?AppError)\s+(\w+)\s*=", code[head:start])
    if not held:
        return False
    fn_end = code.find("\n}", start)
    fn_end = len(code) if fn_end < 0 else fn_end
    return re.search(r"\b" + held.group(1) + r"\s*\)?\s*\.\s*keyed\s*\(", code[start:fn_end]) is not None


def key_literals(code, text, at):
    """(offset, key) of each key the argument at `at` can name: the literal
    itself, or each literal branch of a conditional (not its condition)."""
    keys = []
    while True:
        end = branch_end(code, at)
        branch = code[at:end]
        if code[end:end + 1] != "?" and branch.strip().startswith('"'):
            quote = at + branch.index('"')
            run = literal_run(text, quote)
            if run and not code[run[1]:end].strip():
                keys.append((quote, run[0]))
        if code[end:end + 1] not in "?:":
            return keys
        at = end + 1


def refusal_texts(catalog):
    """(generic key, zh-CN text) of every entry re-keyed by its text."""
    return {(entry["legacy"], entry["zh-CN"]) for entry in catalog.values() if "legacy" in entry}


class Keys:
    """What the catalogs hold: the refusals' keys, the other texts' keys and
    the texts re-keyed by their zh-CN sentence."""

    def __init__(self, catalog, texts):
        self.errors = set(catalog)
        self.texts = set(texts)
        self.rekeyed = refusal_texts(catalog)


# A module's one-line maker of a text kind: a function or a lambda with one
# string parameter whose body returns AppError::<kind>(that parameter).
STRING_PARAM = r"\(\s*(?:const\s+)?(?:std::string_view|std::string|char\s*(?:const\s*)?\*)\s*(?:&&|&)?\s*(\w+)\s*\)"
MAKER_BODY = (r"\s*(?:noexcept\s*)?(?:->\s*[\w:<>]+\s*)?\{\s*return\s+(?:(?:fail|std::unexpected)\s*\(\s*)?"
              r"(?:[\w:]*::)?(\w+)::(" + "|".join(GENERIC) + r")\s*\(\s*(?:(?:std::move|std::string)\s*[({]\s*)?(\w+)"
              r"\s*[)}]?\s*\)\s*\)?\s*;\s*\}")
MAKER_FN = re.compile(r"(?<![\w:.>])(\w+)\s*" + STRING_PARAM + MAKER_BODY)
MAKER_LAMBDA = re.compile(r"\b(?:auto|const\s+auto)\s+(\w+)\s*=\s*\[[^\]]*\]\s*" + STRING_PARAM + MAKER_BODY)
NAMESPACE = re.compile(r"\bnamespace\s+([\w:]+)\s*\{")
INCLUDE = re.compile(r'#\s*include\s*"([^"]+)"')


class Maker:
    """A maker's name, its kind, the namespaces it is declared in, its
    folder, and for a lambda the file it is local to."""

    def __init__(self, name, kind, namespaces, home, lambda_in=None):
        self.name, self.kind, self.namespaces, self.home, self.lambda_in = name, kind, namespaces, home, lambda_in


def find_makers(rel, text):
    """The one-line makers of a text kind defined in one file."""
    code = mask(text)
    names = {"AppError"} | set(ALIAS.findall(code))
    makers = []
    for pattern, is_lambda in ((MAKER_FN, False), (MAKER_LAMBDA, True)):
        for m in pattern.finditer(code):
            name, param, cls, kind, passed = m.groups()
            if cls not in names or passed != param:
                continue
            spaces = {part for n in NAMESPACE.finditer(code, 0, m.start()) for part in n.group(1).split("::")}
            makers.append(Maker(name, kind, spaces, os.path.dirname(rel), rel if is_lambda else None))
    return makers


def makers_for(rel, text, makers):
    """The makers a file can call bare (those of its own folder and of the
    folders whose headers it includes, and its own lambdas) and those it can
    call qualified by their namespace."""
    folders = {os.path.dirname(rel)} | {os.path.dirname("src/" + inc) for inc in INCLUDE.findall(text)}
    bare, qualified = {}, {}
    for maker in makers:
        if maker.lambda_in is not None:
            if maker.lambda_in == rel:
                bare[maker.name] = maker.kind
            continue
        for space in maker.namespaces:
            qualified[(space, maker.name)] = maker.kind
        if maker.home in folders:
            bare[maker.name] = maker.kind
    return bare, qualified


def scan(rel, text, keys, makers=()):
    """The faults of one file's text, one "file:line: …" each."""
    code = mask(text)
    names = ["AppError"] + ALIAS.findall(code)
    found = [(m.start(), m.end(), m.group(1), m.group(1)) for m in re.finditer(
        r"\b(?:" + "|".join(map(re.escape, names)) + r")::(" + "|".join(GENERIC) + r")\s*\(", code)]
    bare, qualified = makers_for(rel, text, makers)
    for m in re.finditer(r"(?<![\w:.>])(?:(\w+)::)?(\w+)\s*\(", code):
        space, name = m.groups()
        kind = qualified.get((space, name)) if space else bare.get(name)
        if kind and not (space in names):
            found.append((m.start(), m.end(), kind, name))
    lines = text.split("\n")
    faults = []

    def line_of(at):
        return code.count("\n", 0, at) + 1

    for start, arg_at, kind, called in sorted(found):
        arg_end = closing(code, arg_at)
        got = literal_in(code, text, arg_at, arg_end)
        if got is None:
            held = re.fullmatch(r"\s*(?:std::move\s*\(\s*)?([A-Za-z_]\w*)\s*\)?\s*", code[arg_at:arg_end])
            if held:
                got = held_literal(code, text, held.group(1), start)
                if got:
                    got = (got[0], got[1], False)
        if got is None:
            continue
        literal, formatted, alone = got[:3]
        end = branch_end(code, start)
        if ".keyed(" in re.sub(r"\s+", "", code[start:end]):
            continue
        if conditional_keyed(code, end):
            continue
        if error_keyed_later(code, start):
            continue
        if alone and not formatted and (GENERIC[kind], literal) in keys.rekeyed:
            continue
        lineno = line_of(start)
        if FAULT_MARK.search(lines[lineno - 1]) or (lineno > 1 and FAULT_MARK.search(lines[lineno - 2])):
            continue
        shown = literal.replace("\n", "\\n")
        faults.append((lineno, f"{rel}:{lineno}: {called}(\"{shown}\") has no key"))

    if True:
        generic = set(GENERIC.values())
        for m in re.finditer(r"(\.\s*keyed|\bNativeMessage\s*::\s*make)\s*\(", code):
            keyed = m.group(1).endswith("keyed")
            for at, key in key_literals(code, text, m.end()):
                lineno = line_of(at)
                if keyed and key in generic:
                    faults.append((lineno, f"{rel}:{lineno}: .keyed(\"{key}\") is a generic key: give the refusal its own"))
                elif keyed and key in keys.texts:
                    faults.append((lineno, f"{rel}:{lineno}: .keyed(\"{key}\") is a text of texts.json, not a refusal"))
                elif key not in keys.errors and (keyed or key not in keys.texts):
                    faults.append((lineno, f"{rel}:{lineno}: \"{key}\" is a key no catalog holds"))
    return [fault for _, fault in sorted(faults, key=lambda f: f[0])]


def sources(root):
    """Every .cpp and .h under src/, as (relative path, text)."""
    for dirpath, dirs, files in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    yield os.path.relpath(path, root), f.read()


def check(root):
    def load(name):
        with open(os.path.join(root, "src/base/error", name), encoding="utf-8") as f:
            return json.load(f)

    keys = Keys(load("catalog.json"), load("texts.json"))
    files = list(sources(root))
    makers = [maker for rel, text in files for maker in find_makers(rel, text)]
    faults = []
    for rel, text in files:
        faults += scan(rel, text, keys, makers)
    return faults


# A module's makers, in another folder: called qualified from the sample.
MAKERS = r'''
namespace tvl::download {
AppError denied(std::string_view text) { return AppError::denied(std::string(text)); }
}  // namespace tvl::download
'''

SAMPLE = r'''
using E = error::AppError;
namespace tvl::install {
AppError invalid(std::string message) { return AppError::invalid(std::move(message)); }
Result<void> f(const fs::path& p, std::string given) {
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
  if (j) return fail(AppError::conflict(std::move(given)));
  // AppError::conflict("in a comment")
  const char* s = "AppError::conflict(\"in a string\")";
  if (k) return fail(invalid("路径无效"));
  if (l) return fail(download::denied(fmt::format("主机被拒绝: {}", host)));
  if (m) return fail(denied("不是这个模块的"));
  if (n) return fail(AppError::unsupported(R"(raw "text")"));
  std::string msg = "计划已变化";
  if (o) return fail(AppError::conflict(msg));
  auto text = fmt::format("目标已存在: {}", p.string());
  if (q) return fail(AppError::conflict(std::move(text)));
  if (r) return fail(AppError::invalid(std::string("名称无效")));
  if (t) return fail(AppError::invalid(std::string{"名称无效"} + p.string()));
  if (u) return fail(AppError::conflict("已存在").keyed("error.conflict", {}));
  if (v) return fail(w ? AppError::conflict("甲").keyed("io.path_denied", {}) : AppError::conflict("乙"));
  if (x) return fail((w ? AppError::conflict("丙") : AppError::invalid("丁")).keyed("io.path_denied", {}));
  if (y) return fail(AppError::conflict("戊").keyed(w ? "io.gone" : "io.path_denied", {}));
  if (z) return fail(AppError::conflict("己").keyed("plan.note", {}));
  auto shown = NativeMessage::make(w == "plan.none" ? "plan.note" : "io.path_denied");
  auto lost = NativeMessage::make("plan.none");
  auto status = fmt::format("下载返回 HTTP {}", 500);
  auto held = w ? AppError::other(std::move(status)) : AppError::invalid(std::move(status));
  return fail(std::move(held).keyed("io.path_denied", {}));
}
Result<void> g() {
  auto refuse = [](std::string_view t) { return AppError::denied(std::string(t)); };
  if (a) return fail(refuse("拒绝"));
  return fail(AppError::conflict(msg));
}
}  // namespace tvl::install
'''
SAMPLE_FAULTS = [
    'src/mods/install/sample.cpp:6: conflict("目标已存在: {}") has no key',
    'src/mods/install/sample.cpp:7: invalid("name must not be empty") has no key',
    'src/mods/install/sample.cpp:8: not_found("无此计划") has no key',
    'src/mods/install/sample.cpp:10: invalid("计划状态已变化，请刷新后重试") has no key',
    'src/mods/install/sample.cpp:19: invalid("路径无效") has no key',
    'src/mods/install/sample.cpp:20: denied("主机被拒绝: {}") has no key',
    'src/mods/install/sample.cpp:22: unsupported("raw "text"") has no key',
    'src/mods/install/sample.cpp:24: conflict("计划已变化") has no key',
    'src/mods/install/sample.cpp:26: conflict("目标已存在: {}") has no key',
    'src/mods/install/sample.cpp:27: invalid("名称无效") has no key',
    'src/mods/install/sample.cpp:28: invalid("名称无效") has no key',
    'src/mods/install/sample.cpp:29: .keyed("error.conflict") is a generic key: give the refusal its own',
    'src/mods/install/sample.cpp:30: conflict("乙") has no key',
    'src/mods/install/sample.cpp:32: "io.gone" is a key no catalog holds',
    'src/mods/install/sample.cpp:33: .keyed("plan.note") is a text of texts.json, not a refusal',
    'src/mods/install/sample.cpp:35: "plan.none" is a key no catalog holds',
    'src/mods/install/sample.cpp:42: refuse("拒绝") has no key',
]


def self_test():
    """The scanner finds each kind of unkeyed refusal and unknown key in a
    sample, and accepts the keyed, the re-keyed and the marked ones."""
    keys = Keys({"io.path_denied": {"zh-CN": "不能写入 {path}"},
                 "plan.changed": {"zh-CN": "计划状态已变化，请刷新后重试", "legacy": "error.conflict"}},
                {"plan.note": {"zh-CN": "注意"}})
    makers = find_makers("src/mods/download/rules.cpp", MAKERS) + find_makers("src/mods/install/sample.cpp", SAMPLE)
    faults = scan("src/mods/install/sample.cpp", SAMPLE, keys, makers)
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
