// Graph validation: the checks `NodeRegistry::validate_graph` runs over a
// whole graph (known types, ports and handles, connection types and shapes,
// repeated ids, cycles, parameters, tile and batch rules) and the run order it
// answers with, and the single-connection check the editor asks for.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/hash_groups.hpp"
#include "core/text_rules.hpp"
#include "graph/name_rules.hpp"
#include "graph/node_registry.hpp"

namespace tessary::graph {

namespace {

bool is_routing(const NodeDefinition& definition) { return definition.routing() != ValueRouting::NONE; }

// A port handle split without allocating or throwing: the logical name and
// whether a slot follows. Texts that are not port handles are their own name.
struct Handle {
  std::string_view name;
  std::string_view slot;  // digits; empty when there is no slot
  bool has_slot() const noexcept { return !slot.empty(); }
};

Handle split_handle(std::string_view text) {
  if (!is_port_handle(text)) return {text, {}};
  const auto sep = text.find("::");
  if (sep == std::string_view::npos) return {text, {}};
  return {text.substr(0, sep), text.substr(sep + 2)};
}

// Slot digits without leading zeros, so that "x::1" and "x::01" name one socket.
std::string_view canonical_slot(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

// Whether the slot of `handle`, if any, fits the slot range of the rest of the
// system (port_slot refuses the others).
bool slot_in_range(std::string_view handle) {
  try {
    port_slot(handle);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

ValidationIssue make_issue(std::string code, std::string message, std::optional<std::string> node_id = {},
                           std::optional<std::string> edge_id = {}) {
  return ValidationIssue{std::move(code), std::move(message), std::move(node_id), std::move(edge_id)};
}

// A parameter read as text: empty when absent or null.
std::string param_text(const core::FrozenDict& params, std::string_view name) {
  const core::Value* value = params.find(name);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_text()) return value->as_text();
  try {
    return core::text_form(*value);
  } catch (const Error&) {
    return {};
  }
}

std::string unknown_type_message(const std::string& type_id) {
  if (type_id.rfind("plugin.", 0) == 0) {
    return "Plugin node " + type_id + " is unavailable. Restore its plugin file and restart Kiv.";
  }
  return "Node type " + type_id + " is not registered";
}

std::string type_mismatch_message(PortType source, PortType target) {
  return "Port type " + std::string(to_text(source)) + " cannot connect to " + std::string(to_text(target));
}

constexpr const char* SHAPE_MESSAGE = "Port list shapes must match";
constexpr const char* SLOT_MESSAGE = "Only list or multi-connection inputs can expose additional sockets";

// The connection rules shared by graph validation and single connections:
// types, list shapes, then slots. Returns the issue code and message, or
// nothing for a valid connection.
std::optional<std::pair<const char*, std::string>> connection_problem(const PortSchema& source,
                                                                      const PortSchema& target, bool target_has_slot) {
  if (!port_types_compatible(source.port_type(), target.port_type())) {
    return std::pair{"port_type_mismatch", type_mismatch_message(source.port_type(), target.port_type())};
  }
  if (!port_shapes_compatible(source, target)) return std::pair{"port_shape_mismatch", std::string(SHAPE_MESSAGE)};
  if (target_has_slot && !target.many() && !target.accepts_many()) {
    return std::pair{"port_shape_mismatch", std::string(SLOT_MESSAGE)};
  }
  return std::nullopt;
}

// Tile names "T001", "T002", ... for tiles 1 to `count`; at least three digits.
bool is_tile_name_within(std::string_view name, std::int64_t count) {
  if (name.size() < 4 || name[0] != 'T') return false;
  const std::string_view digits = name.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Wider than three digits only without padding zeros.
  if (digits.size() > 3 && digits[0] == '0') return false;
  if (digits.size() > 18) return false;
  std::int64_t number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  return number >= 1 && number <= count;
}

std::int64_t resolved_int(const core::Mapping& resolved, std::string_view name, std::int64_t fallback) {
  const core::Value* value = resolved.find(name);
  if (value == nullptr) return fallback;
  if (value->is_int()) return value->as_int();
  if (value->is_float()) {
    const double d = value->as_float();
    if (d >= -9.0e18 && d <= 9.0e18) return static_cast<std::int64_t>(d);
  }
  return fallback;
}

std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::int64_t>::max();
  return product;
}

// ---------------------------------------------------------------------------
// A flat hash table of small integer handles (node indices). Linear probing
// over one array of (hash, handle) slots, with no allocation per entry; the
// caller turns a handle back into its key to compare, so keys are never
// copied. It serves single lookups; the lookups and repeat checks of a whole
// graph go through `core/hash_groups.hpp`, which stays within the cache.

class HandleTable {
 public:
  static constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();

  explicit HandleTable(std::size_t expected = 0) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, Slot{0, EMPTY});
  }

  // The handle stored under a key equal to the probed one, else EMPTY.
  template <typename Equal>
  std::uint32_t find(std::uint64_t hash, Equal&& equal) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.handle == EMPTY) return EMPTY;
      if (slot.hash == hash && equal(slot.handle)) return slot.handle;
    }
  }

  // Stores `handle` unless an equal key is present; returns the handle stored
  // for the key (so a result other than `handle` means a repeat).
  template <typename Equal>
  std::uint32_t insert(std::uint64_t hash, std::uint32_t handle, Equal&& equal) {
    TESSARY_ASSERT(handle != EMPTY, "the empty mark is never a handle");
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.handle == EMPTY) {
        slot = Slot{hash, handle};
        ++count_;
        return handle;
      }
      if (slot.hash == hash && equal(slot.handle)) return slot.handle;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash;
    std::uint32_t handle;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{0, EMPTY});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.handle == EMPTY) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].handle != EMPTY) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

