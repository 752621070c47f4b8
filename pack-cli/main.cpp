// SPDX-License-Identifier: MIT
// sorvane-pack: makes firmware update packages for the sorvane device tool,
// lists what is inside one, and tries one on a simulated device.
//
//   sorvane-pack create -o OUT [MANIFEST | options]
//   sorvane-pack list PKG
//   sorvane-pack extract PKG -C DIR
//   sorvane-pack sign PKG -o OUT (--key KEY.pem | --sign-command CMD ... | --signature F ...)
//   sorvane-pack verify PKG --key PUB...
//   sorvane-pack key-id PUB...
//   sorvane-pack try PKG [--installed VERSION] [--factory]
//
// Exit status: 0 success; 1 an input, the package or the device said no;
// 2 the command line is wrong. Every message is one line on standard error
// beginning "sorvane-pack:", the command-line parser's included. A closed
// standard output pipe ends the process by SIGPIPE, without a message.
//
// Each command lives in a file of its own (create.cpp, list.cpp, extract.cpp,
// sign.cpp, verify.cpp, key_id.cpp, try.cpp); this file builds the app from them, parses and runs
// the one chosen.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pack-cli/commands.h"
#include "pack-cli/common.h"
#include "pack/text.h"

namespace {

using namespace sorvane::pack_cli;

// In the order the help lists them.
constexpr Command (*const COMMANDS[])(CLI::App&) = {
    add_create, add_list, add_extract, add_sign, add_verify, add_key_id, add_try, add_sandboxed_try,
};

// "create, list, try": the commands the help shows.
std::string command_names(const CLI::App& app) {
    std::string names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_group().empty()) continue;  // hidden
        if (!names.empty()) names += ", ";
        names += sub->get_name();
    }
    return names;
}

// The command word: the first argument that is not an option (the app's
// own options take no value).
const char* command_word(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') return argv[i];
    }
    return nullptr;
}

// "unknown option --bogus", "unexpected arguments x, --y": the words the
// parser found no place for.
std::string extras_text(const std::vector<std::string>& words) {
    const bool options = std::all_of(words.begin(), words.end(), [](const std::string& w) {
        return w.size() > 1 && w[0] == '-';
    });
    std::string text = std::string(options ? "unknown option" : "unexpected argument") +
                       (words.size() == 1 ? " " : "s ");
    for (size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : ", ") + sorvane::pack::shown(words[i]);
    }
    return text;
}

// The parser's own texts in the words of the rest: "--output: 1 required
// OUT missing" is "--output takes OUT; none was given", and a sentence
// starts in lower case, without a full stop.
std::string house_style(const CLI::ParseError& e) {
    std::string what = e.what();
    static const std::regex missing("^(\\S+): [0-9]+ required (\\S+) missing$");
    std::smatch parts;
    if (std::regex_match(what, parts, missing)) {
        return parts[1].str() + " takes " + parts[2].str() + "; none was given";
    }
    static const std::regex too_many("^(\\S+): At Most ([0-9]+) required but received ([0-9]+)$");
    if (std::regex_match(what, parts, too_many)) {
        return parts[1].str() + " is given " + parts[3].str() + " times; it takes " +
               parts[2].str();
    }
    if (!what.empty() && what.back() == '.') what.pop_back();
    if (what.size() > 1 && std::isupper(static_cast<unsigned char>(what[0])) &&
        std::islower(static_cast<unsigned char>(what[1]))) {
        what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    }
    return what;
}

// The parser's message as one line, with the --help that tells more.
int usage_error(const CLI::App& app, const CLI::ParseError& e) {
    std::string where = "sorvane-pack";
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    if (!chosen.empty()) where += " " + chosen.back()->get_name();
    std::string what = house_style(e);
    // The parser checks what is required before what is unknown; an unknown
    // option ("--bogus", a misspelt one) is the likelier mistake, so it is
    // named first.
    std::vector<std::string> unknown = app.remaining(true);
    const bool extras = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    if (unknown.empty() && extras) {
        // A command's extras are only in the text, last word first.
        const std::string text = e.what();
        const size_t colon = text.find(": ");
        std::istringstream words(colon == std::string::npos ? "" : text.substr(colon + 2));
        for (std::string word; words >> word;) unknown.insert(unknown.begin(), word);
    }
    if ((e.get_name() == "RequiredError" || extras) && !unknown.empty()) {
        what = extras_text(unknown);
    } else if (e.get_name() == "RequiredError" && chosen.empty()) {
        what = "no command given; the commands are " + command_names(app);
    }
    if (!chosen.empty()) what = chosen.back()->get_name() + ": " + what;
    complain(what + " (" + where + " --help)");
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on standard output ends the run quietly, as it ends cat,
    // whatever the parent left SIGPIPE at (ignored, or blocked).
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    keep_stdout_errors();

    CLI::App app{"Makes, lists and tries firmware update packages of the sorvane device tool.",
                 "sorvane-pack"};
    app.set_version_flag("--version", "sorvane-pack " SORVANE_VERSION);
    app.require_subcommand(1, 1);
    app.footer(
        "Exit status: 0 success; 1 an input, the package or the device said no (a missing or\n"
        "unreadable file, a bad manifest or package, a failed write, the device tool's refusal,\n"
        "a simulated device that cannot be set up); 2 the command line is wrong (an unknown\n"
        "command or option, a missing or malformed argument, options that do not mix). Every\n"
        "message is one line on standard error beginning \"sorvane-pack:\". A closed pipe on\n"
        "standard output ends sorvane-pack by SIGPIPE, quietly; a signal that ends create\n"
        "leaves no unfinished output.\n"
        "See sorvane-pack(1) for the manifest format, every option and examples.");

    std::vector<Command> commands;
    for (const auto add : COMMANDS) commands.push_back(add(app));

    if (const char* word = command_word(argc, argv)) {
        const std::vector<CLI::App*> known =
            app.get_subcommands([word](CLI::App* s) { return s->get_name() == word; });
        if (known.empty()) {
            complain(std::string("unknown command \"") + word + "\"; the commands are " +
                     command_names(app) + " (sorvane-pack --help)");
            return EXIT_USAGE;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() != 0) return usage_error(app, e);
        // --help (of the command chosen, if any) or --version.
        if (e.get_name() == "CallForVersion") {
            std::printf("%s\n", e.what());
        } else {
            const auto mode = e.get_name() == "CallForAllHelp" ? CLI::AppFormatMode::All
                                                               : CLI::AppFormatMode::Normal;
            std::fputs(app.help("", mode).c_str(), stdout);
        }
        return finish_stdout(0);
    }
    for (const Command& command : commands) {
        if (*command.subcommand) return finish_stdout(command.run());
    }
    return EXIT_USAGE;
}
