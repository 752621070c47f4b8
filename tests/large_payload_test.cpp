// SPDX-License-Identifier: MIT
// Payloads of several MiB through create, list and the device tool. Past
// PayloadDigest::INLINE_BYTES the package writer and the lister digest on a
// second thread (pack/payload_digest.h): the packages create writes must pass
// the device's own CRC-32 and byte sum checks and hold the inputs' bytes, and
// list's verdict and the files it says a device leaves must be what the
// device leaves, for whole packages and for packages cut inside a payload.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <utility>

#include "pack/payload_digest.h"
#include "package/checksum.h"
#include "tests/support/pack_run.h"

namespace e2e {
namespace {

using sorvane::pack::PayloadDigest;

// Size and CRC-32 of each file, by its path in the RAM-disk.
using FileSums = std::map<std::string, std::pair<uint64_t, uint32_t>>;

// Eight bytes a step (splitmix64): the suite makes some 60 MiB of them,
// and runs unoptimised under the sanitizers too.
std::string random_bytes(size_t n, uint64_t seed) {
    std::string bytes(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(&bytes[i], &z, std::min<size_t>(8, n - i));
    }
    return bytes;
}

// zlib's CRC-32, a third implementation beside the device's and the tools'.
uint32_t zlib_crc(const std::string& bytes) {
    return static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The "files left" lines of a listing: "  NAME  SIZE bytes  crc32 0xCRC".
FileSums listed_files(const std::string& listing) {
    static const std::regex line(R"(^  (\S+) +([0-9]+) bytes  crc32 0x([0-9a-f]{8})$)");
    FileSums files;
    for (const std::string& text : lines_of(listing)) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            files[m[1]] = {std::stoull(m[2]), static_cast<uint32_t>(std::stoul(m[3], nullptr, 16))};
        }
    }
    return files;
}

FileSums device_files() {
    FileSums files;
    for (const auto& [name, bytes] : ramdisk()) files[name] = {bytes.size(), zlib_crc(bytes)};
    return files;
}

class LargePayload : public Pack {
  protected:
    // A manifest of every section kind, each payload past INLINE_BYTES: a
    // plain image or an embedded image list, a web archive and an extra
    // file; no size a whole number of the device's blocks.
    struct Package {
        std::string manifest;
        Files files;  // what the device leaves
        std::string bytes;
    };

    Package make(bool components) {
        const size_t big = PayloadDigest::INLINE_BYTES;
        const std::string image = random_bytes(3 * big + 7, 1);
        const std::string kernel = random_bytes(2 * big + 5, 2);
        const std::string jffs2 = random_bytes(big + 1, 3);
        const std::string web = random_bytes(big + 3 * COPY_BLOCK_SIZE + 1, 4);
        const std::string file = random_bytes(3 * big + 123, 5);
        sandbox::write_file(path("www.tgz"), web);
        sandbox::write_file(path("big.bin"), file);
        Package p;
        p.manifest = "firmware_version = \"A-B-05\"\n";
        if (components) {
            sandbox::write_file(path("kernel"), kernel);
            sandbox::write_file(path("jffs2"), jffs2);
            p.manifest +=
                "[[flash.components]]\nkind = \"kernel\"\npath = \"kernel\"\n"
                "[[flash.components]]\nkind = \"jffs2\"\npath = \"jffs2\"\n";
            add_component_files(p.files, *find_component(TAG_KERNEL), kernel);
            add_component_files(p.files, *find_component(TAG_JFFS2), jffs2);
            p.files["flash.bin"] = "";
        } else {
            sandbox::write_file(path("system.img"), image);
            p.manifest += "[flash]\nimage = \"system.img\"\n";
            const uint32_t sum =
                sorvane::sum_bytes(reinterpret_cast<const uint8_t*>(image.data()), image.size());
            p.files["flash.bin"] = image + u32le(sum) + u32le(0);
        }
        p.manifest +=
            "[web]\npath = \"www.tgz\"\n[[files]]\nname = \"big.bin\"\npath = \"big.bin\"\n";
        p.files["www.tar.gz"] = web;
        p.files["big.bin"] = file;
        ToolRun made = run_pack({"create", "-o", path("out.pkg"), manifest(p.manifest)});
        EXPECT_EQ(made.status, 0) << made.err;
        p.bytes = sandbox::read_file(path("out.pkg"));
        return p;
    }
};

TEST_F(LargePayload, CreateListAndTheDeviceAgree) {
    for (bool components : {false, true}) {
        SCOPED_TRACE(components ? "embedded image list" : "plain image");
        sandbox::reset();
        sandbox::set_installed_version("A-B-05\n");
        const Package package = make(components);
        ASSERT_FALSE(package.bytes.empty());

        ToolRun listed = run_pack({"list", path("out.pkg")});
        EXPECT_EQ(listed.status, 0) << listed.err;
        const ToolRun run = run_package_file(package.bytes);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(ramdisk() == package.files) << "the device's files differ from the inputs";
        EXPECT_EQ(listed_files(listed.out), device_files()) << listed.out;
    }
}

// Cut inside a payload, past INLINE_BYTES of it and off a block boundary:
// the device keeps the whole blocks before the cut, and list must say which.
TEST_F(LargePayload, CutInsideALargePayload) {
    const size_t big = PayloadDigest::INLINE_BYTES;
    struct Case {
        const char* name;
        size_t keep;           // bytes of the package left
        std::string cut_file;  // the file being written at the cut
        size_t head;           // bytes that file holds ahead of its payload
    };
    sandbox::reset();
    const Package package = make(false);
    ASSERT_FALSE(package.bytes.empty());
    const Case cases[] = {
        {"in the plain image", 2 * big + 777, "flash.bin", 4},  // its first word goes first
        {"in the extra file", package.bytes.size() - 1000, "big.bin", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::reset();
        sandbox::set_installed_version("A-B-05\n");
        sandbox::write_file(path("cut.pkg"), package.bytes.substr(0, c.keep));

        ToolRun listed = run_pack({"list", path("cut.pkg")});
        EXPECT_EQ(listed.status, 1);
        EXPECT_NE(listed.err.find("(the device prints \"read fail\")"), std::string::npos)
            << listed.err;
        const ToolRun run = run_package_file(package.bytes.substr(0, c.keep));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("read fail\n"), std::string::npos) << run.out;
        const FileSums left = device_files();
        EXPECT_EQ(listed_files(listed.out), left) << listed.out;
        // The cut file holds whole blocks only, past the second thread's start.
        ASSERT_EQ(left.count(c.cut_file), 1u);
        EXPECT_EQ((left.at(c.cut_file).first - c.head) % COPY_BLOCK_SIZE, 0u);
        EXPECT_GT(left.at(c.cut_file).first, big);
    }
}

}  // namespace
}  // namespace e2e
