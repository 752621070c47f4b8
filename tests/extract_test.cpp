// SPDX-License-Identifier: MIT
// sorvane-pack extract, run as a separate process: the files it writes are
// the device's (the real tool's in the sandbox, and list_package's, which
// the differential fuzzer holds equal to it), and the manifest beside them
// makes the package again with create: byte for byte for every package
// create writes, one a device treats the same for the rest, and where it
// cannot, it says so. Then its refusals: names the device refuses, cut
// packages, a directory that is not empty or holds a link, and links
// planted while it writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "pack-cli/list_json.h"
#include "pack-cli/list_text.h"
#include "pack/directory_output.h"
#include "pack/fault_text.h"
#include "pack/list/lister.h"
#include "pack/manifest_writer.h"
#include "pack/rules.h"
#include "pack/text.h"
#include "package/stream.h"
#include "tests/support/pack_run.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Every regular file under `dir` by its relative path, but those in `skip`;
// a symbolic link or other non-file fails the test.
Files dir_files(const std::string& dir, const std::set<std::string>& skip = {}) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().string().substr(dir.size() + 1);
        const fs::file_status st = entry.symlink_status();
        if (fs::is_directory(st)) continue;
        EXPECT_TRUE(fs::is_regular_file(st)) << name;
        if (skip.count(name) == 0) files[name] = sandbox::read_file(entry.path().string());
    }
    return files;
}

// The files `dir` holds that the device does not leave, after checking that
// it holds each of those with the device's size and CRC-32.
std::set<std::string> beside_devices_files(const Files& dir, const std::vector<LeftFile>& left) {
    std::set<std::string> extra;
    for (const auto& [name, bytes] : dir) extra.insert(name);
    for (const LeftFile& f : left) {
        const auto found = dir.find(f.name);
        if (found == dir.end()) {
            ADD_FAILURE() << "missing " << f.name;
            continue;
        }
        EXPECT_EQ(found->second.size(), f.size) << f.name;
        EXPECT_EQ(crc_of(found->second), f.crc) << f.name;
        extra.erase(f.name);
    }
    return extra;
}

ListOutcome listed(const std::string& bytes) {
    std::string copy = bytes;
    std::FILE* in = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    if (in == nullptr) in = std::fopen("/dev/null", "rb");
    ListOutcome outcome = list_package(in);
    std::fclose(in);
    return outcome;
}

bool same_to_a_device(const ListOutcome& a, const ListOutcome& b) {
    if (a.accepted != b.accepted || a.device_output != b.device_output ||
        a.files.size() != b.files.size())
        return false;
    for (size_t i = 0; i < a.files.size(); ++i) {
        if (a.files[i].name != b.files[i].name || a.files[i].size != b.files[i].size ||
            a.files[i].crc != b.files[i].crc)
            return false;
    }
    return true;
}

// The real device tool on `bytes`, on a fresh device that runs the
// package's own version and holds the directories its names need: what it
// prints, its exit status and the files it leaves. Empties the scratch dir.
struct DeviceRun {
    std::string out;
    int status;
    Files files;
};
DeviceRun device_run(const std::string& bytes) {
    const ListOutcome outcome = listed(bytes);
    sandbox::reset();
    if (outcome.firmware_version) sandbox::set_installed_version(*outcome.firmware_version + "\n");
    for (const std::string& dir : outcome.directories) {
        fs::create_directory(std::string(sandbox::kRamdisk) + "/" + dir);
    }
    const ToolRun run = run_package_file(bytes);
    return {run.out, run.status, ramdisk()};
}

// How close extract says create comes, from its last line.
Fidelity claimed(const ToolRun& run) {
    if (run.err.find("makes the same package again") != std::string::npos)
        return Fidelity::identical;
    if (run.err.find("makes a package a device treats the same") != std::string::npos)
        return Fidelity::equivalent;
    return Fidelity::differs;
}

class Extract : public Pack {
  protected:
    // extract of `bytes` into `dir` (under the scratch dir).
    ToolRun extract(const std::string& bytes, const std::string& dir) {
        sandbox::write_file(path("p.pkg"), bytes);
        return run_pack({"extract", path("p.pkg"), "-C", path(dir)});
    }
    // create from DIR/manifest.toml: the package, or nothing when create refuses.
    std::optional<std::string> create_again(const std::string& dir,
                                            const std::string& manifest = "manifest.toml") {
        const ToolRun made =
            run_pack({"create", "-o", path(dir + ".again"), path(dir + "/" + manifest)});
        if (made.status != 0) return std::nullopt;
        return sandbox::read_file(path(dir + ".again"));
    }
};

// ------------------------------------------------------------ examples

TEST_F(Extract, EveryExampleComesBackByteForByte) {
    const std::string examples = std::getenv("SORVANE_EXAMPLES");
    int tried = 0;
    for (const auto& entry : fs::directory_iterator(examples)) {
        if (entry.path().extension() != ".toml") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++tried;
        const std::string name = entry.path().stem().string();
        ToolRun made = run_pack({"create", "-o", path(name + ".pkg"), entry.path().string()});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string bytes = sandbox::read_file(path(name + ".pkg"));
        const ToolRun run = extract(bytes, name);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(claimed(run), Fidelity::identical) << run.err;
        EXPECT_EQ(create_again(name), bytes);
        const Files left = dir_files(path(name), {"manifest.toml", "system.img"});
        EXPECT_EQ(device_run(bytes).files, left);
    }
    EXPECT_EQ(tried, 3);
}

// ------------------------------------------------------------ random packages

// Packages of every shape, made with the writer library from a fixed seed:
// create's own shapes, and the same with what a manifest cannot hold.
class Generator {
  public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    struct Made {
        std::string bytes;
        std::string shape;
        Fidelity expected = Fidelity::identical;
    };

