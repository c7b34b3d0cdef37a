"""Writes the hand-made seeds of the fuzz corpus (tests/fuzz/seeds/).

Each seed is one input in the byte format that fuzz_kernels.cpp decodes,
aimed at a case the contracts leave open: NaN, infinite and huge positions on
either axis, base indices at the edge of the 32-bit range, degenerate zoom
magnifications, thread counts of 0, below 0 and above the row count, a caller
with FTZ/DAZ or another rounding mode, and the column-position contract
broken.  Every fuzz run reads them and none is merged away; the corpus of
each kernel (tests/fuzz/corpus/LIBRARY/) is what libFuzzer found, merged down
to the inputs that add coverage.  Re-run this script after changing the format:

    python tests/fuzz/make_seeds.py
"""

from __future__ import annotations

import math
import re
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent
SEEDS = HERE / "seeds"


def _number_of_special_positions() -> int:
    source = (HERE / "fuzz_kernels.cpp").read_text()
    table = re.search(r"kSpecialPositions\[\] = \{(.*?)\};", source, re.S).group(1)
    return len([v for v in table.split(",") if v.strip()])


NUM_SPECIAL_POSITIONS = _number_of_special_positions()


def size(n: int) -> bytes:
    assert -2 <= n <= 32
    return bytes([n + 2])


def zoom_input_size(n: int) -> bytes:
    assert -2 <= n <= 64
    return bytes([n + 2])


def structured(v: float) -> bytes:
    """A multiple of 1/16 in [-4, 68)."""
    k = round((v + 4.0) * 16)
    assert 0 <= k < 1152 and k / 16 - 4.0 == v, v
    return bytes([k >> 8, k & 0xFF])


def raw(v: float) -> bytes:
    return bytes([128]) + struct.pack("<d", v)


def edge(k: int) -> bytes:
    """The end of the axis: 0 = the size itself, 1 = the double below it,
    2 = size - 0.5, 3 = size + 0.5."""
    return bytes([192 + NUM_SPECIAL_POSITIONS + k])


def mag_structured(v: float) -> bytes:
    k = round(v * 1024) + 16384
    assert 0 <= k < 32768 and (k - 16384) / 1024 == v, v
    return bytes([k >> 8, k & 0xFF])


def threads(n: int, ny_out: int = 0, above_rows: int | None = None) -> bytes:
    if above_rows is not None:  # ny_out + 1 + above_rows
        return bytes([240 + above_rows])
    assert -3 <= n <= 4
    return bytes([n + 3])


def flags(image_mode: int = 0, contract: bool = True) -> bytes:
    return bytes([(image_mode & 0x0F) | (0 if contract else 0x70)])


def env(ftz=False, daz=False, rounding=0) -> bytes:
    return bytes([(1 if ftz else 0) | (2 if daz else 0) | (rounding << 2)])


def seed(value: int) -> bytes:
    return struct.pack("<Q", value)


def cubic_case(nx_in, ny_in, x_cols, y_rows, nthreads_b, flags_b=flags(), env_b=env(),
               x_rows_extra=b""):
    """x_cols: encoded column positions; y_rows: encoded per-pixel rows."""
    nx_out = len(x_cols)
    ny_out = len(y_rows)
    out = size(nx_in) + size(ny_in) + size(nx_out) + size(ny_out) + nthreads_b + flags_b + env_b
    out += seed(0x1234_5678_9ABC_DEF0)
    out += b"".join(x_cols) + x_rows_extra
    for row in y_rows:
        assert len(row) == nx_out
        out += b"".join(row)
    return out


def zoom_tail(n_in, n_out, mag_b):
    return zoom_input_size(n_in) + size(n_out) + mag_b


HOSTILE = [math.nan, -math.nan, math.inf, -math.inf, 1e300, -1e300, 2.0**31, -(2.0**31) - 3,
           2147483645.5, 2147483646.0, -2147483646.5, 2.0**53 + 1, 5e-324, -5e-324]


