// SPDX-License-Identifier: MIT
// The sorvane-pack commands, one source file each: what each command's
// command line gives it, and its run on that. main.cpp, the one file that
// knows the command-line parser, fills these in and runs the command
// chosen; the commands know nothing of the parser (it is compiled once).
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pack/list/lister.h"
#include "pack/plan.h"
#include "pack/trial/trial.h"

namespace sorvane::pack_cli {

struct CreateOptions {
    std::string manifest;
    std::string output;
    std::string firmware_version;
    bool firmware_version_given = false;
    std::string script_version;
    bool script_version_given = false;
    std::string image;
    std::string components[std::size(pack::COMPONENT_KINDS)];
    std::string web;
    std::vector<std::string> files;
    bool bare_list = false;
    std::string sign;
    std::string passphrase_file;
    bool content_given = false;  // any option but the output
    // The first option (or the manifest) given an empty value that names no
    // file or version, as the usage error that says so.
    std::optional<std::string> empty_value;
};
int run_create(const CreateOptions& options);  // create.cpp

struct ListOptions {
    std::vector<std::string> packages;
    bool json = false;
    bool quiet = false;
    pack::GateDevice device;
    std::string installed;
    bool installed_given = false;
    std::vector<std::string> keys;
};
int run_list(ListOptions& options);  // list.cpp

struct ExtractOptions {
    std::string package;
    std::string directory;
};
int run_extract(const ExtractOptions& options);  // extract.cpp

struct SignOptions {
    std::string package;
    std::string output;
    bool output_given = false;
    std::string key;
    std::string passphrase_file;
    std::string public_key;
    std::string sign_command;
    std::string statement_out;
    std::string signed_data_out;
    std::string signature;
    bool replace = false;
};
int run_sign(const SignOptions& options);  // sign.cpp

struct VerifyOptions {
    std::string package;
    std::vector<std::string> keys;
};
int run_verify(const VerifyOptions& options);  // verify.cpp

int run_key_id(const std::vector<std::string>& files);  // key_id.cpp

struct TryOptions {
    pack::TryRequest request;
    std::string installed;
    bool installed_given = false;
    std::string tool_given;
    bool tool_option_given = false;
    std::string sandbox_given;
    bool sandbox_option_given = false;
    std::string ramdisk_size;
    bool ramdisk_size_given = false;
    bool keep_given = false;
};
int run_try(TryOptions& options);  // try.cpp

// The hidden command that `try` runs inside the sandbox.
struct SandboxedOptions {
    pack::SandboxedRun run;
    std::string installed;
    bool installed_given = false;
    uint64_t ramdisk_size = 0;
    bool ramdisk_size_given = false;
};
int run_sandboxed_try(SandboxedOptions& options);  // try.cpp

}  // namespace sorvane::pack_cli
