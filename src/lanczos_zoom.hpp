// The Lanczos zoom shared by liblancmag and liblancmagthread: its weights,
// window centres, the plain loop and the vector paths, behind a small
// row-range interface so that a caller may compute any block of output rows
// on any thread and get the same bits as a whole call.
//
// Interface (everything else in this header is internal to it):
//
//   zoom_plan
//       The per-call tables shared read-only by every block of rows: the
//       weights of each output index, the window centres, the lane order and
//       the instruction set chosen for the call.
//
//   int zoom_plan_init(zoom_plan *plan, int64_t n_in, int64_t n_out, double mag, int32_t target)
//       Builds the tables for zooming an n_in x n_in image by mag into
//       n_out x n_out with the path target (a quintap::simd_target value).
//       Returns 0, or 1 when the tables cannot be allocated (then nothing is
//       held and zoom_plan_free is optional).  n_out > 0.
//
//   void zoom_plan_free(zoom_plan *plan)
//       Releases the tables.  Safe on a plan whose init failed.
//
//   int64_t zoom_scratch_doubles(const zoom_plan *plan)
//       Doubles of per-worker scratch (the row products) that zoom_rows
//       needs; 0 means none (scratch may then be NULL).  The buffer needs
//       no alignment and no initial contents; one buffer must not be used
//       by two zoom_rows calls at once.
//
//   void zoom_live_rows(int64_t n_in, int64_t n_out, double mag, int64_t *first, int64_t *end)
//       The output rows first <= i < end that have any pixel to write: every
//       row outside that range is skipped by zoom_rows (first == end when
//       none is written), so a caller can split just these rows evenly.
//       Needs no plan, so that a caller may decide its split before building
//       the tables.  O(log n_out).
//
//   void zoom_rows(const zoom_plan *plan, double *scratch, const double *image_in,
//                  double *image_out, int64_t i0, int64_t i1)
//       Computes output rows i0 <= i < i1 (0 <= i0 <= i1 <= n_out), writing
//       only those rows of image_out and only their pixels whose whole window
//       lies inside the input.  Concurrent calls on disjoint row ranges with
//       their own scratch are safe.  Runs in the caller's floating-point
//       environment: the caller installs the default one.
//
// The plain path keeps one block of 13 weights per output index and forms
// every product again per pixel; the vector paths keep the weights by tap
// and form each output row's products once, into the scratch.
#ifndef QUINTAP_LANCZOS_ZOOM_HPP
#define QUINTAP_LANCZOS_ZOOM_HPP

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "canonical_nan.hpp"
#include "cr_sin.hpp"
#include "resample_math.hpp"
#include "simd_dispatch.hpp"

