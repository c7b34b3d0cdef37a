// The zoom's NEON kernels: the four-lane layout of zoom/lanes4_plan.hpp,
// each group's four lanes as two halves of two doubles, as the SSE2 kernels
// of zoom/sse2.hpp take them (the plan is the one built for SSE2).  The
// kernels shared with SSE2 are those of zoom/lanes2.hpp over the operations
// below; the list kernels and the runs of blocks of any size are NEON's own.
// Advanced SIMD is part of every AArch64 processor, so these need no target
// attribute; every product and sum is its own vmulq_f64 or vaddq_f64.
#ifndef QUINTAP_ZOOM_NEON_HPP
#define QUINTAP_ZOOM_NEON_HPP

#include <stdint.h>

#if defined(__aarch64__)
#include <arm_neon.h>

#include "common/canonical_nan.hpp"
#include "zoom/lanes2.hpp"
#include "zoom/lanes4_plan.hpp"
#include "zoom/plain.hpp"

// The codegen fences of these kernels (see common/codegen_fence.hpp): an
// empty statement that may have changed a vector, which keeps it in a
// register there and its chain of adds from being formed as a whole, and one
// that may have changed a pointer, so that loads through it stay in the
// loop.  Neither changes an operation.
#if !defined(QUINTAP_NO_ASM) && (defined(__GNUC__) || defined(__clang__))
#define QUINTAP_PIN_NEON(v) __asm__("" : "+w"(v))
#define QUINTAP_OPAQUE_PTR_NEON(p) __asm__("" : "+r"(p))
#else
#define QUINTAP_PIN_NEON(v) ((void)0)
#define QUINTAP_OPAQUE_PTR_NEON(p) ((void)0)
#endif

