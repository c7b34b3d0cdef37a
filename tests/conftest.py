import os

import pytest

from quintap._native import load_libraries


@pytest.fixture(scope="session")
def libs():
    """The three kernel libraries, loaded exactly as the package loads them.

    QUINTAP_TEST_LIBDIR points the tests at another build of the same sources
    (a sanitizer build, say); by default the installed package's own libraries
    are used.
    """
    return load_libraries(os.environ.get("QUINTAP_TEST_LIBDIR") or None)
