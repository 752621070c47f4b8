// SPDX-License-Identifier: MIT
// sorvane-pack as a Unix command, run as a separate process: its exit
// statuses and one-line messages, create's output (through links, to
// devices and descriptors, whole or not at all on any signal), the
// manifest from a pipe, a FIFO or standard input, a standard output that
// is full or a closed pipe, and an output that is one of the inputs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "tests/support/pack_run.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// sorvane-pack with ARGS, its output going to OUT.
Launch pack(const std::vector<std::string>& args, Launch::Out out = Launch::Out::capture) {
    Launch launch;
    launch.words = pack_command(args);
    launch.out = out;
    return launch;
}

std::string shown(const std::vector<std::string>& args) {
    std::string text = "sorvane-pack";
    for (const std::string& arg : args) text += " " + arg;
    return text;
}

// Every line of ERR is a message of the tool's own: "sorvane-pack: ...".
void expect_messages(const std::string& err) {
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n') << err;
    for (const std::string& line : lines_of(err)) {
        EXPECT_EQ(line.rfind("sorvane-pack: ", 0), 0u) << line;
    }
}

// The names in the scratch dir, to see that a run left nothing behind.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A shell command line: bash runs SCRIPT with $0 the tool and $1... ARGS.
Launch shell(const std::string& script, const std::vector<std::string>& args,
             Launch::Out out = Launch::Out::capture) {
    Launch launch;
    launch.words = {"/bin/bash", "-c", script, pack_command({}).front()};
    launch.words.insert(launch.words.end(), args.begin(), args.end());
    launch.out = out;
    return launch;
}

