// SPDX-License-Identifier: MIT
// The suites' GoogleTest fixture: every case starts in a fresh sandbox
// state.
#include "tests/support/sandbox.h"

namespace sandbox {

void require() {
    const std::string why = why_outside();
    if (!why.empty()) {
        FAIL() << "not inside the device sandbox (" << why
               << "); run this test through sandbox/sandbox.sh";
    }
}

void SandboxTest::SetUp() {
    require();
    if (HasFatalFailure()) {
        return;
    }
    reset();
}

}  // namespace sandbox
