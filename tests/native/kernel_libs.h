/* The five libraries' C signatures and their loading, for the small C
 * drivers of the tests and benchmarks (tests/native/probe_driver.c,
 * bench/time_driver.c), on Linux and cross-built for Windows.
 *
 * open_library(program, dir, name) loads libNAME.so from dir, symbol(program,
 * handle, name) finds one of its functions; either ends the process with
 * status 2 and a message naming the program when it cannot.
 */
#ifndef QUINTAP_KERNEL_LIBS_H
#define QUINTAP_KERNEL_LIBS_H

#if defined(_WIN32)
#include "win_dlfcn.h"
#else
#include <dlfcn.h>
#endif
#include <stdio.h>
#include <stdlib.h>

typedef void (*cubic_fn)(const double *, int, int, double *, int, int, const double *, const double *);
typedef int (*cubic_thread_fn)(const double *, int, int, double *, int, int, const double *, const double *,
                               int);
typedef int (*zoom_fn)(const double *, int, double *, int, double);
typedef int (*zoom_thread_fn)(const double *, int, double *, int, double, int);
typedef double (*round_fn)(double);
typedef int (*target_fn)(void);

static void *open_library(const char *program, const char *dir, const char *name)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/lib%s.so", dir, name);
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        fprintf(stderr, "%s: %s\n", program, dlerror());
        exit(2);
    }
    return h;
}

static void *symbol(const char *program, void *handle, const char *name)
{
    void *p = dlsym(handle, name);
    if (p == NULL) {
        fprintf(stderr, "%s: no %s\n", program, name);
        exit(2);
    }
    return p;
}

#endif /* QUINTAP_KERNEL_LIBS_H */
