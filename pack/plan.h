// SPDX-License-Identifier: MIT
// What `sorvane-pack create` is asked to build, whether from a manifest or
// from command-line options: the package layout, its versions and the input
// files, each entry with the place it came from so that a refusal can name
// it. check_plan() refuses what a device would refuse; write_plan() streams
// the package through the writer library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pack/result.h"
#include "pack/signature_record.h"
#include "pack/writer.h"

namespace sorvane::pack {

// Where an entry came from: "manifest.toml:12" or an option name. Messages
// are "<origin>: <what is wrong>".
using Origin = std::string;

struct Text {
    std::string value;
    Origin origin;
};

// An input file, its path resolved (manifest paths are relative to the
// manifest's directory).
struct Input {
    std::string path;
    Origin origin;
};

struct PlanComponent {
    uint16_t tag = TAG_KERNEL;
    Input input;
    std::vector<Text> strings;  // string records, skipped by the device
    Origin origin;
};

struct PlanFile {
    Text name;  // the name in the package, relative to the RAM-disk
    Input input;
};

enum class Layout { sectioned, image_list };

struct Plan {
    Origin source;  // the manifest path, or "command line"
    Layout layout = Layout::sectioned;
    std::optional<Text> firmware_version;
    std::optional<Text> script_version;
    // Sectioned packages: the flash section carries either a plain image or
    // an embedded image list (`components`). A bare image list package is
    // `components` alone.
    std::optional<Origin> flash;  // set when a flash section was asked for
    std::optional<Input> image;
    std::vector<PlanComponent> components;
    std::optional<Origin> components_origin;
    std::optional<Input> web;
    std::vector<PlanFile> files;
    // Signed by the key with this id (create --sign): the package ends with
    // a signature record, the last file of the last file-set section (one
    // of its own when `files` is empty), whose last SIGNATURE_SIZE bytes
    // write_plan() writes as zeros for a SigningSink to fill.
    std::optional<KeyId> signed_by;
    Origin signed_origin;  // the option that asked for it
};

// The component kinds, by the names manifests and options use for them:
// the rows of the format's one component table.
inline constexpr const ComponentSpec (&COMPONENT_KINDS)[COMPONENT_COUNT] = COMPONENTS;
const char* component_name(uint16_t tag);  // "unknown" for a tag that is no kind
std::optional<uint16_t> find_kind(const std::string& name);
std::string kind_names();  // "kernel, rootfs, ..." for messages

// Success when the plan can become a package a device accepts; otherwise
// every reason it cannot, one message each. Reads the inputs' sizes (and a
// plain image's first bytes) from disk.
Status check_plan(const Plan& plan);

// Streams the package of a checked plan to `sink` and returns its size in
// bytes; fails when an input cannot be read or changed size while it was
// packed, or the sink refused bytes.
Result<uint64_t> write_plan(const Plan& plan, Sink& sink);

}  // namespace sorvane::pack
