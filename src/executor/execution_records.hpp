// execution_records.hpp — what a graph run reports and what an estimate
// predicts, and the items that travel along a graph's edges.
//
// A run reports through immutable records: `ExecutionEvent` (one
// notification), `ItemFailure` (one failed item), `PortValues` (what one
// output port produced), `NodeExecutionResult` (one node's outcome) and
// `ExecutionResult` (the whole run). An estimate prices a graph without
// running it: `NodeEstimate` per paid node, `NodeExecutionEstimate` per node
// and `GraphEstimate` for the graph. Each record has a public JSON form with
// a fixed key order; money in it is `money` text (6 decimals, ties to even).
//
// Items: during a run every value on an edge is a `RuntimeItem` (value, state
// hash for the cache keys downstream, two compatibility hashes of older key
// schemas, source file name, cached flag); during an estimate a `PlanItem`,
// whose value may be the `unknown_value()` marker and which says whether its
// hash is certain (`exact`). A packet is the ordered items of one port.
//
// The few small rules shared by the executor's parts live here too: tile
// names, the public form of event data, output summaries, the items one edge
// carries, replayed text agents and retired upscale selections.
//
// Records are values: build them once, then read them from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/run_graph.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"

namespace tessary::executor {

// ---------------------------------------------------------------------------
// Markers and small rules

// A capital T and at least three ASCII digits, the whole text: the names the
// Tile Planner gives its tiles (T001, T002, ...).
bool is_tile_reference(std::string_view text) noexcept;

// The one marker of a value an estimate cannot know before running. It is a
// record of a reserved type, equal only to itself and unequal to every real
// value; it never reaches a handler, the cache or a public form.
const core::Value& unknown_value() noexcept;
bool is_unknown(const core::Value& value) noexcept;

// The public text of an amount: 6 decimals, ties to even, no exponent.
std::string money(const core::Decimal& amount);

// The JSON-ready form of event data: null, text, booleans and integers as
// they are; finite floats as they are (ValueError "Public numbers must be
// finite" otherwise); paths as their text; mappings and sequences converted
// member by member; fractions and records as display text.
core::Json public_data(const core::Value& value);

// The summary of one output value in a published port: references, video,
// model_3d, image, file or value (see the rules in the implementation).
core::Json item_summary(const core::Value& value);

// ---------------------------------------------------------------------------
// Events

// Which item of which node an event concerns.
struct EventItem {
  std::string node_id;
  std::int64_t index = 0;                         // 0-based, below `count`
  std::int64_t count = 0;                         // the node's number of items in this run
  std::optional<std::string> key = std::nullopt;  // the item key, when the item has one
};

class ExecutionEvent {
 public:
  // Every factory raises ValueError "Execution event kinds cannot be empty"
  // for an empty kind, and "Public numbers must be finite" when `data` holds
  // a non-finite float.

  // An event of the whole run ("graph_started", "progress",
  // "graph_completed"): no node, no item.
  static ExecutionEvent for_graph(std::string kind, core::Mapping data = {});
  // An event of one node ("node_started", "node_completed").
  static ExecutionEvent for_node(std::string kind, std::string node_id, core::Mapping data = {},
                                 std::string message = {});
  // An event of one item of one node: the executor's item events and every
  // event a handler emits.
  static ExecutionEvent for_item(std::string kind, EventItem item, core::Mapping data = {}, std::string message = {});

  const std::string& kind() const noexcept { return kind_; }
  const std::optional<std::string>& node_id() const noexcept { return node_id_; }
  const std::optional<std::int64_t>& item_index() const noexcept { return item_index_; }
  const std::optional<std::int64_t>& item_count() const noexcept { return item_count_; }
  const std::optional<std::string>& item_key() const noexcept { return item_key_; }
  const std::string& message() const noexcept { return message_; }
  const core::Mapping& data() const noexcept { return *data_; }

  // {"kind", "node_id", "item_index", "item_count", "item_key", "message",
  // "data"} with the data in its public form.
  core::Json to_public_dict() const;
  // The flat fields under which the event enters the job's event log: the
  // five item fields (nulls included), then every public data entry; a data
  // key equal to "kind" or to one of the five fields is written "data_<key>".
  core::Json job_data() const;

 private:
  ExecutionEvent(std::string kind, std::optional<std::string> node_id, std::optional<std::int64_t> item_index,
                 std::optional<std::int64_t> item_count, std::optional<std::string> item_key, std::string message,
                 core::Mapping data);

  std::string kind_;
  std::optional<std::string> node_id_;
  std::optional<std::int64_t> item_index_;
  std::optional<std::int64_t> item_count_;
  std::optional<std::string> item_key_;
  std::string message_;
  std::shared_ptr<const core::Mapping> data_;
};

using EventCallback = std::function<void(const ExecutionEvent&)>;

// ---------------------------------------------------------------------------
// Run results

struct ItemFailure {
  std::string node_id;
  std::int64_t item_index = 0;
  std::optional<std::string> item_key;
  std::string error_type;  // the error's kind name, e.g. "HandlerOutputError"
  std::string message;

