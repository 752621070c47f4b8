// SPDX-License-Identifier: MIT
// The words of a refusal: what the lister's fault (ListFault, a kind and its
// data) says to people, in list's, verify's and extract's error lines, the
// JSON listing's "reason" and the host library's own messages.
#pragma once

#include <string>

#include "pack/list/listing.h"

namespace sorvane::pack {

// What the device met, then what it prints from its failure on, each line
// quoted: `kernel image crc MISMATCH (stored 0x00000001, computed
// 0x8587d865) (the device prints "CRC check fail"; "Extract kernel fail")`.
// Names and versions in it go through in_quotes() or shown() (pack/text.h),
// as every byte of a package does on its way to a line of text.
std::string describe(const ListFault& fault);

// "flash section", "kernel image": a section, or an image of `component`,
// as faults and warnings name the structure a field belongs to.
std::string structure(RecordKind record, const std::string& component);

}  // namespace sorvane::pack
