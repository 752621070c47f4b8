// SPDX-License-Identifier: MIT
// The package rules seen from all three sides at once. Each row is one
// package: `create` makes it from a manifest or refuses it, `list` judges
// the same bytes (written by the writer library, so that what create
// refuses can still be listed), and the real device tool unpacks them on a
// device that runs the package's own firmware version, in normal mode, with
// the directories that list says are needed made in the RAM-disk. list's
// verdict and the files it says are left must be the device's. Packages
// that create writes round-trip through list and the device, the examples
// among them, and each of create's refusals names its manifest line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>

#include "tests/support/pack_run.h"

namespace e2e {
namespace {

using namespace std::string_literals;

// A TOML basic string holding exactly these bytes.
std::string toml_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// list's "files left" block as "NAME SIZE CRC" lines.
std::string listed_files(const std::string& listing) {
    static const std::regex row("  (.*\\S) +([0-9]+) bytes? +crc32 (0x[0-9a-f]{8})");
    std::string files;
    bool in_block = false;
    for (const std::string& line : lines_of(listing)) {
        std::smatch m;
        if (line.rfind("files left in ", 0) == 0) {
            in_block = true;
        } else if (in_block && std::regex_match(line, m, row)) {
            files += m[1].str() + " " + m[2].str() + " " + m[3].str() + "\n";
        }
    }
    return files;
}

// The characters of the rows below that list shows byte by byte as \xNN
// though they are UTF-8: a C1 control and format characters.
const char* const kHiddenCharacters[] = {
    "\xc2\x85",      // U+0085, next line
    "\xc2\xad",      // U+00AD, soft hyphen
    "\xd8\x9c",      // U+061C, Arabic letter mark
    "\xe2\x80\x8b",  // U+200B, zero width space
    "\xe2\x80\x8f",  // U+200F, right-to-left mark
    "\xe2\x80\xa8",  // U+2028, line separator
    "\xe2\x80\xa9",  // U+2029, paragraph separator
    "\xe2\x80\xae",  // U+202E, right-to-left override
    "\xe2\x81\xa6",  // U+2066, left-to-right isolate
    "\xef\xbb\xbf",  // U+FEFF, zero width no-break space
};

// A name of the files-left table: a control byte and the bytes of each
// character above as \xNN, a backslash as \\, and in double quotes (with
// \" for a quote) where it is empty, has a space at either end or holds a
// quote. The names here are UTF-8.
std::string as_listed(const std::string& name) {
    const bool quoted = name.empty() || name.front() == ' ' || name.back() == ' ' ||
                        name.find('"') != std::string::npos;
    std::string out;
    size_t hidden_left = 0;  // bytes of a hidden character still to escape
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const auto byte = static_cast<unsigned char>(c);
        for (const char* hidden : kHiddenCharacters) {
            if (hidden_left == 0 && name.compare(i, std::strlen(hidden), hidden) == 0) {
                hidden_left = std::strlen(hidden);
            }
        }
        if (byte < 0x20 || byte == 0x7F || hidden_left != 0) {
            if (hidden_left != 0) --hidden_left;
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            if (c == '\\' || (quoted && c == '"')) out += '\\';
            out += c;
        }
    }
    return quoted ? "\"" + out + "\"" : out;
}

// What the device left in the RAM-disk, in the same form.
std::string left_files() {
    std::string files;
    for (const auto& [name, bytes] : ramdisk()) {
        char crc[16];
        std::snprintf(crc, sizeof crc, "0x%08x", static_cast<unsigned>(crc_of(bytes)));
        files += as_listed(name) + " " + std::to_string(bytes.size()) + " " + crc + "\n";
    }
    return files;
}

// The directories list's warnings ask for ("... (sorvane-pack try --mkdir DIR)").
std::vector<std::string> needed_directories(const std::string& listing) {
    static const std::regex asks(".*\\(sorvane-pack try --mkdir (.*)\\)");
    std::vector<std::string> dirs;
    for (const std::string& line : lines_of(listing)) {
        std::smatch m;
        if (std::regex_match(line, m, asks)) dirs.push_back(m[1].str());
    }
    return dirs;
}

// list's warnings and its fault, one per line.
std::string list_findings(const ToolRun& listed) {
    std::string found;
    for (const std::string& line : lines_of(listed.out)) {
        const size_t at = line.find("warning: ");
        if (at != std::string::npos) found += line.substr(at) + "\n";
    }
    return found + listed.err;
}

// What the three tools made of one package.
struct Verdicts {
    ToolRun made;           // create
    ToolRun listed;         // list
    ToolRun run;            // the device tool
    std::string last_line;  // the device's last output line
};

class Rules : public Pack {
  protected:
    static constexpr const char* kImage = "IMG!";

