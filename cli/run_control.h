// SPDX-License-Identifier: MIT
// Run control: the command line, the input, the factory-mode probe and the
// exit status.
#pragma once

namespace sorvane {

// Prints the usage text on standard error and ends the process with status 1.
[[noreturn]] void show_usage();

// Runs FACTORY_PROBE_COMMAND through the shell, with standard input from
// /dev/null, and stores its exit status in factory_status: 255 when no
// status is obtained or the shell ends by a signal. Only 0 means factory
// mode.
void probe_factory_mode();

// The whole tool: one argument, a package path or "-" for standard input.
// Returns the exit status, 0 when the package may be used.
int run(int argc, char** argv);

}  // namespace sorvane
