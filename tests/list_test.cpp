// SPDX-License-Identifier: MIT
// sorvane-pack list, run as a separate process on packages built with the
// writer: the text listing of every record kind and the fault line of each
// refusal, `list --json` against fixed expected documents and against the
// text listing of the same package, several packages in one run, -q, and
// packages on pipes and FIFOs.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "pack/text.h"
#include "tests/support/pack_run.h"

namespace e2e {
namespace {

using nlohmann::json;

std::string hex(uint32_t value) {
    char text[16];
    // Always eight lowercase digits, so 7 becomes 0x00000007. That is the form in which both the
    // listing and the JSON write magics and CRCs.
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

// The document(s) list --json printed; a parse failure fails the test.
json parsed(const ToolRun& run) {
    // The last argument turns exceptions off, so bad output gives a discarded value that the next
    // line reports together with the raw text, instead of ending the test with a bare parse error.
    json doc = json::parse(run.out, nullptr, false);
    // An EXPECT and not an ASSERT, since ASSERT can only be used in a function that returns
    // nothing.
    EXPECT_FALSE(doc.is_discarded()) << run.out;
    return doc;
}

// A sectioned package with a record of most kinds: versions, a plain image,
// a web string record and archive, a file in a directory.
std::string small_sectioned() {
    // Tests below name byte offsets inside this package, such as 97 for the content of "etc/f" and
    // 107 for the end. Changing a string or a payload here moves them.
    WebSection web;
    web.records = {{0x0004, "v1"}};
    web.archive = Payload::of("web");
    FileSection files;
    // The slash in the name is deliberate: the directory "etc" is missing on a device, which gives
    // the package its one warning.
    files.files = {{"etc/f", Payload::of("file")}};
    return sectioned_package({small_flash("A-B-05"), web, files}).value();
}

// A bare image list whose one kernel image has a wrong stored CRC.
std::string bad_crc_list() {
    Component kernel = component(TAG_KERNEL, "kernel");
    kernel.strings = {"v1"};
    // Stored in place of the real CRC. It lies at offset 32: 4 for the list magic, 10 for the
    // image header, 6 for the string record and 12 for the payload record with its six bytes.
    kernel.crc = 7;
    return bare_image_list({kernel}).value();
}

// Adds one shortcut to the shared fixture, for tests that have a package as bytes rather than as a
// file.
class List : public Pack {
  protected:
    // Writes the bytes to p.pkg, replacing what an earlier call left there, and lists that file.
    // Options go ahead of the path. After the call the file remains, so a test can list it again
    // by path or feed it to standard input.
    ToolRun list_bytes(const std::string& bytes, const std::vector<std::string>& options = {}) {
        sandbox::write_file(path("p.pkg"), bytes);
        std::vector<std::string> args = {"list"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path("p.pkg"));
        return run_pack(args);
    }
};

// ------------------------------------------------------------ text listing

TEST_F(List, ShowsEveryRecord) {
    // One short word per input keeps the offsets in the expected listing small enough to check by
    // hand.
    sandbox::write_file(path("k"), "kernel");
    sandbox::write_file(path("j"), "jffs2");
    sandbox::write_file(path("w"), "web");
    sandbox::write_file(path("f"), "file");
    ToolRun made = run_pack(
        {"create", "-o", path("all.pkg"),
         manifest("firmware_version = \"A-B-05\"\nscript_version = \"S-1\"\n"
                  "[[flash.components]]\nkind = \"kernel\"\npath = \"k\"\nstrings = [\"v1\"]\n"
                  "[[flash.components]]\nkind = \"jffs2\"\npath = \"j\"\n"
                  "[web]\npath = \"w\"\n"
                  "[[files]]\nname = \"etc/f\"\npath = \"f\"\n")});
    // The rest reads the package that create wrote, so without it there is nothing to compare and
    // the test stops here.
    ASSERT_EQ(made.status, 0) << made.err;
    ToolRun listed = run_pack({"list", path("all.pkg")});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    // Ten characters and a terminator fit in each buffer. The values are computed instead of typed
    // in, so only the layout of the listing is fixed text.
    char crcs[4][16];
    std::snprintf(crcs[0], 16, "0x%08x", crc_of("kernel"));
    std::snprintf(crcs[1], 16, "0x%08x", crc_of("jffs2"));
    std::snprintf(crcs[2], 16, "0x%08x", crc_of("web"));
    std::snprintf(crcs[3], 16, "0x%08x", crc_of("file"));
    const std::string k = crcs[0], j = crcs[1], w = crcs[2], f = crcs[3];
    // The CRC of a component's CRC file, which holds "%x\n" of its CRC.
    auto crc_file = [](const char* payload) {
        // The listing shows the CRC of the CRC file, so the CRC is taken twice: first of the
        // payload, then of its hexadecimal text. The table below gives these files 9 bytes, which
        // is eight digits and a newline. A payload whose CRC began with a zero digit would make a
        // shorter file.
        char text[16], crc[16];
        std::snprintf(text, sizeof text, "%x\n", crc_of(payload));
        std::snprintf(crc, sizeof crc, "0x%08x", crc_of(text));
        return std::string(crc);
    };
    // A length field counts everything after itself, the magic included. The kernel image at 45
    // has its length at 47 and its magic at 51, and it ends at 77, hence 26. The jffs2 length of
    // 27 also takes in the 8-byte trailer. The embedded list leaves flash.bin empty, so its CRC is
    // zero.
    EXPECT_EQ(listed.out,
              "         0          package magic 0x30bcd8f4: sectioned package\n"
              "         4  0x8000  flash section, length 100, magic ok\n"
              "        14  0x0001    firmware version \"A-B-05\"\n"
              "        24  0x0002    support script version \"S-1\"\n"
              "        31  0x0000    image record, size 69, skipped word 0x00000000\n"
              "        41              embedded image list, magic 0x76b539a9\n"
              "        45  0x8004        kernel image, length 26, magic ok\n"
              "        55  0x000b          string \"v1\"\n"
              "        61  0x0000          payload, 6 bytes -> kernel.mkimg\n"
              "        73                  crc " +
                  k +
                  ": crc ok -> kernel.crc\n"
                  "        77  0x8009        jffs2 image, length 27, magic ok\n"
                  "        87  0x0000          payload, 5 bytes -> jffs2.img\n"
                  "        98                  crc " +
                  j +
                  ": crc ok -> jffs2.crc\n"
                  "       102                  trailer, 8 bytes\n"
                  "       110  0x8001  web section, length 13, magic ok\n"
                  "       120  0x8002    archive, 3 bytes, crc32 " +
                  w +
                  " -> www.tar.gz\n"
                  "       129  0x8003  file section, length 23, magic ok\n"
                  "       139  0x0006    file name \"etc/f\"\n"
                  "       148            warning: \"etc/f\" needs directory /mnt/ramdisk/etc on "
                  "the device (sorvane-pack try --mkdir etc)\n"
                  "       148  0x8002    content, 4 bytes, crc32 " +
                  f +
                  " -> etc/f\n"
                  "       158          end of package, 158 bytes, 3 sections, firmware version "
                  "\"A-B-05\"\n"
                  "device: accepts (exit status 0), 1 warning\n"
                  "files left in /mnt/ramdisk:\n"
                  "  etc/f                             4 bytes  crc32 " +
                  f +
                  "\n"
                  "  flash.bin                         0 bytes  crc32 0x00000000\n"
                  "  jffs2.crc                         9 bytes  crc32 " +
                  crc_file("jffs2") +
                  "\n"
                  "  jffs2.img                         5 bytes  crc32 " +
                  j +
                  "\n"
                  "  kernel.crc                        9 bytes  crc32 " +
                  crc_file("kernel") +
                  "\n"
                  "  kernel.mkimg                      6 bytes  crc32 " +
                  k +
                  "\n"
                  "  www.tar.gz                        3 bytes  crc32 " +
                  w + "\n");

    // The same from standard input.
    ToolRun piped = run_pack({"list", "-"}, path("all.pkg"));
    EXPECT_EQ(piped.status, 0);
    // The text listing of a single package does not name it, so the two outputs can be compared
    // whole.
    EXPECT_EQ(piped.out, listed.out);
}

TEST_F(List, StopsAtTheFirstFault) {
    Component bad_crc = component(TAG_KERNEL, "kernel");
    // Any value other than the real CRC would do. A small one also shows that the message pads the
    // stored value to eight digits.
    bad_crc.crc = 7;
    FlashSection bad_sum = small_flash("A-B-05");
    // The sum of the image bytes is 254, so a stored 1 cannot match.
    bad_sum.checksum = 1;
    WebSection bad_magic;
    bad_magic.magic = 0x12345678;
    bad_magic.archive = Payload::of("web");
    FileSection files;
    // Five bytes of content at the very end of the package, which the two cut cases below count
    // back from.
    files.files = {{"a", Payload::of("12345")}};
    FileSection parent;
    parent.files = {{"x/../y", Payload::of("1")}};
    FlashSection unversioned = small_flash("A-B-05");
    // Clearing the header records removes the script version as well as the firmware version, and
    // leaves only the image record.
    unversioned.header.clear();
    Component bad_magic_kernel = component(TAG_KERNEL, "kernel");
    bad_magic_kernel.magic = 0x1234abcd;
    // The version has no dashes, so it cannot be split into a prefix and a code, and even a device
    // with the same version refuses it.
    const std::string undashed = sectioned_package({small_flash("AB05")}).value();
    const std::string good = sectioned_package({small_flash("A-B-05"), files}).value();
    const std::string list = bare_image_list({bad_crc}).value();
    const std::string sum = sectioned_package({bad_sum}).value();
    const std::string dotdot = sectioned_package({small_flash("A-B-05"), parent}).value();
    const std::string bare_flash = sectioned_package({unversioned}).value();
    char computed[16], image_sum[16];
    std::snprintf(computed, sizeof computed, "0x%08x", crc_of("kernel"));
    // The image checksum is a plain sum of byte values: 73 + 77 + 71 + 33 = 254, shown as
    // 0x000000fe.
    std::snprintf(image_sum, sizeof image_sum, "0x%08x", 'I' + 'M' + 'G' + '!');

    // Offsets are counted from the end where the fault is near it. With five content bytes the
    // last record is 2 + 4 + 5 = 11 long. A cut in the content is reported at the start of that
    // record, size - 11, but a cut in its size field is reported at the field, size - 9. A missing
    // version is only known once the input has ended, so its offset is the package size.
    struct Case {
        const char* name;
        std::string package;
        // The text after the package's path, up to and including the newline. It names the offset,
        // the fault, and the lines a device would print for it.
        std::string err;
    } cases[] = {
        {"bad CRC", list,
         "offset " + std::to_string(list.size() - 4) +
             ": kernel image crc MISMATCH (stored 0x00000007, computed " + computed +
             ") (the device prints \"CRC check fail\"; \"Extract kernel fail\")\n"},
        {"bad checksum", sum,
         "offset " + std::to_string(sum.size() - 8) +
             ": flash image checksum MISMATCH (stored 0x00000001, computed " + image_sum +
             ") (the device prints \"Firmware check sum fail\")\n"},
        {"wrong package magic", "PKG?" + good.substr(4),
         "offset 0: wrong package magic 0x3f474b50 (a sectioned package begins with 0x30bcd8f4, "
         "an image list with 0x76b539a9) (the device prints \"Wrong PKG file format\")\n"},
        {"wrong section magic", sectioned_package({bad_magic}).value(),
         "offset 10: wrong web section magic 0x12345678 (expected 0x8c3937bf) (the device prints "
         "\"Wrong PKG file format\")\n"},
        {"cut-off end", good.substr(0, good.size() - 1),
         "offset " + std::to_string(good.size() - 11) +
             ": cut off: the file content size says 5 bytes, only 4 arrived (the device prints "
             "\"read fail\")\n"},
        {"cut in a size field", good.substr(0, good.size() - 7),
         "offset " + std::to_string(good.size() - 9) +
             ": cut off: the file content size has 2 of 4 bytes (the device prints \"Wrong PKG "
             "file "
             "format\")\n"},
        {"parent-directory name", dotdot,
         "offset " + std::to_string(dotdot.size() - 17) +
             ": file name \"x/../y\" has a \"..\" component: a device refuses it (the device "
             "prints "
             "\"Wrong PKG file format\")\n"},
        {"no firmware version", bare_flash,
         "offset " + std::to_string(bare_flash.size()) +
             ": no firmware version: a device refuses a sectioned package without one (the "
             "device prints \"Invalid firmware version .\")\n"},
        {"empty input", "",
         "offset 0: empty input: no package magic (the device prints \"Wrong PKG file format\")\n"},
        // Every line the device prints for the fault, its readers' own included.
        {"wrong component magic", bare_image_list({bad_magic_kernel}).value(),
         "offset 10: wrong kernel image magic 0x1234abcd (expected 0x6b65726e) (the device prints "
         "\"Wrong magic number 0x1234abcd\"; \"Extract kernel fail\")\n"},
        {"version the gate refuses", undashed,
         "offset 14: firmware version \"AB05\": even a device that has it installed refuses it "
         "(the device prints \"Invalid version string\"; \"Invalid firmware version AB05.\")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::write_file(path("bad.pkg"), c.package);
        ToolRun listed = run_pack({"list", path("bad.pkg")});
        EXPECT_EQ(listed.status, 1);
        // Compared as a whole, so a second fault reported after the first would fail the case.
        EXPECT_EQ(listed.err, "sorvane-pack: " + path("bad.pkg") + ": " + c.err);
    }
}

// ------------------------------------------------------------ fixed documents

TEST_F(List, JsonOfAnAcceptedPackage) {
    ToolRun run = list_bytes(small_sectioned(), {"--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The same words that the text listing prints after "warning: ".
    const std::string needs =
        "\"etc/f\" needs directory /mnt/ramdisk/etc on the device (sorvane-pack try --mkdir etc)";
    // Object members compare without regard to order, but the records and files must come in this
    // order. The trailing word's size is that of the finished flash.bin: 4 image bytes, 4 of
    // checksum and 4 of the word make 12. The flash section's length of 43 runs from its magic at
    // 10 to the web section at 53.
    const json expected = {
        {"format", 1},
        {"package", path("p.pkg")},
        {"kind", "sectioned"},
        {"firmware_version", "A-B-05"},
        {"records",
         {
             {{"offset", 0}, {"depth", 0}, {"kind", "package"}, {"magic", "0x30bcd8f4"}},
             {{"offset", 4},
              {"depth", 0},
              {"tag", "0x8000"},
              {"kind", "flash-section"},
              {"length", 43},
              {"magic", "0xf51614de"}},
             {{"offset", 14},
              {"depth", 1},
              {"tag", "0x0001"},
              {"kind", "firmware-version"},
              {"text", "A-B-05"}},
             {{"offset", 24},
              {"depth", 1},
              {"tag", "0x0002"},
              {"kind", "script-version"},
              {"text", "S-1"}},
             {{"offset", 31},
              {"depth", 1},
              {"tag", "0x0000"},
              {"kind", "image-record"},
              {"size", 4},
              {"word", "0x00000000"}},
             {{"offset", 41}, {"depth", 2}, {"kind", "image-data"}, {"size", 4}},
             {{"offset", 45},
              {"depth", 2},
              {"kind", "checksum"},
              {"stored", "0x000000fe"},
              {"computed", "0x000000fe"},
              {"result", "ok"}},
             {{"offset", 49},
              {"depth", 2},
              {"kind", "trailing-word"},
              {"size", 12},
              {"word", "0x00000000"},
              {"output", "flash.bin"},
              {"crc32", hex(crc_of(flash_bin("IMG!")))}},
             {{"offset", 53},
              {"depth", 0},
              {"tag", "0x8001"},
              {"kind", "web-section"},
              {"length", 19},
              {"magic", "0x8c3937bf"}},
             {{"offset", 63}, {"depth", 1}, {"tag", "0x0004"}, {"kind", "web-string"}, {"size", 2}},
             {{"offset", 69},
              {"depth", 1},
              {"tag", "0x8002"},
              {"kind", "archive"},
              {"size", 3},
              {"output", "www.tar.gz"},
              {"crc32", hex(crc_of("web"))}},
             {{"offset", 78},
              {"depth", 0},
              {"tag", "0x8003"},
              {"kind", "file-section"},
              {"length", 23},
              {"magic", "0x579ab231"}},
             {{"offset", 88},
              {"depth", 1},
              {"tag", "0x0006"},
              {"kind", "file-name"},
              {"text", "etc/f"}},
             {{"offset", 97},
              {"depth", 1},
              {"tag", "0x8002"},
              {"kind", "file-content"},
              {"size", 4},
              {"output", "etc/f"},
              {"crc32", hex(crc_of("file"))}},
             {{"offset", 107}, {"depth", 0}, {"kind", "end"}, {"size", 107}},
         }},
        {"files",
         {
             {{"name", "etc/f"}, {"size", 4}, {"crc32", hex(crc_of("file"))}},
             {{"name", "flash.bin"}, {"size", 12}, {"crc32", hex(crc_of(flash_bin("IMG!")))}},
             {{"name", "www.tar.gz"}, {"size", 3}, {"crc32", hex(crc_of("web"))}},
         }},
        {"directories", {"etc"}},
        {"warnings", {{{"offset", 97}, {"text", needs}}}},
        {"device_output",
         {"Firmware version : A-B-05", "Support script version : S-1", "System image size = 4"}},
        {"verdict", {{"accepted", true}, {"exit_status", 0}}},
    };
    // A member that is added, dropped or renamed breaks this equality, so a change to the
    // document's format has to be made here too.
    EXPECT_EQ(parsed(run), expected) << run.out;

    // The same bytes from standard input differ only in the package's name.
    ToolRun piped = run_pack({"list", "--json", "-"}, path("p.pkg"));
    EXPECT_EQ(piped.status, 0);
    // Copying the document and changing one member makes any other difference between the two ways
    // of reading show up.
    json from_stdin = expected;
    from_stdin["package"] = "-";
    EXPECT_EQ(parsed(piped), from_stdin) << piped.out;
}

TEST_F(List, JsonOfARefusedPackage) {
    ToolRun run = list_bytes(bad_crc_list(), {"--json"});
    // A refusal still prints a complete document on standard output. Only the exit status and the
    // verdict tell it from an accepted package.
    EXPECT_EQ(run.status, 1);
    // Built once because it must be the same in two places: after the offset on standard error,
    // and as the fault's reason in the JSON.
    const std::string reason = "kernel image crc MISMATCH (stored 0x00000007, computed " +
                               hex(crc_of("kernel")) +
                               ") (the device prints \"CRC check fail\"; \"Extract kernel fail\")";
    EXPECT_EQ(run.err, "sorvane-pack: " + path("p.pkg") + ": offset 32: " + reason + "\n");
    // The records stop at the mismatching CRC and there is no end record. kernel.crc is still
    // among the files, two bytes long, because the device writes the stored 7 and a newline before
    // it fails. The empty lists are spelled json::array(), since empty braces would not make an
    // empty array.
    const json expected = {
        {"format", 1},
        {"package", path("p.pkg")},
        {"kind", "image-list"},
        {"firmware_version", nullptr},
        {"records",
         {
             {{"offset", 0}, {"depth", 0}, {"kind", "package"}, {"magic", "0x76b539a9"}},
             {{"offset", 4},
              {"depth", 0},
              {"tag", "0x8004"},
              {"kind", "image"},
              {"component", "kernel"},
              {"length", 26},
              {"magic", "0x6b65726e"}},
             {{"offset", 14},
              {"depth", 1},
              {"tag", "0x000b"},
              {"kind", "image-string"},
              {"text", "v1"}},
             {{"offset", 20},
              {"depth", 1},
              {"tag", "0x0000"},
              {"kind", "payload"},
              {"size", 6},
              {"output", "kernel.mkimg"}},
             {{"offset", 32},
              {"depth", 1},
              {"kind", "crc"},
              {"output", "kernel.crc"},
              {"stored", "0x00000007"},
              {"computed", hex(crc_of("kernel"))},
              {"result", "mismatch"}},
         }},
        {"files",
         {
             {{"name", "kernel.crc"}, {"size", 2}, {"crc32", hex(crc_of("7\n"))}},
             {{"name", "kernel.mkimg"}, {"size", 6}, {"crc32", hex(crc_of("kernel"))}},
         }},
        {"directories", json::array()},
        {"warnings", json::array()},
        {"device_output", {"CRC check fail", "Extract kernel fail"}},
        {"verdict",
         {{"accepted", false},
          {"exit_status", 1},
          {"fault", {{"offset", 32}, {"reason", reason}}}}},
    };
    EXPECT_EQ(parsed(run), expected) << run.out;
}

// Versions and names whose kept form differs from the stored one, and bytes
// that are not UTF-8, which show as \xNN with the exact bytes beside them.
TEST_F(List, JsonKeepsWhatADeviceKeeps) {
    // 34 characters, three more than the 31 a device keeps.
    const std::string long_version = "A-B-" + std::string(30, '5');
    // The last byte of the script version can never occur in UTF-8, so the JSON cannot carry it in
    // a plain string.
    FlashSection flash = flash_section("A-B-05", "S-\xff", Payload::of("IMG!"));
    // Placed ahead of the ordinary version, so the package has two. The later one counts, which is
    // why the package is accepted and reports A-B-05.
    flash.header.insert(flash.header.begin(), {REC_FIRMWARE_VERSION, long_version});
    FileSection files;
    // The length is given explicitly because the constructor without it would stop at the zero
    // byte and store just "a".
    files.files = {{std::string("a\0b", 3), Payload::of("1")}};
    ToolRun run = list_bytes(sectioned_package({flash, files}).value(), {"--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    const json doc = parsed(run);
    const json& records = doc["records"];
    // Guards the fixed indexes below. Record 0 is the package and 1 the flash section, so 2 is the
    // long version, 3 the ordinary one and 4 the script version.
    ASSERT_GE(records.size(), 6u) << run.out;
    EXPECT_EQ(records[2]["text"], long_version);
    // Both forms are given: "text" is what the package stores and "kept" is what the device holds
    // after cutting it to 31 characters.
    EXPECT_EQ(records[2]["kept"], long_version.substr(0, 31));
    EXPECT_EQ(records[4]["text"], "S-\\xff");
    // The exact bytes of "S-" and 0xff, two digits each.
    EXPECT_EQ(records[4]["text_hex"], "532dff");
    // "kept" and "text_hex" are present only when they say something that "text" does not: a
    // shortened value, or bytes that are not UTF-8.
    EXPECT_FALSE(records[4].contains("kept"));
    EXPECT_FALSE(records[2].contains("text_hex"));
    // Points into the parsed document, and stays null if no such record was listed, which the
    // assertion after the loop catches.
    const json* name = nullptr;
    for (const json& r : records) {
        if (r["kind"] == "file-name") name = &r;
    }
    ASSERT_NE(name, nullptr) << run.out;
    EXPECT_EQ((*name)["text"], std::string("a\0b", 3));
    // As a C string the name ends at its zero byte, so the device opens "a".
    EXPECT_EQ((*name)["kept"], "a");
    EXPECT_EQ(doc["firmware_version"], "A-B-05");
    // Index 2, because each of the two firmware version records prints a line of its own first.
    EXPECT_EQ(doc["device_output"][2], "Support script version : S-\\xff");
    // Every line has its bytes beside it once one of them needs them.
    ASSERT_EQ(doc["device_output_hex"].size(), doc["device_output"].size()) << run.out;
    EXPECT_EQ(doc["device_output_hex"][2],
              "537570706f7274207363726970742076657273696f6e203a20532dff");
}

// ------------------------------------------------------------ bytes shown safely

// The exact bytes that a "_hex" member gives.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    // Takes two digits at a time, so "532dff" gives three bytes. An empty string gives no bytes,
    // and a digit left over at the end is not read.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// A text member of a --json document as its exact bytes: the string where
// it is UTF-8, the KEY_hex beside it where it is not (and then the string
// shows the other bytes as \xNN).
std::string exact_text(const json& object, const std::string& key, bool utf8) {
    // Checks both directions: the hexadecimal member must be there when the bytes are not UTF-8,
    // and must be absent when the string alone is exact.
    EXPECT_EQ(object.contains(key + "_hex"), !utf8) << object.dump();
    if (utf8) return object[key].get<std::string>();
    return from_hex(object[key + "_hex"].get<std::string>());
}

// Names with bytes that must not reach a terminal as they are, or that a
// reader could take for another name, as one file of a package and as the
// directory of another: the listing line, the "->" of its content, its one
// row in the files-left table, the --mkdir hint, and list --json's exact
// bytes. Valid UTF-8 shows as it is; nothing else above 0x7f reaches the
// output.
TEST_F(List, NamesShowTheirBytesSafely) {
    // Each row gives one name in all the forms it takes in the output. Some literals are split in
    // two because a hexadecimal escape in C++ runs on over every hex digit that follows, so a "b"
    // or "2" right after \x8b or \x9b would be taken into it.
    struct Row {
        std::string name;
        // A backslash in the name is doubled, so the name a\x41 shows as a\\x41 and cannot be
        // taken for an escaped byte.
        std::string quoted;  // in running text: `file name QUOTED`
        // Quotes appear only where the form would otherwise be unclear: a space at either end, a
        // quote in the name, or an empty name.
        std::string bare;    // in the table, after "->" and in a command: quoted only if needed
        // Judged as one whole path, so a leading space in the name needs no quotes here, being in
        // the middle of the path, while a trailing space still does.
        std::string dir;     // "/mnt/ramdisk/NAME", as the warning of NAME/f shows it
        // This says nothing about whether the name shows unchanged. A newline or a right-to-left
        // override is valid UTF-8 and is still escaped in the text.
        bool utf8;           // valid UTF-8 (JSON holds it as a string alone)
    } rows[] = {
        {"motd\n", "\"motd\\x0a\"", "motd\\x0a", "/mnt/ramdisk/motd\\x0a", true},
        {"a\tb", "\"a\\x09b\"", "a\\x09b", "/mnt/ramdisk/a\\x09b", true},
        {"\x1b[2J\x1b[31mred", "\"\\x1b[2J\\x1b[31mred\"", "\\x1b[2J\\x1b[31mred",
         "/mnt/ramdisk/\\x1b[2J\\x1b[31mred", true},
        {"bell\x07\x7f", "\"bell\\x07\\x7f\"", "bell\\x07\\x7f", "/mnt/ramdisk/bell\\x07\\x7f",
         true},
        {"motd ", "\"motd \"", "\"motd \"", "\"/mnt/ramdisk/motd \"", true},
        {" motd", "\" motd\"", "\" motd\"", "/mnt/ramdisk/ motd", true},
        {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\"",
         "\"/mnt/ramdisk/say \\\"hi\\\"\"", true},
        {"a\\x41", "\"a\\\\x41\"", "a\\\\x41", "/mnt/ramdisk/a\\\\x41", true},
        // C1 controls, valid UTF-8 that terminals act on: U+009B is a CSI.
        {"csi\xc2\x9b"
         "2J",
         "\"csi\\xc2\\x9b2J\"", "csi\\xc2\\x9b2J", "/mnt/ramdisk/csi\\xc2\\x9b2J", true},
        // Format characters, valid UTF-8 that reorders or hides text: a
        // right-to-left override makes "\u202egkp.exe" show as "exe.pkg".
        {"\xe2\x80\xaegkp.exe", "\"\\xe2\\x80\\xaegkp.exe\"", "\\xe2\\x80\\xaegkp.exe",
         "/mnt/ramdisk/\\xe2\\x80\\xaegkp.exe", true},
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\"\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\"",
         "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9", "/mnt/ramdisk/\\xe2\\x81\\xa6x\\xe2\\x81\\xa9", true},
        {"l\xe2\x80\x8er\xe2\x80\x8f\xd8\x9c", "\"l\\xe2\\x80\\x8er\\xe2\\x80\\x8f\\xd8\\x9c\"",
         "l\\xe2\\x80\\x8er\\xe2\\x80\\x8f\\xd8\\x9c",
         "/mnt/ramdisk/l\\xe2\\x80\\x8er\\xe2\\x80\\x8f\\xd8\\x9c", true},
        {"a\xe2\x80\x8b"
         "b",
         "\"a\\xe2\\x80\\x8bb\"", "a\\xe2\\x80\\x8bb", "/mnt/ramdisk/a\\xe2\\x80\\x8bb", true},
        {"\xef\xbb\xbf"
         "bom\xe2\x81\xa0",
         "\"\\xef\\xbb\\xbfbom\\xe2\\x81\\xa0\"", "\\xef\\xbb\\xbfbom\\xe2\\x81\\xa0",
         "/mnt/ramdisk/\\xef\\xbb\\xbfbom\\xe2\\x81\\xa0", true},
        {"l\xe2\x80\xa8p\xe2\x80\xa9", "\"l\\xe2\\x80\\xa8p\\xe2\\x80\\xa9\"",
         "l\\xe2\\x80\\xa8p\\xe2\\x80\\xa9", "/mnt/ramdisk/l\\xe2\\x80\\xa8p\\xe2\\x80\\xa9", true},
        {"soft\xc2\xadtag\xf3\xa0\x81\x81", "\"soft\\xc2\\xadtag\\xf3\\xa0\\x81\\x81\"",
         "soft\\xc2\\xadtag\\xf3\\xa0\\x81\\x81",
         "/mnt/ramdisk/soft\\xc2\\xadtag\\xf3\\xa0\\x81\\x81", true},
        {"motd\xff", "\"motd\\xff\"", "motd\\xff", "/mnt/ramdisk/motd\\xff", false},
        // "é" cut after its first byte, and "日" after its second.
        {"caf\xc3", "\"caf\\xc3\"", "caf\\xc3", "/mnt/ramdisk/caf\\xc3", false},
        {"x\xe6\x97", "\"x\\xe6\\x97\"", "x\\xe6\\x97", "/mnt/ramdisk/x\\xe6\\x97", false},
        // "/" in two bytes, and a surrogate: neither is UTF-8.
        {"a\xc0\xaf"
         "b",
         "\"a\\xc0\\xafb\"", "a\\xc0\\xafb", "/mnt/ramdisk/a\\xc0\\xafb", false},
        {"s\xed\xa0\x80", "\"s\\xed\\xa0\\x80\"", "s\\xed\\xa0\\x80",
         "/mnt/ramdisk/s\\xed\\xa0\\x80", false},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9", "/mnt/ramdisk/caf\xc3\xa9", true},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\"", "\xe6\x97\xa5\xe6\x9c\xac",
         "/mnt/ramdisk/\xe6\x97\xa5\xe6\x9c\xac", true},
        // A combining accent and a fullwidth letter: the table pads them
        // by the columns they take, not by bytes.
        {"cafe\xcc\x81", "\"cafe\xcc\x81\"", "cafe\xcc\x81", "/mnt/ramdisk/cafe\xcc\x81", true},
        {"\xef\xbc\xa1\xef\xbc\xa2", "\"\xef\xbc\xa1\xef\xbc\xa2\"", "\xef\xbc\xa1\xef\xbc\xa2",
         "/mnt/ramdisk/\xef\xbc\xa1\xef\xbc\xa2", true},
        {"", "\"\"", "\"\"", "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("name " + row.quoted);
        // A file with an empty name cannot be created, so that row expects a refusal and skips the
        // checks on files left behind.
        const bool opens = !row.name.empty();
        // The output holds no control byte but its line ends, no C1 control
        // (0xc2 0x80..0x9f), no format character of the rows above and no
        // byte above 0x7f but those of a UTF-8 name.
        const auto expect_clean = [&](const std::string& out) {
            // Looks for the raw bytes. Their escaped form is plain ASCII and does not match. A new
            // row with another format character needs its bytes added here, or this check will not
            // look for it.
            for (const char* format :
                 {"\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9", "\xe2\x80\x8e", "\xe2\x80\x8f",
                  "\xd8\x9c", "\xe2\x80\x8b", "\xef\xbb\xbf", "\xe2\x81\xa0", "\xe2\x80\xa8",
                  "\xe2\x80\xa9", "\xc2\xad", "\xf3\xa0\x81\x81"}) {
                EXPECT_EQ(out.find(format), std::string::npos) << out;
            }
            for (size_t i = 0; i < out.size(); ++i) {
                // Plain char may be signed, and then bytes from 0x80 up would be negative and fail
                // the range comparisons below.
                const auto byte = static_cast<unsigned char>(out[i]);
                // Zero stands in after the last byte, so the look-ahead stays inside the string
                // and cannot match the C1 range.
                const auto next = i + 1 < out.size() ? static_cast<unsigned char>(out[i + 1]) : 0;
                EXPECT_TRUE(out[i] == '\n' || (byte >= 0x20 && byte != 0x7f)) << int{byte} << "\n"
                                                                              << out;
                // C1 controls are the two-byte sequences c2 80 to c2 9f. A name such as "café"
                // passes, because its last letter is c3 a9.
                EXPECT_FALSE(byte == 0xc2 && next >= 0x80 && next <= 0x9f) << out;
                // A high byte may appear only if the row's name is valid UTF-8 and holds that
                // byte. Names that are not UTF-8 must therefore come out entirely as ASCII.
                if (byte >= 0x80 && !(row.utf8 && row.name.find(out[i]) != std::string::npos)) {
                    ADD_FAILURE() << "byte " << int{byte} << " in\n" << out;
                }
            }
        };

        FileSection one;
        // A single byte of content, so the table row reads "1 byte" and its CRC is the same for
        // all names.
        one.files = {{row.name, Payload::of("1")}};
        const std::string package = sectioned_package({small_flash("A-B-05"), one}).value();
        ToolRun listed = list_bytes(package);
        // An awkward name is shown differently but does not change the verdict. Only the empty one
        // is refused.
        EXPECT_EQ(listed.status, opens ? 0 : 1) << listed.err;
        expect_clean(listed.out);
        expect_clean(listed.err);
        const std::vector<std::string> lines = lines_of(listed.out);
        // Compares line endings, so the checks do not depend on the offset columns in front.
        const auto has = [&](const std::string& ending) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.size() >= ending.size() &&
                       line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
            });
        };
        // Checked for the empty name too, since its record is listed before the file fails to
        // open.
        EXPECT_TRUE(has("0x0006    file name " + row.quoted)) << listed.out;
        if (opens) {
            EXPECT_TRUE(has(" -> " + row.bare)) << listed.out;
            // The files-left table: its heading, flash.bin and one row for the name.
            const auto table = std::find(lines.begin(), lines.end(), "files left in /mnt/ramdisk:");
            ASSERT_NE(table, lines.end()) << listed.out;
            char file_row[256];
            // "byte" is followed by an extra space so that the CRC column lines up with rows that
            // say "bytes". The name is padded by table_cell, by columns rather than bytes.
            std::snprintf(file_row, sizeof file_row, "  %s %10u byte   crc32 0x%08x",
                          table_cell(row.bare).c_str(), 1u, crc_of("1"));
            // The heading, flash.bin and this file make three lines up to the end of the output. A
            // newline that got through from the name would make a fourth.
            EXPECT_EQ(lines.end() - table, 3) << listed.out;
            EXPECT_EQ(std::count(table, lines.end(), std::string(file_row)), 1) << listed.out;
        } else {
            EXPECT_NE(listed.err.find("file \"\" cannot be created"), std::string::npos)
                << listed.err;
        }

        // The same package again, now for the exact bytes, which the text form only shows escaped.
        ToolRun as_json = list_bytes(package, {"--json"});
        const json doc = parsed(as_json);
        expect_clean(as_json.out);
        const json* record = nullptr;
        for (const json& r : doc["records"]) {
            if (r["kind"] == "file-name") record = &r;
        }
        ASSERT_NE(record, nullptr) << as_json.out;
        EXPECT_EQ(exact_text(*record, "text", row.utf8), row.name);
        if (!row.utf8) {
            // For bytes that are not UTF-8 the JSON string uses the same escapes as the text
            // listing, so a reader sees one spelling in both.
            EXPECT_EQ((*record)["text"], row.bare) << as_json.out;
        }
        if (opens) {
            ASSERT_EQ(doc["files"].size(), 2u) << as_json.out;
            // The name may stand before or after flash.bin, so the entry is picked by name and not
            // by position.
            const json& file =
                doc["files"][0]["name"] == "flash.bin" ? doc["files"][1] : doc["files"][0];
            EXPECT_EQ(exact_text(file, "name", row.utf8), row.name);
        }

        // The name as a directory: the --mkdir that the warning and the JSON name.
        if (!opens) continue;
        FileSection deeper;
        // The row's name becomes a directory with a file "f" in it, which brings out the
        // missing-directory warning.
        deeper.files = {{row.name + "/f", Payload::of("1")}};
        const std::string nested = sectioned_package({small_flash("A-B-05"), deeper}).value();
        ToolRun warned = list_bytes(nested);
        expect_clean(warned.out);
        // The closing quote is taken off and put back after "/f", so "motd\x0a" in quotes becomes
        // "motd\x0a/f" in quotes.
        const std::string quoted_f = row.quoted.substr(0, row.quoted.size() - 1) + "/f\"";
        // The match runs through to the newline, so the suggested command must end with the name
        // in its bare form, quoted where a space or a quote calls for it.
        EXPECT_NE(warned.out.find("warning: " + quoted_f + " needs directory " + row.dir +
                                  " on the device (sorvane-pack try --mkdir " + row.bare + ")\n"),
                  std::string::npos)
            << warned.out;
        const json nested_doc = parsed(list_bytes(nested, {"--json"}));
        ASSERT_EQ(nested_doc["directories"].size(), 1u) << nested_doc.dump();
        // The directories are a plain array of strings, so their exact bytes go in a second array
        // beside it, present only when a name needs it.
        EXPECT_EQ(nested_doc.contains("directories_hex"), !row.utf8) << nested_doc.dump();
        if (!row.utf8) {
            EXPECT_EQ(from_hex(nested_doc["directories_hex"][0].get<std::string>()), row.name);
        } else {
            EXPECT_EQ(nested_doc["directories"][0], row.name);
        }
    }
}

// The format characters that names show as \xNN, at the ends of their
// ranges and just past them (Unicode's category Cf and the separators
// U+2028, U+2029), and the columns that the files table pads by.
TEST(Text, FormatCharactersAndColumns) {
    // Each range is tested at its ends and one step outside. U+200B to U+200F is hidden, for
    // instance, while U+200A and U+2010 are not. U+2065 is a gap between two ranges. U+0300 takes
    // no column but is still visible, so it does not count as a format character.
    const struct {
        char32_t code;
        bool format;
    } codes[] = {
        {0x00AC, false}, {0x00AD, true},  {0x00AE, false},  {0x061B, false},  {0x061C, true},
        {0x200A, false}, {0x200B, true},  {0x200F, true},   {0x2010, false},  {0x2027, false},
        {0x2028, true},  {0x2029, true},  {0x202A, true},   {0x202E, true},   {0x202F, false},
        {0x205F, false}, {0x2060, true},  {0x2064, true},   {0x2065, false},  {0x2066, true},
        {0x2069, true},  {0x206F, true},  {0x2070, false},  {0xFEFE, false},  {0xFEFF, true},
        {0xFF00, false}, {0xFFFB, true},  {0xFFFC, false},  {0xE0000, false}, {0xE0001, true},
        {0xE0020, true}, {0xE007F, true}, {0xE0080, false}, {'a', false},     {0x0300, false},
    };
    for (const auto& c : codes) {
        EXPECT_EQ(sorvane::pack::is_format_character(c.code), c.format) << std::hex << c.code;
    }
    // Columns differ from bytes and from code points: "é" is two bytes in one column, a combining
    // accent adds nothing, and a CJK ideograph of three bytes takes two.
    const struct {
        const char* text;
        size_t columns;
    } widths[] = {
        {"motd", 4},
        {"caf\xc3\xa9", 4},               // é, one code point
        {"cafe\xcc\x81", 4},              // e and a combining acute accent
        {"\xe6\x97\xa5\xe6\x9c\xac", 4},  // two CJK ideographs
        {"\xef\xbc\xa1", 2},              // a fullwidth A
        {"\xea\xb0\x80", 2},              // a Hangul syllable
        {"\xf0\x9f\x98\x80", 2},          // an emoji of wide presentation
        {"\\xe2\\x80\\xae", 12},          // shown() escapes: one column a byte
        {"", 0},
    };
    for (const auto& w : widths) {
        EXPECT_EQ(sorvane::pack::display_width(w.text), w.columns) << w.text;
        // Padding adds to short text but never cuts long text, so the 12-column escape stays at 12
        // while "motd" grows from 4 to 10.
        EXPECT_EQ(sorvane::pack::display_width(sorvane::pack::padded(w.text, 10)),
                  std::max<size_t>(w.columns, 10))
            << w.text;
    }
    // Found wherever it stands, as its own bytes and code point.
    const std::string text =
        "ab\xe2\x80\x8b"
        "c\xe2\x80\xae";
    // The text holds two hidden characters, U+200B after "ab" and U+202E at the end. Only the
    // first is returned.
    const std::optional<sorvane::pack::HiddenCharacter> first =
        sorvane::pack::first_hidden_character(text);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes, "\xe2\x80\x8b");
    EXPECT_EQ(first->code_point, 0x200Bu);
    // The display form escapes both of them and leaves the visible letters as they are.
    EXPECT_EQ(sorvane::pack::shown(text), "ab\\xe2\\x80\\x8bc\\xe2\\x80\\xae");
    // Ordinary "é", an invalid byte and a three-byte sequence that stops after two are not hidden
    // characters. The last begins like U+200B but never completes one.
    EXPECT_FALSE(sorvane::pack::first_hidden_character("caf\xc3\xa9 \xff\xe2\x80").has_value());
}

// A name that is not UTF-8, given to create on its command line, comes
// back byte for byte from list --json.
TEST_F(List, JsonGivesBackTheBytesCreateWasGiven) {
    // Three names that are not UTF-8 and one that is, whose trailing space must survive the
    // command line as well.
    const std::string names[] = {"motd\xff", "caf\xc3", "a\xc0\xaf", "caf\xc3\xa9 "};
    for (const std::string& name : names) {
        sandbox::write_file(path("img"), "IMG!");
        sandbox::write_file(path("f"), "hello");
        // The name and its source path share one argument, joined by "=", so the raw bytes go
        // through the argument parser.
        ToolRun made = run_pack({"create", "-o", path("p.pkg"), "--firmware-version", "A-B-05",
                                 "--image", path("img"), "--file", name + "=" + path("f")});
        ASSERT_EQ(made.status, 0) << made.err;
        const json doc = parsed(run_pack({"list", "--json", path("p.pkg")}));
        // Only the last name is valid UTF-8, so it is the only one expected without a hexadecimal
        // member.
        const bool utf8 = name == "caf\xc3\xa9 ";
        const json& file =
            doc["files"][0]["name"] == "flash.bin" ? doc["files"][1] : doc["files"][0];
        EXPECT_EQ(exact_text(file, "name", utf8), name);
        for (const json& r : doc["records"]) {
            // The record holds the name as stored and the file entry holds it as left on the
            // device. Both must give back the same bytes.
            if (r["kind"] == "file-name") {
                EXPECT_EQ(exact_text(r, "text", utf8), name);
            }
        }
    }
}

// ------------------------------------------------------------ JSON and text agree

// One line of the text listing: offset, tag, depth, and its text.
struct TextLine {
    uint64_t offset;
    // Empty for lines that have no tag column text, such as a CRC, a trailer or a warning.
    std::string tag;
    // Levels of nesting, worked out from the indentation, to compare with the JSON's own depth.
    size_t depth;
    std::string text;
};

std::vector<TextLine> listing_lines(const std::string& out) {
    std::vector<TextLine> lines;
    for (const std::string& line : lines_of(out)) {
        // The verdict line ends the records. What follows is the table of files, which has other
        // columns.
        if (line.rfind("device: ", 0) == 0) break;
        // "%10llu  %-6s  " then two spaces per level of depth.
        EXPECT_GE(line.size(), 21u) << line;
        // The check above only records a failure, so this stops before the fixed columns are read
        // from a line too short to hold them.
        if (line.size() < 21) break;
        TextLine t;
        // The number is right-aligned in ten columns, and the conversion skips the spaces in front
        // of it.
        t.offset = std::stoull(line.substr(0, 10));
        t.tag = line.substr(12, 6);
        // For a blank tag the search finds nothing and returns the largest value of its type.
        // Adding one wraps it to zero, so the whole tag is erased.
        t.tag.erase(t.tag.find_last_not_of(' ') + 1);
        const size_t text = line.find_first_not_of(' ', 20);
        // The text of a top-level record starts in column 20. A firmware version starts in column
        // 22, which gives (22 - 20) / 2 = 1.
        t.depth = (text - 20) / 2;
        t.text = line.substr(text);
        lines.push_back(t);
    }
    return lines;
}

// What a record's listing line must show of its fields.
std::vector<std::string> shown_fields(const json& r) {
    // Gives pieces of text to look for in the line, not the line itself, so the wording around
    // them can change without breaking the comparison. A field left out here is not compared.
    std::vector<std::string> shown;
    if (r.contains("length")) shown.push_back("length " + r["length"].dump());
    // Only the number is required, because the words around it differ between kinds of record.
    if (r.contains("size")) shown.push_back(r["size"].dump());
    // A matching checksum shows one value, so the computed one is looked for only in the mismatch
    // branch below.
    for (const char* key : {"word", "crc32", "stored"}) {
        if (r.contains(key)) shown.push_back(r[key].get<std::string>());
    }
    // A mismatching CRC's line ends at the mismatch; its CRC file is written.
    if (r.contains("output") && r.value("result", "") != "mismatch")
        shown.push_back("-> " + r["output"].get<std::string>());
    for (const char* key : {"text", "kept"}) {
        // The listing puts these in quotes and escapes them, so the JSON value goes through the
        // same function before it is searched for.
        if (r.contains(key)) shown.push_back(pack::in_quotes(r[key].get<std::string>()));
    }
    if (r.contains("component")) shown.push_back(r["component"].get<std::string>() + " image");
    if (r.value("result", "") == "mismatch") {
        shown.push_back("MISMATCH (stored " + r["stored"].get<std::string>() + ", computed " +
                        r["computed"].get<std::string>() + ")");
    } else if (r.contains("result")) {
        // The record's kind supplies the word, so a CRC must read ": crc ok" and an image checksum
        // ": checksum ok".
        shown.push_back(": " + r["kind"].get<std::string>() + " ok");
    }
    if (r.contains("magic")) {
        // The two magics that open a package or an embedded list are printed in full. For sections
        // and images the line just says that the magic is right.
        const bool named = r["kind"] == "package" || r["kind"] == "image-list";
        shown.push_back(named ? "magic " + r["magic"].get<std::string>() : "magic ok");
    }
    return shown;
}

TEST_F(List, JsonHoldsWhatTheTextListingShows) {
    Component kernel = component(TAG_KERNEL, "kernel");
    // An empty string record next to an ordinary one: it must have its own line and its own JSON
    // record.
    kernel.strings = {"built", ""};
    Component jffs2 = component(TAG_JFFS2, "jffs2");
    FlashSection split = flash_section("A-B-05", "S-1", {});
    // A second script version, 42 characters long, so that a repeated record and an overlong value
    // are both in the package.
    split.header.push_back({REC_SCRIPT_VERSION, "S-" + std::string(40, '1')});
    split.components = {{kernel, component(TAG_ROOTFS, "rootfs"), jffs2}};
    WebSection web;
    // One web string with text and one without, under two different tags.
    web.records = {{0x0004, "about"}, {0x0005, ""}};
    web.archive = Payload::of("web");
    FileSection files;
    // Three names that each take another path: one needs a directory, "./flash.bin" is another
    // spelling of the file the flash section writes, and the last has a zero byte inside.
    files.files = {{"etc/f", Payload::of("f")},
                   {"./flash.bin", Payload::of("over")},
                   {std::string("n\0ul", 4), Payload::of("n")}};
    const std::string rich = sectioned_package({split, web, files}).value();
    FlashSection bad_sum = small_flash("A-B-05");
    bad_sum.checksum = 1;
    Component short_trailer = component(TAG_JFFS2, "j");
    // Three bytes where a jffs2 image carries eight, so the input ends inside the trailer.
    short_trailer.jffs2_trailer = "abc";

    struct Case {
        const char* name;
        std::string package;
    } cases[] = {
        {"every section kind", rich},
        {"stray byte", rich + "x"},
        {"cut inside a payload", rich.substr(0, rich.size() - 2)},
        {"cut inside a component", rich.substr(0, 90)},
        {"bad CRC", bad_crc_list()},
        {"bad checksum", sectioned_package({bad_sum}).value()},
        {"jffs2 trailer cut short", bare_image_list({short_trailer}).value()},
        {"no firmware version",
         sectioned_package({flash_section("", "S-1", Payload::of("I"))}).value()},
        {"wrong magic", "PKG?" + rich.substr(4)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both runs read identical bytes, so any difference in status or standard error comes from
        // the choice of output format.
        ToolRun text = list_bytes(c.package);
        ToolRun run = list_bytes(c.package, {"--json"});
        const json doc = parsed(run);
        EXPECT_EQ(run.status, text.status);
        EXPECT_EQ(run.err, text.err);

        // Each record is a listing line, each warning a "warning: " line,
        // in the listing's order.
        std::vector<TextLine> records, warnings;
        for (const TextLine& line : listing_lines(text.out)) {
            (line.text.rfind("warning: ", 0) == 0 ? warnings : records).push_back(line);
        }
        // Has to stop the case on failure, because the loop below uses one index for both lists.
        ASSERT_EQ(doc["records"].size(), records.size()) << text.out << run.out;
        for (size_t i = 0; i < records.size(); ++i) {
            const json& r = doc["records"][i];
            EXPECT_EQ(r["offset"], records[i].offset) << records[i].text;
            // A record without a tag has no such member, and the default matches the empty tag
            // taken from a blank column.
            EXPECT_EQ(r.value("tag", ""), records[i].tag) << records[i].text;
            EXPECT_EQ(r["depth"], records[i].depth) << records[i].text;
            for (const std::string& shown : shown_fields(r)) {
                EXPECT_NE(records[i].text.find(shown), std::string::npos)
                    << records[i].text << " lacks " << shown;
            }
        }
        ASSERT_EQ(doc["warnings"].size(), warnings.size()) << text.out << run.out;
        for (size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_EQ(doc["warnings"][i]["offset"], warnings[i].offset);
            EXPECT_EQ("warning: " + doc["warnings"][i]["text"].get<std::string>(),
                      warnings[i].text);
        }

        // The verdict and the files left, as the text shows them.
        const bool accepted = text.status == 0;
        EXPECT_EQ(doc["verdict"]["accepted"], accepted);
        EXPECT_EQ(doc["verdict"]["exit_status"], text.status);
        // The fault is left out of an accepted document altogether; it is not given as null.
        EXPECT_EQ(doc["verdict"].contains("fault"), !accepted);
        if (!accepted) {
            // Puts the text fault together from the JSON's offset and reason, which shows that the
            // two carry the same information and nothing is lost in either.
            EXPECT_EQ(text.err, "sorvane-pack: " + path("p.pkg") + ": offset " +
                                    std::to_string(doc["verdict"]["fault"]["offset"].get<int>()) +
                                    ": " + doc["verdict"]["fault"]["reason"].get<std::string>() +
                                    "\n");
        }
        // Rebuilds the table from the JSON alone. Each row begins with a newline instead of ending
        // with one, so that " none" can follow the heading on the same line.
        std::string files_text = "files left in /mnt/ramdisk:";
        if (doc["files"].empty()) files_text += " none";
        for (const json& f : doc["files"]) {
            char row[200];
            const unsigned long long size = f["size"].get<unsigned long long>();
            // Pads by bytes and prints the name as it is, which holds here because the names in
            // these packages are plain ASCII. Singular "byte" has a space after it to keep the
            // columns even.
            std::snprintf(row, sizeof row, "\n  %-24s %10llu %s  crc32 %s",
                          f["name"].get<std::string>().c_str(), size, size == 1 ? "byte " : "bytes",
                          f["crc32"].get<std::string>().c_str());
            files_text += row;
        }
        // The added newline makes the last row match to its end, so a CRC cut short or followed by
        // more text is noticed.
        EXPECT_NE(text.out.find(files_text + "\n"), std::string::npos) << text.out << run.out;
    }
}

// ------------------------------------------------------------ several packages

TEST_F(List, SeveralPackagesInTurn) {
    sandbox::write_file(path("good.pkg"), small_sectioned());
    sandbox::write_file(path("bad.pkg"), bad_crc_list());
    sandbox::write_file(path("clean.pkg"), sectioned_package({small_flash("A-B-05")}).value());
    std::filesystem::create_directories(path("dir"));
    // Each package is first listed alone. The cases below are then built from these results, so
    // they test only how several listings are joined.
    const ToolRun good = run_pack({"list", path("good.pkg")});
    const ToolRun bad = run_pack({"list", path("bad.pkg")});
    const ToolRun clean = run_pack({"list", path("clean.pkg")});
    ASSERT_EQ(good.status, 0);
    ASSERT_EQ(bad.status, 1);
    ASSERT_EQ(clean.status, 0);
    // With more than one package given, each listing gets its path as a heading. A single package
    // gets none.
    auto headed = [this](const std::string& name, const ToolRun& one) {
        return path(name) + ":\n" + one.out;
    };
    // A package that cannot be opened is reported on standard error alone and gets no heading on
    // standard output.
    const std::string missing =
        "sorvane-pack: cannot open " + path("missing.pkg") + ": No such file or directory\n";
    const std::string directory = "sorvane-pack: cannot open " + path("dir") + ": Is a directory\n";

    // An argument beginning with "@" is turned into a path in the test's directory by expand. A
    // blank line separates listings but does not follow the last one. The heading depends on how
    // many packages were named, not on how many opened, so good.pkg keeps its heading when the
    // other one is missing.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // One refused or unreadable package makes the whole run 1, even when the ones after it are
        // accepted.
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"all accepted",
         {"@good.pkg", "@clean.pkg"},
         0,
         headed("good.pkg", good) + "\n" + headed("clean.pkg", clean),
         ""},
        {"one refused",
         {"@good.pkg", "@bad.pkg", "@clean.pkg"},
         1,
         headed("good.pkg", good) + "\n" + headed("bad.pkg", bad) + "\n" +
             headed("clean.pkg", clean),
         bad.err},
        {"one missing, the rest listed",
         {"@missing.pkg", "@good.pkg"},
         1,
         headed("good.pkg", good),
         missing},
        {"a directory", {"@dir"}, 1, "", directory},
        {"one missing alone", {"@missing.pkg"}, 1, "", missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"list"};
        for (const std::string& arg : c.args) args.push_back(expand(arg));
        ToolRun run = run_pack(args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST_F(List, SeveralPackagesAsOneJsonArray) {
    sandbox::write_file(path("good.pkg"), small_sectioned());
    sandbox::write_file(path("bad.pkg"), bad_crc_list());
    // Single documents serve as the expected elements, so the array must hold exactly what
    // separate runs print.
    const json good = parsed(run_pack({"list", "--json", path("good.pkg")}));
    const json bad = parsed(run_pack({"list", "--json", path("bad.pkg")}));
    // The missing file stands in the middle to show that it does not end the run, and good.pkg is
    // read a second time through standard input.
    ToolRun run =
        run_pack({"list", "--json", path("good.pkg"), path("missing.pkg"), "-", path("bad.pkg")},
                 path("good.pkg"));
    EXPECT_EQ(run.status, 1);
    json from_stdin = good;
    from_stdin["package"] = "-";
    // One element per argument, in the order given. A package that cannot be opened still takes
    // its place, with an error in place of records, so a reader can match results to arguments by
    // position.
    const json expected = {
        good,
        {{"format", 1}, {"package", path("missing.pkg")}, {"error", "No such file or directory"}},
        from_stdin,
        bad,
    };
    EXPECT_EQ(parsed(run), expected) << run.out;
    // Standard error keeps the order of the arguments and uses the same fault line as the text
    // listing.
    EXPECT_EQ(run.err, "sorvane-pack: cannot open " + path("missing.pkg") +
                           ": No such file or directory\n" +
                           run_pack({"list", path("bad.pkg")}).err);
}

// ------------------------------------------------------------ -q

TEST_F(List, QuietShowsOnlyWarningsAndFaults) {
    sandbox::write_file(path("warned.pkg"), small_sectioned());
    sandbox::write_file(path("bad.pkg"), bad_crc_list());
    sandbox::write_file(path("clean.pkg"), sectioned_package({small_flash("A-B-05")}).value());
    // Without the listing around it the warning needs its own offset. 97 is the content record of
    // "etc/f", the same offset the JSON gives.
    const std::string warning =
        "offset 97: warning: \"etc/f\" needs directory /mnt/ramdisk/etc on the device "
        "(sorvane-pack try --mkdir etc)\n";
    const std::string refusal = run_pack({"list", path("bad.pkg")}).err;
    // If this were empty, the refused cases below would pass with no message at all.
    ASSERT_NE(refusal, "");

    // Warnings go to standard output and faults to standard error. In the run of several, bad.pkg
    // therefore has a heading with nothing under it, while its fault appears in the other stream.
    // Clean packages leave no trace in either.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"clean", {"-q", "@clean.pkg"}, 0, "", ""},
        {"warned", {"--quiet", "@warned.pkg"}, 0, warning, ""},
        {"refused", {"-q", "@bad.pkg"}, 1, "", refusal},
        // With several, only those with findings are named.
        {"several",
         {"-q", "@clean.pkg", "@warned.pkg", "@bad.pkg"},
         1,
         path("warned.pkg") + ":\n" + warning + path("bad.pkg") + ":\n",
         refusal},
        {"several clean", {"-q", "@clean.pkg", "@clean.pkg"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"list"};
        for (const std::string& arg : c.args) args.push_back(expand(arg));
        ToolRun run = run_pack(args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// ------------------------------------------------------------ a path that is no regular file

// A pipe or a FIFO is listed as the file it carries, read once; the name
// shown is the path given.
TEST_F(List, APathThatIsNoRegularFileIsReadOnce) {
    const std::string fifo = path("fifo");
    // The package's name in a run's text, wherever it stands, as NAME.
    const auto named = [&](const std::string& text, const std::string& name_pattern) {
        // The path differs with each way of passing the package, so it is replaced by one word in
        // both outputs before they are compared. All occurrences are replaced, because the JSON
        // and the fault line both name it.
        return std::regex_replace(text, std::regex(name_pattern), "NAME");
    };
    struct Path {
        const char* name;
        PipedPath kind;
        // Used as a regular expression, since the number in a /dev/fd path is not known in
        // advance.
        std::string shown;  // a pattern of the name shown
    } paths[] = {
        {"list <(cat p.pkg)", PipedPath::substitution, "/dev/fd/[0-9]+"},
        {"cat p.pkg | list /dev/stdin", PipedPath::dev_stdin, "/dev/stdin"},
        {"list FIFO, with a writer", PipedPath::fifo, fifo},
    };
    // One accepted and one refused package, so both the listing and the fault line are checked
    // over a pipe.
    for (const std::string& bytes : {small_sectioned(), bad_crc_list()}) {
        sandbox::write_file(path("p.pkg"), bytes);
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
            std::vector<std::string> by_path = {"list"};
            by_path.insert(by_path.end(), options.begin(), options.end());
            // Copied before the path is added, so the two commands differ only in how the package
            // is named.
            std::vector<std::string> args = by_path;
            by_path.push_back(path("p.pkg"));
            args.push_back(PACKAGE_WORD);
            const ToolRun listed = run_pack(by_path);
            for (const Path& how : paths) {
                SCOPED_TRACE(std::string(how.name) + (options.empty() ? "" : " --json"));
                // A pipe cannot be rewound or opened a second time for the same bytes, so a second
                // pass over the input would come out different from the listing by path.
                const ToolRun through = run_pack_through(how.kind, args, path("p.pkg"), fifo);
                EXPECT_EQ(through.status, listed.status);
                EXPECT_EQ(named(through.out, how.shown), named(listed.out, path("p.pkg")));
                EXPECT_EQ(named(through.err, how.shown), named(listed.err, path("p.pkg")));
            }
        }
    }
}

// `list FIFO` with nobody to write it waits in the open, as `cat FIFO` does.
TEST_F(List, AFifoWithoutAWriterWaitsForOne) { expect_waiting_for_a_writer("list", path("fifo")); }

// ------------------------------------------------------------ command line

// ------------------------------------------------------------ the device judged

// list --installed VERSION and --factory against the real device tool with
// that /etc/firmware-version ("VERSION\n") and facmode: the same verdict and
// the same lines, and the fault names the device.
TEST_F(List, InstalledVersionAndFactoryModeAsTheDeviceJudges) {
    // The lines a device prints for a lower version code and for a version that cannot be split.
    // They are taken from shared constants so the rows do not repeat the wording.
    const std::string down = MSG_NOT_BACKWARD_COMPATIBLE, invalid = MSG_INVALID_VERSION_STRING;
    struct Row {
        std::string package;                   // its firmware version; empty: none
        // Unset leaves the option out, and list then judges by the package's own version. The
        // device is given that same version below.
        std::optional<std::string> installed;  // --installed; none: the package's own
        // Lets a package with another prefix through. It does not help with a lower code or with a
        // version that cannot be parsed.
        bool factory;
        int status;
        // Printed after the lines for the versions and the image size, so the gate is reached only
        // when the whole flash section has been read. Empty means the device accepts.
        std::string gate;  // the device's lines after the flash section's
        // Only some refusals spell this out. For the others the test still requires that list
        // prints a fault, and compares the device's lines through the JSON.
        std::string err;   // list's fault after "offset N: "; empty: accepted
    } rows[] = {
        {"A-B-05", std::nullopt, false, 0, "", ""},
        {"A-B-05", std::nullopt, true, 0, "", ""},
        {"A-B-05", "A-B-05", false, 0, "", ""},
        {"A-B-05", "A-B-04", false, 0, "", ""},  // a higher code is an upgrade
        {"A-B-05", "A-B-06", false, 1, down + "\nInvalid firmware version A-B-05.\n",
         "firmware version \"A-B-05\": a device with \"A-B-06\" installed refuses it (the device "
         "prints \"" +
             down + "\"; \"Invalid firmware version A-B-05.\")"},
        // Factory mode lets another prefix pass, never a lower code.
        {"A-B-05", "A-B-06", true, 1, down + "\nInvalid firmware version A-B-05.\n",
         "firmware version \"A-B-05\": a device with \"A-B-06\" installed in factory mode refuses "
         "it (the device prints \"" +
             down + "\"; \"Invalid firmware version A-B-05.\")"},
        // Another prefix: the device prints the package's prefix alone.
        {"A-B-05", "A-C-05", false, 1, "Invalid firmware version A-B.\n",
         "firmware version \"A-B-05\": a device with \"A-C-05\" installed refuses it (the device "
         "prints \"Invalid firmware version A-B.\")"},
        {"A-B-05", "A-C-05", true, 0, "", ""},
        {"A-B-05", "AB05", false, 1, invalid + "\nInvalid firmware version A-B-05.\n", ""},
        {"A-B-05", "AB05", true, 1, invalid + "\nInvalid firmware version A-B-05.\n", ""},
        {"A-B-05", "B-05", true, 1, invalid + "\nInvalid firmware version A-B.\n", ""},
        // A package the gate refuses on its own version passes on another.
        {"A-B-5", std::nullopt, false, 1, down + "\nInvalid firmware version A-B-5.\n", ""},
        {"A-B-5", "A-B-4", false, 0, "", ""},
        {"AB-05", "A-B-05", true, 1, invalid + "\nInvalid firmware version AB.\n", ""},
        // The device reads 31 characters of the installed line: its last
        // '-' is then the one before "05", not the one before "99".
        {"A-B-05", "A-B-05" + std::string(26, 'x') + "-99", false, 0, "", ""},
        {"A-B-05", "A-B-06" + std::string(26, 'x') + "-00", true, 1,
         down + "\nInvalid firmware version A-B-05.\n", ""},
        // Only the first line of the file counts.
        {"A-C-05", "A-B-05\nA-C-05", false, 1, "Invalid firmware version A-C.\n", ""},
        // Without a firmware version the gate is never asked.
        {"", "A-B-05", true, 1, "Invalid firmware version .\n", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.package + " on " + row.installed.value_or("its own") +
                     (row.factory ? ", factory mode" : ""));
        sandbox::reset();
        // The helper needs some version, so a valid one is used and then removed for the row that
        // has none. That also removes the script version, which is why the expected head for that
        // row is the image size alone.
        FlashSection flash = small_flash(row.package.empty() ? "A-B-05" : row.package);
        if (row.package.empty()) flash.header.clear();
        const std::string package = sectioned_package({flash}).value();
        sandbox::write_file(path("p.pkg"), package);
        std::vector<std::string> options;
        if (row.installed) options = {"--installed", *row.installed};
        if (row.factory) options.push_back("--factory");
        // Added last so that it can be taken off again for the text run further down.
        options.push_back("--json");
        std::vector<std::string> args = {"list"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path("p.pkg"));
        const ToolRun listed = run_pack(args);

        // The file has the version as one line. The row with a newline inside its version
        // therefore makes two lines, and only the first may count.
        sandbox::set_installed_version(row.installed.value_or(row.package) + "\n");
        // The probe's exit status is how the device learns of factory mode: 0 means on and 1 means
        // off.
        sandbox::set_probe_exit(row.factory ? 0 : 1);
        const ToolRun device = run_package_file(package);
        const std::string head =
            row.package.empty() ? "System image size = 4\n" : flash_lines(row.package, "S-1", 4);
        // The real tool is checked against the row first, so that the comparison with list rests
        // on a known result.
        EXPECT_EQ(device.out, head + row.gate);
        EXPECT_EQ(device.status, row.status);

        EXPECT_EQ(listed.status, device.status) << listed.err;
        const json doc = parsed(listed);
        std::string lines;
        for (const json& line : doc["device_output"]) lines += line.get<std::string>() + "\n";
        // Joins the JSON's lines with newlines and requires the device's output byte for byte, so
        // neither an extra line nor a missing one passes.
        EXPECT_EQ(lines, device.out);
        if (!row.err.empty()) {
            // The fault is placed at the firmware version record: 4 bytes of package magic and 10
            // of section header come before it.
            EXPECT_EQ(listed.err,
                      "sorvane-pack: " + path("p.pkg") + ": offset 14: " + row.err + "\n");
        }
        // Holds for every row: there is a fault line exactly when the package is refused.
        EXPECT_EQ(listed.err.empty(), row.status == 0) << listed.err;

        // The text listing judges the same device.
        options.pop_back();
        args = {"list"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path("p.pkg"));
        const ToolRun text = run_pack(args);
        EXPECT_EQ(text.status, device.status);
        EXPECT_EQ(text.err, listed.err);
        EXPECT_NE(text.out.find(row.status == 0 ? "device: accepts (exit status 0)"
                                                : "device: refuses (exit status 1)"),
                  std::string::npos)
            << text.out;
    }
}

// A size field of 2 GiB and over lists as the device prints it, unsigned:
// 3 GiB is 3221225472. The package ends after a 4-byte image.
TEST_F(List, ImageSizeOver2GiBAsTheDevicePrintsIt) {
    // The largest value that fits a signed 32-bit number, the next one up, 3 GiB, and the largest
    // unsigned value. Printed as signed, the last three would come out negative.
    for (const uint32_t size : {0x7FFFFFFFu, 0x80000000u, 0xC0000000u, 0xFFFFFFFFu}) {
        const std::string shown = std::to_string(size);
        SCOPED_TRACE(shown);
        sandbox::reset();
        sandbox::set_installed_version("A-B-05\n");
        FlashSection flash = small_flash("A-B-05", "abcd");
        // Changes only the stated size. The package keeps its four image bytes, so a huge size can
        // be tested without a huge file, and the run must end in a read failure.
        flash.image_size = size;
        const std::string package = sectioned_package({flash}).value();
        const ToolRun device = run_package_file(package);
        // The size line is printed before the image is read, so it appears although the data then
        // runs out.
        EXPECT_EQ(device.out, flash_lines("A-B-05", "S-1", size) + "read fail\n");

        const ToolRun listed = list_bytes(package, {"--json"});
        EXPECT_EQ(listed.status, device.status);
        const json doc = parsed(listed);
        std::string lines;
        for (const json& line : doc["device_output"]) lines += line.get<std::string>() + "\n";
        // A signed conversion in either program would show up here as two different numbers.
        EXPECT_EQ(lines, device.out);
        const ToolRun text = list_bytes(package);
        EXPECT_NE(text.out.find("image record, size " + shown + ", skipped word"),
                  std::string::npos)
            << text.out;
    }
}

TEST_F(List, CommandLineMistakes) {
    // A package that would be accepted, so a failure below can only come from the command line.
    sandbox::write_file(path("p.pkg"), small_sectioned());
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"no package", {"list"}},
        {"--json with -q", {"list", "--json", "-q", path("p.pkg")}},
        {"standard input twice", {"list", "-", path("p.pkg"), "-"}},
        {"unknown option", {"list", "--jsn", path("p.pkg")}},
        {"empty --installed", {"list", "--installed", "", path("p.pkg")}},
        {"--installed without its value", {"list", path("p.pkg"), "--installed"}},
        {"empty package name", {"list", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Standard input is always supplied, so the case that names it twice is refused for the
        // repetition and not for lack of input.
        ToolRun run = run_pack(c.args, path("p.pkg"));
        // Status 2 is kept for mistakes in the command, so that a script can tell them from 1,
        // which means a package was refused or could not be read.
        EXPECT_EQ(run.status, 2);
        // Nothing is listed before the mistake is found, even where a good package comes earlier
        // in the arguments.
        EXPECT_EQ(run.out, "");
        // Only the presence of a message is required; its wording is left open.
        EXPECT_NE(run.err, "");
    }
}

}  // namespace
}  // namespace e2e
