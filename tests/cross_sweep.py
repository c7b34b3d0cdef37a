"""One fixed sweep of the five libraries, run on this machine or under qemu.

``tests/native/sweep_driver.c`` loads the five libraries from a directory,
runs a fixed table of cases (empty and tiny sizes, positions at integers,
halves, the edges, NaN, infinities and huge values, NaN and infinite pixels,
many magnifications) and writes every output as little-endian bytes, so that
the outputs of any two builds compare directly, whatever the processor.

    build_driver(arch) -> path of the driver for "native", "aarch64" or "s390x"
    build_libraries(arch, out_dir) -> out_dir with the five libraries, built
        by the project's CMake (a cross build through cmake/toolchains/ for the
        other architectures)
    run_sweep(arch, lib_dir, env) -> Sweep: the output bytes and the path each
        library took (0 plain, 1 SSE2, 2 AVX2); the other architectures run
        under qemu-user with Debian's cross libraries
    sweep_paths(arch, lib_dir, env) -> those paths alone, without the sweep

Every build on every processor, on every path, writes the same bytes: their
SHA-256 is SWEEP_SHA256.  A change to the sweep's cases changes it; a change
to a library never may.

The cross compilers are Debian's g++-aarch64-linux-gnu and g++-s390x-linux-gnu,
qemu-aarch64 and qemu-s390x come with qemu-user (``.ci/run`` installs them).
"windows" is x86-64 Windows (the win_amd64 wheel's target): zig cc builds the
driver and the libraries, and they run under Wine (tests/windows_cross.py).
"""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
from pathlib import Path
from typing import NamedTuple

import windows_cross
from helpers import cache_dir

ROOT = Path(__file__).resolve().parents[1]
DRIVER_SOURCE = ROOT / "tests" / "native" / "sweep_driver.c"
ARCHES = ("native", "aarch64", "s390x", "windows")
CROSS = {
    "aarch64": "aarch64-linux-gnu",
    "s390x": "s390x-linux-gnu",
}


SWEEP_SHA256 = "5dc859ea9b4365ea955abe10b9582cbe40a0940fd4f7df4b782b93b432f389ee"


class Sweep(NamedTuple):
    data: bytes
    paths: list[int]  # quintap_simd_target() of the five libraries


class ToolMissing(RuntimeError):
    """A compiler or emulator the sweep needs is not installed."""


def _check_arch(arch: str) -> None:
    if arch not in ARCHES:
        raise ValueError(f"arch must be one of {ARCHES}, not {arch!r}")


def _c_compiler(arch: str) -> str:
    if arch == "native":
        names = [os.environ.get("CC") or "cc", "gcc", "clang"]
    else:
        names = [f"{CROSS[arch]}-gcc"]
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    raise ToolMissing(f"no C compiler for {arch} (tried {', '.join(names)})")


def tools_missing(arch: str) -> str | None:
    """Why the sweep cannot run for ``arch`` here, or None if it can."""
    _check_arch(arch)
    if arch == "windows":
        return windows_cross.tools_missing() or (None if shutil.which("cmake") else "no cmake")
    try:
        _c_compiler(arch)
    except ToolMissing as exc:
        return str(exc)
    if arch != "native":
        if shutil.which(f"{CROSS[arch]}-g++") is None:
            return f"no {CROSS[arch]}-g++"
        if shutil.which(f"qemu-{arch}") is None:
            return f"no qemu-{arch}"
        if not Path(f"/usr/{CROSS[arch]}").is_dir():
            return f"no /usr/{CROSS[arch]} (the cross C library)"
    if shutil.which("cmake") is None:
        return "no cmake"
    return None


def build_driver(arch: str) -> Path:
    """Compile the sweep driver for ``arch``; returns the executable."""
    _check_arch(arch)
    if arch == "windows":
        return windows_cross.build_exe(DRIVER_SOURCE)
    cc = _c_compiler(arch)
    sources = b"".join(f.read_bytes() for f in (DRIVER_SOURCE, DRIVER_SOURCE.with_name("kernel_libs.h")))
    digest = hashlib.sha256(sources + cc.encode()).hexdigest()[:16]
    exe = cache_dir("cross") / f"sweep_driver-{arch}-{digest}"
    if not exe.is_file():
        tmp = exe.with_suffix(f".tmp{os.getpid()}")
        subprocess.run(
            [cc, "-std=c11", "-O2", "-ffp-contract=off", "-Wall", "-Wextra", str(DRIVER_SOURCE), "-o", str(tmp), "-ldl"],
            check=True, capture_output=True, text=True,
        )
        os.replace(tmp, exe)
    return exe


def cross_cmake_args(arch: str) -> list[str]:
    """The CMake arguments of a cross build for ``arch`` (not "native")."""
    if arch == "windows":
        return [f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'toolchains' / 'x86_64-windows.cmake'}"]
    return [f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'toolchains' / 'debian-cross.cmake'}",
            f"-DQUINTAP_CROSS_TRIPLE={CROSS[arch]}"]


def build_libraries(arch: str, out_dir: Path) -> Path:
    """Build the libraries for ``arch`` with the project's CMake into out_dir."""
    _check_arch(arch)
    out_dir = Path(out_dir)
    cmd = ["cmake", "-S", str(ROOT), "-B", str(out_dir), "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        cmd[1:1] = ["-G", "Ninja"]
    if arch != "native":
        cmd += cross_cmake_args(arch)
    for step in (cmd, ["cmake", "--build", str(out_dir)]):
        proc = subprocess.run(step, capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError(f"{' '.join(step)} failed:\n{proc.stdout[-3000:]}{proc.stderr[-3000:]}")
    return out_dir


def _run_driver(arch: str, lib_dir: Path, env: dict[str, str] | None, *args: str) -> subprocess.CompletedProcess:
    _check_arch(arch)
    exe = build_driver(arch)
    if arch == "windows":
        cmd, env = windows_cross.command(exe, [windows_cross.windows_path(lib_dir), *args], env)
    else:
        cmd = [str(exe), os.fspath(Path(lib_dir).resolve()), *args]
    if arch in CROSS:
        cmd = [shutil.which(f"qemu-{arch}") or f"qemu-{arch}", "-L", f"/usr/{CROSS[arch]}", *cmd]
    proc = subprocess.run(cmd, capture_output=True, env=env, timeout=600)
    if proc.returncode != 0:
        raise RuntimeError(f"sweep on {arch} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    return proc


def _paths(line: bytes) -> list[int]:
    words = line.split()
    assert len(words) == 6 and words[0] == b"paths", line
    return [int(w) for w in words[1:]]


def run_sweep(arch: str, lib_dir: Path, env: dict[str, str] | None = None) -> Sweep:
    """Run the sweep on the libraries in lib_dir (built for arch).

    ``env`` replaces the child's environment (for the glibc tunables or the
    cap QUINTAP_MAX_TARGET, say).
    """
    proc = _run_driver(arch, lib_dir, env)
    return Sweep(proc.stdout, _paths(proc.stderr.splitlines()[0]))


def sweep_paths(arch: str, lib_dir: Path, env: dict[str, str] | None = None) -> list[int]:
    """The path each library in lib_dir takes in that environment."""
    return _paths(_run_driver(arch, lib_dir, env, "paths").stdout)
