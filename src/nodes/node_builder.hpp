// node_builder.hpp — the node builder under the names the node families use.
//
// The builder itself lives in graph/ so the libraries below the catalogue
// (video) declare their node types beside their handlers; a node family here
// writes `NodeBuilder`, `Param` and `Port` unqualified.
#pragma once

#include "graph/node_builder.hpp"
#include "graph/provider_node.hpp"

namespace tessary::nodes {

using graph::append;
using graph::Behavior;
using graph::NodeBuilder;
using graph::NodeFields;
using graph::Param;
using graph::ParamKind;
using graph::Port;
using graph::PortType;
using graph::provider_node;
using graph::provider_stand_in;
using graph::ProviderNodeHeader;

}  // namespace tessary::nodes
