// AVX-512F (eight lanes) versions of the helpers in resample_math.hpp.  Each
// lane performs exactly the scalar helper's operations in the same order.
#ifndef QUINTAP_CUBIC_AVX512_HPP
#define QUINTAP_CUBIC_AVX512_HPP

#include <stdint.h>

#include "common/canonical_nan.hpp"
#include "cubic/resample_math.hpp"
#include "common/cpu_target.hpp"

#if defined(__x86_64__)

namespace quintap {

static inline QUINTAP_AVX512 __m512d abs_avx512(__m512d x)
{
    return _mm512_castsi512_pd(
        _mm512_and_epi64(_mm512_castpd_si512(x), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL)));
}

static inline QUINTAP_AVX512 __m512d neg_avx512(__m512d x)
{
    return _mm512_castsi512_pd(
        _mm512_xor_epi64(_mm512_castpd_si512(x), _mm512_set1_epi64((int64_t)0x8000000000000000ULL)));
}

static inline QUINTAP_AVX512 __m512d floor_avx512(__m512d x)
{
    return _mm512_roundscale_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

static inline QUINTAP_AVX512 __m512d round_half_away_avx512(__m512d v)
{
    const __m512d half = _mm512_set1_pd(0.5);
    const __mmask8 pos = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_GT_OQ);
    const __m512d up = floor_avx512(_mm512_add_pd(v, half));
    const __m512d down = neg_avx512(floor_avx512(_mm512_sub_pd(half, v)));
    return _mm512_mask_blend_pd(pos, down, up);
}

static inline QUINTAP_AVX512 __m512i base_index_avx512(__m512d r)
{
    const __mmask8 ok = _mm512_cmp_pd_mask(r, _mm512_set1_pd(-2147483646.0), _CMP_GE_OQ) &
                        _mm512_cmp_pd_mask(r, _mm512_set1_pd(2147483645.0), _CMP_LE_OQ);
    const __m512i b = _mm512_cvtepi32_epi64(_mm512_cvttpd_epi32(r));
    return _mm512_mask_blend_epi64(ok, _mm512_set1_epi64(kOutsideBase), b);
}

static inline QUINTAP_AVX512 void axis_weights_avx512(__m512d v, __m512d P[5], __m512d Q[5],
                                                      __m512d *r_out)
{
    const __m512d r = round_half_away_avx512(v);
    const __m512d f = _mm512_sub_pd(r, v);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d two = _mm512_set1_pd(2.0);
    for (int j = 0; j < 5; ++j) {
        const __m512d t = _mm512_add_pd(_mm512_set1_pd((double)(j - 2)), f);
        const __m512d d = abs_avx512(t);
        const __m512d s = _mm512_mul_pd(t, t);
        const __m512d p1 = _mm512_add_pd(
            _mm512_mul_pd(_mm512_add_pd(_mm512_add_pd(d, d), _mm512_set1_pd(-3.0)), s), one);
        const __m512d q1 = _mm512_mul_pd(_mm512_add_pd(d, _mm512_set1_pd(-1.0)), s);
        const __m512d q2 = _mm512_add_pd(
            _mm512_mul_pd(_mm512_add_pd(_mm512_add_pd(s, _mm512_mul_pd(d, _mm512_set1_pd(-5.0))),
                                        _mm512_set1_pd(8.0)),
                          d),
            _mm512_set1_pd(-4.0));
        const __mmask8 near = _mm512_cmp_pd_mask(d, one, _CMP_LE_OQ);
        const __mmask8 mid = (__mmask8)(~near & _mm512_cmp_pd_mask(d, two, _CMP_LE_OQ));
        P[j] = _mm512_maskz_mov_pd(near, p1);
        Q[j] = _mm512_mask_mov_pd(_mm512_maskz_mov_pd(mid, q2), near, q1);
    }
    *r_out = r;
}

static inline QUINTAP_AVX512 __m512d tap_weight_avx512(__m512d Py, __m512d Qy, __m512d Px, __m512d Qx,
                                                       __m512d Qx4)
{
    return _mm512_add_pd(
        _mm512_mul_pd(Qx4, Qy),
        _mm512_add_pd(_mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(Py, Qx), _mm512_mul_pd(Px, Qy)),
                                    _mm512_set1_pd(-0.5)),
                      _mm512_mul_pd(Px, Py)));
}

