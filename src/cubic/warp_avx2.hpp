// The AVX2 warp: libquintapwarp's rows on four lanes, each pixel with its
// own row and column weights.
//
// Each lane performs exactly the operations of pixel_sum, in its order: row
// taps outer, column taps inner, w = tap_weight(...), sum += w*pixel,
// starting from +0.0; a tap the plain loop skips is a lane whose sum is left
// as it was.  No gathers: when every taking-part lane's window lies inside
// the image, each lane's contiguous pixels of an input row are loaded as
// ordinary unaligned loads and transposed into one vector per column tap;
// otherwise the pixels are fetched lane by lane.  The rows run in tiles of
// kWarpTile columns.  Where the input rows that a tile's row reads hold no
// Inf or NaN (tested in shared bands of rows, see warp_thread_rows), the
// sums of inside windows leave out the row and column of taps whose weights
// are zero, 4 x 4 taps instead of 5 x 5, with the same bits; there a group
// whose windows all lie inside is planned from floor(v) (see
// floor_window_weights_avx2).
#ifndef QUINTAP_CUBIC_WARP_AVX2_HPP
#define QUINTAP_CUBIC_WARP_AVX2_HPP

#include <stdint.h>

#include "common/canonical_nan.hpp"
#include "common/codegen_fence.hpp"
#include "common/cpu_target.hpp"
#include "common/row_threads.hpp"
#include "cubic/avx2_lanes.hpp"
#include "cubic/call.hpp"
#include "cubic/dispatch.hpp"
#include "cubic/resample_math.hpp"

#if defined(__x86_64__)

namespace quintap {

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
// --- Images without Inf or NaN: 4 x 4 taps per lane -----------------------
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
            QUINTAP_PIN_VEC2(sum[0], sum[1]);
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

// --- Windows planned from floor(v) -------------------------------------
//
// A lane whose positions satisfy 1 <= floor(v) <= n - 3 on both axes lies
// inside the image with its whole 4 x 4 window, input columns (rows)
// floor(v) - 1 .. floor(v) + 2, and passes the range test.  Its weights are
// formed from g = v - floor(v) alone, with no rounding of v, no sign test
// and no blend (floor_window_weights_avx2 in avx2_lanes.hpp, which also
// argues that they are the 5 x 5 sum's live taps bit for bit).

// The lanes of one group whose windows the floor plan takes (see above):
// 1 <= floor(v) <= hi on both axes, hi = n - 3; NaN fails.
static inline QUINTAP_AVX2_INLINE __m256d floor_inside_avx2(__m256d fx, __m256d fy, __m256d xhi, __m256d yhi)
{
    const __m256d one = _mm256_set1_pd(1.0);
    return _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(fx, one, _CMP_GE_OQ), _mm256_cmp_pd(fx, xhi, _CMP_LE_OQ)),
                         _mm256_and_pd(_mm256_cmp_pd(fy, one, _CMP_GE_OQ), _mm256_cmp_pd(fy, yhi, _CMP_LE_OQ)));
}

// The top-left taps image_in + (fy - 1)*nx_in + (fx - 1) of four inside
// lanes.  The offset is formed in double, exactly: it is an integer below
// nx_in*ny_in <= 2^52 (the caller's condition), and so is every partial
// result; adding 2^52 puts it in the binade where a double's low 52 bits
// are the integer itself.
static inline QUINTAP_AVX2_INLINE void floor_window_pointers_avx2(const double *image_in, __m256d fx, __m256d fy,
                                                                  __m256d nx_d, __m256d bias, const double **p)
{
    const __m256d off = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fy, nx_d), fx), bias);
    const __m256i bits =
        _mm256_sub_epi64(_mm256_castpd_si256(off), _mm256_castpd_si256(_mm256_set1_pd(4503599627370496.0)));
    alignas(32) int64_t offl[4];
    _mm256_store_si256((__m256i *)offl, bits);
    for (int l = 0; l < 4; ++l) {
        p[l] = image_in + offl[l];
    }
}

