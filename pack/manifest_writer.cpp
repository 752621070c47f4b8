// SPDX-License-Identifier: MIT
// Writing the manifest of a package the device accepts, from the records
// and files its walk reported.
#include "pack/manifest_writer.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "pack/rules.h"
#include "pack/text.h"
#include "package/format.h"

namespace sorvane::pack {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 where there is none.
size_t utf8_sequence(const std::string& text, size_t i) {
    // Bytes are compared as unsigned: where char is signed, a byte such as 0xE2 would be negative
    // and pass the test for ASCII below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t n = 0;
    uint32_t code = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, 0xF5 and up only code points past U+10FFFF,
    // and 0x80 to 0xBF are continuation bytes, so none of them counts as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
    // from reading past it.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        code = code << 6 | (byte(i + k) & 0x3F);
    }
    // The smallest code point that needs n bytes. It rejects overlong forms the lead byte lets
    // through, such as E0 80 80, which decodes to 0. The test after it also turns away ED A0 80
    // (the surrogate U+D800) and F4 90 80 80 (0x110000).
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

// `text` with each byte that is not part of valid UTF-8 as "?".
std::string utf8_or_marks(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i);
        // One invalid byte gives one mark and the scan resumes at the very next byte, so the
        // result is as long as the input: "a", 0xFF, "b" becomes "a?b", and a cut-off E2 82
        // becomes two marks.
        out += n == 0 ? std::string("?") : text.substr(i, n);
        i += n == 0 ? 1 : n;
    }
    return out;
}

// A name that neither a file nor a directory the device left has: BASE EXT,
// or BASE.N EXT.
std::string free_name(const ListOutcome& outcome, const std::string& base, const std::string& ext) {
    // Directories count as well as files, since either would occupy the name.
    std::set<std::string> used(outcome.directories.begin(), outcome.directories.end());
    for (const LeftFile& file : outcome.files) used.insert(file.name);
    std::string name = base + ext;
    // With "manifest.toml" and "manifest.1.toml" both taken, the result is "manifest.2.toml". The
    // loop ends because the set is finite and each n gives a new name.
    for (int n = 1; used.count(name) != 0; ++n) name = base + "." + std::to_string(n) + ext;
    return name;
}

// One image of an embedded image list, with the string records that followed it.
struct DraftComponent {
    uint16_t tag = TAG_KERNEL;
    std::vector<std::string> strings;
};

// A version record in the order it came; the order decides later whether the header has the form a
// manifest can express.
struct DraftVersion {
    RecordKind kind;
    std::string kept;
};

// Builds one draft in two stages: read_records() reduces the listing to the fields at the end of
// the class, then image_list() or sectioned() renders the body from them. Both stages add notes,
// so the notes come out in the order things are found. An object is good for one run(), as the
// fields gather and are not reset at its start.
class Drafter {
  public:
    Drafter(const ListOutcome& outcome, const std::vector<std::string>& trailers)
        : outcome_(outcome), trailers_(trailers) {}

    // The records are read first because the body is rendered from the fields they fill.
    ManifestDraft run() {
        read_records();
        if (outcome_.stray_byte) note("the stray byte at the end is left out");
        draft_.name = free_name(outcome_, "manifest", ".toml");
        draft_.body = outcome_.kind == PackageKind::image_list ? image_list() : sectioned();
        return draft_;
    }

  private:
    void note(const std::string& text) { draft_.notes.push_back(text); }

