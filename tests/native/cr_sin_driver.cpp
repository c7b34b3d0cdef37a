// Test driver for src/zoom/sine.hpp (the sine is not exported by any library).
//
//   cr_sin_driver eval    reads native doubles from stdin; writes for each
//                         five 8-byte fields: cr_sin(x), the fast path's hi and
//                         lo, the slow path's result, and flags (bit 0: the
//                         fast path decided, bit 1: the slow path decided).
//   cr_sin_driver search N SEED
//                         prints (as hex bit patterns) the arguments among N
//                         seeded ones that the fast path cannot decide: the
//                         zoom's own arguments t*pi and t*pi/6 for random tap
//                         distances t, and uniform ones in [-6 pi, 6 pi].
//   cr_sin_driver agree N SEED
//                         evaluates N such arguments with both paths and
//                         prints the number whose fast-path result (where its
//                         test decides) differs from the slow path's, then up
//                         to ten of them as hex bit patterns.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zoom/sine.hpp"

static uint64_t next_random(uint64_t *s)
{
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static double uniform(uint64_t *s)
{
    return (double)(next_random(s) >> 11) * 0x1p-53;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "eval") == 0) {
        double x;
        while (fread(&x, sizeof x, 1, stdin) == 1) {
            double fast = 0.0;
            const bool fast_ok = quintap::cr_sin_fast(x, &fast);
            const quintap::cr_sin_detail::dd v = quintap::cr_sin_detail::abs_of(x) < 0x1p-27
                                                     ? quintap::cr_sin_detail::dd{x, 0.0}
                                                     : quintap::cr_sin_detail::sin_dd(x);
            bool slow_ok = true;
            const double slow = quintap::cr_sin_detail::abs_of(x) < 0x1p-27 ? x : quintap::cr_sin_slow(x, &slow_ok);
            const double rec[4] = {quintap::cr_sin(x), v.hi, v.lo, slow};
            const uint64_t flags = (fast_ok ? 1u : 0u) | (slow_ok ? 2u : 0u);
            fwrite(rec, sizeof rec, 1, stdout);
            fwrite(&flags, sizeof flags, 1, stdout);
        }
        return 0;
    }
    if (argc >= 4 && (strcmp(argv[1], "search") == 0 || strcmp(argv[1], "agree") == 0)) {
        const bool agree = strcmp(argv[1], "agree") == 0;
        long long disagree = 0;
        uint64_t shown[10];
        const long long n = atoll(argv[2]);
        uint64_t s = strtoull(argv[3], nullptr, 10);
        const double pi = 3.141592653589793;
        for (long long i = 0; i < n; ++i) {
            double x;
            const int kind = (int)(i % 3);
            if (kind == 2) {
                x = (uniform(&s) * 2.0 - 1.0) * 18.84955592153876;
            } else {
                // A tap distance (m - 6) + f with |f| <= 0.5, as the zoom forms it.
                const double f = uniform(&s) - 0.5;
                const double t = (double)((int)(next_random(&s) % 13) - 6) + f;
                if (!(t <= 6.0 && t >= -6.0) || t == 0.0) {
                    continue;
                }
                x = t * pi;
                if (kind == 1) {
                    x = x / 6.0;
                }
            }
            double r;
            const bool decided = quintap::cr_sin_fast(x, &r);
            uint64_t u;
            memcpy(&u, &x, sizeof u);
            if (agree) {
                if (decided && quintap::cr_sin_detail::abs_of(x) >= 0x1p-27) {
                    const double slow = quintap::cr_sin_slow(x, nullptr);
                    if (memcmp(&slow, &r, sizeof r) != 0) {
                        if (disagree < 10) {
                            shown[disagree] = u;
                        }
                        ++disagree;
                    }
                }
            } else if (!decided) {
                printf("0x%016llx\n", (unsigned long long)u);
            }
        }
        if (agree) {
            printf("%lld\n", disagree);
            for (long long k = 0; k < disagree && k < 10; ++k) {
                printf("0x%016llx\n", (unsigned long long)shown[k]);
            }
        }
        return 0;
    }
    fprintf(stderr, "usage: cr_sin_driver eval | search N SEED | agree N SEED\n");
    return 2;
}
