// The zoom kernels on two-double vectors: the four-lane layout of
// zoom/lanes4_plan.hpp, each group's four lanes as two halves of two doubles,
// written once over a set of vector operations V.  zoom/sse2.hpp (SSE2) and
// zoom/neon.hpp (NEON) each give V and hold the kernels of their own.
//
// V has: vec (the vector type); zero(), set1(x); load(p) (16-byte aligned),
// loadu(p), store(p, v) (aligned), storeu(p, v); add(a, b), mul(a, b) (one
// IEEE operation per lane each); zip_lo(a, b) = (a0, b0) and zip_hi(a, b) =
// (a1, b1); swap(v) = (v1, v0); canonical_nan(v); the codegen fences
// v = pin(v) and p = opaque(p) (see common/codegen_fence.hpp: taken and
// returned by value, so that no sum's or pointer's address is taken); and
// kFenceTapPointers: true to make each group's product pointer of a tap
// opaque once formed (the loads then take constant offsets from it:
// AArch64's ldr and ldp take no odd multiple of 8), false to make the even
// and odd pointers opaque at each tap instead (x86 addressing takes any
// offset).
#ifndef QUINTAP_ZOOM_LANES2_HPP
#define QUINTAP_ZOOM_LANES2_HPP

#include <stdint.h>

#include "zoom/lanes4_plan.hpp"
#include "zoom/plain.hpp"

