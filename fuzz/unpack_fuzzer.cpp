// SPDX-License-Identifier: MIT
// libFuzzer target: each input is one whole package, read by unpack_package
// from an in-memory pkg_stream the way the tool reads a package file.
//
// The tool writes into /mnt/ramdisk and reads /etc/firmware-version, so the
// target runs only inside the device sandbox (sandbox/sandbox.sh) and
// refuses to start anywhere else. There it puts a small tmpfs on
// /mnt/ramdisk (a full RAM-disk is part of what is fuzzed: refused writes and
// closes), installs a firmware version that the seed packages carry, and
// empties the RAM-disk after every input so each input starts alike.
//
// Besides what the sanitizers catch, an input counts as a crash when the
// result is neither 0 nor 1, or when anything but regular files appears in
// the RAM-disk, or anything at all next to it in /mnt: the tool creates no
// directories and writes nowhere else.
//
// The factory-mode probe's result follows the input's length (odd: factory
// mode), so both outcomes of the version gate's last step are reached. The
// tool's own lines go to /dev/null unless SORVANE_FUZZ_STDOUT is set (handy
// when running one reproducer).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/harness.h"
#include "package/sections.h"
#include "sandbox/sandbox.h"
#include "version/firmware_version.h"

const char* const fuzz::TARGET = "unpack_fuzzer";

namespace {

// Twelve pages (tmpfs counts whole pages): room for every seed's files, one
// file per page, but the seeds that fill it on purpose overflow it, and so do
// inputs that write more or larger files.
constexpr std::size_t RAMDISK_BYTES = 12 * 4096;
constexpr const char* INSTALLED_VERSION = "A-B-05\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_sandbox([] {
        sandbox::reset();
        sandbox::limit_ramdisk(RAMDISK_BYTES);
        sandbox::set_installed_version(INSTALLED_VERSION);
    });
    if (std::getenv("SORVANE_FUZZ_STDOUT") == nullptr &&
        std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::fprintf(stderr, "%s: cannot send stdout to /dev/null\n", fuzz::TARGET);
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* in = fuzz::open_input(data, size);

    sorvane::pkg_stream = in;
    sorvane::factory_status = size % 2 == 1 ? 0 : 1;
    const sorvane::ExtractResult result = sorvane::unpack_package();
    sorvane::pkg_stream = nullptr;
    std::fclose(in);
    std::fflush(stdout);
    if (result != sorvane::EXTRACT_OK && result != sorvane::EXTRACT_FAIL) {
        fuzz::die("unpack_package returned " + std::to_string(result));
    }

    fuzz::empty_ramdisk(false);
    fuzz::check_mnt();
    return 0;
}
