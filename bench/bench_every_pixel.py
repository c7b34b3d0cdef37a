"""What the command line's resampling costs without libquintapthread, beside it.

``quintap resample`` computes cubic_conv_threaded's bits with libquintap on
bands of rows from Python threads plus the pixels outside the input in numpy
(quintap._api._cubic_conv_every_pixel), so that a thread that cannot start never ends the
process.  This compares the two on N x N float64 images (2048 and 6144 by
default) for two maps: a scale by 0.999 about pixel 0 with x one position per
column and y one per row (--scale), and a rectification with a y per pixel
(--rectify), and a shrink by 2 whose output lies three quarters outside the
input (--scale 2).  Rounds are interleaved, one call of each per round, the best of
--repeat kept; --workers threads each (default 4: the machine is shared).

    python bench/bench_every_pixel.py [--sizes 2048 6144] [--workers 4] [--repeat 5]
"""

from __future__ import annotations

import argparse
import time
from functools import partial

import numpy as np

import quintap
from quintap._api import _cubic_conv_every_pixel


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[2048, 6144])
    ap.add_argument("--workers", type=int, nargs="+", default=[4])
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    print(f"kernels: {quintap.simd_target()}; best of {args.repeat} interleaved rounds, ms")
    print(f"{'map':>8} {'N':>6} {'workers':>7} {'libquintapthread':>17} {'bands + edges':>13} {'ratio':>6}")
    for n in args.sizes:
        image = rng.standard_normal((n, n))
        maps = {
            "scale": quintap.scale_shift_map((n, n), scale=0.999, shift=-0.3),
            "rectify": quintap.rectify_map(np.linspace(-2.7, 3.1, n), n),
            "shrink": quintap.scale_shift_map((n, n), scale=2.0),  # three quarters of the output outside
        }
        for name, (x, y) in maps.items():
            for workers in args.workers:
                best = [float("inf"), float("inf")]
                calls = (partial(quintap.cubic_conv_threaded, image, x, y, workers=workers, check=False),
                         partial(_cubic_conv_every_pixel, image, x, y, workers=workers))
                for _ in range(args.repeat):
                    for i, call in enumerate(calls):
                        t0 = time.perf_counter()
                        call()
                        best[i] = min(best[i], time.perf_counter() - t0)
                print(f"{name:>8} {n:>6} {workers:>7} {best[0] * 1e3:>17.1f} {best[1] * 1e3:>13.1f} "
                      f"{best[1] / best[0]:>6.2f}")


if __name__ == "__main__":
    main()
