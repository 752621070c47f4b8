// SPDX-License-Identifier: MIT
// sorvane-pack extract PKG -C DIR
//
// Writes the files a device leaves for PKG (a path, or - for standard
// input) into DIR, as the device would leave them in its RAM-disk, and for
// a package the device accepts DIR/manifest.toml, from which `create` makes
// the package again. No root or namespaces: the device's walk of the
// package (the lister's) writes the files itself, under DIR only. DIR is
// made where missing and must be empty.
//
// Where the manifest cannot hold all the package holds, it is the nearest
// one. Whether create makes the same package from it, one a device treats
// the same, or another, is found by making that package and comparing; the
// manifest's comments and one line each on standard error say which, how a
// device treats it otherwise, and what the manifest holds otherwise.
//
// Exit status: 0 the device accepts PKG and the manifest is written; 1 it
// refuses PKG (the files it leaves are written, no manifest), PKG cannot be
// read, or DIR will not do or cannot be written; 2 bad usage.
#include "pack/extract.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"

namespace sorvane::pack_cli {
namespace {

std::string files_text(size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

}  // namespace

int run_extract(const ExtractOptions& options) {
    std::FILE* in = open_package(options.package);
    if (in == nullptr) {
        complain("extract: cannot open " + options.package + ": " + std::strerror(errno));
        return EXIT_BAD;
    }
    // A signal that ends the run removes the one file it is writing; every
    // file under its own name is whole.
    pack::Result<pack::Extraction> extracted = pack::extract_package(
        in, options.directory,
        [](int dir_fd, const std::string& name) { remove_on_signal_at(dir_fd, name); });
    if (in != stdin) std::fclose(in);
    if (!extracted) {
        complain("extract: " + extracted.error().first());
        return EXIT_BAD;
    }
    const pack::ListOutcome& outcome = extracted->outcome;
    const std::string left = files_text(outcome.files.size());
    if (!outcome.accepted) {
        complain_refusal(options.package, *outcome.fault);
        complain("extract: the device refuses the package; " + left + " it leaves written to " +
                 options.directory + ", no manifest");
        return EXIT_BAD;
    }
    const pack::ManifestDraft& manifest = *extracted->manifest;
    for (const std::string& difference : manifest.differences) {
        complain("extract: warning: " + difference);
    }
    for (const std::string& note : manifest.notes) complain("extract: note: " + note);
    const std::string where = options.directory + "/" + manifest.name;
    std::string summary = "extract: " + left + " written to " + options.directory + "; " + where;
    switch (manifest.fidelity) {
        case pack::Fidelity::identical:
            summary += " makes the same package again";
            break;
        case pack::Fidelity::equivalent:
            summary += " makes a package a device treats the same";
            break;
        case pack::Fidelity::differs:
            summary += " makes a package a device treats otherwise (see the warnings)";
            break;
    }
    complain(summary);
    return 0;
}

}  // namespace sorvane::pack_cli
