// SPDX-License-Identifier: MIT
// sorvane-pack verify PKG --key PUB [--key PUB]...
//
// The verdict on PKG of a device built with the public keys PUB (PEM or
// ssh-ed25519 lines): the lister's, read for read, on a device that runs
// the package's own firmware version. Prints nothing when the device
// accepts; otherwise "sorvane-pack: PKG: offset N: reason (the device
// prints "...")". Exit status: 0 accepted; 1 refused, or a file cannot be
// read; 2 bad usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack/list/lister.h"
#include "pack/text.h"
#include "pack/verification.h"

namespace sorvane::pack_cli {
int run_verify(const VerifyOptions& o) {
    if (o.package.empty()) return complain_usage("verify", "the package takes a file name or -");
    pack::GateDevice device;
    for (const std::string& path : o.keys) {
        pack::Result<pack::PublicKey> key = pack::read_public_key(path);
        if (!key) {
            complain(key.error().first());
            return EXIT_BAD;
        }
        device.keys.push_back(*key);
    }
    std::FILE* in = open_package(o.package);
    if (in == nullptr) {
        complain("cannot open " + pack::shown(o.package) + ": " + std::strerror(errno));
        return EXIT_BAD;
    }
    const pack::ListOutcome outcome = pack::list_package(in, {}, device);
    if (in != stdin) std::fclose(in);
    if (outcome.accepted) return 0;
    complain_refusal(o.package, *outcome.fault);
    return EXIT_BAD;
}

}  // namespace sorvane::pack_cli
