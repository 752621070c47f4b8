// SPDX-License-Identifier: MIT
// Checking a plan against what a device refuses, and streaming it through
// the package writer.
#include "pack/plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "pack/rules.h"
#include "pack/text.h"
#include "package/stream.h"

namespace sorvane::pack {

namespace {

// Returns the byte count that stat reports and leaves `why` untouched on success; on failure it
// returns nothing and puts the reason in `why`. A symbolic link is followed, so the size is that
// of the file it points to.
std::optional<uint64_t> file_size(const std::string& path, std::string* why) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    // For a pipe, a directory or a device node, st_size does not tell how many bytes a read would
    // yield, so no length field could be based on it.
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

// What a plan becomes in the writer's terms: the components of its image
// list, and for a sectioned package its sections.
struct PackageSections {
    std::vector<Component> components;
    std::vector<Section> sections;
};

// An input and its size when the package was planned; none when it could
// not be read then.
using SizedInput = std::pair<const Input*, std::optional<uint64_t>>;

// `inputs`, when given, collects each input with its size now.
PackageSections package_sections(const Plan& plan, std::vector<SizedInput>* inputs = nullptr) {
    // Each input becomes a payload through this lambda, so an input added to the package cannot be
    // missed in `inputs`. The list keeps pointers into `plan`, which must therefore outlive it. A
    // failed size lookup is recorded as an empty size and the reason is dropped; the caller
    // decides what to make of it.
    auto payload = [&](const Input& input) {
        if (inputs != nullptr) {
            std::string why;
            inputs->emplace_back(&input, file_size(input.path, &why));
        }
        return Payload::file(input.path);
    };
    PackageSections package;
    for (const PlanComponent& c : plan.components) {
        Component component;
        component.tag = c.tag;
        component.payload = payload(c.input);
        for (const Text& text : c.strings) component.strings.push_back(text.value);
        package.components.push_back(std::move(component));
    }
    // A bare image list has no sections, so the versions, image, web archive, files and signature
    // of the plan are not looked at for it.
    if (plan.layout == Layout::image_list) return package;

    FlashSection flash;
    if (plan.firmware_version) {
        flash.header.emplace_back(REC_FIRMWARE_VERSION, plan.firmware_version->value);
    }
    if (plan.script_version) {
        flash.header.emplace_back(REC_SCRIPT_VERSION, plan.script_version->value);
    }
    // An image takes precedence over components here; check_sectioned_layout() has refused a plan
    // that has both.
    if (plan.image) {
        flash.image = payload(*plan.image);
    } else {
        // The list is copied rather than moved because check_section_sizes() still reads
        // package.components by index for a sectioned package.
        flash.components = package.components;
    }
    package.sections.push_back(std::move(flash));
    if (plan.web) {
        WebSection web;
        web.archive = payload(*plan.web);
        package.sections.push_back(std::move(web));
    }
    // A signature needs a file section to live in, so one is made for it even when the plan lists
    // no files.
    if (!plan.files.empty() || plan.signed_by) {
        FileSection files;
        for (const PlanFile& file : plan.files) {
            files.files.push_back({file.name.value, payload(file.input)});
        }
        // Added after the loop so that the signature record stays the last entry of the last
        // section.
        if (plan.signed_by) {
            files.files.push_back({SIGNATURE_NAME, Payload::of(signature_content(
                                                       *plan.signed_by, SignatureBytes{}))});
        }
        package.sections.push_back(std::move(files));
    }
    return package;
}

// Gathers the faults of one plan instead of stopping at the first, so that a user can mend them in
// one go. It holds a reference to the plan, which must outlive it, and errors_ grows with each
// run(), so an object is good for one run.
class Checker {
  public:
    explicit Checker(const Plan& plan) : plan_(plan) {}

    std::vector<std::string> run() {
        if (plan_.layout == Layout::image_list) {
            check_image_list_layout();
        } else {
            check_sectioned_layout();
        }
        check_components();
        // Called for its message; the size itself is not needed here.
        if (plan_.web) input_size(*plan_.web);
        check_files();
        // The size check builds the real package and dereferences plan_.flash, so it may run only
        // once the checks above have shown that the flash section is there and the inputs can be
        // read.
        if (errors_.empty()) check_section_sizes();
        return errors_;
    }

