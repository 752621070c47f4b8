// SPDX-License-Identifier: MIT
// Signed packages on the workstation: every way sorvane-pack signs (create
// --sign, sign with a key, from a pipe, with --replace, through a sign
// command, in two steps) gives a package that verify accepts with the
// signer's key and that a default device (the real tool) unpacks as the
// unsigned one plus sorvane.sig; the verdicts of list --key and verify on
// packages a signing device must refuse; and each of sign's and create's
// refusals. The test keys are tests/keys/ ($SORVANE_KEYS).
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "pack/signer.h"
#include "tests/support/pack_run.h"
#include "tests/support/test_signer.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Names passed here are relative to $SORVANE_KEYS. Without that variable the fallback is a
// relative path, so the tests then have to run from the directory that holds tests/keys.
std::string key(const std::string& name) {
    const char* dir = std::getenv("SORVANE_KEYS");
    return std::string(dir != nullptr ? dir : "tests/keys") + "/" + name;
}

PublicKey public_key(const std::string& name) { return read_public_key(key(name)).value(); }

// The record's head for `key_name`'s key id, then 64 placeholder bytes.
std::string placeholder(const std::string& key_name) {
    // The key id has to be in place before signing, because signed_by hashes everything ahead of
    // the last 64 bytes, this record's head included. Filling in the signature afterwards changes
    // no length.
    return signature_record(key_id_of(public_key(key_name)), SignatureBytes{});
}

// BYTES, whose last 64 are the place of the signature, signed by `pem`:
// the statement of SHA-256 of all but those 64.
std::string signed_by(std::string bytes, const std::string& pem) {
    // The caller must pass at least SIGNATURE_SIZE bytes, ending in the signature's place. With
    // fewer, the unsigned subtraction below would wrap round. The key is read from tests/keys by
    // its bare name.
    const SigningKey signer = SigningKey::read(key(pem), {}).value();
    Sha256 hash;
    hash.add(bytes.data(), bytes.size() - SIGNATURE_SIZE);
    // What gets signed is the statement built round the digest, not the package bytes or the bare
    // digest, so a signer needs only this short message whatever the package's size.
    const SignatureBytes signature = signer.sign(statement_of(hash.finish())).value();
    // Overwrites in place: the 64 bytes replaced were left out of the hash, so the digest just
    // signed still describes the result.
    bytes.replace(bytes.size() - SIGNATURE_SIZE, SIGNATURE_SIZE,
                  reinterpret_cast<const char*>(signature.data()), signature.size());
    return bytes;
}

// BYTES, whose last 64 are the place of the signature, signed by `pem`
// with R the identity (test_signer::identity_r_signature), which OpenSSL's
// verifier takes and the device refuses.
std::string identity_r_signed_by(std::string bytes, const std::string& pem) {
    // The same hash and statement as in signed_by, so a package from here differs from a normally
    // signed one in its last 64 bytes alone, and a refusal can only come from the form of the
    // signature.
    Sha256 hash;
    hash.add(bytes.data(), bytes.size() - SIGNATURE_SIZE);
    const Statement statement = statement_of(hash.finish());
    const auto signature = test_signer::identity_r_signature(test_signer::load(pem),
                                                             statement.data(), statement.size());
    bytes.replace(bytes.size() - SIGNATURE_SIZE, SIGNATURE_SIZE,
                  reinterpret_cast<const char*>(signature.data()), signature.size());
    return bytes;
}

// A file section of `body` (records), with its length field and magic.
std::string file_section(const std::string& body) {
    // The length counts the magic and the body but not the tag or itself. For MOTD the body is 8 +
    // 12 = 20 bytes, so the field says 24 and the whole section takes 2 + 4 + 24 = 30. An empty
    // body still makes 10 bytes, the number some tests cut off again.
    return u16le(TAG_FILE_SECTION) + u32le(static_cast<uint32_t>(4 + body.size())) +
           u32le(FILE_SECTION_MAGIC) + body;
}

std::string name_record(const std::string& name) {
    // The length is written from the string's size, so a name may hold a NUL byte; one of the
    // verdict cases depends on that. The field has 16 bits, which limits a name to 65535 bytes.
    return u16le(REC_FILE_NAME) + u16le(static_cast<uint16_t>(name.size())) + name;
}

std::string content_record(const std::string& content) {
    // Unlike a name record this one has a 32-bit length, so its header is 6 bytes where a name's
    // is 4. The cuts in verdict_cases count on both.
    return u16le(TAG_CONTENT_DATA) + u32le(static_cast<uint32_t>(content.size())) + content;
}

// A package with a flash section for INSTALLED and a file section of
// `records`.
std::string package_with(const std::string& records) {
    // The magic and the flash section go through the packer's own writer, while the file section
    // is put together by hand. That lets the tests place records in it which the packer would
    // refuse to write.
    StringSink sink;
    Writer out(sink);
    out.u32(PKG_MAGIC);
    write_section(out, small_flash("A-B-05"));
    return sink.bytes + file_section(records);
}

// One complete small file, 20 bytes in all: a name record of 2 + 2 + 4 and a content record of 2 +
// 4 + 6. The cases use it as the payload in front of the signature record, or as a stray file
// behind it.
const std::string MOTD = name_record("motd") + content_record("hello\n");

// The unsigned package of most cases, and the same signed by `pem`.
std::string unsigned_package() { return package_with(MOTD); }
// By default the record names the signer's own key: "a.pem" loses its last 4 characters and
// becomes "a.pub". Giving `id_of` puts another key's id in the record, so ("b.pem", "a") yields
// a's id above b's signature.
std::string signed_package(const std::string& pem = "a.pem", const std::string& id_of = "") {
    const std::string pub = (id_of.empty() ? pem.substr(0, pem.size() - 4) : id_of) + ".pub";
    return signed_by(package_with(MOTD + placeholder(pub)), pem);
}

// The record's content: magic, algorithm, reserved, key id, signature.
std::string record_content(const std::string& magic, uint8_t algorithm, const std::string& pub) {
    // Built by hand, so that magic and algorithm can be wrong, which signature_record offers no
    // way to ask for. The parts come to 4 + 1 + 3 + 8 + 64 = 80 bytes, with the signature's place
    // last, where signed_by fills it in.
    const KeyId id = key_id_of(public_key(pub));
    return magic + std::string(1, static_cast<char>(algorithm)) + std::string(3, '\0') +
           std::string(reinterpret_cast<const char*>(id.data()), id.size()) +
           std::string(SIGNATURE_SIZE, '\0');
}

// Runs the command line WORDS, standard input from /dev/null.
ToolRun run_words(const std::vector<std::string>& words) {
    Launch launch;
    launch.words = words;
    return run(launch);
}

// The fixture for the tests below. It adds two shorthands to Pack: writing a scratch file, and
// running verify with the two keys a signing device is given here.
class Signing : public Pack {
  protected:
    // Returns the path it wrote to, so a package can be made right inside the argument list of the
    // command that reads it.
    std::string write(const std::string& name, const std::string& bytes) {
        sandbox::write_file(path(name), bytes);
        return path(name);
    }
    // verify with a.pub and b's OpenSSH line, as the test devices are built.
    ToolRun verify(const std::string& pkg) {
        // Two keys in two file formats: packages signed by either have to pass, which shows that a
        // later --key adds to the earlier one instead of replacing it.
        return run_pack({"verify", pkg, "--key", key("a.pub"), "--key", key("b_openssh.pub")});
    }
};

// ------------------------------------------------------------ verdicts

struct VerdictCase {
    // Shown through SCOPED_TRACE, since the loop over the cases is the same code for them all.
    const char* name;
    // The complete package as a file would hold it, already signed where the case calls for that.
    std::string bytes;
    // The message a signing device prints. The test expects it as the reason in verify's output
    // and as the last entry of device_output in the JSON.
    const char* device_line;  // nullptr: accepted
    // Kept apart from device_line because a device without keys judges the format alone: a
    // stripped or wrongly signed package still unpacks there, while a truncated one fails on both
    // kinds.
    bool default_accepts;     // a device without keys accepts it
};

