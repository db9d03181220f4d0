# The type stubs of the extension (_albimass.pyi) say what it offers: every
# function and class, each function's parameters by name and order, and a
# parameter that may be None as Optional. They lie beside the extension in
# the build tree, so an editor finds them.
import ast
import re

import pytest

from conftest import SOURCE, albimass

STUB = SOURCE / "python" / "albimass" / "_albimass.pyi"


def stub():
    tree = ast.parse(STUB.read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name for n in tree.body if isinstance(n, ast.ClassDef)}
    return functions, classes


def toplevel(text, sep=","):
    """`text` split at the separators outside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += c in "[(" and 1 or c in "])" and -1 or 0
        if c == sep and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def signature(function):
    """[(name, annotation, has default)] of a pybind11 function's signature."""
    line = function.__doc__.splitlines()[0]
    inner = re.match(r"\w+\((.*)\) -> .*$", line).group(1)
    out = []
    for part in toplevel(inner):
        name, _, rest = part.partition(": ")
        annotation, _, default = rest.partition(" = ")
        out.append((name, annotation, bool(default)))
    return out


def extension():
    module = albimass._albimass
    public = {n: getattr(module, n) for n in dir(module) if not n.startswith("_")}
    functions = {n: v for n, v in public.items() if callable(v) and not isinstance(v, type)}
    classes = {n for n, v in public.items() if isinstance(v, type)}
    return functions, classes


def test_the_stubs_name_every_function_and_class():
    functions, classes = extension()
    stubbed, stubclasses = stub()
    assert sorted(stubbed) == sorted(functions)
    assert stubclasses == classes


@pytest.mark.parametrize("name", sorted(extension()[0]) if albimass else [])
def test_each_function_takes_the_parameters_its_stub_names(name):
    stubbed = stub()[0][name]
    args = stubbed.args.args
    expected = signature(extension()[0][name])
    assert [a.arg for a in args] == [e[0] for e in expected]
    defaults = [False] * (len(args) - len(stubbed.args.defaults)) + [True] * len(stubbed.args.defaults)
    assert defaults == [e[2] for e in expected]
    for arg, (_, annotation, _) in zip(args, expected):
        if annotation.startswith("Optional["):
            assert "Optional" in ast.unparse(arg.annotation), arg.arg


def test_the_built_package_carries_the_stubs():
    folder = albimass.default_installation() / "python" / "albimass"
    if not folder.is_dir():
        pytest.skip("the package is not the build tree's")
    assert (folder / "_albimass.pyi").read_bytes() == STUB.read_bytes()
    assert (folder / "py.typed").is_file()


def test_the_extension_answers_by_name():
    # the named arguments reach the core: the same call by position and by name
    g = albimass._albimass.absolute_g(g=[15.0], parallax_mas=[10.0])
    assert g.tolist() == albimass._albimass.absolute_g([15.0], [10.0]).tolist() == [10.0]
    with pytest.raises(TypeError):
        albimass._albimass.absolute_g(g=[15.0], parallax=[10.0])
