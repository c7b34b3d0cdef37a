"""The inline-asm codegen fences change no bit.

src/common/codegen_fence.hpp keeps values in registers, pointers opaque and
the zoom's AVX2 taps as fixed instruction sequences with GNU inline asm; a
build configured with QUINTAP_CODEGEN_ASM=OFF (as with a compiler without
GNU asm) takes the plain forms instead: no fences, the taps as intrinsics.
Here the libraries are built that way with the project's CMake and compared
bit for bit with the installed build on zoom, cubic and warp cases, under
every cap this processor can run.  The cases are test_simd_paths' own.
"""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from native.test_simd_paths import (
    CLASS_MAGS,
    KINDS,
    SHAPES,
    WARP_KINDS,
    ZOOMS,
    _assert_zoom_bits,
    _image,
    _random_zoom,
    _zoom_image,
    positions,
    warp_positions,
)
from test_sanitizers import find_cmake

from helpers import assert_same_bits, load_capped, ok, resample_single, resample_threaded, warp, zoom, zoom_threaded

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def no_asm_build(tmp_path_factory) -> Path:
    """The five libraries built with QUINTAP_CODEGEN_ASM=OFF."""
    cmake = find_cmake()
    out = tmp_path_factory.mktemp("no-asm")
    configure = [cmake, "-S", str(ROOT), "-B", str(out), "-DCMAKE_BUILD_TYPE=Release",
                 "-DQUINTAP_CODEGEN_ASM=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]
    if shutil.which("ninja"):
        configure[1:1] = ["-G", "Ninja"]
    for step in (configure, [cmake, "--build", str(out), "--parallel"]):
        proc = subprocess.run(step, capture_output=True, text=True, timeout=900)
        if proc.returncode != 0:
            pytest.fail(f"{' '.join(step)} failed:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return out


def test_every_library_is_built_without_asm(no_asm_build):
    """The option reaches every translation unit, so that the comparisons
    below really compare the two forms."""
    commands = json.loads((no_asm_build / "compile_commands.json").read_text())
    units = {Path(c["file"]).name: c.get("command", " ".join(c.get("arguments", []))) for c in commands}
    assert sorted(units) == sorted(p.name for p in (ROOT / "src" / "lib").glob("*.cpp"))
    for name, command in units.items():
        assert "-DQUINTAP_NO_ASM=1" in command.split(), name


@pytest.fixture
def both(libs, no_asm_build, any_target, tmp_path):
    """(installed, without asm), each loaded under the cap any_target."""
    return (load_capped(libs.directory, tmp_path / "installed", any_target),
            load_capped(str(no_asm_build), tmp_path / "no-asm", any_target))


def test_zoom_without_asm_gives_the_same_bits(both, any_target):
    """test_simd_paths' fixed zooms (degenerate magnifications among them),
    every magnification class of the four-lane plan in both signs, and
    random zooms."""
    installed, plain_forms = both
    rng = np.random.default_rng(31)
    cases = [(n_in, n_out, mag, _image(rng, (n_in, n_in))) for n_in, n_out, mag in ZOOMS if n_out > 0]
    for k, mag in enumerate(CLASS_MAGS):
        n_in = 40 + k % 2  # odd and even sizes; outputs past the input's reach at both ends
        cases += [(n_in, 3 * n_in + k % 5, sign * mag, _zoom_image(rng, n_in)) for sign in (1.0, -1.0)]
    cases += [_random_zoom("any", rng, case) for case in range(8)]
    for case, (n_in, n_out, mag, image) in enumerate(cases):
        what = f"{any_target} case {case}: {n_in} -> {n_out} x{mag}"
        want = ok(zoom(installed, image, n_out, mag))
        _assert_zoom_bits(ok(zoom(plain_forms, image, n_out, mag)), want, what)
        if case % 4 == 0:
            _assert_zoom_bits(ok(zoom_threaded(plain_forms, image, n_out, mag, case % 5 + 2)), want,
                              what + " threaded")


# library -> (its call, its positions and their kinds); libquintap ignores
# the thread count.
RESAMPLERS = {
    "libquintap": (lambda libs, image, x, y, n: resample_single(libs, image, x, y), positions, KINDS),
    "libquintapthread": (lambda libs, image, x, y, n: ok(resample_threaded(libs, image, x, y, nthreads=n)),
                         positions, KINDS),
    "libquintapwarp": (lambda libs, image, x, y, n: ok(warp(libs, image, x, y, nthreads=n)), warp_positions,
                       WARP_KINDS),
}


@pytest.mark.parametrize("lib, kind", [(lib, kind) for lib, (_, _, kinds) in RESAMPLERS.items() for kind in kinds])
def test_resampling_without_asm_gives_the_same_bits(both, any_target, lib, kind):
    installed, plain_forms = both
    run, make_positions, kinds = RESAMPLERS[lib]
    rng = np.random.default_rng([list(RESAMPLERS).index(lib), kinds.index(kind)])
    for shape_in, shape_out in SHAPES[::2]:
        image = _image(rng, shape_in, special=kind in ("specials", "halves"))
        x, y = make_positions(kind, rng, shape_in, shape_out)
        nthreads = int(rng.integers(1, 6))
        assert_same_bits(run(plain_forms, image, x, y, nthreads), run(installed, image, x, y, 1),
                         f"{lib} {any_target} {kind} {shape_in}->{shape_out} nthreads={nthreads}")
