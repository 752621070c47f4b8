// SPDX-License-Identifier: MIT
// `sorvane-pack sign`'s plan and signed bytes (signing.h).
#include "pack/signing.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "pack/descriptors.h"
#include "pack/fault_text.h"
#include "pack/list/lister.h"
#include "pack/rules.h"
#include "pack/text.h"

namespace sorvane::pack {

namespace {

// The folder of temporary files: $TMPDIR, else /tmp.
std::string temporary_folder() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the temporary paths would start at the root
    // folder.
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

// The descriptor the sign command reads the signed bytes from.
constexpr int SIGNED_DATA_FD = 3;

// The signed bytes into the sign command's pipe, while what it prints is
// read: a pipe that is full waits for room or for output, whichever comes
// first. A command that stops reading (it closed the pipe, or it ended)
// stops the feed without an error; the rest is never needed.
class CommandFeed : public Sink {
  public:
    // Both descriptors have to be non-blocking while put() runs: it relies on EAGAIN to get to
    // poll(), and read_out() relies on it to return when there is nothing more for now.
    CommandFeed(int data_fd, int out_fd, std::string& printed)
        : data_fd_(data_fd), out_fd_(out_fd), printed_(printed) {}
    bool stopped() const { return stopped_; }
    bool out_ended() const { return out_ended_; }

    // Reads what is there to read of the command's output; false at its end.
    bool read_out() {
        char block[4096];
        for (;;) {
            const ssize_t got = ::read(out_fd_, block, sizeof block);
            if (got < 0 && errno == EINTR) continue;
            // End of file and a read error other than EAGAIN both count as the end of the output.
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) return true;
                out_ended_ = true;
                return false;
            }
            // Output past about 1 MiB is still read but dropped, so memory stays bounded and the
            // command does not block on a full pipe. The size is tested before the append, so up
            // to 4095 bytes more than 1 MiB can be kept.
            if (printed_.size() < (1u << 20)) printed_.append(block, static_cast<size_t>(got));
        }
    }

  protected:
    Status put(const void* data, size_t n) override {
        const char* at = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t put = ::write(data_fd_, at, n);
            if (put > 0) {
                at += put;
                n -= static_cast<size_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            // EPIPE arrives as an error only because PipeSignalHeld blocks SIGPIPE around the
            // feed.
            if (put < 0 && errno == EPIPE) return stop();
            if (put < 0 && errno != EAGAIN) {
                return Error(std::string("cannot feed the sign command: ") + std::strerror(errno));
            }
            // Waiting for room alone could deadlock: the command may be stuck writing to its full
            // output pipe and so not be reading. revents start at 0, so a poll ended by EINTR just
            // leads to another write.
            pollfd wait[2] = {{data_fd_, POLLOUT, 0}, {out_fd_, POLLIN, 0}};
            if (poll(wait, 2, -1) < 0 && errno != EINTR) {
                return Error(std::string("cannot feed the sign command: ") + std::strerror(errno));
            }
            // Any event counts, a hang-up too. Once the output has ended no more of a signature
            // can come, so the feed stops.
            if (wait[1].revents != 0 && !read_out()) return stop();
        }
        return {};
    }

  private:
    // The error makes the sink fail, which ends the loop in write_signed_bytes; stopped_ is how
    // run_sign_command knows not to report it.
    Status stop() {
        stopped_ = true;
        return Error("the sign command stopped reading");
    }
    int data_fd_;
    int out_fd_;
    std::string& printed_;
    bool stopped_ = false;
    bool out_ended_ = false;
};

// A write to a pipe nobody reads raises SIGPIPE, which would end the
// process: while one lives it is held back, and one raised meanwhile is
// taken without effect.
class PipeSignalHeld {
  public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~PipeSignalHeld() {
        const timespec now{0, 0};
        // A SIGPIPE still pending would be delivered as soon as the old mask is back, so it is
        // taken first. The zero timeout makes this a poll, not a wait.
        while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

  private:
    sigset_t pipe_;
    sigset_t old_;
};

}  // namespace