def seeds() -> dict[str, bytes]:
    s = {}
    ordinary_y = [structured(v) for v in (0.0, 1.5, 3.25, 5.0)]
    # A hostile value in a whole column, on a 9 x 7 input.
    for k, v in enumerate(HOSTILE):
        x_cols = [structured(1.0), raw(v), structured(4.5), structured(8.0)]
        y_rows = [list(ordinary_y) for _ in range(5)]
        s[f"x-{k:02d}"] = cubic_case(9, 7, x_cols, y_rows, threads(2)) + zoom_tail(
            20, 9, mag_structured(1.5))
    # A hostile value at single pixels of the row positions.
    for k, v in enumerate(HOSTILE):
        x_cols = [structured(c) for c in (0.0, 2.5, 6.0, 8.75)]
        y_rows = [list(ordinary_y) for _ in range(3)]
        y_rows[1][2] = raw(v)
        y_rows[2][0] = raw(-v)
        s[f"y-{k:02d}"] = cubic_case(9, 7, x_cols, y_rows, threads(3)) + zoom_tail(
            13, 13, mag_structured(1.0))
    # Positions at the far end of the input: exactly the size is outside.
    x_cols = [edge(0), edge(1), edge(2), edge(3), structured(0.0)]
    y_rows = [[edge(k)] * 5 for k in range(4)] + [[structured(-0.0)] * 5]
    s["edges"] = cubic_case(9, 7, x_cols, y_rows, threads(2)) + zoom_tail(
        14, 14, mag_structured(1.0))
    # Degenerate magnifications, on even and odd sizes.
    for k, m in enumerate([0.0, -0.0, math.nan, math.inf, -math.inf, 1e-300, -1e-300, 5e-324,
                           1e300, -1.0, 2.0**-31]):
        for n_in, n_out in ((40, 31), (29, 32)):
            s[f"mag-{k:02d}-{n_out}"] = cubic_case(3, 3, [structured(1.0)], [[structured(1.0)]],
                                                   threads(1)) + zoom_tail(n_in, n_out, raw(m))
    # Thread counts: none, negative, and more than rows (including no rows).
    grid_x = [structured(c / 2) for c in range(11)]
    for name, t, rows in [("threads-0", threads(0), 6), ("threads-neg", threads(-3), 6),
                          ("threads-above", threads(0, above_rows=3), 6),
                          ("threads-no-rows", threads(4), 0), ("threads-4", threads(4), 13)]:
        y_rows = [[structured(r * 0.5 - 1.0 + c / 16) for c in range(11)] for r in range(rows)]
        s[name] = cubic_case(6, 7, grid_x, y_rows, t) + zoom_tail(30, 17, mag_structured(0.75))
    # A caller with FTZ/DAZ and each rounding mode, on subnormal images.
    for rounding in range(4):
        y_rows = [[structured(r * 0.75 + c / 8) for c in range(8)] for r in range(6)]
        x_cols = [structured(c * 0.875 - 0.3125) for c in range(8)]
        s[f"env-{rounding}"] = cubic_case(8, 6, x_cols, y_rows, threads(2),
                                          flags_b=flags(image_mode=2 | (2 << 2)),
                                          env_b=env(ftz=True, daz=True, rounding=rounding)) + \
            zoom_tail(25, 25, mag_structured(1.25))
    # Arbitrary bit patterns in the images (NaN and Inf pixels).
    y_rows = [[structured(r * 0.8125 + c / 4) for c in range(7)] for r in range(7)]
    s["image-bits"] = cubic_case(7, 7, [structured(c * 1.0625) for c in range(7)], y_rows,
                                 threads(4), flags_b=flags(image_mode=1 | (1 << 2))) + \
        zoom_tail(19, 11, mag_structured(0.5))
    # The column-position contract broken: rows 1.. carry their own x.
    y_rows = [[structured(1.0)] * 3 for _ in range(3)]
    s["contract-broken"] = cubic_case(
        5, 5, [structured(0.0), structured(2.0), structured(4.0)], y_rows, threads(2),
        flags_b=flags(contract=False),
        x_rows_extra=b"".join([raw(math.nan), structured(6.0), raw(-1e300)] * 2)) + \
        zoom_tail(13, 5, mag_structured(-2.0))
    # Zero and negative sizes.
    for k, (nx_in, ny_in, nx_out, ny_out) in enumerate([(0, 5, 3, 2), (5, -2, 3, 2), (4, 4, 0, 3),
                                                        (4, 4, -1, 3), (4, 4, 3, -2)]):
        x_cols = [structured(1.0)] * max(nx_out, 0) if ny_out > 0 else []
        y_rows = [[structured(1.0)] * max(nx_out, 0) for _ in range(max(ny_out, 0))]
        body = size(nx_in) + size(ny_in) + size(nx_out) + size(ny_out) + threads(2) + flags() + \
            env() + seed(7) + b"".join(x_cols) + b"".join(b"".join(r) for r in y_rows)
        s[f"sizes-{k}"] = body + zoom_tail([-2, 0, 12, 13, 64][k], [3, -1, 0, 2, 1][k],
                                           mag_structured(1.0))
    return s


def main() -> None:
    SEEDS.mkdir(exist_ok=True)
    for old in SEEDS.glob("seed-*"):
        old.unlink()
    for name, data in seeds().items():
        (SEEDS / f"seed-{name}").write_bytes(data)
    print(f"wrote {len(seeds())} seeds to {SEEDS}")


if __name__ == "__main__":
    main()
