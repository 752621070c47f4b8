// SPDX-License-Identifier: MIT
// Every truncation of a package: the real tool runs on each prefix of a
// complete package of each shape, byte by byte, and must give exactly the
// output and status that belong to the place where the input ends.
//
// A prefix may succeed only where the end of the input is a normal end: at a
// package-level section tag (even half of one), at an image tag of a list,
// at a record tag of a file-set section with no name pending, or inside the
// bytes skipped after a jffs2 image; a sectioned package then still has to
// pass the version gate. Everywhere else the run fails with the line of the
// reader that met the end.
//
// The expectation does not come from a second reader: each package is written
// here as a list of labelled fields, each with its bytes and with what a run
// prints and returns when the input ends after some of them (none: at the
// field). The bytes are checked against the package writer, so the layout
// described here is the one that ships.
//
// On the host every prefix runs. Under an emulator (the ARM build) a sample
// does: every 7th prefix, the first position of each kind of field, and the
// first two positions of every field where the input may end normally (where
// a wrong success would show).
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>

#include "tests/support/e2e.h"

namespace e2e {
namespace {

const std::string WRONG = "Wrong PKG file format\n";
const std::string READ_FAIL = "read fail\n";
const std::string VERSION = "A-B-05";  // passes the gate against INSTALLED
const std::string SCRIPT = "S-1";

struct Outcome {
    std::string out;
    int status;
};

// What a run gives when the input ends after `arrived` bytes of a field, given
// the lines the fields before it made the tool print.
using Cut = std::function<Outcome(const std::string& printed, size_t arrived)>;

struct Field {
    std::string label;
    std::string bytes;
    std::string printed;  // lines printed once every earlier field was read
    Cut cut;
    bool normal_end;  // an end inside it is a normal end of the package
};

Cut failing(const std::string& lines) {
    return [lines](const std::string& printed, size_t) { return Outcome{printed + lines, 1}; };
}

// A package built field by field.
class Layout {
  public:
    // `gated`: a sectioned package, whose normal end goes through the gate.
    explicit Layout(bool gated) : gated_(gated) {}

    void add(const std::string& label, const std::string& bytes, Cut cut) {
        fields_.push_back({label, bytes, printed_, std::move(cut), false});
    }
    // Any end inside the field fails with `lines`.
    void fail(const std::string& label, const std::string& bytes, const std::string& lines) {
        add(label, bytes, failing(lines));
    }
    // Any end inside the field is a normal end of the package.
    void normal_end(const std::string& label, const std::string& bytes) {
        add(label, bytes, [end = end_outcome()](const std::string&, size_t) { return end; });
        fields_.back().normal_end = true;
    }
    // Lines the tool prints once the fields so far have been read.
    void print(const std::string& lines) { printed_ += lines; }
    void capture_version(const std::string& version) { version_ = version; }

    // A u32 length field holding the byte count of the fields added from here
    // to the matching close_length().
    size_t open_length(const std::string& label, const std::string& lines) {
        fail(label, u32le(0), lines);
        return fields_.size() - 1;
    }
    void close_length(size_t field) {
        size_t n = 0;
        for (size_t i = field + 1; i < fields_.size(); ++i) n += fields_[i].bytes.size();
        fields_[field].bytes = u32le(static_cast<uint32_t>(n));
    }

    // The outcome when the input ends now, at a normal end.
    Outcome end_outcome() const {
        if (!gated_) return {printed_, 0};
        if (version_.empty()) return {printed_ + "Invalid firmware version .\n", 1};
        return {printed_, 0};
    }

    const std::vector<Field>& fields() const { return fields_; }
    std::string bytes() const {
        std::string all;
        for (const Field& f : fields_) all += f.bytes;
        return all;
    }

