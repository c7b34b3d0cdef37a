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
// and form each output row's products once, into the scratch, and choose
// their lane order and kernels by the magnification (integral, half-integral
// or other) and by what they find in each group of columns.
#ifndef QUINTAP_LANCZOS_ZOOM_HPP
#define QUINTAP_LANCZOS_ZOOM_HPP

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/canonical_nan.hpp"
#include "zoom/sine.hpp"
#include "cubic/resample_math.hpp"
#include "common/cpu_target.hpp"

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
// the weights are kept by tap (a tap of a group of columns is one vector
// load), and for each output row the products image_in[..]*table[i][m] of
// the 13 input rows it reads are formed once per input pixel into a scratch
// block (row m at [m*prod_stride]), the same rounded values that the plain
// loop forms for every pixel again.  A pixel's sum then adds
// product*table[j][p] in the plain order.  The tables take O(n_out) doubles,
// shared by all rows, and the products O(n_in) per worker.
//
// AVX-512 groups eight columns (zoom_scratch, weight_at, column_of below);
// SSE2 and AVX2 group four, in the layout of zoom_layout4 further on.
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

#if defined(__x86_64__)

// products[m][x] = image_in[(cy - 6 + m)*n_in + x] * table[i][m] for the 13
// input rows of one output row: each product is one multiplication, as in
// the plain loop.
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

// --- Four-lane kernels -------------------------------------------------------

// Code-generation fences, no instructions.  pin_vec keeps a sum in its
// register at that point: without it GCC forms each accumulator's whole
// chain of 169 adds as one expression and emits the chains one after
// another, so that only one is in flight.  opaque_ptr makes a pointer
// unknown at that point, so that the weight loads stay inside the m loop
// instead of being hoisted (26 weight vectors do not fit in registers, and
// spilled they cost a load each as well as the stores).
#define QUINTAP_PIN_VEC(v) __asm__("" : "+x"(v))
#define QUINTAP_OPAQUE_PTR(p) __asm__("" : "+r"(p))

// One tap, sum += product * weight: an unaligned load of four products, a
// multiply and an add, in that order and as exactly those instructions.
static inline QUINTAP_AVX2 __m256d tap_avx2(__m256d sum, const double *src, __m256d w)
{
    __m256d t;
    __asm__("vmovupd %2, %1\n\tvmulpd %3, %1, %1\n\tvaddpd %1, %0, %0"
            : "+x"(sum), "=&x"(t)
            : "m"(*(const __m256d_u *)src), "x"(w));
    return sum;
}

// A load of four products, and a tap on products already loaded.
static inline QUINTAP_AVX2 __m256d load4_avx2(const double *src)
{
    __m256d v;
    // volatile: two loads of the same products (4 taps and a block apart)
    // must stay two loads, not one kept in a spilled register.
    __asm__ volatile("vmovupd %1, %0" : "=x"(v) : "m"(*(const __m256d_u *)src));
    return v;
}

static inline QUINTAP_AVX2 __m256d tap_reg_avx2(__m256d sum, __m256d v, __m256d w)
{
    __m256d t;
    __asm__("vmulpd %2, %3, %1\n\tvaddpd %1, %0, %0" : "+x"(sum), "=&x"(t) : "x"(v), "x"(w));
    return sum;
}

// A tap whose four products are within 3 of the first: the load, a lane
// permute (idx: two 32-bit indices per double), the multiply and the add.
static inline QUINTAP_AVX2 __m256d tap_permute_avx2(__m256d sum, const double *src, __m256i idx, const double *w)
{
    __m256d t;
    __asm__("vpermps %2, %3, %1\n\tvmulpd %4, %1, %1\n\tvaddpd %1, %0, %0"
            : "+x"(sum), "=&x"(t)
            : "m"(*(const __m256d_u *)src), "x"(idx), "m"(*(const __m256d *)w));
    return sum;
}

// A tap whose lane l reads product c + l or c + l + 1: two loads, a blend
// (mask: all ones where c + l + 1), the multiply and the add.
static inline QUINTAP_AVX2 __m256d tap_shift_avx2(__m256d sum, const double *src, __m256i mask, const double *w)
{
    __m256d t;
    __asm__("vmovupd %2, %1\n\tvblendvpd %4, %3, %1, %1\n\tvmulpd %5, %1, %1\n\tvaddpd %1, %0, %0"
            : "+x"(sum), "=&x"(t)
            : "m"(*(const __m256d_u *)src), "m"(*(const __m256d_u *)(src + 1)), "x"(_mm256_castsi256_pd(mask)),
              "m"(*(const __m256d *)w));
    return sum;
}

// The same with the weights read from memory (aligned, so the load never
// splits a cache line and may be part of the multiply).
static inline QUINTAP_AVX2 __m256d tap_mem_avx2(__m256d sum, const double *src, const double *w)
{
    __m256d t;
    __asm__("vmovupd %2, %1\n\tvmulpd %3, %1, %1\n\tvaddpd %1, %0, %0"
            : "+x"(sum), "=&x"(t)
            : "m"(*(const __m256d_u *)src), "m"(*(const __m256d *)w));
    return sum;
}

