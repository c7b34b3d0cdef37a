"""What the commands that write one output per input share: options, the batch, and signals.

:func:`process` runs one command's transform over its inputs: it plans the
outputs, converts every input into a temporary file beside its final path
(one after another, or as Dask tasks with ``--scheduler``), and renames them
into place only once every input has succeeded.  SIGINT, SIGTERM and SIGHUP
stop the batch the same way a failure does; :func:`catch_signals` installs
the handlers that make them do so.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
import warnings
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, cast

import numpy as np

from ._docs import install_hint
from ._io import (
    CLIError,
    Geometry,
    PngScale,
    Staging,
    format_of,
    read_array,
    read_source,
    require_backend,
    require_format,
    split_ext,
    write_image,
)

__all__ = [
    "Transform",
    "Interrupted",
    "batch_parser",
    "position_options",
    "position_files",
    "output_options",
    "out_shape_option",
    "fill_option",
    "fill_for",
    "progress",
    "result_dtype",
    "refuse_overwrite",
    "workers_option",
    "task_workers",
    "one_mode",
    "fmt_number",
    "gather_values",
    "process",
    "signals_held",
    "catch_signals",
]

_EXT_OF_FORMAT = {"npy": ".npy", "fits": ".fits", "tiff": ".tif", "png": ".png"}

#: One transform: the input's pixels, its path (for messages) and the output's format (for the default
#: --fill) to the output's pixels and geometry.
Transform = Callable[[np.ndarray, str, str], Tuple[np.ndarray, Geometry]]


# ---------------------------------------------------------------------------
# Options
# ---------------------------------------------------------------------------


def batch_parser(sub: Any, name: str, help: str, description: str) -> argparse.ArgumentParser:
    """The parser of a command that reads the input images IN..., one output each."""
    p: argparse.ArgumentParser = sub.add_parser(name, help=help, description=description)
    p.add_argument("inputs", nargs="+", metavar="IN", help="input image(s)")
    return p


def position_options(p: argparse.ArgumentParser, x_help: str, y_help: str) -> None:
    """--x and --y: the files of the input column and row positions."""
    p.add_argument("--x", metavar="X.npy", help=x_help)
    p.add_argument("--y", metavar="Y.npy", help=y_help)


def position_files(args: argparse.Namespace) -> Tuple[np.ndarray, np.ndarray, Geometry]:
    """The arrays of --x and --y, and the geometry of outputs sampled there: no linear map, so no WCS."""
    if args.x is None or args.y is None:
        raise CLIError("--x and --y go together: give both coordinate files")
    x, y = read_array(args.x, "--x"), read_array(args.y, "--y")
    history = (f"{args.command} (cubic convolution)", f"--x {os.path.basename(args.x)}", f"--y {os.path.basename(args.y)}")
    return x, y, Geometry(history, reason="--x/--y")


def output_options(p: argparse.ArgumentParser) -> None:
    """The options of every command that writes one output per input, last in its --help."""
    p.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="output file; with several inputs (or a path ending in '/'), a folder that receives one file per input",
    )
    p.add_argument(
        "--format",
        choices=sorted(_EXT_OF_FORMAT),
        help="format of the files written into an output folder (default: each input's own)",
    )
    p.add_argument(
        "--png-range",
        nargs="+",
        metavar="RANGE",
        help="PNG output only, and required for it: 'LO HI' maps values LO..HI linearly onto 0..65535 "
        "(16-bit), 'auto' uses each image's own min..max",
    )
    p.add_argument(
        "--dtype",
        choices=("float64", "float32"),
        default="float64",
        help="pixel type of .npy, FITS and TIFF outputs (default float64, the exact result; float32 rounds it)",
    )
    p.add_argument(
        "--hdu",
        metavar="NAME|INDEX",
        help="FITS inputs: the image HDU to read, by EXTNAME or index (default: the first HDU holding an image)",
    )
    p.add_argument(
        "--scheduler",
        metavar="S",
        help="run the inputs as Dask tasks on 'threads', 'processes', or the ADDRESS of a dask.distributed "
        "scheduler (tcp://HOST:PORT; its workers must see the same files); needs "
        + install_hint("dask"),
    )


def out_shape_option(p: argparse.ArgumentParser, modes: str) -> None:
    """--out-shape NY NX, the output shape of the maps of ``modes``."""
    p.add_argument("--out-shape", type=int, nargs=2, metavar=("NY", "NX"), help=f"output shape for {modes} (default: the input's)")


def fill_option(p: argparse.ArgumentParser, what: str = "unwritten pixels") -> None:
    """--fill, the value of the pixels that are not written: by default NaN in FITS outputs, 0 in the others."""
    p.add_argument(
        "--fill",
        type=float,
        metavar="V",
        help=f"value of {what}; default NaN in FITS outputs (the FITS convention for pixels without data) "
        "and 0 in the others",
    )


def result_dtype(args: argparse.Namespace, fmt: str) -> Any:
    """The dtype the kernels' result is asked in: float32 for --dtype float32 (rounded once, as written),
    float64 otherwise, and always for PNG, which is scaled from the exact values."""
    return np.float32 if args.dtype == "float32" and fmt != "png" else np.float64


def fill_for(fill: Optional[float], fmt: str) -> float:
    """The --fill of an output of format ``fmt``: the one given, else NaN for FITS and 0 for the others."""
    if fill is not None:
        return fill
    return float("nan") if fmt == "fits" else 0.0


def workers_option(
    p: argparse.ArgumentParser,
    help: str = "threads (default all cores, or 1 per task with --scheduler; negative counts wrap around them)",
) -> None:
    """--workers, the kernel threads of each input."""
    p.add_argument("--workers", type=int, metavar="N", help=help)


def task_workers(args: argparse.Namespace, reword: Callable[[str], str] = str) -> Optional[int]:
    """The kernel threads of each input, --workers checked before any file is read.

    A count the kernels refuse is a CLIError, its message passed through
    ``reword``.  On a Dask scheduler the inputs run in parallel: one kernel
    thread each, unless --workers says otherwise.
    """
    from ._api import _requested_workers

    try:
        _requested_workers(args.workers)
    except (TypeError, ValueError) as exc:
        raise CLIError(reword(str(exc))) from None
    workers: Optional[int] = 1 if args.workers is None and args.scheduler is not None else args.workers
    return workers


def one_mode(modes: Sequence[Tuple[str, bool]], choices: str) -> str:
    """The one mode of (name, used) that is used; otherwise a CLIError asking for exactly one of ``choices``."""
    used = [name for name, on in modes if on]
    if len(used) != 1:
        raise CLIError(f"give exactly one of {choices}" + (f" (got {' and '.join(used)})" if used else ""))
    return used[0]


def fmt_number(v: float) -> str:
    """A number as a history line gives it: an integer without its point."""
    return repr(float(v)) if v != int(v) or abs(v) >= 1e16 else str(int(v))


def _is_number(token: str) -> bool:
    try:
        float(token)
    except ValueError:
        return False
    return True


#: The options that take one or two values, and what a value of each looks like.  Inputs are image files
#: named with an extension, never numbers, so the values end at the first token that is not one.
_VALUE_TESTS: Dict[str, Callable[[str], bool]] = {
    "--scale": _is_number,
    "--shift": _is_number,
    "--png-range": lambda token: token == "auto" or _is_number(token),
}


def gather_values(parser: argparse.ArgumentParser, argv: Sequence[str]) -> List[str]:
    """``argv`` with each option of one or two values moved, with its values, after everything else.

    argparse gives an option of several values every argument up to the next
    option, so ``--shift 0.4 IN -o OUT`` would take IN as a shift.  Here such
    an option keeps only the values that follow it (numbers; 'auto' for
    --png-range) and moves to the end, where the next option or the end of
    the line closes it; what follows its values stays where it was.  Unique
    abbreviations count as the option, as argparse reads them; anything after
    ``--`` is left alone.
    """
    longs = [s for s in parser._option_string_actions if s.startswith("--")]
    kept: List[str] = []
    moved: List[str] = []
    tokens = list(argv)
    end = tokens.index("--") if "--" in tokens else len(tokens)
    i = 0
    while i < end:
        token = tokens[i]
        name = token if token in longs else None
        if name is None and token.startswith("--") and "=" not in token and len(token) > 2:
            matches = [s for s in longs if s.startswith(token)]
            name = matches[0] if len(matches) == 1 else None
        if name in _VALUE_TESTS:
            test = _VALUE_TESTS[name]
            j = i + 1
            while j < end and test(tokens[j]):
                j += 1
            moved.extend([name, *tokens[i + 1 : j]])
            i = j
            continue
        kept.append(token)
        i += 1
    return kept + moved + tokens[end:]


# ---------------------------------------------------------------------------
# Planning the outputs
# ---------------------------------------------------------------------------


def _png_scale(values: Optional[List[str]]) -> PngScale:
    if values is None:
        return None
    if values == ["auto"]:
        return "auto"
    if len(values) != 2:
        raise CLIError("--png-range takes two numbers LO HI, or 'auto'")
    try:
        lo, hi = float(values[0]), float(values[1])
    except ValueError:
        raise CLIError(f"--png-range takes two numbers LO HI, or 'auto', got {' '.join(values)}") from None
    if not (np.isfinite(lo) and np.isfinite(hi)) or lo == hi:
        raise CLIError(f"--png-range needs two different finite numbers, got {lo} {hi}")
    return (lo, hi)


def _plan(inputs: Sequence[str], output: str, fmt_override: Optional[str]) -> Tuple[List[Tuple[str, str, str]], bool]:
    """[(input, output path, output format)], and whether OUT is a folder to create."""
    folder_mode = len(inputs) > 1 or output.endswith(("/", os.sep)) or os.path.isdir(output)
    plan: List[Tuple[str, str, str]] = []
    for path in inputs:
        require_format(path)
        if not os.path.isfile(path):
            raise CLIError(f"{path}: no such file" if not os.path.exists(path) else f"{path}: not a file")
    if folder_mode:
        # "FILE/" does not exist to os.path.exists: the name without its slash is the one that must be a folder.
        if os.path.lexists(output.rstrip("/" + os.sep) or output) and not os.path.isdir(output):
            raise CLIError(f"{output}: exists and is not a folder; with several inputs OUT must be a folder")
        parent = os.path.dirname(os.path.abspath(output.rstrip("/" + os.sep)))
        if not os.path.isdir(parent):
            raise CLIError(f"{output}: its parent folder {parent} does not exist")
        seen: Dict[str, str] = {}
        for path in inputs:
            fmt = fmt_override or format_of(path)
            target = _target_in(output, path, fmt_override)
            if target in seen:
                raise CLIError(f"{seen[target]} and {path} would both be written to {target}")
            seen[target] = path
            plan.append((path, target, fmt))
        create = not os.path.isdir(output)
    else:
        fmt = format_of(output)
        if fmt_override and fmt_override != fmt:
            raise CLIError(f"--format {fmt_override} does not match {output}'s extension; give OUT the right one")
        parent = os.path.dirname(os.path.abspath(output))
        if not os.path.isdir(parent):
            raise CLIError(f"{output}: folder {parent} does not exist")
        plan.append((inputs[0], output, fmt))
        create = False
    for _, _, fmt in plan:
        require_backend(fmt)
    return plan, create


def _target_in(folder: str, path: str, fmt_override: Optional[str]) -> str:
    """The output in ``folder`` of input ``path``: its name, with the extension of --format if given."""
    stem, ext = split_ext(path)
    return os.path.join(folder, stem + (_EXT_OF_FORMAT[fmt_override] if fmt_override else ext))


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)  # links and other names of one file too
    except OSError:  # one of them does not exist (yet)
        return os.path.realpath(a) == os.path.realpath(b)


def refuse_overwrite(args: argparse.Namespace) -> None:
    """A CLIError if an output would replace an input image or an option's file, before anything is read."""
    inputs: List[str] = list(args.inputs)
    output: str = args.output
    # A command without --format (mosaic) writes one output whatever the number of inputs.
    fmt_override = getattr(args, "format", None)
    one_output = not hasattr(args, "format")
    folder_mode = not one_output and (len(inputs) > 1 or output.endswith(("/", os.sep)) or os.path.isdir(output))
    targets = [_target_in(output, path, fmt_override) for path in inputs] if folder_mode else [output]
    given = [(path, "an input") for path in inputs]
    for option in ("x", "y", "rectify", "affine", "target"):
        value = getattr(args, option, None)
        if value is not None:
            given.append((value, f"the --{option} file"))
    for target in targets:
        for path, what in given:
            if _same_file(target, path):
                raise CLIError(f"{target}: is {what} ({path}); quintap never writes over its inputs, give another -o")


