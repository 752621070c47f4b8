// What the sorvane-pack commands share: their exit statuses, their way of
// complaining, the check of standard output at the end, the removal of a
// half-written output on a signal, and where the running binary is.
#pragma once

#include <filesystem>
#include <string>

namespace sorvane::pack_cli {

// Exit statuses besides 0 (the app's footer in main.cpp tells users). A 2
// is decided from the command line alone, before any named file is looked
// at; anything found out from the files, the package or the device is 1.
constexpr int EXIT_BAD = 1;    // an input, the package or the (simulated) device said no
constexpr int EXIT_USAGE = 2;  // the command line is wrong

// "sorvane-pack: WHAT" on standard error, always one line: line breaks in
// WHAT become "; ".
void complain(const std::string& what);

// A usage error of COMMAND ("create", ...): "sorvane-pack: COMMAND: WHAT
// (sorvane-pack COMMAND --help)", as the parser's own. Returns EXIT_USAGE.
int complain_usage(const std::string& command, const std::string& what);

// Standard output at the end of a command: flushes it, and when any write
// to it failed says "cannot write standard output: REASON" and returns
// FAILED instead of STATUS. Once that was said, later calls return STATUS
// unchanged, so the first caller's choice of status stands.
int finish_stdout(int status, int failed = EXIT_BAD);

// Says that a write to standard output failed with errno ERROR (at once,
// where a command finds out itself), as finish_stdout() would.
void complain_stdout(int error);

// mkstemp(): makes a new file from PATH ("...XXXXXX", completed in place)
// and returns its descriptor, or -1 with errno set. The file is removed if
// SIGINT, SIGTERM or SIGHUP ends the process before keep_on_signal(); the
// process then ends by that signal, so its parent sees the usual status
// (128 + the signal in a shell). Signals that were ignored when the process
// started stay ignored. One such file at a time.
int make_temp_file(std::string& path);
void keep_on_signal();

// The running binary, or an empty path when /proc does not tell. Installed,
// the device tool and the sandbox script sit near it (bin/, share/sorvane/).
std::filesystem::path self_path();

}  // namespace sorvane::pack_cli
