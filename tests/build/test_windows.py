"""The win_amd64 wheel of tools/build_wheels.py, read here and run under Wine.

The wheel is built once for this file (about a minute), then:

- it holds the five libraries of tests/abi.py under their names elsewhere
  (libNAME.so: Windows loads a DLL of any extension by its full path), and
  no import library, static archive or other DLL;
- each is a PE32+ x86-64 DLL exporting exactly its C names and importing
  only KERNEL32 and the Universal C Runtime (api-ms-win-crt-*): no
  winpthreads, libgcc, libstdc++ or Visual C++ run-time DLL;
- the package loader, as it runs on Windows (sys.platform == "win32",
  simulated: no Windows Python here), opens each library of the unpacked
  wheel by its full path with the DLL search that looks beside it and in the
  system folders only, and declares only names the DLL exports;
- under Wine the fixed sweep of tests/cross_sweep.py gives this machine's
  Linux bits on every library, uncapped and under every QUINTAP_MAX_TARGET,
  and the path each library reports is the Linux one under the same cap;
- under Wine every kernel gives the default environment's bits whatever the
  caller's MXCSR (flush-to-zero, denormals-are-zero, other rounding), and
  gives the caller's MXCSR back (tests/native/probe_driver.c);
- under Wine, with the address space nearly used up so that threads cannot
  start: libquintapthread prints "Cannot make thread N" and ends the process
  with status 1; liblancmagthread and libquintapwarp compute the rows of the
  threads that did not start on the calling thread, with the same bits.

The wheels' shared checks (contents, no fused multiply-add, the vector paths)
cover this wheel in test_wheels.py.  Without ziglang, build, Wine or LLVM's
tools these checks skip, unless QUINTAP_REQUIRE_HARDENING=1 (set by
.ci/run), where they fail instead.
"""

from __future__ import annotations

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import numpy as np
import pytest

import cross_sweep
import windows_cross
from abi import EXPORTS, library_file
from helpers import sanitizer_preloaded, tool, unavailable

TESTS = Path(__file__).resolve().parents[1]
ROOT = TESTS.parent
REQUIRED = os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1"
TARGET = "x86_64-windows"
PROBE = TESTS / "native" / "probe_driver.c"
CAPS = [None, "scalar", "sse2", "avx2"]
# What a DLL may import: the system's own DLLs, nothing shipped beside it.
SYSTEM_DLL = re.compile(r"KERNEL32\.dll|api-ms-win-crt-[a-z]+-l1-1-0\.dll", re.I)
# ctypes' winmode for the libraries: LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
# LOAD_LIBRARY_SEARCH_DEFAULT_DIRS.
WINMODE = 0x1100

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the wheel is cross-built on Linux"),
    pytest.mark.skipif(sanitizer_preloaded(), reason="the child processes would inherit the sanitizer"),
]


def run(*args: str | os.PathLike[str]) -> str:
    return subprocess.run([os.fspath(a) for a in args], check=True, capture_output=True, text=True).stdout


