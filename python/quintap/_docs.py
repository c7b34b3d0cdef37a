"""The docstring entries of the parameters that several public functions share.

``out``, ``fill`` and ``workers`` mean the same in every call that takes them,
so each has one text, here, with the few words that differ by call as
arguments.  A docstring marks where an entry goes with a line holding only
``{name}``; :func:`shared` puts the entry there, indented as that line is,
when the function is defined, so ``help()`` and the doctests see the whole
text.
"""

from __future__ import annotations

import re
import textwrap
from typing import Any, Callable, Dict, Optional, TypeVar

__all__ = ["shared", "out", "dtype", "fill", "workers", "install_hint"]

_Fn = TypeVar("_Fn", bound=Callable[..., Any])

_PLACE = re.compile(r"^( *)\{(\w+)\}\n", re.MULTILINE)

_UNWRITTEN = "Value of the pixels that are not written"


def install_hint(extra: str) -> str:
    """How to install the optional dependencies ``extra``, in the two forms
    that work: from an index or wheel, and from a source checkout (where
    ``quintap[extra]`` would fetch the package from the index instead)."""
    return f"pip install 'quintap[{extra}]' (from a checkout: pip install '.[{extra}]')"


def _entry(head: str, text: str) -> str:
    """A numpydoc parameter entry: ``head``, then ``text`` wrapped and indented below it."""
    body = textwrap.fill(text, width=72, break_on_hyphens=False, break_long_words=False)
    return f"{head}\n{textwrap.indent(body, '    ')}\n"


def out(shape: str = "its shape is the output shape", inputs: str = "the inputs", every_pixel: bool = False) -> str:
    """``out``: where the result goes.  ``every_pixel``: the call writes every pixel (else some keep out's values)."""
    written = "Every pixel is overwritten." if every_pixel else "Pixels that are not written keep its values."
    return _entry("out : ndarray of float64 or float32, optional",
                  f"C-contiguous, writeable output that shares no memory with {inputs}; {shape}.  {written}  "
                  "A float32 ``out`` receives each float64 result rounded once to nearest (values beyond "
                  "float32's range become infinities), computed a band of rows at a time.")


def dtype() -> str:
    """``dtype``: the type of the new output array when no ``out`` is given."""
    return _entry("dtype : {numpy.float64, numpy.float32}, optional",
                  "Type of the array returned when ``out`` is None; default float64.  float32 rounds each "
                  "float64 result once, as ``out`` of float32 does.  With ``out``, it must be ``out``'s dtype.")


def fill(arrays: bool = False) -> str:
    """``fill``: a number (the single calls), or also an array broadcasting to the output (``arrays``: the Dask forms)."""
    if arrays:
        return _entry("fill : float, or numpy or dask array broadcasting to the output shape, default 0.0",
                      f"{_UNWRITTEN}: a number, as the single call's ``fill``, or one value per output pixel, "
                      "as the single call's ``out`` would keep.")
    return _entry("fill : float, default 0.0", f"{_UNWRITTEN}, when ``out`` is None.")


def workers(threshold: str = "MIN_PIXELS_PER_WORKER", note: str = "", task: Optional[str] = None) -> str:
    """``workers``: the threads of one call, whose count is capped at sqrt(pixels / ``threshold``).

    With ``task`` (what one Dask task hands to each call: ``"block"``,
    ``"image"``), the threads of each of those calls in a Dask form.
    """
    if task is not None:
        return _entry("workers : int, default 1",
                      f"Kernel threads for each {task}, counted as in the single call.  Dask runs the tasks in "
                      f"parallel, so one thread each fills the cores; raise it for few, large {task}s.")
    return _entry("workers : int, optional",
                  "Threads to use, following scipy.fft: None or -1 use all usable cores, and a negative count "
                  "wraps around them (-2: all but one).  The count actually started is capped at the output rows, "
                  f"at the usable cores and at sqrt(pixels / :data:`{threshold}`) (1 for small images), where "
                  f"starting more threads would cost more than they save.{note}")


def shared(**entries: str) -> Callable[[_Fn], _Fn]:
    """Put each of ``entries`` (name: entry) in the function's docstring, at its ``{name}`` line."""

    def fill_in(fn: _Fn) -> _Fn:
        if fn.__doc__ is not None:  # None when Python runs with -OO
            fn.__doc__ = _filled(fn.__doc__, entries, fn.__qualname__)
        return fn

    return fill_in


def _filled(doc: str, entries: Dict[str, str], where: str) -> str:
    used = set()

    def put(m: re.Match[str]) -> str:
        name = m.group(2)
        if name not in entries:
            raise KeyError(f"{where}: its docstring marks {{{name}}}, which no entry fills")
        used.add(name)
        return textwrap.indent(entries[name], m.group(1))

    text = _PLACE.sub(put, doc)
    if used != set(entries):
        raise KeyError(f"{where}: its docstring marks no place for {sorted(set(entries) - used)}")
    return text
