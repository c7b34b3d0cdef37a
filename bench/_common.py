"""Helpers shared by the benchmark scripts in this folder."""

from __future__ import annotations

import atexit
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The copies of one build under each cap are made as the tests make them.
sys.path.insert(0, str(ROOT / "tests"))
from helpers import TARGETS, load_capped, ptr  # noqa: E402,F401  (ptr, TARGETS: for the scripts)

# quintap_simd_target() -> the path's name in the tables.
TARGET_NAMES = ["scalar (plain)", "SSE2", "AVX2", "NEON"]


def best_time(fn, repeat: int) -> float:
    """Shortest wall time of ``repeat`` calls of ``fn``, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def cpu_model() -> str:
    """The processor's model name, for the header of a results table."""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def capped(lib_dir, target: str | None):
    """The libraries of ``lib_dir`` (None: the installed package's) on
    ``target`` at the most (None: the widest path this processor has):
    copies loaded under QUINTAP_MAX_TARGET, which this process holds beside
    the others, so that the paths of one build run interleaved.  The plain
    baseline is ``capped(lib_dir, "scalar")``."""
    from quintap._native import library_dir

    dest = tempfile.mkdtemp(prefix=f"quintap-bench-{target or 'widest'}-")
    atexit.register(shutil.rmtree, dest, True)
    return load_capped(os.fspath(lib_dir) if lib_dir else library_dir(), dest, target)


def path_name(libs) -> str:
    """The name of the path a set of libraries takes."""
    return TARGET_NAMES[libs.quintap.quintap_simd_target()]


def build_o2(build_dir: Path) -> Path:
    """The same sources built with -O2 instead of the Release build's -O3,
    with cmake into build_dir (the project's other flags unchanged)."""
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"],
        check=True, stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", str(build_dir)], check=True, stdout=subprocess.DEVNULL)
    return build_dir