std::uint64_t text_hash(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

// Adjacency lists of all nodes in one array: the items of node i are
// items[offsets[i] .. offsets[i + 1]), in the order they were added.
struct Adjacency {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> items;

  // From (node, item) pairs; the pairs of one node keep their order.
  static Adjacency build(std::size_t nodes, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    Adjacency out;
    out.offsets.assign(nodes + 1, 0);
    for (const auto& pair : pairs) {
      TESSARY_ASSERT(pair.first < nodes, "adjacency pairs name nodes of the graph");
      ++out.offsets[pair.first + 1];
    }
    for (std::size_t i = 0; i < nodes; ++i) out.offsets[i + 1] += out.offsets[i];
    out.items.resize(pairs.size());
    std::vector<std::uint32_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
    for (const auto& pair : pairs) out.items[cursor[pair.first]++] = pair.second;
    for (std::size_t i = 0; i < nodes; ++i) {
      TESSARY_ASSERT(cursor[i] == out.offsets[i + 1], "each node receives exactly the items counted for it");
    }
    return out;
  }

  std::span<const std::uint32_t> of(std::uint32_t node) const {
    return {items.data() + offsets[node], items.data() + offsets[node + 1]};
  }
};

// ---------------------------------------------------------------------------
// Reading ahead. Every node and edge of a graph keeps its fields in a heap
// block of its own, reached through a pointer, so a pass over a large graph
// would wait for each block in turn. The passes below ask for the blocks a
// few items ahead (the fields far ahead, the texts and tables they point to
// nearer), so the memory system fetches many at once.

constexpr std::size_t FAR_AHEAD = 16;
constexpr std::size_t NEAR_AHEAD = 8;

// Every cache line of `object` (its first and last byte included).
template <typename T>
void fetch_object(const T& object) noexcept {
  const char* bytes = reinterpret_cast<const char*>(&object);
  for (std::size_t offset = 0; offset < sizeof(T); offset += 64) __builtin_prefetch(bytes + offset);
  __builtin_prefetch(bytes + sizeof(T) - 1);
}

void fetch_text(const std::string& text) noexcept { __builtin_prefetch(text.data()); }

// Node i's fields, read ahead for a pass that reads ids, types and parameters.
void fetch_node(const std::vector<GraphNode>& nodes, std::size_t i) noexcept {
  if (i + FAR_AHEAD < nodes.size()) fetch_object(nodes[i + FAR_AHEAD].fields());
  if (i + NEAR_AHEAD < nodes.size()) {
    const GraphNode& near = nodes[i + NEAR_AHEAD];
    fetch_text(near.node_id());
    fetch_text(near.type_id());
    __builtin_prefetch(&near.params().items_tuple());
  }
  if (i + NEAR_AHEAD / 2 < nodes.size()) __builtin_prefetch(nodes[i + NEAR_AHEAD / 2].params().items_tuple().data());
}

void fetch_edge(const std::vector<GraphEdge>& edges, std::size_t e) noexcept {
  if (e + FAR_AHEAD < edges.size()) fetch_object(edges[e + FAR_AHEAD].fields());
  if (e + NEAR_AHEAD < edges.size()) {
    const GraphEdge& near = edges[e + NEAR_AHEAD];
    fetch_text(near.edge_id());
    fetch_text(near.source());
    fetch_text(near.source_port());
    fetch_text(near.target());
    fetch_text(near.target_port());
  }
}

// The position of the first input named `name` among a definition's inputs,
// or the inputs' count when there is none.
std::size_t input_position(const NodeDefinition& definition, std::string_view name) {
  const auto& inputs = definition.inputs();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].name() == name) return i;
  }
  return inputs.size();
}

// A set of input positions: the first 64 as bits, later ones listed apart
// (a node state holds two, so the common case stays two words).
class InputSet {
 public:
  void add(std::size_t position) {
    if (position < 64) {
      bits_ |= std::uint64_t{1} << position;
    } else if (!contains(position)) {
      if (!later_) later_ = std::make_unique<std::vector<std::size_t>>();
      later_->push_back(position);
    }
  }
  bool contains(std::size_t position) const {
    if (position < 64) return (bits_ >> position) & 1;
    return later_ && std::find(later_->begin(), later_->end(), position) != later_->end();
  }

 private:
  std::uint64_t bits_ = 0;
  std::unique_ptr<std::vector<std::size_t>> later_;
};

// A set of integers below a bound that hands out its smallest member: one bit
// per integer, and above each level of 64-bit words a level with one bit per
// nonempty word, up to a single word. Inserting and taking cost one word per
// level (four levels cover 16 million), and the top levels stay in the cache,
// where a binary heap would walk log n scattered entries.
class RankSet {
 public:
  explicit RankSet(std::size_t bound) {
    std::size_t words = bound / 64 + 1;
    while (true) {
      levels_.emplace_back(words, 0);
      if (words == 1) break;
      words = (words + 63) / 64;
    }
  }

  bool empty() const noexcept { return levels_.back()[0] == 0; }

  void insert(std::uint32_t value) {
    std::size_t index = value;
    for (auto& level : levels_) {
      const bool was_empty = level[index / 64] == 0;
      level[index / 64] |= std::uint64_t{1} << (index % 64);
      if (!was_empty) break;
      index /= 64;
    }
  }

  // The smallest member, removed. The set must not be empty.
  std::uint32_t take_smallest() {
    std::size_t index = 0;
    for (std::size_t l = levels_.size(); l-- > 0;) {
      index = index * 64 + static_cast<std::size_t>(std::countr_zero(levels_[l][index]));
    }
    const auto value = static_cast<std::uint32_t>(index);
    for (auto& level : levels_) {
      level[index / 64] &= ~(std::uint64_t{1} << (index % 64));
      if (level[index / 64] != 0) break;
      index /= 64;
    }
    return value;
  }

 private:
  std::vector<std::vector<std::uint64_t>> levels_;  // finest first
};

// ---------------------------------------------------------------------------
// Graph validation: all working state of one call.

class GraphValidator {
 public:
  GraphValidator(const NodeRegistry& registry, const GraphPayload& graph)
      : registry_(registry), graph_(graph), edges_(graph.edges()) {}

  ValidationResult run() {
    check_nodes();
    locate_edge_ends();
    find_reroute_inputs();
    check_edges();
    check_node_inputs();
    std::vector<std::string> order = ordering();
    add_warnings();
    check_batch_video();
    const bool valid = errors_.empty();
    return ValidationResult(valid, std::move(errors_), std::move(order), std::move(warnings_));
  }

 private:
  static constexpr std::uint32_t NOTHING = HandleTable::EMPTY;

  // What the checks keep of one node. A large graph holds one per node for
  // the whole call, so it stays small: what only a few nodes have (their own
  // port lists, their resolved parameters) lives beside it.
  struct NodeState {
    const GraphNode* node = nullptr;
    const NodeDefinition* definition = nullptr;  // null: unknown type
    // Effective inputs, when they could be formed: the definition's own list,
    // or one of `own_ports_` for nodes with storyboard or exposed-parameter
    // ports.
    const std::vector<PortSchema>* ports = nullptr;
    // The place in `resolved_` of the resolved parameters, built only for
    // definitions whose checks read them (`keeps_resolved`), or NOTHING.
    std::uint32_t resolved = NOTHING;
    std::uint32_t reference_connections = 0;
    bool active = false;  // known, neither disabled nor run-excluded
    bool params_resolved = false;
    // A generative node that would warn about a missing prompt unless a
    // valid prompt edge arrives (read with its parameters, not again later).
    bool blank_prompt = false;
    // The definition's inputs with any edge, and with a valid edge, by the
    // position of the first input of that name: the first 64 as bits, any
    // later ones listed.
    InputSet attempted;
    InputSet connected;
    std::uint32_t reroute_input = NOTHING;  // edge index
  };