// How many pixels ahead the AVX2 loop asks for the input's cache lines.
static const int64_t kWarpAhead = 16;

// The planning of the group of four pixels of row r that starts at column
// cg < nx_out, on the general path: the range test (live, and live_bits
// with bit l for lane l; 0 when no lane passes, and then nothing else is
// set), the bases, and the weights (the 4 x 4 window's where Finite, with
// the shift of each lane's window, else the 5 x 5 one's; and the positions).
template <bool Finite>
static inline QUINTAP_AVX2_INLINE void plan_group_avx2(const resample_call *call, int64_t r, int64_t cg,
                                                       warp_weights_avx2 *w, __m256i *by, __m256i *bx,
                                                       __m256i *live, unsigned *live_bits, __m256i *shift)
{
    const int64_t nx_out = call->nx_out;
    const int64_t i = r * nx_out + cg;
    const __m256d zero = _mm256_setzero_pd();
    __m256i lanes;
    __m256d yv, xv;
    if (cg + 4 <= nx_out) {
        lanes = _mm256_set1_epi64x(-1);
        yv = _mm256_loadu_pd(call->y_coords + i);
        xv = _mm256_loadu_pd(call->x_coords + i);
    } else {
        lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(nx_out - cg), _mm256_setr_epi64x(0, 1, 2, 3));
        yv = _mm256_maskload_pd(call->y_coords + i, lanes);
        xv = _mm256_maskload_pd(call->x_coords + i, lanes);
    }
    // The range test; NaN compares false and so passes.
    const __m256d skip = _mm256_or_pd(
        _mm256_or_pd(_mm256_cmp_pd(yv, zero, _CMP_LT_OQ),
                     _mm256_cmp_pd(yv, _mm256_set1_pd((double)call->ny_in), _CMP_GE_OQ)),
        _mm256_or_pd(_mm256_cmp_pd(xv, zero, _CMP_LT_OQ),
                     _mm256_cmp_pd(xv, _mm256_set1_pd((double)call->nx_in), _CMP_GE_OQ)));
    *live = _mm256_andnot_si256(_mm256_castpd_si256(skip), lanes);
    *live_bits = (unsigned)_mm256_movemask_pd(_mm256_castsi256_pd(*live));
    if (*live_bits == 0) {
        return;
    }
    // Positions are rounded as floor(v + 0.5): the plain rule for v > 0.
    // The others that pass the range test (+-0.0 and NaN) get the plain
    // loop's base all the same (0 and kOutsideBase), which puts their window
    // outside, and the sum of a group with such a lane forms its weights
    // again from the positions (warp_sum_avx2).
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d ry = _mm256_floor_pd(_mm256_add_pd(yv, half));
    const __m256d rx = _mm256_floor_pd(_mm256_add_pd(xv, half));
    if (Finite) {
        const axis_polys_avx2 wy = axis_polys_at_avx2(yv, ry);
        const axis_polys_avx2 wx = axis_polys_at_avx2(xv, rx);
        window4_weights_avx2(wy, w->Py, w->Qyh);
        window4_weights_avx2(wx, w->Px, w->Qxh);
        *shift = _mm256_add_epi64(_mm256_and_si256(_mm256_castpd_si256(wy.neg), _mm256_set1_epi64x(call->nx_in)),
                                  _mm256_and_si256(_mm256_castpd_si256(wx.neg), _mm256_set1_epi64x(1)));
    } else {
        __m256d Qy[5], Qx[5];
        axis_weights_at_avx2(yv, ry, w->Py, Qy);
        axis_weights_at_avx2(xv, rx, w->Px, Qx);
        for (int k = 0; k < 5; ++k) {
            w->Qxh[k] = _mm256_mul_pd(Qx[k], _mm256_set1_pd(-0.5));
            w->Qyh[k] = _mm256_mul_pd(Qy[k], _mm256_set1_pd(-0.5));
        }
        *shift = _mm256_setzero_si256();
    }
    w->yv = yv;
    w->xv = xv;
    *by = base_index_avx2(ry);
    *bx = base_index_avx2(rx);
}

