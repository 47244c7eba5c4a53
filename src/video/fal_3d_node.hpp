// fal_3d_node.hpp — the Generate 3D node: an image (or, for Rodin, a
// prompt) turned into a GLB model by one of fal's 3D models.
//
// One call of `fal_3d_handler` checks everything a user can get wrong
// first — the model, the inputs, the Tripo settings and the fal key — so a
// refusal costs nothing and sends nothing. Then it uploads the images in
// order (the `image` input, then the references, cut to the model's
// limit), each as a bounded transport copy (providers/
// provider_input_preparation.hpp); a stored pixel record goes out through
// a PNG written once, with its colour profile, under
// `<cache>/model3d/inputs`. It submits one paid request through
// `subscribe_paid` (its queue progress, "submitted" event and wording),
// finds the model's address in the answer and downloads it
// (model3d_download.hpp) into the 3D store. The node's value is the model
// alone; its "Current Frame" output stays empty.
//
// Runs on the executor's item thread; several items may run at once and
// share nothing but the write-once stores.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"
#include "providers/fal_queue_client.hpp"
#include "video/model3d_download.hpp"

namespace tessary::video {

// The Tripo settings {"texture", "pbr", "texture_quality",
// "geometry_quality", "quad": false}; textures are on when asked for or
// when PBR is. ValueError "Tripo quality must be standard or detailed."
core::Json tripo_settings(const core::Mapping& params);

// The first of the dotted member paths of `response` whose value is text
// starting "https://" or "http://", or empty.
std::string mapping_path(const core::Json& response, const std::vector<std::string_view>& paths);

// The file sent for one input: a source-backed image's own file; a stored
// pixel record written once as a PNG with its ICC profile to
// `<folder>/<digest[0:2]>/<digest>.png`; a text or path value resolved
// strictly, when it lies in the profile's stores or the source trust
// approves it (ValueError "The provider input source is not approved on
// this computer." otherwise). TypeError "3D generation inputs must be
// images" for any other value.
std::filesystem::path path_for_image(const executor::NodeContext& context, const core::Value& value,
                                      const std::filesystem::path& folder);

// The arguments of one request for `model` with the uploaded `urls`, in
// the order fal documents them.
core::Json fal_3d_arguments(std::string_view model, const core::Mapping& params, const std::string& prompt,
                            const std::vector<std::string>& urls);

// The `generate_3d` handler; the value of its `model` output.
core::Value fal_3d_handler(const net::HttpClient& http, const providers::WaitPolicy& wait,
                           const providers::JobClock& clock, executor::NodeContext& context,
                           const core::Mapping& params, const core::Mapping& inputs);


// The `generate_3d` declaration with its handler and price; `http` null: a
// client over the compiled-in endpoints.
graph::NodeDefinitionPtr generate_3d_definition(std::shared_ptr<const net::HttpClient> http = nullptr);

}  // namespace tessary::video
