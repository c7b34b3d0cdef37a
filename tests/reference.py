"""Plain-Python reference for the kernel libraries.

Each function below performs the libraries' arithmetic one IEEE double
operation at a time, in the order the C code documents, with nothing
vectorised, fused or reordered.  Python floats are IEEE doubles with
round-to-nearest-even, so on the same inputs this module gives the bits the
libraries must give.  It is written to be read and checked by eye, not to be
fast: the tests use small images.

Images, coordinate arrays and outputs are flat Python sequences in row-major
order (element (r, c) of an image ``nx`` wide is at ``r * nx + c``).  The
resamplers take the caller's initial ``image_out`` and return a new list with
the pixels the library writes replaced, so "left untouched" is modelled
exactly.

Every NaN a library writes is the one quiet NaN 0x7FF8000000000000, whatever
NaN its arithmetic made (``_one_nan``); the reference stores the same.

Python raises where IEEE arithmetic quietly gives an infinity or a NaN
(division by zero, ``math.floor`` of NaN or an infinity); the small helpers
``_floor`` and ``_div`` give the IEEE results instead.
"""

from __future__ import annotations

import math
import struct

import mpmath

# Rounded positions outside this range (and NaN or infinite ones) do not leave
# room for the tap offsets -2..+2 in a 32-bit int; the libraries then use the
# base index -3, whose five taps are all negative and so all skipped.
BASE_MIN = -2147483646.0
BASE_MAX = 2147483645.0
OUTSIDE_BASE = -3

PI = 3.141592653589793
LANCZOS_TAPS = 13
LANCZOS_REACH = 6


# --------------------------------------------------------------------------
# IEEE helpers


def _floor(x: float) -> float:
    """C ``floor``: NaN, infinities and signed zeros come back unchanged."""
    if x != x or x in (math.inf, -math.inf) or x == 0.0:
        return x
    return float(math.floor(x))


def _div(a: float, b: float) -> float:
    """IEEE division ``a / b``, including division by (signed) zero."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return math.nan
    negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
    return -math.inf if negative else math.inf


# The one NaN every library writes, whatever NaN its arithmetic made.
CANONICAL_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]


def _one_nan(v: float) -> float:
    """v as a library stores it: a NaN of any sign or payload becomes CANONICAL_NAN."""
    return CANONICAL_NAN if v != v else v


def _c_div(a: int, b: int) -> int:
    """C integer division (truncation toward zero)."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def _c_rem(a: int, b: int) -> int:
    """C remainder, with the sign of the dividend."""
    return a - _c_div(a, b) * b


def _sin(x: float) -> float:
    """sin(x) correctly rounded to the nearest double.

    The zoom computes its own correctly rounded sine rather than calling the
    platform's, so the reference takes the exact value from mpmath (at 200
    bits, far more than any double needs) and rounds it once.  mpmath has no
    signed zero: sin(-0.0) is -0.0.
    """
    if x == 0.0:
        return x
    with mpmath.workprec(200):
        return float(mpmath.sin(mpmath.mpf(x)))


# --------------------------------------------------------------------------
# Rounding and cubic-convolution weights


def roundval(v: float) -> float:
    """floor(v + 0.5) for v > 0, else -floor(0.5 - v).  0 gives -0.0."""
    if v > 0:
        return _floor(v + 0.5)
    return -_floor(0.5 - v)


def base_index(r: float) -> int:
    """Base index of a rounded position, or -3 when it is out of range."""
    if BASE_MIN <= r <= BASE_MAX:
        return int(r)
    return OUTSIDE_BASE


