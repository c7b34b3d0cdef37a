// AVX2 lane primitives (four lanes) of the cubic family: the helpers of
// resample_math.hpp, with the shorter weight forms of windows that lie inside
// the image, and the general lane-by-lane pixel sum.  Each lane performs
// exactly the scalar helper's operations in the same order; no multiply-add
// is fused (compiled for "avx2" only, never "fma").
#ifndef QUINTAP_CUBIC_AVX2_LANES_HPP
#define QUINTAP_CUBIC_AVX2_LANES_HPP

#include <stdint.h>

#include "common/canonical_nan.hpp"
#include "common/cpu_target.hpp"
#include "cubic/resample_math.hpp"

#if defined(__x86_64__)

namespace quintap {

static inline QUINTAP_AVX2 __m256d round_half_away_avx2(__m256d v)
{
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d pos = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d up = _mm256_floor_pd(_mm256_add_pd(v, half));
    const __m256d down = _mm256_xor_pd(_mm256_floor_pd(_mm256_sub_pd(half, v)), _mm256_set1_pd(-0.0));
    return _mm256_blendv_pd(down, up, pos);
}

// base_index() in each lane, as 64-bit integers.
static inline QUINTAP_AVX2 __m256i base_index_avx2(__m256d r)
{
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(r, _mm256_set1_pd(-2147483646.0), _CMP_GE_OQ),
                                     _mm256_cmp_pd(r, _mm256_set1_pd(2147483645.0), _CMP_LE_OQ));
    const __m256i b = _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(r));
    return _mm256_blendv_epi8(_mm256_set1_epi64x(kOutsideBase), b, _mm256_castpd_si256(ok));
}

// axis_weights() in each lane, for the lanes whose weights can be used;
// r receives the rounded position.  Below 2^52 in magnitude the offset
// f = r - v lies within 0.5 (plus the rounding of v + 0.5), so with a = |f|
// the five taps are at distances |t| = 2 -+ a, 1 -+ a and a: tap 2 always
// takes the first branch, the nearer of taps 1 and 3 the first and the
// farther the second, the nearer of taps 0 and 4 the second and the farther
// none (its distance is 2 only when a rounds away in 2 + a, where the second
// branch gives +0.0 as well; likewise the farther of 1 and 3 at distance 1
// takes the first branch in the plain loop, where both give +0.0).  Each
// distance is formed as the plain loop rounds it (|(j - 2) + f| is 1 - a,
// 1 + a, 2 - a or 2 + a rounded, and t*t = d*d), so only three polynomials
// are evaluated, and the sign of f assigns them to taps: f = -0.0 puts
// distance 1 on both sides of the centre, where either choice gives +0.0.
// Beyond 2^52, where f can reach 1, and for NaN, the base index is
// kOutsideBase and no tap is ever summed, so those weights are never read.
//
// axis_polys_at_avx2 evaluates the weights at the four distances from the
// rounded position r = round_half_away(v), which the caller may know a
// shorter way to form; axis_weights_at_avx2 assigns them to the five taps.
struct axis_polys_avx2 {
    __m256d p2, q2;  // tap 2, at distance a
    __m256d pn, qn;  // the nearer of taps 1 and 3, at 1 - a
    __m256d qf;      // the farther of taps 1 and 3, at 1 + a (P = 0)
    __m256d qz;      // the nearer of taps 0 and 4, at 2 - a (P = 0)
    __m256d neg;     // f < 0: the near taps are 3 and 4; otherwise 1 and 0
};

