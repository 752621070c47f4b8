// SPDX-License-Identifier: MIT
// sorvane-pack try PKG [--installed VERSION] [--factory] [--mkdir DIR]...
//                      [--ramdisk-size SIZE] [--keep DIR] [--tool PATH] [--sandbox PATH]
//
// Runs the sorvane device tool on PKG (- for standard input) in the device
// sandbox, on a simulated device with VERSION installed (default: the
// package's own), and prints the tool's output lines, its exit status and
// the files it left in /mnt/ramdisk (copied into DIR with --keep, each file
// whole or not at all). A PKG that is no regular file is read once, as -
// is. A signal that ends try ends the sandbox and the tool with it. Exit
// status: the tool's (0 or 1); 1 also for a package, tool or sandbox that
// cannot be found or set up, standard input that cannot be kept or a --keep
// directory that fails; 2 the command line is wrong.
//
// sorvane-pack sandboxed-try --tool PATH --name NAME --fd N [--stdin] [--installed VERSION]
//                            [--own-version] [--factory] [--mkdir DIR]...
//                            [--ramdisk-size BYTES] [--keep-fd N --keep-name DIR]
//
// Hidden: what the sandbox runs inside itself to set the simulated device
// up and run the tool (see pack/trial/trial.h); its report goes to standard
// output, and its exit status (SANDBOXED_*) tells the outside how it ended.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack/rules.h"
#include "pack/text.h"
#include "pack/trial/trial.h"

