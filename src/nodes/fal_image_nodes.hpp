// fal_image_nodes.hpp — the image nodes that run through fal with the user's
// fal key, and the Seedream nodes.
//
// `skin_fal` (Image to Image, FAL) and `fal_text_to_image` (Text to Image,
// FAL) are one node each for many model families; their model choices, the
// extended models and the widened profile parameters come from the provider
// documents. The Seedream nodes exist in two variants: through fal
// (registered in the catalogue) and directly through BytePlus ModelArk (only
// inside the unified provider nodes), told apart by `SeedreamRoute`. All are
// paid; their prices are `ProviderPrices`'.
//
// Declaration builders read only packaged data; any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graph/node_definition.hpp"
#include "net/http_client.hpp"
#include "nodes/provider_prices.hpp"

namespace tessary::nodes {

// Which provider a Seedream declaration sends its requests to.
enum class SeedreamRoute : std::uint8_t {
  FAL,       // through fal with the fal key; the registered variant
  BYTEPLUS,  // directly through BytePlus ModelArk; only inside the unified nodes
};

using ProviderPricesPtr = std::shared_ptr<const ProviderPrices>;
using HttpClientPtr = std::shared_ptr<const net::HttpClient>;

// The registry's Seedream size choices: the named sizes of the first
// Seedream model in registry order, then every "auto" size, sorted.
std::vector<std::string> seedream_image_size_choices(const ProviderPrices& prices);

// The route a Seedream declaration carries: the BytePlus variant is tagged in
// its tool versions ("route": "byteplus"), which also keeps its node-cache
// entries apart from the fal variant's; anything untagged runs through fal.
SeedreamRoute seedream_route(const graph::NodeDefinition& definition);

// The declarations send their requests through `http`; null: a client over the
// compiled-in endpoints.
graph::NodeDefinitionPtr skin_fal_definition(const ProviderPricesPtr& prices, const HttpClientPtr& http = nullptr);
// The text-to-image handler bound to the service's HTTP client.
graph::NodeHandler fal_text_to_image_binding(const ProviderPricesPtr& prices, const HttpClientPtr& http);
graph::NodeDefinitionPtr fal_text_to_image_definition(const ProviderPricesPtr& prices, const HttpClientPtr& http);
graph::NodeDefinitionPtr seedream_image_to_image_definition(const ProviderPricesPtr& prices, SeedreamRoute route,
                                                            const HttpClientPtr& http = nullptr);
graph::NodeDefinitionPtr seedream_text_to_image_definition(const ProviderPricesPtr& prices, SeedreamRoute route,
                                                           const HttpClientPtr& http);

}  // namespace tessary::nodes
