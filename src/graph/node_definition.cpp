#include "graph/node_definition.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "graph/name_rules.hpp"
#include "graph/storyboard_ports.hpp"

namespace tessary::graph {

namespace {

template <typename Named>
bool names_unique(const std::vector<Named>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (items[i].name() == items[j].name()) return false;
    }
  }
  return true;
}

bool valid_behavior(Behavior behavior) {
  return behavior == Behavior::MAP || behavior == Behavior::EXPAND || behavior == Behavior::REDUCE;
}

constexpr std::string_view RETENTION_TEXTS[] = {"content", "latest_per_node", "latest_terminal_per_node"};
constexpr const char* RETENTION_RULE =
    "Node cache retention must be content, latest_per_node, or latest_terminal_per_node";

bool valid_retention(CacheRetention retention) {
  return static_cast<std::size_t>(retention) < std::size(RETENTION_TEXTS);
}

bool valid_routing(ValueRouting routing) {
  return routing == ValueRouting::NONE || routing == ValueRouting::INPUT_VALUE ||
         routing == ValueRouting::REFERENCED_OUTPUT;
}

bool valid_storyboard_inputs(StoryboardInputs inputs) {
  return inputs == StoryboardInputs::NONE || inputs == StoryboardInputs::IMAGE || inputs == StoryboardInputs::MEDIA;
}

void check_fields(const NodeDefinition::Fields& f) {
  if (!is_node_type_id(f.type_id)) throw ValueError("Node type identifiers have invalid syntax");
  if (f.label.empty()) throw ValueError("Node labels cannot be empty");
  if (f.category.empty()) throw ValueError("Node categories cannot be empty");
  if (!valid_behavior(f.behavior)) throw TypeError("Node behavior must be a Behavior value");
  if (f.outputs.empty()) throw ValueError("Nodes require at least one output");
  // Ports and parameters are typed declarations, checked when they were built.
  if (!names_unique(f.inputs)) throw ValueError("Node input names must be unique");
  if (!names_unique(f.outputs)) throw ValueError("Node output names must be unique");
  if (!names_unique(f.params)) throw ValueError("Node parameter names must be unique");
  if (!f.handler) throw TypeError("Node handlers must be callable");
  // Hooks are absent or callable by construction of std::function.
  if (f.version.empty()) throw ValueError("Node versions cannot be empty");
  if (!valid_retention(f.cache_retention)) throw ValueError(RETENTION_RULE);
  if (!f.cacheable && f.cache_retention != CacheRetention::CONTENT) {
    throw ValueError("Non-cacheable nodes cannot own retained cache entries");
  }
  if (f.parallel_items < 1) throw ValueError("Node parallel item counts must be one or greater");
  if (f.parallel_items > 1 && f.slow) throw ValueError("Slow nodes must run their items one at a time");
  if (!is_cache_suffix(f.cache_suffix)) throw ValueError("Cache suffixes must be simple lowercase extensions");
  if (!f.required_secret.empty() && !is_identifier(f.required_secret)) {
    throw ValueError("Required provider secrets must use identifier syntax");
  }
  if (!f.required_secret_param.empty() && !is_identifier(f.required_secret_param)) {
    throw ValueError("Required provider secret parameters must use identifier syntax");
  }
  if (!f.required_secret.empty() && !f.required_secret_param.empty()) {
    throw ValueError("Provider requirements must be static or parameter-selected");
  }
  if (!f.required_secret_values.empty() && f.required_secret_param.empty()) {
    throw ValueError("Provider secret choices require a selector parameter");
  }
  for (const auto& [choice, key_name] : f.required_secret_values) {
    if (!is_identifier(core::text_form(key_name)))
      throw ValueError("Provider secret choices must use identifier syntax");
  }
  for (const auto& capability : f.required_capabilities) {
    if (!is_identifier(capability)) throw ValueError("Required capabilities must use identifier syntax");
  }
  const auto declared_output = [&](const std::string& name) {
    return std::any_of(f.outputs.begin(), f.outputs.end(), [&](const PortSchema& port) { return port.name() == name; });
  };
  bool outputs_named = f.bare_value_output.empty() || declared_output(f.bare_value_output);
  for (const auto& names : f.partial_outputs) {
    outputs_named = outputs_named && std::all_of(names.begin(), names.end(), declared_output);
  }
  if (!outputs_named) throw ValueError("Output roles must name declared outputs");
  for (const auto& [tool, version] : f.tool_versions) {
    if (!version.is_text()) throw TypeError("Tool versions must be strings");
  }
  for (const auto& [model, capacity] : f.reference_capacities) {
    if (model.empty()) throw TypeError("Reference capacity models must be non-empty strings");
    if (!capacity.is_null() && !(capacity.is_int() && capacity.as_int() >= 0)) {
      throw TypeError("Reference capacities must be nonnegative integers or null");
    }
  }
  if (!valid_routing(f.routing)) throw TypeError("Node value routing must be a ValueRouting value");
  if (!valid_storyboard_inputs(f.storyboard_inputs)) {
    throw TypeError("Node storyboard inputs must be a StoryboardInputs value");
  }
}

