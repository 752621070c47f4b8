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
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "package/sections.h"
#include "sandbox/sandbox.h"
#include "version/firmware_version.h"

namespace {

// Twelve pages (tmpfs counts whole pages): room for every seed's files, one
// file per page, but the seeds that fill it on purpose overflow it, and so do
// inputs that write more or larger files.
constexpr std::size_t RAMDISK_BYTES = 12 * 4096;
constexpr const char* INSTALLED_VERSION = "A-B-05\n";

// The sandbox's own entries in /mnt.
constexpr const char* MNT_ENTRIES[] = {"ramdisk", ".sorvane-sandbox"};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "unpack_fuzzer: %s\n", why.c_str());
    std::abort();
}

bool is_dot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Removes the files the tool left in the RAM-disk.
void empty_ramdisk() {
    DIR* dir = opendir(sandbox::kRamdisk);
    if (dir == nullptr) die(std::string("cannot open /mnt/ramdisk: ") + std::strerror(errno));
    const int fd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (is_dot(entry->d_name)) continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            die(std::string("the tool left a non-file in the RAM-disk: ") + entry->d_name);
        }
        if (unlinkat(fd, entry->d_name, 0) != 0) {
            die(std::string("cannot remove ") + entry->d_name + ": " + std::strerror(errno));
        }
    }
    closedir(dir);
}

// /mnt holds nothing but the RAM-disk and the sandbox's state dir.
void check_mnt() {
    DIR* dir = opendir("/mnt");
    if (dir == nullptr) die(std::string("cannot open /mnt: ") + std::strerror(errno));
    while (const dirent* entry = readdir(dir)) {
        if (is_dot(entry->d_name)) continue;
        bool known = false;
        for (const char* name : MNT_ENTRIES) known = known || std::strcmp(entry->d_name, name) == 0;
        if (!known) die(std::string("the tool wrote outside the RAM-disk: /mnt/") + entry->d_name);
    }
    closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string why = sandbox::why_outside();
    if (!why.empty()) {
        std::fprintf(stderr,
                     "unpack_fuzzer: not inside the device sandbox (%s); run it through "
                     "sandbox/sandbox.sh\n",
                     why.c_str());
        std::exit(1);
    }
    try {
        sandbox::reset();
        sandbox::limit_ramdisk(RAMDISK_BYTES);
        sandbox::set_installed_version(INSTALLED_VERSION);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unpack_fuzzer: %s\n", e.what());
        std::exit(1);
    }
    if (std::getenv("SORVANE_FUZZ_STDOUT") == nullptr &&
        std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::fprintf(stderr, "unpack_fuzzer: cannot send stdout to /dev/null\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Read-only: the stream never writes to the buffer.
    static char empty[1];
    void* bytes = size == 0 ? static_cast<void*>(empty) : const_cast<uint8_t*>(data);
    std::FILE* in = fmemopen(bytes, size, "r");
    if (in == nullptr) die(std::string("fmemopen: ") + std::strerror(errno));

    sorvane::pkg_stream = in;
    sorvane::factory_status = size % 2 == 1 ? 0 : 1;
    const sorvane::ExtractResult result = sorvane::unpack_package();
    sorvane::pkg_stream = nullptr;
    std::fclose(in);
    std::fflush(stdout);
    if (result != sorvane::EXTRACT_OK && result != sorvane::EXTRACT_FAIL) {
        die("unpack_package returned " + std::to_string(result));
    }

    empty_ramdisk();
    check_mnt();
    return 0;
}