  // {"node_id", "item_index", "item_key", "error_type", "message"}.
  core::Json to_public_dict() const;
};

class PortValues {
 public:
  PortValues() = default;
  // ValueError "Port value state lengths must match" unless the three
  // sequences have equal lengths.
  PortValues(std::vector<core::Value> values, std::vector<std::string> hashes, std::vector<bool> cached);

  const std::vector<core::Value>& values() const noexcept { return values_; }
  const std::vector<std::string>& hashes() const noexcept { return hashes_; }
  const std::vector<bool>& cached() const noexcept { return cached_; }

  // {"count", "hashes", "cached_items", "items"}: "items" summarises the
  // first 24 values only.
  core::Json to_public_dict() const;

 private:
  std::vector<core::Value> values_;
  std::vector<std::string> hashes_;
  std::vector<bool> cached_;
};

inline constexpr std::size_t PUBLISHED_ITEM_SUMMARIES = 24;

// What became of one node in a run; its text (`node_status_text`) is the
// "status" of the node's public form and of its "node_completed" event.
enum class NodeStatus {
  done,      // "done": every item ran (some may have come from the node cache)
  cached,    // "cached": every item came from the node cache
  partial,   // "partial": some items failed, the others produced output
  failed,    // "failed": items failed and none produced output
  skipped,   // "skipped": nothing arrived upstream, so the node had no items
  disabled,  // "disabled": switched off; its inputs were passed through
  excluded,  // "excluded": unchecked for this run, without cached output to reuse
};
std::string_view node_status_text(NodeStatus status) noexcept;

// How a run that reached its end went; its text (`run_status_text`) is the
// "status" of the result's public form and of "graph_completed".
enum class RunStatus {
  done,     // "done": no item failed
  partial,  // "partial": items failed; the rest of the run went on
};
std::string_view run_status_text(RunStatus status) noexcept;

// Why a node of the graph did not run; its text (`not_run_reason_text`) is
// the "reason" of the node's "not_run" entry and of its event.
enum class NotRunReason {
  manual_only,        // "manual_only": runs only in a run aimed at it or below it
  below_manual_only,  // "below_manual_only": downstream of such a node
  unavailable,        // "unavailable": what it needs is missing here (a local tool)
  unchecked,          // "unchecked": the user unchecked it, and nothing was cached
  skipped,            // "skipped": nothing arrived from upstream
  disabled,           // "disabled": switched off; its inputs were passed through
};
std::string_view not_run_reason_text(NotRunReason reason) noexcept;

// Nodes unchecked for a run because they cannot run here (what they need is
// missing), each with the sentence that says why.
using UnavailableNodes = std::map<std::string, std::string, std::less<>>;

// A node of the graph that did not run in a run, and why in a sentence.
struct NodeNotRun {
  std::string node_id{};
  std::string node_type{};
  NotRunReason reason = NotRunReason::skipped;
  std::string message{};
  std::optional<std::string> blocked_by{};  // the node that caused it, if another
  bool operator==(const NodeNotRun&) const = default;
  // {"node_id", "node_type", "reason", "message", "blocked_by"}.
  core::Json to_public_dict() const;
};

struct NodeExecutionResult {
  std::string node_id;
  std::string node_type;
  NodeStatus status = NodeStatus::done;
  std::int64_t item_count = 0;
  std::int64_t cached_items = 0;
  // One entry per declared output port, in declaration order.
  std::vector<std::pair<std::string, PortValues>> outputs;
  std::vector<ItemFailure> failures;
  // The node-cache keys of the items, each once, in first-seen order; not
  // published.
  std::vector<std::string> cache_keys;

  const PortValues* output(std::string_view port) const noexcept;
  // {"node_id", "node_type", "status", "item_count", "cached_items",
  // "outputs", "failures"}.
  core::Json to_public_dict() const;
};

struct ExecutionResult {
  std::string graph_id;
  RunStatus status = RunStatus::done;
  std::vector<std::string> order;
  std::vector<NodeExecutionResult> nodes;  // in run order
  core::Decimal spend_usd;
  std::int64_t cached_items = 0;
  std::vector<ItemFailure> failures;  // in the order they happened
  std::optional<std::string> stop_at;
  // Every node of the graph that did not run, in the order the run met them
  // (the nodes a whole-graph run leaves out first); nodes a targeted run
  // does not need are not listed.
  std::vector<NodeNotRun> not_run;

  const NodeExecutionResult* node(std::string_view node_id) const noexcept;
  // The values of one output port; KeyError "Execution output does not
  // exist" for a node or port that is not in the result.
  const std::vector<core::Value>& output(std::string_view node_id, std::string_view port) const;
  // {"graph_id", "status", "order", "spend_usd", "cached_items", "stop_at",
  // "nodes", "failures"}, and "not_run" when a node did not run.
  core::Json to_public_dict() const;
  // The public form as compact JSON text with every object's keys sorted and
  // non-ASCII characters written as themselves.
  std::string to_json() const;
};

// ---------------------------------------------------------------------------
// Estimates

struct NodeEstimate {
  std::string node_id;
  std::string node_type;
  std::string label;
  std::int64_t item_count = 0;
  std::int64_t cached_items = 0;
  std::int64_t billable_items = 0;
  core::Decimal estimated_usd;  // the items that will really run
  core::Decimal potential_usd;  // every item, as if none were cached
  bool exact = true;

