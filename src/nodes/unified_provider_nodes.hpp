// unified_provider_nodes.hpp — Text to Image, Image to Image, Text to Video
// and Image to Video: one node each, with an "API Provider" select in front
// of a fixed map of per-provider declarations.
//
// A unified node owns no generation logic. Its parameter set is the union of
// the parameters of every declaration in its map (`merged_provider_params`),
// so a saved node keeps every provider's settings side by side. At run and
// pricing time it picks the declaration its `provider` names
// (`provider_definition`), translates its own parameters into that
// declaration's (`provider_params`: the declaration's own names, checked
// against the routes of the image model registry, with the Recraft, Gemini
// and OpenAI size rewrites and the video model family), and delegates the
// handler, the prices and the output count to it. The maps hold their own
// declaration instances; the catalogue registers copies of them hidden.
//
// Built once when the registry is assembled; immutable afterwards, so the
// executor may call the hooks from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"
#include "nodes/fal_image_nodes.hpp"
#include "video/video_prices.hpp"

namespace tessary::nodes {

// One "API Provider" choice and the declaration behind it.
struct ProviderEntry {
  std::string provider;
  graph::NodeDefinitionPtr definition;
};
// In choice order; the first entry (fal) is the default declaration.
using ProviderMap = std::vector<ProviderEntry>;

// The four maps, built once per registry.
struct ProviderMaps {
  ProviderMap image;        // Image to Image
  ProviderMap text;         // Text to Image
  ProviderMap image_video;  // Image to Video
  ProviderMap text_video;   // Text to Video
};
// `http` is the client the provider handlers call outside with (null: one
// over the compiled-in endpoints).
ProviderMaps build_provider_maps(const ProviderPricesPtr& prices, const video::VideoPricesPtr& video_prices,
                                 std::shared_ptr<const net::HttpClient> http = nullptr);

// The declaration of `type_id` in the map, or null.
graph::NodeDefinitionPtr map_definition(const ProviderMap& map, std::string_view type_id);

// `provider`, `provider_drafts`, then the union of the map's parameters: the
// first parameter of a name is kept, a later one of the same kind widens its
// choices (earlier first, no repeats) and bounds (the smallest minimum and
// largest maximum of those set) and clears its visibility condition; one of
// another kind is ignored. A declaration's own `provider` becomes
// `nested_provider` ("Main Models") when that is given and is dropped
// otherwise.
std::vector<graph::ParamSchema> merged_provider_params(const ProviderMap& map, std::string_view nested_provider);

// The entry `params`' `provider` names (absent or empty: "fal"); ValueError
// "Unsupported API provider." when the map has none.
const ProviderEntry& provider_definition(const ProviderMap& map, const core::Mapping& params);

// The parameters handed to `definition`'s handler and estimators, checked
// against the routes of the image model `registry`; ValueError with the
// route messages for a model the provider may not run.
core::Mapping provider_params(const graph::NodeDefinition& definition, const core::Mapping& params,
                              const core::Json& registry);

// The unified node of `type_id` ("image_to_image", "text_to_image",
// "image_to_video", "text_to_video").
graph::NodeDefinitionPtr unified_provider_node(std::string type_id, std::string label, const ProviderMap& map,
                                               std::shared_ptr<const core::Json> registry);

}  // namespace tessary::nodes
