// SPDX-License-Identifier: MIT
// Runs a libFuzzer target's checks without libFuzzer: LLVMFuzzerInitialize
// once, then LLVMFuzzerTestOneInput for every input named on the command
// line, so the test suite replays seeds and findings on any compiler. A
// named directory stands for the regular files in it (not its
// subdirectories), in name order, except *.md notes.
//
//   usage: NAME FILE_OR_DIR...
//
// Every input is read before the target is initialized: the target may run
// in the device sandbox, whose /mnt hides whatever the host has there. A
// failing input aborts inside the target; its name is the last one printed
// on standard error. Exit status 0 when every input passed, 2 on bad usage,
// an unreadable input or no input at all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
};

bool read_input(const fs::path& path, std::vector<Input>& inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    Input input{path.string(),
                {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
    if (in.bad()) return false;
    inputs.push_back(std::move(input));
    return true;
}

// The regular files directly in `dir`, sorted, without *.md.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() != ".md") {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIR...\n", argv[0]);
        return 2;
    }
    std::vector<Input> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        const fs::path named = argv[i];
        std::vector<fs::path> paths =
            fs::is_directory(named, ec) ? files_in(named) : std::vector<fs::path>{named};
        for (const fs::path& path : paths) {
            if (!read_input(path, inputs)) {
                std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
                return 2;
            }
        }
    }

    if (inputs.empty()) {
        std::fprintf(stderr, "%s: no inputs in what was named\n", argv[0]);
        return 2;
    }

    LLVMFuzzerInitialize(&argc, &argv);
    for (const Input& input : inputs) {
        std::fprintf(stderr, "replay %s (%zu bytes)\n", input.name.c_str(), input.bytes.size());
        static const uint8_t empty[1] = {0};
        LLVMFuzzerTestOneInput(input.bytes.empty() ? empty : input.bytes.data(),
                               input.bytes.size());
    }
    std::printf("replayed %zu inputs, all passed\n", inputs.size());
    return 0;
}