// LAUNCH on a file system without unnamed files (tests/support/no_tmpfile.c),
// so that create takes its named temporary file.
void without_tmpfile(Launch& launch) {
    const char* shim = std::getenv("SORVANE_NO_TMPFILE");
    ASSERT_NE(shim, nullptr) << "SORVANE_NO_TMPFILE is not set";
    const char* asan = std::getenv("ASAN_OPTIONS");
    launch.env.push_back({"LD_PRELOAD", shim});
    // A sanitizer runtime wants to come first; the shim has nothing to check.
    launch.env.push_back(
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
}

// Bytes the process PID has handed to write(), or 0 once it is gone.
uint64_t bytes_written_by(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        uint64_t value = 0;
        io >> value;
        if (key == "wchar:") return value;
    }
    return 0;
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

class PackCli : public Pack {
  protected:
    void SetUp() override {
        Pack::SetUp();
        sandbox::write_file(path("img"), "IMAGE");
        sandbox::write_file(path("m.toml"),
                            "firmware_version = \"A-B-05\"\n[flash]\nimage = \"img\"\n");
        sandbox::write_file(path("good.pkg"), sectioned_package({small_flash("A-B-05")}).value());
        sandbox::write_file(path("bad.pkg"), "PKG?");
        fs::create_directories(path("dir"));
    }

    // The package create makes of m.toml, as -o - writes it.
    std::string reference() {
        const ToolRun made = run(pack({"create", "-o", "-", path("m.toml")}));
        EXPECT_EQ(made.status, 0) << made.err;
        return made.out;
    }

    // The summary line create writes on standard error for OUT.
    std::string summary(const std::string& out) {
        return "sorvane-pack: " + out + ": " + std::to_string(reference().size()) +
               " bytes, sectioned package, firmware version A-B-05: flash (plain image)\n";
    }
};

// ------------------------------------------------------------ exit statuses

// 2 when the command line alone is wrong; 1 when what it names says no.
// Every message is one line beginning "sorvane-pack:".
TEST_F(PackCli, OneExitStatusContract) {
    const std::string commands =
        "; the commands are create, list, extract, sign, verify, key-id, try";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error; empty: only its form is checked
        std::string stdin_path = "/dev/null";
    } cases[] = {
        {{}, 2, "sorvane-pack: no command given" + commands + " (sorvane-pack --help)\n"},
        {{"frob"},
         2,
         "sorvane-pack: unknown command \"frob\"" + commands + " (sorvane-pack --help)\n"},
        {{"frob", "--help"},
         2,
         "sorvane-pack: unknown command \"frob\"" + commands + " (sorvane-pack --help)\n"},
        {{"list"}, 2, "sorvane-pack: list: package is required (sorvane-pack list --help)\n"},
        // An unknown option is named even where something required is missing too.
        {{"--bogus"}, 2, "sorvane-pack: unknown option --bogus (sorvane-pack --help)\n"},
        {{"list", "--bogus"},
         2,
         "sorvane-pack: list: unknown option --bogus (sorvane-pack list --help)\n"},
        {{"list", "--bogus", "@good.pkg"},
         2,
         "sorvane-pack: list: unknown option --bogus (sorvane-pack list --help)\n"},
        {{"create", "@m.toml"},
         2,
         "sorvane-pack: create: --output is required (sorvane-pack create --help)\n"},
        // The parser's own faults, in the words of the rest.
        {{"create", "@m.toml", "-o"},
         2,
         "sorvane-pack: create: --output takes OUT; none was given (sorvane-pack create --help)\n"},
        {{"create", "-o", "@o", "@m.toml", "b", "c"},
         2,
         "sorvane-pack: create: unexpected arguments b, c (sorvane-pack create --help)\n"},
        {{"extract", "@good.pkg", "-C", "@o", "-C", "@o"},
         2,
         "sorvane-pack: extract: --directory is given 2 times; it takes 1 (sorvane-pack extract "
         "--help)\n"},
        {{"sign", "@good.pkg", "-o", "@o", "--key", "@k", "--signature", "@s"},
         2,
         "sorvane-pack: sign: --key and --signature do not mix: a package is signed one way "
         "(sorvane-pack sign --help)\n"},
        {{"sign", "@good.pkg", "-o", "@o", "--key", "@k", "--sign-command", "c", "--signature",
          "@s"},
         2,
         "sorvane-pack: sign: --key, --sign-command and --signature do not mix: a package is "
         "signed one way (sorvane-pack sign --help)\n"},
        {{"create", "-o", "@o", "@m.toml", "--image", "@img"},
         2,
         "sorvane-pack: create: a manifest and content options do not mix: put it all in the "
         "manifest (sorvane-pack create --help)\n"},
        {{"create", "-o", "@o", "--image", "@img"}, 2, ""},  // no version
        {{"create", "@img"}, 2, ""},                         // no -o
        {{"create", "-o", "@o"}, 2, ""},                     // nothing to pack
        {{"create", "-o", "@o", "--image", "@img", "--kernel", "@img"}, 2, ""},
        {{"create", "-o", "@o", "--firmware-version", "A-B-05", "--image", "@img", "--file",
          "noequals"},
         2,
         ""},
        {{"create", "-o", "@o", "--firmware-version", "A-" + std::string(28, 'B') + "-05",
          "--image", "@img"},
         1,
         ""},
        {{"try", "@good.pkg", "--mkdir", "../x"}, 2, ""},
        // A missing manifest is a missing input, as a missing image is.
        {{"create", "-o", "@o", "@none.toml"},
         1,
         "sorvane-pack: cannot read manifest @none.toml: No such file or directory\n"},
        {{"create", "-o", "@o", "@dir"},
         1,
         "sorvane-pack: cannot read manifest @dir: a directory\n"},
        {{"create", "-o", "@o", "--firmware-version", "A-B-05", "--image", "@none"},
         1,
         "sorvane-pack: --image: cannot read input \"@none\": No such file or directory\n"},
        {{"list", "@none"}, 1, "sorvane-pack: cannot open @none: No such file or directory\n"},
        {{"list", "@dir"}, 1, "sorvane-pack: cannot open @dir: Is a directory\n"},
        {{"try", "@none"}, 1, ""},
        // list's fault line names the package.
        {{"list", "@bad.pkg"},
         1,
         "sorvane-pack: @bad.pkg: offset 0: wrong package magic 0x3f474b50 (a sectioned package "
         "begins with 0x30bcd8f4, an image list with 0x76b539a9) (the device prints \"Wrong PKG "
         "file format\")\n"},
        {{"list", "-"},
         1,
         "sorvane-pack: standard input: offset 0: wrong package magic 0x3f474b50 (a sectioned "
         "package begins with 0x30bcd8f4, an image list with 0x76b539a9) (the device prints "
         "\"Wrong PKG file format\")\n",
         "@bad.pkg"},
        {{"list", "@good.pkg"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(expand(arg));
        SCOPED_TRACE(shown(args));
        Launch launch = pack(args);
        launch.stdin_path = expand(c.stdin_path);
        const ToolRun ended = run(launch);
        ASSERT_FALSE(ended.signalled);
        EXPECT_EQ(ended.status, c.status) << ended.err;
        if (c.status == 0) {
            EXPECT_EQ(ended.err, "");
            continue;
        }
        expect_messages(ended.err);
        EXPECT_EQ(lines_of(ended.err).size(), 1u) << ended.err;
        if (!c.err.empty()) {
            std::string expected = c.err;
            for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@')) {
                const size_t end = expected.find_first_of(" :\"", at);
                expected.replace(at, end - at, path(expected.substr(at + 1, end - at - 1)));
            }
            EXPECT_EQ(ended.err, expected);
        }
        EXPECT_FALSE(fs::exists(path("o")));
    }
}

// Malformed arguments (status 2) and faults of what they name (status 1),
// each said in exactly one line: a usage error names its command, as the
// parser's own do.
TEST_F(PackCli, OneFaultOneLine) {
    const std::string fw = "--firmware-version", image = "--image";
    auto usage = [](const std::string& command, const std::string& what) {
        return "sorvane-pack: " + command + ": " + what + " (sorvane-pack " + command +
               " --help)\n";
    };
    sandbox::write_file(path("name3.toml"),
                        "firmware_version = \"A-B-05\"\n[flash]\nimage = "
                        "\"img\"\n[[files]]\nname = 3\npath = \"img\"\n");
    sandbox::write_file(path("nopath.toml"),
                        "firmware_version = \"A-B-05\"\n[flash]\nimage = "
                        "\"img\"\n[[files]]\nname = \"a\"\npath = \"\"\n");
    sandbox::write_file(path("nul.toml"),
                        "firmware_version = \"A-B\\u000005\"\n[flash]\nimage = \"img\"\n");
    sandbox::write_file(path("empty.toml"), "");
    sandbox::write_file(path("kind.toml"),
                        "type = \"image-list\"\n[[components]]\nkind = 7\npath = \"img\"\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // with "@NAME" for an input's path
    } cases[] = {
        {{"create", "-o", "@o", fw, "A-B-05", image, "@img", "--file", "=@img"},
         2,
         usage("create", "--file takes NAME=PATH, not \"=@img\"")},
        {{"create", "-o", "@o", fw, "A-B-05", image, "@img", "--file", "a="},
         2,
         usage("create", "--file takes NAME=PATH, not \"a=\"")},
        {{"create", "-o", "", "@m.toml"},
         2,
         usage("create", "--output takes a file name or -, not an empty one")},
        {{"create", "-o", "@o", ""},
         2,
         usage("create", "the manifest takes a file name, not an empty one")},
        {{"create", "-o", "@o", fw, "A-B-05", image, ""},
         2,
         usage("create", "--image takes a file name, not an empty one")},
        {{"create", "-o", "@o", fw, "", image, "@img"},
         2,
         usage("create", "--firmware-version takes a firmware version, not an empty one")},
        {{"create", "-o", "@o", fw, "A-B-05", image, "@img", "--web", ""},
         2,
         usage("create", "--web takes a file name, not an empty one")},
        {{"create", "-o", "@o", "--bare-list", "--kernel", ""},
         2,
         usage("create", "--kernel takes a file name, not an empty one")},
        {{"create", "-o", "@o"},
         2,
         usage("create",
               "nothing to pack: give a manifest, --image FILE or component files (--kernel "
               "FILE ...)")},
        {{"create", "-o", "@o", image, "@img"},
         2,
         usage("create",
               "a sectioned package needs --firmware-version (or --bare-list for an image list)")},
        {{"create", "-o", "@o", image, "@img", "--kernel", "@img"},
         2,
         usage("create",
               "--image and component options do not mix: a flash section holds a plain image "
               "or components")},
        {{"list", ""}, 2, usage("list", "the package takes a file name or -, not an empty one")},
        {{"list", "--installed", "", "@good.pkg"},
         2,
         usage("list", "--installed takes a firmware version, not an empty one")},
        {{"list", "-", "-"}, 2, usage("list", "standard input (-) can be listed only once")},
        {{"try", ""}, 2, usage("try", "the package takes a file name or -, not an empty one")},
        {{"try", "@good.pkg", "--installed", ""},
         2,
         usage("try", "--installed takes a firmware version, not an empty one")},
        {{"try", "@good.pkg", "--ramdisk-size", "junk"},
         2,
         usage("try",
               "--ramdisk-size takes a number of bytes above 0 with an optional K, M or G suffix "
               "(16M), not \"junk\"")},
        {{"try", "@good.pkg", "--ramdisk-size", ""},
         2,
         usage("try",
               "--ramdisk-size takes a number of bytes above 0 with an optional K, M or G suffix "
               "(16M), not \"\"")},
        {{"try", "@good.pkg", "--mkdir", ""},
         2,
         usage("try", "--mkdir takes a relative path without \"..\", not \"\"")},
        {{"try", "@good.pkg", "--tool", ""},
         2,
         usage("try", "--tool takes a file name, not an empty one")},
        {{"try", "@good.pkg", "--sandbox", ""},
         2,
         usage("try", "--sandbox takes a file name, not an empty one")},
        {{"list", "--version"}, 2, usage("list", "unknown option --version")},
        // One fault of a manifest, one line.
        {{"create", "-o", "@o", "@name3.toml"},
         1,
         "sorvane-pack: @name3.toml:5: name must be a string\n"},
        {{"create", "-o", "@o", "@nopath.toml"},
         1,
         "sorvane-pack: @nopath.toml:6: path is empty\n"},
        {{"create", "-o", "@o", "@kind.toml"},
         1,
         "sorvane-pack: @kind.toml:3: kind must be a string\n"},
        {{"create", "-o", "@o", "@nul.toml"},
         1,
         "sorvane-pack: @nul.toml:1: firmware version \"A-B\\x0005\" contains a NUL character; a "
         "device would cut it there\n"},
        // --file as given, escaped as every name is: a backslash doubled, a
        // space at an end in quotes.
        {{"create", "-o", "@o", fw, "A-B-05", image, "@img", "--file", "a\\b/=@img"},
         1,
         "sorvane-pack: --file a\\\\b/=@img: file name \"a\\\\b/\" names a directory, not a "
         "file; a device cannot create it (the device prints \"Open output file fail\")\n"},
        {{"create", "-o", "@o", fw, "A-B-05", image, "@img", "--file", " a/=@img"},
         1,
         "sorvane-pack: --file \" a/=@img\": file name \" a/\" names a directory, not a file; a "
         "device cannot create it (the device prints \"Open output file fail\")\n"},
        {{"create", "-o", "@o", "@empty.toml"},
         1,
         "sorvane-pack: @empty.toml: a sectioned package needs a flash section (an image or "
         "components) and a firmware version: the flash section carries the version that every "
         "device checks\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(expand(arg));
        SCOPED_TRACE(shown(args));
        const ToolRun ended = run(pack(args));
        ASSERT_FALSE(ended.signalled);
        EXPECT_EQ(ended.status, c.status) << ended.err;
        std::string expected = c.err;
        for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@')) {
            const size_t end = expected.find_first_of(" :\"", at);
            expected.replace(at, end - at, path(expected.substr(at + 1, end - at - 1)));
        }
        EXPECT_EQ(ended.err, expected);
        EXPECT_EQ(ended.out, "");
        EXPECT_FALSE(fs::exists(path("o")));
    }
}

// Counts in create's summary and list's lines are singular for one: "1
// component", "1 byte".
TEST_F(PackCli, PluralsForOne) {
    sandbox::write_file(path("one"), "x");
    const ToolRun made =
        run(pack({"create", "-o", path("list.pkg"), "--bare-list", "--kernel", path("img")}));
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_NE((made.out + made.err).find(": 29 bytes, bare image list of 1 component\n"),
              std::string::npos)
        << made.out << made.err;
    const ToolRun with_file =
        run(pack({"create", "-o", path("file.pkg"), "--firmware-version", "A-B-05", "--image",
                  path("img"), "--file", "one=" + path("one")}));
    EXPECT_EQ(with_file.status, 0) << with_file.err;
    const ToolRun listed = run(pack({"list", path("file.pkg")}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("    file name \"one\"\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("content, 1 byte, crc32 "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  one                               1 byte   crc32 "),
              std::string::npos)
        << listed.out;
}

// Each refusal of a manifest is a message of its own, on a line of its own.
TEST_F(PackCli, ManifestRefusalsAreMessages) {
    sandbox::write_file(path("two.toml"),
                        "firmware_version = \"A-B-05\"\n[flash]\nimage = \"img\"\nimgae = \"img\"\n"
                        "[web]\npth = \"img\"\n");
    const ToolRun ended = run(pack({"create", "-o", path("o"), path("two.toml")}));
    EXPECT_FALSE(ended.signalled);
    EXPECT_EQ(ended.status, 1);
    expect_messages(ended.err);
    EXPECT_EQ(ended.err, "sorvane-pack: " + path("two.toml") +
                             ":4: unknown key \"imgae\" in [flash]\n"
                             "sorvane-pack: " +
                             path("two.toml") + ":6: unknown key \"pth\" in [web]\n" +
                             "sorvane-pack: " + path("two.toml") +
                             ":5: [web] needs path, the web content archive\n");
}

// Messages from inside try's device sandbox are the tool's too: here its
// isolation check refuses to run (it believes it is still in the caller's
// namespace).
TEST_F(PackCli, TrySandboxMessagesBeginWithTheToolsName) {
    const std::string own_namespace = fs::read_symlink("/proc/self/ns/mnt").string();
    Launch launch = pack({"try", path("good.pkg")});
    launch.env = {{"SORVANE_SANDBOX_OUTER_NS", own_namespace}};
    const ToolRun ended = run(launch);
    EXPECT_FALSE(ended.signalled);
    EXPECT_EQ(ended.status, 1);
    expect_messages(ended.err);
    EXPECT_NE(ended.err.find("sorvane-pack: device sandbox isolation check failed: still in the "
                             "caller's mount namespace\n"),
              std::string::npos)
        << ended.err;
    EXPECT_EQ(ended.out, "");
}

TEST_F(PackCli, HelpStatesTheContract) {
    const ToolRun ended = run(pack({"--help"}));
    EXPECT_EQ(ended.status, 0);
    EXPECT_NE(ended.out.find("Exit status: 0 success; 1 an input, the package or the device said "
                             "no"),
              std::string::npos)
        << ended.out;
    EXPECT_NE(ended.out.find("2 the command line is wrong"), std::string::npos) << ended.out;
}

// Every command's help goes to standard output, with status 0.
TEST_F(PackCli, EveryCommandHasHelp) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"create", "--help"}, {"list", "--help"}, {"try", "--help"}}) {
        SCOPED_TRACE(shown(args));
        const ToolRun ended = run(pack(args));
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.err, "");
        EXPECT_NE(ended.out.find("Usage"), std::string::npos) << ended.out;
    }
}

