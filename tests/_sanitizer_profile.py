"""pytest plugin for the test suite's run under AddressSanitizer (test_sanitizers.py).

Instrumented libraries are several times slower: property tests get fewer
examples and no deadline there.  The run ends with the path each library
under test took ("quintap paths: Q T L LT W", quintap_simd_target() of each),
so that a run capped by QUINTAP_MAX_TARGET shows it ran the path it was for,
and with the directory of the libraries the package itself loads ("quintap
package libraries: DIR"), so that a run of the API's tests shows it called
the instrumented ones.
"""

from pathlib import Path

from hypothesis import settings

settings.register_profile("sanitizer", max_examples=25, deadline=None, derandomize=True)
settings.load_profile("sanitizer")


def pytest_terminal_summary(terminalreporter):
    from helpers import libraries_under_test
    from quintap._native import LIBRARY_FILES

    libs = libraries_under_test()
    paths = [getattr(libs, name).quintap_simd_target() for name in LIBRARY_FILES]
    terminalreporter.write_line("quintap paths: " + " ".join(map(str, paths)))
    from quintap._native import library_dir

    terminalreporter.write_line(f"quintap package libraries: {Path(library_dir()).resolve()}")
