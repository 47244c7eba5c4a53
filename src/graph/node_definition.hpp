// node_definition.hpp — the complete declaration of one node type.
//
// A `NodeDefinition` holds a node type's identity and labels, its item
// behaviour, its typed input and output ports and its parameters, the handler
// that computes one item, its caching policy, its flags for the interface and
// the run pipeline, its price, count, item-key, plan and asset hooks, and what
// it needs of the outside world (a provider key, a local capability, a limit of
// reference images per model). The built-in catalogue and the plug-in loader
// build one per node type and hand it to the node registry; the executor and the
// estimate read everything else from it.
//
// Building a definition checks all of its rules in a fixed order and throws the
// first broken rule's ValueError or TypeError, so a faulty node type stops the
// catalogue at start-up instead of failing inside a run. A definition is an
// immutable value shared as `NodeDefinitionPtr` (shared_ptr to const); its
// fields live in one shared block, so copies are cheap. `replaced(edit)` makes a
// changed copy and checks it again like a new one:
//
//   auto paid = definition.replaced([](NodeDefinition::Fields& f) { f.parallel_items = 8; });
//
// This header also holds the three operations every reader of a graph needs in
// the same form, so that validation and execution never disagree about sockets:
// resolving a node's parameters (`resolve_params`), resolving an output handle
// with a slot (`resolved_output_port`) and a graph node's effective inputs
// (`node_input_ports`: declared inputs, the dynamic storyboard ports of
// compositor and storyboard nodes, and the ports of exposed parameters).
//
// Hooks are called concurrently by executor threads; they must be safe to call
// from any thread. Everything else here is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "graph/graph_payload.hpp"
#include "core/json_text.hpp"
#include "graph/node_context_fwd.hpp"
#include "graph/node_schema.hpp"
#include "core/value.hpp"

namespace tessary::graph {

// Hook signatures. Parameters are the resolved parameter mapping; inputs and
// outputs are mappings keyed by port name.

// Computes one item: one value, or a mapping by output port name.
using NodeHandler = std::function<core::Value(NodeContext& context, const core::Mapping& params, const core::Mapping& inputs)>;
// The price of one invocation in US dollars.
using CostEstimator = std::function<core::Decimal(const core::Mapping& params)>;
// The same price, taking the actual or planned inputs into account.
using InputCostEstimator = std::function<core::Decimal(const core::Mapping& params, const core::Mapping& inputs)>;
// Digests of outside assets the result depends on (inputs are empty for a
// source node in an estimate).
using AssetHasher = std::function<std::vector<std::string>(const core::Mapping& params, const core::Mapping& inputs)>;
// The number of output items for a number of input items.
using CountEstimator = std::function<std::int64_t(const core::Mapping& params, std::int64_t input_items)>;
// One item key (or none) per output item of a source node.
using ItemKeysEstimator =
    std::function<std::vector<std::optional<std::string>>(const core::Mapping& params, std::int64_t output_items)>;
// The plan of a node's outputs before running.
using PlanEstimator = std::function<core::Value(const core::Mapping& params, const core::Mapping& planned_inputs)>;
// Called when an item is served from the node cache, with the cached outputs.
using CacheHitHook = std::function<void(NodeContext& context, const core::Mapping& params, const core::Mapping& outputs)>;

// The node types whose storyboard layers add dynamic input ports.
inline constexpr std::string_view COMPOSITOR_NODE_TYPE = "plugin.compositor.compositor";
inline constexpr std::string_view STORYBOARD_NODE_TYPE = "plugin.storyboard.storyboard";

class NodeDefinition;
using NodeDefinitionPtr = std::shared_ptr<const NodeDefinition>;

class NodeDefinition {
 public:
  // Fields in declaration order (designated initializers follow this order).
  struct Fields {
    std::string type_id;
    std::string label;
    std::string category;
    Behavior behavior = Behavior::MAP;
    std::vector<PortSchema> inputs;
    std::vector<PortSchema> outputs;
    std::vector<ParamSchema> params;
    NodeHandler handler;
    std::string version = "1";
    std::string help_text;
    bool cacheable = true;
    // "content", "latest_per_node" or "latest_terminal_per_node".
    std::string cache_retention = "content";
    bool generative = false;
    bool slow = false;
    bool reactive = false;
    bool targeted_auto_export = true;
    bool manual_only = false;
    bool palette_hidden = false;
    std::string preview_output;
    std::int64_t parallel_items = 1;
    CostEstimator paid_estimator;
    InputCostEstimator input_cost_estimator;
    AssetHasher asset_hasher;
    CountEstimator count_estimator;
    ItemKeysEstimator item_keys_estimator;
    PlanEstimator plan_estimator;
    CacheHitHook on_cache_hit;
    core::FrozenDict tool_versions;  // text -> text
    // Node-cache entries are written as typed JSON text.
    std::string cache_suffix = ".json";
    std::string required_secret;
    std::string required_secret_param;
    core::FrozenDict required_secret_values;  // parameter value -> provider key name
    std::vector<std::string> required_capabilities;
    core::FrozenDict reference_capacities;  // model -> non-negative integer or null (unlimited)
  };

