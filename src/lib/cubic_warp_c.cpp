// libquintapwarp: cubic-convolution resampling (Keys kernel, a = -0.5, 5 x 5
// taps) at an arbitrary input position per output pixel, on both axes: a
// rotation, an affine map, a lens or field distortion, a reprojection.
//
// Output pixel i is sampled at column x_coords[i] and row y_coords[i]; the
// row weights and the column weights both come from the pixel's own entries,
// then the tap weight and the 5 x 5 sum of resample_math.hpp in their order.
// The range rule is libquintap's: a pixel whose position lies outside
// [0, nx_in) x [0, ny_in) keeps the caller's value.  So wherever x is the same
// in every row the result equals libquintap's bit for bit, and every NaN
// written is the one quiet NaN 0x7FF8000000000000.
//
// The rows are shared out in claimed blocks (common/row_threads.hpp) among
// the calling thread and the threads it starts: a thread that cannot be
// started leaves its share to the others.  Each block is written by the one
// thread that claimed it, and the bits do not depend on which one that is.
// The rows are those of src/cubic (plain.hpp, warp_sse2.hpp, warp_avx2.hpp,
// warp_neon.hpp), on the path that cubic/dispatch.hpp chooses.
#include <stdint.h>

#include "common/cpu_target.hpp"
#include "common/export.hpp"
#include "common/fp_env.hpp"
#include "common/row_threads.hpp"
#include "cubic/call.hpp"
#include "cubic/dispatch.hpp"
#include "cubic/plain.hpp"
#include "cubic/warp_avx2.hpp"
#include "cubic/warp_neon.hpp"
#include "cubic/warp_sse2.hpp"

// After common/export.hpp, which gives its declarations the export attribute.
#include <quintap/quintapwarp.h>

namespace {

// One thread's share of the rows: the blocks it claims (the AVX2 path has a
// share of its own, in warp_avx2.hpp, that also tests the input rows read).
template <class Path>
void thread_rows(Path path, quintap::warp_job *job, quintap::row_blocks *blocks)
{
    quintap::claim_row_blocks(blocks, [&](int64_t first_row, int64_t last_row) {
        quintap::warp_rows(path, job, first_row, last_row);
    });
}

// Whether the path tests the input in bands of rows (job.input_rows).
template <class Path>
bool tests_row_bands(Path)
{
    return false;
}

#if defined(__x86_64__)
void thread_rows(quintap::avx2_path path, quintap::warp_job *job, quintap::row_blocks *blocks)
{
    quintap::warp_thread_rows(path, job, blocks);
}

bool tests_row_bands(quintap::avx2_path)
{
    return true;
}
#endif

// Input rows per band of the AVX2 path's test: about kBandBytes of input,
// one row at the least.
const int64_t kBandBytes = 32768;

template <class Path>
int32_t warp_threaded(Path path, const quintap::resample_call *call, int64_t nthr)
{
    quintap::warp_job job;
    job.call = *call;
    // The test of the input for Inf and NaN of the NEON path, in four slices
    // per thread (one without threads); the others never run it.
    job.input_finite = quintap::claimed_test_of(call->nx_in * call->ny_in, nthr == 1 ? 1 : 4 * nthr);
    // The AVX2 path's, in bands of rows swept in four groups per thread (one
    // without threads), for an input worth testing (four_taps_worth).
    // Where there are none, or their bytes cannot be allocated, state is
    // null and every row takes the full sums, which give the same bits.
    const int64_t row_bytes = call->nx_in > 0 ? call->nx_in * (int64_t)sizeof(double) : 1;
    job.input_rows = tests_row_bands(path) && quintap::four_taps_worth(call)
                         ? quintap::row_bands_of(call->ny_in, row_bytes < kBandBytes ? kBandBytes / row_bytes : 1,
                                                 nthr == 1 ? 1 : 4 * nthr)
                         : quintap::row_bands_none();
    quintap::row_blocks blocks = quintap::row_blocks_of(call->ny_out, nthr);
    const int32_t rc = quintap::run_on_threads(nthr, [&](int64_t) { thread_rows(path, &job, &blocks); });
    // A worker that could not be joined may still read the bands.
    if (rc != 2) {
        quintap::row_bands_free(&job.input_rows);
    }
    return rc;
}

}  // namespace

// Resamples image_in (ny_in rows of nx_in) at one position per output pixel:
// output pixel (r, c) is sampled at column x_coords[r*nx_out + c] and row
// y_coords[r*nx_out + c], both arrays of the output's shape.  A pixel whose
// position lies outside [0, nx_in) x [0, ny_in) is left untouched; NaN
// positions pass that test and give 0.0.  The calling thread and up to
// nthreads - 1 threads it starts (nthreads <= 0 counts as 1; never more
// threads than rows) share the rows; a thread that cannot be started leaves
// them to the others.  Returns 0; 1, with image_out untouched, when the
// thread handles cannot be allocated; 2 if a worker could not be joined.
QUINTAP_EXPORT int32_t cubic_warp_c(const double *image_in, int32_t nx_in, int32_t ny_in, double *image_out,
                                    int32_t nx_out, int32_t ny_out, const double *x_coords,
                                    const double *y_coords, int32_t nthreads)
{
    quintap::fp_default_env env;
    if (ny_out <= 0 || nx_out <= 0) {
        return 0;
    }
    const int64_t rows = ny_out;
    const int64_t nthr = nthreads <= 0 ? 1 : (nthreads < rows ? nthreads : rows);
    const quintap::resample_call call = {image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords};
    int32_t rc = 0;
    quintap::with_path(quintap::simd_target(), [&](auto path) { rc = warp_threaded(path, &call, nthr); });
    return rc;
}

QUINTAP_DEFINE_TARGET_QUERY()
