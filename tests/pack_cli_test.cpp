// sorvane-pack as a Unix command, run as a separate process: its exit
// statuses and one-line messages, a signal during create, a standard
// output that is full or a closed pipe, and an output that is one of the
// inputs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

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
};

// ------------------------------------------------------------ exit statuses

// 2 when the command line alone is wrong; 1 when what it names says no.
// Every message is one line beginning "sorvane-pack:".
TEST_F(PackCli, OneExitStatusContract) {
    const std::string commands = "; the commands are create, list, try";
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
        {{"--bogus"},
         2,
         "sorvane-pack: The following argument was not expected: --bogus (sorvane-pack --help)\n"},
        {{"list", "--bogus"},
         2,
         "sorvane-pack: list: The following argument was not expected: --bogus (sorvane-pack list "
         "--help)\n"},
        {{"list", "--bogus", "@good.pkg"},
         2,
         "sorvane-pack: list: The following argument was not expected: --bogus (sorvane-pack list "
         "--help)\n"},
        {{"create", "@m.toml"},
         2,
         "sorvane-pack: create: --output is required (sorvane-pack create --help)\n"},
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
        {{"list", "--version"},
         2,
         usage("list", "The following argument was not expected: --version")},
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

// A real signal while create writes a large package (sparse inputs of
// 3 GiB, 9 GiB in all, so it is still writing): the temporary file goes, an
// earlier package under the name stays, and the process ends by the signal
// (128 + the signal, as a shell shows it).
TEST_F(PackCli, SignalDuringCreateRemovesTheTemporaryFile) {
    const std::string big = path("big");
    sandbox::write_file(big, "");
    fs::resize_file(big, 3ull << 30);
    const std::string dir = fs::path(path("out.pkg")).parent_path().string();
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        sandbox::write_file(path("out.pkg"), "earlier package");
        const std::vector<std::string> before = names_in(dir);
        Child child(pack({"create", "-o", path("out.pkg"), "--firmware-version", "A-B-05",
                          "--image", big, "--web", big, "--file", "a=" + big}));
        // Until the temporary file beside the output holds its first MiB.
        bool writing = false;
        while (!writing) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                const std::string name = entry.path().filename().string();
                std::error_code ec;
                if (name.rfind("out.pkg.", 0) == 0 && fs::file_size(entry.path(), ec) >= 1 << 20) {
                    writing = true;
                }
            }
            if (!writing && !child.running()) {
                const ToolRun early = child.wait();
                FAIL() << "create ended before it was signalled: status " << early.status << ", "
                       << early.err;
            }
            if (!writing) usleep(1000);
        }
        ASSERT_TRUE(child.signal(signal_number));
        const ToolRun ended = child.wait();
        EXPECT_TRUE(ended.signalled) << "status " << ended.status << ": " << ended.err;
        EXPECT_EQ(ended.status, 128 + signal_number);
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(names_in(dir), before);
        EXPECT_EQ(sandbox::read_file(path("out.pkg")), "earlier package");
    }
}

// ------------------------------------------------------------ standard output

// A standard output that cannot be written is said, and the status is 1;
// create leaves no package under the name then either.
TEST_F(PackCli, FullStandardOutput) {
    const std::vector<std::vector<std::string>> cases = {
        {"list", path("good.pkg")},
        {"create", "-o", "-", path("m.toml")},
        {"create", "-o", path("o"), path("m.toml")},
        {"try", path("good.pkg")},
        {"--help"},
        {"list", "--help"},
        {"--version"},
    };
    static const std::regex message("sorvane-pack: cannot write standard output(: .+)?\n");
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
