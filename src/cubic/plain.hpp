// The plain rows of the cubic family: the reference loops of libquintap,
// libquintapthread and libquintapwarp, one pixel at a time with the helpers
// of resample_math.hpp, which every other path must match bit for bit.
#ifndef QUINTAP_CUBIC_PLAIN_HPP
#define QUINTAP_CUBIC_PLAIN_HPP

#include <stddef.h>
#include <stdint.h>

#include "common/canonical_nan.hpp"
#include "cubic/call.hpp"
#include "cubic/dispatch.hpp"
#include "cubic/resample_math.hpp"

namespace quintap {

// The pixels of rows first_row..last_row whose positions pass the range
// test, every weight local to the pixel: the row weights from its own y, the
// column weights from its own x (libquintapwarp) or from the first row's x
// at its column (libquintap, whose column position depends on the column
// only).
template <bool ColumnsFromFirstRow>
static inline void plain_rows(const resample_call *call, int64_t first_row, int64_t last_row)
{
    const double nx_in_d = (double)call->nx_in;
    const double ny_in_d = (double)call->ny_in;
    const int64_t nx_out = call->nx_out;
    for (int64_t r = first_row; r <= last_row; ++r) {
        for (int64_t c = 0; c < nx_out; ++c) {
            const int64_t i = r * nx_out + c;
            const double yv = call->y_coords[i];
            if (yv < 0.0 || yv >= ny_in_d) {
                continue;
            }
            const double xv = call->x_coords[i];
            if (xv < 0.0 || xv >= nx_in_d) {
                continue;
            }
            double P_row[5], Q_row[5], P_col[5], Q_col[5];
            const int32_t by = axis_weights(yv, P_row, Q_row);
            const int32_t bx = axis_weights(ColumnsFromFirstRow ? call->x_coords[c] : xv, P_col, Q_col);
            call->image_out[i] = canonical_nan(
                pixel_sum(call->image_in, call->nx_in, call->ny_in, by, P_row, Q_row, bx, P_col, Q_col));
        }
    }
}

// libquintap: the whole output.
static inline void cubic_conv(plain_path, const resample_call *call)
{
    plain_rows<true>(call, 0, call->ny_out - 1);
}

// libquintapwarp: the rows first_row..last_row.
static inline void warp_rows(plain_path, warp_job *job, int64_t first_row, int64_t last_row)
{
    plain_rows<false>(&job->call, first_row, last_row);
}

// libquintapthread's shared column weights on the plain path: P and Q per
// column, from the first output row (with no output rows the coordinate
// arrays hold no entries and no pixel needs them).
static inline size_t shared_columns_bytes(plain_path, int64_t ncols)
{
    return (size_t)(10 * ncols) * sizeof(double);
}

static inline void shared_columns_fill(plain_path, shared_columns *sc, void *memory, const resample_call *call,
                                       int64_t ncols)
{
    double *p = (double *)memory;
    double *q = p + 5 * ncols;
    if (call->ny_out > 0) {
        for (int64_t c = 0; c < ncols; ++c) {
            axis_weights(call->x_coords[c], p + 5 * c, q + 5 * c);
        }
    }
    *sc = shared_columns{p, q, nullptr, nullptr, nullptr};
}

// libquintapthread: the rows first_row..last_row, every pixel written, its
// row weights and column base from its own position, its column weights
// from the shared table.
static inline void cubic_conv_rows(plain_path, const resample_call *call, const shared_columns *sc,
                                   int64_t first_row, int64_t last_row)
{
    const int64_t nx_out = call->nx_out;
    for (int64_t r = first_row; r <= last_row; ++r) {
        for (int64_t c = 0; c < nx_out; ++c) {
            const int64_t i = r * nx_out + c;
            double P_row[5], Q_row[5], P_unused[5], Q_unused[5];
            const int32_t by = axis_weights(call->y_coords[i], P_row, Q_row);
            // Only the base index of the pixel's own column position is used;
            // its weights come from the shared table.
            const int32_t bx = axis_weights(call->x_coords[i], P_unused, Q_unused);
            call->image_out[i] = canonical_nan(pixel_sum(call->image_in, call->nx_in, call->ny_in, by, P_row,
                                                         Q_row, bx, sc->p + 5 * c, sc->q + 5 * c));
        }
    }
}

}  // namespace quintap

#endif  // QUINTAP_CUBIC_PLAIN_HPP
