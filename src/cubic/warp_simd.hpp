// Vector pieces of libquintapwarp: the 5 x 5 pixel sum of a group of output
// pixels (one per lane) whose row and column weights are both per lane.
//
// Each lane performs exactly the operations of quintap::pixel_sum, in its
// order: row taps outer, column taps inner, w = tap_weight(...), sum += w*pixel,
// starting from +0.0.  A tap the plain loop skips is a lane whose sum is left
// as it was.  No gathers: when every taking-part lane's window lies inside the
// image, each lane's five contiguous pixels of an input row are loaded as
// ordinary unaligned loads and transposed into one vector per column tap;
// otherwise the pixels are fetched lane by lane.  On an image without Inf or
// NaN, the AVX2 sums of inside windows leave out the row and column of taps
// whose weights are zero, 4 x 4 taps instead of 5 x 5, with the same bits.
#ifndef QUINTAP_WARP_SIMD_HPP
#define QUINTAP_WARP_SIMD_HPP

#include <stdint.h>
#include <string.h>

#include "common/canonical_nan.hpp"
#include "cubic/cubic_avx2.hpp"
#include "cubic/cubic_avx512.hpp"
#include "cubic/cubic_sse2.hpp"
#include "cubic/resample_math.hpp"
#include "common/cpu_target.hpp"

namespace quintap {

// Whether a window of taps b-2..b+2 lies inside an axis of n pixels.
static inline bool window_inside(int64_t b, int64_t n)
{
    return b >= 2 && b + 2 < n;
}

// Asks for the cache lines of the window of a pixel a few groups ahead, at
// (x, y): along a rotated or distorted output row the windows step across
// input rows at a rate that the hardware prefetchers do not follow, and
// the sums would wait for each new line.  The window's taps lie within
// columns floor(x) - 2 .. floor(x) + 3 and rows floor(y) - 2 .. floor(y) + 3;
// a position outside the image asks for nothing.  A hint only: no value
// depends on it.
static inline void prefetch_window(const double *image_in, int64_t nx_in, int64_t ny_in, double x, double y)
{
    if (!(x >= 0.0 && x < (double)nx_in && y >= 0.0 && y < (double)ny_in)) {
        return;
    }
    const int64_t bx = (int64_t)x, by = (int64_t)y;
    const int64_t x0 = bx >= 2 ? bx - 2 : 0;
    const int64_t x1 = bx + 3 < nx_in ? bx + 3 : nx_in - 1;
    const int64_t y0 = by >= 2 ? by - 2 : 0;
    const int64_t y1 = by + 3 < ny_in ? by + 3 : ny_in - 1;
    for (int64_t iy = y0; iy <= y1; ++iy) {
        const double *row = image_in + iy * nx_in;
        __builtin_prefetch(row + x0);
        __builtin_prefetch(row + x1);
    }
}

#if defined(__x86_64__)

// --- SSE2: two lanes ------------------------------------------------------

struct warp_weights_sse2 {
    __m128d Py[5], Qy[5], Px[5], Qx[5], Qx4[5];
};

// The sums of two lanes with bases by[l], bx[l]; only lanes with live[l] count
// (the others come back as anything).
static inline __m128d warp_sum_sse2(const double *image_in, int64_t nx_in, int64_t ny_in,
                                    const int64_t by[2], const int64_t bx[2],
                                    const warp_weights_sse2 *w, const bool live[2])
{
    __m128d sum = _mm_setzero_pd();
    bool inside = live[0] || live[1];
    for (int l = 0; l < 2; ++l) {
        if (live[l]) {
            inside = inside && window_inside(by[l], ny_in) && window_inside(bx[l], nx_in);
        }
    }
    if (inside) {
        const int first = live[0] ? 0 : 1;
        const double *p[2];
        for (int l = 0; l < 2; ++l) {
            const int s = live[l] ? l : first;
            p[l] = image_in + (by[s] - 2) * nx_in + (bx[s] - 2);
        }
        for (int j = 0; j < 5; ++j) {
            const double *p0 = p[0] + j * nx_in;
            const double *p1 = p[1] + j * nx_in;
            const __m128d a = _mm_loadu_pd(p0), b = _mm_loadu_pd(p1);
            const __m128d c = _mm_loadu_pd(p0 + 2), d = _mm_loadu_pd(p1 + 2);
            __m128d pix[5];
            pix[0] = _mm_unpacklo_pd(a, b);
            pix[1] = _mm_unpackhi_pd(a, b);
            pix[2] = _mm_unpacklo_pd(c, d);
            pix[3] = _mm_unpackhi_pd(c, d);
            pix[4] = _mm_loadh_pd(_mm_load_sd(p0 + 4), p1 + 4);
            if (j == 0 || j == 4) {
                inside_row_sse2<true>(w->Py[j], w->Qy[j], w->Px, w->Qx, w->Qx4, pix, &sum);
            } else {
                inside_row_sse2<false>(w->Py[j], w->Qy[j], w->Px, w->Qx, w->Qx4, pix, &sum);
            }
        }
        return sum;
    }
    // Some window leaves the image: the lanes are taken one by one.
    return pixel_sum_sse2(image_in, nx_in, ny_in, by, w->Py, w->Qy, bx, w->Px, w->Qx, w->Qx4, live);
}

// --- AVX2: four lanes -----------------------------------------------------

// What the inside path reads: P and Qh = Q*(-0.5) of each axis (see
// half_weight_avx2).  A group with a window cut by an edge forms its full
// weights again from its positions yv, xv, which is rare enough not to be
// worth storing them all for every group.
struct warp_weights_avx2 {
    __m256d Py[5], Px[5], Qyh[5], Qxh[5];
    __m256d yv, xv;
};

// N = 4 or 5 contiguous pixels p[l][0..N-1] of each of four lanes, as one
// vector per tap: pix[k] holds p[0][k], p[1][k], p[2][k], p[3][k].  Reads
// exactly those doubles.
template <int N>
static inline QUINTAP_AVX2_INLINE void load_windows_avx2(const double *const p[4], __m256d pix[N])
{
    const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p[0])), _mm_loadu_pd(p[2]), 1);
    const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p[1])), _mm_loadu_pd(p[3]), 1);
    const __m256d c =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p[0] + 2)), _mm_loadu_pd(p[2] + 2), 1);
    const __m256d d =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p[1] + 2)), _mm_loadu_pd(p[3] + 2), 1);
    pix[0] = _mm256_unpacklo_pd(a, b);
    pix[1] = _mm256_unpackhi_pd(a, b);
    pix[2] = _mm256_unpacklo_pd(c, d);
    pix[3] = _mm256_unpackhi_pd(c, d);
    if constexpr (N == 5) {
        const __m256d e =
            _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p[0] + 3)), _mm_loadu_pd(p[2] + 3), 1);
        const __m256d f =
            _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p[1] + 3)), _mm_loadu_pd(p[3] + 3), 1);
        pix[4] = _mm256_unpackhi_pd(e, f);
    }
}

