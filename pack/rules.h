// SPDX-License-Identifier: MIT
// The package rules: what a name and a version must be for a package to do
// on a device what its maker meant. `create` refuses a package that breaks
// one, `list` warns about each one in a package it reads, and `try` judges
// its --mkdir directories with the same name rules. Each rule is written
// here once; what the device itself refuses is the device code's own (the
// ".." rule; the version gate, through gate.h), called from here.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::pack {

// The file a name stands for inside the RAM-disk: its components without
// "." components, repeated and trailing slashes. "./a//b/" is "a/b"; "" and
// "." are "". ".." components are kept (such a name is refused anyway).
std::string normalize_name(std::string_view name);

// What is wrong with a file name on its own, one message each ("is empty",
// "has a \"..\" component", "contains \"\\x0a\"", ...); empty when nothing
// is. A NUL has its own message: the rest is judged as the device keeps the
// name, up to it.
std::vector<std::string> name_problems(std::string_view name);

// The device output (flash.bin, www.tar.gz, a component or CRC file) that a
// normalised name stands for, if any.
std::optional<std::string> device_output(std::string_view normalized);

// The names of one package, in order: add() says what is wrong with a new
// name beside the earlier ones (it stands for the same file as one of them,
// or one of them would have to be a file and a directory at once; device
// outputs count as earlier files), or nothing when it fits.
class NameSet {
  public:
    std::optional<std::string> add(std::string_view name);

  private:
    // Looked up by the normalised name, so that a package of n names costs
    // n log n, not n squared (bench/many_files.sh).
    std::map<std::string, std::string> files_;  // normalised -> as given
    std::map<std::string, std::string> dirs_;   // needed dir -> the first name needing it
};

// The directories under the RAM-disk that a normalised name needs: "a/b/c"
// needs "a" and "a/b".
std::vector<std::string> directories_needed(std::string_view normalized);

// Whether `dir` can be a directory made under the RAM-disk (try's --mkdir):
// a relative path without ".." components that names more than the
// RAM-disk itself ("" and "." do not).
bool valid_ramdisk_directory(std::string_view dir);

// What is wrong with a firmware version, one message each; empty when a
// device that has this very version installed ("VERSION\n") accepts it in
// normal mode and the text is plain: at most 31 characters, PREFIX-CODE with
// a '-' in PREFIX, exactly two characters of code, no control, space or
// non-ASCII bytes.
std::vector<std::string> firmware_version_problems(std::string_view version);

// The line a device prints for a sectioned package without a firmware
// version, without its newline.
std::string missing_version_line();

// What is wrong with a support script version: more than 31 characters, or
// control bytes.
std::vector<std::string> script_version_problems(std::string_view version);

}  // namespace sorvane::pack
