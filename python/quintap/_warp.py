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
    _Output,
    _Positions,
    _ptr,
    _real_array,
    _real_scalar,
    _requested_workers,
)
from .coords import _shape2

__all__ = ["warp", "affine_map", "rotate_map"]

CoordPair = Tuple[NDArray[np.float64], NDArray[np.float64]]


@_docs.shared(out=_docs.out(), dtype=_docs.dtype(), fill=_docs.fill(), workers=_docs.workers())
def warp(
    image: ArrayLike,
    x: ArrayLike,
    y: ArrayLike,
    *,
    out: Optional[NDArray[np.floating[Any]]] = None,
    dtype: Any = None,
    fill: float = 0.0,
    workers: Optional[int] = None,
) -> NDArray[np.floating[Any]]:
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
    {dtype}
    {fill}
    {workers}

    Returns
    -------
    ndarray of float64 (or float32), shape (ny_out, nx_out)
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
    args = _Positions(image, x, y, out, _BY_PIXEL, dtype=dtype)
    result = _Output(args.shape, out, args.dtype, fill_value)
    if result.array.size == 0:
        return result.array
    ny_in, nx_in = args.image.shape
    nx = args.shape[1]
    kernel = _libs.quintapwarp.cubic_warp_c
    for r0, r1, xblk, yblk in args.blocks(banded=not result.direct):
        nthreads = _effective_workers(requested, r1 - r0, nx)
        band = result.rows(r0, r1)
        status = kernel(_ptr(args.image), nx_in, ny_in, _ptr(band), nx, r1 - r0, _ptr(xblk), _ptr(yblk), nthreads)
        if status == 1:
            raise MemoryError(f"warp: the kernel could not allocate the records of {nthreads} threads")
        if status != 0:
            raise RuntimeError(f"warp: the kernel could not join a worker thread (status {status})")
        result.store(r0, band)
    return result.array


# ---------------------------------------------------------------------------
# Coordinate maps
# ---------------------------------------------------------------------------


def _matrix(matrix: Any) -> Tuple[np.ndarray, Optional[Tuple[float, float]]]:
    """The linear part of ``matrix``, and its offset when the matrix is homogeneous (else None).

    The shapes of :func:`scipy.ndimage.affine_transform`: the 2 values of a
    diagonal, 2 x 2, 2 x 3 (the last column is the offset) and 3 x 3 (the
    same, with the last row 0 0 1).
    """
    m = _real_array(matrix, "matrix").astype(np.float64)
    if m.shape == (2,):
        m = np.diag(m)
    if m.shape not in ((2, 2), (2, 3), (3, 3)):
        raise ValueError(
            "matrix must be 2 x 2, 2 x 3 or 3 x 3 (homogeneous, last row 0 0 1), or the 2 values of a diagonal, "
            f"got shape {m.shape}"
        )
    if not np.isfinite(m).all():
        raise ValueError(f"matrix must be finite, got {m.tolist()!r}")
    if m.shape == (3, 3):
        if not (m[2] == (0.0, 0.0, 1.0)).all():
            raise ValueError(f"a 3 x 3 matrix must be homogeneous, its last row 0 0 1, got {m[2].tolist()!r}")
        m = m[:2]
    if m.shape == (2, 3):
        return np.ascontiguousarray(m[:, :2]), (float(m[0, 2]), float(m[1, 2]))
    return m, None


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


