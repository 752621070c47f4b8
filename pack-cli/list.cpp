// SPDX-License-Identifier: MIT
// sorvane-pack list [--json | -q] [--installed VERSION] [--factory] [--key PUB]... PKG...
//
// Shows each PKG's sections and records, one line each, following them
// exactly as the device tool would on a device that runs the package's own
// firmware version (or VERSION), in normal mode (or factory mode); PKG is -
// for standard input. Warnings mark what the
// device lets pass but a package should not hold. Then the device's verdict
// and the files it leaves in /mnt/ramdisk. Where the device refuses, the
// listing stops and "sorvane-pack: PKG: offset N: reason" goes to standard
// error. With several packages each listing is headed by "PKG:". With
// --key the device is one built with those public keys, which accepts only
// packages whose last record is a signature by one of them.
//
// --json prints the same as one JSON document (list_json.h), or an array of
// them with several packages; -q prints only warnings, each as
// "offset N: warning: text" (headed by "PKG:" with several packages, for
// each package that has a warning or a fault), and the faults.
//
// Exit status: 0 the device accepts every package; 1 it refuses one, or one
// cannot be read; 2 bad usage.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack-cli/list_json.h"
#include "pack-cli/list_text.h"
#include "pack/list/lister.h"
#include "pack/text.h"

namespace sorvane::pack_cli {
namespace {

// A line of the listing, as the walk comes to its record or warning.
void print_listing_line(TextListing& listing, const pack::ListEvent& event) {
    const std::string line = listing.line(event);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// The verdict line and the files left, after the listing's lines.
void print_verdict(const pack::ListOutcome& outcome) {
    const size_t warnings = outcome.warnings.size();
    std::printf("device: %s (exit status %d)%s\n", outcome.accepted ? "accepts" : "refuses",
                outcome.accepted ? 0 : 1,
                warnings == 0
                    ? ""
                    : (", " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings"))
                          .c_str());
    std::printf("files left in %s:%s\n", pack::ramdisk_dir(), outcome.files.empty() ? " none" : "");
    for (const pack::LeftFile& file : outcome.files) {
        // Padded by columns, not bytes: a wide or combining character
        // takes two columns or none.
        std::printf("  %s %10llu %s  crc32 0x%08lx\n",
                    pack::padded(pack::shown(file.name), 24).c_str(),
                    static_cast<unsigned long long>(file.size), file.size == 1 ? "byte " : "bytes",
                    static_cast<unsigned long>(file.crc));
    }
}

// -q: the warnings alone, headed by the package's name when asked.
void print_findings(const std::string& package, const pack::ListOutcome& outcome, bool head) {
    if (head && (!outcome.warnings.empty() || !outcome.accepted))
        std::printf("%s:\n", pack::shown(package).c_str());
    for (const pack::ListWarning& warning : outcome.warnings) {
        std::printf("offset %llu: warning: %s\n", static_cast<unsigned long long>(warning.offset),
                    warning_text(warning).c_str());
    }
}

}  // namespace

int run_list(ListOptions& options) {
    if (std::count(options.packages.begin(), options.packages.end(), "-") > 1) {
        return complain_usage("list", "standard input (-) can be listed only once");
    }
    if (std::count(options.packages.begin(), options.packages.end(), "") != 0) {
        return complain_usage("list", "the package takes a file name or -, not an empty one");
    }
    if (options.installed_given) {
        if (options.installed.empty()) {
            return complain_usage("list", "--installed takes a firmware version, not an empty one");
        }
        options.device.installed = options.installed;
    }
    for (const std::string& path : options.keys) {
        pack::Result<pack::PublicKey> key = pack::read_public_key(path);
        if (!key) {
            complain(key.error().first());
            return EXIT_BAD;
        }
        options.device.keys.push_back(*key);
    }
    const bool several = options.packages.size() > 1;
    nlohmann::ordered_json documents = nlohmann::ordered_json::array();
    bool all_accepted = true;
    bool first = true;
    for (const std::string& package : options.packages) {
        std::FILE* in = open_package(package);
        if (in == nullptr) {
            const std::string error = std::strerror(errno);
            std::fflush(stdout);
            complain("cannot open " + pack::shown(package) + ": " + error);
            if (options.json) documents.push_back(unreadable_json(package, error));
            all_accepted = false;
            continue;
        }
        const bool listing = !options.json && !options.quiet;
        if (listing && several) {
            std::printf("%s%s:\n", first ? "" : "\n", pack::shown(package).c_str());
        }
        first = false;
        TextListing text;
        const pack::ListOutcome outcome =
            pack::list_package(in,
                               listing ? pack::ListingSink([&text](const pack::ListEvent& event) {
                                   print_listing_line(text, event);
                               })
                                       : pack::ListingSink(),
                               options.device);
        if (in != stdin) std::fclose(in);

        if (options.json) {
            documents.push_back(listing_json(package, outcome));
        } else if (options.quiet) {
            print_findings(package, outcome, several);
        } else {
            print_verdict(outcome);
        }
        if (!outcome.accepted) {
            std::fflush(stdout);
            complain_refusal(package, *outcome.fault);
            all_accepted = false;
        }
    }
    if (options.json) {
        const std::string text = json_text(several ? documents : documents.at(0));
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fflush(stdout);
    return all_accepted ? 0 : EXIT_BAD;
}

}  // namespace sorvane::pack_cli
