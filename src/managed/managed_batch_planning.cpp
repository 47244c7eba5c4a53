/*
 * Works out which paid generations a batch run makes, what each consumes and in what order they
 * can run. The graph helpers cut out or neutralise the part around Batch Media nodes. The trace
 * then follows planned items through the graph: begin resets the per-node state, edge records
 * where arriving items come from, selection checks the rows, and output (or passthrough) tags the
 * resulting items for the edges downstream. Nodes must therefore be traced sources first. Finally
 * plan turns the collected invocations into ordered JSON; input that cannot be described
 * unambiguously is refused with a ValueError.
 */
#include "managed/managed_batch_planning.hpp"

#include <algorithm>
#include <memory>
#include <queue>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/value.hpp"
#include "executor/graph_executor.hpp"
#include "graph/name_rules.hpp"
#include "graph/node_definition.hpp"

namespace tessary::managed {

using core::Json;
using executor::Packet;
using executor::PlanItem;
using executor::PortPackets;
using executor::Row;
using executor::RowMode;

// Shared by the trace's state, so not file-local.
namespace batch_trace_parts {

using NameSet = std::set<std::string, std::less<>>;

constexpr std::string_view TOO_MANY =
    "This batch has too many generations to review together. Split it into smaller runs.";
constexpr std::string_view MIXED =
    "This Batch Media branch mixes collected and per-item inputs at the same generation. Split it into separate runs "
    "before using Kiv Balance.";
constexpr std::string_view ONE_OUTPUT =
    "Use one output per generation for this Batch Media chain, or run the multi-output node separately before "
    "continuing.";

[[noreturn]] void refuse(std::string_view message) { throw ValueError(std::string(message)); }

// ---- origin atoms -----------------------------------------------------------

// batch: `name` is an edge, `index` the position along it.
// paid: `name` is a node, `index` the invocation, `port` and `slot` the
// output item. `collected` marks the collected form of either.
struct Atom {
  enum Kind : std::uint8_t { batch, paid };
  Kind kind = batch;
  bool collected = false;
  std::uint32_t name = 0;
  std::int64_t index = 0;
  std::uint32_t port = 0;
  std::int64_t slot = 0;

