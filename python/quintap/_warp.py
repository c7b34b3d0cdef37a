"""Warps: cubic convolution at any input position per output pixel (libquintapwarp).

:func:`warp` samples the input at a column and a row position of its own for
every output pixel, so it rotates, applies affine maps, corrects distortions
and reprojects.  :func:`affine_map` and :func:`rotate_map` build the positions
of the two commonest warps.  Arguments are checked with the same rules as the
other calls (:mod:`quintap._api`) before any native call.
"""

from __future__ import annotations

import math
from typing import Any, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _docs
from ._api import (
    _BY_PIXEL,
    _check_memory,
    _effective_workers,
    _fill_value,
    _float64_bytes,
    _libs,
    _Positions,
    _ptr,
    _real_array,
    _real_scalar,
    _requested_workers,
)
from .coords import _shape2

__all__ = ["warp", "affine_map", "rotate_map"]

CoordPair = Tuple[NDArray[np.float64], NDArray[np.float64]]


@_docs.shared(out=_docs.out(), fill=_docs.fill(), workers=_docs.workers())
def warp(
    image: ArrayLike,
    x: ArrayLike,
    y: ArrayLike,
    *,
    out: Optional[NDArray[np.float64]] = None,
    fill: float = 0.0,
    workers: Optional[int] = None,
) -> NDArray[np.float64]:
    """Resample ``image`` at an input position of its own for every output pixel.

    Output pixel ``(r, c)`` is the Keys cubic-convolution kernel (a = -0.5,
    5 x 5 taps around the nearest input pixel) evaluated at input column
    ``x[r, c]`` and input row ``y[r, c]`` (after broadcasting), both axes'
    weights from the pixel's own position, by libquintapwarp on blocks of
    output rows over threads.  The result is bit-identical for every worker
    count, and equal to :func:`cubic_conv`'s wherever ``x`` is the same in
    every row.

    Parameters
    ----------
    image : array_like, shape (ny_in, nx_in)
        Input image of any real dtype; converted to C-contiguous float64 only
        when needed.
    x, y : array_like
        Input column and row positions, in input pixels (integer ``k`` is the
        centre of pixel ``k``), each of the output shape (ny_out, nx_out) or
        broadcasting to it with the other (a row ``(nx_out,)`` or
        ``(1, nx_out)``, a column ``(ny_out, 1)``).
    {out}
    {fill}
    {workers}

    Returns
    -------
    ndarray of float64, shape (ny_out, nx_out)
        ``out`` if given, else a new array.

    Raises
    ------
    MemoryError
        If the library cannot allocate its thread records.

    Notes
    -----
    A pixel whose position lies outside ``[0, nx_in) x [0, ny_in)`` is not
    written (``fill``, or ``out``'s value), as in :func:`cubic_conv`; taps
    outside the input are left out of the sum, without renormalisation.  A
    NaN position gives 0.0, and every NaN written is ``np.nan``'s bits.

    Examples
    --------
    Rotate by 10 degrees about the centre:

    >>> img = np.random.default_rng(0).random((64, 64))
    >>> quintap.warp(img, *quintap.rotate_map(img.shape, 10.0)).shape
    (64, 64)
    """
    requested = _requested_workers(workers)
    fill_value = _fill_value(fill)
    args = _Positions(image, x, y, out, _BY_PIXEL)
    result = out if out is not None else np.full(args.shape, fill_value)
    if result.size == 0:
        return result
    ny_in, nx_in = args.image.shape
    nx = args.shape[1]
    kernel = _libs.quintapwarp.cubic_warp_c
    for r0, r1, xblk, yblk in args.blocks():
        nthreads = _effective_workers(requested, r1 - r0, nx)
        status = kernel(_ptr(args.image), nx_in, ny_in, _ptr(result[r0:r1]), nx, r1 - r0, _ptr(xblk), _ptr(yblk),
                        nthreads)
        if status == 1:
            raise MemoryError(f"warp: the kernel could not allocate the records of {nthreads} threads")
        if status != 0:
            raise RuntimeError(f"warp: the kernel could not join a worker thread (status {status})")
    return result


# ---------------------------------------------------------------------------
# Coordinate maps
# ---------------------------------------------------------------------------


def _matrix(matrix: Any) -> np.ndarray:
    m = _real_array(matrix, "matrix").astype(np.float64)
    if m.shape == (2,):
        m = np.diag(m)
    if m.shape != (2, 2):
        raise ValueError(f"matrix must be a 2 x 2 array (or the 2 values of its diagonal), got shape {m.shape}")
    if not np.isfinite(m).all():
        raise ValueError(f"matrix must be finite, got {m.tolist()!r}")
    return m


def _vector(value: Any, name: str) -> Tuple[float, float]:
    if np.ndim(value) == 0:
        v = _real_scalar(value, name)
        vy, vx = v, v
    else:
        items = tuple(np.asarray(value).ravel()) if isinstance(value, np.ndarray) else tuple(value)
        if len(items) != 2:
            raise ValueError(f"{name} must be a number or a (row, column) pair, got {value!r}")
        vy, vx = (_real_scalar(v, name) for v in items)
    if not (math.isfinite(vy) and math.isfinite(vx)):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return vy, vx


