"""Windows builds of the test and bench drivers, run under Wine on this machine.

A driver is cross-built with the clang that the ``ziglang`` package carries,
for zig's x86_64-windows-gnu target (the target of the win_amd64 wheel), and
runs under Debian's Wine (package ``wine64``, which ``.ci/run`` installs):
an x86-64 Windows program runs there natively, not emulated, so the bits
and the speed are those of the processor.

    tools_missing() -> why the drivers cannot be built or run here, or None
    build_exe(source) -> the cached Windows executable of a C driver
    windows_path(path) -> the path as the Windows program sees it (drive Z:)
    run(exe, args, env=None, address_space=None) -> the finished process
    command(exe, args, env=None) -> the command line and environment, to
        start the process some other way

The drivers include tests/native/win_dlfcn.h on Windows (directly or through
kernel_libs.h), so their dlopen() calls load the DLLs with LoadLibraryEx.  Wine keeps its own Windows folder
(a "prefix") in a cache folder of its own, made on first use.
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
import shutil
import subprocess
from pathlib import Path

import helpers

ROOT = Path(__file__).resolve().parents[1]
NATIVE = ROOT / "tests" / "native"
ZIG_TARGET = "x86_64-windows-gnu"
# The compile flags of the Linux drivers, and the wheel's baseline CPU.
CFLAGS = ["-mcpu=baseline", "-std=c11", "-O2", "-ffp-contract=off", "-Wall", "-Wextra"]


def zig() -> str | None:
    """The zig binary of the installed ziglang package, or None."""
    found = importlib.util.find_spec("ziglang")
    if found is None or found.origin is None:
        return None
    path = Path(found.origin).parent / "zig"
    return os.fspath(path) if path.is_file() else None


def wine() -> str | None:
    """Wine's 64-bit loader (Debian installs it outside PATH), or None."""
    for candidate in (shutil.which("wine64"), "/usr/lib/wine/wine64", shutil.which("wine")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def tools_missing() -> str | None:
    """Why the Windows drivers cannot be built or run here, or None if they can."""
    if zig() is None:
        return "no ziglang (pip install '.[wheels]')"
    if wine() is None:
        return "no wine (Debian package wine64)"
    return None


def cache_dir() -> Path:
    return helpers.cache_dir("wine")


def build_exe(source: Path, extra_flags: tuple[str, ...] = ()) -> Path:
    """Cross-compile the C driver ``source`` for Windows; returns the .exe."""
    zig_path = zig()
    if zig_path is None:
        raise RuntimeError(tools_missing())
    source = Path(source)
    flags = [*CFLAGS, *extra_flags, "-I", os.fspath(NATIVE)]
    key = source.read_bytes() + b"".join(h.read_bytes() for h in sorted(NATIVE.glob("*.h")))
    key += " ".join(flags).encode()
    key += zig_path.encode()
    exe = cache_dir() / f"{source.stem}-{hashlib.sha256(key).hexdigest()[:16]}.exe"
    if not exe.is_file():
        tmp = exe.with_name(f"{exe.stem}.tmp{os.getpid()}.exe")
        env = dict(os.environ)
        env["ZIG_GLOBAL_CACHE_DIR"] = env["ZIG_LOCAL_CACHE_DIR"] = os.fspath(cache_dir() / "zig-cache")
        proc = subprocess.run([zig_path, "cc", "-target", ZIG_TARGET, *flags, os.fspath(source), "-o", os.fspath(tmp)],
                              capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            raise RuntimeError(f"zig cc {source.name} failed:\n{proc.stdout[-3000:]}{proc.stderr[-3000:]}")
        os.replace(tmp, exe)
    return exe


def windows_path(path: str | os.PathLike[str]) -> str:
    """``path`` as a Windows program under Wine names it: Wine's drive Z: is /."""
    return "Z:" + os.fspath(Path(path).resolve()).replace("/", "\\")


def _environment(env: dict[str, str] | None) -> dict[str, str]:
    env = dict(os.environ if env is None else env)
    env["WINEPREFIX"] = os.fspath(cache_dir() / "prefix")
    # No debug channels; no offer to install Wine's .NET and HTML engines
    # (which would wait for an answer without a display).
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    return env


def _prefix_ready() -> None:
    """Make Wine's prefix once, so that no run of a driver pays for it or prints its notices."""
    if (cache_dir() / "prefix" / "system.reg").is_file():
        return
    loader = wine()
    assert loader is not None
    subprocess.run([loader, "wineboot", "--init"], env=_environment(None), capture_output=True, timeout=300)


def command(exe: Path, args: list[str], env: dict[str, str] | None = None) -> tuple[list[str], dict[str, str]]:
    """The command line and environment that run the Windows program ``exe``
    under Wine with ``args`` (for a process the caller starts itself).

    ``env`` replaces the child's environment (Wine gives the Windows program
    the variables it is started with, QUINTAP_MAX_TARGET among them).
    """
    loader = wine()
    if loader is None:
        raise RuntimeError(tools_missing())
    _prefix_ready()
    return [loader, os.fspath(exe), *args], _environment(env)


def run(exe: Path, args: list[str], env: dict[str, str] | None = None, address_space: int | None = None,
        timeout: float = 600) -> subprocess.CompletedProcess[bytes]:
    """Run the Windows program ``exe`` under Wine with ``args`` to its end.

    ``address_space`` caps the process's address space (RLIMIT_AS) in bytes.
    """
    argv, child_env = command(exe, args, env)

    def cap() -> None:
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    return subprocess.run(argv, env=child_env, capture_output=True, timeout=timeout,
                          preexec_fn=cap if address_space is not None else None)