  // The names and ports here are interned ids, so the order is consistent within one trace but not
  // alphabetical. Because collected comes last in the key, the two forms of an atom end up next to
  // each other.
  auto key() const noexcept { return std::tie(kind, name, index, port, slot, collected); }
  bool operator<(const Atom& other) const noexcept { return key() < other.key(); }
  bool operator==(const Atom& other) const noexcept { return key() == other.key(); }
  Atom plain() const noexcept {
    Atom out = *this;
    out.collected = false;
    return out;
  }
  Atom collected_form() const noexcept {
    Atom out = *this;
    out.collected = true;
    return out;
  }
};

// A sorted set of atoms without repeats; the plain form of an atom sorts
// right before its collected form.
using Origins = std::vector<Atom>;

// Both sides must already be sorted, and the result is again sorted without repeats. Adding {2, 3}
// to {1, 3} gives {1, 2, 3}. The holds function depends on this order for its binary search.
void unite(Origins& into, const Origins& more) {
  if (more.empty()) return;
  if (into.empty()) {
    into = more;
    return;
  }
  Origins merged;
  merged.reserve(into.size() + more.size());
  std::set_union(into.begin(), into.end(), more.begin(), more.end(), std::back_inserter(merged));
  into = std::move(merged);
}

bool holds(const Origins& origins, const Atom& atom) {
  return std::binary_search(origins.begin(), origins.end(), atom);
}

using ItemId = const void*;
// Items are matched by the pointer their state hash reports. The pointer owns nothing, so the
// lookups rely on the planned items staying alive while the trace runs. It can be null, which edge
// handles separately.
ItemId identity_of(const PlanItem& item) noexcept { return item.state_hash.identity(); }

struct InvocationKey {
  std::uint32_t node = 0;  // interned node id
  std::int64_t index = 0;
  auto operator<=>(const InvocationKey&) const = default;
};

struct PortInput {
  bool collected = false;
  std::int64_t item_count = 1;
};

// One planned run of a paid node for one row. Its origins are transitive: they include the atoms
// its inputs inherited from earlier nodes, not just those of its direct sources.
struct Invocation {
  std::string node_id;
  std::int64_t index = 0;
  Origins origins;
  std::vector<std::pair<std::string, PortInput>> inputs;  // by port name
  Origins emitted;                                        // paid atoms of its outputs
  bool several_outputs = false;
};

// The item_count is the number of rows selected for the node, which is the number of its
// invocations, not the number of items in a packet.
struct NodeShape {
  std::int64_t item_count = 0;
  std::string behavior;
  std::vector<std::string> input_ports;
};

struct EdgeInfo {
  std::string source;
  std::string source_port;  // logical
  std::int64_t slot = 0;
  std::string target_port;  // logical
  bool from_batch = false;
};

// The several-outputs rule's parameters: "num_images", else "num_outputs".
bool declares_several_outputs(const graph::NodeDefinition& definition, const graph::GraphNode& node) {
  core::Mapping params;
  try {
    params = definition.resolve_params(node.params());
  } catch (const std::exception&) {
    return false;  // validation refused such a node already
  }
  // The first of the two names that holds a non-null value decides alone: num_images 1 with
  // num_outputs 4 gives false. A value that is neither an integer nor a float counts as one
  // output.
  for (const char* name : {"num_images", "num_outputs"}) {
    const core::Value* value = params.find(name);
    if (value == nullptr || value->is_null()) continue;
    if (value->is_int()) return value->as_int() > 1;
    if (value->is_float()) return value->as_float() > 1.0;
    return false;
  }
  return false;
}

}  // namespace batch_trace_parts

using namespace batch_trace_parts;

// ---- sub-graphs ---------------------------------------------------------------

graph::GraphPayload upstream_closure(const graph::GraphPayload& graph, const NameSet& seeds) {
  // A walk over the edges by target, not passes until nothing grows: a chain
  // listed source first would otherwise take one pass per node.
  std::unordered_map<std::string_view, std::vector<std::string_view>> sources;
  // The map holds views into the graph's own strings, so it must not outlive the graph passed in.
  for (const auto& edge : graph.edges()) sources[edge.target()].push_back(edge.source());
  NameSet keep = seeds;
  std::vector<std::string_view> pending(seeds.begin(), seeds.end());
  while (!pending.empty()) {
    const std::string_view target = pending.back();
    pending.pop_back();
    const auto found = sources.find(target);
    if (found == sources.end()) continue;
    for (const std::string_view source : found->second) {
      // A source is queued only when it is new to keep, so a node is walked once and a cycle in
      // the edges still ends.
      if (keep.emplace(source).second) pending.push_back(source);
    }
  }
  return graph.replaced([&](graph::GraphPayload::Fields& fields) {
    std::erase_if(fields.nodes, [&](const graph::GraphNode& node) { return !keep.contains(node.node_id()); });
    // A kept node may also feed nodes outside the closure. With A to B, A to C and the seed B,
    // both A and B stay but the edge from A to C must go, as its target is no longer there.
    std::erase_if(fields.edges, [&](const graph::GraphEdge& edge) {
      return !keep.contains(edge.source()) || !keep.contains(edge.target());
    });
  });
}

graph::GraphPayload batch_preparation_graph(const graph::GraphPayload& graph, std::string_view node_id,
                                            const graph::NodeRegistry& registry) {
  const graph::GraphNode* batch = nullptr;
  for (const auto& node : graph.nodes()) {
    if (node.node_id() == node_id) batch = &node;
  }
  const graph::NodeDefinition* definition = batch != nullptr ? registry.find(batch->type_id()) : nullptr;
  if (definition == nullptr || !definition->fields().collects_media_batch)
    refuse("Choose a Batch Media node to prepare.");
  // The closure contains the Batch Media node itself, so the checks below apply to it as well as
  // to its inputs.
  graph::GraphPayload closure = upstream_closure(graph, {std::string(node_id)});
  for (const auto& node : closure.nodes()) {
    const graph::NodeDefinition* found = registry.find(node.type_id());
    // Preparing a batch runs its upstream nodes, so a node that is unknown, costs money, must be
    // started by hand or needs a secret stops the request here.
    const bool refused = found == nullptr || found->is_paid() || found->manual_only() ||
                         !found->fields().required_secret.empty() || !found->fields().required_secret_param.empty();
    if (refused) {
      refuse("Generate the Batch Media input " + node.node_id() +
             " before reviewing this run; it has no reusable result in this request.");
    }
  }
  return closure;
}

graph::GraphPayload batch_planning_graph(const graph::GraphPayload& graph, const NameSet& materialised) {
  return graph.replaced([&](graph::GraphPayload::Fields& fields) {
    for (auto& node : fields.nodes) {
      if (!materialised.contains(node.node_id())) continue;
      // A materialised node keeps its id and outgoing edges but gets an empty image list and no
      // overrides, and its incoming edges are dropped below. It thereby becomes a source in the
      // plan, cut off from the nodes that fed it.
      node = node.replaced([](graph::GraphNode::Fields& f) {
        f.params = core::FrozenDict(core::Pairs{{"images", core::Value(core::List{})}});
        f.overrides = core::FrozenDict();
      });
    }
    std::erase_if(fields.edges, [&](const graph::GraphEdge& edge) { return materialised.contains(edge.target()); });
  });
}

namespace {

// A copy of `value` whose objects list their members in byte order of their
// names (which is code-point order for UTF-8).
Json sorted_keys(const Json& value, std::size_t depth = 0) {
  // The copy recurses once per nesting level, so the depth limit bounds the stack as well as the
  // output.
  if (depth > core::MAX_JSON_WRITE_DEPTH) throw ValueError("JSON value is nested too deeply");
  if (value.is_object()) {
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(value.size());
    for (const auto& [name, member] : value.items()) members.emplace_back(name, &member);
    // Comparing std::string values orders bytes as unsigned, which is what makes the order hold
    // for names outside ASCII.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [name, member] : members) out[name] = sorted_keys(*member, depth + 1);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Array order carries meaning, so it is kept; sorting applies to object members alone.
    for (const Json& member : value) out.push_back(sorted_keys(member, depth + 1));
    return out;
  }
  return value;
}

}  // namespace

// Outputs that differ only in member order share an identity: {"b":1,"a":2} and {"a":2,"b":1} are
// both hashed as {"a":2,"b":1}. Reordering an array changes the digest.
std::string prepared_batch_identity(const Json& outputs) {
  return core::sha256_hex(core::to_compact_json(sorted_keys(outputs), core::JsonEscaping::ascii));
}

// ---- the trace ----------------------------------------------------------------

struct ManagedBatchTrace::State {
  const graph::NodeRegistry& registry;
  std::vector<std::string> paid_order;  // request order
  NameSet paid;
  NameSet prepared;
  std::unordered_map<std::string, EdgeInfo> edges;
  // (target node, logical port) -> edges from materialised Batch Media.
  std::map<std::pair<std::string, std::string>, std::size_t, std::less<>> batch_wires;

