// SSE2 lane primitives (two lanes) of the cubic family: the helpers of
// resample_math.hpp and the pixel sum of two lanes, the lane logic shared
// with NEON (cubic/lanes2.hpp) over cubic_lanes2_sse2.  Each lane performs
// exactly the scalar helper's operations in the same order.
#ifndef QUINTAP_CUBIC_SSE2_LANES_HPP
#define QUINTAP_CUBIC_SSE2_LANES_HPP

#include <stdint.h>
#include <string.h>

#include "common/canonical_nan.hpp"
#include "common/cpu_target.hpp"
#include "cubic/lanes2.hpp"
#include "cubic/resample_math.hpp"

#if defined(__x86_64__)

namespace quintap {

// The vector operations of cubic/lanes2.hpp on SSE2.
struct cubic_lanes2_sse2 {
    using vec = __m128d;
    static inline vec zero() { return _mm_setzero_pd(); }
    static inline vec set1(double x) { return _mm_set1_pd(x); }
    static inline vec loadu(const double *p) { return _mm_loadu_pd(p); }
    static inline vec add(vec a, vec b) { return _mm_add_pd(a, b); }
    static inline vec sub(vec a, vec b) { return _mm_sub_pd(a, b); }
    static inline vec mul(vec a, vec b) { return _mm_mul_pd(a, b); }
    // sum + (prod & keep): +0.0 added in the lanes not kept.
    static inline vec masked_add(vec sum, vec prod, const uint64_t keep[2])
    {
        const vec m = _mm_castsi128_pd(_mm_set_epi64x((int64_t)keep[1], (int64_t)keep[0]));
        return _mm_add_pd(sum, _mm_and_pd(prod, m));
    }
};

// floor() for every double, without SSE4.1's roundpd.  For |x| < 2^52,
// (|x| + 2^52) - 2^52 is |x| rounded to the nearest integer (the default
// rounding mode is in force); x's sign is put back, which also keeps -0.0,
// and 1 is taken off where that rounded up.  |x| >= 2^52 is already
// integral, and NaN fails the comparison: both are returned as they are.
static inline __m128d floor_sse2(__m128d x)
{
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d two52 = _mm_set1_pd(4503599627370496.0);
    const __m128d ax = _mm_andnot_pd(sign, x);
    const __m128d small = _mm_cmplt_pd(ax, two52);
    __m128d r = _mm_sub_pd(_mm_add_pd(ax, two52), two52);
    r = _mm_or_pd(r, _mm_and_pd(x, sign));
    const __m128d up = _mm_cmpgt_pd(r, x);
    r = _mm_sub_pd(r, _mm_and_pd(up, _mm_set1_pd(1.0)));
    return _mm_or_pd(_mm_and_pd(small, r), _mm_andnot_pd(small, x));
}

static inline __m128d round_half_away_sse2(__m128d v)
{
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d pos = _mm_cmpgt_pd(v, _mm_setzero_pd());
    const __m128d up = floor_sse2(_mm_add_pd(v, half));
    const __m128d down = _mm_xor_pd(floor_sse2(_mm_sub_pd(half, v)), _mm_set1_pd(-0.0));
    return _mm_or_pd(_mm_and_pd(pos, up), _mm_andnot_pd(pos, down));
}

// axis_weights() in each lane, for the lanes whose weights can be used; r
// receives the rounded position.  The three distinct distances 2 - a,
// 1 -+ a and a (a = |f|) and the sign of f give all ten weights, as in
// axis_weights_avx2 (whose comment has the argument); NaN and beyond 2^52
// give weights that are never read.
static inline void axis_weights_sse2(__m128d v, __m128d P[5], __m128d Q[5], __m128d *r_out)
{
    const __m128d r = round_half_away_sse2(v);
    const __m128d f = _mm_sub_pd(r, v);
    axis_polys2<cubic_lanes2_sse2> w;
    axis_polys2_at<cubic_lanes2_sse2>(_mm_andnot_pd(_mm_set1_pd(-0.0), f), &w);
    const __m128d neg = _mm_cmplt_pd(f, _mm_setzero_pd());
    P[0] = _mm_setzero_pd();
    P[1] = _mm_andnot_pd(neg, w.pn);
    P[2] = w.p2;
    P[3] = _mm_and_pd(neg, w.pn);
    P[4] = _mm_setzero_pd();
    Q[0] = _mm_andnot_pd(neg, w.qz);
    Q[1] = _mm_or_pd(_mm_andnot_pd(neg, w.qn), _mm_and_pd(neg, w.qf));
    Q[2] = w.q2;
    Q[3] = _mm_or_pd(_mm_andnot_pd(neg, w.qf), _mm_and_pd(neg, w.qn));
    Q[4] = _mm_and_pd(neg, w.qz);
    *r_out = r;
}

// The row weights of one row position in both lanes, formed once per output
// row for the pairs whose two positions both have its bits (a row sampled at
// one y, as in a separable map): the same input gives the same weights.
struct row_weights_sse2 {
    uint64_t bits;
    __m128d P[5], Q[5];
    int64_t b;
};

static inline void row_weights_sse2_init(row_weights_sse2 *rw, double y)
{
    double P[5], Q[5];
    rw->b = axis_weights(y, P, Q);
    for (int j = 0; j < 5; ++j) {
        rw->P[j] = _mm_set1_pd(P[j]);
        rw->Q[j] = _mm_set1_pd(Q[j]);
    }
    memcpy(&rw->bits, &y, sizeof y);
}

// Row weights and bases of the pair at yl: the row's when both positions
// have its bits, else formed here.
static inline void row_weights_pair_sse2(const row_weights_sse2 *rw, const double yl[2], __m128d Py[5],
                                         __m128d Qy[5], int64_t by[2])
{
    uint64_t b[2];
    memcpy(b, yl, sizeof b);
    if (b[0] == rw->bits && b[1] == rw->bits) {
        for (int j = 0; j < 5; ++j) {
            Py[j] = rw->P[j];
            Qy[j] = rw->Q[j];
        }
        by[0] = by[1] = rw->b;
        return;
    }
    __m128d ry;
    axis_weights_sse2(_mm_loadu_pd(yl), Py, Qy, &ry);
    double rr[2];
    _mm_storeu_pd(rr, ry);
    by[0] = base_index(rr[0]);
    by[1] = base_index(rr[1]);
}

// The pixel sum of two lanes.  Lane l has bases by[l], bx[l] and takes part
// only if live[l]; the index arithmetic is done per lane in 64 bits, and a
// tap outside the image (or a lane not taking part) loads nothing.
static inline __m128d pixel_sum_sse2(const double *image_in, int64_t nx_in, int64_t ny_in,
                                     const int64_t by[2], const __m128d Py[5], const __m128d Qy[5],
                                     const int64_t bx[2], const __m128d Px[5], const __m128d Qx[5],
                                     const __m128d Qx4[5], const bool live[2])
{
    const bool inside =
        live[0] && live[1] && by[0] >= 2 && by[0] < ny_in - 2 && by[1] >= 2 && by[1] < ny_in - 2 &&
        bx[0] >= 2 && bx[0] < nx_in - 2 && bx[1] >= 2 && bx[1] < nx_in - 2;
    if (inside) {
        __m128d sum = _mm_setzero_pd();
        for (int j = 0; j < 5; ++j) {
            const double *row0 = image_in + (by[0] + j - 2) * nx_in + bx[0] - 2;
            const double *row1 = image_in + (by[1] + j - 2) * nx_in + bx[1] - 2;
            __m128d pix[5];
            for (int k = 0; k < 5; ++k) {
                pix[k] = _mm_loadh_pd(_mm_load_sd(row0 + k), row1 + k);
            }
            if (j == 0 || j == 4) {
                sum = inside_row2<cubic_lanes2_sse2, true>(Py[j], Qy[j], Px, Qx, Qx4, pix, sum);
            } else {
                sum = inside_row2<cubic_lanes2_sse2, false>(Py[j], Qy[j], Px, Qx, Qx4, pix, sum);
            }
        }
        return sum;
    }
    return pixel_sum2<cubic_lanes2_sse2>(image_in, nx_in, ny_in, by, Py, Qy, bx, Px, Qx, Qx4, live);
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_CUBIC_SSE2_LANES_HPP
