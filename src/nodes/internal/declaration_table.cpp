/*
 * Builds the fields of a node definition from a JSON declaration, so that a node can be described
 * as data. declared_fields parses the text and declared_fields_of reads the document, turning port
 * rows and parameter objects into mappings that the graph schemas' own build functions take.
 * Malformed declarations end in an exception, not in a partly filled result.
 */
#include "nodes/internal/declaration_table.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/value_json.hpp"

namespace tessary::nodes::internal {

namespace {

using core::Json;

graph::PortSchema port_of(const Json& row) {
  if (!row.is_array() || row.size() < 3) throw TypeError("A declared port is [name, type, label, flags]");
  core::Mapping fields;
  fields.set("name", core::Value(row[0].get<std::string>()));
  fields.set("port_type", core::Value(row[1].get<std::string>()));
  fields.set("label", core::Value(row[2].get<std::string>()));
  if (row.size() > 3) {
    // Flags are copied under their own names without a check here; what they may be is left to
    // PortSchema::build.
    for (const auto& [key, value] : row[3].items()) fields.set(key, core::value_from_json(value));
  }
  return graph::PortSchema::build(fields);
}

std::vector<graph::PortSchema> ports_of(const Json& declaration, const char* key) {
  std::vector<graph::PortSchema> out;
  // An absent key means no ports, and rows keep their declared order.
  if (const auto found = declaration.find(key); found != declaration.end()) {
    for (const auto& row : *found) out.push_back(port_of(row));
  }
  return out;
}

}  // namespace

graph::NodeDefinition::Fields declared_fields(std::string_view json_text) {
  return declared_fields_of(core::parse_json(json_text));
}

graph::NodeDefinition::Fields declared_fields_of(const Json& declaration) {
  graph::NodeDefinition::Fields f;
  // These three are required, and at() throws without them. type_id is read first because the
  // error messages below name it.
  f.type_id = declaration.at("type_id").get<std::string>();
  f.label = declaration.at("label").get<std::string>();
  f.category = declaration.at("category").get<std::string>();
  const auto behavior = graph::behavior_from_text(declaration.value("behavior", "map"));
  if (!behavior) throw ValueError("Unknown behaviour in the declaration of " + f.type_id);
  f.behavior = *behavior;
  f.version = declaration.value("version", "1");
  f.help_text = declaration.value("help", "");
  if (const auto flags = declaration.find("flags"); flags != declaration.end()) {
    // A flag is a bare name that switches one field away from its default; "not_cacheable" is the
    // one that sets false. An unknown name throws, so a misspelt flag cannot pass unnoticed.
    for (const auto& flag : *flags) {
      const std::string name = flag.get<std::string>();
      if (name == "reactive")
        f.reactive = true;
      else if (name == "not_cacheable")
        f.cacheable = false;
      else if (name == "manual_only")
        f.manual_only = true;
      else if (name == "palette_hidden")
        f.palette_hidden = true;
      else
        throw ValueError("Unknown flag " + name + " in the declaration of " + f.type_id);
    }
  }
  f.inputs = ports_of(declaration, "inputs");
  f.outputs = ports_of(declaration, "outputs");
  if (const auto params = declaration.find("params"); params != declaration.end()) {
    // The converted value is a temporary that lives until the end of the statement, long enough
    // for build to read its mapping.
    for (const auto& param : *params)
      f.params.push_back(graph::ParamSchema::build(core::value_from_json(param).as_mapping()));
  }
  return f;
}

}  // namespace tessary::nodes::internal
