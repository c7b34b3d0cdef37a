"""The documentation: the site builds without a warning, and the examples of
README.md and docs/*.md run as written and do what they say.

Every ```python and ```sh block runs, in order, in a fresh folder per page
(so a page's later blocks may use the files its earlier ones wrote); a block
that cannot run here (setup, the whole test suite, a cluster) has the line
``<!-- not run by tests/build/test_docs.py: REASON -->`` just above it.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from helpers import unavailable

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
SKIP = re.compile(r"^<!-- not run by tests/build/test_docs\.py: .+ -->$")
FENCE = re.compile(r"^```(\w*)\s*$")
RUN = ("python", "sh")


def code_blocks(page: Path) -> list[tuple[int, str, str, bool]]:
    """(line, language, code, run?) of each fenced block of ``page``."""
    lines = page.read_text(encoding="utf-8").splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m is None:
            i += 1
            continue
        start, lang = i, m.group(1)
        end = i + 1
        while not lines[end].startswith("```"):
            end += 1
        skipped = start > 0 and bool(SKIP.match(lines[start - 1]))
        blocks.append((start + 1, lang, "\n".join(lines[start + 1:end]) + "\n", lang in RUN and not skipped))
        i = end + 1
    return blocks


def test_every_block_is_closed_and_marked_on_its_own_line():
    """A marker is only read on the line above a fence; one anywhere else
    would silently run the block it meant to skip."""
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        assert len(re.findall(r"(?m)^```", text)) % 2 == 0, page
        lines = text.splitlines()
        for n, line in enumerate(lines):
            if line.lstrip().startswith("<!--") and "not run by" in line:
                assert SKIP.match(line) and FENCE.match(lines[n + 1]), f"{page.name}:{n + 1}"


def _env() -> dict:
    # The environment's own python and quintap come first on PATH.
    return dict(os.environ, PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]),
                COLUMNS="80")


def run_page(page: Path, folder: Path) -> dict:
    """Runs the blocks of ``page`` in ``folder``; the names the Python blocks
    defined (all blocks of a page share one namespace, as in a session)."""
    namespace: dict = {"__name__": "__main__"}
    old = os.getcwd()
    os.chdir(folder)
    try:
        for line, lang, code, run in code_blocks(page):
            if not run:
                continue
            where = f"{page.relative_to(ROOT)}:{line}"
            if lang == "python":
                exec(compile(code, where, "exec"), namespace)  # noqa: S102 - the documentation's own examples
            else:
                proc = subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=folder, env=_env(),
                                      capture_output=True, text=True, timeout=300)
                assert proc.returncode == 0, f"{where} failed:\n{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}"
    finally:
        os.chdir(old)
    return namespace


def _mostly_written(a: np.ndarray) -> bool:
    """At most the pixels of a thin border are zero (a shrink that kept the
    input's size would leave three quarters of them)."""
    return np.count_nonzero(a == 0.0) < 0.05 * a.size


def test_readme_examples(tmp_path):
    ns = run_page(ROOT / "README.md", tmp_path)
    assert ns["zoomed"].shape == (1024, 1024) and _mostly_written(ns["zoomed"])
    for name in ("half", "half_cubic"):
        assert ns[name].shape == (512, 512) and _mostly_written(ns[name]), name
    # "halves": each output pixel covers two input pixels, the whole input.
    x, y = ns["x"], ns["y"]
    assert np.all(np.diff(x) == 2.0) and x.min() < 1 and x.max() > 1022
    assert np.all(np.diff(y.ravel()) == 2.0) and y.min() < 1 and y.max() > 1022
    assert ns["rotated"].shape == (1024, 1024)
    frame = np.load(tmp_path / "frame.npy")
    for name in ("half.npy", "half-cubic.npy"):
        out = np.load(tmp_path / name)
        assert out.shape == (512, 512) and _mostly_written(out), name
    # The command line gives the API's bits.
    assert np.array_equal(np.load(tmp_path / "half.npy"), ns["half"])
    assert np.array_equal(frame, ns["image"])
    assert np.load(tmp_path / "rotated.npy").shape == (1024, 1024)


def test_cli_page_examples(tmp_path):
    run_page(ROOT / "docs" / "cli.md", tmp_path)
    assert np.load(tmp_path / "zoomed.npy").shape == (1024, 1024)
    half = np.load(tmp_path / "half.npy")
    assert half.shape == (512, 512) and _mostly_written(half)
    half = np.load(tmp_path / "half-cubic.npy")
    assert half.shape == (512, 512) and _mostly_written(half)
    assert sorted(p.name for p in (tmp_path / "rectified").iterdir()) == [f"frame{i}.fits" for i in range(3)]
    assert (tmp_path / "zoomed.fits").exists() and (tmp_path / "out.png").exists()


OTHER_PAGES = [p for p in PAGES if p.name not in ("README.md", "cli.md")
               and any(run for *_, run in code_blocks(p))]


@pytest.mark.parametrize("page", OTHER_PAGES, ids=lambda p: p.name)
def test_page_examples_run(page, tmp_path):
    run_page(page, tmp_path)


def test_site_builds_without_warnings(tmp_path):
    """mkdocs --strict: a broken link, a missing picture, a docstring that
    does not parse or a page outside the navigation's files fails."""
    try:
        import mkdocs  # noqa: F401
        import mkdocstrings  # noqa: F401
    except ImportError:
        unavailable("mkdocs not installed: pip install '.[docs]'")
    proc = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "-f", str(ROOT / "mkdocs.yml"),
                           "-d", str(tmp_path / "site")], cwd=ROOT, capture_output=True, text=True, timeout=300,
                          env=_env())
    log = proc.stdout + proc.stderr
    assert proc.returncode == 0, log
    assert "WARNING" not in log and "error" not in log.lower(), log
    site = tmp_path / "site"
    for page in (ROOT / "docs").glob("*.md"):
        built = site / "index.html" if page.stem == "index" else site / page.stem / "index.html"
        assert built.exists(), page.name
    # The API reference holds the docstrings as the package completes them.
    reference = (site / "reference" / "index.html").read_text(encoding="utf-8")
    assert "{out}" not in reference and "cubic_conv_threaded" in reference
    assert "usage: quintap zoom" in (site / "cli" / "index.html").read_text(encoding="utf-8")
    assert (site / "images" / "demo.png").exists()