  core::Json to_public_dict() const;
};

struct NodeExecutionEstimate {
  std::string node_id;
  std::string node_type;
  std::int64_t item_count = 0;
  std::int64_t cached_items = 0;
  bool exact = true;

  bool will_execute() const noexcept { return item_count > cached_items; }
  // {"node_id", "node_type", "item_count", "cached_items", "will_execute", "exact"}.
  core::Json to_public_dict() const;
};

struct GraphEstimate {
  bool exact = true;
  core::Decimal total_usd;
  core::Decimal budget_ceiling_usd;
  std::vector<NodeEstimate> paid_nodes;  // in run order
  std::vector<NodeExecutionEstimate> execution_nodes;

  // Equal to the ceiling is within budget.
  bool exceeds_budget() const { return total_usd > budget_ceiling_usd; }
  // {"exact", "total_usd", "budget_ceiling_usd", "exceeds_budget",
  // "paid_nodes", "execution_nodes"}.
  core::Json to_public_dict() const;
};

// ---------------------------------------------------------------------------
// Items on edges

// A hash an item carries: immutable text shared by every copy of the item,
// so that handing items along edges, into rows and into results copies no
// text. Built from and read as a `std::string`; equal when the texts are.
class ItemHash {
 public:
  ItemHash() noexcept = default;
  ItemHash(std::string text);  // NOLINT: items are built from hash texts
  ItemHash(const char* text);  // NOLINT

  const std::string& str() const noexcept;
  operator const std::string&() const noexcept { return str(); }  // NOLINT
  bool empty() const noexcept { return str().empty(); }
  // What every copy of this hash shares and no separately made hash has:
  // the identity of the item that carries it (null for the empty hash).
  const void* identity() const noexcept { return text_.get(); }

  friend bool operator==(const ItemHash& a, const ItemHash& b) noexcept {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const ItemHash& a, const std::string& b) noexcept { return a.str() == b; }
  friend bool operator==(const ItemHash& a, std::string_view b) noexcept { return a.str() == b; }
  friend bool operator==(const ItemHash& a, const char* b) noexcept { return a.str() == b; }

 private:
  std::shared_ptr<const std::string> text_;  // null: the empty text
};
std::ostream& operator<<(std::ostream& out, const ItemHash& hash);

struct RuntimeItem {
  core::Value value;
  ItemHash state_hash;                           // 64 lowercase hex
  std::array<ItemHash, 2> compatibility_hashes;  // generations 0 and 1
  std::optional<std::string> source_filename;
  bool cached = false;  // the value came from the node cache

  bool operator==(const RuntimeItem&) const = default;
};

struct PlanItem {
  core::Value value;  // may be unknown_value()
  ItemHash state_hash;
  std::array<ItemHash, 2> compatibility_hashes;
  std::optional<std::string> source_filename;
  bool exact = true;  // value, count and hashes are known for certain
  // The file name is the one the run's item will carry, not a guess made
  // for a value still unknown.
  bool named_exactly = true;

  bool operator==(const PlanItem&) const = default;
};

// The ordered items one port receives or produces.
template <typename Item>
using Packet = std::vector<Item>;
// Output port name -> packet.
template <typename Item>
using PortPackets = std::map<std::string, Packet<Item>, std::less<>>;
// Node id -> its output packets, filled as nodes finish.
template <typename Item>
using NodeOutputs = NameTable<PortPackets<Item>>;
// The same by node position (`NodeIndex`), as a run's walk keeps them: a
// node not done yet has no packets.
template <typename Item>
using PositionOutputs = std::vector<PortPackets<Item>>;

// The items one edge carries: the packet of the source node's output named
// by the logical name of the edge's source handle (empty when the node or
// port has none); with a slot N in the handle only item N (empty past the
// end).
template <typename Item>
Packet<Item> source_port_items(const NodeOutputs<Item>& outputs, const graph::GraphEdge& edge);
// The same out of the source node's own packets (null: it has none).
template <typename Item>
Packet<Item> edge_items(const PortPackets<Item>* packets, const graph::GraphEdge& edge);

// A node that replays cached text (a text agent) whose saved
// `cached_text_result` is not empty replays that text: it runs as a source
// even when inputs are connected.
bool uses_embedded_text_replay(const graph::NodeDefinition& definition, const graph::GraphNode& node);

// A node selecting a local upscale model whose `model` parameter, or the
// `model` of any per-item override entry, names a removed model: its cached
// outputs are never reused without running. The definition's
// `retired_model` role judges each choice; without it nothing is retired.
bool retired_upscale_selection(const graph::NodeDefinition& definition, const graph::GraphNode& node);

}  // namespace tessary::executor