namespace quintap {
namespace {

const int kTaps = 13;
const int kReach = 6;
const double kPi = 3.141592653589793;

// Centred offset of output index i in input pixels: (i - half_out) / mag, the
// int difference converted to double before the division.
inline double centred_offset(int64_t i, int64_t half_out, double mag)
{
    return (double)(i - half_out) / mag;
}

// Weights of the 13 taps (offsets -6..+6) for output index i: the sinc damped
// by a six-times wider sinc, sinc(t)*sinc(t/6), at each tap's distance t.
// |t| = 6 is evaluated by the formula (a tiny non-zero weight); a NaN distance
// (mag zero or not finite) gives weight 0.
void fill_weights(double *w, double u)
{
    const double f = round_half_away(u) - u;
    for (int m = 0; m < kTaps; ++m) {
        const double t = (double)(m - kReach) + f;
        if (!(fabs(t) <= 6.0)) {
            w[m] = 0.0;
        } else if (t == 0.0) {
            w[m] = 1.0;
        } else {
            const double z = t * kPi;
            const double q = quintap::cr_sin(z) / z;
            const double h = z / 6.0;
            w[m] = (quintap::cr_sin(h) * q) / h;
        }
    }
}

// Input centre index sampled by output index i, or -1 when its 13-tap window
// does not lie wholly inside the input.  The test is made in double on the
// integral value roundval(u) + half_in, before any conversion to int, so NaN
// and huge offsets (mag zero, not finite or tiny) are simply "outside".
inline int64_t window_centre(double u, double half_in, int64_t n_in)
{
    const double c = round_half_away(u) + half_in;
    if (c - (double)kReach >= 0.0 && c + (double)kReach < (double)n_in) {
        return (int64_t)c;
    }
    return -1;
}

// Output rows i0 <= i < i1 by the plain loop, with the weights of output
// index k at table[k].
void lancmag_scalar(const double *image_in, int64_t n_in, double *image_out, int64_t n_out,
                    double mag, double *const *table, int64_t i0, int64_t i1)
{
    const int64_t half_in_i = n_in / 2;
    const int64_t half_out = n_out / 2;
    const double half_in = (double)half_in_i;
    for (int64_t i = i0; i < i1; ++i) {
        const int64_t cy = window_centre(centred_offset(i, half_out, mag), half_in, n_in);
        if (cy < 0) {
            continue;  // the whole output row is skipped
        }
        const double *wy = table[i];
        for (int64_t j = 0; j < n_out; ++j) {
            const int64_t cx = window_centre(centred_offset(j, half_out, mag), half_in, n_in);
            if (cx < 0) {
                continue;
            }
            const double *wx = table[j];
            double sum = 0.0;
            for (int m = 0; m < kTaps; ++m) {
                const double *row = image_in + (cy - kReach + m) * n_in + (cx - kReach);
                for (int p = 0; p < kTaps; ++p) {
                    sum = sum + (row[p] * wy[m]) * wx[p];
                }
            }
            image_out[i * n_out + j] = quintap::canonical_nan(sum);
        }
    }
}

// --- Vector paths ---------------------------------------------------------
//
// The same sums, one output column per lane.  Two things are done once:
// the weights are kept by tap (see weight_at: a tap of consecutive columns is
// one vector load), and for each output
// row the products image_in[..]*table[i][m] of the 13 input rows it reads
// are formed once per input pixel into a scratch block (row m at
// [m*prod_stride]), the same rounded values that the plain loop forms for
// every pixel again.  A pixel's sum then adds product*table[j][p] in the
// plain order.  The tables take O(n_out) doubles, shared by all rows, and
// the products O(n_in) per worker.
//
// A product row is padded with zeros past n_in so that a vector load that
// starts inside a pixel's window never leaves the block.
const int64_t kProductPad = 16;

// The column weights are stored in blocks of kWeightBlock slots, each block
// holding its kTaps taps one after another (tap p of slot q at
// weight_at(z, p, q)), so that the weights a group of columns needs lie
// together: with one row of the table per tap, rows n_out doubles apart map
// to the same few cache sets and evict each other.
const int64_t kWeightBlock = 32;

struct zoom_scratch {
    double *weights;   // stride/kWeightBlock blocks of kTaps*kWeightBlock doubles
    int64_t *centre;   // stride entries in lane order: input centre column, or -1
    double *products;  // kTaps rows of prod_stride doubles
    int64_t stride;
    int64_t prod_stride;
    int64_t step;      // lane order: see column_of()
};

inline double *weight_at(const zoom_scratch *z, int64_t p, int64_t q)
{
    return z->weights + (q / kWeightBlock) * (kTaps * kWeightBlock) + p * kWeightBlock + q % kWeightBlock;
}

// Lane order.  With step s, slot q of the column tables holds output column
// column_of(q, s): each block of 8*s columns is read as s groups of eight
// lanes, lane l of group r taking column r + s*l of the block.  For an
// integral magnification s, the eight columns of a group then sample eight
// consecutive input centres (except at the image centre), so each tap is a
// plain unaligned load of a product row with no lane permute.  s = 1 is the
// natural order.
inline int64_t column_of(int64_t q, int64_t s)
{
    const int64_t block = q / (8 * s) * (8 * s);
    const int64_t r = (q - block) / 8;
    const int64_t l = (q - block) % 8;
    return block + r + s * l;
}

inline int64_t slot_of(int64_t j, int64_t s)
{
    const int64_t block = j / (8 * s) * (8 * s);
    const int64_t r = (j - block) % s;
    const int64_t l = (j - block) / s;
    return block + 8 * r + l;
}

#if defined(__x86_64__)

// products[m][x] = image_in[(cy - 6 + m)*n_in + x] * table[i][m] for the 13
// input rows of one output row: each product is one multiplication, as in
// the plain loop.
void row_products_sse2(const zoom_scratch *z, const double *image_in, int64_t n_in, int64_t cy, int64_t i)
{
    for (int m = 0; m < kTaps; ++m) {
        const double wy = *weight_at(z, m, slot_of(i, z->step));
        const double *src = image_in + (cy - kReach + m) * n_in;
        double *dst = z->products + m * z->prod_stride;
        for (int64_t x = 0; x < n_in; ++x) {
            dst[x] = src[x] * wy;
        }
    }
}

QUINTAP_AVX2 void row_products_avx2(const zoom_scratch *z, const double *image_in, int64_t n_in, int64_t cy,
                                    int64_t i)
{
    for (int m = 0; m < kTaps; ++m) {
        const __m256d wy = _mm256_set1_pd(*weight_at(z, m, slot_of(i, z->step)));
        const double *src = image_in + (cy - kReach + m) * n_in;
        double *dst = z->products + m * z->prod_stride;
        int64_t x = 0;
        for (; x + 4 <= n_in; x += 4) {
            _mm256_store_pd(dst + x, _mm256_mul_pd(_mm256_loadu_pd(src + x), wy));
        }
        for (; x < n_in; ++x) {
            dst[x] = src[x] * *weight_at(z, m, slot_of(i, z->step));
        }
    }
}

QUINTAP_AVX512 void row_products_avx512(const zoom_scratch *z, const double *image_in, int64_t n_in,
                                        int64_t cy, int64_t i)
{
    for (int m = 0; m < kTaps; ++m) {
        const __m512d wy = _mm512_set1_pd(*weight_at(z, m, slot_of(i, z->step)));
        const double *src = image_in + (cy - kReach + m) * n_in;
        double *dst = z->products + m * z->prod_stride;
        int64_t x = 0;
        for (; x + 8 <= n_in; x += 8) {
            _mm512_store_pd(dst + x, _mm512_mul_pd(_mm512_loadu_pd(src + x), wy));
        }
        if (x < n_in) {
            const __mmask8 tail = (__mmask8)((1u << (n_in - x)) - 1u);
            _mm512_mask_store_pd(dst + x, tail, _mm512_mul_pd(_mm512_maskz_loadu_pd(tail, src + x), wy));
        }
    }
}

void zoom_row_sse2(const zoom_scratch *z, int64_t n_out, double *out_row)
{
    const int64_t ps = z->prod_stride;
    for (int64_t j0 = 0; j0 < n_out; j0 += 8) {
        // Four pairs of columns in flight; a column outside (centre -1)
        // computes from column 6 of the block and is not stored.
        const double *src[8];
        bool live[8];
        for (int l = 0; l < 8; ++l) {
            const int64_t cx = z->centre[j0 + l];
            live[l] = j0 + l < n_out && cx >= 0;
            src[l] = z->products + (live[l] ? cx : kReach) - kReach;
        }
        __m128d sum[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
        for (int m = 0; m < kTaps; ++m) {
            for (int p = 0; p < kTaps; ++p) {
                const double *w = weight_at(z, p, j0);
                const int64_t off = m * ps + p;
                for (int g = 0; g < 4; ++g) {
                    const __m128d pix = _mm_loadh_pd(_mm_load_sd(src[2 * g] + off), src[2 * g + 1] + off);
                    sum[g] = _mm_add_pd(sum[g], _mm_mul_pd(pix, _mm_load_pd(w + 2 * g)));
                }
            }
        }
        for (int g = 0; g < 4; ++g) {
            alignas(16) double v[2];
            _mm_store_pd(v, quintap::canonical_nan_sse2(sum[g]));
            for (int l = 0; l < 2; ++l) {
                if (live[2 * g + l]) {
                    out_row[j0 + 2 * g + l] = v[l];
                }
            }
        }
    }
}

// G groups of four columns, each with all its centres within 3 of lo[g]:
// each tap is one load of a product row and a lane permute.
template <int G>
QUINTAP_AVX2 inline void zoom_groups_avx2(const zoom_scratch *z, int64_t j0, const int64_t *lo,
                                          const __m256i *idx, double *out)
{
    __m256d sum[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = _mm256_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const double *row = z->products + m * z->prod_stride - kReach;
        for (int p = 0; p < kTaps; ++p) {
            const double *w = weight_at(z, p, j0);
            for (int g = 0; g < G; ++g) {
                const __m256d pix = _mm256_castps_pd(
                    _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(row + lo[g] + p)), idx[g]));
                sum[g] = _mm256_add_pd(sum[g], _mm256_mul_pd(pix, _mm256_load_pd(w + 4 * g)));
            }
        }
    }
    for (int g = 0; g < G; ++g) {
        _mm256_storeu_pd(out + j0 + 4 * g, quintap::canonical_nan_avx2(sum[g]));
    }
}

// Four columns taken lane by lane: any centres, any of them outside.
QUINTAP_AVX2 inline void zoom_group_any_avx2(const zoom_scratch *z, int64_t j0, double *out)
{
    const double *src[4];
    alignas(32) int64_t keep[4];
    for (int l = 0; l < 4; ++l) {
        const int64_t cx = z->centre[j0 + l];
        keep[l] = cx >= 0 ? -1 : 0;
        src[l] = z->products + (cx >= 0 ? cx : kReach) - kReach;
    }
    if ((keep[0] | keep[1] | keep[2] | keep[3]) == 0) {
        return;
    }
    __m256d sum = _mm256_setzero_pd();
    for (int m = 0; m < kTaps; ++m) {
        const int64_t off = m * z->prod_stride;
        for (int p = 0; p < kTaps; ++p) {
            const __m256d pix =
                _mm256_setr_pd(src[0][off + p], src[1][off + p], src[2][off + p], src[3][off + p]);
            sum = _mm256_add_pd(sum, _mm256_mul_pd(pix, _mm256_load_pd(weight_at(z, p, j0))));
        }
    }
    _mm256_maskstore_pd(out + j0, _mm256_load_si256((const __m256i *)keep), quintap::canonical_nan_avx2(sum));
}

// Whether the four columns at j0 all lie inside and within 3 of each other;
// if so, their smallest centre and the permute indices.
QUINTAP_AVX2 inline bool zoom_group_near_avx2(const zoom_scratch *z, int64_t j0, int64_t *lo, __m256i *idx)
{
    const int64_t *c = z->centre + j0;
    int64_t a = c[0], b = c[0];
    for (int l = 1; l < 4; ++l) {
        a = c[l] < a ? c[l] : a;
        b = c[l] > b ? c[l] : b;
    }
    if (a < 0 || b - a > 3) {
        return false;
    }
    *lo = a;
    const __m256i d = _mm256_sub_epi64(_mm256_loadu_si256((const __m256i *)c), _mm256_set1_epi64x(a));
    const __m256i d2 = _mm256_add_epi64(d, d);
    *idx = _mm256_or_si256(d2, _mm256_slli_epi64(_mm256_add_epi64(d2, _mm256_set1_epi64x(1)), 32));
    return true;
}

QUINTAP_AVX2 void zoom_row_avx2(const zoom_scratch *z, int64_t n_out, double *out_row)
{
    int64_t j0 = 0;
    for (; j0 + 16 <= n_out; j0 += 16) {
        int64_t lo[4];
        __m256i idx[4];
        bool near = true;
        for (int g = 0; g < 4 && near; ++g) {
            near = zoom_group_near_avx2(z, j0 + 4 * g, &lo[g], &idx[g]);
        }
        if (near) {
            zoom_groups_avx2<4>(z, j0, lo, idx, out_row);
            continue;
        }
        for (int g = 0; g < 4; ++g) {
            if (zoom_group_near_avx2(z, j0 + 4 * g, &lo[0], &idx[0])) {
                zoom_groups_avx2<1>(z, j0 + 4 * g, lo, idx, out_row);
            } else {
                zoom_group_any_avx2(z, j0 + 4 * g, out_row);
            }
        }
    }
    for (; j0 < n_out; j0 += 4) {
        zoom_group_any_avx2(z, j0, out_row);  // the padding columns have centre -1
    }
}

// Stores the eight lane sums of the group at slot q0 into their columns.
QUINTAP_AVX512 inline void store_group_avx512(const zoom_scratch *z, int64_t q0, __m512d sum, __mmask8 live,
                                              double *out)
{
    sum = quintap::canonical_nan_avx512(sum);
    if (z->step == 1) {
        _mm512_mask_storeu_pd(out + q0, live, sum);
        return;
    }
    alignas(64) double v[8];
    _mm512_store_pd(v, sum);
    const int64_t j0 = column_of(q0, z->step);
    for (int l = 0; l < 8; ++l) {
        if ((live >> l) & 1) {
            out[j0 + z->step * l] = v[l];
        }
    }
}

// How a group's lanes find their taps in a product row: Load, the centres
// are consecutive (one unaligned load per tap); Permute, all within 7 of the
// smallest (a load and a lane permute); Permute2, within 15 (two loads and a
// two-source permute).
enum zoom_kind { kLoad = 1, kPermute = 2, kPermute2 = 3 };

// G groups of eight columns at slots q0, q0+8, ...: the sums of all their
// pixels in the plain order, tap by tap.
template <int G, int Kind>
QUINTAP_AVX512 inline void zoom_groups_avx512(const zoom_scratch *z, int64_t q0, const int64_t *lo,
                                              const __m512i *d, double *out)
{
    __m512d sum[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = _mm512_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const double *row = z->products + m * z->prod_stride - kReach;
#pragma GCC unroll 13
        for (int p = 0; p < kTaps; ++p) {
            const double *w = weight_at(z, p, q0);
            for (int g = 0; g < G; ++g) {
                const double *src = row + lo[g] + p;
                __m512d pix;
                if (Kind == kLoad) {
                    pix = _mm512_loadu_pd(src);
                } else if (Kind == kPermute) {
                    pix = _mm512_permutexvar_pd(d[g], _mm512_loadu_pd(src));
                } else {
                    pix = _mm512_permutex2var_pd(_mm512_loadu_pd(src), d[g], _mm512_loadu_pd(src + 8));
                }
                sum[g] = _mm512_add_pd(sum[g], _mm512_mul_pd(pix, _mm512_load_pd(w + 8 * g)));
            }
        }
    }
    for (int g = 0; g < G; ++g) {
        store_group_avx512(z, q0 + 8 * g, sum[g], (__mmask8)0xFF, out);
    }
}

// Eight columns taken lane by lane: any centres, any of them outside.
QUINTAP_AVX512 inline void zoom_group_any_avx512(const zoom_scratch *z, int64_t q0, double *out)
{
    const __m512i c = _mm512_load_si512(z->centre + q0);
    const __mmask8 live = _mm512_cmpge_epi64_mask(c, _mm512_setzero_si512());
    if (live == 0) {
        return;
    }
    const double *src[8];
    for (int l = 0; l < 8; ++l) {
        const int64_t cx = z->centre[q0 + l];
        src[l] = z->products + (cx >= 0 ? cx : kReach) - kReach;
    }
    __m512d sum = _mm512_setzero_pd();
    for (int m = 0; m < kTaps; ++m) {
        const int64_t off = m * z->prod_stride;
        for (int p = 0; p < kTaps; ++p) {
            const __m512d pix = _mm512_setr_pd(src[0][off + p], src[1][off + p], src[2][off + p],
                                               src[3][off + p], src[4][off + p], src[5][off + p],
                                               src[6][off + p], src[7][off + p]);
            sum = _mm512_add_pd(sum, _mm512_mul_pd(pix, _mm512_load_pd(weight_at(z, p, q0))));
        }
    }
    store_group_avx512(z, q0, sum, live, out);
}

// The zoom_kind of the eight columns at slot q0, or 0 if they are not all
// inside or spread wider than 15; with their smallest centre and the
// permute indices.
QUINTAP_AVX512 inline int zoom_group_kind_avx512(const zoom_scratch *z, int64_t q0, int64_t *lo, __m512i *d)
{
    const __m512i c = _mm512_load_si512(z->centre + q0);
    if (_mm512_cmpge_epi64_mask(c, _mm512_setzero_si512()) != 0xFF) {
        return 0;
    }
    const int64_t a = _mm512_reduce_min_epi64(c);
    const int64_t b = _mm512_reduce_max_epi64(c);
    if (b - a > 15) {
        return 0;
    }
    *lo = a;
    *d = _mm512_sub_epi64(c, _mm512_set1_epi64(a));
    if (_mm512_cmpeq_epi64_mask(*d, _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7)) == 0xFF) {
        return kLoad;
    }
    return b - a > 7 ? kPermute2 : kPermute;
}

