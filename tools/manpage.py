#!/usr/bin/env python3
"""Writes the albimass(1) and albimass-models(1) manual pages from the
programs' own help.

Usage: tools/manpage.py PROGRAM SECTIONS OUT [VERSION]

PROGRAM is the built albimass or albimass-models; its --help gives the
synopsis and the options (albimass, argparse's layout) or the commands
(albimass-models, one usage line a command and a paragraph a command), its
--version the version unless VERSION is given, so the page never disagrees
with the program. SECTIONS is a roff file of the hand-written sections
(description, files, environment, exit status, see also) that follow the
synopsis. OUT is written only once the page is whole. Standard-library
Python only.
"""
import os
import re
import subprocess
import sys
import tempfile


def roff(text):
    """Text for a roff line: backslashes and hyphens escaped, no leading dot."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def sections(help_text):
    """The usage words, then (forms, help) pairs of the argument sections."""
    usage, entries, part = [], [], None
    for line in help_text.splitlines():
        if line.startswith("usage: "):
            part = "usage"
            usage += line[len("usage: "):].split()
        elif part == "usage" and line.startswith(" "):
            usage += line.split()
        elif line.endswith(":") and not line.startswith(" "):
            part = "arguments"
        elif part == "arguments" and re.match(r"^  \S", line):
            forms, _, text = line.strip().partition("  ")
            entries.append([forms, text.strip()])
        elif part == "arguments" and line.strip() and entries:
            entries[-1][1] = (entries[-1][1] + " " + line.strip()).strip()
        elif not line.strip() and part == "usage":
            part = None
    return usage, entries


def commands(help_text, name):
    """The usage forms (each without the program's name), then (command,
    help) pairs: the layout of a program whose first word is a command."""
    forms, entries, part = [], [], None
    for line in help_text.splitlines():
        words = line.split()
        if line.startswith("usage: ") or (part == "usage" and words[:1] == [name]):
            part = "usage"
            forms.append(words[2:] if line.startswith("usage: ") else words[1:])
        elif part == "usage" and line.startswith(" ") and words:
            forms[-1] += words
        elif not line.strip():
            part = None if part == "usage" else part
        elif not line.startswith(" "):
            part = "commands"
            command, _, text = line.partition("  ")
            entries.append([command, text.strip()])
        elif part == "commands" and entries:
            entries[-1][1] = (entries[-1][1] + " " + line.strip()).strip()
    return forms, entries


# What each program does, for the NAME line.
SUMMARY = {
    "albimass": "white\\-dwarf masses and temperatures from the Gaia colour\\-magnitude diagram",
    "albimass-models": "the model curves of albimass: from published cooling tracks, "
                       "imported tables or the built\\-in model",
}


def manpage(program, extra, version=None):
    env = dict(os.environ, COLUMNS="80")
    run = lambda option: subprocess.run([program, option], capture_output=True, text=True,
                                        check=True, env=env, timeout=60).stdout
    name = os.path.basename(program)
    if version is None:
        name, version = run("--version").split()
    help_text = run("--help")
    lines = [f'.TH {name.upper()} 1 "" "{name} {version}" "User Commands"',
             ".SH NAME",
             f"{roff(name)} \\- {SUMMARY[name]}",
             ".SH SYNOPSIS"]
    usage, entries = sections(help_text)
    if usage and entries:
        lines += [f".B {roff(name)}", roff(" ".join(usage[1:]))]
        heading = "OPTIONS"
    else:
        forms, entries = commands(help_text, name)
        if not forms or not entries:
            raise ValueError(f"{program} --help gave no usage line, or no options or commands")
        for i, form in enumerate(forms):
            lines += ([".br"] if i else []) + [f".B {roff(name)}", roff(" ".join(form))]
        heading = "COMMANDS"
    lines += extra.rstrip("\n").split("\n")
    lines.append(".SH " + heading)
    for forms, text in entries:
        lines += [".TP", "\\fB" + roff(forms) + "\\fR", roff(text)]
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__.split("\n\n")[1])
    program, extra, out = sys.argv[1:4]
    with open(extra, encoding="utf-8") as f:
        text = manpage(program, f.read(), sys.argv[4] if len(sys.argv) == 5 else None)
    folder = os.path.dirname(os.path.abspath(out))
    fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(out) + ".", dir=folder)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(temp, 0o644)
    os.replace(temp, out)


if __name__ == "__main__":
    main()