def progress(items: Sequence[Any]) -> Iterable[Any]:
    """``items`` under a progress bar on stderr when there are several and tqdm is installed."""
    if len(items) < 2:
        return items
    try:
        from tqdm import tqdm
    except ImportError:  # the progress bar is optional (pip install 'quintap[cli]')
        return items
    with warnings.catch_warnings():  # its monitor thread is optional: no warning if it cannot start
        warnings.simplefilter("ignore")
        bar: Iterable[Any] = tqdm(items, unit="image", disable=None, file=sys.stderr)
    return bar


class _Stopped(Exception):
    """A task that saw the run's stop flag: it ends without writing."""


def _convert(
    src: str,
    target: str,
    tmp: str,
    fmt: str,
    transform: Transform,
    png_scale: PngScale,
    hdu: Optional[str] = None,
    dtype: str = "float64",
    stop: Any = None,
) -> List[str]:
    """Read one input, transform it and write the result to its temporary file; returns the warnings.

    ``stop`` (an object with ``is_set()``, or None) is checked before the
    input is read and again before anything is written.
    """
    if stop is not None and stop.is_set():
        raise _Stopped(src)
    source = read_source(src, hdu=hdu)
    try:
        # A transform marked ``takes_source`` reads the input's metadata too (reproject: its WCS).
        result, geometry = cast(Any, transform)(source if getattr(transform, "takes_source", False) else source.data, src, fmt)
    except (TypeError, ValueError) as exc:
        raise CLIError(f"{src}: {exc}") from None
    if stop is not None and stop.is_set():
        raise _Stopped(src)
    try:
        return source.notes + write_image(tmp, result, fmt, png_scale, source, geometry, np.dtype(dtype), name=target)
    except CLIError:
        raise
    except OSError as exc:
        raise CLIError(f"{target}: cannot write: {exc.strerror or exc}") from None
    except Exception as exc:  # a backend's own error: name the output, never the temporary file
        raise CLIError(f"{target}: cannot write: {str(exc).replace(tmp, target)}") from None


