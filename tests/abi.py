"""What each kernel library exports: the one table the ELF checks of the
source build (test_build.py) and of the wheels (test_wheels.py) share.

Library ``NAME`` is the file ``libNAME.so`` on every platform.  A new library
is one line here; the wheel checks then expect it in every wheel.
"""

EXPORTS = {
    "quintap": {"cubic_conv_c", "roundval"},
    "quintapthread": {"cubic_conv_c"},
    "lancmag": {"ovra_lancmag_c", "roundval"},
    "lancmagthread": {"ovra_lancmag_c"},
    "quintapwarp": {"cubic_warp_c"},
}


def library_file(name: str) -> str:
    """File name of library ``name`` on every platform."""
    return f"lib{name}.so"
