// SPDX-License-Identifier: MIT
// Bare image lists and component images, run through the real tool.
#include "tests/support/e2e.h"

namespace e2e {
namespace {

// The component table as the device's update procedure expects it, written
// out here rather than taken from the format header, so a wrong row there
// shows up.
struct Kind {
    // Written first in a component body, in little-endian order, and also used to single out
    // 0x8009, whose raw body needs extra bytes.
    uint16_t tag;
    const char* output_name;
    const char* crc_name;
    uint32_t magic;
    // The one record tag under which this kind takes string records. Another kind's tag here is a
    // format error.
    uint16_t string_tag;
    // The last line printed when this kind fails, held without its newline.
    const char* failure_line;
};

// The kernel row must stay first, because KernelRefusesTheOtherStringTags takes KINDS[0] and
// expects the kernel's file and failure line.
const Kind KINDS[] = {
    {0x8004, "kernel.mkimg", "kernel.crc", 0x6B65726E, 0x000B, "Extract kernel fail"},
    {0x8005, "cramfs.img", "cramfs.crc", 0x6372616D, 0x0001, "Extract rootfs fail"},
    {0x8006, "l2boot.bin", "l2boot.crc", 0x61726D62, 0x000C, "Extract armboot fail"},
    {0x8007, "l0boot.bin", "l0boot.crc", 0x60445587, 0x000C, "Extract l0boot fail"},
    {0x8008, "bootenv", "bootenv.crc", 0x62746576, 0x000C, "Extract bootenv fail"},
    {0x8009, "jffs2.img", "jffs2.crc", 0x6A667332, 0x000C, "Extract jffs2 fail"},
};

// A component body written by hand, for the layouts the writer never makes.
std::string body(const Kind& kind, const std::string& records) {
    // The length field is left at zero, yet the raw layouts built on this are expected to extract,
    // so the tests also hold that the tool does not depend on it.
    return u16le(kind.tag) + u32le(0) + u32le(kind.magic) + records;
}

// A payload record and its CRC, after which a component body is complete.
const std::string WHOLE_PAYLOAD = u16le(0) + u32le(3) + "abc" + u32le(crc_of("abc"));

class ImageList : public sandbox::SandboxTest {};

TEST_F(ImageList, EveryKindIsExtractedWithItsCrcFile) {
    for (const Kind& kind : KINDS) {
        // Each run starts from an empty sandbox, so a file left by the previous kind cannot
        // satisfy or spoil this one's expectations.
        sandbox::reset();
        SCOPED_TRACE(kind.output_name);
        Component c = component(kind.tag, std::string("payload of ") + kind.output_name);
        // String records are skipped without a trace in the output. The empty one and the 300-byte
        // one, too long for a one-byte length, show that the reader steps over exactly the stated
        // length.
        c.strings = {"a string record", "", std::string(300, 's')};
        const std::string payload = c.payload.bytes;
        expect_run(bare_image_list({c}).value(), "", 0,
                   {{kind.output_name, payload}, {kind.crc_name, hex_line(crc_of(payload))}});

        // The same body under its raw layout: tag, length, magic, records.
        sandbox::reset();
        // Only the 0x8009 body is followed by eight more bytes, its trailer. The other kinds end
        // at their CRC.
        const std::string raw = u32le(IMAGE_LIST_MAGIC) +
                                body(kind, u16le(kind.string_tag) + u16le(1) + "x" + u16le(0) +
                                               u32le(3) + "abc" + u32le(crc_of("abc"))) +
                                (kind.tag == 0x8009 ? std::string(8, '\0') : "");
        expect_run(raw, "", 0,
                   {{kind.output_name, "abc"}, {kind.crc_name, hex_line(crc_of("abc"))}});
    }
}

TEST_F(ImageList, EveryKindReportsItsFailures) {
    for (const Kind& kind : KINDS) {
        const std::string fail = std::string(kind.failure_line) + "\n";
        SCOPED_TRACE(kind.output_name);

        sandbox::reset();
        Component bad_crc = component(kind.tag, "payload");
        // The CRC file receives the stored value, not the computed one, and it is written even
        // though the check fails: 0x00000ABC becomes "abc" and a newline.
        bad_crc.crc = 0x00000ABC;  // high zero digits are not written
        expect_run(bare_image_list({bad_crc}).value(), "CRC check fail\n" + fail, 1,
                   {{kind.output_name, "payload"}, {kind.crc_name, "abc\n"}});

        sandbox::reset();
        Component bad_magic = component(kind.tag, "payload");
        // The output file is created before the magic is checked, so a refused component still
        // leaves it behind, empty.
        bad_magic.magic = 0x1234ABCD;
        expect_run(bare_image_list({bad_magic}).value(), "Wrong magic number 0x1234abcd\n" + fail,
                   1, {{kind.output_name, ""}});

        // A string record under another kind's string tag is not allowed,
        // though a whole payload follows.
        sandbox::reset();
        // Kinds that accept 0x000C are given 0x000B. The kernel and the root file system accept
        // other tags, so they are given 0x000C.
        uint16_t foreign = kind.string_tag == 0x000C ? 0x000B : 0x000C;
        expect_run(u32le(IMAGE_LIST_MAGIC) + body(kind, u16le(foreign) + u16le(0) + WHOLE_PAYLOAD),
                   "Wrong PKG file format\n" + fail, 1, {{kind.output_name, ""}});
    }
}

TEST_F(ImageList, KernelRefusesTheOtherStringTags) {
    // These are the two string tags that other rows of KINDS use. The table test tries just one
    // foreign tag per kind, so 0x0001 is covered for the kernel only here.
    for (uint16_t tag : {0x000C, 0x0001}) {
        sandbox::reset();
        expect_run(u32le(IMAGE_LIST_MAGIC) + body(KINDS[0], u16le(tag) + u16le(0) + WHOLE_PAYLOAD),
                   "Wrong PKG file format\nExtract kernel fail\n", 1, {{"kernel.mkimg", ""}});
    }
}

TEST_F(ImageList, CrcOfTheCheckStringAndOfNothing) {
    // cbf43926 is the well-known CRC-32 check value of the digits 1 to 9.
    expect_run(bare_image_list({component(TAG_KERNEL, "123456789")}).value(), "", 0,
               {{"kernel.mkimg", "123456789"}, {"kernel.crc", "cbf43926\n"}});
    sandbox::reset();
    // An empty payload has CRC 0, which is written as the single digit "0" rather than as an empty
    // or padded line.
    expect_run(bare_image_list({component(TAG_ROOTFS, "")}).value(), "", 0,
               {{"cramfs.img", ""}, {"cramfs.crc", "0\n"}});
}

TEST_F(ImageList, PayloadsAcrossBlockBoundaries) {
    // One byte short of a 4096-byte block, exactly one block, one byte over, and three blocks with
    // a 5-byte tail (12293 bytes).
    for (uint64_t size : {4095, 4096, 4097, 3 * 4096 + 5}) {
        sandbox::reset();
        Component c;
        c.tag = TAG_JFFS2;
        c.payload = Payload::pattern(size);
        std::string payload;
        StringSink sink;
        // The expected bytes come from writing the same payload into a string, so they match what
        // the package carries.
        Writer(sink).bytes(c.payload);
        Files files;
        add_component_files(files, *find_component(TAG_JFFS2), sink.bytes);
        expect_run(bare_image_list({c}).value(), "", 0, files);
    }
}

TEST_F(ImageList, AnyOrderRepeatsAndImagesAfterJffs2) {
    std::vector<Component> list = {
        component(TAG_JFFS2, "j1"),    component(TAG_KERNEL, "k1"), component(TAG_BOOTENV, "b"),
        component(TAG_KERNEL, "k2"),   component(TAG_L0BOOT, "l0"), component(TAG_L2BOOT, "l2"),
        component(TAG_ROOTFS, "root"), component(TAG_JFFS2, "j2"),
    };
    // A kernel image follows this trailer, so the reader must skip exactly eight bytes, whatever
    // they hold, to find the next tag.
    list[0].jffs2_trailer = "8 bytes!";
    Files files;
    // Added in list order, so a later component of the same kind replaces the earlier one's files,
    // as it does in the RAM-disk.
    for (const Component& c : list)
        add_component_files(files, *find_component(c.tag), c.payload.bytes);
    // Checks the expectation itself before the tool is compared with it: the second kernel and the
    // second jffs2 image must win.
    EXPECT_EQ(files["kernel.mkimg"], "k2");
    EXPECT_EQ(files["jffs2.img"], "j2");
    expect_run(bare_image_list(list).value(), "", 0, files);
}

TEST_F(ImageList, EmptyListSucceedsAndWritesNothing) {
    expect_run(u32le(IMAGE_LIST_MAGIC), "", 0, {});
}

TEST_F(ImageList, NeedsNoInstalledVersion) {
    const std::string package = bare_image_list({component(TAG_KERNEL, "k")}).value();
    // An empty version, one without dashes and one of a different prefix must all be ignored,
    // since a bare image list carries no version to compare.
    for (const char* installed : {"", "garbage", "Z-Z-99\n"}) {
        sandbox::reset();
        sandbox::set_installed_version(installed);
        EXPECT_EQ(run_package_file(package).status, 0) << installed;
    }
    sandbox::reset();
    EXPECT_EQ(run_package_file(package).status, 0) << "no version file";
}

TEST_F(ImageList, UnknownImageTagIsAFormatError) {
    // The tag is valid for a section but not for an image, and it is refused before any output
    // file is created.
    expect_run(u32le(IMAGE_LIST_MAGIC) + u16le(TAG_FLASH_SECTION), "Wrong PKG file format\n", 1,
               {});
}

TEST_F(ImageList, EndOfInputAtAnImageTagEndsTheList) {
    const std::string list = bare_image_list({component(TAG_KERNEL, "k")}).value();
    Files files = {{"kernel.mkimg", "k"}, {"kernel.crc", hex_line(crc_of("k"))}};
    // One byte is only half of a two-byte tag. It counts as the end of the list, so the run still
    // succeeds.
    expect_run(list + "\x05", "", 0, files);
}

// A package cut inside a component image must never pass.
TEST_F(ImageList, CutComponentsFail) {
    // The component has no string records, so its payload record starts right at the end of the
    // header and the cut points below can be added up by hand.
    const std::string whole = bare_image_list({component(TAG_KERNEL, "kernel")}).value();
    const size_t header = 4 + 2 + 4 + 4;  // list magic, tag, length, magic
    struct Case {
        const char* name;
        // Bytes kept from the front. The header is 14 bytes, so "in the payload" keeps 14 + 2 + 4
        // + 3 = 23, which leaves three of the six payload bytes.
        size_t keep;
        // What is printed before the kernel's failure line. A cut magic is reported with its
        // missing high bytes as zero: the two bytes that arrive, 6e 72, read as 0x726e.
        std::string out;
        // A payload that arrives in part leaves an empty file, while a complete one stays in place
        // although its CRC never came.
        Files files;
    } cases[] = {
        {"in the image length", 4 + 2 + 2, "Wrong PKG file format\n", {}},
        {"in the magic", 4 + 2 + 4 + 2, "Wrong magic number 0x726e\n", {{"kernel.mkimg", ""}}},
        {"at the record tag", header, "Wrong PKG file format\n", {{"kernel.mkimg", ""}}},
        {"in the record tag", header + 1, "Wrong PKG file format\n", {{"kernel.mkimg", ""}}},
        {"in the payload size", header + 2 + 3, "Wrong PKG file format\n", {{"kernel.mkimg", ""}}},
        {"in the payload", header + 2 + 4 + 3, "read fail\n", {{"kernel.mkimg", ""}}},
        {"before the CRC", header + 2 + 4 + 6, "read fail\n", {{"kernel.mkimg", "kernel"}}},
        {"in the CRC", header + 2 + 4 + 6 + 3, "read fail\n", {{"kernel.mkimg", "kernel"}}},
    };
    for (const Case& c : cases) {
        sandbox::reset();
        SCOPED_TRACE(c.name);
        expect_run(whole.substr(0, c.keep), c.out + "Extract kernel fail\n", 1, c.files);
    }
}

TEST_F(ImageList, FullRamDiskIsWriteFail) {
    // A quarter of the 64 KiB payload, so space runs out while the payload is being written and no
    // CRC file is reached.
    sandbox::limit_ramdisk(16 * 1024);
    Component c;
    c.tag = TAG_ROOTFS;
    c.payload = Payload::pattern(64 * 1024);
    ToolRun run = run_package_file(bare_image_list({c}).value());
    EXPECT_EQ(run.out, "write fail\nExtract rootfs fail\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(sandbox::read_output("cramfs.crc"));
}

TEST_F(ImageList, FullRamDiskAtTheCrcFileIsWriteFail) {
    // The payload fits exactly; the CRC file's one line does not.
    sandbox::limit_ramdisk(8 * 1024);
    // Two whole 4096-byte blocks use up the limit, so the payload is stored and the failure comes
    // from the CRC line after it.
    Component c = component(TAG_KERNEL, std::string(8 * 1024, 'k'));
    ToolRun run = run_package_file(bare_image_list({c}).value());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "write fail\nExtract kernel fail\n");
}

}  // namespace
}  // namespace e2e
