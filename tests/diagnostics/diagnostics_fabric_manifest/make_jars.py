#!/usr/bin/env python3
"""Writes the mod JARs the manifest and mods-folder tests read.

  make_jars.py suite <dir>                 every case of the manifest reader
  make_jars.py jar <path> [<id> <version>] one JAR (no manifest without id)
"""
import io
import json
import struct
import sys
import zipfile
import zlib
from pathlib import Path


def manifest(mod_id="example", version="1.0.0", **extra):
    body = {"schemaVersion": 1, "id": mod_id, "version": version, "name": "Example"}
    body.update(extra)
    return json.dumps(body)


def jar(path, entries, comment=b"", compression=zipfile.ZIP_DEFLATED):
    """entries: (name, data) or ZipInfo-like (name, data, dict of overrides)."""
    with zipfile.ZipFile(path, "w", compression) as z:
        z.comment = comment
        for e in entries:
            name, data = e[0], e[1]
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = compression
            info.external_attr = 0o100644 << 16
            info.create_system = 3
            for k, v in (e[2] if len(e) > 2 else {}).items():
                setattr(info, k, v)
            z.writestr(info, data)


def raw_zip(path, name, data, descriptor_signature=True):
    """A one-entry deflated archive with a data descriptor, written by hand."""
    name = name.encode()
    packed = zlib.compressobj(9, zlib.DEFLATED, -15)
    comp = packed.compress(data) + packed.flush()
    crc = zlib.crc32(data)
    flags = 0x08
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 8, 0, 0, 0, 0, 0, len(name), 0) + name
    desc = (struct.pack("<I", 0x08074B50) if descriptor_signature else b"") + struct.pack("<III", crc, len(comp), len(data))
    body = local + comp + desc
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, flags, 8, 0, 0, crc, len(comp), len(data),
                          len(name), 0, 0, 0, 0, 0o100644 << 16, 0) + name
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    Path(path).write_bytes(body + central + eocd)


def patch(path, fn):
    b = bytearray(Path(path).read_bytes())
    fn(b)
    Path(path).write_bytes(bytes(b))


def central_at(b, name):
    i = b.find(b"PK\x01\x02" + b"", 0)
    while i >= 0:
        n = struct.unpack_from("<H", b, i + 28)[0]
        if bytes(b[i + 46:i + 46 + n]) == name:
            return i
        i = b.find(b"PK\x01\x02", i + 4)
    raise ValueError(name)


def set_flags(b, name, bits):
    c = central_at(b, name)
    local = struct.unpack_from("<I", b, c + 42)[0]
    for at in (c + 8, local + 6):
        struct.pack_into("<H", b, at, struct.unpack_from("<H", b, at)[0] | bits)


def set_crc(b, name, crc):
    c = central_at(b, name)
    local = struct.unpack_from("<I", b, c + 42)[0]
    struct.pack_into("<I", b, c + 16, crc)
    struct.pack_into("<I", b, local + 14, crc)


