/* libquintapthread: the resampling of cubic_conv.c over 4 threads.  Every
 * output pixel is written (0.0 where no tap lies inside the input); where
 * libquintap writes, the bits are libquintap's.
 *
 * Build against an installed quintap:
 *   cc cubic_conv_threaded.c $(pkg-config --cflags --libs quintapthread) -o cubic_conv_threaded
 * or with CMake: find_package(quintap) and link quintap::quintapthread.
 * Link libquintapthread or libquintap, never both: they export the same name. */
#include <stdint.h>
#include <stdio.h>

#include <quintap/quintapthread.h>

enum { NX_IN = 32, NY_IN = 32, NX_OUT = 24, NY_OUT = 20 };

int main(void)
{
    static double image[NY_IN * NX_IN], out[NY_OUT * NX_OUT];
    static double x[NY_OUT * NX_OUT], y[NY_OUT * NX_OUT];
    for (int r = 0; r < NY_IN; ++r) {
        for (int c = 0; c < NX_IN; ++c) {
            image[r * NX_IN + c] = ((r * 7 + c * 13) % 17) / 16.0;
        }
    }
    for (int r = 0; r < NY_OUT; ++r) {
        for (int c = 0; c < NX_OUT; ++c) {
            x[r * NX_OUT + c] = 0.3 + 1.25 * c;
            y[r * NX_OUT + c] = 0.7 + 1.75 * r;
        }
    }
    if (cubic_conv_c(image, NX_IN, NY_IN, out, NX_OUT, NY_OUT, x, y, 4) != 0) {
        fprintf(stderr, "cubic_conv_c: out of memory\n");
        return 1;
    }

    printf("# libquintapthread cubic_conv_c, path %d: %d x %d\n", (int)quintap_simd_target(), NY_OUT, NX_OUT);
    for (int i = 0; i < NY_OUT * NX_OUT; ++i) {
        printf("%.17g\n", out[i]);
    }
    return 0;
}