  // One input socket: target node id, logical port name and canonical slot.
  struct Socket {
    std::string_view target;
    std::string_view name;
    std::string_view slot;  // empty: the plain socket
    bool operator==(const Socket&) const = default;
    std::uint64_t hash() const noexcept {
      return core::spread_hash(text_hash(target) ^
                               core::spread_hash(text_hash(name) + 0x9e3779b97f4a7c15ULL * (text_hash(slot) + 1)));
    }
  };

  // One socket is one target node, logical port name and slot number.
  static Socket socket_of(const GraphEdge& edge) {
    const Handle handle = split_handle(edge.target_port());
    return Socket{edge.target(), handle.name, handle.has_slot() ? canonical_slot(handle.slot) : std::string_view()};
  }

  // The node index of an id, or NOTHING. The bulk lookups of edge ends go
  // through `locate_edge_ends`; this table serves the few single ones.
  std::uint32_t index_of(std::string_view node_id) {
    if (!node_table_) {
      node_table_.emplace(ids_.size());
      for (std::uint32_t i = 0; i < ids_.size(); ++i) {
        node_table_->insert(id_hash_[i], i, [](std::uint32_t) { return false; });
      }
    }
    return node_table_->find(text_hash(node_id), [&](std::uint32_t i) { return ids_[i] == node_id; });
  }

  // One pass over the edges gathers what the checks need from each: its ends
  // found among the nodes, whether its id or its socket repeats an earlier
  // edge's, and whether it enters a "value" input.
  void locate_edge_ends() {
    const std::size_t count = edges_.size();
    std::vector<std::uint64_t> end_hashes(2 * count);
    std::vector<std::size_t> end_stops(2 * count);
    std::string end_text;  // the ends' ids, in edge order
    std::vector<std::uint64_t> id_hashes(count);
    std::vector<std::uint64_t> socket_hashes(count);
    enters_value_.assign(count, 0);
    for (std::size_t e = 0; e < count; ++e) {
      fetch_edge(edges_, e);
      const GraphEdge& edge = edges_[e];
      end_hashes[2 * e] = text_hash(edge.source());
      end_text.append(edge.source());
      end_stops[2 * e] = end_text.size();
      end_hashes[2 * e + 1] = text_hash(edge.target());
      end_text.append(edge.target());
      end_stops[2 * e + 1] = end_text.size();
      id_hashes[e] = text_hash(edge.edge_id());
      const Socket socket = socket_of(edge);
      socket_hashes[e] = socket.hash();
      enters_value_[e] = socket.name == "value";
    }
    const auto end_at = [&](std::size_t p) {
      const std::size_t start = p == 0 ? 0 : end_stops[p - 1];
      return std::string_view(end_text).substr(start, end_stops[p] - start);
    };
    // Ends are matched by hash, then checked in edge order (reading the ends'
    // texts in a row); an end whose hash matched another id is looked up alone.
    std::vector<std::uint32_t> found;
    core::find_keys(
        id_hash_, end_hashes, [](std::uint32_t, std::uint32_t) { return true; }, found);
    for (std::size_t p = 0; p < found.size(); ++p) {
      if (found[p] != NOTHING && ids_[found[p]] != end_at(p)) found[p] = index_of(end_at(p));
    }
    edge_source_.resize(count);
    edge_target_.resize(count);
    for (std::size_t e = 0; e < count; ++e) {
      edge_source_[e] = found[2 * e];
      edge_target_[e] = found[2 * e + 1];
    }
    std::vector<std::uint32_t> first;
    core::first_equal_keys(
        id_hashes, [&](std::uint32_t a, std::uint32_t b) { return edges_[a].edge_id() == edges_[b].edge_id(); }, first);
    repeated_id_.resize(count);
    for (std::size_t e = 0; e < count; ++e) repeated_id_[e] = first[e] != e;
    core::first_equal_keys(
        socket_hashes, [&](std::uint32_t a, std::uint32_t b) { return socket_of(edges_[a]) == socket_of(edges_[b]); },
        first);
    repeated_socket_.resize(count);
    for (std::size_t e = 0; e < count; ++e) repeated_socket_[e] = first[e] != e;
  }

  static bool has_dynamic_ports(const NodeDefinition& definition, const GraphNode& node) {
    return !node.exposed_params().empty() || definition.storyboard_inputs() != StoryboardInputs::NONE;
  }

  // One pass over the nodes, in graph order, reads each node once: its id,
  // its type, ports and parameters. Node ids: the first node of each id takes
  // part; repeats are errors, reported before every node's own issues. The
  // ids are copied into one text in node order, where the lookups, the
  // ordering and the result read them instead of in each node's own storage.
  // Which nodes repeat an id is known only once all ids are read, so every
  // node is checked as it comes and the issues and states of repeats are
  // dropped afterwards.
  void check_nodes() {
    const auto& all = graph_.nodes();
    TESSARY_ASSERT(all.size() < NOTHING && graph_.edges().size() < NOTHING, "node and edge indices fit 32 bits");
    std::vector<std::uint64_t> hashes(all.size());
    std::vector<std::size_t> stops(all.size());
    std::vector<ValidationIssue> issues;
    std::vector<std::uint32_t> issue_node;  // the node of each of `issues`
    nodes_.reserve(all.size());
    for (std::size_t n = 0; n < all.size(); ++n) {
      fetch_node(all, n);
      const std::string& id = all[n].node_id();
      hashes[n] = text_hash(id);
      id_text_.append(id);
      stops[n] = id_text_.size();
      NodeState& state = nodes_.emplace_back();
      state.node = &all[n];
      check_node(state, issues);
      issue_node.resize(issues.size(), static_cast<std::uint32_t>(n));
    }
    const auto id_at = [&](std::size_t n) {
      const std::size_t start = n == 0 ? 0 : stops[n - 1];
      return std::string_view(id_text_).substr(start, stops[n] - start);
    };
    std::vector<std::uint32_t> first;
    core::first_equal_keys(
        hashes, [&](std::uint32_t a, std::uint32_t b) { return id_at(a) == id_at(b); }, first);
    ids_.reserve(all.size());
    id_hash_.reserve(all.size());
    std::size_t kept = 0;
    for (std::uint32_t n = 0; n < all.size(); ++n) {
      if (first[n] != n) {
        duplicated_ids_ = true;
        errors_.push_back(make_issue("duplicate_node_id", "Graph node identifiers must be unique", all[n].node_id()));
        continue;
      }
      ids_.push_back(id_at(n));
      id_hash_.push_back(hashes[n]);
      if (kept != n) nodes_[kept] = std::move(nodes_[n]);
      ++kept;
    }
    nodes_.resize(kept);
    for (std::size_t i = 0; i < issues.size(); ++i) {
      if (first[issue_node[i]] == issue_node[i]) errors_.push_back(std::move(issues[i]));
    }
  }

