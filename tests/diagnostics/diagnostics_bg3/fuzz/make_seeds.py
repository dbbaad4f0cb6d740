#!/usr/bin/env python3
"""Writes "modsettings.lsx" texts as seeds for the XML fuzz target."""
import sys
from pathlib import Path


def entry(kind, uuid):
    return f'<node id="{kind}"><attribute id="UUID" type="guid" value="{uuid}"/></node>\n'


def lsx(mods, order, doctype=""):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n{doctype}<save><version major="4"/>\n'
            f'<region id="ModuleSettings"><node id="root"><children>\n'
            f'<node id="ModOrder"><children>{order}</children></node>\n'
            f'<node id="Mods"><children>{mods}</children></node>\n'
            f'</children></node></region></save>\n')


a = "aaaaaaaa-0000-0000-0000-000000000001"
b = "{BBBBBBBB-0000-0000-0000-000000000002}"
out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
(out / "valid.lsx").write_text(lsx(entry("ModuleShortDesc", a) + entry("ModuleShortDesc", b), entry("Module", a)))
(out / "crlf.lsx").write_bytes(lsx(entry("ModuleShortDesc", a), entry("Module", b)).replace("\n", "\r\n").encode())
(out / "dtd.lsx").write_text(lsx(entry("ModuleShortDesc", a), "", "<!DOCTYPE save [<!ENTITY x \"y\">]>\n"))
(out / "broken.lsx").write_text(lsx(entry("ModuleShortDesc", "(zz)"), '<node id="Module"/>')[:-20])
(out / "ns.lsx").write_text('<save xmlns:x="urn:x"><x:region id="ModuleSettings"/></save>')
