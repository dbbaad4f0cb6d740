#!/usr/bin/env python3
"""Finds the refusal keys the pages act on that nothing raises.

A page acts on a refusal by its key: `e.key === 'install.no_unique_rule'`,
`problem?.key !== 'game.folder_unreadable'`, or a list of keys named
`…Keys` that it tests with `.includes(e.key)` or `.has(e.key)`. Every such
key in the code of web/src (its tests aside) must be
  - an entry of src/base/error/catalog.json or texts.json, and
  - raised by the core: named in `.keyed("…"` or `NativeMessage::make("…"`
    (or as a string in a table of keys under src/), an entry re-keyed by its
    zh-CN text (one with "legacy"), or the key of an error kind that carries
    no text of its own (error.db, error.json, …).
A text kind's generic key (error.conflict, error.unsupported, …) is a fault
too: a page acting on it acts on whatever refusal of that kind is left
unkeyed, and stops acting once that refusal gets its own key.

Usage: check_page_keys.py <repository-root>   (exit 1, one line per fault)
       check_page_keys.py --self-test         (the reader on inline samples)
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_refusal_keys import GENERIC, key_literals, mask, sources  # noqa: E402

KEY = r"[a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+"
COMPARED = [
    re.compile(r"\.key\s*(?:===|!==|==|!=)\s*(['\"])(" + KEY + r")\1"),
    re.compile(r"(['\"])(" + KEY + r")\1\s*(?:===|!==|==|!=)\s*[\w?.!]*\.key\b"),
]
LIST = re.compile(r"\b\w*Keys\b\s*(?::[^=]*)?=\s*(?:new\s+Set\s*\(\s*)?\[([^\]]*)\]")
STRING = re.compile(r"(['\"])(" + KEY + r")\1")
KIND_KEY = re.compile(r"case\s+Kind::\w+:\s*return\s+\"(error\.\w+)\"")


def page_keys(rel, text):
    """(line, key) of every key a page's code acts on."""
    found = []
    for pattern in COMPARED:
        for m in pattern.finditer(text):
            found.append((text.count("\n", 0, m.start()) + 1, m.group(2)))
    for m in LIST.finditer(text):
        for s in STRING.finditer(m.group(1)):
            found.append((text.count("\n", 0, m.start(1) + s.start()) + 1, s.group(2)))
    return sorted(set(found))


def page_sources(root):
    for dirpath, dirs, files in os.walk(os.path.join(root, "web/src")):
        dirs[:] = sorted(d for d in dirs if d != "node_modules")
        for name in sorted(files):
            if name.endswith((".vue", ".ts", ".js", ".mjs")) and ".test." not in name:
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    yield os.path.relpath(path, root), f.read()


def raised_keys(files, catalog):
    """The keys the core can hand the window, from its sources and catalog."""
    raised = {key for key, entry in catalog.items() if "legacy" in entry}
    for rel, text in files:
        code = mask(text)
        for m in re.finditer(r"(\.\s*keyed|\bNativeMessage\s*::\s*make|\bNativeMessage\s*\{)\s*\(?", code):
            raised.update(key for _, key in key_literals(code, text, m.end()))
        # Keys kept in tables and handed on by name.
        for q in re.finditer(r'"(' + KEY + r')"', text):
            if code[q.start()] == '"' and code[q.start() + 1:q.end() - 1].strip() == "":
                raised.add(q.group(1))
        raised.update(KIND_KEY.findall(text))
    return raised


def faults_of(pages, catalog, texts, raised):
    generic = set(GENERIC.values())
    faults = []
    for rel, text in pages:
        for line, key in page_keys(rel, text):
            where = f"{rel}:{line}: '{key}'"
            if key in generic:
                faults.append(f"{where} is a generic key: act on the refusal's own key")
            elif key not in catalog and key not in texts:
                faults.append(f"{where} is a key no catalog holds")
            elif key not in raised:
                faults.append(f"{where} is a key nothing in src/ raises")
    return faults


def check(root):
    def load(name):
        with open(os.path.join(root, "src/base/error", name), encoding="utf-8") as f:
            return json.load(f)

    catalog, texts = load("catalog.json"), load("texts.json")
    raised = raised_keys(list(sources(root)), catalog)
    return faults_of(list(page_sources(root)), catalog, texts, raised)


PAGE = r"""
const noRuleKeys: readonly string[] = ['install.no_unique_rule', 'install.layout_ambiguous', 'error.unsupported'];
if (e.key !== 'game.no_adapter') throw e;
const gone = computed(() => game.value?.rootProblem?.key === 'game.root_missing');
if ('transaction.gone' === error.key) return;
const moved = problem.key != 'game.folder_moved';
t('install.no_unique_rule');
"""
CORE = r"""
  return fail(AppError::unsupported("没有规则").keyed("install.no_unique_rule", {}));
  // .keyed("install.layout_ambiguous", {}) in a comment raises nothing
  auto m = NativeMessage::make(bad ? "game.folder_moved" : "game.no_adapter");
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {{"reason", "transaction.gone"}};
    case Kind::Json: return "error.json";
"""
PAGE_FAULTS = [
    "web/src/Page.vue:2: 'error.unsupported' is a generic key: act on the refusal's own key",
    "web/src/Page.vue:2: 'install.layout_ambiguous' is a key nothing in src/ raises",
    "web/src/Page.vue:5: 'transaction.gone' is a key no catalog holds",
]


def self_test():
    """The reader finds each way a page tests a key and each kind of fault."""
    catalog = {k: {"zh-CN": "…"} for k in ("install.no_unique_rule", "install.layout_ambiguous", "game.no_adapter",
                                             "game.folder_moved", "error.unsupported")}
    catalog["game.root_missing"] = {"zh-CN": "…", "legacy": "error.not_found"}
    raised = raised_keys([("src/core.cpp", CORE)], catalog)
    faults = faults_of([("web/src/Page.vue", PAGE)], catalog, {}, raised)
    if faults != PAGE_FAULTS:
        print("the reader found:\n  " + "\n  ".join(faults) + "\nexpected:\n  " + "\n  ".join(PAGE_FAULTS))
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
        print(f"{len(found)} key(s) a page acts on that the core does not raise: act on the keys the refusal carries")
    sys.exit(1 if found else 0)
