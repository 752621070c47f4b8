// SPDX-License-Identifier: MIT
// sorvane-pack create -o OUT MANIFEST
// sorvane-pack create -o OUT --firmware-version VERSION [--script-version VERSION]
//                     (--image FILE | COMPONENT...) [--web FILE] [--file NAME=PATH]...
// sorvane-pack create -o OUT --bare-list COMPONENT...
//   each form also takes --sign KEY.pem [--passphrase-file FILE]
//
//   COMPONENT: --kernel, --rootfs, --l2boot, --l0boot, --bootenv or --jffs2 FILE
//
// Writes a package from a TOML manifest (- for standard input), or from
// options for the simple cases; OUT is - for standard output, and is
// followed through symbolic links. A one-line summary goes to standard
// error. With --sign the package ends with a signature record by KEY.pem,
// hashed and signed as it is written. Exit status: 0 written; 1 the manifest or an input is missing
// or bad, the output is one of the inputs, or the output cannot be written, and no package is
// written under OUT; 2 the command line is wrong. However the run ends (any signal, SIGKILL
// included), OUT holds the whole package or what it held before.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack/file_roles.h"
#include "pack/manifest.h"
#include "pack/plan.h"
#include "pack/signer.h"
#include "pack/text.h"
#include "pack/writer.h"

namespace sorvane::pack_cli {
namespace {

using namespace sorvane::pack;

// The package of the plan to `sink`, signed by `key` when there is one:
// the signed bytes go through a SigningSink, which writes the signature
// in the place write_plan() leaves for it.
Result<uint64_t> write_package(const Plan& plan, pack::Sink& sink, const SigningKey* key) {
    if (key == nullptr) return write_plan(plan, sink);
    SigningSink signing(sink);
    Result<uint64_t> written = write_plan(plan, signing);
    if (!written) return written;
    if (const Status finished = signing.finish(*key); !finished) return finished.error();
    return written;
}

// The plan of the command-line form. Missing pieces are usage errors here;
// what the pieces hold is judged by check_plan() as for a manifest.
std::optional<Plan> plan_from_options(const CreateOptions& o) {
    const bool components_given =
        std::any_of(std::begin(o.components), std::end(o.components),
                    [](const std::string& path) { return !path.empty(); });
    if (!o.image.empty() && components_given) {
        complain_usage(
            "create",
            "--image and component options do not mix: a flash section holds a plain image "
            "or components");
        return std::nullopt;
    }
    if (o.bare_list && (!o.image.empty() || !o.web.empty() || !o.files.empty() ||
                        o.firmware_version_given || o.script_version_given)) {
        complain_usage(
            "create",
            "--bare-list packs component options only (no versions, image, web or files)");
        return std::nullopt;
    }
    Plan plan;
    plan.source = "command line";
    plan.layout = o.bare_list ? Layout::image_list : Layout::sectioned;
    if (o.firmware_version_given) {
        plan.firmware_version = Text{o.firmware_version, "--firmware-version"};
    }
    if (o.script_version_given) {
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
        if (eq == std::string::npos || eq == 0 || eq + 1 == file.size()) {
            complain_usage("create", "--file takes NAME=PATH, not " + in_quotes(file));
            return std::nullopt;
        }
        const Origin origin = "--file " + shown(file);
        plan.files.push_back(
            {Text{file.substr(0, eq), origin}, Input{file.substr(eq + 1), origin}});
    }

    if (!plan.image && plan.components.empty()) {
        complain_usage(
            "create",
            "nothing to pack: give a manifest, --image FILE or component files (--kernel "
            "FILE ...)");
        return std::nullopt;
    }
    if (!o.bare_list && !plan.firmware_version) {
        complain_usage(
            "create",
            "a sectioned package needs --firmware-version (or --bare-list for an image list)");
        return std::nullopt;
    }
    return plan;
}

// What create reads and writes (pack/file_roles.h): the manifest, every
// input it names, the key and its passphrase file; the package.
Status refuse_output_that_is_an_input(const Plan& plan, const CreateOptions& o) {
    std::vector<FileRole> reads;
    if (!o.manifest.empty()) {
        reads.push_back(
            {o.manifest, "the manifest " + (o.manifest == "-" ? "standard input" : o.manifest)});
    }
    std::vector<const Input*> inputs;
    if (plan.image) inputs.push_back(&*plan.image);
    for (const PlanComponent& component : plan.components) inputs.push_back(&component.input);
    if (plan.web) inputs.push_back(&*plan.web);
    for (const PlanFile& file : plan.files) inputs.push_back(&file.input);
    for (const Input* input : inputs) {
        reads.push_back({input->path, "the input " + input->path + " of " + input->origin});
    }
    if (!o.sign.empty()) reads.push_back({o.sign, "the key " + o.sign + " of --sign"});
    if (!o.passphrase_file.empty()) {
        reads.push_back({o.passphrase_file,
                         "the passphrase file " + o.passphrase_file + " of --passphrase-file"});
    }
    const std::string out = o.output == "-" ? "standard output" : "output " + o.output;
    return refuse_outputs_that_are_inputs(reads, {{o.output, out}});
}

// Standard output as the package's sink: a failed write keeps its errno,
// so that it is told as a failed write of standard output.
class StdoutSink : public pack::Sink {
  public:
    int error = 0;