template <int G>
QUINTAP_AVX512 inline void zoom_groups_kind_avx512(const zoom_scratch *z, int kind, int64_t q0,
                                                   const int64_t *lo, const __m512i *d, double *out)
{
    if (kind == kLoad) {
        zoom_groups_avx512<G, kLoad>(z, q0, lo, d, out);
    } else if (kind == kPermute) {
        zoom_groups_avx512<G, kPermute>(z, q0, lo, d, out);
    } else {
        zoom_groups_avx512<G, kPermute2>(z, q0, lo, d, out);
    }
}

QUINTAP_AVX512 void zoom_row_avx512(const zoom_scratch *z, int64_t n_out, double *out_row)
{
    (void)n_out;  // the slots past the last column have centre -1
    for (int64_t q0 = 0; q0 < z->stride; q0 += 32) {
        int64_t lo[4];
        __m512i d[4];
        int kind = kLoad;
        for (int g = 0; g < 4 && kind != 0; ++g) {
            const int k = zoom_group_kind_avx512(z, q0 + 8 * g, &lo[g], &d[g]);
            kind = k == 0 ? 0 : (k > kind ? k : kind);
        }
        if (kind != 0) {
            // A group of a narrower kind is summed as a wider one: its
            // indices are its real offsets.
            zoom_groups_kind_avx512<4>(z, kind, q0, lo, d, out_row);
            continue;
        }
        for (int g = 0; g < 4; ++g) {
            const int k = zoom_group_kind_avx512(z, q0 + 8 * g, &lo[0], &d[0]);
            if (k != 0) {
                zoom_groups_kind_avx512<1>(z, k, q0 + 8 * g, lo, d, out_row);
            } else {
                zoom_group_any_avx512(z, q0 + 8 * g, out_row);
            }
        }
    }
}

