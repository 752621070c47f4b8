// SPDX-License-Identifier: MIT
// sorvane-pack sign PKG -o OUT --key KEY.pem [--passphrase-file FILE] [--replace]
// sorvane-pack sign PKG -o OUT --public-key PUB --sign-command CMD [--replace]
// sorvane-pack sign PKG --public-key PUB --statement-out FILE [--signed-data-out FILE]
// sorvane-pack sign PKG -o OUT --public-key PUB --signature FILE [--replace]
//
// Adds a signature record to a package a default device accepts (see
// pack/signing.h): with a private key at hand, through a command that
// signs (a token, an agent, a signing service), or in two steps: the
// statement out to be signed elsewhere, then the signature in. PKG is a
// file, a pipe or - (read once, spooled where it is no regular file). A
// signature that does not verify with the public key is refused before
// anything is written; OUT is written whole or not at all. Exit status: 0
// written; 1 refused or failed; 2 the command line is wrong.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack/file_roles.h"
#include "pack/signer.h"
#include "pack/signing.h"
#include "pack/text.h"
#include "pack/writer.h"

namespace sorvane::pack_cli {
namespace {

using namespace sorvane::pack;

// Writes what `fill` puts into its sink to PATH (- for standard output),
// whole or not at all.
Status write_file_whole(const std::string& path, const std::function<Status(Sink&)>& fill) {
    if (path == "-") {
        FileSink sink(stdout, "standard output");
        if (const Status filled = fill(sink); !filled) return filled;
        if (std::fflush(stdout) != 0) {
            return Error(std::string("cannot write standard output: ") + std::strerror(errno));
        }
        return {};
    }
    Result<WholeOutput> output = WholeOutput::open(path);
    if (!output) return output.error();
    FileSink sink(output->file().stream(), path);
    return output->close(fill(sink));
}

// Hands every byte to `first` and, when there is one, to `second`; fails
// with the first failure of either.
class TeeSink : public Sink {
  public:
    TeeSink(Sink& first, Sink* second) : first_(first), second_(second) {}

  protected:
    Status put(const void* data, size_t n) override {
        first_.write(data, n);
        if (second_ != nullptr) second_->write(data, n);
        if (!first_.status()) return first_.status();
        if (second_ != nullptr) return second_->status();
        return {};
    }

