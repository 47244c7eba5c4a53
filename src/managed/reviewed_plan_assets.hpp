// reviewed_plan_assets.hpp — the media a reviewed plan declared, against the
// media the node resolves to when it runs.
//
// A reviewed execution plan lists the files the user saw priced, one
// declaration per role (`source_video`, `source_image`, `start_image`,
// `end_image`, `mask`, `reference_image_<n>`), each naming a digest, a path
// or both. When the targeted node runs, its inputs must resolve to exactly
// those files in exactly those roles: nothing missing, nothing extra.
//
// A video utility's source video is compared as a file: a clip that plays a
// whole source file unchanged is that file; any other clip is rendered
// (through the render cache, so a clip rendered before is not rendered
// again), and the file is hashed in full on every check, so bytes changed
// after the review are caught even when path and size stay. Images are
// compared by their handles' digests, paths and sizes.
//
// Each refusal is an `executor::ExecutionShapeError` with its fixed message
// and category, its operation the plan's node type. Pure apart from reading
// (and perhaps rendering) the source video; any thread may call it.
#pragma once

#include <functional>
#include <string>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_definition.hpp"
#include "media/ffmpeg_runner.hpp"

namespace tessary::media {
class Clip;
}  // namespace tessary::media

namespace tessary::managed {

class OperationBindings;

// Renders a clip for the plan check: the rendered file and its digest.
using PlanClipRenderer = std::function<media::VideoArtifact(const media::Clip& clip)>;

inline constexpr std::string_view PLAN_VIDEO_MISMATCH = "Canonical execution plan video input does not match the resolved clip";
inline constexpr std::string_view PLAN_ASSETS_MISMATCH =
    "Canonical execution plan input assets do not match the resolved graph input";

// What the asset check needs to know of the node besides the plan.
struct PlanAssetNode {
  const graph::ReviewedPlanRole& role;
  // Its plan declares one source video (the video utilities).
  bool source_video = false;
};

// Compares `plan`'s `input_assets` (and their `provider_inputs` entries) with
// the node's resolved `inputs`; the plan's operation must already match its
// binding. `render` may be empty: a clip that needs rendering then fails.
void validate_canonical_execution_assets(const OperationBindings& bindings, const core::Json& plan,
                                         const core::Mapping& inputs, const PlanAssetNode& node,
                                         const PlanClipRenderer& render);

}  // namespace tessary::managed