  // Runs every building check; throws ValueError / TypeError.
  explicit NodeDefinition(Fields fields);
  static NodeDefinitionPtr create(Fields fields);

  // A checked copy whose fields `edit` changed.
  template <typename Edit>
  NodeDefinitionPtr replaced(Edit&& edit) const {
    Fields copy = *fields_;
    std::forward<Edit>(edit)(copy);
    return create(std::move(copy));
  }

  const Fields& fields() const noexcept { return *fields_; }
  const std::string& type_id() const noexcept { return fields_->type_id; }
  const std::string& label() const noexcept { return fields_->label; }
  const std::string& category() const noexcept { return fields_->category; }
  Behavior behavior() const noexcept { return fields_->behavior; }
  const std::vector<PortSchema>& inputs() const noexcept { return fields_->inputs; }
  const std::vector<PortSchema>& outputs() const noexcept { return fields_->outputs; }
  const std::vector<ParamSchema>& params() const noexcept { return fields_->params; }
  const NodeHandler& handler() const noexcept { return fields_->handler; }
  const std::string& version() const noexcept { return fields_->version; }
  const std::string& implementation_version() const noexcept { return fields_->version; }
  bool generative() const noexcept { return fields_->generative; }
  bool cacheable() const noexcept { return fields_->cacheable; }
  bool slow() const noexcept { return fields_->slow; }
  bool manual_only() const noexcept { return fields_->manual_only; }
  const core::FrozenDict& reference_capacities() const noexcept { return fields_->reference_capacities; }
  // Declares a price hook of either kind.
  bool is_paid() const noexcept {
    return static_cast<bool>(fields_->paid_estimator) || static_cast<bool>(fields_->input_cost_estimator);
  }

  // The declared input / output of that name; KeyError carrying the name.
  const PortSchema& input_port(std::string_view name) const;
  const PortSchema& output_port(std::string_view name) const;
  // The declared parameter of that name, or null.
  const ParamSchema* find_param(std::string_view name) const noexcept;

  // Defaults, then `supplied`, then `override`; each value checked by its
  // parameter. ValueError / TypeError with the first failure. The mapping keeps
  // that order (defaults in declaration order, then names first supplied, then
  // names first given by the override).
  core::Mapping resolve_params(const core::Pairs& supplied, const core::Pairs* override_values = nullptr) const;
  core::Mapping resolve_params(const core::FrozenDict& supplied, const core::FrozenDict* override_values = nullptr) const;
  core::Mapping resolve_params(const core::Mapping& supplied, const core::Mapping* override_values = nullptr) const;

  // The price of one invocation: the input-aware estimator when `inputs` is
  // given (an empty mapping counts) and declared, else the parameters-only
  // estimator, else 0. A negative price is a ValueError.
  core::Decimal estimate_cost(const core::Mapping& params, const core::Mapping* inputs = nullptr) const;

  // The public node-type object, keys in their published order.
  core::Json to_public_dict() const;

 private:
  std::shared_ptr<const Fields> fields_;
};

// "param__" followed by the parameter name.
std::string exposed_param_port_name(std::string_view param_name);
// The parameter an exposed-parameter handle feeds: the logical name's rest
// after "param__" when that is an identifier, else nothing.
std::optional<std::string> exposed_param_name(std::string_view handle);
// The input port that feeds an exposed parameter; ValueError when the
// parameter is unknown, not overrideable, of an untyped kind or its port name
// collides with a declared input.
PortSchema exposed_param_port(const NodeDefinition& definition, std::string_view param_name);

// The declared output named by the handle's logical name (KeyError when there
// is none). With a slot the handle stands for one item: a Video output is
// returned as declared, any other as a single-valued copy. A slot too large for
// int64 is a ValueError.
PortSchema resolved_output_port(const NodeDefinition& definition, std::string_view handle);

// The node's effective inputs: declared inputs, then the storyboard ports of a
// compositor or storyboard node, then one port per exposed parameter.
// ValueError / TypeError when the stored state or an exposure is invalid.
std::vector<PortSchema> node_input_ports(const NodeDefinition& definition, const GraphNode& node);

}  // namespace tessary::graph
