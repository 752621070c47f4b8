// SPDX-License-Identifier: MIT
// The package made again from extract's manifest, listed as it is written
// and compared with the original (fidelity.h).
#include "pack/fidelity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "pack/fault_text.h"
#include "pack/list/lister.h"
#include "pack/manifest.h"
#include "pack/plan.h"
#include "pack/text.h"
#include "pack/writer.h"

namespace sorvane::pack {

namespace {

// Package bytes into a pipe, digested on the way.
class PipeSink : public Sink {
  public:
    explicit PipeSink(int fd) : fd_(fd) {}
    Sha256Digest digest() { return hash_.finish(); }

  protected:
    Status put(const void* data, size_t n) override {
        hash_.add(data, n);
        const char* at = static_cast<const char*>(data);
        while (n != 0) {
            const ssize_t put = ::write(fd_, at, n);
            if (put < 0 && errno == EINTR) continue;
            // Untaken branch (defensive): the pipe is drained to its end, never closed before.
            if (put <= 0) {
                return Error(std::string("cannot pass the package made again to the lister: ") +
                             std::strerror(errno));
            }
            at += put;
            n -= static_cast<size_t>(put);
        }
        return {};
    }

  private:
    int fd_;
    Sha256 hash_;
};

// The pipe's size asked for (F_SETPIPE_SZ), within the 1 MiB an
// unprivileged process may ask by default (/proc/sys/fs/pipe-max-size).
constexpr int PIPE_SIZE = 1 << 20;

// Package bytes kept in memory, up to a bound; past it the sink fails and
// says so.
class BoundedSink : public Sink {
  public:
    explicit BoundedSink(size_t bound) : bound_(bound) {}
    std::string bytes;
    bool overflowed = false;

  protected:
    Status put(const void* data, size_t n) override {
        if (n > bound_ - bytes.size()) {
            overflowed = true;
            return Error("larger than " + std::to_string(bound_) + " bytes");
        }
        bytes.append(static_cast<const char*>(data), n);
        return {};
    }