    // Walks the records once. What can recur in many records is only flagged or counted here and
    // noted after the loop, so that it gives one note; notes that quote a record's own value are
    // added on the spot.
    void read_records() {
        size_t trailer = 0;
        int flash_sections = 0;
        int web_sections = 0;
        int last_rank = 0;
        bool out_of_order = false;
        bool web_strings = false;
        bool skipped_word = false;
        bool trailer_bytes = false;
        // The name record still waiting for its content. It serves the notes only: the names in
        // files_ come from the content records.
        std::optional<std::string> pending_name;
        for (const ListedRecord& r : outcome_.records) {
            switch (r.kind) {
                case RecordKind::flash_section:
                case RecordKind::web_section:
                case RecordKind::file_section: {
                    // Ranks follow the order a manifest writes: flash, web, files. Web and then
                    // flash gives 2 and then 1, which is out of order; a repeated section has an
                    // equal rank and is not, as it gets a note by its count or simply adds files.
                    const int rank = r.kind == RecordKind::flash_section ? 1
                                     : r.kind == RecordKind::web_section ? 2
                                                                         : 3;
                    out_of_order = out_of_order || rank < last_rank;
                    last_rank = rank;
                    if (r.kind == RecordKind::flash_section) {
                        ++flash_sections;
                        // A new flash section discards what the one before it gathered, so only
                        // the last reaches the body. The web flag and the files are not part of it
                        // and stay.
                        versions_.clear();
                        components_.clear();
                        embedded_ = false;
                        plain_size_.reset();
                    } else if (r.kind == RecordKind::web_section) {
                        ++web_sections;
                    }
                    break;
                }
                case RecordKind::firmware_version:
                case RecordKind::script_version:
                    // The kept form wins over the stored text, because the manifest is to
                    // reproduce what the device ends up with.
                    versions_.push_back({r.kind, r.kept.value_or(r.text.value_or(""))});
                    if (r.kept) {
                        note(std::string(r.kind == RecordKind::firmware_version
                                             ? "firmware"
                                             : "support script") +
                             " version " + in_quotes(r.text.value_or("")) +
                             " is stored longer than the " + in_quotes(*r.kept) +
                             " a device keeps; the manifest holds what it keeps");
                    }
                    break;
                case RecordKind::image_record:
                    skipped_word = skipped_word || r.word.value_or(0) != 0;
                    break;
                case RecordKind::image_list:
                    embedded_ = true;
                    break;
                case RecordKind::image_data:
                    plain_size_ = r.size;
                    break;
                case RecordKind::trailing_word:
                    if (r.word.value_or(0) != 0) {
                        note("flash.bin ends in the trailing word " + hex32(*r.word) +
                             "; a package made from a manifest has 0x00000000 there");
                    }
                    break;
                case RecordKind::image:
                    // Strings that follow attach to this entry until the next image record; a
                    // record without a tag counts as a kernel.
                    components_.push_back({r.tag.value_or(TAG_KERNEL), {}});
                    break;
                case RecordKind::image_string:
                    if (!components_.empty())
                        components_.back().strings.push_back(r.text.value_or(""));
                    break;
                case RecordKind::trailer:
                    // The comparison covers length as well as content, so a shortened trailer also
                    // differs from the zero bytes and gets both notes. The index runs on across
                    // flash sections, as trailers_ holds the trailers of the whole package.
                    if (trailer < trailers_.size() &&
                        trailers_[trailer] != std::string(JFFS2_TRAILER_SIZE, '\0')) {
                        trailer_bytes = true;
                    }
                    if (r.size.value_or(0) < JFFS2_TRAILER_SIZE) {
                        note("the jffs2 trailer is cut short; a manifest writes all of it");
                    }
                    ++trailer;
                    break;
                case RecordKind::web_string:
                    web_strings = true;
                    break;
                case RecordKind::archive:
                    web_ = true;
                    break;
                case RecordKind::file_name:
                    // A name still pending here had no content record since, so it is noted before
                    // the new name takes its place.
                    if (pending_name) {
                        note("file name " + in_quotes(*pending_name) +
                             " is replaced by the next name record before any content; the "
                             "manifest leaves it out");
                    }
                    pending_name = r.kept.value_or(r.text.value_or(""));
                    if (r.kept) {
                        note("file name " + in_quotes(r.text.value_or("")) +
                             " holds a NUL; the manifest holds the " + in_quotes(*r.kept) +
                             " a device keeps");
                    }
                    break;
                case RecordKind::file_content:
                    files_.push_back(r.output.value_or(""));
                    // The name is used up; without this the next name record would be reported as
                    // replacing it.
                    pending_name.reset();
                    break;
                case RecordKind::package:
                case RecordKind::checksum:
                case RecordKind::payload:
                case RecordKind::crc:
                case RecordKind::end:
                    break;
            }
        }
        if (flash_sections > 1) {
            note(std::to_string(flash_sections) +
                 " flash sections; a manifest holds one, and this one the last");
        }
        if (web_sections > 1) {
            note(std::to_string(web_sections) +
                 " web sections; the manifest holds the archive of the last, the one a "
                 "device keeps");
        }
        if (out_of_order) {
            note("the sections come in another order than flash, web, files");
        }
        if (web_strings) {
            note("the web section's string records, which a device passes over, are left out");
        }
        if (skipped_word) {
            note("the flash image record's skipped word is not 0; a manifest writes 0");
        }
        if (trailer_bytes) {
            note("the jffs2 trailer is not 8 zero bytes; a manifest writes 8 zero bytes");
        }
    }