#endif  // __x86_64__

// --- Row-range interface ----------------------------------------------------

struct zoom_plan {
    int64_t n_in;
    int64_t n_out;
    double mag;
    int32_t target;
    double **table;   // plain path: n_out blocks of kTaps weights, by output index
    double *block;    // vector paths: the allocation behind z.weights and z.centre
    zoom_scratch z;   // vector paths: the tables (z.products is per worker)
    bool any_column;  // vector paths: some output column lies inside
};

void zoom_plan_free(zoom_plan *plan)
{
    if (plan->table != nullptr) {
        for (int64_t i = 0; i < plan->n_out; ++i) {
            free(plan->table[i]);
        }
        free(plan->table);
        plan->table = nullptr;
    }
    free(plan->block);
    plan->block = nullptr;
}

int zoom_plan_init(zoom_plan *plan, int64_t n_in, int64_t n_out, double mag, int32_t target)
{
    plan->n_in = n_in;
    plan->n_out = n_out;
    plan->mag = mag;
    plan->target = target;
    plan->table = nullptr;
    plan->block = nullptr;
    plan->any_column = false;
    const int64_t half_out = n_out / 2;

    if (target == quintap::kTargetScalar) {
        double **table = (double **)malloc((size_t)n_out * sizeof(double *));
        if (table == nullptr) {
            return 1;
        }
        for (int64_t i = 0; i < n_out; ++i) {
            table[i] = (double *)malloc(kTaps * sizeof(double));
            if (table[i] == nullptr) {
                for (int64_t k = 0; k < i; ++k) {
                    free(table[k]);
                }
                free(table);
                return 1;
            }
        }
        for (int64_t i = 0; i < n_out; ++i) {
            fill_weights(table[i], centred_offset(i, half_out, mag));
        }
        plan->table = table;
        return 0;
    }

    zoom_scratch &z = plan->z;
    // Lane order for integral magnifications 2..8 (AVX-512 only).
    const double amag = fabs(mag);
    z.step = target == quintap::kTargetAvx512 && amag >= 2.0 && amag <= 8.0 && amag == floor(amag)
                 ? (int64_t)amag
                 : 1;
    z.stride = (n_out + 32 * z.step - 1) / (32 * z.step) * (32 * z.step);
    z.prod_stride = ((n_in > 0 ? n_in : 0) + kProductPad + 7) / 8 * 8;
    z.products = nullptr;
    // Rows start on 64-byte boundaries (every stride is a multiple of 8
    // doubles), so that a tap's weight load never splits a cache line.
    const size_t count = (size_t)(kTaps * z.stride) + (size_t)z.stride + 8;
    double *block = (double *)malloc(count * sizeof(double));
    if (block == nullptr) {
        return 1;
    }
    double *base = (double *)(((uintptr_t)block + 63) & ~(uintptr_t)63);
    z.weights = base;
    z.centre = (int64_t *)(base + kTaps * z.stride);

    const double half_in = (double)(n_in / 2);
    bool any_column = false;
    for (int64_t q = 0; q < z.stride; ++q) {
        const int64_t j = column_of(q, z.step);
        double w[kTaps];
        if (j < n_out) {
            fill_weights(w, centred_offset(j, half_out, mag));
            z.centre[q] = window_centre(centred_offset(j, half_out, mag), half_in, n_in);
            any_column = any_column || z.centre[q] >= 0;
        } else {
            for (int m = 0; m < kTaps; ++m) {
                w[m] = 0.0;
            }
            z.centre[q] = -1;
        }
        for (int m = 0; m < kTaps; ++m) {
            *weight_at(&z, m, q) = w[m];
        }
    }
    plan->block = block;
    plan->any_column = any_column;
    return 0;
}

