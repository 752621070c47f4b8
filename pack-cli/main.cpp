// SPDX-License-Identifier: MIT
// sorvane-pack: makes firmware update packages for the sorvane device tool,
// lists what is inside one, and tries one on a simulated device.
//
//   sorvane-pack create -o OUT [MANIFEST | options]
//   sorvane-pack list PKG
//   sorvane-pack extract PKG -C DIR
//   sorvane-pack sign PKG -o OUT (--key KEY.pem | --sign-command CMD ... | --signature F ...)
//   sorvane-pack verify PKG --key PUB...
//   sorvane-pack key-id PUB...
//   sorvane-pack try PKG [--installed VERSION] [--factory]
//
// Exit status: 0 success; 1 an input, the package or the device said no;
// 2 the command line is wrong. Every message is one line on standard error
// beginning "sorvane-pack:", the command-line parser's included. A closed
// standard output pipe ends the process by SIGPIPE, without a message.
//
// Each command lives in a file of its own (create.cpp, list.cpp, extract.cpp,
// sign.cpp, verify.cpp, key_id.cpp, try.cpp), which knows nothing of the
// command-line parser; this file is the one that does: it declares every
// command's options, parses, and runs the one chosen on what it parsed.
// The parser is header-only and costs seconds of compiling in every file
// that includes it, so it is included here alone.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack/text.h"