def _check_scheduler(scheduler: str) -> None:
    """--scheduler names a local Dask scheduler or a scheduler address, and Dask is installed."""
    if scheduler not in ("threads", "processes") and ":" not in scheduler:
        raise CLIError(f"--scheduler takes threads, processes or a scheduler address tcp://HOST:PORT, got {scheduler!r}")
    try:
        from . import _jobs  # noqa: F401

        if ":" in scheduler:
            import distributed  # noqa: F401
    except ImportError as exc:
        cause = exc.__cause__ if isinstance(exc.__cause__, ImportError) else exc
        if (cause.name or "").split(".")[0] not in ("dask", "distributed"):  # installed, but it failed: say why
            raise CLIError(f"--scheduler: cannot import Dask: {cause}") from None
        raise CLIError(f"--scheduler needs Dask: {install_hint('dask')}") from None


def _on_scheduler(scheduler: str, jobs: List[Tuple[Any, ...]], given: Dict[str, str]) -> List[List[str]]:
    """Run every input's _convert as a Dask task; once all have ended, raise the first failure in input order."""
    from ._jobs import JobsStopped, WorkerDied, run_jobs

    bar = None
    if len(jobs) > 1:
        try:
            from tqdm import tqdm
        except ImportError:  # the progress bar is optional (pip install 'quintap[cli]')
            pass
        else:
            with warnings.catch_warnings():  # its monitor thread is optional: no warning if it cannot start
                warnings.simplefilter("ignore")
                bar = tqdm(total=len(jobs), unit="image", disable=None, file=sys.stderr)
    try:
        # A signal only marks the run as stopping: the jobs are stopped and
        # waited for by the polling loop, and the signal is raised as the
        # block ends.
        with signals_held():
            try:
                results = run_jobs(scheduler, _convert, jobs, bar, lambda: _state.pending is not None)
            except JobsStopped:
                results = []
            except WorkerDied as exc:
                raise CLIError(str(exc)) from None
            except RuntimeError as exc:  # a thread of the scheduler's that could not start, named by its cause
                raise CLIError(f"--scheduler {scheduler}: {exc}") from None
    finally:
        if bar is not None:
            bar.close()
    for job, result in zip(jobs, results):
        if isinstance(result, CLIError) and given.get(job[0]):
            raise CLIError(str(result).replace(job[0], given[job[0]], 1))  # the path as the user gave it
        if isinstance(result, BaseException):
            raise result
    return results