  private:
    void fail(const Origin& origin, const std::string& what) {
        errors_.push_back(origin + ": " + what);
    }

    // The input's size, or nothing (and a message) when it cannot be packed.
    std::optional<uint64_t> input_size(const Input& input) {
        auto known = sizes_.find(input.path);
        // Failures are remembered too. When two components name the same missing path, the first
        // gets the message and the second returns nothing silently, so one bad file is told once.
        if (known != sizes_.end()) return known->second;
        std::string why;
        std::optional<uint64_t> size = file_size(input.path, &why);
        if (!size) {
            // An input of exactly 4294967295 bytes passes; one byte more is refused, and its size
            // is cleared so that callers treat it like an unreadable file.
            fail(input.origin, "cannot read input " + in_quotes(input.path) + ": " + why);
        } else if (*size > UINT32_MAX) {
            fail(input.origin, "input " + in_quotes(input.path) + " is " + std::to_string(*size) +
                                   " bytes, over the format's limit of 4294967295");
            size.reset();
        }
        sizes_[input.path] = size;
        return size;
    }

    // Each entry that an image list cannot hold gets its own message at its own origin. For files,
    // the origin of the first one stands for the whole section.
    void check_image_list_layout() {
        const std::string why = "an image list package holds components only: it has no ";
        if (plan_.firmware_version) fail(plan_.firmware_version->origin, why + "firmware version");
        if (plan_.script_version) fail(plan_.script_version->origin, why + "script version");
        if (plan_.flash) fail(*plan_.flash, why + "flash section");
        if (plan_.web) fail(plan_.web->origin, why + "web section");
        if (!plan_.files.empty()) fail(plan_.files.front().name.origin, why + "file section");
        if (plan_.signed_by) {
            fail(plan_.signed_origin,
                 "an image list package cannot carry a signature record: it has no file section");
        }
        if (plan_.components.empty()) {
            fail(plan_.components_origin.value_or(plan_.source),
                 "an image list package needs at least one component");
        }
    }

    void check_sectioned_layout() {
        // A version that is present but empty counts as missing, so firmware_version_problems() is
        // not asked about an empty text from here.
        const bool no_version = !plan_.firmware_version || plan_.firmware_version->value.empty();
        if (!plan_.flash) {
            // Without either (an empty manifest) that is one fault, told once.
            fail(plan_.source,
                 no_version ? "a sectioned package needs a flash section (an image or "
                              "components) and a firmware version: the flash section carries "
                              "the version that every device checks"
                            : "a sectioned package needs a flash section (an image or "
                              "components): it carries the firmware version that every device "
                              "checks");
        }
        if (no_version && !plan_.flash) {
            // Told above.
        } else if (no_version) {
            // An empty version is blamed on the place that gave it, an absent one on the flash
            // section that should have carried it.
            Origin where = plan_.firmware_version ? plan_.firmware_version->origin
                                                  : plan_.flash.value_or(plan_.source);
            fail(where,
                 "missing firmware version: a device refuses a sectioned package without one" +
                     device_prints({missing_version_line()}));
        } else {
            check_version(*plan_.firmware_version, "firmware version",
                          firmware_version_problems(plan_.firmware_version->value));
        }
        if (plan_.script_version) {
            check_version(*plan_.script_version, "support script version",
                          script_version_problems(plan_.script_version->value));
        }

        // Image and components are two forms of the same section's content, so exactly one of them
        // must be given.
        if (plan_.flash) {
            if (plan_.image && !plan_.components.empty()) {
                fail(*plan_.flash, "the flash section holds an image or components, not both");
            } else if (!plan_.image && plan_.components.empty()) {
                fail(*plan_.flash, "the flash section needs an image or components");
            }
        }
        if (plan_.image) check_plain_image(*plan_.image);
    }

    void check_version(const Text& version, const char* what,
                       const std::vector<std::string>& problems) {
        for (const std::string& problem : problems) {
            fail(version.origin,
                 std::string(what) + " " + in_quotes(version.value) + " " + problem);
        }
    }

