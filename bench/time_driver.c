/* Times every kernel on one thread, from C, for builds of any platform.
 *
 *   time_driver LIBDIR
 *
 * Loads the five libraries from LIBDIR (tests/native/kernel_libs.h: dlopen,
 * or LoadLibraryEx when cross-built for Windows) and makes the
 * inputs from integers and exact fractions only (the same on every
 * platform).  Then it reads case numbers from standard input, one a line,
 * calls that case's kernel once and answers with one line: the case's name,
 * its output pixels, the call's time in seconds and a hash of the output's
 * bits, so that two builds can be seen to compute the same.  "list" answers
 * with the number of cases.  bench/bench_windows.py keeps one driver per
 * build running and asks them in turn, one call at a time.
 */
#define _POSIX_C_SOURCE 199309L /* clock_gettime under -std=c11 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if !defined(_WIN32)
#include <time.h>
#endif

#include "kernel_libs.h"

enum { N = 2048 };

static double now(void)
{
#if defined(_WIN32)
    LARGE_INTEGER t, f;
    QueryPerformanceCounter(&t);
    QueryPerformanceFrequency(&f);
    return (double)t.QuadPart / (double)f.QuadPart;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
#endif
}

/* A hash of the 64-bit words (FNV-1a's step on whole words): cheap next to
 * the call, and any changed bit changes it. */
static uint64_t hash_bits(const double *a, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        uint64_t u;
        memcpy(&u, &a[i], sizeof u);
        h = (h ^ u) * 1099511628211ull;
    }
    return h;
}

static uint64_t rng = 1;

/* Values on a grid of 2^-16 in [-4, 4): exact everywhere. */
static double grid(void)
{
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(int64_t)((rng >> 33) % 524288u) / 65536.0 - 4.0;
}

struct job {
    const char *name;
    int kind;    /* 0 libquintap, 1 libquintapthread, 2 libquintapwarp, 3 liblancmag, 4 liblancmagthread */
    int layout;  /* cubic: 0 scale-and-shift, 1 shear, 2 rotation; zoom: the input side */
    double mag;
    int n_out;
};

static const struct job kJobs[] = {
    {"libquintap scale-shift", 0, 0, 0.0, N},
    {"libquintap shear", 0, 1, 0.0, N},
    {"libquintapthread scale-shift", 1, 0, 0.0, N},
    {"libquintapthread shear", 1, 1, 0.0, N},
    {"libquintapwarp rotation", 2, 2, 0.0, N},
    {"liblancmag x2", 3, 1024, 2.0, N},
    {"liblancmag x3.7", 3, 554, 3.7, N},
    {"liblancmag x0.5", 3, 1024, 0.5, 512},
    {"liblancmagthread x2", 4, 1024, 2.0, N},
};

/* n doubles starting on a 64-byte line.  The C libraries' own malloc puts
 * a large block at different offsets from a line (glibc 16 bytes, the UCRT
 * under Wine 64), which alone moves the speed of the vector loads; the same
 * offset on every platform leaves only the libraries' code to compare.
 * Never freed: the driver runs until its input ends. */
static double *alloc_lines(size_t n)
{
    char *p = (char *)malloc(n * sizeof(double) + 64);
    if (p == NULL) {
        fprintf(stderr, "time_driver: out of memory\n");
        exit(1);
    }
    return (double *)(p + (64 - (uintptr_t)p % 64) % 64);
}

static double *g_image, *g_x, *g_y, *g_out;
static int g_layout = -1;

/* The positions of bench/compare_builds.py; the rotation's cosine and sine
 * are 0.8 and 0.6, exact in binary. */
static void make_positions(int layout)
{
    const double h = (N - 1) / 2.0;
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) {
            const size_t i = (size_t)r * N + (size_t)c;
            if (layout == 0) {
                g_x[i] = 0.93 * c + 0.03 * N;
                g_y[i] = 0.91 * r + 0.04 * N;
            } else if (layout == 1) {
                g_x[i] = 0.98 * c + 0.5;
                g_y[i] = 0.97 * r + 0.03 * (c - N / 2.0) + 0.3;
            } else {
                g_x[i] = 0.8 * (c - h) - 0.6 * (r - h) + h;
                g_y[i] = 0.6 * (c - h) + 0.8 * (r - h) + h;
            }
        }
    }
    g_layout = layout;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: time_driver LIBDIR < case numbers\n");
        return 2;
    }
    const char *me = "time_driver";
    cubic_fn cubic = (cubic_fn)symbol(me, open_library(me, argv[1], "quintap"), "cubic_conv_c");
    cubic_thread_fn cubic_thread =
        (cubic_thread_fn)symbol(me, open_library(me, argv[1], "quintapthread"), "cubic_conv_c");
    cubic_thread_fn warp = (cubic_thread_fn)symbol(me, open_library(me, argv[1], "quintapwarp"), "cubic_warp_c");
    zoom_fn zoom = (zoom_fn)symbol(me, open_library(me, argv[1], "lancmag"), "ovra_lancmag_c");
    zoom_thread_fn zoom_thread =
        (zoom_thread_fn)symbol(me, open_library(me, argv[1], "lancmagthread"), "ovra_lancmag_c");

    const size_t pixels = (size_t)N * N;
    g_image = alloc_lines(pixels);
    g_x = alloc_lines(pixels);
    g_y = alloc_lines(pixels);
    g_out = alloc_lines(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        g_image[i] = grid();
    }
    const int n_jobs = (int)(sizeof kJobs / sizeof kJobs[0]);
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
        if (strncmp(line, "list", 4) == 0) {
            printf("%d\n", n_jobs);
            fflush(stdout);
            continue;
        }
        const int j = atoi(line);
        if (j < 0 || j >= n_jobs) {
            fprintf(stderr, "time_driver: no case %d\n", j);
            return 2;
        }
        const struct job *job = &kJobs[j];
        if (job->kind <= 2 && job->layout != g_layout) {
            make_positions(job->layout);
        }
        const size_t n_out = (size_t)job->n_out * (size_t)job->n_out;
        const double t0 = now();
        switch (job->kind) {
        case 0: cubic(g_image, N, N, g_out, N, N, g_x, g_y); break;
        case 1: cubic_thread(g_image, N, N, g_out, N, N, g_x, g_y, 1); break;
        case 2: warp(g_image, N, N, g_out, N, N, g_x, g_y, 1); break;
        case 3: zoom(g_image, job->layout, g_out, job->n_out, job->mag); break;
        default: zoom_thread(g_image, job->layout, g_out, job->n_out, job->mag, 1); break;
        }
        const double t = now() - t0;
        printf("%s\t%zu\t%.9f\t%016llx\n", job->name, n_out, t, (unsigned long long)hash_bits(g_out, n_out));
        fflush(stdout);
    }
    return 0;
}
