// routing_nodes.hpp — Reroute, Virtual Reroute and the two flippers.
//
// These utility nodes change how values travel through a graph without
// changing them: Reroute carries any value along a tidier path, Virtual
// Reroute stands in for another node's output without a visible wire, and
// the flippers pass on one of several connected images or prompts, picked by
// a saved index, so the user switches between alternatives without
// rewiring. None is cached: they only pass values on.
//
// Validation learns what a reroute carries from its routing role
// (`ValueRouting` on the definition), never from its type id. Handlers run
// on executor item threads and are pure apart from the image flipper's
// bundled preview, which writes to the image store.
#pragma once

#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr reroute_definition();
graph::NodeDefinitionPtr virtual_reroute_definition();
graph::NodeDefinitionPtr image_flipper_definition();
graph::NodeDefinitionPtr prompt_flipper_definition();

core::Value reroute_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);
core::Value virtual_reroute_handler(graph::NodeContext& context, const core::Mapping& params,
                                    const core::Mapping& inputs);
core::Value image_flipper_handler(graph::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs);
core::Value prompt_flipper_handler(graph::NodeContext& context, const core::Mapping& params,
                                   const core::Mapping& inputs);

}  // namespace tessary::nodes
