// The Lanczos zoom shared by liblancmag and liblancmagthread, behind a small
// row-range interface so that a caller may compute any block of output rows
// on any thread and get the same bits as a whole call; and where the zoom's
// path is chosen.
//
//   zoom_plan
//       The per-call tables shared read-only by every block of rows: the
//       weights of each output index, the window centres, the lane order and
//       the path chosen for the call.
//
//   int zoom_plan_init(zoom_plan *plan, int64_t n_in, int64_t n_out, double mag)
//       Chooses the path (quintap::simd_target()) and builds its tables for
//       zooming an n_in x n_in image by mag into n_out x n_out.  Returns 0,
//       or 1 when the tables cannot be allocated (then nothing is held and
//       zoom_plan_free is optional).  n_out > 0.
//
//   void zoom_plan_free(zoom_plan *plan)
//       Releases the tables.  Safe on a plan whose init failed.
//
//   int zoom_scratch_alloc(const zoom_plan *plan, double **scratch)
//       Allocates one worker's scratch (the row products) that zoom_rows
//       needs, or sets *scratch to NULL when the path needs none.  Returns
//       0, or 1 when it cannot be allocated.  Released with free(); one
//       buffer must not be used by two zoom_rows calls at once.
//
//   void zoom_live_rows(int64_t n_in, int64_t n_out, double mag, int64_t *first, int64_t *end)
//       The output rows first <= i < end that have any pixel to write: every
//       row outside that range is skipped by zoom_rows (first == end when
//       none is written), so a caller can split just these rows evenly.
//       Needs no plan, so that a caller may decide its split before building
//       the tables.  O(log n_out).
//
//   void zoom_rows(const zoom_plan *plan, double *scratch, const double *image_in,
//                  double *image_out, int64_t i0, int64_t i1)
//       Computes output rows i0 <= i < i1 (0 <= i0 <= i1 <= n_out), writing
//       only those rows of image_out and only their pixels whose whole window
//       lies inside the input.  Concurrent calls on disjoint row ranges with
//       their own scratch are safe.  Runs in the caller's floating-point
//       environment: the caller installs the default one.
//
//   int zoom_image(const double *image_in, int64_t n_in, double *image_out, int64_t n_out, double mag)
//       The whole zoom on the calling thread: 0, or 1 with image_out
//       untouched when the tables or the scratch cannot be allocated.
//       n_out <= 0 writes nothing.
//
// The paths: the plain loop of zoom/plain.hpp; on x86-64 the SSE2
// kernels of zoom/sse2.hpp over the four-lane plan of zoom/lanes4_plan.hpp
// (four output columns as the lanes), which keep the weights by tap and
// form each output row's products once, into the scratch, and choose their
// lane order and kernels by the magnification (integral, half-integral or
// other) and by what they find in each group of columns, and the AVX2
// kernels of zoom/avx2.hpp over its rows-as-lanes layout (four output rows
// as the lanes, the columns of equal weights summed together), faster at
// every magnification measured; on AArch64 the NEON kernels of zoom/neon.hpp
// over the four-lane plan built for SSE2.  The SSE2 and NEON kernels that are
// the same on both are written once in zoom/lanes2.hpp.  Every path gives
// the plain loop's bits.
#ifndef QUINTAP_ZOOM_ZOOM_HPP
#define QUINTAP_ZOOM_ZOOM_HPP

#include <stdint.h>
#include <stdlib.h>

#include "common/cpu_target.hpp"
#include "zoom/avx2.hpp"
#include "zoom/lanes2.hpp"
#include "zoom/lanes4_plan.hpp"
#include "zoom/neon.hpp"
#include "zoom/plain.hpp"
#include "zoom/sse2.hpp"

