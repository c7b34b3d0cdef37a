"""The linter and the type checker, as configured in pyproject.toml.

ruff over the package, tests, tools and benchmarks; mypy in strict mode over
the package.  Both come with ``pip install ".[test]"`` (the ``lint`` extra);
without them these checks are skipped, unless QUINTAP_REQUIRE_HARDENING=1
(set by .ci/run), where they fail instead.
"""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
REQUIRED = os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1"


def _run_module(module: str, *args: str) -> subprocess.CompletedProcess[str]:
    if importlib.util.find_spec(module) is None:
        reason = f"{module} not installed: pip install '.[lint]'"
        if REQUIRED:
            pytest.fail(reason)
        pytest.skip(reason)
    return subprocess.run([sys.executable, "-m", module, *args], cwd=ROOT,
                          capture_output=True, text=True)


def test_ruff():
    proc = _run_module("ruff", "check", "--no-cache", "python", "tests", "tools", "bench")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_strict_on_the_package():
    # The files and the strictness come from pyproject.toml.
    proc = _run_module("mypy", "--config-file", "pyproject.toml")
    assert proc.returncode == 0, proc.stdout + proc.stderr
