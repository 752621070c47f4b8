// SPDX-License-Identifier: MIT
// Reading a TOML manifest into a plan: every key checked against the schema,
// every refusal naming where in the manifest it comes from.
#include "pack/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "pack/links.h"
#include "pack/text.h"

namespace sorvane::pack {

namespace {

namespace fs = std::filesystem;

// Turns TOML text into a Plan, gathering schema errors as it goes instead of stopping at the
// first. A path is opened and its descriptor read to the end, the bytes go to parse_manifest, and
// the parsed root table goes to one ManifestReader. Its helpers share errors_: on a bad value they
// add a message and return nothing, so the walk carries on with the next key. The resulting plan
// may then have gaps, so parse_manifest hands it out only when errors_ is still empty. A syntax
// error ends the work earlier, before a reader exists.
class ManifestReader {
  public:
    // `errors` is held by reference and must outlive the reader; the caller looks at it after
    // read() to learn whether the plan is usable.
    ManifestReader(const std::string& name, const fs::path& base, std::vector<std::string>& errors)
        : manifest_(name), base_(base), errors_(errors) {}

    Plan read(const toml::table& root) {
        Plan plan;
        plan.source = manifest_;
        only(root, "the manifest",
             {"type", "firmware_version", "script_version", "flash", "web", "files", "components"});

        // Read before the components, because the check on top-level [[components]] depends on
        // plan.layout. A missing or refused type leaves the layout that Plan starts with.
        if (std::optional<Text> type = text(root, "type")) {
            if (type->value == "image-list") {
                plan.layout = Layout::image_list;
            } else if (type->value != "sectioned") {
                fail(type->origin,
                     "type must be \"sectioned\" or \"image-list\", not \"" + type->value + "\"");
            }
        }
        plan.firmware_version = text(root, "firmware_version");
        plan.script_version = text(root, "script_version");

        if (const toml::table* flash = table(root, "flash", "[flash]")) {
            // Records where the section stands, so a [flash] table without keys still shows up in
            // the plan.
            plan.flash = at(flash->source());
            only(*flash, "[flash]", {"image", "components"});
            plan.image = input(*flash, "image");
            if (flash->contains("components")) {
                components(*flash, "flash.components", plan);
            }
        }
        if (root.contains("components")) {
            if (plan.layout != Layout::image_list) {
                fail(at(root.get("components")->source()),
                     "top-level [[components]] make a bare image list (type = \"image-list\"); "
                     "components of a flash section are [[flash.components]]");
            }
            // Runs even after the layout refusal above, so mistakes inside the entries are
            // reported in the same pass.
            components(root, "components", plan);
        }
        if (const toml::table* web = table(root, "web", "[web]")) {
            only(*web, "[web]", {"path"});
            plan.web = input(*web, "path");
            if (!web->contains("path"))
                fail(at(web->source()), "[web] needs path, the web content archive");
        }
        if (const toml::array* files = array(root, "files", "[[files]]")) {
            for (const toml::node& node : *files) {
                const toml::table* entry = node.as_table();
                if (entry == nullptr) {
                    fail(at(node.source()), "files must be tables ([[files]] entries)");
                    // Goes on to the next element: files = [1, 2] gives two messages, one for each
                    // element.
                    continue;
                }
                only(*entry, "[[files]]", {"name", "name_hex", "path", "path_hex"});
                std::optional<Text> name = text_or_hex(*entry, "name");
                // The outer input() takes text that is already decoded, so a path_hex value is
                // resolved just like a path. Its message for an empty value says "path" in both
                // cases.
                std::optional<Input> path = input(text_or_hex(*entry, "path"), "path");
                // A key that is there but wrong has been told of already.
                if (!entry->contains("name") && !entry->contains("name_hex"))
                    fail(at(entry->source()), "[[files]] needs name, its name on the device");
                if (!entry->contains("path") && !entry->contains("path_hex"))
                    fail(at(entry->source()), "[[files]] needs path, its input file");
                // If either is missing here, an error has already been recorded, so dropping the
                // entry cannot yield a plan that silently lacks a file.
                if (name && path) plan.files.push_back({*name, *path});
            }
        }
        return plan;
    }

  private:
    Origin at(const toml::source_region& region) const {
        return manifest_ + ":" + std::to_string(region.begin.line);
    }

    // Recording does not stop the walk; callers must themselves skip or return after it. With the
    // origin from at(), a message reads like "m.toml:7: path is empty".
    void fail(const Origin& origin, const std::string& what) {
        errors_.push_back(origin + ": " + what);
    }

