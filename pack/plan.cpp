#include "pack/plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "pack/text.h"

namespace sorvane::pack {

namespace {

// The names the device writes on its own; an extra file under one of them
// would silently replace what the package's checked sections put there.
std::set<std::string> fixed_output_names() {
    std::set<std::string> names = {FLASH_IMAGE_NAME, WEB_ARCHIVE_NAME};
    for (const ComponentSpec& row : COMPONENTS) {
        names.insert(row.output_name);
        names.insert(row.crc_name);
    }
    return names;
}

std::optional<uint64_t> file_size(const std::string& path, std::string* why) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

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
        if (plan_.web) input_size(*plan_.web);
        check_files();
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
        if (known != sizes_.end()) return known->second;
        std::string why;
        std::optional<uint64_t> size = file_size(input.path, &why);
        if (!size) {
            fail(input.origin, "cannot read input " + in_quotes(input.path) + ": " + why);
        } else if (*size > UINT32_MAX) {
            fail(input.origin, "input " + in_quotes(input.path) + " is " + std::to_string(*size) +
                                   " bytes, over the format's limit of 4294967295");
            size.reset();
        }
        sizes_[input.path] = size;
        return size;
    }

    void check_image_list_layout() {
        const std::string why = "an image list package holds components only: it has no ";
        if (plan_.firmware_version) fail(plan_.firmware_version->origin, why + "firmware version");
        if (plan_.script_version) fail(plan_.script_version->origin, why + "script version");
        if (plan_.flash) fail(*plan_.flash, why + "flash section");
        if (plan_.web) fail(plan_.web->origin, why + "web section");
        if (!plan_.files.empty()) fail(plan_.files.front().name.origin, why + "file section");
        if (plan_.components.empty()) {
            fail(plan_.components_origin.value_or(plan_.source),
                 "an image list package needs at least one component");
        }
    }

    void check_sectioned_layout() {
        if (!plan_.flash) {
            fail(plan_.source,
                 "a sectioned package needs a flash section (an image or components): it "
                 "carries the firmware version that every device checks");
        }
        if (!plan_.firmware_version || plan_.firmware_version->value.empty()) {
            Origin where = plan_.firmware_version ? plan_.firmware_version->origin
                                                  : plan_.flash.value_or(plan_.source);
            fail(where,
                 "missing firmware version: a device refuses a sectioned package "
                 "without one");
        } else {
            check_version(*plan_.firmware_version, "firmware version");
            check_version_form(*plan_.firmware_version);
        }
        if (plan_.script_version) check_version(*plan_.script_version, "support script version");

        if (plan_.flash) {
            if (plan_.image && !plan_.components.empty()) {
                fail(*plan_.flash, "the flash section holds an image or components, not both");
            } else if (!plan_.image && plan_.components.empty()) {
                fail(*plan_.flash, "the flash section needs an image or components");
            }
        }
        if (plan_.image) check_plain_image(*plan_.image);
    }

    void check_version(const Text& version, const char* what) {
        if (version.value.find('\0') != std::string::npos) {
            fail(version.origin, std::string(what) + " " + in_quotes(version.value) +
                                     " contains a NUL character; a device would cut it there");
        } else if (version.value.size() > MAX_VERSION_TEXT) {
            fail(version.origin, std::string(what) + " " + in_quotes(version.value) + " is " +
                                     std::to_string(version.value.size()) +
                                     " characters, over the device's " +
                                     std::to_string(MAX_VERSION_TEXT));
        }
    }

    // The version gate needs PREFIX-CODE with a '-' inside PREFIX.
    void check_version_form(const Text& version) {
        size_t last = version.value.rfind('-');
        if (last == std::string::npos || last == 0 ||
            version.value.rfind('-', last - 1) == std::string::npos) {
            fail(version.origin, "firmware version " + in_quotes(version.value) +
                                     " is not of the form PREFIX-CODE with a '-' in PREFIX "
                                     "(e.g. ACME-X1-05): every device refuses it");
        }
    }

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
        uint32_t magic = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                         static_cast<uint32_t>(head[2]) << 16 |
                         static_cast<uint32_t>(head[3]) << 24;
        if (got == sizeof head && magic == IMAGE_LIST_MAGIC) {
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
            auto [first, fresh] = seen.emplace(c.tag, c.origin);
            if (!fresh) {
                fail(c.origin, std::string("a second ") + kind_name(c.tag) +
                                   " component (the first is at " + first->second +
                                   "); it would overwrite the first's files");
            }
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
        if (embedded && !plan_.components.empty() && plan_.components.back().tag != TAG_JFFS2 &&
            (plan_.web || !plan_.files.empty())) {
            fail(plan_.components_origin.value_or(plan_.source),
                 "components followed by other sections must end with a jffs2 component: a "
                 "device finds the end of the image list only there");
        }
    }

    void check_files() {
        const std::set<std::string> fixed = fixed_output_names();
        std::map<std::string, Origin> seen;
        for (const PlanFile& file : plan_.files) {
            check_file_name(file.name, fixed);
            auto [first, fresh] = seen.emplace(file.name.value, file.name.origin);
            if (!fresh) {
                fail(file.name.origin, "file name " + in_quotes(file.name.value) +
                                           " is already used at " + first->second);
            }
            input_size(file.input);
        }
    }

