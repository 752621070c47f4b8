// SPDX-License-Identifier: MIT
// The signature record's fields on the workstation: the key id and the
// signature bytes (format.h's SIGNATURE_* give their sizes and the
// record's layout). Below both the writer, which lays the record out, and
// the lister, which reads it, so that neither depends on the other.
#pragma once

#include <array>
#include <cstdint>

#include "package/format.h"

namespace sorvane::pack {

using KeyId = std::array<uint8_t, SIGNATURE_KEY_ID_SIZE>;
using SignatureBytes = std::array<uint8_t, SIGNATURE_SIZE>;

}  // namespace sorvane::pack