static inline QUINTAP_AVX2 axis_polys_avx2 axis_polys_at_avx2(__m256d v, __m256d r)
{
    const __m256d f = _mm256_sub_pd(r, v);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d m3 = _mm256_set1_pd(-3.0);
    const __m256d m1 = _mm256_set1_pd(-1.0);
    const __m256d m5 = _mm256_set1_pd(-5.0);
    const __m256d p8 = _mm256_set1_pd(8.0);
    const __m256d m4 = _mm256_set1_pd(-4.0);
    const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), f);
    axis_polys_avx2 w;
    // Tap 2, at distance a.
    const __m256d s2 = _mm256_mul_pd(a, a);
    w.p2 = _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(a, a), m3), s2), one);
    w.q2 = _mm256_mul_pd(_mm256_add_pd(a, m1), s2);
    // The nearer of taps 1 and 3, at 1 - a: first branch.
    const __m256d dn = _mm256_sub_pd(one, a);
    const __m256d sn = _mm256_mul_pd(dn, dn);
    w.pn = _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(dn, dn), m3), sn), one);
    w.qn = _mm256_mul_pd(_mm256_add_pd(dn, m1), sn);
    // The farther of taps 1 and 3, at 1 + a: second branch.
    const __m256d df = _mm256_add_pd(one, a);
    const __m256d sf = _mm256_mul_pd(df, df);
    w.qf = _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(sf, _mm256_mul_pd(df, m5)), p8), df), m4);
    // The nearer of taps 0 and 4, at 2 - a: second branch.
    const __m256d dz = _mm256_sub_pd(two, a);
    const __m256d sz = _mm256_mul_pd(dz, dz);
    w.qz = _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(sz, _mm256_mul_pd(dz, m5)), p8), dz), m4);
    w.neg = _mm256_cmp_pd(f, _mm256_setzero_pd(), _CMP_LT_OQ);
    return w;
}

static inline QUINTAP_AVX2 void axis_weights_at_avx2(__m256d v, __m256d r, __m256d P[5], __m256d Q[5])
{
    const axis_polys_avx2 w = axis_polys_at_avx2(v, r);
    P[0] = _mm256_setzero_pd();
    P[1] = _mm256_andnot_pd(w.neg, w.pn);
    P[2] = w.p2;
    P[3] = _mm256_and_pd(w.neg, w.pn);
    P[4] = _mm256_setzero_pd();
    Q[0] = _mm256_andnot_pd(w.neg, w.qz);
    Q[1] = _mm256_blendv_pd(w.qn, w.qf, w.neg);
    Q[2] = w.q2;
    Q[3] = _mm256_blendv_pd(w.qf, w.qn, w.neg);
    Q[4] = _mm256_and_pd(w.neg, w.qz);
}

// The weights of one axis that a lane's 4 x 4 window takes: axis taps 0..3
// where f >= 0, 1..4 where f < 0 (see axis_weights_at_avx2 for which
// distance each tap is at): P of taps 1 and 2 (those of 0 and 3 are +0.0
// and not stored) and Qh = Q*(-0.5) of all four.
static inline QUINTAP_AVX2_INLINE void window4_weights_avx2(const axis_polys_avx2 &w, __m256d P[5], __m256d Qh[5])
{
    const __m256d h = _mm256_set1_pd(-0.5);
    P[1] = _mm256_blendv_pd(w.pn, w.p2, w.neg);
    P[2] = _mm256_blendv_pd(w.p2, w.pn, w.neg);
    Qh[0] = _mm256_mul_pd(_mm256_blendv_pd(w.qz, w.qf, w.neg), h);
    Qh[1] = _mm256_mul_pd(_mm256_blendv_pd(w.qn, w.q2, w.neg), h);
    Qh[2] = _mm256_mul_pd(_mm256_blendv_pd(w.q2, w.qn, w.neg), h);
    Qh[3] = _mm256_mul_pd(_mm256_blendv_pd(w.qf, w.qz, w.neg), h);
}

