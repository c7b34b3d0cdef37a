"""The zoom alone, each vector path beside the plain one, in one interleaved run.

Loads liblancmag (the installed package's, or that of --lib-dir) once per
path, each a copy under its own QUINTAP_MAX_TARGET (the plain path first),
runs each case once per round on every path, keeps the best and the median
of the rounds, and prints Mpix/s, the ratio to the plain path and the
cycles per output pixel beside the floor of the arithmetic.  Each path's
output is also compared bit for bit with the plain path's.

The floor: every output pixel is 169 products and 169 sums, and each
output row forms 13*n_in row products first; at four doubles a vector and
two vector multiplies (and two adds) a cycle that is (169 + 13*n_in/n_out)/8
cycles a pixel.  The clock is measured by a chain of dependent integer adds
(one a cycle), compiled with the C compiler (`cc`), unless --ghz is given.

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
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

from _common import TARGETS, capped, cpu_model, path_name, ptr

# (mag, output size): the input is 1024 at ×2, else output / mag.
CASES = {"2": (2.0, 2048), "3.7": (3.7, 2048), "0.5": (0.5, 2048), "1.3": (1.3, 2048)}

_CLOCK_C = r"""
#include <stdio.h>
#include <time.h>
int main(void) {
    struct timespec a, b;
    long x = 1, n = 400000000;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long i = 0; i < n; ++i) __asm__ volatile("add %1, %0" : "+r"(x) : "r"(i));
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%f\n", n / ((b.tv_sec - a.tv_sec) + 1e-9 * (b.tv_nsec - a.tv_nsec)) / 1e9);
    return (int)(x & 0);
}
"""


def measured_ghz() -> float | None:
    """The clock this process runs at: a chain of dependent adds, best of 3."""
    with tempfile.TemporaryDirectory() as tmp:
        src, exe = Path(tmp) / "clock.c", Path(tmp) / "clock"
        src.write_text(_CLOCK_C)
        try:
            subprocess.run(["cc", "-O1", "-o", str(exe), str(src)], check=True, capture_output=True)
            return max(float(subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout)
                       for _ in range(3))
        except (OSError, subprocess.CalledProcessError, ValueError):
            return None


def floor_cycles(n_in: int, n_out: int) -> float:
    """Cycles per output pixel of the multiplies alone, four lanes, two a cycle."""
    return (169 + 13 * n_in / n_out) / 8


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lib-dir", type=Path, help="libraries to measure (default: the installed package)")
    ap.add_argument("--target", action="append", choices=TARGETS[1:],
                    help="a vector path beside the plain one (default: every one this processor has)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--case", action="append", choices=sorted(CASES), help="default: all")
    ap.add_argument("--ghz", type=float, help="the clock for cycles per pixel (default: measured)")
    args = ap.parse_args()
    ghz = args.ghz or measured_ghz()
    widest = capped(args.lib_dir, None).quintap.quintap_simd_target()
    targets = ["scalar", *(args.target or TARGETS[1 : widest + 1])]
    paths = [capped(args.lib_dir, t) for t in targets]
    names = [path_name(libs) for libs in paths]
    rng = np.random.default_rng(1)
    print(f"{cpu_model()}, clock {f'{ghz:.2f} GHz' if ghz else 'unknown'}; "
          f"{args.rounds} interleaved rounds, best (median) of them")
    for key in args.case or list(CASES):
        mag, n_out = CASES[key]
        n_in = 1024 if mag == 2.0 else int(round(n_out / mag))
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
        base, base_med = min(times[0]), statistics.median(times[0])
        px = n_out * n_out
        print(f"zoom x{mag} {n_in}->{n_out} (floor {floor_cycles(n_in, n_out):.1f} cycles/px):")
        for k, name in enumerate(names):
            t, t_med = min(times[k]), statistics.median(times[k])
            same = np.array_equal(outs[k].view(np.uint64), outs[0].view(np.uint64))
            cycles = f"{t * ghz * 1e9 / px:7.1f} cycles/px" if ghz else ""
            print(f"  {name:<15} {px / t / 1e6:7.1f} Mpix/s {base / t:6.2f}x ({base_med / t_med:5.2f}x) "
                  f"{cycles}{'' if same else '  BITS DIFFER'}", flush=True)


if __name__ == "__main__":
    main()
