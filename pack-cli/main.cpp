// sorvane-pack: makes firmware update packages for the sorvane device tool,
// lists what is inside one, and tries one on a simulated device.
//
//   sorvane-pack create -o OUT [MANIFEST | options]
//   sorvane-pack list PKG
//   sorvane-pack try PKG [--installed VERSION] [--factory]
//
// Exit status: 0 success; 1 the package (or the manifest describing it) is
// bad, or the device tool refused it; 2 bad usage, or the simulated device
// could not be set up.
//
// Each command lives in a file of its own (create.cpp, list.cpp, try.cpp);
// this file builds the app from them, parses and runs the one chosen.
#include <CLI/CLI.hpp>
#include <vector>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"

namespace {

using namespace sorvane::pack_cli;

// In the order the help lists them.
constexpr Command (*const COMMANDS[])(CLI::App&) = {
    add_create,
    add_list,
    add_try,
    add_sandboxed_try,
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Makes, lists and tries firmware update packages of the sorvane device tool.",
                 "sorvane-pack"};
    app.set_version_flag("--version", "sorvane-pack " SORVANE_VERSION);
    app.require_subcommand(1, 1);
    app.footer(
        "Exit status: 0 success; 1 bad package or manifest, or the device tool refused the\n"
        "package; 2 bad usage, or the simulated device could not be set up.\n"
        "See sorvane-pack(1) for the manifest format, every option and examples.");

    std::vector<Command> commands;
    for (const auto add : COMMANDS) commands.push_back(add(app));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    }
    for (const Command& command : commands) {
        if (*command.subcommand) return command.run();
    }
    return EXIT_USAGE;
}