const PortSchema* find_port(const std::vector<PortSchema>& ports, std::string_view name) {
  for (const auto& port : ports) {
    if (port.name() == name) return &port;
  }
  return nullptr;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

void add_sorted_unique(std::vector<std::string>& names, const std::string& name) {
  auto it = std::lower_bound(names.begin(), names.end(), name);
  if (it == names.end() || *it != name) names.insert(it, name);
}

core::Json frozen_json(const core::FrozenDict& dict) { return core::json_ready(core::Value(dict)); }

// ---------------------------------------------------------------------------
// Storyboard ports of nodes whose layers add inputs

void append_storyboard_ports(const GraphNode& node, StoryboardInputs kind, std::vector<PortSchema>& ports) {
  const bool media_images = kind == StoryboardInputs::MEDIA;
  const core::Value* state = node.params().find("state");
  if (state == nullptr || !core::truth_value(*state)) return;
  const core::Pairs* state_fields = core::object_pairs(*state);
  // A state that cannot be read takes the same path as an invalid storyboard:
  // the caller reports the node, never the whole graph.
  if (state_fields == nullptr) throw ValueError("Compositor state must be an object");
  const core::Value* layers_value = core::find_member(*state_fields, "layers");
  if (layers_value == nullptr || layers_value->is_null()) return;
  const std::vector<core::Value>* layers = core::list_items(*layers_value);
  if (layers == nullptr) throw ValueError("Compositor state layers must be a list");
  static const core::Value no_storyboard;
  for (const auto& layer : *layers) {
    const core::Pairs* layer_fields = core::object_pairs(layer);
    if (layer_fields == nullptr) throw ValueError("Compositor state layers must be objects");
    const core::Value* kind = core::find_member(*layer_fields, "kind");
    if (kind == nullptr || !kind->is_text() || kind->as_text() != "storyboard") continue;
    const core::Value* raw_board = core::find_member(*layer_fields, "storyboard");
    const core::Value board = normalize_storyboard(raw_board ? *raw_board : no_storyboard);
    const core::Value* layer_id = core::find_member(*layer_fields, "layer_id");
    if (layer_id == nullptr || !layer_id->is_text()) throw ValueError("Invalid storyboard group identity");
    for (auto& port : storyboard_ports(layer_id->as_text(), board)) {
      PortFields fields;
      fields.name = std::move(port.name);
      fields.label = std::move(port.label);
      fields.required = false;
      fields.many = false;
      if (port.role == "image") {
        fields.port_type = media_images ? PortType::MEDIA : PortType::IMAGE;
        fields.accepts_many = media_images;
      } else {
        fields.port_type = PortType::TEXT;
      }
      ports.emplace_back(fields);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Cache retention texts

std::string_view to_text(CacheRetention retention) noexcept {
  TESSARY_ASSERT(valid_retention(retention), "a retention is one of the declared members");
  return RETENTION_TEXTS[static_cast<std::size_t>(retention)];
}

std::optional<CacheRetention> cache_retention_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(RETENTION_TEXTS); ++i) {
    if (RETENTION_TEXTS[i] == text) return static_cast<CacheRetention>(i);
  }
  return std::nullopt;
}

CacheRetention parse_cache_retention(std::string_view text) {
  if (const auto retention = cache_retention_from_text(text)) return *retention;
  throw ValueError(RETENTION_RULE);
}

// ---------------------------------------------------------------------------
// NodeDefinition

NodeDefinition::NodeDefinition(Fields fields) {
  check_fields(fields);
  fields_ = std::make_shared<const Fields>(std::move(fields));
}

NodeDefinitionPtr NodeDefinition::create(Fields fields) {
  return std::make_shared<const NodeDefinition>(std::move(fields));
}

const PortSchema& NodeDefinition::input_port(std::string_view name) const {
  if (const PortSchema* port = find_port(fields_->inputs, name)) return *port;
  throw KeyError(std::string(name));
}

const PortSchema& NodeDefinition::output_port(std::string_view name) const {
  if (const PortSchema* port = find_port(fields_->outputs, name)) return *port;
  throw KeyError(std::string(name));
}

const ParamSchema* NodeDefinition::find_param(std::string_view name) const noexcept {
  for (const auto& param : fields_->params) {
    if (param.name() == name) return &param;
  }
  return nullptr;
}

namespace {

// The values resolve_params lists, in its order: defaults in declaration
// order, then names first supplied, then names first given by the override,
// each with the last value given for it. Refuses unknown names, overridden
// fixed parameters and missing required ones as resolve_params does, then
// calls `visit(parameter index, value)` for each, in order.
template <typename Visit>
void visit_resolved(const NodeDefinition& definition, const core::Pairs& supplied, const core::Pairs& overrides,
                    Visit&& visit) {
  const auto& params = definition.params();
  std::vector<std::string> unknown;
  for (const core::Pairs* source : {&supplied, &overrides}) {
    for (const auto& member : *source) {
      if (definition.find_param(member.first) == nullptr) add_sorted_unique(unknown, member.first);
    }
  }
  if (!unknown.empty()) throw ValueError("Unknown parameters: " + joined(unknown));

  std::vector<std::string> fixed;
  for (const auto& member : overrides) {
    if (!definition.find_param(member.first)->overrideable()) add_sorted_unique(fixed, member.first);
  }
  if (!fixed.empty()) throw ValueError("Parameters cannot be overridden: " + joined(fixed));

  // Every key is a declared parameter, so each parameter's place in the
  // order is tracked by parameter index. The tables live on the stack for the
  // usual few dozen parameters: graph validation resolves every node's.
  constexpr std::size_t ON_STACK = 32;
  std::array<std::size_t, ON_STACK> position_stack;
  std::array<std::size_t, ON_STACK> param_at_stack;
  std::array<const core::Value*, ON_STACK> value_at_stack;
  std::vector<std::size_t> position_heap;
  std::vector<std::size_t> param_at_heap;
  std::vector<const core::Value*> value_at_heap;
  std::size_t* position = position_stack.data();
  std::size_t* param_at = param_at_stack.data();
  const core::Value** value_at = value_at_stack.data();
  if (params.size() > ON_STACK) {
    position_heap.resize(params.size());
    param_at_heap.resize(params.size());
    value_at_heap.resize(params.size());
    position = position_heap.data();
    param_at = param_at_heap.data();
    value_at = value_at_heap.data();
  }
  std::fill(position, position + params.size(), SIZE_MAX);
  std::size_t count = 0;
  const auto put = [&](std::size_t index, const core::Value& value) {
    if (position[index] == SIZE_MAX) {
      position[index] = count;
      param_at[count++] = index;
    }
    value_at[position[index]] = &value;
  };
  const auto index_of = [&](std::string_view name) {
    const ParamSchema* param = definition.find_param(name);
    TESSARY_ASSERT(param != nullptr, "unknown names were refused above");
    return static_cast<std::size_t>(param - params.data());
  };
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].has_default()) put(i, *params[i].default_value());
  }
  for (const auto& member : supplied) put(index_of(member.first), member.second);
  for (const auto& member : overrides) put(index_of(member.first), member.second);

  std::vector<std::string> missing;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required() && position[i] == SIZE_MAX) missing.push_back(params[i].name());
  }
  if (!missing.empty()) throw ValueError("Missing required parameters: " + joined(missing));

  for (std::size_t i = 0; i < count; ++i) visit(param_at[i], *value_at[i]);
}

