// SPDX-License-Identifier: MIT
// `sorvane-pack list`'s text listing: the printer that renders the walk's
// events (pack/list/lister.h), one line each, and the text of a warning,
// which the JSON listing and `list -q` show as well. The walk hands on
// records and warnings as data; every word people read of them is made
// here.
#pragma once

#include <string>

#include "pack/list/lister.h"

namespace sorvane::pack_cli {

// What a warning says, without "warning: ".
std::string warning_text(const pack::ListWarning& warning);

// The text listing of one package, fed its events in the walk's order: the
// end of the package line tells the sections and the firmware version that
// came before it.
class TextListing {
  public:
    // The line of `event`, without its newline: the offset, the tag (if
    // any) and the text, indented by its depth.
    std::string line(const pack::ListEvent& event);

  private:
    std::string record_text(const pack::ListedRecord& r);

    bool bare_ = false;    // a bare image list, from its package record
    int sections_ = 0;     // the sections listed so far
    std::string version_;  // the firmware version as a device keeps it, so far
};

}  // namespace sorvane::pack_cli