    // Runs create on the manifest MANIFEST_TEXT (with the input files
    // INPUTS), list on PACKAGE and the device tool on PACKAGE with
    // INSTALLED in /etc/firmware-version. A package that create writes must
    // be PACKAGE itself.
    Verdicts judge(const std::string& manifest_text, const Files& inputs,
                   const std::string& package, const std::string& installed) {
        Verdicts v;
        sandbox::reset();
        for (const auto& [name, bytes] : inputs) sandbox::write_file(path(name), bytes);
        v.made = run_pack({"create", "-o", path("made.pkg"), manifest(manifest_text)});
        if (v.made.status == 0) {
            EXPECT_TRUE(sandbox::read_file(path("made.pkg")) == package)
                << "create wrote other bytes";
        }

        sandbox::write_file(path("written.pkg"), package);
        v.listed = run_pack({"list", path("written.pkg")});

        sandbox::set_installed_version(installed);
        for (const std::string& dir : needed_directories(v.listed.out)) {
            std::filesystem::create_directories(std::string(sandbox::kRamdisk) + "/" + dir);
        }
        v.run = run_package_file(package);
        EXPECT_EQ(v.run.err, "");
        EXPECT_FALSE(v.run.signalled);
        const std::vector<std::string> lines = lines_of(v.run.out);
        v.last_line = lines.empty() ? "" : lines.back();
        // What list says the device leaves is what it left.
        EXPECT_EQ(listed_files(v.listed.out), left_files()) << v.listed.out;
        return v;
    }

    // create's result against the row: it writes the package when REFUSAL
    // is null, and otherwise refuses it with REFUSAL in its message.
    static void expect_create(const ToolRun& made, const char* refusal) {
        if (refusal == nullptr) {
            EXPECT_EQ(made.status, 0) << made.err;
        } else {
            EXPECT_EQ(made.status, 1);
            EXPECT_NE(made.err.find(refusal), std::string::npos) << made.err;
        }
    }

