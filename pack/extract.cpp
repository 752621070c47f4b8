// SPDX-License-Identifier: MIT
// sorvane-pack extract: the lister's walk into a real directory, then the
// manifest that makes the package again, and how close that package comes.
#include "pack/extract.h"

#include "pack/directory_output.h"
#include "pack/lister.h"
#include "pack/text.h"
#include "package/format.h"

namespace sorvane::pack {

namespace {

// A failed write, and what is in `dir` after it: only whole files.
Error failed_write(const Error& error, const DirectoryOutput& files, const std::string& dir) {
    const size_t n = files.files_written();
    return Error(error.first() + "; " + std::to_string(n) + (n == 1 ? " file" : " files") +
                 " written whole to " + in_quotes(dir) + ", no file in part");
}

}  // namespace

Result<Extraction> extract_package(std::FILE* in, const std::string& dir,
                                   const TemporaryHook& on_temporary) {
    Result<std::unique_ptr<DirectoryOutput>> output = DirectoryOutput::open_empty(dir);
    if (!output) return output.error();
    DirectoryOutput& files = **output;
    files.on_temporary = on_temporary;
    Extraction extraction;
    extraction.outcome = list_package(in, {}, {}, &files);
    if (Status written = files.finish(); !written) {
        return failed_write(written.error(), files, dir);
    }
    if (!extraction.outcome.accepted) return extraction;

    ManifestDraft draft = draft_manifest(extraction.outcome, files.trailers());
    if (draft.image) {
        Status copied = files.copy_prefix(FLASH_IMAGE_NAME, *draft.image, draft.image_size);
        if (!copied) return failed_write(copied.error(), files, dir);
    }
    Status written = files.create_file(draft.name, draft.text);
    if (!written) return failed_write(written.error(), files, dir);
    extraction.manifest = std::move(draft);
    return extraction;
}

}  // namespace sorvane::pack