  // The checks of one node's own fields; its issues go to `issues`.
  void check_node(NodeState& state, std::vector<ValidationIssue>& issues) {
    const GraphNode& node = *state.node;
    state.definition = registry_.find(node.type_id());
    if (state.definition == nullptr) {
      issues.push_back(make_issue("unknown_node_type", unknown_type_message(node.type_id()), node.node_id()));
      return;
    }
    const NodeDefinition& definition = *state.definition;
    try {
      if (has_dynamic_ports(definition, node)) {
        state.ports = &own_ports_.emplace_back(node_input_ports(definition, node));
      } else {
        state.ports = &definition.inputs();
      }
    } catch (const Error& error) {
      issues.push_back(make_issue("invalid_exposed_params", error.what(), node.node_id()));
    }
    if (node.disabled() || node.run_excluded()) return;
    state.active = true;

    try {
      // Most nodes' resolved parameters are read by no later check: those
      // are only checked, without building them.
      if (keeps_resolved(definition)) {
        resolved_.push_back(definition.resolve_params(node.params()));
        state.resolved = static_cast<std::uint32_t>(resolved_.size() - 1);
      } else {
        definition.check_params(node.params());
      }
      state.params_resolved = true;
    } catch (const Error& error) {
      issues.push_back(make_issue("invalid_params", error.what(), node.node_id()));
    }
    if (state.params_resolved && definition.fields().plans_tiles) check_tile_selection(state, issues);

    for (const auto& [filename, entry] : node.overrides()) {
      const core::FrozenDict* override_values = entry.get_if<core::FrozenDict>();
      try {
        if (override_values == nullptr) throw TypeError("Override entries must be parameter objects");
        definition.check_params(node.params(), override_values);
      } catch (const Error& error) {
        issues.push_back(
            make_issue("invalid_override", "Override " + filename + " is invalid: " + error.what(), node.node_id()));
      }
    }
    state.blank_prompt = warns_without_prompt(definition) && prompt_is_blank(node);
  }

  void check_tile_selection(const NodeState& state, std::vector<ValidationIssue>& issues) {
    const core::Mapping& resolved = resolved_of(state);
    const core::Value* selected_only = resolved.find("generate_selected_only");
    if (selected_only == nullptr || !selected_only->is_bool() || !selected_only->as_bool()) return;
    std::vector<std::string> names;
    if (const core::Value* selected = resolved.find("selected_tiles"); selected != nullptr && !selected->is_null()) {
      const std::vector<core::Value>* items = nullptr;
      if (const auto* list = selected->get_if<core::List>()) items = list;
      if (const auto* tuple = selected->get_if<core::Tuple>()) items = &tuple->items;
      const auto add = [&](const core::Value& item) {
        try {
          names.push_back(core::to_upper(core::text_form(item)));
        } catch (const Error&) {
          names.emplace_back();  // unreadable text names no tile
        }
      };
      if (items != nullptr) {
        for (const auto& item : *items) add(item);
      } else if (core::truth_value(*selected)) {
        add(*selected);
      }
    }
    const std::string& node_id = state.node->node_id();
    if (names.empty()) {
      issues.push_back(make_issue("empty_tile_selection", "Select at least one tile.", node_id));
      return;
    }
    const std::int64_t count =
        saturating_product(resolved_int(resolved, "columns", 2), resolved_int(resolved, "rows", 2));
    for (const auto& name : names) {
      if (!is_tile_name_within(name, count)) {
        issues.push_back(make_issue(
            "stale_tile_selection",
            "Tile selection contains tiles outside the current grid. Select tiles again before generating.", node_id));
        return;
      }
    }
  }

  // The first edge into the "value" input of each known routing node.
  void find_reroute_inputs() {
    for (std::uint32_t e = 0; e < edges_.size(); ++e) {
      const std::uint32_t target = edge_target_[e];
      if (target == NOTHING || nodes_[target].definition == nullptr || !is_routing(*nodes_[target].definition))
        continue;
      if (!enters_value_[e]) continue;
      if (nodes_[target].reroute_input == NOTHING) nodes_[target].reroute_input = e;
    }
  }

  // Notes an edge into the input `name` of `state`'s definition in `set`.
  static void note_port(const NodeState& state, InputSet& set, std::string_view name) {
    if (state.definition == nullptr) return;
    const std::size_t position = input_position(*state.definition, name);
    if (position < state.definition->inputs().size()) set.add(position);
  }

  static bool has_port(const NodeState& state, const InputSet& set, std::string_view name) {
    return set.contains(input_position(*state.definition, name));
  }

  // Whether a check reads a node's resolved parameters: the tile selection,
  // the reference capacity, conditionally required inputs, variant counts.
  static bool keeps_resolved(const NodeDefinition& definition) {
    const auto& fields = definition.fields();
    return fields.plans_tiles || !definition.reference_capacities().empty() ||
           static_cast<bool>(fields.requires_optional_input) || static_cast<bool>(fields.variants_per_item);
  }

  void check_edges() {
    const std::vector<char> new_link = first_links();
    links_.reserve(edges_.size());
    for (std::uint32_t e = 0; e < edges_.size(); ++e) {
      fetch_edge(edges_, e);
      const GraphEdge& edge = edges_[e];
      if (repeated_id_[e]) {
        errors_.push_back(make_issue("duplicate_edge_id", "Graph edge identifiers must be unique", {}, edge.edge_id()));
      }
      const Handle target_handle = split_handle(edge.target_port());
      if (repeated_socket_[e]) {
        errors_.push_back(
            make_issue("duplicate_input", "Input ports accept one connection", edge.target(), edge.edge_id()));
      }
      const std::uint32_t source = edge_source_[e];
      const std::uint32_t target = edge_target_[e];
      if (target != NOTHING) note_port(nodes_[target], nodes_[target].attempted, target_handle.name);

      if (source == NOTHING) {
        errors_.push_back(make_issue("unknown_source_node", "Edge source node is unknown", {}, edge.edge_id()));
        continue;
      }
      if (target == NOTHING) {
        errors_.push_back(make_issue("unknown_target_node", "Edge target node is unknown", {}, edge.edge_id()));
        continue;
      }
      if (source == target) {
        errors_.push_back(make_issue("self_cycle", "A node cannot connect to itself", edge.source(), edge.edge_id()));
      }
      if (nodes_[source].definition != nullptr && nodes_[target].definition != nullptr) {
        check_connection(edge, source, target, target_handle);
      }
      if (new_link[e]) links_.emplace_back(source, target);
    }
  }

