// bundled_workflow_authoring.hpp — activating a saved workflow as a new
// revision of the program's own catalogue, in a development checkout.
//
// `author_saved_workflow` packages a Library workflow with `build` (keeping
// its image history) and activates it in the catalogue folder as the
// revision folder `<id>-v<version>-<first 12 hex digits of graph_sha256>`,
// then replaces `manifest.json` by a rename. The manifest's bytes are read
// first and compared again just before the replacement, so concurrent
// authoring is refused instead of merged; until that last rename the
// catalogue in use is unchanged (a failure leaves at most an inactive
// revision folder, never a half-written manifest). Earlier revision folders
// stay, so a running program that opened one keeps its files.
//
// The caller serialises authoring (the local API holds its storage lock).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json_text.hpp"

namespace tessary::workflows {

struct BundledAuthoringRequest {
  // The bundled workflow replaced; absent: a new workflow.
  std::optional<std::string> target_id;
  // The `graph_sha256` the author last saw of the replaced workflow.
  std::string expected_digest;
};

struct BundledAuthoringServices {
  // The file an image descriptor whose `path` names no file stands for now;
  // raises what failed.
  std::function<std::filesystem::path(const core::Json& descriptor)> resolve_missing;
  // Whether the service may read the file.
  std::function<bool(const std::filesystem::path& path)> is_authorized;
};

// Activates `workflow` (a Library document) in the catalogue folder
// `catalogue` and answers {id, name, version, graph_sha256}. ValueError
// (`BundledWorkflowError`) with the refusal's message; file-system failures
// raise their OSError kind.
core::Json author_saved_workflow(const std::filesystem::path& catalogue, const core::Json& workflow,
                                 const BundledAuthoringRequest& request, const BundledAuthoringServices& services);

// {id, name, graph_sha256} of every manifest entry, dismissed or not, in
// manifest order; an absent manifest lists nothing.
core::Json authored_workflows(const std::filesystem::path& catalogue);

}  // namespace tessary::workflows
