/*
 * Starts a provider node's builder from its header and gives it a handler that throws as soon as
 * it runs; the error text is composed once, when the handler is made, and kept inside it.
 */
#include "graph/provider_node.hpp"

#include "core/error.hpp"

namespace tessary::graph {

NodeHandler provider_stand_in(std::string label) {
  return [message = std::move(label) + " is not available in this build yet."](
             NodeContext&, const core::Mapping&, const core::Mapping&) -> core::Value {
    throw RuntimeError(message);
  };
}

NodeBuilder provider_node(const ProviderNodeHeader& header) {
  NodeBuilder declaration(header.type_id, header.label, header.category);
  declaration.behavior(header.behavior)
      .version(header.version)
      .help(header.help_text)
      .generative(header.generative)
      .handler(provider_stand_in(header.label));
  return declaration;
}

}  // namespace tessary::graph
