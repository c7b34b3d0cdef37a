/* liblancmagthread: the zoom of lanczos_zoom.c over 3 threads, with
 * liblancmag's bits.
 *
 * Build against an installed quintap:
 *   cc lanczos_zoom_threaded.c $(pkg-config --cflags --libs lancmagthread) -o lanczos_zoom_threaded
 * or with CMake: find_package(quintap) and link quintap::lancmagthread.
 * Link liblancmagthread or liblancmag, never both: they export the same name. */
#include <stdint.h>
#include <stdio.h>

#include <quintap/lancmagthread.h>

enum { N_IN = 40, N_OUT = 48 };

int main(void)
{
    static double image[N_IN * N_IN], out[N_OUT * N_OUT]; /* out starts at 0 */
    for (int r = 0; r < N_IN; ++r) {
        for (int c = 0; c < N_IN; ++c) {
            image[r * N_IN + c] = ((r * 7 + c * 13) % 17) / 16.0;
        }
    }
    if (ovra_lancmag_c(image, N_IN, out, N_OUT, 1.7, 3) != 0) {
        fprintf(stderr, "ovra_lancmag_c: out of memory\n");
        return 1;
    }

    printf("# liblancmagthread ovra_lancmag_c, path %d: %d x %d\n", (int)quintap_simd_target(), N_OUT, N_OUT);
    for (int i = 0; i < N_OUT * N_OUT; ++i) {
        printf("%.17g\n", out[i]);
    }
    return 0;
}
