// sorvane-pack, run as a separate process: packages made by `create` are
// unpacked by the real device tool, `list` is checked on good and broken
// packages, `create` refuses bad manifests by line, and `try` runs the tool
// in a sandbox of its own.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "package/checksum.h"
#include "tests/pack_run.h"

namespace e2e {
namespace {

const ComponentSpec& row(uint16_t tag) { return *find_component(tag); }

// ------------------------------------------------------------ round trip

TEST_F(Pack, RoundTripThroughTheDeviceTool) {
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
        add_component_files(cases[1].files, row(c.tag), c.payload.bytes);
    }
    cases[1].files["flash.bin"] = "";
    cases[1].out = flash_lines("A-B-05", "S-1", static_cast<long long>(image_list_size(embedded)));
    for (const auto& [tag, payload] : {std::pair{TAG_KERNEL, kernel}, std::pair{TAG_JFFS2, jffs2},
                                       std::pair{TAG_ROOTFS, rootfs}}) {
        add_component_files(cases[2].files, row(tag), payload);
    }
    std::vector<Component> options = {component(TAG_KERNEL, kernel), component(TAG_JFFS2, jffs2)};
    for (const Component& c : options) {
        add_component_files(cases[5].files, row(c.tag), c.payload.bytes);
    }
    cases[5].files["flash.bin"] = "";
    cases[5].out = flash_lines("A-B-05", "S-1", static_cast<long long>(image_list_size(options)));

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::reset();
        sandbox::set_installed_version("A-B-05\n");
        for (const auto& [name, bytes] : c.inputs) put(path(name), bytes);
        std::vector<std::string> args = {"create", "-o", path("out.pkg")};
        if (c.manifest.empty()) {
            for (const std::string& arg : c.args) args.push_back(expand(arg));
        } else {
            args.push_back(manifest(c.manifest));
        }
        PackRun made = run_pack(args);
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.err, "");
        const std::string package = slurp(path("out.pkg"));

        // The same bytes on standard output.
        args[2] = "-";
        PackRun piped = run_pack(args);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(piped.out == package) << "-o - differs from the file";

        // `list` shows every payload under the name the device gives it.
        PackRun listed = run_pack({"list", path("out.pkg")});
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
TEST_F(Pack, ExamplesUnpackOnTheDevice) {
    const std::string examples = std::getenv("SORVANE_EXAMPLES");
    for (const char* name : {"sample.toml", "plain.toml", "image-list.toml"}) {
        SCOPED_TRACE(name);
        sandbox::reset();
        sandbox::set_installed_version("DEMO-X1-05\n");
        PackRun made = run_pack({"create", "-o", path("example.pkg"), examples + "/" + name});
        ASSERT_EQ(made.status, 0) << made.err;
        ToolRun run = run_package_file(slurp(path("example.pkg")));
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.find("fail"), std::string::npos) << run.out;
    }
}

// ------------------------------------------------------------ list

