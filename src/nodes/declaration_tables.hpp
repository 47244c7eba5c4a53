// declaration_tables.hpp — port and parameter declarations written as data.
//
// The cloud node families declare dozens of parameters each; writing them as
// JSON tables (one object per declaration, with the field names of
// `ParamSchema::build` and `PortSchema::build`) keeps them readable and cheap
// to compile. A table is parsed and checked when its declaration builder runs,
// so a faulty table stops the catalogue at start-up like any other faulty
// declaration. `provider_stand_in` is the handler of a provider node whose
// provider calls are not part of this build.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graph/node_definition.hpp"
#include "graph/node_schema.hpp"

namespace tessary::nodes {

// Each element of the JSON array, built and checked.
std::vector<graph::ParamSchema> params_from_json(std::string_view json_array);
std::vector<graph::PortSchema> ports_from_json(std::string_view json_array);

// Texts as a list of values.
core::List text_values(const std::vector<std::string>& items);

// A select parameter whose choices come from data. `disabled` choices stay
// valid for saved graphs but cannot be picked; `unavailable_help` says why.
struct SelectOptions {
  std::string help_text = {};
  std::vector<std::string> disabled = {};
  std::string unavailable_help = {};
};
graph::ParamSchema select_param(std::string name, std::string label, std::string default_value,
                                const std::vector<std::string>& choices, const SelectOptions& options = {});

// Appends `more` to `list`.
template <typename T>
void append(std::vector<T>& list, const std::vector<T>& more) {
  list.insert(list.end(), more.begin(), more.end());
}

// The identity of a provider node's declaration.
struct ProviderNodeHeader {
  std::string type_id = {};
  std::string label = {};
  std::string category = "Generate Edits";
  graph::Behavior behavior = graph::Behavior::MAP;
  std::string version = "1";
  std::string help_text = {};
  bool generative = true;
};
// The declaration's fields with that identity and its provider stand-in as
// handler; the family adds ports, parameters, flags and prices.
graph::NodeDefinition::Fields provider_node_fields(ProviderNodeHeader header);

// A handler that fails every item at once, before anything is submitted,
// with RuntimeError "<label> is not available in this build yet.".
graph::NodeHandler provider_stand_in(std::string label);

}  // namespace tessary::nodes
