"""Cubic resampling of an 8192 x 8192 image through Dask on all cores, against one threaded call.

Both compute quintap.cubic_conv_threaded's result (the same bits): once as a
single call with a kernel thread per core, once as quintap.dask's row blocks on
Dask's threaded scheduler with one kernel thread per task.  The Dask time
includes building the graph and scanning the positions for each block's band.
Prints the best of N runs in output Mpixel/s.

    python bench/bench_dask.py [--size 8192] [--rows 256] [--map scale|rectify] [--repeat 5]

``scale`` is a separable map (x per column, y per row); ``rectify`` a full
2-D y (row r + an offset per column), which Dask also scans for the bands.
"""

from __future__ import annotations

import argparse
import os

import dask
import numpy as np

import quintap
import quintap.dask

from _common import best_time, cpu_model


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=8192, help="side of the square image and output")
    parser.add_argument("--rows", type=int, default=256, help="output rows per Dask block")
    parser.add_argument("--map", choices=["scale", "rectify"], default="scale")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    n = args.size
    rng = np.random.default_rng(0)
    image = rng.standard_normal((n, n))
    if args.map == "scale":
        x, y = quintap.scale_shift_map((n, n), scale=0.9993, shift=(0.37, -0.21))
    else:
        x, y = quintap.rectify_map(3.5 * np.sin(np.linspace(0.0, 6.0, n)), n)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()

    want = quintap.cubic_conv_threaded(image, x, y)
    lazy = quintap.dask.cubic_conv_threaded(image, x, y, chunks=(args.rows, -1))
    got = lazy.compute(scheduler="threads", num_workers=cores)
    assert np.array_equal(got.view(np.uint64), want.view(np.uint64)), "the Dask result differs from the single call"

    single = best_time(lambda: quintap.cubic_conv_threaded(image, x, y), args.repeat)
    chunked = best_time(
        lambda: quintap.dask.cubic_conv_threaded(image, x, y, chunks=(args.rows, -1)).compute(
            scheduler="threads", num_workers=cores
        ),
        args.repeat,
    )
    mpix = n * n / 1e6
    print(f"{cpu_model()}, {cores} cores; {n} x {n} float64, {args.map} map, best of {args.repeat}")
    print(f"  cubic_conv_threaded, workers=all        {single * 1e3:8.1f} ms  {mpix / single:8.1f} Mpix/s")
    print(
        f"  quintap.dask, {len(lazy.chunks[0])} blocks of {args.rows} rows, dask {dask.__version__}"
        f"  {chunked * 1e3:8.1f} ms  {mpix / chunked:8.1f} Mpix/s"
    )


if __name__ == "__main__":
    main()