def _warn(src: str, notes: Iterable[str]) -> None:
    for note in notes:
        print(f"quintap: warning: {src}: {note}", file=sys.stderr)


def process(args: argparse.Namespace, transform: Transform) -> int:
    """Run ``transform`` on every input of a command and write the outputs; returns the exit status."""
    png_scale = _png_scale(args.png_range)
    plan, create = _plan(args.inputs, args.output, args.format)
    if png_scale is None and any(fmt == "png" for _, _, fmt in plan):
        raise CLIError(
            "PNG holds 16-bit integers; say how to scale the float output with --png-range LO HI or --png-range auto"
        )
    if args.hdu is not None:
        not_fits = [src for src, _, _ in plan if format_of(src) != "fits"]
        if not_fits:
            raise CLIError(f"--hdu goes with FITS inputs only, and {not_fits[0]} is not one")
    scheduler = getattr(args, "scheduler", None)
    if scheduler is not None:
        _check_scheduler(scheduler)
    if create:
        os.mkdir(args.output)
    staging = Staging()
    notes: List[Tuple[str, List[str]]] = []
    shown: Iterable[Any] = plan
    try:
        if scheduler is None:
            shown = progress(plan)
            for src, target, fmt in shown:
                with signals_held():  # a temporary file is made and recorded, or neither
                    tmp = staging.path_for(target)
                notes.append((src, _convert(src, target, tmp, fmt, transform, png_scale, args.hdu, args.dtype)))
        else:
            # Absolute paths: the tasks may run in other processes, on other machines sharing the files.
            with signals_held():
                jobs = [
                    (os.path.abspath(src), target, staging.path_for(target), fmt, transform, png_scale, args.hdu, args.dtype)
                    for src, target, fmt in plan
                ]
            given = {os.path.abspath(src): src for src, _, _ in plan}
            notes.extend(zip((src for src, _, _ in plan), _on_scheduler(scheduler, jobs, given)))
        with signals_held():
            staging.commit()
    except BaseException:
        close = getattr(shown, "close", None)
        if close is not None:
            close()  # the bar ends before the message line
        with signals_held():
            staging.abort()
            if create:
                try:
                    os.rmdir(args.output)
                except OSError:
                    pass
        raise
    for src, found in notes:
        _warn(src, found)
    if len(plan) > 1:
        print(f"wrote {len(plan)} files to {args.output}")
    return 0