// The weights of the 4 x 4 window at input indices fl - 1 .. fl + 2 of a
// position v with fl = floor(v) and 1 <= v < 2^31, from g = v - fl alone:
// P of window taps 1 and 2 (*P1, *P2; those of taps 0 and 3 are +0.0) and
// Qh = Q*(-0.5) of all four, with no rounding of v, no sign test and no
// blend.  Lanes whose v lies outside that range get values that must not be
// read.  They are the 5 x 5 sum's live taps bit for bit:
//
// - Here 1 <= v < 2^31, so the spacing of doubles near v lies within
//   [2^-52, 2^-22]: v + 0.5 is either exact or rounded by less than that
//   spacing to a value with the same floor, so r = round_half_away(v) is the
//   nearest integer (halves up), and f = r - v is exact (Sterbenz: r and v
//   lie within a factor 2 of each other), as is g = v - floor(v).  g is 0 or
//   a multiple of 2^-52 in [2^-52, 1 - 2^-52].
// - The 5 x 5 loop's tap at input index i is at distance
//   round(|(i - r) + f|) = round(|i - v|): the one real number, rounded
//   once.  For i = floor(v) - 1 .. floor(v) + 2 that number is 1 + g, g,
//   1 - g and 2 - g; the middle two are exact, and the outer two are formed
//   here as round(1 + g) and round(2 - g), the same real numbers rounded
//   once.  So each tap gets the plain distance d, and t*t = d*d.
// - Branches: g and 1 - g lie in [0, 1], the first branch; 1 + g and 2 - g
//   lie in [1, 2] (g <= 1 - 2^-52 keeps them off 2 and 3), the second,
//   except 1 + g = 1 at g = 0, where both branches give P = Q = +0.0.  So P
//   of the outer two is +0.0, as inside_weight_avx2 needs.
// - The 5 x 5 window's fifth tap, input index r + 2 where v < r and r - 2
//   where v >= r (floor(v) = r - 1, or r), is at distance 2 + |f| >= 2: its
//   P and Q are zeros, its weights zeros, their products with finite pixels
//   zeros, which leave the sum as it was (it starts at +0.0 and is never
//   -0.0).  So on an input without Inf or NaN the 4 x 4 sum of these taps,
//   in their order, is the 5 x 5 sum.
// - The weights are stored as P and Qh = Q*(-0.5) (half_weight_avx2, whose
//   bound, every weight 0 or at least 2^-106 in magnitude, holds for any
//   g of the form above).  At distance g, Q = (g + (-1))*g*g, where g - 1 is
//   exactly -(1 - g); so Qh = round((1 - g)*(g*g))*0.5 =
//   round(((1 - g)*0.5)*(g*g)), the factor 0.5 exact and commuting with the
//   rounding (nothing below the normal range).  Likewise at distance
//   e = 1 - g, e - 1 = -g exactly and Qh = round((g*0.5)*(e*e)).  And
//   (e + e) + (-3) = -1 - 2g exactly, formed as (-1) - (g + g).
//
static inline QUINTAP_AVX2_INLINE void floor_window_weights_avx2(__m256d v, __m256d fl, __m256d *P1, __m256d *P2,
                                                                 __m256d Qh[4])
{
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d m5 = _mm256_set1_pd(-5.0);
    const __m256d p8 = _mm256_set1_pd(8.0);
    const __m256d m4 = _mm256_set1_pd(-4.0);
    const __m256d mh = _mm256_set1_pd(-0.5);
    const __m256d g = _mm256_sub_pd(v, fl);
    const __m256d e = _mm256_sub_pd(one, g);
    const __m256d u = _mm256_add_pd(one, g);
    const __m256d z = _mm256_sub_pd(_mm256_set1_pd(2.0), g);
    const __m256d sg = _mm256_mul_pd(g, g);
    const __m256d se = _mm256_mul_pd(e, e);
    const __m256d g2 = _mm256_add_pd(g, g);
    *P1 = _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(g2, _mm256_set1_pd(-3.0)), sg), one);
    *P2 = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_set1_pd(-1.0), g2), se), one);
    Qh[1] = _mm256_mul_pd(_mm256_mul_pd(e, half), sg);
    Qh[2] = _mm256_mul_pd(_mm256_mul_pd(g, half), se);
    const __m256d su = _mm256_mul_pd(u, u);
    const __m256d sz = _mm256_mul_pd(z, z);
    Qh[0] = _mm256_mul_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(su, _mm256_mul_pd(u, m5)), p8), u), m4), mh);
    Qh[3] = _mm256_mul_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(sz, _mm256_mul_pd(z, m5)), p8), z), m4), mh);
}

static inline QUINTAP_AVX2 void axis_weights_avx2(__m256d v, __m256d P[5], __m256d Q[5], __m256d *r_out)
{
    const __m256d r = round_half_away_avx2(v);
    axis_weights_at_avx2(v, r, P, Q);
    *r_out = r;
}

static inline QUINTAP_AVX2 __m256d tap_weight_avx2(__m256d Py, __m256d Qy, __m256d Px, __m256d Qx,
                                                   __m256d Qx4)
{
    return _mm256_add_pd(
        _mm256_mul_pd(Qx4, Qy),
        _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(Py, Qx), _mm256_mul_pd(Px, Qy)),
                                    _mm256_set1_pd(-0.5)),
                      _mm256_mul_pd(Px, Py)));
}

