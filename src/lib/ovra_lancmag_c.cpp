// liblancmag: magnifies or shrinks a square image about its centre with a
// 13 x 13-tap Lanczos (a = 6) kernel, and exports the rounding rule.
//
// Runs on the calling thread, keeps no state, and frees its weight tables
// before returning.  The zoom itself lives in zoom/zoom.hpp, shared with
// liblancmagthread.
#include <stdint.h>

#include "common/canonical_nan.hpp"
#include "common/cpu_target.hpp"
#include "common/export.hpp"
#include "common/fp_env.hpp"
#include "cubic/resample_math.hpp"
#include "zoom/zoom.hpp"

// After common/export.hpp, which gives its declarations the export attribute.
#include <quintap/lancmag.h>

// Zooms image_in (n_in x n_in) by mag about its centre into image_out
// (n_out x n_out): output index i samples input position
// (i - n_out/2)/mag + n_in/2 on both axes (integer halves), so the centre pixel
// maps onto the centre pixel; a negative mag also mirrors both axes.  Only
// pixels whose whole 13 x 13 window lies inside the input are written.
// Returns 0, or 1 with image_out untouched when the weight tables cannot be
// allocated.
QUINTAP_EXPORT int32_t ovra_lancmag_c(const double *image_in, int32_t n_in, double *image_out,
                                      int32_t n_out, double mag)
{
    quintap::fp_default_env env;
    return quintap::zoom_image(image_in, n_in, image_out, n_out, mag);
}

// Nearest integer, halves away from zero: floor(v + 0.5) for v > 0 and
// -floor(0.5 - v) otherwise (so 0 gives -0.0).
QUINTAP_EXPORT double roundval(double v)
{
    quintap::fp_default_env env;
    return quintap::canonical_nan(quintap::round_half_away(v));
}

QUINTAP_DEFINE_TARGET_QUERY()