  // Whether each edge with both ends known is the first between its two
  // nodes: parallel edges make one ordering link.
  std::vector<char> first_links() const {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> edge_of;
    keys.reserve(edges_.size());
    edge_of.reserve(edges_.size());
    for (std::uint32_t e = 0; e < edges_.size(); ++e) {
      if (edge_source_[e] == NOTHING || edge_target_[e] == NOTHING) continue;
      keys.push_back((static_cast<std::uint64_t>(edge_source_[e]) << 32) | edge_target_[e]);
      edge_of.push_back(e);
    }
    std::vector<std::uint32_t> first;
    core::first_equal_keys(
        keys, [&](std::uint32_t a, std::uint32_t b) { return keys[a] == keys[b]; }, first);
    std::vector<char> new_link(edges_.size(), 0);
    for (std::uint32_t k = 0; k < keys.size(); ++k) new_link[edge_of[k]] = first[k] == k;
    return new_link;
  }

  void check_connection(const GraphEdge& edge, std::uint32_t source, std::uint32_t target,
                        const Handle& target_handle) {
    std::optional<PortSchema> source_port;
    try {
      source_port = resolved_output_port(*nodes_[source].definition, edge.source_port());
    } catch (const Error&) {
      // No such output, or a slot beyond any list a run can produce.
    }
    if (!source_port) {
      errors_.push_back(
          make_issue("unknown_source_port", "Source output port is unknown", edge.source(), edge.edge_id()));
      return;
    }
    const NodeState& target_state = nodes_[target];
    const PortSchema* target_port = nullptr;
    if (target_state.ports != nullptr && slot_in_range(edge.target_port())) {
      for (const auto& port : *target_state.ports) {
        if (port.name() == target_handle.name) {
          target_port = &port;
          break;
        }
      }
    }
    if (target_port == nullptr) {
      errors_.push_back(
          make_issue("unknown_target_port", "Target input port is unknown", edge.target(), edge.edge_id()));
      return;
    }
    if (is_routing(*nodes_[source].definition) && source_port->port_type() == PortType::ANY) {
      std::optional<PortSchema> real = resolve_reroute(source, edge.source_port());
      if (real) {
        source_port = std::move(real);
      } else if (target_port->port_type() != PortType::ANY) {
        errors_.push_back(make_issue("reroute_type_unresolved",
                                     "Reroute type cannot be resolved until its input is connected to a typed source",
                                     edge.target(), edge.edge_id()));
        return;
      }
    }
    if (auto problem = connection_problem(*source_port, *target_port, target_handle.has_slot())) {
      errors_.push_back(make_issue(problem->first, std::move(problem->second), edge.target(), edge.edge_id()));
      return;
    }
    note_port(nodes_[target], nodes_[target].connected, target_handle.name);
    if (target_handle.name == "reference") ++nodes_[target].reference_connections;
  }

  // ---- Reroute source resolution ------------------------------------------
  //
  // Each routing node has at most one successor (its input edge's source, or
  // the node it refers to), so a resolution follows one chain. A state whose
  // answer does not depend on the handle (a node passing its input on, a
  // referring node reached without a slot) is remembered for the rest of the
  // call, which keeps long reroute chains linear.

  ValueRouting routing_of(std::uint32_t node) const {
    TESSARY_ASSERT(nodes_[node].definition != nullptr, "walks only pass nodes of known types");
    return nodes_[node].definition->routing();
  }

  bool handle_independent(std::uint32_t node, std::string_view handle) const {
    return routing_of(node) == ValueRouting::INPUT_VALUE || !split_handle(handle).has_slot();
  }

  std::optional<PortSchema> resolve_reroute(std::uint32_t start, std::string_view start_handle) {
    if (reroute_memo_.empty()) {
      reroute_memo_.resize(nodes_.size());
      reroute_known_.assign(nodes_.size(), 0);
      visit_stamp_.assign(nodes_.size(), 0);
    }
    const bool memo = handle_independent(start, start_handle);
    if (memo && reroute_known_[start]) return reroute_memo_[start];
    ++stamp_;
    std::vector<std::uint32_t> path;
    std::optional<PortSchema> result;
    std::uint32_t current = start;
    std::string handle(start_handle);
    while (true) {
      if (visit_stamp_[current] == stamp_) break;  // a loop resolves to nothing
      visit_stamp_[current] = stamp_;
      if (memo && current != start && reroute_known_[current]) {
        result = reroute_memo_[current];
        break;
      }
      path.push_back(current);
      const NodeState& state = nodes_[current];
      std::uint32_t next = NOTHING;
      std::string next_handle;
      TESSARY_ASSERT(state.definition != nullptr && is_routing(*state.definition),
                     "a resolution only visits known routing nodes");
      if (routing_of(current) == ValueRouting::REFERENCED_OUTPUT) {
        const std::uint32_t referenced = index_of(param_text(state.node->params(), "referenced_node_id"));
        if (referenced == NOTHING || nodes_[referenced].definition == nullptr) break;
        const auto& outputs = nodes_[referenced].definition->outputs();
        if (outputs.empty()) break;
        std::string output_name;
        std::optional<std::int64_t> slot;
        try {
          slot = port_slot(handle);
        } catch (const ValueError&) {
          // Beyond any output position.
        }
        if (slot && *slot >= 0 && static_cast<std::uint64_t>(*slot) < outputs.size()) {
          output_name = outputs[static_cast<std::size_t>(*slot)].name();
        } else if (std::string id = param_text(state.node->params(), "referenced_output_id"); !id.empty()) {
          output_name = std::move(id);
        } else {
          output_name = outputs.front().name();
        }
        if (is_routing(*nodes_[referenced].definition)) {
          next = referenced;
          next_handle = std::move(output_name);
        } else {
          result = output_of(referenced, output_name);
          break;
        }
      } else {
        if (state.reroute_input == NOTHING) break;
        const std::uint32_t source = edge_source_[state.reroute_input];
        if (source == NOTHING || nodes_[source].definition == nullptr) break;
        if (is_routing(*nodes_[source].definition)) {
          next = source;
          next_handle = "value";
        } else {
          result = output_of(source, edges_[state.reroute_input].source_port());
          break;
        }
      }
      current = next;
      handle = std::move(next_handle);
    }
    if (memo) {
      for (const std::uint32_t node : path) {
        reroute_memo_[node] = result;
        reroute_known_[node] = 1;
      }
    }
    return result;
  }

