// The column-weight table read by the vector paths: its layout, how it is
// filled, and the block of it that libquintap keeps on the stack.
#ifndef QUINTAP_COLUMN_TABLE_HPP
#define QUINTAP_COLUMN_TABLE_HPP

#include <stddef.h>
#include <stdint.h>

#include "cubic/resample_math.hpp"

namespace quintap {

// Column weights for the vector paths, in groups of eight columns: group g
// holds P, then Q, then Q*0.25, then Q*(-0.5), each as five taps of eight
// columns, so that tap k of columns 8g..8g+7 is one vector load and one
// group's weights lie in 20 consecutive cache lines.  (One table row per tap would put rows a
// power of two apart into the same cache sets, where they evict each other.)
static const int64_t kGroupDoubles = 4 * 5 * 8;

struct column_weights {
    const double *p;    // tap k of this column at p[8*k]
    const double *q;
    const double *q4;
    const double *qh;   // Q*(-0.5), see inside_weight_avx2()
};

static inline column_weights column_weights_at(const double *table, int64_t c)
{
    const double *g = table + (c / 8) * kGroupDoubles + c % 8;
    return column_weights{g, g + 40, g + 80, g + 120};
}

// Stores the weights of column c (P, Q from axis_weights, Q*0.25 and
// Q*(-0.5)).
static inline void store_column_weights(double *table, int64_t c, const double P[5], const double Q[5])
{
    double *g = table + (c / 8) * kGroupDoubles + c % 8;
    for (int k = 0; k < 5; ++k) {
        g[8 * k] = P[k];
        g[40 + 8 * k] = Q[k];
        g[80 + 8 * k] = Q[k] * 0.25;
        g[120 + 8 * k] = Q[k] * (-0.5);
    }
}

// Columns of a table for n columns: whole vectors are loaded, so it holds a
// multiple of 16.
static inline int64_t padded_columns(int64_t n)
{
    return (n + 15) / 16 * 16;
}

// Bytes of a table for n columns.
static inline size_t column_table_bytes(int64_t n)
{
    return (size_t)(padded_columns(n) / 8 * kGroupDoubles) * sizeof(double);
}

// Fills the table and, where base is not null, the column bases: columns
// 0 .. n-1 from the positions x[c], the padding up to `padded` from
// position 0.
static inline void fill_column_table(double *table, int64_t *base, const double *x, int64_t n, int64_t padded)
{
    for (int64_t c = 0; c < padded; ++c) {
        double P[5], Q[5];
        const int32_t b = axis_weights(c < n ? x[c] : 0.0, P, Q);
        store_column_weights(table, c, P, Q);
        if (base != nullptr) {
            base[c] = b;
        }
    }
}

// libquintap's vector paths and libquintapthread's AVX2 path walk the
// output in blocks of kColumnBlock columns (a multiple of 16: each block
// starts on a whole group of the table), whose share of the column table
// stays cached while a band of rows is summed: whole rows would read the
// entire table, 160 doubles per eight columns, once per row.  The rows of a block lie nx_out apart, a
// stride that the hardware prefetchers do not follow across pages, so the
// rows are taken in bands of kRowBand: the blocks of one band revisit pages
// that are still cached and mapped.  (128 rows: +10 % at 2048 columns,
// within 6 % of walking whole rows.)  The order in which pixels are visited
// does not change any pixel's value.
static const int64_t kColumnBlock = 256;
static const int64_t kRowBand = 128;

// libquintap computes the column weights of a block (from the first output
// row's positions) and its column bases once per band and block, and keeps
// them on the stack: 20 + 1 doubles per column, 42 KiB in all, and nothing
// is allocated.
struct column_block {
    alignas(64) double weights[kColumnBlock / 8 * kGroupDoubles];
    alignas(64) int64_t base[kColumnBlock];
};

// Column weights for output columns c0 .. c0+n-1, from the first output
// row's positions x_coords[c].
static inline void column_block_fill(column_block *cb, const double *x_coords, int64_t c0, int64_t n)
{
    fill_column_table(cb->weights, cb->base, x_coords + c0, n, padded_columns(n));
}

// The column weights of the 4 x 4 windows (see cubic_pair_fast_avx2), in
// groups of eight columns: P of the two inner taps, then Q*(-0.5) of all
// four, each as eight columns (column4_p, column4_qh).  Tap k of a column
// is tap k of its five where f >= 0 and tap k + 1 where f < 0 (its first
// tap, of weight zero, left out).  The outer taps' P, +0.0 on every window
// inside the image, is never read and not kept: 12 KiB for a block, which
// leaves the L1 cache more room for the input rows the sums read.
static const int64_t kGroupDoubles4 = 6 * 8;

// Where P and Q*(-0.5) of tap k (P: k = 1 or 2) lie from a column's entry.
static constexpr int column4_p(int k)
{
    return 8 * (k - 1);
}
static constexpr int column4_qh(int k)
{
    return 16 + 8 * k;
}

static inline const double *column_weights4_at(const double *table, int64_t c)
{
    return table + (c / 8) * kGroupDoubles4 + c % 8;
}

// Stores the 4 x 4 windows' weights of column c, taken from its five in the
// five-tap table (w = column_weights_at(table, c)).
static inline void store_column_weights4(double *table, int64_t c, const column_weights &w, bool neg)
{
    double *g = table + (c / 8) * kGroupDoubles4 + c % 8;
    const int s = neg ? 1 : 0;
    for (int k = 0; k < 4; ++k) {
        if (k == 1 || k == 2) {
            g[column4_p(k)] = w.p[8 * (k + s)];
        }
        g[column4_qh(k)] = w.qh[8 * (k + s)];
    }
}

}  // namespace quintap

#endif  // QUINTAP_COLUMN_TABLE_HPP
