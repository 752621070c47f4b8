// SPDX-License-Identifier: MIT
// Signed packages on the real tool: one table of packages signed with the
// test keys (tests/support/test_signer.h), run on a signing device (a build
// with tests/keys/a.pub and b_openssh.pub) and, for the well-formed ones, on
// a device built without keys, which takes the signature record for one more
// file.
#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/support/e2e.h"
#include "tests/support/test_signer.h"

namespace e2e {
namespace {

using test_signer::Key;

const Key& key_a() {
    static const Key key = test_signer::load("a.pem");
    return key;
}
const Key& key_b() {
    static const Key key = test_signer::load("b.pem");
    return key;
}
const Key& key_unknown() {
    static const Key key = test_signer::load("unknown.pem");
    return key;
}

// What a package holds; a case changes one part of it. Two payloads span
// several blocks, so that the hash follows the block copy across blocks.
struct Parts {
    std::string version = "A-B-05";
    std::string kernel = "KERNEL-PAYLOAD";
    std::string kernel_string = "kernel string";
    std::string jffs2 = "JFFS2-DATA";
    std::string trailer = "TRAILER!";
    std::string image = pattern_bytes(3 * COPY_BLOCK_SIZE + 5);
    std::string web_record = "web record";
    std::string archive = "ARCHIVE";
    std::string file = pattern_bytes(2 * COPY_BLOCK_SIZE + 100);
};

std::vector<Component> components_of(const Parts& p) {
    Component kernel = component(TAG_KERNEL, p.kernel);
    kernel.strings = {p.kernel_string};
    Component jffs2 = component(TAG_JFFS2, p.jffs2);
    jffs2.jffs2_trailer = p.trailer;
    return {kernel, jffs2};
}

// An embedded image list, a plain image, a web archive and a file.
std::vector<Section> sections_of(const Parts& p) {
    FlashSection list = flash_section(p.version, "S-1", Payload::of(""));
    list.components = components_of(p);
    WebSection web;
    web.records = {{0x0008, p.web_record}};
    web.archive = Payload::of(p.archive);
    FileSection files;
    files.files = {{"motd", Payload::of(p.file)}};
    return {list, flash_section(p.version, "S-1", Payload::of(p.image)), web, files};
}

std::string out_of(const Parts& p) {
    return flash_lines(p.version, "S-1",
                       static_cast<long long>(image_list_size(components_of(p)))) +
           flash_lines(p.version, "S-1", static_cast<long long>(p.image.size()));
}

Files files_of(const Parts& p) {
    Files files;
    add_component_files(files, *find_component(TAG_KERNEL), p.kernel);
    add_component_files(files, *find_component(TAG_JFFS2), p.jffs2);
    files["flash.bin"] = flash_bin(p.image);
    files["www.tar.gz"] = p.archive;
    files["motd"] = p.file;
    return files;
}

std::string unsigned_package(const Parts& p) { return sectioned_package(sections_of(p)).value(); }

std::string signed_with(const Key& key, const Parts& p = {}) {
    return test_signer::signed_package(sections_of(p), key);
}

// The package of `p` carrying the record of `original` (made from other
// parts) unchanged: one region differs, every check but the signature's
// still passes.
std::string with_record_of(const std::string& original, const Parts& p) {
    return unsigned_package(p) + original.substr(original.size() - SIGNATURE_RECORD_SIZE);
}

std::string record_of(const std::string& package) {
    return package.substr(package.size() - SIGNATURE_CONTENT_SIZE);
}

Files plus(Files files, const std::string& name, const std::string& bytes) {
    files[name] = bytes;
    return files;
}

// The files a package of `p` leaves with its record `package` landed.
Files with_record(const Parts& p, const std::string& package) {
    return plus(files_of(p), SIGNATURE_NAME, record_of(package));
}

std::string flip(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

std::string name_record(const std::string& name) {
    return u16le(REC_FILE_NAME) + u16le(static_cast<uint16_t>(name.size())) + name;
}

std::string content(const std::string& data) {
    return u16le(TAG_CONTENT_DATA) + u32le(static_cast<uint32_t>(data.size())) + data;
}

struct Row {
    std::string name;
    std::string package;
    std::string out;  // the signing device's lines
    int status;
    Files files;  // what the signing device leaves
    // A well-formed signed package that a device without keys accepts,
    // leaving the files of `parts` and the record.
    bool well_formed = false;
    Parts parts = {};
    bool factory = false;
    std::string installed = INSTALLED;
};

std::vector<Row> rows() {
    const Parts base;
    const std::string out = out_of(base);
    const std::string good = signed_with(key_a());
    const size_t size = good.size();
    const size_t record_at = size - SIGNATURE_RECORD_SIZE;
    const size_t content_at = size - SIGNATURE_CONTENT_SIZE;
    const Files good_files = with_record(base, good);

    std::vector<Row> table = {
        {"signed with a", good, out, 0, good_files, true},
        {"signed with b (OpenSSH line)", signed_with(key_b()), out, 0,
         with_record(base, signed_with(key_b())), true},
        {"unsigned", unsigned_package(base), out + "Signature missing\n", 1, files_of(base)},
        {"stripped", good.substr(0, record_at), out + "Signature missing\n", 1, files_of(base)},
        {"factory mode, unsigned", unsigned_package(base), out + "Signature missing\n", 1,
         files_of(base), false, base, true},
        {"a key not built in", signed_with(key_unknown()), out + "Signature key unknown\n", 1,
         with_record(base, signed_with(key_unknown())), true},
        {"a length field", flip(good, 6), out + "Signature check fail\n", 1, good_files, true},
        {"the record's reserved byte", flip(good, content_at + SIGNATURE_RESERVED_OFFSET),
         out + "Signature check fail\n", 1,
         with_record(base, flip(good, content_at + SIGNATURE_RESERVED_OFFSET)), true},
        {"the key id", flip(good, content_at + SIGNATURE_KEY_ID_OFFSET + 7),
         out + "Signature key unknown\n", 1,
         with_record(base, flip(good, content_at + SIGNATURE_KEY_ID_OFFSET + 7)), true},
        {"the signature", flip(good, size - 1), out + "Signature check fail\n", 1,
         with_record(base, flip(good, size - 1)), true},
        {"the record's magic", flip(good, content_at), out + "Wrong PKG file format\n", 1,
         with_record(base, flip(good, content_at))},
        {"the record's algorithm", flip(good, content_at + SIGNATURE_ALGORITHM_OFFSET),
         out + "Wrong PKG file format\n", 1,
         with_record(base, flip(good, content_at + SIGNATURE_ALGORITHM_OFFSET))},
        {"cut by one byte", good.substr(0, size - 1), out + "read fail\n", 1,
         plus(files_of(base), SIGNATURE_NAME, "")},
        {"cut before the signature", good.substr(0, size - SIGNATURE_SIZE), out + "read fail\n", 1,
         plus(files_of(base), SIGNATURE_NAME, "")},
        {"cut inside the record's head", good.substr(0, content_at - 2),
         out + "Wrong PKG file format\n", 1, files_of(base)},
        {"cut just after the name", good.substr(0, record_at + 4 + SIGNATURE_NAME_LENGTH),
         out + "Wrong PKG file format\n", 1, files_of(base)},
        {"one byte after the record", good + "x", out + "Signature not last\n", 1, good_files},
        {"a file after the record", good + name_record("later") + content("x"),
         out + "Signature not last\n", 1, good_files},
        {"two records", good + good.substr(record_at), out + "Signature not last\n", 1, good_files},
        {"a bare image list",
         bare_image_list(components_of(base)).value(),
         "Signature missing\n",
         1,
         {}},
    };

    // The right key id with another key's signature.
    std::string forged = good;
    test_signer::sign_last_record(forged, key_unknown());
    table.push_back({"key id of a, signed by another key", forged, out + "Signature check fail\n",
                     1, with_record(base, forged), true});

    // A signature whose R is the identity point, made with a's private key
    // (OpenSSL's verifier takes it): refused, as libsodium refuses it.
    std::string identity_r = good;
    test_signer::sign_last_record_identity_r(identity_r, key_a());
    table.push_back({"a's signature with R the identity", identity_r,
                     out + "Signature check fail\n", 1, with_record(base, identity_r), true});
    // The forgery a key of small order would take: the all-zero key's id,
    // R the identity and s zero. No device has that key.
    const Key zero_key{};
    std::string small_order = test_signer::signed_package(sections_of(base), zero_key);
    std::fill(small_order.end() - SIGNATURE_SIZE, small_order.end(), '\0');
    small_order[small_order.size() - SIGNATURE_SIZE] = 1;
    table.push_back({"the all-zero key's id, R the identity, s zero", small_order,
                     out + "Signature key unknown\n", 1, with_record(base, small_order), true});

    // One byte changed in each region, the record kept: every check but
    // the signature's passes.
    struct Change {
        const char* name;
        std::string Parts::*part;
        size_t at;
    };
    const Change changes[] = {
        {"the flash image", &Parts::image, 2 * COPY_BLOCK_SIZE + 1},
        {"a skipped string", &Parts::kernel_string, 3},
        {"a component", &Parts::kernel, 5},
        {"the jffs2 trailer", &Parts::trailer, 7},
        {"a skipped web record", &Parts::web_record, 0},
        {"the web archive", &Parts::archive, 6},
        {"a file", &Parts::file, COPY_BLOCK_SIZE + 17},
        {"the firmware version", &Parts::version, 4},
    };
    for (const Change& change : changes) {
        Parts changed;
        changed.*change.part = flip(changed.*change.part, change.at);
        table.push_back({std::string("one byte changed in ") + change.name,
                         with_record_of(good, changed), out_of(changed) + "Signature check fail\n",
                         1, with_record(changed, good), true, changed});
    }

    // The record moved onto another package.
    Parts other;
    other.file = "another file";
    table.push_back({"the record on another package", with_record_of(good, other),
                     out_of(other) + "Signature check fail\n", 1, with_record(other, good), true,
                     other});

    // Names that are not exactly the signature record's: ordinary files.
    const std::pair<const char*, std::string> near_names[] = {
        {"./sorvane.sig", "./sorvane.sig"},
        {"sorvane.sig, NUL, x", std::string("sorvane.sig\0x", 13)}};
    for (const auto& [label, name] : near_names) {
        FileSection files;
        files.files = {{"motd", Payload::of(base.file)},
                       {name, Payload::of(test_signer::record_content(key_a()))}};
        std::vector<Section> sections = sections_of(base);
        sections.back() = files;
        std::string package = sectioned_package(sections).value();
        test_signer::sign_last_record(package, key_a());
        table.push_back({std::string("a file named ") + label, package, out + "Signature missing\n",
                         1, with_record(base, package)});
    }

    // A later name replaces a pending one, and its kind with it.
    std::string renamed = good;
    renamed.insert(record_at, name_record("motd.old"));
    test_signer::sign_last_record(renamed, key_a());
    table.push_back({"the signature name after another name", renamed, out, 0,
                     with_record(base, renamed), true});
    std::string replaced = good;
    replaced.insert(record_at + 4 + SIGNATURE_NAME_LENGTH, name_record("plain.bin"));
    test_signer::sign_last_record(replaced, key_a());
    table.push_back({"another name after the signature name", replaced, out + "Signature missing\n",
                     1, plus(files_of(base), "plain.bin", record_of(replaced))});

    // A record of the wrong size is refused before anything is opened.
    for (size_t wrong : {SIGNATURE_CONTENT_SIZE - 1, SIGNATURE_CONTENT_SIZE + 1}) {
        std::string package = good.substr(0, content_at - 4) + u32le(static_cast<uint32_t>(wrong)) +
                              std::string(wrong, '\0');
        table.push_back({"a record of " + std::to_string(wrong) + " bytes", package,
                         out + "Wrong PKG file format\n", 1, files_of(base)});
    }

    // The version gate follows the signature, as before.
    Parts older;
    older.version = "A-B-05";
    older.archive = "OLDER ARCHIVE";
    const std::string older_package = signed_with(key_a(), older);
    const std::string gate_lines =
        "Magic number changed is not backward compatible.\nInvalid firmware version A-B-05.\n";
    table.push_back({"older, lower compatibility code", older_package, out_of(older) + gate_lines,
                     1, with_record(older, older_package), false, older, false, "A-B-07\n"});
    // The signature comes first: the gate does not run on an unsigned package.
    table.push_back({"unsigned, lower compatibility code", unsigned_package(older),
                     out_of(older) + "Signature missing\n", 1, files_of(older), false, older, false,
                     "A-B-07\n"});
    table.push_back({"older, same compatibility code", older_package, out_of(older), 0,
                     with_record(older, older_package), true, older});
    Parts foreign;
    foreign.version = "A-C-05";
    const std::string foreign_package = signed_with(key_b(), foreign);
    table.push_back({"another prefix in factory mode", foreign_package, out_of(foreign), 0,
                     with_record(foreign, foreign_package), false, foreign, true});
    return table;
}

class Signing : public InstalledDeviceTest {
  protected:
    void set_up(const Row& row) {
        sandbox::reset();
        sandbox::set_installed_version(row.installed);
        if (row.factory) sandbox::set_probe_exit(0);
    }
};

#ifdef SORVANE_SIGNING
TEST_F(Signing, SigningDeviceVerdicts) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        set_up(row);
        expect_run(row.package, row.out, row.status, row.files);
        // Through a pipe, read for read the same.
        set_up(row);
        ToolRun piped = run_package_stdin(row.package);
        EXPECT_EQ(piped.out, row.out);
        EXPECT_EQ(piped.status, row.status);
        EXPECT_EQ(ramdisk(), row.files);
    }
}

// A non-blocking standard input (O_NONBLOCK) with nothing ready yet is
// waited for: paused before what follows the record, a signing device still
// reads it and refuses; paused before or inside the record, it accepts.
TEST_F(Signing, NonBlockingInputThatPausesIsWaitedFor) {
    const size_t size = signed_with(key_a()).size();
    const struct {
        const char* row;
        size_t pause_at;
    } cases[] = {
        {"signed with a", size - SIGNATURE_RECORD_SIZE},
        {"signed with a", size - SIGNATURE_SIZE / 2},
        {"signed with a", COPY_BLOCK_SIZE + 10},
        {"one byte after the record", size},
        {"a file after the record", size},
        {"a file after the record", size + 3},
        {"two records", size},
    };
    const std::vector<Row> table = rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.row) + ", paused at " + std::to_string(c.pause_at));
        const auto row =
            std::find_if(table.begin(), table.end(), [&](const Row& r) { return r.name == c.row; });
        ASSERT_NE(row, table.end());
        set_up(*row);
        const ToolRun run = run_package_nonblocking(row->package, c.pause_at);
        EXPECT_EQ(run.out, row->out);
        EXPECT_EQ(run.status, row->status);
        EXPECT_EQ(ramdisk(), row->files);
    }
}

