"""FITS headers of resampled images: what is kept, and the WCS rewritten for the new pixels.

A resampled image keeps its header cards except those that describe the old
data array (sizes, BITPIX, scaling, checksums).  Its world coordinate system
is rewritten for what the pixels now mean:

* :func:`apply_affine` -- output pixel ``p`` (numpy order, row then column,
  0-based) samples input position ``matrix @ p + offset``.  Such a map changes
  the WCS exactly: CRPIX and the CD (or PC) matrix absorb it, and SIP
  distortion polynomials are re-expressed in the new pixel offsets.
* :func:`drop_wcs` -- any other map: the pixel-to-world keywords are removed.
* :func:`replace_wcs` -- a reprojection onto another grid: the input's WCS
  and frame cards give way to the target's (:func:`wcs_cards`), copied as
  written.

Every function works on an :class:`astropy.io.fits.Header` in place and
returns the warnings a user should see (one line each).  The WCS is read and
evaluated through :mod:`astropy.wcs`; the cards written are the values it
computes.
"""

from __future__ import annotations

import re
import textwrap
import warnings
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

__all__ = ["clean_header", "apply_affine", "drop_wcs", "add_history", "has_wcs", "wcs_cards", "replace_wcs"]

#: Cards that describe the stored array, not the image: astropy writes them anew.
_STRUCTURAL = re.compile(
    r"^(SIMPLE|EXTEND|XTENSION|PCOUNT|GCOUNT|BITPIX|NAXIS\d*|BSCALE|BZERO|BLANK|CHECKSUM|DATASUM|"
    r"Z(IMAGE|SIMPLE|EXTEND|TENSION|BITPIX|NAXIS\d*|TILE\d+|CMPTYPE|NAME\d+|VAL\d+|QUANTIZ|DITHER0|"
    r"PCOUNT|GCOUNT|HECKSUM|DATASUM|BLANK|SCALE|ZERO|MASKCMP)|THEAP|TFIELDS|TTYPE\d+|TFORM\d+)$"
)

#: Pixel-to-world keywords of the primary WCS or an alternate one (trailing A-Z).
_WCS_KEY = re.compile(
    r"^(WCSAXES|CTYPE\d+|CRPIX\d+|CRVAL\d+|CDELT\d+|CUNIT\d+|CROTA\d+|CRDER\d+|CSYER\d+|"
    r"PC\d+_\d+|CD\d+_\d+|PV\d+_\d+|PS\d+_\d+|LONPOLE|LATPOLE|WCSNAME)[A-Z]?$"
)
_SIP_KEY = re.compile(r"^(A|B|AP|BP)_(ORDER|DMAX|\d+_\d+)$")
_LOOKUP_KEY = re.compile(r"^(CPDIS\d+|CPERR\d+|DP\d+|DQ\d+|D2IMDIS\d+|D2IMERR\d+|D2IMEXT|D2IM\d+|AXISCORR)$")

_ALTERNATES = " ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def clean_header(header: Any) -> Any:
    """A copy of ``header`` without the cards that describe the old data array."""
    out = header.copy()
    for key in [k for k in out.keys() if _STRUCTURAL.match(k)]:
        while key in out:
            del out[key]
    return out


#: The text a HISTORY card holds: 80 columns less the keyword's 8.
HISTORY_WIDTH = 72


def add_history(header: Any, items: Sequence[str]) -> None:
    """Append one HISTORY card per item.

    An item longer than a card is broken at spaces onto cards of its own (a
    single word longer than a card, such as a long file name, is the one
    thing cut), so no card ever ends in the middle of a word, as astropy's own
    wrapping of a long value does.  A card holds printable ASCII only: any
    other character (a file name's accented letter, a tab) is written as its
    Python escape, such as ``\\xe9``, which astropy would otherwise refuse
    only as the finished output is written.
    """
    for item in items:
        text = "".join(ch if " " <= ch <= "~" else ch.encode("unicode_escape").decode("ascii") for ch in item)
        for line in textwrap.wrap(text, HISTORY_WIDTH, break_on_hyphens=False) or [""]:
            header.add_history(line)


