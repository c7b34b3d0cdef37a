"""The built libraries' ABI: exported names, run-time dependencies, relocations."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

import pytest

from kernels import sanitizer_preloaded
from quintap._native import LIBRARY_FILES

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF checks"),
    pytest.mark.skipif(not (shutil.which("nm") and shutil.which("readelf")),
                       reason="binutils (nm, readelf) not installed"),
]

EXPORTS = {
    "quintap": {"cubic_conv_c", "roundval"},
    "quintapthread": {"cubic_conv_c"},
    "lancmag": {"ovra_lancmag_c", "roundval"},
    "quintapwarp": {"cubic_warp_c"},
}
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
