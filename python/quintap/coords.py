"""Coordinate maps for :func:`quintap.cubic_conv` and :func:`quintap.cubic_conv_threaded`.

A map gives, for every output pixel ``(r, c)``, the input position it samples:
column ``x`` and row ``y``, in input-pixel units, where the integer ``k`` is the
centre of pixel ``k`` (0 is the centre of the first column or row, -0.5 and
``n - 0.5`` are the outer edges of an ``n``-pixel axis).

Each helper returns a pair ``(x, y)`` in the order the resamplers take them, so
``quintap.cubic_conv(image, *map)`` works directly.  ``x`` is always 1-D, one
position per output column, which the resamplers require (the column position
depends on the column only); ``y`` is a column ``(ny_out, 1)`` when it depends on
the row only, like :data:`numpy.ogrid`, and a full ``(ny_out, nx_out)`` array
otherwise.  The pair broadcasts to the output shape.  Shapes and per-axis
parameters are given in numpy's axis order, rows first: ``(ny, nx)``.
"""

from __future__ import annotations

from typing import Any, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._api import INT32_MAX, _check_memory, _float64_bytes, _int_arg, _real_array, _real_scalar

__all__ = ["scale_shift_map", "resize_map", "rectify_map"]

Pair = Union[float, Sequence[float]]
CoordPair = Tuple[NDArray[np.float64], NDArray[np.float64]]


def _shape2(shape: Any, name: str) -> Tuple[int, int]:
    try:
        items = tuple(shape)
    except TypeError:
        raise TypeError(f"{name} must be a pair of ints (ny, nx), got {shape!r}") from None
    if len(items) != 2:
        raise ValueError(f"{name} must be a pair of ints (ny, nx), got {shape!r}")
    ny, nx = (_int_arg(v, name) for v in items)
    for v in (ny, nx):
        if v < 0 or v > INT32_MAX:
            raise ValueError(f"{name} sizes must lie in 0 .. 2**31 - 1, got {shape!r}")
    return ny, nx


def _pair(value: Any, name: str) -> Tuple[float, float]:
    """A scalar for both axes, or a (row, column) pair; finite reals."""
    if np.ndim(value) == 0:
        vy = vx = _real_scalar(value, name)
    else:
        items = tuple(value)
        if len(items) != 2:
            raise ValueError(f"{name} must be a number or a (row, column) pair, got {value!r}")
        vy, vx = (_real_scalar(v, name) for v in items)
    if not (np.isfinite(vy) and np.isfinite(vx)):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return vy, vx


def scale_shift_map(shape: Sequence[int], scale: Pair = 1.0, shift: Pair = 0.0) -> CoordPair:
    """Separable scale-and-shift map: output pixel ``(r, c)`` samples ``(y, x)`` with

    ``x[c] = c * scale_x + shift_x`` and ``y[r] = r * scale_y + shift_y``.

    ``scale`` is in input pixels per output pixel, so ``scale=0.5`` magnifies
    by two; a negative scale mirrors the axis.  With the defaults the map is the
    identity.

    Parameters
    ----------
    shape : (int, int)
        Output shape ``(ny_out, nx_out)``.
    scale : float or (float, float), default 1.0
        One factor for both axes, or ``(scale_y, scale_x)``.
    shift : float or (float, float), default 0.0
        Input position of output pixel 0: one value or ``(shift_y, shift_x)``.

    Returns
    -------
    x : ndarray of float64, shape (nx_out,)
        Input column of each output column.
    y : ndarray of float64, shape (ny_out, 1)
        Input row of each output row.

    Examples
    --------
    >>> x, y = quintap.scale_shift_map((2, 3), scale=(1.0, 0.5), shift=(10.0, 1.0))
    >>> x
    array([1. , 1.5, 2. ])
    >>> y.ravel()
    array([10., 11.])
    """
    ny, nx = _shape2(shape, "shape")
    sy, sx = _pair(scale, "scale")
    dy, dx = _pair(shift, "shift")
    # Each position is monotonic in its index, so the last ones are the extremes.
    for axis, n, s, d in (("row", ny, sy, dy), ("column", nx, sx, dx)):
        with np.errstate(over="ignore", invalid="ignore"):
            last = np.float64(n - 1) * s + d
        if n > 0 and not np.isfinite(last):
            raise ValueError(f"scale {s!r} and shift {d!r} give {axis} positions beyond the range of float64 "
                             f"(output {axis} {n - 1} would sample {float(last)!r})")
    _check_memory(_float64_bytes(2 * (ny + nx)), f"positions of shape {(ny, nx)}")  # each axis and one temporary
    x = np.arange(nx, dtype=np.float64) * sx + dx
    y = (np.arange(ny, dtype=np.float64) * sy + dy)[:, None]
    return x, y