// Tap weights on the inside path.  There every lane's position is finite and
// its fraction f lies within [-0.5, 0.5] (a hair beyond for the two
// positions next to +-0.5 whose v + 0.5 rounds up), so the outer taps j = 0, 4
// have |t| >= 1.5 and P = +0.0 exactly.  With Py = +0.0 the terms Py*Qx and
// Px*Py of tap_weight are zeros (every weight is finite), and adding a zero
// to a non-zero value returns that value: the weight is
// Qx4*Qy + (Px*Qy)*(-0.5), the same value, up to the sign of a zero result.
// The sign of a zero weight cannot reach the sum: w*pixel is then a zero or
// a NaN (Inf or NaN pixel) whichever the sign, the sum starts at +0.0 and
// never becomes -0.0, and adding a zero to it leaves it as it was.  The
// column taps k = 0, 4 likewise, and where both are outer the weight is
// Qx4*Qy.
//
// The factor -0.5 is taken on the Q of each axis instead, Qxh = Qx*(-0.5)
// and Qyh = Qy*(-0.5): the weight is Qx4*Qy + ((Py*Qxh + Px*Qyh) + Px*Py),
// with Px*Qyh and Py*Qxh alone on the outer taps.  Scaling by a power of
// two is exact and commutes with every rounding as long as nothing falls
// below the normal range, and here nothing does: an inside window has a base
// of at least 2, so |v| >= 1.5, f is a multiple of 2^-52 and a = |f| is 0 or
// at least 2^-52.  Every weight is then 0 or at least 2^-106 in magnitude
// (Q of tap 2 is (a - 1)*a*a; every other weight is 0 or at least 2^-55, the
// result of a last exact addition of numbers near 1 or 4, or (d - 1)*d*d
// with d - 1 a multiple of 2^-53), products of two at least 2^-212, and
// their halves and any non-zero sum of two of them normal.  So ((Py*Qx) + (Px*Qy))*(-0.5) == (Py*Qxh) + (Px*Qyh) bit for bit,
// up to the sign of a zero.
template <bool OuterRow, bool OuterCol>
static inline QUINTAP_AVX2_INLINE __m256d inside_weight_avx2(__m256d Py, __m256d Qy, __m256d Qyh, __m256d Px,
                                                             __m256d Qxh, __m256d Qx4)
{
    if (OuterRow && OuterCol) {
        return _mm256_mul_pd(Qx4, Qy);
    }
    if (OuterRow) {
        return _mm256_add_pd(_mm256_mul_pd(Qx4, Qy), _mm256_mul_pd(Px, Qyh));
    }
    if (OuterCol) {
        return _mm256_add_pd(_mm256_mul_pd(Qx4, Qy), _mm256_mul_pd(Py, Qxh));
    }
    return _mm256_add_pd(_mm256_mul_pd(Qx4, Qy),
                         _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(Py, Qxh), _mm256_mul_pd(Px, Qyh)),
                                       _mm256_mul_pd(Px, Py)));
}

// Tap weight (j, k) on an inside window from P and Qh alone: the weight of
// inside_weight_avx2 with its first product Qx4*Qy taken as Qxh*Qyh.  The
// two are the same bits: Qx4 = Qx*0.25, Qxh = Qx*(-0.5) and Qyh = Qy*(-0.5)
// are exact (every Q on an inside window is 0 or at least 2^-106 in
// magnitude, see inside_weight_avx2), so both products are the real
// Qx*Qy/4 rounded once, with the same sign, and that value is either 0 or
// at least 2^-214, in the normal range.  So Qx4 and Qy need not be kept.
template <bool OuterRow, bool OuterCol>
static inline QUINTAP_AVX2_INLINE __m256d half_weight_avx2(__m256d Py, __m256d Qyh, __m256d Px, __m256d Qxh)
{
    return inside_weight_avx2<OuterRow, OuterCol>(Py, Qyh, Qyh, Px, Qxh, Qxh);
}

