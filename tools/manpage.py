#!/usr/bin/env python3
"""Writes the albimass(1) manual page from the program's own help.

Usage: tools/manpage.py PROGRAM SECTIONS OUT

PROGRAM is the built albimass; its --help gives the synopsis and the
options, its --version the version, so the page never disagrees with the
program. SECTIONS is a roff file of the hand-written sections (description,
files, environment, exit status, see also) that follow the synopsis. OUT
is written only once the page is whole. Standard-library Python only.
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


def manpage(program, extra):
    env = dict(os.environ, COLUMNS="80")
    run = lambda option: subprocess.run([program, option], capture_output=True, text=True,
                                        check=True, env=env, timeout=60).stdout
    name, version = run("--version").split()
    usage, entries = sections(run("--help"))
    if not usage or not entries:
        raise ValueError(f"{program} --help gave no usage line or no options")
    lines = [f'.TH {name.upper()} 1 "" "{name} {version}" "User Commands"',
             ".SH NAME",
             f"{name} \\- white\\-dwarf masses and temperatures from the Gaia "
             "colour\\-magnitude diagram",
             ".SH SYNOPSIS",
             f".B {name}",
             roff(" ".join(usage[1:]))]
    lines += extra.rstrip("\n").split("\n")
    lines.append(".SH OPTIONS")
    for forms, text in entries:
        lines += [".TP", "\\fB" + roff(forms) + "\\fR", roff(text)]
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.split("\n\n")[1])
    program, extra, out = sys.argv[1:]
    with open(extra, encoding="utf-8") as f:
        text = manpage(program, f.read())
    folder = os.path.dirname(os.path.abspath(out))
    fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(out) + ".", dir=folder)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(temp, 0o644)
    os.replace(temp, out)


if __name__ == "__main__":
    main()