namespace sorvane::pack_cli {
namespace {

using namespace sorvane::pack;
namespace fs = std::filesystem;

// A --ramdisk-size: a whole number of bytes, optionally followed by K, M or
// G (powers of 1024, either case); none when it is not one, is 0 or does not
// fit in 64 bits.
std::optional<uint64_t> parse_size(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || text.size() - digits > 1) return std::nullopt;
    int shift = 0;
    if (digits < text.size()) {
        switch (text[digits]) {
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
            default:
                return std::nullopt;
        }
    }
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

// Each of the faults found.
void complain_all(const Error& error) {
    for (const std::string& message : error.messages) complain(message);
}

bool executable(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

// The device tool or the sandbox script that `try` runs when none is given:
// in the helper directory of an installed tree (SORVANE_HELPERS_FROM_BINDIR,
// relative to sorvane-pack's own directory, set at configure time from the
// install dirs), else beside sorvane-pack, as in the build tree.
// Complains, naming both places, when neither has it.
std::optional<std::string> find_helper(const char* name, const std::string& what,
                                       const std::string& option) {
    const fs::path bin = self_path().parent_path();
    const fs::path helpers = (bin / SORVANE_HELPERS_FROM_BINDIR).lexically_normal();
    for (const fs::path& dir : {helpers, bin}) {
        if (executable(dir / name)) return (dir / name).string();
    }
    complain("no " + what + " found in " + helpers.string() + " or beside sorvane-pack; give " +
             option + " PATH");
    return std::nullopt;
}

std::optional<std::string> find_tool(const std::string& given) {
    if (!given.empty()) {
        if (executable(given)) return fs::absolute(given).string();
        complain("no executable device tool at " + given);
        return std::nullopt;
    }
    return find_helper(DEVICE_TOOL_NAME, "device tool", "--tool");
}

std::optional<std::string> find_sandbox(const std::string& given) {
    if (!given.empty()) {
        if (executable(given)) return fs::absolute(given).string();
        complain("no executable sandbox script at " + given);
        return std::nullopt;
    }
    return find_helper("sandbox.sh", "device sandbox script", "--sandbox");
}

struct TryOptions {
    TryRequest request;
    std::string installed;
    CLI::Option* installed_option = nullptr;
    std::string tool_given;
    CLI::Option* tool_option = nullptr;
    std::string sandbox_given;
    CLI::Option* sandbox_option = nullptr;
    std::string ramdisk_size;
    CLI::Option* ramdisk_size_option = nullptr;
    CLI::Option* keep_option = nullptr;
};

int run_try(TryOptions& options) {
    TryRequest& request = options.request;
    if (request.package.empty()) {
        return complain_usage("try", "the package takes a file name or -, not an empty one");
    }
    if (options.installed_option->count() != 0 && options.installed.empty()) {
        return complain_usage("try", "--installed takes a firmware version, not an empty one");
    }
    for (const std::string& dir : request.device.directories) {
        if (!valid_ramdisk_directory(dir)) {
            return complain_usage(
                "try", "--mkdir takes a relative path without \"..\", not " + in_quotes(dir));
        }
    }
    if (options.ramdisk_size_option->count() != 0) {
        request.device.ramdisk_size = parse_size(options.ramdisk_size);
        if (!request.device.ramdisk_size) {
            return complain_usage("try",
                                  "--ramdisk-size takes a number of bytes above 0 with an "
                                  "optional K, M or G suffix (16M), not " +
                                      in_quotes(options.ramdisk_size));
        }
    }
    if (options.keep_option->count() != 0 && request.keep.empty()) {
        return complain_usage("try", "--keep takes a directory, not an empty name");
    }
    for (const auto& [option, given] :
         {std::pair{options.tool_option, &options.tool_given},
          std::pair{options.sandbox_option, &options.sandbox_given}}) {
        if (option->count() != 0 && given->empty()) {
            return complain_usage("try",
                                  option->get_name() + " takes a file name, not an empty one");
        }
    }
    if (request.package != "-" && !fs::exists(request.package)) {
        complain("no package " + request.package);
        return EXIT_BAD;
    }
    std::optional<std::string> tool = find_tool(options.tool_given);
    std::optional<std::string> sandbox = find_sandbox(options.sandbox_given);
    if (!tool || !sandbox) return EXIT_BAD;
    request.tool = *tool;
    request.sandbox = *sandbox;
    request.self = self_path().string();
    if (options.installed_option->count() != 0) {
        request.device.installed = options.installed;
        request.installed_given = true;
    }
    const Result<TrialOutcome> ended = try_package(request);
    if (!ended) {
        complain_all(ended.error());
        return EXIT_BAD;
    }
    switch (ended->end) {
        case TrialEnd::accepted:
            return EXIT_SUCCESS;
        case TrialEnd::not_accepted:
            return EXIT_BAD;
        case TrialEnd::closed_pipe:
            // Standard output, shared with the inside, is a closed pipe: end
            // the same quiet way.
            signal(SIGPIPE, SIG_DFL);
            raise(SIGPIPE);
            return EXIT_BAD;
        case TrialEnd::signalled:
            // The sandbox is gone: end as the signal would have ended this
            // process, so that its parent sees the usual status.
            signal(ended->signal, SIG_DFL);
            raise(ended->signal);
            return 128 + ended->signal;
    }
    return EXIT_BAD;  // not reached: the cases above are every TrialEnd
}

// The inside's report, on standard output; a problem is said on standard
// error between its lines.
class StandardOutputReport : public Report {
  public:
    void line(const std::string& text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
    void flush() override { std::fflush(stdout); }
    void problem(const Error& error) override { complain_all(error); }
};

int sandboxed_status(const Result<SandboxedEnd>& ended) {
    if (!ended) {
        complain_all(ended.error());
        return SANDBOXED_UNSET;
    }
    switch (*ended) {
        case SandboxedEnd::accepted:
            return SANDBOXED_ACCEPTED;
        case SandboxedEnd::refused:
            return SANDBOXED_REFUSED;
        case SandboxedEnd::keep_failed:
            return SANDBOXED_KEEP_FAILED;
    }
    return SANDBOXED_UNSET;  // not reached: the cases above are every SandboxedEnd
}

struct SandboxedOptions {
    SandboxedRun run;
    std::string installed;
    CLI::Option* installed_option = nullptr;
    uint64_t ramdisk_size = 0;
    CLI::Option* ramdisk_size_option = nullptr;
};

int run_sandboxed_try(SandboxedOptions& options) {
    SandboxedRun& run = options.run;
    if (options.installed_option->count() != 0) run.device.installed = options.installed;
    if (options.ramdisk_size_option->count() != 0) {
        if (options.ramdisk_size == 0) return EXIT_USAGE;
        run.device.ramdisk_size = options.ramdisk_size;
    }
    for (const std::string& dir : run.device.directories) {
        if (!valid_ramdisk_directory(dir)) return EXIT_USAGE;
    }
    if (run.package_fd < 0 || (run.keep_fd >= 0) == run.keep_name.empty()) return EXIT_USAGE;
    StandardOutputReport report;
    return finish_stdout(sandboxed_status(run_sandboxed(run, report)), SANDBOXED_OUTPUT_FAILED);
}

}  // namespace

Command add_try(CLI::App& app) {
    auto options = std::make_shared<TryOptions>();
    CLI::App* try_cmd = app.add_subcommand(
        "try", "Run the sorvane device tool on a package in the device sandbox.");
    try_cmd
        ->add_option("package", options->request.package, "Package file, or - for standard input")
        ->required()
        ->type_name("PKG");
    options->installed_option = try_cmd
                                    ->add_option("--installed", options->installed,
                                                 "Firmware version installed on the simulated "
                                                 "device (/etc/firmware-version); default: "
                                                 "the package's own")
                                    ->type_name("VERSION");
    try_cmd->add_flag("--factory", options->request.device.factory,
                      "The device is in factory mode (facmode checkfac exits 0)");
    try_cmd
        ->add_option("--mkdir", options->request.device.directories,
                     "Directory that exists in /mnt/ramdisk before the run (repeatable); "
                     "extra files in subdirectories need one")
        ->type_name("DIR")
        ->allow_extra_args(false);
    options->ramdisk_size_option =
        try_cmd
            ->add_option("--ramdisk-size", options->ramdisk_size,
                         "Make /mnt/ramdisk a tmpfs of SIZE bytes (K, M, G: powers of 1024; "
                         "rounded up to whole pages), so a package that does not fit fails "
                         "with \"write fail\" as on the device; default: half the "
                         "workstation's memory, a tmpfs's own default")
            ->type_name("SIZE");
    options->keep_option =
        try_cmd
            ->add_option("--keep", options->request.keep,
                         "Copy every regular file the tool left in /mnt/ramdisk into DIR, under "
                         "the same relative path, whatever its verdict; DIR is made when missing "
                         "and must be empty")
            ->type_name("DIR");
    options->tool_option = try_cmd
                               ->add_option("--tool", options->tool_given,
                                            "The sorvane binary (default: beside sorvane-pack)")
                               ->type_name("PATH");
    options->sandbox_option = try_cmd
                                  ->add_option("--sandbox", options->sandbox_given,
                                               "The device sandbox script (sandbox.sh)")
                                  ->type_name("PATH");
    try_cmd->footer(
        "Prints the tool's output lines, its exit status and the files left in /mnt/ramdisk\n"
        "with sizes and CRC-32s; after \"Open output file fail\", a hint with the --mkdir for\n"
        "each directory the package's names need that the run did not make.\n"
        "With PKG -, standard input is read once into a private temporary file in $TMPDIR\n"
        "(or /tmp), unlinked at once, that the tool reads as `sorvane -`; a PKG that is no\n"
        "regular file (a pipe, a FIFO) is read once the same way. A signal that ends try\n"
        "ends the sandbox and the tool first.\n"
        "Exit status: the tool's (0 or 1); 1 as well for a package, tool or sandbox that\n"
        "cannot be found or set up (the sandbox needs root or unprivileged user\n"
        "namespaces), standard input that cannot be kept or a --keep directory that fails;\n"
        "2 the command line is wrong. See sorvane-pack(1).");
    return {try_cmd, [options] { return run_try(*options); }};
}

Command add_sandboxed_try(CLI::App& app) {
    auto options = std::make_shared<SandboxedOptions>();
    CLI::App* inner = app.add_subcommand("sandboxed-try", "")->group("");
    SandboxedRun& run = options->run;
    inner->add_option("--tool", run.tool)->required();
    inner->add_option("--name", run.shown_name)->required();
    inner->add_option("--fd", run.package_fd)->required();
    inner->add_flag("--stdin", run.on_stdin);
    options->installed_option = inner->add_option("--installed", options->installed);
    inner->add_flag("--own-version", run.device.own_version);
    inner->add_flag("--factory", run.device.factory);
    inner->add_option("--mkdir", run.device.directories)->allow_extra_args(false);
    options->ramdisk_size_option = inner->add_option("--ramdisk-size", options->ramdisk_size);
    inner->add_option("--keep-fd", run.keep_fd);
    inner->add_option("--keep-name", run.keep_name);
    return {inner, [options] { return run_sandboxed_try(*options); }};
}

}  // namespace sorvane::pack_cli