    // KEY = "TEXT", or where TEXT is not UTF-8, KEY_hex = "its bytes in hex".
    static std::string bytes_line(const std::string& key, const std::string& text) {
        // The key itself tells a reader which form the value has: name = "..." or name_hex =
        // "...".
        if (valid_utf8(text)) return key + " = " + toml_string(text) + "\n";
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (char c : text) {
            // The cast keeps the table index from going negative for bytes from 0x80 up: 0xE9
            // gives "e" and then "9".
            hex += digits[static_cast<unsigned char>(c) >> 4];
            hex += digits[static_cast<unsigned char>(c) & 0xF];
        }
        return key + "_hex = \"" + hex + "\"\n";
    }

    // A text value, or a comment where a manifest cannot hold it.
    std::string text_line(const std::string& key, const std::string& value) {
        if (valid_utf8(value)) return key + " = " + toml_string(value) + "\n";
        return "# " + key + " = " + in_quotes(value) + " (not UTF-8: a manifest cannot hold it)\n";
    }

    // The components, the last of each kind in the order of those, as the
    // later image of a kind replaces the earlier one's files.
    std::string components(const char* table) {
        std::vector<DraftComponent> kept;
        std::set<uint16_t> seen;
        // Walking backwards, the first image met with a tag is the last one in the package. For
        // kernel, another kind, kernel, the walk keeps the second kernel and the other kind and
        // drops the first kernel; reversing the list afterwards puts the other kind before the
        // kernel again.
        for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
            if (seen.insert(it->tag).second) {
                kept.push_back(*it);
                continue;
            }
            note(std::string("a second ") + find_component(it->tag)->name +
                 " image replaces the files of the first; the manifest holds the last");
        }
        std::reverse(kept.begin(), kept.end());
        if (kept.empty()) note("an image list without components, which create refuses");
        std::string text;
        for (const DraftComponent& c : kept) {
            const ComponentSpec* row = find_component(c.tag);
            // The table name depends on the caller: "components" at the top level of an image
            // list, "flash.components" in a sectioned package. Each entry opens a new element of
            // that TOML array of tables.
            text += std::string("\n[[") + table + "]]\nkind = " + toml_string(row->name) +
                    "\npath = " + toml_string(row->output_name) + "\n";
            std::string strings;
            for (const std::string& s : c.strings) {
                if (!valid_utf8(s)) {
                    // Of the same length, so that the image list's size stays.
                    note(std::string("a ") + row->name + " string record " + in_quotes(s) +
                         " is not UTF-8, which a manifest cannot hold; each byte that is "
                         "not becomes \"?\" (a device passes over the text)");
                }
                // The marks go in before quoting, because toml_string() would turn an invalid byte
                // into U+FFFD, which takes three bytes in UTF-8 and would lengthen the record.
                strings += (strings.empty() ? "" : ", ") + toml_string(utf8_or_marks(s));
            }
            // An empty string record still adds a pair of quotes, so the key is left out only when
            // the image has no string records.
            if (!strings.empty()) text += "strings = [" + strings + "]\n";
        }
        return text;
    }

    // The type key must stand ahead of the first table header, or TOML would read it as a key of
    // that table.
    std::string image_list() { return "type = \"image-list\"\n" + components("components"); }

    // Renders versions, flash, web and files in that order. The version keys are top-level ones
    // and so have to precede the first table header.
    std::string sectioned() {
        std::string text;
        std::optional<std::string> firmware;
        std::optional<std::string> script;
        // Later records overwrite earlier ones of the same kind, which leaves the last of each.
        for (const DraftVersion& v : versions_) {
            (v.kind == RecordKind::firmware_version ? firmware : script) = v.kept;
        }
        // The size test comes first, so an empty list never reaches versions_[0]. A script version
        // ahead of the firmware version fails here, yet both values are still written, firmware
        // first.
        const bool plain_header =
            (versions_.size() == 1 || versions_.size() == 2) &&
            versions_[0].kind == RecordKind::firmware_version &&
            (versions_.size() == 1 || versions_[1].kind == RecordKind::script_version);
        if (!plain_header) {
            note(
                "the flash section's version records are not one firmware version and at most "
                "one script version after it; the manifest holds the last of each");
        }
        if (firmware) {
            if (!valid_utf8(*firmware)) {
                note("firmware version " + in_quotes(*firmware) +
                     " is not UTF-8, which a manifest cannot hold");
            }
            // A value with problems is noted but still written, so the manifest shows what the
            // package held. One that is not UTF-8 goes in as a comment instead, which leaves the
            // key unset.
            for (const std::string& problem : firmware_version_problems(*firmware)) {
                note("create refuses firmware version " + in_quotes(*firmware) + ": it " + problem);
            }
            text += text_line("firmware_version", *firmware);
        }
        if (script) {
            if (!valid_utf8(*script)) {
                note("support script version " + in_quotes(*script) +
                     " is not UTF-8, which a manifest cannot hold");
            }
            for (const std::string& problem : script_version_problems(*script)) {
                note("create refuses support script version " + in_quotes(*script) + ": it " +
                     problem);
            }
            text += text_line("script_version", *script);
        }
        // An image list takes precedence over a plain image's size. With neither, the manifest
        // gets no flash table.
        if (embedded_) {
            text += components("flash.components");
        } else if (plain_size_) {
            // The caller learns from these two fields which file the manifest refers to and how
            // large it is. The name cannot clash with the manifest's own, as their bases differ.
            draft_.image = free_name(outcome_, "system", ".img");
            draft_.image_size = *plain_size_;
            text +=
                "\n# flash.bin without the checksum and trailing word a package adds\n[flash]\n"
                "image = " +
                toml_string(*draft_.image) + "\n";
        }
        // This has to run before web_ is tested: a file that replaces the web archive sets the
        // flag, and the [web] table would otherwise be missing. Its text is still appended after
        // that table.
        std::string files = file_entries();
        if (web_) text += "\n[web]\npath = " + toml_string(WEB_ARCHIVE_NAME) + "\n";
        return text + files;
    }

    // The [[files]] entries: the last of each file, in the order of those.
    std::string file_entries() {
        std::vector<std::string> kept;
        std::set<std::string> seen;
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
            // Two spellings that normalize to the same name count as one file, while the spelling
            // of the last record is what is kept. The backward walk works as in components().
            if (seen.insert(normalize_name(*it)).second) {
                kept.push_back(*it);
            } else {
                note("file " + in_quotes(*it) +
                     " is written again later; the manifest holds the last content");
            }
        }
        std::reverse(kept.begin(), kept.end());
        std::string text;
        for (const std::string& name : kept) {
            // The normalized form finds the file on disk and is compared with the device's
            // outputs; the name as recorded goes into the entry, so that the new package carries
            // the same record.
            const std::string file = normalize_name(name);
            // Without a signature in the outcome, a file of this name is treated like the others
            // below.
            if (name == SIGNATURE_NAME && outcome_.signature) {
                note("the signature record (key id " + outcome_.signature->key_id +
                     ") is left out: create --sign signs the package made again");
                continue;
            }
            if (std::optional<std::string> output = device_output(file)) {
                // The archive gets no [[files]] entry; setting the flag makes sectioned() refer to
                // it from [web].
                if (*output == WEB_ARCHIVE_NAME) {
                    web_ = true;
                    note("file " + in_quotes(name) +
                         " replaces www.tar.gz; the manifest's web archive is its content");
                } else {
                    note("file " + in_quotes(name) + " replaces the device's own " + *output +
                         ", which a manifest cannot hold; left out");
                }
                continue;
            }
            for (const std::string& problem : name_problems(name)) {
                note("create refuses file name " + in_quotes(name) + ": it " + problem);
            }
            text += "\n[[files]]\n";
            // A name that is not UTF-8, which a TOML string cannot hold, goes
            // in as its bytes in hex, and its file's path with it.
            if (!valid_utf8(name)) text += "# name " + in_quotes(name) + ", not UTF-8\n";
            // Each value picks its form by itself, so an entry may pair name_hex with a plain path
            // if normalizing removes the invalid bytes.
            text += bytes_line("name", name) + bytes_line("path", file);
        }
        return text;
    }

    // This and the trailers are references to the caller's objects, which must outlive the
    // drafter.
    const ListOutcome& outcome_;
    const std::vector<std::string>& trailers_;
    ManifestDraft draft_;
    std::vector<DraftVersion> versions_;  // of the last flash section
    // Like the versions, cleared at each flash section; duplicates of a kind stay in until
    // components() drops them.
    std::vector<DraftComponent> components_;
    // Set by an image list record, and makes sectioned() write components rather than a plain
    // image.
    bool embedded_ = false;
    // Size of the flash section's image data; empty when no such record, or none with a size, was
    // seen.
    std::optional<uint64_t> plain_size_;
    // Set by an archive record, or later by file_entries() when a file takes the archive's place.
    bool web_ = false;
    std::vector<std::string> files_;  // names of the content records, as a device keeps them
};

}  // namespace

