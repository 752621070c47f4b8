// SPDX-License-Identifier: MIT
// The sorvane-pack commands, one source file each. Each adds its own
// subcommand and options to the app and hands back a Command; main.cpp
// holds the table of them, parses, and runs the one chosen.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace sorvane::pack_cli {

struct Command {
    CLI::App* subcommand;  // true once the command line chose it
    // Runs the command on the parsed options and returns the exit status.
    // It owns the variables the options are parsed into.
    std::function<int()> run;
};

Command add_create(CLI::App& app);         // create.cpp
Command add_list(CLI::App& app);           // list.cpp
Command add_extract(CLI::App& app);        // extract.cpp
Command add_sign(CLI::App& app);           // sign.cpp
Command add_verify(CLI::App& app);         // verify.cpp
Command add_key_id(CLI::App& app);         // key_id.cpp
Command add_try(CLI::App& app);            // try.cpp
Command add_sandboxed_try(CLI::App& app);  // try.cpp: hidden, run inside the sandbox

}  // namespace sorvane::pack_cli