  // Node ids, edge ids and port names share this table, and an id is the position of its text. An
  // atom's kind tells whether its name is to be read as an edge or as a node.
  std::vector<std::string> names;  // interned texts
  std::unordered_map<std::string, std::uint32_t> name_ids;

  // Origins of planned output items, kept for the whole trace. Written by output and passthrough,
  // and read by edge when such an item arrives at a later node.
  std::unordered_map<ItemId, Origins> item_origins;
  // The node being planned.
  std::map<std::string, std::unordered_map<ItemId, Origins>, std::less<>> input_origins;
  RowMode mode = RowMode::source;
  bool several_outputs_declared = false;

  std::map<InvocationKey, Invocation> invocations;
  std::map<std::string, NodeShape, std::less<>> shapes;

  State(const graph::NodeRegistry& r) : registry(r) {}

  // Equal texts get the same id, which is what lets atoms be compared by number instead of by
  // text.
  std::uint32_t intern(const std::string& text) {
    const auto found = name_ids.find(text);
    if (found != name_ids.end()) return found->second;
    const auto id = static_cast<std::uint32_t>(names.size());
    names.push_back(text);
    name_ids.emplace(text, id);
    return id;
  }

  const Origins* recorded(ItemId id) const {
    const auto found = item_origins.find(id);
    return found != item_origins.end() ? &found->second : nullptr;
  }