def need_wine() -> None:
    reason = windows_cross.tools_missing()
    if reason is not None:
        unavailable(reason)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    for module in ("ziglang", "build"):
        if importlib.util.find_spec(module) is None:
            unavailable(f"{module} not installed: pip install '.[wheels]'")
    out = tmp_path_factory.mktemp("wheelhouse-windows")
    proc = subprocess.run([sys.executable, ROOT / "tools" / "build_wheels.py", out, "--target", TARGET],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    (found,) = out.glob("*.whl")
    return found


@pytest.fixture(scope="module")
def unpacked(wheel, tmp_path_factory) -> Path:
    """The wheel unpacked as pip lays it out: the package folder beside its dist-info."""
    root = tmp_path_factory.mktemp("windows-wheel")
    with zipfile.ZipFile(wheel) as zf:
        zf.extractall(root)
    return root


@pytest.fixture(scope="module")
def dlls(unpacked) -> Path:
    return unpacked / "quintap"


@pytest.fixture(scope="module")
def exports(dlls) -> dict[str, set[str]]:
    """File name -> the names in the DLL's PE export table."""
    readobj = tool("llvm-readobj")
    return {library_file(name): set(re.findall(r"^\s*Name: (\S+)$", run(readobj, "--coff-exports",
                                                                        dlls / library_file(name)), re.M))
            for name in EXPORTS}


@pytest.fixture(scope="module")
def probe_exe() -> Path:
    need_wine()
    return windows_cross.build_exe(PROBE)


@pytest.fixture(scope="module")
def probe_native(tmp_path_factory) -> Path:
    cc = shutil.which(os.environ.get("CC") or "cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        unavailable("no C compiler for the probe driver")
    exe = tmp_path_factory.mktemp("probe") / "probe_driver"
    run(cc, "-std=c11", "-O2", "-ffp-contract=off", "-Wall", "-Wextra", PROBE, "-o", exe, "-ldl")
    return exe


def probe_under_wine(exe: Path, dlls: Path, *args: str, env: dict[str, str] | None = None,
                     address_space: int | None = None) -> subprocess.CompletedProcess[bytes]:
    return windows_cross.run(exe, [windows_cross.windows_path(dlls), *args], env=env, address_space=address_space)


def capped_env(cap: str | None) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "QUINTAP_MAX_TARGET"}
    if cap is not None:
        env["QUINTAP_MAX_TARGET"] = cap
    return env


# ---------------------------------------------------------------------------
# The wheel and its DLLs, read


def test_wheel_tag_and_binaries(wheel):
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
        info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/WHEEL"))
        tags = re.findall(r"^Tag: (\S+)$", zf.read(f"{info}/WHEEL").decode(), re.M)
    assert tags == ["py3-none-win_amd64"]
    assert wheel.name.endswith("-py3-none-win_amd64.whl")
    binaries = {n for n in names if not n.endswith((".py", ".typed")) and not n.startswith(info)}
    assert binaries == {f"quintap/{library_file(name)}" for name in EXPORTS}


@pytest.mark.parametrize("name", sorted(EXPORTS))
def test_dll_header_exports_and_imports(dlls, exports, name):
    path = dlls / library_file(name)
    headers = run(tool("llvm-readobj"), "--file-headers", path)
    assert "IMAGE_FILE_MACHINE_AMD64" in headers
    assert "IMAGE_FILE_DLL" in headers
    assert re.search(r"Magic: 0x20B", headers), "not PE32+"
    assert exports[library_file(name)] == EXPORTS[name]
    imported = re.findall(r"DLL Name: (\S+)", run(tool("llvm-objdump"), "-p", path))
    assert "KERNEL32.dll" in imported
    foreign = [dll for dll in imported if not SYSTEM_DLL.fullmatch(dll)]
    assert not foreign, f"{name} imports {foreign}"


# ---------------------------------------------------------------------------
# The package loader on Windows, simulated on the unpacked wheel

LOADER_SCRIPT = textwrap.dedent("""
    import ctypes, json, os, sys
    wheel_root, exports = sys.argv[1], json.loads(sys.argv[2])
    opened, declared = [], {}

    class FakeFunction:
        # A call at import (the path, say) answers 0, the plain loop's number.
        def __call__(self, *args):
            return 0

    class FakeDLL:
        # ctypes.CDLL's signature; the names the DLL really exports.
        def __init__(self, name, mode=0, handle=None, use_errno=False, use_last_error=False, winmode=None):
            opened.append({"name": name, "winmode": winmode, "platform": sys.platform})
            self._file = os.path.basename(name)
            self._exports = set(exports[self._file])

        def __getattr__(self, attr):
            if attr.startswith("_") or attr not in self._exports:
                raise AttributeError(f"function {attr!r} not found in {self._file}")
            declared.setdefault(self._file, []).append(attr)
            fn = FakeFunction()
            setattr(self, attr, fn)
            return fn

    ctypes.CDLL = FakeDLL
    sys.path.insert(0, wheel_root)
    import quintap._native as native  # the wheel's package; its import loads once, as on Linux
    assert os.path.dirname(native.__file__) == os.path.join(wheel_root, "quintap"), native.__file__
    opened.clear()
    declared.clear()
    real_platform, sys.platform = sys.platform, "win32"
    try:
        libs = native.load_libraries()
    finally:
        sys.platform = real_platform
    print(json.dumps({"opened": opened, "declared": declared, "directory": libs.directory}))
""")


def test_loader_opens_the_wheel_dlls_as_on_windows(unpacked, exports):
    proc = subprocess.run([sys.executable, "-c", LOADER_SCRIPT, os.fspath(unpacked),
                           json.dumps({k: sorted(v) for k, v in exports.items()})],
                          capture_output=True, text=True, cwd=unpacked.parent)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout)
    package = os.path.join(os.fspath(unpacked), "quintap")
    assert got["directory"] == package
    assert sorted(o["name"] for o in got["opened"]) == sorted(
        os.path.join(package, library_file(name)) for name in EXPORTS)
    assert {(o["winmode"], o["platform"]) for o in got["opened"]} == {(WINMODE, "win32")}
    for name in EXPORTS:
        assert set(got["declared"][library_file(name)]) <= EXPORTS[name]


def test_loader_asks_for_no_winmode_elsewhere(monkeypatch, tmp_path):
    """The Windows-only argument never reaches ctypes on other platforms."""
    from quintap import _native

    seen = []
    monkeypatch.setattr(_native.ctypes, "CDLL", lambda *a, **kw: seen.append((a, kw)))
    (tmp_path / "libquintap.so").write_bytes(b"")
    _native._open(os.fspath(tmp_path), "libquintap.so")
    assert seen == [((os.fspath(tmp_path / "libquintap.so"),), {})]