// Stores the sum of the group at o: the lanes of live (live_bits).
static inline QUINTAP_AVX2_INLINE void store_group_avx2(double *o, __m256d sum, __m256i live, unsigned live_bits)
{
    const __m256d v = canonical_nan_avx2(sum);
    if (live_bits == 0xF) {
        _mm256_storeu_pd(o, v);
    } else {
        _mm256_maskstore_pd(o, live, v);
    }
}

// Columns c0 .. c1-1 (c0 a multiple of 8) of output row r on an input that
// may hold Inf or NaN: every group on the general path, with the 5 x 5 sums.
static inline QUINTAP_AVX2 void warp_segment_avx2(const resample_call *call, int64_t r, int64_t c0, int64_t c1)
{
    const double *image_in = call->image_in;
    const int64_t nx_in = call->nx_in, ny_in = call->ny_in;
    const int64_t nx_out = call->nx_out;
    // Two groups of four pixels at a time, summed together where both lie
    // inside, so that their chains of additions overlap.
    for (int64_t c = c0; c < c1; c += 8) {
        if (c + kWarpAhead + 7 < nx_out) {
            const int64_t t = r * nx_out + c + kWarpAhead;
            prefetch_window(image_in, nx_in, ny_in, call->x_coords[t], call->y_coords[t]);
            prefetch_window(image_in, nx_in, ny_in, call->x_coords[t + 7], call->y_coords[t + 7]);
        }
        warp_weights_avx2 w[2];
        __m256i shift[2], by[2], bx[2], live[2];
        unsigned live_bits[2] = {0, 0};
        for (int g = 0; g < 2; ++g) {
            if (c + 4 * g < c1) {
                plan_group_avx2<false>(call, r, c + 4 * g, &w[g], &by[g], &bx[g], &live[g], &live_bits[g],
                                       &shift[g]);
            }
        }
        __m256d sums[2];
        const double *p[8];
        if (live_bits[0] != 0 && live_bits[1] != 0 &&
            inside_windows_avx2(image_in, nx_in, ny_in, by[0], bx[0], live_bits[0], p, shift[0]) &&
            inside_windows_avx2(image_in, nx_in, ny_in, by[1], bx[1], live_bits[1], p + 4, shift[1])) {
            inside_sums_avx2<5, 2>(p, nx_in, w, sums);
        } else {
            for (int g = 0; g < 2; ++g) {
                if (live_bits[g] != 0) {
                    sums[g] =
                        warp_sum_avx2<false>(image_in, nx_in, ny_in, by[g], bx[g], &w[g], live_bits[g], shift[g]);
                }
            }
        }
        for (int g = 0; g < 2; ++g) {
            if (live_bits[g] != 0) {
                store_group_avx2(call->image_out + r * nx_out + c + 4 * g, sums[g], live[g], live_bits[g]);
            }
        }
    }
}

// The 4 x 4 sum of one group of four lanes on the floor plan: each lane's
// taps in the plain order, row taps outer, its window's row j at p[l] +
// j*nx_in, the weights in registers throughout.
static inline QUINTAP_AVX2_INLINE __m256d floor_sum_avx2(const double *const p[4], int64_t nx_in,
                                                         const __m256d Py[5], const __m256d Qyh[5],
                                                         const __m256d Px[5], const __m256d Qxh[5])
{
    __m256d sum = _mm256_setzero_pd();
    int64_t off = 0;
    for (int j = 0; j < 4; ++j) {
        const double *const row[4] = {p[0] + off, p[1] + off, p[2] + off, p[3] + off};
        __m256d pix[4];
        load_windows_avx2<4>(row, pix);
        const bool outer_row = j == 0 || j == 3;
        for (int k = 0; k < 4; ++k) {
            const bool outer_col = k == 0 || k == 3;
            __m256d t;
            if (outer_row && outer_col) {
                t = half_weight_avx2<true, true>(_mm256_setzero_pd(), Qyh[j], _mm256_setzero_pd(), Qxh[k]);
            } else if (outer_row) {
                t = half_weight_avx2<true, false>(_mm256_setzero_pd(), Qyh[j], Px[k], Qxh[k]);
            } else if (outer_col) {
                t = half_weight_avx2<false, true>(Py[j], Qyh[j], _mm256_setzero_pd(), Qxh[k]);
            } else {
                t = half_weight_avx2<false, false>(Py[j], Qyh[j], Px[k], Qxh[k]);
            }
            sum = _mm256_add_pd(sum, _mm256_mul_pd(t, pix[k]));
        }
        off += nx_in;
    }
    return sum;
}

