// AVX2 (four lanes) versions of the helpers in resample_math.hpp.  Each lane
// performs exactly the scalar helper's operations in the same order; no
// multiply-add is fused (compiled for "avx2" only, never "fma").
#ifndef QUINTAP_CUBIC_AVX2_HPP
#define QUINTAP_CUBIC_AVX2_HPP

#include <stdint.h>

#include "resample_math.hpp"
#include "simd_dispatch.hpp"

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

static inline QUINTAP_AVX2 void axis_weights_avx2(__m256d v, __m256d P[5], __m256d Q[5], __m256d *r_out)
{
    const __m256d r = round_half_away_avx2(v);
    const __m256d f = _mm256_sub_pd(r, v);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0);
    for (int j = 0; j < 5; ++j) {
        const __m256d t = _mm256_add_pd(_mm256_set1_pd((double)(j - 2)), f);
        const __m256d d = _mm256_andnot_pd(sign, t);
        const __m256d s = _mm256_mul_pd(t, t);
        const __m256d p1 = _mm256_add_pd(
            _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(d, d), _mm256_set1_pd(-3.0)), s), one);
        const __m256d q1 = _mm256_mul_pd(_mm256_add_pd(d, _mm256_set1_pd(-1.0)), s);
        const __m256d q2 = _mm256_add_pd(
            _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(s, _mm256_mul_pd(d, _mm256_set1_pd(-5.0))),
                                        _mm256_set1_pd(8.0)),
                          d),
            _mm256_set1_pd(-4.0));
        const __m256d near = _mm256_cmp_pd(d, one, _CMP_LE_OQ);
        const __m256d mid = _mm256_andnot_pd(near, _mm256_cmp_pd(d, two, _CMP_LE_OQ));
        P[j] = _mm256_and_pd(near, p1);
        Q[j] = _mm256_or_pd(_mm256_and_pd(near, q1), _mm256_and_pd(mid, q2));
    }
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

// Row weights of the last group of lanes formed along an output row, kept
// for the next group when its row positions have the same bits (a row
// sampled at one y, as in a separable map): the same input gives the same
// weights, so they are not formed again.  Start each output row with
// valid = false.
struct row_weights_avx2 {
    __m256i y;
    __m256d P[5];
    __m256d Q[5];
    __m256i b;
    bool valid;
};

static inline QUINTAP_AVX2 void row_weights_at_avx2(row_weights_avx2 *rw, __m256d yv)
{
    const __m256i ybits = _mm256_castpd_si256(yv);
    if (rw->valid && _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(ybits, rw->y))) == 0xF) {
        return;
    }
    __m256d ry;
    axis_weights_avx2(yv, rw->P, rw->Q, &ry);
    rw->b = base_index_avx2(ry);
    rw->y = ybits;
    rw->valid = true;
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_CUBIC_AVX2_HPP
