// node_previews.hpp — what the interface is shown of each node after a run.
//
// When the executor has finished a job's graph, the job worker hands the
// result to `NodePreviewPublication`, which calls `emit_node_previews`. The
// walk takes the executed nodes in run order and, for each, writes browser
// previews through the proxy (`write_image_proxy`) and emits one
// "node_preview" event: the image form (before / after / shown image, text
// outputs, the extra output previews of masks, alphas, swatches and tiles),
// the text-only form, or the Reference form. A failure inside one node's
// publication becomes a "node_preview_error" event {node_id, message} (the
// error's kind, ": " and its message), except for the quiet node types; the
// walk goes on with the next node. A cancellation seen between nodes ends
// the walk with the job's cancellation error.
//
// Video and 3D model previews need the renderer and the model checks, asked
// of `MediaServices` (media_services.hpp): a video node's clip is rendered
// (or the render a Video Preview node made is reused), given a poster and,
// for a generative node in a run or tool job, published into the output
// folder with its history entry (`publish_generated_video`,
// media_publication.hpp); a 3D model is re-validated and proxied. While the
// services are the stand-in, which raises, such a node reports a
// "node_preview_error".
//
// Generation history: in jobs that may have side effects ("run", "tool"),
// a generative node's images are exported to the default output folder with
// the workflow embedded, recorded as entries of the node's `generations` in
// the job workflow (tiles of one planner run share a batch id), rewritten
// until every file embeds the final history, and announced with
// "artifact" / "export_complete" and one "node_generation" event; a
// generated text is stored as a text entry. The job workflow is never
// edited in place: each change works on a copy that then replaces it.
// `generation_fingerprint` and `upsert_generation_entry` are the pure rules
// on one history entry and one workflow node object.
//
// Threads: runs on the job's worker thread after the executor returned.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "executor/execution_records.hpp"
#include "executor/image_runtime.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_result.hpp"
#include "server/job_worker.hpp"
#include "server/media_services.hpp"

namespace tessary::server {

class ProxyIndex;

// The node previews of a finished run (see above). `only_node_ids`, when
// given, restricts them to those nodes. A null `media` is the stand-in
// (UnavailableMediaServices). `definitions` are the graph's, as the job
// holds them; the form without looks them up for this call.
void emit_node_previews(const graph::NodeRegistry& registry, const AdmittedDefinitions& definitions,
                        const graph::GraphPayload& graph, const executor::ExecutionResult& result,
                        executor::ImageRuntime& runtime, ProxyIndex& proxies,
                        const std::optional<std::set<std::string>>& only_node_ids = std::nullopt,
                        MediaServices* media = nullptr);
void emit_node_previews(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                        const executor::ExecutionResult& result, executor::ImageRuntime& runtime, ProxyIndex& proxies,
                        const std::optional<std::set<std::string>>& only_node_ids = std::nullopt,
                        MediaServices* media = nullptr);

// Every image fed to the node's primary image input, in edge order (none for
// `image_preview`); a handle's slot narrows its port to that one value.
std::vector<image_io::ImageResult> node_before_images(const graph::NodeRegistry& registry,
                                                      const graph::GraphPayload& graph,
                                                      const executor::ExecutionResult& result,
                                                      const std::string& node_id, const std::string& type_id);

// (before, after): the after image is the first value of the type's first
// image output; the before image the candidate with the after image's tile
// name ("T" and three or more digits, any case), else the first candidate.
std::pair<std::optional<image_io::ImageResult>, std::optional<image_io::ImageResult>> node_before_after(
    const graph::NodeRegistry& registry, const graph::GraphPayload& graph, const executor::ExecutionResult& result,
    const std::string& node_id, const std::string& type_id);

// The worker's publication: node previews for "run" and "live_preview"
// jobs through `emit_node_previews`, and the before/after preview of the
// target of "preview" and "tool" jobs (`publish_target_preview`):
// - the target's before and after images (`node_before_after`); without an
//   after image nothing is published;
// - a tool run (side effects allowed) exports the after image (quality 97,
//   the automatic-export pattern, the target's id), shows that file as the
//   preview's `result` (a reference named like the after image) and
//   remembers (target, after image digest) so the automatic export does not
//   export it again;
// - the after image's preview at the target type's browser tier, the before
//   image's at "working";
// - "preview" {node_id, preview_url, preview_before_url, result,
//   preview_result, before_result}, and `preview_url` /
//   `preview_before_url` added to the job result.
// Failures propagate to the worker, which reports them as
// "node_preview_error". A null `media` is the stand-in.
class NodePreviewPublication final : public WorkerPublication {
 public:
  NodePreviewPublication(std::shared_ptr<const graph::NodeRegistry> registry,
                         std::shared_ptr<MediaServices> media = nullptr);
  void publish_target_preview(const PublicationScope& scope, const std::string& target_id, core::Json& result) override;
  void publish_node_previews(const PublicationScope& scope,
                             const std::optional<std::set<std::string>>& node_ids) override;
  // The "working" preview of the source, which the walk asks for.
  void prepare_source_preview(executor::ImageRuntime& runtime, const image_io::ImageResult& source) override;