    // list's findings against the row: SAYS is in a warning or the fault;
    // an empty SAYS means neither.
    static void expect_list(const ToolRun& listed, const std::string& says) {
        const std::string found = list_findings(listed);
        if (says.empty()) {
            EXPECT_EQ(found, "");
        } else {
            EXPECT_NE(found.find(says), std::string::npos) << found;
        }
    }
};

// ------------------------------------------------------------ round trip

// Packages that create writes, from a manifest or from options, as list
// shows them and as the device unpacks them.

TEST_F(Rules, RoundTripThroughTheDeviceTool) {
    const std::string image = pattern_bytes(9000);
    const std::string kernel = pattern_bytes(4097);
    const std::string rootfs = "rootfs";
    const std::string l2 = "l2", l0 = "l0", env = "bootdelay=1\n", jffs2 = pattern_bytes(5000);
    const std::string web = pattern_bytes(8193);
    const std::string deep = pattern_bytes(4096);

    struct Case {
        const char* name;
        std::string manifest;  // empty: `args` instead
        std::vector<std::string> args;
        std::map<std::string, std::string> inputs;
        std::vector<std::string> ramdisk_dirs;
        std::string out;  // the tool's output
        Files files;
    } cases[] = {
        {"plain image",
         "firmware_version = \"A-B-05\"\nscript_version = \"S-1\"\n[flash]\nimage = \"sys.img\"\n",
         {},
         {{"sys.img", image}},
         {},
         flash_lines("A-B-05", "S-1", 9000),
         {{"flash.bin", flash_bin(image)}}},
        {"embedded image list",
         "firmware_version = \"A-B-05\"\nscript_version = \"S-1\"\n"
         "[[flash.components]]\nkind = \"kernel\"\npath = \"img/k\"\nstrings = [\"built\", \"\"]\n"
         "[[flash.components]]\nkind = \"rootfs\"\npath = \"img/r\"\n"
         "[[flash.components]]\nkind = \"l2boot\"\npath = \"img/l2\"\n"
         "[[flash.components]]\nkind = \"l0boot\"\npath = \"img/l0\"\n"
         "[[flash.components]]\nkind = \"bootenv\"\npath = \"img/env\"\n"
         "[[flash.components]]\nkind = \"jffs2\"\npath = \"img/j\"\n",
         {},
         {{"img/k", kernel},
          {"img/r", rootfs},
          {"img/l2", l2},
          {"img/l0", l0},
          {"img/env", env},
          {"img/j", jffs2}},
         {},
         "",
         {}},
        {"bare image list",
         "type = \"image-list\"\n"
         "[[components]]\nkind = \"kernel\"\npath = \"k\"\n"
         "[[components]]\nkind = \"jffs2\"\npath = \"j\"\n"
         "[[components]]\nkind = \"rootfs\"\npath = \"r\"\n",
         {},
         {{"k", kernel}, {"j", jffs2}, {"r", rootfs}},
         {},
         "",
         {}},
        {"web and flash",
         "firmware_version = \"A-B-05\"\n[flash]\nimage = \"sys.img\"\n[web]\npath = \"www.tgz\"\n",
         {},
         {{"sys.img", image}, {"www.tgz", web}},
         {},
         "Firmware version : A-B-05\nSystem image size = 9000\n",
         {{"flash.bin", flash_bin(image)}, {"www.tar.gz", web}}},
        {"extra files in subdirectories",
         "firmware_version = \"A-B-05\"\nscript_version = \"S-1\"\n[flash]\nimage = \"sys.img\"\n"
         "[[files]]\nname = \"top.txt\"\npath = \"a\"\n"
         "[[files]]\nname = \"sub/deep/block.bin\"\npath = \"b\"\n"
         "[[files]]\nname = \"sub/empty\"\npath = \"c\"\n",
         {},
         {{"sys.img", image}, {"a", "top"}, {"b", deep}, {"c", ""}},
         {"sub/deep"},
         flash_lines("A-B-05", "S-1", 9000),
         {{"flash.bin", flash_bin(image)},
          {"top.txt", "top"},
          {"sub/deep/block.bin", deep},
          {"sub/empty", ""}}},
        {"command-line options",
         "",
         {"--firmware-version", "A-B-05", "--script-version", "S-1", "--kernel", "@k", "--jffs2",
          "@j", "--web", "@w", "--file", "sub/n=@f"},
         {{"k", kernel}, {"j", jffs2}, {"w", web}, {"f", "named"}},
         {"sub"},
         "",
         {{"www.tar.gz", web}, {"sub/n", "named"}}},
    };
    // The component files each list case leaves, with their CRC files.
    std::vector<Component> embedded = {
        component(TAG_KERNEL, kernel), component(TAG_ROOTFS, rootfs), component(TAG_L2BOOT, l2),
        component(TAG_L0BOOT, l0),     component(TAG_BOOTENV, env),   component(TAG_JFFS2, jffs2),
    };
    embedded[0].strings = {"built", ""};
    for (const Component& c : embedded) {
        add_component_files(cases[1].files, *find_component(c.tag), c.payload.bytes);
    }
    cases[1].files["flash.bin"] = "";
    cases[1].out = flash_lines("A-B-05", "S-1", static_cast<long long>(image_list_size(embedded)));
    for (const auto& [tag, payload] : {std::pair{TAG_KERNEL, kernel}, std::pair{TAG_JFFS2, jffs2},
                                       std::pair{TAG_ROOTFS, rootfs}}) {
        add_component_files(cases[2].files, *find_component(tag), payload);
    }
    std::vector<Component> options = {component(TAG_KERNEL, kernel), component(TAG_JFFS2, jffs2)};
    for (const Component& c : options) {
        add_component_files(cases[5].files, *find_component(c.tag), c.payload.bytes);
    }
    cases[5].files["flash.bin"] = "";
    cases[5].out = flash_lines("A-B-05", "S-1", static_cast<long long>(image_list_size(options)));

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::reset();
        sandbox::set_installed_version("A-B-05\n");
        for (const auto& [name, bytes] : c.inputs) sandbox::write_file(path(name), bytes);
        std::vector<std::string> args = {"create", "-o", path("out.pkg")};
        if (c.manifest.empty()) {
            for (const std::string& arg : c.args) args.push_back(expand(arg));
        } else {
            args.push_back(manifest(c.manifest));
        }
        ToolRun made = run_pack(args);
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string package = sandbox::read_file(path("out.pkg"));
        // The summary is the one line on standard error; standard output
        // stays empty.
        EXPECT_EQ(made.out, "");
        EXPECT_EQ(lines_of(made.err).size(), 1u) << made.err;
        EXPECT_EQ(made.err.rfind("sorvane-pack: " + path("out.pkg") + ": " +
                                     std::to_string(package.size()) + " bytes, ",
                                 0),
                  0u)
            << made.err;

        // The same bytes on standard output, and nothing else there; the
        // same summary, of standard output.
        args[2] = "-";
        ToolRun piped = run_pack(args);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err,
                  "sorvane-pack: standard output" + made.err.substr(made.err.find(": ", 14)));
        EXPECT_TRUE(piped.out == package) << "-o - differs from the file";