    Made next() {
        Made made;
        shape_ = pick(6);
        deviations_.clear();
        expected_ = Fidelity::identical;
        if (shape_ == 0) {
            std::vector<Component> list = components(false);
            if (chance(3))
                deviate(Fidelity::equivalent, "a kind twice",
                        [&] { list.push_back(component(list.front().tag, bytes_of(pick(50)))); });
            if (chance(5)) deviate(Fidelity::equivalent, "a stray byte", [&] { stray_ = true; });
            made.bytes = bare_image_list(list).value();
        } else {
            made.bytes = sectioned_package(sections()).value();
        }
        if (stray_) made.bytes += '\x01';
        stray_ = false;
        static const char* const SHAPES[] = {"bare list", "plain",      "components",
                                             "with web",  "with files", "files in directories"};
        made.shape = SHAPES[shape_];
        for (const std::string& d : deviations_) made.shape += ", " + d;
        made.expected = expected_;
        return made;
    }

  private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(size_t one_in) { return pick(one_in) == 0; }

    std::string bytes_of(size_t n) {
        std::string out(n, '\0');
        for (char& c : out) c = static_cast<char>(pick(256));
        return out;
    }

    template <typename Change>
    void deviate(Fidelity fidelity, const char* what, Change change) {
        change();
        deviations_.push_back(what);
        expected_ = std::max(expected_, fidelity);
    }

    std::string text(bool version) {
        static const char* const TEXTS[] = {"built",       "",         "q\"uote",
                                            "back\\slash", "ünïcödé",  "line\nbreak",
                                            "nul\0in",     "tab\there"};
        const size_t n = version ? 5 : 8;
        const char* t = TEXTS[pick(n)];
        return std::string(t, t == TEXTS[6] ? 6 : std::strlen(t));
    }

    // Distinct kinds; in a flash section jffs2 last, and there whenever
    // `sections_follow`.
    std::vector<Component> components(bool embedded, bool sections_follow = false) {
        std::vector<uint16_t> tags;
        for (const ComponentSpec& row : COMPONENTS) {
            if (row.tag != TAG_JFFS2 && chance(2)) tags.push_back(row.tag);
        }
        std::shuffle(tags.begin(), tags.end(), rng_);
        if (!embedded) {
            tags.insert(tags.begin() + static_cast<long>(pick(tags.size() + 1)), TAG_JFFS2);
        } else if (sections_follow || tags.empty() || chance(2)) {
            tags.push_back(TAG_JFFS2);
        }
        std::vector<Component> list;
        for (uint16_t tag : tags) {
            Component c = component(tag, bytes_of(pick(3) == 0 ? 0 : pick(600)));
            for (size_t i = pick(3); i > 0; --i) c.strings.push_back(text(false));
            list.push_back(std::move(c));
        }
        if (chance(6))
            deviate(Fidelity::equivalent, "a string record not UTF-8",
                    [&] { list.front().strings.push_back("\xff\xfe"); });
        for (Component& c : list) {
            if (c.tag == TAG_JFFS2 && chance(5))
                deviate(Fidelity::equivalent, "a trailer", [&] { c.jffs2_trailer = "trailer!"; });
        }
        return list;
    }

    std::vector<Section> sections() {
        static const char* const PREFIXES[] = {"A-B", "DEMO-X1", "ACME-Z9"};
        std::string firmware = std::string(PREFIXES[pick(3)]) + "-" + std::to_string(10 + pick(90));
        const bool web = shape_ >= 3 && chance(2);
        const bool files = shape_ >= 4;
        FlashSection flash;
        flash.header.emplace_back(REC_FIRMWARE_VERSION, firmware);
        if (chance(2)) flash.header.emplace_back(REC_SCRIPT_VERSION, text(true));
        if (shape_ == 1 || (shape_ >= 3 && chance(2))) {
            std::string image = bytes_of(4 + pick(700));
            if (load_u32(reinterpret_cast<const uint8_t*>(image.data())) == IMAGE_LIST_MAGIC)
                image[0] ^= 1;
            flash.image = Payload::of(image);
            if (chance(8))
                deviate(Fidelity::differs, "a trailing word",
                        [&] { flash.trailing_word = 0xDEADBEEF; });
        } else {
            flash.components = components(true, web || files);
        }
        if (chance(8))
            deviate(Fidelity::equivalent, "a skipped word", [&] { flash.skipped_word = 7; });
        if (chance(10))
            deviate(Fidelity::equivalent, "a version longer than kept",
                    [&] { flash.header[0].second += std::string("\0tail", 5); });
        if (flash.header.size() == 2 && chance(10)) {
            deviate(Fidelity::differs, "script version first",
                    [&] { std::swap(flash.header[0], flash.header[1]); });
        }
        std::vector<Section> out;
        out.push_back(flash);
        if (web) {
            WebSection w;
            w.archive = Payload::of(bytes_of(pick(300)));
            if (chance(5))
                deviate(Fidelity::equivalent, "web string records", [&] {
                    w.records = {{0x0004, "v1"}, {0x0009, ""}};
                });
            out.push_back(w);
            if (chance(8))
                deviate(Fidelity::equivalent, "two web sections", [&] {
                    WebSection later;
                    later.archive = Payload::of("later");
                    out.push_back(later);
                });
            if (chance(8))
                deviate(Fidelity::equivalent, "web before flash",
                        [&] { std::rotate(out.begin(), out.begin() + 1, out.begin() + 2); });
        }
        if (files) out.push_back(file_section());
        return out;
    }