    // An image that input_size() refuses has its message already, so this returns without another.
    // A 3-byte image gets the length message and is not opened; from 4 bytes on, the first 4 are
    // compared with the image-list magic.
    void check_plain_image(const Input& image) {
        std::optional<uint64_t> size = input_size(image);
        if (!size) return;
        if (*size < 4) {
            fail(image.origin, "the system image " + in_quotes(image.path) + " is " +
                                   std::to_string(*size) +
                                   " bytes; a device reads at least its first 4");
            return;
        }
        uint8_t head[4] = {0, 0, 0, 0};
        std::FILE* file = std::fopen(image.path.c_str(), "rb");
        size_t got = file != nullptr ? std::fread(head, 1, sizeof head, file) : 0;
        if (file != nullptr) std::fclose(file);
        // The magic counts only after a full read of 4 bytes: a file that could not be opened
        // leaves `got` at 0 and `head` at its zeros.
        if (got == sizeof head && load_u32(head) == IMAGE_LIST_MAGIC) {
            fail(image.origin, "the system image " + in_quotes(image.path) +
                                   " begins with the image-list magic: a device would unpack "
                                   "it as components; give its components instead");
        }
    }

    void check_components() {
        std::map<uint16_t, Origin> seen;
        const bool embedded = plan_.layout == Layout::sectioned;
        for (size_t i = 0; i < plan_.components.size(); ++i) {
            const PlanComponent& c = plan_.components[i];
            // emplace() leaves an existing entry alone and returns it, so a third component with
            // the same tag is also reported against the first one, not the second.
            auto [first, fresh] = seen.emplace(c.tag, c.origin);
            if (!fresh) {
                fail(c.origin, std::string("a second ") + component_name(c.tag) +
                                   " component (the first is at " + first->second +
                                   "); it would overwrite the first's files");
            }
            // With three components and the jffs2 one in the middle, i is 1 and 1 + 1 differs from
            // 3, so it is refused. A bare image list is exempt from this order.
            if (embedded && c.tag == TAG_JFFS2 && i + 1 != plan_.components.size()) {
                fail(c.origin,
                     "the jffs2 component must come last: in a flash section the image list "
                     "ends at its jffs2 image");
            }
            for (const Text& text : c.strings) {
                if (text.value.size() > MAX_STRING_RECORD) {
                    fail(text.origin, "string record of " + std::to_string(text.value.size()) +
                                          " bytes, over the format's 65535");
                }
            }
            input_size(c.input);
        }
        // A flash section that ends the package may close with another kind of component; the rule
        // applies once a web section, files or a signature follow. The empty() test must come
        // before back(), which is undefined on an empty vector.
        if (embedded && !plan_.components.empty() && plan_.components.back().tag != TAG_JFFS2 &&
            (plan_.web || !plan_.files.empty() || plan_.signed_by)) {
            fail(plan_.components_origin.value_or(plan_.source),
                 "components followed by other sections must end with a jffs2 component: a "
                 "device finds the end of the image list only there");
        }
    }

    // Names are added in plan order, so a clash is reported at the later of the two files. Both
    // checks run for each name, and one file can therefore draw several messages.
    void check_files() {
        NameSet names;
        for (const PlanFile& file : plan_.files) {
            const std::string named = "file name " + in_quotes(file.name.value);
            for (const std::string& problem : name_problems(file.name.value)) {
                fail(file.name.origin, named + " " + problem);
            }
            if (std::optional<std::string> clash = names.add(file.name.value)) {
                fail(file.name.origin, named + " " + *clash);
            }
            input_size(file.input);
        }
    }

    // Takes 64 bits so that a total past the u32 range arrives whole instead of wrapping round to
    // a small number that would pass.
    void limit(uint64_t size, const Origin& origin, const std::string& what) {
        if (size > UINT32_MAX) {
            fail(origin, what + " would be " + std::to_string(size) +
                             " bytes, over the 4294967295 its length field can hold");
        }
    }