// The floor plan's bounds for one call, and its offsets' condition (see
// floor_window_pointers_avx2); where that fails, every group takes the
// general path.
struct floor_plan_avx2 {
    bool on;
    __m256d xhi, yhi, nx_in_d, bias;
};

static inline QUINTAP_AVX2 floor_plan_avx2 floor_plan_of_avx2(const resample_call *call)
{
    const int64_t nx_in = call->nx_in, ny_in = call->ny_in;
    return floor_plan_avx2{nx_in * ny_in <= (INT64_C(1) << 52), _mm256_set1_pd((double)(nx_in - 3)),
                           _mm256_set1_pd((double)(ny_in - 3)), _mm256_set1_pd((double)nx_in),
                           _mm256_set1_pd(4503599627370496.0 - (double)(nx_in + 1))};
}

// Columns c0 .. c1-1 (c0 a multiple of 8) of output row r on an input whose
// rows that these pixels' windows read hold no Inf or NaN: each group of
// four pixels whose lanes all take the floor plan (see
// floor_window_weights_avx2) is summed there, any other on the general path.
static inline QUINTAP_AVX2 void warp_segment_finite_avx2(const resample_call *call, floor_plan_avx2 fp,
                                                         int64_t r, int64_t c0, int64_t c1, bool next_row)
{
    const double *image_in = call->image_in;
    const int64_t nx_in = call->nx_in, ny_in = call->ny_in;
    const int64_t nx_out = call->nx_out;
    for (int64_t c = c0; c < c1; c += 4) {
        const int64_t i = r * nx_out + c;
        if ((c & 4) == 0 && c + kWarpAhead + 7 < nx_out) {
            const int64_t t = i + kWarpAhead;
            prefetch_window(image_in, nx_in, ny_in, call->x_coords[t], call->y_coords[t]);
            prefetch_window(image_in, nx_in, ny_in, call->x_coords[t + 7], call->y_coords[t + 7]);
        }
        if ((c & 7) == 0 && next_row) {
            // The positions of the next row's segment, which warp_block_avx2
            // scans for the input it reads before summing it.
            __builtin_prefetch(call->x_coords + i + nx_out);
            __builtin_prefetch(call->y_coords + i + nx_out);
        }
        if (fp.on && c + 4 <= nx_out) {
            const __m256d xv = _mm256_loadu_pd(call->x_coords + i);
            const __m256d yv = _mm256_loadu_pd(call->y_coords + i);
            const __m256d fx = _mm256_floor_pd(xv), fy = _mm256_floor_pd(yv);
            if (_mm256_movemask_pd(floor_inside_avx2(fx, fy, fp.xhi, fp.yhi)) == 0xF) {
                __m256d Py[5], Qyh[5], Px[5], Qxh[5];
                floor_window_weights_avx2(yv, fy, &Py[1], &Py[2], Qyh);
                floor_window_weights_avx2(xv, fx, &Px[1], &Px[2], Qxh);
                const double *p[4];
                floor_window_pointers_avx2(image_in, fx, fy, fp.nx_in_d, fp.bias, p);
                _mm256_storeu_pd(call->image_out + i, canonical_nan_avx2(floor_sum_avx2(p, nx_in, Py, Qyh, Px, Qxh)));
                continue;
            }
        }
        warp_weights_avx2 w;
        __m256i shift, by, bx, live;
        unsigned live_bits;
        plan_group_avx2<true>(call, r, c, &w, &by, &bx, &live, &live_bits, &shift);
        if (live_bits != 0) {
            store_group_avx2(call->image_out + i,
                             warp_sum_avx2<true>(image_in, nx_in, ny_in, by, bx, &w, live_bits, shift), live,
                             live_bits);
        }
    }
}