// Each case starts from a package that is right and differs in one respect, so that the expected
// message can be pinned to that difference. The helpers at the top give the offsets at which the
// good package is changed or cut.
std::vector<VerdictCase> verdict_cases() {
    const std::string good = signed_package();
    // Flipping one bit always gives a different byte and keeps the length, so the records after it
    // stay where they were. Nothing is signed again, which leaves the old signature over changed
    // data.
    const auto changed = [&](size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    // `record` is where the signature record begins and `content` where its 80 bytes begin.
    // Between them lie the name record and the 6-byte content header, so content - 6 ends just
    // after the name, and content - 2 leaves half of the 4-byte size field.
    const size_t record = good.size() - SIGNATURE_RECORD_SIZE;
    const size_t content = good.size() - SIGNATURE_CONTENT_SIZE;
    // An empty file section is 2 + 4 + 4 = 10 bytes: tag, length and magic. Cutting them off
    // leaves the package magic and the flash section.
    const std::string flash_only = package_with("").substr(0, package_with("").size() - 10);
    // An image list has no file section at all, so there is no place where a signature record
    // could be.
    const std::string list = bare_image_list({component(TAG_KERNEL, "kernel")}).value();
    // For records that end in a signature's place. The signature is then correct over the odd
    // record, so the verdict comes from the record's form and not from a failed check.
    const auto signed_records = [](const std::string& records, const std::string& pem) {
        return signed_by(package_with(records), pem);
    };
    // Past its first 4 MiB the lister hashes on a second thread
    // (pack/background_hash.h): a file of 9 MiB and 5 bytes spans several
    // of its chunks and ends in a partial one.
    std::string large_file((size_t{9} << 20) + 5, '\0');
    // Filled with a pattern rather than one repeated byte, so that chunks hashed in the wrong
    // order or twice would be likely to change the digest.
    for (size_t i = 0; i < large_file.size(); ++i) large_file[i] = static_cast<char>(i * 131 >> 7);
    const std::string large = signed_records(
        name_record("large") + content_record(large_file) + placeholder("a.pub"), "a.pem");
    // Six MiB in lies inside the file's content, past the 4 MiB where the second thread takes
    // over, so this case fails only if that thread's part really reaches the digest.
    std::string large_changed = large;
    large_changed[size_t{6} << 20] ^= 0x01;
    // Some verdicts show the order of the checks. A changed key id gives "key unknown", because
    // the key is looked up by it before any signature can be checked. A changed reserved byte
    // gives a failed check and not a format error, since those bytes are covered by the signature
    // but not judged themselves. One stray byte is too short for a 2-byte tag, and a default
    // device lets it pass; two make a whole tag, which it refuses. Appended records leave the
    // section's length field as it was.
    return {
        {"signed by a", good, nullptr, true},
        {"signed by a, a file of 9 MiB", large, nullptr, true},
        {"a byte changed 6 MiB in", large_changed, MSG_SIGNATURE_CHECK_FAIL, true},
        {"signed by b, built in as an OpenSSH line", signed_package("b.pem"), nullptr, true},
        {"record in a file section of its own",
         signed_by(flash_only + file_section(placeholder("a.pub")), "a.pem"), nullptr, true},
        {"a name record replaced by the signature name",
         signed_records(MOTD + name_record("x") + placeholder("a.pub"), "a.pem"), nullptr, true},
        {"unsigned", unsigned_package(), MSG_SIGNATURE_MISSING, true},
        {"stripped", good.substr(0, record), MSG_SIGNATURE_MISSING, true},
        {"no file section", flash_only, MSG_SIGNATURE_MISSING, true},
        {"bare image list", list, MSG_SIGNATURE_MISSING, true},
        {"a payload byte changed", changed(record - 3), MSG_SIGNATURE_CHECK_FAIL, true},
        {"the package magic changed", changed(0), MSG_WRONG_FORMAT, false},
        {"the record's name changed", changed(record + 4), MSG_SIGNATURE_MISSING, true},
        {"a reserved byte changed", changed(content + SIGNATURE_RESERVED_OFFSET),
         MSG_SIGNATURE_CHECK_FAIL, true},
        {"a key id byte changed", changed(content + SIGNATURE_KEY_ID_OFFSET),
         MSG_SIGNATURE_KEY_UNKNOWN, true},
        {"a signature byte changed", changed(good.size() - 1), MSG_SIGNATURE_CHECK_FAIL, true},
        {"signed by a key the device lacks", signed_package("unknown.pem"),
         MSG_SIGNATURE_KEY_UNKNOWN, true},
        {"a's key id, b's signature", signed_package("b.pem", "a"), MSG_SIGNATURE_CHECK_FAIL, true},
        {"a's signature with R the identity",
         identity_r_signed_by(package_with(MOTD + placeholder("a.pub")), "a.pem"),
         MSG_SIGNATURE_CHECK_FAIL, true},
        {"one byte after", good + "x", MSG_SIGNATURE_NOT_LAST, true},
        {"two bytes after", good + "xy", MSG_SIGNATURE_NOT_LAST, false},
        {"a second record after", good + placeholder("a.pub"), MSG_SIGNATURE_NOT_LAST, true},
        {"a file after", good + MOTD, MSG_SIGNATURE_NOT_LAST, true},
        {"named ./sorvane.sig",
         signed_records(MOTD + name_record("./sorvane.sig") +
                            placeholder("a.pub").substr(2 + 2 + SIGNATURE_NAME_LENGTH),
                        "a.pem"),
         MSG_SIGNATURE_MISSING, true},
        {"named sorvane.sig and a NUL",
         signed_records(MOTD + name_record(std::string("sorvane.sig\0x", 13)) +
                            placeholder("a.pub").substr(2 + 2 + SIGNATURE_NAME_LENGTH),
                        "a.pem"),
         MSG_SIGNATURE_MISSING, true},
        {"content of 79 bytes",
         package_with(MOTD + name_record(SIGNATURE_NAME) +
                      content_record(record_content("SVG1", 1, "a.pub").substr(1))),
         MSG_WRONG_FORMAT, true},
        {"magic SVG2",
         signed_records(MOTD + name_record(SIGNATURE_NAME) +
                            content_record(record_content("SVG2", 1, "a.pub")),
                        "a.pem"),
         MSG_WRONG_FORMAT, true},
        {"algorithm 2",
         signed_records(MOTD + name_record(SIGNATURE_NAME) +
                            content_record(record_content("SVG1", 2, "a.pub")),
                        "a.pem"),
         MSG_WRONG_FORMAT, true},
        {"cut inside the signature", good.substr(0, good.size() - 10), MSG_READ_FAIL, false},
        {"cut inside the key id", good.substr(0, content + 12), MSG_READ_FAIL, false},
        {"cut inside the content size", good.substr(0, content - 2), MSG_WRONG_FORMAT, false},
        {"cut after the name record", good.substr(0, content - 6), MSG_WRONG_FORMAT, false},
        {"cut inside the name", good.substr(0, record + 6), MSG_READ_FAIL, false},
    };
}

// list --key, verify and a default device's list agree on every case, and
// give the device's line as the fault.
TEST_F(Signing, VerdictsOfASigningDevice) {
    // Four runs per package: verify, list with the same keys in quiet and in JSON form, and list
    // without keys, which stands for a default device.
    for (const VerdictCase& c : verdict_cases()) {
        SCOPED_TRACE(c.name);
        const std::string pkg = write("v.pkg", c.bytes);
        const ToolRun verified = verify(pkg);
        const ToolRun listed =
            run_pack({"list", "-q", "--key", key("a.pub"), "--key", key("b_openssh.pub"), pkg});
        const ToolRun json =
            run_pack({"list", "--json", "--key", key("a.pub"), "--key", key("b_openssh.pub"), pkg});
        const ToolRun plain = run_pack({"list", "-q", pkg});
        // Without --key the signature plays no part, so this status follows the format alone and
        // may be 0 where verify gives 1.
        EXPECT_EQ(plain.status, c.default_accepts ? 0 : 1) << plain.err;
        EXPECT_EQ(verified.out, "");
        // The last argument turns exceptions off, so output that is not JSON becomes a discarded
        // value. The assert below can then print it, and the other cases are not lost to an
        // uncaught exception.
        const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << json.out;
        // Accepted means silent as well: verify prints nothing on either stream. The checks
        // further down are for refusals, so the loop moves on.
        if (c.device_line == nullptr) {
            EXPECT_EQ(verified.status, 0) << verified.err;
            EXPECT_EQ(verified.err, "");
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_EQ(doc["verdict"]["accepted"], true);
            continue;
        }
        // The device's own message closes verify's line, in brackets, after the tool's wording of
        // the fault. Only this tail is compared here, so the wording before it may change.
        const std::string device = std::string("(the device prints \"") + c.device_line + "\")\n";
        EXPECT_EQ(verified.status, 1);
        EXPECT_EQ(listed.status, 1);
        // Has to come before the substr below: with a shorter text the subtraction would wrap, and
        // substr would throw instead of failing with the text shown.
        ASSERT_GE(verified.err.size(), device.size()) << verified.err;
        EXPECT_EQ(verified.err.substr(verified.err.size() - device.size()), device) << verified.err;
        EXPECT_EQ(lines_of(verified.err).size(), 1u) << verified.err;
        // list's fault line is verify's.
        EXPECT_NE(listed.err.find(lines_of(verified.err).at(0)), std::string::npos) << listed.err;
        // The last line, because the device may have printed others before it came to the refusal.
        EXPECT_EQ(doc["device_output"].back(), c.device_line);
    }
}

// What a signing device leaves: the record's file once its 80 bytes have
// landed (a bad magic too), an empty one where they are cut, nothing where
// the size is wrong.
TEST_F(Signing, FilesASigningDeviceLeaves) {
    // The rows share one payload file, so what differs between them is the fate of the signature
    // record.
    const std::string good = signed_package();
    // Signed correctly over the wrong magic. The file is still expected at its full 80 bytes,
    // since the content is written out before its form is judged.
    const std::string bad_magic =
        signed_by(package_with(MOTD + name_record(SIGNATURE_NAME) +
                               content_record(record_content("SVG2", 1, "a.pub"))),
                  "a.pem");
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<uint64_t> sig_size;  // none: no sorvane.sig
    } rows[] = {
        {"signed", good, 80},
        {"bad magic", bad_magic, 80},
        {"cut", good.substr(0, good.size() - 1), 0},
        {"unsigned", unsigned_package(), std::nullopt},
        {"79 bytes",
         package_with(MOTD + name_record(SIGNATURE_NAME) +
                      content_record(record_content("SVG1", 1, "a.pub").substr(1))),
         std::nullopt},
    };
    // Reads the outcome from the file list in list's JSON, with a.pub as the built-in key. No exit
    // status is compared, as most of these packages are refused.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolRun json =
            run_pack({"list", "--json", "--key", key("a.pub"), write("f.pkg", row.bytes)});
        const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << json.out;
        // Stays empty unless the list names sorvane.sig. That keeps "no such file" apart from "a
        // file of 0 bytes", which is what the cut row expects.
        std::optional<uint64_t> size;
        bool motd = false;
        for (const auto& file : doc["files"]) {
            if (file["name"] == SIGNATURE_NAME) size = file["size"].get<uint64_t>();
            motd = motd || file["name"] == "motd";
        }
        EXPECT_EQ(size, row.sig_size);
        // The ordinary file comes before the record, so it is unpacked whatever then happens to
        // the signature.
        EXPECT_TRUE(motd);
    }
}

