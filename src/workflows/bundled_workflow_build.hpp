// bundled_workflow_build.hpp — turning one saved workflow into a shipped,
// self-contained catalogue folder.
//
// `build` reads a workflow file and writes a new folder holding a one-entry
// `manifest.json` and `<id>/graph.json` with `<id>/assets/`, in the format
// `BundledWorkflowCatalog` reads. Every media slot of the workflow (every
// member of `exports::MEDIA_FIELDS` at any depth, the texts of "images"
// lists …) is packaged: the file is copied under the SHA-256 of the bytes
// written followed by its lower-case extension, an image-store pixel record
// (`.npy`) is encoded as a PNG (16-bit records stay 16-bit, the record's ICC
// profile goes into the PNG) named by the SHA-256 of the PNG bytes. Every
// text equal to a packaged path, at any depth, becomes its asset token
// "kiv-bundled://<id>/<file name>", and members that only mean something on
// the author's machine (run and account ids, preview addresses, managed
// records, prompt signatures) are removed. Unless asked to keep it, the image
// history of each node is cut to its selected generation.
//
// Documents are written with sorted keys, 2-space indentation and a trailing
// newline, so the same source gives the same bytes. Everything is written in
// a temporary folder beside the destination and renamed into place at the
// end; a failure leaves nothing behind and an existing destination is never
// touched. Stateless; any thread may call it.
#pragma once

#include <filesystem>
#include <string>

#include "core/json_text.hpp"

namespace tessary::workflows {

struct BundledBuildOptions {
  // Keep every generation of every node instead of only the selected one.
  bool keep_image_history = false;
  // Offer the workflow as the initial workspace of a first run.
  bool first_run = true;
};

// Builds `destination` (which must not exist) from the workflow file
// `source` under `workflow_id` (a Library id) and answers the manifest entry
// it wrote. `BundledWorkflowError` (a ValueError) with the failing step's
// message; file-system failures raise their OSError kind.
core::Json build(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const std::string& workflow_id, const BundledBuildOptions& options = {});

// The one-line report of the build tool: {assets, asset_bytes, edges, id,
// name, nodes} of an entry `build` answered, keys sorted.
core::Json build_report(const core::Json& entry);

// `value` as the catalogue writes its documents: keys sorted, 2-space
// indentation, a trailing newline; non-ASCII kept or escaped.
std::string bundled_document_text(const core::Json& value, bool ascii);

}  // namespace tessary::workflows
