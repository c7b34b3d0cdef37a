import os
import subprocess
import sys

import pytest

from helpers import TARGETS
from quintap._native import load_libraries


@pytest.fixture(scope="session")
def libs():
    """The three kernel libraries, loaded exactly as the package loads them.

    QUINTAP_TEST_LIBDIR points the tests at another build of the same sources
    (a sanitizer build, say); by default the installed package's own libraries
    are used.
    """
    return load_libraries(os.environ.get("QUINTAP_TEST_LIBDIR") or None)


@pytest.fixture(scope="session")
def supported(libs):
    """The paths this processor and operating system can run: those up to the
    one the installed libraries choose uncapped."""
    env = {k: v for k, v in os.environ.items() if k != "QUINTAP_MAX_TARGET"}
    proc = subprocess.run(
        [sys.executable, "-c", "import quintap; print(quintap.simd_target())"],
        env=env, capture_output=True, text=True, check=True)
    widest = TARGETS.index(proc.stdout.strip())
    return TARGETS[: widest + 1]


@pytest.fixture(params=TARGETS)
def any_target(request, supported):
    """Each path this processor can run (QUINTAP_MAX_TARGET names)."""
    if request.param not in supported:
        pytest.skip(f"this processor cannot run {request.param}")
    return request.param