const core::Pairs& no_override() {
  static const core::Pairs none;
  return none;
}

}  // namespace

core::Mapping NodeDefinition::resolve_params(const core::Pairs& supplied, const core::Pairs* override_values) const {
  const auto& params = fields_->params;
  core::Mapping result;
  result.items.reserve(params.size());
  visit_resolved(*this, supplied, override_values ? *override_values : no_override(),
                 [&](std::size_t index, const core::Value& value) {
                   result.items.push_back(core::Member{params[index].name(), value});
                   params[index].validate(result.items.back().second);
                 });
  return result;
}

void NodeDefinition::check_params(const core::FrozenDict& supplied, const core::FrozenDict* override_values) const {
  const auto& params = fields_->params;
  visit_resolved(*this, supplied.items_tuple(), override_values ? override_values->items_tuple() : no_override(),
                 [&](std::size_t index, const core::Value& value) { params[index].validate(value); });
}

core::Mapping NodeDefinition::resolve_params(const core::FrozenDict& supplied,
                                             const core::FrozenDict* override_values) const {
  return resolve_params(supplied.items_tuple(), override_values ? &override_values->items_tuple() : nullptr);
}

core::Mapping NodeDefinition::resolve_params(const core::Mapping& supplied,
                                             const core::Mapping* override_values) const {
  return resolve_params(supplied.items, override_values ? &override_values->items : nullptr);
}

core::Decimal NodeDefinition::estimate_cost(const core::Mapping& params, const core::Mapping* inputs) const {
  core::Decimal price;
  if (inputs != nullptr && fields_->input_cost_estimator) {
    price = fields_->input_cost_estimator(params, *inputs);
  } else if (fields_->paid_estimator) {
    price = fields_->paid_estimator(params);
  } else {
    return core::Decimal();
  }
  // A Decimal is always finite; only the sign can be wrong.
  if (price.sign() < 0) throw ValueError("Cost estimates must be finite and nonnegative");
  return price;
}