  private:
    Sink& first_;
    Sink* second_;
};

// Writes the plan's signed bytes to DATA_PATH, whole or not at all, or
// nowhere when it is empty, and to `also` when it is given, in the one read
// of `in` that hashes them; gives the statement of them.
Result<Statement> signed_bytes_statement(std::FILE* in, const SigningPlan& plan,
                                         const std::string& data_path, Sink* also = nullptr) {
    std::optional<Statement> statement;
    const auto fill = [&](Sink& sink) -> Status {
        TeeSink both(sink, also);
        Result<Sha256Digest> digest = write_signed_bytes(in, plan, both);
        if (!digest) return digest.error();
        statement = statement_of(*digest);
        return {};
    };
    if (data_path.empty()) {
        NullSink none;
        if (const Status filled = fill(none); !filled) return filled.error();
    } else if (const Status written = write_file_whole(data_path, fill); !written) {
        return Error(written.error().first() + "; nothing written");
    }
    return *statement;
}

// Writes the 75-byte statement to PATH, whole or not at all.
Status write_statement(const std::string& path, const Statement& statement) {
    const Status written = write_file_whole(path, [&](Sink& sink) -> Status {
        sink.write(statement.data(), statement.size());
        return sink.status();
    });
    if (!written) return Error(written.error().first() + "; nothing written");
    return {};
}

int fail(const std::string& what) {
    complain(what);
    return EXIT_BAD;
}

// Runs the sign command on the statement (in a temporary file) and the
// package's signed bytes. A signal that ends the run ends the command's
// process group first, waits for its leader, and removes the statement's
// file.
Result<std::string> sign_through_command(const std::string& command, std::FILE* in,
                                         const SigningPlan& plan, const Statement& statement) {
    Result<std::string> path = [&] {
        const EndingSignalsHeld held;
        Result<std::string> made = write_statement_file(statement);
        if (made) remove_on_signal(*made);
        return made;
    }();
    if (!path) return Error(path.error().first() + "; nothing written");
    std::optional<EndingSignalsHeld> held;
    SignCommandHooks hooks;
    hooks.starting = [&held] { held.emplace(); };
    hooks.started = [&held](pid_t group) {
        end_group_on_signal(group);
        held.reset();
    };
    hooks.ended = [] { end_group_on_signal(-1); };
    Result<std::string> printed = run_sign_command(command, *path, in, plan, statement, hooks);
    {
        const EndingSignalsHeld again;
        unlink(path->c_str());
        remove_on_signal("");
    }
    return printed;
}

// What sign reads and writes (pack/file_roles.h): the package, the key or
// public key, the passphrase file and the signature; the package, the
// statement and the signed bytes.
Status refuse_output_that_is_an_input(const SignOptions& o) {
    std::vector<FileRole> reads = {
        {o.package, o.package == "-" ? "standard input" : "the package " + o.package}};
    const auto read = [&reads](const std::string& path, const std::string& what,
                               const char* option) {
        if (!path.empty()) reads.push_back({path, what + " " + path + " of " + option});
    };
    read(o.key, "the key", "--key");
    read(o.passphrase_file, "the passphrase file", "--passphrase-file");
    read(o.public_key, "the public key", "--public-key");
    read(o.signature, "the signature", "--signature");
    std::vector<FileRole> writes;
    if (!o.output.empty()) {
        writes.push_back({o.output, o.output == "-" ? "standard output" : "output " + o.output});
    }
    if (!o.statement_out.empty()) {
        writes.push_back({o.statement_out, (o.statement_out == "-" ? "standard output"
                                                                   : "output " + o.statement_out) +
                                               " of --statement-out"});
    }
    if (!o.signed_data_out.empty()) {
        writes.push_back(
            {o.signed_data_out,
             (o.signed_data_out == "-" ? "standard output" : "output " + o.signed_data_out) +
                 " of --signed-data-out"});
    }
    return refuse_outputs_that_are_inputs(reads, writes);
}

}  // namespace

int run_sign(const SignOptions& o) {
    const bool with_key = !o.key.empty();
    const bool with_command = !o.sign_command.empty();
    const bool two_step_out = !o.statement_out.empty();
    const bool two_step_in = !o.signature.empty();
    const int ways = with_key + with_command + two_step_out + two_step_in;
    if (ways == 0) {
        return complain_usage("sign",
                              "give one of --key, --sign-command, --statement-out and "
                              "--signature");
    }
    if (ways > 1) {
        std::string given;
        const std::pair<bool, const char*> each[] = {{with_key, "--key"},
                                                     {with_command, "--sign-command"},
                                                     {two_step_out, "--statement-out"},
                                                     {two_step_in, "--signature"}};
        int named = 0;
        for (const auto& [on, option] : each) {
            if (!on) continue;
            given += std::string(named == 0 ? "" : ++named == ways ? " and " : ", ") + option;
            if (named == 0) named = 1;
        }
        return complain_usage("sign", given + " do not mix: a package is signed one way");
    }
    if (o.package.empty()) return complain_usage("sign", "the package takes a file name or -");
    if (with_key && !o.public_key.empty()) {
        return complain_usage("sign",
                              "--key signs with its own public key; --public-key goes "
                              "with --sign-command, --statement-out or --signature");
    }
    if (!with_key && o.public_key.empty()) {
        return complain_usage("sign",
                              "--sign-command, --statement-out and --signature need "
                              "--public-key");
    }
    if (!o.passphrase_file.empty() && !with_key) {
        return complain_usage("sign", "--passphrase-file goes with --key");
    }
    if (!o.signed_data_out.empty() && !two_step_out) {
        return complain_usage("sign", "--signed-data-out goes with --statement-out");
    }
    if (two_step_out && o.output_given) {
        return complain_usage("sign",
                              "--statement-out writes the statement, not a package: "
                              "no --output");
    }
    if (!two_step_out && o.output.empty()) {
        return complain_usage("sign", "--output is needed: where the signed package goes");
    }
    if (!o.output.empty() && is_terminal(o.output)) {
        return complain_usage("sign", terminal_refusal(o.output));
    }

    if (const Status distinct = refuse_output_that_is_an_input(o); !distinct) {
        return fail(distinct.error().first());
    }

    // The key first: a wrong passphrase costs no read of the package.
    std::optional<SigningKey> key;
    PublicKey public_key{};
    if (with_key) {
        if (const std::optional<std::string> public_one = public_key_given(o.key, "--key")) {
            return fail(*public_one);
        }
        PassphraseSource passphrase;
        if (!o.passphrase_file.empty()) passphrase.file = o.passphrase_file;
        Result<SigningKey> read = SigningKey::read(o.key, passphrase);
        if (!read) return fail(read.error().first());
        key.emplace(std::move(*read));
        public_key = key->public_key();
    } else {
        Result<PublicKey> read = read_public_key(o.public_key);
        if (!read) return fail(read.error().first());
        public_key = *read;
    }
    std::optional<SignatureBytes> given;
    if (two_step_in) {
        Result<std::string> text = read_whole(o.signature);
        if (!text) return fail("cannot read " + shown(o.signature) + ": " + text.error().first());
        Result<SignatureBytes> parsed = parse_signature(*text);
        if (!parsed) return fail(shown(o.signature) + ": " + parsed.error().first());
        given = *parsed;
    }

    std::FILE* opened = open_package(o.package);
    if (opened == nullptr) {
        return fail("cannot open " + shown(o.package) + ": " + std::strerror(errno));
    }
    const std::string name = o.package == "-" ? "standard input" : o.package;
    Result<std::FILE*> in = seekable(opened, name);
    if (!in) return fail(in.error().first());
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(
        *in != stdin ? *in : nullptr, [](std::FILE* f) { return f ? std::fclose(f) : 0; });
    if (*in != opened && opened != stdin) std::fclose(opened);

    Result<SigningPlan> plan = plan_signing(*in, key_id_of(public_key), o.replace);
    if (!plan) return fail(shown(name) + ": " + plan.error().first());

    if (two_step_out) {
        const Result<Statement> statement = signed_bytes_statement(*in, *plan, o.signed_data_out);
        if (!statement) return fail(statement.error().first());
        const Status written = write_statement(o.statement_out, *statement);
        if (!written) return fail(written.error().first());
        std::string summary = (o.statement_out == "-" ? "standard output" : o.statement_out) +
                              ": the statement to sign for key id " + hex_of(plan->key_id);
        if (!o.signed_data_out.empty()) {
            summary +=
                "; the signed bytes in " +
                (o.signed_data_out == "-" ? std::string("standard output") : o.signed_data_out);
        }
        complain(summary);
        return finish_stdout(0);
    }

    // A package that goes to a new regular file takes the signed bytes in
    // the read that hashes them, and is put in place only once their
    // signature verifies: with a key or a signature given, the package is
    // read twice in all, for its plan and for this (a sign command reads
    // the signed bytes once more). Standard output and an output written in
    // place (a FIFO, a device) get nothing before the signature verifies,
    // so there the signed bytes are read once more to be written.
    std::optional<WholeOutput> output;
    std::optional<FileSink> early;
    if (o.output != "-") {
        Result<WholeOutput> made = WholeOutput::open(o.output);
        if (!made) return fail(made.error().first() + "; no package written");
        output.emplace(std::move(*made));
        if (!output->file().direct()) early.emplace(output->file().stream(), o.output);
    }
    Sink* also = early ? &*early : nullptr;
    // A failure of the read that hashes, said as the output's own when the
    // output refused the bytes.
    const auto hash_failed = [&](const Error& error) {
        if (early && early->failed()) {
            return fail(early->status().error().first() + "; no package written");
        }
        return fail(error.first());
    };

    std::optional<Statement> statement;
    SignatureBytes signature{};
    if (with_command) {
        const Result<Statement> made = signed_bytes_statement(*in, *plan, "", also);
        if (!made) return hash_failed(made.error());
        statement = *made;
        Result<std::string> printed = sign_through_command(o.sign_command, *in, *plan, *statement);
        if (!printed) return fail(printed.error().first());
        Result<SignatureBytes> parsed = parse_signature(*printed);
        if (!parsed) {
            return fail("the sign command printed " + parsed.error().first() + "; nothing written");
        }
        signature = *parsed;
    } else {
        const Result<Statement> made = signed_bytes_statement(*in, *plan, "", also);
        if (!made) return hash_failed(made.error());
        statement = *made;
        if (key) {
            Result<SignatureBytes> signed_now = key->sign(*statement);
            if (!signed_now) return fail(signed_now.error().first());
            signature = *signed_now;
        } else {
            signature = *given;
        }
    }
    if (!verify_statement(public_key, *statement, signature)) {
        return fail("the signature does not verify with the public key " +
                    shown(with_key ? o.key : o.public_key) +
                    " over this package's signed bytes; nothing written");
    }

    uint64_t bytes = 0;
    const auto fill = [&](Sink& sink) -> Status {
        Result<Sha256Digest> digest = write_signed_bytes(*in, *plan, sink);
        if (!digest) return digest.error();
        if (statement_of(*digest) != *statement) {
            return Error("the package changed while it was signed");
        }
        sink.write(signature.data(), signature.size());
        bytes = sink.written();
        return sink.status();
    };
    Status written;
    if (early) {
        early->write(signature.data(), signature.size());
        bytes = early->written();
        written = output->close(early->status());
    } else if (output) {
        FileSink sink(output->file().stream(), o.output);
        written = output->close(fill(sink));
    } else {
        written = write_file_whole(o.output, fill);
    }
    if (!written) return fail(written.error().first() + "; no package written");
    const int status = finish_stdout(0);
    if (status == 0) {
        complain((o.output == "-" ? "standard output" : o.output) + ": " + counted(bytes, "byte") +
                 ", signed by key id " + hex_of(plan->key_id));
    }
    return status;
}

}  // namespace sorvane::pack_cli
