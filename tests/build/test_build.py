"""The built libraries' ABI: exported names, run-time dependencies, relocations;
and the instruction sets their code uses."""

from __future__ import annotations

import os
import platform
import re
import shutil
import subprocess
import sys

import pytest

from abi import AVX512_OPERAND, EXPORTS
from helpers import sanitizer_preloaded
from quintap._native import LIBRARY_FILES

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF checks"),
    pytest.mark.skipif(not (shutil.which("nm") and shutil.which("readelf")),
                       reason="binutils (nm, readelf) not installed"),
]

ALLOWED_NEEDED = re.compile(r"lib(c|m|pthread)\.so\.\d+")
# A sanitizer build under test also needs its sanitizer run times.
if sanitizer_preloaded():
    ALLOWED_NEEDED = re.compile(r"lib(c|m|pthread|asan|ubsan|tsan)\.so\.\d+")


def _path(libs, name):
    return os.path.join(libs.directory, LIBRARY_FILES[name])


def _tool(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


@pytest.mark.parametrize("name", sorted(EXPORTS))
def test_exports_exactly_the_c_names(libs, name):
    out = _tool("nm", "-D", "--defined-only", _path(libs, name))
    defined = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert defined == EXPORTS[name]


@pytest.mark.parametrize("name", sorted(EXPORTS))
def test_needs_no_cxx_runtime(libs, name):
    out = _tool("nm", "-D", "--undefined-only", _path(libs, name))
    undefined = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    # __cxa_finalize is the weak reference every shared object's start-up
    # code makes; anything else C++ would need the C++ run time.
    cxx = {s for s in undefined - {"__cxa_finalize"}
           if s.startswith(("_Z", "__cxa_", "__gxx_", "_Unwind_"))}
    assert not cxx


@pytest.mark.parametrize("name", sorted(EXPORTS))
def test_dynamic_section(libs, name):
    dynamic = _tool("readelf", "-d", "-W", _path(libs, name))
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    unexpected = [lib for lib in needed if not ALLOWED_NEEDED.fullmatch(lib)]
    assert not unexpected, f"needs {unexpected}"
    assert "TEXTREL" not in dynamic
    header = _tool("readelf", "-h", "-W", _path(libs, name))
    assert re.search(r"Type:\s+DYN", header)


@pytest.mark.parametrize("name", ["lancmag", "lancmagthread"])
def test_zoom_uses_no_platform_sine(libs, name):
    """The zoom libraries compute its sines itself (the same bits on every platform):
    it imports no trigonometric function, and needs libm at most for floor
    (which GCC inlines on x86-64, aarch64 and s390x)."""
    path = _path(libs, name)
    out = _tool("nm", "-D", "--undefined-only", path)
    undefined = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    trig = {"sin", "cos", "sincos", "tan", "__sin_fma", "__sin_sse2", "sinl", "sinf"}
    assert not undefined & trig, sorted(undefined & trig)
    libm_names = {"floor", "sin", "cos", "sincos", "fabs", "round", "trunc"}
    assert undefined & libm_names <= {"floor"}, sorted(undefined & libm_names)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", _tool("readelf", "-d", "-W", path))
    if "floor" not in undefined:
        assert not [lib for lib in needed if lib.startswith("libm.")], needed


def _libm_path(lib_path):
    """The libm the dynamic loader resolves for this library, or None if it has none."""
    out = _tool("ldd", lib_path)
    m = re.search(r"libm\.so\.\d+ => (\S+)", out)
    return m.group(1) if m else None


@pytest.mark.skipif(shutil.which("ldd") is None, reason="ldd not installed")
@pytest.mark.parametrize("name", sorted(EXPORTS))
def test_needs_libm_only_when_it_calls_it(libs, name):
    """--as-needed drops libm from a library that calls nothing of it; a NEEDED
    libm must be backed by an undefined symbol that libm defines."""
    path = _path(libs, name)
    dynamic = _tool("readelf", "-d", "-W", path)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    if not any(lib.startswith("libm.so") for lib in needed):
        return
    libm = _libm_path(path)
    assert libm is not None, f"{name} needs libm but ldd cannot find it"
    undefined = {line.split()[-1].split("@")[0]
                 for line in _tool("nm", "-D", "--undefined-only", path).splitlines() if line.strip()}
    in_libm = {line.split()[-1].split("@")[0]
               for line in _tool("nm", "-D", "--defined-only", libm).splitlines() if line.strip()}
    assert undefined & in_libm, f"{name} lists libm as NEEDED but calls nothing of it"


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="x86-64 code")
@pytest.mark.parametrize("name", sorted(EXPORTS))
def test_no_avx512_code(libs, name):
    """No machine this is built and tested on can run AVX-512 code (see
    tests/abi.py); the AVX2 path is there instead."""
    objdump = shutil.which("objdump")
    if objdump is None:
        if os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1":
            pytest.fail("objdump (binutils) not installed")
        pytest.skip("objdump (binutils) not installed")
    code = _tool(objdump, "-d", "--no-show-raw-insn", _path(libs, name))
    assert "%ymm" in code
    found = [line.strip() for line in code.splitlines() if AVX512_OPERAND.search(line)]
    assert not found, f"{len(found)} AVX-512 instructions in lib{name}, e.g. {found[:3]}"
