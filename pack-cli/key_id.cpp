// SPDX-License-Identifier: MIT
// sorvane-pack key-id PUB...
//
// Prints each public key's id, the first 8 bytes of the SHA-256 of its raw
// key in hex, as a signature record names it and as list shows it, then
// two spaces and the file: "0123456789abcdef  release.pub". A file that is
// no public key sorvane-pack takes gets its reason on standard error, and
// the others are still printed. Exit status: 0 every key printed; 1 a file
// refused; 2 bad usage.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack/verification.h"
#include "pack/text.h"

namespace sorvane::pack_cli {
namespace {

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

}  // namespace

Command add_key_id(CLI::App& app) {
    auto files = std::make_shared<std::vector<std::string>>();
    CLI::App* key_id =
        app.add_subcommand("key-id", "Print the key id of each public key, as list shows it.");
    key_id
        ->add_option("key", *files,
                     "Ed25519 public key files (PEM or an ssh-ed25519 line), as --key takes them")
        ->required()
        ->type_name("PUB");
    key_id->footer(
        "One line per key: its id (the first 8 bytes of the SHA-256 of the raw key, in hex, as\n"
        "a signature record names it), two spaces, the file. Exit status: 0 every key printed;\n"
        "1 a file is no public key; 2 bad usage. See sorvane-pack(1).");
    return {key_id, [files] { return run_key_id(*files); }};
}

}  // namespace sorvane::pack_cli