namespace {

using namespace sorvane;
using namespace sorvane::pack_cli;

// ------------------------------------------------------------ the commands

// A command as the parser knows it: its subcommand, true once the command
// line chose it, and its run on the options parsed.
struct Command {
    // Owned by the CLI::App it was added to, so a Command must not be used after that app is gone.
    CLI::App* subcommand;
    // Holds the shared options the parser writes into, which keeps them alive from declaration
    // through parsing to the run. Call it after parsing, when the values and counts are final.
    std::function<int()> run;
};

// The first option (or the manifest) given an empty value, which names no
// file or version: a malformed argument. An empty --script-version is a
// value a package carries (an empty record), so it may be given.
std::optional<std::string> empty_value(const CLI::App& create) {
    // Walks the options of the command and stops at the first hit. Options not given are passed
    // over, and so are flags, whose minimum type size is 0 because they take no value.
    for (const CLI::Option* option : create.get_options()) {
        if (option->count() == 0 || option->get_type_size_min() == 0 ||
            option->get_name() == "--script-version") {
            continue;
        }
        // A repeatable option has several results, and one empty value among them is enough.
        for (const std::string& value : option->results()) {
            if (!value.empty()) continue;
            // The manifest is positional, so it has no dashed name to quote and gets a sentence of
            // its own.
            if (option->get_name() == "manifest")
                return "the manifest takes a file name, not an empty one";
            // The type name set in add_create picks the wording, so changing "VERSION" there
            // changes the message here. `--image ""` gives "--image takes a file name, not an
            // empty one".
            const std::string what = option->get_type_name() == "VERSION" ? "a firmware version"
                                     : option->get_name() == "--output"   ? "a file name or -"
                                                                          : "a file name";
            return option->get_name() + " takes " + what + ", not an empty one";
        }
    }
    return std::nullopt;
}

// Declares create and returns its run. The parser keeps references to the fields of `options` and
// fills them long after this function has returned, so they live in a shared_ptr that the closure
// copies; a local struct would leave those references dangling. The other add_ functions work the
// same way.
Command add_create(CLI::App& app) {
    auto options = std::make_shared<CreateOptions>();
    CLI::App* create = app.add_subcommand(
        "create", "Write a package from a TOML manifest, or from options for the simple cases.");
    // Not marked as required, because the options below can describe a package without a manifest;
    // which of the two was used is left to run_create.
    create
        ->add_option("manifest", options->manifest,
                     "TOML manifest (see sorvane-pack(1)), - for stdin; its paths are relative "
                     "to its own directory (to the working one for stdin)")
        ->type_name("MANIFEST");
    create->add_option("-o,--output", options->output, "Package to write; - for stdout")
        ->required()
        ->type_name("OUT");
    // The simple cases without a manifest.
    std::vector<CLI::Option*> content = {
        create
            ->add_option("--firmware-version", options->firmware_version,
                         "Firmware version the device checks, e.g. ACME-X1-05")
            ->type_name("VERSION"),
        create->add_option("--script-version", options->script_version, "Support script version")
            ->type_name("VERSION"),
        create->add_option("--image", options->image, "Plain system image (flash.bin)")
            ->type_name("FILE"),
    };
    // One option for each entry of COMPONENT_KINDS, named after it. The value goes to the same
    // index in `components`, so the two must stay in the same order and `components` needs a slot
    // for each entry.
    for (size_t i = 0; i < std::size(pack::COMPONENT_KINDS); ++i) {
        const std::string name = pack::COMPONENT_KINDS[i].name;
        content.push_back(
            create
                ->add_option("--" + name, options->components[i],
                             "The " + name + " component (in a flash section, or --bare-list)")
                ->type_name("FILE"));
    }
    content.push_back(create->add_option("--web", options->web, "Web content archive (www.tar.gz)")
                          ->type_name("FILE"));
    // Without allow_extra_args(false) an option that collects values would go on taking the words
    // after it: in `--file a=b my.toml` the manifest would be read as a second file.
    content.push_back(create
                          ->add_option("--file", options->files,
                                       "Extra file: PATH's bytes under NAME in the RAM-disk "
                                       "(repeatable)")
                          ->type_name("NAME=PATH")
                          ->allow_extra_args(false));
    content.push_back(create->add_flag("--bare-list", options->bare_list,
                                       "Write a bare image list of the component options"));
    // --sign, --passphrase-file and --output stay out of `content`: they say how the package is
    // signed or where it goes, not what is in it.
    create
        ->add_option("--sign", options->sign,
                     "Sign the package with this Ed25519 private key (PEM): its last record is "
                     "then the signature record")
        ->type_name("KEY.pem");
    create
        ->add_option("--passphrase-file", options->passphrase_file,
                     "The passphrase of a protected --sign key, on the first line of FILE "
                     "(without it, asked on the terminal)")
        ->type_name("FILE");
    create->footer(
        "Examples:\n"
        "  sorvane-pack create -o update.pkg examples/sample.toml\n"
        "  sorvane-pack create -o update.pkg --firmware-version ACME-X1-05 --script-version S-1 "
        "\\\n"
        "      --image system.img --web www.tar.gz --file config/app.conf=app.conf\n"
        "  sorvane-pack create -o list.pkg --bare-list --kernel kernel.mkimg --jffs2 data.jffs2\n"
        "See sorvane-pack(1) for the manifest format and the rules create enforces.");

    // Runs after parsing, so the counts read here are final. The option pointers it copies belong
    // to the app, which must still exist at that time.
    return {create, [options, content, create] {
                // True when at least one option that describes content was on the command line,
                // even with an empty value, since it is the count that is tested and not the
                // value.
                options->content_given =
                    std::any_of(content.begin(), content.end(),
                                [](const CLI::Option* o) { return o->count() != 0; });
                // A count tells an option given as "" from one not given, which the string alone
                // cannot. The names must match the declarations above: CLI11 throws for a name it
                // does not know.
                options->firmware_version_given = create->count("--firmware-version") != 0;
                options->script_version_given = create->count("--script-version") != 0;
                // Worked out here, where the parser's options can be seen, and handed over as
                // plain data, so that run_create needs no knowledge of the parser.
                options->empty_value = empty_value(*create);
                return run_create(*options);
            }};
}

// Declares list. The parser itself rejects a call without a package or with both --json and
// --quiet, so run_list starts from a command line that passed these two checks.
Command add_list(CLI::App& app) {
    auto options = std::make_shared<ListOptions>();
    CLI::App* list = app.add_subcommand(
        "list",
        "Show a package's sections and records, the device's verdict and the files it leaves.");
    // Takes as many packages as follow, unlike --key below, which takes a single value each time.
    list->add_option("package", options->packages,
                     "Package files, or - for standard input; several are listed in turn")
        ->required()
        ->type_name("PKG");
    CLI::Option* json = list->add_flag(
        "--json", options->json,
        "Print the listing as one JSON document (an array of them for several packages)");
    // Excluding works in both directions in CLI11, so it is declared on one of the two flags;
    // giving both is a parse error and ends as a usage error.
    list->add_flag("-q,--quiet", options->quiet, "Print only warnings and faults")->excludes(json);
    // The pointer is kept for its count: the default is the package's own version, so the run must
    // know whether a version was given at all.
    CLI::Option* installed = list->add_option("--installed", options->installed,
                                              "Judge on a device with this firmware version "
                                              "installed (/etc/firmware-version); default: "
                                              "the package's own")
                                 ->type_name("VERSION");
    list->add_flag("--factory", options->device.factory,
                   "Judge on a device in factory mode (facmode checkfac exits 0)");
    // One value per --key, so in `list --key PUB PKG` the package is not swallowed as a second
    // key.
    list->add_option("--key", options->keys,
                     "Judge on a device built with this public key (PEM or an ssh-ed25519 line), "
                     "which accepts only packages it signed; repeatable")
        ->type_name("PUB")
        ->allow_extra_args(false);
    list->footer(
        "One line per section and record: offset, tag, what it holds, and warnings. Then the\n"
        "device's verdict on a device that runs the package's own firmware version (or the\n"
        "--installed one, in factory mode with --factory), and the files it leaves. Where the "
        "device refuses, \"sorvane-pack: PKG: offset N: reason\"\n"
        "goes to standard error. Exit status: 0 the device accepts every package; 1 it\n"
        "refuses one, or one cannot be read; 2 bad usage. See sorvane-pack(1).");
    return {list, [options, installed] {
                options->installed_given = installed->count() != 0;
                return run_list(*options);
            }};
}

// Declares extract. Both arguments are required by the parser, so the closure has no count to pass
// on and needs nothing but the options.
Command add_extract(CLI::App& app) {
    auto options = std::make_shared<ExtractOptions>();
    CLI::App* extract = app.add_subcommand(
        "extract",
        "Write the files a device leaves for a package into a directory, with a manifest "
        "that makes the package again.");
    extract->add_option("package", options->package, "Package file, or - for standard input")
        ->required()
        ->type_name("PKG");
    extract
        ->add_option("-C,--directory", options->directory,
                     "The directory to write into: made where missing, and empty")
        ->required()
        ->type_name("DIR");
    extract->footer(
        "Writes what a device leaves in /mnt/ramdisk into DIR, under the same names, and\n"
        "nothing outside DIR; for a package the device accepts, DIR/manifest.toml too, from\n"
        "which create makes the package again. Exit status: 0 the device accepts the package;\n"
        "1 it refuses it (its files are written, no manifest), or PKG or DIR will not do;\n"
        "2 bad usage. See sorvane-pack(1).");
    return {extract, [options] { return run_extract(*options); }};
}

// Declares sign. Its ways of signing (--key, --sign-command, --signature, --statement-out) are
// declared without any exclusion between them, so the parser lets every mix through and the choice
// among them is left to run_sign.
Command add_sign(CLI::App& app) {
    auto options = std::make_shared<SignOptions>();
    CLI::App* sign = app.add_subcommand(
        "sign", "Add a signature record to a package, with a key, a sign command or in two steps.");
    sign->add_option("package", options->package,
                     "The package, a file, a pipe or - for standard input")
        ->required()
        ->type_name("PKG");
    // Not required here, unlike the output of create, because --statement-out writes no package.
    // The closure passes on whether it was given.
    CLI::Option* output = sign->add_option("-o,--output", options->output,
                                           "The signed package to write; - for stdout")
                              ->type_name("OUT");
    sign->add_option("--key", options->key, "Sign with this Ed25519 private key (PEM)")
        ->type_name("KEY.pem");
    sign->add_option("--passphrase-file", options->passphrase_file,
                     "The passphrase of a protected --key, on the first line of FILE (without "
                     "it, asked on the terminal)")
        ->type_name("FILE");
    sign->add_option("--public-key", options->public_key,
                     "The signer's Ed25519 public key (PEM or an ssh-ed25519 line)")
        ->type_name("PUB");
    sign->add_option("--sign-command", options->sign_command,
                     "Run CMD through /bin/sh with the statement's file as its last argument "
                     "($SORVANE_SIGNED_DATA: the signed bytes' file); it prints the signature")
        ->type_name("CMD");
    sign->add_option("--statement-out", options->statement_out,
                     "Write the 75-byte statement to be signed to FILE, and no package")
        ->type_name("FILE");
    sign->add_option("--signed-data-out", options->signed_data_out,
                     "With --statement-out, write the signed bytes themselves to FILE")
        ->type_name("FILE");
    sign->add_option("--signature", options->signature,
                     "The signature of the statement from FILE: 64 raw bytes, base64 or an SSH "
                     "signature")
        ->type_name("FILE");
    sign->add_flag("--replace", options->replace,
                   "Replace the signature record of a package signed already");
    sign->footer(
        "The signature record becomes the last record of the last file section (or of a file\n"
        "section of its own). A signature that does not verify with the public key is refused\n"
        "before anything is written. Exit status: 0 written; 1 refused or failed; 2 bad usage.\n"
        "See sorvane-pack(1).");
    return {sign, [options, output] {
                // Set before run_sign, which sees the options alone and could not tell a missing
                // --output from an empty one.
                options->output_given = output->count() != 0;
                return run_sign(*options);
            }};
}

// Declares verify. At least one --key is required, so a call without a key ends as a usage error
// before the package is looked at.
Command add_verify(CLI::App& app) {
    auto options = std::make_shared<VerifyOptions>();
    CLI::App* verify = app.add_subcommand(
        "verify", "Judge a package as a device built with these public keys does.");
    verify->add_option("package", options->package, "The package, or - for standard input")
        ->required()
        ->type_name("PKG");
    // Each --key takes one value, which leaves the package free to stand after the last key.
    verify
        ->add_option("--key", options->keys,
                     "A public key the device is built with (PEM or an ssh-ed25519 line); "
                     "repeatable")
        ->required()
        ->type_name("PUB")
        ->allow_extra_args(false);
    verify->footer(
        "Prints nothing when the device accepts the package; otherwise its line and the reason\n"
        "on standard error. Exit status: 0 accepted; 1 refused, or a file cannot be read; 2 bad\n"
        "usage. See sorvane-pack(1).");
    return {verify, [options] { return run_verify(*options); }};
}

// Declares key-id. Its one argument is a list of files, so a shared vector takes the place of an
// options struct; the parser fills it through the reference and the closure keeps it alive.
Command add_key_id(CLI::App& app) {
    auto files = std::make_shared<std::vector<std::string>>();
    CLI::App* key_id =
        app.add_subcommand("key-id", "Print the key id of each public key, as list shows it.");
    key_id
        ->add_option("key", *files,
                     "Ed25519 public key files (PEM or an ssh-ed25519 line), as --key takes them")
        ->required()
        ->type_name("PUB");
    key_id->footer(
        "One line per key: its id (the first 8 bytes of the SHA-256 of the raw key, in hex, as\n"
        "a signature record names it), two spaces, the file. Exit status: 0 every key printed;\n"
        "1 a file is no public key; 2 bad usage. See sorvane-pack(1).");
    return {key_id, [files] { return run_key_id(*files); }};
}

// Declares try. Some values go straight into `request`, while the version, RAM-disk size, tool and
// sandbox are kept beside it with a flag each for whether they were given, so that run_try can
// settle the defaults.
Command add_try(CLI::App& app) {
    auto options = std::make_shared<TryOptions>();
    CLI::App* try_cmd = app.add_subcommand(
        "try", "Run the sorvane device tool on a package in the device sandbox.");
    try_cmd
        ->add_option("package", options->request.package, "Package file, or - for standard input")
        ->required()
        ->type_name("PKG");
    CLI::Option* installed_option = try_cmd
                                        ->add_option("--installed", options->installed,
                                                     "Firmware version installed on the simulated "
                                                     "device (/etc/firmware-version); default: "
                                                     "the package's own")
                                        ->type_name("VERSION");
    try_cmd->add_flag("--factory", options->request.device.factory,
                      "The device is in factory mode (facmode checkfac exits 0)");
    // One directory per --mkdir, so a package named after it is still read as the package.
    try_cmd
        ->add_option("--mkdir", options->request.device.directories,
                     "Directory that exists in /mnt/ramdisk before the run (repeatable); "
                     "extra files in subdirectories need one")
        ->type_name("DIR")
        ->allow_extra_args(false);
    CLI::Option* ramdisk_size_option =
        try_cmd
            ->add_option("--ramdisk-size", options->ramdisk_size,
                         "Make /mnt/ramdisk a tmpfs of SIZE bytes (K, M, G: powers of 1024; "
                         "rounded up to whole pages), so a package that does not fit fails "
                         "with \"write fail\" as on the device; default: half the "
                         "workstation's memory, a tmpfs's own default")
            ->type_name("SIZE");
    // Goes straight into the request, but its count is passed on too, which tells `--keep ""` from
    // no --keep.
    CLI::Option* keep_option =
        try_cmd
            ->add_option("--keep", options->request.keep,
                         "Copy every regular file the tool left in /mnt/ramdisk into DIR, under "
                         "the same relative path, whatever its verdict; DIR is made when missing "
                         "and must be empty")
            ->type_name("DIR");
    CLI::Option* tool_option = try_cmd
                                   ->add_option("--tool", options->tool_given,
                                                "The sorvane binary (default: beside sorvane-pack)")
                                   ->type_name("PATH");
    CLI::Option* sandbox_option = try_cmd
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
    // The five option pointers are captured instead of their counts, because at this point nothing
    // has been parsed and each count would be 0.
    return {try_cmd, [options, installed_option, tool_option, sandbox_option, ramdisk_size_option,
                      keep_option] {
                options->installed_given = installed_option->count() != 0;
                options->tool_option_given = tool_option->count() != 0;
                options->sandbox_option_given = sandbox_option->count() != 0;
                options->ramdisk_size_given = ramdisk_size_option->count() != 0;
                options->keep_given = keep_option->count() != 0;
                return run_try(*options);
            }};
}

// Declares a command that people are not shown: its empty group hides it from the help and from
// command_names. It is in COMMANDS all the same, so main recognises the word and runs it like the
// others.
Command add_sandboxed_try(CLI::App& app) {
    auto options = std::make_shared<SandboxedOptions>();
    CLI::App* inner = app.add_subcommand("sandboxed-try", "")->group("");
    // Shortens the bindings below. The reference itself is not captured; the struct it names lives
    // inside `options`, which the closure holds.
    pack::SandboxedRun& run = options->run;
    inner->add_option("--tool", run.tool)->required();
    inner->add_option("--name", run.shown_name)->required();
    inner->add_option("--fd", run.package_fd)->required();
    inner->add_flag("--stdin", run.on_stdin);
    // This and --ramdisk-size are bound beside `run` rather than inside it, each with a flag for
    // whether it was given, as in add_try.
    CLI::Option* installed_option = inner->add_option("--installed", options->installed);
    inner->add_flag("--own-version", run.device.own_version);
    inner->add_flag("--factory", run.device.factory);
    inner->add_option("--mkdir", run.device.directories)->allow_extra_args(false);
    CLI::Option* ramdisk_size_option = inner->add_option("--ramdisk-size", options->ramdisk_size);
    inner->add_option("--keep-fd", run.keep_fd);
    inner->add_option("--keep-name", run.keep_name);
    // As in the other commands, the counts are read when the closure runs, after parsing.
    return {inner, [options, installed_option, ramdisk_size_option] {
                options->installed_given = installed_option->count() != 0;
                options->ramdisk_size_given = ramdisk_size_option->count() != 0;
                return run_sandboxed_try(*options);
            }};
}

// In the order the help lists them.
constexpr Command (*const COMMANDS[])(CLI::App&) = {
    add_create, add_list, add_extract, add_sign, add_verify, add_key_id, add_try, add_sandboxed_try,
};

// "create, list, try": the commands the help shows.
std::string command_names(const CLI::App& app) {
    std::string names;
    // The filter that accepts everything is needed: without a filter, get_subcommands returns the
    // commands chosen on the command line, not those declared.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_group().empty()) continue;  // hidden
        if (!names.empty()) names += ", ";
        names += sub->get_name();
    }
    return names;
}

