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
};

// Component kinds by the names manifests and options use for them.
struct ComponentKind {
    const char* name;
    uint16_t tag;
};
constexpr ComponentKind COMPONENT_KINDS[] = {
    {"kernel", TAG_KERNEL}, {"rootfs", TAG_ROOTFS},   {"l2boot", TAG_L2BOOT},
    {"l0boot", TAG_L0BOOT}, {"bootenv", TAG_BOOTENV}, {"jffs2", TAG_JFFS2},
};
const char* kind_name(uint16_t tag);
std::optional<uint16_t> find_kind(const std::string& name);
std::string kind_names();  // "kernel, rootfs, ..." for messages

// Every reason the plan cannot become a package a device accepts, one
// message each; empty when it can. Reads the inputs' sizes (and a plain
// image's first bytes) from disk.
std::vector<std::string> check_plan(const Plan& plan);

// Streams the package of a checked plan to `sink` and returns its size in
// bytes. Throws std::runtime_error when an input cannot be read or changed
// size while it was packed.
uint64_t write_plan(const Plan& plan, writer::Sink& sink);

}  // namespace sorvane::pack
