// provider_node.hpp — what every provider node's declaration shares.
//
// A provider node declares its identity through `provider_node` and
// gets its provider stand-in as handler; the family adds ports, parameters,
// flags and prices with the node builder (node_builder.hpp).
// `provider_stand_in` is the handler of a provider node whose provider calls
// are not part of this build.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "graph/node_builder.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_schema.hpp"

namespace tessary::graph {

// The identity of a provider node's declaration.
struct ProviderNodeHeader {
  std::string type_id = {};
  std::string label = {};
  std::string category = "Generate Edits";
  Behavior behavior = Behavior::MAP;
  std::string version = "1";
  std::string help_text = {};
  bool generative = true;
};
// The declaration with that identity and its provider stand-in as handler;
// the family adds ports, parameters, flags and prices.
NodeBuilder provider_node(const ProviderNodeHeader& header);

// A handler that fails every item at once, before anything is submitted,
// with RuntimeError "<label> is not available in this build yet.".
NodeHandler provider_stand_in(std::string label);

}  // namespace tessary::graph