// A tap on products already loaded, the weights read from memory.
static inline QUINTAP_AVX2 __m256d tap_regmem_avx2(__m256d sum, __m256d v, const double *w)
{
    __m256d t;
    __asm__("vmulpd %3, %2, %1\n\tvaddpd %1, %0, %0" : "+x"(sum), "=&x"(t) : "x"(v), "m"(*(const __m256d *)w));
    return sum;
}

// Zeroes the padding of the product rows past the input's columns.
inline void clear_padding4(const zoom_layout4 *z, double *products, int64_t n_in)
{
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
}

void row_products4_sse2(const zoom_layout4 *z, double *products, const double *image_in, int64_t n_in,
                        int64_t cy, int64_t i)
{
    const int64_t half = z->prod_stride / 2;
    for (int m = 0; m < kTaps; ++m) {
        const double wy = weight4(z, i, m);
        const double *src = image_in + (cy - kReach + m) * n_in;
        double *dst = products + m * z->prod_stride;
        const __m128d w = _mm_set1_pd(wy);
        int64_t x = 0;
        if (z->spread == 1) {
            for (; x + 2 <= n_in; x += 2) {
                _mm_storeu_pd(dst + x, _mm_mul_pd(_mm_loadu_pd(src + x), w));
            }
            for (; x < n_in; ++x) {
                dst[x] = src[x] * wy;
            }
        } else {
            for (; x + 4 <= n_in; x += 4) {
                const __m128d a = _mm_mul_pd(_mm_loadu_pd(src + x), w);
                const __m128d b = _mm_mul_pd(_mm_loadu_pd(src + x + 2), w);
                _mm_storeu_pd(dst + x / 2, _mm_unpacklo_pd(a, b));
                _mm_storeu_pd(dst + half + x / 2, _mm_unpackhi_pd(a, b));
            }
            for (; x < n_in; ++x) {
                dst[(x & 1) * half + (x >> 1)] = src[x] * wy;
            }
        }
    }
}

QUINTAP_AVX2 void row_products4_avx2(const zoom_layout4 *z, double *products, const double *image_in,
                                     int64_t n_in, int64_t cy, int64_t i)
{
    const int64_t half = z->prod_stride / 2;
    for (int m = 0; m < kTaps; ++m) {
        const double wy = weight4(z, i, m);
        const double *src = image_in + (cy - kReach + m) * n_in;
        double *dst = products + m * z->prod_stride;
        const __m256d w = _mm256_set1_pd(wy);
        int64_t x = 0;
        if (z->spread == 1 && z->copy_offset > 0) {
            double *copy = dst + z->copy_offset;
            for (; x + 4 <= n_in; x += 4) {
                const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(src + x), w);
                _mm256_storeu_pd(dst + x, v);
                _mm256_storeu_pd(copy + x, v);
            }
            for (; x < n_in; ++x) {
                dst[x] = src[x] * wy;
                copy[x] = dst[x];
            }
        } else if (z->spread == 1) {
            for (; x + 4 <= n_in; x += 4) {
                _mm256_storeu_pd(dst + x, _mm256_mul_pd(_mm256_loadu_pd(src + x), w));
            }
            for (; x < n_in; ++x) {
                dst[x] = src[x] * wy;
            }
        } else {
            for (; x + 8 <= n_in; x += 8) {
                const __m256d a = _mm256_mul_pd(_mm256_loadu_pd(src + x), w);
                const __m256d b = _mm256_mul_pd(_mm256_loadu_pd(src + x + 4), w);
                // (x0 x4 x2 x6) and (x1 x5 x3 x7), put in column order.
                _mm256_storeu_pd(dst + x / 2, _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8));
                _mm256_storeu_pd(dst + half + x / 2, _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8));
            }
            for (; x < n_in; ++x) {
                dst[(x & 1) * half + (x >> 1)] = src[x] * wy;
            }
        }
    }
}

// Stores the sums of one group (lanes in load order) into its columns;
// lanes with centre -1 are left alone when `all` is false.
QUINTAP_AVX2 inline void store_group4_avx2(const zoom_layout4 *z, int64_t g, __m256d sum, bool all,
                                           double *out_row)
{
    sum = canonical_nan_avx2(sum);
    if (all && z->step == 1) {
        if (z->reversed) {
            _mm256_storeu_pd(out_row + column4(z, g, 3), _mm256_permute4x64_pd(sum, 0x1B));
        } else {
            _mm256_storeu_pd(out_row + column4(z, g, 0), sum);
        }
        return;
    }
    alignas(32) double v[4];
    _mm256_store_pd(v, sum);
    for (int l = 0; l < 4; ++l) {
        if (all || z->centre[4 * g + l] >= 0) {
            out_row[column4(z, g, l)] = v[l];
        }
    }
}

