// libquintap: single-threaded cubic-convolution resampling (Keys kernel,
// a = -0.5, 5 x 5 taps around the nearest input pixel), and the exported
// rounding rule.
//
// Runs entirely on the calling thread, allocates nothing and keeps no state:
// concurrent calls are independent as long as their outputs do not overlap.
#include <stdint.h>

#include "resample_math.hpp"

using quintap::axis_weights;
using quintap::pixel_sum;

// Plain reference loop: one pixel at a time, all weights local to the pixel.
static void cubic_conv_scalar(const double *image_in, int64_t nx_in, int64_t ny_in,
                              double *image_out, int64_t nx_out, int64_t ny_out,
                              const double *x_coords, const double *y_coords)
{
    const double nx_in_d = (double)nx_in;
    const double ny_in_d = (double)ny_in;
    for (int64_t r = 0; r < ny_out; ++r) {
        for (int64_t c = 0; c < nx_out; ++c) {
            const int64_t i = r * nx_out + c;
            const double yv = y_coords[i];
            if (yv < 0.0 || yv >= ny_in_d) {
                continue;
            }
            const double xv = x_coords[i];
            if (xv < 0.0 || xv >= nx_in_d) {
                continue;
            }
            double P_row[5], Q_row[5], P_col[5], Q_col[5];
            const int32_t by = axis_weights(yv, P_row, Q_row);
            const int32_t bx = axis_weights(x_coords[c], P_col, Q_col);
            image_out[i] = pixel_sum(image_in, nx_in, ny_in, by, P_row, Q_row,
                                     bx, P_col, Q_col);
        }
    }
}

// Resamples image_in (ny_in rows of nx_in) at one position per output pixel:
// output pixel (r, c) is sampled at column x_coords[r*nx_out + c] and row
// y_coords[r*nx_out + c].  The column position must depend on the column only
// (its weights are taken from the first row's entry).  A pixel whose position
// lies outside [0, nx_in) x [0, ny_in) is left untouched; NaN positions pass
// that test and give 0.0.  ny_out <= 0 reads and writes nothing.
QUINTAP_EXPORT void cubic_conv_c(const double *image_in, int32_t nx_in, int32_t ny_in,
                                 double *image_out, int32_t nx_out, int32_t ny_out,
                                 const double *x_coords, const double *y_coords)
{
    if (ny_out <= 0) {
        return;
    }
    quintap::fp_default_env env;
    cubic_conv_scalar(image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords);
}

// Nearest integer, halves away from zero: floor(v + 0.5) for v > 0 and
// -floor(0.5 - v) otherwise (so 0 gives -0.0).
QUINTAP_EXPORT double roundval(double v)
{
    quintap::fp_default_env env;
    return quintap::round_half_away(v);
}