namespace quintap {
namespace {

// The two-double operations of zoom/lanes2.hpp's kernels on NEON.
struct lanes2_neon {
    using vec = float64x2_t;
    static constexpr bool kFenceTapPointers = true;
    static inline vec zero() { return vdupq_n_f64(0.0); }
    static inline vec set1(double x) { return vdupq_n_f64(x); }
    static inline vec load(const double *p) { return vld1q_f64(p); }
    static inline vec loadu(const double *p) { return vld1q_f64(p); }
    static inline void store(double *p, vec v) { vst1q_f64(p, v); }
    static inline void storeu(double *p, vec v) { vst1q_f64(p, v); }
    static inline vec add(vec a, vec b) { return vaddq_f64(a, b); }
    static inline vec mul(vec a, vec b) { return vmulq_f64(a, b); }
    static inline vec zip_lo(vec a, vec b) { return vzip1q_f64(a, b); }
    static inline vec zip_hi(vec a, vec b) { return vzip2q_f64(a, b); }
    static inline vec swap(vec v) { return vextq_f64(v, v, 1); }
    static inline vec canonical_nan(vec v) { return canonical_nan_neon(v); }
    static inline vec pin(vec v)
    {
        QUINTAP_PIN_NEON(v);
        return v;
    }
    static inline const double *opaque(const double *p)
    {
        QUINTAP_OPAQUE_PTR_NEON(p);
        return p;
    }
};

// G groups lane by lane: any centres; with `all` false, lanes outside are
// not stored.  LIST: entries first.. of the list (all lanes inside) rather
// than groups.  Each half's two products of a tap are the first doubles of
// one unaligned load at each lane's product, zipped (the second double
// read lies in the row's padding at worst); each lane's pointer is opaque
// once formed for the tap, so that the loads take constant offsets from it.
template <int G, int D, bool LIST>
void zoom_lanes4_neon(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *even[4 * G];
    const double *odd[4 * G];
    lane_products4<G, LIST>(z, products, first, even, odd);
    const double *w = (LIST ? z->lweights : z->weights) + first * kLaneWeights;
    float64x2_t sum[2 * G];
    for (int h = 0; h < 2 * G; ++h) {
        sum[h] = vdupq_n_f64(0.0);
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        const double *lane[4 * G];
        for (int l = 0; l < 4 * G; ++l) {
            lane[l] = even[l] + mo;
            QUINTAP_OPAQUE_PTR_NEON(lane[l]);
        }
        const double *lane_odd[4 * G];
        if (D == 2) {
            for (int l = 0; l < 4 * G; ++l) {
                lane_odd[l] = odd[l] + mo;
                QUINTAP_OPAQUE_PTR_NEON(lane_odd[l]);
            }
        }
#pragma GCC unroll 13
        for (int p = 0; p < kTaps; ++p) {
            for (int h = 0; h < 2 * G; ++h) {
                const double *const *s = D == 1 || p % 2 == 0 ? lane : lane_odd;
                const int at = D == 1 ? p : p / 2;
                const float64x2_t pix = vzip1q_f64(vld1q_f64(s[2 * h] + at), vld1q_f64(s[2 * h + 1] + at));
                const float64x2_t wv = vld1q_f64(w + (h / 2) * kLaneWeights + 4 * p + 2 * (h % 2));
                sum[h] = vaddq_f64(sum[h], vmulq_f64(pix, wv));
                QUINTAP_PIN_NEON(sum[h]);
            }
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        const int64_t group = LIST ? z->lgroup[first + g] : first + g;
        store_group4<lanes2_neon>(z, group, sum[2 * g], sum[2 * g + 1], LIST, out_row);
    }
}

// The products of lanes 0-1 of tap t of a group whose lane l has centre
// c + D*l, from the pointers e (even columns, or all for D = 1) and o (odd)
// at the group's first product of the row: lanes 2-3 of tap p are lanes 0-1
// of tap p + 2D, so that one load serves both halves.
template <int D>
static inline __attribute__((always_inline)) float64x2_t half_products_neon(const double *e, const double *o, int t)
{
    return vld1q_f64(D == 1 ? e + t : (t % 2 == 0 ? e + t / 2 : o + t / 2));
}

// G Load entries of the list from entry `first`: lane l's centre is lane
// 0's plus D*l, so each tap's products are two unaligned loads of a product
// row, the second of which is the first of the tap 2D later; each entry
// has its own weights.  Every sum still adds its taps in the plain order.
template <int G, int D>
void zoom_load4_neon(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *even[G];
    const double *odd[G];
    for (int g = 0; g < G; ++g) {
        const int64_t q = z->llo[first + g] - kReach;
        even[g] = product4(z, products, q);
        odd[g] = product4(z, products, q + 1);
    }
    const double *w = z->lweights + first * kLaneWeights;
    float64x2_t lo[G], hi[G];
    for (int g = 0; g < G; ++g) {
        lo[g] = vdupq_n_f64(0.0);
        hi[g] = vdupq_n_f64(0.0);
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        const double *wm = w;
        QUINTAP_OPAQUE_PTR_NEON(wm);
        const double *e[G], *o[G];
        for (int g = 0; g < G; ++g) {
            e[g] = even[g] + mo;
            QUINTAP_OPAQUE_PTR_NEON(e[g]);
            o[g] = odd[g] + mo;
            if (D == 2) {
                QUINTAP_OPAQUE_PTR_NEON(o[g]);
            }
        }
        // The weights of lanes 2-3 are loaded with those of lanes 0-1 (one
        // load pair) and kept until their tap's products come.
        float64x2_t wh[G][kTaps];
#pragma GCC unroll 17
        for (int t = 0; t < kTaps + 2 * D; ++t) {
            for (int g = 0; g < G; ++g) {
                const float64x2_t v = half_products_neon<D>(e[g], o[g], t);
                if (t < kTaps) {
                    const float64x2_t wl = vld1q_f64(wm + g * kLaneWeights + 4 * t);
                    wh[g][t] = vld1q_f64(wm + g * kLaneWeights + 4 * t + 2);
                    lo[g] = vaddq_f64(lo[g], vmulq_f64(v, wl));
                    QUINTAP_PIN_NEON(lo[g]);
                }
                if (t >= 2 * D) {
                    hi[g] = vaddq_f64(hi[g], vmulq_f64(v, wh[g][t - 2 * D]));
                    QUINTAP_PIN_NEON(hi[g]);
                }
            }
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        store_group4<lanes2_neon>(z, z->lgroup[first + g], lo[g], hi[g], true, out_row);
    }
}

// One list entry (D = 1) whose halves are each a pair of consecutive
// centres (Pair: one load a tap) or not (two loads, zipped): Shift and
// Permute entries mostly have one or two consecutive halves.
template <bool PairLo, bool PairHi>
void zoom_halves4_neon(const zoom_layout4 *z, const double *products, int64_t entry, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const int64_t *c = z->centre + 4 * z->lgroup[entry];
    const double *lane[4];
    for (int l = 0; l < 4; ++l) {
        lane[l] = product4(z, products, c[l] - kReach);
    }
    const double *w = z->lweights + entry * kLaneWeights;
    float64x2_t lo = vdupq_n_f64(0.0), hi = vdupq_n_f64(0.0);
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        const double *wm = w;
        QUINTAP_OPAQUE_PTR_NEON(wm);
        const double *p[4];
        for (int l = 0; l < 4; ++l) {
            p[l] = lane[l] + mo;
            QUINTAP_OPAQUE_PTR_NEON(p[l]);
        }
#pragma GCC unroll 13
        for (int t = 0; t < kTaps; ++t) {
            const float64x2_t a = PairLo ? vld1q_f64(p[0] + t) : vzip1q_f64(vld1q_f64(p[0] + t), vld1q_f64(p[1] + t));
            const float64x2_t b = PairHi ? vld1q_f64(p[2] + t) : vzip1q_f64(vld1q_f64(p[2] + t), vld1q_f64(p[3] + t));
            lo = vaddq_f64(lo, vmulq_f64(a, vld1q_f64(wm + 4 * t)));
            hi = vaddq_f64(hi, vmulq_f64(b, vld1q_f64(wm + 4 * t + 2)));
            QUINTAP_PIN_NEON(lo);
            QUINTAP_PIN_NEON(hi);
        }
    }
    store_group4<lanes2_neon>(z, z->lgroup[entry], lo, hi, true, out_row);
}

// One list entry (D = 1) whose lanes' centres are c, c + D1, c + D2 and
// c + D3: lane l's products of tap p are the first of the two doubles at
// products + (c - 6 + p + D_l), so the loads of one group serve the taps of
// all four lanes (the compiler merges the loads of one address), and a half
// whose lanes' centres are consecutive needs no shuffle.
template <int D1, int D2, int D3>
void zoom_offsets4_neon(const zoom_layout4 *z, const double *products, int64_t entry, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *base = product4(z, products, z->centre[4 * z->lgroup[entry]] - kReach);
    const double *w = z->lweights + entry * kLaneWeights;
    float64x2_t lo = vdupq_n_f64(0.0), hi = vdupq_n_f64(0.0);
    for (int m = 0; m < kTaps; ++m) {
        const double *b = base + m * ps;
        QUINTAP_OPAQUE_PTR_NEON(b);
        const double *wm = w;
        QUINTAP_OPAQUE_PTR_NEON(wm);
#pragma GCC unroll 13
        for (int p = 0; p < kTaps; ++p) {
            const float64x2_t a = D1 == 1 ? vld1q_f64(b + p) : vzip1q_f64(vld1q_f64(b + p), vld1q_f64(b + p + D1));
            const float64x2_t c = D3 == D2 + 1 ? vld1q_f64(b + p + D2)
                                               : vzip1q_f64(vld1q_f64(b + p + D2), vld1q_f64(b + p + D3));
            lo = vaddq_f64(lo, vmulq_f64(a, vld1q_f64(wm + 4 * p)));
            hi = vaddq_f64(hi, vmulq_f64(c, vld1q_f64(wm + 4 * p + 2)));
            QUINTAP_PIN_NEON(lo);
            QUINTAP_PIN_NEON(hi);
        }
    }
    store_group4<lanes2_neon>(z, z->lgroup[entry], lo, hi, true, out_row);
}

// Runs the instance of zoom_offsets4_neon for the steps between the lanes'
// centres, code = s1*9 + s2*3 + s3 (each step 0..2), looked for from Code
// on; false when no instance has that code.
template <int Code>
inline bool zoom_offsets4_dispatch(int code, const zoom_layout4 *z, const double *products, int64_t entry,
                                   double *out_row)
{
    if constexpr (Code < 27) {
        if (code == Code) {
            constexpr int d1 = Code / 9, d2 = d1 + Code / 3 % 3, d3 = d2 + Code % 3;
            zoom_offsets4_neon<d1, d2, d3>(z, products, entry, out_row);
            return true;
        }
        return zoom_offsets4_dispatch<Code + 1>(code, z, products, entry, out_row);
    } else {
        return false;
    }
}

// The list entries first .. first+count-1 (D = 1): by their centre
// offsets where each lies within 2 of the one before (every Shift entry
// does), else by their halves.
inline void zoom_list4_neon(const zoom_layout4 *z, const double *products, int64_t first, int64_t count,
                            double *out_row)
{
    for (int64_t e = first; e < first + count; ++e) {
        const int64_t *c = z->centre + 4 * z->lgroup[e];
        const int64_t s1 = c[1] - c[0], s2 = c[2] - c[1], s3 = c[3] - c[2];
        if (s1 >= 0 && s1 <= 2 && s2 >= 0 && s2 <= 2 && s3 >= 0 && s3 <= 2 &&
            zoom_offsets4_dispatch<0>((int)(s1 * 9 + s2 * 3 + s3), z, products, e, out_row)) {
            continue;
        }
        const bool pair_lo = s1 == 1, pair_hi = s3 == 1;
        if (pair_lo && pair_hi) {
            zoom_halves4_neon<true, true>(z, products, e, out_row);
        } else if (pair_lo) {
            zoom_halves4_neon<true, false>(z, products, e, out_row);
        } else if (pair_hi) {
            zoom_halves4_neon<false, true>(z, products, e, out_row);
        } else {
            zoom_halves4_neon<false, false>(z, products, e, out_row);
        }
    }
}

// A Blocks or Shared pass in runs of at most kNeonBlocks blocks, each by the
// instance built for its size.  A run starting at block first + j is a pass
// of its own: its blocks' centres are those of its first block plus 4*D*k,
// and in a Shared pass its weights are the pass's first block's.
// (Three blocks of two groups, 12 sums: the fewest instructions executed
// under qemu at x2, against two and four.)
constexpr int kNeonBlocks = 3;

template <int S, int D, bool SHARED>
void zoom_blocks4_fit_neon(const zoom_layout4 *z, const double *products, int64_t first, int64_t count,
                           double *out_row)
{
    constexpr int most = S == 1 ? 2 * kNeonBlocks : kNeonBlocks;
    int64_t j = 0;
    for (; j + most <= count; j += most) {
        zoom_blocks4<lanes2_neon, most, S, D, SHARED>(z, products, first + j, out_row);
    }
    for (; j < count; ++j) {
        zoom_blocks4<lanes2_neon, 1, S, D, SHARED>(z, products, first + j, out_row);
    }
}

// One output row: every pass of the plan, the Load entries of the list one
// at a time, the other entries by their halves (D = 1) or lane by lane.  The kernel set of
// zoom_row4_dispatch.
struct row4_neon {
    template <int S, int D>
    static void run(const zoom_layout4 *z, const double *products, double *out_row)
    {
        // The plan ends a run of blocks that its pass size does not divide
        // with a pass reaching back over blocks already summed (the same
        // sums again); here the runs take any size, so those are left out.
        int64_t summed_first = 0, summed_end = 0;  // the last pass of blocks
        for (int64_t k = 0; k < z->npasses; ++k) {
            const zoom_pass4 &ps = z->passes[k];
            if (ps.kind == kPassShared || ps.kind == kPassBlocks) {
                const int64_t end = ps.first + ps.count;
                const bool overlaps = ps.first >= summed_first && ps.first < summed_end && summed_end < end;
                const int64_t first = overlaps ? summed_end : ps.first;
                summed_first = ps.first;
                summed_end = end;
                if (ps.kind == kPassBlocks) {
                    zoom_blocks4_fit_neon<S, D, false>(z, products, first, end - first, out_row);
                } else if constexpr (S == 1 || S == 2 || S == 4) {
                    zoom_blocks4_fit_neon<S, D, true>(z, products, first, end - first, out_row);
                }
            } else if (ps.kind == kPassAny) {
                zoom_lanes4_neon<1, D, false>(z, products, ps.first, out_row);
            } else if (ps.kind == kPassLoad) {
                for (int64_t e = 0; e < ps.count; ++e) {
                    zoom_load4_neon<1, D>(z, products, ps.first + e, out_row);
                }
            } else if (D == 1) {
                zoom_list4_neon(z, products, ps.first, ps.count, out_row);
            } else if (ps.count == 2) {
                zoom_lanes4_neon<2, D, true>(z, products, ps.first, out_row);
            } else {
                zoom_lanes4_neon<1, D, true>(z, products, ps.first, out_row);
            }
        }
    }
};

}  // namespace
}  // namespace quintap

#endif  // __aarch64__

#endif  // QUINTAP_ZOOM_NEON_HPP
