// The NEON cubic rows: libquintap's and libquintapthread's loops on two
// lanes, from the lane primitives of neon_lanes.hpp.
//
// A pair of output pixels whose windows both lie inside the image is summed
// with the inside forms, each lane reading its own window: the 4 x 4 windows
// where the input holds no Inf or NaN (libquintap), the 5 x 5 ones
// otherwise.  Rows sampled at one y share one set of row weights, formed
// once per row; the column weights come from the column table.  Anything
// else goes lane by lane.
#ifndef QUINTAP_CUBIC_NEON_HPP
#define QUINTAP_CUBIC_NEON_HPP

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/canonical_nan.hpp"
#include "cubic/call.hpp"
#include "cubic/column_table.hpp"
#include "cubic/dispatch.hpp"
#include "cubic/lanes2.hpp"
#include "cubic/neon_lanes.hpp"
#include "cubic/resample_math.hpp"

#if defined(__aarch64__)

namespace quintap {

// The 4 x 4 windows' column weights of a block of columns, by pair of
// columns: W (window4_weights_neon's six vectors) at weights + 12*(c/2),
// and each column's first column index, base - 2 + (1 where f < 0).
struct window4_columns_neon {
    alignas(16) double weights[kColumnBlock / 2 * 12];
    alignas(16) int64_t start[kColumnBlock];
    bool pair_inside[kColumnBlock / 2];  // both columns' windows lie inside the row
};

// Fills them for columns 0 .. n-1 from the five-tap block, whose columns
// have the first row's positions x[c]; the last pair's missing column takes
// position 0's weights (never stored).
static inline void window4_columns_fill_neon(window4_columns_neon *w4, const column_block *cb, const double *x,
                                             int64_t n, int64_t nx_in)
{
    for (int64_t c = 0; c < (n + 1) / 2 * 2; c += 2) {
        w4->pair_inside[c / 2] = c + 1 < n && window_inside(cb->base[c], nx_in) &&
                                 window_inside(cb->base[c + 1], nx_in);
    }
    for (int64_t c = 0; c < (n + 1) / 2 * 2; ++c) {
        const column_weights cw = column_weights_at(cb->weights, c);
        const double xc = c < n ? x[c] : 0.0;
        const int s = round_half_away(xc) - xc < 0.0 ? 1 : 0;
        double *w = w4->weights + 12 * (c / 2) + c % 2;
        w[0] = cw.p[8 * (1 + s)];
        w[2] = cw.p[8 * (2 + s)];
        for (int k = 0; k < 4; ++k) {
            w[4 + 2 * k] = cw.qh[8 * (k + s)];
        }
        w4->start[c] = cb->base[c] - 2 + s;
    }
}

static inline void load_window4_columns_neon(const window4_columns_neon *w4, int64_t c, float64x2_t W[6])
{
    const double *w = w4->weights + 12 * (c / 2);
    for (int k = 0; k < 6; ++k) {
        W[k] = vld1q_f64(w + 2 * k);
    }
}

static inline void load_columns_neon(const double *table, int64_t c, float64x2_t Px[5], float64x2_t Qx[5],
                                     float64x2_t Qx4[5])
{
    const column_weights cw = column_weights_at(table, c);
    for (int k = 0; k < 5; ++k) {
        Px[k] = vld1q_f64(cw.p + 8 * k);
        Qx[k] = vld1q_f64(cw.q + 8 * k);
        Qx4[k] = vld1q_f64(cw.q4 + 8 * k);
    }
}

// The row weights of one row position in both lanes, as broadcast vectors:
// the five taps' P and Q, and the 4 x 4 window's (s: its first tap).
struct row_weights_neon {
    uint64_t bits;
    int64_t b;
    int64_t s;
    float64x2_t P[5], Q[5], W4[6];
};

static inline void row_weights_neon_init(row_weights_neon *rw, double y)
{
    double P[5], Q[5];
    rw->b = axis_weights(y, P, Q);
    rw->s = round_half_away(y) - y < 0.0 ? 1 : 0;
    for (int j = 0; j < 5; ++j) {
        rw->P[j] = vdupq_n_f64(P[j]);
        rw->Q[j] = vdupq_n_f64(Q[j]);
    }
    const int s = (int)rw->s;
    rw->W4[0] = vdupq_n_f64(P[1 + s]);
    rw->W4[1] = vdupq_n_f64(P[2 + s]);
    for (int j = 0; j < 4; ++j) {
        rw->W4[2 + j] = vdupq_n_f64(Q[j + s] * (-0.5));
    }
    memcpy(&rw->bits, &y, sizeof y);
}

// The row weights of a pair at yl: the row's when both positions have its
// bits, else formed here: W4 and s when want4, and the five taps' P and Q
// when asked for (pair_rows_neon_five), which the 4 x 4 windows do not need.
struct pair_rows_neon {
    const float64x2_t *P, *Q, *W4;
    int64_t b[2], s[2];
    axis_polys_neon polys;
    float64x2_t own_P[5], own_Q[5], own_W4[6];
};

static inline void pair_rows_neon_fill(const row_weights_neon *rw, const double yl[2], bool want4, pair_rows_neon *pr)
{
    uint64_t b[2];
    memcpy(b, yl, sizeof b);
    if (b[0] == rw->bits && b[1] == rw->bits) {
        pr->P = rw->P;
        pr->Q = rw->Q;
        pr->W4 = rw->W4;
        pr->b[0] = pr->b[1] = rw->b;
        pr->s[0] = pr->s[1] = rw->s;
        return;
    }
    const float64x2_t v = vld1q_f64(yl);
    const float64x2_t r = round_half_away_neon(v);
    pr->polys = axis_polys_neon_at(v, r);
    base_index_neon(r, pr->b);
    if (want4) {
        window4_weights_neon(pr->polys, pr->own_W4);
        pr->s[0] = (int64_t)(vgetq_lane_u64(pr->polys.neg, 0) & 1u);
        pr->s[1] = (int64_t)(vgetq_lane_u64(pr->polys.neg, 1) & 1u);
    }
    pr->P = nullptr;
    pr->Q = nullptr;
    pr->W4 = pr->own_W4;
}

// The five taps' row weights of the pair.
static inline void pair_rows_neon_five(pair_rows_neon *pr)
{
    if (pr->P == nullptr) {
        axis_weights_neon_at(pr->polys, pr->own_P, pr->own_Q);
        pr->P = pr->own_P;
        pr->Q = pr->own_Q;
    }
}

// Whether the input holds no Inf or NaN, looked at once per call when first
// asked (libquintap: only where the input has at most twice the output's
// pixels, so that the scan costs little beside the resampling).
struct finite_input_neon {
    int state;  // 1 finite, 0 not, -1 not looked at yet
    const double *image;
    int64_t n;
};

static inline bool input_finite_neon(finite_input_neon *f)
{
    if (f->state < 0) {
        f->state = all_finite_neon(f->image, f->n) ? 1 : 0;
    }
    return f->state == 1;
}

// libquintap: one output row segment of n columns (c0 .. c0+n-1 of the
// block), the pixels whose positions pass the range test.
static inline void cubic_row_neon(const resample_call *call, const column_block *cb, window4_columns_neon *w4,
                                  bool *w4_filled, finite_input_neon *finite, const double *xrow,
                                  const double *yrow, double *orow, int64_t c0, int64_t n)
{
    const int64_t nx_in = call->nx_in, ny_in = call->ny_in;
    const double nx_in_d = (double)nx_in, ny_in_d = (double)ny_in;
    const double *image_in = call->image_in;
    row_weights_neon rw;
    row_weights_neon_init(&rw, yrow[0]);

    // One scan: whether every y has the first one's bits, and whether every
    // x passes the column range test (needed only in rows at one y, so the
    // scan ends at the first other y).
    bool uniform = true, cols_live = true;
    for (int64_t c = 0; c < n && uniform; ++c) {
        uint64_t b;
        memcpy(&b, &yrow[c], sizeof b);
        uniform = b == rw.bits;
        cols_live = cols_live && !(xrow[c] < 0.0 || xrow[c] >= nx_in_d);
    }
    const bool y0_live = !(yrow[0] < 0.0 || yrow[0] >= ny_in_d);
    if (uniform && !y0_live) {
        return;
    }
    if (uniform && cols_live && window_inside(rw.b, ny_in)) {
        // A row sampled at one y inside the image, every pixel live.
        const bool four = finite->image != nullptr && input_finite_neon(finite);
        if (four && !*w4_filled) {
            window4_columns_fill_neon(w4, cb, call->x_coords + c0, n, nx_in);
            *w4_filled = true;
        }
        const double *row5 = image_in + (rw.b - 2) * nx_in;
        const double *row4 = row5 + rw.s * nx_in;
        int64_t c = 0;
        for (; c + 2 <= n; c += 2) {
            const int64_t bx0 = cb->base[c], bx1 = cb->base[c + 1];
            float64x2_t sum;
            if (window_inside(bx0, nx_in) && window_inside(bx1, nx_in)) {
                if (four) {
                    float64x2_t Wx[6];
                    load_window4_columns_neon(w4, c, Wx);
                    sum = window4_sum_neon(row4 + w4->start[c], row4 + w4->start[c + 1], nx_in, rw.W4, Wx);
                } else {
                    float64x2_t Px[5], Qx[5], Qx4[5];
                    load_columns_neon(cb->weights, c, Px, Qx, Qx4);
                    sum = inside_sum_neon(row5 + bx0 - 2, row5 + bx1 - 2, nx_in, rw.P, rw.Q, Px, Qx, Qx4);
                }
            } else {
                float64x2_t Px[5], Qx[5], Qx4[5];
                load_columns_neon(cb->weights, c, Px, Qx, Qx4);
                const int64_t by[2] = {rw.b, rw.b};
                const bool live[2] = {true, true};
                sum = pixel_sum_neon(image_in, nx_in, ny_in, by, rw.P, rw.Q, &cb->base[c], Px, Qx, Qx4, live);
            }
            vst1q_f64(orow + c, canonical_nan_neon(sum));
        }
        if (c < n) {
            float64x2_t Px[5], Qx[5], Qx4[5];
            load_columns_neon(cb->weights, c, Px, Qx, Qx4);
            const int64_t by[2] = {rw.b, rw.b};
            const int64_t bx[2] = {cb->base[c], cb->base[c]};
            const bool live[2] = {true, false};
            const float64x2_t sum = pixel_sum_neon(image_in, nx_in, ny_in, by, rw.P, rw.Q, bx, Px, Qx, Qx4, live);
            orow[c] = vgetq_lane_f64(canonical_nan_neon(sum), 0);
        }
        return;
    }
    // Rows with a y per pixel (or cut by the image's edge): each pair's own
    // row weights unless both have the row's first y.
    const bool four = finite->image != nullptr && input_finite_neon(finite);
    if (four && !*w4_filled) {
        window4_columns_fill_neon(w4, cb, call->x_coords + c0, n, nx_in);
        *w4_filled = true;
    }
    const float64x2_t zero = vdupq_n_f64(0.0), two = vdupq_n_f64(2.0);
    const float64x2_t nx_in_v = vdupq_n_f64(nx_in_d), ny_in_v = vdupq_n_f64(ny_in_d);
    const float64x2_t y_last = vdupq_n_f64((double)(ny_in - 3));
    const uint64x2_t one_bits = vreinterpretq_u64_f64(vdupq_n_f64(1.0));
    for (int64_t c = 0; c < n; c += 2) {
        const int lanes = c + 1 < n ? 2 : 1;
        bool live[2] = {false, false};
        double yl[2] = {0.0, 0.0};
        if (four && w4->pair_inside[c / 2]) {
            // Both columns' windows inside: when both pixels are live and
            // both rows' windows inside too (tested on the rounded
            // positions, NaN failing, which then equal their bases), the
            // 4 x 4 sums, each window's first row formed in double (exact:
            // an integer below the image's rows).  The pair's own row
            // weights are the row's wherever it has the row's y.
            const float64x2_t yv = vld1q_f64(yrow + c), xv = vld1q_f64(xrow + c);
            const uint64x2_t out = vorrq_u64(vorrq_u64(vcltq_f64(yv, zero), vcgeq_f64(yv, ny_in_v)),
                                             vorrq_u64(vcltq_f64(xv, zero), vcgeq_f64(xv, nx_in_v)));
            const float64x2_t ry = round_half_away_neon(yv);
            const uint64x2_t ok = vbicq_u64(vandq_u64(vcgeq_f64(ry, two), vcleq_f64(ry, y_last)), out);
            if ((vgetq_lane_u64(ok, 0) & vgetq_lane_u64(ok, 1)) != 0) {
                const axis_polys_neon wy = axis_polys_neon_at(yv, ry);
                float64x2_t Wy[6], Wx[6];
                window4_weights_neon(wy, Wy);
                load_window4_columns_neon(w4, c, Wx);
                const float64x2_t row0 =
                    vaddq_f64(vsubq_f64(ry, two), vreinterpretq_f64_u64(vandq_u64(wy.neg, one_bits)));
                const int64x2_t at = vaddq_s64(vcvtq_s64_f64(vmulq_f64(row0, nx_in_v)), vld1q_s64(&w4->start[c]));
                const float64x2_t sum =
                    window4_sum_neon(image_in + vgetq_lane_s64(at, 0), image_in + vgetq_lane_s64(at, 1), nx_in, Wy, Wx);
                vst1q_f64(orow + c, canonical_nan_neon(sum));
                continue;
            }
        }
        if (lanes == 2) {
            // The range test of both lanes at once (NaN passes it, as in
            // the plain loop).
            const float64x2_t yv = vld1q_f64(yrow + c), xv = vld1q_f64(xrow + c);
            const uint64x2_t out = vorrq_u64(vorrq_u64(vcltq_f64(yv, zero), vcgeq_f64(yv, ny_in_v)),
                                             vorrq_u64(vcltq_f64(xv, zero), vcgeq_f64(xv, nx_in_v)));
            live[0] = vgetq_lane_u64(out, 0) == 0;
            live[1] = vgetq_lane_u64(out, 1) == 0;
            vst1q_f64(yl, yv);
        } else {
            const double yv = yrow[c], xv = xrow[c];
            live[0] = !(yv < 0.0 || yv >= ny_in_d) && !(xv < 0.0 || xv >= nx_in_d);
            yl[0] = yv;
        }
        if (!live[0] && !live[1]) {
            continue;
        }
        pair_rows_neon pr;
        pair_rows_neon_fill(&rw, yl, four, &pr);
        const int64_t *bx = &cb->base[c];
        float64x2_t sum;
        const bool inside = live[0] && live[1] && window_inside(pr.b[0], ny_in) &&
                            window_inside(pr.b[1], ny_in) && window_inside(bx[0], nx_in) &&
                            window_inside(bx[1], nx_in);
        if (inside && four) {
            float64x2_t Wx[6];
            load_window4_columns_neon(w4, c, Wx);
            const double *p0 = image_in + (pr.b[0] - 2 + pr.s[0]) * nx_in + w4->start[c];
            const double *p1 = image_in + (pr.b[1] - 2 + pr.s[1]) * nx_in + w4->start[c + 1];
            sum = window4_sum_neon(p0, p1, nx_in, pr.W4, Wx);
        } else {
            pair_rows_neon_five(&pr);
            float64x2_t Px[5], Qx[5], Qx4[5];
            load_columns_neon(cb->weights, c, Px, Qx, Qx4);
            if (inside) {
                const double *p0 = image_in + (pr.b[0] - 2) * nx_in + bx[0] - 2;
                const double *p1 = image_in + (pr.b[1] - 2) * nx_in + bx[1] - 2;
                sum = inside_sum_neon(p0, p1, nx_in, pr.P, pr.Q, Px, Qx, Qx4);
            } else {
                const int64_t bxl[2] = {bx[0], lanes == 2 ? bx[1] : bx[0]};
                sum = pixel_sum_neon(image_in, nx_in, ny_in, pr.b, pr.P, pr.Q, bxl, Px, Qx, Qx4, live);
            }
        }
        sum = canonical_nan_neon(sum);
        if (live[0] && live[1]) {
            vst1q_f64(orow + c, sum);
        } else if (live[0]) {
            orow[c] = vgetq_lane_f64(sum, 0);
        } else {
            orow[c + 1] = vgetq_lane_f64(sum, 1);
        }
    }
}

// libquintap: the output in bands of rows and blocks of columns (see
// kColumnBlock), each block's column weights on the stack.
static inline void cubic_conv(neon_path, const resample_call *call)
{
    const int64_t nx_out = call->nx_out, ny_out = call->ny_out;
    const int64_t nx_in = call->nx_in, ny_in = call->ny_in;
    column_block cb;
    window4_columns_neon w4;
    finite_input_neon finite = {-1, nullptr, 0};
    if (nx_in > 0 && ny_in > 0 && nx_in * ny_in <= 2 * nx_out * ny_out) {
        finite.image = call->image_in;
        finite.n = nx_in * ny_in;
    }
    for (int64_t r0 = 0; r0 < ny_out; r0 += kRowBand) {
        const int64_t r1 = ny_out - r0 < kRowBand ? ny_out : r0 + kRowBand;
        for (int64_t c0 = 0; c0 < nx_out; c0 += kColumnBlock) {
            const int64_t n = nx_out - c0 < kColumnBlock ? nx_out - c0 : kColumnBlock;
            column_block_fill(&cb, call->x_coords, c0, n);
            bool w4_filled = false;
            for (int64_t r = r0; r < r1; ++r) {
                const int64_t i = r * nx_out + c0;
                cubic_row_neon(call, &cb, &w4, &w4_filled, &finite, call->x_coords + i, call->y_coords + i,
                               call->image_out + i, c0, n);
            }
        }
    }
}

// libquintapthread's shared column weights: the column table.
static inline size_t shared_columns_bytes(neon_path, int64_t ncols)
{
    return shared_table_bytes2(ncols);
}

static inline void shared_columns_fill(neon_path, shared_columns *sc, void *memory, const resample_call *call,
                                       int64_t ncols)
{
    shared_table_fill2(sc, memory, call, ncols);
}

// libquintapthread: the rows first_row..last_row, every pixel written, each
// pixel's column base from its own x and its column weights from the table.
static inline void cubic_conv_rows(neon_path, const resample_call *call, const shared_columns *sc,
                                   int64_t first_row, int64_t last_row)
{
    const int64_t nx_out = call->nx_out;
    const int64_t nx_in = call->nx_in, ny_in = call->ny_in;
    const double *image_in = call->image_in;
    const bool live[2] = {true, true};
    const float64x2_t two = vdupq_n_f64(2.0), nx_in_v = vdupq_n_f64((double)nx_in);
    const float64x2_t x_last = vdupq_n_f64((double)(nx_in - 3)), y_last = vdupq_n_f64((double)(ny_in - 3));
    if (nx_out <= 0) {
        return;  // no pixel, and the arrays may be NULL
    }
    for (int64_t r = first_row; r <= last_row; ++r) {
        row_weights_neon rw;
        row_weights_neon_init(&rw, call->y_coords[r * nx_out]);
        const uint64x2_t row_bits = vdupq_n_u64(rw.bits);
        for (int64_t c = 0; c < nx_out; c += 2) {
            const int64_t i = r * nx_out + c;
            const bool pair = c + 1 < nx_out;
            if (pair) {
                // Both windows inside, tested on the rounded positions (NaN
                // fails), which then equal their bases: the inside sums,
                // each window's first pixel formed in double (exact, an
                // offset below the image's size).
                const float64x2_t yv = vld1q_f64(call->y_coords + i), xv = vld1q_f64(call->x_coords + i);
                const float64x2_t ry = round_half_away_neon(yv), rx = round_half_away_neon(xv);
                const uint64x2_t ok = vandq_u64(vandq_u64(vcgeq_f64(ry, two), vcleq_f64(ry, y_last)),
                                                vandq_u64(vcgeq_f64(rx, two), vcleq_f64(rx, x_last)));
                if ((vgetq_lane_u64(ok, 0) & vgetq_lane_u64(ok, 1)) != 0) {
                    const uint64x2_t same = vceqq_u64(vreinterpretq_u64_f64(yv), row_bits);
                    float64x2_t own_P[5], own_Q[5];
                    const float64x2_t *Py = rw.P, *Qy = rw.Q;
                    if ((vgetq_lane_u64(same, 0) & vgetq_lane_u64(same, 1)) == 0) {
                        axis_weights_neon_at(axis_polys_neon_at(yv, ry), own_P, own_Q);
                        Py = own_P;
                        Qy = own_Q;
                    }
                    float64x2_t Px[5], Qx[5], Qx4[5];
                    load_columns_neon(sc->taps, c, Px, Qx, Qx4);
                    const int64x2_t at =
                        vcvtq_s64_f64(vaddq_f64(vmulq_f64(vsubq_f64(ry, two), nx_in_v), vsubq_f64(rx, two)));
                    const float64x2_t sum = inside_sum_neon(image_in + vgetq_lane_s64(at, 0),
                                                            image_in + vgetq_lane_s64(at, 1), nx_in, Py, Qy, Px,
                                                            Qx, Qx4);
                    vst1q_f64(call->image_out + i, canonical_nan_neon(sum));
                    continue;
                }
            }
            const double yl[2] = {call->y_coords[i], pair ? call->y_coords[i + 1] : 0.0};
            const double xl[2] = {call->x_coords[i], pair ? call->x_coords[i + 1] : 0.0};
            pair_rows_neon pr;
            pair_rows_neon_fill(&rw, yl, false, &pr);
            pair_rows_neon_five(&pr);
            int64_t bx[2];
            base_index_neon(round_half_away_neon(vld1q_f64(xl)), bx);
            float64x2_t Px[5], Qx[5], Qx4[5];
            load_columns_neon(sc->taps, c, Px, Qx, Qx4);
            float64x2_t sum;
            if (pair && window_inside(pr.b[0], ny_in) && window_inside(pr.b[1], ny_in) &&
                window_inside(bx[0], nx_in) && window_inside(bx[1], nx_in)) {
                const double *p0 = image_in + (pr.b[0] - 2) * nx_in + bx[0] - 2;
                const double *p1 = image_in + (pr.b[1] - 2) * nx_in + bx[1] - 2;
                sum = inside_sum_neon(p0, p1, nx_in, pr.P, pr.Q, Px, Qx, Qx4);
            } else {
                sum = pixel_sum_neon(image_in, nx_in, ny_in, pr.b, pr.P, pr.Q, bx, Px, Qx, Qx4, live);
            }
            sum = canonical_nan_neon(sum);
            if (pair) {
                vst1q_f64(call->image_out + i, sum);
            } else {
                call->image_out[i] = vgetq_lane_f64(sum, 0);
            }
        }
    }
}

}  // namespace quintap

#endif  // __aarch64__

#endif  // QUINTAP_CUBIC_NEON_HPP
