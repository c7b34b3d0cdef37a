// NEON lane primitives (two lanes, float64x2_t) of the cubic family: the
// helpers of resample_math.hpp, the inside windows read through each lane's
// own pointer, the 4 x 4 windows of an input without Inf or NaN, and the
// lane logic shared with SSE2 (cubic/lanes2.hpp) over cubic_lanes2_neon.
// Each lane performs exactly the scalar helper's operations in the same
// order.  Every product and sum is its own
// vmulq_f64 or vaddq_f64: built with -ffp-contract=off, none becomes a fused
// fmla (tests/build/test_cross_arch.py reads the disassembly).
//
// Each lane of a pair reads its own pixels through its own pointer, so the
// two windows of a pair may lie anywhere in the image: unlike the x86 paths,
// the fast sums need no common row and no lane permute.
#ifndef QUINTAP_CUBIC_NEON_LANES_HPP
#define QUINTAP_CUBIC_NEON_LANES_HPP

#include <stdint.h>
#include <string.h>

#include "common/canonical_nan.hpp"
#include "cubic/lanes2.hpp"
#include "cubic/resample_math.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>

namespace quintap {

// The vector operations of cubic/lanes2.hpp on NEON.
struct cubic_lanes2_neon {
    using vec = float64x2_t;
    static inline vec zero() { return vdupq_n_f64(0.0); }
    static inline vec set1(double x) { return vdupq_n_f64(x); }
    static inline vec loadu(const double *p) { return vld1q_f64(p); }
    static inline vec add(vec a, vec b) { return vaddq_f64(a, b); }
    static inline vec sub(vec a, vec b) { return vsubq_f64(a, b); }
    static inline vec mul(vec a, vec b) { return vmulq_f64(a, b); }
    // sum + prod in the lanes kept, sum in the others.
    static inline vec masked_add(vec sum, vec prod, const uint64_t keep[2])
    {
        return vbslq_f64(vld1q_u64(keep), vaddq_f64(sum, prod), sum);
    }
};

// round_half_away() in each lane: floor(v + 0.5) where v > 0, else
// -floor(0.5 - v).  frintm is floor() for every double (NaN, infinities and
// the sign of zero included).
static inline float64x2_t round_half_away_neon(float64x2_t v)
{
    const float64x2_t half = vdupq_n_f64(0.5);
    const uint64x2_t pos = vcgtq_f64(v, vdupq_n_f64(0.0));
    const float64x2_t up = vrndmq_f64(vaddq_f64(v, half));
    const float64x2_t down = vnegq_f64(vrndmq_f64(vsubq_f64(half, v)));
    return vbslq_f64(pos, up, down);
}

// base_index() of both lanes.
static inline void base_index_neon(float64x2_t r, int64_t b[2])
{
    const uint64x2_t ok = vandq_u64(vcgeq_f64(r, vdupq_n_f64(-2147483646.0)), vcleq_f64(r, vdupq_n_f64(2147483645.0)));
    const int64x2_t v = vbslq_s64(ok, vcvtq_s64_f64(vbslq_f64(ok, r, vdupq_n_f64(0.0))), vdupq_n_s64(kOutsideBase));
    vst1q_s64(b, v);
}

// The weights of one axis at the four distances from the rounded position
// r: axis_polys2's three polynomials, and the sign of f = r - v that assigns
// them to taps.  NaN and positions beyond 2^52 have base kOutsideBase, and
// their weights are never read.
struct axis_polys_neon : axis_polys2<cubic_lanes2_neon> {
    uint64x2_t neg;  // f < 0: the near taps are 3 and 4; otherwise 1 and 0
};

static inline axis_polys_neon axis_polys_neon_at(float64x2_t v, float64x2_t r)
{
    const float64x2_t f = vsubq_f64(r, v);
    axis_polys_neon w;
    axis_polys2_at<cubic_lanes2_neon>(vabsq_f64(f), &w);
    w.neg = vcltq_f64(f, vdupq_n_f64(0.0));
    return w;
}

// axis_weights() in each lane: P and Q of the five taps.
static inline void axis_weights_neon_at(const axis_polys_neon &w, float64x2_t P[5], float64x2_t Q[5])
{
    const float64x2_t zero = vdupq_n_f64(0.0);
    P[0] = zero;
    P[1] = vbslq_f64(w.neg, zero, w.pn);
    P[2] = w.p2;
    P[3] = vbslq_f64(w.neg, w.pn, zero);
    P[4] = zero;
    Q[0] = vbslq_f64(w.neg, zero, w.qz);
    Q[1] = vbslq_f64(w.neg, w.qf, w.qn);
    Q[2] = w.q2;
    Q[3] = vbslq_f64(w.neg, w.qn, w.qf);
    Q[4] = vbslq_f64(w.neg, w.qz, zero);
}

// The weights of one axis that a 4 x 4 window takes: taps 0..3 of the five
// where f >= 0, 1..4 where f < 0 (the tap left out has P = Q = +0.0).  W[0]
// and W[1] are P of window taps 1 and 2 (P of taps 0 and 3 is +0.0), W[2..5]
// Qh = Q*(-0.5) of the four.
static inline void window4_weights_neon(const axis_polys_neon &w, float64x2_t W[6])
{
    const float64x2_t h = vdupq_n_f64(-0.5);
    W[0] = vbslq_f64(w.neg, w.p2, w.pn);
    W[1] = vbslq_f64(w.neg, w.pn, w.p2);
    W[2] = vmulq_f64(vbslq_f64(w.neg, w.qf, w.qz), h);
    W[3] = vmulq_f64(vbslq_f64(w.neg, w.q2, w.qn), h);
    W[4] = vmulq_f64(vbslq_f64(w.neg, w.qn, w.q2), h);
    W[5] = vmulq_f64(vbslq_f64(w.neg, w.qz, w.qf), h);
}


// Tap weight (j, k) of a 4 x 4 window from P and Qh = Q*(-0.5) alone: the
// inside form with Qx4*Qy taken as Qxh*Qyh and ((Py*Qx) + (Px*Qy))*(-0.5) as
// (Py*Qxh) + (Px*Qyh), the same bits on an inside window (see
// half_weight_avx2 and inside_weight_avx2 in src/cubic/avx2_lanes.hpp: every
// weight there is 0 or in the normal range, where scaling by a power of two
// is exact).  Taps 0 and 3 are the outer ones of both axes, where P = +0.0.
template <bool OuterRow, bool OuterCol>
static inline float64x2_t half_weight_neon(float64x2_t Py, float64x2_t Qyh, float64x2_t Px, float64x2_t Qxh)
{
    if (OuterRow && OuterCol) {
        return vmulq_f64(Qxh, Qyh);
    }
    if (OuterRow) {
        return vaddq_f64(vmulq_f64(Qxh, Qyh), vmulq_f64(Px, Qyh));
    }
    if (OuterCol) {
        return vaddq_f64(vmulq_f64(Qxh, Qyh), vmulq_f64(Py, Qxh));
    }
    return vaddq_f64(vmulq_f64(Qxh, Qyh), vaddq_f64(vaddq_f64(vmulq_f64(Py, Qxh), vmulq_f64(Px, Qyh)),
                                                    vmulq_f64(Px, Py)));
}

// Row tap j of a two-lane sum whose windows lie inside: lane l's five
// pixels are at p[l] .. p[l] + 4, and pixel_sum's column taps are added in
// its order.
template <bool OuterRow>
static inline float64x2_t inside_row_neon(const double *p0, const double *p1, float64x2_t Py, float64x2_t Qy,
                                          const float64x2_t Px[5], const float64x2_t Qx[5],
                                          const float64x2_t Qx4[5], float64x2_t s)
{
    const float64x2_t a0 = vld1q_f64(p0), a1 = vld1q_f64(p1);
    const float64x2_t b0 = vld1q_f64(p0 + 2), b1 = vld1q_f64(p1 + 2);
    const float64x2_t c = vcombine_f64(vld1_f64(p0 + 4), vld1_f64(p1 + 4));
    using V = cubic_lanes2_neon;
    s = vaddq_f64(s, vmulq_f64(inside_weight2<V, OuterRow, true>(Py, Qy, Px[0], Qx[0], Qx4[0]), vzip1q_f64(a0, a1)));
    s = vaddq_f64(s, vmulq_f64(inside_weight2<V, OuterRow, false>(Py, Qy, Px[1], Qx[1], Qx4[1]), vzip2q_f64(a0, a1)));
    s = vaddq_f64(s, vmulq_f64(inside_weight2<V, OuterRow, false>(Py, Qy, Px[2], Qx[2], Qx4[2]), vzip1q_f64(b0, b1)));
    s = vaddq_f64(s, vmulq_f64(inside_weight2<V, OuterRow, false>(Py, Qy, Px[3], Qx[3], Qx4[3]), vzip2q_f64(b0, b1)));
    s = vaddq_f64(s, vmulq_f64(inside_weight2<V, OuterRow, true>(Py, Qy, Px[4], Qx[4], Qx4[4]), c));
    return s;
}

// The 5 x 5 sums of two lanes whose windows lie inside the image; lane l's
// window starts at p[l] (its row by - 2, column bx - 2).
static inline float64x2_t inside_sum_neon(const double *p0, const double *p1, int64_t nx_in,
                                          const float64x2_t Py[5], const float64x2_t Qy[5],
                                          const float64x2_t Px[5], const float64x2_t Qx[5],
                                          const float64x2_t Qx4[5])
{
    float64x2_t s = vdupq_n_f64(0.0);
    s = inside_row_neon<true>(p0, p1, Py[0], Qy[0], Px, Qx, Qx4, s);
    s = inside_row_neon<false>(p0 + nx_in, p1 + nx_in, Py[1], Qy[1], Px, Qx, Qx4, s);
    s = inside_row_neon<false>(p0 + 2 * nx_in, p1 + 2 * nx_in, Py[2], Qy[2], Px, Qx, Qx4, s);
    s = inside_row_neon<false>(p0 + 3 * nx_in, p1 + 3 * nx_in, Py[3], Qy[3], Px, Qx, Qx4, s);
    s = inside_row_neon<true>(p0 + 4 * nx_in, p1 + 4 * nx_in, Py[4], Qy[4], Px, Qx, Qx4, s);
    return s;
}

// Row tap j of a 4 x 4 sum: Wy, Wx as window4_weights_neon gives them.
template <int J>
static inline float64x2_t window4_row_neon(const double *p0, const double *p1, const float64x2_t Wy[6],
                                           const float64x2_t Wx[6], float64x2_t s)
{
    constexpr bool outer = J == 0 || J == 3;
    const float64x2_t Py = outer ? vdupq_n_f64(0.0) : Wy[J - 1 < 0 ? 0 : (J - 1 > 1 ? 1 : J - 1)];
    const float64x2_t Qyh = Wy[2 + J];
    const float64x2_t a0 = vld1q_f64(p0), a1 = vld1q_f64(p1);
    const float64x2_t b0 = vld1q_f64(p0 + 2), b1 = vld1q_f64(p1 + 2);
    const float64x2_t zero = vdupq_n_f64(0.0);
    s = vaddq_f64(s, vmulq_f64(half_weight_neon<outer, true>(Py, Qyh, zero, Wx[2]), vzip1q_f64(a0, a1)));
    s = vaddq_f64(s, vmulq_f64(half_weight_neon<outer, false>(Py, Qyh, Wx[0], Wx[3]), vzip2q_f64(a0, a1)));
    s = vaddq_f64(s, vmulq_f64(half_weight_neon<outer, false>(Py, Qyh, Wx[1], Wx[4]), vzip1q_f64(b0, b1)));
    s = vaddq_f64(s, vmulq_f64(half_weight_neon<outer, true>(Py, Qyh, zero, Wx[5]), vzip2q_f64(b0, b1)));
    return s;
}

// The sums of two lanes over their 4 x 4 windows, lane l's starting at p[l]
// (one row and one column after the five-tap window's corner where that
// axis's f < 0).  On an input without Inf or NaN these are the 5 x 5 sums:
// the tap left out on each axis has P = Q = +0.0, so its products are zeros
// that leave a sum as it was.
static inline float64x2_t window4_sum_neon(const double *p0, const double *p1, int64_t nx_in,
                                           const float64x2_t Wy[6], const float64x2_t Wx[6])
{
    float64x2_t s = vdupq_n_f64(0.0);
    s = window4_row_neon<0>(p0, p1, Wy, Wx, s);
    s = window4_row_neon<1>(p0 + nx_in, p1 + nx_in, Wy, Wx, s);
    s = window4_row_neon<2>(p0 + 2 * nx_in, p1 + 2 * nx_in, Wy, Wx, s);
    s = window4_row_neon<3>(p0 + 3 * nx_in, p1 + 3 * nx_in, Wy, Wx, s);
    return s;
}

// The pixel sum of two lanes in general (see pixel_sum2).
static inline float64x2_t pixel_sum_neon(const double *image_in, int64_t nx_in, int64_t ny_in, const int64_t by[2],
                                         const float64x2_t Py[5], const float64x2_t Qy[5], const int64_t bx[2],
                                         const float64x2_t Px[5], const float64x2_t Qx[5],
                                         const float64x2_t Qx4[5], const bool live[2])
{
    return pixel_sum2<cubic_lanes2_neon>(image_in, nx_in, ny_in, by, Py, Qy, bx, Px, Qx, Qx4, live);
}

// Whether every value of the n doubles at v is finite.
static inline bool all_finite_neon(const double *v, int64_t n)
{
    const uint64x2_t exponent = vdupq_n_u64(0x7FF0000000000000ull);
    uint64x2_t bad = vdupq_n_u64(0);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint64x2_t e0 = vandq_u64(vreinterpretq_u64_f64(vld1q_f64(v + i)), exponent);
        const uint64x2_t e1 = vandq_u64(vreinterpretq_u64_f64(vld1q_f64(v + i + 2)), exponent);
        bad = vorrq_u64(bad, vorrq_u64(vceqq_u64(e0, exponent), vceqq_u64(e1, exponent)));
        if ((i & 4095) == 0 && vmaxvq_u32(vreinterpretq_u32_u64(bad)) != 0) {
            return false;
        }
    }
    if (vmaxvq_u32(vreinterpretq_u32_u64(bad)) != 0) {
        return false;
    }
    for (; i < n; ++i) {
        if (!(v[i] - v[i] == 0.0)) {
            return false;
        }
    }
    return true;
}

}  // namespace quintap

#endif  // __aarch64__

#endif  // QUINTAP_CUBIC_NEON_LANES_HPP
