// magnific_upscale_node.hpp — the Magnific Upscale declaration and handler: one paid
// submission to Magnific's asynchronous upscaler with the user's key, a poll
// of the task until it ends, and the upscaled image stored with the input's
// colour space and profile.
//
// The submission is built whole, key included, and sent once; "submitted"
// is emitted as it leaves, so one that never left costs nothing. The task is then followed by Magnific's client
// (providers/magnific_client.hpp); the result download carries no key.
//
// The clock is injectable so tests can run the poll on virtual time. Nothing
// here keeps state between calls.
#pragma once

#include <memory>

#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"
#include "providers/paid_job.hpp"

namespace tessary::nodes {

core::Value magnific_upscale_handler(const net::HttpClient& http, graph::NodeContext& context,
                                     const core::Mapping& params, const core::Mapping& inputs,
                                     const providers::JobClock& clock = {});

// The Magnific Upscale declaration with its handler and price estimator.
graph::NodeDefinitionPtr magnific_upscale_definition(std::shared_ptr<const net::HttpClient> http);

}  // namespace tessary::nodes
