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
    int status = std::system(FACTORY_PROBE_COMMAND);
    // Untaken branch (defensive): system() gives -1 only when it cannot start a process.
    factory_status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

int run(int argc, char** argv) {
    if (argc != 2) show_usage();
    // Only a lone hyphen means standard input; "-x" or "--" are file names.
    bool from_stdin = std::strcmp(argv[1], "-") == 0;
    pkg_stream = from_stdin ? stdin : std::fopen(argv[1], "r");
    if (pkg_stream == nullptr) return 1;
    // Payload blocks are read straight into the readers' block buffer; a
    // stream buffer would only add a copy of every byte.
    std::setvbuf(pkg_stream, nullptr, _IONBF, 0);

    // The probe runs once the input is open and before any of it is read.
    probe_factory_mode();
    ExtractResult result = unpack_package();
    if (!from_stdin) std::fclose(pkg_stream);
    return result == EXTRACT_OK ? 0 : 1;
}

}  // namespace sorvane