    // Length fields are u32: the sections, as the writer would write them,
    // must fit them.
    void check_section_sizes() {
        // Inputs that each fit can still be too large together: two files of 3000000000 bytes make
        // a file section of more than 6000000000, over the limit. No input list is passed, as only
        // the layout matters here.
        const PackageSections package = package_sections(plan_);
        // package_sections() makes one component for each plan component in the same order, so
        // index i names the same component in both vectors and its origin can be blamed.
        for (size_t i = 0; i < plan_.components.size(); ++i) {
            limit(component_size(package.components[i]) - 2 - 4, plan_.components[i].origin,
                  std::string("the ") + component_name(plan_.components[i].tag) + " image");
        }
        // Without sections, the limits on the single components are the whole check.
        if (plan_.layout == Layout::image_list) return;
        for (const Section& section : package.sections) {
            const uint64_t size = section_body_size(section);
            if (auto* flash = std::get_if<FlashSection>(&section)) {
                if (flash->components) {
                    limit(image_list_size(*flash->components), *plan_.flash, "the image list");
                }
                limit(size, *plan_.flash, "the flash section");
            } else if (std::holds_alternative<FileSection>(section)) {
                // With no files listed, the section exists for the signature alone, so the blame
                // goes to the option that asked for signing.
                limit(size,
                      plan_.files.empty() ? plan_.signed_origin : plan_.files.front().name.origin,
                      "the file section");
            } else {
                // What is left is the web section, which package_sections() adds only when
                // plan_.web is set, so the dereference holds.
                limit(size, plan_.web->origin, "the web section");
            }
        }
    }

    const Plan& plan_;
    std::vector<std::string> errors_;
    // Keyed by path; an entry without a size marks an input already reported as unusable.
    std::map<std::string, std::optional<uint64_t>> sizes_;
};

}  // namespace

const char* component_name(uint16_t tag) {
    const ComponentSpec* row = find_component(tag);
    return row != nullptr ? row->name : "unknown";
}

// The match is exact, including case, and a name outside the table gives nothing.
std::optional<uint16_t> find_kind(const std::string& name) {
    for (const ComponentSpec& kind : COMPONENT_KINDS) {
        if (name == kind.name) return kind.tag;
    }
    return std::nullopt;
}

std::string kind_names() {
    std::string names;
    for (const ComponentSpec& kind : COMPONENT_KINDS) {
        if (!names.empty()) names += ", ";
        names += kind.name;
    }
    return names;
}

// The messages keep the order in which the checks ran: layout and versions, then components, web,
// files and section sizes.
Status check_plan(const Plan& plan) {
    std::vector<std::string> errors = Checker(plan).run();
    if (!errors.empty()) return Error(std::move(errors));
    return {};
}

// Expects a plan that passed check_plan() and does not repeat that check. On an error after
// writing has begun, the sink may already hold part of a package, which the caller must discard.
Result<uint64_t> write_plan(const Plan& plan, Sink& sink) {
    // Sizes before and after: the length fields are written from the first,
    // so an input that grows or shrinks meanwhile spoils the package.
    std::vector<SizedInput> inputs;
    const PackageSections package = package_sections(plan, &inputs);
    // Done before the first byte goes to the sink, so an input that vanished since the check
    // leaves no partial package.
    for (const auto& [input, size] : inputs) {
        if (!size) return Error(input->origin + ": cannot read input " + in_quotes(input->path));
    }
    // The sink may already have taken bytes: if it stood at 100 and ends at 1100, the package size
    // returned is 1000.
    const uint64_t before = sink.written();
    const Status written = plan.layout == Layout::image_list
                               ? write_bare_image_list(sink, package.components)
                               : write_sectioned_package(sink, package.sections);
    if (!written) return written.error();

    for (const auto& [input, size] : inputs) {
        std::string why;
        // An input that has disappeared gives an empty size, which differs from the recorded one,
        // so it fails here as well.
        if (file_size(input->path, &why) != size) {
            return Error(input->origin + ": input " + in_quotes(input->path) +
                         " changed size while it was packed");
        }
    }
    return sink.written() - before;
}

}  // namespace sorvane::pack
