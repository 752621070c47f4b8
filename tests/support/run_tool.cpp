#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/support/sandbox.h"

namespace {

std::string unique_temp(const std::string& what) {
    static int counter = 0;
    return sandbox::temp_path("run." + std::to_string(getpid()) + "." + std::to_string(++counter) +
                              "." + what);
}

std::string take_file(const std::string& path) {
    std::string bytes = sandbox::read_file(path);
    unlink(path.c_str());
    return bytes;
}

}  // namespace

std::vector<std::string> tool_command(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    if (const char* emulator = std::getenv("SORVANE_EMULATOR")) {
        std::istringstream in(emulator);
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    const char* tool = std::getenv("SORVANE_TOOL");
    if (tool == nullptr || *tool == '\0') {
        throw std::runtime_error("run_tool: SORVANE_TOOL is not set");
    }
    words.push_back(tool);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

namespace {

int open_or_throw(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("run_tool: cannot open " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// Puts descriptor FROM at TO, open across exec. When they are the same, dup2
// would leave the close-on-exec flag set, so it is cleared instead.
bool move_fd(int from, int to) {
    if (from == to) {
        return fcntl(to, F_SETFD, 0) == 0;
    }
    return dup2(from, to) == to;
}

}  // namespace

ToolRun run_command(const std::vector<std::string>& words, int in_fd,
                    const std::function<void()>& feed) {
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    // Output goes to files rather than pipes: nothing can block, and a child
    // the tool leaves behind cannot hold the run open.
    const std::string out_path = unique_temp("out");
    const std::string err_path = unique_temp("err");
    const int out_fd = open_or_throw(out_path, O_WRONLY | O_CREAT | O_TRUNC);
    const int err_fd = open_or_throw(err_path, O_WRONLY | O_CREAT | O_TRUNC);

    const pid_t pid = fork();
    if (pid == 0) {
        // A feeder may ignore SIGPIPE; the tool gets the default.
        std::signal(SIGPIPE, SIG_DFL);
        if (!move_fd(in_fd, 0) || !move_fd(out_fd, 1) || !move_fd(err_fd, 2)) {
            _exit(127);
        }
        execvp(argv[0], argv.data());
        const char* parts[] = {"run_tool: cannot run ", argv[0], ": ", std::strerror(errno), "\n"};
        for (const char* part : parts) {
            if (write(2, part, std::strlen(part)) < 0) {
                break;
            }
        }
        _exit(127);
    }
    const int fork_errno = errno;
    close(out_fd);
    close(err_fd);
    if (pid < 0) {
        throw std::runtime_error(std::string("run_tool: fork: ") + std::strerror(fork_errno));
    }
    if (feed) {
        feed();
    }

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("run_tool: waitpid: ") + std::strerror(errno));
        }
    }
    ToolRun run{0, false, take_file(out_path), take_file(err_path)};
    if (WIFSIGNALED(wstatus)) {
        run.status = 128 + WTERMSIG(wstatus);
        run.signalled = true;
    } else {
        run.status = WEXITSTATUS(wstatus);
    }
    return run;
}

ToolRun run_tool(const std::vector<std::string>& args, const std::string* stdin_data) {
    std::string in_path = "/dev/null";
    if (stdin_data != nullptr) {
        in_path = unique_temp("in");
        sandbox::write_file(in_path, *stdin_data);
    }
    const int in_fd = open_or_throw(in_path, O_RDONLY);
    ToolRun run = run_command(tool_command(args), in_fd);
    close(in_fd);
    if (stdin_data != nullptr) {
        unlink(in_path.c_str());
    }
    return run;
}

ToolRun run_package_file(const std::string& bytes) {
    const std::string path = unique_temp("pkg");
    sandbox::write_file(path, bytes);
    ToolRun run = run_tool({path});
    unlink(path.c_str());
    return run;
}

ToolRun run_package_stdin(const std::string& bytes) { return run_tool({"-"}, &bytes); }
