// Runs the real tool as a separate process, the way the device runs it.
//
// The tool's path comes from $SORVANE_TOOL; $SORVANE_EMULATOR, when set, is
// a command line put in front of it (space-separated words, such as
// "qemu-arm -L /usr/arm-linux-gnueabi"). Inputs and captured output go
// through files in the sandbox's state dir, so these need the sandbox too.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ToolRun {
    int status;       // exit status, or 128 + signal number
    bool signalled;   // the tool ended by a signal
    std::string out;  // everything it wrote to stdout
    std::string err;  // everything it wrote to stderr
};

// The tool's command line: the emulator's words, the tool, then ARGS.
std::vector<std::string> tool_command(const std::vector<std::string>& args);

// Runs the command line WORDS (argv[0] first) with standard input read from
// IN_FD, which stays open for the caller. FEED, when given, runs in this
// process while the child does, e.g. to write a pipe the child reads.
ToolRun run_command(const std::vector<std::string>& words, int in_fd,
                    const std::function<void()>& feed = {});

// Runs the tool with ARGS (argv[1] on); stdin is STDIN_DATA, or /dev/null
// when that is null.
ToolRun run_tool(const std::vector<std::string>& args, const std::string* stdin_data = nullptr);

// Runs the tool on a package file holding BYTES, given by its path.
ToolRun run_package_file(const std::string& bytes);

// Runs the tool as "tool -" with BYTES on stdin.
ToolRun run_package_stdin(const std::string& bytes);
