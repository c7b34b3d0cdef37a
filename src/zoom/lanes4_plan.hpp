// The plans of the zoom's vector paths: the four-lane layout of the output
// columns (the SSE2 and NEON kernels), with the weights kept by tap, the lists of
// groups and the passes that say which kernel sums which columns, and the
// per-worker block of row products the kernels read; and, at the end, the
// rows-as-lanes layout of the AVX2 kernels.
//
// The four-lane layout: the same sums as the plain loop, one output column
// per lane.  Two things are done once: the weights are kept by tap (a tap of a group of columns
// is one vector load), and for each output row the products
// image_in[..]*table[i][m] of the 13 input rows it reads are formed once
// per input pixel into a scratch block (row m at [m*prod_stride]), the same
// rounded values that the plain loop forms for every pixel again.  A
// pixel's sum then adds product*table[j][p] in the plain order.  The tables
// take O(n_out) doubles, shared by all rows, and the products O(n_in) per
// worker.
//
// Everything here is plain C++; the kernels that read it are in
// zoom/sse2.hpp and zoom/neon.hpp (four-lane) and zoom/avx2.hpp (rows as
// lanes).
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

// --- The four-lane layout of the SSE2 and NEON paths ----------------------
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
    kPassBlocks = 0, kPassShared = 1, kPassAny = 2, kPassLoad = 3, kPassShift = 4, kPassPermute = 5
};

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
// running out of the 16 vector registers, two per group of four lanes in
// SSE2: the sums and the weight vectors of a Shared pass, or the sums when
// the weights come from memory.  (NEON takes the runs of blocks in passes
// of its own size.)
constexpr int32_t max_blocks4(int64_t s, bool shared)
{
    return shared ? (s == 1 ? 6 : s == 2 ? 3 : 1) : (int32_t)(s <= 3 ? 6 / s : 1);
}

// The pass sizes the kernels are built for: the largest, then 4, 2 and 1.
inline int32_t fit_blocks4(int32_t most, int64_t n)
{
    if (n >= most) {
        return most;
    }
    return n >= 4 ? 4 : n >= 2 ? 2 : 1;
}

// The largest pass of list entries: the kernels take them lane by lane,
// two at a time.
const int32_t kListGroups = 2;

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
inline void build_passes4(zoom_layout4 *z, int8_t *kinds)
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
            tile_pass4(z, shared ? kPassShared : kPassBlocks, blk, end - blk, max_blocks4(s, shared));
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
    // The list, by kind.
    for (int kind = kGroupLoad; kind <= kGroupPermute; ++kind) {
        const int64_t first = z->nlist;
        for (int64_t g = 0; g < z->ngroups; ++g) {
            if (kinds[g] != kind || d != 1) {
                continue;
            }
            add_entry4(z, g, kind);
        }
        const int32_t pass_kind = kind == kGroupLoad ? kPassLoad : kind == kGroupShift ? kPassShift : kPassPermute;
        tile_pass4(z, pass_kind, first, z->nlist - first, kListGroups);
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
inline void *layout4_init(zoom_layout4 *z, int64_t n_in, int64_t n_out, double mag, bool *any_column)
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
    const int64_t ng = z->ngroups;
    const int64_t npass_max = ng + z->nblocks + 8;
    const int64_t nl = ng + 2;  // list entries: every group at most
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
    build_passes4(z, kinds);
    *any_column = any;
    return block;
}

// Doubles kept before the product rows (a multiple of 8, so that the rows
// stay on 64-byte boundaries): a Shift tap loads the vector one product
// before its first lane's (and blends that element away), which at the
// window's left edge is just before row 0.
const int64_t kProductLead = 8;

