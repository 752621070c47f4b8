// SPDX-License-Identifier: MIT
// Preloaded into sorvane-pack (LD_PRELOAD) to stand for a file system that
// cannot make unnamed files: every open() with O_TMPFILE fails with
// EOPNOTSUPP, as it does on such a file system, so that create's named
// fallback is what runs. Every other open() passes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

static int refused(int flags) {
    if ((flags & O_TMPFILE) != O_TMPFILE) return 0;
    errno = EOPNOTSUPP;
    return 1;
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

#define OPEN_SHIM(name)                                             \
    int name(const char* path, int flags, ...) {                    \
        va_list args;                                               \
        va_start(args, flags);                                      \
        const mode_t mode = mode_of(flags, args);                   \
        va_end(args);                                               \
        if (refused(flags)) return -1;                              \
        static open_fn next;                                        \
        if (next == NULL) *(void**)&next = dlsym(RTLD_NEXT, #name); \
        return next(path, flags, mode);                             \
    }
#define OPENAT_SHIM(name)                                           \
    int name(int dir, const char* path, int flags, ...) {           \
        va_list args;                                               \
        va_start(args, flags);                                      \
        const mode_t mode = mode_of(flags, args);                   \
        va_end(args);                                               \
        if (refused(flags)) return -1;                              \
        static openat_fn next;                                      \
        if (next == NULL) *(void**)&next = dlsym(RTLD_NEXT, #name); \
        return next(dir, path, flags, mode);                        \
    }

OPEN_SHIM(open)
OPEN_SHIM(open64)
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)