def axis_weights(v: float) -> tuple[int, list[float], list[float]]:
    """Base index b and the weight pair P, Q at position v.

    Tap j (0..4) stands for input index b + j - 2.  P is the kernel for a = 0,
    Q the coefficient of a.
    """
    r = roundval(v)
    f = r - v
    P = [0.0] * 5
    Q = [0.0] * 5
    for j in range(5):
        t = float(j - 2) + f
        d = abs(t)
        s = t * t
        if d <= 1.0:
            P[j] = ((d + d) + (-3.0)) * s + 1.0
            Q[j] = (d + (-1.0)) * s
        elif d <= 2.0:
            P[j] = 0.0
            Q[j] = ((s + d * (-5.0)) + 8.0) * d + (-4.0)
        else:
            P[j] = 0.0
            Q[j] = 0.0
    return base_index(r), P, Q


def tap_weight(Py: float, Qy: float, Px: float, Qx: float) -> float:
    """(Px - 0.5*Qx)*(Py - 0.5*Qy), expanded and evaluated in this order."""
    return (Qx * 0.25) * Qy + (((Py * Qx) + (Px * Qy)) * (-0.5) + Px * Py)


def pixel_sum(image_in, nx_in: int, ny_in: int,
              by: int, P_row, Q_row, bx: int, P_col, Q_col) -> float:
    """The 5 x 5 weighted sum; taps outside the image are left out."""
    total = 0.0
    for j in range(5):
        iy = by + j - 2
        if iy < 0 or iy >= ny_in:
            continue
        for k in range(5):
            ix = bx + k - 2
            if ix < 0 or ix >= nx_in:
                continue
            w = tap_weight(P_row[j], Q_row[j], P_col[k], Q_col[k])
            total = total + w * image_in[iy * nx_in + ix]
    return total


# --------------------------------------------------------------------------
# libquintap: single-threaded resampler


def cubic_conv(image_in, nx_in: int, ny_in: int, image_out, nx_out: int, ny_out: int,
               x_coords, y_coords) -> list[float]:
    """libquintap's cubic_conv_c.  Returns the output after the call."""
    out = list(image_out)
    if ny_out <= 0:
        return out
    for r in range(ny_out):
        for c in range(nx_out):
            i = r * nx_out + c
            yv = y_coords[i]
            if yv < 0.0 or yv >= float(ny_in):
                continue
            xv = x_coords[i]
            if xv < 0.0 or xv >= float(nx_in):
                continue
            by, P_row, Q_row = axis_weights(yv)
            # Column weights from the first row's entry for this column.
            bx, P_col, Q_col = axis_weights(x_coords[c])
            out[i] = _one_nan(pixel_sum(image_in, nx_in, ny_in, by, P_row, Q_row, bx, P_col, Q_col))
    return out


# --------------------------------------------------------------------------
# libquintapthread: the same sums split by rows over threads


def row_partition(ny_out: int, nthreads: int) -> list[tuple[int, int]]:
    """(first_row, last_row) of each thread, last_row inclusive.

    nthreads <= 0 counts as 1.  A thread with first_row > last_row has no rows.
    """
    nthr = nthreads if nthreads > 0 else 1
    chunk = _c_div(ny_out, nthr) + (1 if _c_rem(ny_out, nthr) != 0 else 0)
    ranges = []
    for t in range(nthr):
        first = t * chunk
        last = first + chunk - 1
        if last >= ny_out:
            last = ny_out - 1
        ranges.append((first, last))
    return ranges


def cubic_conv_threaded(image_in, nx_in: int, ny_in: int, image_out, nx_out: int,
                        ny_out: int, x_coords, y_coords, nthreads: int) -> list[float]:
    """libquintapthread's cubic_conv_c.  Returns the output after the call.

    No range test: every pixel of every thread's rows is written.  The column
    weights come from the first output row; the column base index from the
    pixel's own x position.
    """
    out = list(image_out)
    columns = []
    if ny_out > 0:
        for c in range(nx_out):
            _, P_col, Q_col = axis_weights(x_coords[c])
            columns.append((P_col, Q_col))
    for first, last in row_partition(ny_out, nthreads):
        for r in range(first, last + 1):
            for c in range(nx_out):
                i = r * nx_out + c
                by, P_row, Q_row = axis_weights(y_coords[i])
                bx, _, _ = axis_weights(x_coords[i])
                P_col, Q_col = columns[c]
                out[i] = _one_nan(pixel_sum(image_in, nx_in, ny_in, by, P_row, Q_row,
                                            bx, P_col, Q_col))
    return out


