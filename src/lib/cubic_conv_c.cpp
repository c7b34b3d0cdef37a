// libquintap: single-threaded cubic-convolution resampling (Keys kernel,
// a = -0.5, 5 x 5 taps around the nearest input pixel), and the exported
// rounding rule.
//
// Runs entirely on the calling thread, allocates nothing and keeps no state:
// concurrent calls are independent as long as their outputs do not overlap.
// The rows are those of src/cubic (plain.hpp, sse2.hpp, avx2.hpp, neon.hpp),
// on the path that cubic/dispatch.hpp chooses.
#include <stdint.h>

#include "common/canonical_nan.hpp"
#include "common/cpu_target.hpp"
#include "common/export.hpp"
#include "common/fp_env.hpp"
#include "cubic/avx2.hpp"
#include "cubic/call.hpp"
#include "cubic/dispatch.hpp"
#include "cubic/neon.hpp"
#include "cubic/plain.hpp"
#include "cubic/resample_math.hpp"
#include "cubic/sse2.hpp"

// After common/export.hpp, which gives its declarations the export attribute.
#include <quintap/quintap.h>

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
    const quintap::resample_call call = {image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords};
    quintap::with_path(quintap::simd_target(), [&](auto path) { quintap::cubic_conv(path, &call); });
}

// Nearest integer, halves away from zero: floor(v + 0.5) for v > 0 and
// -floor(0.5 - v) otherwise (so 0 gives -0.0).
QUINTAP_EXPORT double roundval(double v)
{
    quintap::fp_default_env env;
    return quintap::canonical_nan(quintap::round_half_away(v));
}

QUINTAP_DEFINE_TARGET_QUERY()