// Where a group's windows start when every taking-part lane's window lies
// inside the image: p[l] is the top-left tap of lane l (a lane not taking
// part borrows the first live lane's, and its sum is discarded).  Returns
// false when some live lane's window is cut by an image edge.
static inline bool plan_windows(const double *image_in, int64_t nx_in, int64_t ny_in, const int64_t *by,
                                const int64_t *bx, unsigned live, int lanes, const double **p)
{
    if (live == 0) {
        return false;
    }
    int first = 0;
    while (((live >> first) & 1u) == 0) {
        ++first;
    }
    for (int l = 0; l < lanes; ++l) {
        if (((live >> l) & 1u) != 0 && !(window_inside(by[l], ny_in) && window_inside(bx[l], nx_in))) {
            return false;
        }
    }
    for (int l = 0; l < lanes; ++l) {
        const int s = ((live >> l) & 1u) != 0 ? l : first;
        p[l] = image_in + (by[s] - 2) * nx_in + (bx[s] - 2);
    }
    return true;
}

// --- AVX2, images without Inf or NaN: 4 x 4 taps per lane ----------------
//
// On an inside window one row tap and one column tap of each lane carry the
// weight zero exactly: with f = r - v, the tap at distance 2 + |f| (tap 4
// for f >= 0, tap 0 for f < 0; for f = +-0 tap 4 is at distance 2) has
// P = Q = 0, so every weight of its row (or column) is a zero and its
// products with finite pixels are zeros.  The plain sum never becomes -0.0
// (it starts at +0.0, and x + (-x) is +0.0), so adding such a zero leaves it
// as it was.  Where the image holds no Inf or NaN, each lane's sum is
// therefore the sum of its other 16 taps, in the same order: the 4 x 4
// window that starts one row (one column) later where f < 0, with the
// weights of axis taps 1..4 there and 0..3 otherwise.  Those four taps have
// P = +0.0 on both ends (the near side's tap at distance 1 + |f| and the far
// side's at 2 - |f| take the second branch), so the weight forms of
// half_weight_avx2 apply with taps 0 and 3 as the outer ones.

