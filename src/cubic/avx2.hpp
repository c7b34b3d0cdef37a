// The AVX2 cubic rows: the row kernels of libquintap and libquintapthread
// on four lanes, from the lane primitives of avx2_lanes.hpp.
#ifndef QUINTAP_CUBIC_AVX2_HPP
#define QUINTAP_CUBIC_AVX2_HPP

#include <stddef.h>
#include <stdint.h>

#include "common/canonical_nan.hpp"
#include "common/codegen_fence.hpp"
#include "common/cpu_target.hpp"
#include "common/stream_store.hpp"
#include "cubic/avx2_lanes.hpp"
#include "cubic/call.hpp"
#include "cubic/column_table.hpp"
#include "cubic/dispatch.hpp"
#include "cubic/resample_math.hpp"

#if defined(__x86_64__)

namespace quintap {

// How the taps of a group of four output columns are read from an input
// row, decided once from the columns' base indices: when every column's
// taps lie inside the row and the bases lie within 3 of the smallest, tap k
// of lane l is element d[l] of the four doubles at row + lo - 2 + k (idx
// holds d as pairs of 32-bit indices for a lane permute); kColsShift is the
// case d = 0, 1, 2, 3, a plain load.  Otherwise (kColsLanes) the taps are
// read lane by lane.
enum : int32_t { kColsLanes = 0, kColsShift = 1, kColsPermute = 2 };

struct column_plan_avx2 {
    int32_t idx[8];
    int64_t lo;
    int32_t kind;
};

// Plans for the groups of four columns whose windows of `taps` taps start at
// start[l] - 2 (start = base for the five taps, one later where a column's
// first tap is left out for the four); the last group may be partial (its
// missing lanes take d = 0 and are never stored).  A plan is fast where
// every column's five taps about base lie inside the row, the starts lie
// within 3 of the smallest, and the vector loads of every tap stay in the
// row.
static inline void column_plans_fill_at_avx2(column_plan_avx2 *plans, const int64_t *base, const int64_t *start,
                                             int64_t n, int64_t nx_in, int taps)
{
    for (int64_t g = 0; g * 4 < n; ++g) {
        const int64_t m = n - 4 * g < 4 ? n - 4 * g : 4;
        const int64_t *b = base + 4 * g;
        const int64_t *s = start + 4 * g;
        int64_t lo = s[0], hi = s[0], blo = b[0], bhi = b[0];
        for (int64_t l = 1; l < m; ++l) {
            lo = s[l] < lo ? s[l] : lo;
            hi = s[l] > hi ? s[l] : hi;
            blo = b[l] < blo ? b[l] : blo;
            bhi = b[l] > bhi ? b[l] : bhi;
        }
        column_plan_avx2 *p = &plans[g];
        p->lo = lo;
        p->kind = kColsLanes;
        bool shift = true;
        for (int64_t l = 0; l < 4; ++l) {
            const int64_t d = l < m ? s[l] - lo : 0;
            shift = shift && (l >= m || d == l);
            p->idx[2 * l] = (int32_t)(2 * (d & 3));
            p->idx[2 * l + 1] = (int32_t)(2 * (d & 3) + 1);
        }
        if (hi - lo <= 3 && blo >= 2 && bhi + 2 < nx_in && lo + taps < nx_in) {
            p->kind = shift ? kColsShift : kColsPermute;
        }
    }
}

static inline void column_plans_fill_avx2(column_plan_avx2 *plans, const int64_t *base, int64_t n,
                                          int64_t nx_in)
{
    column_plans_fill_at_avx2(plans, base, base, n, nx_in, 5);
}

// One group of four lanes on the fast path: tap (j, k) of lane l is element
// d[l] (see column_plan_avx2) of the four doubles at pix + j*nx_in + k, or
// of the next input row where upper is set; the row weights of tap j are the
// vectors at wy + 4j (P), wy + 20 + 4j (Q) and wy + 40 + 4j (Q*(-0.5)), the
// column weights of tap k those at wx + 8k (P), wx + 40 + 8k (Q),
// wx + 80 + 8k (Q*0.25) and wx + 120 + 8k (Q*(-0.5)).
struct tap_group_avx2 {
    const double *pix;
    const double *wy;
    const double *wx;
    __m256i idx;
    __m256d upper;
    int64_t below;  // nx_in where some lane reads the next row, else 0 (no row past the window is read)
};

// The pixels of tap (j, k) of one group on the fast path, one per lane.
template <bool TwoRows, bool Permute>
static inline QUINTAP_AVX2_INLINE __m256d fast_pixels_avx2(const tap_group_avx2 *grp, int64_t nx_in, int j, int k)
{
    const double *p = grp->pix + j * nx_in + k;
    __m256d pix = _mm256_loadu_pd(p);
    if (Permute) {
        pix = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(pix), grp->idx));
    }
    if (TwoRows) {
        __m256d below = _mm256_loadu_pd(p + grp->below);
        if (Permute) {
            below = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(below), grp->idx));
        }
        pix = _mm256_blendv_pd(pix, below, grp->upper);
    }
    return pix;
}

// Tap (j, k) of G groups on the fast path, added to their sums.  With the
// whole window inside the image, OuterRow and OuterCol select the shorter
// weight forms of the outer taps (see inside_weight_avx2); Full = false is a
// window cut by the top or bottom edge, where j counts from the first row
// inside and every tap takes the full form.
template <int G, bool TwoRows, bool Permute, bool Full, bool OuterRow, bool OuterCol>
static inline QUINTAP_AVX2_INLINE void fast_tap_avx2(const tap_group_avx2 *grp, const double *const *wx, int64_t nx_in,
                                              int j, int k, __m256d *sum)
{
    for (int g = 0; g < G; ++g) {
        const __m256d pix = fast_pixels_avx2<TwoRows, Permute>(&grp[g], nx_in, j, k);
        const __m256d Py = _mm256_load_pd(grp[g].wy + 4 * j);
        const __m256d Qy = _mm256_load_pd(grp[g].wy + 20 + 4 * j);
        const __m256d Px = _mm256_loadu_pd(wx[g] + 8 * k);
        const __m256d Qx4 = _mm256_loadu_pd(wx[g] + 80 + 8 * k);
        __m256d w;
        if (Full) {
            w = inside_weight_avx2<OuterRow, OuterCol>(Py, Qy, _mm256_load_pd(grp[g].wy + 40 + 4 * j), Px,
                                                       _mm256_loadu_pd(wx[g] + 120 + 8 * k), Qx4);
        } else {
            w = tap_weight_avx2(Py, Qy, Px, _mm256_loadu_pd(wx[g] + 40 + 8 * k), Qx4);
        }
        sum[g] = _mm256_add_pd(sum[g], _mm256_mul_pd(w, pix));
    }
    // The fence only ties the G sums of one tap together, so that the
    // compiler keeps the groups interleaved instead of running each sum's
    // chain of additions back to back; it emits no instruction.
    if constexpr (G == 2) {
        QUINTAP_PIN_VEC2(sum[0], sum[1]);
    } else if constexpr (G == 3) {
        QUINTAP_PIN_VEC3(sum[0], sum[1], sum[2]);
    }
}

// Row tap j: its five column taps in order.  The column weights are read
// from the table again for every row tap: the fence hides that the pointers
// do not change, so that the compiler does not copy the fifteen vectors of
// each group to the stack first (there are not enough registers to keep
// them).
template <int G, bool TwoRows, bool Permute, bool Full, bool OuterRow>
static inline QUINTAP_AVX2_INLINE void fast_row_avx2(const tap_group_avx2 *grp, int64_t nx_in, int j, __m256d *sum)
{
    const double *wx[G];
    for (int g = 0; g < G; ++g) {
        wx[g] = grp[g].wx;
        QUINTAP_OPAQUE_PTR(wx[g]);
    }
    fast_tap_avx2<G, TwoRows, Permute, Full, OuterRow, true>(grp, wx, nx_in, j, 0, sum);
    fast_tap_avx2<G, TwoRows, Permute, Full, OuterRow, false>(grp, wx, nx_in, j, 1, sum);
    fast_tap_avx2<G, TwoRows, Permute, Full, OuterRow, false>(grp, wx, nx_in, j, 2, sum);
    fast_tap_avx2<G, TwoRows, Permute, Full, OuterRow, false>(grp, wx, nx_in, j, 3, sum);
    fast_tap_avx2<G, TwoRows, Permute, Full, OuterRow, true>(grp, wx, nx_in, j, 4, sum);
}

// The pixel sums of G groups over the row taps 0 .. nj-1 (all five when
// Full), the groups interleaved tap by tap so that G independent sums are in
// flight.  Each lane performs pixel_sum's operations in its order.
template <int G, bool TwoRows, bool Permute, bool Full>
static inline QUINTAP_AVX2 void pixel_sums_fast_avx2(const tap_group_avx2 *grp, int64_t nx_in, int nj,
                                                     __m256d *sums)
{
    __m256d sum[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = _mm256_setzero_pd();
    }
    if (Full) {
        fast_row_avx2<G, TwoRows, Permute, true, true>(grp, nx_in, 0, sum);
        fast_row_avx2<G, TwoRows, Permute, true, false>(grp, nx_in, 1, sum);
        fast_row_avx2<G, TwoRows, Permute, true, false>(grp, nx_in, 2, sum);
        fast_row_avx2<G, TwoRows, Permute, true, false>(grp, nx_in, 3, sum);
        fast_row_avx2<G, TwoRows, Permute, true, true>(grp, nx_in, 4, sum);
    } else {
        for (int j = 0; j < nj; ++j) {
            fast_row_avx2<G, TwoRows, Permute, false, false>(grp, nx_in, j, sum);
        }
    }
    for (int g = 0; g < G; ++g) {
        sums[g] = sum[g];
    }
}

// The 4 x 4 windows of an input without Inf or NaN: each pixel adds its
// taps (j, k), j and k in 0..3, row by row and in each row column by column,
// sum += w*pixel with w = half_weight_avx2<outer row, outer column>(P of the
// row, Q*(-0.5) of the row, P of the column, Q*(-0.5) of the column), where
// taps 0 and 3 are the outer ones of both axes (their P is +0.0): the 4 x 4
// order below.

// How the rows at one y read a group's taps on the 4 x 4 windows: a plain
// load (a shift plan); two loads, at the window and one column left of it,
// and a blend, where each lane reads either its own column or the one
// before, as along a row scaled by less than one, where two neighbouring
// columns now and then share a start (a permute plan whose d[l] is l or
// l - 1 in every lane, and whose window leaves a column on its left); or a
// load and a lane permute (any other permute plan).  On Zen 2 a loop of
// permuted groups ran at 12.4 cycles a pixel against 8.7 for shifted ones;
// blended, 11.8 (an and/andnot/or in place of the blend: 12.5), and the
// rows at one y 1-3 % faster in all.
enum : int { kReadShift = 0, kReadBlend = 1, kReadPermute = 2 };

// Whether a permute plan reads its taps with kReadBlend: d[l] is l or l - 1
// in every lane (lane 0 always l), and the window starts at column 3 or
// later, so that the load one column to its left stays inside the row.
static inline bool blend_plan(const column_plan_avx2 &p)
{
    bool ok = p.lo >= 3;
    for (int l = 0; l < 4; ++l) {
        const int d = p.idx[2 * l] / 2;
        ok = ok && (d == l || d == l - 1);
    }
    return ok;
}

// The four pixels of one tap of a group on the 4 x 4 windows of the rows at
// one y, lane l's at at[l] (kReadShift), or at at[l - 1] where sel marks the
// lane off its own column (kReadBlend), or at the lane permute sel of the
// four at at (kReadPermute).
template <int Read>
static inline QUINTAP_AVX2_INLINE __m256d uniform_pixels4_avx2(const double *at, __m256i sel)
{
    __m256d p = _mm256_loadu_pd(at);
    if (Read == kReadBlend) {
        p = _mm256_blendv_pd(_mm256_loadu_pd(at - 1), p, _mm256_castsi256_pd(sel));
    } else if (Read == kReadPermute) {
        p = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(p), sel));
    }
    return p;
}

