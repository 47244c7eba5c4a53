/*
 * Keeps node definitions in a map ordered by type id and renders them as a JSON schema.
 * Registration fills the map on one thread until the registry is closed; lookups and schema
 * building then read it without a lock. Both schema accessors and the text form go through one
 * builder, so they can't drift apart.
 */
#include "graph/node_registry.hpp"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"

namespace tessary::graph {

const NodeDefinitionPtr& NodeRegistry::register_definition(NodeDefinitionPtr definition) {
  // Must come first, since the type id is read through this pointer below.
  if (!definition) throw TypeError("Registry entries must be NodeDefinition values");
  if (closed()) throw RuntimeError("Node types can only be registered while the application starts");
  // Readers take no lock, so registration must stay on the one start-up thread.
  if (registration_thread_ == std::thread::id()) registration_thread_ = std::this_thread::get_id();
  TESSARY_ASSERT(registration_thread_ == std::this_thread::get_id(), "node types are registered on one thread");
  const std::string& type_id = definition->type_id();
  if (definitions_.count(type_id) != 0) throw ValueError("Node type " + type_id + " is already registered");
  // The map copies the id as its key. The returned reference stays valid through later
  // registrations, because map insertions don't move existing entries.
  return definitions_.emplace(type_id, std::move(definition)).first->second;
}

const NodeDefinitionPtr& NodeRegistry::get(std::string_view type_id) const {
  // The map's transparent `std::less<>` lets a string_view be looked up without building a
  // temporary string.
  const auto it = definitions_.find(type_id);
  if (it == definitions_.end()) throw KeyError("Unknown node type " + std::string(type_id));
  return it->second;
}

const NodeDefinition* NodeRegistry::find(std::string_view type_id) const noexcept {
  const auto it = definitions_.find(type_id);
  // The pointer is borrowed: the registry keeps ownership, so callers must not delete it.
  return it == definitions_.end() ? nullptr : it->second.get();
}

std::vector<NodeDefinitionPtr> NodeRegistry::definitions() const {
  std::vector<NodeDefinitionPtr> out;
  out.reserve(definitions_.size());
  for (const auto& [type_id, definition] : definitions_) out.push_back(definition);
  return out;
}

core::Json NodeRegistry::to_public_dict() const {
  core::Json out = core::Json::object();
  out["schema_version"] = NODE_SCHEMA_VERSION;
  core::Json port_types = core::Json::array();
  for (const PortType type : all_port_types()) port_types.push_back(std::string(to_text(type)));
  out["port_types"] = std::move(port_types);
  core::Json behaviors = core::Json::array();
  // Listed by hand, so a new behavior reaches the schema only once added here.
  for (const Behavior behavior : {Behavior::MAP, Behavior::EXPAND, Behavior::REDUCE}) {
    behaviors.push_back(std::string(to_text(behavior)));
  }
  out["behaviors"] = std::move(behaviors);
  core::Json override_schema = core::Json::object();
  override_schema["key"] = "source_filename";
  override_schema["value"] = "partial_params";
  out["override_schema"] = std::move(override_schema);
  core::Json nodes = core::Json::array();
  // Map order makes the array independent of registration order: registering "b" then "a" still
  // lists "a" first.
  for (const auto& [type_id, definition] : definitions_) nodes.push_back(definition->to_public_dict());
  out["nodes"] = std::move(nodes);
  return out;
}

core::Json NodeRegistry::public_schema() const { return to_public_dict(); }

std::string NodeRegistry::to_json() const { return core::to_canonical_json(to_public_dict()); }

}  // namespace tessary::graph
