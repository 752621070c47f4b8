// SPDX-License-Identifier: MIT
// The GoogleTest side of the device sandbox (sandbox/sandbox.h): a fixture
// whose tests start inside the sandbox from a reset state, and a check that
// fails a test run outside it.
#pragma once

#include <gtest/gtest.h>

#include "sandbox/sandbox.h"

namespace sandbox {

// Fails the current test (fatally) unless inside the sandbox.
void require();

// Base fixture: each test starts inside the sandbox, from a reset state.
class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override;
};

}  // namespace sandbox