// ------------------------------------------------------------ signals

// A signal while create writes a large package (sparse inputs of 3 GiB,
// 9 GiB in all, so it is still writing), as an unnamed file and, where the
// file system has none, as a named one: nothing new is left in the folder,
// an earlier package under the name stays, and the process ends by the
// signal (128 + the signal, as a shell shows it). SIGKILL cannot be
// caught: only the unnamed file is sure to go then. SIGXFSZ comes from the
// kernel itself, at the file size limit (ulimit -f, in 1 KiB blocks).
TEST_F(PackCli, SignalDuringCreateLeavesNoFile) {
    const std::string big = path("big");
    sandbox::write_file(big, "");
    fs::resize_file(big, 3ull << 30);
    const std::string dir = fs::path(path("out.pkg")).parent_path().string();
    const std::vector<std::string> create = {"create",
                                             "-o",
                                             path("out.pkg"),
                                             "--firmware-version",
                                             "A-B-05",
                                             "--image",
                                             big,
                                             "--web",
                                             big,
                                             "--file",
                                             "a=" + big};
    struct Case {
        int signal_number;
        bool named;               // the named fallback
        bool file_limit = false;  // raised by the kernel at ulimit -f 1024
    } cases[] = {
        {SIGQUIT, false}, {SIGUSR1, false}, {SIGALRM, false},      {SIGTERM, false},
        {SIGINT, false},  {SIGHUP, false},  {SIGKILL, false},      {SIGXFSZ, false, true},
        {SIGQUIT, true},  {SIGUSR1, true},  {SIGALRM, true},       {SIGTERM, true},
        {SIGINT, true},   {SIGHUP, true},   {SIGXFSZ, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal_number)) +
                     (c.named ? ", named temporary file" : ", unnamed file"));
        sandbox::write_file(path("out.pkg"), "earlier package");
        const std::vector<std::string> before = names_in(dir);
        // No core file from SIGQUIT or SIGXFSZ; exec keeps the pid.
        Launch launch = shell(std::string("ulimit -c 0; ") +
                                  (c.file_limit ? "ulimit -f 1024; " : "") + "exec \"$0\" \"$@\"",
                              create);
        if (c.named) without_tmpfile(launch);
        Child child(launch);
        if (!c.file_limit) {
            // Until it has written its first MiB.
            while (bytes_written_by(child.pid()) < 1 << 20) {
                if (!child.running()) {
                    const ToolRun early = child.wait();
                    FAIL() << "create ended before it was signalled: status " << early.status
                           << ", " << early.err;
                }
                usleep(1000);
            }
            // Written under a name of its own, or under none at all.
            const std::vector<std::string> writing = names_in(dir);
            if (c.named) {
                EXPECT_EQ(writing.size(), before.size() + 1);
            } else {
                EXPECT_EQ(writing, before);
            }
            ASSERT_TRUE(child.signal(c.signal_number));
        }
        const ToolRun ended = child.wait();
        EXPECT_TRUE(ended.signalled) << "status " << ended.status << ": " << ended.err;
        EXPECT_EQ(ended.status, 128 + c.signal_number);
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(names_in(dir), before);
        EXPECT_EQ(sandbox::read_file(path("out.pkg")), "earlier package");
    }
}

