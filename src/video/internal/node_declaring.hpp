// node_declaring.hpp — the node builder's names, unqualified, for the video
// files that declare their node types beside their handlers.
#pragma once

#include "graph/node_builder.hpp"
#include "video/node_types.hpp"

namespace tessary::video::internal {

using graph::Behavior;
using graph::NodeBuilder;
using graph::NodeFields;
using graph::Param;
using graph::Port;
using graph::PortType;

}  // namespace tessary::video::internal