    FileSection file_section() {
        static const char* const FLAT[] = {"motd",          "a b.txt",     " lead",
                                           "quote\"d",      "back\\slash", "ünï",
                                           "manifest.toml", "system.img",  "./dot"};
        static const char* const DEEP[] = {"etc/motd",    "deep/er/x.bin", "ünï/cödé",
                                           "etc//double", "/abs/x",        "./etc/./net"};
        FileSection section;
        NameSet names;
        for (size_t i = 1 + pick(4); i > 0; --i) {
            const std::string name = shape_ == 5 && chance(2) ? DEEP[pick(6)] : FLAT[pick(9)];
            if (!name_problems(name).empty() || names.add(name)) continue;
            section.files.push_back({name, Payload::of(bytes_of(pick(400)))});
        }
        if (section.files.empty()) section.files.push_back({"only", Payload::of("o")});
        if (chance(6))
            deviate(Fidelity::equivalent, "a file written twice", [&] {
                section.files.push_back({section.files.front().name, Payload::of("again")});
            });
        if (chance(10))
            deviate(Fidelity::equivalent, "a file replacing www.tar.gz", [&] {
                section.files.push_back({"./www.tar.gz", Payload::of("archive")});
            });
        // The manifest holds it as its bytes in hex (name_hex).
        if (chance(10))
            deviate(Fidelity::identical, "a name not UTF-8", [&] {
                section.files.push_back({"bad\xff", Payload::of("x")});
            });
        if (chance(10)) deviate(Fidelity::equivalent, "a stray byte", [&] { stray_ = true; });
        return section;
    }

    std::mt19937 rng_;
    size_t shape_ = 0;
    std::vector<std::string> deviations_;
    Fidelity expected_ = Fidelity::identical;
    bool stray_ = false;
};

TEST_F(Extract, RandomPackagesComeBack) {
    Generator generator(20240519);
    const int count = 300;
    int identical = 0, equivalent = 0, differs = 0, by_device = 0;
    for (int i = 0; i < count; ++i) {
        const Generator::Made made = generator.next();
        SCOPED_TRACE("package " + std::to_string(i) + ": " + made.shape);
        const ListOutcome original = listed(made.bytes);
        ASSERT_TRUE(original.accepted) << describe(*original.fault);
        const ToolRun run = extract(made.bytes, "x");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        const Fidelity fidelity = claimed(run);
        EXPECT_EQ(fidelity, made.expected) << run.err;

        // The files written are the device's, and beside them the manifest
        // and, for a plain image, its file.
        Files contents = dir_files(path("x"));
        const std::set<std::string> extra = beside_devices_files(contents, original.files);
        const std::string manifest =
            extra.count("manifest.1.toml") ? "manifest.1.toml" : "manifest.toml";
        EXPECT_EQ(extra.count(manifest), 1u);
        EXPECT_EQ(extra.size(), 1u + (extra.count("system.img") + extra.count("system.1.img")));
        const std::optional<std::string> again = create_again("x", manifest);
        const bool same = again && same_to_a_device(listed(*again), original);
        switch (fidelity) {
            case Fidelity::identical:
                ++identical;
                EXPECT_EQ(again, made.bytes);
                break;
            case Fidelity::equivalent:
                ++equivalent;
                EXPECT_TRUE(same) << contents[manifest];
                EXPECT_NE(again, made.bytes);
                break;
            case Fidelity::differs:
                ++differs;
                EXPECT_FALSE(same) << contents[manifest];
                break;
        }
        // Every tenth, and each one that claims sameness, by the real tool too.
        if (again && fidelity != Fidelity::differs && i % 10 == 0) {
            ++by_device;
            const DeviceRun first = device_run(made.bytes);
            const DeviceRun second = device_run(*again);
            EXPECT_EQ(first.status, 0);
            EXPECT_EQ(second.out, first.out);
            EXPECT_EQ(second.status, first.status);
            EXPECT_EQ(second.files, first.files);
        }
        sandbox::reset();
    }
    std::printf(
        "round trip: %d packages, %d byte-identical, %d device-equivalent, %d that a "
        "manifest cannot hold; %d also through the device tool\n",
        count, identical, equivalent, differs, by_device);
    EXPECT_GT(identical, count / 4);
    EXPECT_GT(equivalent, 0);
}

// ------------------------------------------------------------ the listing's printers

// The exact bytes of a text as the JSON listing gives them beside a text
// that is not UTF-8.
std::string hex_of_bytes(const std::string& text) {
    std::string out;
    char two[3];
    for (char c : text) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        out += two;
    }
    return out;
}

// The JSON member KEY holds `text`: itself where it is UTF-8, else its bytes
// in KEY_hex.
void expect_json_text(const nlohmann::ordered_json& j, const std::string& key,
                      const std::string& text) {
    if (sorvane::pack::is_utf8(text)) {
        EXPECT_EQ(j.value(key, std::string("(none)")), text) << key;
    } else {
        EXPECT_EQ(j.value(key + "_hex", std::string("(none)")), hex_of_bytes(text)) << key;
    }
}