def _alternates(header: Any) -> List[str]:
    """The WCS keys (' ' for the primary WCS, 'A'..'Z') that have cards in ``header``."""
    found = []
    for alt in _ALTERNATES:
        suffix = alt.strip()
        if any(f"{kw}1{suffix}" in header for kw in ("CTYPE", "CRPIX", "CRVAL", "CDELT")) or any(
            f"{kw}1_1{suffix}" in header for kw in ("CD", "PC")
        ):
            found.append(alt)
    return found


def has_wcs(header: Any) -> bool:
    return bool(_alternates(header))


def drop_wcs(header: Any) -> bool:
    """Remove every pixel-to-world keyword (all alternates, SIP, lookup tables); True if any was there."""
    keys = [k for k in header.keys() if _WCS_KEY.match(k) or _SIP_KEY.match(k) or _LOOKUP_KEY.match(k)]
    for key in keys:
        while key in header:
            del header[key]
    return bool(keys)


def _read_wcs(header: Any, alt: str) -> Any:
    """The WCS ``alt`` of ``header`` as its cards say, or as astropy repairs it when they do not hold.

    A cube with CD on axes 1-2 and CDELT3 on axis 3 leaves CD3_3 at 0, a
    singular matrix; astropy's repair puts 1 there.  Only CRPIX1-2, the
    first two columns of the matrix and SIP are taken from what is read, and
    the repair changes none of them.
    """
    from astropy.wcs import WCS, FITSFixedWarning

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FITSFixedWarning)
        try:
            return WCS(header, key=alt, relax=True, fix=False)
        except Exception:  # wcslib's errors (a singular matrix, ...) have classes of their own
            pass
        try:
            return WCS(header, key=alt, relax=True, fix=True)
        except Exception as exc:
            first = str(exc).strip().splitlines()[-1] if str(exc).strip() else type(exc).__name__
            raise ValueError(f"the input's world coordinates (WCS{' ' + alt if alt.strip() else ''}) "
                             f"cannot be read: {first}") from None


def _set(header: Any, key: str, value: float) -> None:
    """Set a float card, in place when it exists (keeping its comment), else at the end."""
    header[key] = float(value)


# ---------------------------------------------------------------------------
# SIP polynomials under a linear change of pixel offsets
# ---------------------------------------------------------------------------