// ------------------------------------------------------------ create's output

// -o follows symbolic links as `cp` and the shell's `>` do, writes a
// device, a FIFO or a descriptor of its own in place, keeps an existing
// file's mode, and puts the summary line on standard error: standard output
// carries nothing.
TEST_F(PackCli, OutputFollowsLinksAndKeepsModes) {
    const std::string package = reference();
    const mode_t new_mode = 0666 & ~current_umask();
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string output;  // -o
        int status;
        std::string written;  // the file that then holds the package ("": none)
        mode_t mode = 0;      // its mode, when not 0
        std::string err;      // "": the summary line for `output`
        std::function<void()> check = [] {};
    } cases[] = {
        {"a link is written through",
         [&] {
             sandbox::write_file(path("real.pkg"), "earlier package");
             fs::create_symlink("real.pkg", path("link"));
         },
         path("link"), 0, path("real.pkg"), 0, "",
         [&] { EXPECT_EQ(fs::read_symlink(path("link")), "real.pkg"); }},
        {"a link to a link, relative to each link's folder",
         [&] {
             fs::create_symlink("../real.pkg", path("dir/inner"));
             fs::create_symlink("dir/inner", path("outer"));
         },
         path("outer"), 0, path("real.pkg"), 0, "",
         [&] {
             EXPECT_TRUE(fs::is_symlink(path("outer")));
             EXPECT_TRUE(fs::is_symlink(path("dir/inner")));
         }},
        {"a dangling link makes its target",
         [&] { fs::create_symlink("dir/new.pkg", path("dangling")); }, path("dangling"), 0,
         path("dir/new.pkg"), new_mode, "",
         [&] { EXPECT_EQ(fs::read_symlink(path("dangling")), "dir/new.pkg"); }},
        {"a link loop is an error",
         [&] {
             fs::create_symlink("loop2", path("loop1"));
             fs::create_symlink("loop1", path("loop2"));
         },
         path("loop1"), 1, "", 0,
         "sorvane-pack: cannot write " + path("loop1") + ": Too many levels of symbolic links\n",
         [&] {
             EXPECT_TRUE(fs::is_symlink(path("loop1")));
             EXPECT_TRUE(fs::is_symlink(path("loop2")));
         }},
        {"an existing 0755 output keeps its mode",
         [&] {
             sandbox::write_file(path("exec.pkg"), "earlier package");
             fs::permissions(path("exec.pkg"), static_cast<fs::perms>(0755));
         },
         path("exec.pkg"), 0, path("exec.pkg"), 0755, ""},
        {"an existing 0600 output keeps its mode",
         [&] {
             sandbox::write_file(path("private.pkg"), "earlier package");
             fs::permissions(path("private.pkg"), static_cast<fs::perms>(0600));
         },
         path("private.pkg"), 0, path("private.pkg"), 0600, ""},
        {"a new output has the umask's mode", [] {}, path("new.pkg"), 0, path("new.pkg"), new_mode,
         ""},
        {"an existing FIFO is written in place",
         [&] { ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0); }, path("fifo"), 0, "", 0, "",
         [&] { EXPECT_TRUE(fs::is_fifo(path("fifo"))); }},
    };
    const std::string dir = fs::path(path("m.toml")).parent_path().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        std::vector<std::string> before = names_in(dir);
        if (!fs::exists(c.written) && fs::path(c.written).parent_path() == dir) {
            before.push_back(fs::path(c.written).filename().string());
        }
        std::sort(before.begin(), before.end());
        // A FIFO's reader, as `cat FIFO` would be.
        std::string from_fifo;
        std::thread reader;
        std::error_code ec;
        if (fs::is_fifo(c.output, ec)) {
            reader = std::thread([&] { from_fifo = sandbox::read_file(c.output); });
        }
        const ToolRun ended = run(pack({"create", "-o", c.output, path("m.toml")}));
        if (reader.joinable()) {
            reader.join();
            EXPECT_TRUE(from_fifo == package) << "the FIFO's reader got another package";
        }
        EXPECT_FALSE(ended.signalled);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err, c.err.empty() ? summary(c.output) : c.err);
        if (!c.written.empty()) {
            EXPECT_TRUE(sandbox::read_file(c.written) == package) << c.written;
            struct stat st;
            ASSERT_EQ(lstat(c.written.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            if (c.mode != 0) {
                EXPECT_EQ(st.st_mode & 07777, c.mode);
            }
        }
        c.check();
        // Nothing besides: no temporary file, no link replaced.
        EXPECT_EQ(names_in(dir), before);
    }
}

