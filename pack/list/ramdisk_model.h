// SPDX-License-Identifier: MIT
// The lister's model of the device's RAM-disk: the files the device tool
// creates, truncates and writes there, each with its size and CRC-32, and
// the directories their names need. It stands for a RAM-disk that holds
// every directory the package's names need before the run and has room for
// everything, so an open is refused only where the names themselves clash.
//
// Its verdicts are kept together with what fopen(EXTRACT_DIR "/" name,
// "wb") does on a real tmpfs by tests/ramdisk_model_test.cpp.
//
// The model keeps sizes and CRC-32s only. Given a RamdiskOutput, it hands
// every open and every byte written on to it as well, so that `extract`
// leaves the same files in a real directory; `list` gives none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pack/list/listing.h"

namespace sorvane::pack {

// The directory the device tool extracts into, its RAM-disk
// ("/mnt/ramdisk"), as the package format names it.
const char* ramdisk_dir();

// Where the files of the model go besides: each open that succeeds and
// every byte written, in the device's order. Paths are the model's
// (normalize_name: relative, without "." components). An output keeps its
// own first failure; the model does not stop for it.
class RamdiskOutput {
  public:
    virtual ~RamdiskOutput() = default;
    // The file at `path` is created, or an earlier one truncated; the
    // directories it needs are made first where missing.
    virtual void open(const std::string& path) = 0;
    // n bytes go to the end of the file at `path`, opened before.
    virtual void write(const std::string& path, const void* data, size_t n) = 0;
    // A jffs2 image's trailer, which the device reads and passes over
    // (as many bytes as arrived).
    virtual void trailer(const void* data, size_t n) {
        (void)data;
        (void)n;
    }
};

class RamdiskModel {
  public:
    // A file of the model.
    struct File {
        uint64_t size = 0;
        uint32_t crc = 0;         // CRC-32 of its bytes
        uint64_t written_at = 0;  // offset of the record that opened it last
    };

    // What opening a name for writing does.
    enum class Verdict {
        created,            // a new, empty file
        replaced,           // an earlier file, truncated
        names_directory,    // refused: the name ends in "/" or ".", or is empty
        component_is_file,  // refused: a directory it needs is a file
        needed_directory,   // refused: it is a directory an earlier name needed
    };

    struct Opened {
        Verdict verdict = Verdict::created;
        // The file the name stands for (normalize_name), on success.
        std::string path;
        // component_is_file: the directory that is a file; needed_directory:
        // the directory the name stands for.
        std::string clash;
        // replaced: the offset the replaced file was written at.
        uint64_t replaced_written_at = 0;
        // The directories this name needs that no earlier name needed, in
        // order; the model holds them from now on, even where it refuses.
        std::vector<std::string> new_directories;

        bool ok() const { return verdict == Verdict::created || verdict == Verdict::replaced; }
    };

    // Every open and write goes to `output` too from now on (none: the
    // model alone).
    void set_output(RamdiskOutput* output) { output_ = output; }
    RamdiskOutput* output() const { return output_; }

    // Opens `name` (as the package gives it) as fopen(..., "wb") would, for
    // the record at `offset`.
    Opened open(const std::string& name, uint64_t offset);

    // n bytes written to the end of the file at `path` (an Opened::path).
    void append(const std::string& path, const void* data, size_t n);

    // n bytes written to the end of the file at `path` whose CRC-32 the
    // caller continued from this file's own (a payload digested beside its
    // reads): the file's CRC-32 is `crc` from now on.
    void appended(const std::string& path, uint64_t n, uint32_t crc);
    // The bytes of such a payload, as they are read: handed on to the
    // output alone (appended() counts them once the payload is done, so the
    // digest need not wait for each chunk).
    void deliver(const std::string& path, const void* data, size_t n) {
        if (output_ != nullptr && n != 0) output_->write(path, data, n);
    }

    const File& file(const std::string& path) const { return files_.at(path); }

    // The files, sorted by path.
    std::vector<LeftFile> files() const;

    // Every directory the names needed, sorted.
    std::vector<std::string> directories() const { return {dirs_.begin(), dirs_.end()}; }

  private:
    std::map<std::string, File> files_;
    std::set<std::string> dirs_;
    RamdiskOutput* output_ = nullptr;
};

}  // namespace sorvane::pack
