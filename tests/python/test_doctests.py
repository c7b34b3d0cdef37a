"""The examples in the package's docstrings, run against the installed package.

They are written as a user types them after ``import numpy as np`` and
``import quintap``, so those two names are given to every example.
"""

from __future__ import annotations

import doctest
import importlib
import importlib.util
import inspect
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import quintap

# Every Python module of the package (the kernel libraries beside them are not
# modules); the command's entry module runs the command when imported.
MODULES = sorted({"quintap"} | {f"quintap.{p.stem}" for p in Path(quintap.__file__).parent.glob("*.py")}
                 - {"quintap.__init__", "quintap.__main__"})
OPTIONAL = {"quintap.dask": "dask", "quintap._jobs": "dask"}


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    if name in OPTIONAL:
        pytest.importorskip(OPTIONAL[name])
    module = importlib.import_module(name)
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    tests = finder.find(module, name, globs={"np": np, "quintap": quintap})
    for test in tests:
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0


# Every public function that takes one of these parameters documents it by
# its own name, from the one shared text (quintap._docs).
SHARED = ("out", "fill", "workers")


def _public_functions():
    found = [getattr(quintap, name) for name in quintap.__all__ if callable(getattr(quintap, name))]
    if importlib.util.find_spec("dask") is not None:
        lazy = importlib.import_module("quintap.dask")
        found += [getattr(lazy, name) for name in lazy.__all__]
    return found


@pytest.mark.skipif(sys.flags.optimize >= 2, reason="python -OO strips the docstrings")
@pytest.mark.parametrize("func", _public_functions(), ids=lambda f: f"{f.__module__}.{f.__name__}")
def test_shared_parameters_are_documented(func):
    doc = inspect.getdoc(func)
    assert not re.search(r"^\s*\{\w+\}\s*$", doc, re.MULTILINE), "a shared entry was not filled in"
    for name in set(SHARED) & set(inspect.signature(func).parameters):
        # "name : type", or one of several names that share an entry ("mag, size, fill").
        assert re.search(rf"^(\w+, )*{name}(, \w+)*( : .+)?$\n    \S", doc, re.MULTILINE), (func, name)


@pytest.mark.parametrize("doc, entries, words", [
    ("Head.\n\n    {out}\n    {fill}\n", {"out": "out : x\n    text\n"}, "which no entry fills"),
    ("Head.\n\n    {out}\n", {"out": "out : x\n    text\n", "fill": "fill : y\n    text\n"}, "no place for ['fill']"),
])
def test_a_misplaced_shared_entry_fails_at_definition(doc, entries, words):
    from quintap import _docs

    def f():
        pass

    f.__doc__ = doc
    with pytest.raises(KeyError, match=re.escape(words)):
        _docs.shared(**entries)(f)