    // Refuses keys the schema does not know: a misspelt key must not pass
    // unnoticed and leave a section out of the package.
    void only(const toml::table& table, const char* where,
              std::initializer_list<const char*> keys) {
        // toml++ keeps a table's keys sorted, so unknown keys are reported in name order, not in
        // the order of their lines.
        for (auto&& [key, node] : table) {
            bool known = false;
            for (const char* allowed : keys) known = known || key.str() == allowed;
            if (known) continue;
            std::string what = "unknown key \"" + std::string(key.str()) + "\" in " + where;
            // In TOML a key belongs to the last [table] header above it, so firmware_version
            // written below [web] becomes a key of web. The root table knows both version keys, so
            // this hint appears for nested tables.
            if (key.str() == "firmware_version" || key.str() == "script_version") {
                what += " (versions are top-level keys: put them before the first [table])";
            }
            fail(at(key.source()), what);
            (void)node;
        }
    }

    // Returns nothing both for an absent key, silently, and for a value of the wrong type, with an
    // error. Callers that require the key tell the two apart with contains().
    std::optional<Text> text(const toml::table& table, const char* key) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (const auto* value = node->as_string()) return Text{value->get(), at(node->source())};
        fail(at(node->source()), std::string(key) + " must be a string");
        return std::nullopt;
    }

    // The text of KEY or, as its bytes in hex, of KEY_hex: the form for
    // bytes that are not UTF-8, which a TOML string cannot hold (extract
    // writes it for such a name). At most one of the two.
    std::optional<Text> text_or_hex(const toml::table& table, const std::string& key) {
        const std::string hex_key = key + "_hex";
        std::optional<Text> plain = text(table, key.c_str());
        std::optional<Text> hex = text(table, hex_key.c_str());
        // Also taken when the hex key has the wrong type; text() has then recorded an error, so
        // the plain value cannot carry the manifest through.
        if (!hex) return plain;
        // Asks for the key, not for `plain`: name = 5 beside a good name_hex still counts as
        // giving both.
        if (table.contains(key)) {
            fail(hex->origin, "give " + key + " or " + hex_key + ", not both");
            return std::nullopt;
        }
        std::optional<std::string> bytes = from_hex(hex->value);
        if (!bytes) {
            fail(hex->origin, hex_key + " must be the bytes in hexadecimal, two digits a byte (" +
                                  hex_key + " = \"6d6f7464ff\"), not " + in_quotes(hex->value));
            return std::nullopt;
        }
        return Text{*bytes, hex->origin};
    }

