// SPDX-License-Identifier: MIT
// The package format byte for byte, as README.md documents it. The packages
// here are written out in literal bytes, not with format.h's constants and the
// writer, so that a changed magic, tag, scrambling offset or trailer size
// cannot pass by changing the packages the other suites write alike.
#include "tests/support/e2e.h"

namespace e2e {
namespace {

// Bytes from hex pairs separated by spaces: hex("F4 D8") is "\xF4\xD8".
std::string hex(const char* pairs) {
    std::string bytes;
    for (const char* p = pairs; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        bytes.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return bytes;
}

// Every image kind once: tag, unused length, magic, one string record under
// the kind's string tag, the payload record and the payload's CRC-32. The
// jffs2 image is followed by its 8 skipped bytes.
const std::string KERNEL = hex("04 80 00 00 00 00 6E 72 65 6B  0B 00 01 00 C5") +
                           hex("00 00 06 00 00 00") + "kernel" + hex("AB 9A D2 5D");
const std::string ROOTFS = hex("05 80 00 00 00 00 6D 61 72 63  01 00 01 00 CC") +
                           hex("00 00 06 00 00 00") + "rootfs" + hex("8B 26 5C 26");
const std::string L2BOOT = hex("06 80 00 00 00 00 62 6D 72 61  0C 00 01 00 8C") +
                           hex("00 00 06 00 00 00") + "l2boot" + hex("BC F4 BC 72");
const std::string L0BOOT = hex("07 80 00 00 00 00 87 55 44 60  0C 00 01 00 8A") +
                           hex("00 00 06 00 00 00") + "l0boot" + hex("DC A7 7C 08");
const std::string BOOTENV = hex("08 80 00 00 00 00 76 65 74 62  0C 00 01 00 BF") +
                            hex("00 00 07 00 00 00") + "bootenv" + hex("81 73 DC 8B");
const std::string JFFS2 = hex("09 80 00 00 00 00 32 73 66 6A  0C 00 01 00 C4") +
                          hex("00 00 05 00 00 00") + "jffs2" + hex("09 FC 72 8B") + "TRAILER!";

// The flash section's header: tag, unused length, magic, the firmware
// version "A-B-05" and the support script version "S-1", both scrambled.
const std::string FLASH_HEADER = hex("00 80 00 00 00 00 DE 14 16 F5") +
                                 hex("01 00 06 00 9B 88 9E 8A 8E 94") + hex("02 00 03 00 AD 88 8D");
const std::string FLASH_LINES =
    "Firmware version : A-B-05\nSupport script version : S-1\nSystem image size = ";

class Format : public InstalledDeviceTest {};

TEST_F(Format, SectionedPackage) {
    const std::string package =
        hex("F4 D8 BC 30") + FLASH_HEADER +
        // image record: size 4, skipped word, the image, its byte sum, trailing word
        hex("00 00 04 00 00 00 00 00 00 00") + "IMG!" + hex("FE 00 00 00 0D F0 AD 0B") +
        // web section: tag, length, magic, a string record passed over, the archive
        hex("01 80 00 00 00 00 BF 37 39 8C") + hex("08 00 02 00") + "ab" +
        hex("02 80 03 00 00 00") + "web" +
        // file-set section: tag, length, magic, a name record and its payload
        hex("03 80 00 00 00 00 31 B2 9A 57") + hex("06 00 04 00") + "note" +
        hex("02 80 04 00 00 00") + "kept";
    expect_run(package, FLASH_LINES + "4\n", 0,
               {{"flash.bin", "IMG!" + hex("FE 00 00 00 0D F0 AD 0B")},
                {"www.tar.gz", "web"},
                {"note", "kept"}});
}

const Files LIST_FILES = {
    {"kernel.mkimg", "kernel"},    {"kernel.crc", "5dd29aab\n"}, {"cramfs.img", "rootfs"},
    {"cramfs.crc", "265c268b\n"},  {"l2boot.bin", "l2boot"},     {"l2boot.crc", "72bcf4bc\n"},
    {"l0boot.bin", "l0boot"},      {"l0boot.crc", "87ca7dc\n"},  {"bootenv", "bootenv"},
    {"bootenv.crc", "8bdc7381\n"}, {"jffs2.img", "jffs2"},       {"jffs2.crc", "8b72fc09\n"},
};

TEST_F(Format, BareImageList) {
    // The jffs2 image and its 8 bytes do not end a bare list.
    expect_run(hex("A9 39 B5 76") + KERNEL + ROOTFS + L2BOOT + JFFS2 + L0BOOT + BOOTENV, "", 0,
               LIST_FILES);
}

TEST_F(Format, EmbeddedImageList) {
    // The flash image is an image list, which ends after the jffs2 image and
    // its 8 bytes; a file-set section follows.
    const std::string list =
        hex("A9 39 B5 76") + KERNEL + ROOTFS + L2BOOT + L0BOOT + BOOTENV + JFFS2;
    const std::string package = hex("F4 D8 BC 30") + FLASH_HEADER + hex("00 00") +
                                u32le(static_cast<uint32_t>(list.size())) + hex("00 00 00 00") +
                                list + hex("03 80 00 00 00 00 31 B2 9A 57") + hex("06 00 04 00") +
                                "note" + hex("02 80 04 00 00 00") + "kept";
    Files files = LIST_FILES;
    files["flash.bin"] = "";
    files["note"] = "kept";
    expect_run(package, FLASH_LINES + std::to_string(list.size()) + "\n", 0, files);
}

}  // namespace
}  // namespace e2e