// The result has its body, name and notes, but its text stays empty and its fidelity at the
// default until settle_manifest() is called.
ManifestDraft draft_manifest(const ListOutcome& accepted,
                             const std::vector<std::string>& trailers) {
    return Drafter(accepted, trailers).run();
}

// The text is built anew from the name, notes and body, so a second call replaces the earlier
// verdict instead of adding to it.
void settle_manifest(ManifestDraft& draft, Fidelity fidelity,
                     std::vector<std::string> differences) {
    draft.fidelity = fidelity;
    draft.differences = std::move(differences);
    std::string text =
        "# Made by sorvane-pack extract from the files a device leaves; paths are relative\n"
        "# to this file.\n";
    if (draft.name != "manifest.toml") {
        text +=
            "# The package leaves a manifest.toml of its own; this one is " + draft.name + ".\n";
    }
    // The verdict ends in a colon where the notes follow as a list. The differing case does not
    // use this, as it has headings of its own.
    const char* end = draft.notes.empty() ? ".\n" : ":\n";
    switch (draft.fidelity) {
        case Fidelity::identical:
            text +=
                std::string("# create makes the same package again from it, byte for byte") + end;
            break;
        case Fidelity::equivalent:
            text += std::string(
                        "# create makes a package from it that a device treats the same (the same "
                        "lines,\n# files and verdict), with other bytes") +
                    end;
            break;
        case Fidelity::differs:
            text += "# The package create makes from it is not the same to a device:\n";
            // Differences are written in this case only, marked "!" to set them apart from the
            // notes, marked "-". Both must be single lines, since only their start gets a comment
            // sign.
            for (const std::string& difference : draft.differences) {
                text += "#   ! " + difference + "\n";
            }
            if (!draft.notes.empty()) text += "# What the manifest holds otherwise:\n";
            break;
    }
    for (const std::string& note : draft.notes) text += "#   - " + note + "\n";
    draft.text = text + draft.body;
}

// Empty text is valid, and the scan stops at the first byte that begins no valid sequence.
bool valid_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string toml_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i);
        if (n == 0) {
            // Written as an escape, in ASCII. Only one byte is skipped, so valid text right after
            // a bad byte survives.
            out += "\\uFFFD";
            ++i;
            continue;
        }
        // For a sequence of several bytes this is its lead, at least 0xC2, so none of the escape
        // branches applies and the sequence is copied whole.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += text[i];
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out + "\"";
}

}  // namespace sorvane::pack