TEST_F(Pack, ListShowsEveryRecord) {
    put(path("k"), "kernel");
    put(path("j"), "jffs2");
    put(path("w"), "web");
    put(path("f"), "file");
    PackRun made = run_pack(
        {"create", "-o", path("all.pkg"),
         manifest("firmware_version = \"A-B-05\"\nscript_version = \"S-1\"\n"
                  "[[flash.components]]\nkind = \"kernel\"\npath = \"k\"\nstrings = [\"v1\"]\n"
                  "[[flash.components]]\nkind = \"jffs2\"\npath = \"j\"\n"
                  "[web]\npath = \"w\"\n"
                  "[[files]]\nname = \"etc/f\"\npath = \"f\"\n")});
    ASSERT_EQ(made.status, 0) << made.err;
    PackRun listed = run_pack({"list", path("all.pkg")});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    char crcs[4][16];
    std::snprintf(crcs[0], 16, "0x%08x", crc_of("kernel"));
    std::snprintf(crcs[1], 16, "0x%08x", crc_of("jffs2"));
    std::snprintf(crcs[2], 16, "0x%08x", crc_of("web"));
    std::snprintf(crcs[3], 16, "0x%08x", crc_of("file"));
    const std::string k = crcs[0], j = crcs[1], w = crcs[2], f = crcs[3];
    // The CRC of a component's CRC file, which holds "%x\n" of its CRC.
    auto crc_file = [](const char* payload) {
        char text[16], crc[16];
        std::snprintf(text, sizeof text, "%x\n", crc_of(payload));
        std::snprintf(crc, sizeof crc, "0x%08x", crc_of(text));
        return std::string(crc);
    };
    EXPECT_EQ(listed.out,
              "         0          package magic 0x30bcd8f4: sectioned package\n"
              "         4  0x8000  flash section, length 100, magic ok\n"
              "        14  0x0001    firmware version \"A-B-05\"\n"
              "        24  0x0002    support script version \"S-1\"\n"
              "        31  0x0000    image record, size 69, skipped word 0x00000000\n"
              "        41              embedded image list, magic 0x76b539a9\n"
              "        45  0x8004        kernel image, length 26, magic ok\n"
              "        55  0x000b          string \"v1\"\n"
              "        61  0x0000          payload, 6 bytes -> kernel.mkimg\n"
              "        73                  crc " +
                  k +
                  ": crc ok -> kernel.crc\n"
                  "        77  0x8009        jffs2 image, length 27, magic ok\n"
                  "        87  0x0000          payload, 5 bytes -> jffs2.img\n"
                  "        98                  crc " +
                  j +
                  ": crc ok -> jffs2.crc\n"
                  "       102                  trailer, 8 bytes\n"
                  "       110  0x8001  web section, length 13, magic ok\n"
                  "       120  0x8002    archive, 3 bytes, crc32 " +
                  w +
                  " -> www.tar.gz\n"
                  "       129  0x8003  file section, length 23, magic ok\n"
                  "       139  0x0006    file name \"etc/f\"\n"
                  "       148            warning: \"etc/f\" needs directory /mnt/ramdisk/etc on "
                  "the device (sorvane-pack try --mkdir etc)\n"
                  "       148  0x8002    content, 4 bytes, crc32 " +
                  f +
                  " -> etc/f\n"
                  "       158          end of package, 158 bytes, 3 sections, firmware version "
                  "\"A-B-05\"\n"
                  "device: accepts (exit status 0), 1 warning\n"
                  "files left in /mnt/ramdisk:\n"
                  "  etc/f                             4 bytes  crc32 " +
                  f +
                  "\n"
                  "  flash.bin                         0 bytes  crc32 0x00000000\n"
                  "  jffs2.crc                         9 bytes  crc32 " +
                  crc_file("jffs2") +
                  "\n"
                  "  jffs2.img                         5 bytes  crc32 " +
                  j +
                  "\n"
                  "  kernel.crc                        9 bytes  crc32 " +
                  crc_file("kernel") +
                  "\n"
                  "  kernel.mkimg                      6 bytes  crc32 " +
                  k +
                  "\n"
                  "  www.tar.gz                        3 bytes  crc32 " +
                  w + "\n");

    // The same from standard input.
    PackRun piped = run_pack({"list", "-"}, path("all.pkg"));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, listed.out);
}