core::Json NodeDefinition::to_public_dict() const {
  const Fields& f = *fields_;
  core::Json out = core::Json::object();
  out["type"] = f.type_id;
  out["label"] = f.label;
  out["category"] = f.category;
  out["behavior"] = std::string(to_text(f.behavior));
  out["version"] = f.version;
  out["help"] = f.help_text;
  out["paid"] = is_paid();
  out["cacheable"] = f.cacheable;
  out["cache_retention"] = std::string(to_text(f.cache_retention));
  out["generative"] = f.generative;
  out["slow"] = f.slow;
  out["reactive"] = f.reactive;
  out["targeted_auto_export"] = f.targeted_auto_export;
  out["manual_only"] = f.manual_only;
  out["palette_hidden"] = f.palette_hidden;
  out["required_secret"] = f.required_secret;
  out["required_secret_param"] = f.required_secret_param;
  out["required_secret_values"] = frozen_json(f.required_secret_values);
  core::Json capabilities = core::Json::array();
  for (const auto& capability : f.required_capabilities) capabilities.push_back(capability);
  out["required_capabilities"] = std::move(capabilities);
  out["reference_capacities"] = frozen_json(f.reference_capacities);
  for (const auto& [key, ports] :
       {std::pair<const char*, const std::vector<PortSchema>*>{"inputs", &f.inputs}, {"outputs", &f.outputs}}) {
    core::Json list = core::Json::array();
    for (const auto& port : *ports) list.push_back(port.to_public_dict());
    out[key] = std::move(list);
  }
  core::Json params = core::Json::array();
  core::Json overrideable = core::Json::array();
  for (const auto& param : f.params) {
    params.push_back(param.to_public_dict());
    if (param.overrideable()) overrideable.push_back(param.name());
  }
  out["params"] = std::move(params);
  core::Json override_schema = core::Json::object();
  override_schema["key"] = "source_filename";
  override_schema["params"] = std::move(overrideable);
  out["override_schema"] = std::move(override_schema);
  return out;
}

// ---------------------------------------------------------------------------
// Ports of a graph node

std::string exposed_param_port_name(std::string_view param_name) {
  return std::string(EXPOSED_PARAM_PREFIX) + std::string(param_name);
}

std::optional<std::string> exposed_param_name(std::string_view handle) {
  const std::string logical = logical_port_name(handle);
  if (logical.compare(0, EXPOSED_PARAM_PREFIX.size(), EXPOSED_PARAM_PREFIX) != 0) return std::nullopt;
  std::string rest = logical.substr(EXPOSED_PARAM_PREFIX.size());
  if (!is_identifier(rest)) return std::nullopt;
  return rest;
}

PortSchema exposed_param_port(const NodeDefinition& definition, std::string_view param_name) {
  const std::string name(param_name);
  const ParamSchema* param = definition.find_param(param_name);
  if (param == nullptr) throw ValueError("Unknown exposed parameter: " + name);
  if (!param->overrideable()) throw ValueError("Parameter " + name + " cannot be exposed as an input");
  PortFields fields;
  switch (param->kind()) {
    case ParamKind::TEXT: fields.port_type = PortType::TEXT; break;
    case ParamKind::NUMBER:
    case ParamKind::INTEGER: fields.port_type = PortType::NUMBER; break;
    default: throw ValueError("Parameter " + name + " does not support a typed input");
  }
  fields.name = exposed_param_port_name(param_name);
  if (find_port(definition.inputs(), fields.name) != nullptr) {
    throw ValueError("Parameter input " + fields.name + " conflicts with a declared input");
  }
  fields.label = param->label();
  fields.required = false;
  fields.many = false;
  return PortSchema(fields);
}

PortSchema resolved_output_port(const NodeDefinition& definition, std::string_view handle) {
  const PortSchema& declared = definition.output_port(logical_port_name(handle));
  if (!port_slot(handle) || declared.port_type() == PortType::VIDEO) return declared;
  // One item of a many-valued output. Only a list port may accept a whole
  // collection, an input-side flag that a single item never carries.
  PortFields single = declared.fields();
  single.many = false;
  single.accepts_collection = false;
  return PortSchema(single);
}

std::vector<PortSchema> node_input_ports(const NodeDefinition& definition, const GraphNode& node) {
  std::vector<PortSchema> ports = definition.inputs();
  if (definition.storyboard_inputs() != StoryboardInputs::NONE) {
    append_storyboard_ports(node, definition.storyboard_inputs(), ports);
  }
  for (const auto& name : node.exposed_params()) ports.push_back(exposed_param_port(definition, name));
  return ports;
}

}  // namespace tessary::graph