int64_t zoom_scratch_doubles(const zoom_plan *plan)
{
    if (plan->target == quintap::kTargetScalar) {
        return 0;
    }
    // kTaps product rows, and room to start them on a 64-byte boundary.
    return kTaps * plan->z.prod_stride + 8;
}

// Whether output row i has pixels to write: its window lies inside.
inline bool zoom_row_live(int64_t i, int64_t n_in, int64_t n_out, double mag)
{
    return window_centre(centred_offset(i, n_out / 2, mag), (double)(n_in / 2), n_in) >= 0;
}

inline void zoom_live_rows(int64_t n_in, int64_t n_out, double mag, int64_t *first, int64_t *end)
{
    // The window centre is monotonic in the row index (each step, the
    // division, the rounding and the additions, is), so the live rows form
    // one run.  The centre row samples the input's centre: when it is not
    // live (n_in < 13, or mag zero or NaN), no row is.  Otherwise the run
    // holds it, and its ends are found by bisection.
    *first = 0;
    *end = 0;
    const int64_t half_out = n_out / 2;
    if (n_out <= 0 || !zoom_row_live(half_out, n_in, n_out, mag)) {
        return;
    }
    int64_t lo = 0, hi = half_out;  // the first live row is in [lo, hi]
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (zoom_row_live(mid, n_in, n_out, mag)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    *first = lo;
    lo = half_out + 1;  // the first row past the run is in [lo, hi]
    hi = n_out;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (zoom_row_live(mid, n_in, n_out, mag)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *end = lo;
}

void zoom_rows(const zoom_plan *plan, double *scratch, const double *image_in, double *image_out, int64_t i0,
               int64_t i1)
{
    const int64_t n_in = plan->n_in;
    const int64_t n_out = plan->n_out;
    const double mag = plan->mag;
    const int64_t half_out = n_out / 2;
    const double half_in = (double)(n_in / 2);
    if (plan->target == quintap::kTargetScalar) {
        lancmag_scalar(image_in, n_in, image_out, n_out, mag, plan->table, i0, i1);
        return;
    }
    if (!plan->any_column) {
        return;
    }
    zoom_scratch z = plan->z;
    z.products = (double *)(((uintptr_t)scratch + 63) & ~(uintptr_t)63);
    for (int m = 0; m < kTaps; ++m) {
        for (int64_t x = n_in > 0 ? n_in : 0; x < z.prod_stride; ++x) {
            z.products[m * z.prod_stride + x] = 0.0;
        }
    }

    for (int64_t i = i0; i < i1; ++i) {
        const int64_t cy = window_centre(centred_offset(i, half_out, mag), half_in, n_in);
        if (cy < 0) {
            continue;  // the whole output row is skipped
        }
        double *out_row = image_out + i * n_out;
        switch (plan->target) {
#if defined(__x86_64__)
        case quintap::kTargetAvx512:
            row_products_avx512(&z, image_in, n_in, cy, i);
            zoom_row_avx512(&z, n_out, out_row);
            break;
        case quintap::kTargetAvx2:
            row_products_avx2(&z, image_in, n_in, cy, i);
            zoom_row_avx2(&z, n_out, out_row);
            break;
        default:
            row_products_sse2(&z, image_in, n_in, cy, i);
            zoom_row_sse2(&z, n_out, out_row);
            break;
#else
        default:
            (void)out_row;
            (void)cy;
            (void)image_in;
            break;
#endif
        }
    }
}

}  // namespace
}  // namespace quintap

#endif  // QUINTAP_LANCZOS_ZOOM_HPP
