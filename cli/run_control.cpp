// SPDX-License-Identifier: MIT
// Run control: the argument, the input stream, the factory-mode probe, and
// the unpack's result turned into the exit status.
#include "cli/run_control.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/sections.h"
#include "version/firmware_version.h"

namespace sorvane {

void show_usage() {
    std::fprintf(stderr, FMT_USAGE, PROGRAM_NAME, PROGRAM_NAME);
    std::exit(1);
}

void probe_factory_mode() {
    // The probe's standard input is /dev/null, never the tool's: a probe that
    // reads its input would otherwise take bytes of a package arriving on
    // standard input. The shell makes the redirection, so the command, its
    // argument and what its status means stay as they were; a shell that
    // cannot open /dev/null fails, which is normal mode like any failure.
    constexpr char FROM_NULL[] = " </dev/null";
    char command[text_length(FACTORY_PROBE_COMMAND) + sizeof FROM_NULL];
    (void)std::snprintf(command, sizeof command, "%s%s", FACTORY_PROBE_COMMAND, FROM_NULL);
    int status = std::system(command);
    // Untaken branch (defensive): system() gives -1 only when it cannot start a process.
    factory_status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

int run(int argc, char** argv) {
    if (argc != 2) show_usage();
    // Only a lone hyphen means standard input; "-x" or "--" are file names.
    bool from_stdin = std::strcmp(argv[1], "-") == 0;
    pkg_stream = from_stdin ? stdin : std::fopen(argv[1], "r");
    if (pkg_stream == nullptr) return 1;
    // Payload blocks are read from the stream's descriptor straight into the
    // readers' block buffer (copy_block_stream), so the stream may hold no
    // bytes ahead of them: unbuffered, it reads exactly what each field asks.
    std::setvbuf(pkg_stream, nullptr, _IONBF, 0);

    // The probe runs once the input is open and before any of it is read.
    probe_factory_mode();
    ExtractResult result = unpack_package();
    if (!from_stdin) std::fclose(pkg_stream);
    return result == EXTRACT_OK ? 0 : 1;
}

}  // namespace sorvane
