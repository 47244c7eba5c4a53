// node_declaring.hpp — the node builder's names, unqualified, for the video
// files that declare their node types beside their handlers.
#pragma once

#include "graph/node_builder.hpp"
#include "graph/provider_node.hpp"
#include "video/node_types.hpp"

namespace tessary::video::internal {

using graph::append;
using graph::Behavior;
using graph::NodeBuilder;
using graph::NodeFields;
using graph::Param;
using graph::ParamKind;
using graph::Port;
using graph::PortType;
using graph::provider_node;

}  // namespace tessary::video::internal