// The shared-row path of four lanes: all taps inside, every lane's rows
// among by_lo-2 .. by_lo+3; lane l takes element d[l] of the four doubles at
// row + k (idx holds d as pairs of 32-bit indices), from the next row where
// upper is set.  Lanes not taking part compute from in-range addresses and
// are discarded by the caller.
template <bool TwoRows>
static inline QUINTAP_AVX2 __m256d pixel_sum_rows_avx2(const double *image_in, int64_t nx_in, int64_t by_lo,
                                                       int64_t bx_lo, __m256i idx, __m256d upper,
                                                       const __m256d Py[5], const __m256d Qy[5],
                                                       const double *px, const double *qx,
                                                       const double *qx4, int64_t kstride)
{
    __m256d sum = _mm256_setzero_pd();
    for (int j = 0; j < 5; ++j) {
        const double *row = image_in + (by_lo + j - 2) * nx_in + bx_lo - 2;
        for (int k = 0; k < 5; ++k) {
            __m256d pix = _mm256_castps_pd(
                _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(row + k)), idx));
            if (TwoRows) {
                const __m256d below = _mm256_castps_pd(
                    _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(row + nx_in + k)), idx));
                pix = _mm256_blendv_pd(pix, below, upper);
            }
            const __m256d w = tap_weight_avx2(Py[j], Qy[j], _mm256_loadu_pd(px + k * kstride),
                                              _mm256_loadu_pd(qx + k * kstride),
                                              _mm256_loadu_pd(qx4 + k * kstride));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(w, pix));
        }
    }
    return sum;
}

// The pixel sum of four lanes.  Only the lanes whose 64 bits are all set in
// live matter (the others come back as anything), and a lane's tap outside
// the image adds nothing to its sum.  The column weights of tap k are the
// four doubles at px + k*kstride (likewise qx, and qx4 = Q*0.25).  No
// gathers (slow on many processors): when every live lane reads the same one
// or two input rows and their column bases lie within 3 of each other, each
// tap is one unaligned load of a row, moved into place by a lane permute;
// otherwise the taps are loaded lane by lane.
static inline QUINTAP_AVX2 __m256d pixel_sum_avx2(const double *image_in, int64_t nx_in, int64_t ny_in,
                                                  __m256i by, const __m256d Py[5], const __m256d Qy[5],
                                                  __m256i bx, const double *px, const double *qx,
                                                  const double *qx4, int64_t kstride, __m256i live)
{
    alignas(32) int64_t byl[4], bxl[4], livel[4];
    _mm256_store_si256((__m256i *)byl, by);
    _mm256_store_si256((__m256i *)bxl, bx);
    _mm256_store_si256((__m256i *)livel, live);
    int64_t by_lo = INT64_MAX, by_hi = INT64_MIN, bx_lo = INT64_MAX, bx_hi = INT64_MIN;
    for (int l = 0; l < 4; ++l) {
        if (livel[l] != 0) {
            by_lo = byl[l] < by_lo ? byl[l] : by_lo;
            by_hi = byl[l] > by_hi ? byl[l] : by_hi;
            bx_lo = bxl[l] < bx_lo ? bxl[l] : bx_lo;
            bx_hi = bxl[l] > bx_hi ? bxl[l] : bx_hi;
        }
    }
    if (by_lo > by_hi) {
        return _mm256_setzero_pd();  // no live lane
    }
    if (by_hi - by_lo <= 1 && bx_hi - bx_lo <= 3 && by_lo >= 2 && by_hi + 2 < ny_in && bx_lo >= 2 &&
        bx_lo + 5 < nx_in) {
        const __m256i d = _mm256_and_si256(_mm256_sub_epi64(bx, _mm256_set1_epi64x(bx_lo)), live);
        const __m256i d2 = _mm256_add_epi64(d, d);
        const __m256i idx =
            _mm256_or_si256(d2, _mm256_slli_epi64(_mm256_add_epi64(d2, _mm256_set1_epi64x(1)), 32));
        const __m256d upper = _mm256_castsi256_pd(
            _mm256_and_si256(_mm256_cmpeq_epi64(by, _mm256_set1_epi64x(by_lo + 1)), live));
        if (by_hi == by_lo) {
            return pixel_sum_rows_avx2<false>(image_in, nx_in, by_lo, bx_lo, idx, upper, Py, Qy, px, qx, qx4,
                                              kstride);
        }
        return pixel_sum_rows_avx2<true>(image_in, nx_in, by_lo, bx_lo, idx, upper, Py, Qy, px, qx, qx4,
                                         kstride);
    }
    __m256d sum = _mm256_setzero_pd();
    for (int j = 0; j < 5; ++j) {
        const double *row[4];
        bool row_ok[4];
        bool any = false;
        for (int l = 0; l < 4; ++l) {
            const int64_t iy = byl[l] + j - 2;
            row_ok[l] = livel[l] != 0 && iy >= 0 && iy < ny_in;
            row[l] = row_ok[l] ? image_in + iy * nx_in : image_in;
            any = any || row_ok[l];
        }
        if (!any) {
            continue;
        }
        for (int k = 0; k < 5; ++k) {
            alignas(32) double pix[4];
            alignas(32) int64_t keep[4];
            for (int l = 0; l < 4; ++l) {
                const int64_t ix = bxl[l] + k - 2;
                const bool ok = row_ok[l] && ix >= 0 && ix < nx_in;
                pix[l] = ok ? row[l][ix] : 0.0;
                keep[l] = ok ? -1 : 0;
            }
            const __m256d w = tap_weight_avx2(Py[j], Qy[j], _mm256_loadu_pd(px + k * kstride),
                                              _mm256_loadu_pd(qx + k * kstride),
                                              _mm256_loadu_pd(qx4 + k * kstride));
            const __m256d prod = _mm256_mul_pd(w, _mm256_load_pd(pix));
            sum = _mm256_add_pd(sum, _mm256_and_pd(prod, _mm256_load_pd((const double *)keep)));
        }
    }
    return sum;
}

