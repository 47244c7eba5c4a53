// krea_nodes.hpp — the two nodes that call Krea's API with the user's Krea
// key: the Enhance edit (`skin_krea`) and Krea 2 text to image
// (`krea_text_to_image`), both paid and registered hidden behind the unified
// provider nodes.
//
// The enhancement runs the Krea client's whole workflow on the input image
// and stores the result with the input's alpha, colour space and profile. It
// reports no "submitted": its spend is recorded when the item completes, so a
// failing item records none; it does not watch cancellation, as the paid job
// runs on at Krea whatever the run does.
//
// Text to image uploads up to ten style references as temporary Krea assets
// (free), then sends one paid generation per image through `provider_post`,
// which reports "submitted" as the first one leaves, waits for each job and stores each image as soon
// as it arrives. A cancel is honoured before each generation is sent, never
// while a paid job runs. Every asset uploaded is deleted when the item ends,
// whatever the outcome.
//
// Nothing here keeps state; the executor may run several enhancement items
// at once (text to image is slow: one item at a time).
#pragma once

#include <memory>

#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"
#include "providers/krea_client.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr skin_krea_definition(std::shared_ptr<const net::HttpClient> http);
graph::NodeDefinitionPtr krea_text_to_image_definition(std::shared_ptr<const net::HttpClient> http);

// The handlers; `clock` paces the Krea job waits (tests run them on scaled
// time).
core::Value skin_krea_handler(const net::HttpClient& http, graph::NodeContext& context, const core::Mapping& params,
                              const core::Mapping& inputs, const providers::JobClock& clock = {});
core::Value krea_text_to_image_handler(const net::HttpClient& http, graph::NodeContext& context,
                                       const core::Mapping& params, const core::Mapping& inputs,
                                       const providers::JobClock& clock = {});

}  // namespace tessary::nodes
