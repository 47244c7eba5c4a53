// chain_support.hpp — the trivial node types of the chain benchmarks: a text
// source ("source", parameter `text`) and a step that hands its text on
// ("step", with an integer parameter `strength` that only enters its key).
// Chains of them measure the machinery around handlers that do nothing.
#pragma once

#include <string>

#include "graph/node_definition.hpp"
#include "graph/node_registry.hpp"

namespace tessary::bench {

inline graph::PortSchema text_port(const std::string& name) {
  return graph::PortSchema(graph::PortFields{.name = name, .port_type = graph::PortType::TEXT, .label = name});
}

inline void register_chain_types(graph::NodeRegistry& registry) {
  graph::NodeDefinition::Fields source;
  source.type_id = "source";
  source.label = "Source";
  source.category = "Bench";
  source.outputs = {text_port("text")};
  source.params = {graph::ParamSchema(graph::ParamFields{
      .name = "text", .label = "Text", .kind = graph::ParamKind::TEXT, .default_value = core::Value("")})};
  source.handler = [](graph::NodeContext&, const core::Mapping& params, const core::Mapping&) {
    return *params.find("text");
  };
  registry.register_definition(graph::NodeDefinition::create(std::move(source)));

  graph::NodeDefinition::Fields step;
  step.type_id = "step";
  step.label = "Step";
  step.category = "Bench";
  step.inputs = {text_port("text")};
  step.outputs = {text_port("text")};
  step.params = {graph::ParamSchema(graph::ParamFields{
      .name = "strength", .label = "Strength", .kind = graph::ParamKind::INTEGER, .default_value = core::Value(1)})};
  step.handler = [](graph::NodeContext&, const core::Mapping&, const core::Mapping& inputs) {
    return *inputs.find("text");
  };
  registry.register_definition(graph::NodeDefinition::create(std::move(step)));
}

}  // namespace tessary::bench
