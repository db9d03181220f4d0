#!/usr/bin/python3
"""Checks the floors of the sources: a unit includes only the units of its own
floor and of the floors below, and no two units include each other.

  base < model < families, samples < show, web, catalogue < cli < python

A unit is a .hpp with its .cpp; a file directly in src/ stands on no floor.

  tests/floors.py SOURCE_DIR    (exit status 1 and one line per fault)
"""
import pathlib
import re
import sys

FLOORS = {"base": 0, "model": 1, "families": 2, "samples": 2, "show": 3, "web": 3, "catalogue": 3,
          "cli": 4, "python": 5}
OWN = {}  # files directly in src/, by name: none
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unitof(path, src):
    """'folder/name' of a file below src/ (or 'python/name'), or None."""
    rel = path.relative_to(src) if src in path.parents else None
    if rel is None:
        return "python/" + path.stem
    return str(rel.with_suffix(""))


def floorof(unit):
    folder, _, name = unit.rpartition("/")
    if not folder:
        return OWN.get(name)
    return FLOORS.get(folder.split("/")[0])


def main(root):
    root = pathlib.Path(root)
    src = root / "src"
    files = sorted(src.rglob("*.[ch]pp")) + sorted((root / "python").glob("*.cpp"))
    includes = {}
    faults = []
    for path in files:
        unit = unitof(path, src)
        floor = floorof(unit)
        if floor is None:
            faults.append(f"{path.relative_to(root)}: not in a folder of a floor")
            continue
        for name in INCLUDE.findall(path.read_text()):
            target = str(pathlib.Path(name).with_suffix(""))
            if not (src / name).exists():
                continue  # a file of the same folder outside src/ (tools, tests)
            if target == unit:
                continue
            includes.setdefault(unit, set()).add(target)
            high = floorof(target)
            if high is None or high > floor:
                faults.append(f"{path.relative_to(root)}: includes {name}, a higher floor")
    for unit, targets in sorted(includes.items()):
        for target in sorted(targets):
            if unit < target and unit in includes.get(target, ()):
                faults.append(f"src/{unit} and src/{target} include each other")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
