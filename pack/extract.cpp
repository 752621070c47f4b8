// SPDX-License-Identifier: MIT
#include "pack/extract.h"

#include "pack/directory_output.h"
#include "pack/fidelity.h"
#include "pack/lister.h"
#include "package/format.h"

namespace sorvane::pack {

Result<Extraction> extract_package(std::FILE* in, const std::string& dir) {
    Result<std::unique_ptr<DirectoryOutput>> output = DirectoryOutput::open_empty(dir);
    if (!output) return output.error();
    DirectoryOutput& files = **output;
    // The package's bytes are digested as the walk reads them (all of them,
    // where the device accepts it), so that the one made again can be held
    // to them byte for byte.
    Sha256 read;
    Extraction extraction;
    extraction.outcome = list_package(in, {}, {}, &files, &read);
    if (Status written = files.status(); !written) return written.error();
    if (!extraction.outcome.accepted) return extraction;
    const Sha256Digest digest = read.finish();

    ManifestDraft draft = draft_manifest(extraction.outcome, files.trailers());
    if (draft.image) {
        Status copied = files.copy_prefix(FLASH_IMAGE_NAME, *draft.image, draft.image_size);
        if (!copied) return copied.error();
    }
    // The package create makes from the manifest, made and compared; the
    // comments at the manifest's head, which say the verdict, are no part
    // of what create reads.
    Result<Judgement> judged =
        judge_remade(draft.body, dir + "/" + draft.name, dir, extraction.outcome, digest);
    if (!judged) return judged.error();
    settle_manifest(draft, judged->fidelity, std::move(judged->differences));
    Status written = files.create_file(draft.name, draft.text);
    if (!written) return written.error();
    extraction.manifest = std::move(draft);
    return extraction;
}

}  // namespace sorvane::pack
