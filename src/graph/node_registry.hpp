// node_registry.hpp — the table of every node type, its public schema, and
// graph validation.
//
// `NodeRegistry` maps node type ids to their `NodeDefinition`s. At start-up the
// built-in catalogue and then the plug-in loader register their definitions on
// the start-up thread; `close()` then ends registration for good (a later
// `register_definition` is refused), before the service threads start. From
// then on the registry is only read, by any number of threads at once, without
// a lock.
//
// `validate_graph` is the one gate every graph passes before it is priced,
// previewed or run. It never raises for a bad graph: it returns a
// `ValidationResult` listing every problem as a coded `ValidationIssue` (stable
// snake_case code, user-facing message, the node and edge concerned) in the
// order the checks find them, warnings that do not block a run, and, for a valid
// graph, the one deterministic run order: among the nodes ready to run, the
// smallest id in code-point order comes first. Validation keeps all its working
// state in the call and runs in time linear in nodes plus edges (apart from the
// ordering heap), so the canvas can validate on every edit. What a rule needs
// to know of a node type it asks of the definition's role fields and hooks,
// never of its type id; every walk over the graph keeps its own stack.
//
// `validate_connection` applies the same connection rules to one prospective
// edge between two node types and raises `ConnectionValidationError` with a
// code. `topological_order` raises `GraphValidationError` for an invalid graph.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"

namespace tessary::graph {

struct ValidationIssue {
  std::string code;
  std::string message;
  std::optional<std::string> node_id;
  std::optional<std::string> edge_id;

  // {"code", "message", "node_id", "edge_id"}; absent ids are null.
  core::Json to_public_dict() const;
  bool operator==(const ValidationIssue&) const = default;
};

class ValidationResult {
 public:
  // ValueError "Validation state must match its errors" unless `valid` is true
  // exactly when there are no errors.
  ValidationResult(bool valid, std::vector<ValidationIssue> errors, std::vector<std::string> order,
                   std::vector<ValidationIssue> warnings = {});

  bool valid() const noexcept { return valid_; }
  const std::vector<ValidationIssue>& errors() const noexcept { return errors_; }
  const std::vector<std::string>& order() const noexcept { return order_; }
  const std::vector<ValidationIssue>& warnings() const noexcept { return warnings_; }

  // {"valid", "errors", "warnings", "order"}.
  core::Json to_public_dict() const;

 private:
  bool valid_;
  std::vector<ValidationIssue> errors_;
  std::vector<std::string> order_;
  std::vector<ValidationIssue> warnings_;
};

// An invalid graph reached an operation that needs a valid one.
class GraphValidationError : public ValueError {
 public:
  explicit GraphValidationError(ValidationResult result)
      : ValueError("Graph validation failed"), result_(std::move(result)) {}
  const char* kind() const noexcept override { return "GraphValidationError"; }
  const ValidationResult& result() const noexcept { return result_; }

 private:
  ValidationResult result_;
};

// A prospective connection breaks a rule; `code` is the issue code.
class ConnectionValidationError : public ValueError {
 public:
  ConnectionValidationError(std::string code, const std::string& message)
      : ValueError(message), code_(std::move(code)) {}
  const char* kind() const noexcept override { return "ConnectionValidationError"; }
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

inline constexpr std::int64_t NODE_SCHEMA_VERSION = 1;

class NodeRegistry {
 public:
  NodeRegistry() = default;
  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;

  // Adds a definition and returns it. TypeError "Registry entries must be
  // NodeDefinition values" for a null pointer, ValueError "Node type <id> is
  // already registered" for a taken id, RuntimeError once closed.
  const NodeDefinitionPtr& register_definition(NodeDefinitionPtr definition);
  // Ends registration; call once start-up has registered every type and before
  // other threads read the registry.
  void close() noexcept { closed_.store(true, std::memory_order_release); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // KeyError "Unknown node type <id>".
  const NodeDefinitionPtr& get(std::string_view type_id) const;
  // The definition, or null.
  const NodeDefinition* find(std::string_view type_id) const noexcept;
  bool contains(std::string_view type_id) const noexcept { return find(type_id) != nullptr; }
  std::size_t size() const noexcept { return definitions_.size(); }
  // All definitions sorted by type id (code-point order).
  std::vector<NodeDefinitionPtr> definitions() const;

  // {"schema_version", "port_types", "behaviors", "override_schema", "nodes"}.
  core::Json to_public_dict() const;
  core::Json public_schema() const;
  // The public schema as compact text with sorted keys.
  std::string to_json() const;

  // Throws ConnectionValidationError when the connection breaks a rule.
  void validate_connection(std::string_view source_type, std::string_view source_handle, std::string_view target_type,
                           std::string_view target_handle) const;

  // Reads a graph as `GraphPayload::from_payload` does, first holding each
  // node's parameters and override entries to its definition's
  // `param_limits`, before they are turned into values: a graph over a limit
  // is refused after counting, not after copying. A node over a limit raises
  // GraphValidationError with its one issue, as validation words a parameter
  // its definition refuses ("invalid_params", or "invalid_override" with
  // "Override <file> is invalid: "); a graph that cannot be read raises
  // GraphPayloadError.
  GraphPayload read_graph(const core::Json& raw_graph) const;

  // Never raises for a bad graph; a raw object that cannot be parsed gives the
  // single issue invalid_payload, one over a limit its `read_graph` issue.
  ValidationResult validate_graph(const GraphPayload& graph) const;
  ValidationResult validate_graph(const core::Json& raw_graph) const;
  // How many graphs this registry has validated in its life. Validation is
  // the costly step of admitting a graph, so a run validates its graph once
  // and hands the result on; this count lets tests see that it still does.
  std::uint64_t graphs_validated() const noexcept { return validations_.load(std::memory_order_relaxed); }

  // The run order of a valid graph; GraphValidationError otherwise.
  std::vector<std::string> topological_order(const GraphPayload& graph) const;
  std::vector<std::string> topological_order(const core::Json& raw_graph) const;

 private:
  std::map<std::string, NodeDefinitionPtr, std::less<>> definitions_;
  std::atomic<bool> closed_{false};
  mutable std::atomic<std::uint64_t> validations_{0};
  std::thread::id registration_thread_;  // the thread of the first registration
};

}  // namespace tessary::graph
