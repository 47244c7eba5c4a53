/*
 * Turns a provider node's header into definition fields whose handler does nothing but throw a
 * RuntimeError that names the node's label.
 */
#include "nodes/provider_declarations.hpp"

#include "core/error.hpp"

namespace tessary::nodes {

graph::NodeHandler provider_stand_in(std::string label) {
  return [message = std::move(label) + " is not available in this build yet."](
             graph::NodeContext&, const core::Mapping&, const core::Mapping&) -> core::Value {
    throw RuntimeError(message);
  };
}

graph::NodeDefinition::Fields provider_node_fields(ProviderNodeHeader header) {
  // Built before the chain below moves the label out of the header; built afterwards, the message
  // could lack the node's name.
  graph::NodeHandler stand_in = provider_stand_in(header.label);
  return NodeBuilder(std::move(header.type_id), std::move(header.label), std::move(header.category))
      .behavior(header.behavior)
      .version(std::move(header.version))
      .help(std::move(header.help_text))
      .generative(header.generative)
      .handler(std::move(stand_in))
      .take();
}

}  // namespace tessary::nodes