// ------------------------------------------------------------ listing

TEST_F(Signing, ListShowsTheKeyId) {
    // No key is given here: the id is read out of the record, so list can show it without being
    // able to check the signature.
    const std::string pkg = write("s.pkg", signed_package());
    const std::string id = hex_of(key_id_of(public_key("a.pub")));
    const ToolRun listed = run_pack({"list", pkg});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("-> sorvane.sig, signature key id " + id), std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find("warning"), std::string::npos) << listed.out;
    const ToolRun json = run_pack({"list", "--json", pkg});
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["signature"]["key_id"], id);
    // The offset is that of the whole record, beginning with its name, not of the 80 bytes of
    // content.
    EXPECT_EQ(doc["signature"]["offset"], signed_package().size() - SIGNATURE_RECORD_SIZE);
    bool record = false;
    // Records of other kinds have no key_id member; value() then gives the empty string, which
    // does not equal the id, where a plain lookup would not do.
    for (const auto& r : doc["records"]) record = record || r.value("key_id", "") == id;
    EXPECT_TRUE(record);
    // A file that only stands for the record's name is warned about.
    const ToolRun dotted =
        run_pack({"list", "-q",
                  write("d.pkg", package_with(MOTD + name_record("./sorvane.sig") +
                                              content_record(std::string(80, 'x'))))});
    // A warning and not a refusal: the package is well formed for a default device, so the status
    // stays 0 even under -q.
    EXPECT_EQ(dotted.status, 0);
    EXPECT_NE(dotted.out.find("stands for the signature record's file"), std::string::npos)
        << dotted.out;
}

// ------------------------------------------------------------ round trips

// The sandbox's scratch dir, for the ways to sign.
struct Scratch {
    // Gives the table's lambdas the fixture's path(), which they cannot reach themselves because
    // they are built without capturing the test.
    std::function<std::string(const std::string&)> path;
};

