// The plan of the zoom's vector paths, shared by the SSE2 and AVX2 kernels:
// the four-lane layout of the output columns, the weights kept by tap, the
// lists of groups and the passes that say which kernel sums which columns,
// and the per-worker block of row products the kernels read.
//
// The same sums as the plain loop, one output column per lane.  Two things
// are done once: the weights are kept by tap (a tap of a group of columns
// is one vector load), and for each output row the products
// image_in[..]*table[i][m] of the 13 input rows it reads are formed once
// per input pixel into a scratch block (row m at [m*prod_stride]), the same
// rounded values that the plain loop forms for every pixel again.  A
// pixel's sum then adds product*table[j][p] in the plain order.  The tables
// take O(n_out) doubles, shared by all rows, and the products O(n_in) per
// worker.
//
// Everything here is plain C++; the kernels that read it are in
// zoom/sse2.hpp and zoom/avx2.hpp.
#ifndef QUINTAP_ZOOM_LANES4_PLAN_HPP
#define QUINTAP_ZOOM_LANES4_PLAN_HPP

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cubic/resample_math.hpp"
#include "zoom/plain.hpp"

namespace quintap {
namespace {

// A product row is padded with zeros past n_in so that a vector load that
// starts inside a pixel's window never leaves the block.
const int64_t kProductPad = 16;

// --- The four-lane layout of the SSE2 and AVX2 paths ----------------------
//
// These paths take the columns four at a time, a group of four lanes, in an
// order chosen by the magnification so that most groups read each tap with
// one plain vector load of a product row:
//
//   |mag| = S, an integer 2..8: the lanes of a group take columns j, j+S,
//       j+2S, j+3S, whose centres are consecutive (D = 1).
//   |mag| = S/2 with S = 1, 3 or 5: the same lanes have centres two apart
//       (D = 2); each product row is then kept as its even columns followed
//       by its odd ones, so that the four centres again lie side by side.
//   otherwise S = 1, D = 1: four consecutive columns, whose centres a lane
//       permute brings together when they are within 3 of each other.
//
// A block is S groups, the 4S consecutive columns 4S*b.. of block b; group r
// of it takes columns 4S*b + r + S*l.  For a negative mag the lanes and the
// blocks are numbered right to left, so that centres grow with the lane and
// with the block in this "load order"; only the stores know the columns.
//
// The class only says which fast kernels are worth trying: every group's
// centres are tested when the plan is built, and each run of blocks is
// given the kernel its centres and weights allow (see build_passes4).  Each
// kernel adds, for every pixel, product*weight in the plain loop's order
// (m outer, p inner), so every choice gives the plain bits; the kernels only
// differ in how many pixels are in flight and how they find their operands.
const int kLaneWeights = kTaps * 4;  // one group's weights: tap p of lane l at [4*p + l]

enum zoom_group_kind { kGroupNone = 0, kGroupLoad = 1, kGroupShift = 2, kGroupPermute = 3, kGroupAny = 4 };

// A pass: Blocks, count blocks from first, each group reading its taps with
// plain loads, the centres of block first+k being those of block first
// plus 4*D*k; Shared, the same, with every block's weights equal to the
// first block's, so that each tap's weight vectors are loaded once for all
// blocks; Any, group first taken lane by lane.  The other groups are copied
// into a list, each kind together, and summed count at a time from entry
// first: Load, four consecutive centres (one load a tap); Shift, centres
// c + l or c + l + 1 for lane l (two loads and a blend); Permute, all
// within 3 of the smallest (a load and a lane permute).
enum zoom_pass_kind {
    kPassBlocks = 0, kPassShared = 1, kPassAny = 2, kPassLoad = 3, kPassShift = 4, kPassPermute = 5,
    kPassPair0 = 6, kPassPair1 = 7, kPassShiftPair0 = 8, kPassShiftPair1 = 9
};

// AVX2 also pairs Load groups whose centres differ by 0 (kPassPair0) or 1
// (kPassPair1): list entries 2k and 2k + 1, the second's centres DELTA
// more, so that its tap p - DELTA reads the four products of the first's
// tap p and one load serves both.  The passes of pairs count pairs, from
// pair `first` (entry 2*first).  Shift groups likewise (kPassShiftPair0
// and 1, their lowest c[l] - l DELTA apart): the two loads of a tap serve
// both groups, each blending them with its own lanes.
// Pairs per pass, as measured on Zen 2 at x3.7: 4 Load pairs (8 sums; 5
// were slower), 2 Shift pairs (4 sums and their 4 lane masks; 3 and 4 were
// slower, the masks and blends crowding the registers).
const int32_t kPairGroups = 4;
const int32_t kShiftPairGroups = 2;

struct zoom_pass4 {
    int32_t kind;
    int32_t count;
    int64_t first;
};

struct zoom_layout4 {
    int64_t step;         // S
    int64_t spread;       // D
    bool reversed;        // mag < 0: load order runs right to left
    int64_t nblocks;
    int64_t ngroups;      // nblocks * S
    double *weights;      // ngroups blocks of kLaneWeights, 32-byte aligned
    int64_t *centre;      // 4 per group: input centre of each lane, or -1
    int64_t *lo;          // per group: its smallest centre
    // The list of groups summed one by one (see zoom_pass_kind):
    double *lweights;     // their weights, kLaneWeights each
    int64_t *lgroup;      // their group
    int64_t *llo;         // Load and Shift: lane 0's first centre; Permute: smallest
    int64_t *lctl;        // 4 each: Shift, the lanes reading c + 1 (all ones) in
                          // 64-bit lanes; Permute, the permute indices as 32-bit
    int64_t nlist;
    zoom_pass4 *passes;
    int64_t npasses;
    int64_t prod_stride;  // doubles per product row (D = 2: two halves)
    int64_t copy_offset;  // > 0: the AVX2 products are also kept this many
                          // doubles further on, 32 bytes off the 64-byte
                          // grid (see zoom_blocks4_avx2)
};

// Output column of lane l of group g (load order).
inline int64_t column4(const zoom_layout4 *z, int64_t g, int l)
{
    const int64_t s = z->step;
    int64_t b = g / s;
    if (z->reversed) {
        b = z->nblocks - 1 - b;
        l = 3 - l;
    }
    return 4 * s * b + g % s + s * l;
}

// Weight of tap m for output index i (the row weights of row i).
inline double weight4(const zoom_layout4 *z, int64_t i, int m)
{
    const int64_t s = z->step;
    int64_t b = i / (4 * s);
    const int64_t t = i - 4 * s * b;
    int64_t l = t / s;
    if (z->reversed) {
        b = z->nblocks - 1 - b;
        l = 3 - l;
    }
    return z->weights[(b * s + t % s) * kLaneWeights + 4 * m + l];
}

// Where the product of input column x (>= 0) starts in product row 0.
inline const double *product4(const zoom_layout4 *z, const double *products, int64_t x)
{
    if (z->spread == 1) {
        return products + x;
    }
    return products + (x & 1) * (z->prod_stride / 2) + (x >> 1);
}

// The largest pass, in blocks, of the block kernels: enough pixels in flight
// (the adds of one pixel form a single chain, 3 cycles per add) without
// running out of the 16 vector registers: 12 sums and the S weight vectors
// of a Shared pass, or up to 12 sums when the weights come from memory.
// (S = 2 shared: 8 sums; with 10, GCC keeps 4 of them on the stack, and the
// 8 in registers are faster on Zen 2.)  SSE2 needs two registers per group.
constexpr int32_t max_blocks4(int64_t s, bool shared, bool sse2)
{
    return sse2 ? (shared ? (s == 1 ? 6 : s == 2 ? 3 : 1) : (int32_t)(s <= 3 ? 6 / s : 1))
           : shared ? (s == 1 ? 10 : s == 2 ? 4 : 2)
                    : (s == 1 ? 8 : s == 2 ? 4 : s == 3 ? 3 : s <= 6 ? 2 : 1);
}

// The pass sizes the kernels are built for: the largest, then 4, 2 and 1.
inline int32_t fit_blocks4(int32_t most, int64_t n)
{
    if (n >= most) {
        return most;
    }
    return n >= 4 ? 4 : n >= 2 ? 2 : 1;
}

// The largest pass of list entries, AVX2; SSE2 takes them lane by lane,
// two at a time.
const int32_t kPermuteGroups = 6;

inline void add_pass4(zoom_layout4 *z, int32_t kind, int64_t first, int64_t count)
{
    z->passes[z->npasses].kind = kind;
    z->passes[z->npasses].count = (int32_t)count;
    z->passes[z->npasses].first = first;
    ++z->npasses;
}

// Covers n items from first with passes of at most `most`: whole passes,
// and a last one of `most` reaching back over the previous one when n is
// long enough (a pixel summed twice is stored twice with the same bits),
// else smaller passes.
inline void tile_pass4(zoom_layout4 *z, int32_t kind, int64_t first, int64_t n, int32_t most)
{
    int64_t at = first;
    int64_t left = n;
    if (n >= most) {
        for (; left >= most; at += most, left -= most) {
            add_pass4(z, kind, at, most);
        }
        if (left > 0) {
            add_pass4(z, kind, first + n - most, most);
        }
        return;
    }
    while (left > 0) {
        const int32_t c = fit_blocks4(most, left);
        add_pass4(z, kind, at, c);
        at += c;
        left -= c;
    }
}

inline bool same_weights4(const zoom_layout4 *z, int64_t g, int64_t h)
{
    const uint64_t *a = (const uint64_t *)(z->weights + g * kLaneWeights);
    const uint64_t *b = (const uint64_t *)(z->weights + h * kLaneWeights);
    for (int k = 0; k < kLaneWeights; ++k) {
        if (a[k] != b[k]) {
            return false;
        }
    }
    return true;
}

// The smallest c[l] - l of group g: a Load group's first centre, a Shift
// group's e (its lanes read e + l or e + l + 1).
inline int64_t lowest_shift4(const zoom_layout4 *z, int64_t g)
{
    const int64_t *c = z->centre + 4 * g;
    int64_t e = c[0];
    for (int l = 1; l < 4; ++l) {
        e = c[l] - l < e ? c[l] - l : e;
    }
    return e;
}

// Appends group g, of kind Load, Shift or Permute, to the list.
inline void add_entry4(zoom_layout4 *z, int64_t g, int kind)
{
    const int64_t n = z->nlist++;
    const int64_t *c = z->centre + 4 * g;
    z->lgroup[n] = g;
    for (int k = 0; k < kLaneWeights; ++k) {
        z->lweights[n * kLaneWeights + k] = z->weights[g * kLaneWeights + k];
    }
    int64_t e = c[0];
    for (int l = 1; l < 4; ++l) {
        e = c[l] - l < e ? c[l] - l : e;
    }
    if (kind == kGroupPermute) {
        z->llo[n] = z->lo[g];
        int32_t *idx = (int32_t *)(z->lctl + 4 * n);
        for (int l = 0; l < 4; ++l) {
            idx[2 * l] = (int32_t)(2 * (c[l] - z->lo[g]));
            idx[2 * l + 1] = (int32_t)(2 * (c[l] - z->lo[g]) + 1);
        }
    } else {
        z->llo[n] = e;
        for (int l = 0; l < 4; ++l) {
            z->lctl[4 * n + l] = c[l] - l == e ? 0 : -1;
        }
    }
}

// Classifies every group and lays the passes over them, left to right in
// load order.  kinds has room for ngroups entries.
inline void build_passes4(zoom_layout4 *z, bool sse2, int8_t *kinds)
{
    const int64_t s = z->step;
    const int64_t d = z->spread;
    for (int64_t g = 0; g < z->ngroups; ++g) {
        const int64_t *c = z->centre + 4 * g;
        int live = 0;
        int64_t a = c[0], b = c[0];
        bool load = true;
        for (int l = 0; l < 4; ++l) {
            live += c[l] >= 0;
            a = c[l] < a ? c[l] : a;
            b = c[l] > b ? c[l] : b;
            load = load && c[l] == c[0] + d * l;
        }
        z->lo[g] = a;
        // Shift: every c[l] - l is e or e + 1.
        int64_t e = c[0], f = c[0];
        for (int l = 1; l < 4; ++l) {
            e = c[l] - l < e ? c[l] - l : e;
            f = c[l] - l > f ? c[l] - l : f;
        }
        if (live == 0) {
            kinds[g] = kGroupNone;
        } else if (live < 4) {
            kinds[g] = kGroupAny;
        } else if (load) {
            kinds[g] = kGroupLoad;
        } else if (d == 1 && f - e <= 1) {
            kinds[g] = kGroupShift;
        } else if (d == 1 && b - a <= 3) {
            kinds[g] = kGroupPermute;
        } else {
            kinds[g] = kGroupAny;
        }
    }
    z->npasses = 0;
    z->nlist = 0;
    int64_t blk = 0;
    while (blk < z->nblocks) {
        bool loadable = true;
        for (int64_t r = 0; r < s; ++r) {
            loadable = loadable && kinds[blk * s + r] == kGroupLoad;
        }
        int64_t end = blk + 1;
        bool shared = s == 1 || s == 2 || s == 4;
        if (loadable) {
            // The run of blocks whose centres step by 4*D per block, and
            // whether all of them have the first block's weights.
            for (; end < z->nblocks; ++end) {
                bool regular = true;
                for (int64_t r = 0; r < s; ++r) {
                    const int64_t g = end * s + r;
                    regular = regular && kinds[g] == kGroupLoad && z->lo[g] == z->lo[blk * s + r] + 4 * d * (end - blk);
                }
                if (!regular) {
                    break;
                }
                for (int64_t r = 0; r < s && shared; ++r) {
                    shared = same_weights4(z, end * s + r, blk * s + r);
                }
            }
        }
        // A short run goes to the list with the other groups (too few
        // sums in flight otherwise), unless its centres need D = 2.
        if (loadable && (d == 2 || (end - blk) * s >= 6)) {
            tile_pass4(z, shared ? kPassShared : kPassBlocks, blk, end - blk, max_blocks4(s, shared, sse2));
            for (int64_t g = blk * s; g < end * s; ++g) {
                kinds[g] = kGroupNone;  // done
            }
            blk = end;
            continue;
        }
        for (int64_t g = blk * s; g < end * s; ++g) {
            if (kinds[g] == kGroupAny || (kinds[g] != kGroupNone && d == 2)) {
                add_pass4(z, kPassAny, g, 1);
            }
        }
        blk = end;
    }
    // Pairs of groups of a block (AVX2): two Load groups, then any two of
    // Load or Shift (a Load group is a Shift one whose lanes all read
    // e + l), whose lowest c[l] - l differ by delta.
    for (int pk = 0; pk < 4 && !sse2 && d == 1 && s > 1; ++pk) {
        const bool shift = pk >= 2;
        const int64_t delta = pk % 2;
        z->nlist += z->nlist & 1;  // pairs start on an even entry
        const int64_t first = z->nlist;
        for (int64_t g = 0; g < z->ngroups; ++g) {
            const bool g_ok = kinds[g] == kGroupLoad || (shift && kinds[g] == kGroupShift);
            for (int64_t h = g + 1; g_ok && h < (g / s + 1) * s; ++h) {
                if (!(kinds[h] == kGroupLoad || (shift && kinds[h] == kGroupShift))) {
                    continue;
                }
                const int64_t step = lowest_shift4(z, h) - lowest_shift4(z, g);
                if (step != delta && step != -delta) {
                    continue;
                }
                const int64_t a = step == delta ? g : h;
                add_entry4(z, a, shift ? kGroupShift : kGroupLoad);
                add_entry4(z, a == g ? h : g, shift ? kGroupShift : kGroupLoad);
                kinds[g] = kGroupNone;
                kinds[h] = kGroupNone;
                break;
            }
        }
        const int32_t pass_kind = pk == 0 ? kPassPair0 : pk == 1 ? kPassPair1 : pk == 2 ? kPassShiftPair0
                                                                                         : kPassShiftPair1;
        tile_pass4(z, pass_kind, first / 2, (z->nlist - first) / 2, shift ? kShiftPairGroups : kPairGroups);
    }
    // The list, by kind.
    for (int kind = kGroupLoad; kind <= kGroupPermute; ++kind) {
        const int64_t first = z->nlist;
        for (int64_t g = 0; g < z->ngroups; ++g) {
            if (kinds[g] != kind || d != 1) {
                continue;
            }
            add_entry4(z, g, kind);
        }
        const int32_t most = sse2 ? 2 : kPermuteGroups;
        const int32_t pass_kind = kind == kGroupLoad ? kPassLoad : kind == kGroupShift ? kPassShift : kPassPermute;
        tile_pass4(z, pass_kind, first, z->nlist - first, most);
    }
}

// The weights of output index u, kept for the last few distinct fractions:
// fill_weights reads u only through f = round_half_away(u) - u, and the
// columns of a zoom repeat a few f (one for |mag| 0.5 and 1, two for 2, 37
// for 3.7), each costing 26 correctly rounded sines otherwise.
struct weight_memo4 {
    static const int kSlots = 64;
    uint64_t key[kSlots];
    bool used[kSlots];
    double w[kSlots][kTaps];
};

inline const double *memo_weights4(weight_memo4 *memo, double u)
{
    const double f = round_half_away(u) - u;
    uint64_t bits;
    memcpy(&bits, &f, sizeof bits);
    const int slot = (int)((bits * 0x9E3779B97F4A7C15ull) >> 58);
    if (!memo->used[slot] || memo->key[slot] != bits) {
        fill_weights(memo->w[slot], u);
        memo->key[slot] = bits;
        memo->used[slot] = true;
    }
    return memo->w[slot];
}

// Chooses the layout for mag, fills the weights and centres and lays the
// passes.  Returns the allocation behind them, or NULL.
inline void *layout4_init(zoom_layout4 *z, int64_t n_in, int64_t n_out, double mag, bool sse2, bool *any_column)
{
    const double amag = fabs(mag);
    z->step = 1;
    z->spread = 1;
    if (amag >= 2.0 && amag <= 8.0 && amag == floor(amag)) {
        z->step = (int64_t)amag;
    } else if (amag == 0.5 || amag == 1.5 || amag == 2.5) {
        z->step = (int64_t)(2.0 * amag);
        z->spread = 2;
    } else if (amag >= 1.5 && amag < 8.5) {
        // Lanes |mag| columns apart (rounded) sample centres about one
        // apart: most groups are then Load or Shift ones.
        z->step = (int64_t)floor(amag + 0.5);
    }
    z->reversed = mag < 0.0;
    z->nblocks = (n_out + 4 * z->step - 1) / (4 * z->step);
    z->ngroups = z->nblocks * z->step;
    const int64_t n = n_in > 0 ? n_in : 0;
    if (z->spread == 1) {
        z->prod_stride = (n + kProductPad + 7) / 8 * 8;
    } else {
        z->prod_stride = 2 * (((n + 1) / 2 + kProductPad + 7) / 8 * 8);
    }
    // (For D = 2 the products are 4 times as many per output pixel as for
    // |mag| 2, and writing them twice costs more than the split loads.)
    // Only |mag| 1 and 2 read the copy (their blocks share their weights).
    z->copy_offset = !sse2 && (amag == 1.0 || amag == 2.0) ? kTaps * z->prod_stride + 4 : 0;
    const int64_t ng = z->ngroups;
    const int64_t npass_max = ng + z->nblocks + 8;
    const int64_t nl = ng + 2;  // list entries: every group, and the pairs' even starts
    // weights, centres, lo, passes (2 doubles each), the list (weights,
    // group, lo, 4 controls), the group kinds, and room for alignment.
    const size_t count = (size_t)(ng * kLaneWeights + 4 * ng + ng + 2 * npass_max + nl * kLaneWeights + 6 * nl +
                                  (ng + 7) / 8 + 8);
    double *block = (double *)malloc(count * sizeof(double));
    if (block == nullptr) {
        return nullptr;
    }
    double *base = (double *)(((uintptr_t)block + 63) & ~(uintptr_t)63);
    z->weights = base;
    z->lweights = base + ng * kLaneWeights;
    z->centre = (int64_t *)(z->lweights + nl * kLaneWeights);
    z->lo = z->centre + 4 * ng;
    z->lctl = z->lo + ng;
    z->lgroup = z->lctl + 4 * nl;
    z->llo = z->lgroup + nl;
    z->passes = (zoom_pass4 *)(z->llo + nl);
    int8_t *kinds = (int8_t *)(z->passes + npass_max);

    const int64_t half_out = n_out / 2;
    const double half_in = (double)(n_in / 2);
    bool any = false;
    weight_memo4 memo;
    for (int k = 0; k < weight_memo4::kSlots; ++k) {
        memo.used[k] = false;
    }
    static const double zeros[kTaps] = {0.0};
    for (int64_t g = 0; g < ng; ++g) {
        for (int l = 0; l < 4; ++l) {
            const int64_t j = column4(z, g, l);
            const double *w = zeros;
            if (j < n_out) {
                w = memo_weights4(&memo, centred_offset(j, half_out, mag));
                z->centre[4 * g + l] = window_centre(centred_offset(j, half_out, mag), half_in, n_in);
                any = any || z->centre[4 * g + l] >= 0;
            } else {
                z->centre[4 * g + l] = -1;
            }
            for (int m = 0; m < kTaps; ++m) {
                z->weights[g * kLaneWeights + 4 * m + l] = w[m];
            }
        }
    }
    build_passes4(z, sse2, kinds);
    *any_column = any;
    return block;
}

// Doubles kept before the product rows (a multiple of 8, so that the rows
// stay on 64-byte boundaries): a Shift tap loads the vector one product
// before its first lane's (and blends that element away), which at the
// window's left edge is just before row 0.
const int64_t kProductLead = 8;

// Doubles of one worker's scratch: the kTaps product rows (twice when the
// AVX2 kernels keep the copy), the lead, and room to start them on a
// 64-byte boundary.
inline int64_t layout4_scratch_doubles(const zoom_layout4 *z)
{
    return (z->copy_offset > 0 ? 2 : 1) * kTaps * z->prod_stride + 16 + kProductLead;
}

// The product rows in a worker's scratch (any alignment), with the lead and
// the padding of every row past the input's columns zeroed; the kernels'
// row products fill the rest for each output row.
inline double *layout4_products(const zoom_layout4 *z, double *scratch, int64_t n_in)
{
    double *products = (double *)(((uintptr_t)scratch + 63) & ~(uintptr_t)63);
    for (int64_t k = 0; k < kProductLead; ++k) {
        products[k] = 0.0;
    }
    products += kProductLead;
    const int64_t n = n_in > 0 ? n_in : 0;
    const int64_t ps = z->prod_stride;
    for (int m = 0; m < kTaps; ++m) {
        double *row = products + m * ps;
        if (z->spread == 1) {
            for (int64_t x = n; x < ps; ++x) {
                row[x] = 0.0;
                if (z->copy_offset > 0) {
                    row[z->copy_offset + x] = 0.0;
                }
            }
        } else {
            for (int64_t x = (n + 1) / 2; x < ps / 2; ++x) {
                row[x] = 0.0;
            }
            for (int64_t x = n / 2; x < ps / 2; ++x) {
                row[ps / 2 + x] = 0.0;
            }
        }
    }
    return products;
}

// One output row by the kernels Row::run<S, D> that the layout's step S and
// spread D select (Row: zoom/sse2.hpp's row4_sse2 or zoom/avx2.hpp's
// row4_avx2), so that each class has its kernels compiled for it.
template <class Row>
void zoom_row4_dispatch(const zoom_layout4 *z, const double *products, double *out_row)
{
    if (z->spread == 2) {
        switch (z->step) {
        case 1: Row::template run<1, 2>(z, products, out_row); break;
        case 3: Row::template run<3, 2>(z, products, out_row); break;
        default: Row::template run<5, 2>(z, products, out_row); break;
        }
        return;
    }
    switch (z->step) {
    case 1: Row::template run<1, 1>(z, products, out_row); break;
    case 2: Row::template run<2, 1>(z, products, out_row); break;
    case 3: Row::template run<3, 1>(z, products, out_row); break;
    case 4: Row::template run<4, 1>(z, products, out_row); break;
    case 5: Row::template run<5, 1>(z, products, out_row); break;
    case 6: Row::template run<6, 1>(z, products, out_row); break;
    case 7: Row::template run<7, 1>(z, products, out_row); break;
    default: Row::template run<8, 1>(z, products, out_row); break;
    }
}

}  // namespace
}  // namespace quintap

#endif  // QUINTAP_ZOOM_LANES4_PLAN_HPP
