// sorvane-pack list PKG
//
// Shows PKG's sections and records, one line each, following them exactly
// as the device tool would on a device that runs the package's own firmware
// version; PKG is - for standard input. Warnings mark what the device lets
// pass but a package should not hold. Then the device's verdict and the
// files it leaves in /mnt/ramdisk. Where the device refuses, the listing
// stops and "offset N: reason" goes to standard error.
// Exit status: 0 the device accepts the package; 1 it refuses it; 2 bad
// usage or no such file.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack/lister.h"
#include "package/format.h"

namespace sorvane::pack_cli {
namespace {

int run_list(const std::string& package) {
    std::error_code ec;
    if (package != "-" && std::filesystem::is_directory(package, ec)) {
        complain(package + " is a directory");
        return EXIT_USAGE;
    }
    std::FILE* in = package == "-" ? stdin : std::fopen(package.c_str(), "rb");
    if (in == nullptr) {
        complain("cannot open " + package + ": " + std::strerror(errno));
        return EXIT_USAGE;
    }
    const pack::ListOutcome outcome = pack::list_package(in, stdout);
    if (in != stdin) std::fclose(in);
    const size_t warnings = outcome.warnings.size();
    std::printf("device: %s (exit status %d)%s\n", outcome.accepted ? "accepts" : "refuses",
                outcome.accepted ? 0 : 1,
                warnings == 0
                    ? ""
                    : (", " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings"))
                          .c_str());
    std::printf("files left in %s:%s\n", EXTRACT_DIR, outcome.files.empty() ? " none" : "");
    for (const pack::LeftFile& file : outcome.files) {
        std::printf("  %-24s %10llu bytes  crc32 0x%08lx\n", file.name.c_str(),
                    static_cast<unsigned long long>(file.size),
                    static_cast<unsigned long>(file.crc));
    }
    std::fflush(stdout);
    if (!outcome.accepted) {
        std::fprintf(stderr, "offset %llu: %s\n",
                     static_cast<unsigned long long>(outcome.fault_offset), outcome.fault.c_str());
        return EXIT_BAD;
    }
    return 0;
}

}  // namespace

Command add_list(CLI::App& app) {
    auto package = std::make_shared<std::string>();
    CLI::App* list = app.add_subcommand(
        "list",
        "Show a package's sections and records, the device's verdict and the files it leaves.");
    list->add_option("package", *package, "Package file, or - for standard input")
        ->required()
        ->type_name("PKG");
    list->footer(
        "One line per section and record: offset, tag, what it holds, and warnings. Then the\n"
        "device's verdict on a device that runs the package's own firmware version, and the\n"
        "files it leaves. Where the device refuses, \"offset N: reason\" goes to standard\n"
        "error (exit status 1). See sorvane-pack(1).");
    return {list, [package] { return run_list(*package); }};
}

}  // namespace sorvane::pack_cli