// Every way to sign, each from the unsigned package or its inputs.
TEST_F(Signing, EveryWayToSignGivesAPackageDevicesAccept) {
    // Ends in "-in" on purpose: sign puts the path of the statement file behind the command, so
    // that path becomes the option's value.
    const std::string openssl_a = "openssl pkeyutl -sign -rawin -inkey " + key("a.pem") + " -in";
    // One way to sign: `sign` leaves the package at `out`, or returns the run that failed.
    // `verify_key` belongs to the key it signed with, in some rows in another file format than the
    // one used for signing.
    struct Way {
        const char* name;
        std::function<ToolRun(const Scratch&, const std::string& in, const std::string& out)> sign;
        const char* verify_key;
    };
    const std::vector<Way> ways = {
        {"create --sign",
         [](const Scratch& t, const std::string&, const std::string& out) {
             // This way starts from the inputs instead of the unsigned package, so it writes the
             // same motd content that MOTD holds.
             sandbox::write_file(t.path("motd"), "hello\n");
             return run_pack({"create", "-o", out, "--sign", key("a.pem"), "--firmware-version",
                              "A-B-05", "--script-version", "S-1", "--image", t.path("img"),
                              "--file", "motd=" + t.path("motd")});
         },
         "a.pub"},
        {"create --sign, no other file",
         [](const Scratch& t, const std::string&, const std::string& out) {
             // With no --file the signature record is the only one, so create has to make a file
             // section just for it.
             return run_pack({"create", "-o", out, "--sign", key("b.pem"), "--firmware-version",
                              "A-B-05", "--script-version", "S-1", "--image", t.path("img")});
         },
         "b_openssh.pub"},
        {"create --sign with a protected key",
         [](const Scratch& t, const std::string&, const std::string& out) {
             return run_pack({"create", "-o", out, "--sign", key("protected.pem"),
                              "--passphrase-file", key("protected.passphrase"),
                              "--firmware-version", "A-B-05", "--image", t.path("img")});
         },
         "protected.pub"},
        {"sign --key",
         [](const Scratch&, const std::string& in, const std::string& out) {
             return run_pack({"sign", in, "-o", out, "--key", key("a.pem")});
         },
         "a.pub"},
        {"sign --key from a pipe",
         [](const Scratch&, const std::string& in, const std::string& out) {
             // "-" takes the package from standard input. The output still goes to a file, which
             // the checks below read.
             return run_pack_piped({"sign", "-", "-o", out, "--key", key("a.pem")},
                                   sandbox::read_file(in));
         },
         "a.pub"},
        {"sign --replace",
         [](const Scratch& t, const std::string& in, const std::string& out) {
             // Signs with a first and then replaces that by b's signature. The final check is with
             // b's key, so a record left over from a would be noticed. A failed first step is
             // returned, to let the assert below print its message.
             const std::string first = t.path("first.pkg");
             const ToolRun signed_a = run_pack({"sign", in, "-o", first, "--key", key("a.pem")});
             if (signed_a.status != 0) return signed_a;
             return run_pack({"sign", first, "-o", out, "--key", key("b.pem"), "--replace"});
         },
         "b_openssh.pub"},
        {"sign --sign-command",
         [openssl_a](const Scratch&, const std::string& in, const std::string& out) {
             return run_pack({"sign", in, "-o", out, "--public-key", key("a.pub"), "--sign-command",
                              openssl_a});
         },
         "a.pub"},
        {"sign --sign-command printing base64",
         [openssl_a](const Scratch&, const std::string& in, const std::string& out) {
             // The command ends in the function's name, so the path that sign appends arrives as
             // $1. The output is text here, which shows that a signature need not come as 64 raw
             // bytes.
             return run_pack({"sign", in, "-o", out, "--public-key", key("a.pub"), "--sign-command",
                              "f() { " + openssl_a + " \"$1\" | base64; }; f"});
         },
         "a.pub"},
        {"sign --sign-command over the signed data",
         [](const Scratch&, const std::string& in, const std::string& out) {
             // The statement from the signed bytes, as a signer that hashes
             // the message itself builds it.
             const std::string build =
                 "f() { { printf 'SSHSIG\\000\\000\\000\\017sorvane-package\\000\\000\\000\\000"
                 "\\000\\000\\000\\006sha256\\000\\000\\000\\040'; openssl dgst -sha256 -binary "
                 "\"$SORVANE_SIGNED_DATA\"; } > \"$1.mine\"; openssl pkeyutl -sign -rawin "
                 "-inkey " +
                 key("a.pem") + " -in \"$1.mine\"; rm -f \"$1.mine\"; }; f";
             // The printf above writes lengths in octal: 017 is 15 for "sorvane-package", 006 is 6
             // for "sha256" and 040 is 32 for the digest that openssl dgst adds. The four zero
             // bytes after the namespace are an empty field. If any length were wrong, the
             // signature would be over another statement and sign would turn it down.
             return run_pack(
                 {"sign", in, "-o", out, "--public-key", key("a.pub"), "--sign-command", build});
         },
         "a.pub"},
        {"two steps",
         [](const Scratch& t, const std::string& in, const std::string& out) {
             // The first step needs only the public key and writes the statement; openssl signs it
             // apart from the tool; the second step joins the signature to the same package. The
             // steps name b's key in two file formats, so both must lead to the same key id.
             const std::string statement = t.path("statement");
             const ToolRun first = run_pack(
                 {"sign", in, "--public-key", key("b_openssh.pub"), "--statement-out", statement});
             if (first.status != 0) return first;
             Launch openssl;
             openssl.words = {"openssl",    "pkeyutl", "-sign",   "-rawin", "-inkey",
                              key("b.pem"), "-in",     statement, "-out",   t.path("sig")};
             // A failing openssl is run once more, so that its own status and message are what the
             // caller's assert prints.
             if (run(openssl).status != 0) return run(openssl);
             return run_pack({"sign", in, "-o", out, "--public-key", key("b.pub"), "--signature",
                              t.path("sig")});
         },
         "b.pub"},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Begins each way from a fresh sandbox, so a package or file from the way before cannot
        // make this one pass.
        sandbox::reset();
        sandbox::set_installed_version(INSTALLED);
        sandbox::write_file(path("img"), "IMG!");
        const std::string plain = write("plain.pkg", unsigned_package());
        const std::string out = path("signed.pkg");
        const Scratch scratch{[this](const std::string& name) { return path(name); }};
        // Fatal if it fails, because everything after reads the signed package.
        const ToolRun signed_run = way.sign(scratch, plain, out);
        ASSERT_EQ(signed_run.status, 0) << signed_run.err;
        const std::string bytes = sandbox::read_file(out);
        const ToolRun one = run_pack({"verify", out, "--key", key(way.verify_key)});
        EXPECT_EQ(one.status, 0) << one.err;
        // A key that did not sign must be refused as unknown. Without this, a verify that accepted
        // anything would pass the check above.
        const ToolRun other = run_pack({"verify", out, "--key", key("unknown.pub")});
        EXPECT_EQ(other.status, 1);
        EXPECT_NE(other.err.find("Signature key unknown"), std::string::npos) << other.err;

        // The last file-set section's length field counts the record.
        const ToolRun listed = run_pack({"list", "-q", out});
        EXPECT_EQ(listed.status, 0) << listed.err;
        // Quiet mode prints warnings only, so empty output also says that the record's position
        // and the section's length raised none.
        EXPECT_EQ(listed.out, "");

        // A default device: the unsigned package's files plus sorvane.sig.
        sandbox::reset();
        // The reset comes between the packing and the device run, and the version is then set
        // again, so that both device runs start from the same state.
        sandbox::set_installed_version(INSTALLED);
        const ToolRun signed_device = run_package_file(bytes);
        const Files signed_files = ramdisk();
        ASSERT_EQ(signed_device.status, 0) << signed_device.out;
        sandbox::reset();
        sandbox::set_installed_version(INSTALLED);
        // The same bytes without the record. The section's length field still counts the missing
        // part, which a default device accepts, as the "stripped" verdict case also expects.
        const ToolRun plain_device =
            run_package_file(bytes.substr(0, bytes.size() - SIGNATURE_RECORD_SIZE));
        Files expected = ramdisk();
        // What lands in the file is the content of the record, its last 80 bytes, without the name
        // record and the content header.
        expected[SIGNATURE_NAME] = bytes.substr(bytes.size() - SIGNATURE_CONTENT_SIZE);
        // The printed output must be the same too: a device without keys says nothing about a
        // signature.
        EXPECT_EQ(signed_device.out, plain_device.out);
        EXPECT_EQ(signed_files, expected);
    }
}

// sign and create --sign write the same package, and sign writes the same
// whatever the way the package and the signature come.
TEST_F(Signing, TheWaysAgreeByteForByte) {
    // Whole files can be compared because Ed25519 signatures are deterministic: the same key and
    // statement always give the same 64 bytes.
    const std::string plain = write("plain.pkg", unsigned_package());
    // Put together by the helpers above and not by sign, so an error in how sign lays out the
    // record would show as a difference.
    const std::string expected = signed_package();
    ASSERT_EQ(run_pack({"sign", plain, "-o", path("k.pkg"), "--key", key("a.pem")}).status, 0);
    EXPECT_EQ(sandbox::read_file(path("k.pkg")), expected);
    // Three kinds of input that cannot be rewound like a regular file. Sign must give the same
    // bytes for them as for a path on disk.
    for (const PipedPath kind : {PipedPath::substitution, PipedPath::dev_stdin, PipedPath::fifo}) {
        const ToolRun piped = run_pack_through(
            kind, {"sign", PACKAGE_WORD, "-o", path("p.pkg"), "--key", key("a.pem")}, plain,
            path("fifo"));
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(sandbox::read_file(path("p.pkg")), expected);
    }
    // Two steps with the signed data: it is the package up to the signature.
    ASSERT_EQ(run_pack({"sign", plain, "--public-key", key("a.pub"), "--statement-out", path("st"),
                        "--signed-data-out", path("data")})
                  .status,
              0);
    // The signed data ends where the signature starts, so it includes the record's name, sizes and
    // key id. That is why the public key is needed already in this step.
    EXPECT_EQ(sandbox::read_file(path("data")), expected.substr(0, expected.size() - 64));
    Sha256 hash;
    hash.add(expected.data(), expected.size() - 64);
    // Worked out again here from the expected package, so the statement file is held against the
    // signed bytes and not against the tool's own digest.
    const Statement statement = statement_of(hash.finish());
    EXPECT_EQ(sandbox::read_file(path("st")),
              std::string(reinterpret_cast<const char*>(statement.data()), statement.size()));
}

