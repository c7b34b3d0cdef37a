// The layout of the column-weight table read by the vector paths.
#ifndef QUINTAP_COLUMN_TABLE_HPP
#define QUINTAP_COLUMN_TABLE_HPP

#include <stdint.h>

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

// The column weights of the 4 x 4 windows (see cubic_pair_fast_avx2), in
// groups of eight columns: P, then Q*(-0.5), each as four taps of eight
// columns.  Tap k of a column is tap k of its five where f >= 0 and tap
// k + 1 where f < 0 (its first tap, of weight zero, left out).
static const int64_t kGroupDoubles4 = 2 * 4 * 8;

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
        g[8 * k] = w.p[8 * (k + s)];
        g[32 + 8 * k] = w.qh[8 * (k + s)];
    }
}

}  // namespace quintap

#endif  // QUINTAP_COLUMN_TABLE_HPP
