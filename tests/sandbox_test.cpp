// SPDX-License-Identifier: MIT
// The device sandbox itself: its paths are private and writable, nothing
// reaches the host, the ramdisk can be made to fill up, and each probe mode
// gives the status the tool must see, and its paths are the ones the tool
// uses. Also checks run_tool on /bin/sh.
#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/format.h"
#include "tests/support/run_tool.h"
#include "tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using sandbox::SandboxTest;

// sandbox/ names the device paths itself, to stay free of the device code;
// the sandbox is only a stand-in while they are the tool's own.
static_assert(std::string_view(sandbox::kRamdisk) == std::string_view(sorvane::EXTRACT_DIR),
              "the sandbox's RAM-disk is not the tool's EXTRACT_DIR");
static_assert(std::string_view(sandbox::kInstalledVersion) ==
                  std::string_view(sorvane::VERSION_FILE),
              "the sandbox's firmware version file is not the tool's VERSION_FILE");

std::string device_id(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return "missing";
    }
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// What the sandbox recorded about the host before mounting anything.
std::string marker_line(const std::string& key) {
    std::ifstream in(sandbox::state_dir() + "/host.marker");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + " ", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

// The factory_status rule: the shell's exit status, 255 without one.
int factory_status(int system_result) {
    if (system_result == -1 || !WIFEXITED(system_result)) {
        return 255;
    }
    return WEXITSTATUS(system_result);
}

TEST_F(SandboxTest, RamdiskIsEmptyWritableAndResets) {
    EXPECT_TRUE(sandbox::ramdisk_files().empty());
    fs::create_directories("/mnt/ramdisk/web/css");
    std::ofstream("/mnt/ramdisk/kernel.img", std::ios::binary) << std::string("k\0r", 3);
    std::ofstream("/mnt/ramdisk/web/css/a.css") << "a";
    fs::create_symlink("kernel.img", "/mnt/ramdisk/link");

    EXPECT_EQ(sandbox::ramdisk_files(), (std::vector<std::string>{"kernel.img", "web/css/a.css"}));
    EXPECT_EQ(sandbox::read_output("kernel.img"), std::string("k\0r", 3));
    EXPECT_EQ(sandbox::read_output("web/css/a.css"), "a");
    EXPECT_EQ(sandbox::read_output("absent"), std::nullopt);
    EXPECT_EQ(sandbox::read_output("link"), std::nullopt);

    sandbox::reset();
    EXPECT_TRUE(fs::is_directory("/mnt/ramdisk"));
    EXPECT_TRUE(fs::is_empty("/mnt/ramdisk"));
}

TEST_F(SandboxTest, InstalledVersionChangesStayInTheSandbox) {
    const std::string state = sandbox::state_dir();
    const std::string host_etc = state + "/host-etc";
    // The read-only view of the host's /etc is the host's directory itself,
    // and the sandbox's /etc is another file system on top of it.
    ASSERT_EQ(device_id(host_etc), marker_line("host-etc-id"));
    EXPECT_NE(device_id("/etc"), device_id(host_etc));
    const std::optional<std::string> host_before =
        marker_line("etc-firmware-version") == "present"
            ? sandbox::read_file_if_there(state + "/host-firmware-version")
            : std::nullopt;
    const bool overlay = sandbox::read_file_if_there(state + "/etc.mode") == "overlay\n";

    EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox::kInstalledVersion)));
    for (const std::string& content : {std::string("2.4.1"), std::string("2.4.1\n"),
                                       std::string("v\0x\r\n", 5), std::string()}) {
        SCOPED_TRACE(testing::PrintToString(content));
        sandbox::set_installed_version(content);
        EXPECT_EQ(sandbox::read_file_if_there(sandbox::kInstalledVersion), content);
        if (overlay) {
            EXPECT_EQ(sandbox::read_file_if_there(state + "/etc-upper/firmware-version"), content);
        }
        EXPECT_EQ(sandbox::read_file_if_there(host_etc + "/firmware-version"), host_before);

        sandbox::remove_installed_version();
        EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox::kInstalledVersion)));
        EXPECT_EQ(sandbox::read_file_if_there(host_etc + "/firmware-version"), host_before);
    }
}

TEST_F(SandboxTest, LimitedRamdiskRunsOutOfSpace) {
    const std::string block(4096, 'x');
    const auto fill = [&](int blocks) {
        const int fd = open("/mnt/ramdisk/fill", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        int error = 0;
        for (int i = 0; i < blocks && error == 0; ++i) {
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                error = errno;
            }
        }
        close(fd);
        return error;
    };
    sandbox::limit_ramdisk(64 * 1024);
    EXPECT_EQ(fill(64), ENOSPC);
    // reset() takes the limit away again.
    sandbox::reset();
    EXPECT_EQ(fill(64), 0);
}