# ---------------------------------------------------------------------------
# Run under Wine


@pytest.fixture(scope="module")
def linux_sweep(libs) -> bytes:
    reason = cross_sweep.tools_missing("native")
    if reason is not None:
        unavailable(reason)
    return cross_sweep.run_sweep("native", Path(libs.directory), env=capped_env(None)).data


def _assert_same_words(got: bytes, want: bytes, what: str) -> None:
    assert len(got) == len(want), f"{what}: {len(got)} bytes of output, expected {len(want)}"
    a, b = np.frombuffer(got, dtype="<u8"), np.frombuffer(want, dtype="<u8")
    diff = np.flatnonzero(a != b)
    assert not diff.size, f"{what}: {diff.size} of {a.size} words differ, first at {diff[:5].tolist()}"


@pytest.mark.parametrize("cap", CAPS)
def test_sweep_under_wine_gives_the_linux_bits(dlls, linux_sweep, libs, cap):
    need_wine()
    env = capped_env(cap)
    # The cap takes effect in every DLL, as it does on Linux.
    native = cross_sweep.sweep_paths("native", Path(libs.directory), env=env)
    got = cross_sweep.run_sweep("windows", dlls, env=env)
    assert got.paths == native
    assert len(set(got.paths)) == 1
    if cap is not None:
        assert set(got.paths) <= set(range(CAPS.index(cap)))
    _assert_same_words(got.data, linux_sweep, f"win_amd64 wheel under Wine, QUINTAP_MAX_TARGET={cap}")


def test_caller_fp_environment_under_wine(dlls, probe_exe, probe_native, libs):
    need_wine()
    proc = probe_under_wine(probe_exe, dlls, "fpenv", env=capped_env(None))
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    native = subprocess.run([probe_native, libs.directory, "fpenv"], capture_output=True)
    assert native.returncode == 0, native.stderr
    blocks = np.frombuffer(proc.stdout, dtype="<u8").reshape(4, -1)
    # The first block ran in the default MXCSR; the others must not differ.
    for mode in range(1, 4):
        assert (blocks[mode] == blocks[0]).all(), f"MXCSR #{mode} changed the bits"
    _assert_same_words(proc.stdout, native.stdout, "kernels under the caller's MXCSR, Wine against Linux")


# Wine itself takes under 2 GiB of address space; the probe reserves the
# rest of this cap but ROOM_KIB.  A thread costs its 16 MiB stack (the
# executable's default) and some of Wine's own.
ADDRESS_SPACE = 8 << 30
ROOMS = {
    "no thread stack": (4 << 10, 0, 0),
    "a few thread stacks": (60 << 10, 1, 63),
}


@pytest.mark.parametrize("room", sorted(ROOMS))
def test_thread_start_failure_ends_the_process_under_wine(dlls, probe_exe, room):
    need_wine()
    room_kib, lowest, highest = ROOMS[room]
    proc = probe_under_wine(probe_exe, dlls, "threads", str(room_kib), "quintapthread", "64",
                            env=capped_env(None), address_space=ADDRESS_SPACE)
    stderr = proc.stderr.decode(errors="replace")
    assert proc.returncode == 1, (proc.returncode, stderr)
    assert proc.stdout == b""
    m = re.fullmatch(r"Cannot make thread (\d+)\r?\n", stderr)
    assert m, f"stderr is not exactly one 'Cannot make thread' line: {stderr!r}"
    assert lowest <= int(m.group(1)) <= highest


@pytest.mark.parametrize("room", sorted(ROOMS))
@pytest.mark.parametrize("name", ["lancmagthread", "quintapwarp"])
def test_rows_of_threads_that_cannot_start_under_wine(dlls, probe_exe, name, room):
    need_wine()
    room_kib = ROOMS[room][0]
    one = probe_under_wine(probe_exe, dlls, "threads", "all", name, "1", env=capped_env(None))
    assert one.returncode == 0, one.stderr
    starved = probe_under_wine(probe_exe, dlls, "threads", str(room_kib), name, "64",
                               env=capped_env(None), address_space=ADDRESS_SPACE)
    assert starved.returncode == 0, (starved.returncode, starved.stderr)
    words = np.frombuffer(starved.stdout, dtype="<u8")
    assert words[0] == 0, "the call did not return 0"
    assert (words[1:] != np.float64(-7.25).view("<u8")).sum() > 1000, "nothing was written"
    _assert_same_words(starved.stdout, one.stdout, f"{name} with 64 threads in {room_kib} KiB against one thread")