// The input rows that the windows of the n positions y[0 .. n-1] can read,
// lo .. hi (lo > hi: none).  A position's 5 x 5 window is rows round(y) - 2
// .. round(y) + 2, and round(y) is floor(y) or floor(y) + 1, so floor(min
// y) - 2 .. floor(max y) + 3 holds every window, the taps of weight zero
// too.  NaN positions are left out (the min and max return their second
// operand, the running value, for a NaN); positions past the image, which
// read nothing, are taken at its first or last row.
static inline QUINTAP_AVX2 void rows_read_avx2(const double *y, int64_t n, int64_t ny_in, int64_t *lo, int64_t *hi)
{
    __m256d vlo = _mm256_set1_pd(__builtin_inf()), vhi = _mm256_set1_pd(-__builtin_inf());
    int64_t c = 0;
    for (; c + 4 <= n; c += 4) {
        const __m256d v = _mm256_loadu_pd(y + c);
        vlo = _mm256_min_pd(v, vlo);
        vhi = _mm256_max_pd(v, vhi);
    }
    double ylo, yhi, unused;
    min_max_pd_avx2(vlo, &ylo, &unused);
    min_max_pd_avx2(vhi, &unused, &yhi);
    for (; c < n; ++c) {
        ylo = y[c] < ylo ? y[c] : ylo;
        yhi = y[c] > yhi ? y[c] : yhi;
    }
    if (!(ylo <= yhi)) {
        *lo = 0;
        *hi = -1;
        return;
    }
    const double last = (double)(ny_in - 1);
    ylo = ylo < 0.0 ? 0.0 : (ylo > last ? last : ylo);
    yhi = yhi < 0.0 ? 0.0 : (yhi > last ? last : yhi);
    *lo = (int64_t)ylo - 2;
    *hi = (int64_t)yhi + 3;
}

// What one thread knows of the input: rows ok_lo .. ok_hi pass the test
// (none: ok_lo > ok_hi), so that most rows of a tile ask nothing of the
// shared bands.
struct known_rows {
    int64_t ok_lo, ok_hi;
};

// The test of a band: whether input rows first .. end-1 hold no Inf or NaN.
struct rows_pass_avx2 {
    const double *image_in;
    int64_t nx_in;

    QUINTAP_AVX2 bool operator()(int64_t first, int64_t end) const
    {
        return all_finite_avx2(image_in + first * nx_in, (end - first) * nx_in);
    }
};

// What is known of input rows lo .. hi (clamped), from what this thread
// knows and else from ask(a, b) of the rows a .. b it does not, which gives
// kBandPasses, kBandFails or kBandUntested as row_bands_known does.  Rows
// next to those known are asked for alone; rows apart from them become the
// rows known once they pass.
template <class Ask>
static inline uint8_t rows_known_by(const resample_call *call, known_rows *known, int64_t lo, int64_t hi,
                                    const Ask &ask)
{
    lo = lo < 0 ? 0 : lo;
    hi = hi < call->ny_in ? hi : call->ny_in - 1;
    if (lo > hi || (lo >= known->ok_lo && hi <= known->ok_hi)) {
        return kBandPasses;
    }
    const bool apart = known->ok_lo > known->ok_hi || hi < known->ok_lo - 1 || lo > known->ok_hi + 1;
    uint8_t now = kBandPasses;
    if (apart) {
        now = ask(lo, hi);
    } else {
        if (lo < known->ok_lo) {
            now = ask(lo, known->ok_lo - 1);
        }
        if (now == kBandPasses && hi > known->ok_hi) {
            now = ask(known->ok_hi + 1, hi);
        }
    }
    if (now != kBandPasses) {
        return now;
    }
    if (apart) {
        known->ok_lo = lo;
        known->ok_hi = hi;
    } else {
        known->ok_lo = lo < known->ok_lo ? lo : known->ok_lo;
        known->ok_hi = hi > known->ok_hi ? hi : known->ok_hi;
    }
    return kBandPasses;
}

