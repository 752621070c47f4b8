// Shared pieces of the suites that run sorvane-pack as a separate process:
// the runner and a fixture whose inputs live in the sandbox's scratch dir.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/run_tool.h"

namespace e2e {

// Runs sorvane-pack ($SORVANE_PACK) with ARGS, standard input from
// STDIN_PATH, output captured.
inline ToolRun run_pack(const std::vector<std::string>& args,
                        const std::string& stdin_path = "/dev/null") {
    Launch launch;
    launch.words = pack_command(args);
    launch.stdin_path = stdin_path;
    return run(launch);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Pack : public sandbox::SandboxTest {
  protected:
    // Inputs live in the sandbox's scratch dir, which reset() empties.
    std::string path(const std::string& name) { return sandbox::temp_path("in/" + name); }
    // An argument with "@NAME" in it names the input NAME.
    std::string expand(const std::string& arg) {
        size_t at = arg.find('@');
        return at == std::string::npos ? arg : arg.substr(0, at) + path(arg.substr(at + 1));
    }
    std::string manifest(const std::string& text) {
        sandbox::write_file(path("manifest.toml"), text);
        return path("manifest.toml");
    }
};

}  // namespace e2e
