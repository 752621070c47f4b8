// SPDX-License-Identifier: MIT
// File-set section (package tag TAG_FILE_SECTION).
//
//   u32 section length     value unused
//   u32 FILE_SECTION_MAGIC
//   records up to the end of the input:
//     REC_FILE_NAME        plain string record: the next file's name, up to
//                          its first NUL
//     TAG_CONTENT_DATA     u32 size N, N bytes: written to EXTRACT_DIR/name
//
// A file is a name record followed by a payload record. The section has no
// end marker, so it is always the last one of a package. On a signing device
// a name of exactly SIGNATURE_NAME makes the payload the signature record
// (package/signature.cpp), which ends the package.
//
// Names come from outside and must never lead out of EXTRACT_DIR: a name
// with a ".." component is refused. An absolute name stays inside, since
// every path is EXTRACT_DIR "/" name. A name that would not fit an output
// path is refused rather than cut, so no file is ever written under a
// different name than the package gave.
#include <cstdio>
#include <cstring>

#include "package/sections.h"
#ifdef SORVANE_SIGNING
#include "package/signature.h"
#endif

namespace sorvane {

bool has_parent_component(const char* name) {
    const char* component = name;
    for (;;) {
        const char* end = std::strchr(component, '/');
        size_t length =
            end != nullptr ? static_cast<size_t>(end - component) : std::strlen(component);
        if (length == 2 && component[0] == '.' && component[1] == '.') return true;
        if (end == nullptr) return false;
        component = end + 1;
    }
}

namespace {

// Reads a name record into `path`. One byte more than the longest allowed
// name is kept, so a longer name shows as too long.
// On a signing device, *signature tells whether the name is the signature
// record's.
ExtractResult read_file_name(char (&path)[OUTPUT_PATH_SIZE], bool* signature) {
    char name[MAX_FILE_NAME + 2];
    StringRecord record = read_string_record(false, name, sizeof name);
    if (!record.whole()) return fail(MSG_READ_FAIL);
    if (std::strlen(name) > MAX_FILE_NAME || has_parent_component(name))
        return fail(MSG_WRONG_FORMAT);
    // Untaken branch (unreachable): a name of at most MAX_FILE_NAME characters fits.
    if (!make_output_path(name, path)) return fail(MSG_WRONG_FORMAT);
#ifdef SORVANE_SIGNING
    *signature = is_signature_name(record.length, name);
#else
    (void)signature;
#endif
    return EXTRACT_OK;
}

}  // namespace

ExtractResult extract_file_section() {
    (void)read_u32();  // section length
    Field<uint32_t> magic = read_u32();
    if (!magic.whole() || magic.value != FILE_SECTION_MAGIC) return fail(MSG_WRONG_FORMAT);

    char path[OUTPUT_PATH_SIZE];
    bool name_present = false;
    bool signature = false;  // the pending name is the signature record's
    for (;;) {
        Field<uint16_t> tag = read_u16();
        if (!tag.whole()) {
            // The end of the input ends the section, but not between a name
            // and its payload.
            return name_present ? fail(MSG_WRONG_FORMAT) : EXTRACT_OK;
        }
        if (tag.value == REC_FILE_NAME) {
            if (read_file_name(path, &signature) != EXTRACT_OK) return EXTRACT_FAIL;
            name_present = true;
            continue;
        }
        if (tag.value != TAG_CONTENT_DATA) return fail(MSG_WRONG_FORMAT);

        Field<uint32_t> size = read_u32();
        if (!size.whole()) return fail(MSG_WRONG_FORMAT);
        if (!name_present) return fail(MSG_NO_FILE_NAME);
#ifdef SORVANE_SIGNING
        // The signature record ends the package.
        if (signature) return extract_signature_record(path, size.value);
#endif
        std::FILE* out = open_output(path);
        if (out == nullptr) return fail(MSG_OPEN_OUTPUT_FAIL);
        ExtractResult copied = copy_block_stream(size.value, out, payload_block, NO_OBSERVER);
        if (finish_output(out, copied) != EXTRACT_OK) return EXTRACT_FAIL;
        name_present = false;
    }
}

}  // namespace sorvane
