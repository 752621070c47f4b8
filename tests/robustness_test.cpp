// SPDX-License-Identifier: MIT
// The tool under hostile conditions rather than hostile packages: a RAM-disk
// that runs out of space or of inodes, input that cannot be read or stops
// half-way through a pipe, input that trickles in odd-sized pieces, payload
// reads and writes that are interrupted, short or fail for good, a small
// address space, and every u32 size and length field at its boundary values.
// Every run goes through the real tool in the device sandbox; a run that
// cannot deliver its files must end in status 1, never 0.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <sstream>
#include <stdexcept>

#include "tests/support/e2e.h"
#include "tests/support/scoped_env.h"

namespace e2e {
namespace {

const std::string VERSION = "A-B-05";

// ---------------------------------------------------------------------------
// Running the tool with a standard input of our choosing.

// Writes bytes [0, stop) of `bytes` to `fd` in pieces of 1 to 4095 bytes,
// pausing after each so that the reader mostly finds the pipe holding one
// odd-sized piece, then closes `fd`. A fixed generator makes every run feed
// the same pieces, which straddle the tool's fields and 4096-byte blocks.
void feed_in_pieces(int fd, const std::string& bytes, size_t stop) {
    uint32_t state = 0x2545F491;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (size_t at = 0; at < stop;) {
        const uint32_t r = next();
        // A few bytes, a few hundred, up to 4095, or just under a block.
        const size_t ranges[][2] = {{1, 7}, {1, 255}, {1, 4095}, {4093, 4095}};
        const size_t* range = ranges[r % 4];
        size_t piece = range[0] + r / 4 % (range[1] - range[0] + 1);
        piece = std::min(piece, stop - at);
        ssize_t n = write(fd, bytes.data() + at, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the tool has stopped reading
        at += static_cast<size_t>(n);
        usleep(50 + next() % 400);
    }
    close(fd);
}

// Runs "tool -" with the first `stop` bytes of `bytes` arriving through a
// pipe in pieces; the writer then closes its end.
ToolRun run_piecewise(const std::string& bytes, size_t stop) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::signal(SIGPIPE, SIG_IGN);
    ToolRun run = run_command(tool_command({"-"}), fds[0], [&] {
        close(fds[0]);
        feed_in_pieces(fds[1], bytes, stop);
    });
    return run;
}

// True when the tool runs under an emulator: the command line has words in
// front of the tool.
bool emulated() { return tool_command({}).size() > 1; }

// For its lifetime, the tool's own read() and write() calls (its payload
// blocks) meet FAULTS (tests/support/faulty_io.c): "interrupt" (EINTR on
// every other call), "short" (a third of each transfer), "read-error-after=N"
// (EIO for ever once N payload bytes have been read). Inactive where the
// suite has no shim (the memcheck cases); `active` tells.
class Faults {
  public:
    explicit Faults(const std::string& faults) {
        const char* shim = std::getenv("SORVANE_FAULTY_IO");
        active = shim != nullptr && *shim != '\0';
        if (!active) return;
        if (emulated()) {
            // The emulator's own loader must not take the device's library.
            env_.emplace_back("QEMU_SET_ENV",
                              std::string("LD_PRELOAD=") + shim + ",SORVANE_FAULTS=" + faults);
        } else {
            env_.emplace_back("LD_PRELOAD", shim);
            env_.emplace_back("SORVANE_FAULTS", faults);
            // A sanitizer build wants its runtime first; the shim only
            // forwards to the kernel.
            const char* asan = std::getenv("ASAN_OPTIONS");
            env_.emplace_back("ASAN_OPTIONS",
                              std::string(asan ? asan : "") + ":verify_asan_link_order=0");
        }
    }

    bool active = false;

