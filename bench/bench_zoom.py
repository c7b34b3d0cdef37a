"""The zoom alone, each vector path beside the plain one, in one interleaved run.

Loads liblancmag from build directories given on the command line (each a
build pinned with QUINTAP_FORCE_TARGET, the first one the plain path), runs
each case once per round for every build, keeps the median, and prints
Mpix/s and the ratio to the first build.  Each build's output is also
compared bit for bit with the first one's.

    python bench/bench_zoom.py build/scalar build/sse2 build/avx2
    python bench/bench_zoom.py --rounds 9 --case 2 --case 0.5 build/scalar build/avx2
"""

from __future__ import annotations

import os

# numpy's BLAS threads would otherwise spin beside the kernel.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import ctypes
import statistics
import time
from pathlib import Path

import numpy as np

from _common import cpu_model

_dp = ctypes.POINTER(ctypes.c_double)

# (mag, output size): the input is output / mag.
CASES = {"2": (2.0, 2048), "3.7": (3.7, 2048), "0.5": (0.5, 512)}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("builds", nargs="+", type=Path, help="build directories, plain first")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--case", action="append", choices=sorted(CASES), help="default: all")
    args = ap.parse_args()
    libs = [ctypes.CDLL(str(b / "liblancmag.so")) for b in args.builds]
    rng = np.random.default_rng(1)
    print(cpu_model())
    for key in args.case or list(CASES):
        mag, n_out = CASES[key]
        n_in = 1024 if mag != 3.7 else int(round(n_out / mag))
        image = rng.standard_normal((n_in, n_in))
        outs = [np.zeros((n_out, n_out)) for _ in libs]
        times = [[] for _ in libs]
        for _ in range(args.rounds):
            for k, lib in enumerate(libs):
                t0 = time.perf_counter()
                rc = lib.ovra_lancmag_c(image.ctypes.data_as(_dp), n_in, outs[k].ctypes.data_as(_dp),
                                        n_out, ctypes.c_double(mag))
                times[k].append(time.perf_counter() - t0)
                assert rc == 0
        base = statistics.median(times[0])
        line = [f"zoom x{mag} {n_in}->{n_out}:"]
        for k, b in enumerate(args.builds):
            t = statistics.median(times[k])
            same = np.array_equal(outs[k].view(np.uint64), outs[0].view(np.uint64))
            line.append(f"{b.name} {n_out * n_out / t / 1e6:.1f} Mpix/s {base / t:.2f}x"
                        f"{'' if same else ' BITS DIFFER'}")
        print("  ".join(line), flush=True)


if __name__ == "__main__":
    main()
