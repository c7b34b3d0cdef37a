"""The zoom's sine (src/zoom/sine.hpp) against mpmath, where it is hard.

The sine is compiled into liblancmag but not exported, so these tests compile
tests/native/cr_sin_driver.cpp, a small program around the same header, with
the libraries' flags, and feed it doubles.  For every argument the driver
reports the result, the fast path's double-double value and whether its
rounding test decided, and the slow path's result on its own.  Expected
values are mpmath's sine at 300 bits, rounded once to double.
"""

from __future__ import annotations

import math
import os
import shutil
import subprocess
from pathlib import Path

import mpmath
import numpy as np
import pytest

from helpers import bits

ROOT = Path(__file__).resolve().parents[2]
SIX_PI = 18.84955592153876  # 6 * 3.141592653589793 rounded: the largest |z| the zoom forms
PI = 3.141592653589793
FAST_BOUND = 2.0 ** -65  # the fast path's relative error bound, stated in zoom/sine.hpp

# Arguments whose fast path cannot decide the rounding (found with
# `cr_sin_driver search 300000 20261218`): the slow path answers them.
SLOW_PATH_ARGUMENTS = [
    "-0x1.0182e86fa9142p+3", "0x1.a0283d5d8e0b8p+3", "-0x1.c850993fb66bap+3", "0x1.e54a48b249851p+3",
    "-0x1.36d3ff7c9fb75p+2", "0x1.3c30d91b2f363p+0", "-0x1.73eca5a18d43ap+2", "0x1.300b869741c89p+3",
    "0x1.74be7a26fe679p+0", "-0x1.ea67aebe7ed8fp+0", "0x1.71b43a3d5020bp+3", "0x1.13d5bc2fb388ap-1",
    "0x1.1b6f3f4e00a1ep+1", "-0x1.aefea3ff889afp+3", "-0x1.ed42ae9f9f07ep+3", "0x1.022af271c7a0ap+1",
]


@pytest.fixture(scope="session")
def driver(tmp_path_factory):
    cxx = shutil.which(os.environ.get("CXX") or "c++") or shutil.which("g++") or shutil.which("clang++")
    if cxx is None:
        if os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1":
            pytest.fail("no C++ compiler for the sine's test driver")
        pytest.skip("needs a C++ compiler")
    exe = tmp_path_factory.mktemp("cr_sin") / "cr_sin_driver"
    subprocess.run(
        [cxx, "-std=c++17", "-O2", "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wextra", "-Werror",
         f"-I{ROOT / 'src'}", str(ROOT / "tests" / "native" / "cr_sin_driver.cpp"), "-o", str(exe)],
        check=True,
    )
    return exe


def evaluate(driver, xs):
    """(result, fast hi, fast lo, slow result, fast decided, slow decided) per argument."""
    xs = np.ascontiguousarray(xs, dtype=np.float64)
    out = subprocess.run([str(driver), "eval"], input=xs.tobytes(), capture_output=True, check=True).stdout
    rec = np.frombuffer(out, dtype=np.float64).reshape(-1, 5)
    flags = rec[:, 4].view(np.uint64)
    return rec[:, 0], rec[:, 1], rec[:, 2], rec[:, 3], (flags & 1) != 0, (flags & 2) != 0


def exact(x: float):
    with mpmath.workprec(300):
        return mpmath.sin(mpmath.mpf(x))


def correctly_rounded(x: float) -> float:
    if x == 0.0:
        return x  # mpmath has no -0.0
    with mpmath.workprec(300):
        return float(exact(x))


def _assert_correctly_rounded(xs, got, what):
    want = np.array([correctly_rounded(float(x)) for x in xs])
    bad = np.flatnonzero(bits(got) != bits(want))
    assert bad.size == 0, what + ": " + "; ".join(
        f"sin({float(xs[i]).hex()}) gave {float(got[i]).hex()}, not {float(want[i]).hex()}" for i in bad[:5])


def _steps(x: float, n: int) -> list[float]:
    """x and its n neighbours on each side."""
    out, lo, hi = [x], x, x
    for _ in range(n):
        lo, hi = math.nextafter(lo, -math.inf), math.nextafter(hi, math.inf)
        out += [lo, hi]
    return out


def _near_zero():
    xs = [0.0, -0.0, 5e-324, -5e-324, 1e-310, 2.0 ** -1022, 1e-300, 1e-20, 1e-9, 1e-5, 1e-3]
    for e in (-28, -27, -26, -20):
        xs += _steps(2.0 ** e, 3) + [-v for v in _steps(2.0 ** e, 3)]
    rng = np.random.default_rng(11)
    xs += list(np.exp2(rng.uniform(-40, 0, 300)) * rng.choice([-1.0, 1.0], 300))
    return xs