  private:
    std::list<ScopedEnv> env_;  // a list: its entries never move
};

// Files by size and CRC-32, so that a failure with payloads of megabytes
// prints a readable difference.
std::map<std::string, std::string> summary(const Files& files) {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : files) {
        char text[48];
        std::snprintf(text, sizeof text, "%zu bytes, CRC-32 %08x", bytes.size(),
                      static_cast<unsigned>(crc_of(bytes)));
        out[name] = text;
    }
    return out;
}

void expect_same_run(const ToolRun& run, const ToolRun& reference, const Files& files) {
    EXPECT_EQ(run.out, reference.out);
    EXPECT_EQ(run.err, reference.err);
    EXPECT_EQ(run.status, reference.status);
    EXPECT_FALSE(run.signalled);
    EXPECT_EQ(summary(ramdisk()), summary(files));
}

// ---------------------------------------------------------------------------
// Packages.

Component pattern_component(uint16_t tag, uint64_t size) {
    Component c;
    c.tag = tag;
    c.payload = Payload::pattern(size);
    return c;
}

// A flash section whose image is an image list of these components.
FlashSection embedded(std::vector<Component> components) {
    FlashSection flash = flash_section(VERSION, "S-1", Payload::of(""));
    flash.components = std::move(components);
    return flash;
}

std::string embedded_lines(const FlashSection& flash) {
    return flash_lines(VERSION, "S-1", static_cast<long long>(image_list_size(*flash.components)));
}

std::string small_flash_bin() { return "IMG!" + u32le('I' + 'M' + 'G' + '!') + u32le(0); }

// ---------------------------------------------------------------------------
// A full RAM-disk. Each shape lists the files the tool creates, in order,
// with the lines it prints around them; the sizes come from a run on an
// unlimited RAM-disk. tmpfs charges every file whole pages, so the page
// budget tells exactly which file is the first not to fit, and the inode
// budget which file is the first that cannot be created.

struct Output {
    std::string name;
    std::string at_open;    // printed once the file is created, before its bytes
    std::string open_fail;  // printed when it cannot be created
    std::string then;       // the caller's line after any failure of this file
};

struct Shape {
    std::string name;
    std::string package;
    std::vector<Output> outputs;
};

Output plain(const std::string& name, const std::string& at_open = "") {
    return {name, at_open, "Open output file fail\n", ""};
}

// A component's payload file and CRC file, with the image list's line.
std::vector<Output> component_outputs(uint16_t tag) {
    const ComponentSpec& row = *find_component(tag);
    const std::string then = std::string(row.failure_line) + "\n";
    return {{row.output_name, "", "Open output file fail\n", then},
            {row.crc_name, "", "Open output crc file fail\n", then}};
}

std::vector<Output> list_outputs(const std::vector<Component>& components) {
    std::vector<Output> outputs;
    for (const Component& c : components) {
        for (const Output& o : component_outputs(c.tag)) outputs.push_back(o);
    }
    return outputs;
}

std::vector<Shape> full_ramdisk_shapes() {
    std::vector<Shape> shapes;

    FlashSection plain_flash = flash_section(VERSION, "S-1", Payload::pattern(100000));
    shapes.push_back({"plain flash",
                      sectioned_package({plain_flash}).value(),
                      {plain("flash.bin", flash_lines(VERSION, "S-1", 100000))}});

    std::vector<Component> list = {pattern_component(TAG_KERNEL, 40000),
                                   pattern_component(TAG_ROOTFS, 30000),
                                   pattern_component(TAG_JFFS2, 30000)};
    list[0].strings = {"kernel string"};
    FlashSection with_list = embedded(list);
    Shape embedded_shape{"embedded list",
                         sectioned_package({with_list}).value(),
                         {plain("flash.bin", embedded_lines(with_list))}};
    for (const Output& o : list_outputs(list)) embedded_shape.outputs.push_back(o);
    shapes.push_back(embedded_shape);

    shapes.push_back({"bare list", bare_image_list(list).value(), list_outputs(list)});

    const std::string small_lines = flash_lines(VERSION, "S-1", 4);
    WebSection web;
    web.records = {{0x0008, "skipped"}};
    web.archive = Payload::pattern(100000);
    shapes.push_back({"web",
                      sectioned_package({small_flash(VERSION), web}).value(),
                      {plain("flash.bin", small_lines), plain("www.tar.gz")}});

    FileSection files;
    files.files = {{"a", Payload::pattern(30000)},
                   {"b", Payload::pattern(40000)},
                   {"c", Payload::pattern(30000)}};
    shapes.push_back({"files",
                      sectioned_package({small_flash(VERSION), files}).value(),
                      {plain("flash.bin", small_lines), plain("a"), plain("b"), plain("c")}});

    std::vector<Component> small_list = {pattern_component(TAG_KERNEL, 20000),
                                         pattern_component(TAG_ROOTFS, 20000),
                                         pattern_component(TAG_JFFS2, 20000)};
    FlashSection all_flash = embedded(small_list);
    WebSection all_web;
    all_web.archive = Payload::pattern(30000);
    FileSection all_files;
    all_files.files = {{"x", Payload::pattern(20000)}, {"y", Payload::pattern(20000)}};
    Shape all{"all together",
              sectioned_package({all_flash, all_web, all_files}).value(),
              {plain("flash.bin", embedded_lines(all_flash))}};
    for (const Output& o : list_outputs(small_list)) all.outputs.push_back(o);
    for (const char* name : {"www.tar.gz", "x", "y"}) all.outputs.push_back(plain(name));
    shapes.push_back(all);
    return shapes;
}

constexpr size_t PAGE = 4096;

size_t pages(size_t bytes) { return (bytes + PAGE - 1) / PAGE; }

// Mounts a tmpfs on /mnt/ramdisk in which exactly `files` more files can be
// created. The root directory's own inode is counted as the kernel counts
// it, by asking a first mount.
void limit_ramdisk_files(size_t files) {
    if (!sandbox::why_outside().empty()) throw std::runtime_error("not inside the sandbox");
    auto mount_with = [](size_t inodes) {
        const std::string options = "nr_inodes=" + std::to_string(inodes) + ",mode=0755";
        if (mount("sorvane-ramdisk", sandbox::kRamdisk, "tmpfs", MS_NOSUID | MS_NODEV,
                  options.c_str()) != 0) {
            throw std::runtime_error(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
        }
    };
    mount_with(64);
    struct statvfs st;
    if (statvfs(sandbox::kRamdisk, &st) != 0) throw std::runtime_error("statvfs failed");
    const size_t used = static_cast<size_t>(st.f_files - st.f_ffree);
    if (umount2(sandbox::kRamdisk, 0) != 0) throw std::runtime_error("cannot unmount");
    mount_with(used + files);
    if (statvfs(sandbox::kRamdisk, &st) != 0 || st.f_ffree != files) {
        throw std::runtime_error("the tmpfs does not have " + std::to_string(files) +
                                 " free inodes");
    }
}

class Robustness : public InstalledDeviceTest {};

// Checks a run that stopped at output `failed`: every earlier file is whole,
// and the failed one, when it exists, holds less than all of its bytes.
void expect_stopped_at(const Shape& shape, const Files& reference, size_t failed,
                       bool failed_exists) {
    Files got = ramdisk();
    for (size_t i = 0; i < shape.outputs.size(); ++i) {
        const std::string& name = shape.outputs[i].name;
        auto it = got.find(name);
        if (i < failed) {
            EXPECT_TRUE(it != got.end() && it->second == reference.at(name)) << "whole: " << name;
        } else if (i == failed && failed_exists) {
            ASSERT_TRUE(it != got.end()) << "missing: " << name;
            const std::string& full = reference.at(name);
            EXPECT_LT(it->second.size(), full.size()) << name;
            EXPECT_EQ(it->second, full.substr(0, it->second.size())) << name;
        } else {
            EXPECT_TRUE(it == got.end()) << "written after the failure: " << name;
        }
        if (it != got.end()) got.erase(it);
    }
    EXPECT_EQ(summary(got), summary({})) << "files the shape does not name";
}

TEST_F(Robustness, FullRamDiskNeverEndsInSuccess) {
    for (const Shape& shape : full_ramdisk_shapes()) {
        SCOPED_TRACE(shape.name);
        fresh();
        std::string all_lines;
        for (const Output& o : shape.outputs) all_lines += o.at_open;
        ToolRun whole = run_package_file(shape.package);
        ASSERT_EQ(whole.status, 0) << whole.out;
        ASSERT_EQ(whole.out, all_lines);
        const Files reference = ramdisk();
        ASSERT_EQ(reference.size(), shape.outputs.size());

        size_t needed = 0;
        for (const Output& o : shape.outputs) needed += pages(reference.at(o.name).size());
        needed *= PAGE;
        ASSERT_GT(needed, 64 * 1024 + PAGE) << "the shape must overflow every limit below";

        for (size_t limit :
             {size_t{4 * 1024}, size_t{12 * 1024}, size_t{64 * 1024}, needed - PAGE, needed}) {
            SCOPED_TRACE("tmpfs of " + std::to_string(limit) + " bytes, " + std::to_string(needed) +
                         " needed");
            fresh();
            sandbox::limit_ramdisk(limit);
            // The first file whose pages do not fit fails; its caller's line
            // follows "write fail", and nothing after it is written.
            size_t used = 0;
            size_t failed = 0;
            std::string out;
            for (; failed < shape.outputs.size(); ++failed) {
                const Output& o = shape.outputs[failed];
                out += o.at_open;
                used += pages(reference.at(o.name).size());
                if (used * PAGE > limit) break;
            }
            ToolRun run = run_package_file(shape.package);
            EXPECT_FALSE(run.signalled);
            EXPECT_EQ(run.err, "");
            if (failed == shape.outputs.size()) {
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.out, all_lines);
                EXPECT_EQ(summary(ramdisk()), summary(reference));
                continue;
            }
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, out + "write fail\n" + shape.outputs[failed].then);
            expect_stopped_at(shape, reference, failed, true);
        }

        for (size_t files = 0; files <= shape.outputs.size(); ++files) {
            SCOPED_TRACE("room for " + std::to_string(files) + " files");
            fresh();
            limit_ramdisk_files(files);
            ToolRun run = run_package_file(shape.package);
            EXPECT_FALSE(run.signalled);
            EXPECT_EQ(run.err, "");
            if (files == shape.outputs.size()) {
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.out, all_lines);
                EXPECT_EQ(summary(ramdisk()), summary(reference));
                continue;
            }
            std::string out;
            for (size_t i = 0; i < files; ++i) out += shape.outputs[i].at_open;
            const Output& failed = shape.outputs[files];
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, out + failed.open_fail + failed.then);
            expect_stopped_at(shape, reference, files, false);
        }
    }
}