// The command word: the first argument that is not an option (the app's
// own options take no value).
const char* command_word(int argc, char** argv) {
    // Returns null when no such word exists, as in `sorvane-pack --version`, and main then leaves
    // the case to the parser. An empty argument does not start with a dash, so it counts as the
    // word. If the app itself gained an option with a value, that value would be mistaken for the
    // command.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') return argv[i];
    }
    return nullptr;
}

// "unknown option --bogus", "unexpected arguments x, --y": the words the
// parser found no place for.
std::string extras_text(const std::vector<std::string>& words) {
    // A lone "-" stands for standard input and is no option, hence the size test. One word that is
    // not an option is enough to call the whole list arguments.
    const bool options = std::all_of(words.begin(), words.end(), [](const std::string& w) {
        return w.size() > 1 && w[0] == '-';
    });
    // The trailing "s " or " " makes the plural and the gap before the first word in one step.
    std::string text = std::string(options ? "unknown option" : "unexpected argument") +
                       (words.size() == 1 ? " " : "s ");
    for (size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : ", ") + sorvane::pack::shown(words[i]);
    }
    return text;
}

// The parser's own texts in the words of the rest: "--output: 1 required
// OUT missing" is "--output takes OUT; none was given", and a sentence
// starts in lower case, without a full stop.
std::string house_style(const CLI::ParseError& e) {
    // Rewrites the two parser messages matched below and tidies the rest. The patterns rest on
    // CLI11's wording: a text that fits neither is still shown, with its full stop and first
    // capital adjusted.
    std::string what = e.what();
    static const std::regex missing("^(\\S+): [0-9]+ required (\\S+) missing$");
    std::smatch parts;
    if (std::regex_match(what, parts, missing)) {
        return parts[1].str() + " takes " + parts[2].str() + "; none was given";
    }
    // "--image: At Most 1 required but received 2" becomes "--image is given 2 times; it takes 1":
    // the third group is the number received, the second the limit.
    static const std::regex too_many("^(\\S+): At Most ([0-9]+) required but received ([0-9]+)$");
    if (std::regex_match(what, parts, too_many)) {
        return parts[1].str() + " is given " + parts[3].str() + " times; it takes " +
               parts[2].str();
    }
    if (!what.empty() && what.back() == '.') what.pop_back();
    // A capital is lowered when a small letter follows it, so a text that opens with an
    // abbreviation such as PKG keeps it. The size test guards what[1], and the casts are needed
    // because these functions are undefined for negative char values.
    if (what.size() > 1 && std::isupper(static_cast<unsigned char>(what[0])) &&
        std::islower(static_cast<unsigned char>(what[1]))) {
        what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    }
    return what;
}