  private:
    bool gated_;
    std::vector<Field> fields_;
    std::string printed_;
    std::string version_;
};

// --- The pieces of a package, as they stand in the stream.

struct Image {
    uint16_t tag;
    std::string payload;
    std::vector<std::string> strings;  // string records under the kind's string tag
};

uint32_t image_bytes(const Image& p) {
    size_t n = 2 + 4 + 4 + 2 + 4 + p.payload.size() + 4;  // tag, length, magic, payload, CRC
    for (const std::string& s : p.strings) n += 2 + 2 + s.size();
    if (p.tag == TAG_JFFS2) n += JFFS2_TRAILER_SIZE;
    return static_cast<uint32_t>(n);
}

uint32_t list_size(const std::vector<Image>& images) {
    uint32_t n = 4;
    for (const Image& p : images) n += image_bytes(p);
    return n;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

// A component image of a list. Any end in it fails with the component's line
// and the kind's failure line; an end in the trailer of a jffs2 image is a
// normal end.
void component_fields(Layout& l, const Image& p) {
    const ComponentSpec& row = *find_component(p.tag);
    // Labelled "component FIELD (NAME)": the part before " (" is the kind of field.
    auto field = [&row](const std::string& what) {
        return "component " + what + " (" + row.output_name + ")";
    };
    const std::string fail = std::string(row.failure_line) + "\n";

    // An end at an image tag ends the list, in a flash image as well: the
    // package then ends there too, and the version gate decides.
    l.normal_end(field("image tag"), u16le(p.tag));
    const size_t length = l.open_length(field("image length"), WRONG + fail);
    // The magic shows the bytes that arrived, the missing ones as zero.
    const std::string magic = u32le(row.magic);
    l.add(field("magic"), magic, [magic, fail](const std::string& printed, size_t arrived) {
        uint32_t value = 0;
        for (size_t i = 0; i < arrived; ++i) value |= uint32_t{uint8_t(magic[i])} << (8 * i);
        return Outcome{printed + "Wrong magic number 0x" + hex(value) + "\n" + fail, 1};
    });
    for (const std::string& s : p.strings) {
        l.fail(field("string tag"), u16le(row.string_tag), WRONG + fail);
        l.fail(field("string length"), u16le(static_cast<uint16_t>(s.size())), WRONG + fail);
        l.fail(field("string text"), scramble(s), WRONG + fail);
    }
    l.fail(field("payload tag"), u16le(REC_IMAGE_DATA), WRONG + fail);
    l.fail(field("payload size"), u32le(static_cast<uint32_t>(p.payload.size())), WRONG + fail);
    l.fail(field("payload"), p.payload, READ_FAIL + fail);
    l.fail(field("CRC"), u32le(crc_of(p.payload)), READ_FAIL + fail);
    if (p.tag == TAG_JFFS2) l.normal_end(field("trailer"), std::string(JFFS2_TRAILER_SIZE, '\0'));
    l.close_length(length);
}

// A scrambled version record in a flash header: an end in it prints the text
// that arrived, and the header then fails.
void version_fields(Layout& l, uint16_t tag, const std::string& text, const std::string& line) {
    const std::string label = tag == REC_FIRMWARE_VERSION ? "firmware version" : "script version";
    l.fail("flash: " + label + " tag", u16le(tag), WRONG);
    l.add("flash: " + label + " length", u16le(static_cast<uint16_t>(text.size())),
          [line](const std::string& printed, size_t) {
              return Outcome{printed + line + "\n" + WRONG, 1};
          });
    l.add("flash: " + label + " text", scramble(text),
          [line, text](const std::string& printed, size_t arrived) {
              return Outcome{printed + line + text.substr(0, arrived) + "\n" + WRONG, 1};
          });
    l.print(line + text + "\n");
    if (tag == REC_FIRMWARE_VERSION) l.capture_version(text);
}

// A flash section with both version records and either a plain image or an
// embedded image list.
void flash_fields(Layout& l, const std::string& image, const std::vector<Image>* list = nullptr) {
    l.normal_end("section tag (flash)", u16le(TAG_FLASH_SECTION));
    const size_t length = l.open_length("flash: section length", WRONG);
    l.fail("flash: magic", u32le(FLASH_SECTION_MAGIC), WRONG);
    version_fields(l, REC_FIRMWARE_VERSION, VERSION, "Firmware version : ");
    version_fields(l, REC_SCRIPT_VERSION, SCRIPT, "Support script version : ");
    l.fail("flash: image record tag", u16le(REC_IMAGE_DATA), WRONG);
    const uint32_t size = list ? list_size(*list) : static_cast<uint32_t>(image.size());
    l.fail("flash: image size", u32le(size), WRONG);
    l.print("System image size = " + std::to_string(size) + "\n");
    l.fail("flash: skipped word", u32le(0), WRONG);
    if (list != nullptr) {
        // The image's first 4 bytes are read whole before they are looked at.
        l.fail("flash: image list magic", u32le(IMAGE_LIST_MAGIC), READ_FAIL);
        for (const Image& p : *list) component_fields(l, p);
    } else {
        uint32_t sum = 0;
        for (unsigned char c : image) sum += c;
        l.fail("flash: image", image, READ_FAIL);
        l.fail("flash: checksum", u32le(sum), READ_FAIL);
        l.fail("flash: trailing word", u32le(0), READ_FAIL);
    }
    l.close_length(length);
}

void web_fields(Layout& l, const std::vector<std::pair<uint16_t, std::string>>& records,
                const std::string& archive) {
    l.normal_end("section tag (web)", u16le(TAG_WEB_SECTION));
    // The length is not checked, but the magic then comes up short.
    const size_t length = l.open_length("web: section length", WRONG);
    l.fail("web: magic", u32le(WEB_SECTION_MAGIC), WRONG);
    for (const auto& [tag, text] : records) {
        l.fail("web: record tag", u16le(tag), WRONG);
        l.fail("web: record length", u16le(static_cast<uint16_t>(text.size())), WRONG);
        l.fail("web: record text", text, WRONG);
    }
    l.fail("web: payload tag", u16le(TAG_CONTENT_DATA), WRONG);
    l.fail("web: payload size", u32le(static_cast<uint32_t>(archive.size())), WRONG);
    l.fail("web: archive", archive, READ_FAIL);
    l.close_length(length);
}

void file_fields(Layout& l, const std::vector<std::pair<std::string, std::string>>& files) {
    l.normal_end("section tag (files)", u16le(TAG_FILE_SECTION));
    const size_t length = l.open_length("files: section length", WRONG);
    l.fail("files: magic", u32le(FILE_SECTION_MAGIC), WRONG);
    for (const auto& [name, data] : files) {
        // No name is pending at a name record's tag: the section may end there.
        l.normal_end("files: name tag", u16le(REC_FILE_NAME));
        // With no length byte the name is empty and pending; with one, its
        // value is the length and no name byte follows.
        const uint16_t n = static_cast<uint16_t>(name.size());
        l.add("files: name length", u16le(n), [n](const std::string& printed, size_t arrived) {
            const unsigned name_length = arrived == 0 ? 0 : n & 0xFF;
            return Outcome{printed + (name_length == 0 ? WRONG : READ_FAIL), 1};
        });
        l.fail("files: name", name, READ_FAIL);
        l.fail("files: payload tag", u16le(TAG_CONTENT_DATA), WRONG);  // a name is pending
        l.fail("files: payload size", u32le(static_cast<uint32_t>(data.size())), WRONG);
        l.fail("files: data", data, READ_FAIL);
    }
    l.close_length(length);
}

// --- The shapes.

const std::vector<Image> EVERY_KIND = {
    {TAG_KERNEL, "kernel", {"k-1"}}, {TAG_ROOTFS, "root", {"r", ""}}, {TAG_L2BOOT, "l2", {}},
    {TAG_L0BOOT, "l0", {"0"}},       {TAG_BOOTENV, "env", {}},        {TAG_JFFS2, "jffs2", {"j"}},
};
const std::vector<std::pair<uint16_t, std::string>> WEB_RECORDS = {{0x0008, "w1"}, {0x0001, ""}};
const std::vector<std::pair<std::string, std::string>> FILES = {{"a.txt", "alpha"},
                                                                {"/b", "beta!"}};
const std::string IMAGE = "plain image";

// The same packages from the writer.
Component writer_component(const Image& p) {
    Component c = component(p.tag, p.payload);
    c.strings = p.strings;
    return c;
}
std::vector<Component> writer_list(const std::vector<Image>& images) {
    std::vector<Component> list;
    for (const Image& p : images) list.push_back(writer_component(p));
    return list;
}
FlashSection writer_flash(const std::vector<Image>* list = nullptr) {
    FlashSection flash = flash_section(VERSION, SCRIPT, Payload::of(IMAGE));
    if (list != nullptr) flash.components = writer_list(*list);
    return flash;
}
WebSection writer_web() {
    WebSection web;
    web.records = WEB_RECORDS;
    web.archive = Payload::of("web archive");
    return web;
}
FileSection writer_files() {
    FileSection files;
    for (const auto& [name, data] : FILES) files.files.push_back({name, Payload::of(data)});
    return files;
}

Layout sectioned() {
    Layout l(true);
    l.fail("package magic", u32le(PKG_MAGIC), WRONG);
    return l;
}

struct Shape {
    const char* name;
    std::function<Layout()> layout;
    std::function<std::string()> writer;
};

const std::vector<Image> EMBEDDED = EVERY_KIND;                                 // jffs2 last
const std::vector<Image> BARE = {EVERY_KIND[0], EVERY_KIND[5], EVERY_KIND[1]};  // after jffs2 too
const std::vector<Image> SHORT_LIST = {EVERY_KIND[1], EVERY_KIND[5]};

const Shape SHAPES[] = {
    {"plain_flash",
     [] {
         Layout l = sectioned();
         flash_fields(l, IMAGE);
         return l;
     },
     [] { return sectioned_package({writer_flash()}).value(); }},
    {"embedded_list",
     [] {
         Layout l = sectioned();
         flash_fields(l, "", &EMBEDDED);
         return l;
     },
     [] { return sectioned_package({writer_flash(&EMBEDDED)}).value(); }},
    {"bare_list",
     [] {
         Layout l(false);
         l.fail("list magic", u32le(IMAGE_LIST_MAGIC), WRONG);
         for (const Image& p : BARE) component_fields(l, p);
         return l;
     },
     [] { return bare_image_list(writer_list(BARE)).value(); }},
    {"web",
     [] {
         Layout l = sectioned();
         flash_fields(l, IMAGE);
         web_fields(l, WEB_RECORDS, "web archive");
         return l;
     },
     [] {
         return sectioned_package({writer_flash(), writer_web()}).value();
     }},
    {"files",
     [] {
         Layout l = sectioned();
         flash_fields(l, IMAGE);
         file_fields(l, FILES);
         return l;
     },
     [] {
         return sectioned_package({writer_flash(), writer_files()}).value();
     }},
    // Web first, so ends before the flash section meet the gate with no version.
    {"all_sections",
     [] {
         Layout l = sectioned();
         web_fields(l, WEB_RECORDS, "web archive");
         flash_fields(l, "", &SHORT_LIST);
         flash_fields(l, IMAGE);
         file_fields(l, FILES);
         return l;
     },
     [] {
         return sectioned_package(
                    {writer_web(), writer_flash(&SHORT_LIST), writer_flash(), writer_files()})
             .value();
     }},
};

bool under_emulator() {
    const char* emulator = std::getenv("SORVANE_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
}

class Truncation : public sandbox::SandboxTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(Truncation, EveryPrefixEndsAsItsPlaceSays) {
    const Shape& shape = GetParam();
    const Layout layout = shape.layout();
    const std::string package = layout.bytes();
    sandbox::set_installed_version(INSTALLED);
    ASSERT_EQ(package, shape.writer()) << "the layout here is not the writer's package";

    // Where each prefix ends: the field and how many of its bytes arrived.
    struct Place {
        const Field* field;
        size_t arrived;
    };
    std::vector<Place> places;
    std::set<size_t> sample;
    std::set<std::string> kinds;
    for (const Field& f : layout.fields()) {
        if (f.bytes.empty()) continue;
        if (f.normal_end) sample.insert({places.size(), places.size() + 1});
        if (kinds.insert(f.label.substr(0, f.label.find(" ("))).second) {
            sample.insert(places.size());
        }
        for (size_t i = 0; i < f.bytes.size(); ++i) places.push_back({&f, i});
    }
    ASSERT_EQ(places.size(), package.size());

    const bool sampled = under_emulator();
    size_t tried = 0;
    int mismatches = 0;
    for (size_t length = 0; length <= package.size(); ++length) {
        if (sampled && length % 7 != 0 && sample.count(length) == 0 && length != package.size()) {
            continue;
        }
        const bool whole = length == package.size();
        const Outcome want = whole ? layout.end_outcome()
                                   : places[length].field->cut(places[length].field->printed,
                                                               places[length].arrived);
        // Only the files of the last run change between runs.
        for (const auto& entry : std::filesystem::directory_iterator(sandbox::kRamdisk)) {
            std::filesystem::remove_all(entry.path());
        }
        const ToolRun run = run_package_file(package.substr(0, length));
        ++tried;
        if (run.signalled || run.status != want.status || run.out != want.out || !run.err.empty()) {
            ADD_FAILURE() << shape.name << ": prefix of " << length << " bytes, "
                          << (whole ? std::string("the whole package")
                                    : places[length].field->label + " after " +
                                          std::to_string(places[length].arrived) + " bytes")
                          << (run.signalled ? " (killed by a signal)" : "") << "\n  status "
                          << run.status << ", want " << want.status << "\n  out:\n"
                          << run.out << "  want:\n"
                          << want.out << "  err:\n"
                          << run.err;
            if (++mismatches == 10) break;
        }
    }
    std::cout << "[ truncations ] " << shape.name << ": " << tried << " of " << package.size() + 1
              << " prefixes" << (sampled ? " (sampled)" : "") << "\n";
    RecordProperty("prefixes_tried", static_cast<int>(tried));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Truncation, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace e2e
