#include "pack-cli/common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace sorvane::pack_cli {

namespace {

bool stdout_reported = false;

}  // namespace

void complain(const std::string& what) {
    std::string line = what;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at)) {
        line.replace(at, 1, "; ");
    }
    std::fprintf(stderr, "sorvane-pack: %s\n", line.c_str());
}

void complain_stdout(int error) {
    if (stdout_reported) return;
    stdout_reported = true;
    complain(error != 0 ? std::string("cannot write standard output: ") + std::strerror(error)
                        : std::string("cannot write standard output"));
}

int finish_stdout(int status, int failed) {
    if (stdout_reported) return status;
    errno = 0;
    if (std::fflush(stdout) != 0) {
        complain_stdout(errno);
        return failed;
    }
    if (std::ferror(stdout) != 0) {  // an earlier flush failed; its errno is gone
        complain_stdout(0);
        return failed;
    }
    return status;
}

std::filesystem::path self_path() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
}

}  // namespace sorvane::pack_cli
