// SPDX-License-Identifier: MIT
// The lister's RAM-disk model (pack/list/ramdisk_model.h) against a real tmpfs:
// the sandbox's /mnt/ramdisk. Each row opens names in turn, as a package's
// records would, on the model and with fopen(EXTRACT_DIR "/" name, "wb") as
// the device does, and writes the same bytes to both. At every open the
// model's verdict must be the expected one and the real open must succeed
// or fail with it; a name the model says needs a new directory must fail
// with ENOENT on the real disk until that directory is made (as `try
// --mkdir` makes it). At the end the model's files (sizes and CRC-32) and
// directories must be the disk's.
#include "pack/list/ramdisk_model.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "package/crc32.h"
#include "tests/support/sandbox.h"

namespace {

using sorvane::pack::LeftFile;
using sorvane::pack::RamdiskModel;
using Verdict = RamdiskModel::Verdict;

struct Step {
    const char* name;
    Verdict verdict;
    // errno of the real open where the model refuses; 0 where it opens.
    int error;
    // The directories the model says this name is the first to need.
    std::vector<std::string> new_directories;
    // Written one after another to the file once it is open.
    std::vector<std::string> writes;
    // For a replaced file: the step that opened it before.
    int replaces = -1;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

const std::string BLOCK(4096, 'b');

const Case CASES[] = {
    {"a new file, then written in pieces",
     {{"flash.bin", Verdict::created, 0, {}, {"abc", BLOCK, "", "\x01\x02\x03\x04"}}}},
    {"the same name twice: truncated and written again",
     {{"a.txt", Verdict::created, 0, {}, {"hello, world"}},
      {"a.txt", Verdict::replaced, 0, {}, {"xy"}, 0}}},
    {"another spelling of the same file replaces it",
     {{"a/b", Verdict::created, 0, {"a"}, {"first"}},
      {"./a//b", Verdict::replaced, 0, {}, {}, 0},
      {"/a/./b", Verdict::replaced, 0, {}, {"third"}, 1}}},
    {"names that stand for a directory",
     {{"", Verdict::names_directory, EISDIR, {}, {}},
      {".", Verdict::names_directory, EISDIR, {}, {}},
      {"/", Verdict::names_directory, EISDIR, {}, {}},
      {"x/", Verdict::names_directory, EISDIR, {}, {}},
      {"x/.", Verdict::names_directory, ENOENT, {}, {}}}},
    {"a trailing slash after an existing file",
     {{"f", Verdict::created, 0, {}, {"f"}}, {"f/", Verdict::names_directory, EISDIR, {}, {}}}},
    {"a directory that is an earlier file",
     {{"f", Verdict::created, 0, {}, {"data"}},
      {"f/g", Verdict::component_is_file, ENOTDIR, {}, {}},
      {"f/g/h", Verdict::component_is_file, ENOTDIR, {}, {}}}},
    {"a file where an earlier name needed a directory",
     {{"d/e", Verdict::created, 0, {"d"}, {"e"}},
      {"d", Verdict::needed_directory, EISDIR, {}, {}},
      {"d/", Verdict::names_directory, EISDIR, {}, {}}}},
    {"nested directories, needed once each",
     {{"h/i/j", Verdict::created, 0, {"h", "h/i"}, {"j"}},
      {"h/k", Verdict::created, 0, {}, {"k"}},
      {"h/i/l/m", Verdict::created, 0, {"h/i/l"}, {}},
      {"h/i", Verdict::needed_directory, EISDIR, {}, {}}}},
    {"a refused open leaves the earlier file as it was",
     {{"keep", Verdict::created, 0, {}, {"kept bytes"}},
      {"keep/x", Verdict::component_is_file, ENOTDIR, {}, {}},
      {"other", Verdict::created, 0, {}, {BLOCK + BLOCK + "tail"}}}},
};

std::string real_path(const std::string& name) {
    return std::string(sandbox::kRamdisk) + "/" + name;
}

// Every directory under /mnt/ramdisk, relative to it, sorted.
void directories_under(const std::string& relative, std::vector<std::string>& dirs) {
    DIR* dir = opendir(real_path(relative).c_str());
    ASSERT_NE(dir, nullptr) << relative;
    std::vector<std::string> found;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat st {};
        if (stat(real_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found.push_back(path);
    }
    closedir(dir);
    for (const std::string& path : found) {
        dirs.push_back(path);
        directories_under(path, dirs);
    }
}

uint32_t crc_of(const std::string& bytes) {
    return sorvane::crc32_accumulate(0, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size());
}

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::created:
            return "created";
        case Verdict::replaced:
            return "replaced";
        case Verdict::names_directory:
            return "names a directory";
        case Verdict::component_is_file:
            return "a component is a file";
        case Verdict::needed_directory:
            return "a needed directory";
    }
    return "?";
}

class RamdiskModelTest : public sandbox::SandboxTest {};

TEST_F(RamdiskModelTest, VerdictsAreTheRealRamDisks) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        sandbox::reset();
        RamdiskModel model;
        std::vector<std::string> made;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + ": \"" + step.name + "\"");
            const RamdiskModel::Opened opened = model.open(step.name, i);
            EXPECT_STREQ(verdict_name(opened.verdict), verdict_name(step.verdict));
            EXPECT_EQ(opened.new_directories, step.new_directories);
            if (step.verdict == Verdict::replaced) {
                EXPECT_EQ(opened.replaced_written_at, static_cast<uint64_t>(step.replaces));
            }

            const std::string path = real_path(step.name);
            if (!opened.new_directories.empty()) {
                errno = 0;
                std::FILE* early = std::fopen(path.c_str(), "wb");
                EXPECT_EQ(early, nullptr) << "opens without the directories the model asks for";
                if (early != nullptr) std::fclose(early);
                EXPECT_EQ(errno, ENOENT);
                for (const std::string& dir : opened.new_directories) {
                    ASSERT_EQ(mkdir(real_path(dir).c_str(), 0755), 0) << dir;
                    made.push_back(dir);
                }
            }
            errno = 0;
            std::FILE* out = std::fopen(path.c_str(), "wb");
            EXPECT_EQ(out != nullptr, opened.ok());
            if (out == nullptr) {
                EXPECT_EQ(errno, step.error);
                continue;
            }
            for (const std::string& bytes : step.writes) {
                ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
                if (opened.ok()) model.append(opened.path, bytes.data(), bytes.size());
            }
            ASSERT_EQ(std::fclose(out), 0);
        }

        std::vector<LeftFile> real;
        for (const std::string& name : sandbox::ramdisk_files()) {
            const std::string bytes = sandbox::read_output(name).value_or("");
            real.push_back({name, bytes.size(), crc_of(bytes)});
        }
        const std::vector<LeftFile> modelled = model.files();
        ASSERT_EQ(modelled.size(), real.size());
        for (size_t i = 0; i < real.size(); ++i) {
            EXPECT_EQ(modelled[i].name, real[i].name);
            EXPECT_EQ(modelled[i].size, real[i].size) << real[i].name;
            EXPECT_EQ(modelled[i].crc, real[i].crc) << real[i].name;
        }
        std::vector<std::string> dirs;
        directories_under("", dirs);
        std::sort(dirs.begin(), dirs.end());
        EXPECT_EQ(model.directories(), dirs);
    }
}

}  // namespace