// What the text listing's line of `event` must hold of its data: each field
// it sets, as the listing writes it.
std::vector<std::string> shown_data(const sorvane::pack::ListEvent& event) {
    using sorvane::pack::hex32;
    using sorvane::pack::in_quotes;
    using sorvane::pack::shown;
    std::vector<std::string> out;
    if (const sorvane::pack::ListWarning* w = event.warning) {
        if (!w->name.empty()) out.push_back(in_quotes(w->name));
        if (!w->path.empty()) out.push_back(shown(w->path));
        if (!w->component.empty()) out.push_back(w->component);
        if (!w->finding.empty()) out.push_back(w->finding);
        if (w->field != 0) out.push_back(std::to_string(w->field));
        if (w->holds != 0) out.push_back(std::to_string(w->holds));
        if (w->written_at != 0) out.push_back(std::to_string(w->written_at));
        return out;
    }
    const sorvane::pack::ListedRecord& r = *event.record;
    if (r.tag) out.push_back(sorvane::pack::hex16(*r.tag));
    if (r.component) out.push_back(*r.component);
    // The magic of a section or image is the one expected: "magic ok".
    if (r.magic)
        out.push_back(r.kind == sorvane::pack::RecordKind::package ||
                              r.kind == sorvane::pack::RecordKind::image_list
                          ? hex32(*r.magic)
                          : "magic ok");
    if (r.length) out.push_back(std::to_string(*r.length));
    if (r.size) out.push_back(std::to_string(*r.size));
    if (r.word) out.push_back(hex32(*r.word));
    if (r.text) out.push_back(in_quotes(*r.text));
    if (r.kept) out.push_back(in_quotes(*r.kept));
    // A CRC's MISMATCH line ends the listing without its CRC file, as it
    // always has; the files left name it.
    const bool mismatch = r.kind == sorvane::pack::RecordKind::crc && r.stored != r.computed;
    if (r.output && !mismatch) out.push_back(shown(*r.output));
    if (r.crc32) out.push_back(hex32(*r.crc32));
    if (r.stored) out.push_back(hex32(*r.stored));
    if (r.computed) out.push_back(hex32(*r.computed));
    if (r.key_id) out.push_back(*r.key_id);
    return out;
}

// What the words of `fault` must hold of its data: each field it sets, as
// they write it.
std::vector<std::string> fault_data(const sorvane::pack::ListFault& f) {
    using sorvane::pack::FaultKind;
    using sorvane::pack::hex16;
    using sorvane::pack::hex32;
    using sorvane::pack::in_quotes;
    std::vector<std::string> out;
    if (!f.component.empty()) out.push_back(f.component);
    if (!f.name.empty()) out.push_back(in_quotes(f.name));
    if (!f.path.empty()) out.push_back(shown(f.path));
    if (f.installed) out.push_back(in_quotes(*f.installed));
    if (f.tag != 0) out.push_back(hex16(f.tag));
    if (f.magic != 0) out.push_back(hex32(f.magic));
    if (f.expected != 0) {
        out.push_back(f.kind == FaultKind::record_in_image
                          ? hex16(static_cast<uint16_t>(f.expected))
                          : hex32(f.expected));
    }
    if (f.kind == FaultKind::checksum_mismatch || f.kind == FaultKind::crc_mismatch) {
        out.push_back("stored " + hex32(f.stored));
        out.push_back("computed " + hex32(f.computed));
    }
    if (f.size != 0) out.push_back(std::to_string(f.size));
    if (f.kind == FaultKind::wrong_magic) {
        if (f.count < 4) out.push_back("(cut off)");
    } else if (f.count != 0) {
        out.push_back(std::to_string(f.count));
    }
    if (!f.key_id.empty()) out.push_back(f.key_id);
    for (const std::string& line : f.device_lines) out.push_back(in_quotes(line));
    return out;
}