// The result is either `in` itself, rewound, or a new stream with a copy of what was left to read
// in `in`. A caller that closes both has to compare the two first. Signing needs to seek because
// the package is read from its start more than once.
Result<std::FILE*> seekable(std::FILE* in, const std::string& name) {
    struct stat st;
    if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && std::fseek(in, 0, SEEK_SET) == 0) {
        return in;
    }
    // Under $TMPDIR, without a name (or unlinked at once), so that nothing
    // is left of it however the run ends.
    const std::string folder = temporary_folder();
    // O_TMPFILE is not supported by every file system; the fallback makes a named file and unlinks
    // it while it is open.
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string pattern = folder + "/sorvane-spool.XXXXXX";
        fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) unlink(pattern.c_str());
    }
    std::FILE* spool = fd < 0 ? nullptr : fdopen(fd, "w+b");
    if (spool == nullptr) {
        const int error = errno;
        // fdopen takes over the descriptor only when it succeeds, so after a failure it is closed
        // here, with errno saved first.
        if (fd >= 0) close(fd);
        return Error("cannot make a temporary file for " + shown(name) + " in " + shown(folder) +
                     ": " + std::strerror(error));
    }
    std::vector<char> block(64 * 1024);
    for (;;) {
        const size_t got = std::fread(block.data(), 1, block.size(), in);
        if (got != 0 && std::fwrite(block.data(), 1, got, spool) != got) {
            const int error = errno;
            std::fclose(spool);
            return Error("cannot spool " + shown(name) + " to a temporary file in " +
                         shown(folder) + ": " + std::strerror(error));
        }
        // A short count means the end or a read error; ferror after the loop tells which.
        if (got < block.size()) break;
    }
    if (std::ferror(in) != 0) {
        const int error = errno;
        std::fclose(spool);
        return Error("cannot read " + shown(name) + ": " + std::strerror(error));
    }
    // Bytes still in the stream's buffer are written here, so a full disk may first show at this
    // point.
    if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) {
        const int error = errno;
        std::fclose(spool);
        return Error("cannot spool " + shown(name) + " to a temporary file in " + shown(folder) +
                     ": " + std::strerror(error));
    }
    return spool;
}

// On success the file stays and its removal is up to the caller; on failure it is unlinked here.
Result<std::string> write_statement_file(const Statement& statement) {
    const std::string folder = temporary_folder();
    std::string path = folder + "/sorvane-statement.XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        return Error("cannot make a temporary file in " + shown(folder) + ": " +
                     std::strerror(errno));
    }
    const bool written = write_all(fd, statement.data(), statement.size());
    const int error = errno;
    // close() stands first so that the descriptor is closed even after a failed write, and its own
    // failure counts as a failed write.
    if (close(fd) != 0 || !written) {
        unlink(path.c_str());
        return Error("cannot write a temporary file in " + shown(folder) + ": " +
                     std::strerror(written ? errno : error));
    }
    return path;
}

