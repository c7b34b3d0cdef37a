/* Both libraries of a pair in one program: libquintap and libquintapthread
 * export cubic_conv_c with different arguments, so a program cannot link
 * both (every call would bind to the one named first).  Opened with dlopen
 * and RTLD_LOCAL, each keeps its names to its own handle.
 *
 * Runs the resampling of cubic_conv.c through both and prints both outputs;
 * wherever libquintap writes, the two agree bit for bit.  The libraries are
 * found as the dynamic loader finds them (LD_LIBRARY_PATH, the system
 * folders), or in the folder given as the one argument.
 *
 *   cc dlopen_pair.c -ldl -o dlopen_pair && ./dlopen_pair P/lib */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef void (*single_fn)(const double *, int32_t, int32_t, double *, int32_t, int32_t,
                          const double *, const double *);
typedef int32_t (*threaded_fn)(const double *, int32_t, int32_t, double *, int32_t, int32_t,
                               const double *, const double *, int32_t);

enum { NX_IN = 32, NY_IN = 32, NX_OUT = 24, NY_OUT = 20 };

static void *open_library(const char *folder, const char *file)
{
    char path[4096];
    if (folder != NULL) {
        snprintf(path, sizeof path, "%s/%s", folder, file);
    } else {
        snprintf(path, sizeof path, "%s", file);
    }
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    }
    return handle;
}

int main(int argc, char **argv)
{
    const char *folder = argc > 1 ? argv[1] : NULL;
    void *single = open_library(folder, "libquintap.so");
    void *threaded = open_library(folder, "libquintapthread.so");
    if (single == NULL || threaded == NULL) {
        return 1;
    }
    single_fn cubic_conv;
    threaded_fn cubic_conv_threaded;
    /* POSIX dlsym returns void *; copying it into the function pointer is
     * the conversion ISO C leaves to POSIX. */
    void *f = dlsym(single, "cubic_conv_c");
    void *g = dlsym(threaded, "cubic_conv_c");
    if (f == NULL || g == NULL || f == g) {
        fprintf(stderr, "cubic_conv_c not found in each library\n");
        return 1;
    }
    memcpy(&cubic_conv, &f, sizeof f);
    memcpy(&cubic_conv_threaded, &g, sizeof g);

    static double image[NY_IN * NX_IN], x[NY_OUT * NX_OUT], y[NY_OUT * NX_OUT];
    static double out_single[NY_OUT * NX_OUT], out_threaded[NY_OUT * NX_OUT];
    for (int r = 0; r < NY_IN; ++r) {
        for (int c = 0; c < NX_IN; ++c) {
            image[r * NX_IN + c] = ((r * 7 + c * 13) % 17) / 16.0;
        }
    }
    for (int r = 0; r < NY_OUT; ++r) {
        for (int c = 0; c < NX_OUT; ++c) {
            x[r * NX_OUT + c] = 0.3 + 1.25 * c;
            y[r * NX_OUT + c] = 0.7 + 1.75 * r;
            out_single[r * NX_OUT + c] = -1.0;
        }
    }
    cubic_conv(image, NX_IN, NY_IN, out_single, NX_OUT, NY_OUT, x, y);
    if (cubic_conv_threaded(image, NX_IN, NY_IN, out_threaded, NX_OUT, NY_OUT, x, y, 4) != 0) {
        fprintf(stderr, "cubic_conv_c (threaded): out of memory\n");
        return 1;
    }

    printf("# libquintap then libquintapthread cubic_conv_c: %d x %d each\n", NY_OUT, NX_OUT);
    for (int i = 0; i < NY_OUT * NX_OUT; ++i) {
        printf("%.17g\n", out_single[i]);
    }
    for (int i = 0; i < NY_OUT * NX_OUT; ++i) {
        printf("%.17g\n", out_threaded[i]);
    }
    dlclose(threaded);
    dlclose(single);
    return 0;
}
