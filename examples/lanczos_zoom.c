/* liblancmag: zoom a 40 x 40 image by 1.7 about its centre into 48 x 48 with
 * the 13 x 13-tap Lanczos kernel, on the calling thread, and print it.
 * Pixels whose window leaves the input keep the caller's value (0 here).
 *
 * Build against an installed quintap:
 *   cc lanczos_zoom.c $(pkg-config --cflags --libs lancmag) -o lanczos_zoom
 * or with CMake: find_package(quintap) and link quintap::lancmag. */
#include <stdint.h>
#include <stdio.h>

#include <quintap/lancmag.h>

enum { N_IN = 40, N_OUT = 48 };

int main(void)
{
    static double image[N_IN * N_IN], out[N_OUT * N_OUT]; /* out starts at 0 */
    for (int r = 0; r < N_IN; ++r) {
        for (int c = 0; c < N_IN; ++c) {
            image[r * N_IN + c] = ((r * 7 + c * 13) % 17) / 16.0;
        }
    }
    if (ovra_lancmag_c(image, N_IN, out, N_OUT, 1.7) != 0) {
        fprintf(stderr, "ovra_lancmag_c: out of memory\n");
        return 1;
    }

    printf("# liblancmag ovra_lancmag_c, path %d: %d x %d\n", (int)quintap_simd_target(), N_OUT, N_OUT);
    for (int i = 0; i < N_OUT * N_OUT; ++i) {
        printf("%.17g\n", out[i]);
    }
    return 0;
}
