#!/usr/bin/env python3
"""Writes TES4 plugin headers as seeds for the header fuzz target."""
import struct
import sys
from pathlib import Path


def sub(kind, payload):
    return kind + struct.pack("<H", len(payload)) + payload


def record(data, flags=0):
    return b"TES4" + struct.pack("<II", len(data), flags) + b"\0" * 12 + data


out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
hedr = sub(b"HEDR", b"\0" * 12)
(out / "empty.esp").write_bytes(record(b""))
(out / "masters.esp").write_bytes(record(hedr + sub(b"MAST", b"Skyrim.esm\0") + sub(b"DATA", b"\0" * 8) +
                                         sub(b"MAST", b"Update.esm\0") + sub(b"DATA", b"\0" * 8)))
(out / "override.esp").write_bytes(record(sub(b"XXXX", struct.pack("<I", 11)) + b"MAST\0\0Skyrim.esm\0"))
(out / "legacy.esp").write_bytes(record(sub(b"MAST", b"Caf\xe9.esm\0\0")))
(out / "compressed.esp").write_bytes(record(hedr, 0x40000))
(out / "duplicate.esp").write_bytes(record(sub(b"MAST", b"Update.esm\0") + sub(b"MAST", b"UPDATE.ESM\0")))