// A descriptor of the process's own (/dev/fd/N, /dev/stdout) is written as
// it stands, as -o - is: into a pipe, into a file (at its offset, in its
// append mode), and only the package goes there; the summary names the
// output on standard error.
TEST_F(PackCli, OutputToOwnDescriptors) {
    const std::string package = reference();
    const std::string m = path("m.toml");
    // Through a pipe into list: the stream holds the package alone.
    {
        const ToolRun piped = run(shell(
            "set -o pipefail; \"$0\" create -o /dev/fd/1 \"$1\" | \"$0\" list -q - && echo listed",
            {m}));
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, "listed\n");
        EXPECT_EQ(piped.err, summary("/dev/fd/1"));
    }
    // Into a file, from its start and appended to it.
    for (const std::string& out : {std::string("/dev/fd/1"), std::string("/proc/self/fd/1")}) {
        SCOPED_TRACE(out);
        const ToolRun to_file = run(pack({"create", "-o", out, m}));
        EXPECT_EQ(to_file.status, 0) << to_file.err;
        EXPECT_TRUE(to_file.out == package);
        EXPECT_EQ(to_file.err, summary(out));

        sandbox::write_file(path("log"), "head");
        Launch appended = pack({"create", "-o", out, m}, Launch::Out::append);
        appended.append_to = path("log");
        const ToolRun ended = run(appended);
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_TRUE(sandbox::read_file(path("log")) == "head" + package);
    }
}