# --------------------------------------------------------------------------
# libquintapwarp: a position per pixel on both axes, rows over threads

def cubic_warp(image_in, nx_in: int, ny_in: int, image_out, nx_out: int, ny_out: int,
               x_coords, y_coords, nthreads: int) -> tuple[int, list[float]]:
    """libquintapwarp's cubic_warp_c.  Returns (result, output after the call).

    libquintap's range test and sum, with the column weights from the pixel's
    own x entry.  Every NaN written is 0x7FF8000000000000.  The thread count
    decides only which thread computes which rows, so the rows are visited in
    the partition's order and the result does not depend on it.
    """
    out = list(image_out)
    if ny_out <= 0 or nx_out <= 0:
        return 0, out
    for first, last in row_partition(ny_out, nthreads):
        for r in range(first, last + 1):
            for c in range(nx_out):
                i = r * nx_out + c
                yv = y_coords[i]
                if yv < 0.0 or yv >= float(ny_in):
                    continue
                xv = x_coords[i]
                if xv < 0.0 or xv >= float(nx_in):
                    continue
                by, P_row, Q_row = axis_weights(yv)
                bx, P_col, Q_col = axis_weights(xv)
                out[i] = _one_nan(pixel_sum(image_in, nx_in, ny_in, by, P_row, Q_row, bx, P_col, Q_col))
    return 0, out


# --------------------------------------------------------------------------
# liblancmag: damped-sinc zoom


def centred_offset(i: int, half_out: int, mag: float) -> float:
    """u(i) = (double)(i - half_out) / mag."""
    return _div(float(i - half_out), mag)


def lanczos_weights(u: float) -> list[float]:
    """The 13 tap weights (offsets -6..+6) for centred offset u."""
    f = roundval(u) - u
    w = []
    for m in range(LANCZOS_TAPS):
        t = float(m - LANCZOS_REACH) + f
        if not (abs(t) <= 6.0):
            w.append(0.0)
        elif t == 0.0:
            w.append(1.0)
        else:
            z = t * PI
            q = _div(_sin(z), z)
            h = _div(z, 6.0)
            w.append(_div(_sin(h) * q, h))
    return w


def window_centre(u: float, half_in: float, n_in: int) -> int | None:
    """Input centre for offset u, or None unless its window is wholly inside.

    The rounding is applied to u, before half_in is added.  A NaN centre fails
    both comparisons and counts as outside.
    """
    c = roundval(u) + half_in
    if c - 6.0 >= 0.0 and c + 6.0 < float(n_in):
        return int(c)
    return None


def lancmag(image_in, n_in: int, image_out, n_out: int, mag: float) -> tuple[int, list[float]]:
    """liblancmag's ovra_lancmag_c.  Returns (result, output after the call)."""
    out = list(image_out)
    if n_out <= 0:
        return 0, out
    half_out = _c_div(n_out, 2)
    table = [lanczos_weights(centred_offset(i, half_out, mag)) for i in range(n_out)]
    half_in = float(_c_div(n_in, 2))
    for i in range(n_out):
        cy = window_centre(centred_offset(i, half_out, mag), half_in, n_in)
        if cy is None:
            continue
        for j in range(n_out):
            cx = window_centre(centred_offset(j, half_out, mag), half_in, n_in)
            if cx is None:
                continue
            total = 0.0
            for m in range(LANCZOS_TAPS):
                for p in range(LANCZOS_TAPS):
                    pixel = image_in[(cy - 6 + m) * n_in + (cx - 6 + p)]
                    total = total + (pixel * table[i][m]) * table[j][p]
            out[i * n_out + j] = _one_nan(total)
    return 0, out