def affine_map(shape: Sequence[int], matrix: ArrayLike, offset: Any = 0.0) -> CoordPair:
    """Positions of an affine warp: output ``(r, c)`` samples input ``matrix @ (r, c) + offset``.

    Rows first, as :func:`scipy.ndimage.affine_transform` reads ``matrix`` and
    ``offset``: the input row is ``y = (m[0,0]*r + m[0,1]*c) + offset[0]`` and
    the input column ``x = (m[1,0]*r + m[1,1]*c) + offset[1]``, evaluated in
    that order in float64.

    Parameters
    ----------
    shape : (int, int)
        Output shape ``(ny_out, nx_out)``.
    matrix : array_like, shape (2, 2) or (2,)
        The linear part (a 1-D pair is the diagonal), finite.
    offset : float or (float, float), default 0.0
        Input position of output pixel (0, 0): one value for both axes or
        ``(row, column)``.

    Returns
    -------
    x, y : ndarray of float64, shape (ny_out, nx_out)
        Ready to unpack into :func:`warp`.

    Examples
    --------
    >>> x, y = quintap.affine_map((2, 3), [[1.0, 0.0], [0.5, 1.0]], (0.0, 2.0))
    >>> x
    array([[2. , 3. , 4. ],
           [2.5, 3.5, 4.5]])
    """
    ny, nx = _shape2(shape, "shape")
    m = _matrix(matrix)
    oy, ox = _vector(offset, "offset")
    _check_memory(_float64_bytes(3 * ny * nx), f"positions of shape {(ny, nx)}")  # x, y and one temporary
    if ny > 0 and nx > 0:
        # Each position is monotonic in r and in c, so the corners hold the extremes.
        corners_r = np.array([[0.0], [ny - 1.0]])
        corners_c = np.array([[0.0, nx - 1.0]])
        with np.errstate(over="ignore", invalid="ignore"):
            corner_y = (m[0, 0] * corners_r + m[0, 1] * corners_c) + oy
            corner_x = (m[1, 0] * corners_r + m[1, 1] * corners_c) + ox
        if not (np.isfinite(corner_y).all() and np.isfinite(corner_x).all()):
            raise ValueError(f"matrix {m.tolist()!r} and offset {(oy, ox)!r} give positions beyond the range of "
                             f"float64 on an output of shape {(ny, nx)}")
    r = np.arange(ny, dtype=np.float64)[:, None]
    c = np.arange(nx, dtype=np.float64)[None, :]
    y = (m[0, 0] * r + m[0, 1] * c) + oy
    x = (m[1, 0] * r + m[1, 1] * c) + ox
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


def rotate_map(
    shape: Sequence[int], angle: float, centre: Any = None, in_shape: Optional[Sequence[int]] = None
) -> CoordPair:
    """Positions that rotate an image by ``angle`` degrees about a centre.

    The output's centre ``((ny_out - 1) / 2, (nx_out - 1) / 2)`` samples the
    input at ``centre``, and the content turns counter-clockwise as displayed
    with row 0 at the top, as in ``scipy.ndimage.rotate(..., reshape=False)``:
    output ``(r, c)`` samples ``R @ ((r, c) - centre_out) + centre`` with
    ``R = [[cos a, sin a], [-sin a, cos a]]`` on (row, column).

    Parameters
    ----------
    shape : (int, int)
        Output shape ``(ny_out, nx_out)``.
    angle : float
        Rotation in degrees, finite.
    centre : (float, float), optional
        Input position ``(row, column)`` that lands on the output's centre;
        default the centre of the input.
    in_shape : (int, int), optional
        Input shape, for the default centre; default ``shape``.

    Returns
    -------
    x, y : ndarray of float64, shape (ny_out, nx_out)
        An :func:`affine_map`, ready to unpack into :func:`warp`.
    """
    ny, nx = _shape2(shape, "shape")
    a = _real_scalar(angle, "angle")
    if not math.isfinite(a):
        raise ValueError(f"angle must be finite, got {a!r}")
    if centre is None:
        iny, inx = _shape2(in_shape, "in_shape") if in_shape is not None else (ny, nx)
        cy, cx = (iny - 1) / 2.0, (inx - 1) / 2.0
    else:
        if in_shape is not None:
            _shape2(in_shape, "in_shape")
        cy, cx = _vector(centre, "centre")
    m, offset = rotation_affine(a, (cy, cx), ((ny - 1) / 2.0, (nx - 1) / 2.0))
    return affine_map((ny, nx), m, offset)


def rotation_affine(
    angle: float, centre_in: Tuple[float, float], centre_out: Tuple[float, float]
) -> Tuple[np.ndarray, Tuple[float, float]]:
    """(matrix, offset) of :func:`rotate_map`: input = matrix @ output + offset."""
    rad = math.radians(angle)
    cos, sin = math.cos(rad), math.sin(rad)
    m = np.array([[cos, sin], [-sin, cos]])
    oy = centre_in[0] - (m[0, 0] * centre_out[0] + m[0, 1] * centre_out[1])
    ox = centre_in[1] - (m[1, 0] * centre_out[0] + m[1, 1] * centre_out[1])
    return m, (float(oy), float(ox))