// How a group of eight lanes is summed on the shared-row path: the first
// input row and column of its window, where lane l reads (element d[l] of
// the window's columns), and which lanes read one row further down.
struct rows_plan_avx512 {
    int64_t by_lo;
    int64_t bx_lo;
    __m512i d;
    __mmask8 upper;
    bool two_rows;
};

// Whether every live lane's taps all lie inside the image, in the same one or
// two input rows, with column bases within 15 of each other: then each tap
// is two unaligned loads of a row and one two-source lane permute.
static inline QUINTAP_AVX512 bool plan_rows_avx512(int64_t nx_in, int64_t ny_in, __m512i by, __m512i bx,
                                                   __mmask8 live, rows_plan_avx512 *plan)
{
    if (live == 0) {
        return false;
    }
    const int64_t by_lo = _mm512_mask_reduce_min_epi64(live, by);
    const int64_t by_hi = _mm512_mask_reduce_max_epi64(live, by);
    const int64_t bx_lo = _mm512_mask_reduce_min_epi64(live, bx);
    const int64_t bx_hi = _mm512_mask_reduce_max_epi64(live, bx);
    if (!(by_hi - by_lo <= 1 && bx_hi - bx_lo <= 15 && by_lo >= 2 && by_hi + 2 < ny_in && bx_lo >= 2 &&
          bx_lo + 17 < nx_in)) {
        return false;
    }
    plan->by_lo = by_lo;
    plan->bx_lo = bx_lo;
    plan->d = _mm512_maskz_sub_epi64(live, bx, _mm512_set1_epi64(bx_lo));
    plan->upper = live & _mm512_cmpeq_epi64_mask(by, _mm512_set1_epi64(by_lo + 1));
    plan->two_rows = by_hi != by_lo;
    return true;
}

struct row_weights_avx512 {
    __m512i y;
    __m512d P[5];
    __m512d Q[5];
    __m512i b;
    bool valid;
};

static inline QUINTAP_AVX512 void row_weights_at_avx512(row_weights_avx512 *rw, __m512d yv)
{
    const __m512i ybits = _mm512_castpd_si512(yv);
    if (rw->valid && _mm512_cmpeq_epi64_mask(ybits, rw->y) == 0xFF) {
        return;
    }
    __m512d ry;
    axis_weights_avx512(yv, rw->P, rw->Q, &ry);
    rw->b = base_index_avx512(ry);
    rw->y = ybits;
    rw->valid = true;
}

// The row weights and column weights of one group: tap k of the column
// weights is the eight doubles at px + k*kstride (likewise qx, and
// qx4 = Q*0.25).
struct group_weights_avx512 {
    __m512d Py[5];
    __m512d Qy[5];
    const double *px;
    const double *qx;
    const double *qx4;
};

// The sums of G groups on the shared-row path, interleaved tap by tap.  Lanes not taking part compute from
// in-range addresses and their sums are discarded by the caller, so nothing
// is masked here.
template <int G, bool TwoRows>
static inline QUINTAP_AVX512 void pixel_sums_rows_avx512(const double *image_in, int64_t nx_in,
                                                         const rows_plan_avx512 *plan,
                                                         const group_weights_avx512 *gw, int64_t kstride,
                                                         __m512d *sums)
{
    __m512d sum[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = _mm512_setzero_pd();
    }
    for (int j = 0; j < 5; ++j) {
        const double *row[G];
        for (int g = 0; g < G; ++g) {
            row[g] = image_in + (plan[g].by_lo + j - 2) * nx_in + plan[g].bx_lo - 2;
        }
        for (int k = 0; k < 5; ++k) {
            for (int g = 0; g < G; ++g) {
                __m512d pix = _mm512_permutex2var_pd(_mm512_loadu_pd(row[g] + k), plan[g].d,
                                                     _mm512_loadu_pd(row[g] + k + 8));
                if (TwoRows) {
                    const double *next = row[g] + nx_in;
                    const __m512d below = _mm512_permutex2var_pd(_mm512_loadu_pd(next + k), plan[g].d,
                                                                 _mm512_loadu_pd(next + k + 8));
                    pix = _mm512_mask_blend_pd(plan[g].upper, pix, below);
                }
                const __m512d w = tap_weight_avx512(gw[g].Py[j], gw[g].Qy[j], _mm512_loadu_pd(gw[g].px + k * kstride),
                                                    _mm512_loadu_pd(gw[g].qx + k * kstride),
                                                    _mm512_loadu_pd(gw[g].qx4 + k * kstride));
                sum[g] = _mm512_add_pd(sum[g], _mm512_mul_pd(w, pix));
            }
        }
    }
    for (int g = 0; g < G; ++g) {
        sums[g] = sum[g];
    }
}