// Row tap j of G groups on the inside path, over windows of N x N taps
// (5, or 4 on an input without Inf or NaN, see above): each group's N column
// taps, in order, the groups' sums interleaved so that their additions
// overlap.  Taps 0 and N - 1 are the outer ones, whose P is +0.0 and not
// read.
template <int N, int G, bool OuterRow>
static inline QUINTAP_AVX2_INLINE void inside_row_avx2(const double *const *p, int64_t offset, int j,
                                                const warp_weights_avx2 *w, __m256d *sum)
{
    __m256d pix[G][N];
    for (int g = 0; g < G; ++g) {
        const double *const row[4] = {p[4 * g] + offset, p[4 * g + 1] + offset, p[4 * g + 2] + offset,
                                      p[4 * g + 3] + offset};
        load_windows_avx2<N>(row, pix[g]);
    }
    for (int k = 0; k < N; ++k) {
        for (int g = 0; g < G; ++g) {
            const warp_weights_avx2 &v = w[g];
            const __m256d Py = OuterRow ? _mm256_setzero_pd() : v.Py[j];
            const __m256d t = (k == 0 || k == N - 1)
                                  ? half_weight_avx2<OuterRow, true>(Py, v.Qyh[j], _mm256_setzero_pd(), v.Qxh[k])
                                  : half_weight_avx2<OuterRow, false>(Py, v.Qyh[j], v.Px[k], v.Qxh[k]);
            sum[g] = _mm256_add_pd(sum[g], _mm256_mul_pd(t, pix[g][k]));
        }
        if constexpr (G == 2) {
            __asm__("" : "+x"(sum[0]), "+x"(sum[1]));
        }
    }
}

// The sums of G groups of four lanes whose windows all lie inside the image;
// p[4g + l] is the top-left tap of lane l of group g.  The row taps stay a
// loop: unrolled (or with the inner rows split off), the compiler no longer
// issues a row's window loads ahead of the previous row's arithmetic, and a
// rotation by 0.3 rad ran 25 % slower here (the 4 x 4 sums likewise), with
// fewer instructions.
template <int N, int G>
static inline QUINTAP_AVX2 void inside_sums_avx2(const double *const *p, int64_t nx_in,
                                                 const warp_weights_avx2 *w, __m256d *sums)
{
    __m256d sum[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = _mm256_setzero_pd();
    }
    for (int j = 0; j < N; ++j) {
        if (j == 0 || j == N - 1) {
            inside_row_avx2<N, G, true>(p, j * nx_in, j, w, sum);
        } else {
            inside_row_avx2<N, G, false>(p, j * nx_in, j, w, sum);
        }
    }
    for (int g = 0; g < G; ++g) {
        sums[g] = sum[g];
    }
}

// Whether every live lane's window (bit l of live for lane l) lies inside
// the image, tested in the vector: 2 <= b and b + 2 < n on both axes (the
// bases are 64-bit).  If so, p[l] receives lane l's top-left tap,
// image_in + (by - 2)*nx_in + (bx - 2): both factors fit in 32 bits for an
// inside lane, whose product the signed 32 x 32 -> 64-bit multiply forms
// exactly.  A lane not taking part borrows the first live lane's window.
static inline QUINTAP_AVX2 bool inside_windows_avx2(const double *image_in, int64_t nx_in, int64_t ny_in,
                                                    __m256i by, __m256i bx, unsigned live, const double **p,
                                                    __m256i shift)
{
    const __m256i one = _mm256_set1_epi64x(1);
    const __m256i ok = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi64(by, one), _mm256_cmpgt_epi64(_mm256_set1_epi64x(ny_in - 2), by)),
        _mm256_and_si256(_mm256_cmpgt_epi64(bx, one), _mm256_cmpgt_epi64(_mm256_set1_epi64x(nx_in - 2), bx)));
    const unsigned ok_bits = (unsigned)_mm256_movemask_pd(_mm256_castsi256_pd(ok));
    if ((live & ~ok_bits) != 0) {
        return false;
    }
    const __m256i two = _mm256_set1_epi64x(2);
    const __m256i off = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_mul_epi32(_mm256_sub_epi64(by, two), _mm256_set1_epi64x(nx_in)),
                         _mm256_sub_epi64(bx, two)),
        shift);
    alignas(32) int64_t offl[4];
    _mm256_store_si256((__m256i *)offl, off);
    if (live == 0xF) {
        for (int l = 0; l < 4; ++l) {
            p[l] = image_in + offl[l];
        }
        return true;
    }
    const int64_t first = offl[__builtin_ctz(live)];
    for (int l = 0; l < 4; ++l) {
        p[l] = image_in + (((live >> l) & 1u) != 0 ? offl[l] : first);
    }
    return true;
}

