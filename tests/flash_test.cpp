// SPDX-License-Identifier: MIT
// Flash sections and the firmware version gate, run through the real tool.
#include "tests/support/e2e.h"

namespace e2e {
namespace {

// Builds packages with one altered or cut part each, runs the tool on them, and checks the printed
// text and exit status, in most tests also the files left behind. Header tests cover the version
// records and the section magic, image tests the size, checksum, embedded image lists, short input
// and a full disk, and gate tests whether the package version may follow the installed one.
// FlashHeader and FlashImage start from a device that already has a version installed, while Gate
// sets that up for each case. Tests that run the tool more than once restart the sandbox between
// runs, so files from one run don't count in the next.
class FlashHeader : public InstalledDeviceTest {};

// A version line is printed as its record is read, so repeated records print repeatedly, but the
// exit status depends on the last firmware record alone. The NUL case gives std::string an
// explicit length of 11 (6 + 1 + 4), since otherwise the literal would stop at the NUL and "junk"
// would not reach the package.
TEST_F(FlashHeader, VersionRecordsPrintInStreamOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, std::string>> header;
        std::string out;
        int status;
    } cases[] = {
        {"firmware first",
         {{REC_FIRMWARE_VERSION, "A-B-05"}, {REC_SCRIPT_VERSION, "S-2"}},
         "Firmware version : A-B-05\nSupport script version : S-2\n",
         0},
        {"script first",
         {{REC_SCRIPT_VERSION, "S-2"}, {REC_FIRMWARE_VERSION, "A-B-05"}},
         "Support script version : S-2\nFirmware version : A-B-05\n",
         0},
        {"second firmware record wins",
         {{REC_FIRMWARE_VERSION, "X-Y-01"}, {REC_FIRMWARE_VERSION, "A-B-05"}},
         "Firmware version : X-Y-01\nFirmware version : A-B-05\n",
         0},
        {"empty record empties the version",
         {{REC_FIRMWARE_VERSION, "A-B-05"}, {REC_FIRMWARE_VERSION, ""}},
         "Firmware version : A-B-05\nFirmware version : \n",
         1},
        {"no version records", {}, "", 1},
        {"NUL ends the text",
         {{REC_FIRMWARE_VERSION, std::string("A-B-05\0junk", 11)}},
         "Firmware version : A-B-05\n",
         0},
    };
    for (const Case& c : cases) {
        fresh();
        SCOPED_TRACE(c.name);
        FlashSection flash = small_flash("");
        // Replaces both version records that small_flash() made, so the empty version passed to it
        // has no effect on the package.
        flash.header = c.header;
        // Both failing cases reach the gate with an empty version, hence nothing stands between
        // "version " and the full stop.
        std::string gate = c.status == 0 ? "" : "Invalid firmware version .\n";
        // The refused cases expect a complete flash.bin too, because the gate speaks only after
        // the image has been written.
        expect_run(sectioned_package({flash}).value(), c.out + "System image size = 4\n" + gate,
                   c.status, {{"flash.bin", flash_bin("IMG!")}});
    }
}

// Both texts are 40 characters long, so 9 are dropped from each. The tool must still consume those
// 9 bytes: if they stayed in the stream, the next record tag would be read from the middle of the
// text and the size of 4 would not be found.
TEST_F(FlashHeader, LongVersionsAreCutTo31Characters) {
    const std::string firmware = "A-B-07" + std::string(34, 'x');
    const std::string script(40, 's');
    FlashSection flash = flash_section(firmware, script, Payload::of("IMG!"));
    expect_run(sectioned_package({flash}).value(),
               flash_lines(firmware.substr(0, 31), script.substr(0, 31), 4), 0,
               {{"flash.bin", flash_bin("IMG!")}});
}

TEST_F(FlashHeader, ForeignRecordTagIsAFormatError) {
    FlashSection flash = small_flash("A-B-05");
    // The record goes after the two version records, so both of their lines are printed before the
    // error. flash.bin is left empty because it is created before the records are read.
    flash.header.push_back({0x0003, "x"});
    expect_run(sectioned_package({flash}).value(),
               "Firmware version : A-B-05\nSupport script version : S-1\nWrong PKG file format\n",
               1, {{"flash.bin", ""}});
}

TEST_F(FlashHeader, WrongSectionMagic) {
    FlashSection flash = small_flash("A-B-05");
    // Differs from the right magic, 0xF51614DE, in the lowest bit only. The check comes before
    // flash.bin is created, so no file is expected.
    flash.magic = 0xF51614DF;
    expect_run(sectioned_package({flash}).value(), "Wrong PKG file format\n", 1, {});
}

class FlashImage : public FlashHeader {};

// This is the shortest run of 0xFF that wraps the sum: 16843009 bytes give exactly 2^32 - 1, and
// one more gives 2^32 + 254, stored as 254.
TEST_F(FlashImage, ChecksumMatchesModulo2To32) {
    // 16843010 bytes of 0xFF sum to 2^32 + 254.
    const std::string image(16843010, '\xFF');
    FlashSection flash = small_flash("A-B-05", image);
    // The word after the checksum is copied to flash.bin but takes no part in the sum, so an
    // arbitrary value must still pass.
    flash.trailing_word = 0xDEADBEEF;
    // Checks the helper against the worked number first. Otherwise a helper that summed wrongly
    // could agree with a tool that did the same.
    ASSERT_EQ(flash_bin(image, 0xDEADBEEF).substr(image.size(), 4), u32le(254));
    expect_run(sectioned_package({flash}).value(), flash_lines("A-B-05", "S-1", 16843010), 0,
               {{"flash.bin", flash_bin(image, 0xDEADBEEF)}});
}

TEST_F(FlashImage, FourByteImage) {
    expect_run(sectioned_package({small_flash("A-B-05", "abcd")}).value(),
               flash_lines("A-B-05", "S-1", 4), 0, {{"flash.bin", flash_bin("abcd")}});
    fresh();
    FlashSection bad = small_flash("A-B-05", "abcd");
    // The real sum of "abcd" is 97 + 98 + 99 + 100 = 394. The stored checksum is written out
    // before it is compared, so flash.bin ends with the 1, and the trailing word is not copied.
    bad.checksum = 1;
    expect_run(sectioned_package({bad}).value(),
               flash_lines("A-B-05", "S-1", 4) + "Firmware check sum fail\n", 1,
               {{"flash.bin", "abcd" + u32le(1)}});
}

TEST_F(FlashImage, SizeBelowFourCopiesToTheEndOfInput) {
    // After the first 4 bytes and one block of 4096, 12 bytes remain: "tail", the checksum and the
    // trailing word. They don't fill a block, so none of them is written and flash.bin has 4100
    // bytes.
    const std::string image = "abcd" + std::string(4096, 'x') + "tail";
    FlashSection flash = small_flash("A-B-05", image);
    flash.image_size = 2;
    // The first 4 bytes, then every complete block, then "read fail".
    expect_run(sectioned_package({flash}).value(), flash_lines("A-B-05", "S-1", 2) + "read fail\n",
               1, {{"flash.bin", image.substr(0, 4 + 4096)}});
}

// The size field is unsigned and printed so: the same digits as a signed
// number below 2 GiB, the true size from there on (3 GiB is 3221225472, not
// -1073741824). The package ends after a 4-byte image, so no size needs
// its bytes (list_test lists the same packages).
TEST_F(FlashImage, SizeIsPrintedUnsigned) {
    struct Row {
        uint32_t size;
        const char* shown;
    } rows[] = {
        {0x7FFFFFFFu, "2147483647"},
        {0x80000000u, "2147483648"},
        {0xC0000000u, "3221225472"},  // 3 GiB
        {0xFFFFFFFFu, "4294967295"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        fresh();
        FlashSection flash = small_flash("A-B-05", "abcd");
        flash.image_size = row.size;
        const std::string package = sectioned_package({flash}).value();
        const std::string out =
            "Firmware version : A-B-05\nSupport script version : S-1\n"
            "System image size = " +
            std::string(row.shown) + "\nread fail\n";
        // Only output and status are compared here; what was written to flash.bin is left
        // unchecked.
        const ToolRun run = run_package_file(package);
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(FlashImage, EmbeddedImageList) {
    FlashSection flash = small_flash("A-B-05");
    // Setting components puts an image list where the plain image would be. The jffs2 entry has to
    // be last, because an embedded list ends there and the next section is read after it.
    flash.components = {component(TAG_KERNEL, "kernel"), component(TAG_ROOTFS, "rootfs"),
                        component(TAG_JFFS2, "jffs2")};
    WebSection web;
    web.archive = Payload::of("web");
    Files files = {{"flash.bin", ""}, {"www.tar.gz", "web"}};
    for (const Component& c : *flash.components) {
        add_component_files(files, *find_component(c.tag), c.payload.bytes);
    }
    const long long size = static_cast<long long>(image_list_size(*flash.components));
    expect_run(sectioned_package({flash, web}).value(), flash_lines("A-B-05", "S-1", size), 0,
               files);
}

TEST_F(FlashImage, EmbeddedListWithoutJffs2RunsIntoTheNextSection) {
    FlashSection flash = small_flash("A-B-05");
    flash.components = {component(TAG_KERNEL, "kernel")};
    WebSection web;
    web.archive = Payload::of("web");
    const long long size = static_cast<long long>(image_list_size(*flash.components));
    expect_run(sectioned_package({flash, web}).value(),
               flash_lines("A-B-05", "S-1", size) + "Wrong PKG file format\n", 1,
               {{"flash.bin", ""},
                {"kernel.mkimg", "kernel"},
                {"kernel.crc", hex_line(crc_of("kernel"))}});
}

TEST_F(FlashImage, EmbeddedListFailureEndsTheRun) {
    FlashSection flash = small_flash("A-B-05");
    flash.components = {component(TAG_KERNEL, "kernel")};
    // kernel.crc receives the value stored in the package, not the computed one, so it reads "7"
    // after the failure. The kernel image is kept as well.
    flash.components->at(0).crc = 7;
    expect_run(
        sectioned_package({flash}).value(),
        flash_lines("A-B-05", "S-1", static_cast<long long>(image_list_size(*flash.components))) +
            "CRC check fail\nExtract kernel fail\n",
        1, {{"flash.bin", ""}, {"kernel.mkimg", "kernel"}, {"kernel.crc", "7\n"}});
}

// A section cut anywhere before its end must never pass.
TEST_F(FlashImage, CutSectionsFail) {
    const std::string image = "0123456789";
    const std::string whole = sectioned_package({small_flash("A-B-05", image)}).value();
    // magic, tag, length, magic, two version records
    const size_t header = 4 + 2 + 4 + 4 + (2 + 2 + 6) + (2 + 2 + 3);
    const std::string lines = flash_lines("A-B-05", "S-1", 10);
    const std::string fw = "Firmware version : A-B-05\n";
    const std::string both = fw + "Support script version : S-1\n";
    struct Case {
        const char* name;
        size_t keep;
        std::string out;
        // nullopt means that no flash.bin may exist, an empty string that it exists with no bytes.
        // The change comes once the section magic has been read whole.
        std::optional<std::string> flash;
    } cases[] = {
        {"in the section length", 4 + 2 + 3, "Wrong PKG file format\n", std::nullopt},
        {"in the section magic", 4 + 2 + 4 + 3, "Wrong PKG file format\n", std::nullopt},
        {"at the first record tag", 4 + 2 + 4 + 4, "Wrong PKG file format\n", ""},
        {"inside the version text", 4 + 2 + 4 + 4 + 2 + 2 + 3,
         "Firmware version : A-B\nWrong PKG file format\n", ""},
        {"at the image record tag", header, both + "Wrong PKG file format\n", ""},
        {"in the image size", header + 2 + 2, both + "Wrong PKG file format\n", ""},
        {"in the skipped word", header + 2 + 4 + 1, lines + "Wrong PKG file format\n", ""},
        {"in the first image bytes", header + 2 + 8 + 3, lines + "read fail\n", ""},
        {"in the image", header + 2 + 8 + 9, lines + "read fail\n", image.substr(0, 4)},
        {"before the checksum", header + 2 + 8 + 10, lines + "read fail\n", image},
        {"in the checksum", header + 2 + 8 + 12, lines + "read fail\n", image},
        {"before the checksum's last byte", header + 2 + 8 + 13, lines + "read fail\n", image},
        {"in the trailing word", header + 2 + 8 + 14 + 3, lines + "read fail\n",
         flash_bin(image).substr(0, 14)},
    };
    // Data reaches flash.bin only in fully read units: the first 4 image bytes, the remaining 6,
    // the checksum, then the trailing word. A cut after 9 image bytes therefore leaves 4 bytes in
    // the file, and a cut inside the checksum leaves the 10 image bytes.
    for (const Case& c : cases) {
        fresh();
        SCOPED_TRACE(c.name);
        Files files;
        if (c.flash) files["flash.bin"] = *c.flash;
        expect_run(whole.substr(0, c.keep), c.out, 1, files);
    }
    fresh();
    // The uncut package must pass, which shows that the failures above come from the cuts and not
    // from the package itself.
    expect_run(whole, lines, 0, {{"flash.bin", flash_bin(image)}});
}

TEST_F(FlashImage, FullRamDiskIsWriteFail) {
    for (size_t limit : {4096u, 64u * 1024}) {
        fresh();
        sandbox::limit_ramdisk(limit);
        FlashSection flash = small_flash("A-B-05");
        // The image alone is as large as the limit, so the failure comes at the very end of the
        // output, after the size line has been printed.
        flash.image = Payload::pattern(limit);  // the checksum and trailing word do not fit
        ToolRun run = run_package_file(sectioned_package({flash}).value());
        EXPECT_EQ(run.out,
                  flash_lines("A-B-05", "S-1", static_cast<long long>(limit)) + "write fail\n")
            << limit;
        EXPECT_EQ(run.status, 1) << limit;
    }
}

// The version gate: installed line, package version and factory mode.
struct GateCase {
    const char* name;
    std::optional<std::string> installed;  // nullopt: no version file
    std::string package;
    // Factory mode lifts the prefix comparison only; a lower code is still refused.
    bool factory;
    std::string gate_out;  // after the flash lines
    int status;
};

// The code is the text after the last '-', and the prefix is what stands before it. Codes are
// compared first, as unsigned bytes and over at most two characters, and the package's must not be
// lower: "05" after "10" fails at '0' < '1'. The prefixes must then match. The refusal shows how
// far this got: it names the whole version when the codes fail (A-B-05), but the version without
// its code when the prefixes do (A-C).
const GateCase GATE_CASES[] = {
    {"same version", "A-B-05", "A-B-05", false, "", 0},
    {"higher code", "A-B-05", "A-B-07", false, "", 0},
    {"lower code", "A-B-07", "A-B-05", false,
     "Magic number changed is not backward compatible.\nInvalid firmware version A-B-05.\n", 1},
    {"lower code in factory mode", "A-B-07", "A-B-05", true,
     "Magic number changed is not backward compatible.\nInvalid firmware version A-B-05.\n", 1},
    {"code lower in its first character", "A-B-10", "A-B-05", false,
     "Magic number changed is not backward compatible.\nInvalid firmware version A-B-05.\n", 1},
    {"code higher in its first character", "A-B-05", "A-B-10", false, "", 0},
    {"other prefix", "A-B-05", "A-C-05", false, "Invalid firmware version A-C.\n", 1},
    {"other prefix in factory mode", "A-B-05", "A-C-05", true, "", 0},
    {"package with one dash", "A-B-05", "B-05", false,
     "Invalid version string\nInvalid firmware version B.\n", 1},
    {"package without dash", "A-B-05", "AB05", false,
     "Invalid version string\nInvalid firmware version AB05.\n", 1},
    {"installed with one dash", "B-05", "A-B-05", false,
     "Invalid version string\nInvalid firmware version A-B.\n", 1},
    {"newline after a two-character code", "A-B-05\n", "A-B-05", false, "", 0},
    // "5\n" is greater than "5": the newline takes part in a short code.
    {"newline after a one-character code", "A-B-5\n", "A-B-5", false,
     "Magic number changed is not backward compatible.\nInvalid firmware version A-B-5.\n", 1},
    {"one-character code, no newline", "A-B-5", "A-B-5", false, "", 0},
    {"unsigned code bytes", "A-B-05", "A-B-\xE9\xE9", false, "", 0},
    // Read in full, the installed line's last '-' would fall in "-more".
    {"installed line over 31 characters", "A-B-012345678901234567890123-05-more",
     "A-B-012345678901234567890123-05", false, "", 0},
    // 31 characters and the newline: the whole line up to its newline counts.
    {"installed line of exactly 31 characters, lower package code",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ-1-07\n", "ABCDEFGHIJKLMNOPQRSTUVWXYZ-1-05", false,
     "Magic number changed is not backward compatible.\n"
     "Invalid firmware version ABCDEFGHIJKLMNOPQRSTUVWXYZ-1-05.\n",
     1},
    {"installed line of exactly 31 characters, same version", "ABCDEFGHIJKLMNOPQRSTUVWXYZ-1-07\n",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ-1-07", false, "", 0},
    // Cut at 31 characters just after a '-': both codes are empty.
    {"installed line cut just after a dash, empty package code",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ-123-05\n", "ABCDEFGHIJKLMNOPQRSTUVWXYZ-123-", false, "", 0},
    {"empty version file", "", "A-B-05", false,
     "Invalid version string\nInvalid firmware version A-B-05.\n", 1},
    {"missing version file", std::nullopt, "A-B-05", false,
     "Open version file fail\nInvalid firmware version A-B-05.\n", 1},
    {"only the first line counts", "A-B-05\nA-C-05\n", "A-C-05", false,
     "Invalid firmware version A-C.\n", 1},
};

// Derives from the plain sandbox fixture because the missing-file case needs a device with no
// installed version.
class Gate : public sandbox::SandboxTest {};

TEST_F(Gate, ComparesCodesAndPrefixes) {
    for (const GateCase& c : GATE_CASES) {
        // Must come before the setup below. It also removes the version file of the previous row,
        // without which the nullopt row would find one.
        sandbox::reset();
        SCOPED_TRACE(c.name);
        if (c.installed) sandbox::set_installed_version(*c.installed);
        // A probe that exits with 0 is what puts the tool in factory mode.
        if (c.factory) sandbox::set_probe_exit(0);
        // flash.bin is the same in every row, since a refusal changes the output and the status
        // but not what was extracted.
        expect_run(sectioned_package({small_flash(c.package)}).value(),
                   flash_lines(c.package, "S-1", 4) + c.gate_out, c.status,
                   {{"flash.bin", flash_bin("IMG!")}});
    }
}

// The gate decides after the last section, not after the flash section. The file set behind the
// refused flash image is therefore still unpacked, and only the message and the exit status report
// the refusal.
TEST_F(Gate, RefusedPackageLeavesEverythingExtracted) {
    sandbox::set_installed_version("A-B-05\n");
    FileSection files;
    files.files = {{"note", Payload::of("kept")}};
    expect_run(sectioned_package({small_flash("A-C-05"), files}).value(),
               flash_lines("A-C-05", "S-1", 4) + "Invalid firmware version A-C.\n", 1,
               {{"flash.bin", flash_bin("IMG!")}, {"note", "kept"}});
}

}  // namespace
}  // namespace e2e
