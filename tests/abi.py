"""What each kernel library exports, and what its code may not hold: the one
table the checks of the source build (test_build.py) and of the wheels
(test_wheels.py) share.

Library ``NAME`` is the file ``libNAME.so`` on every platform.  A new library
is one line here; the wheel checks then expect it in every wheel.
"""

import re

# Every library also exports quintap_simd_target(), the path it takes.
EXPORTS = {
    "quintap": {"cubic_conv_c", "roundval", "quintap_simd_target"},
    "quintapthread": {"cubic_conv_c", "quintap_simd_target"},
    "lancmag": {"ovra_lancmag_c", "roundval", "quintap_simd_target"},
    "lancmagthread": {"ovra_lancmag_c", "quintap_simd_target"},
    "quintapwarp": {"cubic_warp_c", "quintap_simd_target"},
}


# No AVX-512 code ships: no machine this project is built and tested on can
# run it, and a path nobody has run does not ship.  Any operand on a zmm
# register, an opmask register or the 16 extra xmm/ymm registers is AVX-512
# (objdump -d in AT&T syntax, as binutils and LLVM print it).
AVX512_OPERAND = re.compile(r"%(zmm\d+|[xy]mm(1[6-9]|2\d|3[01])\b|k[0-7]\b)")


def library_file(name: str) -> str:
    """File name of library ``name`` on every platform."""
    return f"lib{name}.so"
