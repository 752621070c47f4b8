// SPDX-License-Identifier: MIT
// Shared pieces of the end-to-end suites: the real tool runs on packages
// built with the writer, inside the device sandbox, and every case checks
// the exact output lines, the exit status and every file left in the
// RAM-disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pack/writer.h"
#include "package/crc32.h"
#include "tests/support/run_tool.h"
#include "tests/support/sandbox.h"

namespace e2e {

using namespace sorvane;
using namespace sorvane::pack;

// Expected RAM-disk content: relative path -> bytes.
using Files = std::map<std::string, std::string>;

// Little-endian fields, for layouts written by hand.
inline std::string u16le(uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string u32le(uint32_t v) {
    return u16le(static_cast<uint16_t>(v & 0xFFFF)) + u16le(static_cast<uint16_t>(v >> 16));
}

inline std::string hex_line(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x\n", static_cast<unsigned>(value));
    return text;
}

inline uint32_t crc_of(const std::string& data) {
    return crc32_accumulate(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// The lines a flash section prints for its two version records and image.
inline std::string flash_lines(const std::string& firmware, const std::string& script,
                               long long image_size) {
    return "Firmware version : " + firmware + "\nSupport script version : " + script +
           "\nSystem image size = " + std::to_string(image_size) + "\n";
}

// flash.bin after a good plain image: the image, its byte sum, the
// trailing word.
inline std::string flash_bin(const std::string& image, uint32_t trailing = 0) {
    uint32_t sum = 0;
    for (char c : image) sum += static_cast<unsigned char>(c);
    return image + u32le(sum) + u32le(trailing);
}

// SIZE bytes of the writer's fixed pseudo-random pattern.
inline std::string pattern_bytes(uint64_t size) {
    StringSink sink;
    Writer(sink).bytes(Payload::pattern(size));
    return sink.bytes;
}

inline Component component(uint16_t tag, std::string payload) {
    Component c;
    c.tag = tag;
    c.payload = Payload::of(std::move(payload));
    return c;
}

// A component's two files as the device leaves them after a good image.
inline void add_component_files(Files& files, const ComponentSpec& row,
                                const std::string& payload) {
    files[row.output_name] = payload;
    files[row.crc_name] = hex_line(crc_of(payload));
}

inline Files ramdisk() {
    Files files;
    for (const std::string& name : sandbox::ramdisk_files()) {
        files[name] = sandbox::read_output(name).value_or("");
    }
    return files;
}

// Runs the tool on `package` given as a file path and checks everything it
// did. The path form and the pipe form must agree; the stdin suites check
// that separately.
inline void expect_run(const std::string& package, const std::string& out, int status,
                       const Files& files) {
    ToolRun run = run_package_file(package);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(run.signalled);
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(ramdisk(), files);
}

// The firmware installed on the simulated device of most suites.
inline const std::string INSTALLED = "A-B-05\n";

// A sandbox test on a device with INSTALLED in /etc/firmware-version, from
// the start and again after every fresh().
class InstalledDeviceTest : public sandbox::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        sandbox::set_installed_version(INSTALLED);
    }
    void fresh() {
        sandbox::reset();
        sandbox::set_installed_version(INSTALLED);
    }
};

// A flash section with the given firmware version and a small plain image.
inline FlashSection small_flash(const std::string& firmware, const std::string& image = "IMG!") {
    return flash_section(firmware, "S-1", Payload::of(image));
}

}  // namespace e2e