# ---------------------------------------------------------------------------
# Signals
# ---------------------------------------------------------------------------


class Interrupted(BaseException):
    """SIGINT, SIGTERM or SIGHUP arrived: the run stops, cleans up and exits non-zero."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


_INTERRUPTS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


class _SignalState:
    def __init__(self) -> None:
        self.held = 0  # inside signals_held: a signal waits until the block ends
        self.pending: Optional[int] = None
        self.fired = False  # the run is stopping: later signals must not cut its cleanup short


_state = _SignalState()


def _on_signal(signum: int, frame: Any) -> None:
    if _state.fired:
        return
    if _state.held:
        _state.pending = signum
        return
    _state.fired = True
    raise Interrupted(signum)


class signals_held:
    """A block that no signal cuts short (renaming the outputs, removing temporary files)."""

    def __enter__(self) -> None:
        _state.held += 1

    def __exit__(self, *exc: Any) -> None:
        _state.held -= 1
        if not _state.held and _state.pending is not None and not _state.fired:
            _state.fired = True
            raise Interrupted(_state.pending)


def catch_signals() -> Dict[int, Any]:
    """A new run: SIGINT, SIGTERM and SIGHUP raise :class:`Interrupted` (from the main thread only).

    Returns the handlers they had, for the caller to restore.
    """
    global _state
    _state = _SignalState()
    previous: Dict[int, Any] = {}
    if threading.current_thread() is threading.main_thread():
        for signum in _INTERRUPTS:
            previous[signum] = signal.signal(signum, _on_signal)
    return previous
