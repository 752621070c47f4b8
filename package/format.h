// SPDX-License-Identifier: MIT
// Every fact of the update package format in one place: magics, tags, sizes,
// output names, device paths and the lines the tool prints. The device tool
// reads packages with these values and the package writer in pack/ writes
// them, so the two can never disagree.
//
// Package layout, all integers unsigned little-endian without gaps:
//
//   sectioned package   u32 PKG_MAGIC, then sections up to the end of input,
//                       each a u16 section tag and its body
//   bare image list     u32 IMAGE_LIST_MAGIC, then images up to the end of
//                       input, each a u16 image tag and a component body
//
//   string record       u16 length L, L bytes of text (plain or scrambled)
//   counted payload     u32 count N, N bytes
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvane {

// Package magics, read as the first u32 of the input.
constexpr uint32_t PKG_MAGIC = 0x30BCD8F4;         // bytes F4 D8 BC 30
constexpr uint32_t IMAGE_LIST_MAGIC = 0x76B539A9;  // bytes A9 39 B5 76

// Package-level section tags.
constexpr uint16_t TAG_FLASH_SECTION = 0x8000;
constexpr uint16_t TAG_WEB_SECTION = 0x8001;
constexpr uint16_t TAG_FILE_SECTION = 0x8003;

// Section magics, the second u32 of each section body (after its length).
constexpr uint32_t FLASH_SECTION_MAGIC = 0xF51614DE;  // bytes DE 14 16 F5
constexpr uint32_t WEB_SECTION_MAGIC = 0x8C3937BF;    // bytes BF 37 39 8C
constexpr uint32_t FILE_SECTION_MAGIC = 0x579AB231;   // bytes 31 B2 9A 57

// Records inside sections and component images.
constexpr uint16_t REC_IMAGE_DATA = 0x0000;        // flash image, component payload
constexpr uint16_t REC_FIRMWARE_VERSION = 0x0001;  // scrambled string (flash header)
constexpr uint16_t REC_SCRIPT_VERSION = 0x0002;    // scrambled string (flash header)
constexpr uint16_t REC_FILE_NAME = 0x0006;         // plain string (file-set section)
constexpr uint16_t TAG_CONTENT_DATA = 0x8002;      // payload of web and file-set sections

// Image tags of an image list, and the magic that opens each component body.
constexpr uint16_t TAG_KERNEL = 0x8004;
constexpr uint16_t TAG_ROOTFS = 0x8005;
constexpr uint16_t TAG_L2BOOT = 0x8006;
constexpr uint16_t TAG_L0BOOT = 0x8007;
constexpr uint16_t TAG_BOOTENV = 0x8008;
constexpr uint16_t TAG_JFFS2 = 0x8009;

constexpr uint32_t KERNEL_MAGIC = 0x6B65726E;   // bytes 6E 72 65 6B
constexpr uint32_t ROOTFS_MAGIC = 0x6372616D;   // bytes 6D 61 72 63
constexpr uint32_t L2BOOT_MAGIC = 0x61726D62;   // bytes 62 6D 72 61
constexpr uint32_t L0BOOT_MAGIC = 0x60445587;   // bytes 87 55 44 60
constexpr uint32_t BOOTENV_MAGIC = 0x62746576;  // bytes 76 65 74 62
constexpr uint32_t JFFS2_MAGIC = 0x6A667332;    // bytes 32 73 66 6A

// String record tags inside component bodies: the kernel has its own, the
// root file system shares the firmware version's value, the rest share one.
constexpr uint16_t KERNEL_STRING_TAG = 0x000B;
constexpr uint16_t ROOTFS_STRING_TAG = 0x0001;
constexpr uint16_t COMPONENT_STRING_TAG = 0x000C;

// Bytes that follow a jffs2 image in an image list; skipped unread.
constexpr size_t JFFS2_TRAILER_SIZE = 8;

// Scrambled text: stored byte i = (plain byte i + i + SCRAMBLE_OFFSET) mod 256.
constexpr uint8_t SCRAMBLE_OFFSET = 0x5A;

// Sizes.
constexpr size_t COPY_BLOCK_SIZE = 4096;  // payloads pass through one block at a time
constexpr size_t MAX_VERSION_TEXT = 31;   // version buffers hold 31 characters and a NUL
constexpr size_t VERSION_BUFFER_SIZE = MAX_VERSION_TEXT + 1;
constexpr size_t OUTPUT_PATH_SIZE = 128;  // "%s/%s" of EXTRACT_DIR and a name, with NUL
constexpr size_t MAX_STRING_RECORD = 0xFFFF;

// Device paths and the probe command line. Fixed: nothing at run time
// changes where the tool reads or writes.
constexpr const char* EXTRACT_DIR = "/mnt/ramdisk";
constexpr const char* VERSION_FILE = "/etc/firmware-version";
constexpr const char* FACTORY_PROBE_COMMAND = "facmode checkfac";
constexpr const char* PROGRAM_NAME = "sorvane";

// A name from a file-set section must leave room for EXTRACT_DIR, the slash
// and the NUL in an output path: 127 - 12 - 1 = 114 characters.
constexpr size_t text_length(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}
constexpr size_t EXTRACT_DIR_LENGTH = text_length(EXTRACT_DIR);
constexpr size_t MAX_FILE_NAME = OUTPUT_PATH_SIZE - 1 - EXTRACT_DIR_LENGTH - 1;
static_assert(MAX_FILE_NAME == 114, "file names fit an output path");

// Fixed output names inside EXTRACT_DIR.
constexpr const char* FLASH_IMAGE_NAME = "flash.bin";
constexpr const char* WEB_ARCHIVE_NAME = "www.tar.gz";

// Lines the tool prints on standard output (each followed by a newline).
constexpr const char* MSG_WRONG_FORMAT = "Wrong PKG file format";
constexpr const char* MSG_OPEN_OUTPUT_FAIL = "Open output file fail";
constexpr const char* MSG_OPEN_CRC_FAIL = "Open output crc file fail";
constexpr const char* MSG_READ_FAIL = "read fail";
constexpr const char* MSG_WRITE_FAIL = "write fail";
constexpr const char* MSG_CRC_FAIL = "CRC check fail";
constexpr const char* MSG_CHECKSUM_FAIL = "Firmware check sum fail";
constexpr const char* MSG_NO_FILE_NAME = "no file name";
constexpr const char* MSG_OPEN_VERSION_FAIL = "Open version file fail";
constexpr const char* MSG_INVALID_VERSION_STRING = "Invalid version string";
constexpr const char* MSG_SIGNATURE_MISSING = "Signature missing";
constexpr const char* MSG_SIGNATURE_NOT_LAST = "Signature not last";
constexpr const char* MSG_SIGNATURE_KEY_UNKNOWN = "Signature key unknown";
constexpr const char* MSG_SIGNATURE_CHECK_FAIL = "Signature check fail";
constexpr const char* MSG_NOT_BACKWARD_COMPATIBLE =
    "Magic number changed is not backward compatible.";

// Formatted lines.
constexpr const char* FMT_WRONG_MAGIC = "Wrong magic number 0x%x\n";
constexpr const char* FMT_FIRMWARE_VERSION = "Firmware version : %s\n";
constexpr const char* FMT_SCRIPT_VERSION = "Support script version : %s\n";
constexpr const char* FMT_IMAGE_SIZE = "System image size = %u\n";
constexpr const char* FMT_INVALID_FIRMWARE = "Invalid firmware version %s.\n";
constexpr const char* FMT_CRC_TEXT = "%x\n";  // content of a component's CRC file
constexpr const char* FMT_USAGE = "usage: %s -\n       %s <source-filename>\n";

// The signature record: the last file of the package, named SIGNATURE_NAME,
// in the last file-set section (whose length field covers it like any
// file). Its content, SIGNATURE_CONTENT_SIZE bytes:
//
//   [0, 4)    SIGNATURE_MAGIC
//   [4]       algorithm, SIGNATURE_ED25519
//   [5, 8)    reserved, 0
//   [8, 16)   key id: the first 8 bytes of SHA-256 of the raw public key
//   [16, 80)  the Ed25519 signature of the statement
//
// The signed bytes are every byte of the package before the 64 signature
// bytes, from offset 0, the record's own name and head included. The
// signature is pure Ed25519 over the SIGNATURE_STATEMENT_SIZE bytes that
// make_signature_statement builds from their SHA-256: "SSHSIG", then four
// strings, each a big-endian u32 length and its bytes: the namespace, an
// empty string, the hash's name and the digest (the layout of OpenSSH's
// signatures, so that its tools can sign).
constexpr const char* SIGNATURE_NAME = "sorvane.sig";
constexpr size_t SIGNATURE_NAME_LENGTH = text_length(SIGNATURE_NAME);
constexpr uint32_t SIGNATURE_CONTENT_SIZE = 80;
constexpr uint8_t SIGNATURE_MAGIC[4] = {'S', 'V', 'G', '1'};
constexpr uint8_t SIGNATURE_ED25519 = 1;
constexpr size_t SIGNATURE_ALGORITHM_OFFSET = 4;
constexpr size_t SIGNATURE_RESERVED_OFFSET = 5;
constexpr size_t SIGNATURE_KEY_ID_OFFSET = 8;
constexpr size_t SIGNATURE_KEY_ID_SIZE = 8;
constexpr size_t SIGNATURE_OFFSET = 16;  // the signature bytes within the content
constexpr size_t SIGNATURE_SIZE = 64;
static_assert(SIGNATURE_OFFSET + SIGNATURE_SIZE == SIGNATURE_CONTENT_SIZE, "record content");
constexpr size_t SIGNATURE_PUBLIC_KEY_SIZE = 32;
constexpr size_t SIGNATURE_DIGEST_SIZE = 32;  // SHA-256
constexpr const char* SIGNATURE_NAMESPACE = "sorvane-package";
constexpr const char* SIGNATURE_HASH_NAME = "sha256";
constexpr const char* SIGNATURE_STATEMENT_MAGIC = "SSHSIG";
// Bytes of the whole record: the name record (u16 tag, u16 length, name),
// the content head (u16 tag, u32 size) and the content.
constexpr size_t SIGNATURE_RECORD_SIZE =
    2 + 2 + SIGNATURE_NAME_LENGTH + 2 + 4 + SIGNATURE_CONTENT_SIZE;
static_assert(SIGNATURE_RECORD_SIZE == 101, "15 + 6 + 80 bytes");
constexpr size_t SIGNATURE_STATEMENT_SIZE =
    text_length(SIGNATURE_STATEMENT_MAGIC) + 4 + text_length(SIGNATURE_NAMESPACE) + 4 + 4 +
    text_length(SIGNATURE_HASH_NAME) + 4 + SIGNATURE_DIGEST_SIZE;
static_assert(SIGNATURE_STATEMENT_SIZE == 75, "the statement's layout");

// Fills `statement` with the bytes an Ed25519 key signs for a package whose
// signed bytes hash to `digest`.
inline void make_signature_statement(const uint8_t (&digest)[SIGNATURE_DIGEST_SIZE],
                                     uint8_t (&statement)[SIGNATURE_STATEMENT_SIZE]) {
    size_t at = 0;
    const auto put_bytes = [&](const void* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) statement[at++] = static_cast<const uint8_t*>(bytes)[i];
    };
    const auto put_string = [&](const void* bytes, size_t n) {
        const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        put_bytes(length, sizeof length);
        put_bytes(bytes, n);
    };
    put_bytes(SIGNATURE_STATEMENT_MAGIC, text_length(SIGNATURE_STATEMENT_MAGIC));
    put_string(SIGNATURE_NAMESPACE, text_length(SIGNATURE_NAMESPACE));
    put_string("", 0);
    put_string(SIGNATURE_HASH_NAME, text_length(SIGNATURE_HASH_NAME));
    put_string(digest, SIGNATURE_DIGEST_SIZE);
}