Result<std::string> run_sign_command(const std::string& command, const std::string& statement_path,
                                     std::FILE* in, const SigningPlan& plan,
                                     const Statement& statement, const SignCommandHooks& hooks) {
    int out[2];
    int data[2];
    // Close-on-exec keeps the parent's ends out of the command. If it held the writing end of its
    // own input pipe, it would never see the end of the data.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return Error(std::string("cannot run the sign command: pipe: ") + std::strerror(errno));
    }
    if (pipe2(data, O_CLOEXEC) != 0) {
        const int error = errno;
        close(out[0]);
        close(out[1]);
        return Error(std::string("cannot run the sign command: pipe: ") + std::strerror(error));
    }
    // A signer on the terminal's foreground may ask there (a passphrase, a
    // PIN): its process group gets the terminal while it runs.
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The terminal is handed over only if this process's group has it; a run in the background
    // leaves it alone.
    const bool foreground = tty >= 0 && tcgetpgrp(tty) == getpgrp();
    sigset_t mask_before;
    // Read before hooks.starting, so that the command starts with this mask whatever the hook
    // blocks.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
    if (hooks.starting) hooks.starting();
    // The shell takes "sh" as $0 and the path as $1, so a command `signer -k id` runs as `signer
    // -k id "$@"` with the path as its last argument. The quotes keep a path with spaces in one
    // piece.
    const Result<Child> child =
        start_child({"/bin/sh", "-c", command + " \"$@\"", "sh", statement_path}, [&] {
            // The child needs its own group before it can be given the terminal. That group is in
            // the background at first, where tcsetpgrp raises SIGTTOU and would stop the child,
            // hence the block.
            if (setpgid(0, 0) != 0) return false;
            if (foreground) {
                sigset_t ttou;
                sigemptyset(&ttou);
                sigaddset(&ttou, SIGTTOU);
                sigprocmask(SIG_BLOCK, &ttou, nullptr);
                tcsetpgrp(tty, getpid());
            }
            // Also undoes the SIGTTOU block, which the command would otherwise inherit.
            sigprocmask(SIG_SETMASK, &mask_before, nullptr);
            const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            // Standard input is /dev/null, so the command cannot consume the caller's. Standard
            // output is set before descriptor 3, because the dup2 onto 3 would close out[1] if it
            // had that number.
            if (null < 0 || dup2(null, STDIN_FILENO) != STDIN_FILENO ||
                dup2(out[1], STDOUT_FILENO) != STDOUT_FILENO) {
                return false;
            }
            // dup2 clears close-on-exec on the copy, but onto the same number it does nothing, so
            // a pipe end that is already 3 has the flag cleared by fcntl.
            if (data[0] == SIGNED_DATA_FD ? fcntl(SIGNED_DATA_FD, F_SETFD, 0) != 0
                                          : dup2(data[0], SIGNED_DATA_FD) != SIGNED_DATA_FD) {
                return false;
            }
            return setenv("SORVANE_SIGNED_DATA",
                          ("/dev/fd/" + std::to_string(SIGNED_DATA_FD)).c_str(), 1) == 0;
        });
    if (child) {
        setpgid(child->pid, child->pid);  // as the child does, whichever runs first
        if (foreground) tcsetpgrp(tty, child->pid);
    }
    if (hooks.started) hooks.started(child ? child->pid : -1);
    // With these copies open the parent would neither see the end of the output nor get EPIPE when
    // the command stops reading.
    close(out[1]);
    close(data[0]);
    if (!child) {
        close(out[0]);
        close(data[1]);
        if (tty >= 0) close(tty);
        return Error("cannot run the sign command: " + child.error().first());
    }

    std::string printed;
    Status fed;
    std::optional<Sha256Digest> digest;
    {
        // Made after the child has started, so the command does not inherit a blocked SIGPIPE.
        const PipeSignalHeld held;
        fcntl(data[1], F_SETFL, O_NONBLOCK);
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        CommandFeed feed(data[1], out[0], printed);
        Result<Sha256Digest> written = write_signed_bytes(in, plan, feed);
        // The digest is set only if all the signed bytes were fed. After an early stop it stays
        // empty and the comparison at the end is left out; another failure is kept until the
        // command has been waited for.
        if (written) {
            digest = *written;
        } else if (!feed.stopped()) {
            fed = written.error();
        }
        // Closing the pipe gives the command its end of input. The output is then read in blocking
        // mode to its end before the wait, as a command stuck on a full pipe would never exit.
        close(data[1]);
        fcntl(out[0], F_SETFL, 0);
        if (!feed.out_ended()) feed.read_out();
    }
    close(out[0]);
    const int status = wait_for(child->pid);
    if (hooks.ended) hooks.ended();
    if (foreground) {
        // Back to this process's group, which is in the background now.
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &ttou, &old);
        tcsetpgrp(tty, getpgrp());
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (tty >= 0) close(tty);
    // The exit status says nothing about the command if the shell never ran, so this is tested
    // first. The command's own failure then goes before a feed error.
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
    if (!fed) return Error(fed.error().first() + "; nothing written");
    // The bytes fed were read from the package again after `statement` was made; a different
    // digest means the signature would cover other bytes than those.
    if (digest && statement_of(*digest) != statement) {
        return Error("the package changed while it was signed; nothing written");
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
        return Error("a default device refuses the package: " + describe(*outcome.fault) +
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
        // The signature record's own name entry is told from others by its offset. Any other entry
        // whose normalized name is the signature's is refused, even with `replace`.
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
    // keep is how many bytes from offset 0 are copied: the whole package, or, when a signature is
    // replaced, those up to the old record, which is thereby dropped.
    plan.keep = size;
    if (outcome.signature) {
        if (!replace) {
            return Error("the package is signed already (key id " + outcome.signature->key_id +
                         "); --replace replaces its signature record; nothing written");
        }
        plan.keep = outcome.signature->offset;
    }
    if (last_files != nullptr) {
        // The length field follows the section's two-byte tag. For a section at 100 it is at 102
        // and the contents start at 106, so with keep = 1000 the new length is 894 +
        // SIGNATURE_RECORD_SIZE. The sum is 64-bit so that the limit is tested before the value is
        // narrowed.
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
    // The hash and `out` get the same bytes, patched length included, so the digest is that of the
    // new package and not of the input.
    const auto put = [&](const void* data, size_t n) {
        hash.add(data, n);
        out.write(data, n);
    };
    std::vector<uint8_t> block(256 * 1024);
    for (uint64_t done = 0; done < plan.keep && !out.failed();) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), plan.keep - done));
        const size_t got = std::fread(block.data(), 1, want, in);
        if (got != want) return Error("the package changed while it was signed");
        // The four length bytes may lie across two blocks of 262144. With the field at 262142, the
        // first block gets i = 0 and 1, and the next gets i = 2 and 3 at its indexes 0 and 1. The
        // lowest byte goes first.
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
    // Without a file section to extend, one is opened here. Its length counts the four magic bytes
    // and the signature record, as the length in plan_signing does.
    if (!plan.length_offset) {
        StringSink head;
        Writer writer(head);
        writer.u16(TAG_FILE_SECTION);
        writer.u32(static_cast<uint32_t>(4 + SIGNATURE_RECORD_SIZE));
        writer.u32(FILE_SECTION_MAGIC);
        put(head.bytes.data(), head.bytes.size());
    }
    // The output ends with the record's head. The 64 signature bytes are not part of the signed
    // bytes and have to be written after it by the caller.
    const std::string record = signature_record_head(plan.key_id);
    put(record.data(), record.size());
    if (!out.status()) return out.status().error();
    return hash.finish();
}

}  // namespace sorvane::pack