// Whether every value of the n doubles at v is finite.  v & Inf keeps a
// value's exponent alone: +0.0, a power of two, or Inf exactly where v is Inf
// or NaN (its mantissa is cleared, so it is never a NaN itself); the
// largest of those is Inf if and only if some value is not finite.  Four
// running maxima, so that the loop is bound by its loads rather than by one
// chain of dependent operations.
static inline QUINTAP_AVX2 bool all_finite_avx2(const double *v, int64_t n)
{
    const __m256d exponent = _mm256_set1_pd(__builtin_inf());
    __m256d m0 = _mm256_setzero_pd(), m1 = m0, m2 = m0, m3 = m0;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        m0 = _mm256_max_pd(m0, _mm256_and_pd(_mm256_loadu_pd(v + i), exponent));
        m1 = _mm256_max_pd(m1, _mm256_and_pd(_mm256_loadu_pd(v + i + 4), exponent));
        m2 = _mm256_max_pd(m2, _mm256_and_pd(_mm256_loadu_pd(v + i + 8), exponent));
        m3 = _mm256_max_pd(m3, _mm256_and_pd(_mm256_loadu_pd(v + i + 12), exponent));
        if ((i & 4095) == 0) {
            const __m256d m = _mm256_max_pd(_mm256_max_pd(m0, m1), _mm256_max_pd(m2, m3));
            if (_mm256_movemask_pd(_mm256_cmp_pd(m, exponent, _CMP_EQ_OQ)) != 0) {
                return false;
            }
        }
    }
    for (; i + 4 <= n; i += 4) {
        m0 = _mm256_max_pd(m0, _mm256_and_pd(_mm256_loadu_pd(v + i), exponent));
    }
    const __m256d m = _mm256_max_pd(_mm256_max_pd(m0, m1), _mm256_max_pd(m2, m3));
    if (_mm256_movemask_pd(_mm256_cmp_pd(m, exponent, _CMP_EQ_OQ)) != 0) {
        return false;
    }
    for (; i < n; ++i) {
        if (!(v[i] - v[i] == 0.0)) {
            return false;
        }
    }
    return true;
}

// Four doubles at p, or the first left (< 4) of them, lanes the mask of those.
static inline QUINTAP_AVX2 __m256d load4_avx2(const double *p, int64_t left, __m256i lanes)
{
    return left >= 4 ? _mm256_loadu_pd(p) : _mm256_maskload_pd(p, lanes);
}

// The smallest and largest of the four doubles of v, in lane 0.
static inline QUINTAP_AVX2 void min_max_pd_avx2(__m256d v, double *lo, double *hi)
{
    const __m256d sw = _mm256_permute2f128_pd(v, v, 1);
    const __m256d lo2 = _mm256_min_pd(v, sw), hi2 = _mm256_max_pd(v, sw);
    *lo = _mm256_cvtsd_f64(_mm256_min_pd(lo2, _mm256_permute_pd(lo2, 5)));
    *hi = _mm256_cvtsd_f64(_mm256_max_pd(hi2, _mm256_permute_pd(hi2, 5)));
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_CUBIC_AVX2_LANES_HPP
