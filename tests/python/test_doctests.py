"""The examples in the package's docstrings, run against the installed package.

They are written as a user types them after ``import numpy as np`` and
``import quintap``, so those two names are given to every example.
"""

from __future__ import annotations

import doctest
import importlib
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
