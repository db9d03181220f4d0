#!/usr/bin/python3
"""Checks the floors of the sources: a unit includes only the units of its own
floor and of the floors below, and no two units include each other.

  base < model < families, samples < catalogue, show < run < web < cli < python

A unit is a .hpp with its .cpp; a file directly in src/ stands on no floor.

The modules of the Python package python/albimass stand on floors of their
own, the extension _albimass lowest and the package's __init__ on top: a
module imports only modules of lower floors.

  tests/floors.py SOURCE_DIR    (exit status 1 and one line per fault)
"""
import ast
import pathlib
import re
import sys

FLOORS = {"base": 0, "model": 1, "families": 2, "samples": 2, "show": 3, "catalogue": 3,
          "run": 4, "web": 5, "cli": 6, "python": 7}
OWN = {}  # files directly in src/, by name: none
# python/albimass: each module's floor ("__init__" the package itself)
MODULES = {"_albimass": 0, "_columns": 1, "_result": 2, "_arguments": 3, "_installation": 1,
           "_magnitudes": 4, "_progenitors": 4, "_families": 2, "_progress": 1, "_model": 5,
           "dask": 1, "__init__": 6}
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


def imported(tree, package):
    """(line, module) of each module of `package` that a module's syntax tree
    imports, at its top or inside a function; "__init__" for the package."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == package:
                    yield node.lineno, parts[1] if len(parts) > 1 else "__init__"
            continue
        if not isinstance(node, ast.ImportFrom):
            continue
        parts = (node.module or "").split(".") if node.module else []
        if node.level == 0:
            if not parts or parts[0] != package:
                continue
            parts = parts[1:]
        elif node.level > 1:  # from above the package
            yield node.lineno, "__init__"
            continue
        if parts:
            yield node.lineno, parts[0]
        else:  # from . import a, b: modules, or names of the package itself
            for alias in node.names:
                yield node.lineno, alias.name


def modulefaults(root):
    """Each import of the Python package that runs up or sideways."""
    folder = root / "python" / "albimass"
    faults = []
    for path in sorted(folder.glob("*.py")):
        floor = MODULES.get(path.stem)
        if floor is None:
            faults.append(f"{path.relative_to(root)}: not on a floor of the package")
            continue
        for line, target in imported(ast.parse(path.read_text()), folder.name):
            high = MODULES.get(target, MODULES["__init__"])  # a name of __init__ itself
            if target != path.stem and high >= floor:
                faults.append(f"{path.relative_to(root)}:{line}: imports {target}, "
                              f"not a lower floor")
    return faults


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
    faults += modulefaults(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