  const Origins* input_origin(const std::string& port, ItemId id) const {
    const auto found = input_origins.find(port);
    if (found == input_origins.end()) return nullptr;
    const auto item = found->second.find(id);
    return item != found->second.end() ? &item->second : nullptr;
  }
};

ManagedBatchTrace::ManagedBatchTrace(const graph::GraphPayload& graph, std::vector<std::string> paid_node_ids,
                                     NameSet prepared, const graph::NodeRegistry& registry)
    : state_(std::make_unique<State>(registry)) {
  State& s = *state_;
  s.paid_order = std::move(paid_node_ids);
  s.paid.insert(s.paid_order.begin(), s.paid_order.end());
  s.prepared = std::move(prepared);
  for (const auto& edge : graph.edges()) {
    EdgeInfo info{.source = edge.source(),
                  .source_port = graph::logical_port_name(edge.source_port()),
                  .slot = graph::port_slot(edge.source_port()).value_or(0),
                  .target_port = graph::logical_port_name(edge.target_port()),
                  .from_batch = s.prepared.contains(edge.source())};
    // Count before the move below, which empties info. Two edges from prepared batches into one
    // logical port give 2, and selection refuses that if the port is consumed item by item.
    if (info.from_batch) ++s.batch_wires[{edge.target(), info.target_port}];
    s.edges.emplace(edge.edge_id(), std::move(info));
  }
}

ManagedBatchTrace::~ManagedBatchTrace() = default;

// Must run before a node's first edge call; otherwise origins from the previous node would still
// be found under ports of the same name.
void ManagedBatchTrace::begin(const graph::GraphNode&, const graph::NodeDefinition&) {
  state_->input_origins.clear();
  state_->mode = RowMode::source;
}

void ManagedBatchTrace::edge(const graph::GraphEdge& edge, const Packet<PlanItem>& source_items,
                             const Packet<PlanItem>& packet) {
  State& s = *state_;
  const auto info = s.edges.find(edge.edge_id());
  // An edge that was not in the graph given to the constructor is judged by its source alone and
  // starts at slot 0.
  const bool from_batch = info != s.edges.end() ? info->second.from_batch : s.prepared.contains(edge.source());
  const std::int64_t slot = info != s.edges.end() ? info->second.slot : 0;
  const std::string port = graph::logical_port_name(edge.target_port());

  std::vector<Origins> offered(source_items.size());
  Origins all;
  const std::uint32_t edge_name = s.intern(edge.edge_id());
  for (std::size_t i = 0; i < source_items.size(); ++i) {
    if (from_batch) {
      // The position counts from the slot in the source port, so an edge leaving slot 3 with one
      // item yields index 3. The atom names the edge rather than the batch, so two wires from one
      // batch stay distinct here; output groups them again by source.
      offered[i] = {Atom{.kind = Atom::batch, .name = edge_name, .index = slot + static_cast<std::int64_t>(i)}};
    } else if (const Origins* known = s.recorded(identity_of(source_items[i]))) {
      offered[i] = *known;
    }
    unite(all, offered[i]);
  }
  // Which source item each packet item is, if any (a batch of thousands
  // must not make this quadratic).
  std::unordered_map<ItemId, std::size_t> source_index;
  source_index.reserve(source_items.size());
  // When the same item appears twice in the source, emplace keeps its first position.
  for (std::size_t i = 0; i < source_items.size(); ++i) source_index.emplace(identity_of(source_items[i]), i);
  auto& at_port = s.input_origins[port];
  for (const PlanItem& item : packet) {
    const ItemId id = identity_of(item);
    const auto found = id != nullptr ? source_index.find(id) : source_index.end();
    // An item that cannot be matched to a source item may stem from any of them, so it inherits
    // the union of all their origins. Uniting instead of assigning lets several edges into one
    // port add up.
    unite(at_port[id], found != source_index.end() ? offered[found->second] : all);
  }
}

void ManagedBatchTrace::passthrough(const PortPackets<PlanItem>& outputs) {
  State& s = *state_;
  for (const auto& [port, packet] : outputs) {
    for (const PlanItem& item : packet) {
      const ItemId id = identity_of(item);
      // A forwarded item may have arrived on several ports, and the origins from all of them
      // count. An item that arrived on none is recorded with no origins.
      Origins united;
      for (const auto& [input, items] : s.input_origins) {
        const auto found = items.find(id);
        if (found != items.end()) unite(united, found->second);
      }
      s.item_origins[id] = std::move(united);
    }
  }
}

namespace {

// The row's entries in port-name order.
std::vector<const executor::RowEntry<PlanItem>*> by_port(const Row<PlanItem>& row) {
  std::vector<const executor::RowEntry<PlanItem>*> out;
  out.reserve(row.size());
  for (const auto& entry : row) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->port < b->port; });
  return out;
}