// A RAM-disk that is full exactly at a block boundary when the input ends in
// the next block. Only the flash image still has bytes to write then: the 4
// it took before its block copy.
TEST_F(Robustness, FullRamDiskAtABlockBoundaryWithTheInputCut) {
    const std::string data = pattern_bytes(3 * PAGE);
    const size_t room = 2 * PAGE;
    FlashSection flash = flash_section(VERSION, "S-1", Payload::of(data));
    WebSection web;
    web.archive = Payload::of(data);
    FileSection files;
    files.files = {{"file", Payload::of(data)}};
    // Each package is cut 100 bytes into the third block of its payload.
    const std::string flash_package = sectioned_package({flash}).value();
    const std::string web_package = sectioned_package({small_flash(VERSION), web}).value();
    const std::string file_package = sectioned_package({small_flash(VERSION), files}).value();
    const auto cut = [&](const std::string& package) {
        return package.substr(0, package.find(data) + room + 100);
    };
    const std::string small_lines = flash_lines(VERSION, "S-1", 4);
    const std::string small_bin = small_flash_bin();
    // The flash.bin of the small flash section takes a page of its own.
    struct Case {
        const char* name;
        std::string package;
        size_t limit;
        std::string out;
        Files files;
    } cases[] = {
        {"flash image",
         cut(flash_package),
         room,
         flash_lines(VERSION, "S-1", static_cast<long long>(data.size())) + "write fail\n",
         {{"flash.bin", data.substr(0, room)}}},
        {"web archive",
         cut(web_package),
         PAGE + room,
         small_lines + "read fail\n",
         {{"flash.bin", small_bin}, {"www.tar.gz", data.substr(0, room)}}},
        {"named file",
         cut(file_package),
         PAGE + room,
         small_lines + "read fail\n",
         {{"flash.bin", small_bin}, {"file", data.substr(0, room)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        sandbox::limit_ramdisk(c.limit);
        expect_run(c.package, c.out, 1, c.files);
    }
}

// A flash image that fills the RAM-disk to the last page: its byte sum, the
// first word past the image, is refused, and that refusal ends the section
// at once, before the sum is compared or the trailing word read. So a wrong
// sum and a cut trailing word say only "write fail" as well.
TEST_F(Robustness, FullRamDiskAtTheFlashChecksum) {
    const std::string data = pattern_bytes(2 * PAGE);
    const std::string lines = flash_lines(VERSION, "S-1", static_cast<long long>(data.size()));
    FlashSection good = flash_section(VERSION, "S-1", Payload::of(data));
    FlashSection wrong_sum = good;
    wrong_sum.checksum = 0x12345678;
    const std::string whole = sectioned_package({good}).value();
    struct Case {
        const char* name;
        std::string package;
    } cases[] = {
        {"right sum", whole},
        {"wrong sum", sectioned_package({wrong_sum}).value()},
        {"trailing word cut", whole.substr(0, whole.size() - 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        sandbox::limit_ramdisk(data.size());
        expect_run(c.package, lines + "write fail\n", 1, {{"flash.bin", data}});
    }
}

// Many outputs under a low limit on open descriptors: every output file is
// closed before the next one is opened.
TEST_F(Robustness, ManyOutputsUnderALowDescriptorLimit) {
    constexpr int LIMIT = 32;
    constexpr int OUTPUTS = 100;
    FileSection files;
    std::vector<Component> list;
    std::vector<Section> sections;
    for (int i = 0; i < OUTPUTS; ++i) {
        files.files.push_back({"f" + std::to_string(i), Payload::pattern(i)});
        list.push_back(pattern_component(static_cast<uint16_t>(TAG_KERNEL + i % 5), i));
        if (i % 2 == 0) {
            sections.push_back(small_flash(VERSION));
        } else {
            WebSection web;
            web.archive = Payload::pattern(i);
            sections.push_back(web);
        }
    }
    struct Case {
        const char* name;
        std::string package;
    } cases[] = {
        {"named files", sectioned_package({small_flash(VERSION), files}).value()},
        {"components of a bare list", bare_image_list(list).value()},
        {"flash and web sections", sectioned_package(sections).value()},
    };
    const std::vector<std::string> limited = {
        "/bin/sh", "-c", "ulimit -n " + std::to_string(LIMIT) + " && exec \"$@\"", "sh"};
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    std::vector<std::string> probe = limited;
    probe.insert(probe.end(), {"/bin/sh", "-c", "ulimit -n"});
    EXPECT_EQ(run_command(probe, null_fd).out, std::to_string(LIMIT) + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const ToolRun unlimited = run_package_file(c.package);
        const Files reference = ramdisk();
        EXPECT_EQ(unlimited.status, 0) << unlimited.out;
        fresh();
        const std::string path = sandbox::temp_path("many.pkg");
        sandbox::write_file(path, c.package);
        std::vector<std::string> words = limited;
        for (const std::string& word : tool_command({path})) words.push_back(word);
        expect_same_run(run_command(words, null_fd), unlimited, reference);
    }
    close(null_fd);
}

// ---------------------------------------------------------------------------
// Input that cannot be read, or stops.

TEST_F(Robustness, DirectoryAsThePackageIsAFormatError) {
    // A directory opens for reading; its first read fails.
    const std::string dir = sandbox::temp_path("package.d");
    for (bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "on standard input" : "as the path");
        fresh();
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const int in_fd = open(from_stdin ? dir.c_str() : "/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in_fd, 0);
        ToolRun run = run_command(tool_command({from_stdin ? "-" : dir}), in_fd);
        close(in_fd);
        EXPECT_EQ(run.out, "Wrong PKG file format\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(run.signalled);
        EXPECT_EQ(ramdisk(), Files{});
    }
}

// One package holding every section kind, with payloads that are easy to
// find in it.
struct Landmarks {
    std::string package;
    Files files;      // after a whole run
    std::string out;  // of a whole run
};

Landmarks every_section_package() {
    Component kernel = component(TAG_KERNEL, "KERNEL:" + pattern_bytes(9000));
    kernel.strings = {"k", std::string(300, 's')};
    Component jffs2 = component(TAG_JFFS2, "JFFS2:" + pattern_bytes(5000));
    FlashSection flash = embedded({kernel, component(TAG_BOOTENV, "env=1"), jffs2});
    WebSection web;
    web.records = {{0x0008, "skipped"}};
    web.archive = Payload::of("WEB:" + pattern_bytes(10000));
    FileSection files;
    files.files = {{"empty", Payload::of("")},
                   {"block", Payload::of("BLOCK:" + pattern_bytes(4091))},
                   {"last", Payload::of("LAST")}};
    Landmarks l;
    l.package = sectioned_package({flash, web, files}).value();
    l.out = embedded_lines(flash);
    l.files = {{"flash.bin", ""},
               {"www.tar.gz", web.archive.bytes},
               {"empty", ""},
               {"block", files.files[1].data.bytes},
               {"last", "LAST"}};
    for (const Component& c : flash.components.value()) {
        add_component_files(l.files, *find_component(c.tag), c.payload.bytes);
    }
    return l;
}

TEST_F(Robustness, PipeClosedMidPackageFails) {
    const Landmarks l = every_section_package();
    const auto at = [&](const std::string& marker) {
        const size_t found = l.package.find(marker);
        if (found == std::string::npos) throw std::logic_error("no " + marker);
        return found;
    };
    const Files& all = l.files;
    const auto keep = [&](std::initializer_list<const char*> names) {
        Files files;
        for (const char* name : names) files[name] = all.at(name);
        return files;
    };
    // Payload bytes before the web archive: the three components'.
    const size_t before_web =
        all.at("kernel.mkimg").size() + all.at("bootenv").size() + all.at("jffs2.img").size();
    struct Case {
        const char* name;
        size_t stop;
        std::string out;
        Files files;
        // The same end as a read error after this many payload bytes; 0: no
        // payload read fails there.
        size_t payload_read = 0;
    } cases[] = {
        {"in the kernel payload, past its first block",
         at("KERNEL:") + 5000,
         "read fail\nExtract kernel fail\n",
         {{"flash.bin", ""}, {"kernel.mkimg", all.at("kernel.mkimg").substr(0, 4096)}},
         5000},
        {"in the web archive", at("WEB:") + 100, "read fail\n",
         [&] {
             Files f = keep({"flash.bin", "kernel.mkimg", "kernel.crc", "bootenv", "bootenv.crc",
                             "jffs2.img", "jffs2.crc"});
             f["www.tar.gz"] = "";
             return f;
         }(),
         before_web + 100},
        // The name record of "last" ends where its payload record begins,
        // 6 bytes before the payload.
        {"between a name and its payload", at("LAST") - 6, "Wrong PKG file format\n",
         [&] {
             Files f = all;
             f.erase("last");
             return f;
         }()},
    };
    const auto expect_end = [&](const ToolRun& run, const Case& c) {
        EXPECT_EQ(run.out, l.out + c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(run.signalled);
        EXPECT_EQ(summary(ramdisk()), summary(c.files));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        expect_end(run_piecewise(l.package, c.stop), c);
        {
            // Interrupted and short reads up to the end of the input: the
            // end is still an end, not a reason to read on.
            SCOPED_TRACE("interrupted and short transfers");
            Faults faults("interrupt short");
            fresh();
            if (faults.active) expect_end(run_piecewise(l.package, c.stop), c);
        }
        if (c.payload_read != 0) {
            // An input that fails for good instead of ending: one failed
            // read is "read fail", not a retry.
            SCOPED_TRACE("read error");
            Faults faults("read-error-after=" + std::to_string(c.payload_read));
            fresh();
            if (faults.active) expect_end(run_package_file(l.package), c);
        }
    }
}

// A non-blocking standard input (O_NONBLOCK, as a daemon may hand over a
// pipe or a socket) with nothing ready yet is waited for, never taken for the
// end: paused in the package magic, in a payload past its first block, in a
// counted payload's size, at the tag of the last section, at the tag of a
// payload record and before the last byte, the package unpacks whole.
TEST_F(Robustness, NonBlockingInputThatPausesIsWaitedFor) {
    const Landmarks l = every_section_package();
    const auto at = [&](const std::string& marker) {
        const size_t found = l.package.find(marker);
        if (found == std::string::npos) throw std::logic_error("no marker");
        return found;
    };
    // The file section's tag stands before its length and magic.
    const size_t file_section = at(u32le(FILE_SECTION_MAGIC)) - 6;
    const struct {
        const char* name;
        size_t pause_at;
    } cases[] = {
        {"in the package magic", 1},
        {"in a payload, past its first block", at("KERNEL:") + 5000},
        {"in the web archive's size", at("WEB:") - 2},
        {"at the last section's tag", file_section},
        {"in the tag before a payload", at("LAST") - 5},
        {"before the last byte", l.package.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const ToolRun run = run_package_nonblocking(l.package, c.pause_at);
        EXPECT_EQ(run.out, l.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(summary(ramdisk()), summary(l.files));
    }
}

// ---------------------------------------------------------------------------
// Awkward input.

TEST_F(Robustness, InputInOddSizedPiecesUnpacksLikeTheFile) {
    Component bad_crc = component(TAG_ROOTFS, pattern_bytes(6000));
    bad_crc.crc = 0x1234;
    FlashSection failing = embedded({component(TAG_KERNEL, "kernel"), bad_crc});
    WebSection web;
    web.archive = Payload::pattern(20000);
    struct Case {
        const char* name;
        std::string package;
        int status;
    } cases[] = {
        {"every section kind", every_section_package().package, 0},
        {"plain flash and web",
         sectioned_package({flash_section(VERSION, "S-1", Payload::pattern(30001)), web}).value(),
         0},
        {"bare list",
         bare_image_list({pattern_component(TAG_L0BOOT, 4097), pattern_component(TAG_L2BOOT, 1),
                          pattern_component(TAG_JFFS2, 12288)})
             .value(),
         0},
        {"a CRC mismatch half-way", sectioned_package({failing}).value(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const ToolRun from_file = run_package_file(c.package);
        const Files files = ramdisk();
        EXPECT_EQ(from_file.status, c.status) << from_file.out;
        fresh();
        expect_same_run(run_piecewise(c.package, c.package.size()), from_file, files);
        // Reads and writes that are interrupted (EINTR) or move only part
        // of a block are taken up again where they stopped.
        Faults faults("interrupt short");
        if (!faults.active) continue;
        for (bool from_stdin : {false, true}) {
            SCOPED_TRACE(from_stdin ? "interrupted and short, from stdin"
                                    : "interrupted and short, from the file");
            fresh();
            expect_same_run(from_stdin ? run_package_stdin(c.package) : run_package_file(c.package),
                            from_file, files);
        }
    }
}

TEST_F(Robustness, WorksInAFewMiBOfAddressSpace) {
    if (emulated()) {
        GTEST_SKIP() << "ulimit -v would bound the emulator ($SORVANE_EMULATOR), which needs far "
                        "more address space than the tool it runs; this case runs on native "
                        "builds only";
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow memory; "
                    "this case runs on builds without it";
#endif
    // The package is twice the size of the whole address space allowed.
    FlashSection flash =
        embedded({pattern_component(TAG_KERNEL, 3 << 20), pattern_component(TAG_JFFS2, 1 << 20)});
    WebSection web;
    web.archive = Payload::pattern(2 << 20);
    FileSection files;
    files.files = {{"big", Payload::pattern(2 << 20)}};
    // Written again after each reset, which empties the scratch dir.
    const std::string path = sandbox::temp_path("big.pkg");
    const auto write_package = [&] {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot create " + path);
        FileSink sink(out);
        const Status written = write_sectioned_package(sink, {flash, web, files});
        if (std::fclose(out) != 0 || !written) throw std::runtime_error("cannot write " + path);
    };
    const std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -v 4096 && exec \"$@\"",
                                              "sh"};
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);

    // The limit holds for what the wrapper starts.
    std::vector<std::string> probe = limited;
    probe.insert(probe.end(), {"/bin/sh", "-c", "ulimit -v"});
    EXPECT_EQ(run_command(probe, null_fd).out, "4096\n");

    write_package();
    const ToolRun unlimited = run_command(tool_command({path}), null_fd);
    const Files reference = ramdisk();
    EXPECT_EQ(unlimited.status, 0) << unlimited.out;
    EXPECT_EQ(reference.size(), 7u);
    fresh();
    write_package();
    std::vector<std::string> words = limited;
    words.push_back(std::getenv("SORVANE_TOOL"));
    words.push_back(path);
    expect_same_run(run_command(words, null_fd), unlimited, reference);
    EXPECT_EQ(sandbox::probe_runs(), 1);
    close(null_fd);
}

// ---------------------------------------------------------------------------
// Boundary values of every u32 size and length field.

const uint32_t BOUNDARIES[] = {0, 1, 3, 4, 4095, 4096, 4097, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};

// Payload sizes up to this are given their bytes in full; larger ones are
// followed by HELD bytes and the end of the input.
constexpr uint32_t LARGEST_HELD = 4097;
const std::string HELD = pattern_bytes(2 * 4096 + 7);
// What a block copy of a too-large count leaves: the blocks that were whole.
const std::string HELD_BLOCKS = HELD.substr(0, 2 * 4096);

struct Expected {
    std::string out;
    int status;
    Files files;
};

void expect_outcome(const std::string& package, const Expected& e) {
    expect_run(package, e.out, e.status, e.files);
}

std::string section_bytes(const Section& section) {
    StringSink sink;
    Writer out(sink);
    write_section(out, section);
    return sink.bytes;
}

std::string component_bytes(const Component& component) {
    StringSink sink;
    Writer out(sink);
    write_component(out, component);
    return sink.bytes;
}

TEST_F(Robustness, PayloadSizesAtTheirBoundaries) {
    const std::string lead = section_bytes(small_flash(VERSION));
    const std::string lead_out = flash_lines(VERSION, "S-1", 4);
    for (uint32_t size : BOUNDARIES) {
        const bool whole = size <= LARGEST_HELD;
        const std::string data = whole ? pattern_bytes(size) : HELD;
        SCOPED_TRACE("size " + std::to_string(size));

        fresh();
        std::string kernel = u32le(IMAGE_LIST_MAGIC) + u16le(TAG_KERNEL) + u32le(0) +
                             u32le(KERNEL_MAGIC) + u16le(REC_IMAGE_DATA) + u32le(size) + data;
        if (whole) {
            expect_outcome(
                kernel + u32le(crc_of(data)),
                {"", 0, {{"kernel.mkimg", data}, {"kernel.crc", hex_line(crc_of(data))}}});
        } else {
            expect_outcome(
                kernel, {"read fail\nExtract kernel fail\n", 1, {{"kernel.mkimg", HELD_BLOCKS}}});
        }

        fresh();
        expect_outcome(
            u32le(PKG_MAGIC) + lead + u16le(TAG_WEB_SECTION) + u32le(0) + u32le(WEB_SECTION_MAGIC) +
                u16le(TAG_CONTENT_DATA) + u32le(size) + data,
            {lead_out + (whole ? "" : "read fail\n"),
             whole ? 0 : 1,
             {{"flash.bin", small_flash_bin()}, {"www.tar.gz", whole ? data : HELD_BLOCKS}}});

        fresh();
        expect_outcome(u32le(PKG_MAGIC) + lead + u16le(TAG_FILE_SECTION) + u32le(0) +
                           u32le(FILE_SECTION_MAGIC) + u16le(REC_FILE_NAME) + u16le(4) + "file" +
                           u16le(TAG_CONTENT_DATA) + u32le(size) + data,
                       {lead_out + (whole ? "" : "read fail\n"),
                        whole ? 0 : 1,
                        {{"flash.bin", small_flash_bin()}, {"file", whole ? data : HELD_BLOCKS}}});
    }
}

TEST_F(Robustness, FlashImageSizeAtItsBoundaries) {
    for (uint32_t size : BOUNDARIES) {
        SCOPED_TRACE("image size " + std::to_string(size));
        fresh();
        const std::string header =
            u32le(PKG_MAGIC) + u16le(TAG_FLASH_SECTION) + u32le(0) + u32le(FLASH_SECTION_MAGIC) +
            u16le(REC_FIRMWARE_VERSION) + u16le(static_cast<uint16_t>(VERSION.size())) +
            scramble(VERSION) + u16le(REC_IMAGE_DATA) + u32le(size) + u32le(0);
        // Printed as an unsigned number.
        const std::string out = "Firmware version : " + VERSION +
                                "\nSystem image size = " + std::to_string(size) + "\n";
        if (size >= 4 && size <= LARGEST_HELD) {
            const std::string image = pattern_bytes(size);
            uint32_t sum = 0;
            for (unsigned char c : image) sum += c;
            const std::string flash_bin = image + u32le(sum) + u32le(0x0BADF00D);
            expect_outcome(header + flash_bin, {out, 0, {{"flash.bin", flash_bin}}});
        } else {
            // Below 4 the remaining count wraps; either way the copy runs
            // to the end of the input: the first 4 bytes and whole blocks.
            expect_outcome(header + HELD,
                           {out + "read fail\n", 1, {{"flash.bin", HELD.substr(0, 4 + 2 * 4096)}}});
        }
    }
}

void patch_u32(std::string& bytes, size_t at, uint32_t value) {
    bytes.replace(at, 4, u32le(value));
}

TEST_F(Robustness, UnusedLengthFieldsTakeAnyValue) {
    const Component kernel = component(TAG_KERNEL, "kernel payload");
    const Component jffs2 = component(TAG_JFFS2, "jffs2 payload");
    const std::string kernel_bytes = component_bytes(kernel);
    const std::string jffs2_bytes = component_bytes(jffs2);
    const std::string list = u32le(IMAGE_LIST_MAGIC) + kernel_bytes + jffs2_bytes;

    FlashSection flash_s = embedded({kernel, jffs2});
    WebSection web_s;
    web_s.archive = Payload::of("archive");
    FileSection files_s;
    files_s.files = {{"note", Payload::of("kept")}};
    const std::string flash = section_bytes(flash_s);
    const std::string web = section_bytes(web_s);
    const std::string files = section_bytes(files_s);
    const std::string sectioned = u32le(PKG_MAGIC) + flash + web + files;
    ASSERT_EQ(sectioned, sectioned_package({flash_s, web_s, files_s}).value());
    ASSERT_EQ(flash.substr(flash.size() - list.size()), list);
    const size_t list_at = 4 + flash.size() - list.size();

    Files list_files;
    add_component_files(list_files, *find_component(TAG_KERNEL), "kernel payload");
    add_component_files(list_files, *find_component(TAG_JFFS2), "jffs2 payload");
    Files all_files = list_files;
    all_files.insert({{"flash.bin", ""}, {"www.tar.gz", "archive"}, {"note", "kept"}});
    const Expected sectioned_ok{embedded_lines(flash_s), 0, all_files};
    const Expected bare_ok{"", 0, list_files};

    struct Case {
        const char* field;
        const std::string& package;
        size_t at;
        const Expected& expected;
    } cases[] = {
        {"flash section length", sectioned, 4 + 2, sectioned_ok},
        {"skipped word of the flash image", sectioned, list_at - 4, sectioned_ok},
        {"kernel image length, embedded", sectioned, list_at + 4 + 2, sectioned_ok},
        {"jffs2 image length, embedded", sectioned, list_at + 4 + kernel_bytes.size() + 2,
         sectioned_ok},
        {"web section length", sectioned, 4 + flash.size() + 2, sectioned_ok},
        {"file section length", sectioned, 4 + flash.size() + web.size() + 2, sectioned_ok},
        {"kernel image length, bare list", list, 4 + 2, bare_ok},
    };
    for (const Case& c : cases) {
        for (uint32_t value : BOUNDARIES) {
            SCOPED_TRACE(std::string(c.field) + " = " + std::to_string(value));
            fresh();
            std::string package = c.package;
            patch_u32(package, c.at, value);
            expect_outcome(package, c.expected);
        }
    }
}

}  // namespace
}  // namespace e2e