// OpenSSH's own signer: ssh-keygen -Y sign over the signed bytes gives the
// armored signature that sign takes, in either path; another namespace or
// hash is refused.
TEST_F(Signing, OpenSshSignatures) {
    // Only ssh-keygen itself can show that the two agree, so the test is skipped where it is not
    // installed.
    if (run_words({"/bin/sh", "-c", "command -v ssh-keygen"}).status != 0) {
        GTEST_SKIP() << "ssh-keygen not found (Debian: openssh-client)";
    }
    const std::string plain = write("plain.pkg", unsigned_package());
    const std::string ssh_key = path("ssh");
    // A new key for each run, with an empty passphrase so that ssh-keygen asks for nothing.
    ASSERT_EQ(run_words({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ssh_key}).status, 0);
    const std::string signer = "ssh-keygen -Y sign -q -f " + ssh_key;
    struct Row {
        const char* name;
        std::string options;
        const char* refusal;  // nullptr: signed
    } rows[] = {
        {"namespace and sha256", "-n sorvane-package -O hashalg=sha256", nullptr},
        {"another namespace", "-n other -O hashalg=sha256", "namespace \"other\""},
        {"sha512", "-n sorvane-package -O hashalg=sha512", "hash \"sha512\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The data comes from the file the tool names in SORVANE_SIGNED_DATA. The closing # turns
        // the statement's path, which sign appends, into a shell comment, as ssh-keygen would
        // otherwise take it for a file to sign.
        const std::string command = signer + " " + row.options + " < \"$SORVANE_SIGNED_DATA\" #";
        const ToolRun through = run_pack({"sign", plain, "-o", path("c.pkg"), "--public-key",
                                          ssh_key + ".pub", "--sign-command", command});
        // The first of the two steps must come before the ssh-keygen run below, since that signs
        // the data file written here. The statement goes unused: OpenSSH builds its own.
        ASSERT_EQ(run_pack({"sign", plain, "--public-key", ssh_key + ".pub", "--statement-out",
                            path("st"), "--signed-data-out", path("data")})
                      .status,
                  0);
        ASSERT_EQ(run_words({"/bin/sh", "-c",
                             signer + " " + row.options + " < " + path("data") + " > " +
                                 path("data.sig")})
                      .status,
                  0);
        const ToolRun stepped = run_pack({"sign", plain, "-o", path("t.pkg"), "--public-key",
                                          ssh_key + ".pub", "--signature", path("data.sig")});
        if (row.refusal == nullptr) {
            EXPECT_EQ(through.status, 0) << through.err;
            EXPECT_EQ(stepped.status, 0) << stepped.err;
            EXPECT_EQ(run_pack({"verify", path("c.pkg"), "--key", ssh_key + ".pub"}).status, 0);
            // The two paths must agree to the byte, which holds because the key is Ed25519 and
            // both sign the same data.
            EXPECT_EQ(sandbox::read_file(path("c.pkg")), sandbox::read_file(path("t.pkg")));
        } else {
            // Namespace and hash are part of what OpenSSH signs, so such a signature could never
            // fit the package's statement. The message has to name the value found, not just
            // report a failed check.
            EXPECT_EQ(through.status, 1);
            EXPECT_NE(through.err.find(row.refusal), std::string::npos) << through.err;
            EXPECT_EQ(stepped.status, 1);
            EXPECT_NE(stepped.err.find(row.refusal), std::string::npos) << stepped.err;
        }
    }
}

// extract leaves the record out of the manifest, with a note, and create
// --sign makes the very package again from it.
TEST_F(Signing, ExtractAndCreateAgain) {
    const std::string pkg = write("s.pkg", signed_package());
    const ToolRun extracted = run_pack({"extract", pkg, "-C", path("out")});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    const std::string manifest_text = sandbox::read_file(path("out/manifest.toml"));
    // A manifest entry for the record would make create add it as an ordinary file, and it does
    // not accept that name. The key id is kept as a note instead.
    EXPECT_EQ(manifest_text.find("name = \"sorvane.sig\""), std::string::npos) << manifest_text;
    EXPECT_NE(manifest_text.find("the signature record (key id "), std::string::npos)
        << manifest_text;
    const ToolRun made = run_pack(
        {"create", "-o", path("again.pkg"), "--sign", key("a.pem"), path("out/manifest.toml")});
    ASSERT_EQ(made.status, 0) << made.err;
    // Equality to the byte covers the order of records and the section lengths as well as the
    // signature, which is made anew here.
    EXPECT_EQ(sandbox::read_file(path("again.pkg")), signed_package());
}

// ------------------------------------------------------------ refusals

TEST_F(Signing, SignRefuses) {
    const std::string flash_only = package_with("").substr(0, package_with("").size() - 10);
    // Refused for its kind: the list has no file section to hold a record.
    const std::string list = bare_image_list({component(TAG_KERNEL, "kernel")}).value();
    // Spoils the package magic, so a default device would not take the package even unsigned, and
    // signing it would be pointless.
    std::string refused = unsigned_package();
    refused[0] = 'X';
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<std::string> options;
        const char* says;
    } rows[] = {
        {"a bare image list", list, {}, "a bare image list cannot carry"},
        {"a package a default device refuses", refused, {}, "a default device refuses"},
        {"a package signed already", signed_package(), {}, "signed already"},
        {"a stray byte at the end", unsigned_package() + "x", {}, "stray byte"},
        {"a file named ./sorvane.sig",
         package_with(MOTD + name_record("./sorvane.sig") + content_record(std::string(80, 'x'))),
         {"--replace"},
         "stands for the signature record's file"},
        {"a signature record not last",
         signed_package() + MOTD,
         {"--replace"},
         "stands for the signature record's file"},
        {"a bad passphrase",
         unsigned_package(),
         {"--passphrase-file", key("a.pub")},
         "wrong passphrase"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Just the passphrase row needs a protected key; its --passphrase-file is a.pub, whose
        // text is not the passphrase. The row is picked by its name, so renaming it means changing
        // this comparison too.
        std::vector<std::string> args = {
            "sign",  write("in.pkg", row.bytes),
            "-o",    path("out.pkg"),
            "--key", key(std::string(row.name) == "a bad passphrase" ? "protected.pem" : "a.pem")};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const ToolRun run = run_pack(args);
        EXPECT_EQ(run.status, 1);
        // One line on standard error: the refusal comes without a second message from a later
        // step.
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
        // The output must not exist at all, not even empty or in part.
        EXPECT_FALSE(sandbox::read_file_if_there(path("out.pkg")).has_value());
    }
}

// A sign command can fail by its status, by its output, by signing with the wrong key or by being
// killed. In each case sign must tell which it was and write no package.
TEST_F(Signing, SignersThatFail) {
    const std::string plain = write("plain.pkg", unsigned_package());
    // A real signature of the right form by b, while the record is to name a. Only checking it
    // against --public-key before writing can reveal that.
    const std::string b_signs = "openssl pkeyutl -sign -rawin -inkey " + key("b.pem") + " -in";
    struct Row {
        const char* name;
        std::string command;
        const char* says;
    } rows[] = {
        {"fails", "exit 3", "failed with exit status 3"},
        {"prints something else", "echo not a signature", "not a signature"},
        {"signs with another key", b_signs, "does not verify"},
        {"is killed", "kill -9 $$", "signal 9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolRun run = run_pack({"sign", plain, "-o", path("out.pkg"), "--public-key",
                                      key("a.pub"), "--sign-command", row.command});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
        EXPECT_FALSE(sandbox::read_file_if_there(path("out.pkg")).has_value());
    }
    // A signature file by another key, in the second step.
    sandbox::write_file(path("sig"), std::string(64, 's'));
    const ToolRun wrong = run_pack({"sign", plain, "-o", path("out.pkg"), "--public-key",
                                    key("a.pub"), "--signature", path("sig")});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("does not verify"), std::string::npos) << wrong.err;
    EXPECT_FALSE(sandbox::read_file_if_there(path("out.pkg")).has_value());
}

// A signature by a whose R is the identity point: OpenSSL takes it, the
// device does not, and neither does sign, in either way it is handed one;
// nothing is written.
TEST_F(Signing, SignRefusesAnIdentityRSignature) {
    const std::string plain = write("plain.pkg", unsigned_package());
    ASSERT_EQ(run_pack({"sign", plain, "--public-key", key("a.pub"), "--statement-out", path("st")})
                  .status,
              0);
    // Signs the statement the tool itself wrote, so apart from its R this signature fits the
    // package.
    const std::string statement = sandbox::read_file(path("st"));
    const auto signature = test_signer::identity_r_signature(
        test_signer::load("a.pem"), reinterpret_cast<const uint8_t*>(statement.data()),
        statement.size());
    const std::string sig = write("sig", std::string(signature.begin(), signature.end()));
    // The control: OpenSSL has to accept the signature. If it did not, the refusals below could
    // come from a plainly wrong signature and would say nothing about R.
    const ToolRun openssl = run_words({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                       key("a.pub"), "-rawin", "-in", path("st"), "-sigfile", sig});
    EXPECT_EQ(openssl.status, 0) << "OpenSSL no longer takes it: " << openssl.out << openssl.err;
    // The # keeps the appended statement path away from cat, whose output would otherwise be the
    // signature with the statement behind it.
    const std::vector<std::vector<std::string>> ways = {
        {"--signature", sig},
        {"--sign-command", "cat " + sig + " #"},
    };
    for (const std::vector<std::string>& way : ways) {
        SCOPED_TRACE(way.at(0));
        std::vector<std::string> args = {"sign",          plain,          "-o",
                                         path("out.pkg"), "--public-key", key("a.pub")};
        args.insert(args.end(), way.begin(), way.end());
        const ToolRun run = run_pack(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find("does not verify"), std::string::npos) << run.err;
        EXPECT_FALSE(sandbox::read_file_if_there(path("out.pkg")).has_value());
    }
}