// Window row J's weights of a row at one y (wy_row layout, broadcast): P,
// +0.0 on the outer rows 0 and 3, and Q*(-0.5).
template <int J>
static inline QUINTAP_AVX2_INLINE void row_weights4_avx2(const double *wy, __m256d *Py, __m256d *Qyh)
{
    *Qyh = _mm256_load_pd(wy + 40 + 4 * J);
    *Py = J == 0 || J == 3 ? _mm256_setzero_pd() : _mm256_load_pd(wy + 4 * J);
}

// Column tap K's weights of a group (column_weights4_at layout): P, +0.0 on
// the outer columns 0 and 3 (whose P the table leaves out), and Q*(-0.5).
// The shear's sums (shear_row4_avx2) read the same two loads in their own
// order: through this function GCC allocates that loop's registers
// differently, with other spills.
template <int K>
static inline QUINTAP_AVX2_INLINE void column_weights4_avx2(const double *w, __m256d *Px, __m256d *Qxh)
{
    *Px = K == 0 || K == 3 ? _mm256_setzero_pd() : _mm256_loadu_pd(w + column4_p(K));
    *Qxh = _mm256_loadu_pd(w + column4_qh(K));
}

// The 4 x 4 windows of a row sampled at one y: window row J of G groups of
// four columns (pix[g]: the group's first tap of window row 0, sel[g] its
// permute or, for kReadBlend, the lanes that read their own column, wx[g]
// its column_weights4_at weights), added to their sums: the taps in
// the 4 x 4 order.  The row's weights are the same for every
// pixel: P of window rows 1 and 2 at wy + 4J and Q*(-0.5) of all four at
// wy + 40 + 4J (wy_row layout, broadcast), two registers for the whole
// window row.  The column weights are operands of their multiplies, read
// from the table, so that the registers hold little more than the G sums
// and the row's weights, whatever the number of groups run side by side
// (each sum is one chain of 16 dependent additions), where holding each
// group's column weights left room for two, and the blend's second load
// its registers.
template <int G, int Read, int J, int K>
static inline QUINTAP_AVX2_INLINE void uniform_tap4_avx2(const double *const *pix, const __m256i *sel,
                                                         const double *const *wx, int64_t nx_in, __m256d Py,
                                                         __m256d Qyh, __m256d *sum)
{
    constexpr bool outer_row = J == 0 || J == 3;
    constexpr bool outer_col = K == 0 || K == 3;
    for (int g = 0; g < G; ++g) {
        const double *w = wx[g];
        const double *at = pix[g] + J * nx_in + K;
        const __m256d p = uniform_pixels4_avx2<Read>(at, sel[g]);
        __m256d Px, Qxh;
        column_weights4_avx2<K>(w, &Px, &Qxh);
        const __m256d t = half_weight_avx2<outer_row, outer_col>(Py, Qyh, Px, Qxh);
        sum[g] = _mm256_add_pd(sum[g], _mm256_mul_pd(t, p));
    }
    // Ties the sums of one tap together (see fast_tap_avx2).
    for (int g = 0; g + 1 < G; g += 2) {
        QUINTAP_PIN_VEC2(sum[g], sum[g + 1]);
    }
}

template <int G, int Read, int J>
static inline QUINTAP_AVX2_INLINE void uniform_row4_avx2(const double *const *pix, const __m256i *sel,
                                                         const double *const *wx, int64_t nx_in, const double *wy,
                                                         __m256d *sum)
{
    __m256d Py, Qyh;
    row_weights4_avx2<J>(wy, &Py, &Qyh);
    uniform_tap4_avx2<G, Read, J, 0>(pix, sel, wx, nx_in, Py, Qyh, sum);
    uniform_tap4_avx2<G, Read, J, 1>(pix, sel, wx, nx_in, Py, Qyh, sum);
    uniform_tap4_avx2<G, Read, J, 2>(pix, sel, wx, nx_in, Py, Qyh, sum);
    uniform_tap4_avx2<G, Read, J, 3>(pix, sel, wx, nx_in, Py, Qyh, sum);
}