    // Decodes the whole string or nothing: an odd length or one non-hex digit refuses it. Upper
    // and lower case both work, and an empty string gives zero bytes.
    static std::optional<std::string> from_hex(const std::string& digits) {
        const auto value = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // Also keeps digits[i + 1] in range in the loop below.
        if (digits.size() % 2 != 0) return std::nullopt;
        std::string bytes;
        for (size_t i = 0; i < digits.size(); i += 2) {
            const int high = value(digits[i]), low = value(digits[i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            // The shift binds before the or: "6d" gives 6 << 4 | 13 = 109, the letter m, and "ff"
            // gives 255.
            bytes += static_cast<char>(high << 4 | low);
        }
        return bytes;
    }

    std::optional<Input> input(const toml::table& table, const char* key) {
        return input(text(table, key), key);
    }

    // An input path given as `path` of KEY.
    std::optional<Input> input(const std::optional<Text>& path, const char* key) {
        if (!path) return std::nullopt;
        // Joining an empty path to the base would name the base folder itself.
        if (path->value.empty()) {
            fail(path->origin, std::string(key) + " is empty");
            return std::nullopt;
        }
        // With base "pk", "a.img" becomes "pk/a.img", while an absolute "/x/a.img" replaces the
        // base. An empty base leaves the path relative to the working folder. Whether the file
        // exists is not checked here.
        fs::path resolved = base_ / fs::path(path->value);
        return Input{resolved.string(), path->origin};
    }

    // The returned pointer refers into `parent`, so it is good only while the parsed root lives.
    // `shape` serves the message alone.
    const toml::table* table(const toml::table& parent, const char* key, const char* shape) {
        const toml::node* node = parent.get(key);
        if (node == nullptr) return nullptr;
        if (const toml::table* t = node->as_table()) return t;
        fail(at(node->source()), std::string(key) + " must be a table (" + shape + ")");
        return nullptr;
    }

    // Checks the array itself but not its elements, which callers test with as_table(). A single
    // [files] header makes a table and is refused here.
    const toml::array* array(const toml::table& parent, const char* key, const char* shape) {
        const toml::node* node = parent.get(key);
        if (node == nullptr) return nullptr;
        if (const toml::array* a = node->as_array()) return a;
        fail(at(node->source()), std::string(key) + " must be an array of tables (" + shape + ")");
        return nullptr;
    }

    // The components array of `parent`; `key` is its dotted name for messages.
    void components(const toml::table& parent, const char* key, Plan& plan) {
        // For "flash.components" the shape is "[[flash.components]]". The lookup below uses plain
        // "components", since `parent` is already the flash table.
        const std::string shape = "[[" + std::string(key) + "]]";
        const toml::array* list = array(parent, "components", shape.c_str());
        if (list == nullptr) return;
        for (const toml::node& node : *list) {
            const toml::table* entry = node.as_table();
            if (entry == nullptr) {
                fail(at(node.source()), std::string(key) + " must be tables (" + shape + ")");
                continue;
            }
            const Origin origin = at(entry->source());
            // Keeps the first table entry's position, even if that entry is refused further down.
            if (!plan.components_origin) plan.components_origin = origin;
            only(*entry, shape.c_str(), {"kind", "path", "strings"});
            PlanComponent component;
            component.origin = origin;
            std::optional<Text> kind = text(*entry, "kind");
            std::optional<Input> path = input(*entry, "path");
            // Tells whether the entry can go into the plan. Checking continues when it is false,
            // so one run reports its other mistakes too.
            bool good = kind && path;
            if (!kind) {
                if (!entry->contains("kind"))
                    fail(origin, shape + " needs kind, one of " + kind_names());
            } else if (std::optional<uint16_t> tag = find_kind(kind->value)) {
                component.tag = *tag;
            } else {
                fail(kind->origin, "unknown component kind \"" + kind->value +
                                       "\" (kinds: " + kind_names() + ")");
                good = false;
            }
            if (!entry->contains("path")) fail(origin, shape + " needs path, its input file");
            if (const toml::node* strings = entry->get("strings")) {
                const toml::array* texts = strings->as_array();
                if (texts == nullptr) fail(at(strings->source()), "strings must be an array");
                // The null test in the condition skips the loop when strings is not an array.
                // Errors in strings leave `good` alone: the component is still added, but the
                // recorded error makes parse_manifest discard the plan.
                for (size_t i = 0; texts != nullptr && i < texts->size(); ++i) {
                    const toml::node& item = *texts->get(i);
                    if (const auto* value = item.as_string()) {
                        component.strings.push_back({value->get(), at(item.source())});
                    } else {
                        fail(at(item.source()), "strings must hold strings");
                    }
                }
            }
            if (good) {
                // `good` implies that path holds a value. Components are appended in manifest
                // order.
                component.input = *path;
                plan.components.push_back(std::move(component));
            }
        }
    }

    std::string manifest_;
    fs::path base_;
    std::vector<std::string>& errors_;
};

}  // namespace

Result<Plan> parse_manifest(std::string_view text, const std::string& name, const fs::path& base) {
    std::vector<std::string> errors;
    toml::table root;
    try {
        // Throws at the first syntax error, so such a manifest yields a single message and its
        // keys are not checked.
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        const toml::source_region& where = e.source();
        if (where.begin.line == 0) {
            errors.push_back(name + ": " + std::string(e.description()));
        } else {
            errors.push_back(name + ":" + std::to_string(where.begin.line) + ":" +
                             std::to_string(where.begin.column) + ": " +
                             std::string(e.description()));
        }
        return Error(std::move(errors));
    }
    Plan plan = ManifestReader(name, base, errors).read(root);
    if (!errors.empty()) return Error(std::move(errors));
    return plan;
}

// Reads from the descriptor's current position and leaves it open; closing it is up to the caller.
Result<Plan> read_manifest(int fd, const std::string& name, const fs::path& base) {
    const auto unreadable = [&name](const std::string& why) {
        return Error("cannot read manifest " + name + ": " + why);
    };
    struct stat st;
    // Opening a directory read-only succeeds, so it is caught here. If fstat itself fails, the
    // read below reports the trouble.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return unreadable("a directory");
    // Read in full before parsing: a pipe or a FIFO can be read only once.
    std::string text;
    char block[64 * 1024];
    for (;;) {
        // A pipe may deliver fewer bytes than asked for, so a short read is not the end; only 0
        // is. A read interrupted by a signal (EINTR) is tried again.
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got > 0) {
            text.append(block, static_cast<size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            return unreadable(std::strerror(errno));
        }
    }
    return parse_manifest(text, name, base);
}

Result<Plan> read_manifest(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("cannot read manifest " + path + ": " + std::strerror(errno));
    // Paths are relative to the manifest's folder, unless it arrives
    // through a descriptor (/dev/fd/N, as <(...) gives), which has none:
    // then, as for standard input, to the working folder.
    FollowedLinks followed;
    // If the links cannot be followed, the path is treated as an ordinary file's.
    const bool descriptor = follow_links(path, followed) == 0 && followed.in_proc;
    // The parent of "pk/m.toml" is "pk"; that of a bare "m.toml" is empty, which again means the
    // working folder. The result is kept in a variable so that the descriptor is closed on success
    // and on failure alike.
    Result<Plan> plan =
        read_manifest(fd, path, descriptor ? fs::path() : fs::path(path).parent_path());
    close(fd);
    return plan;
}

}  // namespace sorvane::pack