namespace quintap {
namespace {

// products[m][x] = image_in[(cy - 6 + m)*n_in + x] * table[i][m] for the 13
// input rows of output row i: each product is one multiplication, as in the
// plain loop (D = 2: even columns, then odd ones).
template <class V>
void row_products4(const zoom_layout4 *z, double *products, const double *image_in, int64_t n_in, int64_t cy,
                   int64_t i)
{
    using vec = typename V::vec;
    const int64_t half = z->prod_stride / 2;
    for (int m = 0; m < kTaps; ++m) {
        const double wy = weight4(z, i, m);
        const double *src = image_in + (cy - kReach + m) * n_in;
        double *dst = products + m * z->prod_stride;
        const vec w = V::set1(wy);
        int64_t x = 0;
        if (z->spread == 1) {
            for (; x + 8 <= n_in; x += 8) {
                const vec a = V::mul(V::loadu(src + x), w);
                const vec b = V::mul(V::loadu(src + x + 2), w);
                const vec c = V::mul(V::loadu(src + x + 4), w);
                const vec d = V::mul(V::loadu(src + x + 6), w);
                V::storeu(dst + x, a);
                V::storeu(dst + x + 2, b);
                V::storeu(dst + x + 4, c);
                V::storeu(dst + x + 6, d);
            }
            for (; x + 2 <= n_in; x += 2) {
                V::storeu(dst + x, V::mul(V::loadu(src + x), w));
            }
            for (; x < n_in; ++x) {
                dst[x] = src[x] * wy;
            }
        } else {
            for (; x + 8 <= n_in; x += 8) {
                const vec a = V::mul(V::loadu(src + x), w);
                const vec b = V::mul(V::loadu(src + x + 2), w);
                const vec c = V::mul(V::loadu(src + x + 4), w);
                const vec d = V::mul(V::loadu(src + x + 6), w);
                V::storeu(dst + x / 2, V::zip_lo(a, b));
                V::storeu(dst + x / 2 + 2, V::zip_lo(c, d));
                V::storeu(dst + half + x / 2, V::zip_hi(a, b));
                V::storeu(dst + half + x / 2 + 2, V::zip_hi(c, d));
            }
            for (; x + 4 <= n_in; x += 4) {
                const vec a = V::mul(V::loadu(src + x), w);
                const vec b = V::mul(V::loadu(src + x + 2), w);
                V::storeu(dst + x / 2, V::zip_lo(a, b));
                V::storeu(dst + half + x / 2, V::zip_hi(a, b));
            }
            for (; x < n_in; ++x) {
                dst[(x & 1) * half + (x >> 1)] = src[x] * wy;
            }
        }
    }
}

// Stores the sums of one group (lanes in load order, 0-1 in a and 2-3 in b)
// into its columns; lanes with centre -1 are left alone when `all` is false.
template <class V>
inline void store_group4(const zoom_layout4 *z, int64_t g, typename V::vec a, typename V::vec b, bool all,
                         double *out_row)
{
    a = V::canonical_nan(a);
    b = V::canonical_nan(b);
    if (all && z->step == 1) {
        if (z->reversed) {
            double *dst = out_row + column4(z, g, 3);
            V::storeu(dst, V::swap(b));
            V::storeu(dst + 2, V::swap(a));
        } else {
            double *dst = out_row + column4(z, g, 0);
            V::storeu(dst, a);
            V::storeu(dst + 2, b);
        }
        return;
    }
    alignas(16) double v[4];
    V::store(v, a);
    V::store(v + 2, b);
    for (int l = 0; l < 4; ++l) {
        if (all || z->centre[4 * g + l] >= 0) {
            out_row[column4(z, g, l)] = v[l];
        }
    }
}

// Stores the S group sums of block b (load order), whole vectors where the
// block's columns allow it: S = 1 and 2 are transposed in registers.
template <class V, int S>
inline void store_block4(const zoom_layout4 *z, int64_t b, const typename V::vec *lo, const typename V::vec *hi,
                         double *out_row)
{
    using vec = typename V::vec;
    // v[2r], v[2r+1]: lanes 0-1 and 2-3 of group r in column order.
    vec v[2 * S];
    for (int r = 0; r < S; ++r) {
        const vec a = V::canonical_nan(lo[r]);
        const vec c = V::canonical_nan(hi[r]);
        if (z->reversed) {
            v[2 * r] = V::swap(c);
            v[2 * r + 1] = V::swap(a);
        } else {
            v[2 * r] = a;
            v[2 * r + 1] = c;
        }
    }
    double *dst = out_row + 4 * S * (z->reversed ? z->nblocks - 1 - b : b);
    if (S == 1) {
        V::storeu(dst, v[0]);
        V::storeu(dst + 2, v[1]);
    } else if (S == 2) {
        V::storeu(dst, V::zip_lo(v[0], v[2 % (2 * S)]));
        V::storeu(dst + 2, V::zip_hi(v[0], v[2 % (2 * S)]));
        V::storeu(dst + 4, V::zip_lo(v[1], v[3 % (2 * S)]));
        V::storeu(dst + 6, V::zip_hi(v[1], v[3 % (2 * S)]));
    } else {
        alignas(16) double t[4 * S];
        for (int r = 0; r < 2 * S; ++r) {
            V::store(t + 2 * r, v[r]);
        }
        for (int r = 0; r < S; ++r) {
            for (int l = 0; l < 4; ++l) {
                dst[r + S * l] = t[4 * r + l];
            }
        }
    }
}

// NB blocks of S groups from block `first` (a Blocks or Shared pass): each
// tap of each group is two unaligned loads of a product row, group r of
// block first+k reading the centres of group r of the first block plus
// 4*D*k.  Shared: the weight vectors of the first block's groups serve all
// blocks, loaded once per tap.
//
// The fences change no operation.  V::pin keeps each sum in its register
// after its add: without it GCC forms each accumulator's whole chain of 169
// adds as one expression and emits the chains one after another, so that
// only one is in flight.  V::opaque makes the weight pointer unknown at each
// input row, so that the weight loads stay inside the m loop instead of
// being hoisted (26 weight vectors do not fit in registers, and spilled they
// cost a load each as well as the stores), and the product pointers at each
// tap, so that GCC does not hoist every pointer-plus-offset out of the loop
// (into spilled registers).
template <class V, int NB, int S, int D, bool SHARED>
inline __attribute__((always_inline)) void zoom_blocks4(const zoom_layout4 *z, const double *products,
                                                        int64_t first, double *out_row)
{
    using vec = typename V::vec;
    constexpr int G = NB * S;
    const int64_t ps = z->prod_stride;
    const double *even[S];
    const double *odd[S];
    for (int r = 0; r < S; ++r) {
        const int64_t q = z->lo[first * S + r] - kReach;
        even[r] = product4(z, products, q);
        odd[r] = product4(z, products, q + 1);
    }
    const double *w = z->weights + first * S * kLaneWeights;
    vec lo[G], hi[G];
    for (int g = 0; g < G; ++g) {
        lo[g] = V::zero();
        hi[g] = V::zero();
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        const double *wm = w;
        wm = V::opaque(wm);
#pragma GCC unroll 13
        for (int p = 0; p < kTaps; ++p) {
            const double *src[S];
            for (int r = 0; r < S; ++r) {
                if (!V::kFenceTapPointers) {
                    even[r] = V::opaque(even[r]);
                    if (D == 2) {
                        odd[r] = V::opaque(odd[r]);
                    }
                }
                src[r] = (D == 1 ? even[r] + p : (p % 2 == 0 ? even[r] + p / 2 : odd[r] + p / 2)) + mo;
                if (V::kFenceTapPointers) {
                    src[r] = V::opaque(src[r]);
                }
            }
            vec wa[S], wb[S];
            if (SHARED) {
                for (int r = 0; r < S; ++r) {
                    wa[r] = V::load(wm + r * kLaneWeights + 4 * p);
                    wb[r] = V::load(wm + r * kLaneWeights + 4 * p + 2);
                }
            }
            for (int k = 0; k < NB; ++k) {
                for (int r = 0; r < S; ++r) {
                    const int g = k * S + r;
                    const vec va = SHARED ? wa[r] : V::load(wm + g * kLaneWeights + 4 * p);
                    const vec vb = SHARED ? wb[r] : V::load(wm + g * kLaneWeights + 4 * p + 2);
                    lo[g] = V::add(lo[g], V::mul(V::loadu(src[r] + 4 * k), va));
                    hi[g] = V::add(hi[g], V::mul(V::loadu(src[r] + 4 * k + 2), vb));
                    lo[g] = V::pin(lo[g]);
                    hi[g] = V::pin(hi[g]);
                }
            }
        }
    }
    // Unrolled, so that sum is never indexed at run time (it would then
    // live in memory).
#pragma GCC unroll 16
    for (int k = 0; k < NB; ++k) {
        vec a[S], b[S];  // copies, so that no sum's address is taken
        for (int r = 0; r < S; ++r) {
            a[r] = lo[k * S + r];
            b[r] = hi[k * S + r];
        }
        store_block4<V, S>(z, first + k, a, b, out_row);
    }
}

// The product pointers of the 4*G lanes of G groups from `first` (LIST:
// entries first.. of the list), at the lane's even and odd columns (D = 2;
// even alone for D = 1): a lane outside (centre -1) reads the first
// products, and its sum is not stored.
template <int G, bool LIST>
inline __attribute__((always_inline)) void lane_products4(const zoom_layout4 *z, const double *products,
                                                          int64_t first, const double **even, const double **odd)
{
    for (int l = 0; l < 4 * G; ++l) {
        const int64_t c = z->centre[4 * (LIST ? z->lgroup[first + l / 4] : first + l / 4) + l % 4];
        const int64_t q = (c >= 0 ? c : kReach) - kReach;
        even[l] = product4(z, products, q);
        odd[l] = product4(z, products, q + 1);
    }
}

}  // namespace
}  // namespace quintap

#endif  // QUINTAP_ZOOM_LANES2_HPP
