// SPDX-License-Identifier: MIT
// sorvane-pack extract: the lister's walk into a real directory, then the
// manifest that makes the package again, and how close that package comes.
#include "pack/extract.h"

#include "pack/directory_output.h"
#include "pack/fidelity.h"
#include "pack/list/lister.h"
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
    // The package's bytes are digested as the walk reads them (all of them,
    // where the device accepts it), so that the one made again can be held
    // to them byte for byte.
    Sha256 read;
    Extraction extraction;
    extraction.outcome = list_package(in, {}, {}, &files, &read);
    // Every file is in place under its final name before the package made
    // again reads them.
    if (Status written = files.finish(); !written) {
        return failed_write(written.error(), files, dir);
    }
    if (!extraction.outcome.accepted) return extraction;
    const Sha256Digest digest = read.finish();

    ManifestDraft draft = draft_manifest(extraction.outcome, files.trailers());
    if (draft.image) {
        Status copied = files.copy_prefix(FLASH_IMAGE_NAME, *draft.image, draft.image_size);
        if (!copied) return failed_write(copied.error(), files, dir);
    }
    // The package create makes from the manifest, made and compared; the
    // comments at the manifest's head, which say the verdict, are no part
    // of what create reads.
    Result<Judgement> judged =
        judge_remade(draft.body, dir + "/" + draft.name, dir, extraction.outcome, digest);
    if (!judged) return judged.error();
    settle_manifest(draft, judged->fidelity, std::move(judged->differences));
    Status written = files.create_file(draft.name, draft.text);
    if (!written) return failed_write(written.error(), files, dir);
    extraction.manifest = std::move(draft);
    return extraction;
}

}  // namespace sorvane::pack
