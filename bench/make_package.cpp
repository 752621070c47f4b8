// SPDX-License-Identifier: MIT
// make_package SHAPE SIZE OUT: writes a package for the benchmarks, whose
// payload is SIZE bytes of a generated pattern, streamed in constant memory.
//
//   bare-list   a bare image list: a kernel of SIZE bytes and a small jffs2
//   flash       a sectioned package: a plain flash image of SIZE bytes
//   embedded    a sectioned package whose flash image is an image list with a
//               kernel of SIZE bytes and a small jffs2
//   web         a flash section (4 bytes) and a web archive of SIZE bytes
//   files       a flash section (4 bytes) and one named file of SIZE bytes
//
// OUT is a path, or "-" for standard output. Sectioned packages carry the
// firmware version "BENCH-1.0-01".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pack/writer.h"

using namespace sorvane;
using namespace sorvane::pack;

namespace {

constexpr const char* FIRMWARE = "BENCH-1.0-01";

std::vector<Component> list_with_kernel(uint64_t size) {
    Component kernel;
    kernel.tag = TAG_KERNEL;
    kernel.payload = Payload::pattern(size);
    Component jffs2;
    jffs2.tag = TAG_JFFS2;
    jffs2.payload = Payload::pattern(64);
    return {kernel, jffs2};
}

Status write_shape(Sink& sink, const std::string& shape, uint64_t size) {
    if (shape == "bare-list") return write_bare_image_list(sink, list_with_kernel(size));
    FlashSection flash = flash_section(FIRMWARE, "BENCH-S-1", Payload::pattern(4));
    if (shape == "flash") {
        flash.image = Payload::pattern(size);
        return write_sectioned_package(sink, {flash});
    }
    if (shape == "embedded") {
        flash.components = list_with_kernel(size);
        return write_sectioned_package(sink, {flash});
    }
    if (shape == "web") {
        WebSection web;
        web.archive = Payload::pattern(size);
        return write_sectioned_package(sink, {flash, web});
    }
    if (shape == "files") {
        FileSection files;
        files.files = {{"bench.bin", Payload::pattern(size)}};
        return write_sectioned_package(sink, {flash, files});
    }
    return Error("unknown shape " + shape);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_package bare-list|flash|embedded|web|files SIZE OUT\n");
        return 2;
    }
    try {
        char* end = nullptr;
        uint64_t size = std::strtoull(argv[2], &end, 0);
        if (end == argv[2] || *end != '\0') throw std::runtime_error("bad SIZE");
        bool to_stdout = std::strcmp(argv[3], "-") == 0;
        std::FILE* out = to_stdout ? stdout : std::fopen(argv[3], "wb");
        if (out == nullptr) throw std::runtime_error(std::string("cannot create ") + argv[3]);
        FileSink sink(out);
        if (Status written = write_shape(sink, argv[1], size); !written) {
            throw std::runtime_error(written.error().first());
        }
        if (std::fflush(out) != 0 || (!to_stdout && std::fclose(out) != 0)) {
            throw std::runtime_error("write failed");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_package: %s\n", e.what());
        return 1;
    }
    return 0;
}