// How G of the groups groups[0 .. count-1] from i on read their taps on the
// 4 x 4 windows: p[h] the first tap of window row 0 (pix: the row's first
// window row), sel[h] the permute or, for kReadBlend, the lanes that read
// their own column, wx[h] the column weights.
template <int G, int Read>
static inline QUINTAP_AVX2_INLINE void uniform_reads4_avx2(const double *pix, const double *wx4,
                                                           const column_plan_avx2 *plans, const int32_t *groups,
                                                           int32_t i, const double **p, __m256i *sel,
                                                           const double **wx)
{
    for (int h = 0; h < G; ++h) {
        const int64_t g = groups[i + h];
        p[h] = pix + plans[g].lo - 2;
        sel[h] = _mm256_loadu_si256((const __m256i *)plans[g].idx);
        if (Read == kReadBlend) {
            // Lane l reads its own column where its permute pair is
            // (2l, 2l + 1).
            sel[h] = _mm256_cmpeq_epi64(sel[h], _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        }
        wx[h] = column_weights4_at(wx4, 4 * g);
    }
}

// G of the groups groups[0 .. count-1] from i on, summed and stored (see
// uniform_groups4_avx2).
template <int G, int Read>
static inline QUINTAP_AVX2_INLINE void uniform_step4_avx2(const double *pix, const double *wx4,
                                                          const column_plan_avx2 *plans, const int32_t *groups,
                                                          int32_t i, int64_t nx_in, const double *wy, double *orow)
{
    const double *p[G];
    __m256i sel[G];
    const double *wx[G];
    uniform_reads4_avx2<G, Read>(pix, wx4, plans, groups, i, p, sel, wx);
    __m256d sum[G];
    for (int h = 0; h < G; ++h) {
        sum[h] = _mm256_setzero_pd();
    }
    uniform_row4_avx2<G, Read, 0>(p, sel, wx, nx_in, wy, sum);
    uniform_row4_avx2<G, Read, 1>(p, sel, wx, nx_in, wy, sum);
    uniform_row4_avx2<G, Read, 2>(p, sel, wx, nx_in, wy, sum);
    uniform_row4_avx2<G, Read, 3>(p, sel, wx, nx_in, wy, sum);
    for (int h = 0; h < G; ++h) {
        _mm256_storeu_pd(orow + 4 * groups[i + h], canonical_nan_avx2(sum[h]));
    }
}

// The groups groups[0 .. count-1] (whole groups of four columns, all read
// one way) of a row at one y on the 4 x 4 windows, three at a time (the
// last one or two on their own; two or four at a time measured 2-3 %
// slower, six 17 %): pix is the row's first window row, wx4 the
// 4 x 4 column weights, plans their plans, wy the row's weights (wy_row
// layout, from its first window row), orow the output row.  The groups of
// each kind are run apart, in lists formed once per block of columns,
// because a branch per step on the kind, which varies from group to group
// along a scaled row, mispredicts, and permuting every group costs a
// quarter of the sums.  A function of its own, so that its registers are
// allocated for this loop alone.
template <int Read>
static inline QUINTAP_AVX2 __attribute__((noinline)) void
uniform_groups4_avx2(const double *pix, const double *wx4, const column_plan_avx2 *plans, const int32_t *groups,
                     int32_t count, int64_t nx_in, const double *wy, double *orow, const double *next_x,
                     const double *next_y, const double *below)
{
    int32_t i = 0;
    for (; i + 3 <= count; i += 3) {
        if (next_y != nullptr) {
            _mm_prefetch((const char *)(next_y + 4 * groups[i]), _MM_HINT_T0);
            _mm_prefetch((const char *)(next_x + 4 * groups[i]), _MM_HINT_T0);
            _mm_prefetch((const char *)(next_y + 4 * groups[i + 2]), _MM_HINT_T0);
            _mm_prefetch((const char *)(next_x + 4 * groups[i + 2]), _MM_HINT_T0);
        }
        if (below != nullptr) {
            _mm_prefetch((const char *)(below + plans[groups[i]].lo - 2), _MM_HINT_T0);
            _mm_prefetch((const char *)(below + plans[groups[i + 2]].lo + 5), _MM_HINT_T0);
        }
        uniform_step4_avx2<3, Read>(pix, wx4, plans, groups, i, nx_in, wy, orow);
    }
    if (count - i == 2) {
        uniform_step4_avx2<2, Read>(pix, wx4, plans, groups, i, nx_in, wy, orow);
    } else if (count - i == 1) {
        uniform_step4_avx2<1, Read>(pix, wx4, plans, groups, i, nx_in, wy, orow);
    }
}

// Two rows at one y on the same column plans and weights (see
// uniform_groups4_avx2), summed side by side: each column weight read from
// the table feeds the multiplies of both rows, a third fewer loads than two
// rows apart.  Each row keeps its own row weights, window rows and sums, and
// each pixel's sum its own operations in uniform_tap4_avx2's order.
template <int G, int Read, int J, int K>
static inline QUINTAP_AVX2_INLINE void uniform_tap4_pair_avx2(const double *const *pix, const __m256i *sel,
                                                              const double *const *wx, int64_t nx_in,
                                                              int64_t to_b, __m256d PyA, __m256d QyhA,
                                                              __m256d PyB, __m256d QyhB, __m256d *sumA,
                                                              __m256d *sumB)
{
    constexpr bool outer_row = J == 0 || J == 3;
    constexpr bool outer_col = K == 0 || K == 3;
    for (int g = 0; g < G; ++g) {
        const double *w = wx[g];
        const double *at = pix[g] + J * nx_in + K;
        __m256d Px, Qxh;
        column_weights4_avx2<K>(w, &Px, &Qxh);
        const __m256d p = uniform_pixels4_avx2<Read>(at, sel[g]);
        const __m256d q = uniform_pixels4_avx2<Read>(at + to_b, sel[g]);
        const __m256d tA = half_weight_avx2<outer_row, outer_col>(PyA, QyhA, Px, Qxh);
        const __m256d tB = half_weight_avx2<outer_row, outer_col>(PyB, QyhB, Px, Qxh);
        sumA[g] = _mm256_add_pd(sumA[g], _mm256_mul_pd(tA, p));
        sumB[g] = _mm256_add_pd(sumB[g], _mm256_mul_pd(tB, q));
    }
    for (int g = 0; g < G; ++g) {
        QUINTAP_PIN_VEC2(sumA[g], sumB[g]);
    }
}

template <int G, int Read, int J>
static inline QUINTAP_AVX2_INLINE void uniform_row4_pair_avx2(const double *const *pix, const __m256i *sel,
                                                              const double *const *wx, int64_t nx_in,
                                                              int64_t to_b, const double *wyA, const double *wyB,
                                                              __m256d *sumA, __m256d *sumB)
{
    __m256d PyA, QyhA, PyB, QyhB;
    row_weights4_avx2<J>(wyA, &PyA, &QyhA);
    row_weights4_avx2<J>(wyB, &PyB, &QyhB);
    uniform_tap4_pair_avx2<G, Read, J, 0>(pix, sel, wx, nx_in, to_b, PyA, QyhA, PyB, QyhB, sumA, sumB);
    uniform_tap4_pair_avx2<G, Read, J, 1>(pix, sel, wx, nx_in, to_b, PyA, QyhA, PyB, QyhB, sumA, sumB);
    uniform_tap4_pair_avx2<G, Read, J, 2>(pix, sel, wx, nx_in, to_b, PyA, QyhA, PyB, QyhB, sumA, sumB);
    uniform_tap4_pair_avx2<G, Read, J, 3>(pix, sel, wx, nx_in, to_b, PyA, QyhA, PyB, QyhB, sumA, sumB);
}

// The pair of rows whose window rows lie one input row apart (row B's first
// is row A's second, as where y grows by about a row per row): input rows R
// = 0 .. 4 of the two windows, each pixel and column weight read once for
// window row R of row A and R - 1 of row B.  Each sum still runs over its
// window rows in order and its columns within each.
template <int G, int Read, int R, int K>
static inline QUINTAP_AVX2_INLINE void uniform_tap4_below_avx2(const double *const *pix, const __m256i *sel,
                                                               const double *const *wx, int64_t nx_in,
                                                               __m256d PyA, __m256d QyhA, __m256d PyB,
                                                               __m256d QyhB, __m256d *sumA, __m256d *sumB)
{
    constexpr bool has_a = R < 4, has_b = R >= 1;
    constexpr bool outer_a = R == 0 || R == 3, outer_b = R == 1 || R == 4;
    constexpr bool outer_col = K == 0 || K == 3;
    for (int g = 0; g < G; ++g) {
        const double *w = wx[g];
        const double *at = pix[g] + R * nx_in + K;
        __m256d Px, Qxh;
        column_weights4_avx2<K>(w, &Px, &Qxh);
        const __m256d p = uniform_pixels4_avx2<Read>(at, sel[g]);
        if constexpr (has_a) {
            sumA[g] = _mm256_add_pd(sumA[g], _mm256_mul_pd(half_weight_avx2<outer_a, outer_col>(PyA, QyhA, Px, Qxh), p));
        }
        if constexpr (has_b) {
            sumB[g] = _mm256_add_pd(sumB[g], _mm256_mul_pd(half_weight_avx2<outer_b, outer_col>(PyB, QyhB, Px, Qxh), p));
        }
    }
    for (int g = 0; g < G; ++g) {
        QUINTAP_PIN_VEC2(sumA[g], sumB[g]);
    }
}

template <int G, int Read, int R>
static inline QUINTAP_AVX2_INLINE void uniform_row4_below_avx2(const double *const *pix, const __m256i *sel,
                                                               const double *const *wx, int64_t nx_in,
                                                               const double *wyA, const double *wyB, __m256d *sumA,
                                                               __m256d *sumB)
{
    constexpr int JA = R < 4 ? R : 3, JB = R >= 1 ? R - 1 : 0;
    __m256d PyA, QyhA, PyB, QyhB;
    row_weights4_avx2<JA>(wyA, &PyA, &QyhA);
    row_weights4_avx2<JB>(wyB, &PyB, &QyhB);
    uniform_tap4_below_avx2<G, Read, R, 0>(pix, sel, wx, nx_in, PyA, QyhA, PyB, QyhB, sumA, sumB);
    uniform_tap4_below_avx2<G, Read, R, 1>(pix, sel, wx, nx_in, PyA, QyhA, PyB, QyhB, sumA, sumB);
    uniform_tap4_below_avx2<G, Read, R, 2>(pix, sel, wx, nx_in, PyA, QyhA, PyB, QyhB, sumA, sumB);
    uniform_tap4_below_avx2<G, Read, R, 3>(pix, sel, wx, nx_in, PyA, QyhA, PyB, QyhB, sumA, sumB);
}

// G of the groups from i on, for both rows: pix and wyA are row A's first
// window row and row weights, row B's window rows lie to_b doubles further
// on, its weights at wyB.
template <int G, int Read, bool Below>
static inline QUINTAP_AVX2_INLINE void uniform_step4_pair_avx2(const double *pix, int64_t to_b, const double *wx4,
                                                               const column_plan_avx2 *plans, const int32_t *groups,
                                                               int32_t i, int64_t nx_in, const double *wyA,
                                                               const double *wyB, double *orowA, double *orowB)
{
    const double *p[G];
    __m256i sel[G];
    const double *wx[G];
    uniform_reads4_avx2<G, Read>(pix, wx4, plans, groups, i, p, sel, wx);
    __m256d sumA[G], sumB[G];
    for (int h = 0; h < G; ++h) {
        sumA[h] = _mm256_setzero_pd();
        sumB[h] = _mm256_setzero_pd();
    }
    if (Below) {
        uniform_row4_below_avx2<G, Read, 0>(p, sel, wx, nx_in, wyA, wyB, sumA, sumB);
        uniform_row4_below_avx2<G, Read, 1>(p, sel, wx, nx_in, wyA, wyB, sumA, sumB);
        uniform_row4_below_avx2<G, Read, 2>(p, sel, wx, nx_in, wyA, wyB, sumA, sumB);
        uniform_row4_below_avx2<G, Read, 3>(p, sel, wx, nx_in, wyA, wyB, sumA, sumB);
        uniform_row4_below_avx2<G, Read, 4>(p, sel, wx, nx_in, wyA, wyB, sumA, sumB);
    } else {
        uniform_row4_pair_avx2<G, Read, 0>(p, sel, wx, nx_in, to_b, wyA, wyB, sumA, sumB);
        uniform_row4_pair_avx2<G, Read, 1>(p, sel, wx, nx_in, to_b, wyA, wyB, sumA, sumB);
        uniform_row4_pair_avx2<G, Read, 2>(p, sel, wx, nx_in, to_b, wyA, wyB, sumA, sumB);
        uniform_row4_pair_avx2<G, Read, 3>(p, sel, wx, nx_in, to_b, wyA, wyB, sumA, sumB);
    }
    for (int h = 0; h < G; ++h) {
        _mm256_storeu_pd(orowA + 4 * groups[i + h], canonical_nan_avx2(sumA[h]));
        _mm256_storeu_pd(orowB + 4 * groups[i + h], canonical_nan_avx2(sumB[h]));
    }
}

// uniform_groups4_avx2 for two rows (see uniform_step4_pair_avx2); next_y
// and next_x are the positions of the row after row B, whose next row lies
// step doubles on, and below the input row below row B's windows.
template <int Read, bool Below>
static inline QUINTAP_AVX2 __attribute__((noinline)) void
uniform_groups4_pair_avx2(const double *pix, int64_t to_b, const double *wx4, const column_plan_avx2 *plans,
                          const int32_t *groups, int32_t count, int64_t nx_in, const double *wyA, const double *wyB,
                          double *orowA, double *orowB, const double *next_x, const double *next_y, int64_t step,
                          const double *below)
{
    // Two groups a step (four sums in flight): one measured the same, three
    // 8 % slower.
    constexpr int kPairGroups = 2;
    int32_t i = 0;
    for (; i + kPairGroups <= count; i += kPairGroups) {
        if (next_y != nullptr) {
            _mm_prefetch((const char *)(next_y + 4 * groups[i]), _MM_HINT_T0);
            _mm_prefetch((const char *)(next_x + 4 * groups[i]), _MM_HINT_T0);
            _mm_prefetch((const char *)(next_y + step + 4 * groups[i]), _MM_HINT_T0);
            _mm_prefetch((const char *)(next_x + step + 4 * groups[i]), _MM_HINT_T0);
        }
        if (below != nullptr) {
            _mm_prefetch((const char *)(below + plans[groups[i]].lo - 2), _MM_HINT_T0);
            _mm_prefetch((const char *)(below + plans[groups[i + kPairGroups - 1]].lo + 5), _MM_HINT_T0);
        }
        uniform_step4_pair_avx2<kPairGroups, Read, Below>(pix, to_b, wx4, plans, groups, i, nx_in, wyA, wyB, orowA, orowB);
    }
    for (; i < count; ++i) {
        uniform_step4_pair_avx2<1, Read, Below>(pix, to_b, wx4, plans, groups, i, nx_in, wyA, wyB, orowA, orowB);
    }
}

template <int G, bool TwoRows, bool Permute>
static inline QUINTAP_AVX2 void pixel_sums_fast_rows_avx2(const tap_group_avx2 *grp, int64_t nx_in, int nj,
                                                          __m256d *sums)
{
    if (nj == 5) {
        pixel_sums_fast_avx2<G, TwoRows, Permute, true>(grp, nx_in, 5, sums);
    } else {
        pixel_sums_fast_avx2<G, TwoRows, Permute, false>(grp, nx_in, nj, sums);
    }
}

// The sums of G groups over row taps 0 .. nj-1 of five.
template <int G>
static inline QUINTAP_AVX2 void pixel_sums_fast_any_avx2(const tap_group_avx2 *grp, int64_t nx_in, int nj,
                                                         bool two_rows, bool permute, __m256d *sums)
{
    if (two_rows) {
        if (permute) {
            pixel_sums_fast_rows_avx2<G, true, true>(grp, nx_in, nj, sums);
        } else {
            pixel_sums_fast_rows_avx2<G, true, false>(grp, nx_in, nj, sums);
        }
    } else if (permute) {
        pixel_sums_fast_rows_avx2<G, false, true>(grp, nx_in, nj, sums);
    } else {
        pixel_sums_fast_rows_avx2<G, false, false>(grp, nx_in, nj, sums);
    }
}

// What the resampling of one output row needs besides the row's positions:
// the input, the column-weight table of the row's columns (column_weights_at
// layout, whole groups of eight), their plans (one per four columns), and
// their base indices (padded like the table), and the first output row's
// column positions: libquintapthread takes each pixel's column base from its
// own x, which gives the table's base where x has the first row's bits.
struct cubic_row_ctx_avx2 {
    const double *image_in;
    int64_t nx_in, ny_in;
    const double *weights;
    const column_plan_avx2 *plans;
    const int64_t *base;
    const double *x_first;
    // Distance from this row's positions to the next row's, which are
    // prefetched while this row is summed (0: no next row).
    int64_t next_row;
    // The 4 x 4 windows' column weights and plans (libquintap only, else
    // null), formed when first needed.
    struct four_tap_block *four;
    // Where the rows at one y collect their sums before they are streamed
    // to the output (a block's width of doubles each, stage2 for the second
    // of two rows summed together; null: stored in place).
    double *stage, *stage2;
};

// The 4 x 4 windows of an input without Inf or NaN: pixels of rows with a y
// per pixel leave out their row and column taps of weight zero (see
// cubic_pair_fast_avx2).  Only the input rows that a row of the output reads
// are tested for Inf and NaN, when first needed: rows ok_lo .. ok_hi - 1 are
// known to hold none (each caller, each libquintapthread worker, tests its
// own, so nothing is shared between threads), and rows bad_below < ok_lo and
// bad_above >= ok_hi are the nearest rows on either side known to hold one.
// Only the output rows that read a known bad row take the full sums (the
// same bits either way); the known run restarts past a bad row once the
// rows read lie beyond it.  The column weights and plans of a block of
// columns are formed once per block, when first needed, with the block's
// groups of four columns listed by plan the way the rows at one y read them:
// the whole groups planned as a shift, then those read with a blend, then the
// other permutes, then the others (a group read lane by lane, a partial last
// one).
struct four_tap_block {
    int64_t ok_lo, ok_hi; // input rows known to hold neither (none at first)
    int64_t bad_below;    // a row below ok_lo holding Inf or NaN (kNoBadBelow: none known)
    int64_t bad_above;    // a row at or above ok_hi holding one (kNoBadAbove: none known)
    int64_t col_lo, col_hi; // in the input columns the block reads (col_hi 0: not known yet)
    bool filled;          // weights and plans hold the current block's
    const double *x;      // the current block's first-row column positions
    int64_t n;            // and their number
    double *weights;      // column_weights4_at layout
    int64_t *start;       // base index + 1 where the first tap is left out
    column_plan_avx2 *plans;
    int32_t *order;       // the groups by kind, one entry per four columns
    int32_t n_shift, n_blend, n_permute, n_other;
};

// No input row known to hold Inf or NaN on that side of the known run (the
// rows tested are clamped to 0 .. ny_in - 1, so neither is ever one).
constexpr int64_t kNoBadBelow = -1;
constexpr int64_t kNoBadAbove = INT64_MAX;

// The arrays of a four_tap_block for blocks of up to Cols columns, on the
// caller's stack (24 KiB for kColumnBlock).
template <int64_t Cols>
struct four_tap_storage_of {
    alignas(64) double weights[Cols / 8 * kGroupDoubles4];
    alignas(64) int64_t start[Cols];
    column_plan_avx2 plans[Cols / 4];
    int32_t order[Cols / 4];
};

using four_tap_storage = four_tap_storage_of<kColumnBlock>;

template <int64_t Cols>
static inline four_tap_block four_tap_block_of(four_tap_storage_of<Cols> *fs)
{
    return four_tap_block{0, 0, kNoBadBelow, kNoBadAbove, 0, 0, false, nullptr, 0, fs->weights, fs->start, fs->plans, fs->order, 0, 0, 0, 0};
}

// A new block of n columns whose first-row positions are x[0 .. n-1].
// A block reads its own input columns, so what is known of the input rows
// starts afresh: each block tests the part of each row that it reads, just
// before its sums read it (a test of whole rows read each row from memory
// twice once the rows of a band outgrow the caches: for the test, and
// again for the sums of the later blocks).
static inline void four_tap_block_start(four_tap_block *four, const double *x, int64_t n)
{
    four->ok_lo = four->ok_hi = 0;
    four->bad_below = kNoBadBelow;
    four->bad_above = kNoBadAbove;
    four->col_lo = four->col_hi = 0;
    four->filled = false;
    four->x = x;
    four->n = n;
}

// Whether columns c0 .. c1 - 1 of input rows lo .. hi - 1 hold no Inf or
// NaN.
static inline QUINTAP_AVX2 bool input_part_finite(const double *image_in, int64_t nx_in, int64_t lo, int64_t hi,
                                                  int64_t c0, int64_t c1)
{
    if (c0 == 0 && c1 == nx_in) {
        return all_finite_avx2(image_in + lo * nx_in, (hi - lo) * nx_in);
    }
    for (int64_t r = lo; r < hi; ++r) {
        if (!all_finite_avx2(image_in + r * nx_in + c0, c1 - c0)) {
            return false;
        }
    }
    return true;
}

// The highest of input rows lo .. hi - 1 whose columns c0 .. c1 - 1 hold
// Inf or NaN (lo - 1: none), and the lowest (hi: none).
static inline QUINTAP_AVX2 int64_t highest_bad_row(const double *image_in, int64_t nx_in, int64_t lo, int64_t hi,
                                                   int64_t c0, int64_t c1)
{
    int64_t r = hi - 1;
    while (r >= lo && input_part_finite(image_in, nx_in, r, r + 1, c0, c1)) {
        --r;
    }
    return r;
}

static inline QUINTAP_AVX2 int64_t lowest_bad_row(const double *image_in, int64_t nx_in, int64_t lo, int64_t hi,
                                                  int64_t c0, int64_t c1)
{
    int64_t r = lo;
    while (r < hi && input_part_finite(image_in, nx_in, r, r + 1, c0, c1)) {
        ++r;
    }
    return r;
}

// Whether input rows lo .. hi - 1 (clamped to the image) hold no Inf or
// NaN in the block's columns, testing those not known yet.  The rows known
// finite stay one run between the nearest known bad rows, grown to cover
// each new range (with any rows between), so that no row is tested twice
// while the output rows read the input in increasing or in decreasing y
// (rows read in jumps across a bad row may be tested again: the run keeps
// only one side of it).  A range that fails is tested again row by row
// from the run's side, to find the nearest bad row: the rows up to it join
// the run, and it becomes the run's bound on that side.  A range reaching
// past a known bad row restarts the run beyond it.
static inline QUINTAP_AVX2 bool input_rows_finite(four_tap_block *four, const double *image_in, int64_t nx_in,
                                                  int64_t ny_in, int64_t lo, int64_t hi)
{
    lo = lo < 0 ? 0 : lo;
    hi = hi > ny_in ? ny_in : hi;
    if (lo >= hi) {
        return true;
    }
    const int64_t c0 = four->col_lo, c1 = four->col_hi;
    // Each turn answers or finds a bad row: one inside lo .. hi - 1 answers
    // on the next turn, one between the run and the range restarts the run
    // on the range's side, where the next bad row found lies inside.  Three
    // turns at most, then; past them the full sums (exact either way).
    for (int turn = 0; turn < 4; ++turn) {
        if ((four->bad_below >= lo && four->bad_below < hi) || (four->bad_above >= lo && four->bad_above < hi)) {
            return false;
        }
        if (lo >= four->ok_lo && hi <= four->ok_hi) {
            return true;
        }
        // The range lies wholly beyond a known bad row (it holds none): the
        // run restarts on the range's side of that row, and what was known on
        // the other side is let go.
        if (hi <= four->bad_below) {
            four->bad_above = four->bad_below;
            four->bad_below = kNoBadBelow;
            four->ok_lo = four->ok_hi = hi;
        } else if (lo > four->bad_above) {
            four->bad_below = four->bad_above;
            four->bad_above = kNoBadAbove;
            four->ok_lo = four->ok_hi = lo;
        } else if (four->ok_lo == four->ok_hi) {
            four->ok_lo = four->ok_hi = lo;  // nothing known between the bad rows yet
        }
        // Now bad_below < lo and hi <= bad_above: the run grows within them.
        if (lo < four->ok_lo) {
            if (!input_part_finite(image_in, nx_in, lo, four->ok_lo, c0, c1)) {
                const int64_t r = highest_bad_row(image_in, nx_in, lo, four->ok_lo, c0, c1);
                four->bad_below = r;
                four->ok_lo = r + 1;
                continue;
            }
            four->ok_lo = lo;
        }
        if (hi > four->ok_hi) {
            if (!input_part_finite(image_in, nx_in, four->ok_hi, hi, c0, c1)) {
                const int64_t r = lowest_bad_row(image_in, nx_in, four->ok_hi, hi, c0, c1);
                four->bad_above = r;
                four->ok_hi = r;
                continue;
            }
            four->ok_hi = hi;
        }
        return true;
    }
    return false;
}

// Whether the 4 x 4 windows can be summed on a row that reads input rows
// lo .. hi - 1 at the most, forming what they need if so.
static inline QUINTAP_AVX2 bool four_taps_ready(const cubic_row_ctx_avx2 *ctx, int64_t lo, int64_t hi)
{
    four_tap_block *four = ctx->four;
    if (four != nullptr && four->col_hi == 0) {
        // The columns of the block's five-tap windows: base - 2 .. base + 2
        // about the first row's bases (every tap that the sums of the
        // plain loop read, those of weight zero too).
        int64_t b_lo = ctx->base[0], b_hi = ctx->base[0];
        for (int64_t c = 1; c < four->n; ++c) {
            b_lo = ctx->base[c] < b_lo ? ctx->base[c] : b_lo;
            b_hi = ctx->base[c] > b_hi ? ctx->base[c] : b_hi;
        }
        four->col_lo = b_lo - 2 < 0 ? 0 : b_lo - 2;
        four->col_hi = b_hi + 3 > ctx->nx_in ? ctx->nx_in : b_hi + 3;
        if (four->col_hi <= four->col_lo) {
            four->col_lo = 0;  // no column inside: the whole rows
            four->col_hi = ctx->nx_in;
        }
    }
    if (four == nullptr || !input_rows_finite(four, ctx->image_in, ctx->nx_in, ctx->ny_in, lo, hi)) {
        return false;
    }
    if (!four->filled) {
        const int64_t padded = (four->n + 15) / 16 * 16;
        for (int64_t c = 0; c < padded; ++c) {
            const double x = c < four->n ? four->x[c] : 0.0;
            const bool neg = round_half_away(x) - x < 0.0;
            store_column_weights4(four->weights, c, column_weights_at(ctx->weights, c), neg);
            four->start[c] = ctx->base[c] + (neg ? 1 : 0);
        }
        column_plans_fill_at_avx2(four->plans, ctx->base, four->start, four->n, ctx->nx_in, 4);
        // Each whole group's way of reading (kReadShift, kReadBlend,
        // kReadPermute), 3 for the others; the lists in that order.
        const int32_t groups = (int32_t)((four->n + 3) / 4);
        int32_t k = 0, counts[4] = {0, 0, 0, 0};
        for (int read = kReadShift; read <= 3; ++read) {
            for (int32_t g = 0; g < groups; ++g) {
                const column_plan_avx2 &pl = four->plans[g];
                int of = 3;
                if (4 * (int64_t)g + 4 <= four->n && pl.kind != kColsLanes) {
                    of = pl.kind == kColsShift ? kReadShift : blend_plan(pl) ? kReadBlend : kReadPermute;
                }
                if (of == read) {
                    four->order[k++] = g;
                    ++counts[read];
                }
            }
        }
        four->n_shift = counts[kReadShift];
        four->n_blend = counts[kReadBlend];
        four->n_permute = counts[kReadPermute];
        four->n_other = counts[3];
        four->filled = true;
    }
    return true;
}

// Asks for the cache line of the next row's positions at column c: the
// positions are streamed once, and the row scan would otherwise wait for
// each line from memory.
static inline QUINTAP_AVX2 void prefetch_next_positions(const cubic_row_ctx_avx2 *ctx, const double *xrow,
                                                        const double *yrow, int64_t c)
{
    if (ctx->next_row != 0) {
        _mm_prefetch((const char *)(yrow + ctx->next_row + c), _MM_HINT_T0);
        _mm_prefetch((const char *)(xrow + ctx->next_row + c), _MM_HINT_T0);
    }
}

// Two whole groups of four pixels, columns c .. c+7 of a row with a y per
// pixel, in the common case: every pixel live, both column plans fast, every
// row position's window inside the image and each group's rows within one
// of each other.  Sums and stores them and returns true; returns false,
// having written nothing, when any of that fails.  The same sums as the
// general loop below, with its bookkeeping left out.  The five-tap sums,
// for inputs where the 4 x 4 windows are not taken (see shear_pairs4_avx2).
//
// cols_ok: every pixel of the row is known to pass the column range test
// (libquintap) or to have the first row's x (libquintapthread).
template <bool Written>
static inline QUINTAP_AVX2 bool cubic_pair_fast_avx2(const cubic_row_ctx_avx2 *ctx, const double *xrow,
                                                     const double *yrow, double *orow, int64_t c, bool cols_ok)
{
    const column_plan_avx2 *plan = &ctx->plans[c / 4];
    if (plan[0].kind == kColsLanes || plan[1].kind == kColsLanes) {
        return false;
    }
    const int64_t nx_in = ctx->nx_in;
    const __m256d yv[2] = {_mm256_loadu_pd(yrow + c), _mm256_loadu_pd(yrow + c + 4)};
    if (Written && !cols_ok) {
        // The column range test: here every pixel must pass it.  Its row
        // range test follows from the window test below: a rounded y in
        // [2, ny_in - 3] is that of a y in [1.5, ny_in - 2.5].
        const __m256d zero = _mm256_setzero_pd();
        const __m256d nx_in_d = _mm256_set1_pd((double)nx_in);
        const __m256d x0 = _mm256_loadu_pd(xrow + c), x1 = _mm256_loadu_pd(xrow + c + 4);
        const __m256d skip =
            _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(x0, zero, _CMP_LT_OQ), _mm256_cmp_pd(x0, nx_in_d, _CMP_GE_OQ)),
                         _mm256_or_pd(_mm256_cmp_pd(x1, zero, _CMP_LT_OQ), _mm256_cmp_pd(x1, nx_in_d, _CMP_GE_OQ)));
        if (!_mm256_testz_pd(skip, skip)) {
            return false;
        }
    }
    alignas(32) double wy[2][60];
    tap_group_avx2 grp[2];
    bool two = false;
    const __m256d row_lo = _mm256_set1_pd(2.0), row_hi = _mm256_set1_pd((double)(ctx->ny_in - 3));
    for (int g = 0; g < 2; ++g) {
        const __m256d ry = round_half_away_avx2(yv[g]);
        const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(ry, row_lo, _CMP_GE_OQ), _mm256_cmp_pd(ry, row_hi, _CMP_LE_OQ));
        if (_mm256_movemask_pd(ok) != 0xF) {
            return false;
        }
        __m256d Py[5], Qy[5];
        axis_weights_at_avx2(yv[g], ry, Py, Qy);
        for (int j = 0; j < 5; ++j) {
            _mm256_store_pd(wy[g] + 4 * j, Py[j]);
            _mm256_store_pd(wy[g] + 20 + 4 * j, Qy[j]);
            _mm256_store_pd(wy[g] + 40 + 4 * j, _mm256_mul_pd(Qy[j], _mm256_set1_pd(-0.5)));
        }
        double lo, hi;
        min_max_pd_avx2(ry, &lo, &hi);
        if (hi - lo > 1.0) {
            return false;
        }
        const int64_t cg = c + 4 * g;
        grp[g].wy = wy[g];
        grp[g].wx = column_weights_at(ctx->weights, cg).p;
        grp[g].pix = ctx->image_in + ((int64_t)lo - 2) * nx_in + plan[g].lo - 2;
        grp[g].idx = _mm256_loadu_si256((const __m256i *)plan[g].idx);
        grp[g].upper = _mm256_cmp_pd(ry, _mm256_set1_pd(lo + 1.0), _CMP_EQ_OQ);
        // A group on one row reads its own row again, never the one below
        // the last (which may lie past the image).
        grp[g].below = hi != lo ? nx_in : 0;
        two = two || hi != lo;
        // Asks for input row hi + 3, just below a five-row window, where the
        // next output row's window of these columns mostly reaches when y
        // grows by about one row per row: along a sheared row the windows
        // step to a new input row every few groups, a pattern the hardware
        // prefetchers do not follow, and the sums would otherwise wait for
        // that row from memory one output row later (+13 % on a shear).  The
        // pair's taps lie in columns plan[0].lo - 2 .. plan[1].lo + 5, at
        // most two cache lines: the first group asks for the first, the
        // second for the last.  A hint only: no value depends on it.
        const int64_t next = (int64_t)hi + 3 < ctx->ny_in ? (int64_t)hi + 3 : ctx->ny_in - 1;
        _mm_prefetch((const char *)(ctx->image_in + next * nx_in + plan[g].lo - 2 + 7 * g), _MM_HINT_T0);
    }
    __m256d sums[2];
    const bool permute = plan[0].kind == kColsPermute || plan[1].kind == kColsPermute;
    pixel_sums_fast_any_avx2<2>(grp, nx_in, 5, two, permute, sums);
    _mm256_storeu_pd(orow + c, canonical_nan_avx2(sums[0]));
    _mm256_storeu_pd(orow + c + 4, canonical_nan_avx2(sums[1]));
    return true;
}