// libsodium's SHA-256 and Ed25519 verification without sodium_init: the
// device reads no randomness (which early in a boot may block, or not be
// there). Seen through qemu-arm's system call trace, so on the device build.
// The one getrandom of a run is the C library's, as in a build without keys:
// its allocator's first call (fopen's buffer) takes 4 bytes, GRND_NONBLOCK;
// libsodium's generator would ask without that flag, or open a device.
TEST_F(Signing, ReadsNoRandomness) {
    std::vector<std::string> words = tool_command({});
    if (words.size() < 2) GTEST_SKIP() << "the system call trace is qemu-arm's (device builds)";
    const std::string package = sandbox::temp_path("signed.pkg");
    sandbox::write_file(package, signed_with(key_a()));
    words.insert(words.begin() + 1, "-strace");
    words.push_back(package);
    Launch launch;
    launch.words = words;
    ToolRun run = ::run(launch);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.err.find(package), std::string::npos) << "no trace of the package's open";
    for (const char* word : {"/dev/urandom", "/dev/random"}) {
        EXPECT_EQ(run.err.find(word), std::string::npos) << word << " in\n" << run.err;
    }
    std::istringstream trace(run.err);
    int calls = 0;
    for (std::string line; std::getline(trace, line);) {
        if (line.find("getrandom(") == std::string::npos) continue;
        ++calls;
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(getrandom\(0x[0-9a-f]+,4,1\) = 4$)")))
            << line;
    }
    EXPECT_LE(calls, 1);
}
#else
TEST_F(Signing, DeviceWithoutKeysTakesTheRecordForAFile) {
    for (const Row& row : rows()) {
        if (!row.well_formed) continue;
        SCOPED_TRACE(row.name);
        set_up(row);
        expect_run(row.package, out_of(row.parts), 0, with_record(row.parts, row.package));
    }
}
#endif

// The statement is OpenSSH's signed blob for the namespace and SHA-256.
TEST(SignatureStatement, Layout) {
    uint8_t digest[SIGNATURE_DIGEST_SIZE];
    for (size_t i = 0; i < sizeof digest; ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t statement[SIGNATURE_STATEMENT_SIZE];
    make_signature_statement(digest, statement);
    const std::string expected =
        std::string("SSHSIG") + std::string("\0\0\0\x0f", 4) + "sorvane-package" +
        std::string(4, '\0') + std::string("\0\0\0\x06", 4) + "sha256" +
        std::string("\0\0\0\x20", 4) + std::string(reinterpret_cast<char*>(digest), sizeof digest);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(statement), sizeof statement), expected);
}

}  // namespace
}  // namespace e2e