// Both printers of the listing, the text one and the JSON one, show every
// event of the walk with its data, and the JSON one the fault in its words, over the fuzz corpus
// and random packages (accepted ones, and the same cut short or with a byte changed, for the faults
// and the warnings).
TEST(Printers, ShowEveryEventOfTheWalk) {
    std::vector<std::pair<std::string, std::string>> packages;  // what, bytes
    for (const char* dir : {SORVANE_FUZZ_CORPUS, SORVANE_REGRESSIONS_DIFF}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".md") continue;
            packages.emplace_back(entry.path().string(), sandbox::read_file(entry.path().string()));
        }
    }
    Generator generator(20251219);
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        const Generator::Made made = generator.next();
        packages.emplace_back(made.shape, made.bytes);
        std::string cut = made.bytes.substr(0, rng() % (made.bytes.size() + 1));
        packages.emplace_back(made.shape + ", cut at " + std::to_string(cut.size()), cut);
        std::string changed = made.bytes;
        const size_t at = rng() % changed.size();
        changed[at] = static_cast<char>(changed[at] ^ (1 + rng() % 255));
        packages.emplace_back(made.shape + ", byte " + std::to_string(at) + " changed", changed);
    }
    size_t records = 0, warnings = 0, refused = 0;
    std::set<int> warning_kinds, fault_kinds;
    for (const auto& [what, bytes] : packages) {
        SCOPED_TRACE(what);
        std::string copy = bytes;
        std::FILE* in = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
        if (in == nullptr) in = std::fopen("/dev/null", "rb");
        sorvane::pack_cli::TextListing text;
        std::vector<std::string> lines;
        std::vector<std::vector<std::string>> data;
        std::vector<bool> is_warning;
        const ListOutcome outcome = list_package(in, [&](const sorvane::pack::ListEvent& event) {
            ASSERT_NE(event.record == nullptr, event.warning == nullptr);
            lines.push_back(text.line(event));
            data.push_back(shown_data(event));
            is_warning.push_back(event.warning != nullptr);
        });
        std::fclose(in);
        refused += outcome.accepted ? 0 : 1;
        const nlohmann::ordered_json doc = sorvane::pack_cli::listing_json("p", outcome);
        ASSERT_EQ(outcome.fault.has_value(), !outcome.accepted);
        if (outcome.fault) {
            const sorvane::pack::ListFault& fault = *outcome.fault;
            fault_kinds.insert(static_cast<int>(fault.kind));
            const std::string said = describe(fault);
            for (const std::string& shown : fault_data(fault)) {
                EXPECT_NE(said.find(shown), std::string::npos) << said << " lacks " << shown;
            }
            EXPECT_EQ(doc["verdict"]["fault"]["offset"], fault.offset);
            expect_json_text(doc["verdict"]["fault"], "reason", said);
            // Its lines are the last the device prints, one at least.
            std::string last;
            for (const std::string& line : fault.device_lines) last += line + "\n";
            EXPECT_FALSE(fault.device_lines.empty());
            EXPECT_LE(last.size(), outcome.device_output.size());
            EXPECT_EQ(
                outcome.device_output.substr(outcome.device_output.size() -
                                             std::min(last.size(), outcome.device_output.size())),
                last);
        }
        ASSERT_EQ(lines.size(), outcome.records.size() + outcome.warnings.size());
        ASSERT_EQ(doc["records"].size(), outcome.records.size());
        ASSERT_EQ(doc["warnings"].size(), outcome.warnings.size());
        size_t r = 0, w = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            for (const std::string& shown : data[i]) {
                EXPECT_NE(lines[i].find(shown), std::string::npos) << "lacks " << shown;
            }
            if (is_warning[i]) {
                const sorvane::pack::ListWarning& warning = outcome.warnings[w];
                warning_kinds.insert(static_cast<int>(warning.kind));
                const std::string said = sorvane::pack_cli::warning_text(warning);
                EXPECT_NE(lines[i].find("warning: " + said), std::string::npos);
                const nlohmann::ordered_json& j = doc["warnings"][w++];
                EXPECT_EQ(j["offset"], warning.offset);
                expect_json_text(j, "text", said);
                continue;
            }
            const sorvane::pack::ListedRecord& record = outcome.records[r];
            const nlohmann::ordered_json& j = doc["records"][r++];
            EXPECT_EQ(j["offset"], record.offset);
            EXPECT_EQ(j["depth"], record.depth);
            EXPECT_EQ(j.contains("tag"), record.tag.has_value());
            if (record.length) {
                EXPECT_EQ(j["length"], *record.length);
            }
            if (record.size) {
                EXPECT_EQ(j["size"], *record.size);
            }
            if (record.component) {
                EXPECT_EQ(j["component"], *record.component);
            }
            if (record.text) expect_json_text(j, "text", *record.text);
            if (record.kept) expect_json_text(j, "kept", *record.kept);
            if (record.output) expect_json_text(j, "output", *record.output);
            if (record.key_id) {
                EXPECT_EQ(j["key_id"], *record.key_id);
            }
            for (const char* key : {"magic", "word", "crc32", "stored", "computed"}) {
                const std::optional<uint32_t> value = std::string(key) == "magic"   ? record.magic
                                                      : std::string(key) == "word"  ? record.word
                                                      : std::string(key) == "crc32" ? record.crc32
                                                      : std::string(key) == "stored"
                                                          ? record.stored
                                                          : record.computed;
                EXPECT_EQ(j.contains(key), value.has_value()) << key;
                if (value) {
                    EXPECT_EQ(j[key], sorvane::pack::hex32(*value)) << key;
                }
            }
        }
        records += outcome.records.size();
        warnings += outcome.warnings.size();
    }
    std::printf(
        "printers: %zu packages (%zu refused, faults of %zu kinds), %zu records, %zu warnings "
        "of %zu kinds\n",
        packages.size(), refused, fault_kinds.size(), records, warnings, warning_kinds.size());
    EXPECT_GT(refused, packages.size() / 4);
    EXPECT_GE(fault_kinds.size(), 10u);
    EXPECT_GE(warning_kinds.size(), 6u);
}