def suite(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    M = "fabric.mod.json"
    jar(out / "deflated.jar", [("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"), (M, manifest())])
    jar(out / "stored.jar", [(M, manifest())], compression=zipfile.ZIP_STORED)
    jar(out / "no-manifest.jar", [("a.class", b"\xca\xfe\xba\xbe")])
    jar(out / "nested-manifest.jar", [("sub/fabric.mod.json", manifest())])
    jar(out / "other-case.jar", [("Fabric.mod.json", manifest())])
    jar(out / "commented.jar", [(M, manifest())], comment=b"built for tests")
    jar(out / "appended.jar", [(M, manifest())])
    patch(out / "appended.jar", lambda b: b.extend(b"xx"))
    jar(out / "prepended.jar", [(M, manifest())])
    patch(out / "prepended.jar", lambda b: b.__setitem__(slice(0, 0), b"MZ"))
    # A comment that holds a complete end record of its own, ending where the
    # file ends.
    fake_end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0)
    jar(out / "second-end.jar", [(M, manifest())], comment=b"c" + fake_end)
    with zipfile.ZipFile(out / "two-manifests.jar", "w") as z:
        z.writestr(M, manifest())
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            z.writestr(M, manifest("second"))
    zip64 = struct.pack("<HHQQ", 0x0001, 16, 0, 0)
    jar(out / "zip64-other.jar", [("a.txt", "x", {"extra": zip64}), (M, manifest())])
    unicode_path = struct.pack("<HHB", 0x7075, 5, 1) + b"\0\0\0\0"
    jar(out / "unicode-other.jar", [("a.txt", "x", {"extra": unicode_path}), (M, manifest())])
    jar(out / "unicode-manifest.jar", [(M, manifest(), {"extra": unicode_path})])
    jar(out / "encrypted.jar", [(M, manifest())])
    patch(out / "encrypted.jar", lambda b: set_flags(b, M.encode(), 0x01))
    jar(out / "bzip2.jar", [(M, manifest())], compression=zipfile.ZIP_BZIP2)
    jar(out / "directory.jar", [(M, manifest(), {"external_attr": (0o40755 << 16) | 0x10})])
    jar(out / "symlink.jar", [(M, manifest(), {"external_attr": 0o120777 << 16})])
    jar(out / "bad-crc.jar", [(M, manifest())])
    patch(out / "bad-crc.jar", lambda b: set_crc(b, M.encode(), 0x12345678))
    raw_zip(out / "descriptor.jar", M, manifest().encode(), True)
    raw_zip(out / "descriptor-bare.jar", M, manifest().encode(), False)
    # Sizes: the largest manifest, one byte more, and a bomb-like ratio.
    base = manifest()
    limit = base[:-1] + " " * (65536 - len(base)) + "}"
    jar(out / "max-size.jar", [(M, limit)], compression=zipfile.ZIP_STORED)
    jar(out / "over-size.jar", [(M, limit + " ")], compression=zipfile.ZIP_STORED)
    jar(out / "ratio.jar", [(M, limit)])
    # The manifest's own members.
    for name, text in [
        ("schema-2", json.dumps({"schemaVersion": 2, "id": "example", "version": "1.0.0"})),
        ("no-version", json.dumps({"schemaVersion": 1, "id": "example"})),
        ("upper-id", manifest("Example")),
        ("short-id", manifest("e")),
        ("long-id", manifest("e" * 65)),
        ("space-version", manifest(version="1.0 beta")),
        ("long-version", manifest(version="1" * 129)),
        ("dash-version", manifest(version="-1.0")),
        ("bom", "\ufeff" + manifest()),
        ("empty", ""),
        ("array", "[" + manifest() + "]"),
        ("duplicate-id", '{"schemaVersion":1,"id":"example","id":"other","version":"1.0.0"}'),
        ("trailing", manifest() + " x"),
        ("build-version", manifest("my_mod-2", "1.0.0+build.5")),
        ("leading-space", "\n  \r\n\t" + manifest()),
    ]:
        jar(out / f"json-{name}.jar", [(M, text)])
    # Counts: the most entries and one more.
    for count, label in [(16384, "max-entries"), (16385, "over-entries")]:
        with zipfile.ZipFile(out / f"{label}.jar", "w", zipfile.ZIP_STORED) as z:
            z.writestr(M, manifest())
            for i in range(count - 1):
                z.writestr(f"{i:x}", b"")
    # A central directory over 1 MiB: long names.
    with zipfile.ZipFile(out / "big-directory.jar", "w", zipfile.ZIP_STORED) as z:
        z.writestr(M, manifest())
        for i in range(17):
            z.writestr(f"{i:02}" + "n" * 65000, b"")
    # An archive that is only an end record.
    (out / "empty.jar").write_bytes(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0))
    (out / "short.jar").write_bytes(b"\0" * 21)


def main():
    if sys.argv[1] == "suite":
        suite(sys.argv[2])
    elif sys.argv[1] == "jar":
        if len(sys.argv) > 3:
            jar(sys.argv[2], [("fabric.mod.json", manifest(sys.argv[3], sys.argv[4]))])
        else:
            jar(sys.argv[2], [("a.class", b"\xca\xfe")])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
