/* libquintapthread: libquintap's cubic-convolution resampling, split by
 * blocks of output rows over POSIX threads started and joined in each call.
 *
 * Link with -lquintapthread (pkg-config quintapthread, CMake
 * quintap::quintapthread).
 *
 * libquintapthread and libquintap export the same name, cubic_conv_c, with
 * different arguments.  Link one of the two into a program: with both, the
 * dynamic linker binds every call to the library named first, whichever
 * header the caller used.  To call both from one program, open them with
 * dlopen (LoadLibrary on Windows) and look the function up in each.  This
 * header and <quintap/quintap.h> cannot be included together.
 *
 * Images, positions, arithmetic and threads from several callers: as in
 * <quintap/quintap.h>.
 */
#ifndef QUINTAP_QUINTAPTHREAD_H
#define QUINTAP_QUINTAPTHREAD_H

#ifdef QUINTAP_QUINTAP_H
#error "<quintap/quintapthread.h> and <quintap/quintap.h> declare cubic_conv_c differently: link and include one of the two, or dlopen both"
#endif

#include <stdint.h>

#ifndef QUINTAP_API
#define QUINTAP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Arguments 1-8 as libquintap's cubic_conv_c.  Thread t of nthreads
 * (nthreads <= 0 counts as 1) takes output rows t*chunk .. t*chunk+chunk-1,
 * chunk = ceil(ny_out / nthreads).
 *
 * Every output pixel is written (no range test), 0.0 where no tap lies
 * inside the input; wherever libquintap writes, the bits are libquintap's,
 * for any thread count.
 *
 * Returns 0; 1, with image_out untouched, when its scratch memory cannot be
 * allocated.  A thread that cannot be started or joined prints one line to
 * standard error ("Cannot make thread N", "Thread join failed") and ends the
 * process with exit status 1. */
QUINTAP_API int32_t cubic_conv_c(const double *image_in, int32_t nx_in, int32_t ny_in,
                                 double *image_out, int32_t nx_out, int32_t ny_out,
                                 const double *x_coords, const double *y_coords,
                                 int32_t nthreads);

/* The instruction-set path this library takes: 0 plain, 1 SSE2, 2 AVX2, 3 NEON. */
QUINTAP_API int32_t quintap_simd_target(void);

#ifdef __cplusplus
}
#endif

#endif /* QUINTAP_QUINTAPTHREAD_H */