// Doubles of one worker's scratch: the kTaps product rows, the lead, and
// room to start them on a 64-byte boundary.
inline int64_t layout4_scratch_doubles(const zoom_layout4 *z)
{
    return kTaps * z->prod_stride + 16 + kProductLead;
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

// --- The rows-as-lanes layout of the AVX2 path ------------------------------
//
// Here the four lanes of a vector are four output rows, summed together for
// each output column.  For a group of four rows, the products of each input
// column x and input row m of their windows are laid side by side,
// q[m][x][l] = image_in[(cy_l - 6 + m)*n_in + x] * table[i_l][m] for the row
// i_l of lane l (the rounded values the plain loop forms), so that a tap of
// any column is one aligned load, whatever its centre, and it is multiplied
// by the column's weight broadcast to the four lanes.  The columns whose
// weights are equal (those whose centred offsets have the same fraction:
// fill_weights reads u only through it) are summed together, one weight
// vector per tap serving all of them.  Each pixel still adds
// product*weight in the plain loop's order, m outer and p inner.
//
// The input columns are taken in strips, the products of one strip small
// enough to stay in the cache while its columns are summed.  A pass sums 12
// columns of one strip: nw sets of 12/nw columns, each set of one class
// sharing its weights (nw = 1: 12 columns of one class, as at x2 or x0.5;
// nw = 4: three columns each of four neighbouring classes, as at x3.7,
// where a class's columns lie 10 input columns apart; nw = 12: each column
// its own).  A set short of columns repeats its last one (summed and
// stored twice, with the same bits).  The fractions of a zoom are not
// exactly periodic in double arithmetic (x3.7 has 242 of them at 2048
// columns, not 37 or 74), so the classes are found, not assumed.
const int kRowsCols = 12;

struct rows4_pass {
    int32_t nw;               // weight sets: 1, 2, 3, 4, 6 or 12
    int32_t pad;
    int64_t wat;              // its weights in rows4_layout::pw: pw[wat + nw*p + s]
    int64_t col[kRowsCols];   // the output column of each accumulator
    int64_t off[kRowsCols];   // its window's first input column, from the strip's first
};

struct rows4_strip {
    int64_t x0;     // first input column of its products
    int64_t nx;     // input columns
    int64_t first;  // its passes
    int64_t count;
};

struct rows4_layout {
    int64_t n_out;
    int32_t *cls;        // n_out: class of output index i, or -1 when its window leaves the input
    int64_t *centre;     // n_out: its input centre, or -1
    double *cw;          // kTaps per class: its weights
    int64_t nclass;
    rows4_strip *strips;
    int64_t nstrips;
    rows4_pass *passes;
    int64_t npasses;
    double *pw;          // the passes' weights
    int64_t q_stride;    // doubles per product row m (4 per input column, a 64-byte multiple)
};

// Input columns per strip (before the 12 of the windows' reach): their
// products, 13 rows of 32 bytes a column, then take about 200 KB (300 KB
// for a last strip of up to 720), which stay in a Zen core's 512 KB
// second-level cache beside the input rows a group reads (240 and 1024
// measured a little slower at x0.5, x2 and x3.7).
const int64_t kRowsStrip = 480;
// The most input columns a pass should read in one row.
const int64_t kRowsSpan = 40;

// Builds the layout into one allocation (returned, or NULL); *any_column
// tells whether any output column lies inside.
inline void *rows4_init(rows4_layout *z, int64_t n_in, int64_t n_out, double mag, bool *any_column)
{
    *any_column = false;
    const int64_t n = n_out > 0 ? n_out : 0;
    // Room: the per-index and per-class arrays, the class weights, the
    // strips (each holds a column, and all but the last span at least
    // kRowsStrip centres), the passes and their weights.  Every set of a pass starts
    // at a column of its own but those of the last pass of a strip's
    // shared sets and of its last pass of single columns (at most 11
    // repeated in each), and every pass has such a set: so there are at
    // most n passes and n + 22 per strip sets, each kTaps weights.
    const int64_t max_strips_in = (n_in > 0 ? n_in : 0) / kRowsStrip + 2;
    const int64_t max_strips = max_strips_in < n ? max_strips_in : n;
    const int64_t max_pass = n + 2;
    const int64_t max_sets = n + 2 * (kRowsCols - 1) * max_strips + 2;
    const size_t bytes = (size_t)n * (sizeof(int32_t) + 7 * sizeof(int64_t) + sizeof(uint64_t)) +
                         (size_t)n * kTaps * sizeof(double) + (size_t)(n + 1) * sizeof(rows4_strip) +
                         (size_t)max_pass * sizeof(rows4_pass) + (size_t)max_sets * kTaps * sizeof(double) +
                         (size_t)4 * (n + 8) * sizeof(int32_t) + 256;
    char *block = (char *)malloc(bytes);
    if (block == nullptr) {
        return nullptr;
    }
    char *at = (char *)(((uintptr_t)block + 63) & ~(uintptr_t)63);
    z->pw = (double *)at;
    at += (size_t)max_sets * kTaps * sizeof(double);
    z->passes = (rows4_pass *)at;
    at += (size_t)max_pass * sizeof(rows4_pass);
    z->cw = (double *)at;
    at += (size_t)n * kTaps * sizeof(double);
    z->centre = (int64_t *)at;
    at += (size_t)n * sizeof(int64_t);
    int64_t *order = (int64_t *)at;
    at += (size_t)n * sizeof(int64_t);
    uint64_t *key = (uint64_t *)at;
    at += (size_t)n * sizeof(uint64_t);
    int64_t *mark = (int64_t *)at;  // per class: the last strip that met it
    at += (size_t)n * sizeof(int64_t);
    int64_t *lidx = (int64_t *)at;  // per class: its place among the strip's
    at += (size_t)n * sizeof(int64_t);
    int64_t *lcount = (int64_t *)at;  // per class of the strip: its columns
    at += (size_t)n * sizeof(int64_t);
    int64_t *lstart = (int64_t *)at;  // and where they start in grouped
    at += (size_t)n * sizeof(int64_t);
    int64_t *grouped = (int64_t *)at;  // the strip's columns, class by class
    at += (size_t)n * sizeof(int64_t);
    z->strips = (rows4_strip *)at;
    at += (size_t)(n + 1) * sizeof(rows4_strip);
    int32_t *slot = (int32_t *)at;  // the hash of the classes: 2n <= its size < 4n (16 at least)
    at += (size_t)4 * (n + 8) * sizeof(int32_t);
    z->cls = (int32_t *)at;

    z->n_out = n;
    z->nclass = 0;
    const int64_t half_out = n / 2;
    const double half_in = (double)(n_in / 2);
    // Classes by the bits of the fraction, numbered as first met, found
    // through an open-addressing hash of the bits (`slot`, -1 when empty).
    int hbits = 4;
    while (((int64_t)1 << hbits) < 2 * n) {
        ++hbits;
    }
    const int64_t hmask = ((int64_t)1 << hbits) - 1;
    for (int64_t h = 0; h <= hmask; ++h) {
        slot[h] = -1;
    }
    int64_t nlive = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double u = centred_offset(i, half_out, mag);
        z->centre[i] = window_centre(u, half_in, n_in);
        z->cls[i] = -1;
        if (z->centre[i] < 0) {
            continue;
        }
        ++nlive;
        const double f = round_half_away(u) - u;
        uint64_t bits;
        memcpy(&bits, &f, sizeof bits);
        int64_t h = (int64_t)((bits * 0x9E3779B97F4A7C15ull) >> (64 - hbits));
        while (slot[h] >= 0 && key[slot[h]] != bits) {
            h = (h + 1) & hmask;
        }
        if (slot[h] < 0) {
            slot[h] = (int32_t)z->nclass;
            key[z->nclass] = bits;
            fill_weights(z->cw + z->nclass * kTaps, u);
            ++z->nclass;
        }
        z->cls[i] = slot[h];
    }
    *any_column = nlive > 0;
    for (int64_t c = 0; c < z->nclass; ++c) {
        mark[c] = -1;
    }
    // The live columns by centre (the centre is monotonic in the index).
    int64_t k = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t j = mag < 0.0 ? n - 1 - i : i;
        if (z->cls[j] >= 0) {
            order[k++] = j;
        }
    }
    z->nstrips = 0;
    z->npasses = 0;
    int64_t nw_at = 0;
    int64_t widest = 0;
    for (int64_t s0 = 0; s0 < nlive;) {
        // kRowsStrip centres, or all that are left when they span less
        // than half as many again (a narrow last strip has few columns of
        // each class, hence sets short of columns).
        const int64_t c0 = z->centre[order[s0]];
        const int64_t span = z->centre[order[nlive - 1]] < c0 + kRowsStrip * 3 / 2 ? kRowsStrip * 3 / 2 : kRowsStrip;
        int64_t s1 = s0;
        while (s1 < nlive && z->centre[order[s1]] < c0 + span) {
            ++s1;
        }
        rows4_strip *st = &z->strips[z->nstrips++];
        st->x0 = c0 - kReach;
        st->nx = z->centre[order[s1 - 1]] + kReach + 1 - st->x0;
        st->first = z->npasses;
        widest = st->nx > widest ? st->nx : widest;
        // The strip's classes in the order first met, and each one's
        // columns in order (a counting sort into `grouped`).
        int64_t nl = 0;
        for (int64_t a = s0; a < s1; ++a) {
            const int32_t c = z->cls[order[a]];
            if (mark[c] != z->nstrips) {
                mark[c] = z->nstrips;
                lidx[c] = nl;
                lcount[nl++] = 0;
            }
            ++lcount[lidx[c]];
        }
        int64_t most = 0, most_at = 0;
        for (int64_t c = 0, at = 0; c < nl; ++c) {
            lstart[c] = at;
            at += lcount[c];
            if (lcount[c] > most) {
                most = lcount[c];
                most_at = c;
            }
            lcount[c] = 0;
        }
        for (int64_t a = s0; a < s1; ++a) {
            const int64_t c = lidx[z->cls[order[a]]];
            grouped[lstart[c] + lcount[c]++] = order[a];
        }
        // The pass sums 12 columns in 12 / C sets of C columns of one
        // class each (each set a weight broadcast per tap, each column a
        // load).  C is chosen for the fewest loads over the strip, among
        // the C whose sets' windows fit in kRowsSpan input columns (C - 1
        // steps between the largest class's first C columns and the 13
        // taps), so that the products a pass reads in a row stay in the
        // first-level cache.  A class's columns beyond its whole sets are
        // either a last set that repeats its last column, or (`single`)
        // columns summed alone, 12 to a pass of 12 sets (24 loads), after
        // the strip's passes of shared sets: at x3.7 a class has 7 to 10
        // columns in a strip, and sets of 3 would repeat one in seven.
        static const int kSetSizes[6] = {12, 6, 4, 3, 2, 1};
        int cs = 1;
        bool single = false;
        int64_t best = -1;
        for (int t = 0; t < 6; ++t) {
            const int64_t c = kSetSizes[t];
            if (c > most) {
                continue;
            }
            const int64_t *g = grouped + lstart[most_at];
            const int64_t reach = z->centre[g[c - 1]] - z->centre[g[0]];
            if ((reach < 0 ? -reach : reach) + kTaps > kRowsSpan && c > 1) {
                continue;
            }
            int64_t sets = 0, whole = 0, rest = 0;
            for (int64_t k = 0; k < nl; ++k) {
                sets += (lcount[k] + c - 1) / c;
                whole += lcount[k] / c;
                rest += lcount[k] % c;
            }
            const int64_t nw = kRowsCols / c;
            const int64_t loads = (sets + nw - 1) / nw * (kRowsCols + nw);
            if (best < 0 || loads < best) {
                best = loads;
                cs = (int)c;
                single = false;
            }
            const int64_t split = (whole + nw - 1) / nw * (kRowsCols + nw) + (rest + kRowsCols - 1) / kRowsCols * 2 * kRowsCols;
            if (c > 1 && split < best) {
                best = split;
                cs = (int)c;
                single = true;
            }
        }
        // The sets in the order of their first columns, nw to a pass (the
        // last pass repeating its last set); a set short of columns repeats
        // its class's last one.
        const auto fill_set = [&](rows4_pass *ps, int32_t at, int64_t c, int64_t rank, int set_cs, int32_t set_nw) {
            const int64_t *g = grouped + lstart[c];
            const int64_t size = (c + 1 < nl ? lstart[c + 1] : s1 - s0) - lstart[c];
            for (int e = 0; e < set_cs; ++e) {
                const int64_t r = rank + e < size ? rank + e : size - 1;
                ps->col[at * set_cs + e] = g[r];
                ps->off[at * set_cs + e] = z->centre[g[r]] - kReach - st->x0;
            }
            for (int p = 0; p < kTaps; ++p) {
                z->pw[ps->wat + set_nw * p + at] = z->cw[z->cls[g[0]] * kTaps + p];
            }
        };
        const auto size_of = [&](int64_t c) { return (c + 1 < nl ? lstart[c + 1] : s1 - s0) - lstart[c]; };
        // One pass over the strip's columns: those of whole sets (or all,
        // the last set of a class repeating its last column) when `alone`
        // is false, those beyond the whole sets one to a set when true.
        const auto fill_passes = [&](bool alone) {
            const int scs = alone ? 1 : cs;
            const int32_t snw = kRowsCols / scs;
            for (int64_t k = 0; k < nl; ++k) {
                lcount[k] = 0;  // the class's columns met so far
            }
            int32_t set = snw;
            int64_t last_c = 0, last_rank = 0;
            rows4_pass *ps = nullptr;
            for (int64_t a = s0; a < s1; ++a) {
                const int64_t c = lidx[z->cls[order[a]]];
                const int64_t rank = lcount[c]++;
                const int64_t whole = single ? size_of(c) / cs * cs : size_of(c) + cs;
                if (alone ? rank < whole : rank >= whole || rank % cs != 0) {
                    continue;
                }
                if (set == snw) {
                    ps = &z->passes[z->npasses++];
                    ps->nw = snw;
                    ps->pad = 0;
                    ps->wat = nw_at;
                    nw_at += snw * kTaps;
                    set = 0;
                }
                fill_set(ps, set++, c, rank, scs, snw);
                last_c = c;
                last_rank = rank;
            }
            while (ps != nullptr && set < snw) {
                fill_set(ps, set++, last_c, last_rank, scs, snw);
            }
        };
        fill_passes(false);
        if (single) {
            fill_passes(true);
        }
        st->count = z->npasses - st->first;
        s0 = s1;
    }
    z->q_stride = (widest + 1) / 2 * 8;
    return block;
}

// Doubles of one worker's scratch: the 13 product rows of the widest strip
// and room to align them.
inline int64_t rows4_scratch_doubles(const rows4_layout *z)
{
    return kTaps * z->q_stride + 8;
}

// One output row by the kernels Row::run<S, D> that the layout's step S and
// spread D select (Row: zoom/sse2.hpp's row4_sse2 or zoom/neon.hpp's
// row4_neon), so that each class has its kernels compiled for it.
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