  private:
    size_t bound_;
};

// The package of a checked plan and its listing on `device`, made and listed
// at once: the writer on a thread of its own, into a pipe that the lister
// reads; what the lister leaves unread is drained, so the writer always
// finishes.
struct Remade {
    ListOutcome listing;
    Sha256Digest digest{};
};
Result<Remade> remake(const Plan& plan, const GateDevice& device) {
    // A package that the pipe would hold whole is made first and listed
    // after, on this thread alone: no thread to start for it, and the same
    // work in the same order on every run, which the differential fuzz
    // target's counted runs need (a second thread running the same
    // instrumented code at the same time loses some of its coverage
    // counts, differently each time). A larger one is made again through
    // the pipe, from the start.
    {
        BoundedSink memory(PIPE_SIZE);
        Result<uint64_t> written = write_plan(plan, memory);
        if (written || !memory.overflowed) {
            if (!written) return written.error();
            Remade remade;
            std::FILE* in = fmemopen(memory.bytes.data(), memory.bytes.size(), "rb");
            if (in == nullptr) {
                return Error(std::string("cannot read the package made again: ") +
                             std::strerror(errno));
            }
            remade.listing = list_package(in, {}, device);
            std::fclose(in);
            Sha256 hash;
            hash.add(memory.bytes.data(), memory.bytes.size());
            remade.digest = hash.finish();
            return remade;
        }
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    // A larger pipe than the default 64 KiB lets the writer and the lister
    // pass whole payload chunks, not one switch between them per 64 KiB
    // (extract of a 256 MiB package from the page cache: 0.93 s with the
    // default, 0.57 s with 1 MiB); where the system refuses, the default
    // serves.
    (void)fcntl(fds[1], F_SETPIPE_SZ, PIPE_SIZE);
    PipeSink sink(fds[1]);
    Result<uint64_t> written = Error("not written");
    std::thread writer([&] {
        written = write_plan(plan, sink);
        close(fds[1]);
    });
    Remade remade;
    std::FILE* in = fdopen(fds[0], "rb");
    const int fdopen_error = errno;
    if (in != nullptr) remade.listing = list_package(in, {}, device);
    char block[16384];
    for (;;) {
        const ssize_t got = ::read(fds[0], block, sizeof block);
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        break;
    }
    writer.join();
    if (in == nullptr) {
        close(fds[0]);
        return Error(std::string("cannot read a pipe: ") + std::strerror(fdopen_error));
    }
    std::fclose(in);
    if (!written) return written.error();
    remade.digest = sink.digest();
    return remade;
}

std::vector<std::string> lines_of(const std::string& output) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < output.size()) {
        size_t end = output.find('\n', from);
        if (end == std::string::npos) end = output.size();
        lines.push_back(output.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

std::string file_text(const LeftFile& file) {
    return counted(file.size, "byte") + ", CRC-32 " + hex32(file.crc);
}

// At most this many lines about files, then one that counts the rest.
constexpr size_t SHOWN_FILES = 8;

// How a device treats `again` otherwise than `original`, one line each: its
// verdict, the first line it prints otherwise, the files it leaves otherwise.
std::vector<std::string> differences(const ListOutcome& original, const ListOutcome& again) {
    std::vector<std::string> out;
    if (!again.accepted) {
        // Untaken branch (defensive): create refuses what a device of its version refuses.
        out.push_back("a device refuses the package made again: " + describe(*again.fault));
    } else {
        const std::vector<std::string> was = lines_of(original.device_output);
        const std::vector<std::string> is = lines_of(again.device_output);
        size_t i = 0;
        while (i < was.size() && i < is.size() && was[i] == is[i]) ++i;
        if (i < was.size() && i < is.size()) {
            out.push_back("a device prints " + in_quotes(is[i]) +
                          " where this package has it print " + in_quotes(was[i]));
        } else if (i < is.size()) {
            // Untaken branch (defensive): no manifest record prints a line the package has not.
            out.push_back("a device prints " + in_quotes(is[i]) +
                          " after the lines of this package");
        } else if (i < was.size()) {
            out.push_back("a device does not print " + in_quotes(was[i]));
        }
    }
    std::vector<std::string> files;
    auto a = original.files.begin();
    auto b = again.files.begin();
    while (a != original.files.end() || b != again.files.end()) {
        if (b == again.files.end() || (a != original.files.end() && a->name < b->name)) {
            files.push_back("the package made again does not leave " + in_quotes(a->name));
            ++a;
        } else if (a == original.files.end() || b->name < a->name) {
            // Untaken branch (defensive): every file a manifest names is one the package leaves.
            files.push_back("the package made again leaves " + in_quotes(b->name) + " as well");
            ++b;
        } else {
            if (a->size != b->size || a->crc != b->crc) {
                files.push_back("the package made again leaves " + in_quotes(b->name) + " of " +
                                file_text(*b) + ", this one " + file_text(*a));
            }
            ++a;
            ++b;
        }
    }
    for (size_t k = 0; k < files.size() && k < SHOWN_FILES; ++k) out.push_back(files[k]);
    if (files.size() > SHOWN_FILES) {
        out.push_back("and " + counted(files.size() - SHOWN_FILES, "more file") +
                      " left otherwise");
    }
    return out;
}

}  // namespace

Result<Judgement> judge_remade(const std::string& manifest, const std::string& name,
                               const std::string& dir, const ListOutcome& original,
                               const Sha256Digest& digest) {
    Judgement judgement;
    Result<Plan> plan = parse_manifest(manifest, name, dir);
    Status checked = plan ? check_plan(*plan) : Status(plan.error());
    if (!checked) {
        for (const std::string& message : checked.error().messages) {
            judgement.differences.push_back("create refuses it: " + message);
        }
        return judgement;
    }
    // The device the original was judged on: its own firmware version
    // installed, normal mode, no keys.
    GateDevice device;
    device.installed = original.firmware_version;
    Result<Remade> remade = remake(*plan, device);
    if (!remade) {
        return Error("cannot make the package again from " + name + ": " + remade.error().first());
    }
    const ListOutcome& again = remade->listing;
    if (remade->digest == digest) {
        judgement.fidelity = Fidelity::identical;
    } else if (again.accepted == original.accepted &&
               again.device_output == original.device_output &&
               again.files.size() == original.files.size() &&
               std::equal(again.files.begin(), again.files.end(), original.files.begin(),
                          [](const LeftFile& x, const LeftFile& y) {
                              return x.name == y.name && x.size == y.size && x.crc == y.crc;
                          })) {
        judgement.fidelity = Fidelity::equivalent;
    } else {
        judgement.differences = differences(original, again);
    }
    return judgement;
}

}  // namespace sorvane::pack