        // `list` shows every payload under the name the device gives it.
        ToolRun listed = run_pack({"list", path("out.pkg")});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.err, "");
        for (const auto& [name, bytes] : c.files) {
            if (name == "flash.bin" && bytes.empty()) continue;  // components instead
            EXPECT_NE(listed.out.find("-> " + name), std::string::npos) << name << listed.out;
        }
        EXPECT_NE(listed.out.find("end of package, " + std::to_string(package.size()) + " bytes"),
                  std::string::npos)
            << listed.out;

        for (const std::string& d : c.ramdisk_dirs) {
            std::filesystem::create_directories(std::string(sandbox::kRamdisk) + "/" + d);
        }
        expect_run(package, c.out, 0, c.files);
    }
}

// The examples a release engineer starts from make packages a device takes.
TEST_F(Rules, ExamplesUnpackOnTheDevice) {
    const std::string examples = std::getenv("SORVANE_EXAMPLES");
    for (const char* name : {"sample.toml", "plain.toml", "image-list.toml"}) {
        SCOPED_TRACE(name);
        sandbox::reset();
        sandbox::set_installed_version("DEMO-X1-05\n");
        ToolRun made = run_pack({"create", "-o", path("example.pkg"), examples + "/" + name});
        ASSERT_EQ(made.status, 0) << made.err;
        ToolRun run = run_package_file(sandbox::read_file(path("example.pkg")));
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.find("fail"), std::string::npos) << run.out;
    }
}

// ------------------------------------------------------------ create refusals