// Makes PATH, read up to OFFSET, this process's standard input for one scope.
class ScopedStdin {
  public:
    ScopedStdin(const std::string& path, off_t offset) : saved_(dup(0)) {
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(lseek(fd, offset, SEEK_SET), offset);
        EXPECT_EQ(dup2(fd, 0), 0);
        close(fd);
    }
    ~ScopedStdin() {
        if (saved_ >= 0) {
            dup2(saved_, 0);
            close(saved_);
        } else {
            close(0);
        }
    }

  private:
    int saved_;
};

TEST_F(SandboxTest, ProbeModesGiveTheirStatus) {
    // Whatever stdin the suite was given, the probe logs no offset for this.
    const ScopedStdin null_stdin("/dev/null", 0);
    struct Case {
        const char* name;
        std::function<void()> set;
        int status;      // factory_status the tool derives
        bool signalled;  // system() saw no normal exit
        int runs;        // times the stub ran
    };
    const Case cases[] = {
        {"default", [] {}, 1, false, 1},
        {"exit 0", [] { sandbox::set_probe_exit(0); }, 0, false, 1},
        {"exit 1", [] { sandbox::set_probe_exit(1); }, 1, false, 1},
        {"exit 42", [] { sandbox::set_probe_exit(42); }, 42, false, 1},
        {"missing", [] { sandbox::set_probe_missing(); }, 127, false, 0},
        {"kill", [] { sandbox::set_probe_killed(); }, 255, true, 1},
        {"back from missing",
         [] {
             sandbox::set_probe_missing();
             sandbox::set_probe_exit(0);
         },
         0, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::reset();
        c.set();
        const int result = std::system("facmode checkfac");
        EXPECT_EQ(factory_status(result), c.status);
        EXPECT_EQ(result != -1 && WIFSIGNALED(result), c.signalled);
        EXPECT_EQ(sandbox::probe_runs(), c.runs);
        EXPECT_EQ(sandbox::probe_log(), std::vector<std::string>(c.runs, "checkfac"));
    }

    // With a file as the shared stdin, the log tells how far it had been read.
    sandbox::reset();
    const std::string input = sandbox::temp_path("stdin");
    std::ofstream(input) << "0123456789";
    const ScopedStdin file_stdin(input, 3);
    EXPECT_EQ(factory_status(std::system("facmode checkfac")), 1);
    EXPECT_EQ(sandbox::probe_log(), std::vector<std::string>{"checkfac stdin-offset=3"});
}

// A reading probe takes whatever is left of an input it shares with its
// caller (here this process, its input a file read up to byte 3), and logs
// what it read and where the caller's input stood afterwards; given an
// input of its own it takes nothing of the caller's.
TEST_F(SandboxTest, ReadingProbeLogsWhatItTook) {
    const struct {
        const char* command;
        const char* log;
    } cases[] = {
        {"facmode checkfac", "checkfac stdin-offset=3 read=7 caller-stdin-offset=10"},
        {"facmode checkfac </dev/null", "checkfac read=0 caller-stdin-offset=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        sandbox::reset();
        sandbox::set_probe_reading();
        const std::string input = sandbox::temp_path("stdin");
        std::ofstream(input) << "0123456789";
        const ScopedStdin file_stdin(input, 3);
        EXPECT_EQ(factory_status(std::system(c.command)), 1);
        EXPECT_EQ(sandbox::probe_log(), std::vector<std::string>{c.log});
    }
}

void expect_run(const ToolRun& got, const ToolRun& want) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.signalled, want.signalled);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
}

// run_tool, with /bin/sh standing in for the tool: it runs a package file as
// a script, and "sh -" runs the one on stdin.
TEST_F(SandboxTest, RunToolCapturesTheRun) {
    const ScopedEnv tool("SORVANE_TOOL", "/bin/sh");
    const ScopedEnv emulator("SORVANE_EMULATOR", "");
    const std::string binary("\0\x01\xff\n", 4);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> in;
        ToolRun want;
    };
    const Case cases[] = {
        {"binary stdin", {"-c", "cat"}, binary, {0, false, binary, ""}},
        {"no stdin", {"-c", "cat; echo $#", "sh", "a", "b"}, std::nullopt, {0, false, "2\n", ""}},
        {"out and err",
         {"-c", "printf o; printf e >&2; exit 3"},
         std::nullopt,
         {3, false, "o", "e"}},
        {"signal", {"-c", "kill -TERM $$"}, std::nullopt, {143, true, "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_run(run_tool(c.args, c.in ? &*c.in : nullptr), c.want);
    }
    expect_run(run_package_file("printf file; exit 5"), {5, false, "file", ""});
    expect_run(run_package_stdin("printf in; exit 4"), {4, false, "in", ""});
}

}  // namespace
