// SPDX-License-Identifier: MIT
// Web content and file-set sections, and names that try to leave the
// RAM-disk, run through the real tool.
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/e2e.h"

namespace e2e {
namespace {

// Fixes the text and file that one good flash section leaves behind. Cases that put such a section
// in the package expect both, even when a later section makes the run fail.
class Sections : public InstalledDeviceTest {
  protected:
    const std::string flash_out = flash_lines("A-B-05", "S-1", 4);
    // The four image bytes are followed by their sum as a 32-bit value, 73 + 77 + 71 + 33 = 254,
    // and by a zero word, so the file is 12 bytes long.
    const std::string flash_bin = "IMG!" + u32le('I' + 'M' + 'G' + '!') + u32le(0);
};

// Builds the 14 bytes before the first record: 4 of package magic, 2 of tag, 4 of zero and 4 of
// section magic. The cuts in WebFailures rely on these widths.
std::string web_header() {
    return u32le(PKG_MAGIC) + u16le(TAG_WEB_SECTION) + u32le(0) + u32le(WEB_SECTION_MAGIC);
}

std::string file_header() {
    return u32le(PKG_MAGIC) + u16le(TAG_FILE_SECTION) + u32le(0) + u32le(FILE_SECTION_MAGIC);
}

// The 16-bit length comes from size(), so NUL bytes inside a name are counted and sent. 65535 is
// the longest name that fits; a longer one would wrap the length.
std::string name_record(const std::string& name) {
    return u16le(REC_FILE_NAME) + u16le(static_cast<uint16_t>(name.size())) + name;
}

// Unlike a name record, a payload has a 32-bit length, so its data starts 6 bytes in.
std::string content(const std::string& data) {
    return u16le(TAG_CONTENT_DATA) + u32le(static_cast<uint32_t>(data.size())) + data;
}

TEST_F(Sections, WebSkipsRecordsAndCopiesTheArchive) {
    const std::string archive = std::string(2 * 4096, 'w') + "tail";
    WebSection web;
    // The records cover an ordinary string, an empty one and the longest a 16-bit length can
    // describe. None of them may show up in the output or the files.
    web.records = {{0x0008, "skipped"}, {0x0001, ""}, {0x0000, std::string(65535, 'r')}};
    web.archive = Payload::of(archive);
    expect_run(sectioned_package({web, small_flash("A-B-05")}).value(), flash_out, 0,
               {{"www.tar.gz", archive}, {"flash.bin", flash_bin}});

    fresh();
    web.records.clear();
    web.archive = Payload::of("");
    expect_run(sectioned_package({small_flash("A-B-05"), web}).value(), flash_out, 0,
               {{"www.tar.gz", ""}, {"flash.bin", flash_bin}});
}

TEST_F(Sections, WebFailures) {
    WebSection bad_magic;
    bad_magic.magic = 0x8C3937BE;
    const std::string whole = web_header() + u16le(0x0008) + u16le(2) + "ab" + content("tgz");
    // Offset of the payload tag: 14 header bytes plus a record of 2 + 2 + 2 gives 20. The payload
    // takes 2 + 4 + 3 more, so the whole package is 29 bytes and each cut below drops a known
    // piece.
    const size_t records = web_header().size() + 6;
    struct Case {
        const char* name;
        std::string package;
        std::string out;
        Files files;
    } cases[] = {
        {"wrong magic", sectioned_package({bad_magic}).value(), "Wrong PKG file format\n", {}},
        {"cut in the magic", web_header().substr(0, 4 + 2 + 4 + 2), "Wrong PKG file format\n", {}},
        {"cut at a record tag",
         whole.substr(0, web_header().size()),
         "Wrong PKG file format\n",
         {}},
        {"cut in a string record", whole.substr(0, records - 1), "Wrong PKG file format\n", {}},
        {"cut at the payload tag", whole.substr(0, records), "Wrong PKG file format\n", {}},
        {"cut in the payload size",
         whole.substr(0, records + 2 + 3),
         "Wrong PKG file format\n",
         {}},
        {"cut in the payload",
         whole.substr(0, whole.size() - 1),
         "read fail\n",
         {{"www.tar.gz", ""}}},
    };
    for (const Case& c : cases) {
        fresh();
        SCOPED_TRACE(c.name);
        expect_run(c.package, c.out, 1, c.files);
    }
}

TEST_F(Sections, FilesAreWrittenUnderTheirNames) {
    // The directory must exist first, because the tool does not create it: a name in a missing
    // directory ends in "Open output file fail".
    ASSERT_EQ(mkdir("/mnt/ramdisk/sub", 0755), 0);
    FileSection files;
    // The explicit length 8 keeps the NUL inside the third name. The file is expected as "cut", so
    // the name ends at its first NUL.
    files.files = {{"one.txt", Payload::of("first")},
                   {"sub/two.bin", Payload::pattern(4097)},
                   {std::string("cut\0here", 8), Payload::of("")}};
    // Generates the same 4097-byte pattern in memory, as the expected content of the second file.
    StringSink two;
    Writer(two).bytes(Payload::pattern(4097));
    expect_run(
        sectioned_package({small_flash("A-B-05"), files}).value(), flash_out, 0,
        {{"flash.bin", flash_bin}, {"one.txt", "first"}, {"sub/two.bin", two.bytes}, {"cut", ""}});
}

TEST_F(Sections, FileSetRecordSequences) {
    const std::string flash = sectioned_package({small_flash("A-B-05")}).value();
    // The section follows a complete flash package, so it starts at its tag and does not repeat
    // the package magic.
    const std::string body = u16le(TAG_FILE_SECTION) + u32le(0) + u32le(FILE_SECTION_MAGIC);
    // A payload uses up the pending name, and a newer name replaces an older one. Input may end
    // after a complete file, even with half a tag left over, but not while a name is pending. The
    // payload size is read before the name is checked, so a cut size gives the format error even
    // without a name.
    struct Case {
        const char* name;
        std::string records;
        std::string out;
        int status;
        Files files;
    } cases[] = {
        {"empty section", "", "", 0, {}},
        {"two files",
         name_record("a") + content("1") + name_record("b") + content("2"),
         "",
         0,
         {{"a", "1"}, {"b", "2"}}},
        {"second name wins",
         name_record("a") + name_record("b") + content("2"),
         "",
         0,
         {{"b", "2"}}},
        {"payload without a new name",
         name_record("a") + content("1") + content("2"),
         "no file name\n",
         1,
         {{"a", "1"}}},
        {"payload first", content("1"), "no file name\n", 1, {}},
        {"missing subdirectory",
         name_record("nodir/a") + content("1"),
         "Open output file fail\n",
         1,
         {}},
        {"empty name", name_record("") + content("1"), "Open output file fail\n", 1, {}},
        {"dot", name_record(".") + content("1"), "Open output file fail\n", 1, {}},
        {"another section tag",
         name_record("a") + content("1") + u16le(TAG_FLASH_SECTION),
         "Wrong PKG file format\n",
         1,
         {{"a", "1"}}},
        {"short name", u16le(REC_FILE_NAME) + u16le(5) + "abc", "read fail\n", 1, {}},
        {"name pending at the end", name_record("a"), "Wrong PKG file format\n", 1, {}},
        {"cut in the payload size",
         name_record("a") + u16le(TAG_CONTENT_DATA) + "\x01\x00",
         "Wrong PKG file format\n",
         1,
         {}},
        {"cut in the payload size, no name",
         u16le(TAG_CONTENT_DATA) + "\x01",
         "Wrong PKG file format\n",
         1,
         {}},
        {"cut in the payload",
         name_record("a") + content("12345").substr(0, 8),
         "read fail\n",
         1,
         {{"a", ""}}},
        {"half a tag after a file", name_record("a") + content("1") + "\x06", "", 0, {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        fresh();
        SCOPED_TRACE(c.name);
        Files files = c.files;
        files["flash.bin"] = flash_bin;
        expect_run(flash + body + c.records, flash_out + c.out, c.status, files);
    }
}

TEST_F(Sections, FileSetMagic) {
    FileSection files;
    files.magic = 0;
    expect_run(sectioned_package({files}).value(), "Wrong PKG file format\n", 1, {});
    fresh();
    // Keeps 13 of the 14 header bytes, so the section magic is one byte short.
    expect_run(file_header().substr(0, 4 + 2 + 4 + 3), "Wrong PKG file format\n", 1, {});
}

// Every entry of the sandbox's /mnt outside the RAM-disk, and every write
// to its /etc (sandbox::etc_writes_dir(): the host's own /etc, which may
// change while the suite runs, is not scanned), with its size and
// modification time: a write anywhere there changes the snapshot. The
// installed version file is rewritten by every case and left out.
std::map<std::string, std::pair<uintmax_t, long long>> outside_ramdisk() {
    namespace fs = std::filesystem;
    const std::string etc = sandbox::etc_writes_dir();
    // Only the file name of VERSION_FILE is kept, to find its copy in the sandbox's etc directory.
    const std::string version_file = etc + "/" + fs::path(VERSION_FILE).filename().string();
    std::map<std::string, std::pair<uintmax_t, long long>> entries;
    for (const std::string& root : {std::string("/mnt"), etc}) {
        // The iterator is kept explicit because disable_recursion_pending() must be called on it;
        // a range-based loop would hide it.
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string path = it->path().string();
            // The RAM-disk, and the sandbox's own state that every case resets.
            if (path == "/mnt/ramdisk" || path == sandbox::state_dir()) {
                it.disable_recursion_pending();
                continue;
            }
            if (path == version_file) continue;
            struct stat st;
            // lstat describes a symbolic link itself, so replacing or adding a link is noticed
            // without following it. An entry that can't be examined is left out.
            if (lstat(path.c_str(), &st) != 0) continue;
            entries[path] = {
                static_cast<uintmax_t>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
        }
    }
    return entries;
}

TEST_F(Sections, HostileNamesStayInsideTheRamDisk) {
    const std::string n114(114, 'n');
    // A ".." component is refused wherever it stands, even in "a/../b", which would stay inside. A
    // leading "/" is taken as relative to the RAM-disk. The name is cut at its first NUL before it
    // is judged, so "safe" passes and ".." does not. The length limit covers the whole path: 114
    // characters pass, while "a/" plus 113 makes 115 and fails.
    struct Case {
        std::string name;
        std::string out;
        std::optional<std::string> written;  // where the payload lands, relative
    } cases[] = {
        {"..", "Wrong PKG file format\n", std::nullopt},
        {"../x", "Wrong PKG file format\n", std::nullopt},
        {"../../etc/passwd", "Wrong PKG file format\n", std::nullopt},
        {"a/../../x", "Wrong PKG file format\n", std::nullopt},
        {"a/..", "Wrong PKG file format\n", std::nullopt},
        {"a/../b", "Wrong PKG file format\n", std::nullopt},
        {"/../x", "Wrong PKG file format\n", std::nullopt},
        {"/etc/x", "", "etc/x"},
        {"...", "", "..."},
        {"a/..b", "", "a/..b"},
        // Components of one and two characters that are not "..".
        {"a.", "", "a."},
        {".a", "", ".a"},
        {"a/b.", "", "a/b."},
        {"a/.b", "", "a/.b"},
        {"./b", "", "b"},
        {"a/./b", "", "a/b"},
        {"a/b", "", "a/b"},
        {n114, "", n114},
        {n114 + "m", "Wrong PKG file format\n", std::nullopt},
        {std::string(4095, 'n'), "Wrong PKG file format\n", std::nullopt},
        {std::string(4096, 'n'), "Wrong PKG file format\n", std::nullopt},
        {std::string(65535, 'n'), "Wrong PKG file format\n", std::nullopt},
        {std::string("safe\0/../../x", 13), "", "safe"},
        {std::string("..\0safe", 7), "Wrong PKG file format\n", std::nullopt},
        {"a/" + std::string(113, 'n'), "Wrong PKG file format\n", std::nullopt},
    };
    const std::string flash = sectioned_package({small_flash("A-B-05")}).value();
    const std::string body = u16le(TAG_FILE_SECTION) + u32le(0) + u32le(FILE_SECTION_MAGIC);
    // Taken once, before the first run, so a stray write by one case also shows up in the cases
    // after it.
    const auto before = outside_ramdisk();
    for (const Case& c : cases) {
        fresh();
        // Both directories are needed by accepted names such as "a/b" and "/etc/x". fresh() must
        // have removed them from the previous case, or mkdir would fail here.
        ASSERT_EQ(mkdir("/mnt/ramdisk/a", 0755), 0);
        ASSERT_EQ(mkdir("/mnt/ramdisk/etc", 0755), 0);
        // Names run up to 65535 characters, so the trace shows the first 40 and the full length.
        SCOPED_TRACE(c.name.substr(0, 40) + " (" + std::to_string(c.name.size()) + ")");
        Files files = {{"flash.bin", flash_bin}};
        // Without a landing place the case expects status 1 and no file besides flash.bin.
        if (c.written) files[*c.written] = "payload";
        expect_run(flash + body + name_record(c.name) + content("payload"), flash_out + c.out,
                   c.written ? 0 : 1, files);
        const auto after = outside_ramdisk();
        // This loop catches entries that are new or changed. Once each one is known to be in the
        // old snapshot, equal sizes prove that none has disappeared.
        for (const auto& [path, entry] : after) {
            auto it = before.find(path);
            EXPECT_TRUE(it != before.end() && it->second == entry) << "written: " << path;
        }
        EXPECT_EQ(after.size(), before.size()) << "something was removed outside the RAM-disk";
    }
}

TEST_F(Sections, FullRamDiskDuringANamedFile) {
    sandbox::limit_ramdisk(8192);
    FileSection files;
    // The second file needs 65536 bytes against a limit of 8192, so writing fails partway through
    // the section. The first file must survive intact; what remains of the second is not checked.
    files.files = {{"small", Payload::of("fits")}, {"big", Payload::pattern(64 * 1024)}};
    ToolRun run = run_package_file(sectioned_package({files}).value());
    EXPECT_EQ(run.out, "write fail\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(sandbox::read_output("small"), "fits");
}

TEST_F(Sections, FullRamDiskDuringTheWebArchive) {
    sandbox::limit_ramdisk(8192);
    WebSection web;
    // 3 * 4096 = 12288 bytes exceed the 8192 allowed, so the archive can't be stored whole. Only
    // the message and status are checked, not the partial file.
    web.archive = Payload::pattern(3 * 4096);
    ToolRun run = run_package_file(sectioned_package({web}).value());
    EXPECT_EQ(run.out, "write fail\n");
    EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace e2e
