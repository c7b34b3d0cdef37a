"""The C install: `cmake --install build --prefix P` puts the libraries in
P/lib, one header per library in P/include/quintap, a CMake package and a
pkg-config file per library; the examples/ programs build against that tree
both ways and print the Python API's bits.  The Python package's own install
(scikit-build-core) keeps the libraries beside its modules and nothing else.
"""

from __future__ import annotations

import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from test_sanitizers import find_cmake

import quintap
from abi import EXPORTS
from helpers import assert_same_bits, unavailable

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
HEADERS = {name: f"quintap/{name}.h" for name in EXPORTS}

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="the install is checked on Linux (ELF, rpath)")


def _run(args, **kw) -> subprocess.CompletedProcess:
    proc = subprocess.run(args, capture_output=True, text=True, timeout=900, **kw)
    if proc.returncode != 0:
        pytest.fail(f"{' '.join(map(str, args))} failed:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return proc


def _generator() -> list[str]:
    return ["-G", "Ninja"] if shutil.which("ninja") else []


def _cc() -> str:
    cc = os.environ.get("CC", "cc")
    if shutil.which(cc) is None:
        unavailable(f"no C compiler ({cc})")
    return cc


@pytest.fixture(scope="module")
def prefix(tmp_path_factory) -> Path:
    """The project configured, built and installed by plain CMake."""
    cmake = find_cmake()
    build = tmp_path_factory.mktemp("c-build")
    dest = tmp_path_factory.mktemp("c-prefix")
    _run([cmake, *_generator(), "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release"])
    _run([cmake, "--build", str(build), "--parallel", "4"])
    _run([cmake, "--install", str(build), "--prefix", str(dest)])
    return dest


def test_install_layout(prefix):
    files = {p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if p.is_file()}
    libs = {f"lib/lib{name}.so" for name in EXPORTS}
    headers = {f"include/{h}" for h in HEADERS.values()}
    pcs = {f"lib/pkgconfig/{name}.pc" for name in EXPORTS}
    assert libs | headers | pcs <= files
    assert {"lib/cmake/quintap/quintapConfig.cmake", "lib/cmake/quintap/quintapConfigVersion.cmake"} <= files
    assert not any(f.startswith("quintap/") for f in files), "the Python package's layout leaked into P"


def test_python_package_holds_the_libraries_only():
    """pip install . (the SKBUILD branch of CMakeLists.txt) installs the five
    libraries beside the modules, and no header, CMake or pkg-config file."""
    files = [str(f) for f in importlib.metadata.files("quintap") or []]
    native = {Path(f).name for f in files if re.search(r"lib\w+\.so$", f)}
    assert native == {f"lib{name}.so" for name in EXPORTS}
    for f in files:
        if Path(f).name in native:
            assert Path(f).parent.as_posix() == "quintap", f
    assert not [f for f in files if f.endswith((".h", ".pc", ".cmake"))]


# Declarations in the headers: "QUINTAP_API <type> <name>(".
DECLARATION = re.compile(r"^QUINTAP_API\s+[\w\s*]+?\b(\w+)\(", re.MULTILINE)


@pytest.mark.parametrize("name", sorted(EXPORTS))
def test_header_declares_exactly_the_exports(name):
    """(Each library includes its own header, so the compiler holds the
    definitions to these prototypes.)"""
    text = (ROOT / "include" / HEADERS[name]).read_text()
    assert set(DECLARATION.findall(text)) == EXPORTS[name]


def _compilers():
    found = []
    for cc, cxx in (("gcc", "g++"), ("clang-14", "clang++-14"), ("clang", "clang++")):
        if shutil.which(cc) and shutil.which(cxx):
            found.append((cc, cxx))
    if not found:
        unavailable("no gcc or clang")
    return found


# The headers a program may include together: one of each pair.
TOGETHER = [
    ["quintap", "lancmag", "quintapwarp"],
    ["quintapthread", "lancmagthread", "quintapwarp"],
    ["quintap", "lancmagthread"],
    ["quintapthread", "lancmag"],
]


@pytest.mark.parametrize("names", [[n] for n in sorted(EXPORTS)] + TOGETHER, ids="+".join)
def test_headers_compile_cleanly_as_c99_and_cxx(prefix, tmp_path, names):
    source = "".join(f"#include <{HEADERS[n]}>\n" for n in names) + "int main(void) { return 0; }\n"
    for lang, ext, std in (("c", "c", "-std=c99"), ("c++", "cpp", "-std=c++11"), ("c++", "cpp", "-std=c++17")):
        src = tmp_path / f"t.{ext}"
        src.write_text(source)
        for cc, cxx in _compilers():
            compiler = cc if lang == "c" else cxx
            _run([compiler, std, "-Wall", "-Wextra", "-Werror", "-pedantic", f"-I{prefix / 'include'}",
                  "-fsyntax-only", str(src)])


@pytest.mark.parametrize(("first", "second"), [("quintap", "quintapthread"), ("quintapthread", "quintap"),
                                               ("lancmag", "lancmagthread"), ("lancmagthread", "lancmag")])
def test_headers_of_a_pair_refuse_each_other(prefix, tmp_path, first, second):
    """The two libraries of a pair export one name with two signatures: the
    headers say so at compile time rather than let one call bind to the
    other library."""
    src = tmp_path / "t.c"
    src.write_text(f"#include <{HEADERS[first]}>\n#include <{HEADERS[second]}>\nint main(void) {{ return 0; }}\n")
    proc = subprocess.run([_cc(), f"-I{prefix / 'include'}", "-fsyntax-only", str(src)],
                          capture_output=True, text=True)
    assert proc.returncode != 0
    assert "declare" in proc.stderr and "dlopen" in proc.stderr, proc.stderr


# example program -> its library
PROGRAMS = {
    "cubic_conv": "quintap",
    "cubic_conv_threaded": "quintapthread",
    "lanczos_zoom": "lancmag",
    "lanczos_zoom_threaded": "lancmagthread",
    "warp": "quintapwarp",
}


@pytest.fixture(scope="module")
def built_by_cmake(prefix, tmp_path_factory) -> Path:
    """examples/ built through find_package(quintap)."""
    cmake = find_cmake()
    out = tmp_path_factory.mktemp("examples-cmake")
    _run([cmake, *_generator(), "-S", str(EXAMPLES), "-B", str(out), f"-DCMAKE_PREFIX_PATH={prefix}"])
    _run([cmake, "--build", str(out)])
    return out


@pytest.fixture(scope="module")
def built_by_pkgconfig(prefix, tmp_path_factory) -> Path:
    """examples/ built with `cc NAME.c $(pkg-config --cflags --libs LIB)`."""
    pkg_config = shutil.which("pkg-config")
    if pkg_config is None:
        unavailable("pkg-config not installed (Debian package pkg-config)")
    env = dict(os.environ, PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
    out = tmp_path_factory.mktemp("examples-pkgconfig")
    for program, lib in PROGRAMS.items():
        flags = _run([pkg_config, "--cflags", "--libs", lib], env=env).stdout.split()
        libdir = _run([pkg_config, "--variable=libdir", lib], env=env).stdout.strip()
        _run([_cc(), "-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", str(EXAMPLES / f"{program}.c"),
              *flags, f"-Wl,-rpath,{libdir}", "-o", str(out / program)])
    return out


def _image(ny, nx):
    r, c = np.mgrid[0:ny, 0:nx]
    return ((r * 7 + c * 13) % 17) / 16.0


def _cubic_positions():
    return 0.3 + 1.25 * np.arange(24.0), (0.7 + 1.75 * np.arange(20.0))[:, None]


def _warp_positions():
    r, c = np.mgrid[0:30, 0:30]
    return 0.8 * c - 0.6 * r + 9.0, 0.6 * c + 0.8 * r - 6.0


# What each example computes, through the Python API.
EXPECTED = {
    "cubic_conv": lambda: quintap.cubic_conv(_image(32, 32), *_cubic_positions(), out=np.full((20, 24), -1.0)),
    "cubic_conv_threaded": lambda: quintap.cubic_conv_threaded(_image(32, 32), *_cubic_positions(), workers=4),
    "lanczos_zoom": lambda: quintap.lanczos_zoom(_image(40, 40), 1.7, size=48, workers=1),
    "lanczos_zoom_threaded": lambda: quintap.lanczos_zoom(_image(40, 40), 1.7, size=48, workers=3),
    "warp": lambda: quintap.warp(_image(32, 32), *_warp_positions(), workers=2),
}


@pytest.mark.parametrize("how", ["cmake", "pkgconfig"])
@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_example_prints_the_python_bits(request, how, program):
    folder = request.getfixturevalue(f"built_by_{how}")
    lines = _run([str(folder / program)]).stdout.splitlines()
    assert lines[0].startswith(f"# lib{PROGRAMS[program]} ")
    expected = EXPECTED[program]()
    got = np.array([float(v) for v in lines[1:]]).reshape(expected.shape)
    assert_same_bits(got, expected, f"{program} ({how})")
    # The examples show the edge rules: some pixels keep the caller's value.
    assert 0 < np.count_nonzero(got == (-1.0 if program == "cubic_conv" else 0.0)) < got.size


def test_examples_link_one_library_each(built_by_cmake):
    """None of them links both libraries of a pair, and each links its own."""
    readelf = shutil.which("readelf")
    if readelf is None:
        unavailable("readelf not installed (binutils)")
    for program, lib in PROGRAMS.items():
        dynamic = _run([readelf, "-d", str(built_by_cmake / program)]).stdout
        needed = set(re.findall(r"\(NEEDED\).*\[lib(\w+)\.so\]", dynamic))
        assert needed & set(EXPORTS) == {lib}, (program, needed)


def test_dlopen_example_uses_both_libraries_of_a_pair(prefix, built_by_cmake):
    """examples/dlopen_pair.c: libquintap and libquintapthread in one
    process, each call reaching its own library."""
    lines = _run([str(built_by_cmake / "dlopen_pair"), str(prefix / "lib")]).stdout.splitlines()
    values = np.array([float(v) for v in lines[1:]])
    single, threaded = values[: values.size // 2].reshape(20, 24), values[values.size // 2:].reshape(20, 24)
    assert_same_bits(single, EXPECTED["cubic_conv"](), "libquintap through dlopen")
    assert_same_bits(threaded, EXPECTED["cubic_conv_threaded"](), "libquintapthread through dlopen")
    # The two differ exactly where libquintap leaves the caller's -1.
    assert np.any(single == -1.0) and not np.any(threaded == -1.0)