// The sums of four lanes with bases by, bx; only the lanes whose bit is set
// in live (bit l for lane l, not all clear) count, the others come back as
// anything.
template <bool Finite>
static inline QUINTAP_AVX2 __m256d warp_sum_avx2(const double *image_in, int64_t nx_in, int64_t ny_in,
                                                 __m256i by, __m256i bx, const warp_weights_avx2 *w,
                                                 unsigned live, __m256i shift)
{
    __m256d sum;
    const double *p[4];
    if (inside_windows_avx2(image_in, nx_in, ny_in, by, bx, live, p, shift)) {
        if (Finite) {
            inside_sums_avx2<4, 1>(p, nx_in, w, &sum);
        } else {
            inside_sums_avx2<5, 1>(p, nx_in, w, &sum);
        }
    } else {
        // Some window leaves the image: libquintap's sum of four lanes, with
        // the weights formed again from the positions and each lane's column
        // weights read from the vectors (kstride 4).
        __m256d Py[5], Qy[5], Px[5], Qx[5], Qx4[5], r;
        axis_weights_avx2(w->yv, Py, Qy, &r);
        axis_weights_avx2(w->xv, Px, Qx, &r);
        for (int k = 0; k < 5; ++k) {
            Qx4[k] = _mm256_mul_pd(Qx[k], _mm256_set1_pd(0.25));
        }
        const __m256i bit = _mm256_setr_epi64x(1, 2, 4, 8);
        const __m256i lanes = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(live), bit), bit);
        sum = pixel_sum_avx2(image_in, nx_in, ny_in, by, Py, Qy, bx, (const double *)Px,
                             (const double *)Qx, (const double *)Qx4, 4, lanes);
    }
    return sum;
}

// --- AVX-512F: eight lanes ------------------------------------------------
//
// The same as the AVX2 sum with eight lanes: the windows of lanes 0-3 and 4-7
// are transposed as in load_windows_avx2 (AVX-512F includes AVX2) and joined.

struct warp_weights_avx512 {
    __m512d Py[5], Qy[5], Px[5], Qx[5], Qx4[5];
};

static inline QUINTAP_AVX512 __m512d warp_sum_avx512(const double *image_in, int64_t nx_in, int64_t ny_in,
                                                     __m512i by, __m512i bx, const warp_weights_avx512 *w,
                                                     __mmask8 live)
{
    alignas(64) int64_t byl[8], bxl[8];
    _mm512_store_si512(byl, by);
    _mm512_store_si512(bxl, bx);
    __m512d sum = _mm512_setzero_pd();
    const double *p[8];
    if (plan_windows(image_in, nx_in, ny_in, byl, bxl, live, 8, p)) {
        for (int j = 0; j < 5; ++j) {
            const double *const lo[4] = {p[0] + j * nx_in, p[1] + j * nx_in, p[2] + j * nx_in, p[3] + j * nx_in};
            const double *const hi[4] = {p[4] + j * nx_in, p[5] + j * nx_in, p[6] + j * nx_in, p[7] + j * nx_in};
            __m256d pix_lo[5], pix_hi[5];
            load_windows_avx2<5>(lo, pix_lo);
            load_windows_avx2<5>(hi, pix_hi);
            for (int k = 0; k < 5; ++k) {
                const __m512d pix = _mm512_insertf64x4(_mm512_castpd256_pd512(pix_lo[k]), pix_hi[k], 1);
                const __m512d t = tap_weight_avx512(w->Py[j], w->Qy[j], w->Px[k], w->Qx[k], w->Qx4[k]);
                sum = _mm512_add_pd(sum, _mm512_mul_pd(t, pix));
            }
        }
        return sum;
    }
    // Some window leaves the image: libquintap's lane-by-lane sum, with each
    // lane's column weights read from the vectors (kstride 8).
    group_weights_avx512 gw;
    for (int j = 0; j < 5; ++j) {
        gw.Py[j] = w->Py[j];
        gw.Qy[j] = w->Qy[j];
    }
    gw.px = (const double *)w->Px;
    gw.qx = (const double *)w->Qx;
    gw.qx4 = (const double *)w->Qx4;
    return pixel_sum_lanes_avx512(image_in, nx_in, ny_in, by, bx, &gw, 8, live);
}

#endif  // __x86_64__

}  // namespace quintap

#endif  // QUINTAP_WARP_SIMD_HPP
