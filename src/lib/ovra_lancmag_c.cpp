// liblancmag: magnifies or shrinks a square image about its centre with a
// 13 x 13-tap Lanczos (a = 6) kernel, and exports the rounding rule.
//
// Runs on the calling thread, keeps no state, and frees its weight tables
// before returning.  The zoom itself lives in lanczos_zoom.hpp, shared with
// liblancmagthread.
#include <stdint.h>
#include <stdlib.h>

#include "common/canonical_nan.hpp"
#include "common/export.hpp"
#include "common/fp_env.hpp"
#include "zoom/lanczos_zoom.hpp"
#include "cubic/resample_math.hpp"
#include "common/cpu_target.hpp"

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
    if (n_out <= 0) {
        return 0;
    }
    quintap::zoom_plan plan;
    if (quintap::zoom_plan_init(&plan, n_in, n_out, mag, quintap::simd_target()) != 0) {
        return 1;
    }
    const int64_t doubles = quintap::zoom_scratch_doubles(&plan);
    double *scratch = nullptr;
    if (doubles > 0) {
        scratch = (double *)malloc((size_t)doubles * sizeof(double));
        if (scratch == nullptr) {
            quintap::zoom_plan_free(&plan);
            return 1;
        }
    }
    quintap::zoom_rows(&plan, scratch, image_in, image_out, 0, n_out);
    free(scratch);
    quintap::zoom_plan_free(&plan);
    return 0;
}

// Nearest integer, halves away from zero: floor(v + 0.5) for v > 0 and
// -floor(0.5 - v) otherwise (so 0 gives -0.0).
QUINTAP_EXPORT double roundval(double v)
{
    quintap::fp_default_env env;
    return quintap::canonical_nan(quintap::round_half_away(v));
}

QUINTAP_DEFINE_TARGET_QUERY()
