// SPDX-License-Identifier: MIT
// `sorvane-pack list --json`: a package's listing as a JSON document, built
// from the lister's outcome (its records, files, warnings and verdict), the
// fields examples/README.md describes, under a "format" member that says
// which layout of them it is.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "pack/list/listing.h"

namespace sorvane::pack_cli {

// The document of PACKAGE (the argument as given) listed as `outcome`.
nlohmann::ordered_json listing_json(const std::string& package, const pack::ListOutcome& outcome);

// The document of PACKAGE where it could not be read at all: its name and
// the error.
nlohmann::ordered_json unreadable_json(const std::string& package, const std::string& error);

// The text of a document: indented by two, one line at the end. Every
// string in it is UTF-8 (a text that is not has its exact bytes beside it,
// as a "_hex" member), and control characters in strings are escaped.
std::string json_text(const nlohmann::ordered_json& document);

}  // namespace sorvane::pack_cli
