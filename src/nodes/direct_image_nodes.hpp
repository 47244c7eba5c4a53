// direct_image_nodes.hpp — the image nodes that call a provider's own API with
// the user's key for that provider: OpenAI GPT Image, Google Gemini, Recraft
// and Krea.
//
// The OpenAI lists (models, qualities, backgrounds, output formats, saved
// sizes, images per request) come from the image model registry through the
// GPT Image 2.5 settings; everything else is fixed here. All eight are paid
// and registered hidden; users reach them through the unified provider
// nodes. Their provider calls are stand-ins until the provider handlers
// arrive.
//
// Declaration builders read only packaged data; any thread may call them.
#pragma once

#include "graph/node_definition.hpp"
#include "nodes/fal_image_nodes.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr skin_openai_definition(const ProviderPricesPtr& prices);
graph::NodeDefinitionPtr openai_text_to_image_definition(const ProviderPricesPtr& prices);
graph::NodeDefinitionPtr skin_gemini_definition();
graph::NodeDefinitionPtr gemini_text_to_image_definition();
graph::NodeDefinitionPtr recraft_text_to_image_definition();
graph::NodeDefinitionPtr recraft_image_to_image_definition();
graph::NodeDefinitionPtr skin_krea_definition();
graph::NodeDefinitionPtr krea_text_to_image_definition();

}  // namespace tessary::nodes