// Row order and the order inside a packet must match, as must the choice between packet and single
// item. The order of ports within a row is irrelevant, since by_port sorts both sides first.
bool same_rows(const std::vector<Row<PlanItem>>& planned, const std::vector<Row<PlanItem>>& derived) {
  if (planned.size() != derived.size()) return false;
  for (std::size_t r = 0; r < planned.size(); ++r) {
    const auto a = by_port(planned[r]);
    const auto b = by_port(derived[r]);
    if (a.size() != b.size()) return false;
    for (std::size_t p = 0; p < a.size(); ++p) {
      if (a[p]->port != b[p]->port || a[p]->is_packet() != b[p]->is_packet()) return false;
      if (a[p]->is_packet()) {
        const auto& x = a[p]->packet();
        const auto& y = b[p]->packet();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          if (identity_of(x[i]) != identity_of(y[i])) return false;
        }
      } else if (identity_of(a[p]->item()) != identity_of(b[p]->item())) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

void ManagedBatchTrace::selection(const executor::GraphExecutor& executor, const graph::GraphNode& node,
                                  const graph::NodeDefinition& definition, const executor::NodeInputs<PlanItem>& inputs,
                                  const std::vector<Row<PlanItem>>& rows, RowMode mode) {
  State& s = *state_;
  s.mode = mode;
  std::vector<Row<PlanItem>> derived;
  // A source node has no inputs to select from, so it is expected to run exactly once with an
  // empty row.
  if (mode == RowMode::source) {
    derived.emplace_back();
  } else {
    derived = executor::GraphExecutor::select_rows(definition, node, inputs).rows;
  }
  static_cast<void>(executor);
  // The origins recorded per row are meaningful only if the rows seen here are those a fresh
  // selection gives, so a difference in count, shape or item identity ends the trace.
  if (!same_rows(rows, derived))
    refuse("The executor's estimated and runtime input shapes disagree. This batch needs review.");

  if (s.paid.contains(node.node_id())) {
    // Tested before output adds any of this node's invocations, so the limit covers the nodes
    // traced so far plus all rows of this one.
    if (s.invocations.size() + rows.size() > MAX_BATCH_INVOCATIONS) refuse(TOO_MANY);
    if (rows.empty()) refuse("Generation " + node.node_id() + " has no runnable batch inputs.");
    NodeShape shape{.item_count = static_cast<std::int64_t>(rows.size()),
                    .behavior = std::string(graph::to_text(definition.behavior())),
                    .input_ports = {}};
    for (const auto& [port, packet] : inputs) shape.input_ports.push_back(port);
    std::sort(shape.input_ports.begin(), shape.input_ports.end());
    shape.input_ports.erase(std::unique(shape.input_ports.begin(), shape.input_ports.end()), shape.input_ports.end());
    s.shapes[node.node_id()] = std::move(shape);
    // Remembered for the output calls of this node, which copy it into each invocation they
    // create.
    s.several_outputs_declared = declares_several_outputs(definition, node);
  }

  for (const auto& [port, packet] : inputs) {
    const auto wires = s.batch_wires.find(std::make_pair(node.node_id(), port));
    // With two batch wires into a port, a single item per row leaves the combined order undefined.
    // A row that takes the whole packet is fine, as is a port with one wire.
    if (wires == s.batch_wires.end() || wires->second < 2) continue;
    for (const auto& row : rows) {
      const auto* entry = executor::find_entry(row, port);
      if (entry != nullptr && !entry->is_packet()) {
        refuse(
            "Combine these media inputs in one Batch Media node before running with Kiv Balance. Multiple batch "
            "wires into the same mapped input need a combined item order.");
      }
    }
  }
}

void ManagedBatchTrace::output(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                               std::size_t row_index, const Row<PlanItem>& row,
                               const PortPackets<PlanItem>& planned_outputs, bool count_exact) {
  State& s = *state_;
  // Applies to unpaid nodes too, because an uncertain output count there would make the rows of
  // later paid nodes uncertain.
  if (!count_exact) {
    refuse("Generate the inputs of " + node.node_id() +
           " before reviewing this batch; its output count is not yet known.");
  }
  // The row's parts: every item of every port, each with its recorded
  // origins at that port.
  std::vector<const Origins*> parts;
  // A shared empty set, static so that the pointers in parts stay valid. Items without known
  // origins still get a part.
  static const Origins NOTHING;
  Origins row_origins;
  for (const auto& entry : row) {
    const auto add = [&](const PlanItem& item) {
      const Origins* found = s.input_origin(entry.port, identity_of(item));
      parts.push_back(found != nullptr ? found : &NOTHING);
      if (found != nullptr) unite(row_origins, *found);
    };
    if (entry.is_packet()) {
      for (const PlanItem& item : entry.packet()) add(item);
    } else {
      add(entry.item());
    }
  }

  const bool paid = s.paid.contains(node.node_id());
  const std::uint32_t node_name = s.intern(node.node_id());
  const auto index = static_cast<std::int64_t>(row_index);
  if (paid) {
    // 1. Every batch group the row holds is consumed the same way by every
    // part that holds it, unless each part holds one position.
    std::map<std::pair<std::string, std::string>, std::vector<std::vector<std::int64_t>>> groups;
    for (const Origins* part : parts) {
      std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> own;
      for (const Atom& atom : *part) {
        if (atom.kind != Atom::batch || atom.collected) continue;
        const EdgeInfo& info = s.edges.at(s.names[atom.name]);
        // Keyed by the source node and port instead of the edge, so that one batch wired in
        // through several edges is seen as one group.
        own[{info.source, info.source_port}].push_back(atom.index);
      }
      for (auto& [group, positions] : own) {
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        groups[group].push_back(std::move(positions));
      }
    }
    for (const auto& [group, sets] : groups) {
      bool disagree = false;
      bool wide = false;
      for (const auto& set : sets) {
        disagree = disagree || set != sets.front();
        wide = wide || set.size() > 1;
      }
      // Parts holding {2} and {5} pass, since each is a single position, and so do two parts that
      // both hold {0, 1, 2}. Parts holding {0} and {0, 1, 2} are refused: one takes a single item
      // while the other already merges three.
      if (disagree && wide) refuse(MIXED);
    }

    // 2-3. The invocation and what it emits.
    Invocation invocation{
        .node_id = node.node_id(), .index = index, .origins = row_origins, .inputs = {}, .emitted = {}};
    for (const auto* entry : by_port(row)) {
      invocation.inputs.emplace_back(
          entry->port, entry->is_packet() ? PortInput{true, static_cast<std::int64_t>(entry->packet().size())}
                                          : PortInput{false, 1});
    }
    invocation.several_outputs = s.several_outputs_declared;
    for (const auto& [port, packet] : planned_outputs) {
      const std::uint32_t port_name = s.intern(port);
      for (std::size_t slot = 0; slot < packet.size(); ++slot) {
        invocation.emitted.push_back(Atom{.kind = Atom::paid,
                                          .name = node_name,
                                          .index = index,
                                          .port = port_name,
                                          .slot = static_cast<std::int64_t>(slot)});
        // A second item on one port marks the invocation even if no parameter announced it. One
        // item on each of several ports does not.
        if (slot > 0) invocation.several_outputs = true;
      }
    }
    // The atoms were appended in packet order, while an Origins set has to be in atom order.
    std::sort(invocation.emitted.begin(), invocation.emitted.end());

    // 4-5. An atom reaches the invocation either collected or per item,
    // never both; a per-item paid atom comes from a one-output invocation.
    std::map<Atom, std::pair<bool, bool>> seen;  // plain atom -> (collected seen, per item seen)
    for (const Origins* part : parts) {
      for (const Atom& atom : *part) {
        // Collected atoms are skipped because their plain form is stored beside them, as the
        // tagging below unites both. A part with both forms counts as collected, one with the
        // plain form alone as per item.
        if (atom.collected) continue;
        auto& flags = seen[atom];
        if (holds(*part, atom.collected_form())) {
          flags.first = true;
        } else {
          flags.second = true;
        }
      }
    }
    for (const auto& [atom, flags] : seen) {
      if (flags.first && flags.second) refuse(MIXED);
      if (atom.kind == Atom::paid && flags.second) {
        // A single item taken from an invocation with several outputs would not say which output
        // it depends on, so the chain is refused. The source must have been traced earlier to be
        // found here.
        const auto source = s.invocations.find(InvocationKey{atom.name, atom.index});
        if (source != s.invocations.end() && source->second.several_outputs) refuse(ONE_OUTPUT);
      }
    }
    s.invocations[InvocationKey{node_name, index}] = std::move(invocation);
  }

  // Tag the planned outputs.
  const bool collects = s.mode == RowMode::reduce && definition.routing() == graph::ValueRouting::NONE &&
                        !definition.fields().collects_media_batch;
  Origins collected = row_origins;
  if (collects) {
    Origins forms;
    for (const Atom& atom : row_origins) {
      if (!atom.collected) forms.push_back(atom.collected_form());
    }
    std::sort(forms.begin(), forms.end());
    // The plain atoms stay and the collected forms are added: a row from positions 0, 1 and 2
    // yields six atoms. Rule 4-5 above reads the pairs when the item reaches a paid node.
    unite(collected, forms);
  }
  for (const auto& [port, packet] : planned_outputs) {
    bool list_port = false;
    for (const auto& declared : definition.outputs()) {
      if (declared.name() == port) list_port = declared.many();
    }
    // A port declared as a list keeps the plain origins even on a collecting node. A port with no
    // declaration is treated as a single result.
    const Origins& base = collects && !list_port ? collected : row_origins;
    const std::uint32_t port_name = paid ? s.intern(port) : 0;
    for (std::size_t slot = 0; slot < packet.size(); ++slot) {
      Origins origins = base;
      if (paid) {
        // The item also carries its own invocation's atom on top of what it inherited. That is how
        // a later paid node comes to depend on this one, and on everything this one depended on.
        unite(origins, {Atom{.kind = Atom::paid,
                             .name = node_name,
                             .index = index,
                             .port = port_name,
                             .slot = static_cast<std::int64_t>(slot)}});
      }
      s.item_origins[identity_of(packet[slot])] = std::move(origins);
    }
  }
}

Json ManagedBatchTrace::plan() const {
  const State& s = *state_;
  // Each requested node needs a shape from selection, which also makes the lookup by id near the
  // end of this method certain to succeed.
  for (const auto& id : s.paid_order) {
    if (!s.shapes.contains(id)) refuse("A selected generation is unavailable in the executor's batch plan.");
  }
  if (s.invocations.size() > MAX_BATCH_INVOCATIONS) refuse(TOO_MANY);

  std::map<std::string, std::size_t, std::less<>> request_rank;
  for (std::size_t i = 0; i < s.paid_order.size(); ++i) request_rank.emplace(s.paid_order[i], i);

  struct Planned {
    const Invocation* invocation;
    std::vector<InvocationKey> dependencies;
    std::map<std::string, std::vector<std::int64_t>> bindings;
  };
  std::map<InvocationKey, Planned> planned;
  for (const auto& [key, invocation] : s.invocations) {
    Planned entry{.invocation = &invocation, .dependencies = {}, .bindings = {}};
    // Sets merge the plain and collected forms of an atom, and the several outputs of one
    // invocation, into a single entry.
    std::set<InvocationKey> dependencies;
    std::map<std::string, std::set<std::int64_t>> bindings;
    for (const Atom& atom : invocation.origins) {
      if (atom.kind == Atom::paid) {
        dependencies.insert(InvocationKey{atom.name, atom.index});
      } else {
        bindings[s.names[atom.name]].insert(atom.index);
      }
    }
    for (const auto& dependency : dependencies) {
      const auto found = s.invocations.find(dependency);
      if (found == s.invocations.end()) continue;
      // Depending on a multi-output invocation is accepted only if all its outputs are consumed
      // together, in either form. If it emitted slots 0 and 1, holding just slot 0 is refused.
      if (found->second.several_outputs) {
        for (const Atom& emitted : found->second.emitted) {
          if (!holds(invocation.origins, emitted) && !holds(invocation.origins, emitted.collected_form())) {
            refuse(ONE_OUTPUT);
          }
        }
      }
      entry.dependencies.push_back(dependency);
    }
    for (auto& [edge, positions] : bindings) entry.bindings[edge].assign(positions.begin(), positions.end());
    planned.emplace(key, std::move(entry));
  }

  // Two invocations of one node that consume the same things.
  std::set<std::tuple<std::uint32_t, std::map<std::string, std::vector<std::int64_t>>, std::vector<InvocationKey>>>
      distinct;
  for (const auto& [key, entry] : planned) {
    // Such a pair differs only by row index, which means the rows came from a list that no batch
    // edge or paid node accounts for. Two rows of a node with no bindings and no dependencies also
    // collide.
    if (!distinct.emplace(key.node, entry.bindings, entry.dependencies).second) {
      refuse("This generation also maps an unbound collection. Add it to Batch Media before reviewing this run.");
    }
  }

  // Topological order: among the ready invocations, the smallest row index,
  // then the node first in the request.
  std::map<InvocationKey, std::size_t> waiting;
  std::map<InvocationKey, std::vector<InvocationKey>> dependants;
  using Rank = std::tuple<std::int64_t, std::size_t, InvocationKey>;
  // std::greater turns the queue into a min-heap, so the lowest rank comes out first. If B0 needs
  // A0 and B1 needs A1, with A first in the request, the order is A0, B0, A1, B1: row index
  // outranks node.
  std::priority_queue<Rank, std::vector<Rank>, std::greater<>> ready;
  const auto rank_of = [&](const InvocationKey& key) {
    const auto found = request_rank.find(s.names[key.node]);
    // A node that is not in the request ranks behind all that are; the key itself settles
    // remaining ties, so the order is deterministic.
    return Rank{key.index, found != request_rank.end() ? found->second : request_rank.size(), key};
  };
  for (const auto& [key, entry] : planned) {
    std::size_t count = 0;
    for (const auto& dependency : entry.dependencies) {
      if (!planned.contains(dependency)) continue;
      ++count;
      dependants[dependency].push_back(key);
    }
    waiting[key] = count;
    if (count == 0) ready.push(rank_of(key));
  }
  std::vector<InvocationKey> order;
  order.reserve(planned.size());
  while (!ready.empty()) {
    const InvocationKey next = std::get<2>(ready.top());
    ready.pop();
    order.push_back(next);
    for (const auto& dependant : dependants[next]) {
      if (--waiting[dependant] == 0) ready.push(rank_of(dependant));
    }
  }
  // Invocations in a cycle keep a waiting count above zero and are not queued, which leaves the
  // order shorter than the plan.
  if (order.size() != planned.size())
    refuse("The batch dependencies could not be ordered. Check the connected inputs.");
  std::map<InvocationKey, std::size_t> position;
  for (std::size_t i = 0; i < order.size(); ++i) position[order[i]] = i;

  const auto reference = [&](const InvocationKey& key) {
    Json out = Json::object();
    out["node_id"] = s.names[key.node];
    out["index"] = key.index;
    return out;
  };
  Json invocations = Json::array();
  for (const auto& key : order) {
    const Planned& entry = planned.at(key);
    std::vector<InvocationKey> dependencies = entry.dependencies;
    std::erase_if(dependencies, [&](const InvocationKey& d) { return !position.contains(d); });
    // The stored dependencies follow interned ids; readers of the plan get them in execution order
    // instead.
    std::sort(dependencies.begin(), dependencies.end(),
              [&](const InvocationKey& a, const InvocationKey& b) { return position.at(a) < position.at(b); });
    Json item = Json::object();
    item["node_id"] = entry.invocation->node_id;
    item["index"] = entry.invocation->index;
    Json bindings = Json::object();
    for (const auto& [edge, positions] : entry.bindings) bindings[edge] = positions;
    item["bindings"] = std::move(bindings);
    Json depends = Json::array();
    for (const auto& dependency : dependencies) depends.push_back(reference(dependency));
    // The context is the dependency list with the invocation itself at the end. It has to be
    // copied before depends is moved into the item.
    Json context = depends;
    context.push_back(reference(key));
    item["dependencies"] = std::move(depends);
    item["context"] = std::move(context);
    Json inputs = Json::object();
    for (const auto& [port, input] : entry.invocation->inputs) {
      inputs[port] = Json{{"mode", input.collected ? "collected" : "per_item"}, {"item_count", input.item_count}};
    }
    item["inputs"] = std::move(inputs);
    invocations.push_back(std::move(item));
  }

  Json nodes = Json::object();
  // Listed in request order, unlike the invocations, which are in execution order.
  for (const auto& id : s.paid_order) {
    const NodeShape& shape = s.shapes.at(id);
    nodes[id] =
        Json{{"item_count", shape.item_count}, {"behavior", shape.behavior}, {"input_ports", shape.input_ports}};
  }
  Json out = Json::object();
  out["schema_version"] = 1;
  out["nodes"] = std::move(nodes);
  out["invocations"] = std::move(invocations);
  return out;
}

}  // namespace tessary::managed
