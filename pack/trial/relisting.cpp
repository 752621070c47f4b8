// SPDX-License-Identifier: MIT
// The lister's model of a package open on a descriptor (see relisting.h).
#include "pack/trial/relisting.h"

#include <unistd.h>

#include <cstdio>

#include "pack/descriptors.h"

namespace sorvane::pack {

std::optional<ListOutcome> list_reopened(int fd) {
    const int again = reopen(fd);
    if (again < 0) return std::nullopt;
    std::FILE* in = fdopen(again, "rb");
    if (in == nullptr) {
        close(again);
        return std::nullopt;
    }
    ListOutcome listed = list_package(in, nullptr);
    std::fclose(in);
    return listed;
}

}  // namespace sorvane::pack
