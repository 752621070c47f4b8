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

#include <CLI/CLI.hpp>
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

struct SignOptions {
    std::string package;
    std::string output;
    std::string key;
    std::string passphrase_file;
    std::string public_key;
    std::string sign_command;
    std::string statement_out;
    std::string signed_data_out;
    std::string signature;
    bool replace = false;
};

// Writes what `fill` puts into its sink to PATH (- for standard output),
// whole or not at all (pack/output_file.h).
Status write_file_whole(const std::string& path, const std::function<Status(Sink&)>& fill) {
    if (path == "-") {
        FileSink sink(stdout, "standard output");
        if (const Status filled = fill(sink); !filled) return filled;
        if (std::fflush(stdout) != 0) {
            return Error(std::string("cannot write standard output: ") + std::strerror(errno));
        }
        return {};
    }
    return write_whole_file(path, fill).status;
}

Result<Statement> signed_bytes_statement(std::FILE* in, const SigningPlan& plan,
                                         const std::string& data_path) {
    std::optional<Statement> statement;
    const auto fill = [&](Sink& sink) -> Status {
        Result<Sha256Digest> digest = write_signed_bytes(in, plan, sink);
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

int run_sign(const SignOptions& o, CLI::App& sign) {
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
    if (two_step_out && sign.count("--output") != 0) {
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

    std::optional<Statement> statement;
    SignatureBytes signature{};
    if (with_command) {
        const Result<Statement> made = signed_bytes_statement(*in, *plan, "");
        if (!made) return fail(made.error().first());
        statement = *made;
        Result<std::string> printed = sign_through_command(o.sign_command, *in, *plan, *statement);
        if (!printed) return fail(printed.error().first());
        Result<SignatureBytes> parsed = parse_signature(*printed);
        if (!parsed) {
            return fail("the sign command printed " + parsed.error().first() + "; nothing written");
        }
        signature = *parsed;
    } else {
        const Result<Statement> made = signed_bytes_statement(*in, *plan, "");
        if (!made) return fail(made.error().first());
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
    const Status written = write_file_whole(o.output, [&](Sink& sink) -> Status {
        Result<Sha256Digest> digest = write_signed_bytes(*in, *plan, sink);
        if (!digest) return digest.error();
        if (statement_of(*digest) != *statement) {
            return Error("the package changed while it was signed");
        }
        sink.write(signature.data(), signature.size());
        bytes = sink.written();
        return sink.status();
    });
    if (!written) return fail(written.error().first() + "; no package written");
    const int status = finish_stdout(0);
    if (status == 0) {
        complain((o.output == "-" ? "standard output" : o.output) + ": " + counted(bytes, "byte") +
                 ", signed by key id " + hex_of(plan->key_id));
    }
    return status;
}

}  // namespace

Command add_sign(CLI::App& app) {
    auto options = std::make_shared<SignOptions>();
    CLI::App* sign = app.add_subcommand(
        "sign", "Add a signature record to a package, with a key, a sign command or in two steps.");
    sign->add_option("package", options->package,
                     "The package, a file, a pipe or - for standard input")
        ->required()
        ->type_name("PKG");
    sign->add_option("-o,--output", options->output, "The signed package to write; - for stdout")
        ->type_name("OUT");
    sign->add_option("--key", options->key, "Sign with this Ed25519 private key (PEM)")
        ->type_name("KEY.pem");
    sign->add_option("--passphrase-file", options->passphrase_file,
                     "The passphrase of a protected --key, on the first line of FILE (without "
                     "it, asked on the terminal)")
        ->type_name("FILE");
    sign->add_option("--public-key", options->public_key,
                     "The signer's Ed25519 public key (PEM or an ssh-ed25519 line)")
        ->type_name("PUB");
    sign->add_option("--sign-command", options->sign_command,
                     "Run CMD through /bin/sh with the statement's file as its last argument "
                     "($SORVANE_SIGNED_DATA: the signed bytes' file); it prints the signature")
        ->type_name("CMD");
    sign->add_option("--statement-out", options->statement_out,
                     "Write the 75-byte statement to be signed to FILE, and no package")
        ->type_name("FILE");
    sign->add_option("--signed-data-out", options->signed_data_out,
                     "With --statement-out, write the signed bytes themselves to FILE")
        ->type_name("FILE");
    sign->add_option("--signature", options->signature,
                     "The signature of the statement from FILE: 64 raw bytes, base64 or an SSH "
                     "signature")
        ->type_name("FILE");
    sign->add_flag("--replace", options->replace,
                   "Replace the signature record of a package signed already");
    sign->footer(
        "The signature record becomes the last record of the last file section (or of a file\n"
        "section of its own). A signature that does not verify with the public key is refused\n"
        "before anything is written. Exit status: 0 written; 1 refused or failed; 2 bad usage.\n"
        "See sorvane-pack(1).");
    return {sign, [options, sign] { return run_sign(*options, *sign); }};
}

}  // namespace sorvane::pack_cli
