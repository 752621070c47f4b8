// SPDX-License-Identifier: MIT
// sorvane-pack key-id PUB...
//
// Prints each public key's id, the first 8 bytes of the SHA-256 of its raw
// key in hex, as a signature record names it and as list shows it, then
// two spaces and the file: "0123456789abcdef  release.pub". A file that is
// no public key sorvane-pack takes gets its reason on standard error, and
// the others are still printed. Exit status: 0 every key printed; 1 a file
// refused; 2 bad usage.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack/text.h"
#include "pack/verification.h"

namespace sorvane::pack_cli {
int run_key_id(const std::vector<std::string>& files) {
    int status = 0;
    for (const std::string& path : files) {
        const pack::Result<pack::PublicKey> key = pack::read_public_key(path);
        if (!key) {
            std::fflush(stdout);
            complain(key.error().first());
            status = EXIT_BAD;
            continue;
        }
        std::printf("%s  %s\n", pack::hex_of(pack::key_id_of(*key)).c_str(),
                    pack::shown(path).c_str());
    }
    return status;
}

}  // namespace sorvane::pack_cli