def _near_multiples_of_half_pi():
    xs = []
    for k in range(-12, 13):
        c = k * (PI / 2)
        with mpmath.workprec(300):
            nearest = float(k * mpmath.pi / 2)  # the double nearest k*pi/2
        for v in (c, nearest):
            xs += _steps(v, 4)
        xs += [nearest + d for d in (1e-12, -1e-12, 1e-9, -1e-9, 1e-6, -1e-6)]
    # The zoom's own near-zeros: t*pi for integral t, and t*pi/6.
    xs += [t * PI for t in range(-6, 7)] + [t * PI / 6.0 for t in range(-6, 7)]
    return [x for x in xs if abs(x) <= SIX_PI]


def _domain_ends():
    xs = []
    for end in (SIX_PI, PI, PI / 4, 3 * PI / 4):
        xs += [v for v in _steps(end, 6) if abs(v) <= SIX_PI]
        xs += [-v for v in _steps(end, 6) if abs(v) <= SIX_PI]
    xs += [SIX_PI / 6.0, -SIX_PI / 6.0, 6.5 * PI / 1.0e9]
    return xs


def _random():
    rng = np.random.default_rng(20261218)
    uniform = rng.uniform(-SIX_PI, SIX_PI, 2500)
    # The zoom's arguments: z = t*pi and h = z/6 for tap distances t = (m - 6) + f.
    t = rng.integers(-6, 7, 1500) + rng.uniform(-0.5, 0.5, 1500)
    t = t[np.abs(t) <= 6.0]
    z = t * PI
    return list(uniform) + list(z) + list(z / 6.0)


CASES = {
    "near zero": _near_zero,
    "near multiples of pi/2": _near_multiples_of_half_pi,
    "domain ends": _domain_ends,
    "seeded random": _random,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_correctly_rounded(driver, case):
    xs = np.array(CASES[case](), dtype=np.float64)
    result, _, _, slow, _, slow_ok = evaluate(driver, xs)
    _assert_correctly_rounded(xs, result, case)
    # The slow path on its own is correct too (for |x| >= 2^-27, where it runs).
    big = np.abs(xs) >= 2.0 ** -27
    _assert_correctly_rounded(xs[big], slow[big], case + ", slow path")
    assert slow_ok[big].all()


def test_slow_path_arguments(driver):
    xs = np.array([float.fromhex(h) for h in SLOW_PATH_ARGUMENTS])
    result, _, _, slow, fast_ok, slow_ok = evaluate(driver, xs)
    assert not fast_ok.any(), [h for h, ok in zip(SLOW_PATH_ARGUMENTS, fast_ok) if ok]
    assert slow_ok.all()
    _assert_correctly_rounded(xs, result, "slow-path arguments")
    assert (bits(result) == bits(slow)).all()


def test_fast_path_within_its_error_bound(driver):
    """The rounding test is only sound if the stated bound holds: check it
    where the error is largest (|r| near 0, 1/128 and pi/4 in every quadrant)."""
    rng = np.random.default_rng(3)
    parts = [rng.uniform(-SIX_PI, SIX_PI, 1500)]
    for k in range(13):
        for lo, hi in ((0.0039, 0.0118), (0.775, 0.786), (1e-7, 1e-3)):
            parts.append(k * (PI / 2) + rng.uniform(lo, hi, 40))
            parts.append(k * (PI / 2) - rng.uniform(lo, hi, 40))
    xs = np.concatenate(parts)
    xs = xs[(np.abs(xs) <= SIX_PI) & (np.abs(xs) >= 2.0 ** -27)]
    _, hi, lo, _, fast_ok, _ = evaluate(driver, xs)
    worst = 0.0
    with mpmath.workprec(300):
        for x, h, lo_ in zip(xs, hi, lo):
            e = exact(float(x))
            worst = max(worst, float(abs((mpmath.mpf(float(h)) + mpmath.mpf(float(lo_)) - e) / e)))
    assert worst < FAST_BOUND, f"fast path error {math.log2(worst):.2f} (log2) exceeds the bound"
    # The test decides nearly everything (about 1 in 1300 goes to the slow path).
    assert fast_ok.mean() > 0.99


def test_fast_path_agrees_with_the_slow_path(driver):
    """On 200,000 seeded arguments (the zoom's t*pi and t*pi/6, and uniform
    ones), every result the fast path decides equals the 256-bit slow path's."""
    out = subprocess.run([str(driver), "agree", "200000", "20261219"], capture_output=True, text=True,
                         check=True).stdout.split()
    assert out[0] == "0", f"{out[0]} disagree, e.g. {out[1:]}"