// The parser's message as one line, with the --help that tells more.
int usage_error(const CLI::App& app, const CLI::ParseError& e) {
    // Builds the message in stages: the parser's text in house style, then a better one for
    // unknown words or a missing command, then the command's name in front and the help hint
    // behind. The result is always EXIT_USAGE.
    std::string where = "sorvane-pack";
    // Without a filter this gives the commands the parser has reached, so it is empty when the
    // error came before a command was chosen.
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    if (!chosen.empty()) where += " " + chosen.back()->get_name();
    std::string what = house_style(e);
    // The parser checks what is required before what is unknown; an unknown
    // option ("--bogus", a misspelt one) is the likelier mistake, so it is
    // named first.
    std::vector<std::string> unknown = app.remaining(true);
    // Tells a true complaint about leftover words from other errors that merely happen to leave
    // some behind.
    const bool extras = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    if (unknown.empty() && extras) {
        // A command's extras are only in the text, last word first.
        const std::string text = e.what();
        // The words follow the first ": " of the message. Each is put in front of those before it,
        // which undoes the reversed order: a text ending in ": --y x" yields x, --y. Without a
        // colon the list stays empty.
        const size_t colon = text.find(": ");
        std::istringstream words(colon == std::string::npos ? "" : text.substr(colon + 2));
        for (std::string word; words >> word;) unknown.insert(unknown.begin(), word);
    }
    // Unknown words replace the text of a missing-argument or leftover-words error; any other
    // error, such as options that exclude each other, keeps its own.
    if ((e.get_name() == "RequiredError" || extras) && !unknown.empty()) {
        what = extras_text(unknown);
    } else if (e.get_name() == "RequiredError" && chosen.empty()) {
        what = "no command given; the commands are " + command_names(app);
    }
    // With `create --bogus` the text becomes "create: unknown option --bogus (sorvane-pack create
    // --help)".
    if (!chosen.empty()) what = chosen.back()->get_name() + ": " + what;
    complain(what + " (" + where + " --help)");
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on standard output ends the run quietly, as it ends cat,
    // whatever the parent left SIGPIPE at (ignored, or blocked).
    signal(SIGPIPE, SIG_DFL);
    // A blocked signal is inherited through exec just as an ignored one is, so restoring the
    // default action is not enough: while blocked, SIGPIPE would stay pending and the write would
    // fail with an error instead of ending the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    keep_stdout_errors();

    // Owns every subcommand and option that the closures in `commands` point to, so it has to live
    // until the chosen command has returned.
    CLI::App app{"Makes, lists and tries firmware update packages of the sorvane device tool.",
                 "sorvane-pack"};
    // The two strings are joined at compile time, so SORVANE_VERSION must be defined as a string
    // literal.
    app.set_version_flag("--version", "sorvane-pack " SORVANE_VERSION);
    // Exactly one command. Having none is the error that usage_error words as "no command given",
    // and the maximum lets a later word that equals a command's name, as in `list sign`, be read
    // as a package.
    app.require_subcommand(1, 1);
    app.footer(
        "Exit status: 0 success; 1 an input, the package or the device said no (a missing or\n"
        "unreadable file, a bad manifest or package, a failed write, the device tool's refusal,\n"
        "a simulated device that cannot be set up); 2 the command line is wrong (an unknown\n"
        "command or option, a missing or malformed argument, options that do not mix). Every\n"
        "message is one line on standard error beginning \"sorvane-pack:\". A closed pipe on\n"
        "standard output ends sorvane-pack by SIGPIPE, quietly; a signal that ends create\n"
        "leaves no unfinished output.\n"
        "See sorvane-pack(1) for the manifest format, every option and examples.");

    // All commands are declared before parsing starts, since both the check of the command word
    // and the parser look them up in the app.
    std::vector<Command> commands;
    for (const auto add : COMMANDS) commands.push_back(add(app));

    // Checked ahead of the parser so that a misspelt command is named together with the list of
    // commands, whatever options follow it. The lookup covers hidden commands too, while the list
    // in the message leaves them out.
    if (const char* word = command_word(argc, argv)) {
        const std::vector<CLI::App*> known =
            app.get_subcommands([word](CLI::App* s) { return s->get_name() == word; });
        if (known.empty()) {
            complain(std::string("unknown command \"") + word + "\"; the commands are " +
                     command_names(app) + " (sorvane-pack --help)");
            return EXIT_USAGE;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version by throwing as well, with exit code 0; any other code
        // is a real mistake on the command line.
        if (e.get_exit_code() != 0) return usage_error(app, e);
        // --help (of the command chosen, if any) or --version.
        if (e.get_name() == "CallForVersion") {
            // For this error the text of the exception is the version line itself, set by
            // set_version_flag above.
            std::printf("%s\n", e.what());
        } else {
            const auto mode = e.get_name() == "CallForAllHelp" ? CLI::AppFormatMode::All
                                                               : CLI::AppFormatMode::Normal;
            std::fputs(app.help("", mode).c_str(), stdout);
        }
        // Help and version go through finish_stdout as a command's output does, so both paths end
        // in the same way.
        return finish_stdout(0);
    }
    for (const Command& command : commands) {
        // An App converts to true once the parser has chosen it. At most one can be, so the first
        // hit is the command to run, and its status passes through finish_stdout to become the
        // exit status.
        if (*command.subcommand) return finish_stdout(command.run());
    }
    // The parser throws when no command was chosen, so the loop above normally returns; this gives
    // the function a usage status for the remaining path.
    return EXIT_USAGE;
}
