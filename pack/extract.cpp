// SPDX-License-Identifier: MIT
// sorvane-pack extract: the lister's walk into a real directory, then the
// manifest that makes the package again, and how close that package comes.
#include "pack/extract.h"

#include "pack/directory_output.h"
#include "pack/lister.h"
#include "package/format.h"

namespace sorvane::pack {

Result<Extraction> extract_package(std::FILE* in, const std::string& dir) {
    Result<std::unique_ptr<DirectoryOutput>> output = DirectoryOutput::open_empty(dir);
    if (!output) return output.error();
    DirectoryOutput& files = **output;
    Extraction extraction;
    extraction.outcome = list_package(in, {}, {}, &files);
    if (Status written = files.status(); !written) return written.error();
    if (!extraction.outcome.accepted) return extraction;

    ManifestDraft draft = draft_manifest(extraction.outcome, files.trailers());
    if (draft.image) {
        Status copied = files.copy_prefix(FLASH_IMAGE_NAME, *draft.image, draft.image_size);
        if (!copied) return copied.error();
    }
    Status written = files.create_file(draft.name, draft.text);
    if (!written) return written.error();
    extraction.manifest = std::move(draft);
    return extraction;
}

}  // namespace sorvane::pack
