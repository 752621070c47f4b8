// SPDX-License-Identifier: MIT
// Shared pieces of the suites that run sorvane-pack as a separate process:
// the runner, the ways a package reaches it by a path that is no regular
// file, and a fixture whose inputs live in the sandbox's scratch dir.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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

// TEXT as a cell of the files tables of list and try: followed by spaces
// to 24 columns. Counted for the names the suites use: a CJK character
// (U+3000 to U+9FFF) or a fullwidth form (U+FF01 to U+FF60) takes two
// columns, a combining diacritic (U+0300 to U+036F) none, any other
// character one.
inline std::string table_cell(const std::string& text) {
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (byte == 0xCC || (byte == 0xCD && next < 0xB0)) continue;  // U+0300..U+036F
        const bool cjk = byte >= 0xE3 && byte <= 0xE9;
        const bool fullwidth =
            byte == 0xEF && ((next == 0xBC && third >= 0x81) || (next == 0xBD && third <= 0xA0));
        columns += cjk || fullwidth ? 2 : 1;
    }
    return text + std::string(columns < 24 ? 24 - columns : 0, ' ');
}

// Writes all of BYTES to FD, then closes it. A reader that goes before the
// end costs the writes that are left, never this process (SIGPIPE).
inline void write_and_close(int fd, const std::string& bytes) {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    close(fd);
    const timespec now = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// sorvane-pack with ARGS, standard input a pipe that gets BYTES and then
// its end, as `cat PKG | sorvane-pack ...`.
inline ToolRun run_pack_piped(const std::vector<std::string>& args, const std::string& bytes) {
    int feed[2];
    if (pipe2(feed, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    Launch launch;
    launch.words = pack_command(args);
    launch.stdin_fd = feed[0];
    launch.feed = [&] { write_and_close(feed[1], bytes); };
    const ToolRun piped = run(launch);
    close(feed[0]);
    return piped;
}

// How a package reaches sorvane-pack by a path that is no regular file.
enum class PipedPath {
    substitution,  // bash's `<(cat PKG)`: a /dev/fd/N on a pipe
    dev_stdin,     // `cat PKG | sorvane-pack ... /dev/stdin`
    fifo,          // a FIFO that a writer opens once it is opened to be read
};

// The word of run_pack_through()'s arguments that stands for the package.
inline const std::string PACKAGE_WORD = "@PACKAGE";

// sorvane-pack with ARGS, PACKAGE_WORD in them standing for the bytes of
// the file PKG given by a path of KIND; a FIFO is made at FIFO and removed
// after. A FIFO that is never opened to be read is given up on after 10
// seconds, so that a fault fails the case rather than hangs it.
inline ToolRun run_pack_through(PipedPath kind, const std::vector<std::string>& args,
                                const std::string& pkg, const std::string& fifo) {
    std::vector<std::string> words = pack_command(args);
    const auto at = std::find(words.begin(), words.end(), PACKAGE_WORD);
    if (at == words.end()) throw std::logic_error("no " + PACKAGE_WORD + " in the arguments");
    const size_t index = static_cast<size_t>(at - words.begin());
    const std::string bytes = sandbox::read_file(pkg);
    Launch launch;
    switch (kind) {
        case PipedPath::substitution:
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(index));
            launch.words = {"/bin/bash",
                            "-c",
                            "n=$1 pkg=$2; shift 2; exec \"${@:1:n}\" <(cat \"$pkg\") "
                            "\"${@:n+1}\"",
                            "bash",
                            std::to_string(index),
                            pkg};
            launch.words.insert(launch.words.end(), words.begin(), words.end());
            return run(launch);
        case PipedPath::dev_stdin: {
            words[index] = "/dev/stdin";
            std::vector<std::string> rest(words.begin() + 1, words.end());
            return run_pack_piped(rest, bytes);
        }
        case PipedPath::fifo:
            break;
    }
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + fifo);
    words[index] = fifo;
    launch.words = words;
    launch.feed = [&] {
        int fd = -1;
        for (int tries = 0; tries < 2000 && fd < 0; ++tries) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0) return;
        fcntl(fd, F_SETFL, 0);  // blocking writes from here on
        write_and_close(fd, bytes);
    };
    const ToolRun through = run(launch);
    unlink(fifo.c_str());
    return through;
}

// The state letter of process PID ('S': asleep, waiting; 'Z': ended, not
// reaped), or 0 when there is no such process.
inline char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    rest >> state;
    return state;
}

// The processes whose parent is PID.
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        long parent = 0;
        if (rest >> state >> parent && parent == pid) children.push_back(std::stoi(name));
    }
    return children;
}

// `sorvane-pack COMMAND FIFO`, with a FIFO made at FIFO that nobody opens
// to write, waits in its open as `cat FIFO` does: a moment later it is
// asleep, has started nothing and written nothing; SIGTERM then ends it as
// it ends any process.
inline void expect_waiting_for_a_writer(const std::string& command, const std::string& fifo) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    Launch launch;
    launch.words = pack_command({command, fifo});
    Child child(launch);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(process_state(child.pid()), 'S');
    EXPECT_EQ(children_of(child.pid()), std::vector<pid_t>{});
    child.signal(SIGTERM);
    const ToolRun run = child.wait();
    EXPECT_TRUE(run.signalled && run.status == 128 + SIGTERM) << run.status << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    unlink(fifo.c_str());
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