// Stores the S group sums of block b (load order), whole vectors where the
// block's columns allow it: S = 1, 2 and 4 are transposed in registers.
template <int S>
QUINTAP_AVX2 inline void store_block4_avx2(const zoom_layout4 *z, int64_t b, const __m256d *sum,
                                           double *out_row)
{
    __m256d v[S];
    for (int r = 0; r < S; ++r) {
        v[r] = canonical_nan_avx2(sum[r]);
        if (z->reversed) {
            v[r] = _mm256_permute4x64_pd(v[r], 0x1B);
        }
    }
    // Lane l of v[r] now goes to column 4S*blk + r + S*l.
    double *dst = out_row + 4 * S * (z->reversed ? z->nblocks - 1 - b : b);
    if (S == 1) {
        _mm256_storeu_pd(dst, v[0]);
    } else if (S == 2) {
        const __m256d lo = _mm256_unpacklo_pd(v[0], v[1 % S]);
        const __m256d hi = _mm256_unpackhi_pd(v[0], v[1 % S]);
        _mm256_storeu_pd(dst, _mm256_permute2f128_pd(lo, hi, 0x20));
        _mm256_storeu_pd(dst + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
    } else if (S == 4) {
        const __m256d t0 = _mm256_unpacklo_pd(v[0], v[1 % S]);
        const __m256d t1 = _mm256_unpackhi_pd(v[0], v[1 % S]);
        const __m256d t2 = _mm256_unpacklo_pd(v[2 % S], v[3 % S]);
        const __m256d t3 = _mm256_unpackhi_pd(v[2 % S], v[3 % S]);
        _mm256_storeu_pd(dst, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(dst + 4, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(dst + 8, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(dst + 12, _mm256_permute2f128_pd(t1, t3, 0x31));
    } else {
        alignas(32) double t[4 * S];
        for (int r = 0; r < S; ++r) {
            _mm256_store_pd(t + 4 * r, v[r]);
        }
        for (int r = 0; r < S; ++r) {
            for (int l = 0; l < 4; ++l) {
                dst[r + S * l] = t[4 * r + l];
            }
        }
    }
}

// NB blocks of S groups from block `first`: each tap of each group is one
// unaligned load of a product row.  PH >= 0 (D = 1 with S <= 2; the code
// also knows D = 2 with S = 1, the odd taps' pointer being the second): the
// first pointer's first product is PH & 7 doubles past a 64-byte boundary
// and the second one's (the second group's) PH >> 3 further; every load that would then straddle two cache
// lines (3 in 8 of them, each costing a second access) reads the copy of
// the products 32 bytes off instead, where it does not.  Group r of block first+k reads the
// centres of group r of the first block plus 4*D*k, so one pointer per
// group of the first block (two with D = 2: even and odd taps) serves all
// blocks.  Shared: the weight vectors of the first block's groups serve all
// blocks too, loaded once per tap.
template <int NB, int S, int D, bool SHARED, int PH = -1>
QUINTAP_AVX2 void zoom_blocks4_avx2(const zoom_layout4 *z, const double *products, int64_t first,
                                    double *out_row)
{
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
    __m256d sum[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = _mm256_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const double *wm = w;
        QUINTAP_OPAQUE_PTR(wm);
        // This row's pointers, opaque so that GCC does not hoist every
        // pointer-plus-offset out of the loop (into spilled registers).
        const double *re[S], *ro[S], *ce[S], *co[S];
        for (int r = 0; r < S; ++r) {
            re[r] = even[r] + m * ps;
            ro[r] = odd[r] + m * ps;
            ce[r] = re[r] + (PH >= 0 ? z->copy_offset : 0);
            co[r] = ro[r] + (PH >= 0 ? z->copy_offset : 0);
            QUINTAP_OPAQUE_PTR(re[r]);
            if (D == 2) {
                QUINTAP_OPAQUE_PTR(ro[r]);
            }
            if (PH >= 0) {
                QUINTAP_OPAQUE_PTR(ce[r]);
                if (D == 2) {
                    QUINTAP_OPAQUE_PTR(co[r]);
                }
            }
        }
        if constexpr (S == 2 && D == 1 && SHARED && PH >= 0) {
            // The second group's centres are the first's plus PH >> 3 (0
            // or 1), so its tap p - (PH >> 3) reads the four products of
            // the first group's tap p: one load serves both.
            constexpr int delta = PH >> 3;
#pragma GCC unroll 14
            for (int p = 0; p < kTaps + delta; ++p) {
                const bool ta = p < kTaps;
                const bool tb = p - delta >= 0 && p - delta < kTaps;
                __m256d wa = _mm256_setzero_pd(), wb = _mm256_setzero_pd();
                if (ta) {
                    wa = _mm256_load_pd(wm + 4 * p);
                }
                if (tb) {
                    wb = _mm256_load_pd(wm + kLaneWeights + 4 * (p - delta));
                }
#pragma GCC unroll 16
                for (int k = 0; k < NB; ++k) {
                    const double *src = ((((PH & 7) + p + 4 * k) & 7) >= 5 ? ce[0] : re[0]) + p + 4 * k;
                    const __m256d v = load4_avx2(src);
                    if (ta) {
                        sum[2 * k] = tap_reg_avx2(sum[2 * k], v, wa);
                    }
                    if (tb) {
                        sum[2 * k + 1] = tap_reg_avx2(sum[2 * k + 1], v, wb);
                    }
                }
            }
            continue;
        }
#pragma GCC unroll 13
        for (int p = 0; p < kTaps; ++p) {
            __m256d wr[S];
            if (SHARED) {
                for (int r = 0; r < S; ++r) {
                    wr[r] = _mm256_load_pd(wm + r * kLaneWeights + 4 * p);
                }
            }
#pragma GCC unroll 16
            for (int k = 0; k < NB; ++k) {
#pragma GCC unroll 8
                for (int r = 0; r < S; ++r) {
                    const int g = k * S + r;
                    const double *src = D == 1 ? re[r] + p : (p % 2 == 0 ? re[r] + p / 2 : ro[r] + p / 2);
                    if (PH >= 0) {
                        // Where in its 64-byte line the load starts, in doubles.
                        const int at = D == 1 ? (PH & 7) + r * (PH >> 3) + p + 4 * k
                                              : (PH & 7) + (p % 2) * (PH >> 3) + p / 2 + 4 * k;
                        if ((at & 7) >= 5) {
                            src = D == 1 ? ce[r] + p : (p % 2 == 0 ? ce[r] + p / 2 : co[r] + p / 2);
                        }
                    }
                    if (SHARED) {
                        sum[g] = tap_avx2(sum[g], src + 4 * k, wr[r]);
                    } else {
                        sum[g] = tap_mem_avx2(sum[g], src + 4 * k, wm + g * kLaneWeights + 4 * p);
                    }
                }
            }
        }
    }
    // Unrolled, so that sum is never indexed at run time (it would then
    // live in memory).
#pragma GCC unroll 16
    for (int k = 0; k < NB; ++k) {
        __m256d t[S];  // a copy, so that sum's address is never taken
        for (int r = 0; r < S; ++r) {
            t[r] = sum[k * S + r];
        }
        store_block4_avx2<S>(z, first + k, t, out_row);
    }
}

// G entries of the list from `first`, all of one kind (kPassLoad,
// kPassShift or kPassPermute), each with its own pointer and weights.
template <int G, int KIND>
QUINTAP_AVX2 void zoom_list4_avx2(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *src[G];
    __m256i ctl[G];
    for (int g = 0; g < G; ++g) {
        src[g] = products + z->llo[first + g] - kReach;
        ctl[g] = _mm256_loadu_si256((const __m256i *)(z->lctl + 4 * (first + g)));
    }
    const double *w = z->lweights + first * kLaneWeights;
    __m256d sum[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = _mm256_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        const double *wm = w;
        QUINTAP_OPAQUE_PTR(wm);
#pragma GCC unroll 13
        for (int p = 0; p < kTaps; ++p) {
            for (int g = 0; g < G; ++g) {
                const double *wp = wm + g * kLaneWeights + 4 * p;
                if (KIND == kPassLoad) {
                    sum[g] = tap_mem_avx2(sum[g], src[g] + mo + p, wp);
                } else if (KIND == kPassShift) {
                    sum[g] = tap_shift_avx2(sum[g], src[g] + mo + p, ctl[g], wp);
                } else {
                    sum[g] = tap_permute_avx2(sum[g], src[g] + mo + p, ctl[g], wp);
                }
            }
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        store_group4_avx2(z, z->lgroup[first + g], sum[g], true, out_row);
    }
}

// P pairs of list entries from pair `first` (see kPassPair0): each load of
// four products serves the tap p of the pair's first entry and the tap
// p - DELTA of its second, each sum still adding its taps in order.
template <int P, int DELTA, bool SHIFT>
QUINTAP_AVX2 void zoom_pairs4_avx2(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *src[P];
    __m256d ctl[2 * P];
    for (int k = 0; k < P; ++k) {
        src[k] = products + z->llo[2 * (first + k)] - kReach;
    }
    for (int g = 0; g < 2 * P; ++g) {
        ctl[g] = SHIFT ? _mm256_castsi256_pd(_mm256_loadu_si256((const __m256i *)(z->lctl + 4 * (2 * first + g))))
                       : _mm256_setzero_pd();
    }
    const double *w = z->lweights + 2 * first * kLaneWeights;
    __m256d sum[2 * P];
    for (int g = 0; g < 2 * P; ++g) {
        sum[g] = _mm256_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        const double *wm = w;
        QUINTAP_OPAQUE_PTR(wm);
#pragma GCC unroll 14
        for (int p = 0; p < kTaps + DELTA; ++p) {
#pragma GCC unroll 8
            for (int k = 0; k < P; ++k) {
                const __m256d v = load4_avx2(src[k] + mo + p);
                const __m256d v1 = SHIFT ? load4_avx2(src[k] + mo + p + 1) : v;
                if (p < kTaps) {
                    const __m256d x = SHIFT ? _mm256_blendv_pd(v, v1, ctl[2 * k]) : v;
                    sum[2 * k] = tap_regmem_avx2(sum[2 * k], x, wm + 2 * k * kLaneWeights + 4 * p);
                }
                if (p >= DELTA) {
                    const __m256d x = SHIFT ? _mm256_blendv_pd(v, v1, ctl[2 * k + 1]) : v;
                    sum[2 * k + 1] =
                        tap_regmem_avx2(sum[2 * k + 1], x, wm + (2 * k + 1) * kLaneWeights + 4 * (p - DELTA));
                }
            }
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < 2 * P; ++g) {
        store_group4_avx2(z, z->lgroup[2 * first + g], sum[g], true, out_row);
    }
}

template <int DELTA, bool SHIFT>
QUINTAP_AVX2 void zoom_pairs4_fit_avx2(const zoom_layout4 *z, const double *products, const zoom_pass4 &ps,
                                       double *out_row)
{
    // The sizes tile_pass4 makes of kPairGroups or kShiftPairGroups.
    constexpr int most = SHIFT ? kShiftPairGroups : kPairGroups;
    if (ps.count == most) {
        zoom_pairs4_avx2<most, DELTA, SHIFT>(z, products, ps.first, out_row);
    } else if (most > 4 && ps.count == 4) {
        zoom_pairs4_avx2<(most > 4 ? 4 : 1), DELTA, SHIFT>(z, products, ps.first, out_row);
    } else if (most > 2 && ps.count == 2) {
        zoom_pairs4_avx2<(most > 2 ? 2 : 1), DELTA, SHIFT>(z, products, ps.first, out_row);
    } else {
        zoom_pairs4_avx2<1, DELTA, SHIFT>(z, products, ps.first, out_row);
    }
}

template <int KIND>
QUINTAP_AVX2 void zoom_list4_fit_avx2(const zoom_layout4 *z, const double *products, const zoom_pass4 &ps,
                                      double *out_row)
{
    switch (ps.count) {
    case kPermuteGroups:
        zoom_list4_avx2<kPermuteGroups, KIND>(z, products, ps.first, out_row);
        break;
    case 4:
        zoom_list4_avx2<4, KIND>(z, products, ps.first, out_row);
        break;
    case 2:
        zoom_list4_avx2<2, KIND>(z, products, ps.first, out_row);
        break;
    default:
        zoom_list4_avx2<1, KIND>(z, products, ps.first, out_row);
        break;
    }
}

// One group lane by lane: any centres, any of them outside.
template <int D>
QUINTAP_AVX2 void zoom_any4_avx2(const zoom_layout4 *z, const double *products, int64_t g, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *even[4];
    const double *odd[4];
    for (int l = 0; l < 4; ++l) {
        const int64_t c = z->centre[4 * g + l];
        const int64_t q = (c >= 0 ? c : kReach) - kReach;
        even[l] = product4(z, products, q);
        odd[l] = product4(z, products, q + 1);
    }
    const double *w = z->weights + g * kLaneWeights;
    __m256d sum = _mm256_setzero_pd();
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        for (int p = 0; p < kTaps; ++p) {
            const int64_t at = mo + (D == 1 ? p : p / 2);
            const double *const *s = D == 1 || p % 2 == 0 ? even : odd;
            const __m256d pix = _mm256_setr_pd(s[0][at], s[1][at], s[2][at], s[3][at]);
            sum = _mm256_add_pd(sum, _mm256_mul_pd(pix, _mm256_load_pd(w + 4 * p)));
        }
    }
    store_group4_avx2(z, g, sum, false, out_row);
}

// Calls the PH = ph instance of the NB-block kernel, ph in PH..15.
template <int NB, int S, int D, int PH>
QUINTAP_AVX2 void zoom_blocks4_phased_avx2(int ph, const zoom_layout4 *z, const double *products, int64_t first,
                                           double *out_row)
{
    if constexpr (PH < (S == 1 && D == 1 ? 8 : 16)) {
        if (ph == PH) {
            zoom_blocks4_avx2<NB, S, D, true, PH>(z, products, first, out_row);
        } else {
            zoom_blocks4_phased_avx2<NB, S, D, PH + 1>(ph, z, products, first, out_row);
        }
    }
}

template <int S, int D, bool SHARED>
QUINTAP_AVX2 void zoom_blocks4_fit_avx2(const zoom_layout4 *z, const double *products, const zoom_pass4 &ps,
                                        double *out_row)
{
    constexpr int most = max_blocks4(S, SHARED, false);
    if constexpr (SHARED && D == 1 && S <= 2) {
        if (ps.count == most && z->copy_offset > 0) {
            const int64_t q = z->lo[ps.first * S] - kReach;
            // The second pointer's offset from the first, in doubles mod 8.
            const int64_t step = D == 2 ? (q & 1) : S == 2 ? z->lo[ps.first * S + 1] - z->lo[ps.first * S] : 0;
            if (step == 0 || step == 1) {
                const int ph = (int)((D == 1 ? q : q >> 1) & 7) + 8 * (int)step;
                zoom_blocks4_phased_avx2<most, S, D, 0>(ph, z, products, ps.first, out_row);
                return;
            }
        }
    }
    if (ps.count == most) {
        zoom_blocks4_avx2<most, S, D, SHARED>(z, products, ps.first, out_row);
    } else if (most > 4 && ps.count == 4) {
        zoom_blocks4_avx2<(most > 4 ? 4 : 1), S, D, SHARED>(z, products, ps.first, out_row);
    } else if (most > 2 && ps.count == 2) {
        zoom_blocks4_avx2<(most > 2 ? 2 : 1), S, D, SHARED>(z, products, ps.first, out_row);
    } else {
        zoom_blocks4_avx2<1, S, D, SHARED>(z, products, ps.first, out_row);
    }
}

template <int S, int D>
QUINTAP_AVX2 void zoom_pass4_avx2(const zoom_layout4 *z, const double *products, const zoom_pass4 &ps,
                                  double *out_row)
{
    if (ps.kind == kPassShared) {
        if constexpr (S == 1 || S == 2 || S == 4) {
            zoom_blocks4_fit_avx2<S, D, true>(z, products, ps, out_row);
        }
    } else if (ps.kind == kPassBlocks) {
        zoom_blocks4_fit_avx2<S, D, false>(z, products, ps, out_row);
    } else if (ps.kind == kPassLoad) {
        zoom_list4_fit_avx2<kPassLoad>(z, products, ps, out_row);
    } else if (ps.kind == kPassShift) {
        zoom_list4_fit_avx2<kPassShift>(z, products, ps, out_row);
    } else if (ps.kind == kPassPermute) {
        zoom_list4_fit_avx2<kPassPermute>(z, products, ps, out_row);
    } else if (ps.kind == kPassPair0) {
        zoom_pairs4_fit_avx2<0, false>(z, products, ps, out_row);
    } else if (ps.kind == kPassPair1) {
        zoom_pairs4_fit_avx2<1, false>(z, products, ps, out_row);
    } else if (ps.kind == kPassShiftPair0) {
        zoom_pairs4_fit_avx2<0, true>(z, products, ps, out_row);
    } else if (ps.kind == kPassShiftPair1) {
        zoom_pairs4_fit_avx2<1, true>(z, products, ps, out_row);
    } else {
        zoom_any4_avx2<D>(z, products, ps.first, out_row);
    }
}

template <int S, int D>
QUINTAP_AVX2 void zoom_row4_avx2(const zoom_layout4 *z, const double *products, double *out_row)
{
    for (int64_t k = 0; k < z->npasses; ++k) {
        zoom_pass4_avx2<S, D>(z, products, z->passes[k], out_row);
    }
}


// The SSE2 kernels: the same layout and passes, each group's four lanes as
// two halves.
inline void store_group4_sse2(const zoom_layout4 *z, int64_t g, __m128d a, __m128d b, bool all, double *out_row)
{
    a = canonical_nan_sse2(a);
    b = canonical_nan_sse2(b);
    if (all && z->step == 1) {
        if (z->reversed) {
            double *dst = out_row + column4(z, g, 3);
            _mm_storeu_pd(dst, _mm_shuffle_pd(b, b, 1));
            _mm_storeu_pd(dst + 2, _mm_shuffle_pd(a, a, 1));
        } else {
            double *dst = out_row + column4(z, g, 0);
            _mm_storeu_pd(dst, a);
            _mm_storeu_pd(dst + 2, b);
        }
        return;
    }
    alignas(16) double v[4];
    _mm_store_pd(v, a);
    _mm_store_pd(v + 2, b);
    for (int l = 0; l < 4; ++l) {
        if (all || z->centre[4 * g + l] >= 0) {
            out_row[column4(z, g, l)] = v[l];
        }
    }
}

template <int S>
inline void store_block4_sse2(const zoom_layout4 *z, int64_t b, const __m128d *lo, const __m128d *hi,
                              double *out_row)
{
    // v[2r], v[2r+1]: lanes 0-1 and 2-3 of group r in column order.
    __m128d v[2 * S];
    for (int r = 0; r < S; ++r) {
        const __m128d a = canonical_nan_sse2(lo[r]);
        const __m128d c = canonical_nan_sse2(hi[r]);
        if (z->reversed) {
            v[2 * r] = _mm_shuffle_pd(c, c, 1);
            v[2 * r + 1] = _mm_shuffle_pd(a, a, 1);
        } else {
            v[2 * r] = a;
            v[2 * r + 1] = c;
        }
    }
    double *dst = out_row + 4 * S * (z->reversed ? z->nblocks - 1 - b : b);
    if (S == 1) {
        _mm_storeu_pd(dst, v[0]);
        _mm_storeu_pd(dst + 2, v[1]);
    } else if (S == 2) {
        _mm_storeu_pd(dst, _mm_unpacklo_pd(v[0], v[2 % (2 * S)]));
        _mm_storeu_pd(dst + 2, _mm_unpackhi_pd(v[0], v[2 % (2 * S)]));
        _mm_storeu_pd(dst + 4, _mm_unpacklo_pd(v[1], v[3 % (2 * S)]));
        _mm_storeu_pd(dst + 6, _mm_unpackhi_pd(v[1], v[3 % (2 * S)]));
    } else {
        alignas(16) double t[4 * S];
        for (int r = 0; r < 2 * S; ++r) {
            _mm_store_pd(t + 2 * r, v[r]);
        }
        for (int r = 0; r < S; ++r) {
            for (int l = 0; l < 4; ++l) {
                dst[r + S * l] = t[4 * r + l];
            }
        }
    }
}

template <int NB, int S, int D, bool SHARED>
void zoom_blocks4_sse2(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
{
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
    __m128d lo[G], hi[G];
    for (int g = 0; g < G; ++g) {
        lo[g] = _mm_setzero_pd();
        hi[g] = _mm_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        const double *wm = w;
        QUINTAP_OPAQUE_PTR(wm);
#pragma GCC unroll 13
        for (int p = 0; p < kTaps; ++p) {
            for (int r = 0; r < S; ++r) {
                QUINTAP_OPAQUE_PTR(even[r]);
                if (D == 2) {
                    QUINTAP_OPAQUE_PTR(odd[r]);
                }
            }
            __m128d wa[S], wb[S];
            if (SHARED) {
                for (int r = 0; r < S; ++r) {
                    wa[r] = _mm_load_pd(wm + r * kLaneWeights + 4 * p);
                    wb[r] = _mm_load_pd(wm + r * kLaneWeights + 4 * p + 2);
                }
            }
            for (int k = 0; k < NB; ++k) {
                for (int r = 0; r < S; ++r) {
                    const int g = k * S + r;
                    const double *src =
                        (D == 1 ? even[r] + p : (p % 2 == 0 ? even[r] + p / 2 : odd[r] + p / 2)) + mo + 4 * k;
                    const __m128d va = SHARED ? wa[r] : _mm_load_pd(wm + g * kLaneWeights + 4 * p);
                    const __m128d vb = SHARED ? wb[r] : _mm_load_pd(wm + g * kLaneWeights + 4 * p + 2);
                    lo[g] = _mm_add_pd(lo[g], _mm_mul_pd(_mm_loadu_pd(src), va));
                    hi[g] = _mm_add_pd(hi[g], _mm_mul_pd(_mm_loadu_pd(src + 2), vb));
                    QUINTAP_PIN_VEC(lo[g]);
                    QUINTAP_PIN_VEC(hi[g]);
                }
            }
        }
    }
    // Unrolled, so that sum is never indexed at run time (it would then
    // live in memory).
#pragma GCC unroll 16
    for (int k = 0; k < NB; ++k) {
        __m128d a[S], b[S];  // copies, so that no sum's address is taken
        for (int r = 0; r < S; ++r) {
            a[r] = lo[k * S + r];
            b[r] = hi[k * S + r];
        }
        store_block4_sse2<S>(z, first + k, a, b, out_row);
    }
}

// G groups lane by lane (SSE2 has no lane permute): any centres; with
// `all` false, lanes outside are not stored.
// LIST: entries first.. of the list (all lanes inside) rather than groups.
template <int G, int D, bool LIST>
void zoom_lanes4_sse2(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *even[4 * G];
    const double *odd[4 * G];
    for (int l = 0; l < 4 * G; ++l) {
        const int64_t c = z->centre[4 * (LIST ? z->lgroup[first + l / 4] : first + l / 4) + l % 4];
        const int64_t q = (c >= 0 ? c : kReach) - kReach;
        even[l] = product4(z, products, q);
        odd[l] = product4(z, products, q + 1);
    }
    const double *w = (LIST ? z->lweights : z->weights) + first * kLaneWeights;
    __m128d sum[2 * G];
    for (int h = 0; h < 2 * G; ++h) {
        sum[h] = _mm_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        for (int p = 0; p < kTaps; ++p) {
            const int64_t at = mo + (D == 1 ? p : p / 2);
            const double *const *s = D == 1 || p % 2 == 0 ? even : odd;
            for (int h = 0; h < 2 * G; ++h) {
                const __m128d pix = _mm_loadh_pd(_mm_load_sd(s[2 * h] + at), s[2 * h + 1] + at);
                const __m128d wv = _mm_load_pd(w + (h / 2) * kLaneWeights + 4 * p + 2 * (h % 2));
                sum[h] = _mm_add_pd(sum[h], _mm_mul_pd(pix, wv));
            }
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        store_group4_sse2(z, LIST ? z->lgroup[first + g] : first + g, sum[2 * g], sum[2 * g + 1], LIST, out_row);
    }
}

template <int S, int D, bool SHARED>
void zoom_blocks4_fit_sse2(const zoom_layout4 *z, const double *products, const zoom_pass4 &ps, double *out_row)
{
    constexpr int most = max_blocks4(S, SHARED, true);
    if (ps.count == most) {
        zoom_blocks4_sse2<most, S, D, SHARED>(z, products, ps.first, out_row);
    } else if (most > 4 && ps.count == 4) {
        zoom_blocks4_sse2<(most > 4 ? 4 : 1), S, D, SHARED>(z, products, ps.first, out_row);
    } else if (most > 2 && ps.count == 2) {
        zoom_blocks4_sse2<(most > 2 ? 2 : 1), S, D, SHARED>(z, products, ps.first, out_row);
    } else {
        zoom_blocks4_sse2<1, S, D, SHARED>(z, products, ps.first, out_row);
    }
}

template <int S, int D>
void zoom_row4_sse2(const zoom_layout4 *z, const double *products, double *out_row)
{
    for (int64_t k = 0; k < z->npasses; ++k) {
        const zoom_pass4 &ps = z->passes[k];
        if (ps.kind == kPassShared) {
            if constexpr (S == 1 || S == 2 || S == 4) {
                zoom_blocks4_fit_sse2<S, D, true>(z, products, ps, out_row);
            }
        } else if (ps.kind == kPassBlocks) {
            zoom_blocks4_fit_sse2<S, D, false>(z, products, ps, out_row);
        } else if (ps.kind == kPassAny) {
            zoom_lanes4_sse2<1, D, false>(z, products, ps.first, out_row);
        } else if (ps.count == 2) {
            zoom_lanes4_sse2<2, D, true>(z, products, ps.first, out_row);
        } else {
            zoom_lanes4_sse2<1, D, true>(z, products, ps.first, out_row);
        }
    }
}



// Stores the eight lane sums of the group at slot q0 into their columns.
QUINTAP_AVX512 inline void store_group_avx512(const zoom_scratch *z, int64_t q0, __m512d sum, __mmask8 live,
                                              double *out)
{
    sum = canonical_nan_avx512(sum);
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

// One output row of the four-lane layout by the kernel Row<S, D> (S: the
// magnification's step class, D: its spread) that the plan's step and
// spread select; Row is row4_avx2 or row4_sse2.
template <int S, int D>
struct row4_avx2 {
    static void run(const zoom_layout4 *z, const double *products, double *out_row)
    {
        zoom_row4_avx2<S, D>(z, products, out_row);
    }
};

template <int S, int D>
struct row4_sse2 {
    static void run(const zoom_layout4 *z, const double *products, double *out_row)
    {
        zoom_row4_sse2<S, D>(z, products, out_row);
    }
};

template <template <int, int> class Row>
void zoom_row4_dispatch(const zoom_layout4 *z, const double *products, double *out_row)
{
    if (z->spread == 2) {
        switch (z->step) {
        case 1: Row<1, 2>::run(z, products, out_row); break;
        case 3: Row<3, 2>::run(z, products, out_row); break;
        default: Row<5, 2>::run(z, products, out_row); break;
        }
        return;
    }
    switch (z->step) {
    case 1: Row<1, 1>::run(z, products, out_row); break;
    case 2: Row<2, 1>::run(z, products, out_row); break;
    case 3: Row<3, 1>::run(z, products, out_row); break;
    case 4: Row<4, 1>::run(z, products, out_row); break;
    case 5: Row<5, 1>::run(z, products, out_row); break;
    case 6: Row<6, 1>::run(z, products, out_row); break;
    case 7: Row<7, 1>::run(z, products, out_row); break;
    default: Row<8, 1>::run(z, products, out_row); break;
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
    zoom_scratch z;   // AVX-512: the tables (z.products is per worker)
    zoom_layout4 z4;  // SSE2 and AVX2: the tables
    void *block4;     // SSE2 and AVX2: the allocation behind z4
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
    free(plan->block4);
    plan->block4 = nullptr;
}

int zoom_plan_init(zoom_plan *plan, int64_t n_in, int64_t n_out, double mag, int32_t target)
{
    plan->n_in = n_in;
    plan->n_out = n_out;
    plan->mag = mag;
    plan->target = target;
    plan->table = nullptr;
    plan->block = nullptr;
    plan->block4 = nullptr;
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

    if (target != quintap::kTargetAvx512) {
        plan->block4 = layout4_init(&plan->z4, n_in, n_out, mag, target != quintap::kTargetAvx2, &plan->any_column);
        return plan->block4 == nullptr ? 1 : 0;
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

// Doubles kept before the four-lane layout's product rows (a multiple of
// 8, so that the rows stay on 64-byte boundaries).
const int64_t kProductLead = 8;

int64_t zoom_scratch_doubles(const zoom_plan *plan)
{
    if (plan->target == quintap::kTargetScalar) {
        return 0;
    }
    // kTaps product rows, and room to start them on a 64-byte boundary.
    // The four-lane layout also keeps kProductLead doubles before the first
    // row: a Shift tap loads the vector one product before its first lane's
    // (and blends that element away), which at the window's left edge is
    // just before row 0.
    if (plan->target != quintap::kTargetAvx512) {
        return (plan->z4.copy_offset > 0 ? 2 : 1) * kTaps * plan->z4.prod_stride + 16 + kProductLead;
    }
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
    double *products = (double *)(((uintptr_t)scratch + 63) & ~(uintptr_t)63);
#if defined(__x86_64__)
    if (plan->target != quintap::kTargetAvx512) {
        const zoom_layout4 *z4 = &plan->z4;
        const bool avx2 = plan->target == quintap::kTargetAvx2;
        for (int64_t k = 0; k < kProductLead; ++k) {
            products[k] = 0.0;
        }
        products += kProductLead;
        clear_padding4(z4, products, n_in);
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t cy = window_centre(centred_offset(i, half_out, mag), half_in, n_in);
            if (cy < 0) {
                continue;  // the whole output row is skipped
            }
            double *out_row = image_out + i * n_out;
            if (avx2) {
                row_products4_avx2(z4, products, image_in, n_in, cy, i);
                zoom_row4_dispatch<row4_avx2>(z4, products, out_row);
            } else {
                row_products4_sse2(z4, products, image_in, n_in, cy, i);
                zoom_row4_dispatch<row4_sse2>(z4, products, out_row);
            }
        }
        return;
    }
#endif
    zoom_scratch z = plan->z;
    z.products = products;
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
#if defined(__x86_64__)
        row_products_avx512(&z, image_in, n_in, cy, i);
        zoom_row_avx512(&z, n_out, out_row);
#else
        (void)out_row;
#endif
    }
}

}  // namespace
}  // namespace quintap

#endif  // QUINTAP_LANCZOS_ZOOM_HPP
