"""pytest plugin for the test suite's run under AddressSanitizer (test_sanitizers.py).

Instrumented libraries are several times slower: property tests get fewer
examples and no deadline there.
"""

from hypothesis import settings

settings.register_profile("sanitizer", max_examples=25, deadline=None, derandomize=True)
settings.load_profile("sanitizer")
