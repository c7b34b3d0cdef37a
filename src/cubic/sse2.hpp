// The SSE2 cubic rows: libquintap's and libquintapthread's loops on two
// lanes, from the lane primitives of sse2_lanes.hpp.
#ifndef QUINTAP_CUBIC_SSE2_HPP
#define QUINTAP_CUBIC_SSE2_HPP

#include <stddef.h>
#include <stdint.h>

#include "common/canonical_nan.hpp"
#include "cubic/call.hpp"
#include "cubic/column_table.hpp"
#include "cubic/dispatch.hpp"
#include "cubic/lanes2.hpp"
#include "cubic/resample_math.hpp"
#include "cubic/sse2_lanes.hpp"

#if defined(__x86_64__)

namespace quintap {

// libquintap: the output in bands of rows and blocks of columns (see
// kColumnBlock), each block's column weights on the stack.
static inline void cubic_conv(sse2_path, const resample_call *call)
{
    const double nx_in_d = (double)call->nx_in;
    const double ny_in_d = (double)call->ny_in;
    const int64_t nx_out = call->nx_out, ny_out = call->ny_out;
    column_block cb;
    for (int64_t r0 = 0; r0 < ny_out; r0 += kRowBand) {
        // The remaining rows are compared with the band size, so r0 + kRowBand is formed only when
        // that many rows are left; the last band may be shorter.
        const int64_t r1 = ny_out - r0 < kRowBand ? ny_out : r0 + kRowBand;
        for (int64_t c0 = 0; c0 < nx_out; c0 += kColumnBlock) {
            const int64_t n = nx_out - c0 < kColumnBlock ? nx_out - c0 : kColumnBlock;
            // Column weights come from the first output row's x, so one fill serves each row of
            // this block in the band. It must precede the row loop, which reads cb.weights and
            // cb.base.
            column_block_fill(&cb, call->x_coords, c0, n);
            for (int64_t r = r0; r < r1; ++r) {
                row_weights_sse2 rw;
                row_weights_sse2_init(&rw, call->y_coords[r * nx_out + c0]);
                for (int64_t c = 0; c < n; c += 2) {
                    const int64_t i = r * nx_out + c0 + c;
                    // An odd n leaves one pixel at the end: with n = 5, c = 4 has one lane. Lane 1
                    // then stays not live with y = 0.0, and its coordinates are never read.
                    const int lanes = c + 1 < n ? 2 : 1;
                    bool live[2] = {false, false};
                    double yl[2] = {0.0, 0.0};
                    for (int l = 0; l < lanes; ++l) {
                        const double yv = call->y_coords[i + l];
                        const double xv = call->x_coords[i + l];
                        // Negating the rejection test keeps NaN live, since its comparisons are
                        // false. This matches plain_rows, where a NaN position gets base -3 and
                        // the pixel is written as 0.0 instead of being skipped.
                        live[l] = !(yv < 0.0 || yv >= ny_in_d) && !(xv < 0.0 || xv >= nx_in_d);
                        yl[l] = yv;
                    }
                    // Skipped pixels keep whatever image_out held. One live lane is enough to
                    // compute the pair.
                    if (!live[0] && !live[1]) {
                        continue;
                    }
                    __m128d Py[5], Qy[5];
                    int64_t by[2];
                    row_weights_pair_sse2(&rw, yl, Py, Qy, by);
                    const column_weights cw = column_weights_at(cb.weights, c);
                    __m128d Px[5], Qx[5], Qx4[5];
                    for (int k = 0; k < 5; ++k) {
                        // Entries of one tap for the two columns are adjacent, and successive taps
                        // are 8 doubles apart: k = 3 loads elements 24 and 25.
                        Px[k] = _mm_loadu_pd(cw.p + 8 * k);
                        Qx[k] = _mm_loadu_pd(cw.q + 8 * k);
                        Qx4[k] = _mm_loadu_pd(cw.q4 + 8 * k);
                    }
                    // The base index comes from the block, like the weights, so the pixel's own x
                    // decides only whether it is live.
                    const __m128d sum =
                        pixel_sum_sse2(call->image_in, call->nx_in, call->ny_in, by, Py, Qy, &cb.base[c], Px, Qx,
                                       Qx4, live);
                    double out[2];
                    _mm_storeu_pd(out, canonical_nan_sse2(sum));
                    for (int l = 0; l < lanes; ++l) {
                        // Storing the whole vector would overwrite a rejected pixel or, with one
                        // lane, an element beyond this block.
                        if (live[l]) {
                            call->image_out[i + l] = out[l];
                        }
                    }
                }
            }
        }
    }
}

// libquintapthread's shared column weights: the column table.
static inline size_t shared_columns_bytes(sse2_path, int64_t ncols)
{
    return shared_table_bytes2(ncols);
}

static inline void shared_columns_fill(sse2_path, shared_columns *sc, void *memory, const resample_call *call,
                                       int64_t ncols)
{
    // Must run before cubic_conv_rows, which reads the weights through sc->taps.
    shared_table_fill2(sc, memory, call, ncols);
}

// libquintapthread: the rows first_row..last_row, every pixel written.
static inline void cubic_conv_rows(sse2_path, const resample_call *call, const shared_columns *sc,
                                   int64_t first_row, int64_t last_row)
{
    const int64_t nx_out = call->nx_out;
    // No range test here: y = -0.6 has base -1, and its taps -3..1 still reach input rows 0 and 1.
    const bool live[2] = {true, true};
    for (int64_t r = first_row; r <= last_row; ++r) {
        row_weights_sse2 rw;
        // With no columns there is no y to read, and the loop that uses rw does not run.
        if (nx_out > 0) {
            row_weights_sse2_init(&rw, call->y_coords[r * nx_out]);
        }
        for (int64_t c = 0; c < nx_out; c += 2) {
            const int64_t i = r * nx_out + c;
            const bool pair = c + 1 < nx_out;
            double yl[2] = {call->y_coords[i], pair ? call->y_coords[i + 1] : 0.0};
            // The single load reads one double and zeroes the upper lane, so an odd last column
            // never touches the next element. That lane's result is discarded.
            const __m128d xv = pair ? _mm_loadu_pd(call->x_coords + i) : _mm_load_sd(call->x_coords + i);
            __m128d Py[5], Qy[5];
            int64_t by[2];
            row_weights_pair_sse2(&rw, yl, Py, Qy, by);
            double rr[2];
            _mm_storeu_pd(rr, round_half_away_sse2(xv));
            // Bases follow each pixel's own x, while the weights below depend on the column alone,
            // as in the plain path.
            const int64_t bx[2] = {base_index(rr[0]), base_index(rr[1])};
            const column_weights cw = column_weights_at(sc->taps, c);
            __m128d Px[5], Qx[5], Qx4[5];
            for (int k = 0; k < 5; ++k) {
                Px[k] = _mm_loadu_pd(cw.p + 8 * k);
                Qx[k] = _mm_loadu_pd(cw.q + 8 * k);
                Qx4[k] = _mm_loadu_pd(cw.q4 + 8 * k);
            }
            const __m128d sum = canonical_nan_sse2(
                pixel_sum_sse2(call->image_in, call->nx_in, call->ny_in, by, Py, Qy, bx, Px, Qx, Qx4, live));
            if (pair) {
                _mm_storeu_pd(call->image_out + i, sum);
            } else {
                // Only the low lane is stored: the next element is the following row's first pixel
                // or lies past the output.
                _mm_store_sd(call->image_out + i, sum);
            }
        }
    }
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_CUBIC_SSE2_HPP