// ------------------------------------------------------------ key files

// tests/keys/key_files.txt, the table the configure's test reads too: a
// file, and "accepted" or the reason for refusing it, {file} standing for
// the file's name.
struct KeyFileRow {
    // Already joined with the key directory, as the tool is given it and repeats it in its
    // messages.
    std::string file;
    std::string reason;  // empty: accepted
};

std::vector<KeyFileRow> key_file_table() {
    std::ifstream in(key("key_files.txt"));
    std::vector<KeyFileRow> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        // A row needs its tab: without one, both fields would be the whole line.
        KeyFileRow row{key(line.substr(0, tab)), line.substr(tab + 1)};
        if (row.reason == "accepted") row.reason.clear();
        // Looks from the start again after each replacement, so the loop ends only as long as no
        // file name contains "{file}" itself. The 6 is the length of that mark.
        for (size_t at; (at = row.reason.find("{file}")) != std::string::npos;) {
            row.reason.replace(at, 6, row.file);
        }
        rows.push_back(row);
    }
    // Without this a missing or empty table would leave the tests with no rows to check, and they
    // would pass.
    EXPECT_GE(rows.size(), 20u) << "no table of key files at " << key("key_files.txt");
    return rows;
}

// Wherever sorvane-pack reads a public key (key-id, verify --key, list
// --key, sign --public-key) it takes the files the configure takes and
// refuses the others at once, with the configure's reason, and writes
// nothing; a private key asks for no passphrase.
TEST_F(Signing, KeyFilesAsTheConfigureReadsThem) {
    const std::string pkg = write("s.pkg", signed_package());
    const std::string plain = write("plain.pkg", unsigned_package());
    // As long as a raw signature, so nothing but the key file gives sign a reason to stop.
    const std::string sig = write("sig", std::string(SIGNATURE_SIZE, 's'));
    for (const KeyFileRow& row : key_file_table()) {
        SCOPED_TRACE(row.file);
        const ToolRun id = run_pack({"key-id", row.file});
        if (row.reason.empty()) {
            EXPECT_EQ(id.status, 0) << id.err;
            // The expected line is worked out from the same file: the id in hex, two spaces, and
            // the name as it was given.
            EXPECT_EQ(id.out, hex_of(key_id_of(read_public_key(row.file).value())) + "  " +
                                  row.file + "\n");
            EXPECT_EQ(id.err, "");
            continue;
        }
        const std::string said = "sorvane-pack: " + row.file + ": " + row.reason + "\n";
        // In the verify row a usable key comes first, one that would accept this package. The bad
        // second key must still stop the run, so a mistyped key is never passed over in silence.
        const std::vector<std::vector<std::string>> uses = {
            {"key-id", row.file},
            {"verify", pkg, "--key", key("a.pub"), "--key", row.file},
            {"list", "-q", "--key", row.file, pkg},
            {"sign", plain, "-o", path("out.pkg"), "--public-key", row.file, "--signature", sig},
        };
        for (const std::vector<std::string>& use : uses) {
            SCOPED_TRACE(use.at(0));
            const ToolRun run = run_pack(use);
            EXPECT_EQ(run.status, 1);
            // The whole of standard error is compared, which rules out a second message or a
            // prompt.
            EXPECT_EQ(run.err, said);
            EXPECT_EQ(run.out, "");
        }
        EXPECT_FALSE(sandbox::read_file_if_there(path("out.pkg")).has_value());
    }
}

// A protected private key where a public key belongs, with a terminal to
// ask on (script(1) gives the run one): no passphrase prompt, the refusal
// at once.
TEST_F(Signing, NoPassphraseAskedForAPublicKey) {
    if (run_words({"/bin/sh", "-c", "command -v script"}).status != 0) {
        GTEST_SKIP() << "script not found (Debian: util-linux)";
    }
    const std::string pkg = write("s.pkg", signed_package());
    const std::string protected_key = key("protected.pem");
    // The package also serves as the --signature file. That does not matter, because the refusal
    // of the key is expected before it.
    const std::vector<std::vector<std::string>> uses = {
        {"verify", pkg, "--key", protected_key},
        {"list", "-q", "--key", protected_key, pkg},
        {"sign", pkg, "-o", path("out.pkg"), "--public-key", protected_key, "--signature", pkg},
    };
    for (const std::vector<std::string>& use : uses) {
        SCOPED_TRACE(use.at(0));
        std::string command;
        // Quoted because script takes the command as one string for a shell. This works as long as
        // no word contains a single quote.
        for (const std::string& word : pack_command(use)) command += "'" + word + "' ";
        // Standard input at its end: a prompt would read an empty passphrase.
        const ToolRun run = run_words({"script", "-qec", command, "/dev/null"});
        EXPECT_EQ(run.status, 1);
        // Without the first letter the text matches "Pass" and "pass" alike; the two checks cover
        // the spelling in one word and in two.
        EXPECT_EQ(run.out.find("ass phrase"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("assphrase"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("a private key where a public key belongs"), std::string::npos)
            << run.out;
    }
}

// key-id: one line per key, the id list shows for the key's signatures;
// a refused file among them is said and the others still printed.
TEST_F(Signing, KeyIdPrintsWhatListShows) {
    const std::string listed = run_pack({"list", write("s.pkg", signed_package("b.pem"))}).out;
    const ToolRun ids =
        run_pack({"key-id", key("a.pub"), key("files/zero.pub"), key("b_openssh.pub")});
    // The status tells of the one refused file, although the lines for the other two are printed.
    EXPECT_EQ(ids.status, 1);
    const std::vector<std::string> lines = lines_of(ids.out);
    // Fatal, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 2u) << ids.out;
    EXPECT_EQ(lines[0], hex_of(key_id_of(public_key("a.pub"))) + "  " + key("a.pub"));
    // An id is 8 bytes, so 16 hex digits; the file name follows after two spaces.
    EXPECT_EQ(lines[1].substr(16), "  " + key("b_openssh.pub"));
    EXPECT_NE(listed.find("signature key id " + lines[1].substr(0, 16)), std::string::npos)
        << listed;
    EXPECT_NE(ids.err.find(key("files/zero.pub") + ": an Ed25519 public key of small order"),
              std::string::npos)
        << ids.err;
    // No key at all is a usage error, status 2, as against 1 for a key that was refused.
    EXPECT_EQ(run_pack({"key-id"}).status, 2);
}

// Whether process PID runs (a zombie does not).
bool alive(pid_t pid) {
    // The file is gone once the process has been reaped, and that counts as not running.
    const std::optional<std::string> stat =
        sandbox::read_file_if_there("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The name in brackets may itself contain spaces or brackets, so the last ')' is the one that
    // ends it, and the state letter stands two places further. In "123 (sleep) S 1" the bracket is
    // at 10 and the S at 12.
    const size_t end = stat->rfind(')');
    return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] != 'Z';
}

// A signal while the sign command runs ends its whole process group (here
// a sleep two shells down, which the command's own end would not take)
// and then sign itself, by that signal; its one temporary file, the
// statement, is under TMPDIR while the command runs and gone after it: the
// signed bytes come through a pipe, with no copy of the package on disk.
TEST_F(Signing, SignalEndsTheSignCommand) {
    const std::string plain = write("plain.pkg", unsigned_package());
    const std::string tmp = path("tmp");
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        // Both are cleared for each signal: an old pid file would end the wait below too early,
        // and a leftover in the folder would upset the count of temporary files.
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        const std::string pid_file = path("signer.pid");
        fs::remove(pid_file);
        Launch launch;
        // Here $0 is the pid file. It is written under another name and then moved, so it is
        // complete as soon as it can be seen. The exec keeps the process number that was written,
        // making it the sleep's own. The ":" at the end takes the statement path that sign
        // appends, and keeps the outer shell waiting.
        launch.words = pack_command(
            {"sign", plain, "-o", path("out.pkg"), "--public-key", key("a.pub"), "--sign-command",
             "sh -c 'echo $$ >\"$0.new\" && mv \"$0.new\" \"$0\" && exec sleep 1000' " + pid_file +
                 "; :"});
        launch.env = {{"TMPDIR", tmp}};
        Child child(launch);
        // Waits up to about 60 seconds in steps of 1 ms, and gives up sooner if sign has already
        // ended.
        for (int waited = 0; !fs::exists(pid_file) && child.running() && waited < 60000; ++waited) {
            usleep(1000);
        }
        ASSERT_TRUE(fs::exists(pid_file));
        const pid_t sleeper = std::stoi(sandbox::read_file(pid_file));
        std::vector<std::string> temporary;
        // Looked at while the command is still asleep, the one time when the temporary file is
        // sure to exist. Its size tells the statement from a copy of the package.
        for (const auto& entry : fs::directory_iterator(tmp)) {
            temporary.push_back(entry.path().filename().string());
            EXPECT_EQ(fs::file_size(entry.path()), SIGNATURE_STATEMENT_SIZE);
        }
        ASSERT_EQ(temporary.size(), 1u);
        EXPECT_EQ(temporary[0].rfind("sorvane-statement.", 0), 0u) << temporary[0];
        ASSERT_TRUE(child.signal(signal_number));
        const ToolRun ended = child.wait();
        EXPECT_TRUE(ended.signalled) << ended.status << ": " << ended.err;
        // The shell's way of writing it: SIGTERM is 15, so the status is 143. Together with
        // `signalled` it shows that sign died by the signal and did not just exit with that
        // number.
        EXPECT_EQ(ended.status, 128 + signal_number);
        // The sleep may outlast sign by a moment, as nothing here can wait for a process that is
        // not its own child. Hence the polling.
        for (int waited = 0; alive(sleeper) && waited < 60000; ++waited) usleep(1000);
        EXPECT_FALSE(alive(sleeper));
        // If the check above failed, this keeps the sleep from running on after the test.
        if (alive(sleeper)) kill(sleeper, SIGKILL);
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_FALSE(fs::exists(path("out.pkg")));
    }
}

// sign and create end with one summary line on standard error; a public
// key where the private key belongs is said to be one.
TEST_F(Signing, SummaryLinesAndPublicKeysToSignWith) {
    const std::string plain = write("plain.pkg", unsigned_package());
    const std::string id = hex_of(key_id_of(public_key("a.pub")));
    // Computed from the test's own signed package, so the summary must give the size of the
    // finished file and not of the input.
    const std::string size = std::to_string(signed_package().size());
    const std::string not_private = " is a public key; ";
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of it; after "@": a part of it
    } rows[] = {
        {{"sign", plain, "-o", path("out.pkg"), "--key", key("a.pem")},
         0,
         "sorvane-pack: " + path("out.pkg") + ": " + size + " bytes, signed by key id " + id +
             "\n"},
        {{"sign", plain, "--public-key", key("a.pub"), "--statement-out", path("st"),
          "--signed-data-out", path("data")},
         0,
         "sorvane-pack: " + path("st") + ": the statement to sign for key id " + id +
             "; the signed bytes in " + path("data") + "\n"},
        {{"sign", plain, "-o", path("out.pkg"), "--key", key("a.pub")},
         1,
         "@" + key("a.pub") + not_private + "--key takes the private key that signs"},
        {{"sign", plain, "-o", path("out.pkg"), "--key", key("b_openssh.pub")},
         1,
         "@" + key("b_openssh.pub") + not_private + "--key takes the private key that signs"},
        {{"create", "-o", path("out.pkg"), "--sign", key("a.pub"), "--firmware-version", "A-B-05",
          "--image", plain},
         1,
         "@" + key("a.pub") + not_private + "--sign takes the private key that signs"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.err);
        // The first row writes this file. Left in place, it would make the refused rows look as if
        // they had written a package.
        fs::remove(path("out.pkg"));
        const ToolRun run = run_pack(row.args);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        // Messages marked with "@" go on with advice that is not compared, so a part is enough for
        // them. The summaries of successful runs must match in full.
        if (row.err[0] == '@') {
            EXPECT_NE(run.err.find(row.err.substr(1)), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(path("out.pkg")));
        } else {
            EXPECT_EQ(run.err, row.err);
        }
    }
}

