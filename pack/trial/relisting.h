// SPDX-License-Identifier: MIT
// The lister's model of the package a descriptor is open on, which both
// sides of the trial run compare the device tool's run with.
#pragma once

#include <optional>

#include "pack/list/lister.h"

namespace sorvane::pack {

// The lister's model of the package `fd` is open on, read from its start
// through a description of its own; none when it cannot be reopened.
std::optional<ListOutcome> list_reopened(int fd);

}  // namespace sorvane::pack
