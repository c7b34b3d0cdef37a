/* dlopen, dlsym and dlerror over LoadLibrary and GetProcAddress, for the
 * test and bench drivers cross-built for Windows (zig cc -target
 * x86_64-windows-gnu) and run under Wine.  Included instead of <dlfcn.h>
 * on _WIN32 only; the drivers' own code stays that of the POSIX build.
 *
 * The drivers write raw little-endian bytes to standard output, which the
 * C runtime of Windows opens in text mode (every 0x0A byte would become
 * 0x0D 0x0A): a constructor puts it in binary mode before main runs.
 */
#ifndef QUINTAP_WIN_DLFCN_H
#define QUINTAP_WIN_DLFCN_H

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#define RTLD_NOW 0
#define RTLD_LOCAL 0

static char win_dlfcn_error[512];

__attribute__((constructor)) static void win_dlfcn_binary_stdout(void)
{
    _setmode(_fileno(stdout), _O_BINARY);
}

static const char *dlerror(void)
{
    return win_dlfcn_error;
}

/* A path with forward slashes (the drivers join LIBDIR and the file name with
 * '/') is given to the loader with backslashes, the only separator its
 * documentation promises to accept. */
static void *dlopen(const char *path, int flags)
{
    char native[4096];
    size_t n = 0;
    (void)flags;
    for (; path[n] != '\0' && n + 1 < sizeof native; ++n) {
        native[n] = path[n] == '/' ? '\\' : path[n];
    }
    native[n] = '\0';
    HMODULE h = LoadLibraryExA(native, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (h == NULL) {
        snprintf(win_dlfcn_error, sizeof win_dlfcn_error, "LoadLibraryEx(%s) failed: error %lu", native,
                 (unsigned long)GetLastError());
    }
    return (void *)h;
}

static void *dlsym(void *handle, const char *name)
{
    FARPROC p = GetProcAddress((HMODULE)handle, name);
    void *out;
    memcpy(&out, &p, sizeof out);
    return out;
}

#endif /* QUINTAP_WIN_DLFCN_H */
