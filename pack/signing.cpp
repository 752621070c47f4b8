// SPDX-License-Identifier: MIT
// `sorvane-pack sign`'s plan and signed bytes (signing.h).
#include "pack/signing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pack/descriptors.h"
#include "pack/lister.h"
#include "pack/rules.h"
#include "pack/text.h"

namespace sorvane::pack {

Result<std::FILE*> seekable(std::FILE* in, const std::string& name) {
    struct stat st;
    if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && std::fseek(in, 0, SEEK_SET) == 0) {
        return in;
    }
    std::FILE* spool = std::tmpfile();
    if (spool == nullptr) {
        return Error("cannot make a temporary file for " + shown(name) + ": " +
                     std::strerror(errno));
    }
    std::vector<char> block(64 * 1024);
    for (;;) {
        const size_t got = std::fread(block.data(), 1, block.size(), in);
        if (got != 0 && std::fwrite(block.data(), 1, got, spool) != got) {
            const int error = errno;
            std::fclose(spool);
            return Error("cannot spool " + shown(name) +
                         " to a temporary file: " + std::strerror(error));
        }
        if (got < block.size()) break;
    }
    if (std::ferror(in) != 0) {
        const int error = errno;
        std::fclose(spool);
        return Error("cannot read " + shown(name) + ": " + std::strerror(error));
    }
    if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) {
        const int error = errno;
        std::fclose(spool);
        return Error("cannot spool " + shown(name) +
                     " to a temporary file: " + std::strerror(error));
    }
    return spool;
}

Result<std::string> run_sign_command(const std::string& command, const std::string& statement,
                                     const std::string& signed_data) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return Error(std::string("cannot run the sign command: pipe: ") + std::strerror(errno));
    }
    const Result<Child> child =
        start_child({"/bin/sh", "-c", command + " \"$@\"", "sh", statement}, [&] {
            const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            return null >= 0 && dup2(null, STDIN_FILENO) == STDIN_FILENO &&
                   dup2(out[1], STDOUT_FILENO) == STDOUT_FILENO &&
                   setenv("SORVANE_SIGNED_DATA", signed_data.c_str(), 1) == 0;
        });
    close(out[1]);
    if (!child) {
        close(out[0]);
        return Error("cannot run the sign command: " + child.error().first());
    }
    std::string printed;
    char block[4096];
    for (;;) {
        const ssize_t got = read(out[0], block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (printed.size() < (1u << 20)) printed.append(block, static_cast<size_t>(got));
    }
    close(out[0]);
    const int status = wait_for(child->pid);
    if (child->exec_error != 0) {
        return Error(std::string("cannot run the sign command: /bin/sh: ") +
                     std::strerror(child->exec_error));
    }
    if (status == -1) return Error("cannot wait for the sign command");
    if (WIFSIGNALED(status)) {
        return Error("the sign command was ended by signal " + std::to_string(WTERMSIG(status)) +
                     "; nothing written");
    }
    if (WEXITSTATUS(status) != 0) {
        return Error("the sign command failed with exit status " +
                     std::to_string(WEXITSTATUS(status)) + "; nothing written");
    }
    return printed;
}

Result<SigningPlan> plan_signing(std::FILE* in, const KeyId& id, bool replace) {
    if (std::fseek(in, 0, SEEK_SET) != 0) return Error("cannot read the package from its start");
    const ListOutcome outcome = list_package(in);
    if (outcome.kind == PackageKind::image_list) {
        return Error("a bare image list cannot carry a signature record; nothing written");
    }
    if (!outcome.accepted) {
        return Error("a default device refuses the package: " + outcome.fault +
                     "; nothing written");
    }
    if (outcome.stray_byte) {
        return Error(
            "the package ends with a stray byte, which a record after it would "
            "swallow; nothing written");
    }
    const ListedRecord* last_files = nullptr;
    for (const ListedRecord& r : outcome.records) {
        if (r.kind == RecordKind::file_section) last_files = &r;
        if (r.kind != RecordKind::file_name) continue;
        const std::string name = r.kept.value_or(r.text.value_or(""));
        const bool the_record = outcome.signature && outcome.signature->offset == r.offset;
        if (normalize_name(name) == SIGNATURE_NAME && !the_record) {
            return Error("file name " + in_quotes(name) + " at offset " + std::to_string(r.offset) +
                         " stands for the signature record's file " + SIGNATURE_NAME +
                         "; nothing written");
        }
    }
    const uint64_t size = outcome.records.back().size.value_or(0);
    SigningPlan plan;
    plan.key_id = id;
    plan.keep = size;
    if (outcome.signature) {
        if (!replace) {
            return Error("the package is signed already (key id " + outcome.signature->key_id +
                         "); --replace replaces its signature record; nothing written");
        }
        plan.keep = outcome.signature->offset;
    }
    if (last_files != nullptr) {
        plan.length_offset = last_files->offset + 2;
        const uint64_t length = plan.keep - (*plan.length_offset + 4) + SIGNATURE_RECORD_SIZE;
        if (length > UINT32_MAX) {
            return Error("the file section would be " + std::to_string(length) +
                         " bytes with the signature record, over the 4294967295 its length "
                         "field can hold; nothing written");
        }
        plan.length = static_cast<uint32_t>(length);
    }
    return plan;
}

Result<Sha256Digest> write_signed_bytes(std::FILE* in, const SigningPlan& plan, Sink& out) {
    if (std::fseek(in, 0, SEEK_SET) != 0) return Error("cannot read the package from its start");
    Sha256 hash;
    const auto put = [&](const void* data, size_t n) {
        hash.add(data, n);
        out.write(data, n);
    };
    std::vector<uint8_t> block(256 * 1024);
    for (uint64_t done = 0; done < plan.keep && !out.failed();) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), plan.keep - done));
        const size_t got = std::fread(block.data(), 1, want, in);
        if (got != want) return Error("the package changed while it was signed");
        if (plan.length_offset && *plan.length_offset + 4 > done &&
            *plan.length_offset < done + got) {
            for (size_t i = 0; i < 4; ++i) {
                const uint64_t at = *plan.length_offset + i;
                if (at >= done && at < done + got) {
                    block[at - done] = static_cast<uint8_t>(plan.length >> (8 * i));
                }
            }
        }
        put(block.data(), got);
        done += got;
    }
    if (!plan.length_offset) {
        StringSink head;
        Writer writer(head);
        writer.u16(TAG_FILE_SECTION);
        writer.u32(static_cast<uint32_t>(4 + SIGNATURE_RECORD_SIZE));
        writer.u32(FILE_SECTION_MAGIC);
        put(head.bytes.data(), head.bytes.size());
    }
    const std::string record = signature_record_head(plan.key_id);
    put(record.data(), record.size());
    if (!out.status()) return out.status().error();
    return hash.finish();
}

}  // namespace sorvane::pack
