// SPDX-License-Identifier: MIT
// Preloaded into the tool (LD_PRELOAD) to make its read() and write() calls
// meet what a device can hand them but a test machine rarely does. The tool
// calls read() and write() itself only for payload blocks; the C library's
// streams reach the kernel by their own internal calls, which this does not
// see, so record fields, the version file and the messages pass untouched.
//
// SORVANE_FAULTS holds any of these words (separated by spaces):
//   interrupt            every other call fails with EINTR before moving a byte
//   short                a call moves at most a third of what it asks, plus one
//   read-error-after=N   once N bytes have been read, every read fails with EIO
//
// A caller that keeps calling after a failure or at the end of its input
// (the same call with nothing to show 100 times in a row) would spin for
// ever; the shim aborts it instead, so that the test sees a crash, not a hang.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int configured;
static int interrupt;
static int short_transfers;
static long long read_error_after = -1;

static long long bytes_read;
static unsigned calls;
static unsigned futile_reads;

// Read once, as the tool starts; the variables are then taken out of the
// environment, so that the factory-mode probe's shell, which the tool
// starts, runs without the shim.
__attribute__((constructor)) static void configure(void) {
    if (configured) return;
    configured = 1;
    const char* faults = getenv("SORVANE_FAULTS");
    if (faults != NULL) {
        interrupt = strstr(faults, "interrupt") != NULL;
        short_transfers = strstr(faults, "short") != NULL;
        const char* error = strstr(faults, "read-error-after=");
        if (error != NULL) read_error_after = atoll(error + strlen("read-error-after="));
    }
    unsetenv("SORVANE_FAULTS");
    unsetenv("LD_PRELOAD");
}

static void futile(unsigned* count, const char* what) {
    if (++*count < 100) return;
    static const char message[] = "faulty_io: the same call failed 100 times in a row: ";
    (void)syscall(SYS_write, 2, message, sizeof message - 1);
    (void)syscall(SYS_write, 2, what, strlen(what));
    (void)syscall(SYS_write, 2, "\n", 1);
    abort();
}

static size_t shortened(size_t n) { return short_transfers && n > 1 ? 1 + n / 3 : n; }

ssize_t read(int fd, void* buffer, size_t n) {
    configure();
    if (interrupt && calls++ % 2 == 0) {
        futile(&futile_reads, "read interrupted");
        errno = EINTR;
        return -1;
    }
    if (read_error_after >= 0 && bytes_read >= read_error_after) {
        futile(&futile_reads, "read error");
        errno = EIO;
        return -1;
    }
    size_t want = shortened(n);
    if (read_error_after >= 0 && (long long)want > read_error_after - bytes_read) {
        want = (size_t)(read_error_after - bytes_read);
    }
    ssize_t got = syscall(SYS_read, fd, buffer, want);
    if (got > 0) {
        bytes_read += got;
        futile_reads = 0;
    } else if (n != 0) {
        futile(&futile_reads, "read at the end of the input");
    }
    return got;
}

ssize_t write(int fd, const void* data, size_t n) {
    configure();
    // Messages to standard error (the shim's own, a sanitizer's) pass as they are.
    if (fd == 2) return syscall(SYS_write, fd, data, n);
    if (interrupt && calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return syscall(SYS_write, fd, data, shortened(n));
}
