"""MkDocs hooks of the documentation site (mkdocs.yml names this file).

- ``<!-- cli-help: COMMAND -->`` in a page becomes the ``--help`` text of
  ``quintap COMMAND``, taken from the installed package, so the command-line
  reference cannot drift from the parser.
- The benchmark plot lives where ``bench/bench.py`` writes it,
  ``bench/throughput.png``; the site gets it as ``images/throughput.png``.
  (The sdist leaves it out: there the Performance page says where it is.)
"""

from __future__ import annotations

import contextlib
import io
import os
import re
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
PLOT = ROOT / "bench" / "throughput.png"
PLOT_IN_SITE = "images/throughput.png"
CLI_HELP = re.compile(r"^<!-- cli-help: (\w+) -->$", re.MULTILINE)


def _help(command: str) -> str:
    from quintap.cli import build_parser

    out = io.StringIO()
    saved = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = "88"  # argparse wraps to the terminal's width
    try:
        with contextlib.redirect_stdout(out), contextlib.suppress(SystemExit):
            build_parser().parse_args([command, "--help"])
    finally:
        if saved is None:
            os.environ.pop("COLUMNS", None)
        else:
            os.environ["COLUMNS"] = saved
    return out.getvalue().rstrip()


def on_page_markdown(markdown: str, page: Any, config: Any, files: Any) -> str:
    markdown = CLI_HELP.sub(lambda m: f"```text\n{_help(m.group(1))}\n```", markdown)
    if not PLOT.exists():
        markdown = markdown.replace(f"![throughput against size, and threaded scaling]({PLOT_IN_SITE})",
                                    "(The plot, `bench/throughput.png`, is in the source repository.)")
    return markdown


def on_files(files: Any, config: Any) -> Any:
    if PLOT.exists():
        from mkdocs.structure.files import File

        files.append(File.generated(config, PLOT_IN_SITE, abs_src_path=str(PLOT)))
    return files
