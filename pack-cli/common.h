// What the sorvane-pack commands share: their exit statuses, their way of
// complaining, and where the running binary is.
#pragma once

#include <filesystem>
#include <string>

namespace sorvane::pack_cli {

// Exit statuses besides 0 (the app's footer in main.cpp tells users).
constexpr int EXIT_BAD = 1;    // bad package or manifest, or the device tool refused it
constexpr int EXIT_USAGE = 2;  // bad usage, or the simulated device could not be set up

// "sorvane-pack: WHAT" on standard error.
void complain(const std::string& what);

// The running binary, or an empty path when /proc does not tell. Installed,
// the device tool and the sandbox script sit near it (bin/, share/sorvane/).
std::filesystem::path self_path();

}  // namespace sorvane::pack_cli
