// sorvane-pack list PKG
//
// Shows PKG's sections and records, one line each, checking every CRC and
// checksum as a device would; PKG is - for standard input. At the first
// fault the listing stops and "offset N: reason" goes to standard error.
// Exit status: 0 the package is sound; 1 it is not; 2 bad usage or no such
// file.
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
    pack::ListOutcome outcome = pack::list_package(in, stdout);
    if (in != stdin) std::fclose(in);
    std::fflush(stdout);
    if (!outcome.ok) {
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
        "list", "Show a package's sections and records, checking every CRC and checksum.");
    list->add_option("package", *package, "Package file, or - for standard input")
        ->required()
        ->type_name("PKG");
    list->footer(
        "One line per section and record: offset, tag, what it holds. At the first fault the\n"
        "listing stops and \"offset N: reason\" goes to standard error (exit status 1).");
    return {list, [package] { return run_list(*package); }};
}

}  // namespace sorvane::pack_cli