// A group of four columns of a row with a y per pixel on the 4 x 4
// windows: lane l's window is input rows fl[l] - 1 .. fl[l] + 2 (see
// floor_window_weights_avx2), which start at the row of pix or, where upper is
// set, the next one (pix + below); its columns as in tap_group_avx2.
struct shear_group4_avx2 {
    const double *pix;
    const double *wx;  // column_weights4_at layout
    __m256i idx;
    __m256d upper;
    int64_t below;
    __m256d P1, P2, Qh[4];
};

// Window row J of two groups, added to their sums: the taps in
// the 4 x 4 order, with each group's row weights as values.
template <bool TwoRows, bool Permute, int J>
static inline QUINTAP_AVX2_INLINE void shear_row4_avx2(const shear_group4_avx2 *grp, int64_t nx_in, __m256d *sum)
{
    constexpr bool outer_row = J == 0 || J == 3;
    const double *wx[2];
    for (int g = 0; g < 2; ++g) {
        wx[g] = grp[g].wx;
        QUINTAP_OPAQUE_PTR(wx[g]);
    }
    for (int k = 0; k < 4; ++k) {
        for (int g = 0; g < 2; ++g) {
            const double *p = grp[g].pix + J * nx_in + k;
            __m256d pix = _mm256_loadu_pd(p);
            if (Permute) {
                pix = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(pix), grp[g].idx));
            }
            if (TwoRows) {
                __m256d below = _mm256_loadu_pd(p + grp[g].below);
                if (Permute) {
                    below = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(below), grp[g].idx));
                }
                pix = _mm256_blendv_pd(pix, below, grp[g].upper);
            }
            const __m256d Py = J == 1 ? grp[g].P1 : J == 2 ? grp[g].P2 : _mm256_setzero_pd();
            const __m256d Qyh = grp[g].Qh[J];
            const __m256d Qxh = _mm256_loadu_pd(wx[g] + column4_qh(k));
            __m256d w;
            if (k == 0 || k == 3) {
                w = half_weight_avx2<outer_row, true>(Py, Qyh, _mm256_setzero_pd(), Qxh);
            } else {
                w = half_weight_avx2<outer_row, false>(Py, Qyh, _mm256_loadu_pd(wx[g] + column4_p(k)), Qxh);
            }
            sum[g] = _mm256_add_pd(sum[g], _mm256_mul_pd(w, pix));
        }
        QUINTAP_PIN_VEC2(sum[0], sum[1]);
    }
}