// Whether input rows lo .. hi hold no Inf or NaN, from what this thread
// knows and else from the shared bands, testing those that no thread has.
static inline QUINTAP_AVX2 bool rows_finite_avx2(const resample_call *call, row_bands *bands, known_rows *known,
                                                 int64_t lo, int64_t hi)
{
    const rows_pass_avx2 passes{call->image_in, call->nx_in};
    return rows_known_by(call, known, lo, hi, [&](int64_t a, int64_t b) {
               return row_bands_pass(bands, a, b, passes) ? kBandPasses : kBandFails;
           }) == kBandPasses;
}

// What is known of input rows lo .. hi without testing or waiting (as
// row_bands_known), from what this thread knows and else from the shared
// bands; rows found to pass join the rows known.
static inline uint8_t rows_known_avx2(const resample_call *call, const row_bands *bands, known_rows *known,
                                      int64_t lo, int64_t hi)
{
    return rows_known_by(call, known, lo, hi, [&](int64_t a, int64_t b) { return row_bands_known(bands, a, b); });
}

// The input rows lo .. hi (none: lo > hi) read by the rows of a block that
// were summed ahead of the test of those rows.
struct rows_ahead {
    int64_t lo, hi;
};

// The width of the output tiles of warp_block_avx2 (a multiple of 8).
static const int64_t kWarpTile = 1024;

// Output rows first_row .. last_row on the AVX2 path, in tiles of kWarpTile
// columns: along a tile's row the windows cover at most some kWarpTile input
// rows or columns, whose lines the next output row mostly reads again, and
// a tile's share of them stays in the L2 cache between the two where a
// whole row's would not (a 6144-pixel row of a rotation reads ~290 KB).
// Each row of a tile takes the 4 x 4 sums where the input rows that its
// windows read hold no Inf or NaN, and the 5 x 5 ones where they do, or
// where bands is null.  Where those rows are not tested yet: with ahead
// given, the 4 x 4 sums all the same, the rows joining the range in *ahead
// (warp_thread_rows then checks the block again, see warp_recheck_avx2);
// else the rows are tested now (or waited for).
static inline QUINTAP_AVX2 void warp_block_avx2(const resample_call *call, row_bands *bands, known_rows *known,
                                                int64_t first_row, int64_t last_row, rows_ahead *ahead)
{
    const int64_t nx_out = call->nx_out;
    const floor_plan_avx2 fp = floor_plan_of_avx2(call);
    for (int64_t c0 = 0; c0 < nx_out; c0 += kWarpTile) {
        const int64_t c1 = c0 + kWarpTile < nx_out ? c0 + kWarpTile : nx_out;
        for (int64_t r = first_row; r <= last_row; ++r) {
            bool four = false;
            if (bands != nullptr) {
                int64_t lo, hi;
                rows_read_avx2(call->y_coords + r * nx_out + c0, c1 - c0, call->ny_in, &lo, &hi);
                const uint8_t now = rows_known_avx2(call, bands, known, lo, hi);
                if (now == kBandPasses) {
                    four = true;
                } else if (now == kBandUntested && ahead != nullptr) {
                    four = true;
                    ahead->lo = lo < ahead->lo ? lo : ahead->lo;
                    ahead->hi = hi > ahead->hi ? hi : ahead->hi;
                } else if (now == kBandUntested) {
                    four = rows_finite_avx2(call, bands, known, lo, hi);
                }
            }
            if (four) {
                warp_segment_finite_avx2(call, fp, r, c0, c1, r < last_row);
            } else {
                warp_segment_avx2(call, r, c0, c1);
            }
        }
    }
}

