// The sums of the rows at one y on their own: two output rows whose 4 x 4
// windows lie one input row apart, shifted groups only (the kernel that
// takes most of libquintap's time on a scale-and-shift), on made-up column
// weights and plans (x = 0.93 c), in cycles per output pixel.  What each
// memory stream of the real call adds shows beside the sums with their data
// in cache:
//
//   0  every call on the same input and output rows (all in cache)
//   1  each call writes two new output rows
//   2  each call's windows start 1.82 input rows further down
//   4  each call asks for the next rows' positions, as the library does
//   8  each call asks for the input row below its windows
//
// (the sum of any of these; 15 is the library's pattern).  Build and run
// from the repository root (AVX2 machine):
//
//   g++ -std=c++17 -O3 -ffp-contract=off -Isrc -o /tmp/rows4_kernel bench/rows4_kernel.cpp
//   for m in 0 1 2 4 8 15; do /tmp/rows4_kernel $m; done
//
// Cycles are the time stamp counter's ticks times the core's clock over the
// counter's, which a chain of dependent additions (3 cycles each) measures
// first.  Take the best of several runs on a quiet machine.
#include <stdio.h>
#include <stdlib.h>
#include <x86intrin.h>

#include "cubic/avx2.hpp"

using namespace quintap;

// Core cycles per time stamp counter tick.
static double core_per_tick()
{
    double a = 1.0;
    const double b = 1e-16;
    const long n = 100000000;
    const unsigned long long t0 = __rdtsc();
    for (long i = 0; i < n; ++i) {
        a += b;
        __asm__("" : "+x"(a));
    }
    const double ticks = (double)(__rdtsc() - t0);
    return a > 0.0 ? 3.0 * (double)n / ticks : 0.0;
}

int main(int argc, char **argv)
{
    const int mode = argc > 1 ? atoi(argv[1]) : 0;
    const int64_t nx = 2048, rows = 4096;
    double *image = (double *)aligned_alloc(64, sizeof(double) * nx * rows);
    double *out = (double *)aligned_alloc(64, sizeof(double) * nx * rows);
    double *positions = (double *)aligned_alloc(64, sizeof(double) * nx * rows);
    for (int64_t i = 0; i < nx * rows; ++i) {
        image[i] = (double)(i % 97) * 0.01 - 0.3;
        out[i] = 0.0;
        positions[i] = 0.0;
    }
    static four_tap_storage fs;
    for (int64_t i = 0; i < kColumnBlock / 8 * kGroupDoubles4; ++i) {
        fs.weights[i] = 0.001 * (double)(i % 13) + 0.1;
    }
    const int32_t count = (int32_t)(kColumnBlock / 4);
    for (int32_t g = 0; g < count; ++g) {
        fs.order[g] = g;
        fs.plans[g].lo = (int64_t)(g * 4 * 0.93) + 64;
        fs.plans[g].kind = kColsShift;
        for (int l = 0; l < 8; ++l) {
            fs.plans[g].idx[l] = l;
        }
    }
    alignas(32) double wya[60], wyb[60];
    for (int i = 0; i < 60; ++i) {
        wya[i] = 0.01 * i;
        wyb[i] = 0.02 * i;
    }
    const double scale = core_per_tick();
    const int reps = 20000;
    double best = 1e300;
    for (int t = 0; t < 5; ++t) {
        const unsigned long long t0 = __rdtsc();
        for (int r = 0; r < reps; ++r) {
            const int64_t ro = (mode & 1) ? (r % 2000) * 2 : 0;
            const int64_t ri = (mode & 2) ? (int64_t)((r % 2000) * 1.82) : 0;
            const double *next = (mode & 4) ? positions + (ro + 2) * nx : nullptr;
            const double *below = (mode & 8) ? image + (ri + 7) * nx : nullptr;
            uniform_groups4_pair_avx2<kReadShift, true>(image + (2 + ri) * nx, nx, fs.weights, fs.plans, fs.order,
                                                        count, nx, wya, wyb, out + ro * nx, out + (ro + 1) * nx,
                                                        next, next, nx, below);
        }
        const double ticks = (double)(__rdtsc() - t0);
        best = ticks < best ? ticks : best;
    }
    printf("mode %2d: %.2f cycles per pixel (%.3f core cycles a tick)\n", mode,
           best * scale / reps / (2.0 * 4 * count), scale);
    return out[3] > 1e300;
}