// One row per component kind of an image list.
struct ComponentSpec {
    uint16_t tag;
    const char* name;  // the kind's name, as manifests, options and listings give it
    const char* output_name;
    const char* crc_name;
    uint32_t magic;
    uint16_t string_tag;
    const char* failure_line;
};

constexpr ComponentSpec COMPONENTS[] = {
    {TAG_KERNEL, "kernel", "kernel.mkimg", "kernel.crc", KERNEL_MAGIC, KERNEL_STRING_TAG,
     "Extract kernel fail"},
    {TAG_ROOTFS, "rootfs", "cramfs.img", "cramfs.crc", ROOTFS_MAGIC, ROOTFS_STRING_TAG,
     "Extract rootfs fail"},
    {TAG_L2BOOT, "l2boot", "l2boot.bin", "l2boot.crc", L2BOOT_MAGIC, COMPONENT_STRING_TAG,
     "Extract armboot fail"},
    {TAG_L0BOOT, "l0boot", "l0boot.bin", "l0boot.crc", L0BOOT_MAGIC, COMPONENT_STRING_TAG,
     "Extract l0boot fail"},
    {TAG_BOOTENV, "bootenv", "bootenv", "bootenv.crc", BOOTENV_MAGIC, COMPONENT_STRING_TAG,
     "Extract bootenv fail"},
    {TAG_JFFS2, "jffs2", "jffs2.img", "jffs2.crc", JFFS2_MAGIC, COMPONENT_STRING_TAG,
     "Extract jffs2 fail"},
};

constexpr size_t COMPONENT_COUNT = sizeof(COMPONENTS) / sizeof(COMPONENTS[0]);

// The row for an image tag, or nullptr if the tag names no component.
constexpr const ComponentSpec* find_component(uint16_t tag) {
    for (const ComponentSpec& row : COMPONENTS) {
        if (row.tag == tag) return &row;
    }
    return nullptr;
}

}  // namespace sorvane
