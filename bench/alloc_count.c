// SPDX-License-Identifier: MIT
// alloc_count: counts the heap allocations of one process, for memory.sh.
//
//   ALLOC_COUNT_OUT=report.txt LD_PRELOAD=./liballoc_count.so ./sorvane pkg
//
// malloc, calloc, realloc, memalign, posix_memalign and aligned_alloc are
// counted and passed on to the C library's own allocator (__libc_malloc and
// friends, so no dlsym is needed before the first allocation). At exit the
// process writes to ALLOC_COUNT_OUT (or standard error) one line of totals
// and its peak resident set size, then one line per place that allocated:
// the object and the nearest exported symbol of the caller. A caller outside
// the C library and the dynamic loader counts as "own": code of the program
// itself, or a library linked into it.
//
// Children do not inherit the counter: LD_PRELOAD is dropped from the
// environment once loaded, so the shell of system() and what it runs are
// not counted.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* block);

#define EXPORT __attribute__((visibility("default")))

enum { KIND_MALLOC, KIND_CALLOC, KIND_REALLOC, KIND_ALIGNED, KINDS };

static unsigned long calls[KINDS];
static unsigned long frees;
static unsigned long long bytes;

// Distinct callers, in the order they first allocated.
#define MAX_SITES 64
static struct {
    void* caller;
    unsigned long calls;
    unsigned long long bytes;
} sites[MAX_SITES];
static unsigned site_count;
static unsigned long unrecorded;  // calls from callers beyond MAX_SITES

static int counting = 1;
static pid_t owner;

static void note(int kind, size_t size, void* caller) {
    if (!counting) return;
    calls[kind]++;
    bytes += size;
    for (unsigned i = 0; i < site_count; i++) {
        if (sites[i].caller == caller) {
            sites[i].calls++;
            sites[i].bytes += size;
            return;
        }
    }
    if (site_count == MAX_SITES) {
        unrecorded++;
        return;
    }
    sites[site_count].caller = caller;
    sites[site_count].calls = 1;
    sites[site_count].bytes = size;
    site_count++;
}

EXPORT void* malloc(size_t size) {
    note(KIND_MALLOC, size, __builtin_return_address(0));
    return __libc_malloc(size);
}

EXPORT void* calloc(size_t count, size_t size) {
    note(KIND_CALLOC, count * size, __builtin_return_address(0));
    return __libc_calloc(count, size);
}

EXPORT void* realloc(void* old, size_t size) {
    note(KIND_REALLOC, size, __builtin_return_address(0));
    return __libc_realloc(old, size);
}

EXPORT void free(void* block) {
    if (block != NULL && counting) frees++;
    __libc_free(block);
}

EXPORT void* memalign(size_t alignment, size_t size) {
    note(KIND_ALIGNED, size, __builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    note(KIND_ALIGNED, size, __builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
    note(KIND_ALIGNED, size, __builtin_return_address(0));
    void* block = __libc_memalign(alignment, size);
    if (block == NULL) return ENOMEM;
    *out = block;
    return 0;
}

__attribute__((constructor)) static void start(void) {
    owner = getpid();
    unsetenv("LD_PRELOAD");
}

// "VmHWM:     1234 kB" -> 1234; 0 when /proc/self/status has no such line.
static unsigned long status_kib(const char* status, const char* key) {
    const char* line = strstr(status, key);
    return line != NULL ? strtoul(line + strlen(key), NULL, 10) : 0;
}

static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

static int in_c_library(const char* object) {
    return strncmp(object, "libc.so", 7) == 0 || strncmp(object, "ld-linux", 8) == 0;
}

static void put(int fd, const char* text) {
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t done = write(fd, text, n);
        if (done <= 0) return;
        text += done;
        n -= (size_t)done;
    }
}

__attribute__((destructor)) static void report(void) {
    if (getpid() != owner) return;
    counting = 0;

    char status[4096] = "";
    int in = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        ssize_t n = read(in, status, sizeof status - 1);
        status[n > 0 ? n : 0] = '\0';
        close(in);
    }

    unsigned long own = 0;
    const char* objects[MAX_SITES];
    char symbols[MAX_SITES][64];
    for (unsigned i = 0; i < site_count; i++) {
        Dl_info info;
        objects[i] = "?";
        strcpy(symbols[i], "?");
        if (dladdr(sites[i].caller, &info) != 0) {
            if (info.dli_fname != NULL && info.dli_fname[0] != '\0') {
                objects[i] = base_name(info.dli_fname);
            }
            // A caller that is no exported function shows as its offset in
            // the object, which stays the same from run to run.
            if (info.dli_sname != NULL) {
                snprintf(symbols[i], sizeof symbols[i], "%s", info.dli_sname);
            } else {
                snprintf(symbols[i], sizeof symbols[i], "+0x%lx",
                         (unsigned long)((char*)sites[i].caller - (char*)info.dli_fbase));
            }
        }
        if (!in_c_library(objects[i])) own += sites[i].calls;
    }
    own += unrecorded;

    const char* path = getenv("ALLOC_COUNT_OUT");
    int out = path != NULL ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : 2;
    if (out < 0) return;
    char line[512];
    snprintf(line, sizeof line,
             "allocations=%lu own=%lu bytes=%llu frees=%lu malloc=%lu calloc=%lu realloc=%lu "
             "aligned=%lu peak_rss_kib=%lu\n",
             calls[KIND_MALLOC] + calls[KIND_CALLOC] + calls[KIND_REALLOC] + calls[KIND_ALIGNED],
             own, bytes, frees, calls[KIND_MALLOC], calls[KIND_CALLOC], calls[KIND_REALLOC],
             calls[KIND_ALIGNED], status_kib(status, "VmHWM:"));
    put(out, line);
    for (unsigned i = 0; i < site_count; i++) {
        snprintf(line, sizeof line, "site %s %s: %lu calls, %llu bytes%s\n", objects[i], symbols[i],
                 sites[i].calls, sites[i].bytes, in_c_library(objects[i]) ? "" : " (own)");
        put(out, line);
    }
    if (unrecorded > 0) {
        snprintf(line, sizeof line, "site ? ?: %lu calls from further callers (own)\n", unrecorded);
        put(out, line);
    }
    if (path != NULL) close(out);
}
