// mask_nodes.hpp — the local mask nodes: Depth Extractor, ControlNet Outline
// and Guided Selection Mask, with the raw-mask cache and mask persistence
// they share.
//
// A model (or Canny) result is the expensive part, so it is stored once per
// source image and settings in the raw-mask cache: a write-once
// `CacheStore` in the folder "mask-inference" of the profile's cache, one
// single-channel 8-bit PNG per key. The key is the SHA-256 of the compact
// JSON {"namespace", "settings", "source"} with keys sorted at every level,
// non-ASCII escaped and reals written with a decimal point; the mask handed
// back is always the stored file, on a hit and on a miss alike. Inversion,
// feathering and transparency run after the cache, so toggling them never
// reruns a model. A failed or cancelled computation stores nothing.
//
// The models are reached through the `LocalImageModels` the definitions are
// built with; the user's rough paint is read as Stitch Restore reads its
// painted masks (the project's decoder, never through a link), before any
// model is touched.
//
// Handlers run on the executor's item threads; the cache store does its own
// locking across threads and processes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_result.hpp"
#include "models/local_image_models.hpp"

namespace tessary::storage {
class CacheStore;
}  // namespace tessary::storage

namespace tessary::nodes {

using LocalModelsPtr = std::shared_ptr<const models::LocalImageModels>;

graph::NodeDefinitionPtr depth_extractor_definition(LocalModelsPtr models);
graph::NodeDefinitionPtr outline_extractor_definition(LocalModelsPtr models);
graph::NodeDefinitionPtr sectional_mask_definition(LocalModelsPtr models);

// ---- the raw-mask cache

// The raw-mask cache of the context's profile.
storage::CacheStore raw_mask_cache(const executor::NodeContext& context);

// The key of one entry: lowercase SHA-256 hex of the key text.
std::string raw_mask_key(std::string_view name_space, const core::Json& settings, std::string_view source_sha256);

// The 8-bit mask (CV_8UC1) for `source` under `name_space` and `settings`,
// calling `compute` (whose values are clipped to 0..255 and made 8-bit) only
// on a miss. Cancellation is checked before computing and before reading
// back. RuntimeError "Could not cache the inferred mask" when the mask
// cannot be encoded or stored, "The cached inferred mask could not be read"
// when the stored file cannot be read.
cv::Mat cached_raw_mask(const executor::NodeContext& context, const image_io::ImageResult& source,
                        std::string_view name_space, const core::Json& settings,
                        const std::function<cv::Mat()>& compute);

// ---- persistence

enum class MaskOutput {
  grey,         // the mask in blue, green and red, opaque
  transparent,  // the source's colours with the mask multiplied into its alpha
};

struct PersistMaskOptions {
  MaskOutput output = MaskOutput::grey;
  bool invert_transparency = false;  // alpha from 255 - mask
};

// Stores `mask` (clipped to 0..255, truncated to 8 bits) as "srgb" without a
// profile under `name`.
image_io::ImageResult persist_mask(const executor::NodeContext& context, const image_io::ImageResult& source,
                                   const cv::Mat& mask, const std::string& name,
                                   const PersistMaskOptions& options = {});

// ---- rough paint

// The painted guidance (CV_8UC1, 1 where the paint is 32 or more after a
// bilinear resize to `size`) named by `rough_mask_path`, or an empty Mat
// when it is blank. ValueError "The rough subject mask could not be read."
// or "Paint a larger rough subject area before refining it." (fewer than 9
// painted pixels).
cv::Mat subject_guidance(const core::Mapping& params, cv::Size size);

}  // namespace tessary::nodes
