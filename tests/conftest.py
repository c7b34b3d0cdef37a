import pytest

from helpers import TARGETS, libraries_under_test, load_capped


@pytest.fixture(scope="session")
def libs():
    """The five kernel libraries, loaded exactly as the package loads them.

    QUINTAP_TEST_LIBDIR points the tests at another build of the same sources
    (a sanitizer build, say); by default the installed package's own libraries
    are used.
    """
    return libraries_under_test()


@pytest.fixture(scope="session")
def supported(libs, tmp_path_factory):
    """The paths this processor and operating system can run: those up to the
    one the libraries under test choose uncapped."""
    widest = load_capped(libs.directory, tmp_path_factory.mktemp("uncapped"), None)
    return TARGETS[: widest.quintap.quintap_simd_target() + 1]


@pytest.fixture(params=TARGETS)
def any_target(request, supported):
    """Each path this processor can run (QUINTAP_MAX_TARGET names)."""
    if request.param not in supported:
        pytest.skip(f"this processor cannot run {request.param}")
    return request.param