// create's refusal of each rule names the manifest line that breaks it.
TEST_F(Rules, CreateRefusesWhatADeviceWouldRefuse) {
    sandbox::write_file(path("img"), "IMAGE");
    const std::string head = "firmware_version = \"A-B-05\"\n[flash]\nimage = \"img\"\n";
    struct Case {
        const char* name;
        std::string manifest;
        std::string err;  // the whole message, after "sorvane-pack: <manifest>:"
    } cases[] = {
        {"parent-directory name",
         head + "[[files]]\nname = \"a/../../etc/passwd\"\npath = \"img\"\n",
         "5: file name \"a/../../etc/passwd\" has a \"..\" component; a device refuses it"},
        {"name over 114 characters",
         head + "[[files]]\nname = \"" + std::string(115, 'n') + "\"\npath = \"img\"\n",
         "5: file name \"" + std::string(115, 'n') + "\" is 115 characters, over the device's 114"},
        {"firmware version over 31 characters",
         "firmware_version = \"A-B-" + std::string(28, '5') + "\"\n[flash]\nimage = \"img\"\n",
         "1: firmware version \"A-B-" + std::string(28, '5') +
             "\" is 32 characters, over the device's 31"},
        {"script version over 31 characters",
         "firmware_version = \"A-B-05\"\nscript_version = \"" + std::string(32, 's') +
             "\"\n[flash]\nimage = \"img\"\n",
         "2: support script version \"" + std::string(32, 's') +
             "\" is 32 characters, over the device's 31"},
        {"string record over 65535 bytes",
         "type = \"image-list\"\n[[components]]\nkind = \"kernel\"\npath = \"img\"\nstrings = [\"" +
             std::string(65536, 's') + "\"]\n",
         "5: string record of 65536 bytes, over the format's 65535"},
        {"version inside [flash]", head + "script_version = \"S-1\"\n",
         "4: unknown key \"script_version\" in [flash] (versions are top-level keys: put them "
         "before the first [table])"},
        {"missing firmware version", "script_version = \"S-1\"\n\n[flash]\nimage = \"img\"\n",
         "3: missing firmware version: a device refuses a sectioned package without one"},
        {"firmware version without a prefix",
         "firmware_version = \"B-05\"\n[flash]\nimage = \"img\"\n",
         "1: firmware version \"B-05\" is not of the form PREFIX-CODE with a '-' in PREFIX (e.g. "
         "ACME-X1-05): every device refuses it"},
        {"jffs2 not last",
         "firmware_version = \"A-B-05\"\n[[flash.components]]\nkind = \"jffs2\"\npath = \"img\"\n"
         "[[flash.components]]\nkind = \"kernel\"\npath = \"img\"\n",
         "2: the jffs2 component must come last: in a flash section the image list ends at its "
         "jffs2 image"},
        {"unknown kind",
         "type = \"image-list\"\n[[components]]\nkind = \"kernal\"\npath = \"img\"\n",
         "3: unknown component kind \"kernal\" (kinds: kernel, rootfs, l2boot, l0boot, bootenv, "
         "jffs2)"},
        {"misspelt key", head + "[web]\npth = \"img\"\n", "5: unknown key \"pth\" in [web]"},
        // A name or path as its bytes in hex (name_hex, path_hex): one form
        // of the two, two hexadecimal digits a byte.
        {"name and name_hex", head + "[[files]]\nname = \"a\"\nname_hex = \"61\"\npath = \"img\"\n",
         "6: give name or name_hex, not both"},
        {"name_hex of an odd count of digits",
         head + "[[files]]\nname_hex = \"616\"\npath = \"img\"\n",
         "5: name_hex must be the bytes in hexadecimal, two digits a byte (name_hex = "
         "\"6d6f7464ff\"), not \"616\""},
        {"name_hex not hexadecimal", head + "[[files]]\nname_hex = \"6g\"\npath = \"img\"\n",
         "5: name_hex must be the bytes in hexadecimal"},
        {"name_hex of a refused name",
         head + "[[files]]\nname_hex = \"612f2e2e2f62\"\npath = \"img\"\n",
         "5: file name \"a/../b\" has a \"..\" component"},
        {"path_hex of a missing input", head + "[[files]]\nname = \"a\"\npath_hex = \"6eff\"\n",
         "6: cannot read input \"" + path("n") + "\\xff\": No such file or directory"},
        {"missing input", "firmware_version = \"A-B-05\"\n[flash]\nimage = \"nothing\"\n",
         "3: cannot read input \"" + path("nothing") + "\": No such file or directory"},
        {"TOML syntax", "firmware_version = \"A-B-05\n", "1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path("out.pkg").c_str());
        const std::string m = manifest(c.manifest);
        ToolRun made = run_pack({"create", "-o", path("out.pkg"), m});
        EXPECT_EQ(made.status, 1);
        std::vector<std::string> lines = lines_of(made.err);
        ASSERT_FALSE(lines.empty());
        const std::string expected = "sorvane-pack: " + m + ":" + c.err;
        EXPECT_EQ(lines[0].substr(0, expected.size()), expected);
        EXPECT_FALSE(std::filesystem::exists(path("out.pkg")));
    }
}

// ------------------------------------------------------------ file names

// Names in the file-set section of a package whose flash section is fine.
// Each file holds bytes of its own ("aaa", then "bbbb"), so the files left
// show which one the device kept.
TEST_F(Rules, HostileFileNames) {
    const std::string version = "ACME-R2-07";
    const std::string ok = "System image size = 4", wrong = MSG_WRONG_FORMAT,
                      no_open = MSG_OPEN_OUTPUT_FAIL;
    const char* parent = "has a \"..\" component";
    const char* dir = "names a directory";
    struct Row {
        std::vector<std::string> names;
        const char* refusal;    // in create's refusal; null: it writes the package
        int status;             // list's exit status and the device's
        std::string list_says;  // in list's warnings or fault; empty: neither
        std::string last_line;  // the device's last output line
    } rows[] = {
        {{"./flash.bin"}, "own output flash.bin", 0, "replaces flash.bin", ok},
        {{".//kernel.crc"}, "own output kernel.crc", 0, "own output kernel.crc", ok},
        {{"motd", "./motd"}, "same file as \"motd\"", 0, "same file as \"motd\"", ok},
        {{"flash.bin"}, "own output flash.bin", 0, "replaces flash.bin", ok},
        {{"www.tar.gz"}, "own output www.tar.gz", 0, "own output www.tar.gz", ok},
        {{"jffs2.crc"}, "own output jffs2.crc", 0, "own output jffs2.crc", ok},
        {{"a/../b"}, parent, 1, parent, wrong},
        {{"../x"}, parent, 1, parent, wrong},
        {{"a/.."}, parent, 1, parent, wrong},
        {{""}, "is empty", 1, "is empty", no_open},
        {{std::string(114, 'n')}, nullptr, 0, "", ok},
        {{std::string(115, 'n')}, "is 115 characters", 1, "over the 114 characters", wrong},
        {{"dir/"}, dir, 1, dir, no_open},
        {{"."}, dir, 1, dir, no_open},
        {{"a/./b"}, nullptr, 0, "\"a/./b\" needs directory /mnt/ramdisk/a on", ok},
        {{"/abs"}, nullptr, 0, "", ok},
        {{"a."}, nullptr, 0, "", ok},
        {{"x./y"}, nullptr, 0, "needs directory /mnt/ramdisk/x. on", ok},
        {{".b/c."}, nullptr, 0, "needs directory /mnt/ramdisk/.b on", ok},
        {{"..."}, nullptr, 0, "", ok},
        {{"ab\0cd"s}, "contains a NUL character", 0, "contains a NUL character", ok},
        {{"x", "x/y"}, "needs x as a directory", 1, "x is a file, not a directory", no_open},
        {{"x/y", "x"},
         "is a directory that \"x/y\"",
         1,
         "needs directory /mnt/ramdisk/x on",
         no_open},
        {{"flash.bin/x"}, "own output flash.bin as a directory", 1, "flash.bin is a file", no_open},
        // Control bytes: a device writes such a file, create refuses it in
        // one line and list warns, each showing the bytes as \xNN.
        {{"motd\n"},
         "file name \"motd\\x0a\" contains \"\\x0a\"; a file name holds no control bytes",
         0,
         "file name \"motd\\x0a\" contains \"\\x0a\"",
         ok},
        {{"a\tb"}, "file name \"a\\x09b\" contains \"\\x09\"", 0, "contains \"\\x09\"", ok},
        {{"\x1b[2J\x1b[31mred"},
         "file name \"\\x1b[2J\\x1b[31mred\" contains \"\\x1b\"",
         0,
         "contains \"\\x1b\"",
         ok},
        {{"del\x7f"}, "contains \"\\x7f\"", 0, "contains \"\\x7f\"", ok},
        {{"etc/motd\r"}, "contains \"\\x0d\"", 0, "contains \"\\x0d\"", ok},
        // Format characters and C1 controls: valid UTF-8 that reorders,
        // hides or breaks a name where it shows ("\u202egkp.exe" shows as
        // "exe.pkg"). A device writes such a file; create refuses it, list
        // warns, both showing the bytes as \xNN.
        {{"\xe2\x80\xaegkp.exe"},
         "file name \"\\xe2\\x80\\xaegkp.exe\" contains \"\\xe2\\x80\\xae\" (U+202E); a file name "
         "holds no control or format characters",
         0,
         "file name \"\\xe2\\x80\\xaegkp.exe\" contains \"\\xe2\\x80\\xae\" (U+202E)",
         ok},
        {{"a\xe2\x81\xa6"
          "b"},
         "(U+2066)",
         0,
         "contains \"\\xe2\\x81\\xa6\" (U+2066)",
         ok},
        {{"rlm\xe2\x80\x8f"}, "(U+200F)", 0, "(U+200F)", ok},
        {{"alm\xd8\x9c"}, "contains \"\\xd8\\x9c\" (U+061C)", 0, "(U+061C)", ok},
        {{"zw\xe2\x80\x8bsp"}, "contains \"\\xe2\\x80\\x8b\" (U+200B)", 0, "(U+200B)", ok},
        {{"\xef\xbb\xbf"
          "bom"},
         "(U+FEFF)",
         0,
         "(U+FEFF)",
         ok},
        {{"soft\xc2\xadhyphen"}, "(U+00AD)", 0, "(U+00AD)", ok},
        {{"line\xe2\x80\xa8sep"}, "(U+2028)", 0, "(U+2028)", ok},
        {{"para\xe2\x80\xa9sep"}, "(U+2029)", 0, "(U+2029)", ok},
        {{"nel\xc2\x85"}, "contains \"\\xc2\\x85\" (U+0085)", 0, "(U+0085)", ok},
        // Two names told apart only by a zero-width space: the second is
        // refused on its own, not as a repeat of the first.
        {{"motd", "mo\xe2\x80\x8btd"}, "\"mo\\xe2\\x80\\x8btd\" contains", 0, "(U+200B)", ok},
        // Spaces and UTF-8 are a name's own: the device writes them as given.
        {{"motd "}, nullptr, 0, "", ok},
        {{" motd"}, nullptr, 0, "", ok},
        {{"say \"hi\""}, nullptr, 0, "", ok},
        {{"caf\xc3\xa9"}, nullptr, 0, "", ok},
        {{"\xe6\x97\xa5\xe6\x9c\xac"}, nullptr, 0, "", ok},
    };
    for (const Row& row : rows) {
        std::string shown;
        for (const std::string& name : row.names) shown += " " + toml_string(name);
        SCOPED_TRACE("names" + shown);
        std::string text = "firmware_version = " + toml_string(version) +
                           "\nscript_version = \"S-1\"\n[flash]\nimage = \"img\"\n";
        Files inputs = {{"img", kImage}};
        FileSection files;
        for (size_t i = 0; i < row.names.size(); ++i) {
            const std::string input = "f" + std::to_string(i);
            const std::string bytes(i + 3, static_cast<char>('a' + i));
            text +=
                "[[files]]\nname = " + toml_string(row.names[i]) + "\npath = \"" + input + "\"\n";
            inputs[input] = bytes;
            files.files.push_back({row.names[i], Payload::of(bytes)});
        }
        const Verdicts v =
            judge(text, inputs, sectioned_package({small_flash(version, kImage), files}).value(),
                  version + "\n");
        expect_create(v.made, row.refusal);
        // One fault, one message.
        if (row.refusal != nullptr) {
            EXPECT_EQ(lines_of(v.made.err).size(), 1u) << v.made.err;
        }
        EXPECT_EQ(v.listed.status, row.status) << v.listed.out << v.listed.err;
        EXPECT_EQ(v.run.status, row.status) << v.run.out;
        expect_list(v.listed, row.list_says);
        EXPECT_EQ(v.last_line, row.last_line) << v.run.out;
    }
}

// ------------------------------------------------------------ versions

// Firmware and support script versions in the flash section of a plain
// package: through create, list, and the device with that firmware version
// installed ("VERSION\n"), or with another one where a row says so.
TEST_F(Rules, FirmwareAndScriptVersions) {
    auto of_length = [](size_t n) { return "A-" + std::string(n - 5, 'B') + "-07"; };
    const std::string v31 = of_length(31), v32 = of_length(32), v33 = of_length(33);
    const std::string s31(31, 's'), s32(32, 's');
    const std::string good = "ACME-R2-07",
                      fw = "Firmware version : ", script = "Support script version : ";
    const std::string down = MSG_NOT_BACKWARD_COMPATIBLE, invalid = MSG_INVALID_VERSION_STRING;
    struct Row {
        std::string firmware;
        std::string script;
        const char* refusal;  // in create's refusal; null: it writes the package
        int list_status;
        std::string list_says;  // in list's warnings or fault; empty: neither
        int device_status;
        std::string device_line;          // a line of the device's output
        const char* installed = nullptr;  // /etc/firmware-version; null: FIRMWARE "\n"
    } rows[] = {
        {good, "S-1", nullptr, 0, "", 0, fw + good},
        {"ACME-R2-7", "S-1", "code after its last '-', it has 1", 1, down, 1, down},
        {"ACME-R2-", "S-1", "code after its last '-', it has 0", 1, down, 1, down},
        {"ACME-R2-007", "S-1", "it has 3", 0, "it has 3", 0, fw + "ACME-R2-007"},
        {good + "\n", "S-1", "contains \"\\x0a\"", 0, "contains \"\\x0a\"", 0, fw + good},
        {" " + good + " ", "S-1", "contains \" \"", 0, "contains \" \"", 0, fw + " " + good + " "},
        {"ACME R2-07", "S-1", "not of the form", 1, invalid, 1, invalid},
        // "ACMÉ-R2-07", in UTF-8.
        {"ACM\xc3\x89-R2-07", "S-1", "non-ASCII", 0, "non-ASCII", 0, fw + "ACM\xc3\x89-R2-07"},
        {"R2-07", "S-1", "not of the form", 1, invalid, 1, invalid},
        {v31, "S-1", nullptr, 0, "", 0, fw + v31},
        {v32, "S-1", "is 32 characters", 0, "is 32 characters", 0, fw + v32.substr(0, 31)},
        {v33, "S-1", "is 33 characters", 0, "is 33 characters", 0, fw + v33.substr(0, 31)},
        // The prefixes differ in their first character only.
        {"BCME-R2-07", "S-1", nullptr, 0, "", 1, "Invalid firmware version BCME-R2.",
         "ACME-R2-07\n"},
        {good, s31, nullptr, 0, "", 0, script + s31},
        {good, s32, "is 32 characters", 0, "is 32 characters", 0, script + s31},
        {good, "S-\x01", "contains \"\\x01\"", 0, "contains \"\\x01\"", 0, script + "S-\x01"},
        {good, "S 1 beta", nullptr, 0, "", 0, script + "S 1 beta"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("firmware " + toml_string(row.firmware) + ", script " +
                     toml_string(row.script));
        const std::string text = "firmware_version = " + toml_string(row.firmware) +
                                 "\nscript_version = " + toml_string(row.script) +
                                 "\n[flash]\nimage = \"img\"\n";
        const std::string package =
            sectioned_package({flash_section(row.firmware, row.script, Payload::of(kImage))})
                .value();
        const Verdicts v = judge(text, {{"img", kImage}}, package,
                                 row.installed != nullptr ? row.installed : row.firmware + "\n");
        expect_create(v.made, row.refusal);
        EXPECT_EQ(v.listed.status, row.list_status) << v.listed.out << v.listed.err;
        expect_list(v.listed, row.list_says);
        EXPECT_EQ(v.run.status, row.device_status) << v.run.out;
        if (row.installed == nullptr) {
            EXPECT_EQ(v.listed.status, v.run.status);  // list models this very device
        }
        const std::vector<std::string> lines = lines_of(v.run.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), row.device_line), lines.end()) << v.run.out;
    }
}

