// SPDX-License-Identifier: MIT
// The lister's RAM-disk: opens, truncations and writes as the device's
// fopen and fwrite would see them, with each file's size and CRC-32.
#include "pack/list/ramdisk_model.h"

#include "pack/crc.h"
#include "pack/rules.h"
#include "package/format.h"

namespace sorvane::pack {

// Keeps files and needed directories as two separate collections of paths, so a name that would
// use one as the other is refused. A path must be opened successfully before append() or
// appended(), which look up the entry open() makes. Bytes reach the output through append(), or
// through deliver() with appended() counting them afterwards.
const char* ramdisk_dir() { return EXTRACT_DIR; }

RamdiskModel::Opened RamdiskModel::open(const std::string& name, uint64_t offset) {
    Opened opened;
    const std::string path = normalize_name(name);
    // Taken from the raw name because normalize_name drops "." components: "a/." would otherwise
    // pass as the file "a".
    const size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (path.empty() || last.empty() || last == ".") {
        opened.verdict = Verdict::names_directory;
        return opened;
    }
    for (const std::string& dir : directories_needed(path)) {
        if (files_.count(dir) != 0) {
            opened.verdict = Verdict::component_is_file;
            opened.clash = dir;
            return opened;
        }
        if (dirs_.insert(dir).second) opened.new_directories.push_back(dir);
    }
    if (dirs_.count(path) != 0) {
        opened.verdict = Verdict::needed_directory;
        opened.clash = path;
        return opened;
    }
    auto known = files_.find(path);
    if (known != files_.end()) {
        opened.verdict = Verdict::replaced;
        opened.replaced_written_at = known->second.written_at;
    }
    // Restarts size and CRC-32 at zero; this overwrites the earlier written_at, so it is copied
    // out first.
    files_[path] = File{0, 0, offset};
    opened.path = path;
    if (output_ != nullptr) output_->open(path);
    return opened;
}

void RamdiskModel::append(const std::string& path, const void* data, size_t n) {
    File& file = files_.at(path);
    file.size += n;
    file.crc = host_crc32(file.crc, data, n);
    if (output_ != nullptr) output_->write(path, data, n);
}

// Replaces the CRC-32 instead of extending it, and skips the output, which deliver() feeds:
// writing here too would double the bytes.
void RamdiskModel::appended(const std::string& path, uint64_t n, uint32_t crc) {
    File& file = files_.at(path);
    file.size += n;
    file.crc = crc;
}

std::vector<LeftFile> RamdiskModel::files() const {
    std::vector<LeftFile> left;
    for (const auto& [path, file] : files_) left.push_back({path, file.size, file.crc});
    return left;
}

}  // namespace sorvane::pack
