"""quintap: bit-reproducible cubic-convolution and Lanczos resampling of float64 images."""

from __future__ import annotations

from ._native import load_libraries

__version__ = "0.1.0"

_libs = load_libraries()

__all__ = ["__version__"]