// /dev/stdout as the system has it, a link to /proc/self/fd/1, and
// /dev/null, in a /dev of the case's own (a tmpfs in a mount namespace
// inside the sandbox's; the real /dev is never written): written through,
// and both are still there as they were.
TEST_F(PackCli, OutputToDevStdoutAndDevNull) {
    const std::string package = reference();
    const std::string script = R"sh(set -eu
mkdir "$2/host-dev"
mount --rbind /dev "$2/host-dev"
mount -t tmpfs sorvane-dev /dev
touch /dev/null
mount --bind "$2/host-dev/null" /dev/null
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/1 /dev/stdout
"$0" create -o /dev/stdout "$1" >"$2/stdout.pkg"
"$0" create -o /dev/null "$1"
[ "$(readlink /dev/stdout)" = /proc/self/fd/1 ] && echo "stdout is a link"
[ -c /dev/null ] && echo "null is a device"
)sh";
    Launch launch;
    launch.words = {"unshare",      "--mount",  "/bin/bash", "-c", script, pack_command({}).front(),
                    path("m.toml"), path("dir")};
    const ToolRun ended = run(launch);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, "stdout is a link\nnull is a device\n");
    EXPECT_EQ(ended.err, summary("/dev/stdout") + summary("/dev/null"));
    EXPECT_TRUE(sandbox::read_file(path("dir/stdout.pkg")) == package);
}

// The summary on standard error, never on standard output: a closed
// standard output changes nothing (`create -o p.pkg m | true`), and a
// closed standard error ends the run by SIGPIPE before the package is in
// place, leaving nothing, with the unnamed and with the named file.
TEST_F(PackCli, SummaryIntoAClosedPipe) {
    const std::string package = reference();
    const std::string dir = fs::path(path("m.toml")).parent_path().string();
    {
        const std::vector<std::string> before = names_in(dir);
        const ToolRun ended =
            run(pack({"create", "-o", path("p.pkg"), path("m.toml")}, Launch::Out::closed_pipe));
        EXPECT_FALSE(ended.signalled);
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(ended.err, summary(path("p.pkg")));
        EXPECT_TRUE(sandbox::read_file(path("p.pkg")) == package);
        std::vector<std::string> expected = before;
        expected.push_back("p.pkg");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(dir), expected);
    }
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
        sandbox::write_file(path("q.pkg"), "earlier package");
        const std::vector<std::string> before = names_in(dir);
        Launch launch =
            shell("exec \"$0\" \"$@\" 2>&1", {"create", "-o", path("q.pkg"), path("m.toml")},
                  Launch::Out::closed_pipe);
        if (named) without_tmpfile(launch);
        const ToolRun ended = run(launch);
        EXPECT_TRUE(ended.signalled) << "status " << ended.status;
        EXPECT_EQ(ended.status, 128 + SIGPIPE);
        EXPECT_EQ(sandbox::read_file(path("q.pkg")), "earlier package");
        EXPECT_EQ(names_in(dir), before);
    }
}

// The named fallback writes the same package, keeps the mode, and leaves
// no temporary file.
TEST_F(PackCli, NamedFallbackWritesTheSamePackage) {
    const std::string package = reference();
    const std::string dir = fs::path(path("m.toml")).parent_path().string();
    sandbox::write_file(path("exec.pkg"), "earlier package");
    fs::permissions(path("exec.pkg"), static_cast<fs::perms>(0755));
    const std::vector<std::string> before = names_in(dir);
    Launch launch = pack({"create", "-o", path("exec.pkg"), path("m.toml")});
    without_tmpfile(launch);
    const ToolRun ended = run(launch);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.err, summary(path("exec.pkg")));
    EXPECT_TRUE(sandbox::read_file(path("exec.pkg")) == package);
    EXPECT_EQ(fs::status(path("exec.pkg")).permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(names_in(dir), before);
}

// ------------------------------------------------------------ the manifest

