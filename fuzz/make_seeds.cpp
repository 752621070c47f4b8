// SPDX-License-Identifier: MIT
// Writes the fuzzer's seed corpus: small, well-formed packages of every
// section kind and shape, built with the package writer, so the fuzzer
// starts from inputs that reach deep into each reader. The corpus is
// committed in fuzz/corpus; the test command regenerates it and checks that
// the committed files are current.
//
//   usage: make_seeds DIR
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "pack/writer.h"

namespace {

using namespace sorvane;
using namespace sorvane::pack;

// The fuzzer installs this version; seeds that carry it pass the gate.
const std::string VERSION = "A-B-05";

Component component(uint16_t tag, std::string payload, std::vector<std::string> strings = {}) {
    Component c;
    c.tag = tag;
    c.payload = Payload::of(std::move(payload));
    c.strings = std::move(strings);
    return c;
}

// One image of every kind, each with a string record, jffs2 last.
std::vector<Component> every_component() {
    return {
        component(TAG_KERNEL, "kernel image", {"kernel 2.6"}),
        component(TAG_ROOTFS, "root file system", {"rootfs"}),
        component(TAG_L2BOOT, "l2boot", {"l2"}),
        component(TAG_L0BOOT, "l0boot", {"l0"}),
        component(TAG_BOOTENV, "bootenv=1", {"env"}),
        component(TAG_JFFS2, "jffs2 file system", {"jffs2"}),
    };
}

FlashSection plain_flash(const std::string& version, Payload image) {
    return flash_section(version, "S-1", std::move(image));
}

FlashSection embedded_flash(std::vector<Component> components) {
    FlashSection flash = flash_section(VERSION, "S-1", Payload::of(""));
    flash.components = std::move(components);
    return flash;
}

WebSection web_section() {
    WebSection web;
    web.records = {{0x0008, "web 1.0"}, {0x0001, ""}};
    web.archive = Payload::of("web archive");
    return web;
}

FileSection file_section() {
    FileSection files;
    files.files = {{"config.txt", Payload::of("key=value\n")}, {"/abs", Payload::of("x")}};
    return files;
}

std::vector<std::pair<std::string, std::string>> seeds() {
    std::vector<Component> bare = every_component();
    bare.insert(bare.begin() + 2, component(TAG_JFFS2, "early jffs2"));  // not the last
    Component big = component(TAG_KERNEL, "");
    big.payload = Payload::pattern(COPY_BLOCK_SIZE + 1);

    // The fuzzer's RAM-disk holds twelve pages: these seeds overflow it in a
    // payload block, in the flush at a file's close, and in a CRC file.
    FileSection fill_block;
    FileSection fill_close;
    for (int i = 0; i < 11; ++i) {
        fill_block.files.push_back({"f" + std::to_string(i), Payload::of("x")});
        fill_close.files.push_back({"f" + std::to_string(i), Payload::of("x")});
    }
    fill_block.files.push_back({"big", Payload::pattern(COPY_BLOCK_SIZE + 904)});
    fill_close.files.push_back({"last", Payload::of("x")});
    std::vector<Component> fill_crc = every_component();
    fill_crc[0].payload = Payload::pattern(COPY_BLOCK_SIZE + 1);

    // Names that need directories, spell one path two ways, or replace an
    // earlier output: the listing must know which file each one ends up as.
    FileSection in_dirs;
    in_dirs.files = {{"etc/app.conf", Payload::of("a=1\n")},
                     {"etc/init/start", Payload::of("run\n")},
                     {"./etc//app.conf", Payload::of("a=2\n")},
                     {"flash.bin", Payload::of("replaced")}};

    FlashSection wrapped = plain_flash(VERSION, Payload::of("wrap"));
    wrapped.image_size = 2;  // below 4: the copy runs to the end of the input

    return {
        {"flash_plain",
         sectioned_package({plain_flash(VERSION, Payload::of("plain image"))}).value()},
        {"flash_two_blocks",
         sectioned_package({plain_flash(VERSION, Payload::pattern(8200))}).value()},
        {"flash_size_below_4", sectioned_package({wrapped}).value()},
        {"flash_embedded_list", sectioned_package({embedded_flash(every_component())}).value()},
        {"gate_higher_code",
         sectioned_package({plain_flash("A-B-07", Payload::of("image"))}).value()},
        {"gate_other_prefix",
         sectioned_package({plain_flash("A-C-05", Payload::of("image"))}).value()},
        {"bare_list", bare_image_list(bare).value()},
        {"bare_list_block_boundary", bare_image_list({big}).value()},
        {"web",
         sectioned_package({plain_flash(VERSION, Payload::of("image")), web_section()}).value()},
        {"files",
         sectioned_package({plain_flash(VERSION, Payload::of("image")), file_section()}).value()},
        {"files_in_dirs",
         sectioned_package({plain_flash(VERSION, Payload::of("image")), in_dirs}).value()},
        {"full_ramdisk_block",
         sectioned_package({plain_flash(VERSION, Payload::of("image")), fill_block}).value()},
        {"full_ramdisk_close",
         sectioned_package({plain_flash(VERSION, Payload::of("image")), fill_close}).value()},
        {"full_ramdisk_crc", bare_image_list(fill_crc).value()},
        {"all_sections",
         sectioned_package({web_section(),
                            embedded_flash({component(TAG_KERNEL, "k"), component(TAG_JFFS2, "j")}),
                            plain_flash(VERSION, Payload::of("image")), file_section()})
             .value()},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    try {
        for (const auto& [name, bytes] : seeds()) {
            const std::string path = std::string(argv[1]) + "/" + name;
            std::FILE* out = std::fopen(path.c_str(), "wb");
            if (out == nullptr) {
                std::perror(path.c_str());
                return 1;
            }
            FileSink sink(out);
            sink.write(bytes.data(), bytes.size());
            if (std::fclose(out) != 0) {
                std::perror(path.c_str());
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
