// Shared pieces of the suites that run sorvane-pack as a separate process:
// the runner, file helpers and a fixture whose inputs live in the
// sandbox's scratch dir.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e.h"

namespace e2e {

struct PackRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Runs sorvane-pack ($SORVANE_PACK) with ARGS, standard input from
// STDIN_PATH, output captured through files.
inline PackRun run_pack(const std::vector<std::string>& args,
                        const std::string& stdin_path = "/dev/null") {
    const char* pack = std::getenv("SORVANE_PACK");
    if (pack == nullptr) throw std::runtime_error("SORVANE_PACK is not set");
    std::vector<std::string> words = {pack};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string out_path = sandbox::temp_path("pack.out");
    const std::string err_path = sandbox::temp_path("pack.err");
    const pid_t pid = fork();
    if (pid == 0) {
        int in = open(stdin_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    PackRun run;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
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
        put(path("manifest.toml"), text);
        return path("manifest.toml");
    }
};

}  // namespace e2e