template <bool TwoRows, bool Permute>
static inline QUINTAP_AVX2_INLINE void shear_sums4_avx2(const shear_group4_avx2 *grp, int64_t nx_in, __m256d *sum)
{
    sum[0] = _mm256_setzero_pd();
    sum[1] = _mm256_setzero_pd();
    // Each variant reads the pixels through pointers of its own: the first
    // row's loads are the same in all four, and hoisted above the choice
    // they would be spilled (-25 %).
    shear_group4_avx2 own[2] = {grp[0], grp[1]};
    QUINTAP_FRESH_PTR2(own[0].pix, own[1].pix);
    grp = own;
    shear_row4_avx2<TwoRows, Permute, 0>(grp, nx_in, sum);
    shear_row4_avx2<TwoRows, Permute, 1>(grp, nx_in, sum);
    shear_row4_avx2<TwoRows, Permute, 2>(grp, nx_in, sum);
    shear_row4_avx2<TwoRows, Permute, 3>(grp, nx_in, sum);
}

// Pairs of whole groups of a row with a y per pixel on the 4 x 4 windows,
// from column c on, for as long as each pair takes them: both column plans
// fast, every pixel passing the column range test (unless cols_ok, see
// cubic_pair_fast_avx2), every lane's window rows fl - 1 .. fl + 2 inside
// the image (1 <= fl <= ny_in - 3, which also passes the row range test;
// NaN fails) and each group's fl within one of each other.  Returns the
// column of the first pair not summed (a multiple of 8 past c, at most the
// last whole pair's end), having written every pair before it.  The input
// rows the row reads are known to hold no Inf or NaN.  A function of its
// own, so that its registers are allocated for this loop alone.
template <bool Written>
static inline QUINTAP_AVX2 __attribute__((noinline)) int64_t
shear_pairs4_avx2(const cubic_row_ctx_avx2 *ctx, const double *xrow, const double *yrow, double *orow, int64_t c,
                  int64_t n, bool cols_ok)
{
    const int64_t nx_in = ctx->nx_in, ny_in = ctx->ny_in;
    const column_plan_avx2 *plans = ctx->four->plans;
    const double *weights4 = ctx->four->weights;
    const __m256d row_lo = _mm256_set1_pd(1.0), row_hi = _mm256_set1_pd((double)(ny_in - 3));
    for (; n - c >= 8; c += 8) {
        const column_plan_avx2 *plan = &plans[c / 4];
        if (plan[0].kind == kColsLanes || plan[1].kind == kColsLanes) {
            return c;
        }
        if (Written && !cols_ok) {
            const __m256d zero = _mm256_setzero_pd();
            const __m256d nx_in_d = _mm256_set1_pd((double)nx_in);
            const __m256d x0 = _mm256_loadu_pd(xrow + c), x1 = _mm256_loadu_pd(xrow + c + 4);
            const __m256d skip = _mm256_or_pd(
                _mm256_or_pd(_mm256_cmp_pd(x0, zero, _CMP_LT_OQ), _mm256_cmp_pd(x0, nx_in_d, _CMP_GE_OQ)),
                _mm256_or_pd(_mm256_cmp_pd(x1, zero, _CMP_LT_OQ), _mm256_cmp_pd(x1, nx_in_d, _CMP_GE_OQ)));
            if (!_mm256_testz_pd(skip, skip)) {
                return c;
            }
        }
        const __m256d yv[2] = {_mm256_loadu_pd(yrow + c), _mm256_loadu_pd(yrow + c + 4)};
        __m256d fl[2], lo[2], ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        for (int g = 0; g < 2; ++g) {
            fl[g] = _mm256_floor_pd(yv[g]);
            ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_cmp_pd(fl[g], row_lo, _CMP_GE_OQ),
                                                 _mm256_cmp_pd(fl[g], row_hi, _CMP_LE_OQ)));
            // The smallest fl in every lane.
            const __m256d m = _mm256_min_pd(fl[g], _mm256_permute2f128_pd(fl[g], fl[g], 1));
            lo[g] = _mm256_min_pd(m, _mm256_permute_pd(m, 5));
        }
        const __m256d e0 = _mm256_sub_pd(fl[0], lo[0]), e1 = _mm256_sub_pd(fl[1], lo[1]);
        const __m256d one = _mm256_set1_pd(1.0);
        ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_cmp_pd(e0, one, _CMP_LE_OQ), _mm256_cmp_pd(e1, one, _CMP_LE_OQ)));
        if (_mm256_movemask_pd(ok) != 0xF) {
            return c;
        }
        prefetch_next_positions(ctx, xrow, yrow, c);
        shear_group4_avx2 grp[2];
        const __m256d e[2] = {e0, e1};
        bool two = false;
        for (int g = 0; g < 2; ++g) {
            floor_window_weights_avx2(yv[g], fl[g], &grp[g].P1, &grp[g].P2, grp[g].Qh);
            const int64_t row = (int64_t)_mm256_cvtsd_f64(lo[g]);
            grp[g].upper = _mm256_cmp_pd(e[g], _mm256_setzero_pd(), _CMP_GT_OQ);
            const bool two_g = _mm256_movemask_pd(grp[g].upper) != 0;
            grp[g].below = two_g ? nx_in : 0;
            two = two || two_g;
            grp[g].pix = ctx->image_in + (row - 1) * nx_in + plan[g].lo - 2;
            grp[g].wx = column_weights4_at(weights4, c + 4 * g);
            grp[g].idx = _mm256_loadu_si256((const __m256i *)plan[g].idx);
            // The input row that the next output row's windows of these
            // columns reach first when y grows by about one row per row
            // (see cubic_pair_fast_avx2).  A hint only.
            const int64_t next = row + 4 < ny_in ? row + 4 : ny_in - 1;
            _mm_prefetch((const char *)(ctx->image_in + next * nx_in + plan[g].lo - 2 + 7 * g), _MM_HINT_T0);
        }
        __m256d sums[2];
        const bool permute = plan[0].kind == kColsPermute || plan[1].kind == kColsPermute;
        if (two) {
            if (permute) {
                shear_sums4_avx2<true, true>(grp, nx_in, sums);
            } else {
                shear_sums4_avx2<true, false>(grp, nx_in, sums);
            }
        } else if (permute) {
            shear_sums4_avx2<false, true>(grp, nx_in, sums);
        } else {
            shear_sums4_avx2<false, false>(grp, nx_in, sums);
        }
        _mm256_storeu_pd(orow + c, canonical_nan_avx2(sums[0]));
        _mm256_storeu_pd(orow + c + 4, canonical_nan_avx2(sums[1]));
    }
    return c;
}

// What one scan of an output row's positions finds (see cubic_row_scan_avx2):
// the row weights of its first position as broadcast vectors, the row taps
// inside the image, and how the row is summed.
struct cubic_row_head_avx2 {
    alignas(32) double wy_row[60];
    double y0;
    int64_t by0, j0;
    int nj0;
    bool y0_in, row_uniform, all_cols_ok;
    // kRowSkip: every pixel fails the range test; kRowFour: a row at one y
    // on the 4 x 4 windows; kRowOther: anything else.
    int how;
    __m256d y_lo, y_hi;
};
enum : int { kRowSkip = 0, kRowFour = 1, kRowOther = 2 };

