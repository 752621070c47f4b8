// SPDX-License-Identifier: MIT
// The command line, the factory-mode probe and the package dispatcher, run
// through the real tool.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "cli/run_control.h"
#include "tests/support/e2e.h"
#include "version/firmware_version.h"

namespace e2e {
namespace {

// Compared with standard error as a whole, so a change in spacing or in the final newline fails
// the test as well.
const char* const USAGE =
    "usage: sorvane -\n"
    "       sorvane <source-filename>\n";

// GoogleTest builds the fixture once per TEST_F, not per table row, so the tests that loop over
// cases and need a fresh state call sandbox::reset() themselves.
class CommandLine : public sandbox::SandboxTest {};

TEST_F(CommandLine, WrongArgumentCountPrintsUsageOnly) {
    // Two hyphens are as wrong as two names: the count decides before "-" can mean standard input.
    const std::vector<std::vector<std::string>> cases = {{}, {"a", "b"}, {"-", "-"}};
    for (const auto& args : cases) {
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, USAGE);
    }
    // Nothing resets the sandbox inside the loop, so this one count covers all three runs.
    EXPECT_EQ(sandbox::probe_runs(), 0);
}

TEST_F(CommandLine, MissingFileFailsSilentlyWithoutProbe) {
    ToolRun run = run_tool({"/mnt/ramdisk/no-such-package"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Status 1 is also what a usage error gives; the empty standard error is what tells the two
    // apart.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(sandbox::probe_runs(), 0);
}

TEST_F(CommandLine, ArgumentsStartingWithHyphenAreFileNames) {
    // The tool must get "-x" and "--" bare, since a directory in front would hide the hyphen. They
    // are therefore relative names, and the working directory has to be the scratch one.
    ASSERT_EQ(chdir(sandbox::temp_path("").c_str()), 0);
    const std::string package = bare_image_list({component(TAG_KERNEL, "k")}).value();
    for (const std::string name : {"-x", "--"}) {
        // Otherwise the kernel.mkimg unpacked for "-x" could satisfy the check for "--".
        sandbox::reset();
        // Failing before the file exists and succeeding after shows that the name is looked up as
        // a file, not taken as an option.
        EXPECT_EQ(run_tool({name}).status, 1) << name << " does not exist yet";
        std::FILE* file = std::fopen(name.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(package.data(), 1, package.size(), file);
        // Flushes the buffered bytes; the tool would otherwise find a short or empty file.
        std::fclose(file);
        ToolRun run = run_tool({name});
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(sandbox::read_output("kernel.mkimg"), "k") << name;
        std::remove(name.c_str());
    }
}

TEST_F(CommandLine, StandardInputUnpacksLikeThePath) {
    sandbox::set_installed_version("A-B-05\n");
    WebSection web;
    web.archive = Payload::pattern(10000);
    FileSection files;
    files.files = {{"extra.txt", Payload::of("extra")}};
    const std::string package = sectioned_package({small_flash("A-B-05"), web, files}).value();

    ToolRun from_path = run_package_file(package);
    // Taken before the reset, because the second run leaves its files in the same place.
    Files path_files = ramdisk();
    sandbox::reset();
    // The reset drops the installed version too, so it is set again to give both runs the same
    // start.
    sandbox::set_installed_version("A-B-05\n");
    ToolRun from_stdin = run_package_stdin(package);

    EXPECT_EQ(from_path.status, 0);
    EXPECT_EQ(from_stdin.status, from_path.status);
    EXPECT_EQ(from_stdin.out, from_path.out);
    EXPECT_EQ(ramdisk(), path_files);
    EXPECT_EQ(path_files.size(), 3u);
}

// The probe decides factory mode through the shell's exit status: only 0
// is factory mode. A package whose version prefix differs from the
// installed one shows which mode the tool saw.
struct ProbeCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*setup)();
    // What sorvane::factory_status must hold after the probe. 127 is the shell's status for a
    // command it cannot find; any nonzero value leads to the same refusal below.
    int factory_status;
};

const ProbeCase PROBE_CASES[] = {
    {"exit 0", [] { sandbox::set_probe_exit(0); }, 0},
    {"exit 1", [] { sandbox::set_probe_exit(1); }, 1},
    {"missing", [] { sandbox::set_probe_missing(); }, 127},
    {"killed", [] { sandbox::set_probe_killed(); }, 255},
};

class Probe : public sandbox::SandboxTest {};

TEST_F(Probe, OnlyStatusZeroIsFactoryMode) {
    // Prefix A-C against the installed A-B: the version check alone would refuse it, so the
    // outcome depends only on the mode.
    const std::string package = sectioned_package({small_flash("A-C-05")}).value();
    for (const ProbeCase& c : PROBE_CASES) {
        sandbox::reset();
        sandbox::set_installed_version("A-B-05");
        c.setup();

        // Called directly to see the exact status; the tool run below only shows whether it was
        // zero.
        sorvane::probe_factory_mode();
        EXPECT_EQ(sorvane::factory_status, c.factory_status) << c.name;

        ToolRun run = run_package_file(package);
        bool factory = c.factory_status == 0;
        EXPECT_EQ(run.status, factory ? 0 : 1) << c.name;
        // The flash lines appear in both modes, as the refusal comes after them and names only the
        // prefix: A-C, not A-C-05.
        EXPECT_EQ(run.out, flash_lines("A-C-05", "S-1", 4) +
                               (factory ? "" : "Invalid firmware version A-C.\n"))
            << c.name;
    }
}

TEST_F(Probe, RunsOnceAfterOpeningBeforeReading) {
    const std::string package = bare_image_list({component(TAG_KERNEL, "k")}).value();
    ASSERT_EQ(run_package_stdin(package).status, 0);
    ASSERT_EQ(sandbox::probe_runs(), 1);
    // The stub's standard input is not the tool's (it would log its offset
    // there); the reading probe below shows the tool had read nothing yet.
    EXPECT_EQ(sandbox::probe_log(), std::vector<std::string>{"checkfac"});
}

// A probe that reads its standard input to the end takes nothing of a
// package on the tool's standard input, through a pipe or from a file: the
// package unpacks whole, as from its path. From a file the stub also logs
// how far the tool had read it when the probe ran: not at all.
TEST_F(Probe, ReadingProbeSeesNothingOfThePackage) {
    sandbox::set_installed_version("A-B-05\n");
    WebSection web;
    // More than the 64 KiB a Linux pipe holds by default, so the package cannot sit in the pipe
    // whole and the writer has to feed it while the tool reads.
    web.archive = Payload::pattern(100000);
    FileSection files;
    files.files = {{"extra.txt", Payload::of("extra")}};
    const std::string package = sectioned_package({small_flash("A-B-05"), web, files}).value();
    const ToolRun reference = run_package_file(package);
    const Files reference_files = ramdisk();
    ASSERT_EQ(reference.status, 0);
    ASSERT_EQ(reference_files.size(), 3u);

    const struct {
        const char* name;
        ToolRun (*run)(const std::string& package);
        // The one line the stub must log. A pipe has no file offset, so only the file case reports
        // one.
        const char* log;
    } cases[] = {
        {"pipe",
         [](const std::string& bytes) {
             int fds[2];
             // Close-on-exec keeps the write end out of the tool, which would otherwise hold its
             // own input open and never see its end.
             if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
             // If the tool exits early, write then fails with EPIPE and the loop stops, instead of
             // the signal ending the test process.
             std::signal(SIGPIPE, SIG_IGN);
             return run_command(tool_command({"-"}), fds[0], [&] {
                 // Leaves the tool as the only reader, so writing after it has gone fails rather
                 // than blocking on a full pipe.
                 close(fds[0]);
                 // write may take only part of the bytes; `at` advances by what was taken and
                 // stays put when a signal interrupts.
                 for (size_t at = 0; at < bytes.size();) {
                     ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
                     if (n < 0 && errno == EINTR) continue;
                     if (n <= 0) break;
                     at += static_cast<size_t>(n);
                 }
                 // Gives the tool its end of input.
                 close(fds[1]);
             });
         },
         "checkfac read=0"},
        {"file", run_package_stdin, "checkfac read=0 caller-stdin-offset=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::reset();
        sandbox::set_installed_version("A-B-05\n");
        sandbox::set_probe_reading();
        const ToolRun run = c.run(package);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, reference.out);
        EXPECT_EQ(ramdisk(), reference_files);
        // A list of exactly one entry, so this also checks that the probe ran once.
        EXPECT_EQ(sandbox::probe_log(), std::vector<std::string>{c.log});
    }
}

// Package magics and section tags.
struct DispatchCase {
    const char* name;
    std::string package;
    std::string out;
};

class Dispatcher : public sandbox::SandboxTest {};

TEST_F(Dispatcher, RefusesWhatIsNotAPackage) {
    const std::string magic = u32le(PKG_MAGIC);
    // Input that ends at a section boundary, or one byte into a two-byte tag, counts as the end of
    // the sections. The run then fails for want of a version, and the empty prefix leaves nothing
    // before the full stop. A complete but unexpected tag is a format error.
    const DispatchCase cases[] = {
        {"empty input", "", "Wrong PKG file format\n"},
        {"three bytes", magic.substr(0, 3), "Wrong PKG file format\n"},
        {"other magic", u32le(0x12345678), "Wrong PKG file format\n"},
        {"image list magic cut", u32le(IMAGE_LIST_MAGIC).substr(0, 3), "Wrong PKG file format\n"},
        // Without a firmware version the gate is not asked: no version file
        // exists here, and its failure line does not appear.
        {"magic only", magic, "Invalid firmware version .\n"},
        {"half a section tag", magic + "\x01", "Invalid firmware version .\n"},
        {"content tag at package level", magic + u16le(TAG_CONTENT_DATA),
         "Wrong PKG file format\n"},
        {"unknown section tag", magic + u16le(0x8004), "Wrong PKG file format\n"},
        {"zero section tag", magic + u16le(0), "Wrong PKG file format\n"},
    };
    for (const DispatchCase& c : cases) {
        sandbox::reset();
        SCOPED_TRACE(c.name);
        // The empty list means that no case may leave a file behind.
        expect_run(c.package, c.out, 1, {});
    }
}

TEST_F(Dispatcher, WebSectionAloneFailsOnMissingFirmwareVersion) {
    sandbox::set_installed_version("A-B-05\n");
    WebSection web;
    web.archive = Payload::of("tar");
    // The archive is written as its section is read, so it stays although the run fails at the
    // end.
    expect_run(sectioned_package({web}).value(), "Invalid firmware version .\n", 1,
               {{"www.tar.gz", "tar"}});
}

TEST_F(Dispatcher, FileSetSectionMustBeLast) {
    sandbox::set_installed_version("A-B-05\n");
    FileSection files;
    files.files = {{"a", Payload::of("1")}};
    // "a" is already written when the flash section is refused, and none of that section's lines
    // are printed.
    expect_run(sectioned_package({files, small_flash("A-B-05")}).value(), "Wrong PKG file format\n",
               1, {{"a", "1"}});
}

TEST_F(Dispatcher, SectionsInAnyOrderAndRepeated) {
    sandbox::set_installed_version("A-B-05\n");
    WebSection web1, web2;
    web1.archive = Payload::of("first");
    web2.archive = Payload::of("second");
    FileSection files;
    files.files = {{"f", Payload::of("data")}};
    // Both flash sections print their lines, but the later archive and image replace the earlier
    // ones under the same names. flash.bin is the four image bytes, their sum (73 + 77 + 71 + 33 =
    // 254) and a zero word, 12 bytes in all.
    expect_run(sectioned_package({web1, small_flash("A-B-04"), web2, small_flash("A-B-05"), files})
                   .value(),
               flash_lines("A-B-04", "S-1", 4) + flash_lines("A-B-05", "S-1", 4), 0,
               {{"www.tar.gz", "second"},
                {"flash.bin", std::string("IMG!") + u32le('I' + 'M' + 'G' + '!') + u32le(0)},
                {"f", "data"}});
}

}  // namespace
}  // namespace e2e
