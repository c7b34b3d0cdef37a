"""What each kernel library exports and holds: the tables the ELF checks of
the source build (test_build.py) and of the wheels (test_wheels.py) share.

Library ``NAME`` is the file ``libNAME.so`` on every platform.  A new library
is one line here; the wheel checks then expect it in every wheel.
"""

# Every library also exports quintap_simd_target(), the path it takes.
EXPORTS = {
    "quintap": {"cubic_conv_c", "roundval", "quintap_simd_target"},
    "quintapthread": {"cubic_conv_c", "quintap_simd_target"},
    "lancmag": {"ovra_lancmag_c", "roundval", "quintap_simd_target"},
    "lancmagthread": {"ovra_lancmag_c", "quintap_simd_target"},
    "quintapwarp": {"cubic_warp_c", "quintap_simd_target"},
}

def library_file(name: str) -> str:
    """File name of library ``name`` on every platform."""
    return f"lib{name}.so"