// A manifest that is not a regular file is read once, as a file is: from a
// pipe (<(cat m.toml), paths then relative to the working folder), a FIFO
// (relative to the FIFO's folder), and standard input (-, relative to the
// working folder, named "standard input" in messages).
TEST_F(PackCli, ManifestFromPipesFifosAndStandardInput) {
    const std::string package = reference();
    const std::string dir = fs::path(path("m.toml")).parent_path().string();
    // In dir/, so that its folder is not the working one.
    const std::string text = sandbox::read_file(path("m.toml"));
    sandbox::write_file(path("dir/m.toml"), text);
    sandbox::write_file(
        path("dir/bad.toml"),
        "firmware_version = \"A-B-05\"\n[flash]\nimage = \"img\"\nimgae = \"img\"\n");
    struct Case {
        std::string name;
        std::string script;  // run in the scratch folder; $1 the output
        int status;
        std::string err;  // "": the summary line
        std::string stdin_path = "/dev/null";
    } cases[] = {
        {"a pipe, <(cat m.toml)", "\"$0\" create -o \"$1\" <(cat dir/m.toml)", 0, ""},
        {"standard input, a file", "\"$0\" create -o \"$1\" -", 0, "", path("dir/m.toml")},
        {"standard input, a pipe", "cat dir/m.toml | \"$0\" create -o \"$1\" -", 0, ""},
        {"/dev/stdin, a pipe", "cat dir/m.toml | \"$0\" create -o \"$1\" /dev/stdin", 0, ""},
        {"standard input's faults name it", "\"$0\" create -o \"$1\" -", 1,
         "sorvane-pack: standard input:4: unknown key \"imgae\" in [flash]\n",
         path("dir/bad.toml")},
        {"standard input is the output", "\"$0\" create -o m.toml -", 1,
         "sorvane-pack: output m.toml is the manifest standard input (the same file); nothing "
         "written\n",
         path("m.toml")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("out.pkg"));
        Launch launch = shell("cd \"$2\" && " + c.script, {path("out.pkg"), dir});
        launch.stdin_path = c.stdin_path;
        const ToolRun ended = run(launch);
        EXPECT_FALSE(ended.signalled);
        EXPECT_EQ(ended.status, c.status) << ended.err;
        EXPECT_EQ(ended.err, c.err.empty() ? summary(path("out.pkg")) : c.err);
        if (c.status == 0) {
            EXPECT_TRUE(sandbox::read_file(path("out.pkg")) == package);
        }
        EXPECT_EQ(sandbox::read_file(path("m.toml")), text);
    }

    // A FIFO, written once by a writer that opens it once: a second open
    // would wait for ever (stopped after a minute).
    ASSERT_EQ(mkfifo(path("m.fifo").c_str(), 0600), 0);
    fs::remove(path("out.pkg"));
    Child child(pack({"create", "-o", path("out.pkg"), path("m.fifo")}));
    const std::string fifo = path("m.fifo");
    std::thread writer([&] { sandbox::write_file(fifo, text); });
    writer.join();
    for (int waited = 0; child.running() && waited < 60000; ++waited) usleep(1000);
    if (child.running()) child.signal(SIGKILL);
    const ToolRun ended = child.wait();
    EXPECT_FALSE(ended.signalled) << "create waited for a second writer";
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.err, summary(path("out.pkg")));
    EXPECT_TRUE(sandbox::read_file(path("out.pkg")) == package);
}

// ------------------------------------------------------------ standard output

// A standard output that cannot be written is said, and the status is 1.
// create -o FILE writes nothing there (its summary goes to standard error),
// so a full standard output does not stop it.
TEST_F(PackCli, FullStandardOutput) {
    {
        const ToolRun ended =
            run(pack({"create", "-o", path("o"), path("m.toml")}, Launch::Out::full));
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(ended.err, summary(path("o")));
        EXPECT_TRUE(sandbox::read_file(path("o")) == reference());
        fs::remove(path("o"));
    }
    const std::vector<std::vector<std::string>> cases = {
        {"list", path("good.pkg")}, {"create", "-o", "-", path("m.toml")},
        {"try", path("good.pkg")},  {"--help"},
        {"list", "--help"},         {"--version"},
    };
    static const std::regex message("sorvane-pack: cannot write standard output: .+\n");
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(shown(args));
        const ToolRun ended = run(pack(args, Launch::Out::full));
        EXPECT_FALSE(ended.signalled);
        EXPECT_EQ(ended.status, 1);
        EXPECT_TRUE(std::regex_match(ended.err, message)) << ended.err;
        EXPECT_FALSE(fs::exists(path("o")));
    }
}

// A closed pipe ends the run by SIGPIPE without a word, as it ends cat,
// also where the parent left SIGPIPE ignored or blocked; try ends the way
// the inside of its sandbox did.
TEST_F(PackCli, ClosedPipeEndsQuietly) {
    const std::vector<std::vector<std::string>> cases = {
        {"list", path("good.pkg")},
        {"create", "-o", "-", path("m.toml")},
        {"try", path("good.pkg")},
        {"--help"},
    };
    for (const std::vector<std::string>& args : cases) {
        for (const auto& [sigpipe, how] :
             {std::pair{Launch::Sigpipe::left_default, ""},
              std::pair{Launch::Sigpipe::ignored, ", SIGPIPE ignored"},
              std::pair{Launch::Sigpipe::blocked, ", SIGPIPE blocked"}}) {
            SCOPED_TRACE(shown(args) + how);
            Launch launch = pack(args, Launch::Out::closed_pipe);
            launch.sigpipe = sigpipe;
            const ToolRun ended = run(launch);
            EXPECT_TRUE(ended.signalled) << "status " << ended.status;
            EXPECT_EQ(ended.status, 128 + SIGPIPE);
            EXPECT_EQ(ended.err, "");
        }
    }
}

