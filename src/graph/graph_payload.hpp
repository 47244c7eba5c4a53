// graph_payload.hpp — the saved workflow graph: its records, its JSON form and
// the repair of graphs written by earlier versions.
//
// A workflow graph travels as one JSON object (schema version 1): the interface
// posts it, stores keep it, the job queue hands it to the executor. Parsing
// accepts the canvas form as well (node fields inside a "data" object, edge
// ports named "sourceHandle" / "targetHandle") and migrates legacy node types,
// parameter values, removed parameters and moved ports, so that every other
// component sees one current shape. Whether node types exist and connections
// fit is decided by graph validation, not here.
//
// `GraphNode`, `GraphEdge` and `GraphPayload` are immutable records whose
// constructors run the building checks (plain ValueError / TypeError). Their
// fields live behind one shared immutable block, so copies are cheap;
// `replaced(edit)` is the checked copy-with-changes:
//
//   auto armed = node.replaced([](GraphNode::Fields& f) { f.run_excluded = true; });
//
// Every failure of `from_payload` / `from_json` is one `GraphPayloadError`
// carrying the first broken rule's message; nothing is partly returned.
// `to_public_dict` writes the one current form (fixed key order); `to_json` is
// its compact text with every object's keys sorted.
//
// Records and functions keep no shared mutable state: any thread may build,
// copy and read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::graph {

// Every failure to read a graph; its message is the user-facing reason.
TESSARY_ERROR_KIND(GraphPayloadError, ValueError);

inline constexpr std::int64_t GRAPH_SCHEMA_VERSION = 1;
// Longest generation nonce, in code points.
inline constexpr std::size_t MAX_GENERATION_NONCE_CHARS = 128;

// The canvas position of a node without one: x 0.0, y 0.0.
const core::FrozenDict& default_node_position();

class GraphNode {
 public:
  struct Fields {
    std::string node_id;
    std::string type_id;
    core::FrozenDict position = default_node_position();  // exactly "x" and "y"
    core::FrozenDict params;
    core::FrozenDict overrides;  // source filename -> partial parameter object
    std::vector<std::string> exposed_params;
    bool disabled = false;
    bool run_excluded = false;
    std::string generation_nonce;  // empty: none
  };

  // Runs the building checks (ValueError / TypeError with fixed messages).
  explicit GraphNode(Fields fields);

  // Reads one node object (canvas form accepted) and applies the legacy
  // migrations. Raises GraphPayloadError for malformed members and the
  // building checks' ValueError / TypeError.
  static GraphNode from_payload(const core::Json& payload);

  const std::string& node_id() const noexcept { return fields_->node_id; }
  const std::string& type_id() const noexcept { return fields_->type_id; }
  const core::FrozenDict& position() const noexcept { return fields_->position; }
  const core::FrozenDict& params() const noexcept { return fields_->params; }
  const core::FrozenDict& overrides() const noexcept { return fields_->overrides; }
  const std::vector<std::string>& exposed_params() const noexcept { return fields_->exposed_params; }
  bool disabled() const noexcept { return fields_->disabled; }
  bool run_excluded() const noexcept { return fields_->run_excluded; }
  const std::string& generation_nonce() const noexcept { return fields_->generation_nonce; }
  const Fields& fields() const noexcept { return *fields_; }

  // A copy whose fields `edit` changed, checked again like a new record.
  template <typename Edit>
  GraphNode replaced(Edit&& edit) const {
    Fields copy = *fields_;
    std::forward<Edit>(edit)(copy);
    return GraphNode(std::move(copy));
  }

  // {"id", "type", "position", "params", "overrides", "exposed_params",
  // "disabled"}, then "run_excluded" (true) and "generation_nonce" only when set.
  core::Json to_public_dict() const;

  bool operator==(const GraphNode& other) const;

 private:
  std::shared_ptr<const Fields> fields_;
};

