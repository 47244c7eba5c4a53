// declaration_table.hpp — node declarations written as compact JSON.
//
// The node family files write their ports and parameters as data instead of
// piles of constructor calls: one JSON object per node type, read once when
// the catalogue builds the registry, with the schema's own checks applied by
// the dynamic builders (`ParamSchema::build`, `PortSchema::build`). The
// handler and the hooks are then set in code on the returned fields.
//
//   {"type_id": "prompt", "label": "Prompt", "category": "IO",
//    "behavior": "map", "version": "1", "help": "...",
//    "flags": ["reactive", "not_cacheable", "manual_only", "palette_hidden"],
//    "inputs":  [["image", "Image", "Image", {"required": false, "many": true}]],
//    "outputs": [["text", "Text", "Prompt"]],
//    "params":  [{"name": "text", "label": "Text", "kind": "text", "default": ""}]}
//
// A port is [name, port type, label] with an optional object of port flags;
// a parameter is the object of its schema fields ("default" for the default,
// "help_text" for its help). A malformed table is a programmer error and
// raises while the registry is built. Pure; any thread may call it.
#pragma once

#include <string_view>

#include "core/json_text.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes::internal {

graph::NodeDefinition::Fields declared_fields(std::string_view json_text);
graph::NodeDefinition::Fields declared_fields_of(const core::Json& declaration);

}  // namespace tessary::nodes::internal
