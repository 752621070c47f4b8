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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>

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

}  // namespace

int run_try(TryOptions& options) {
    TryRequest& request = options.request;
    if (request.package.empty()) {
        return complain_usage("try", "the package takes a file name or -, not an empty one");
    }
    if (options.installed_given && options.installed.empty()) {
        return complain_usage("try", "--installed takes a firmware version, not an empty one");
    }
    for (const std::string& dir : request.device.directories) {
        if (!valid_ramdisk_directory(dir)) {
            return complain_usage(
                "try", "--mkdir takes a relative path without \"..\", not " + in_quotes(dir));
        }
    }
    if (options.ramdisk_size_given) {
        request.device.ramdisk_size = parse_size(options.ramdisk_size);
        if (!request.device.ramdisk_size) {
            return complain_usage("try",
                                  "--ramdisk-size takes a number of bytes above 0 with an "
                                  "optional K, M or G suffix (16M), not " +
                                      in_quotes(options.ramdisk_size));
        }
    }
    if (options.keep_given && request.keep.empty()) {
        return complain_usage("try", "--keep takes a directory, not an empty name");
    }
    for (const auto& [name, given, value] :
         {std::tuple{"--tool", options.tool_option_given, &options.tool_given},
          std::tuple{"--sandbox", options.sandbox_option_given, &options.sandbox_given}}) {
        if (given && value->empty()) {
            return complain_usage("try",
                                  std::string(name) + " takes a file name, not an empty one");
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
    if (options.installed_given) {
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

int run_sandboxed_try(SandboxedOptions& options) {
    SandboxedRun& run = options.run;
    if (options.installed_given) run.device.installed = options.installed;
    if (options.ramdisk_size_given) {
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

}  // namespace sorvane::pack_cli
