"""The ``quintap`` command line: ``zoom``, ``resample``, ``warp``, ``reproject``, ``mosaic`` and ``demo``.

Every failure prints one line on standard error and exits non-zero; outputs are
written to temporary files beside their final paths and renamed only once every
input has been processed, so a failed run leaves nothing at OUT.  SIGINT,
SIGTERM and SIGHUP count as failures: the batch stops, every task that could
still write has ended, and the temporary files are removed before the exit.

Each subcommand is a module of its own with ``add_parser(sub)``, which adds
its parser and options, and ``run(args)``, which runs it and returns the exit
status; :data:`COMMANDS` lists them.

Options and inputs mix in any order: a subcommand's arguments are parsed
with ``parse_intermixed_args``, and an option that takes one or two numbers
(``--scale``, ``--shift``, ``--png-range``) takes only the numbers that
follow it, never an input (:func:`quintap._batch.gather_values`).
"""

from __future__ import annotations

import argparse
import re
import signal
import sys
from typing import Any, Dict, NoReturn, Optional, Protocol, Sequence, Tuple

from . import __version__, _batch, _cli_demo, _cli_mosaic, _cli_reproject, _cli_resample, _cli_warp, _cli_zoom
from ._api import simd_target
from ._docs import install_hint
from ._io import FORMATS, CLIError

__all__ = ["main", "build_parser", "COMMANDS"]


#: What a negative number looks like as a value: every form float() reads (-1e-3, -.5, -inf, -nan).
#: argparse's own pattern knows only -1 and -1.5, and reads -1e-3 or -inf as an unknown option.
_NEGATIVE_NUMBER = re.compile(
    r"^-(?:(?:\d[\d_]*\.?[\d_]*|\.\d[\d_]*)(?:[eE][-+]?\d[\d_]*)?|inf|infinity|nan)$", re.IGNORECASE
)


class _Parser(argparse.ArgumentParser):
    """argparse, with usage errors reported on one line, and every negative number read as a value."""

    #: The subcommands' parsers by name (on the top-level parser).
    commands: Dict[str, argparse.ArgumentParser] = {}

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # No option of quintap's looks like a negative number, so such a token is always a value.
        self._negative_number_matcher = _NEGATIVE_NUMBER

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


class Command(Protocol):
    """A subcommand's module."""

    def add_parser(self, sub: Any) -> argparse.ArgumentParser: ...

    def run(self, args: argparse.Namespace) -> int: ...


#: The subcommands, in the order ``quintap --help`` lists them.
COMMANDS: Tuple[Command, ...] = (_cli_zoom, _cli_resample, _cli_warp, _cli_reproject, _cli_mosaic, _cli_demo)


def build_parser() -> argparse.ArgumentParser:
    fmts = ", ".join(sorted(FORMATS))
    parser = _Parser(
        prog="quintap",
        description="Bit-reproducible resampling of 2-D images: Lanczos zoom and cubic-convolution resampling.",
        epilog=f"Image formats by extension: {fmts}.  .npy needs nothing more; FITS, TIFF and PNG need "
        f"{install_hint('image')}.  Positions are in input pixels; integer k is the centre of pixel k.",
    )
    # The kernels' instruction-set path too: every path gives the same bits, but a report of speed needs it.
    parser.add_argument("--version", action="version", version=f"quintap {__version__} (kernels: {simd_target()})")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    commands: Dict[str, argparse.ArgumentParser] = {}
    for command in COMMANDS:
        p = command.add_parser(sub)
        p.set_defaults(func=command.run)
        commands[p.prog.split()[-1]] = p
    parser.commands = commands
    return parser


def parse_args(parser: argparse.ArgumentParser, argv: Sequence[str]) -> argparse.Namespace:
    """The arguments of a command line: the subcommand's own parsed intermixed, so inputs may come
    before, between and after the options."""
    commands = getattr(parser, "commands", {})
    if argv and argv[0] in commands:
        sub = commands[argv[0]]
        args: argparse.Namespace = sub.parse_intermixed_args(_batch.gather_values(sub, argv[1:]))
        args.command = argv[0]
        return args
    return parser.parse_args(argv)


def _signal_name(signum: int) -> str:
    try:
        return signal.Signals(signum).name
    except ValueError:
        return f"signal {signum}"


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser()
    args = parse_args(parser, list(sys.argv[1:] if argv is None else argv))
    previous = _batch.catch_signals()
    try:
        return _run(args)
    except _batch.Interrupted as exc:
        print(f"quintap: interrupted by {_signal_name(exc.signum)}; removed every unfinished output", file=sys.stderr)
        return 128 + exc.signum
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _run(args: argparse.Namespace) -> int:
    try:
        if hasattr(args, "inputs"):
            _batch.refuse_overwrite(args)
        return int(args.func(args))
    except CLIError as exc:
        message = str(exc)
    except (TypeError, ValueError) as exc:
        message = str(exc)
    except MemoryError as exc:
        message = f"out of memory{': ' + str(exc) if str(exc) else ''}"
    except KeyboardInterrupt:
        print("quintap: interrupted", file=sys.stderr)
        return 130
    except OSError as exc:
        name = f"{exc.filename}: " if exc.filename else ""
        message = f"{name}{exc.strerror or exc}"
    except Exception as exc:  # a bug: still one line, never a traceback
        message = f"unexpected {type(exc).__name__}: {exc}"
    print(f"quintap: error: {message}", file=sys.stderr)
    return 1


def entry_point() -> None:
    """Console-script entry: ``quintap``."""
    sys.exit(main())