template <bool Written>
static inline QUINTAP_AVX2 void cubic_row_scan_avx2(const cubic_row_ctx_avx2 *ctx, const double *xrow,
                                                    const double *yrow, int64_t n, cubic_row_head_avx2 *h)
{
    if (n <= 0) {
        h->how = kRowSkip;
        return;
    }
    const int64_t nx_in = ctx->nx_in, ny_in = ctx->ny_in;
    const __m256d zero = _mm256_setzero_pd();
    const __m256d nx_in_d = _mm256_set1_pd((double)nx_in);
    const __m256i lane_no = _mm256_setr_epi64x(0, 1, 2, 3);
    double *wy_row = h->wy_row;
    const double y0 = yrow[0];
    double P[5], Q[5];
    const int64_t by0 = axis_weights(y0, P, Q);
    for (int j = 0; j < 5; ++j) {
        _mm256_store_pd(wy_row + 4 * j, _mm256_set1_pd(P[j]));
        _mm256_store_pd(wy_row + 20 + 4 * j, _mm256_set1_pd(Q[j]));
        _mm256_store_pd(wy_row + 40 + 4 * j, _mm256_set1_pd(Q[j] * (-0.5)));
    }
    // Row taps inside the image for by0: j0 .. j1.
    const int64_t j0 = by0 >= 2 ? 0 : (2 - by0 > 5 ? 5 : 2 - by0);
    const int64_t j1 = ny_in + 1 - by0 >= 4 ? 4 : (ny_in + 1 - by0 < -1 ? -1 : ny_in + 1 - by0);
    const int nj0 = j1 >= j0 ? (int)(j1 - j0 + 1) : 0;
    const bool y0_in = !(y0 < 0.0 || y0 >= (double)ny_in);
    const __m256i y0_bits = _mm256_castpd_si256(_mm256_set1_pd(y0));

    // One scan of the row: whether every y has y0's bits, and whether every
    // pixel passes the column range test (libquintap: known only for rows
    // at one y) or has the first row's x bits (libquintapthread, whose
    // column plans then hold).
    // Also the smallest and largest y (NaN left out), which bound the input
    // rows the row reads.  Whole vectors first, with no lane masks; the
    // range test as the smallest and largest x (NaN left out, as the test
    // lets NaN pass), compared once at the end.
    __m256i same_y = _mm256_set1_epi64x(-1), cols_ok = _mm256_set1_epi64x(-1);
    __m256d y_lo = _mm256_set1_pd(y0), y_hi = y_lo;
    __m256d x_lo = _mm256_set1_pd(INFINITY), x_hi = _mm256_set1_pd(-INFINITY);
    int64_t c = 0;
    for (; c + 4 <= n; c += 4) {
        const __m256d yv = _mm256_loadu_pd(yrow + c);
        const __m256d xv = _mm256_loadu_pd(xrow + c);
        y_lo = _mm256_min_pd(yv, y_lo);
        y_hi = _mm256_max_pd(yv, y_hi);
        same_y = _mm256_and_si256(same_y, _mm256_cmpeq_epi64(_mm256_castpd_si256(yv), y0_bits));
        if (Written) {
            x_lo = _mm256_min_pd(xv, x_lo);
            x_hi = _mm256_max_pd(xv, x_hi);
        } else {
            const __m256d xf = _mm256_loadu_pd(ctx->x_first + c);
            cols_ok = _mm256_and_si256(cols_ok, _mm256_cmpeq_epi64(_mm256_castpd_si256(xv), _mm256_castpd_si256(xf)));
        }
    }
    if (Written) {
        const __m256d skip = _mm256_or_pd(_mm256_cmp_pd(x_lo, zero, _CMP_LT_OQ), _mm256_cmp_pd(x_hi, nx_in_d, _CMP_GE_OQ));
        cols_ok = _mm256_castpd_si256(_mm256_xor_pd(skip, _mm256_castsi256_pd(cols_ok)));
    }
    if (c < n) {
        const int64_t left = n - c;
        const __m256i lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(left), lane_no);
        const __m256i not_lanes = _mm256_xor_si256(lanes, _mm256_set1_epi64x(-1));
        const __m256d yv = load4_avx2(yrow + c, left, lanes);
        const __m256d xv = load4_avx2(xrow + c, left, lanes);
        const __m256d yl = _mm256_blendv_pd(_mm256_set1_pd(y0), yv, _mm256_castsi256_pd(lanes));
        y_lo = _mm256_min_pd(yl, y_lo);
        y_hi = _mm256_max_pd(yl, y_hi);
        same_y = _mm256_and_si256(same_y, _mm256_or_si256(not_lanes, _mm256_cmpeq_epi64(_mm256_castpd_si256(yv), y0_bits)));
        if (Written) {
            const __m256d skip = _mm256_or_pd(_mm256_cmp_pd(xv, zero, _CMP_LT_OQ), _mm256_cmp_pd(xv, nx_in_d, _CMP_GE_OQ));
            cols_ok = _mm256_andnot_si256(_mm256_andnot_si256(not_lanes, _mm256_castpd_si256(skip)), cols_ok);
        } else {
            const __m256d xf = load4_avx2(ctx->x_first + c, left, lanes);
            cols_ok = _mm256_and_si256(
                cols_ok, _mm256_or_si256(not_lanes, _mm256_cmpeq_epi64(_mm256_castpd_si256(xv), _mm256_castpd_si256(xf))));
        }
    }
    const bool row_uniform = _mm256_movemask_pd(_mm256_castsi256_pd(same_y)) == 0xF;
    const bool all_cols_ok = _mm256_movemask_pd(_mm256_castsi256_pd(cols_ok)) == 0xF;
    h->y0 = y0;
    h->by0 = by0;
    h->j0 = j0;
    h->nj0 = nj0;
    h->y0_in = y0_in;
    h->row_uniform = row_uniform;
    h->all_cols_ok = all_cols_ok;
    h->y_lo = y_lo;
    h->y_hi = y_hi;
    if (row_uniform && Written && !y0_in) {
        h->how = kRowSkip;  // every pixel of the row fails the range test
    } else if (row_uniform && all_cols_ok && nj0 == 5 && four_taps_ready(ctx, by0 - 2, by0 + 3)) {
        h->how = kRowFour;
    } else {
        h->how = kRowOther;
    }
}

// The first window row of a row at one y on the 4 x 4 windows: rows s ..
// s + 3 of the five, s = 1 where f < 0 (see cubic_pair_fast_avx2).
static inline int four_row_shift(const cubic_row_head_avx2 *h)
{
    return round_half_away(h->y0) - h->y0 < 0.0 ? 1 : 0;
}

// The groups of a row at one y on the 4 x 4 windows that are read lane by
// lane, with the five-tap weights, stored at out.
static inline QUINTAP_AVX2 void four_row_others_avx2(const cubic_row_ctx_avx2 *ctx, const cubic_row_head_avx2 *h,
                                                     const int32_t *order, int32_t count, double *out, int64_t n)
{
    const __m256i lane_no = _mm256_setr_epi64x(0, 1, 2, 3);
    for (const int32_t *end = order + count; order < end; ++order) {
        const int64_t cg = 4 * (int64_t)*order;
        const __m256i lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - cg), lane_no);
        const __m256i bx = _mm256_loadu_si256((const __m256i *)(ctx->base + cg));
        __m256d Py[5], Qy[5];
        for (int j = 0; j < 5; ++j) {
            Py[j] = _mm256_load_pd(h->wy_row + 4 * j);
            Qy[j] = _mm256_load_pd(h->wy_row + 20 + 4 * j);
        }
        const double *wx = column_weights_at(ctx->weights, cg).p;
        const __m256d v = canonical_nan_avx2(pixel_sum_avx2(ctx->image_in, ctx->nx_in, ctx->ny_in,
                                                            _mm256_set1_epi64x(h->by0), Py, Qy, bx, wx, wx + 40,
                                                            wx + 80, 8, lanes));
        if (n - cg >= 4) {
            _mm256_storeu_pd(out + cg, v);
        } else {
            _mm256_maskstore_pd(out + cg, lanes, v);
        }
    }
}

// A row at one y with every column live and every row tap inside, on input
// rows without Inf or NaN (h->how == kRowFour): the 4 x 4 windows, with the
// columns' shifted weights and plans, by plan kind.
static inline QUINTAP_AVX2 void four_row_avx2(const cubic_row_ctx_avx2 *ctx, const cubic_row_head_avx2 *h,
                                              const double *xrow, const double *yrow, double *orow, int64_t n)
{
    const int64_t nx_in = ctx->nx_in, ny_in = ctx->ny_in;
    const four_tap_block *f = ctx->four;
    const int s = four_row_shift(h);
    const double *wy = h->wy_row + 4 * s;
    const double *pix = ctx->image_in + (h->by0 - 2 + s) * nx_in;
    const double *next_x = ctx->next_row != 0 ? xrow + ctx->next_row : nullptr;
    const double *next_y = ctx->next_row != 0 ? yrow + ctx->next_row : nullptr;
    // Large outputs: the row's sums, stored group by group in the order
    // of the lists, are collected and then streamed in column order.
    double *out = ctx->stage != nullptr ? ctx->stage : orow;
    // The input row below the five-row windows, which the next output
    // row reaches when y grows by about a row per row: asked for while
    // this row is summed, so that the next row's test for Inf and NaN
    // and its sums find it cached (a block's part of a row is a short
    // run of cache lines, which the hardware prefetchers start on late).
    const double *below = h->by0 + 3 < ny_in ? ctx->image_in + (h->by0 + 3) * nx_in : nullptr;
    const int32_t *order = f->order;
    uniform_groups4_avx2<kReadShift>(pix, f->weights, f->plans, order, f->n_shift, nx_in, wy, out, next_x, next_y,
                                     below);
    order += f->n_shift;
    uniform_groups4_avx2<kReadBlend>(pix, f->weights, f->plans, order, f->n_blend, nx_in, wy, out, next_x, next_y,
                                     below);
    order += f->n_blend;
    uniform_groups4_avx2<kReadPermute>(pix, f->weights, f->plans, order, f->n_permute, nx_in, wy, out, next_x,
                                       next_y, below);
    order += f->n_permute;
    four_row_others_avx2(ctx, h, order, f->n_other, out, n);
    if (ctx->stage != nullptr) {
        stream_copy_avx2(orow, ctx->stage, n);
    }
}

// The shifted, blended and permuted groups of two rows (see four_rows2_avx2).
template <bool Below>
static inline QUINTAP_AVX2 void pair_lists4_avx2(const four_tap_block *f, const double *pix, int64_t to_b,
                                                 const int32_t *order, int64_t nx_in, const double *wya,
                                                 const double *wyb, double *out_a, double *out_b,
                                                 const double *next_x, const double *next_y, int64_t step,
                                                 const double *below)
{
    uniform_groups4_pair_avx2<kReadShift, Below>(pix, to_b, f->weights, f->plans, order, f->n_shift, nx_in, wya,
                                                 wyb, out_a, out_b, next_x, next_y, step, below);
    order += f->n_shift;
    uniform_groups4_pair_avx2<kReadBlend, Below>(pix, to_b, f->weights, f->plans, order, f->n_blend, nx_in, wya,
                                                 wyb, out_a, out_b, next_x, next_y, step, below);
    order += f->n_blend;
    uniform_groups4_pair_avx2<kReadPermute, Below>(pix, to_b, f->weights, f->plans, order, f->n_permute, nx_in, wya,
                                                   wyb, out_a, out_b, next_x, next_y, step, below);
}