    void check_file_name(const Text& name, const std::set<std::string>& fixed) {
        const std::string& n = name.value;
        const std::string shown = "file name " + in_quotes(n);
        if (n.empty()) {
            fail(name.origin, "empty file name");
            return;
        }
        if (n.find('\0') != std::string::npos) {
            fail(name.origin, shown + " contains a NUL character; a device would cut it there");
            return;
        }
        if (n.size() > MAX_FILE_NAME) {
            fail(name.origin, shown + " is " + std::to_string(n.size()) +
                                  " characters, over the device's " +
                                  std::to_string(MAX_FILE_NAME));
        }
        size_t start = 0;
        for (;;) {
            size_t end = n.find('/', start);
            std::string part = n.substr(start, end == std::string::npos ? end : end - start);
            if (part == "..") {
                fail(name.origin, shown + " has a \"..\" component; a device refuses it");
                break;
            }
            if (end == std::string::npos) {
                if (part.empty() || part == ".") {
                    fail(name.origin, shown + " names a directory, not a file");
                }
                break;
            }
            start = end + 1;
        }
        if (fixed.count(n) != 0) {
            fail(name.origin, shown +
                                  " is a name the device gives its own output; the extra "
                                  "file would replace it");
        }
    }

    uint64_t size_of(const Input& input) { return sizes_.at(input.path).value_or(0); }

    uint64_t component_bytes(const PlanComponent& c) {
        uint64_t size = 2 + 4 + 4;
        for (const Text& text : c.strings) size += 2 + 2 + text.value.size();
        size += 2 + 4 + size_of(c.input) + 4;
        if (c.tag == TAG_JFFS2) size += JFFS2_TRAILER_SIZE;
        return size;
    }

    void limit(uint64_t size, const Origin& origin, const std::string& what) {
        if (size > UINT32_MAX) {
            fail(origin, what + " would be " + std::to_string(size) +
                             " bytes, over the 4294967295 its length field can hold");
        }
    }

    // Length fields are u32: the sections must fit them.
    void check_section_sizes() {
        uint64_t list = 4;
        for (const PlanComponent& c : plan_.components) {
            limit(component_bytes(c) - 2 - 4, c.origin,
                  std::string("the ") + kind_name(c.tag) + " image");
            list += component_bytes(c);
        }
        if (plan_.layout == Layout::image_list) return;
        if (plan_.flash) {
            uint64_t flash = 4 + 2 + 4 + 4;
            if (plan_.firmware_version) flash += 4 + plan_.firmware_version->value.size();
            if (plan_.script_version) flash += 4 + plan_.script_version->value.size();
            if (plan_.image) {
                flash += size_of(*plan_.image) + 8;
            } else {
                limit(list, *plan_.flash, "the image list");
                flash += list;
            }
            limit(flash, *plan_.flash, "the flash section");
        }
        uint64_t files = 4;
        for (const PlanFile& file : plan_.files) {
            files += 2 + 2 + file.name.value.size() + 2 + 4 + size_of(file.input);
        }
        if (!plan_.files.empty()) {
            limit(files, plan_.files.front().name.origin, "the file section");
        }
    }

    const Plan& plan_;
    std::vector<std::string> errors_;
    std::map<std::string, std::optional<uint64_t>> sizes_;
};

}  // namespace

const char* kind_name(uint16_t tag) {
    for (const ComponentKind& kind : COMPONENT_KINDS) {
        if (kind.tag == tag) return kind.name;
    }
    return "unknown";
}

std::optional<uint16_t> find_kind(const std::string& name) {
    for (const ComponentKind& kind : COMPONENT_KINDS) {
        if (name == kind.name) return kind.tag;
    }
    return std::nullopt;
}

std::string kind_names() {
    std::string names;
    for (const ComponentKind& kind : COMPONENT_KINDS) {
        if (!names.empty()) names += ", ";
        names += kind.name;
    }
    return names;
}

std::vector<std::string> check_plan(const Plan& plan) { return Checker(plan).run(); }

uint64_t write_plan(const Plan& plan, writer::Sink& sink) {
    using writer::Payload;
    // Sizes before and after: the length fields are written from the first,
    // so an input that grows or shrinks meanwhile spoils the package.
    std::vector<std::pair<const Input*, uint64_t>> inputs;
    auto payload = [&](const Input& input) {
        std::string why;
        std::optional<uint64_t> size = file_size(input.path, &why);
        if (!size) throw std::runtime_error(input.origin + ": cannot read input " + input.path);
        inputs.emplace_back(&input, *size);
        return Payload::file(input.path);
    };

    std::vector<writer::Component> components;
    for (const PlanComponent& c : plan.components) {
        writer::Component component;
        component.tag = c.tag;
        component.payload = payload(c.input);
        for (const Text& text : c.strings) component.strings.push_back(text.value);
        components.push_back(std::move(component));
    }

    const uint64_t before = sink.written();
    if (plan.layout == Layout::image_list) {
        writer::write_bare_image_list(sink, components);
    } else {
        std::vector<writer::Section> sections;
        writer::FlashSection flash;
        flash.header.emplace_back(REC_FIRMWARE_VERSION, plan.firmware_version->value);
        if (plan.script_version) {
            flash.header.emplace_back(REC_SCRIPT_VERSION, plan.script_version->value);
        }
        if (plan.image) {
            flash.image = payload(*plan.image);
        } else {
            flash.components = std::move(components);
        }
        sections.push_back(std::move(flash));
        if (plan.web) {
            writer::WebSection web;
            web.archive = payload(*plan.web);
            sections.push_back(std::move(web));
        }
        if (!plan.files.empty()) {
            writer::FileSection files;
            for (const PlanFile& file : plan.files) {
                files.files.push_back({file.name.value, payload(file.input)});
            }
            sections.push_back(std::move(files));
        }
        writer::write_sectioned_package(sink, sections);
    }

    for (const auto& [input, size] : inputs) {
        std::string why;
        if (file_size(input->path, &why) != size) {
            throw std::runtime_error(input->origin + ": input " + in_quotes(input->path) +
                                     " changed size while it was packed");
        }
    }
    return sink.written() - before;
}

}  // namespace sorvane::pack