// A package from a pipe is read twice, so it is kept meanwhile in an
// unnamed file under TMPDIR: a TMPDIR that is not there is said so.
TEST_F(Signing, PipedPackageSpoolsUnderTmpdir) {
    const std::string plain = write("plain.pkg", unsigned_package());
    const std::string missing = path("no-such-folder");
    Launch launch;
    // The words after the script become $0 to $4: the tool, the package, the TMPDIR, the output
    // and the key. TMPDIR is set for the tool alone, and the pipeline's status is the tool's, as
    // it stands last.
    launch.words = {"/bin/sh",
                    "-c",
                    "cat \"$1\" | TMPDIR=\"$2\" \"$0\" sign - -o \"$3\" --key \"$4\"",
                    pack_command({}).front(),
                    plain,
                    missing,
                    path("out.pkg"),
                    key("a.pem")};
    const ToolRun failed = run(launch);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "sorvane-pack: cannot make a temporary file for standard input in " +
                              missing + ": No such file or directory\n");
    EXPECT_FALSE(fs::exists(path("out.pkg")));
    // The same launch is run again with the folder now there, so the missing folder is shown to
    // have been the one obstacle.
    fs::create_directories(missing);
    const ToolRun signed_now = run(launch);
    EXPECT_EQ(signed_now.status, 0) << signed_now.err;
    EXPECT_EQ(sandbox::read_file(path("out.pkg")), signed_package());
    // The spool file has no name, so nothing shows in the folder and nothing needs to be removed,
    // whatever way the run ends.
    EXPECT_TRUE(fs::is_empty(missing));
}

// A full disk under each output names the file, and leaves nothing of it.
TEST_F(Signing, FullDiskNamesTheFile) {
    // 300000 bytes against a limit of 65536: the write fails partway, after some of the output has
    // already reached the disk.
    FileSection big;
    big.files = {{"big", Payload::of(pattern_bytes(300000))}};
    const std::string pkg =
        write("big.pkg", sectioned_package({small_flash("A-B-05"), big}).value());
    sandbox::write_file(path("big.img"), pattern_bytes(300000));
    // Set after the inputs are written. They are not on this disk, which must be found empty after
    // each row.
    sandbox::limit_ramdisk(64 * 1024);
    const std::string disk = std::string(sandbox::kRamdisk) + "/";
    const std::string full = ": No space left on device";
    struct Row {
        std::vector<std::string> args;
        std::string out;  // the file that does not fit
        std::string err;
    } rows[] = {
        {{"create", "-o", disk + "c.pkg", "--firmware-version", "A-B-05", "--image",
          path("big.img")},
         disk + "c.pkg",
         "cannot write " + disk + "c.pkg" + full + "; no package written"},
        {{"sign", pkg, "-o", disk + "s.pkg", "--key", key("a.pem")},
         disk + "s.pkg",
         "cannot write " + disk + "s.pkg" + full + "; no package written"},
        {{"sign", pkg, "--public-key", key("a.pub"), "--statement-out", path("st"),
          "--signed-data-out", disk + "data"},
         disk + "data",
         "cannot write " + disk + "data" + full + "; nothing written"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        const ToolRun run = run_pack(row.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "sorvane-pack: " + row.err + "\n");
        EXPECT_FALSE(fs::exists(row.out));
        // Stricter than the check of the named file: a temporary file beside it would count too.
        // It also means that the next row has the full 64 KiB again.
        EXPECT_TRUE(fs::is_empty(sandbox::kRamdisk));
    }
}

// A protected key with no passphrase file and no terminal to ask on.
TEST_F(Signing, ProtectedKeyWithoutATerminal) {
    Launch launch;
    // setsid starts the command in a new session, which has no controlling terminal, so there is
    // nowhere to ask for the passphrase even if the tests were started from one. With --wait it
    // returns the command's status.
    launch.words = {"setsid", "--wait"};
    for (const std::string& word :
         pack_command({"sign", write("plain.pkg", unsigned_package()), "-o", path("out.pkg"),
                       "--key", key("protected.pem")})) {
        launch.words.push_back(word);
    }
    const ToolRun ended = run(launch);
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("no terminal to ask on; give --passphrase-file"), std::string::npos)
        << ended.err;
    EXPECT_FALSE(sandbox::read_file_if_there(path("out.pkg")).has_value());
}