// Names that are not UTF-8, which a TOML string cannot hold: the manifest
// holds their bytes in hex (name_hex, path_hex) and create makes the same
// package again from it, byte for byte. Beside them a name of UTF-8 and one
// create refuses, which stays a string.
TEST_F(Extract, NamesNotUtf8ComeBackByteForByte) {
    struct Row {
        std::string name;
        const char* lines;  // the manifest's lines for it
    } rows[] = {
        {"bad\xff",
         "# name \"bad\\xff\", not UTF-8\nname_hex = \"626164ff\"\npath_hex = \"626164ff\"\n"},
        {"caf\xc3", "name_hex = \"636166c3\"\npath_hex = \"636166c3\"\n"},
        {"a\xc0\xaf"
         "b",
         "name_hex = \"61c0af62\"\n"},
        {"s\xed\xa0\x80", "name_hex = \"73eda080\"\n"},
        {"./d\xfe//x", "name_hex = \"2e2f64fe2f2f78\"\npath_hex = \"64fe2f78\"\n"},
        {"caf\xc3\xa9", "name = \"caf\xc3\xa9\"\npath = \"caf\xc3\xa9\"\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lines);
        FileSection files;
        files.files = {{row.name, Payload::of("named")}, {"next", Payload::of("n")}};
        const std::string bytes = sectioned_package({small_flash("A-B-05"), files}).value();
        sandbox::reset();
        const ToolRun run = extract(bytes, "x");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(claimed(run), Fidelity::identical) << run.err;
        const std::string manifest = sandbox::read_file(path("x/manifest.toml"));
        EXPECT_NE(manifest.find(row.lines), std::string::npos) << manifest;
        EXPECT_EQ(create_again("x"), bytes) << manifest;
    }
}

// ------------------------------------------------------------ what a manifest cannot hold

TEST_F(Extract, SaysWhatTheManifestCannotHold) {
    FlashSection flash = small_flash("A-B-05");
    FlashSection second = small_flash("A-B-06");
    struct Case {
        const char* name;
        std::string package;
        const char* note;        // what the manifest holds otherwise
        const char* difference;  // what create or a device does otherwise
    } cases[] = {
        {"an image list without components", u32le(IMAGE_LIST_MAGIC),
         "an image list without components, which create refuses", "create refuses it: "},
        {"two flash sections", sectioned_package({flash, second}).value(),
         "2 flash sections; a manifest holds one",
         "a device prints \"Firmware version : A-B-06\" where this package has it print "
         "\"Firmware version : A-B-05\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = extract(c.package, c.name);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(std::string("note: ") + c.note), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(std::string("warning: ") + c.difference), std::string::npos)
            << run.err;
        EXPECT_EQ(claimed(run), Fidelity::differs);
        const std::string manifest =
            sandbox::read_file(path(std::string(c.name) + "/manifest.toml"));
        EXPECT_NE(manifest.find(std::string("#   - ") + c.note), std::string::npos) << manifest;
        EXPECT_NE(manifest.find(std::string("#   ! ") + c.difference), std::string::npos)
            << manifest;
    }
}

// What extract says of the package made again is what create makes: two
// changes that cancel for a device (a jffs2 trailer cut short, which create
// writes whole, and an image size field that counts the whole trailer) are
// equivalent, the same cut with the field counting what is there differs,
// and what a manifest cannot hold differs in the lines or the files a device
// leaves.
TEST_F(Extract, SaysWhatCreateMakesAgain) {
    const std::string found = SORVANE_REGRESSIONS_DIFF;
    FlashSection embedded = small_flash("A-B-05");
    embedded.components = {component(TAG_KERNEL, "k"), component(TAG_JFFS2, "j")};
    const uint32_t list_size = static_cast<uint32_t>(image_list_size(*embedded.components));
    const std::string whole = sectioned_package({embedded}).value();
    FlashSection counted_cut = embedded;
    counted_cut.image_size = list_size - 3;
    FlashSection trailing = small_flash("A-B-05");
    trailing.trailing_word = 0xDEADBEEF;
    FileSection signature;
    signature.files = {{SIGNATURE_NAME, Payload::of(signature_content({}, {}))}};
    // Ten files named as the device's own component outputs, which a
    // manifest cannot hold: more files left otherwise than are named.
    FileSection outputs;
    for (const ComponentSpec& c : COMPONENTS) {
        if (outputs.files.size() == 10) break;
        outputs.files.push_back({c.output_name, Payload::of("x")});
        outputs.files.push_back({c.crc_name, Payload::of("x")});
    }
    struct Case {
        const char* name;
        std::string package;
        Fidelity fidelity;
        std::string says;  // on standard error
    } cases[] = {
        {"a cut trailer and a larger image size, as the differential fuzzer found them",
         sandbox::read_file(found + "/extract_cut_trailer_and_larger_image_size_cancel"),
         Fidelity::equivalent, "note: the jffs2 trailer is cut short"},
        {"a cut trailer and the image size of the whole list", whole.substr(0, whole.size() - 3),
         Fidelity::equivalent, "note: the jffs2 trailer is cut short"},
        {"a cut trailer and the image size of what is there",
         [&] {
             const std::string bytes = sectioned_package({counted_cut}).value();
             return bytes.substr(0, bytes.size() - 3);
         }(),
         Fidelity::differs,
         "warning: a device prints \"System image size = " + std::to_string(list_size) +
             "\" where this package has it print \"System image size = " +
             std::to_string(list_size - 3) + "\""},
        {"the whole list", whole, Fidelity::identical, "makes the same package again"},
        {"a trailing word", sectioned_package({trailing}).value(), Fidelity::differs,
         "warning: the package made again leaves \"flash.bin\" of 12 bytes, CRC-32 "},
        {"a flash section twice",
         sectioned_package({small_flash("A-B-05"), small_flash("A-B-05")}).value(),
         Fidelity::differs, "warning: a device does not print \"Firmware version : A-B-05\""},
        {"ten files named as component outputs",
         sectioned_package({small_flash("A-B-05"), outputs}).value(), Fidelity::differs,
         "warning: and 2 more files left otherwise"},
        {"a signature record", sectioned_package({small_flash("A-B-05"), signature}).value(),
         Fidelity::differs, "warning: the package made again does not leave \"sorvane.sig\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = extract(c.package, "d");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(claimed(run), c.fidelity) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        const std::optional<std::string> again = create_again("d");
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again == c.package, c.fidelity == Fidelity::identical);
        EXPECT_EQ(same_to_a_device(listed(*again), listed(c.package)),
                  c.fidelity != Fidelity::differs);
        if (c.fidelity != Fidelity::differs) {
            const DeviceRun first = device_run(c.package);
            const DeviceRun second = device_run(*again);
            EXPECT_EQ(second.out, first.out);
            EXPECT_EQ(second.status, first.status);
            EXPECT_EQ(second.files, first.files);
        }
        sandbox::reset();
        fs::remove_all(path("d"));
        fs::remove_all(path("d.again"));
    }
}

// The package's own manifest.toml and system.img stay the package's.
TEST_F(Extract, NamesOfItsOwnStepAside) {
    FileSection files;
    files.files = {{"manifest.toml", Payload::of("mine")}, {"system.img", Payload::of("also")}};
    const std::string bytes = sectioned_package({small_flash("A-B-05"), files}).value();
    const ToolRun run = extract(bytes, "d");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(claimed(run), Fidelity::identical) << run.err;
    EXPECT_NE(run.err.find("d/manifest.1.toml makes the same package again"), std::string::npos)
        << run.err;
    EXPECT_EQ(sandbox::read_file(path("d/manifest.toml")), "mine");
    EXPECT_EQ(sandbox::read_file(path("d/system.img")), "also");
    EXPECT_NE(sandbox::read_file(path("d/manifest.1.toml")).find("image = \"system.1.img\""),
              std::string::npos);
    EXPECT_EQ(create_again("d", "manifest.1.toml"), bytes);
}

TEST_F(Extract, StandardInputIsAPackageToo) {
    const std::string bytes = sectioned_package({small_flash("A-B-05")}).value();
    sandbox::write_file(path("p.pkg"), bytes);
    const ToolRun run = run_pack({"extract", "-", "-C", path("d")}, path("p.pkg"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(create_again("d"), bytes);
}

// ------------------------------------------------------------ refusals

// A package the device refuses: its line, the files it leaves, no manifest,
// and nothing outside the directory.
TEST_F(Extract, RefusedPackagesLeaveTheDevicesFiles) {
    FileSection dotdot;
    dotdot.files = {{"ok", Payload::of("fine")}, {"../escape", Payload::of("out")}};
    FileSection deep;
    deep.files = {{"a/../../escape", Payload::of("out")}};
    const std::string sample = sectioned_package({small_flash("A-B-05"), dotdot}).value();
    Component kernel = component(TAG_KERNEL, pattern_bytes(9000));
    const std::string cut = bare_image_list({kernel}).value().substr(0, 5000);
    Component bad = component(TAG_KERNEL, "kernel");
    bad.crc = 7;
    struct Case {
        const char* name;
        std::string package;
        const char* device_says;
    } cases[] = {
        {"a .. name", sample, "(the device prints \"Wrong PKG file format\")"},
        {"a .. deeper", sectioned_package({small_flash("A-B-05"), deep}).value(),
         "(the device prints \"Wrong PKG file format\")"},
        {"a cut payload", cut, "(the device prints \"read fail\"; \"Extract kernel fail\")"},
        {"a wrong CRC", bare_image_list({bad}).value(),
         "(the device prints \"CRC check fail\"; \"Extract kernel fail\")"},
        {"a version no device takes", sectioned_package({small_flash("AB-05")}).value(),
         "refuses it"},
        {"no package at all", "", "empty input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = extract(c.package, "in/d");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.device_says), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("no manifest"), std::string::npos) << run.err;
        const Files left = dir_files(path("in/d"));
        EXPECT_EQ(left.count("manifest.toml"), 0u);
        EXPECT_FALSE(fs::exists(path("in/escape")));
        EXPECT_FALSE(fs::exists(path("escape")));
        EXPECT_EQ(device_run(c.package).files, left);
    }
}

TEST_F(Extract, RefusesADirectoryThatWillNotDo) {
    const std::string bytes = sectioned_package({small_flash("A-B-05")}).value();
    sandbox::write_file(path("target"), "untouched");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;  // into DIR
        const char* says;
    } cases[] = {
        {"a file in it",
         [](const std::string& d) {
             fs::create_directories(d);
             sandbox::write_file(d + "/old", "old");
         },
         "is not empty"},
        {"a link to a file in it",
         [&](const std::string& d) {
             fs::create_directories(d);
             fs::create_symlink(path("target"), d + "/flash.bin");
         },
         "is not empty"},
        {"a dangling link in it",
         [](const std::string& d) {
             fs::create_directories(d);
             fs::create_symlink("/nowhere", d + "/flash.bin");
         },
         "is not empty"},
        {"a file where it should be", [](const std::string& d) { sandbox::write_file(d, "file"); },
         "cannot make directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = path(std::string("dirs/") + c.name);
        c.plant(dir);
        sandbox::write_file(path("p.pkg"), bytes);
        const ToolRun run = run_pack({"extract", path("p.pkg"), "-C", dir});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(sandbox::read_file(path("target")), "untouched");
        EXPECT_FALSE(fs::exists(dir + "/manifest.toml"));
    }
    const ToolRun usage = run_pack({"extract", path("p.pkg")});
    EXPECT_EQ(usage.status, 2);
    const ToolRun missing = run_pack({"extract", path("none.pkg"), "-C", path("m")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

// ------------------------------------------------------------ whole files

// The package of the cases below: a flash section, a small file "a" and a
// large one "b", with what each file of a whole run holds.
struct TwoFiles {
    std::string bytes;
    Files whole;  // by name, as a complete extract leaves them (no manifest)
};

// Names in DIR that are no file of `whole`: temporary files left behind.
std::vector<std::string> strays(const std::string& dir, const Files& whole) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (whole.count(name) == 0) left.push_back(name);
    }
    return left;
}

// A package made again is listed from memory up to 1 MiB and through a
// pipe beside its writer past that: on either side of the bound, and at it,
// extract says rightly that its manifest makes the same package again.
TEST_F(Extract, PackagesEitherSideOfTheInMemoryBoundComeBack) {
    constexpr size_t BOUND = 1 << 20;
    const auto package_with = [](size_t content) {
        FileSection files;
        files.files = {{"b", Payload::of(pattern_bytes(content))}};
        return sectioned_package({small_flash("A-B-05"), files}).value();
    };
    const size_t overhead = package_with(0).size();
    for (const size_t size : {BOUND - 1, BOUND, BOUND + 1, 3 * BOUND}) {
        SCOPED_TRACE(size);
        const std::string bytes = package_with(size - overhead);
        ASSERT_EQ(bytes.size(), size);
        const std::string dir = "x" + std::to_string(size);
        const ToolRun run = extract(bytes, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(claimed(run), Fidelity::identical) << run.err;
        EXPECT_EQ(create_again(dir), bytes);
    }
}

// Every file an interrupted extract leaves under a final name is whole, and
// nothing else is left: a signal while "b" is written (its first bytes have
// arrived, the rest has not) ends the run by that signal and takes b's
// temporary file with it.
TEST_F(Extract, SignalLeavesOnlyWholeFiles) {
    FileSection files;
    files.files = {{"a", Payload::of("small")}, {"b", Payload::of(pattern_bytes(1 << 20))}};
    const std::string bytes = sectioned_package({small_flash("A-B-05"), files}).value();
    ASSERT_EQ(extract(bytes, "whole").status, 0);
    const Files whole = dir_files(path("whole"), {"manifest.toml"});
    ASSERT_EQ(whole.count("b"), 1u);
    const std::string fifo = path("p.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        const std::string dir = path(std::string("d") + std::to_string(signal_number));
        Launch launch;
        launch.words = pack_command({"extract", fifo, "-C", dir});
        Child child(launch);
        const int feed = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(feed, 0);
        const size_t part = bytes.size() - (1 << 19);
        ASSERT_EQ(write(feed, bytes.data(), part), static_cast<ssize_t>(part));
        // Until b's temporary file holds bytes (a minute at most).
        const auto writing_b = [&] {
            if (!fs::exists(dir)) return false;
            for (const std::string& name : strays(dir, whole)) {
                if (name.rfind(".b.", 0) == 0 && fs::file_size(dir + "/" + name) > 0) return true;
            }
            return false;
        };
        for (int waited = 0; !writing_b() && child.running() && waited < 60000; ++waited) {
            usleep(1000);
        }
        ASSERT_TRUE(writing_b());
        EXPECT_FALSE(fs::exists(dir + "/b"));
        ASSERT_TRUE(child.signal(signal_number));
        const ToolRun ended = child.wait();
        close(feed);
        EXPECT_TRUE(ended.signalled) << ended.status << ": " << ended.err;
        EXPECT_EQ(ended.status, 128 + signal_number);
        EXPECT_EQ(strays(dir, whole), std::vector<std::string>{});
        const Files left = dir_files(dir);
        EXPECT_EQ(left.size(), 2u);  // flash.bin and a; not b, nor the manifest's image
        EXPECT_EQ(left.count("a"), 1u);
        for (const auto& [name, content] : left) EXPECT_EQ(content, whole.at(name)) << name;
    }
}

// A full disk: the file that does not fit is named, the ones before it are
// whole and counted, nothing is left in part; a second run into the same
// directory says how to make it work, and works once it is emptied.
TEST_F(Extract, FullDiskLeavesOnlyWholeFiles) {
    FileSection files;
    files.files = {{"a", Payload::of(pattern_bytes(10000))},
                   {"b", Payload::of(pattern_bytes(200000))}};
    const std::string bytes = sectioned_package({small_flash("A-B-05"), files}).value();
    ASSERT_EQ(extract(bytes, "whole").status, 0);
    const Files whole = dir_files(path("whole"), {"manifest.toml"});
    sandbox::limit_ramdisk(64 * 1024);
    const std::string dir = std::string(sandbox::kRamdisk) + "/d";
    sandbox::write_file(path("p.pkg"), bytes);
    const ToolRun full = run_pack({"extract", path("p.pkg"), "-C", dir});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "sorvane-pack: extract: cannot write \"" + dir +
                            "/b\": No space left on device; 2 files written whole to \"" + dir +
                            "\", no file in part\n");
    EXPECT_EQ(strays(dir, whole), std::vector<std::string>{});
    const Files left = dir_files(dir);
    EXPECT_EQ(left.size(), 2u);
    for (const auto& [name, content] : left) EXPECT_EQ(content, whole.at(name)) << name;

    const ToolRun again = run_pack({"extract", path("p.pkg"), "-C", dir});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("is not empty"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("(empty it, or give another directory)"), std::string::npos)
        << again.err;
    for (const auto& [name, content] : left) fs::remove(dir + "/" + name);
    const std::string fits = sectioned_package({small_flash("A-B-05")}).value();
    sandbox::write_file(path("p.pkg"), fits);
    const ToolRun emptied = run_pack({"extract", path("p.pkg"), "-C", dir});
    EXPECT_EQ(emptied.status, 0) << emptied.err;
    EXPECT_TRUE(fs::exists(dir + "/manifest.toml"));
}

// Links planted in the directory while the files are written are not
// followed: the write fails and the link's target stays as it was.
TEST_F(Extract, LinksPlantedMeanwhileAreNotFollowed) {
    const std::string outside = path("outside");
    fs::create_directories(outside);
    sandbox::write_file(outside + "/file", "untouched");
    struct Case {
        const char* name;
        // Runs after open_empty; then `path` is opened and written.
        std::function<void(const std::string& dir, DirectoryOutput&)> plant;
        std::string path;
    } cases[] = {
        {"a directory link",
         [&](const std::string& d, DirectoryOutput&) {
             fs::create_directory_symlink(outside, d + "/etc");
         },
         "etc/file"},
        {"a file link",
         [&](const std::string& d, DirectoryOutput&) {
             fs::create_symlink(outside + "/file", d + "/file");
         },
         "file"},
        {"a link in place of a file it made",
         [&](const std::string& d, DirectoryOutput& out) {
             out.open("file");
             fs::remove(d + "/file");
             fs::create_symlink(outside + "/file", d + "/file");
         },
         "file"},
        {"a link in place of a directory it made",
         [&](const std::string& d, DirectoryOutput& out) {
             out.open("sub/a");
             fs::remove_all(d + "/sub");
             fs::create_directory_symlink(outside, d + "/sub");
         },
         "sub/file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = path(std::string("race/") + c.name);
        Result<std::unique_ptr<DirectoryOutput>> out = DirectoryOutput::open_empty(dir);
        ASSERT_TRUE(out.ok());
        c.plant(dir, **out);
        (*out)->open(c.path);
        (*out)->write(c.path, "evil", 4);
        EXPECT_FALSE((*out)->status().ok());
        EXPECT_EQ(sandbox::read_file(outside + "/file"), "untouched");
        EXPECT_EQ(fs::directory_iterator(outside) == fs::directory_iterator(), false);
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace e2e