def resize_map(in_shape: Sequence[int], out_shape: Sequence[int]) -> CoordPair:
    """Map that resizes an image of ``in_shape`` to ``out_shape``, edges on edges.

    The outer pixel edges of input and output coincide (the convention of
    ``cv2.resize`` and ``skimage.transform.resize``): output pixel ``c`` of
    ``nx_out`` samples input column ``(c + 0.5) * nx_in / nx_out - 0.5``, and
    likewise for rows.  Equal shapes give the identity.

    Parameters
    ----------
    in_shape : (int, int)
        Input shape ``(ny_in, nx_in)``.
    out_shape : (int, int)
        Output shape ``(ny_out, nx_out)``, each at least 1.

    Returns
    -------
    x : ndarray of float64, shape (nx_out,)
    y : ndarray of float64, shape (ny_out, 1)

    Examples
    --------
    >>> x, y = quintap.resize_map((4, 4), (2, 8))
    >>> x
    array([-0.25,  0.25,  0.75,  1.25,  1.75,  2.25,  2.75,  3.25])
    >>> y.ravel()
    array([0.5, 2.5])
    """
    ny_in, nx_in = _shape2(in_shape, "in_shape")
    ny, nx = _shape2(out_shape, "out_shape")
    if min(ny_in, nx_in, ny, nx) < 1:
        raise ValueError(f"in_shape and out_shape must be at least 1 on both axes, got {in_shape!r} and {out_shape!r}")
    sy, sx = ny_in / ny, nx_in / nx
    return scale_shift_map((ny, nx), scale=(sy, sx), shift=(0.5 * sy - 0.5, 0.5 * sx - 0.5))


def rectify_map(offsets: ArrayLike, ny_out: int, *, y0: float = 0.0) -> CoordPair:
    """Map that shifts each column vertically by its own offset.

    Output pixel ``(r, c)`` samples input column ``c`` at row
    ``y0 + r + offsets[c]``.  A feature that runs along ``row0 + offsets[c]``
    in the input (a curved spectral trace, a tilted line) comes out straight,
    along row ``row0 - y0``.

    Parameters
    ----------
    offsets : array_like, shape (nx_out,)
        Vertical offset of each column, in input pixels.  For a tilt of slope
        ``s`` about column ``c0``: ``s * (np.arange(nx) - c0)``; for a trace
        fitted by a polynomial: ``np.polyval(coeffs, np.arange(nx)) - row0``.
    ny_out : int
        Number of output rows.
    y0 : float, default 0.0
        Input row sampled by output row 0 where the offset is 0.

    Returns
    -------
    x : ndarray of float64, shape (nx_out,)
        ``arange(nx_out)``: the columns are not moved.
    y : ndarray of float64, shape (ny_out, nx_out)

    Examples
    --------
    >>> x, y = quintap.rectify_map([0.0, 0.5, 1.0], 2)
    >>> x
    array([0., 1., 2.])
    >>> y
    array([[0. , 0.5, 1. ],
           [1. , 1.5, 2. ]])
    """
    off = _real_array(offsets, "offsets")
    if off.ndim != 1 or off.size == 0:
        raise ValueError(f"offsets must be a non-empty 1-D array, one value per output column, got shape {off.shape}")
    if off.size > INT32_MAX:
        raise ValueError(f"offsets has {off.size} values, more than the kernels' limit of 2**31 - 1")
    rows = _int_arg(ny_out, "ny_out")
    if rows < 0 or rows > INT32_MAX:
        raise ValueError(f"ny_out must lie in 0 .. 2**31 - 1, got {rows}")
    start = _real_scalar(y0, "y0")
    _check_memory(_float64_bytes(2 * rows * off.size), f"positions of shape {(rows, off.size)}")  # y, one temporary
    off64 = off.astype(np.float64, copy=False)
    x = np.arange(off.size, dtype=np.float64)
    y = (np.arange(rows, dtype=np.float64) + start)[:, None] + off64[None, :]
    return x, y
