#!/usr/bin/env python3
"""Writes headless request lines as seeds for the request-line fuzz target."""
import sys
from pathlib import Path


def nested(levels, open_, close):
    return open_ * levels + "1" + close * levels


out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
seeds = {
    "call.json": '{"command":"read_file","payload":{"path":"/a/b.txt"},"window":"main"}',
    "bytes.json": '{"command":"convert_agent_attachment","bytes":"AQID","headers":{"X-A":"one","x-a":"two"}}',
    "duplicates.json": '{"command":"a","command":"b","payload":{"k":1,"k":[2.5,-0,1e16,"\\u00e9\\n"]}}',
    "no_command.json": '{"payload":{}}',
    "not_object.json": '["read_file"]',
    "cut.json": '{"command":"read_file","payload":{"path":"/a',
    "deepest.json": '{"command":"c","payload":' + nested(126, "[", "]") + "}",
    "too_deep.json": '{"command":"c","payload":' + nested(127, '{"a":', "}") + "}",
    "far_too_deep.json": nested(5000, "[", "]"),
    "deep_in_string.json": '{"command":"c","payload":"' + "[" * 500 + '\\"{"}',
}
for name, text in seeds.items():
    (out / name).write_text(text + "\n")
