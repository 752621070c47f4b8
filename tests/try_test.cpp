// SPDX-License-Identifier: MIT
// `sorvane-pack try` as a device, run as a separate process that starts a
// device sandbox of its own: a RAM-disk of a given size, the package on
// standard input or a pipe or FIFO, the signals that end `try`, the --mkdir
// hint after "Open output file fail", and the copy of what the device left
// (--keep).
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "package/checksum.h"
#include "tests/support/pack_run.h"
#include "tests/support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const uint64_t PAGE = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

bool has_line(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text)) {
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
}

// Every regular file under `dir`, by relative path, with its bytes; and
// every entry of any kind.
Files files_under(const std::string& dir) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), dir).generic_string()] =
                sandbox::read_file(entry.path());
        }
    }
    return files;
}
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// A tmpfs of `bytes` on `dir` in the suite's namespace, for a full disk;
// unmounted when it goes.
class SmallDisk {
  public:
    SmallDisk(const std::string& dir, uint64_t bytes) : dir_(dir) {
        fs::create_directories(dir);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = mount("sorvane-small", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
        EXPECT_TRUE(mounted_) << std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

  private:
    std::string dir_;
    bool mounted_ = false;
};

// Each test's temporary files go to a TMPDIR of its own, which every case
// checks is left empty.
class Try : public Pack {
  protected:
    void SetUp() override {
        Pack::SetUp();
        if (HasFatalFailure()) return;
        tmpdir = fs::path(path("tmpdir/x")).parent_path().string();
        fs::create_directories(tmpdir);
        tmpdir_env.emplace("TMPDIR", tmpdir);
    }

    std::string package(const std::string& name, const std::string& bytes) {
        sandbox::write_file(path(name), bytes);
        return path(name);
    }

    std::string tmpdir;
    std::optional<ScopedEnv> tmpdir_env;
};

// ------------------------------------------------------------ the report

// The whole report of a run, then the lines that other devices give.
TEST_F(Try, RunsTheToolOnASimulatedDevice) {
    const std::string image = "IMAGE";
    sandbox::write_file(path("img"), image);
    ToolRun made = run_pack(
        {"create", "-o", path("try.pkg"),
         manifest("firmware_version = \"A-B-05\"\nscript_version = \"S-1\"\n"
                  "[flash]\nimage = \"img\"\n[[files]]\nname = \"d/n\"\npath = \"img\"\n")});
    ASSERT_EQ(made.status, 0) << made.err;
    char flash_crc[16], name_crc[16];
    std::snprintf(flash_crc, sizeof flash_crc, "0x%08x", crc_of(flash_bin(image)));
    std::snprintf(name_crc, sizeof name_crc, "0x%08x", crc_of(image));

    ToolRun run = run_pack({"try", path("try.pkg"), "--installed", "A-B-05", "--mkdir", "d"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "device: /etc/firmware-version holds \"A-B-05\"\n"
              "device: normal mode (facmode checkfac exits 1)\n"
              "device: directory /mnt/ramdisk/d\n"
              "$ sorvane " +
                  path("try.pkg") +
                  "\n"
                  "  Firmware version : A-B-05\n"
                  "  Support script version : S-1\n"
                  "  System image size = 5\n"
                  "exit status 0\n"
                  "files in /mnt/ramdisk:\n"
                  "  d/n                               5 bytes  crc32 " +
                  std::string(name_crc) + "\n" +
                  "  flash.bin                        13 bytes  crc32 " + flash_crc + "\n");

    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
        std::string expected;  // a line of the report
    } cases[] = {
        {"newer installed code",
         {"--installed", "A-B-07", "--factory", "--mkdir", "d"},
         1,
         "  Magic number changed is not backward compatible."},
        {"no directory for the file", {"--installed", "A-B-05"}, 1, "  Open output file fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"try", path("try.pkg")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun tried = run_pack(args);
        EXPECT_EQ(tried.status, c.status) << tried.err;
        std::vector<std::string> lines = lines_of(tried.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected), lines.end()) << tried.out;
    }

    // The package on standard input; the sandbox of the suite stays untouched.
    ToolRun piped =
        run_pack({"try", "-", "--installed", "A-B-05", "--mkdir", "d"}, path("try.pkg"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("$ sorvane -\n"), std::string::npos) << piped.out;
    EXPECT_TRUE(sandbox::ramdisk_files().empty());
    EXPECT_FALSE(std::filesystem::exists(sandbox::kInstalledVersion));
}

// ------------------------------------------------------------ --ramdisk-size

TEST_F(Try, RamdiskSizeMakesTheRamdiskThatSmall) {
    // flash.bin fills 5 pages, the named file a 6th.
    const std::string image = pattern_bytes(4 * PAGE + 100);
    FileSection files;
    files.files = {{"n", Payload::of("note")}};
    const std::string pkg =
        package("p.pkg", sectioned_package({small_flash("A-B-05", image), files}).value());
    const std::string write_fail = "  write fail";

    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
        uint64_t tmpfs;  // bytes the report gives the RAM-disk; 0: no line
        int n_bytes;     // the named file's size in the report; -1: never opened
    } cases[] = {
        {"none given: as large as the workstation allows", {}, 0, 0, 4},
        {"whole pages: flash.bin fits, the file not",
         {"--ramdisk-size", std::to_string(5 * PAGE)},
         1,
         5 * PAGE,
         0},
        {"room for both", {"--ramdisk-size", std::to_string(6 * PAGE)}, 0, 6 * PAGE, 4},
        {"bytes are rounded up to a page", {"--ramdisk-size", "1000"}, 1, PAGE, -1},
        {"K", {"--ramdisk-size", "8K"}, 1, 8192, -1},
        {"k", {"--ramdisk-size", "1024k"}, 0, 1 << 20, 4},
        {"M", {"--ramdisk-size", "1M"}, 0, 1 << 20, 4},
        {"G", {"--ramdisk-size", "1g"}, 0, 1 << 30, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"try", pkg};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun run = run_pack(args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(has_line(run.out, write_fail), c.status != 0) << run.out;
        EXPECT_TRUE(has_line(run.out, "exit status " + std::to_string(c.status))) << run.out;
        EXPECT_EQ(lines_starting(run.out, "device: /mnt/ramdisk is a tmpfs"),
                  c.tmpfs == 0 ? std::vector<std::string>{}
                               : std::vector<std::string>{"device: /mnt/ramdisk is a tmpfs of " +
                                                          std::to_string(c.tmpfs) + " bytes"});
        // The named file: all of it, nothing past the full disk, or never opened.
        const std::vector<std::string> n = lines_starting(run.out, "  n   ");
        ASSERT_EQ(n.size(), c.n_bytes < 0 ? 0u : 1u) << run.out;
        if (c.n_bytes >= 0) {
            EXPECT_NE(n[0].find(" " + std::to_string(c.n_bytes) + " bytes"), std::string::npos)
                << n[0];
        }
    }
    // The suite's own device is not the one that filled up.
    EXPECT_TRUE(sandbox::ramdisk_files().empty());
}

TEST_F(Try, RamdiskSizeTakesBytesWithAnOptionalSuffix) {
    const std::string pkg = package("p.pkg", sectioned_package({small_flash("A-B-05")}).value());
    for (const char* size : {"0", "0K", "", "M", "16Q", "16MB", "16 M", "1.5M", "-1", "0x10",
                             "99999999999999999999", "17179869184G"}) {
        SCOPED_TRACE(size);
        ToolRun run = run_pack({"try", pkg, "--ramdisk-size", size});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "sorvane-pack: try: --ramdisk-size takes a number of bytes above 0 with an "
                  "optional K, M or G suffix (16M), not \"" +
                      std::string(size) + "\" (sorvane-pack try --help)\n");
    }
}

// ------------------------------------------------------------ try -, pipes and FIFOs

// The report with the package's name in its `$ sorvane NAME` line as NAME.
std::string shown_as(const std::string& report, const std::string& name) {
    std::string out;
    for (const std::string& line : lines_of(report)) {
        out += (line.compare(0, 10, "$ sorvane ") == 0 ? "$ sorvane " + name : line) + "\n";
    }
    return out;
}

// Standard input, and a path that is no regular file (a pipe, a FIFO), is
// read once: the package's own version, the tool's run and the --mkdir hint
// all come from the one copy read.
TEST_F(Try, StandardInputOrAPipeBehavesAsAPath) {
    FileSection in_dir;
    in_dir.files = {{"etc/motd", Payload::of("hello\n")}};
    FlashSection bad_sum = small_flash("A-B-05");
    bad_sum.checksum = 1;
    const std::string good = sectioned_package({small_flash("A-B-05"), in_dir}).value();
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> options;
        int status;
        const char* line;  // a line of the report
    } cases[] = {
        {"the package's own version by default",
         good,
         {"--mkdir", "etc"},
         0,
         "device: /etc/firmware-version holds \"A-B-05\" (the package's own version; "
         "--installed sets another)"},
        {"another version",
         good,
         {"--mkdir", "etc", "--installed", "A-C-05"},
         1,
         "  Invalid firmware version A-B."},
        {"factory mode",
         good,
         {"--mkdir", "etc", "--installed", "A-C-05", "--factory"},
         0,
         "device: factory mode (facmode checkfac exits 0)"},
        {"a missing directory",
         good,
         {},
         1,
         "hint: the package's file \"etc/motd\" needs /mnt/ramdisk/etc; try --mkdir etc"},
        {"a bad checksum",
         sectioned_package({bad_sum}).value(),
         {},
         1,
         "  Firmware check sum fail"},
        {"cut short", good.substr(0, good.size() - 3), {"--mkdir", "etc"}, 1, "  read fail"},
        {"a bare image list: no firmware version",
         bare_image_list({component(TAG_KERNEL, "kernel"), component(TAG_JFFS2, "jffs2")}).value(),
         {},
         0,
         "device: no /etc/firmware-version (--installed VERSION gives it one)"},
        {"empty", "", {}, 1, "  Wrong PKG file format"},
    };
    const std::string fifo = path("fifo");
    struct PipePath {
        const char* name;
        PipedPath kind;
        std::string shown;  // the start of the name in `$ sorvane NAME`
    } pipe_paths[] = {
        {"try <(cat p.pkg)", PipedPath::substitution, "/dev/fd/"},
        {"cat p.pkg | try /dev/stdin", PipedPath::dev_stdin, "/dev/stdin"},
        {"try FIFO, with a writer", PipedPath::fifo, fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pkg = package("p.pkg", c.bytes);
        std::vector<std::string> by_path = {"try", pkg};
        std::vector<std::string> piped = {"try", "-"};
        by_path.insert(by_path.end(), c.options.begin(), c.options.end());
        piped.insert(piped.end(), c.options.begin(), c.options.end());
        ToolRun from_path = run_pack(by_path);
        EXPECT_EQ(from_path.status, c.status) << from_path.out << from_path.err;
        EXPECT_TRUE(has_line(from_path.out, c.line)) << from_path.out;
        // The same run but for the command line shown.
        std::string expected = from_path.out;
        const std::string shown = "$ sorvane " + pkg + "\n";
        ASSERT_NE(expected.find(shown), std::string::npos) << expected;
        expected.replace(expected.find(shown), shown.size(), "$ sorvane -\n");
        // From a pipe, and from a file as standard input.
        for (const ToolRun& from_stdin : {run_pack_piped(piped, c.bytes), run_pack(piped, pkg)}) {
            EXPECT_EQ(from_stdin.out, expected);
            EXPECT_EQ(from_stdin.err, from_path.err);
            EXPECT_EQ(from_stdin.status, from_path.status);
            EXPECT_EQ(entries(tmpdir), std::vector<std::string>{});
        }
        for (const PipePath& how : pipe_paths) {
            SCOPED_TRACE(how.name);
            std::vector<std::string> args = {"try", PACKAGE_WORD};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const ToolRun through = run_pack_through(how.kind, args, pkg, fifo);
            EXPECT_EQ(through.status, from_path.status) << through.out << through.err;
            EXPECT_EQ(through.err, from_path.err);
            EXPECT_EQ(shown_as(through.out, "NAME"), shown_as(from_path.out, "NAME"));
            EXPECT_EQ(lines_starting(through.out, "$ sorvane " + how.shown).size(), 1u)
                << through.out;
            EXPECT_EQ(entries(tmpdir), std::vector<std::string>{});
        }
    }
}

// How the tool gets the package: a stand-in tool tells. It lives outside
// /mnt, which the sandbox of `try` replaces with its own.
TEST_F(Try, StandardInputReachesTheToolAsSorvaneDash) {
    char dir[] = "/tmp/sorvane-try-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
    const std::string tool = std::string(dir) + "/sorvane";
    sandbox::write_file(tool,
                        "#!/bin/sh\n"
                        "echo \"argument $1\"\n"
                        "[ \"$1\" = - ] || echo \"file $(wc -c <\"$1\")\"\n"
                        "echo \"stdin $(wc -c)\"\n");
    chmod(tool.c_str(), 0755);
    const std::string pkg = package("p.pkg", sectioned_package({small_flash("A-B-05")}).value());
    const std::string size = std::to_string(fs::file_size(pkg));

    ToolRun piped = run_pack({"try", "-", "--tool", tool}, pkg);
    ToolRun by_path = run_pack({"try", pkg, "--tool", tool});
    // A FIFO's bytes, kept in a file, reach it by a path as well.
    ToolRun fifo =
        run_pack_through(PipedPath::fifo, {"try", PACKAGE_WORD, "--tool", tool}, pkg, path("f"));
    fs::remove_all(dir);
    EXPECT_EQ(lines_starting(piped.out, "  "),
              (std::vector<std::string>{"  argument -", "  stdin " + size}))
        << piped.out << piped.err;
    for (const ToolRun& named : {by_path, fifo}) {
        EXPECT_EQ(
            lines_starting(named.out, "  "),
            (std::vector<std::string>{"  argument /proc/self/fd/3", "  file " + size, "  stdin 0"}))
            << named.out << named.err;
    }
}

TEST_F(Try, StandardInputLeavesNoTemporaryFile) {
    const std::string pkg = package(
        "p.pkg", sectioned_package({small_flash("A-B-05", pattern_bytes(3 * PAGE))}).value());

    // Standard input that cannot be read, and a TMPDIR that cannot hold it.
    fs::create_directories(path("a-directory"));
    ToolRun unreadable = run_pack({"try", "-"}, path("a-directory"));
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, "sorvane-pack: cannot read standard input: Is a directory\n");
    {
        SmallDisk full(tmpdir, PAGE);
        ToolRun no_room = run_pack({"try", "-"}, pkg);
        EXPECT_EQ(no_room.status, 1);
        EXPECT_EQ(no_room.out, "");
        EXPECT_EQ(no_room.err, "sorvane-pack: cannot keep standard input in a temporary file in " +
                                   tmpdir + ": No space left on device\n");
        EXPECT_EQ(entries(tmpdir), std::vector<std::string>{});
    }
    {
        const ScopedEnv missing("TMPDIR", path("missing"));
        ToolRun no_tmpdir = run_pack({"try", "-"}, pkg);
        EXPECT_EQ(no_tmpdir.status, 1);
        EXPECT_EQ(no_tmpdir.err, "sorvane-pack: cannot make a temporary file in " +
                                     path("missing") +
                                     " for standard input: No such file or directory\n");
    }
    EXPECT_EQ(entries(tmpdir), std::vector<std::string>{});

    // A signal while standard input is still coming.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        int feed[2];
        ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
        Launch launch;
        launch.words = pack_command({"try", "-"});
        launch.stdin_fd = feed[0];
        launch.out = Launch::Out::discard;
        launch.capture_err = false;
        Child child(launch);
        close(feed[0]);
        ASSERT_EQ(write(feed[1], "part of a package", 17), 17);
        // Until it holds its temporary file (unlinked, so only its descriptor tells).
        const std::string held = tmpdir + "/sorvane-pack-try.";
        bool holding = false;
        for (int tries = 0; tries < 2000 && !holding; ++tries) {
            std::error_code ec;
            for (const auto& fd :
                 fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", ec)) {
                std::error_code link_ec;
                const std::string target = fs::read_symlink(fd.path(), link_ec).string();
                if (target.compare(0, held.size(), held) == 0) holding = true;
            }
            if (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(holding);
        child.signal(sig);
        // It ends at once; one that lives on fails the case rather than hangs it.
        bool ended = false;
        for (int tries = 0; tries < 2000 && !ended; ++tries) {
            ended = !child.running();
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ended) {
            ADD_FAILURE() << "still running after the signal";
            child.signal(SIGKILL);
        }
        const ToolRun run = child.wait();
        close(feed[1]);
        EXPECT_TRUE(run.signalled && run.status == 128 + sig) << run.status;
        EXPECT_EQ(entries(tmpdir), std::vector<std::string>{});
    }
}

// `try FIFO` with nobody to write it waits in the open, as `cat FIFO` does.
TEST_F(Try, AFifoWithoutAWriterWaitsForOne) {
    expect_waiting_for_a_writer("try", path("fifo"));
    EXPECT_EQ(entries(tmpdir), std::vector<std::string>{});
}

// ------------------------------------------------------------ signals

// A signal that ends `try` ends the sandbox and the tool first: a stand-in
// tool (outside /mnt, which the sandbox replaces) says where it is and
// waits at a gate; once `try` has ended, neither process is left, and
// opening the gate writes nothing more.
TEST_F(Try, ASignalThatEndsTryEndsTheSandboxAndTheTool) {
    char dir[] = "/tmp/sorvane-try-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
    const std::string tool = std::string(dir) + "/sorvane";
    const std::string gate = std::string(dir) + "/gate";
    const std::string tool_pid = std::string(dir) + "/pid";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
    sandbox::write_file(tool,
                        "#!/bin/bash\n"
                        "echo before the gate\n"
                        "echo $$ >" +
                            tool_pid + ".part && mv " + tool_pid + ".part " + tool_pid +
                            "\n"
                            "read -r word <" +
                            gate +
                            "\n"
                            "echo after the gate\n");
    chmod(tool.c_str(), 0755);
    const std::string pkg = package("p.pkg", sectioned_package({small_flash("A-B-05")}).value());

    // SIGKILL cannot be caught: there the death signal that `try` gives its
    // children ends them, a moment after `try` itself.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM, SIGPIPE, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(tool_pid);
        // Standard output goes to a file that is read once the gate is open.
        const std::string out = path("out");
        sandbox::write_file(out, "");
        Launch launch;
        launch.words = pack_command({"try", pkg, "--tool", tool});
        launch.out = Launch::Out::append;
        launch.append_to = out;
        Child child(launch);
        std::optional<pid_t> tool_process;
        for (int tries = 0; tries < 2000 && !tool_process; ++tries) {
            if (const auto text = sandbox::read_file_if_there(tool_pid)) {
                tool_process = std::stoi(*text);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ASSERT_TRUE(tool_process.has_value()) << "the tool did not start";
        // The tool's parent is the inside, the sandbox's last process.
        std::optional<pid_t> inside;
        for (const pid_t under_try : children_of(child.pid())) {
            const std::vector<pid_t> under = children_of(under_try);
            if (std::find(under.begin(), under.end(), *tool_process) != under.end()) {
                inside = under_try;
            }
        }
        ASSERT_TRUE(inside.has_value()) << "the tool does not run under the inside";

        child.signal(sig);
        const ToolRun run = child.wait();
        EXPECT_TRUE(run.signalled && run.status == 128 + sig) << run.status << run.err;
        for (const pid_t process : {*inside, *tool_process}) {
            if (sig != SIGKILL) {
                // Killed and reaped before `try` ended.
                EXPECT_EQ(process_state(process), 0) << process;
                continue;
            }
            bool ended = false;
            for (int tries = 0; tries < 2000 && !ended; ++tries) {
                const char state = process_state(process);
                ended = state == 0 || state == 'Z';
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(ended) << process << " still runs";
        }
        // Were the tool still there, it would go on and the inside report it.
        const int open_gate = open(gate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(open_gate, 0) << std::strerror(errno);
        ASSERT_EQ(write(open_gate, "go\n", 3), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(open_gate);
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> report = lines_of(sandbox::read_file(out));
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(report.back(), "$ sorvane " + pkg) << sandbox::read_file(out);
    }
    fs::remove_all(dir);
}

// ------------------------------------------------------------ the --mkdir hint

TEST_F(Try, HintNamesTheMkdirThatHelps) {
    struct Case {
        const char* name;
        std::vector<std::string> names;  // of the package's files, in order
        bool bad_flash;                  // the device stops before the files
        std::vector<std::string> mkdirs;
        int status;
        std::vector<std::string> hints;
    } cases[] = {
        {"one directory",
         {"etc/motd"},
         false,
         {},
         1,
         {"hint: the package's file \"etc/motd\" needs /mnt/ramdisk/etc; try --mkdir etc"}},
        {"given", {"etc/motd"}, false, {"etc"}, 0, {}},
        {"given in another spelling", {"a/b/c"}, false, {"./a//b/"}, 0, {}},
        {"the deeper one makes both",
         {"a/x", "a/b/c"},
         false,
         {},
         1,
         {"hint: the package's file \"a/b/c\" needs /mnt/ramdisk/a/b; try --mkdir a/b"}},
        {"the parent given, not the deeper one",
         {"a/b/c"},
         false,
         {"a"},
         1,
         {"hint: the package's file \"a/b/c\" needs /mnt/ramdisk/a/b; try --mkdir a/b"}},
        {"a deeper --mkdir makes its parents",
         {"a/x", "c/y"},
         false,
         {"a/b"},
         1,
         {"hint: the package's file \"c/y\" needs /mnt/ramdisk/c; try --mkdir c"}},
        {"two missing, each named",
         {"var/x", "etc/motd", "etc/issue"},
         false,
         {},
         1,
         {"hint: the package's file \"etc/issue\" needs /mnt/ramdisk/etc; try --mkdir etc",
          "hint: the package's file \"var/x\" needs /mnt/ramdisk/var; try --mkdir var"}},
        {"one of two given",
         {"etc/motd", "var/log/x"},
         false,
         {"etc"},
         1,
         {"hint: the package's file \"var/log/x\" needs /mnt/ramdisk/var/log; try --mkdir "
          "var/log"}},
        {"a name as the device keeps it, normalised",
         {"./etc//motd"},
         false,
         {},
         1,
         {"hint: the package's file \"etc/motd\" needs /mnt/ramdisk/etc; try --mkdir etc"}},
        {"a name that stands for a directory: no --mkdir helps", {"x/"}, false, {}, 1, {}},
        {"the device stops before the names", {"etc/motd"}, true, {}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileSection files;
        for (const std::string& name : c.names) files.files.push_back({name, Payload::of(name)});
        FlashSection flash = small_flash("A-B-05");
        if (c.bad_flash) flash.checksum = 1;
        const std::string pkg = package("p.pkg", sectioned_package({flash, files}).value());
        std::vector<std::string> args = {"try", pkg};
        for (const std::string& dir : c.mkdirs) args.insert(args.end(), {"--mkdir", dir});
        ToolRun run = run_pack(args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_EQ(lines_starting(run.out, "hint: "), c.hints) << run.out;
        // A hint comes only after the device's own line, at the end of the report.
        if (!c.hints.empty()) {
            EXPECT_TRUE(has_line(run.out, "  Open output file fail")) << run.out;
            EXPECT_EQ(lines_of(run.out).back(), c.hints.back());
        }
        if (c.hints.empty()) continue;
        // What the hints say is enough.
        for (const std::string& hint : c.hints) {
            args.insert(args.end(), {"--mkdir", hint.substr(hint.rfind(' ') + 1)});
        }
        ToolRun again = run_pack(args);
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(lines_starting(again.out, "hint: "), std::vector<std::string>{});
    }
}

// Directory names with bytes that must not reach a terminal as they are,
// or that a reader could take for another name, and a device that prints
// an ESC sequence: the hint, the --mkdir it names (given back as the raw
// bytes), the device's directory line, the one row of the file and the
// device's own lines, with no control byte and no byte that is not UTF-8
// anywhere in the report.
TEST_F(Try, ReportShowsNamesAndLinesSafely) {
    struct Row {
        std::string dir;   // the package's file is DIR/f
        std::string file;  // "DIR/f" in running text
        std::string bare;  // DIR in a command
        std::string path;  // /mnt/ramdisk/DIR
        std::string row;   // DIR/f in the files table
        bool utf8;
    } rows[] = {
        {"motd\n", "\"motd\\x0a/f\"", "motd\\x0a", "/mnt/ramdisk/motd\\x0a", "motd\\x0a/f", true},
        {"a\tb", "\"a\\x09b/f\"", "a\\x09b", "/mnt/ramdisk/a\\x09b", "a\\x09b/f", true},
        {"\x1b[2J", "\"\\x1b[2J/f\"", "\\x1b[2J", "/mnt/ramdisk/\\x1b[2J", "\\x1b[2J/f", true},
        {"motd ", "\"motd /f\"", "\"motd \"", "\"/mnt/ramdisk/motd \"", "motd /f", true},
        {" motd", "\" motd/f\"", "\" motd\"", "/mnt/ramdisk/ motd", "\" motd/f\"", true},
        {"d\xff", "\"d\\xff/f\"", "d\\xff", "/mnt/ramdisk/d\\xff", "d\\xff/f", false},
        {"caf\xc3", "\"caf\\xc3/f\"", "caf\\xc3", "/mnt/ramdisk/caf\\xc3", "caf\\xc3/f", false},
        {"o\xc0\xaf", "\"o\\xc0\\xaf/f\"", "o\\xc0\\xaf", "/mnt/ramdisk/o\\xc0\\xaf",
         "o\\xc0\\xaf/f", false},
        {"caf\xc3\xa9", "\"caf\xc3\xa9/f\"", "caf\xc3\xa9", "/mnt/ramdisk/caf\xc3\xa9",
         "caf\xc3\xa9/f", true},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac/f\"", "\xe6\x97\xa5\xe6\x9c\xac",
         "/mnt/ramdisk/\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac/f", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("directory " + row.bare);
        const auto expect_clean = [&](const std::string& out) {
            for (char c : out) {
                const auto byte = static_cast<unsigned char>(c);
                EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << int{byte} << "\n"
                                                                         << out;
                if (byte >= 0x80 && !(row.utf8 && row.dir.find(c) != std::string::npos)) {
                    ADD_FAILURE() << "byte " << int{byte} << " in\n" << out;
                }
            }
        };
        FileSection files;
        files.files = {{row.dir + "/f", Payload::of("12345")}};
        const std::string pkg = package(
            "p.pkg",
            sectioned_package({flash_section("A-B-05", "S-\x1b[31m", Payload::of("IMG!")), files})
                .value());
        ToolRun hinted = run_pack({"try", pkg});
        EXPECT_EQ(hinted.status, 1) << hinted.err;
        expect_clean(hinted.out);
        expect_clean(hinted.err);
        EXPECT_TRUE(has_line(hinted.out, "  Support script version : S-\\x1b[31m")) << hinted.out;
        EXPECT_EQ(lines_starting(hinted.out, "hint: "),
                  std::vector<std::string>{"hint: the package's file " + row.file + " needs " +
                                           row.path + "; try --mkdir " + row.bare})
            << hinted.out;

        // The --mkdir of the hint, as the bytes it shows.
        ToolRun made = run_pack({"try", pkg, "--mkdir", row.dir});
        EXPECT_EQ(made.status, 0) << made.out << made.err;
        expect_clean(made.out);
        expect_clean(made.err);
        EXPECT_TRUE(has_line(made.out, "device: directory " + row.path)) << made.out;
        char file_row[256];
        std::snprintf(file_row, sizeof file_row, "  %s %10u bytes  crc32 0x%08x",
                      table_cell(row.row).c_str(), 5u, crc_of("12345"));
        EXPECT_TRUE(has_line(made.out, file_row)) << made.out;
        // Three device lines, the command, three tool lines, its end, and the
        // files: each line of the report is one line.
        EXPECT_EQ(lines_of(made.out).size(), 11u) << made.out;
        EXPECT_EQ(lines_starting(made.out, "  flash.bin ").size(), 1u) << made.out;
    }
}

// ------------------------------------------------------------ --keep

TEST_F(Try, KeepCopiesWhatTheDeviceLeft) {
    const std::string image = pattern_bytes(9000);
    const std::string deep = pattern_bytes(2 * PAGE + 1);
    WebSection web;
    web.archive = Payload::of("web archive");
    FileSection files;
    files.files = {{"d/e/n", Payload::of(deep)}, {"./top", Payload::of("top\n")}};
    const std::string pkg =
        package("p.pkg", sectioned_package({small_flash("A-B-05", image), web, files}).value());
    const Files left = {{"d/e/n", deep},
                        {"flash.bin", flash_bin(image)},
                        {"top", "top\n"},
                        {"www.tar.gz", "web archive"}};

    // A new directory, its parents made too; directories without files stay behind.
    const std::string kept = path("kept/new/dir");
    ToolRun run = run_pack({"try", pkg, "--mkdir", "d/e", "--mkdir", "empty", "--keep", kept});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(has_line(run.out, "kept 4 files in " + kept)) << run.out;
    EXPECT_EQ(files_under(kept), left);
    EXPECT_FALSE(fs::exists(kept + "/empty"));

    // An empty directory that exists; the package on standard input.
    fs::create_directories(path("empty"));
    ToolRun piped = run_pack({"try", "-", "--mkdir", "d/e", "--keep", path("empty")}, pkg);
    EXPECT_EQ(piped.status, 0) << piped.out << piped.err;
    EXPECT_EQ(files_under(path("empty")), left);

    // What a refusing device left is kept as well: here what fitted.
    ToolRun full = run_pack({"try", pkg, "--mkdir", "d/e", "--ramdisk-size", std::to_string(PAGE),
                             "--keep", path("part")});
    EXPECT_EQ(full.status, 1) << full.out << full.err;
    EXPECT_TRUE(has_line(full.out, "  write fail")) << full.out;
    EXPECT_TRUE(has_line(full.out, "kept 1 file in " + path("part"))) << full.out;
    const Files part = files_under(path("part"));
    ASSERT_EQ(part.size(), 1u);
    ASSERT_EQ(part.count("flash.bin"), 1u);
    EXPECT_EQ(part.at("flash.bin"), flash_bin(image).substr(0, part.at("flash.bin").size()));
    EXPECT_LT(part.at("flash.bin").size(), flash_bin(image).size());

    // A directory that cannot take the copy: the run happens, the copy fails
    // at the file named, and leaves no part of it. Files are copied by name:
    // d/e/n (3 pages), then flash.bin (3 pages).
    struct NoRoom {
        const char* name;
        uint64_t disk;
        const char* failed;
        Files whole;  // the files copied before it
    } no_rooms[] = {
        {"the first file", PAGE, "d/e/n", {}},
        {"the second file, midway", 4 * PAGE, "flash.bin", {{"d/e/n", deep}}},
    };
    for (const NoRoom& c : no_rooms) {
        SCOPED_TRACE(c.name);
        const std::string dir = path(std::string("small-") + std::to_string(c.disk));
        SmallDisk small(dir, c.disk);
        ToolRun no_room = run_pack({"try", pkg, "--mkdir", "d/e", "--keep", dir});
        EXPECT_EQ(no_room.status, 1);
        EXPECT_TRUE(has_line(no_room.out, "exit status 0")) << no_room.out;
        EXPECT_EQ(lines_starting(no_room.out, "kept "), std::vector<std::string>{});
        EXPECT_EQ(no_room.err, "sorvane-pack: cannot write " + dir + "/" + c.failed +
                                   ": No space left on device\n");
        EXPECT_EQ(files_under(dir), c.whole);
        std::vector<std::string> top = entries(dir);
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, std::vector<std::string>{"d"});
    }
}

TEST_F(Try, KeepRefusesADirectoryInUse) {
    const std::string pkg = package("p.pkg", sectioned_package({small_flash("A-B-05")}).value());
    sandbox::write_file(path("used/old"), "old");
    sandbox::write_file(path("a-file"), "file");
    struct Case {
        const char* name;
        std::string dir;
        int status;
        std::string err;
    } cases[] = {
        {"not empty", path("used"), 1,
         "sorvane-pack: --keep directory " + path("used") +
             " is not empty; give a new or empty one\n"},
        {"a file", path("a-file"), 1,
         "sorvane-pack: cannot make --keep directory " + path("a-file") + ": Not a directory\n"},
        {"beneath a file", path("a-file") + "/sub", 1,
         "sorvane-pack: cannot make --keep directory " + path("a-file") + "/sub" +
             ": Not a directory\n"},
        {"no name", "", 2,
         "sorvane-pack: try: --keep takes a directory, not an empty name (sorvane-pack try "
         "--help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = run_pack({"try", pkg, "--keep", c.dir});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");  // refused before the run
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(files_under(path("used")), (Files{{"old", "old"}}));
    EXPECT_EQ(sandbox::read_file(path("a-file")), "file");
}

}  // namespace
}  // namespace e2e