class GraphEdge {
 public:
  struct Fields {
    std::string edge_id;
    std::string source;
    std::string source_port;  // a port handle of the source
    std::string target;
    std::string target_port;  // a port handle of the target
  };

  // All five fields must be non-empty (ValueError).
  explicit GraphEdge(Fields fields);

  // Reads one edge object ("source_port" or "sourceHandle", "target_port" or
  // "targetHandle"; a missing id is made of the four other fields).
  static GraphEdge from_payload(const core::Json& payload);

  const std::string& edge_id() const noexcept { return fields_->edge_id; }
  const std::string& source() const noexcept { return fields_->source; }
  const std::string& source_port() const noexcept { return fields_->source_port; }
  const std::string& target() const noexcept { return fields_->target; }
  const std::string& target_port() const noexcept { return fields_->target_port; }
  const Fields& fields() const noexcept { return *fields_; }

  template <typename Edit>
  GraphEdge replaced(Edit&& edit) const {
    Fields copy = *fields_;
    std::forward<Edit>(edit)(copy);
    return GraphEdge(std::move(copy));
  }

  // {"id", "source", "source_port", "target", "target_port"}.
  core::Json to_public_dict() const;

  bool operator==(const GraphEdge& other) const;

 private:
  std::shared_ptr<const Fields> fields_;
};

// A look at each node while a graph is read, after the migrations and before
// its members become values: the node's id, its type, and its parameter and
// overrides objects as written. What it raises ends the reading and reaches
// the caller as it was raised (not as a GraphPayloadError).
using NodeReadCheck = std::function<void(const std::string& node_id, const std::string& type_id,
                                         const core::Json& params, const core::Json& overrides)>;

class GraphPayload {
 public:
  struct Fields {
    std::string graph_id;
    std::string name;
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
    core::FrozenDict settings;
    std::int64_t schema_version = GRAPH_SCHEMA_VERSION;
  };

  // Non-empty id and name, schema version 1 (ValueError otherwise).
  explicit GraphPayload(Fields fields);

  // Parses a graph object; every failure is a GraphPayloadError.
  static GraphPayload from_payload(const core::Json& payload);
  // The same, with `check` called for each node in order as it is read.
  static GraphPayload from_payload(const core::Json& payload, const NodeReadCheck& check);
  // Parses graph text: "Graph JSON is invalid" for text that is not JSON,
  // "Graph JSON must contain an object" for JSON that is not an object.
  static GraphPayload from_json(std::string_view text);

  const std::string& graph_id() const noexcept { return fields_->graph_id; }
  const std::string& name() const noexcept { return fields_->name; }
  const std::vector<GraphNode>& nodes() const noexcept { return fields_->nodes; }
  const std::vector<GraphEdge>& edges() const noexcept { return fields_->edges; }
  const core::FrozenDict& settings() const noexcept { return fields_->settings; }
  std::int64_t schema_version() const noexcept { return fields_->schema_version; }
  const Fields& fields() const noexcept { return *fields_; }

  template <typename Edit>
  GraphPayload replaced(Edit&& edit) const {
    Fields copy = *fields_;
    std::forward<Edit>(edit)(copy);
    return GraphPayload(std::move(copy));
  }

  // {"schema_version", "id", "name", "nodes", "edges", "settings"}.
  core::Json to_public_dict() const;
  // Compact text of the public form, every object's keys sorted, UTF-8.
  std::string to_json() const;

  bool operator==(const GraphPayload& other) const;

 private:
  std::shared_ptr<const Fields> fields_;
};

using Graph = GraphPayload;

// The same operation as GraphPayload::from_payload.
GraphPayload normalize_graph_payload(const core::Json& payload);

// The legacy video-provider repair on its own: for text_to_video and
// image_to_video, a "provider" of "sora", "kling" or "seedance" becomes "fal"
// and the old provider moves to an unset or empty "main_model". Any other type
// or a non-object `params` is returned unchanged.
core::Json normalized_legacy_video_provider_params(std::string_view type_id, const core::Json& params);

}  // namespace tessary::graph
