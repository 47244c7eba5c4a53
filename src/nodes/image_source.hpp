// image_source.hpp — the Image Input node and the source asset hashers.
//
// Image Input (`image_source`) is how a picture on disk enters a graph: it
// hands downstream nodes a source-backed `ImageResult`, a handle naming the
// user's file and its fingerprint, without decoding any pixels. With an alpha
// source chosen it also offers the image's own transparency as a grey picture
// (`alpha`) and a new transparency taken from a second image and shaped by a
// colour ramp (`new_alpha`); the result is then a mapping of the three outputs
// and callers read its `image` entry.
//
// The asset hashers tell the node cache which files a node's result depends
// on: the SHA-256 fingerprint (resolved path, size, modification time) of each
// file, so that editing a file changes the node's key without its pixels
// being hashed. Hashers and handlers read paths the same way
// (source_paths.hpp). Everything here is pure apart from the image store the
// handler writes to; any thread may call it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_result.hpp"

namespace tessary::nodes {

// The default colour ramp of `alpha_ramp`: black (0.0) transparent to white
// (1.0) opaque, linear, in RGB.
const core::Json& DEFAULT_ALPHA_RAMP();

// The `image_source` declaration.
graph::NodeDefinitionPtr image_source_definition();

// The node's handler: "Choose an image file." for a blank `path`.
core::Value image_source_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

// The image alone, or the mapping {image, alpha, new_alpha} when the node's
// parameters ask for alpha and name an alpha source.
core::Value image_source_outputs(graph::NodeContext& context, const image_io::ImageResult& image,
                                 const core::Mapping& params);

// `path` (trimmed; blank hashes nothing), then the alpha source: the first
// non-empty of `alpha_resolved_path` and `alpha_path`, trimmed, when not blank.
std::vector<std::string> source_asset_hashes(const core::Mapping& params, const core::Mapping& inputs);

// Every path of the References node's `images` parameter, in order.
std::vector<std::string> reference_asset_hashes(const core::Mapping& params, const core::Mapping& inputs);

// `rough_mask_path` (trimmed) when not blank; else nothing.
std::vector<std::string> rough_mask_asset_hashes(const core::Mapping& params, const core::Mapping& inputs);

// The path texts of the References node's `images` parameter, in order: each
// text entry as it stands, and the `path` of each object entry whose `path`
// is a non-blank text; other entries are skipped.
std::vector<std::string> reference_paths(const core::Mapping& params);

}  // namespace tessary::nodes
