"""The zoom alone, each vector path beside the plain one, in one interleaved run.

Loads liblancmag (the installed package's, or that of --lib-dir) once per
path, each a copy under its own QUINTAP_MAX_TARGET (the plain path first),
runs each case once per round on every path, keeps the median, and prints
Mpix/s and the ratio to the plain path.  Each path's output is also compared
bit for bit with the plain path's.

    python bench/bench_zoom.py                       # every path this processor has
    python bench/bench_zoom.py --rounds 9 --case 2 --case 0.5 --target avx2
"""

from __future__ import annotations

import os

# numpy's BLAS threads would otherwise spin beside the kernel.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import statistics
import time
from pathlib import Path

import numpy as np

from _common import TARGETS, capped, cpu_model, path_name, ptr

# (mag, output size): the input is output / mag.
CASES = {"2": (2.0, 2048), "3.7": (3.7, 2048), "0.5": (0.5, 512), "1.3": (1.3, 2048)}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lib-dir", type=Path, help="libraries to measure (default: the installed package)")
    ap.add_argument("--target", action="append", choices=TARGETS[1:],
                    help="a vector path beside the plain one (default: every one this processor has)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--case", action="append", choices=sorted(CASES), help="default: all")
    args = ap.parse_args()
    widest = capped(args.lib_dir, None).quintap.quintap_simd_target()
    targets = ["scalar", *(args.target or TARGETS[1 : widest + 1])]
    paths = [capped(args.lib_dir, t) for t in targets]
    names = [path_name(libs) for libs in paths]
    rng = np.random.default_rng(1)
    print(cpu_model())
    for key in args.case or list(CASES):
        mag, n_out = CASES[key]
        n_in = 1024 if mag in (2.0, 0.5) else int(round(n_out / mag))
        image = rng.standard_normal((n_in, n_in))
        outs = [np.zeros((n_out, n_out)) for _ in paths]
        image_p = ptr(image)
        calls = [(libs.lancmag.ovra_lancmag_c, ptr(out)) for libs, out in zip(paths, outs)]
        times = [[] for _ in paths]
        for _ in range(args.rounds):
            for k, (call, out_p) in enumerate(calls):
                t0 = time.perf_counter()
                rc = call(image_p, n_in, out_p, n_out, mag)
                times[k].append(time.perf_counter() - t0)
                assert rc == 0
        base = statistics.median(times[0])
        line = [f"zoom x{mag} {n_in}->{n_out}:"]
        for k, name in enumerate(names):
            t = statistics.median(times[k])
            same = np.array_equal(outs[k].view(np.uint64), outs[0].view(np.uint64))
            line.append(f"{name} {n_out * n_out / t / 1e6:.1f} Mpix/s {base / t:.2f}x"
                        f"{'' if same else ' BITS DIFFER'}")
        print("  ".join(line), flush=True)


if __name__ == "__main__":
    main()