  std::optional<PortSchema> output_of(std::uint32_t node, std::string_view handle) const {
    try {
      return resolved_output_port(*nodes_[node].definition, handle);
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  // ---- Node input checks ----------------------------------------------------

  // A node's resolved parameters; empty when they were not kept.
  const core::Mapping& resolved_of(const NodeState& state) const {
    static const core::Mapping unresolved;
    return state.resolved != NOTHING ? resolved_[state.resolved] : unresolved;
  }

  bool conditionally_required(const NodeState& state, const PortSchema& port) const {
    const InputRequirement& requirement = state.definition->fields().requires_optional_input;
    if (!requirement) return false;
    return requirement(resolved_of(state), port);
  }

  static bool has_image_output(const NodeDefinition& definition) {
    return std::any_of(definition.outputs().begin(), definition.outputs().end(),
                       [](const PortSchema& port) { return port.port_type() == PortType::IMAGE; });
  }

  static bool declares_text_prompt(const NodeDefinition& definition) {
    return std::any_of(definition.inputs().begin(), definition.inputs().end(), [](const PortSchema& port) {
      return port.name() == "prompt" && port.port_type() == PortType::TEXT;
    });
  }

  void check_node_inputs() {
    for (const NodeState& state : nodes_) {
      if (!state.active) continue;
      const NodeDefinition& definition = *state.definition;
      // Read from the node only for a message: most nodes have none.
      const auto node_id = [&]() -> const std::string& { return state.node->node_id(); };

      if (!definition.reference_capacities().empty()) {
        std::string model;
        if (state.params_resolved) {
          if (const core::Value* value = resolved_of(state).find("model"); value != nullptr && !value->is_null()) {
            model = value->is_text() ? value->as_text() : core::text_form(*value);
          }
        }
        if (const core::Value* capacity = definition.reference_capacities().find(model);
            capacity != nullptr && capacity->is_int() && state.reference_connections > capacity->as_int()) {
          const std::int64_t limit = capacity->as_int();
          errors_.push_back(make_issue("reference_capacity_exceeded",
                                       definition.label() + " model " + model + " accepts at most " +
                                           std::to_string(limit) + " additional " +
                                           (limit == 1 ? "reference" : "references") +
                                           " after the primary image. Disconnect the unavailable References sockets.",
                                       node_id()));
        }
      }

      for (const auto& port : definition.inputs()) {
        if (!port.required() && !conditionally_required(state, port)) continue;
        if (has_port(state, state.attempted, port.name())) continue;
        if (port.name() == "prompt" && definition.fields().replays_cached_text &&
            !param_text(state.node->params(), "cached_text_result").empty()) {
          continue;
        }
        if (port.name() == "prompt" && port.port_type() == PortType::TEXT && definition.generative() &&
            has_image_output(definition)) {
          continue;
        }
        errors_.push_back(
            make_issue("missing_input", "Required input " + port.name() + " is not connected", node_id()));
      }
    }
  }

  // ---- Order ----------------------------------------------------------------

  // The first eight bytes, big-endian, zero-padded: equal prefixes leave the
  // order to the full texts, different ones give the byte order of the texts.
  static std::uint64_t id_prefix(std::string_view id) noexcept {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      prefix <<= 8;
      if (i < id.size()) prefix |= static_cast<unsigned char>(id[i]);
    }
    return prefix;
  }

  static constexpr std::size_t RADIX_SORT_FROM = 4096;

  std::vector<std::string> ordering() {
    const std::size_t count = nodes_.size();
    // Ranks in code-point order of the ids (UTF-8 byte order), so that the
    // ready heap compares integers.
    // The sort compares the ids' first eight bytes as one integer and reads
    // the full texts only on a tie, which keeps it within the cache.
    struct Keyed {
      std::uint64_t prefix;
      std::uint32_t node;
    };
    std::vector<Keyed> keyed(count);
    for (std::uint32_t i = 0; i < count; ++i) keyed[i] = Keyed{id_prefix(ids_[i]), i};
    const auto by_text = [this](const Keyed& a, const Keyed& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : ids_[a.node] < ids_[b.node];
    };
    if (count < RADIX_SORT_FROM) {
      std::sort(keyed.begin(), keyed.end(), by_text);
    } else {
      // Large graphs sort the prefixes by their bytes, last byte first (linear,
      // and each pass reads and writes in order), then order each run of equal
      // prefixes by the full texts.
      std::vector<Keyed> spare(count);
      for (int shift = 0; shift < 64; shift += 8) {
        std::array<std::uint32_t, 257> start{};
        for (const Keyed& k : keyed) ++start[((k.prefix >> shift) & 0xFF) + 1];
        if (std::find(start.begin() + 1, start.end(), count) != start.end()) continue;  // one byte value: no change
        for (std::size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
        for (const Keyed& k : keyed) spare[start[(k.prefix >> shift) & 0xFF]++] = k;
        keyed.swap(spare);
      }
      for (std::size_t run = 0; run < count;) {
        std::size_t end = run + 1;
        while (end < count && keyed[end].prefix == keyed[run].prefix) ++end;
        if (end - run > 1) std::sort(keyed.begin() + run, keyed.begin() + end, by_text);
        run = end;
      }
    }
    std::vector<std::uint32_t> by_id(count);
    std::vector<std::uint32_t> rank(count);
    for (std::uint32_t r = 0; r < count; ++r) {
      by_id[r] = keyed[r].node;
      rank[keyed[r].node] = r;
    }

    const Adjacency targets = Adjacency::build(count, links_);
    std::vector<std::uint32_t> remaining(count, 0);
    for (const auto& link : links_) ++remaining[link.second];

    RankSet ready(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (remaining[i] == 0) ready.insert(rank[i]);
    }
    std::vector<std::string> order;
    order.reserve(count);
    while (!ready.empty()) {
      const std::uint32_t next = by_id[ready.take_smallest()];
      order.emplace_back(ids_[next]);
      for (const std::uint32_t target : targets.of(next)) {
        if (--remaining[target] == 0) ready.insert(rank[target]);
      }
    }
    if (order.size() < count) {
      // The nodes of a cycle and everything downstream of one, by id.
      for (const std::uint32_t i : by_id) {
        if (remaining[i] > 0) errors_.push_back(make_issue("cycle", "Graph contains a cycle", std::string(ids_[i])));
      }
      order.clear();
    }
    if (duplicated_ids_) order.clear();
    return order;
  }

  // ---- Warnings -------------------------------------------------------------

  void add_warnings() {
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
      const NodeState& state = nodes_[i];
      if (!state.active || !state.definition->generative()) continue;
      const NodeDefinition& definition = *state.definition;
      if (state.blank_prompt && !has_port(state, state.connected, "prompt")) {
        warnings_.push_back(
            make_issue("missing_generation_prompt",
                       definition.label() + " has no prompt connected. It can still run with an empty prompt.",
                       state.node->node_id()));
      }
      const VariantCounter& variants = definition.fields().variants_per_item;
      if (variants && state.params_resolved && variants(resolved_of(state)) > 1 && reaches_tile_stitcher(i)) {
        warnings_.push_back(make_issue(
            "tile_variant_stitch",
            "Tile Stitcher keeps one arbitrary variant for each tile when Number of Images is above 1. Set Number "
            "of Images to 1 before stitching to avoid paying for unused variants.",
            state.node->node_id()));
      }
    }
  }

  // Whether an active node of this definition warns when its prompt
  // parameter is blank and no valid prompt edge arrives.
  static bool warns_without_prompt(const NodeDefinition& definition) {
    return definition.generative() && !definition.fields().blank_prompt_allowed && has_image_output(definition) &&
           declares_text_prompt(definition);
  }

  static bool prompt_is_blank(const GraphNode& node) {
    const core::Value* prompt = node.params().find("prompt");
    if (prompt == nullptr || !core::truth_value(*prompt)) return true;
    try {
      return core::strip_text(prompt->is_text() ? prompt->as_text() : core::text_form(*prompt)).empty();
    } catch (const Error&) {
      return false;
    }
  }

  // Whether a known tile stitcher lies downstream along ordering links. All
  // nodes that reach one are found in one backward sweep.
  bool reaches_tile_stitcher(std::uint32_t node) {
    if (reaches_stitcher_.empty()) {
      reaches_stitcher_.assign(nodes_.size(), 0);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> reversed;
      reversed.reserve(links_.size());
      for (const auto& [source, target] : links_) reversed.emplace_back(target, source);
      const Adjacency sources = Adjacency::build(nodes_.size(), reversed);
      std::vector<std::uint32_t> pending;
      std::vector<char> seen(nodes_.size(), 0);
      for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].definition != nullptr && nodes_[i].definition->fields().stitches_tiles) {
          pending.push_back(i);
          seen[i] = 1;
        }
      }
      while (!pending.empty()) {
        const std::uint32_t current = pending.back();
        pending.pop_back();
        for (const std::uint32_t source : sources.of(current)) {
          reaches_stitcher_[source] = 1;
          if (!seen[source]) {
            seen[source] = 1;
            pending.push_back(source);
          }
        }
      }
    }
    return reaches_stitcher_[node] != 0;
  }

  // ---- Media batch video collections ----------------------------------------
  //
  // From each edge into the "video" input of a node collecting a media batch,
  // walk upstream looking for a node whose video list cannot be reviewed item
  // by item. The answer at a node depends only on the node and on whether the
  // walk has already passed a processing node, so each (node, state) pair is
  // answered once per call; without that, parallel edges would make the walk
  // explore exponentially many paths. The walk uses its own stack, so long
  // chains do not exhaust the thread's stack.

  void check_batch_video() {
    for (std::uint32_t b = 0; b < nodes_.size(); ++b) {
      // A known node is active unless disabled or excluded from runs.
      const NodeDefinition* definition = nodes_[b].definition;
      if (definition == nullptr || !definition->fields().collects_media_batch || !nodes_[b].active) continue;
      const GraphNode& batch = *nodes_[b].node;
      for (const std::uint32_t e : incoming(b)) {
        const GraphEdge& edge = edges_[e];
        const std::string_view port = edge.target_port();
        if (port.substr(0, port.find("::")) != "video") continue;
        const std::uint32_t source = edge_source_[e];
        if (source == NOTHING) continue;
        if (const std::string* label = walk_label(source)) {
          errors_.push_back(make_issue(
              "batch_video_inventory_unavailable",
              *label + "'s video list cannot be selected in Batch Media yet. Use Link Live Folder or Add More Media "
                       "in Batch Media instead.",
              batch.node_id(), edge.edge_id()));
        }
      }
    }
  }

  std::span<const std::uint32_t> incoming(std::uint32_t node) {
    if (incoming_.offsets.empty()) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
      pairs.reserve(edges_.size());
      for (std::uint32_t e = 0; e < edges_.size(); ++e) {
        if (edge_target_[e] != NOTHING) pairs.emplace_back(edge_target_[e], e);
      }
      incoming_ = Adjacency::build(nodes_.size(), pairs);
    }
    return incoming_.of(node);
  }

  enum class Answer : std::uint8_t { Unknown, Nothing, Label };

  // The answer at a node that needs no walk upstream, if it has one.
  bool immediate_answer(std::uint32_t node, bool through, const std::string*& label) {
    label = nullptr;
    if (on_path_[node]) return true;
    const std::size_t key = node * 2u + (through ? 1u : 0u);
    if (walk_answer_[key] != Answer::Unknown) {
      label = walk_label_[key];
      return true;
    }
    const NodeDefinition* definition = nodes_[node].definition;
    bool answered = true;
    if (definition == nullptr) {
      // unknown type: nothing
    } else if (definition->fields().collects_media_batch) {
      if (through) label = &definition->label();
    } else if (definition->behavior() == Behavior::EXPAND) {
      label = &definition->label();
    } else if (definition->behavior() == Behavior::REDUCE) {
      // a reduction collects its own items
    } else {
      answered = false;
    }
    if (answered) remember(key, label);
    return answered;
  }

  void remember(std::size_t key, const std::string* label) {
    walk_answer_[key] = label ? Answer::Label : Answer::Nothing;
    walk_label_[key] = label;
  }

  const std::string* walk_label(std::uint32_t start) {
    if (walk_answer_.empty()) {
      walk_answer_.assign(nodes_.size() * 2, Answer::Unknown);
      walk_label_.assign(nodes_.size() * 2, nullptr);
      on_path_.assign(nodes_.size(), 0);
    }
    const std::string* label = nullptr;
    if (immediate_answer(start, false, label)) return label;

    struct Frame {
      std::uint32_t node;
      bool through;
      std::size_t next_edge;
    };
    std::vector<Frame> stack;
    stack.push_back({start, false, 0});
    on_path_[start] = 1;
    const std::string* found = nullptr;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      bool descended = false;
      if (found == nullptr) {
        const auto edges_in = incoming(frame.node);
        // Only a node passing its input on unchanged leaves the walk before processing.
        const bool through = frame.through || routing_of(frame.node) != ValueRouting::INPUT_VALUE;
        while (frame.next_edge < edges_in.size()) {
          const std::uint32_t e = edges_in[frame.next_edge++];
          // One picked item of a list is reviewable once the walk has passed processing.
          if (through && edges_[e].source_port().find("::") != std::string_view::npos) continue;
          const std::uint32_t source = edge_source_[e];
          if (source == NOTHING) continue;
          const std::string* answer = nullptr;
          if (immediate_answer(source, through, answer)) {
            if (answer != nullptr) {
              found = answer;
              break;
            }
            continue;
          }
          const Frame child{source, through, 0};
          on_path_[source] = 1;
          stack.push_back(child);  // invalidates `frame`
          descended = true;
          break;
        }
      }
      if (descended) continue;
      // This node is answered: the label found below it, or nothing.
      const Frame done = stack.back();
      stack.pop_back();
      on_path_[done.node] = 0;
      remember(done.node * 2u + (done.through ? 1u : 0u), found);
    }
    return found;
  }

  const NodeRegistry& registry_;
  const GraphPayload& graph_;
  const std::vector<GraphEdge>& edges_;

  std::vector<NodeState> nodes_;
  std::deque<std::vector<PortSchema>> own_ports_;  // the port lists of nodes with their own
  std::vector<core::Mapping> resolved_;            // resolved parameters, by NodeState::resolved
  std::string id_text_;                            // the ids of all nodes, in graph order
  std::vector<std::string_view> ids_;              // by node index, into id_text_
  std::vector<std::uint64_t> id_hash_;             // by node index
  std::optional<HandleTable> node_table_;          // id -> node index, built on the first single lookup
  std::vector<char> repeated_id_;                  // by edge: its id is an earlier edge's
  std::vector<char> repeated_socket_;              // by edge: its socket is an earlier edge's
  std::vector<char> enters_value_;                 // by edge: it enters a "value" input
  bool duplicated_ids_ = false;
  std::vector<std::uint32_t> edge_source_;  // node index or NOTHING, by edge
  std::vector<std::uint32_t> edge_target_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links_;  // distinct (source, target) ordering links

  std::vector<std::optional<PortSchema>> reroute_memo_;
  std::vector<char> reroute_known_;
  std::vector<std::uint64_t> visit_stamp_;
  std::uint64_t stamp_ = 0;

  std::vector<char> reaches_stitcher_;

  Adjacency incoming_;
  std::vector<Answer> walk_answer_;
  std::vector<const std::string*> walk_label_;
  std::vector<char> on_path_;

  std::vector<ValidationIssue> errors_;
  std::vector<ValidationIssue> warnings_;
};

