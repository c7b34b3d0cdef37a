/* liblancmagthread: liblancmag's Lanczos zoom, its output rows shared out
 * over POSIX threads started and joined in each call.
 *
 * Link with -llancmagthread (pkg-config lancmagthread, CMake
 * quintap::lancmagthread).
 *
 * liblancmagthread and liblancmag export the same name, ovra_lancmag_c, with
 * different arguments.  Link one of the two into a program: with both, the
 * dynamic linker binds every call to the library named first, whichever
 * header the caller used.  To call both from one program, open them with
 * dlopen (LoadLibrary on Windows) and look the function up in each.  This
 * header and <quintap/lancmag.h> cannot be included together.
 *
 * Images, positions, arithmetic and threads from several callers: as in
 * <quintap/quintap.h>.
 */
#ifndef QUINTAP_LANCMAGTHREAD_H
#define QUINTAP_LANCMAGTHREAD_H

#ifdef QUINTAP_LANCMAG_H
#error "<quintap/lancmagthread.h> and <quintap/lancmag.h> declare ovra_lancmag_c differently: link and include one of the two, or dlopen both"
#endif

#include <stdint.h>

#ifndef QUINTAP_API
#define QUINTAP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Arguments 1-5 as liblancmag's ovra_lancmag_c, and the same written pixels
 * and bits for every input and every nthreads.  The calling thread and up
 * to nthreads - 1 threads it starts (nthreads <= 0 counts as 1; never more
 * threads than rows to write) claim small blocks of rows.  A thread that
 * cannot be started is not an error: the others compute its share.
 *
 * Returns 0, also for n_out <= 0; 1, with image_out untouched, when the
 * weight tables or the calling thread's buffer cannot be allocated. */
QUINTAP_API int32_t ovra_lancmag_c(const double *image_in, int32_t n_in,
                                   double *image_out, int32_t n_out, double mag,
                                   int32_t nthreads);

/* The instruction-set path this library takes: 0 plain, 1 SSE2, 2 AVX2, 3 NEON. */
QUINTAP_API int32_t quintap_simd_target(void);

#ifdef __cplusplus
}
#endif

#endif /* QUINTAP_LANCMAGTHREAD_H */
