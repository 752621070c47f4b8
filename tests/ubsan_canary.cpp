// SPDX-License-Identifier: MIT
// A signed overflow that no compiler can see coming: built with the device
// code's sanitizer flags, it must make the sanitizer report and stop.
//
//   ubsan_canary 2147483647
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int value = argc > 1 ? std::atoi(argv[1]) : 0;
    std::printf("%d\n", value + 1);
    return 0;
}
