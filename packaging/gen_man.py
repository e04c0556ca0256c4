#!/usr/bin/env python3
"""Writes a manual page from its template and the options the program itself
lists, so that the page cannot drift from the program.

  gen_man.py --agent PROGRAM VERSION TEMPLATE OUT    options from PROGRAM --help-json
  gen_man.py --report PROGRAM VERSION TEMPLATE OUT   options from PROGRAM -help

The template's line @OPTIONS@ becomes one .TP entry per option; @VERSION@
becomes VERSION (the agent must name the same one)."""
import json
import os
import re
import subprocess
import sys


def roff(text):
    """Running text for a roff body line."""
    text = text.replace("\\", "\\e")
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def name(text):
    return text.replace("\\", "\\e").replace("-", "\\-")


def agent_options(program):
    # No configuration file: the listing is of the defaults alone.
    out = subprocess.run([program, "--config-file=", "--help-json"], check=True,
                         capture_output=True, text=True, env={}).stdout
    doc = json.loads(out)
    entries = []
    for o in doc["options"]:
        if o["name"] == "h":
            continue
        boolean = o["default"] in ("true", "false")
        lines = [".TP"]
        if boolean:
            lines.append(".BR \\-\\-%s \\fR[\\fB=%s\\fR]" % (
                name(o["name"]), "false" if o["default"] == "true" else "true"))
        else:
            lines.append(".BI \\-\\-%s= value" % name(o["name"]))
        desc = o["description"].rstrip()
        lines.append(roff(desc if desc.endswith(".") else desc + "."))
        if boolean:
            lines.append(roff("Default: %s." % o["default"]))
        elif o["default"]:
            lines.append(roff('Default: "%s".' % o["default"]))
        else:
            lines.append("Default: empty.")
        entries.append("\n".join(lines))
    return doc["version"], "\n".join(entries)


# The program's usage listing: "  -name[ value]" then "    \tusage (default "x")".
FLAG = re.compile(r'^  -(\S+)( value)?\n    \t(.*?)(?: \(default "(.*)"\))?$', re.M)


def report_options(program):
    out = subprocess.run([program, "-help"], check=True, capture_output=True, text=True,
                         env={}).stdout
    entries = []
    for m in FLAG.finditer(out):
        flag, value, usage, default = m.groups()
        lines = [".TP"]
        lines.append(".BI \\-%s \" \" value" % name(flag) if value else ".B \\-%s" % name(flag))
        usage = usage[:1].upper() + usage[1:]
        lines.append(roff(usage + "."))
        if default is not None:
            lines.append(roff('Default: "%s".' % default))
        entries.append("\n".join(lines))
    if not entries:
        sys.exit("gen_man.py: no options in the output of %s -help" % program)
    return None, "\n".join(entries)


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("--agent", "--report"):
        sys.exit(__doc__)
    kind, program, version, template, out = sys.argv[1:]
    named, options = (agent_options if kind == "--agent" else report_options)(program)
    if named is not None and named != version:
        sys.exit("gen_man.py: %s says it is version %s, not %s" % (program, named, version))
    text = open(template).read().replace("@OPTIONS@", options).replace("@VERSION@", version)
    with open(out + ".tmp", "w") as f:
        f.write(text)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
