// sorvane-pack: makes firmware update packages for the sorvane device tool,
// lists what is inside one, and tries one on a simulated device.
//
//   sorvane-pack create -o OUT [MANIFEST | options]
//   sorvane-pack list PKG
//   sorvane-pack try PKG [--installed VERSION] [--factory]
//
// Exit status: 0 success; 1 the package (or the manifest describing it) is
// bad, or the device tool refused it; 2 bad usage, or the simulated device
// could not be set up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack-cli/common.h"
#include "pack/lister.h"
#include "pack/manifest.h"
#include "pack/plan.h"
#include "pack/trial.h"
#include "pack/writer.h"

namespace {

using namespace sorvane;
using namespace sorvane::pack;
using namespace sorvane::pack_cli;
namespace fs = std::filesystem;

bool executable(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

// ---------------------------------------------------------------- create

struct CreateOptions {
    std::string manifest;
    std::string output;
    std::string firmware_version;
    std::string script_version;
    std::string image;
    std::string components[std::size(COMPONENT_KINDS)];
    std::string web;
    std::vector<std::string> files;
    bool bare_list = false;
    bool content_given = false;  // any option but the output
};

// The plan of the command-line form. Missing pieces are usage errors here;
// what the pieces hold is judged by check_plan() as for a manifest.
std::optional<Plan> plan_from_options(const CreateOptions& o, CLI::App& create) {
    const bool components_given =
        std::any_of(std::begin(o.components), std::end(o.components),
                    [](const std::string& path) { return !path.empty(); });
    if (!o.image.empty() && components_given) {
        complain(
            "--image and component options do not mix: a flash section holds a plain image "
            "or components");
        return std::nullopt;
    }
    if (o.bare_list &&
        (!o.image.empty() || !o.web.empty() || !o.files.empty() ||
         create.count("--firmware-version") != 0 || create.count("--script-version") != 0)) {
        complain("--bare-list packs component options only (no versions, image, web or files)");
        return std::nullopt;
    }
    Plan plan;
    plan.source = "command line";
    plan.layout = o.bare_list ? Layout::image_list : Layout::sectioned;
    if (create.count("--firmware-version") != 0) {
        plan.firmware_version = Text{o.firmware_version, "--firmware-version"};
    }
    if (create.count("--script-version") != 0) {
        plan.script_version = Text{o.script_version, "--script-version"};
    }
    if (!o.image.empty()) {
        plan.flash = "--image";
        plan.image = Input{o.image, "--image"};
    }
    for (size_t i = 0; i < std::size(COMPONENT_KINDS); ++i) {
        if (o.components[i].empty()) continue;
        const std::string option = std::string("--") + COMPONENT_KINDS[i].name;
        PlanComponent component;
        component.tag = COMPONENT_KINDS[i].tag;
        component.input = Input{o.components[i], option};
        component.origin = option;
        if (!plan.components_origin) plan.components_origin = option;
        if (!plan.flash && !o.bare_list) plan.flash = option;
        plan.components.push_back(std::move(component));
    }
    if (!o.web.empty()) plan.web = Input{o.web, "--web"};
    for (const std::string& file : o.files) {
        const size_t eq = file.find('=');
        if (eq == std::string::npos || eq + 1 == file.size()) {
            complain("--file takes NAME=PATH, not \"" + file + "\"");
            return std::nullopt;
        }
        const Origin origin = "--file " + file;
        plan.files.push_back(
            {Text{file.substr(0, eq), origin}, Input{file.substr(eq + 1), origin}});
    }

    if (!plan.image && plan.components.empty()) {
        complain(
            "nothing to pack: give a manifest, --image FILE or component files (--kernel "
            "FILE ...)");
        return std::nullopt;
    }
    if (!o.bare_list && !plan.firmware_version) {
        complain("a sectioned package needs --firmware-version (or --bare-list for an image list)");
        return std::nullopt;
    }
    return plan;
}

std::string describe(const Plan& plan, uint64_t bytes) {
    std::string text = std::to_string(bytes) + " bytes, ";
    if (plan.layout == Layout::image_list) {
        return text + "bare image list of " + std::to_string(plan.components.size()) +
               " components";
    }
    text += "sectioned package, firmware version " + plan.firmware_version->value + ": flash (";
    text += plan.image ? "plain image" : std::to_string(plan.components.size()) + " components";
    text += ")";
    if (plan.web) text += ", web";
    if (!plan.files.empty()) text += ", " + std::to_string(plan.files.size()) + " files";
    return text;
}

// An output file is written under a temporary name beside it and renamed
// when complete, so a failed run never leaves a half package under the
// name. Devices and pipes (such as /dev/null) are written in place.
int write_output(const Plan& plan, const std::string& output) {
    if (output == "-") {
        if (isatty(STDOUT_FILENO)) {
            complain("refusing to write a package to a terminal; redirect standard output");
            return EXIT_USAGE;
        }
        static char buffer[64 * 1024];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        try {
            writer::FileSink sink(stdout);
            write_plan(plan, sink);
        } catch (const std::exception& e) {
            complain(e.what());
            return EXIT_BAD;
        }
        if (std::fflush(stdout) != 0) {
            complain(std::string("cannot write standard output: ") + std::strerror(errno));
            return EXIT_BAD;
        }
        return 0;
    }

    struct stat st;
    const bool in_place = ::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    std::string temp = output;
    std::FILE* file = nullptr;
    if (in_place) {
        file = std::fopen(output.c_str(), "wb");
    } else {
        temp = output + ".XXXXXX";
        int fd = mkstemp(temp.data());
        if (fd >= 0) {
            mode_t mask = umask(0);
            umask(mask);
            fchmod(fd, 0666 & ~mask);
            file = fdopen(fd, "wb");
        }
    }
    if (file == nullptr) {
        complain("cannot write " + output + ": " + std::strerror(errno));
        return EXIT_BAD;
    }
    uint64_t bytes = 0;
    std::string failure;
    try {
        writer::FileSink sink(file);
        bytes = write_plan(plan, sink);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (std::fclose(file) != 0 && failure.empty()) {
        failure = "cannot write " + output + ": " + std::strerror(errno);
    }
    if (failure.empty() && !in_place && std::rename(temp.c_str(), output.c_str()) != 0) {
        failure = "cannot write " + output + ": " + std::strerror(errno);
    }
    if (!failure.empty()) {
        if (!in_place) std::remove(temp.c_str());
        complain(failure + "; no package written");
        return EXIT_BAD;
    }
    std::printf("%s: %s\n", output.c_str(), describe(plan, bytes).c_str());
    return 0;
}

int run_create(const CreateOptions& options, CLI::App& create) {
    std::vector<std::string> errors;
    std::optional<Plan> plan;
    if (!options.manifest.empty()) {
        if (options.content_given) {
            complain("a manifest and content options do not mix: put it all in the manifest");
            return EXIT_USAGE;
        }
        plan = read_manifest(options.manifest, errors);
    } else {
        plan = plan_from_options(options, create);
        if (!plan) return EXIT_USAGE;
    }
    if (errors.empty()) errors = check_plan(*plan);
    if (!errors.empty()) {
        for (const std::string& error : errors) std::fprintf(stderr, "%s\n", error.c_str());
        return EXIT_BAD;
    }
    return write_output(*plan, options.output);
}

// ---------------------------------------------------------------- list

int run_list(const std::string& package) {
    std::error_code ec;
    if (package != "-" && fs::is_directory(package, ec)) {
        complain(package + " is a directory");
        return EXIT_USAGE;
    }
    std::FILE* in = package == "-" ? stdin : std::fopen(package.c_str(), "rb");
    if (in == nullptr) {
        complain("cannot open " + package + ": " + std::strerror(errno));
        return EXIT_USAGE;
    }
    ListOutcome outcome = list_package(in, stdout);
    if (in != stdin) std::fclose(in);
    std::fflush(stdout);
    if (!outcome.ok) {
        std::fprintf(stderr, "offset %llu: %s\n",
                     static_cast<unsigned long long>(outcome.fault_offset), outcome.fault.c_str());
        return EXIT_BAD;
    }
    return 0;
}

// ---------------------------------------------------------------- try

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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Makes, lists and tries firmware update packages of the sorvane device tool.",
                 "sorvane-pack"};
    app.set_version_flag("--version", "sorvane-pack " SORVANE_VERSION);
    app.require_subcommand(1, 1);
    app.footer(
        "Exit status: 0 success; 1 bad package or manifest, or the device tool refused the\n"
        "package; 2 bad usage, or the simulated device could not be set up.");

    CreateOptions create_options;
    CLI::App* create = app.add_subcommand(
        "create", "Write a package from a TOML manifest, or from options for the simple cases.");
    create
        ->add_option("manifest", create_options.manifest,
                     "TOML manifest (see examples/README.md); its paths are relative to its own "
                     "directory")
        ->check(CLI::ExistingFile)
        ->type_name("MANIFEST");
    create->add_option("-o,--output", create_options.output, "Package to write; - for stdout")
        ->required()
        ->type_name("OUT");
    // The simple cases without a manifest.
    std::vector<CLI::Option*> content = {
        create
            ->add_option("--firmware-version", create_options.firmware_version,
                         "Firmware version the device checks, e.g. ACME-X1-05")
            ->type_name("VERSION"),
        create
            ->add_option("--script-version", create_options.script_version,
                         "Support script version")
            ->type_name("VERSION"),
        create->add_option("--image", create_options.image, "Plain system image (flash.bin)")
            ->type_name("FILE"),
    };
    for (size_t i = 0; i < std::size(COMPONENT_KINDS); ++i) {
        const std::string name = COMPONENT_KINDS[i].name;
        content.push_back(
            create
                ->add_option("--" + name, create_options.components[i],
                             "The " + name + " component (in a flash section, or --bare-list)")
                ->type_name("FILE"));
    }
    content.push_back(
        create->add_option("--web", create_options.web, "Web content archive (www.tar.gz)")
            ->type_name("FILE"));
    content.push_back(create
                          ->add_option("--file", create_options.files,
                                       "Extra file: PATH's bytes under NAME in the RAM-disk "
                                       "(repeatable)")
                          ->type_name("NAME=PATH")
                          ->allow_extra_args(false));
    content.push_back(create->add_flag("--bare-list", create_options.bare_list,
                                       "Write a bare image list of the component options"));
    create->footer(
        "Examples:\n"
        "  sorvane-pack create -o update.pkg examples/sample.toml\n"
        "  sorvane-pack create -o update.pkg --firmware-version ACME-X1-05 --script-version S-1 "
        "\\\n"
        "      --image system.img --web www.tar.gz --file config/app.conf=app.conf\n"
        "  sorvane-pack create -o list.pkg --bare-list --kernel kernel.mkimg --jffs2 data.jffs2");

    std::string list_package_name;
    CLI::App* list = app.add_subcommand(
        "list", "Show a package's sections and records, checking every CRC and checksum.");
    list->add_option("package", list_package_name, "Package file, or - for standard input")
        ->required()
        ->type_name("PKG");
    list->footer(
        "One line per section and record: offset, tag, what it holds. At the first fault the\n"
        "listing stops and \"offset N: reason\" goes to standard error (exit status 1).");

    TryRequest request;
    std::string installed;
    std::string tool_given;
    std::string sandbox_given;
    CLI::App* try_cmd = app.add_subcommand(
        "try", "Run the sorvane device tool on a package in the device sandbox.");
    try_cmd->add_option("package", request.package, "Package file, or - for standard input")
        ->required()
        ->type_name("PKG");
    CLI::Option* installed_option = try_cmd
                                        ->add_option("--installed", installed,
                                                     "Firmware version installed on the simulated "
                                                     "device (/etc/firmware-version); default: "
                                                     "the package's own")
                                        ->type_name("VERSION");
    try_cmd->add_flag("--factory", request.device.factory,
                      "The device is in factory mode (facmode checkfac exits 0)");
    try_cmd
        ->add_option("--mkdir", request.device.directories,
                     "Directory that exists in /mnt/ramdisk before the run (repeatable); "
                     "extra files in subdirectories need one")
        ->type_name("DIR")
        ->allow_extra_args(false);
    try_cmd->add_option("--tool", tool_given, "The sorvane binary (default: beside sorvane-pack)")
        ->type_name("PATH");
    try_cmd->add_option("--sandbox", sandbox_given, "The device sandbox script (sandbox.sh)")
        ->type_name("PATH");
    try_cmd->footer(
        "Prints the tool's output lines, its exit status and the files left in /mnt/ramdisk\n"
        "with sizes and CRC-32s. Exit status: the tool's (0 or 1); 2 for usage or a sandbox\n"
        "that cannot be set up (it needs root or unprivileged user namespaces).");

    // Inside the sandbox: set the device up and run the tool (see package_try.h).
    std::string inner_tool;
    std::string inner_name;
    int inner_fd = -1;
    Device inner_device;
    std::string inner_installed;
    CLI::App* inner = app.add_subcommand("sandboxed-try", "")->group("");
    inner->add_option("--tool", inner_tool)->required();
    inner->add_option("--name", inner_name)->required();
    inner->add_option("--fd", inner_fd);
    CLI::Option* inner_installed_option = inner->add_option("--installed", inner_installed);
    inner->add_flag("--own-version", inner_device.own_version);
    inner->add_flag("--factory", inner_device.factory);
    inner->add_option("--mkdir", inner_device.directories)->allow_extra_args(false);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    }

    if (*create) {
        create_options.content_given = std::any_of(
            content.begin(), content.end(), [](const CLI::Option* o) { return o->count() != 0; });
        return run_create(create_options, *create);
    }
    if (*list) return run_list(list_package_name);
    if (*try_cmd) {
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
        std::optional<std::string> tool = find_tool(tool_given);
        std::optional<std::string> sandbox = find_sandbox(sandbox_given);
        if (!tool || !sandbox) return EXIT_USAGE;
        request.tool = *tool;
        request.sandbox = *sandbox;
        request.self = self_path().string();
        if (installed_option->count() != 0) {
            request.device.installed = installed;
            request.installed_given = true;
        }
        return try_package(request);
    }
    if (*inner) {
        if (inner_installed_option->count() != 0) inner_device.installed = inner_installed;
        for (const std::string& dir : inner_device.directories) {
            if (!valid_ramdisk_directory(dir)) return EXIT_USAGE;
        }
        return run_sandboxed(inner_tool, inner_name, inner_fd, inner_device);
    }
    return EXIT_USAGE;
}