TEST_F(Pack, ListStopsAtTheFirstFault) {
    Component bad_crc = component(TAG_KERNEL, "kernel");
    bad_crc.crc = 7;
    FlashSection bad_sum = small_flash("A-B-05");
    bad_sum.checksum = 1;
    WebSection bad_magic;
    bad_magic.magic = 0x12345678;
    bad_magic.archive = Payload::of("web");
    FileSection files;
    files.files = {{"a", Payload::of("12345")}};
    FileSection parent;
    parent.files = {{"x/../y", Payload::of("1")}};
    FlashSection unversioned = small_flash("A-B-05");
    unversioned.header.clear();
    const std::string good = sectioned_package({small_flash("A-B-05"), files}).value();
    const std::string list = bare_image_list({bad_crc}).value();
    const std::string sum = sectioned_package({bad_sum}).value();
    const std::string dotdot = sectioned_package({small_flash("A-B-05"), parent}).value();
    const std::string bare_flash = sectioned_package({unversioned}).value();
    char computed[16], image_sum[16];
    std::snprintf(computed, sizeof computed, "0x%08x", crc_of("kernel"));
    std::snprintf(image_sum, sizeof image_sum, "0x%08x", 'I' + 'M' + 'G' + '!');

    struct Case {
        const char* name;
        std::string package;
        std::string err;
    } cases[] = {
        {"bad CRC", list,
         "offset " + std::to_string(list.size() - 4) +
             ": kernel image crc MISMATCH (stored 0x00000007, computed " + computed +
             ") (the device prints \"CRC check fail\")\n"},
        {"bad checksum", sum,
         "offset " + std::to_string(sum.size() - 8) +
             ": flash image checksum MISMATCH (stored 0x00000001, computed " + image_sum +
             ") (the device prints \"Firmware check sum fail\")\n"},
        {"wrong package magic", "PKG?" + good.substr(4),
         "offset 0: wrong package magic 0x3f474b50 (a sectioned package begins with 0x30bcd8f4, "
         "an image list with 0x76b539a9) (the device prints \"Wrong PKG file format\")\n"},
        {"wrong section magic", sectioned_package({bad_magic}).value(),
         "offset 10: wrong web section magic 0x12345678 (expected 0x8c3937bf) (the device prints "
         "\"Wrong PKG file format\")\n"},
        {"cut-off end", good.substr(0, good.size() - 1),
         "offset " + std::to_string(good.size() - 11) +
             ": cut off: the file content size says 5 bytes, only 4 arrived (the device prints "
             "\"read fail\")\n"},
        {"cut in a size field", good.substr(0, good.size() - 7),
         "offset " + std::to_string(good.size() - 9) +
             ": cut off: the file content size has 2 of 4 bytes (the device prints \"Wrong PKG "
             "file "
             "format\")\n"},
        {"parent-directory name", dotdot,
         "offset " + std::to_string(dotdot.size() - 17) +
             ": file name \"x/../y\" has a \"..\" component: a device refuses it (the device "
             "prints "
             "\"Wrong PKG file format\")\n"},
        {"no firmware version", bare_flash,
         "offset " + std::to_string(bare_flash.size()) +
             ": no firmware version: a device refuses a sectioned package without one\n"},
        {"empty input", "",
         "offset 0: empty input: no package magic (the device prints \"Wrong PKG file format\")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(path("bad.pkg"), c.package);
        PackRun listed = run_pack({"list", path("bad.pkg")});
        EXPECT_EQ(listed.status, 1);
        EXPECT_EQ(listed.err, "sorvane-pack: " + path("bad.pkg") + ": " + c.err);
    }
}

// ------------------------------------------------------------ create refusals

TEST_F(Pack, CreateRefusesWhatADeviceWouldRefuse) {
    put(path("img"), "IMAGE");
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
        {"missing input", "firmware_version = \"A-B-05\"\n[flash]\nimage = \"nothing\"\n",
         "3: cannot read input \"" + path("nothing") + "\": No such file or directory"},
        {"TOML syntax", "firmware_version = \"A-B-05\n", "1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path("out.pkg").c_str());
        const std::string m = manifest(c.manifest);
        PackRun made = run_pack({"create", "-o", path("out.pkg"), m});
        EXPECT_EQ(made.status, 1);
        std::vector<std::string> lines = lines_of(made.err);
        ASSERT_FALSE(lines.empty());
        const std::string expected = "sorvane-pack: " + m + ":" + c.err;
        EXPECT_EQ(lines[0].substr(0, expected.size()), expected);
        EXPECT_FALSE(std::filesystem::exists(path("out.pkg")));
    }
}

// ------------------------------------------------------------ command line

TEST_F(Pack, CommandLineStatuses) {
    put(path("img"), "IMAGE");
    struct Case {
        std::vector<std::string> args;
        int status;
        bool err;  // something on standard error
    } cases[] = {
        {{"--help"}, 0, false},
        {{"create", "--help"}, 0, false},
        {{"list", "--help"}, 0, false},
        {{"try", "--help"}, 0, false},
        {{}, 2, true},
        {{"unpack"}, 2, true},
        {{"create", path("img")}, 2, true},                              // no -o
        {{"create", "-o", path("o")}, 2, true},                          // nothing to pack
        {{"create", "-o", path("o"), "--image", path("img")}, 2, true},  // no version
        {{"create", "-o", path("o"), "--image", path("img"), "--kernel", path("img")}, 2, true},
        {{"create", "-o", path("o"), "--firmware-version", "A-B-05", "--image", path("img"),
          "--file", "noequals"},
         2,
         true},
        {{"create", "-o", path("o"), "--firmware-version", "A-B-" + std::string(30, '0'), "--image",
          path("img")},
         1,
         true},
        {{"list"}, 2, true},
        {{"list", path("missing")}, 1, true},
        {{"try", path("missing")}, 1, true},
        {{"try", path("img"), "--mkdir", "../x"}, 2, true},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += " " + arg;
        SCOPED_TRACE(shown);
        PackRun run = run_pack(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(!run.err.empty(), c.err) << run.err;
        if (c.status == 0) {
            EXPECT_NE(run.out.find("Usage"), std::string::npos);
        }
    }
}

// ------------------------------------------------------------ try

TEST_F(Pack, TryRunsTheToolOnASimulatedDevice) {
    const std::string image = "IMAGE";
    put(path("img"), image);
    PackRun made = run_pack(
        {"create", "-o", path("try.pkg"),
         manifest("firmware_version = \"A-B-05\"\nscript_version = \"S-1\"\n"
                  "[flash]\nimage = \"img\"\n[[files]]\nname = \"d/n\"\npath = \"img\"\n")});
    ASSERT_EQ(made.status, 0) << made.err;
    char flash_crc[16], name_crc[16];
    std::snprintf(flash_crc, sizeof flash_crc, "0x%08x", crc_of(flash_bin(image)));
    std::snprintf(name_crc, sizeof name_crc, "0x%08x", crc_of(image));

    PackRun run = run_pack({"try", path("try.pkg"), "--installed", "A-B-05", "--mkdir", "d"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "device: /etc/firmware-version holds \"A-B-05\"\n"
              "device: normal mode (facmode checkfac exits 1)\n"
              "device: directory /mnt/ramdisk/d\n"
              "$ sorvane " +
                  path("try.pkg") +
                  "\n"
                  "  Firmware version : A-B-05\n"
                  "  Support script version : S-1\n"
                  "  System image size = 5\n"
                  "exit status 0\n"
                  "files in /mnt/ramdisk:\n"
                  "  d/n                               5 bytes  crc32 " +
                  std::string(name_crc) + "\n" +
                  "  flash.bin                        13 bytes  crc32 " + flash_crc + "\n");

    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
        std::string expected;  // a line of the report
    } cases[] = {
        {"the package's own version",
         {"--mkdir", "d"},
         0,
         "device: /etc/firmware-version holds \"A-B-05\" (the package's own version; "
         "--installed sets another)"},
        {"other version",
         {"--installed", "A-C-05", "--mkdir", "d"},
         1,
         "  Invalid firmware version A-B."},
        {"other version, factory mode",
         {"--installed", "A-C-05", "--factory", "--mkdir", "d"},
         0,
         "device: factory mode (facmode checkfac exits 0)"},
        {"newer installed code",
         {"--installed", "A-B-07", "--factory", "--mkdir", "d"},
         1,
         "  Magic number changed is not backward compatible."},
        {"no directory for the file", {"--installed", "A-B-05"}, 1, "  Open output file fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"try", path("try.pkg")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        PackRun tried = run_pack(args);
        EXPECT_EQ(tried.status, c.status) << tried.err;
        std::vector<std::string> lines = lines_of(tried.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected), lines.end()) << tried.out;
    }

    // The package on standard input; the sandbox of the suite stays untouched.
    PackRun piped =
        run_pack({"try", "-", "--installed", "A-B-05", "--mkdir", "d"}, path("try.pkg"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("$ sorvane -\n"), std::string::npos) << piped.out;
    EXPECT_TRUE(sandbox::ramdisk_files().empty());
    EXPECT_FALSE(std::filesystem::exists(sandbox::kInstalledVersion));
}

}  // namespace
}  // namespace e2e
