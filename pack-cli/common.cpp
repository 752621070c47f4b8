#include "pack-cli/common.h"

#include <cstdio>
#include <system_error>

namespace sorvane::pack_cli {

void complain(const std::string& what) { std::fprintf(stderr, "sorvane-pack: %s\n", what.c_str()); }

std::filesystem::path self_path() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
}

}  // namespace sorvane::pack_cli
