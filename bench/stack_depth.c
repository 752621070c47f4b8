// SPDX-License-Identifier: MIT
// Preloaded into the device tool (LD_PRELOAD; built for the tool's target,
// under qemu-arm with -E LD_PRELOAD=...): the deepest stack a run used. At
// load, before main, it fills PAINTED bytes below its own frame with a
// pattern; at exit it finds the lowest word that no longer holds it and
// writes the depth below the loader's frame, in bytes, to $STACK_DEPTH_OUT
// (or standard error): "stack_depth=N". The figure counts the C library's
// frames as well as the tool's and libsodium's, so it compares builds, not
// functions.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PAINTED (64 * 1024)
#define PATTERN 0x5AC3E1F7u

static uintptr_t top;

__attribute__((noinline)) static void paint(void) {
    volatile uint32_t here = 0;
    top = (uintptr_t)&here;
    volatile uint32_t* word = (volatile uint32_t*)((top - PAINTED) & ~(uintptr_t)3);
    // Below the frame of this function, which is live: stop short of it.
    while ((uintptr_t)word < top - 256) *word++ = PATTERN;
}

__attribute__((constructor)) static void start(void) { paint(); }

__attribute__((destructor)) static void finish(void) {
    const uint32_t* word = (const uint32_t*)((top - PAINTED) & ~(uintptr_t)3);
    while ((uintptr_t)word < top - 256 && *word == PATTERN) ++word;
    unsigned long depth = (unsigned long)(top - (uintptr_t)word);
    const char* path = getenv("STACK_DEPTH_OUT");
    FILE* out = path != NULL ? fopen(path, "w") : stderr;
    if (out == NULL) return;
    fprintf(out, "stack_depth=%lu%s\n", depth,
            depth >= PAINTED - 64 ? " (all painted bytes used)" : "");
    if (out != stderr) fclose(out);
}