// `list PKG | head -1` with a listing larger than the pipe holds: list is
// still writing when head leaves, and the shell sees 141.
TEST_F(PackCli, ListIntoHead) {
    FileSection files;
    for (int i = 0; i < 2000; ++i)
        files.files.push_back({"f" + std::to_string(i), Payload::of("x")});
    sandbox::write_file(path("many.pkg"),
                        sectioned_package({small_flash("A-B-05"), files}).value());
    const std::string script = "set -o pipefail; \"$0\" list \"$1\" | head -1";
    Launch shell;
    shell.words = {"/bin/bash", "-c", script, pack_command({}).front(), path("many.pkg")};
    const ToolRun piped = run(shell);
    EXPECT_EQ(piped.status, 128 + SIGPIPE);
    EXPECT_EQ(piped.out, "         0          package magic 0x30bcd8f4: sectioned package\n");
    EXPECT_EQ(piped.err, "");
}

// ------------------------------------------------------------ terminals

// A package is never written to a terminal, by any name of it: -o - with
// standard output on one, /dev/stdout then, the terminal's own device. A
// usage error, as for -o -, and nothing reaches the terminal.
TEST_F(PackCli, NoPackageToATerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // Refused before the key is looked at.
    const std::string key = path("none.pem");
    const std::string own = "refusing to write a package to a terminal; redirect standard output";
    const auto named = [](const std::string& name) {
        return "refusing to write a package to a terminal: " + name +
               " is one; redirect standard output or give a file";
    };
    struct Case {
        std::vector<std::string> args;
        bool stdout_on_terminal;
        std::string says;
    } cases[] = {
        {{"create", "-o", "-", path("m.toml")}, true, own},
        {{"create", "-o", "/dev/stdout", path("m.toml")}, true, named("/dev/stdout")},
        {{"create", "-o", terminal, path("m.toml")}, false, named(terminal)},
        {{"sign", path("good.pkg"), "-o", "-", "--key", key}, true, own},
        {{"sign", path("good.pkg"), "-o", terminal, "--key", key}, false, named(terminal)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        Launch launch = pack(c.args);
        if (c.stdout_on_terminal) {
            launch.out = Launch::Out::append;
            launch.append_to = terminal;
        }
        const ToolRun ended = run(launch);
        EXPECT_EQ(ended.status, 2) << ended.err;
        EXPECT_EQ(ended.err, "sorvane-pack: " + c.args[0] + ": " + c.says + " (sorvane-pack " +
                                 c.args[0] + " --help)\n");
        char byte;
        const int flags = fcntl(master, F_GETFL);
        fcntl(master, F_SETFL, flags | O_NONBLOCK);
        EXPECT_LT(read(master, &byte, 1), 1) << "bytes reached the terminal";
        fcntl(master, F_SETFL, flags);
    }
    close(master);
}

// ------------------------------------------------------------ output is an input

// An output that is the same file as an input, by any name, is refused
// before anything is written: the input stays whole and nothing is left.
TEST_F(PackCli, OutputThatIsAnInput) {
    const std::string image = path("img"), manifest = path("m.toml");
    fs::create_hard_link(image, path("hard"));
    fs::create_symlink(image, path("soft"));
    sandbox::write_file(path("web.toml"),
                        "firmware_version = \"A-B-05\"\n[flash]\nimage = \"img\"\n"
                        "[web]\npath = \"out.pkg\"\n");
    sandbox::write_file(path("out.pkg"), "earlier package");
    const std::string options = " (the same file); nothing written\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        bool to_stdout = false;  // standard output appends to the input `img`
    } cases[] = {
        {{"create", "-o", image, "--firmware-version", "A-B-05", "--image", image},
         "output " + image + " is the input " + image + " of --image"},
        {{"create", "-o", manifest, manifest},
         "output " + manifest + " is the manifest " + manifest},
        {{"create", "-o", path("hard"), manifest},
         "output " + path("hard") + " is the input " + image + " of " + manifest + ":3"},
        {{"create", "-o", path("soft"), "--bare-list", "--kernel", image},
         "output " + path("soft") + " is the input " + image + " of --kernel"},
        {{"create", "-o", path("out.pkg"), path("web.toml")},
         "output " + path("out.pkg") + " is the input " + path("out.pkg") + " of " +
             path("web.toml") + ":5"},
        {{"create", "-o", path("hard"), "--firmware-version", "A-B-05", "--image", path("out.pkg"),
          "--file", "n=" + path("soft")},
         "output " + path("hard") + " is the input " + path("soft") +
             " of --file n=" + path("soft")},
        {{"create", "-o", "-", manifest},
         "standard output is the input " + image + " of " + manifest + ":3",
         true},
    };
    const std::string dir = fs::path(image).parent_path().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        const std::vector<std::string> before = names_in(dir);
        Launch launch = pack(c.args);
        if (c.to_stdout) {
            launch.out = Launch::Out::append;
            launch.append_to = image;
        }
        const ToolRun ended = run(launch);
        EXPECT_FALSE(ended.signalled);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.err, "sorvane-pack: " + c.err + options);
        EXPECT_EQ(sandbox::read_file(image), "IMAGE");
        EXPECT_EQ(sandbox::read_file(path("out.pkg")), "earlier package");
        EXPECT_EQ(sandbox::read_file(manifest),
                  "firmware_version = \"A-B-05\"\n[flash]\nimage = \"img\"\n");
        EXPECT_EQ(names_in(dir), before);
    }
}

}  // namespace
}  // namespace e2e
