// The cubic lane logic on two-double vectors: the axis weights' polynomials,
// the tap weights, their shorter
// forms on windows that lie inside the image, the general pixel sum of two
// lanes with its per-lane bounds tests, the range test of a warp pair and
// libquintapthread's shared column table, written once (the lane logic over
// a set of vector operations V).  cubic/sse2_lanes.hpp (SSE2) and
// cubic/neon_lanes.hpp (NEON) each give V and hold what is their own: the
// rounding, the axis weights, the loads of inside windows.
//
// V has: vec (the vector type); zero(), set1(x); loadu(p); add(a, b),
// sub(a, b), mul(a, b) (one IEEE operation per lane each); and masked_add(sum, prod,
// keep): sum + prod in the lanes whose keep[l] is all ones, sum unchanged in
// the others.  Each ISA keeps its own form of the last: a sum started at
// +0.0 is never -0.0 under round-to-nearest, so adding +0.0 in place of a
// product leaves it as it was, the same bits as not adding.
#ifndef QUINTAP_CUBIC_LANES2_HPP
#define QUINTAP_CUBIC_LANES2_HPP

#include <stddef.h>
#include <stdint.h>

#include "cubic/call.hpp"
#include "cubic/column_table.hpp"

namespace quintap {

// The three polynomials of axis_weights() at the distances from a rounded
// position, a = |r - v| in each lane: below 2^52 the taps are at distances
// 2 -+ a, 1 -+ a and a, each formed as the plain loop rounds it (see
// axis_weights_avx2 in src/cubic/avx2_lanes.hpp); the sign of r - v assigns
// them to taps.
template <class V>
struct axis_polys2 {
    typename V::vec p2, q2;  // tap 2, at distance a
    typename V::vec pn, qn;  // the nearer of taps 1 and 3, at 1 - a
    typename V::vec qf;      // the farther of taps 1 and 3, at 1 + a (P = 0)
    typename V::vec qz;      // the nearer of taps 0 and 4, at 2 - a (P = 0)
};

template <class V>
static inline void axis_polys2_at(typename V::vec a, axis_polys2<V> *w)
{
    using vec = typename V::vec;
    const vec one = V::set1(1.0);
    const vec two = V::set1(2.0);
    const vec m3 = V::set1(-3.0);
    const vec m1 = V::set1(-1.0);
    const vec m5 = V::set1(-5.0);
    const vec p8 = V::set1(8.0);
    const vec m4 = V::set1(-4.0);
    const vec s2 = V::mul(a, a);
    w->p2 = V::add(V::mul(V::add(V::add(a, a), m3), s2), one);
    w->q2 = V::mul(V::add(a, m1), s2);
    const vec dn = V::sub(one, a);
    const vec sn = V::mul(dn, dn);
    w->pn = V::add(V::mul(V::add(V::add(dn, dn), m3), sn), one);
    w->qn = V::mul(V::add(dn, m1), sn);
    const vec df = V::add(one, a);
    const vec sf = V::mul(df, df);
    w->qf = V::add(V::mul(V::add(V::add(sf, V::mul(df, m5)), p8), df), m4);
    const vec dz = V::sub(two, a);
    const vec sz = V::mul(dz, dz);
    w->qz = V::add(V::mul(V::add(V::add(sz, V::mul(dz, m5)), p8), dz), m4);
}

// tap_weight() in each lane.
template <class V>
static inline typename V::vec tap_weight2(typename V::vec Py, typename V::vec Qy, typename V::vec Px,
                                          typename V::vec Qx, typename V::vec Qx4)
{
    return V::add(V::mul(Qx4, Qy),
                  V::add(V::mul(V::add(V::mul(Py, Qx), V::mul(Px, Qy)), V::set1(-0.5)), V::mul(Px, Py)));
}

// Tap weights where the whole window lies inside the image: P is +0.0 on the
// outer taps j, k = 0, 4, and the weight takes the shorter forms that give
// the same value up to the sign of a zero (see inside_weight_avx2 in
// src/cubic/avx2_lanes.hpp, whose argument holds lane by lane).
template <class V, bool OuterRow, bool OuterCol>
static inline typename V::vec inside_weight2(typename V::vec Py, typename V::vec Qy, typename V::vec Px,
                                             typename V::vec Qx, typename V::vec Qx4)
{
    if (OuterRow && OuterCol) {
        return V::mul(Qx4, Qy);
    }
    if (OuterRow) {
        return V::add(V::mul(Qx4, Qy), V::mul(V::mul(Px, Qy), V::set1(-0.5)));
    }
    if (OuterCol) {
        return V::add(V::mul(Qx4, Qy), V::mul(V::mul(Py, Qx), V::set1(-0.5)));
    }
    return tap_weight2<V>(Py, Qy, Px, Qx, Qx4);
}

// Row tap j of a two-lane sum whose windows lie inside: the five column taps
// of the pixels pix[0..4], added in pixel_sum's order.
template <class V, bool OuterRow>
static inline typename V::vec inside_row2(typename V::vec Py, typename V::vec Qy, const typename V::vec Px[5],
                                          const typename V::vec Qx[5], const typename V::vec Qx4[5],
                                          const typename V::vec pix[5], typename V::vec s)
{
    s = V::add(s, V::mul(inside_weight2<V, OuterRow, true>(Py, Qy, Px[0], Qx[0], Qx4[0]), pix[0]));
    s = V::add(s, V::mul(inside_weight2<V, OuterRow, false>(Py, Qy, Px[1], Qx[1], Qx4[1]), pix[1]));
    s = V::add(s, V::mul(inside_weight2<V, OuterRow, false>(Py, Qy, Px[2], Qx[2], Qx4[2]), pix[2]));
    s = V::add(s, V::mul(inside_weight2<V, OuterRow, false>(Py, Qy, Px[3], Qx[3], Qx4[3]), pix[3]));
    s = V::add(s, V::mul(inside_weight2<V, OuterRow, true>(Py, Qy, Px[4], Qx[4], Qx4[4]), pix[4]));
    return s;
}

// Whether a window of taps b-2..b+2 lies inside an axis of n pixels.
static inline bool window_inside(int64_t b, int64_t n)
{
    return b >= 2 && b + 2 < n;
}

// The pixel sum of two lanes in general.  Lane l has bases by[l], bx[l] and
// takes part only if live[l]; the index arithmetic is done per lane in 64
// bits, and a tap outside the image (or a lane not taking part) loads
// nothing and leaves its lane's sum as it was.
template <class V>
static inline typename V::vec pixel_sum2(const double *image_in, int64_t nx_in, int64_t ny_in, const int64_t by[2],
                                         const typename V::vec Py[5], const typename V::vec Qy[5],
                                         const int64_t bx[2], const typename V::vec Px[5],
                                         const typename V::vec Qx[5], const typename V::vec Qx4[5],
                                         const bool live[2])
{
    typename V::vec sum = V::zero();
    for (int j = 0; j < 5; ++j) {
        bool row_ok[2];
        const double *row[2];
        for (int l = 0; l < 2; ++l) {
            const int64_t iy = by[l] + j - 2;
            row_ok[l] = live[l] && iy >= 0 && iy < ny_in;
            row[l] = row_ok[l] ? image_in + iy * nx_in : image_in;
        }
        if (!row_ok[0] && !row_ok[1]) {
            continue;
        }
        for (int k = 0; k < 5; ++k) {
            double pix[2] = {0.0, 0.0};
            uint64_t keep[2] = {0, 0};
            for (int l = 0; l < 2; ++l) {
                const int64_t ix = bx[l] + k - 2;
                if (row_ok[l] && ix >= 0 && ix < nx_in) {
                    pix[l] = row[l][ix];
                    keep[l] = ~(uint64_t)0;
                }
            }
            const typename V::vec w = tap_weight2<V>(Py[j], Qy[j], Px[k], Qx[k], Qx4[k]);
            const typename V::vec prod = V::mul(w, V::loadu(pix));
            sum = V::masked_add(sum, prod, keep);
        }
    }
    return sum;
}

// The warp's pair of output pixels at i (lanes of them: 1 or 2): each
// lane's positions, and whether it passes the range test; both positions of
// a missing lane are 0.0.  False when neither lane passes.
static inline bool warp_pair_positions(const double *y_coords, const double *x_coords, int64_t i, int lanes,
                                       double ny_in_d, double nx_in_d, double yl[2], double xl[2], bool live[2])
{
    live[0] = live[1] = false;
    yl[0] = yl[1] = xl[0] = xl[1] = 0.0;
    for (int l = 0; l < lanes; ++l) {
        yl[l] = y_coords[i + l];
        xl[l] = x_coords[i + l];
        live[l] = !(yl[l] < 0.0 || yl[l] >= ny_in_d) && !(xl[l] < 0.0 || xl[l] >= nx_in_d);
    }
    return live[0] || live[1];
}

// libquintapthread's shared column weights on the two-double paths: the
// column table, from the first output row.
static inline size_t shared_table_bytes2(int64_t ncols)
{
    return column_table_bytes(ncols);
}

static inline void shared_table_fill2(shared_columns *sc, void *memory, const resample_call *call, int64_t ncols)
{
    double *taps = (double *)memory;
    fill_column_table(taps, nullptr, call->x_coords, call->ny_out > 0 ? ncols : 0, padded_columns(ncols));
    *sc = shared_columns{nullptr, nullptr, taps, nullptr, nullptr};
}

}  // namespace quintap

#endif  // QUINTAP_CUBIC_LANES2_HPP