def affine_map(shape: Sequence[int], matrix: ArrayLike, offset: Any = None) -> CoordPair:
    """Positions of an affine warp: output ``(r, c)`` samples input ``matrix @ (r, c) + offset``.

    Rows first, as :func:`scipy.ndimage.affine_transform` reads ``matrix`` and
    ``offset``: the input row is ``y = (m[0,0]*r + m[0,1]*c) + offset[0]`` and
    the input column ``x = (m[1,0]*r + m[1,1]*c) + offset[1]``, evaluated in
    that order in float64.

    Parameters
    ----------
    shape : (int, int)
        Output shape ``(ny_out, nx_out)``.
    matrix : array_like, shape (2, 2), (2,), (2, 3) or (3, 3)
        The linear part (a 1-D pair is the diagonal), or a homogeneous matrix
        ``[[a, b, oy], [c, d, ox]]`` whose last column is the offset, with or
        without the last row ``[0, 0, 1]``; finite.
    offset : float or (float, float), optional
        Input position of output pixel (0, 0): one value for both axes or
        ``(row, column)``; default 0.  A homogeneous ``matrix`` carries its
        own offset, and giving one here as well is refused (scipy ignores it
        silently).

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
    >>> x2, y2 = quintap.affine_map((2, 3), [[1.0, 0.0, 0.0], [0.5, 1.0, 2.0], [0.0, 0.0, 1.0]])
    >>> bool((x2 == x).all() and (y2 == y).all())
    True
    """
    ny, nx = _shape2(shape, "shape")
    m, own_offset = _matrix(matrix)
    if own_offset is not None:
        if offset is not None:
            raise ValueError(
                "offset must not be given with a homogeneous (2 x 3 or 3 x 3) matrix: its last column is the offset"
            )
        oy, ox = own_offset
    else:
        oy, ox = _vector(0.0 if offset is None else offset, "offset")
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
    with row 0 at the top (``matplotlib.pyplot.imshow``'s default), as in
    ``scipy.ndimage.rotate``: output ``(r, c)`` samples
    ``R @ ((r, c) - centre_out) + centre`` with
    ``R = [[cos a, sin a], [-sin a, cos a]]`` on (row, column).  In a viewer
    that puts row 0 at the bottom (ds9, ``imshow(origin="lower")``) the
    same output turns clockwise.

    The sine and cosine are taken in degrees with the angle reduced exactly,
    so every multiple of 90 degrees gives exact 0 and +-1 and integer (or
    half-integer) positions: ``warp(img, *rotate_map(np.rot90(img, k).shape,
    90 * k, in_shape=img.shape))`` is ``np.rot90(img, k)`` bit for bit for a
    finite image, square or not.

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

    Examples
    --------
    A quarter turn of a non-square image is exact:

    >>> img = np.arange(6.0).reshape(2, 3)
    >>> quintap.warp(img, *quintap.rotate_map((3, 2), 90, in_shape=img.shape))
    array([[2., 5.],
           [1., 4.],
           [0., 3.]])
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


def cos_sin_degrees(angle: float) -> Tuple[float, float]:
    """``(cos, sin)`` of ``angle`` degrees, exact at every multiple of 90 degrees.

    The angle is reduced without rounding error: ``fmod`` by 360 is exact,
    and so is the remainder about the nearest multiple of 90 (the two are
    within a factor of two of each other), which leaves ``|rem| <= 45``.  The
    sine and cosine of ``rem`` are then mapped to the quadrant by sign changes
    and a swap, so a multiple of 90 degrees gives exactly 0 and +-1 (never a
    negative zero), as :func:`scipy.special.sindg` and ``cosdg`` do; the sine
    of 30 degrees is exactly 0.5 and the sine and cosine of 45 degrees are
    the same number.  Any finite angle is reduced exactly, however large.
    """
    r = math.fmod(abs(angle), 360.0)
    quadrant = int(round(r / 90.0))
    rem = r - 90.0 * quadrant
    if rem == 0.0:
        s, c = 0.0, 1.0
    elif abs(rem) == 30.0:
        s, c = math.copysign(0.5, rem), math.cos(math.radians(rem))
    elif abs(rem) == 45.0:
        s, c = math.copysign(math.sqrt(0.5), rem), math.sqrt(0.5)  # both correctly rounded, so equal
    else:
        t = math.radians(rem)
        s, c = math.sin(t), math.cos(t)
    quadrant %= 4
    if quadrant == 0:
        sin, cos = s, c
    elif quadrant == 1:
        sin, cos = c, -s
    elif quadrant == 2:
        sin, cos = -s, -c
    else:
        sin, cos = -c, s
    if angle < 0.0:
        sin = -sin
    return cos + 0.0, sin + 0.0  # x + 0.0 turns -0.0 into +0.0 and leaves every other value alone


def rotation_affine(
    angle: float, centre_in: Tuple[float, float], centre_out: Tuple[float, float]
) -> Tuple[np.ndarray, Tuple[float, float]]:
    """(matrix, offset) of :func:`rotate_map`: input = matrix @ output + offset."""
    cos, sin = cos_sin_degrees(angle)
    m = np.array([[cos, sin], [0.0 - sin, cos]])  # 0.0 - sin: no negative zero
    oy = centre_in[0] - (m[0, 0] * centre_out[0] + m[0, 1] * centre_out[1])
    ox = centre_in[1] - (m[1, 0] * centre_out[0] + m[1, 1] * centre_out[1])
    return m, (float(oy), float(ox))
