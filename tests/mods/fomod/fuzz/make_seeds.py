#!/usr/bin/env python3
"""Writes "ModuleConfig.xml" texts as seeds for the FOMOD fuzz target."""
import sys
from pathlib import Path

GROUP = ('<group name="{name}" type="{type}"><plugins order="Explicit">'
         '<plugin name="A"><description>d</description><image path="fomod\\a.png"/>'
         '<files><file source="Optional/c.esp" destination="" priority="-1"/></files>'
         '<typeDescriptor><type name="Optional"/></typeDescriptor></plugin>'
         '</plugins></group>')


def config(body, head='<?xml version="1.0" encoding="utf-8"?>\n'):
    return (f'{head}<config xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            f'<moduleName> Mod </moduleName>{body}</config>\n')


out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
required = '<requiredInstallFiles><folder source="Data" destination=""/><file source="readme.txt"/></requiredInstallFiles>'
steps = ('<installSteps order="Explicit"><installStep name="s"><visible><flagDependency flag="f" value="on"/></visible>'
         '<optionalFileGroups order="Explicit">' + GROUP.format(name="g1", type="SelectAll")
         + GROUP.format(name="g2", type="SelectExactlyOne") + '</optionalFileGroups></installStep></installSteps>')
(out / "full.xml").write_text(config(required + steps))
(out / "required.xml").write_text(config(required))
(out / "conditional.xml").write_text(config(required + '<conditionalFileInstalls><patterns><pattern>'
                                            '<dependencies operator="And"/><files><file source="Data/a.esp"/></files>'
                                            '</pattern></patterns></conditionalFileInstalls>'))
(out / "doctype.xml").write_text(config(required, '<!DOCTYPE config [<!ENTITY x "y">]>\n'))
(out / "ns.xml").write_text('<f:config xmlns:f="urn:f"><f:requiredInstallFiles><f:file source="Data\\a.esp"/>'
                            '</f:requiredInstallFiles></f:config>')
(out / "broken.xml").write_text(config(required + steps)[:-40])