namespace quintap {
namespace {

struct zoom_plan {
    int64_t n_in;
    int64_t n_out;
    double mag;
    int32_t target;
    double **table;   // plain path: n_out blocks of kTaps weights, by output index
    zoom_layout4 z4;  // SSE2 and NEON: the tables
    void *block4;     // SSE2, AVX2 and NEON: the allocation behind z4 or r4
    bool any_column;  // SSE2, AVX2 and NEON: some output column lies inside
    bool rows4;       // AVX2: the rows-as-lanes layout r4 (block4 behind it), not z4
    rows4_layout r4;
};

void zoom_plan_free(zoom_plan *plan)
{
    plain_table_free(plan->table, plan->n_out);
    plan->table = nullptr;
    free(plan->block4);
    plan->block4 = nullptr;
}

int zoom_plan_init(zoom_plan *plan, int64_t n_in, int64_t n_out, double mag)
{
    plan->n_in = n_in;
    plan->n_out = n_out;
    plan->mag = mag;
    plan->target = simd_target();
    plan->table = nullptr;
    plan->block4 = nullptr;
    plan->any_column = false;
    plan->rows4 = false;
#if defined(__x86_64__)
    if (plan->target == kTargetAvx2) {
        plan->rows4 = true;
        plan->block4 = rows4_init(&plan->r4, n_in, n_out, mag, &plan->any_column);
        return plan->block4 == nullptr ? 1 : 0;
    }
    if (plan->target != kTargetScalar) {
        plan->block4 = layout4_init(&plan->z4, n_in, n_out, mag, &plan->any_column);
        return plan->block4 == nullptr ? 1 : 0;
    }
#elif defined(__aarch64__)
    if (plan->target == kTargetNeon) {
        plan->block4 = layout4_init(&plan->z4, n_in, n_out, mag, &plan->any_column);
        return plan->block4 == nullptr ? 1 : 0;
    }
#endif
    plan->table = plain_table_new(n_out, mag);
    return plan->table == nullptr ? 1 : 0;
}

int zoom_scratch_alloc(const zoom_plan *plan, double **scratch)
{
    *scratch = nullptr;
#if defined(__x86_64__)
    if (plan->rows4) {
        *scratch = (double *)malloc((size_t)rows4_scratch_doubles(&plan->r4) * sizeof(double));
        return *scratch == nullptr ? 1 : 0;
    }
    if (plan->target != kTargetScalar) {
        *scratch = (double *)malloc((size_t)layout4_scratch_doubles(&plan->z4) * sizeof(double));
        return *scratch == nullptr ? 1 : 0;
    }
#elif defined(__aarch64__)
    if (plan->target == kTargetNeon) {
        *scratch = (double *)malloc((size_t)layout4_scratch_doubles(&plan->z4) * sizeof(double));
        return *scratch == nullptr ? 1 : 0;
    }
#else
    (void)plan;
#endif
    return 0;
}

inline void zoom_live_rows(int64_t n_in, int64_t n_out, double mag, int64_t *first, int64_t *end)
{
    // The window centre is monotonic in the row index (each step, the
    // division, the rounding and the additions, is), so the live rows form
    // one run.  The centre row samples the input's centre: when it is not
    // live (n_in < 13, or mag zero or NaN), no row is.  Otherwise the run
    // holds it, and its ends are found by bisection.
    *first = 0;
    *end = 0;
    const int64_t half_out = n_out / 2;
    if (n_out <= 0 || centre_row(half_out, n_in, n_out, mag) < 0) {
        return;
    }
    int64_t lo = 0, hi = half_out;  // the first live row is in [lo, hi]
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (centre_row(mid, n_in, n_out, mag) >= 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    *first = lo;
    lo = half_out + 1;  // the first row past the run is in [lo, hi]
    hi = n_out;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (centre_row(mid, n_in, n_out, mag) >= 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *end = lo;
}

// Output rows i0 .. i1-1 over the four-lane plan, on two-double vectors V
// with the kernel set Row (row4_sse2 or row4_neon): each row's products
// into the scratch, then its passes.
template <class V, class Row>
inline __attribute__((always_inline)) void zoom_rows_lanes2(const zoom_plan *plan, double *scratch,
                                                            const double *image_in, double *image_out, int64_t i0,
                                                            int64_t i1)
{
    const int64_t n_in = plan->n_in;
    const int64_t n_out = plan->n_out;
    const zoom_layout4 *z4 = &plan->z4;
    double *products = layout4_products(z4, scratch, n_in);
    for (int64_t i = i0; i < i1; ++i) {
        const int64_t cy = centre_row(i, n_in, n_out, plan->mag);
        if (cy < 0) {
            continue;  // the whole output row is skipped
        }
        row_products4<V>(z4, products, image_in, n_in, cy, i);
        zoom_row4_dispatch<Row>(z4, products, image_out + i * n_out);
    }
}

void zoom_rows(const zoom_plan *plan, double *scratch, const double *image_in, double *image_out, int64_t i0,
               int64_t i1)
{
    const int64_t n_in = plan->n_in;
    const int64_t n_out = plan->n_out;
#if defined(__x86_64__)
    if (plan->target != kTargetScalar) {
        if (!plan->any_column) {
            return;
        }
        if (plan->rows4) {
            zoom_rows4_avx2(&plan->r4, scratch, image_in, n_in, image_out, i0, i1);
            return;
        }
        zoom_rows_lanes2<lanes2_sse2, row4_sse2>(plan, scratch, image_in, image_out, i0, i1);
        return;
    }
#elif defined(__aarch64__)
    if (plan->target == kTargetNeon) {
        if (!plan->any_column) {
            return;
        }
        zoom_rows_lanes2<lanes2_neon, row4_neon>(plan, scratch, image_in, image_out, i0, i1);
        return;
    }
#else
    (void)scratch;
#endif
    zoom_rows_plain(image_in, n_in, image_out, n_out, plan->mag, plan->table, i0, i1);
}

inline int zoom_image(const double *image_in, int64_t n_in, double *image_out, int64_t n_out, double mag)
{
    if (n_out <= 0) {
        return 0;
    }
    zoom_plan plan;
    if (zoom_plan_init(&plan, n_in, n_out, mag) != 0) {
        return 1;
    }
    double *scratch = nullptr;
    if (zoom_scratch_alloc(&plan, &scratch) != 0) {
        zoom_plan_free(&plan);
        return 1;
    }
    zoom_rows(&plan, scratch, image_in, image_out, 0, n_out);
    free(scratch);
    zoom_plan_free(&plan);
    return 0;
}

}  // namespace
}  // namespace quintap

#endif  // QUINTAP_ZOOM_ZOOM_HPP
