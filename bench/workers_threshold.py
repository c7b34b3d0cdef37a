"""How many output pixels cost as much as starting one libquintapthread worker.

Runs libquintapthread's cubic_conv_c directly on square outputs of growing size
with 1 and with k threads and prints the best-of-N time of each.  The time of
a 1-thread call on a tiny output is the cost of a thread start; divided by the
per-pixel cost of a large 1-thread call it gives the pixel count
quintap._api.MIN_PIXELS_PER_WORKER, from which quintap.cubic_conv_threaded
chooses sqrt(pixels / MIN_PIXELS_PER_WORKER) workers.  The best count in each
row of the table checks that rule.  With --zoom the same for liblancmagthread
(an (n + 12)² input zoomed by 1 into n², every pixel written), which gives
MIN_PIXELS_PER_ZOOM_WORKER.

    python bench/workers_threshold.py [--repeat 30] [--zoom]
"""

from __future__ import annotations

import argparse
import ctypes
import os

import numpy as np

from quintap._native import load_libraries

from _common import best_time


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--zoom", action="store_true", help="liblancmagthread instead of libquintapthread")
    args = parser.parse_args()
    libs = load_libraries()
    lib = libs.quintapthread.cubic_conv_c
    p = ctypes.POINTER(ctypes.c_double)
    rng = np.random.default_rng(0)
    ncpu = os.cpu_count() or 1
    counts = [k for k in (2, 4, 8, 16) if k <= ncpu]
    print(f"cpus={ncpu}; times in microseconds (best of {args.repeat})")
    print(f"{'side':>5} {'pixels':>8} {'1 thr':>9} " + " ".join(f"{str(k) + ' thr':>9}" for k in counts))
    for n in (4, 8, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512):
        image = rng.standard_normal((n, n))
        out = np.empty((n, n))
        x = np.ascontiguousarray(np.broadcast_to(np.arange(n) * 0.97 + 0.3, (n, n)))
        y = np.ascontiguousarray(np.broadcast_to((np.arange(n) * 0.97 + 0.3)[:, None], (n, n)))
        ptrs = [a.ctypes.data_as(p) for a in (image, out, x, y)]

        framed = rng.standard_normal((n + 12, n + 12))  # the zoom's input: every output pixel written
        zptrs = [framed.ctypes.data_as(p), ptrs[1]]

        def run(k: int, n: int = n, ptrs: list = ptrs, zptrs: list = zptrs, framed=framed) -> None:
            if args.zoom:
                libs.lancmagthread.ovra_lancmag_c(zptrs[0], n + 12, zptrs[1], n, 1.0, k)
            else:
                lib(ptrs[0], n, n, ptrs[1], n, n, ptrs[2], ptrs[3], k)

        times = [best_time(lambda k=k: run(k), args.repeat) * 1e6 for k in [1] + counts]
        print(f"{n:5d} {n * n:8d} " + " ".join(f"{t:9.1f}" for t in times))


if __name__ == "__main__":
    main()