// The name of the signature record is reserved in create, with or without --sign, and whether the
// file comes from the command line or a manifest. An option that makes no sense without --sign is
// a usage error, status 2, where the other refusals give 1.
TEST_F(Signing, CreateRefuses) {
    sandbox::write_file(path("img"), "IMG!");
    sandbox::write_file(path("f"), "x");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* says;
        int status;
    } rows[] = {
        {"a file named ./sorvane.sig",
         {"--firmware-version", "A-B-05", "--image", "@img", "--file", "./sorvane.sig=@f"},
         "stands for the signature record's file",
         1},
        {"a file named sorvane.sig, signed",
         {"--sign", key("a.pem"), "--firmware-version", "A-B-05", "--image", "@img", "--file",
          "sorvane.sig=@f"},
         "stands for the signature record's file",
         1},
        {"a signed bare image list",
         {"--sign", key("a.pem"), "--bare-list", "--kernel", "@img"},
         "cannot carry a signature record",
         1},
        {"a passphrase file without --sign",
         {"--passphrase-file", "@f", "--firmware-version", "A-B-05", "--image", "@img"},
         "--passphrase-file goes with --sign",
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"create", "-o", path("out.pkg")};
        // Turns "@NAME" into the scratch file's path, also behind the "=" of a --file word.
        for (const std::string& arg : row.args) args.push_back(expand(arg));
        const ToolRun run = run_pack(args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
        EXPECT_FALSE(sandbox::read_file_if_there(path("out.pkg")).has_value());
    }
    // In a manifest too.
    const ToolRun manifest_run =
        run_pack({"create", "-o", path("out.pkg"),
                  manifest("firmware_version = \"A-B-05\"\n[flash]\nimage = \"img\"\n"
                           "[[files]]\nname = \"./sorvane.sig\"\npath = \"f\"\n")});
    EXPECT_EQ(manifest_run.status, 1);
    EXPECT_NE(manifest_run.err.find("stands for the signature record's file"), std::string::npos)
        << manifest_run.err;
}

// Every file sign and create read or write, as an output that is also an
// input or another output, by any name: refused before anything is read
// or written, every file left as it was. The keys are copies in the
// scratch folder; "@NAME" is the scratch file NAME, and @new is made by no
// one before.
TEST_F(Signing, OutputsThatAreInputs) {
    // The contents are kept here so that they can be written anew before each row and compared
    // after it. The keys are copied because a failure of this check could overwrite them.
    const std::map<std::string, std::string> files = {
        {"a.pem", sandbox::read_file(key("a.pem"))},
        {"a.pub", sandbox::read_file(key("a.pub"))},
        {"protected.pem", sandbox::read_file(key("protected.pem"))},
        {"pass", sandbox::read_file(key("protected.passphrase"))},
        {"in.pkg", unsigned_package()},
        {"sig", std::string(64, 's')},
        {"img", "IMG!"},
    };
    // The same ending for every row: the clash is found before any output is opened.
    const std::string end = " (the same file); nothing written\n";
    struct Row {
        std::vector<std::string> args;
        std::string says;  // after "sorvane-pack: ", before `end`
    } rows[] = {
        {{"sign", "@in.pkg", "-o", "@a.pem", "--key", "@a.pem"},
         "output @a.pem is the key @a.pem of --key"},
        {{"create", "-o", "@a.pem", "--sign", "@a.pem", "--firmware-version", "A-B-05", "--image",
          "@img"},
         "output @a.pem is the key @a.pem of --sign"},
        {{"create", "-o", "@pass", "--sign", "@protected.pem", "--passphrase-file", "@pass",
          "--firmware-version", "A-B-05", "--image", "@img"},
         "output @pass is the passphrase file @pass of --passphrase-file"},
        {{"sign", "@in.pkg", "-o", "@pass", "--key", "@protected.pem", "--passphrase-file",
          "@pass"},
         "output @pass is the passphrase file @pass of --passphrase-file"},
        {{"sign", "@in.pkg", "-o", "@a.pub", "--public-key", "@a.pub", "--signature", "@sig"},
         "output @a.pub is the public key @a.pub of --public-key"},
        {{"sign", "@in.pkg", "-o", "@sig", "--public-key", "@a.pub", "--signature", "@sig"},
         "output @sig is the signature @sig of --signature"},
        {{"sign", "@in.pkg", "-o", "@in.pkg", "--key", "@a.pem"},
         "output @in.pkg is the package @in.pkg"},
        {{"sign", "@in.pkg", "-o", "@hard", "--key", "@a.pem"},
         "output @hard is the package @in.pkg"},
        {{"sign", "@in.pkg", "-o", "@soft", "--key", "@a.pem"},
         "output @soft is the key @a.pem of --key"},
        {{"sign", "@in.pkg", "--public-key", "@a.pub", "--statement-out", "@in.pkg"},
         "output @in.pkg of --statement-out is the package @in.pkg"},
        {{"sign", "@in.pkg", "--public-key", "@a.pub", "--statement-out", "@new",
          "--signed-data-out", "@new"},
         "output @new of --signed-data-out is output @new of --statement-out"},
        {{"sign", "@in.pkg", "--public-key", "@a.pub", "--statement-out", "@dangling",
          "--signed-data-out", "@new"},
         "output @new of --signed-data-out is output @dangling of --statement-out"},
        {{"sign", "@in.pkg", "--public-key", "@a.pub", "--statement-out", "-", "--signed-data-out",
          "-"},
         "standard output of --signed-data-out is standard output of --statement-out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.says);
        // Removes the links and not what they point to. Without this, creating them again for the
        // next row would fail, as the names would be taken.
        for (const char* made : {"hard", "soft", "dangling", "new"}) fs::remove(path(made));
        for (const auto& [name, bytes] : files) write(name, bytes);
        // Made after the files are written, so the links belong to this row's files. Names alone
        // cannot show these clashes: "hard" is in.pkg under a second name, and "soft" leads to
        // a.pem.
        fs::create_hard_link(path("in.pkg"), path("hard"));
        fs::create_symlink(path("a.pem"), path("soft"));
        // Points to a file that does not exist yet, so the two outputs of that row have no common
        // file to compare; the link has to be followed to its target to see the clash.
        fs::create_symlink(path("new"), path("dangling"));
        std::vector<std::string> args;
        for (const std::string& arg : row.args) args.push_back(expand(arg));
        std::string says = row.says;
        // Swaps each "@NAME" for its path, a name running up to the next space. In "output @a.pem
        // is" the mark is at 7 and the space at 13, giving the 5 letters of "a.pem". At the end of
        // the text find returns npos, and substr and replace then stop at the end. The search goes
        // on from the inserted path, so that path must not contain an "@".
        for (size_t at = says.find('@'); at != std::string::npos; at = says.find('@', at)) {
            const size_t name_end = says.find(' ', at);
            const std::string name = says.substr(at + 1, name_end - at - 1);
            says.replace(at, name_end - at, path(name));
        }
        const ToolRun run = run_pack(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "sorvane-pack: " + says + end);
        // Covers the files that the row does not mention too, and a clash found after opening the
        // output would show here as an emptied file.
        for (const auto& [name, bytes] : files) {
            EXPECT_EQ(sandbox::read_file(path(name)), bytes) << name;
        }
        EXPECT_FALSE(fs::exists(path("new")));
    }
}

// Options that do not go together, or are missing, are told apart from bad files by status 2. The
// check that no output exists shows that they are judged before any work is done.
TEST_F(Signing, UsageErrors) {
    const std::string plain = write("plain.pkg", unsigned_package());
    // In order: no way to sign, two ways at once, a sign command without the public key, a key
    // without an output, -o together with --statement-out, --signed-data-out outside the statement
    // step, and verify without a key.
    const std::vector<std::vector<std::string>> rows = {
        {"sign", plain, "-o", path("o")},
        {"sign", plain, "-o", path("o"), "--key", key("a.pem"), "--signature", path("s")},
        {"sign", plain, "-o", path("o"), "--sign-command", "true"},
        {"sign", plain, "--key", key("a.pem")},
        {"sign", plain, "-o", path("o"), "--public-key", key("a.pub"), "--statement-out", "s"},
        {"sign", plain, "-o", path("o"), "--key", key("a.pem"), "--signed-data-out", "d"},
        {"verify", plain},
    };
    for (const std::vector<std::string>& args : rows) {
        SCOPED_TRACE(args.size());
        const ToolRun run = run_pack(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        EXPECT_FALSE(sandbox::read_file_if_there(path("o")).has_value());
    }
}

}  // namespace
}  // namespace e2e
