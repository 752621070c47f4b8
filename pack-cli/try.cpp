// sorvane-pack try PKG [--installed VERSION] [--factory] [--mkdir DIR]...
//                      [--tool PATH] [--sandbox PATH]
//
// Runs the sorvane device tool on PKG (- for standard input) in the device
// sandbox, on a simulated device with VERSION installed (default: the
// package's own), and prints the tool's output lines, its exit status and
// the files it left in /mnt/ramdisk. Exit status: the tool's (0 or 1); 2
// bad usage, or a sandbox that cannot be set up.
//
// sorvane-pack sandboxed-try --tool PATH --name NAME [--fd N] [--installed VERSION]
//                            [--own-version] [--factory] [--mkdir DIR]...
//
// Hidden: what the sandbox runs inside itself to set the simulated device
// up and run the tool (see pack/trial.h).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack/trial.h"
#include "package/format.h"

namespace sorvane::pack_cli {
namespace {

using namespace sorvane::pack;
namespace fs = std::filesystem;

bool executable(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_tool(const std::string& given) {
    if (!given.empty()) {
        if (executable(given)) return fs::absolute(given).string();
        complain("no executable device tool at " + given);
        return std::nullopt;
    }
    const fs::path beside = self_path().parent_path() / PROGRAM_NAME;
    if (executable(beside)) return beside.string();
    complain("no device tool found beside sorvane-pack (" + beside.string() +
             "); give --tool PATH");
    return std::nullopt;
}

std::optional<std::string> find_sandbox(const std::string& given) {
    if (!given.empty()) {
        if (executable(given)) return fs::absolute(given).string();
        complain("no executable sandbox script at " + given);
        return std::nullopt;
    }
    const fs::path installed =
        self_path().parent_path().parent_path() / "share" / "sorvane" / "sandbox.sh";
    if (executable(installed)) return installed.string();
    const fs::path build_tree = self_path().parent_path() / "sandbox.sh";
    if (executable(build_tree)) return build_tree.string();
    complain("no device sandbox script found; give --sandbox PATH");
    return std::nullopt;
}

struct TryOptions {
    TryRequest request;
    std::string installed;
    CLI::Option* installed_option = nullptr;
    std::string tool_given;
    std::string sandbox_given;
};

int run_try(TryOptions& options) {
    TryRequest& request = options.request;
    for (const std::string& dir : request.device.directories) {
        if (!valid_ramdisk_directory(dir)) {
            complain("--mkdir takes a relative path without \"..\", not \"" + dir + "\"");
            return EXIT_USAGE;
        }
    }
    if (request.package != "-" && !fs::exists(request.package)) {
        complain("no package " + request.package);
        return EXIT_USAGE;
    }
    std::optional<std::string> tool = find_tool(options.tool_given);
    std::optional<std::string> sandbox = find_sandbox(options.sandbox_given);
    if (!tool || !sandbox) return EXIT_USAGE;
    request.tool = *tool;
    request.sandbox = *sandbox;
    request.self = self_path().string();
    if (options.installed_option->count() != 0) {
        request.device.installed = options.installed;
        request.installed_given = true;
    }
    return try_package(request);
}

struct SandboxedOptions {
    std::string tool;
    std::string name;
    int fd = -1;
    Device device;
    std::string installed;
    CLI::Option* installed_option = nullptr;
};

int run_sandboxed_try(SandboxedOptions& options) {
    if (options.installed_option->count() != 0) options.device.installed = options.installed;
    for (const std::string& dir : options.device.directories) {
        if (!valid_ramdisk_directory(dir)) return EXIT_USAGE;
    }
    return run_sandboxed(options.tool, options.name, options.fd, options.device);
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
    try_cmd
        ->add_option("--tool", options->tool_given,
                     "The sorvane binary (default: beside sorvane-pack)")
        ->type_name("PATH");
    try_cmd
        ->add_option("--sandbox", options->sandbox_given, "The device sandbox script (sandbox.sh)")
        ->type_name("PATH");
    try_cmd->footer(
        "Prints the tool's output lines, its exit status and the files left in /mnt/ramdisk\n"
        "with sizes and CRC-32s. Exit status: the tool's (0 or 1); 2 for usage or a sandbox\n"
        "that cannot be set up (it needs root or unprivileged user namespaces).\n"
        "See sorvane-pack(1).");
    return {try_cmd, [options] { return run_try(*options); }};
}

Command add_sandboxed_try(CLI::App& app) {
    auto options = std::make_shared<SandboxedOptions>();
    CLI::App* inner = app.add_subcommand("sandboxed-try", "")->group("");
    inner->add_option("--tool", options->tool)->required();
    inner->add_option("--name", options->name)->required();
    inner->add_option("--fd", options->fd);
    options->installed_option = inner->add_option("--installed", options->installed);
    inner->add_flag("--own-version", options->device.own_version);
    inner->add_flag("--factory", options->device.factory);
    inner->add_option("--mkdir", options->device.directories)->allow_extra_args(false);
    return {inner, [options] { return run_sandboxed_try(*options); }};
}

}  // namespace sorvane::pack_cli