// ------------------------------------------------------------ received packages

// Packages that no create writes but that arrive all the same: list gives the
// device's verdict on each and warns about what it sees beyond the device.
TEST_F(Rules, ReceivedPackagesGetTheDevicesVerdict) {
    const std::string version = "ACME-R2-07";
    const FlashSection flash = small_flash(version, kImage);
    FileSection one;
    one.files = {{"motd", Payload::of("hello")}};
    WebSection web;
    web.archive = Payload::of("web");
    // A file-set section by hand: an empty name record, then a named file.
    const std::string renamed = sectioned_package({flash}).value() + u16le(TAG_FILE_SECTION) +
                                u32le(0) + u32le(FILE_SECTION_MAGIC) + u16le(REC_FILE_NAME) +
                                u16le(0) + u16le(REC_FILE_NAME) + u16le(4) + "motd" +
                                u16le(TAG_CONTENT_DATA) + u32le(2) + "hi";
    struct Row {
        const char* name;
        std::string package;
        int status;             // list's exit status and the device's
        std::string list_says;  // in list's warnings or fault; empty: neither
    } rows[] = {
        {"stray byte after a bare list",
         bare_image_list({component(TAG_KERNEL, "kernel"), component(TAG_JFFS2, "jffs2")}).value() +
             "x",
         0, "1 stray byte at the end"},
        {"stray byte after a file-set", sectioned_package({flash, one}).value() + "x", 0,
         "1 stray byte at the end"},
        {"stray byte after a web section", sectioned_package({flash, web}).value() + "x", 0,
         "1 stray byte at the end"},
        {"empty name record before a name", renamed, 0,
         "file name \"\" is replaced by the next name record"},
        {"two bytes after a web section", sectioned_package({flash, web}).value() + "xy", 1,
         "unknown section tag 0x7978"},
        {"a name without its content",
         sectioned_package({flash}).value() +
             renamed.substr(sectioned_package({flash}).value().size(), 16),
         1, "has no content record"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Verdicts v = judge("", {}, row.package, version + "\n");
        EXPECT_EQ(v.listed.status, row.status) << v.listed.out << v.listed.err;
        EXPECT_EQ(v.run.status, row.status) << v.run.out;
        expect_list(v.listed, row.list_says);
    }
}

}  // namespace
}  // namespace e2e
