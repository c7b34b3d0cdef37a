// What one call of a library of the cubic family gives its row functions.
#ifndef QUINTAP_CUBIC_CALL_HPP
#define QUINTAP_CUBIC_CALL_HPP

#include <stdint.h>

#include "common/row_threads.hpp"

namespace quintap {

// The arguments that the three libraries share: the input (ny_in rows of
// nx_in), the output (ny_out rows of nx_out), and the column and row
// position of every output pixel, x_coords[r*nx_out + c] and
// y_coords[r*nx_out + c].
struct resample_call {
    const double *image_in;
    int64_t nx_in, ny_in;
    double *image_out;
    int64_t nx_out, ny_out;
    const double *x_coords;
    const double *y_coords;
};

// The vector paths' sums that leave out the taps of weight zero need an
// input without Inf or NaN under their windows, and are only looked into
// where testing the input costs little beside the resampling: an input of
// at most twice the output's pixels.
static inline bool four_taps_worth(const resample_call *call)
{
    return call->nx_in > 0 && call->ny_in > 0 && call->nx_in * call->ny_in <= 2 * call->nx_out * call->ny_out;
}

struct column_plan_avx2;

// libquintapthread's column weights, formed once per call from the first
// output row and read by every worker; each path fills and reads its own
// fields (the others are null).
struct shared_columns {
    // The plain path: P and Q of column c at p[5c .. 5c+4], q[5c .. 5c+4].
    const double *p;
    const double *q;
    // The vector paths: P, Q, Q*0.25 and Q*(-0.5) in groups of eight
    // columns (see column_weights_at), padded to a multiple of 16 columns
    // with the weights of position 0.
    const double *taps;
    // The AVX2 path: the first row's column bases, padded like taps, and
    // the plan of each group of four columns (see column_plan_avx2).
    const int64_t *base;
    const column_plan_avx2 *plans;
};

// One call of libquintapwarp, shared by its threads: the arguments, and the
// test of the input for Inf and NaN: the NEON path's in slices claimed as
// the rows are (see warp_neon.hpp), the AVX2 path's in bands of the input
// rows that the windows read, each tested once (see warp_avx2.hpp).
struct warp_job {
    resample_call call;
    claimed_test input_finite;
    row_bands input_rows;
};

}  // namespace quintap

#endif  // QUINTAP_CUBIC_CALL_HPP