 private:
  std::shared_ptr<const graph::NodeRegistry> registry_;
  std::shared_ptr<MediaServices> media_;
};

// ---- generation history ----------------------------------------------------

// The identity of a history entry: "batch:<id>:<slot>" for a tile of a
// batch; else the `content_sha256` (or `path`) of its `result`, else of its
// `video_result`; else its own `content_sha256`; else empty.
std::string generation_fingerprint(const core::Json& entry);

// Adds `entry` to the node object's `generations` (a new list when it is not
// one), merging it into the first object entry with the same non-empty
// fingerprint; sets `generation_index` to its place and, for a non-empty
// fingerprint, `generation_identity`.
void upsert_generation_entry(core::Json& node, const core::Json& entry);

// The compact JSON text of {"nodes", "edges", "source_revisions"} over the
// node's ancestors in `workflow` (the node and every node reaching it
// through `edges`): what the node was generated from.
std::string workflow_prompt_signature(const core::Json& workflow, const std::string& node_id);

// A deep copy of the job workflow, the index of the node whose `id` (as
// text) is `node_id` in its `nodes`, and the node's prompt signature; absent
// without a workflow object, a `nodes` list or such a node.
struct GenerationContext {
  core::Json workflow;
  std::size_t node_index = 0;
  std::string prompt_signature;
};
std::optional<GenerationContext> generation_workflow_context(const executor::ImageRuntime& runtime,
                                                             const std::string& node_id);

// The job workflow with `entries` upserted into the node's history (each
// with `prompt_signature` and `manual_replacement` false, the last tile's
// batch selected); null without entries or context. The runtime keeps its
// workflow.
core::Json workflow_with_generation_results(const executor::ImageRuntime& runtime, const std::string& node_id,
                                            const std::vector<core::Json>& entries);
// The same, made the runtime's workflow.
void append_generation_results(executor::ImageRuntime& runtime, const std::string& node_id,
                               const std::vector<core::Json>& entries);
// Every entry of the node whose `result.content_sha256` is `old_digest` gets
// `replacement` as its result; an identity equal to the old digest follows.
void replace_generation_result(executor::ImageRuntime& runtime, const std::string& node_id,
                               const std::string& old_digest, const core::Json& replacement);
// Stores a generated text as {text, content_sha256, prompt_signature};
// answers the entry, or null for an empty text or without context.
core::Json append_text_generation(executor::ImageRuntime& runtime, const std::string& node_id, const std::string& text);
// Sets each node's `generation_identity` to the fingerprint of the entry at
// its integer `generation_index`, when that is an object with a non-empty
// fingerprint. Answers `workflow`, changed in place.
core::Json& repair_embedded_generation_selection(core::Json& workflow);

}  // namespace tessary::server