// Two rows A and B, both kRowFour on the same block of columns, summed side
// by side (see uniform_groups4_pair_avx2); next_row of ctx is the distance
// from row B's positions to the next row's, and step that from there to the
// row after it (0 where that row is past the last: the prefetch addresses
// stay inside the position arrays).  Large outputs collect row B's sums in
// ctx->stage2.
static inline QUINTAP_AVX2 void four_rows2_avx2(const cubic_row_ctx_avx2 *ctx, const cubic_row_head_avx2 *ha,
                                                const cubic_row_head_avx2 *hb, const double *xrow_b,
                                                const double *yrow_b, double *orow_a, double *orow_b, int64_t step,
                                                int64_t n)
{
    const int64_t nx_in = ctx->nx_in, ny_in = ctx->ny_in;
    const four_tap_block *f = ctx->four;
    const int sa = four_row_shift(ha), sb = four_row_shift(hb);
    const double *wya = ha->wy_row + 4 * sa, *wyb = hb->wy_row + 4 * sb;
    const double *pix = ctx->image_in + (ha->by0 - 2 + sa) * nx_in;
    const int64_t to_b = ((hb->by0 + sb) - (ha->by0 + sa)) * nx_in;
    const double *next_x = ctx->next_row != 0 ? xrow_b + ctx->next_row : nullptr;
    const double *next_y = ctx->next_row != 0 ? yrow_b + ctx->next_row : nullptr;
    double *out_a = ctx->stage != nullptr ? ctx->stage : orow_a;
    double *out_b = ctx->stage != nullptr ? ctx->stage2 : orow_b;
    const double *below = hb->by0 + 3 < ny_in ? ctx->image_in + (hb->by0 + 3) * nx_in : nullptr;
    const int32_t *order = f->order;
    if (to_b == nx_in) {
        pair_lists4_avx2<true>(f, pix, to_b, order, nx_in, wya, wyb, out_a, out_b, next_x, next_y, step, below);
    } else {
        pair_lists4_avx2<false>(f, pix, to_b, order, nx_in, wya, wyb, out_a, out_b, next_x, next_y, step, below);
    }
    order += f->n_shift + f->n_blend + f->n_permute;
    four_row_others_avx2(ctx, ha, order, f->n_other, out_a, n);
    four_row_others_avx2(ctx, hb, order, f->n_other, out_b, n);
    if (ctx->stage != nullptr) {
        stream_copy_avx2(orow_a, ctx->stage, n);
        stream_copy_avx2(orow_b, ctx->stage2, n);
    }
}

// One output row segment of n columns.  Written = true is libquintap: a
// pixel is written only when its position passes the range test, its column
// base comes from the table.  Written = false is libquintapthread: every
// pixel is written, its column base comes from its own x.
//
// Groups whose row positions all have the bits of the row's first position
// (a row sampled at one y) share one set of row weights, formed once per
// row, and sum only the row taps inside the image, as the plain loop does.
// Other groups form their own and take the fast path when all their taps lie
// inside the image within two input rows.  Two groups are summed at once
// where both take the fast path.  Anything else goes lane by lane.  h is
// the row's scan (cubic_row_scan_avx2).
template <bool Written>
static inline QUINTAP_AVX2 void cubic_row_avx2(const cubic_row_ctx_avx2 *ctx, const cubic_row_head_avx2 *h,
                                               const double *xrow, const double *yrow, double *orow, int64_t n)
{
    const int64_t nx_in = ctx->nx_in, ny_in = ctx->ny_in;
    const __m256d zero = _mm256_setzero_pd();
    const __m256d nx_in_d = _mm256_set1_pd((double)nx_in);
    const __m256d ny_in_d = _mm256_set1_pd((double)ny_in);
    const __m256i lane_no = _mm256_setr_epi64x(0, 1, 2, 3);

    if (n <= 0 || h->how == kRowSkip) {
        return;
    }
    if (h->how == kRowFour) {
        four_row_avx2(ctx, h, xrow, yrow, orow, n);
        return;
    }
    const double *wy_row = h->wy_row;
    const int64_t by0 = h->by0, j0 = h->j0;
    const int nj0 = h->nj0;
    const bool y0_in = h->y0_in, row_uniform = h->row_uniform, all_cols_ok = h->all_cols_ok;
    const __m256i y0_bits = _mm256_castpd_si256(_mm256_set1_pd(h->y0));
    const __m256d y_lo = h->y_lo, y_hi = h->y_hi;
    if (row_uniform && all_cols_ok) {
        // A row sampled at one y with every column live and planned: no test
        // per group but the column plans, and kRowGroups groups at a time
        // (three or four measured no faster than two here).
        constexpr int kRowGroups = 2;
        const int64_t row_off = nj0 > 0 ? (by0 - 2 + j0) * nx_in : 0;
        const int rows = nj0;
        const column_plan_avx2 *plans = ctx->plans;
        tap_group_avx2 grp[kRowGroups];
        for (int g = 0; g < kRowGroups; ++g) {
            grp[g].wy = wy_row + 4 * (nj0 > 0 ? j0 : 0);
            grp[g].upper = _mm256_castsi256_pd(_mm256_setzero_si256());
            grp[g].below = 0;
        }
        for (int64_t c = 0; c < n; c += 4 * kRowGroups) {
            prefetch_next_positions(ctx, xrow, yrow, c);
            const column_plan_avx2 *plan = &plans[c / 4];
            const int groups = n - c >= 4 * kRowGroups ? kRowGroups : (int)((n - c + 3) / 4);
            __m256d sums[kRowGroups];
            bool all_fast = groups == kRowGroups, any_perm = false;
            for (int g = 0; g < groups; ++g) {
                const int64_t cg = c + 4 * g;
                grp[g].wx = column_weights_at(ctx->weights, cg).p;
                grp[g].pix = ctx->image_in + row_off + plan[g].lo - 2;
                grp[g].idx = _mm256_loadu_si256((const __m256i *)plan[g].idx);
                all_fast = all_fast && plan[g].kind != kColsLanes;
                any_perm = any_perm || plan[g].kind == kColsPermute;
            }
            if (all_fast) {
                pixel_sums_fast_any_avx2<kRowGroups>(grp, nx_in, rows, false, any_perm, sums);
            } else {
                for (int g = 0; g < groups; ++g) {
                    if (plan[g].kind != kColsLanes) {
                        pixel_sums_fast_any_avx2<1>(&grp[g], nx_in, rows, false, plan[g].kind == kColsPermute, &sums[g]);
                    } else {
                        const int64_t cg = c + 4 * g;
                        const __m256i lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - cg), lane_no);
                        __m256i bx;
                        if (Written) {
                            bx = _mm256_loadu_si256((const __m256i *)(ctx->base + cg));
                        } else {
                            bx = base_index_avx2(round_half_away_avx2(load4_avx2(xrow + cg, n - cg, lanes)));
                        }
                        __m256d Py[5], Qy[5];
                        for (int j = 0; j < 5; ++j) {
                            Py[j] = _mm256_load_pd(wy_row + 4 * j);
                            Qy[j] = _mm256_load_pd(wy_row + 20 + 4 * j);
                        }
                        const double *wx = column_weights_at(ctx->weights, cg).p;
                        sums[g] = pixel_sum_avx2(ctx->image_in, nx_in, ny_in, _mm256_set1_epi64x(by0), Py, Qy, bx, wx,
                                                 wx + 40, wx + 80, 8, lanes);
                    }
                }
            }
            for (int g = 0; g < groups; ++g) {
                const int64_t cg = c + 4 * g;
                const __m256d v = canonical_nan_avx2(sums[g]);
                if (n - cg >= 4) {
                    _mm256_storeu_pd(orow + cg, v);
                } else {
                    _mm256_maskstore_pd(orow + cg, _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - cg), lane_no), v);
                }
            }
        }
        return;
    }

    // The input rows that the row's windows inside the image can read:
    // round(y) - 2 .. round(y) + 2 about each y (the 4 x 4 windows'
    // floor(y) - 1 .. floor(y) + 2 among them), with y clamped to the image
    // first, so that a row running past an edge takes the 4 x 4 windows
    // where its pairs lie inside (and no out-of-range conversion happens).
    // A NaN bound (only where the first y is NaN) takes the full sums.
    double lo_y, hi_y, unused;
    min_max_pd_avx2(y_lo, &lo_y, &unused);
    min_max_pd_avx2(y_hi, &unused, &hi_y);
    const double ny_in_f = (double)ny_in;
    const double lo_in = lo_y < 0.0 ? 0.0 : lo_y > ny_in_f ? ny_in_f : lo_y;
    const double hi_in = hi_y < 0.0 ? 0.0 : hi_y > ny_in_f ? ny_in_f : hi_y;
    const bool four = (Written || all_cols_ok) && lo_y == lo_y && hi_y == hi_y &&
                      four_taps_ready(ctx, (int64_t)lo_in - 3, (int64_t)hi_in + 5);
    for (int64_t c = 0; c < n; c += 8) {
        if (four && (Written || all_cols_ok)) {
            c = shear_pairs4_avx2<Written>(ctx, xrow, yrow, orow, c, n, all_cols_ok);
            if (c >= n) {
                break;
            }
        }
        prefetch_next_positions(ctx, xrow, yrow, c);
        if (!four && n - c >= 8 && (Written || all_cols_ok) &&
            cubic_pair_fast_avx2<Written>(ctx, xrow, yrow, orow, c, all_cols_ok)) {
            continue;
        }
        tap_group_avx2 grp[2];
        alignas(32) double wy[2][60];
        int mode[2];        // 0: nothing to store, 1: fast path, 2: lane by lane
        bool two[2] = {false, false}, perm[2] = {false, false};
        int nj[2] = {5, 5};
        __m256i live[2], by[2], bx[2];
        const double *wyp[2];
        for (int g = 0; g < 2; ++g) {
            const int64_t cg = c + 4 * g;
            const int64_t left = n - cg;
            mode[g] = 0;
            if (left <= 0) {
                live[g] = _mm256_setzero_si256();
                continue;
            }
            const __m256i lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(left), lane_no);
            const __m256d yv = load4_avx2(yrow + cg, left, lanes);
            const column_plan_avx2 *plan = &ctx->plans[cg / 4];
            bool cols_fast = plan->kind != kColsLanes;
            if (Written || all_cols_ok) {
                bx[g] = _mm256_loadu_si256((const __m256i *)(ctx->base + cg));
            } else {
                const __m256d xv = load4_avx2(xrow + cg, left, lanes);
                const __m256i same = _mm256_cmpeq_epi64(_mm256_castpd_si256(xv),
                                                        _mm256_castpd_si256(load4_avx2(ctx->x_first + cg, left, lanes)));
                cols_fast = cols_fast && _mm256_testc_si256(same, lanes);
                bx[g] = base_index_avx2(round_half_away_avx2(xv));
            }
            __m256i lv = lanes;
            const bool uniform =
                _mm256_testc_si256(_mm256_cmpeq_epi64(_mm256_castpd_si256(yv), y0_bits), lanes);
            if (Written) {
                if (!all_cols_ok) {
                    // The range test; NaN compares false and so passes.
                    const __m256d xv = load4_avx2(xrow + cg, left, lanes);
                    const __m256d skip = _mm256_or_pd(_mm256_cmp_pd(xv, zero, _CMP_LT_OQ),
                                                      _mm256_cmp_pd(xv, nx_in_d, _CMP_GE_OQ));
                    lv = _mm256_andnot_si256(_mm256_castpd_si256(skip), lv);
                }
                if (!uniform) {
                    const __m256d yskip = _mm256_or_pd(_mm256_cmp_pd(yv, zero, _CMP_LT_OQ),
                                                       _mm256_cmp_pd(yv, ny_in_d, _CMP_GE_OQ));
                    lv = _mm256_andnot_si256(_mm256_castpd_si256(yskip), lv);
                } else if (!y0_in) {
                    lv = _mm256_setzero_si256();
                }
                if (_mm256_testz_si256(lv, lv)) {
                    live[g] = lv;
                    continue;
                }
            }
            live[g] = lv;
            grp[g].wx = column_weights_at(ctx->weights, cg).p;
            if (uniform) {
                wyp[g] = wy_row;
                by[g] = _mm256_set1_epi64x(by0);
                if (cols_fast) {
                    mode[g] = 1;
                    nj[g] = nj0;
                    grp[g].wy = wy_row + 4 * (nj0 > 0 ? j0 : 0);
                    grp[g].pix = ctx->image_in + (nj0 > 0 ? (by0 - 2 + j0) * nx_in : 0) + plan->lo - 2;
                    grp[g].idx = _mm256_loadu_si256((const __m256i *)plan->idx);
                    grp[g].upper = _mm256_castsi256_pd(_mm256_setzero_si256());
                    grp[g].below = 0;
                    perm[g] = plan->kind == kColsPermute;
                } else {
                    mode[g] = 2;
                }
                continue;
            }
            __m256d Py[5], Qy[5], ry;
            axis_weights_avx2(yv, Py, Qy, &ry);
            for (int j = 0; j < 5; ++j) {
                _mm256_store_pd(wy[g] + 4 * j, Py[j]);
                _mm256_store_pd(wy[g] + 20 + 4 * j, Qy[j]);
                _mm256_store_pd(wy[g] + 40 + 4 * j, _mm256_mul_pd(Qy[j], _mm256_set1_pd(-0.5)));
            }
            wyp[g] = wy[g];
            by[g] = base_index_avx2(ry);
            mode[g] = 2;
            // The fast path needs every live lane's rows inside the image:
            // by - 2 >= 0 and by + 2 < ny_in, tested on the rounded
            // positions (NaN fails), which then equal their bases; and the
            // bases within one row of each other.  Done in double, where the
            // test is short and the lanes' smallest and largest are two
            // shuffles away.
            const __m256d lvd = _mm256_castsi256_pd(lv);
            if (cols_fast &&
                _mm256_testc_pd(_mm256_and_pd(_mm256_cmp_pd(ry, _mm256_set1_pd(2.0), _CMP_GE_OQ),
                                              _mm256_cmp_pd(ry, _mm256_set1_pd((double)(ny_in - 3)), _CMP_LE_OQ)),
                                lvd)) {
                double lo, hi, unused;
                min_max_pd_avx2(_mm256_blendv_pd(_mm256_set1_pd(INFINITY), ry, lvd), &lo, &unused);
                min_max_pd_avx2(_mm256_blendv_pd(_mm256_set1_pd(-INFINITY), ry, lvd), &unused, &hi);
                if (hi - lo <= 1.0) {
                    const int64_t by_lo = (int64_t)lo;
                    mode[g] = 1;
                    two[g] = hi != lo;
                    // A group on one row may run with a two-row group: it
                    // then reads its own row again, never the one below the
                    // last (which may lie past the image).
                    grp[g].below = two[g] ? nx_in : 0;
                    perm[g] = plan->kind == kColsPermute;
                    grp[g].wy = wy[g];
                    grp[g].pix = ctx->image_in + (by_lo - 2) * nx_in + plan->lo - 2;
                    grp[g].idx = _mm256_loadu_si256((const __m256i *)plan->idx);
                    grp[g].upper = _mm256_and_pd(_mm256_cmp_pd(ry, _mm256_set1_pd(lo + 1.0), _CMP_EQ_OQ), lvd);
                }
            }
        }
        __m256d sums[2];
        if (mode[0] == 1 && mode[1] == 1 && nj[0] == nj[1]) {
            pixel_sums_fast_any_avx2<2>(grp, nx_in, nj[0], two[0] || two[1], perm[0] || perm[1], sums);
        } else {
            for (int g = 0; g < 2; ++g) {
                if (mode[g] == 1) {
                    pixel_sums_fast_any_avx2<1>(&grp[g], nx_in, nj[g], two[g], perm[g], &sums[g]);
                } else if (mode[g] == 2) {
                    __m256d Py[5], Qy[5];
                    for (int j = 0; j < 5; ++j) {
                        Py[j] = _mm256_load_pd(wyp[g] + 4 * j);
                        Qy[j] = _mm256_load_pd(wyp[g] + 20 + 4 * j);
                    }
                    const double *wx = grp[g].wx;
                    sums[g] = pixel_sum_avx2(ctx->image_in, nx_in, ny_in, by[g], Py, Qy, bx[g], wx, wx + 40, wx + 80,
                                             8, live[g]);
                }
            }
        }
        for (int g = 0; g < 2; ++g) {
            if (mode[g] == 0) {
                continue;
            }
            const __m256d v = canonical_nan_avx2(sums[g]);
            double *o = orow + c + 4 * g;
            if (_mm256_movemask_pd(_mm256_castsi256_pd(live[g])) == 0xF) {
                _mm256_storeu_pd(o, v);
            } else {
                _mm256_maskstore_pd(o, live[g], v);
            }
        }
    }
}

