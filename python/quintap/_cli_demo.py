"""The ``quintap demo`` command: both kernels on a built-in sample image, one PNG figure (see :mod:`quintap.demo`)."""

from __future__ import annotations

import argparse
from typing import Any

from ._docs import install_hint

_HELP = "zoom and rectify a built-in sample image and write a PNG figure"
_DESCRIPTION = ("Zoom a built-in synthetic image with the Lanczos kernel and rectify its curved trace with the "
                "cubic kernel, print each kernel's time, and write input and outputs side by side as one PNG figure. "
                f"Needs {install_hint('demo')}.")


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser("demo", help=_HELP, description=_DESCRIPTION)
    p.add_argument("-o", "--output", default="quintap-demo.png", metavar="PNG", help="figure path (default: %(default)s)")
    return p


def run(args: argparse.Namespace) -> int:
    from .demo import run_demo

    run_demo(args.output)
    return 0
