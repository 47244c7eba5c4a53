/*
 * Builds the schema objects and starting fields that node declarations are made of, from JSON text
 * and plain string lists. Both JSON readers share one template, which parses the text and hands
 * each object to the schema type's own `build`. Provider nodes start with a handler that throws,
 * which stays until the caller sets another.
 */
#include "nodes/declaration_tables.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/value_json.hpp"

namespace tessary::nodes {
namespace {

// Works for a type with a static `build` taking a mapping. Array order is kept, an empty array
// gives an empty result, and the first entry that raises ends the whole call.
template <typename Schema>
std::vector<Schema> schemas_from_json(std::string_view json_array) {
  // The parsed table needs a name of its own: the loop below walks a list that belongs to it.
  const core::Value table = core::value_from_json(core::parse_json(json_array));
  std::vector<Schema> out;
  for (const auto& entry : table.as_list()) out.push_back(Schema::build(entry.as_mapping()));
  return out;
}

}  // namespace

std::vector<graph::ParamSchema> params_from_json(std::string_view json_array) {
  return schemas_from_json<graph::ParamSchema>(json_array);
}

std::vector<graph::PortSchema> ports_from_json(std::string_view json_array) {
  return schemas_from_json<graph::PortSchema>(json_array);
}

core::List text_values(const std::vector<std::string>& items) {
  core::List out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

graph::ParamSchema select_param(std::string name, std::string label, std::string default_value,
                                const std::vector<std::string>& choices, const SelectOptions& options) {
  graph::ParamFields fields{.name = std::move(name), .label = std::move(label), .kind = graph::ParamKind::SELECT};
  fields.default_value = core::Value(std::move(default_value));
  fields.choices = text_values(choices);
  // Disabled choices travel beside the full list; nothing is merged or compared here.
  fields.disabled_choices = text_values(options.disabled);
  fields.unavailable_help = options.unavailable_help;
  fields.help_text = options.help_text;
  return graph::ParamSchema(fields);
}

graph::NodeHandler provider_stand_in(std::string label) {
  // The message is composed once and owned by the handler, so it outlives the label passed in.
  return [message = std::move(label) + " is not available in this build yet."](
             graph::NodeContext&, const core::Mapping&, const core::Mapping&) -> core::Value {
    throw RuntimeError(message);
  };
}

graph::NodeDefinition::Fields provider_node_fields(ProviderNodeHeader header) {
  graph::NodeDefinition::Fields f;
  f.type_id = std::move(header.type_id);
  f.label = std::move(header.label);
  f.category = std::move(header.category);
  f.behavior = header.behavior;
  f.version = std::move(header.version);
  f.help_text = std::move(header.help_text);
  f.generative = header.generative;
  // Reads `f.label` because `header.label` has already been moved from.
  f.handler = provider_stand_in(f.label);
  return f;
}

}  // namespace tessary::nodes