template <int G>
static inline QUINTAP_AVX512 void pixel_sums_planned_avx512(const double *image_in, int64_t nx_in,
                                                            const rows_plan_avx512 *plan,
                                                            const group_weights_avx512 *gw, int64_t kstride,
                                                            __m512d *sums)
{
    bool two = false;
    for (int g = 0; g < G; ++g) {
        two = two || plan[g].two_rows;
    }
    if (two) {
        pixel_sums_rows_avx512<G, true>(image_in, nx_in, plan, gw, kstride, sums);
    } else {
        pixel_sums_rows_avx512<G, false>(image_in, nx_in, plan, gw, kstride, sums);
    }
}

// The pixel sum of eight lanes taken lane by lane, for any bases: a lane's
// tap outside the image (or a lane not in live) loads nothing and leaves its
// sum as it was.
static inline QUINTAP_AVX512 __m512d pixel_sum_lanes_avx512(const double *image_in, int64_t nx_in,
                                                            int64_t ny_in, __m512i by, __m512i bx,
                                                            const group_weights_avx512 *gw, int64_t kstride,
                                                            __mmask8 live)
{
    __m512d sum = _mm512_setzero_pd();
    alignas(64) int64_t byl[8], bxl[8];
    _mm512_store_si512(byl, by);
    _mm512_store_si512(bxl, bx);
    for (int j = 0; j < 5; ++j) {
        const double *row[8];
        __mmask8 row_ok = 0;
        for (int l = 0; l < 8; ++l) {
            const int64_t iy = byl[l] + j - 2;
            const bool ok = ((live >> l) & 1) != 0 && iy >= 0 && iy < ny_in;
            row[l] = ok ? image_in + iy * nx_in : image_in;
            row_ok = (__mmask8)(row_ok | (ok ? 1u << l : 0u));
        }
        if (row_ok == 0) {
            continue;
        }
        for (int k = 0; k < 5; ++k) {
            alignas(64) double pix[8];
            __mmask8 m = 0;
            for (int l = 0; l < 8; ++l) {
                const int64_t ix = bxl[l] + k - 2;
                const bool ok = ((row_ok >> l) & 1) != 0 && ix >= 0 && ix < nx_in;
                pix[l] = ok ? row[l][ix] : 0.0;
                m = (__mmask8)(m | (ok ? 1u << l : 0u));
            }
            const __m512d w = tap_weight_avx512(gw->Py[j], gw->Qy[j], _mm512_loadu_pd(gw->px + k * kstride),
                                                _mm512_loadu_pd(gw->qx + k * kstride),
                                                _mm512_loadu_pd(gw->qx4 + k * kstride));
            sum = _mm512_mask_add_pd(sum, m, sum, _mm512_mul_pd(w, _mm512_load_pd(pix)));
        }
    }
    return sum;
}

// The pixel sums of two groups of eight lanes (sixteen pixels).  Only the
// lanes in live[g] matter; the others come back as anything.  (Summing the
// two groups interleaved, two sums in flight, measured no faster here: the
// loop is bound by its arithmetic, not by the sum's latency.)
static inline QUINTAP_AVX512 void pixel_sums2_avx512(const double *image_in, int64_t nx_in, int64_t ny_in,
                                                     const __m512i *by, const __m512i *bx,
                                                     const group_weights_avx512 *gw, int64_t kstride,
                                                     const __mmask8 *live, __m512d *sums)
{
    rows_plan_avx512 plan[2];
    const bool fast0 = plan_rows_avx512(nx_in, ny_in, by[0], bx[0], live[0], &plan[0]);
    const bool fast1 = plan_rows_avx512(nx_in, ny_in, by[1], bx[1], live[1], &plan[1]);
    for (int g = 0; g < 2; ++g) {
        if (g == 0 ? fast0 : fast1) {
            pixel_sums_planned_avx512<1>(image_in, nx_in, &plan[g], &gw[g], kstride, &sums[g]);
        } else if (live[g] != 0) {
            sums[g] = pixel_sum_lanes_avx512(image_in, nx_in, ny_in, by[g], bx[g], &gw[g], kstride, live[g]);
        } else {
            sums[g] = _mm512_setzero_pd();
        }
    }
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_CUBIC_AVX512_HPP
