"""The zoom's time with its own sine beside a build that calls the platform's.

The zoom computes its weight tables (26 sines per output index) with the
correctly rounded sine of src/cr_sin.hpp.  This script times ovra_lancmag_c
of two builds on the same images, calls interleaved round by round and the
median kept, so that the ratio is fair on a busy machine:

    python bench/bench_zoom_sine.py --base DIR_WITH_LIBM_SINE --lib-dir DIR

--base is a build of sources from before the zoom had its own sine (libm's
sin), for instance

    git worktree add /tmp/base 3bc99eb && cmake -S /tmp/base -B /tmp/base/b && cmake --build /tmp/base/b

and --lib-dir defaults to the installed package.  It also prints the sine's own cost per
output index from a call with a tiny input (no pixel has a full window, so
only the tables are computed).
"""

from __future__ import annotations

import argparse
import ctypes
import statistics
import time
from pathlib import Path

import numpy as np

from quintap._native import load_libraries

_dp = ctypes.POINTER(ctypes.c_double)


def _time(lib, image, out, mag):
    t0 = time.perf_counter()
    lib.ovra_lancmag_c(image.ctypes.data_as(_dp), image.shape[0], out.ctypes.data_as(_dp), out.shape[0], mag)
    return time.perf_counter() - t0


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--base", type=Path, required=True, help="build calling the platform's sin")
    ap.add_argument("--lib-dir", type=Path, help="build to measure (default: the installed package)")
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--sizes", type=int, nargs="*", default=[256, 1024, 2048])
    args = ap.parse_args()
    builds = {"platform sin": load_libraries(str(args.base)).lancmag,
              "own sine": load_libraries(str(args.lib_dir) if args.lib_dir else None).lancmag}
    rng = np.random.default_rng(7)
    print(f"{'case':<24}" + "".join(f"{name:>16}" for name in builds) + f"{'ratio':>9}")
    for n_out in args.sizes:
        for mag in (2.0, 0.5, 3.7):
            n_in = max(int(round(n_out / abs(mag))), 13)
            image = rng.standard_normal((n_in, n_in))
            out = np.zeros((n_out, n_out))
            times = {name: [] for name in builds}
            for _ in range(args.reps):
                for name, lib in builds.items():
                    times[name].append(_time(lib, image, out, mag))
            med = {name: statistics.median(t) for name, t in times.items()}
            row = f"zoom x{mag} -> {n_out}^2"
            cells = "".join(f"{n_out * n_out / med[name] / 1e6:>11.1f} Mpx/s" for name in builds)
            print(f"{row:<24}{cells}{med['own sine'] / med['platform sin']:>9.3f}")
    # Tables only: an input too small for any window.
    tiny = np.zeros((5, 5))
    out = np.zeros((4096, 4096))
    med = {}
    for name, lib in builds.items():
        med[name] = statistics.median(_time(lib, tiny, out, 3.7) for _ in range(args.reps))
    print("tables only, 4096 indices: " + ", ".join(
        f"{name} {med[name] / 4096 * 1e9:.0f} ns/index" for name in builds))


if __name__ == "__main__":
    main()