def _poly_mul(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Product of two bivariate polynomials given as coefficient grids c[p, q] of u**p v**q."""
    out = np.zeros((a.shape[0] + b.shape[0] - 1, a.shape[1] + b.shape[1] - 1))
    for p, q in zip(*np.nonzero(a)):
        out[p : p + b.shape[0], q : q + b.shape[1]] += a[p, q] * b
    return out


def _compose(coef: np.ndarray, lin: np.ndarray) -> np.ndarray:
    """Coefficients of f(L u) for f given by ``coef`` and the 2 x 2 matrix ``lin``."""
    order = coef.shape[0] - 1
    u = np.zeros((2, 2))  # L[0,0] u + L[0,1] v
    u[1, 0], u[0, 1] = lin[0, 0], lin[0, 1]
    v = np.zeros((2, 2))
    v[1, 0], v[0, 1] = lin[1, 0], lin[1, 1]
    upow = [np.ones((1, 1))]
    vpow = [np.ones((1, 1))]
    for _ in range(order):
        upow.append(_poly_mul(upow[-1], u))
        vpow.append(_poly_mul(vpow[-1], v))
    out = np.zeros((order + 1, order + 1))
    for p, q in zip(*np.nonzero(coef)):
        term = coef[p, q] * _poly_mul(upow[p], vpow[q])
        out[: term.shape[0], : term.shape[1]] += term[: order + 1, : order + 1]
    return out


def _sip_pair(f: Optional[np.ndarray], g: Optional[np.ndarray], lin: np.ndarray) -> Tuple[Any, Any]:
    """New (f, g) with (f', g')(u) = L^-1 (f, g)(L u), the distortion in the new pixel offsets."""
    if f is None or g is None:
        return None, None
    n = max(f.shape[0], g.shape[0])
    fp = np.zeros((n, n))
    fp[: f.shape[0], : f.shape[1]] = f
    gp = np.zeros((n, n))
    gp[: g.shape[0], : g.shape[1]] = g
    fc, gc = _compose(fp, lin), _compose(gp, lin)
    inv = np.linalg.inv(lin)
    return inv[0, 0] * fc + inv[0, 1] * gc, inv[1, 0] * fc + inv[1, 1] * gc


def _write_sip(header: Any, name: str, coef: np.ndarray) -> None:
    order = coef.shape[0] - 1
    header[f"{name}_ORDER"] = order
    for p in range(order + 1):
        for q in range(order + 1 - p):
            if coef[p, q] != 0.0:
                header[f"{name}_{p}_{q}"] = float(coef[p, q])


# ---------------------------------------------------------------------------
# Affine maps
# ---------------------------------------------------------------------------


def apply_affine(header: Any, matrix: Any, offset: Any) -> List[str]:
    """Rewrite the WCS of ``header`` (in place) for an affine resampling.

    Output pixel ``p = (row, col)`` (0-based, numpy order) sampled input
    position ``matrix @ p + offset``; the first two FITS axes are the image's
    columns and rows.  The new WCS gives every output pixel the world
    position the old one gave the input position it sampled.  CRPIX and the
    CD matrix (or PC, with CDELT kept) of the primary and every alternate WCS
    are updated; SIP polynomials are re-expressed in the new pixel offsets.
    Pixel lookup-table distortions cannot be carried over and are removed.
    Returns the warnings to show.
    """
    m = np.asarray(matrix, dtype=np.float64)
    t = np.asarray(offset, dtype=np.float64)
    if m.shape != (2, 2) or t.shape != (2,) or not np.all(np.isfinite(m)) or not np.all(np.isfinite(t)):
        raise ValueError("an affine map needs a finite 2 x 2 matrix and a finite offset of 2")
    if np.linalg.det(m) == 0.0:
        raise ValueError("the affine map is singular: its matrix has no inverse")
    # FITS order: axis 1 is the column, axis 2 the row; pixel k (0-based) is FITS pixel k + 1.
    lin = m[::-1, ::-1].copy()
    shift = t[::-1].copy()
    notes: List[str] = []
    lookup = [k for k in header.keys() if _LOOKUP_KEY.match(k)]
    if lookup:
        for key in lookup:
            while key in header:
                del header[key]
        notes.append("pixel lookup-table distortion (CPDIS/D2IM) cannot follow the resampling; removed")
    for alt in _alternates(header):
        notes.extend(_affine_one(header, alt.strip(), _read_wcs(header, alt), lin, shift))
    return notes


def _affine_one(header: Any, suffix: str, w: Any, lin: np.ndarray, shift: np.ndarray) -> List[str]:
    """Rewrite one WCS (key ``suffix``) for the map on the first two pixel axes.

    Only the cards the map changes are written: CRPIX1-2 and the first two
    columns of the CD (or PC) matrix.  The cards of any further axis stay as
    they were, so a cube that gives CD on axes 1-2 and CDELT3 on axis 3 keeps
    exactly that (no CD3_3 is added, which a reader would take instead of
    CDELT3, and without CDELT3 0 on the diagonal makes the matrix singular).
    """
    notes: List[str] = []
    n = int(w.wcs.naxis)
    if n < 2:
        return notes
    crpix = np.asarray(w.wcs.crpix, dtype=np.float64)
    # q_in - crpix = A (q_out - crpix') on axes 1-2, with q_in = A (q_out - 1) + t + 1.
    new_crpix = 1.0 + np.linalg.solve(lin, crpix[:2] - 1.0 - shift)
    if w.wcs.has_cd():
        old = np.asarray(w.wcs.cd, dtype=np.float64)
        kind = "CD"
    else:
        old = np.asarray(w.wcs.get_pc(), dtype=np.float64)
        kind = "PC"
        for i in range(1, n + 1):
            key = f"CROTA{i}{suffix}"
            while key in header:
                del header[key]
    new_cols = old[:, :2] @ lin  # the other columns are unchanged
    for i in range(2):
        _set(header, f"CRPIX{i + 1}{suffix}", new_crpix[i])
    for i in range(n):
        for j in range(2):
            key = f"{kind}{i + 1}_{j + 1}{suffix}"
            if new_cols[i, j] != 0.0 or key in header or i == j:
                _set(header, key, new_cols[i, j])
    if suffix == "" and w.sip is not None:
        notes.extend(_affine_sip(header, w.sip, lin))
    return notes


def _affine_sip(header: Any, sip: Any, lin: np.ndarray) -> List[str]:
    a, b = _sip_pair(sip.a, sip.b, lin)
    ap, bp = _sip_pair(sip.ap, sip.bp, lin)
    for key in [k for k in header.keys() if _SIP_KEY.match(k) and not k.endswith("DMAX")]:
        while key in header:
            del header[key]
    for name, coef in (("A", a), ("B", b), ("AP", ap), ("BP", bp)):
        if coef is not None:
            _write_sip(header, name, coef)
    for key in ("A_DMAX", "B_DMAX"):
        if key in header:
            del header[key]  # a bound in the old pixels
    return []


def check_sampling(header_in: Any, header_out: Any, matrix: Any, offset: Any, points: np.ndarray) -> float:
    """Largest angular distance in degrees between the output WCS at ``points`` and the input WCS where they sampled.

    A diagnostic for tests and for users checking a header by hand.
    """
    w_in = _read_wcs(header_in, " ")
    w_out = _read_wcs(header_out, " ")
    pts = np.asarray(points, dtype=np.float64)
    src = pts @ np.asarray(matrix, dtype=np.float64).T + np.asarray(offset, dtype=np.float64)
    ra0, dec0 = w_in.all_pix2world(src[:, 1], src[:, 0], 0)[:2]
    ra1, dec1 = w_out.all_pix2world(pts[:, 1], pts[:, 0], 0)[:2]
    return float(np.max(_separation(ra0, dec0, ra1, dec1)))


def _separation(ra0: Any, dec0: Any, ra1: Any, dec1: Any) -> np.ndarray:
    r0, d0, r1, d1 = (np.radians(np.asarray(v, dtype=np.float64)) for v in (ra0, dec0, ra1, dec1))
    # Vincenty's formula: accurate at tiny separations.
    dr = r1 - r0
    num = np.hypot(np.cos(d1) * np.sin(dr), np.cos(d0) * np.sin(d1) - np.sin(d0) * np.cos(d1) * np.cos(dr))
    den = np.sin(d0) * np.sin(d1) + np.cos(d0) * np.cos(d1) * np.cos(dr)
    result: np.ndarray = np.degrees(np.arctan2(num, den))
    return result


def describe_hdu(index: int, hdu: Any) -> str:
    name = str(hdu.name or "").strip()
    return f"{index} ({name})" if name and name != "PRIMARY" else str(index)


# ---------------------------------------------------------------------------
# A new grid: another image's WCS
# ---------------------------------------------------------------------------

#: The celestial frame's cards, which belong to the WCS they come with.
_FRAME_KEY = re.compile(r"^(RADESYS|EQUINOX)[A-Z]?$|^(RADECSYS|EPOCH)$")


def wcs_cards(header: Any) -> Any:
    """The cards of ``header`` that define its pixel-to-world mapping (with SIP and the frame), as a new header.

    Pixel lookup tables (CPDIS, D2IM) are left out: they live in extensions
    of their own file.
    """
    from astropy.io import fits

    out = fits.Header()
    for card in header.cards:
        key = card.keyword
        if _WCS_KEY.match(key) or _SIP_KEY.match(key) or _FRAME_KEY.match(key):
            out.append(card, end=True)
    return out


def replace_wcs(header: Any, cards: Any) -> None:
    """Put ``cards`` (from :func:`wcs_cards`) in place of ``header``'s WCS and frame, in place."""
    drop_wcs(header)
    for key in [k for k in header.keys() if _FRAME_KEY.match(k)]:
        while key in header:
            del header[key]
    for card in cards.cards:
        header.append(card, end=True)