// The rows of a block that warp_block_avx2 summed ahead of the test of the
// rows they read: each row of a tile whose input rows hold Inf or NaN
// (testing or waiting for them now) is summed again with the 5 x 5 sums,
// which write the same pixels with the plain path's bits; the others'
// 4 x 4 sums were exact.
static inline QUINTAP_AVX2 void warp_recheck_avx2(const resample_call *call, row_bands *bands, known_rows *known,
                                                  int64_t first_row, int64_t last_row)
{
    const int64_t nx_out = call->nx_out;
    for (int64_t c0 = 0; c0 < nx_out; c0 += kWarpTile) {
        const int64_t c1 = c0 + kWarpTile < nx_out ? c0 + kWarpTile : nx_out;
        for (int64_t r = first_row; r <= last_row; ++r) {
            int64_t lo, hi;
            rows_read_avx2(call->y_coords + r * nx_out + c0, c1 - c0, call->ny_in, &lo, &hi);
            if (!rows_finite_avx2(call, bands, known, lo, hi)) {
                warp_segment_avx2(call, r, c0, c1);
            }
        }
    }
}

// How many blocks a thread sums ahead of the test of their rows, at most.
static const int kWarpAheadBlocks = 64;

// One thread's share of a call on the AVX2 path: the blocks of rows it
// claims.  Where the input has at most twice the output's pixels, it is
// tested for Inf and NaN in the shared bands of job->input_rows: one group
// of the sweep before each block while any is left (so that the test runs in
// long runs of rows, beside the sums rather than before them), and each row
// of a tile takes the 4 x 4 sums where the bands of the rows it reads pass,
// the 5 x 5 ones where one fails.  A block whose rows were not all tested
// when it was summed is noted with the input rows those read
// (kWarpAheadBlocks at most; past that the rows are tested as reached) and
// checked again once the thread has no block left and has swept what is
// left: where those input rows hold Inf or NaN, row by row of each tile.
// Else every row takes the 5 x 5 sums.
// Each block is written only by the thread that claimed it, and the caller
// sees the values of its last pass.
static inline void warp_thread_rows(avx2_path, warp_job *job, row_blocks *blocks)
{
    const resample_call *call = &job->call;
    row_bands *bands = &job->input_rows;
    const bool tested = four_taps_worth(call) && bands->state != nullptr;
    const rows_pass_avx2 passes{call->image_in, call->nx_in};
    known_rows known = {0, -1};
    // The blocks summed ahead of the test of the rows they read.
    struct noted_block {
        int64_t first_row, last_row;
        rows_ahead rows;
    };
    noted_block noted[kWarpAheadBlocks];
    int n_noted = 0;
    if (tested) {
        row_bands_sweep_one(bands, passes);
    }
    claim_row_blocks(blocks, [&](int64_t first_row, int64_t last_row) {
        rows_ahead ahead = {0, -1};
        warp_block_avx2(call, tested ? bands : nullptr, &known, first_row, last_row,
                        n_noted < kWarpAheadBlocks ? &ahead : nullptr);
        if (ahead.lo <= ahead.hi) {
            noted[n_noted++] = noted_block{first_row, last_row, ahead};
        }
        if (tested) {
            row_bands_sweep_one(bands, passes);
        }
    });
    if (n_noted == 0) {
        return;
    }
    while (row_bands_sweep_one(bands, passes)) {
    }
    // Where all the rows that a noted block's rows summed ahead read pass
    // (the bands are known by now, or being tested), its sums stand.
    for (int k = 0; k < n_noted; ++k) {
        if (!rows_finite_avx2(call, bands, &known, noted[k].rows.lo, noted[k].rows.hi)) {
            warp_recheck_avx2(call, bands, &known, noted[k].first_row, noted[k].last_row);
        }
    }
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_CUBIC_WARP_AVX2_HPP
