import pytest

from helpers import libraries_under_test


@pytest.fixture(scope="session")
def libs():
    """The five kernel libraries, loaded exactly as the package loads them.

    QUINTAP_TEST_LIBDIR points the tests at another build of the same sources
    (a sanitizer build, say); by default the installed package's own libraries
    are used.
    """
    return libraries_under_test()