// The rows 0 .. rows-1 of a band on one block of n columns: x, y and out at
// the first row's first column, stride doubles from row to row.  Two
// consecutive rows that both take the 4 x 4 windows are summed together; a
// row scanned as the second of a pair that is not is summed next, from that
// scan.
template <bool Written>
static inline QUINTAP_AVX2 void cubic_rows_avx2(cubic_row_ctx_avx2 *ctx, const double *x, const double *y,
                                                double *out, int64_t stride, int64_t rows, int64_t n)
{
    if (n <= 0) {
        return;
    }
    cubic_row_head_avx2 heads[2];
    cubic_row_head_avx2 *cur = &heads[0], *nxt = &heads[1];
    bool scanned = false;
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t i = r * stride;
        if (!scanned) {
            cubic_row_scan_avx2<Written>(ctx, x + i, y + i, n, cur);
        }
        scanned = false;
        if (cur->how == kRowFour && r + 1 < rows) {
            const int64_t i2 = i + stride;
            cubic_row_scan_avx2<Written>(ctx, x + i2, y + i2, n, nxt);
            if (nxt->how == kRowFour) {
                ctx->next_row = r + 2 < rows ? stride : 0;
                four_rows2_avx2(ctx, cur, nxt, x + i2, y + i2, out + i, out + i2, r + 3 < rows ? stride : 0, n);
                ++r;
                continue;
            }
            ctx->next_row = stride;
            cubic_row_avx2<Written>(ctx, cur, x + i, y + i, out + i, n);
            cubic_row_head_avx2 *t = cur;
            cur = nxt;
            nxt = t;
            scanned = true;
            continue;
        }
        ctx->next_row = r + 1 < rows ? stride : 0;
        cubic_row_avx2<Written>(ctx, cur, x + i, y + i, out + i, n);
    }
}

// libquintap: the output in bands of rows and blocks of columns (see
// kColumnBlock), each block's column weights, bases and plans on the stack
// (and 3 KiB of plans beside the column block, 21 KiB for the 4 x 4 windows).
static inline QUINTAP_AVX2 void cubic_conv(avx2_path, const resample_call *call)
{
    const int64_t nx_in = call->nx_in, ny_in = call->ny_in;
    const int64_t nx_out = call->nx_out, ny_out = call->ny_out;
    const double *x_coords = call->x_coords;
    column_block cb;
    column_plan_avx2 plans[kColumnBlock / 4];
    cubic_row_ctx_avx2 ctx;
    ctx.image_in = call->image_in;
    ctx.nx_in = nx_in;
    ctx.ny_in = ny_in;
    ctx.weights = cb.weights;
    ctx.plans = plans;
    ctx.base = cb.base;
    ctx.x_first = x_coords;
    four_tap_storage fs;
    four_tap_block four = four_tap_block_of(&fs);
    ctx.four = four_taps_worth(call) ? &four : nullptr;
    alignas(32) double stage[2][kColumnBlock];
    ctx.stage = stream_output(nx_out * ny_out) ? stage[0] : nullptr;
    ctx.stage2 = stage[1];
    for (int64_t r0 = 0; r0 < ny_out; r0 += kRowBand) {
        const int64_t r1 = ny_out - r0 < kRowBand ? ny_out : r0 + kRowBand;
        for (int64_t c0 = 0; c0 < nx_out; c0 += kColumnBlock) {
            const int64_t n = nx_out - c0 < kColumnBlock ? nx_out - c0 : kColumnBlock;
            column_block_fill(&cb, x_coords, c0, n);
            column_plans_fill_avx2(plans, cb.base, n, nx_in);
            four_tap_block_start(&four, x_coords + c0, n);
            const int64_t i = r0 * nx_out + c0;
            cubic_rows_avx2<true>(&ctx, x_coords + i, call->y_coords + i, call->image_out + i, nx_out, r1 - r0, n);
        }
    }
    if (ctx.stage != nullptr) {
        stream_fence();
    }
}

// libquintapthread's shared column weights on the AVX2 path: the column
// table, and after it the first row's column bases and the column plans.
static inline size_t shared_columns_bytes(avx2_path, int64_t ncols)
{
    const int64_t stride = padded_columns(ncols);
    return column_table_bytes(ncols) + (size_t)stride * sizeof(int64_t) +
           (size_t)(stride / 4) * sizeof(column_plan_avx2);
}

static inline void shared_columns_fill(avx2_path, shared_columns *sc, void *memory, const resample_call *call,
                                       int64_t ncols)
{
    const int64_t stride = padded_columns(ncols);
    const int64_t known = call->ny_out > 0 ? ncols : 0;
    double *taps = (double *)memory;
    int64_t *base = (int64_t *)((char *)memory + column_table_bytes(ncols));
    column_plan_avx2 *plans = (column_plan_avx2 *)(base + stride);
    fill_column_table(taps, base, call->x_coords, known, stride);
    column_plans_fill_avx2(plans, base, known, call->nx_in);
    *sc = shared_columns{nullptr, nullptr, taps, base, plans};
}

// libquintapthread's blocks of columns: four times libquintap's.  Its
// five-tap column weights are tables shared by the workers (libquintap
// forms each block's on its stack), and its workers run at once, all
// streaming their positions and outputs: a block's share
// of each row of x, y and the output is a run of 8 KiB instead of 2 KiB,
// fewer runs for the hardware prefetchers to start on (6144² on one
// thread +8-11 %, on 15 threads +7-23 %; 512, 768, 1536 or 2048 columns
// measured no better).  Each worker holds the block's 4 x 4 weights and
// lists and two staged rows on its stack: a frame of some 105 KiB (28 KiB
// with blocks of 256).
static const int64_t kThreadColumnBlock = 4 * kColumnBlock;

// libquintapthread: the rows first_row..last_row, every pixel written, in
// bands of rows and blocks of columns (see kRowBand, kThreadColumnBlock).
static inline QUINTAP_AVX2 void cubic_conv_rows(avx2_path, const resample_call *call, const shared_columns *sc,
                                                int64_t first_row, int64_t last_row)
{
    const int64_t nx_out = call->nx_out;
    if (nx_out <= 0) {
        return;  // no pixel, and the arrays may be NULL
    }
    cubic_row_ctx_avx2 rc;
    four_tap_storage_of<kThreadColumnBlock> fs;
    four_tap_block four = four_tap_block_of(&fs);
    rc.four = four_taps_worth(call) ? &four : nullptr;
    alignas(32) double stage[2][kThreadColumnBlock];
    rc.stage = stream_output(nx_out * call->ny_out) ? stage[0] : nullptr;
    rc.stage2 = stage[1];
    rc.image_in = call->image_in;
    rc.nx_in = call->nx_in;
    rc.ny_in = call->ny_in;
    for (int64_t r0 = first_row; r0 <= last_row; r0 += kRowBand) {
        const int64_t r1 = last_row - r0 < kRowBand ? last_row : r0 + kRowBand - 1;
        for (int64_t c0 = 0; c0 < nx_out; c0 += kThreadColumnBlock) {
            const int64_t n = nx_out - c0 < kThreadColumnBlock ? nx_out - c0 : kThreadColumnBlock;
            rc.weights = sc->taps + c0 / 8 * kGroupDoubles;
            rc.plans = sc->plans + c0 / 4;
            rc.base = sc->base + c0;
            rc.x_first = call->x_coords + c0;
            four_tap_block_start(&four, call->x_coords + c0, n);
            const int64_t i = r0 * nx_out + c0;
            cubic_rows_avx2<false>(&rc, call->x_coords + i, call->y_coords + i, call->image_out + i, nx_out,
                                   r1 - r0 + 1, n);
        }
    }
    if (rc.stage != nullptr) {
        stream_fence();  // before the worker returns and is joined
    }
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_CUBIC_AVX2_HPP