core::Json issues_json(const std::vector<ValidationIssue>& issues) {
  core::Json out = core::Json::array();
  for (const auto& issue : issues) out.push_back(issue.to_public_dict());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Issues and results

core::Json ValidationIssue::to_public_dict() const {
  core::Json out = core::Json::object();
  out["code"] = code;
  out["message"] = message;
  out["node_id"] = node_id ? core::Json(*node_id) : core::Json(nullptr);
  out["edge_id"] = edge_id ? core::Json(*edge_id) : core::Json(nullptr);
  return out;
}

ValidationResult::ValidationResult(bool valid, std::vector<ValidationIssue> errors, std::vector<std::string> order,
                                   std::vector<ValidationIssue> warnings)
    : valid_(valid), errors_(std::move(errors)), order_(std::move(order)), warnings_(std::move(warnings)) {
  if (valid_ != errors_.empty()) throw ValueError("Validation state must match its errors");
}

core::Json ValidationResult::to_public_dict() const {
  core::Json out = core::Json::object();
  out["valid"] = valid_;
  out["errors"] = issues_json(errors_);
  out["warnings"] = issues_json(warnings_);
  core::Json order = core::Json::array();
  for (const auto& id : order_) order.push_back(id);
  out["order"] = std::move(order);
  return out;
}

// ---------------------------------------------------------------------------
// Registry

void NodeRegistry::validate_connection(std::string_view source_type, std::string_view source_handle,
                                       std::string_view target_type, std::string_view target_handle) const {
  const NodeDefinition* source = find(source_type);
  if (source == nullptr) throw ConnectionValidationError("unknown_source_type", "Source node type is unknown");
  const NodeDefinition* target = find(target_type);
  if (target == nullptr) throw ConnectionValidationError("unknown_target_type", "Target node type is unknown");
  std::optional<PortSchema> source_port;
  try {
    source_port = resolved_output_port(*source, source_handle);
  } catch (const Error&) {
    throw ConnectionValidationError("unknown_source_port", "Source output port is unknown");
  }

  const Handle handle = split_handle(target_handle);
  std::optional<PortSchema> target_port;
  const StoryboardInputs layered = target->storyboard_inputs();
  if (layered != StoryboardInputs::NONE && is_storyboard_port_name(handle.name)) {
    // A storyboard socket that the node's state may create later.
    PortFields fields;
    fields.name = std::string(handle.name);
    fields.label = "Storyboard input";
    fields.required = false;
    fields.many = false;
    if (handle.name.ends_with(".image")) {
      const bool media_images = layered == StoryboardInputs::MEDIA;
      fields.port_type = media_images ? PortType::MEDIA : PortType::IMAGE;
      fields.accepts_many = media_images;
    } else {
      fields.port_type = PortType::TEXT;
    }
    target_port.emplace(fields);
  } else if (slot_in_range(target_handle)) {
    for (const auto& port : target->inputs()) {
      if (port.name() == handle.name) {
        target_port = port;
        break;
      }
    }
  }
  if (!target_port) throw ConnectionValidationError("unknown_target_port", "Target input port is unknown");
  if (auto problem = connection_problem(*source_port, *target_port, handle.has_slot())) {
    throw ConnectionValidationError(problem->first, problem->second);
  }
}

ValidationResult NodeRegistry::validate_graph(const GraphPayload& graph) const {
  validations_.fetch_add(1, std::memory_order_relaxed);
  return GraphValidator(*this, graph).run();
}

GraphPayload NodeRegistry::read_graph(const core::Json& raw_graph) const {
  const NodeReadCheck within_limits = [this](const std::string& node_id, const std::string& type_id,
                                             const core::Json& params, const core::Json& overrides) {
    const NodeDefinition* definition = find(type_id);
    if (definition == nullptr || !definition->fields().param_limits) return;
    const ParamLimits& limits = definition->fields().param_limits;
    const auto refuse = [&](std::string code, std::string message) {
      throw GraphValidationError(
          ValidationResult(false, {make_issue(std::move(code), std::move(message), node_id)}, {}));
    };
    try {
      limits(params);
    } catch (const Error& error) {
      refuse("invalid_params", error.what());
    }
    for (const auto& [filename, entry] : overrides.items()) {
      if (!entry.is_object()) continue;  // validation refuses it
      try {
        limits(entry);
      } catch (const Error& error) {
        refuse("invalid_override", "Override " + filename + " is invalid: " + error.what());
      }
    }
  };
  return GraphPayload::from_payload(raw_graph, within_limits);
}

ValidationResult NodeRegistry::validate_graph(const core::Json& raw_graph) const {
  std::optional<GraphPayload> graph;
  try {
    graph.emplace(read_graph(raw_graph));
  } catch (const GraphValidationError& error) {
    return error.result();
  } catch (const Error& error) {
    return ValidationResult(false, {make_issue("invalid_payload", error.what())}, {});
  } catch (const std::exception&) {
    return ValidationResult(false, {make_issue("invalid_payload", "Graph payload is invalid")}, {});
  }
  return validate_graph(*graph);
}

std::vector<std::string> NodeRegistry::topological_order(const GraphPayload& graph) const {
  ValidationResult result = validate_graph(graph);
  if (!result.valid()) throw GraphValidationError(std::move(result));
  return result.order();
}

std::vector<std::string> NodeRegistry::topological_order(const core::Json& raw_graph) const {
  ValidationResult result = validate_graph(raw_graph);
  if (!result.valid()) throw GraphValidationError(std::move(result));
  return result.order();
}

}  // namespace tessary::graph