  protected:
    pack::Status put(const void* data, size_t n) override {
        if (std::fwrite(data, 1, n, stdout) == n) return {};
        error = errno;
        return pack::Error("cannot write standard output");
    }
};

std::string describe(const Plan& plan, uint64_t bytes) {
    std::string text = counted(bytes, "byte") + ", ";
    if (plan.layout == Layout::image_list) {
        return text + "bare image list of " + counted(plan.components.size(), "component");
    }
    text += "sectioned package, firmware version " + plan.firmware_version->value + ": flash (";
    text += plan.image ? "plain image" : counted(plan.components.size(), "component");
    text += ")";
    if (plan.web) text += ", web";
    if (!plan.files.empty()) {
        text += ", " + std::to_string(plan.files.size()) +
                (plan.files.size() == 1 ? " file" : " files");
    }
    if (plan.signed_by) text += ", signed by key id " + hex_of(*plan.signed_by);
    return text;
}

// The package under OUT, whole or not at all (see pack/output_file.h), and
// then the summary line on standard error: standard output carries only
// the package, when it is -o -. The summary comes before the package is put
// in place, so that a run that cannot say it (a closed pipe, SIGPIPE)
// leaves no package either.
int write_output(const Plan& plan, const std::string& output, const SigningKey* key) {
    if (output == "-") {
        static char buffer[64 * 1024];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        StdoutSink sink;
        const Result<uint64_t> written = write_package(plan, sink, key);
        if (!written) {
            if (sink.failed() && sink.error != 0) {
                complain_stdout(sink.error);
            } else {
                complain(written.error().first());
            }
            return EXIT_BAD;
        }
        const int status = finish_stdout(0);
        if (status == 0) {
            std::fprintf(stderr, "sorvane-pack: standard output: %s\n",
                         shown(describe(plan, *written), Quotes::none).c_str());
        }
        return status;
    }

    Result<WholeOutput> file = WholeOutput::open(output);
    if (!file) {
        complain(file.error().first());
        return EXIT_BAD;
    }
    uint64_t bytes = 0;
    pack::FileSink sink(file->file().stream(), output);
    Status status = {};
    if (const Result<uint64_t> written = write_package(plan, sink, key)) {
        bytes = *written;
    } else {
        status = written.error();
    }
    std::optional<bool> reported;  // whether the summary line was written, once tried
    status = file->close(status, [&] {
        errno = 0;
        reported =
            std::fprintf(stderr, "sorvane-pack: %s: %s\n", shown(output, Quotes::none).c_str(),
                         shown(describe(plan, bytes), Quotes::none).c_str()) > 0 &&
            std::fflush(stderr) == 0;
        return *reported;
    });
    if (reported && !*reported) return EXIT_BAD;
    if (!status) {
        complain(status.error().first() + "; no package written");
        return EXIT_BAD;
    }
    return 0;
}

// Reads the manifest named on the command line, once, whatever it is (a
// pipe or a FIFO as well as a file); - is standard input, whose paths are
// relative to the working folder.
Result<Plan> read_manifest_argument(const std::string& manifest) {
    if (manifest == "-") return read_manifest(STDIN_FILENO, "standard input", "");
    return read_manifest(manifest);
}

// Each of the faults found, then EXIT_BAD.
int complain_all(const pack::Error& error) {
    for (const std::string& message : error.messages) complain(message);
    return EXIT_BAD;
}

}  // namespace

// The command line first (status 2), then the files it names (status 1).
int run_create(const CreateOptions& options) {
    if (options.empty_value) return complain_usage("create", *options.empty_value);
    std::optional<Plan> plan;
    if (!options.manifest.empty() && options.content_given) {
        return complain_usage("create",
                              "a manifest and content options do not mix: put it all in the "
                              "manifest");
    }
    if (options.manifest.empty()) {
        plan = plan_from_options(options);
        if (!plan) return EXIT_USAGE;
    }
    if (!options.passphrase_file.empty() && options.sign.empty()) {
        return complain_usage("create", "--passphrase-file goes with --sign");
    }
    if (is_terminal(options.output)) {
        return complain_usage("create", terminal_refusal(options.output));
    }

    if (!options.manifest.empty()) {
        Result<Plan> read = read_manifest_argument(options.manifest);
        if (!read) return complain_all(read.error());
        plan = std::move(*read);
    }
    if (const Status distinct = refuse_output_that_is_an_input(*plan, options); !distinct) {
        return complain_all(distinct.error());
    }
    std::optional<SigningKey> key;
    if (!options.sign.empty()) {
        if (const std::optional<std::string> public_one =
                public_key_given(options.sign, "--sign")) {
            complain(*public_one);
            return EXIT_BAD;
        }
        PassphraseSource passphrase;
        if (!options.passphrase_file.empty()) passphrase.file = options.passphrase_file;
        Result<SigningKey> read = SigningKey::read(options.sign, passphrase);
        if (!read) return complain_all(read.error());
        key.emplace(std::move(*read));
        plan->signed_by = key->key_id();
        plan->signed_origin = "--sign";
    }
    if (const Status checked = check_plan(*plan); !checked) return complain_all(checked.error());
    return write_output(*plan, options.output, key ? &*key : nullptr);
}

}  // namespace sorvane::pack_cli
