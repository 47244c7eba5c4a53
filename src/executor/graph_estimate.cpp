/*
 * Estimates a run by walking the graph in a given order and working out, node by node, how many
 * rows there are, which are already cached and what the others cost. estimate_graph builds a Walk,
 * and walk_run_order calls back into it. For a planned node, plan_key computes each row's cache
 * key, load looks it up, miss_values predicts the outputs on a miss, and plan_values wraps them as
 * plan items. Those items go into planned_, from which later nodes take their inputs. When a
 * RunPlan is given, exact rows, planned outputs and edge counts are handed over through it.
 */
#include "executor/graph_estimate.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "executor/execution_text_collections.hpp"
#include "executor/executor_errors.hpp"
#include "executor/input_wiring.hpp"
#include "executor/internal/graph_walk.hpp"
#include "executor/output_shaping.hpp"
#include "executor/run_graph.hpp"

namespace tessary::executor {

using core::Decimal;
using core::Mapping;
using core::Value;
using graph::PortSchema;

// Empty defaults for the calls the walk makes on its trace. For a planned node, selection comes
// once and then output once per row; a disabled node gets passthrough instead, and an excluded
// node gets neither selection nor output.
void ManagedBatchShape::begin(const graph::GraphNode&, const graph::NodeDefinition&) {}
void ManagedBatchShape::edge(const graph::GraphEdge&, const Packet<PlanItem>&, const Packet<PlanItem>&) {}
void ManagedBatchShape::passthrough(const PortPackets<PlanItem>&) {}
void ManagedBatchShape::selection(const GraphExecutor&, const graph::GraphNode&, const graph::NodeDefinition&,
                                  const NodeInputs<PlanItem>&, const std::vector<Row<PlanItem>>&, RowMode) {}
void ManagedBatchShape::output(const graph::GraphNode&, const graph::NodeDefinition&, std::size_t, const Row<PlanItem>&,
                               const PortPackets<PlanItem>&, bool) {}

// ---------------------------------------------------------------------------
// Batch Media selection

namespace {

// A null or non-list value gives no texts. Entries that are not text are converted and not
// skipped, so the result keeps the list's positions, which callers use to match keys to items.
std::vector<std::string> texts_of(const Value* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (const auto* items = core::list_items(*value)) {
    for (const auto& item : *items) out.push_back(item.is_text() ? item.as_text() : core::text_form(item));
  }
  return out;
}

// Reads mappings by key and other values by member. An entry that is missing and one that is
// neither text nor a path give the same answer, nullopt.
std::optional<std::string> text_entry(const Value& value, std::string_view key) {
  const Value* entry = core::is_mapping_value(value) ? core::mapping_entry(value, key) : core::member_of(value, key);
  if (entry == nullptr) return std::nullopt;
  if (entry->is_text()) return entry->as_text();
  if (const auto* path = entry->get_if<core::Path>()) return path->text;
  return std::nullopt;
}

// What names a connected item without a key: an image's path (the value
// itself when it is a path or text), a clip's item id.
std::optional<std::string> connected_identity(const Value& value, std::string_view kind) {
  if (kind == "image") {
    if (value.is_text()) return value.as_text();
    if (const auto* path = value.get_if<core::Path>()) return path->text;
    return text_entry(value, "path");
  }
  return text_entry(value, "item_id");
}

}  // namespace

// Returns one kind per kept item, with the inventory first, then connected images, then connected
// videos. With an inventory of image "a" and video "b", "b" excluded and one connected image, the
// result is image, image. The caller in this file only counts the kinds.
std::vector<std::string> default_batch_media_selection(const Mapping& params, const Mapping& inputs) {
  std::vector<std::string> excluded_list = texts_of(params.find("excluded_ids"));
  const std::set<std::string> excluded(excluded_list.begin(), excluded_list.end());
  std::vector<std::string> kinds;
  const auto keep = [&](const std::optional<std::string>& id, const char* kind) {
    // An item without an id cannot match an exclusion, so it is kept.
    if (id && excluded.count(*id) != 0) return;
    kinds.emplace_back(kind);
  };
  if (const Value* inventory = params.find("images")) {
    if (const auto* items = core::list_items(*inventory)) {
      for (const auto& item : *items) {
        const auto kind = text_entry(item, "kind");
        auto id = text_entry(item, "id");
        if (!id) id = text_entry(item, "path");
        // Anything but "video" counts as an image, including an entry with no kind at all.
        keep(id, kind && *kind == "video" ? "video" : "image");
      }
    }
  }
  for (const char* kind : {"image", "video"}) {
    const std::vector<std::string> keys = texts_of(params.find(std::string("connected_") + kind + "_keys"));
    const Value* connected = inputs.find(kind);
    const auto* items = connected != nullptr ? core::list_items(*connected) : nullptr;
    if (items == nullptr) continue;
    for (std::size_t i = 0; i < items->size(); ++i) {
      std::optional<std::string> id;
      // A key at the item's position wins and is compared as it stands. Past the end of the keys,
      // the item's own identity gets a prefix: path "a.png" is looked up among the exclusions as
      // "connected:a.png".
      if (i < keys.size()) {
        id = keys[i];
      } else if (auto own = connected_identity((*items)[i], kind)) {
        id = "connected:" + *own;
      }
      keep(id, kind);
    }
  }
  return kinds;
}

GraphMaps graph_maps(const graph::NodeRegistry& registry, const graph::GraphPayload& graph) {
  GraphMaps maps{.nodes = node_map(graph),
                 .index = node_index(graph),
                 .incoming = {},
                 .incoming_of = {},
                 .compatibility = compatibility_nodes(registry, graph)};
  // Needs maps.index, so it cannot be built in the initializer above.
  maps.incoming = incoming_map(graph, maps.index);
  maps.incoming_of.reserve(graph.nodes().size());
  // incoming_of runs parallel to graph.nodes() and points into maps.incoming, so that map must not
  // lose entries afterwards. The unchecked find relies on incoming_map holding an entry for each
  // node, even one without edges.
  for (const auto& node : graph.nodes()) maps.incoming_of.push_back(&maps.incoming.find(node.node_id())->second);
  return maps;
}

// Translates node ids into positions in graph.nodes(), the numbering planned_ also uses. The
// sequence and any duplicates of `order` are kept.
std::vector<std::size_t> GraphMaps::positions(const std::vector<std::string>& order) const {
  std::vector<std::size_t> out;
  out.reserve(order.size());
  for (const auto& node_id : order) out.push_back(index.at(node_id));
  return out;
}

// Collects the paid nodes and everything upstream of them. load tries compatibility keys for paid
// nodes only, and those keys are built from the hashes of the items above, so other nodes can skip
// the extra hashing. For A to B to paid P to C, the set is A, B and P.
NodeIdSet compatibility_nodes(const graph::NodeRegistry& registry, const graph::GraphPayload& graph) {
  NodeIdSet needed;
  std::vector<std::string> pending;
  for (const auto& node : graph.nodes()) {
    const graph::NodeDefinition* definition = registry.find(node.type_id());
    if (definition != nullptr && definition->is_paid()) pending.push_back(node.node_id());
  }
  // Without paid nodes the edge table is not worth building.
  if (pending.empty()) return needed;
  std::map<std::string, std::vector<std::string>, std::less<>> sources;
  for (const auto& edge : graph.edges()) sources[edge.target()].push_back(edge.source());
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    // A node reached a second time is dropped, which handles sources shared by several nodes and
    // also ends the loop on a cycle.
    if (!needed.insert(id).second) continue;
    if (const auto found = sources.find(id); found != sources.end()) {
      for (const auto& source : found->second) pending.push_back(source);
    }
  }
  return needed;
}

// ---------------------------------------------------------------------------
// The walk

namespace {

using Selection = RowSelection<PlanItem>;

// A packet is known only if none of its items is unknown, so an empty packet counts as known.
// entry_exact treats an empty packet as exact in the same way.
bool entry_known(const RowEntry<PlanItem>& entry) {
  if (!entry.is_packet()) return !is_unknown(entry.item().value);
  return std::none_of(entry.packet().begin(), entry.packet().end(),
                      [](const PlanItem& item) { return is_unknown(item.value); });
}

bool entry_exact(const RowEntry<PlanItem>& entry) {
  if (!entry.is_packet()) return entry.item().exact;
  return std::all_of(entry.packet().begin(), entry.packet().end(), [](const PlanItem& item) { return item.exact; });
}

// Whether the row's item key is the one its run will have: every single
// item that could name the row carries its run's file name. A row of texts
// still unknown has no item key for certain, since a text names no file.
bool item_key_exact(const Row<PlanItem>& row) {
  return std::all_of(row.begin(), row.end(),
                     [](const RowEntry<PlanItem>& entry) { return entry.is_packet() || entry.item().named_exactly; });
}

// What plan_key works out for one row: its cache keys and the inputs, hashes and parameters behind
// them. load, the price estimate and record all read from it. In the two-element arrays, slot 0
// belongs to the current key schema and slot 1 to the legacy one.
struct PlanKey {
  std::optional<std::string> item_key;
  std::vector<std::string> upstream;
  std::array<std::vector<std::string>, 2> compatibility_upstream;
  ItemParameters parameters;
  // Inputs with a known value, without those that drive parameters; the driving ones go into
  // `parameters` instead.
  Mapping known_inputs;
  bool driven_params = false;  // values of the row drive parameters
  // The inputs a price is estimated from, when some are unknown; else they
  // are the known ones.
  std::optional<Mapping> partial_cost_inputs;
  bool all_known = true;
  std::string key;
  std::array<std::string, 2> compatibility_keys;
  // True when the key is expected to be the one the run computes. load does no lookup for a row
  // where this is false.
  bool exact = true;

  // The partial set may contain unknown values, so cost estimators must be able to meet them.
  const Mapping& cost_inputs() const noexcept { return partial_cost_inputs ? *partial_cost_inputs : known_inputs; }
};

// Computes a row's key in dependent steps: the item key and the driven values select the
// parameters, and the parameters together with the upstream hashes and known inputs make the cache
// key. When `compatibility` is false the older upstream hashes stay empty.
PlanKey plan_key(const graph::NodeDefinition& definition, const graph::GraphNode& node, const Row<PlanItem>& row,
                 bool compatibility) {
  PlanKey planned;
  planned.item_key = item_key(definition, row);
  bool items_exact = true;
  for (const auto& entry : row) {
    items_exact = items_exact && entry_exact(entry);
    if (!entry_known(entry)) planned.all_known = false;
  }
  Mapping driven;
  if (planned.all_known) {
    std::tie(planned.known_inputs, driven) = split_driven_inputs(raw_inputs(row));
  } else {
    Row<PlanItem> known;
    // A whole entry is left out if one of its items is unknown, so a packet with nine known texts
    // and one unknown adds nothing. This keeps unknown values out of known_inputs and stops them
    // from driving parameters.
    for (const auto& entry : row) {
      if (entry_known(entry)) known.push_back(entry);
    }
    std::tie(planned.known_inputs, driven) = split_driven_inputs(raw_inputs(known));
    // Taken from the full row, unknown values included, for pricing alone; the driven half is
    // discarded.
    planned.partial_cost_inputs = split_driven_inputs(raw_inputs(row)).first;
  }
  planned.driven_params = !driven.items.empty();
  planned.parameters = item_override(definition, node, planned.item_key, driven);

  const auto& params = planned.parameters.params;
  const auto& entry = planned.parameters.override_entry;
  const std::string& nonce = node.generation_nonce();
  // Uses the full row, so the hashes of unknown items still enter the key. Whether such a key can
  // be relied on is decided by `exact` below.
  planned.upstream = input_hashes(definition, row);
  const CacheKey current = cache_key(definition, params, entry, planned.upstream, planned.known_inputs,
                                     {.include_assets = planned.all_known, .generation_nonce = nonce});
  planned.key = current.key;
  // Per-file overrides apply by the item key: without one, the row is exact
  // only when the run will have none either.
  const bool overrides_known = node.overrides().empty() || planned.item_key.has_value() || item_key_exact(row);
  planned.exact = items_exact && overrides_known && current.exact;
  if (!compatibility) {
    // Both slots repeat the current key, so readers of the array need no special case for nodes
    // outside the compatibility set.
    planned.compatibility_keys = {planned.key, planned.key};
    return planned;
  }
  planned.compatibility_upstream = {compatibility_input_hashes(definition, row, 0),
                                    compatibility_input_hashes(definition, row, 1)};
  // Both keys use the same parameters and known inputs as the current one. The first differs in
  // its upstream hashes, the second also in its schema version.
  planned.compatibility_keys = {
      cache_key(definition, params, entry, planned.compatibility_upstream[0], planned.known_inputs,
                {.include_assets = planned.all_known, .generation_nonce = nonce})
          .key,
      cache_key(definition, params, entry, planned.compatibility_upstream[1], planned.known_inputs,
                {.include_assets = planned.all_known,
                 .schema_version = LEGACY_NODE_CACHE_SCHEMA_VERSION,
                 .generation_nonce = nonce})
          .key};
  return planned;
}

struct Count {
  std::int64_t value = 1;
  bool exact = false;
};

// An estimator's answer counts as exact and the fallback does not. Zero is accepted; a negative
// answer must be refused here because miss_values later casts the count to an unsigned size.
Count count_of(const graph::NodeDefinition& definition, const Mapping& params, std::int64_t input_items,
               std::int64_t fallback) {
  const auto& estimator = definition.fields().count_estimator;
  if (!estimator) return {fallback, false};
  const std::int64_t value = estimator(params, input_items);
  if (value < 0) throw EstimateUnavailableError("Count estimators must return nonnegative integers");
  return {value, true};
}

// Takes the longest port as the row's count: ports with 3 and 1 values give 3. That leaves enough
// per-position item keys for every port.
std::size_t largest(const OutputValues& outputs) {
  std::size_t count = 0;
  for (const auto& [port, values] : outputs) count = std::max(count, values.size());
  return count;
}

// The outputs planned for one row. If `known` is set, its values are used and the counts merely
// describe them; otherwise the counts say how many unknown values to create.
struct PlannedValues {
  std::optional<OutputValues> known;
  std::size_t count = 1;
  std::map<std::string, std::size_t, std::less<>> port_counts;  // Batch Media only
  bool count_exact = true;
};

// Bundles what plan_values needs for one row. Most members are references into the caller's
// PlanKey and vectors, so plan_values must run before that key is moved away, as it does in both
// planning methods.
struct PlanShape {
  const graph::NodeDefinition& definition;
  RowMode mode;
  const std::string& key;
  const std::array<std::string, 2>& compatibility_keys;
  const std::vector<std::optional<std::string>>& item_keys;
  const std::vector<std::string>& source_digests;
  bool exact;
  bool compatibility = true;
  // The remembered entry under `key` the values come from, or null.
  const CachedOutputs* entry = nullptr;
};

// Whether a port's values are single media files, which carry their own
// file name and content digest.
bool names_its_file(graph::PortType type) {
  switch (type) {
    case graph::PortType::ANY:
    case graph::PortType::IMAGE:
    case graph::PortType::MASK:
    case graph::PortType::VIDEO:
    case graph::PortType::MEDIA:
    case graph::PortType::AUDIO:
    case graph::PortType::MODEL_3D: return true;
    default: return false;
  }
}

// Makes one packet per declared output port and consumes `values` by moving out of it. A declared
// port missing from known values gets an empty packet, and a known value under an undeclared name
// is ignored.
PortPackets<PlanItem> plan_values(const PlanShape& shape, PlannedValues values) {
  PortPackets<PlanItem> outputs;
  const bool source = shape.mode == RowMode::source;
  for (const auto& port : shape.definition.outputs()) {
    std::vector<Value> port_values;
    if (values.known) {
      for (auto& [name, known] : *values.known) {
        if (name == port.name()) port_values = std::move(known);
      }
    } else if (port.many()) {
      const auto found = values.port_counts.find(port.name());
      // A count for this port takes precedence over the row's count, since images and videos can
      // differ in number.
      const std::size_t n = found != values.port_counts.end() ? found->second : values.count;
      port_values.assign(n, unknown_value());
    } else {
      // A port that is not `many` gets one unknown value whatever the row's count is.
      port_values.assign(1, unknown_value());
    }
    Packet<PlanItem>& packet = outputs[port.name()];
    packet.reserve(port_values.size());
    // A run names a published item and takes its content digest from the
    // value alone, so a known value gets exactly those. An unknown media
    // file is guessed to carry the row's item key and the asset hasher's
    // digest; a text carries neither for certain; any other value (a
    // collection of references, a plain record) carries no digest, and its
    // name is left uncertain.
    const bool guessed = names_its_file(port.port_type());
    const bool text = port.port_type() == graph::PortType::TEXT;
    for (std::size_t i = 0; i < port_values.size(); ++i) {
      Value& value = port_values[i];
      const bool unknown = is_unknown(value);
      // The name and the digest are read from the value here, before it is moved into the item
      // below.
      std::optional<std::string> filename = unknown ? std::nullopt : source_filename(value);
      if (unknown && guessed && i < shape.item_keys.size()) filename = shape.item_keys[i];
      std::optional<std::string> digest;
      if (source && !unknown) digest = content_digest(value);
      if (source && unknown && guessed && i < shape.source_digests.size()) digest = shape.source_digests[i];
      const auto index = static_cast<std::int64_t>(i);
      // An entry found under the current key supplies the state hash itself. Otherwise the hash is
      // derived from the row key, port name, position and digest, so two values of one row differ
      // at least by position.
      ItemHash hash = shape.entry != nullptr
                          ? shape.entry->state_hash(shape.definition, port.name(), index, digest)
                          : ItemHash(state_hash(shape.key, port.name(), index, digest, shape.definition));
      // The older hashes are computed only where a paid node may need them; elsewhere both slots
      // copy the current hash.
      std::array<ItemHash, 2> compatible =
          shape.compatibility
              ? std::array<ItemHash, 2>{legacy_state_hash(shape.compatibility_keys[0], port.name(), index, digest),
                                        legacy_state_hash(shape.compatibility_keys[1], port.name(), index, digest)}
              : std::array<ItemHash, 2>{hash, hash};
      PlanItem item{.value = std::move(value),
                    .state_hash = std::move(hash),
                    .compatibility_hashes = std::move(compatible),
                    .source_filename = std::move(filename),
                    .exact = shape.exact,
                    .named_exactly = !unknown || text};
      packet.push_back(std::move(item));
    }
  }
  return outputs;
}

// Whether every item is known and named by its own value, as the items a
// run publishes are.
bool as_run(const PortPackets<PlanItem>& outputs) {
  // One inexact or unknown item on any port is enough to answer false. Outputs without items
  // answer true.
  for (const auto& [port, packet] : outputs) {
    for (const auto& item : packet) {
      if (!item.exact || is_unknown(item.value) || item.source_filename != source_filename(item.value)) return false;
    }
  }
  return true;
}

// Appends in row order: if row 0 gives a port two items and row 1 gives it one, the packet holds
// three in that sequence. The row's packets are left moved-from, so they must not be read
// afterwards.
void append_outputs(PortPackets<PlanItem>& into, PortPackets<PlanItem>&& row_outputs) {
  for (auto& [port, packet] : row_outputs) {
    auto& target = into[port];
    target.insert(target.end(), std::make_move_iterator(packet.begin()), std::make_move_iterator(packet.end()));
  }
}

// The policy object that walk_run_order drives, holding all state of one estimate. run() moves its
// results out, so a Walk serves a single run. The environment, graph and any maps passed in are
// borrowed and must outlive it.
class Walk {
 public:
  Walk(const EstimateEnvironment& env, const graph::GraphPayload& graph, ManagedBatchShape* trace,
       const PreparedOutputs* prepared, RunPlan* plan, const GraphMaps* maps)
      : env_(env),
        graph_(graph),
        trace_(trace),
        prepared_(prepared),
        plan_(plan),
        recorded_(plan != nullptr ? &plan->invocations : nullptr),
        own_maps_(maps != nullptr ? std::nullopt : std::optional<GraphMaps>(graph_maps(env.registry, graph))),
        maps_(maps != nullptr ? *maps : *own_maps_),
        compatibility_(maps_.compatibility),
        edges_(graph.edges().size()) {}

  // The ceiling is only recorded in the estimate; it is not compared with the total here.
  GraphEstimate run(const std::vector<std::string>& order, const Decimal& ceiling) {
    estimate_.budget_ceiling_usd = ceiling;
    // Checked once for every lookup of the walk.
    folder_checked_ = env_.entries.folder_in_place();
    estimate_.execution_nodes.reserve(order.size());
    // Every table the walk fills grows to one entry per node (or edge) once.
    planned_.resize(graph_.nodes().size());
    counts_.reserve(edges_);
    // Drops anything the plan held before and gives every node position an empty list of rows.
    // Nodes for which nothing is recorded keep that empty list.
    if (recorded_ != nullptr) recorded_->assign(graph_.nodes().size(), {});
    if (trace_ != nullptr) {
      // The trace is shown the items as each source offered them.
      observer_ = [this](const graph::GraphEdge& edge, const Packet<PlanItem>& offered,
                         const Packet<PlanItem>& delivered) { trace_->edge(edge, offered, delivered); };
    }
    walk_run_order<PlanItem>(env_.registry, graph_, maps_, maps_.positions(order), *this);
    // Sums the estimated cost, not the potential one. With three rows at 0.10 and one of them
    // cached, the node adds 0.20 here while its potential is 0.30.
    for (const auto& paid : estimate_.paid_nodes) estimate_.total_usd += paid.estimated_usd;
    // The tables are moved only once the walk is over, because published() and counts() expose
    // them to it until then.
    if (plan_ != nullptr) {
      plan_->outputs = std::move(planned_);
      plan_->counts = std::move(counts_);
    }
    // A member is not moved implicitly on return, so without std::move the whole estimate would be
    // copied.
    return std::move(estimate_);
  }

 private:
  // ---- the walk's policy (internal/graph_walk.hpp)

  template <typename Item, typename Policy>
  friend void executor::walk_run_order(const graph::NodeRegistry&, const graph::GraphPayload&, const GraphMaps&,
                                       const std::vector<std::size_t>&, Policy&);

  // Must be set before a node is handled: planned_ and the recorded rows are both indexed by at_,
  // which starts as NO_NODE.
  void at(std::size_t position) noexcept { at_ = position; }
  // Serves here as the moment to announce the node to the trace, and answers false for every node.
  bool settle(const graph::GraphNode& node, const graph::NodeDefinition& definition) {
    if (trace_ != nullptr) trace_->begin(node, definition);
    return false;
  }
  // Exposes the table the planning methods write to, so what one node planned becomes the source
  // of inputs for nodes later in the order.
  const PositionOutputs<PlanItem>& published() const noexcept { return planned_; }
  const NodeIdSet& unchecked() const noexcept { return NONE_EXCLUDED; }
  EdgePacketCounts& counts() noexcept { return counts_; }
  const EdgeObserver<PlanItem>& observer() const noexcept { return observer_; }

  void excluded(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                const NodeInputs<PlanItem>& inputs) {
    plan_excluded(node, definition, inputs, estimate_);
  }

  // Publishes the packets it was given unchanged. The node is listed with zero items and as exact,
  // because it does no work of its own.
  void disabled(const graph::GraphNode& node, const graph::NodeDefinition& definition, PortPackets<PlanItem> outputs) {
    if (trace_ != nullptr) trace_->passthrough(outputs);
    planned_[at_] = std::move(outputs);
    estimate_.execution_nodes.push_back(NodeExecutionEstimate{.node_id = node.node_id(),
                                                              .node_type = definition.type_id(),
                                                              .item_count = 0,
                                                              .cached_items = 0,
                                                              .exact = true});
  }

  void node(const graph::GraphNode& node, const graph::NodeDefinition& definition, const NodeInputs<PlanItem>& inputs) {
    plan_node(node, definition, inputs, estimate_);
  }

  void walked(std::size_t, std::size_t) const noexcept {}

  // Only a run raises for an edge that delivers nothing, where it asks
  // whether the source was unchecked.
  inline static const NodeIdSet NONE_EXCLUDED{};

  // The entry of a row: found under the current key, else under a
  // compatibility key, else none.
  struct Found {
    SharedOutputs current;
    std::optional<Mapping> compatible;

    // The pointer leads into this object. Callers must finish with it before they move `current`
    // out or let the Found go.
    const Mapping* outputs() const noexcept {
      if (current) return &current->outputs();
      return compatible ? &*compatible : nullptr;
    }
  };

  // An inexact key is not looked up at all, since a hit could belong to a different row than the
  // run will have; such a row is then priced as a miss. `prepared` turns off the lookup under the
  // current key.
  Found load(const graph::NodeDefinition& definition, const PlanKey& key, bool prepared) const {
    Found found;
    if (key.exact && !prepared) found.current = env_.entries.find(definition, key.key, folder_checked_);
    if (found.current) return found;
    // Only paid nodes fall back to the older keys, which is why compatibility_nodes starts from
    // them. The first hit ends the search.
    if (key.exact && definition.is_paid()) {
      for (const auto& compatible : key.compatibility_keys) {
        // An older key equal to the current one would only repeat the same lookup.
        if (compatible == key.key) continue;
        found.compatible = env_.entries.cache().cache_load(definition, compatible, {.migrate = true});
        if (found.compatible) break;
      }
    }
    return found;
  }

  // Gives plan_values the item keys by position. A source with an estimator names each value
  // separately, while map and expand repeat the row's own key: an expand row "a.png" with three
  // results gives "a.png" three times.
  std::vector<std::optional<std::string>> item_keys_for(const graph::NodeDefinition& definition, RowMode mode,
                                                        const PlanKey& key, std::size_t count) const {
    const auto& estimator = definition.fields().item_keys_estimator;
    if (mode == RowMode::source && estimator) {
      auto keys = estimator(key.parameters.params, static_cast<std::int64_t>(count));
      // The keys are matched to values by position, so a list of another length would name the
      // wrong items or leave some unnamed.
      if (keys.size() != count) throw EstimateUnavailableError("Item key estimators must match the estimated count");
      return keys;
    }
    if (mode == RowMode::map || mode == RowMode::expand) {
      return std::vector<std::optional<std::string>>(count, key.item_key);
    }
    // Reduce rows, and source rows without an estimator, offer one key. plan_values checks the
    // length, so values after the first get no guessed name.
    return {key.item_key};
  }

  // Digests by position for source rows, which plan_values uses for media values that are still
  // unknown. Other modes, and nodes without a hasher, get an empty list.
  std::vector<std::string> source_digests_for(const graph::NodeDefinition& definition, RowMode mode,
                                              const PlanKey& key) const {
    const auto& hasher = definition.fields().asset_hasher;
    if (mode != RowMode::source || !hasher) return {};
    return hasher(key.parameters.params, Mapping());
  }

  // Predicts how many images and videos a media batch selects while some connected items are still
  // unknown. Known items go through the selection function and unknown ones are counted here. With
  // image keys a, b, c and b unknown, the function sees keys a and c; if it keeps both, the total
  // is 3, or 2 when b is excluded.
  PlannedValues batch_media_values(const Row<PlanItem>& row, const PlanKey& key) const {
    Mapping params = key.parameters.params;
    const std::vector<std::string> excluded_list = texts_of(params.find("excluded_ids"));
    const std::set<std::string> excluded(excluded_list.begin(), excluded_list.end());
    Mapping known_values;
    std::map<std::string, std::size_t, std::less<>> unknown_counts;
    for (const char* kind : {"image", "video"}) {
      const std::string keys_name = std::string("connected_") + kind + "_keys";
      const std::vector<std::string> keys = texts_of(params.find(keys_name));
      core::List known_keys;
      core::Tuple known;
      std::size_t unknown = 0;
      if (const RowEntry<PlanItem>* entry = find_entry(row, kind)) {
        // Wraps a single item in a packet so that one loop handles both forms of entry.
        const Packet<PlanItem> packet = entry->is_packet() ? entry->packet() : Packet<PlanItem>{entry->item()};
        for (std::size_t i = 0; i < packet.size(); ++i) {
          const bool has_key = i < keys.size();
          if (is_unknown(packet[i].value)) {
            // An unknown item is left out only when its key is on the excluded list. Without a key
            // it cannot be matched, so it counts as selected.
            if (!has_key || excluded.count(keys[i]) == 0) ++unknown;
            continue;
          }
          known.items.push_back(packet[i].value);
          // Keys cover the front of the packet, so after unknown items are dropped the kept keys
          // still line up with the kept values. Leaving the original keys in place would pair a
          // value with its neighbour's key.
          if (has_key) known_keys.push_back(Value(keys[i]));
        }
      }
      // Replaces the parameter only if it was there, so the selection function does not see one
      // the node never had.
      if (params.find(keys_name) != nullptr) params.set(keys_name, Value(std::move(known_keys)));
      known_values.set(kind, Value(std::move(known)));
      unknown_counts[kind] = unknown;
    }
    PlannedValues values;
    // Counts obtained this way are reported as inexact, even when each connected item is known.
    values.count_exact = false;
    std::map<std::string, std::size_t, std::less<>> selected{{"image", 0}, {"video", 0}};
    for (const std::string& kind : env_.batch_selection(params, known_values)) ++selected[kind];
    values.count = 0;
    for (const char* kind : {"image", "video"}) {
      // Each port keeps its own number and the row takes the larger, not the sum: 2 images and 1
      // video give port counts of 2 and 1 and a row count of 2.
      const std::size_t n = selected[kind] + unknown_counts[kind];
      values.port_counts[kind] = n;
      values.count = std::max(values.count, n);
    }
    return values;
  }

  // Predicts the outputs of a row the cache did not answer, from the most specific source to the
  // least: prepared outputs, the definition's plan estimator, the media batch selection, and last
  // a bare count of unknown values. The first that applies wins.
  PlannedValues miss_values(const graph::NodeDefinition& definition, const graph::GraphNode& node, RowMode mode,
                            const Row<PlanItem>& row, const PlanKey& key) const {
    PlannedValues values;
    const Mapping& params = key.parameters.params;
    if (const Mapping* given = prepared_outputs(node.node_id())) {
      values.known = output_values(definition, named_output(definition, Value(*given)));
      values.count = largest(*values.known);
      return values;
    }
    // The plan estimator yields actual values, so it is asked only when no input is unknown;
    // otherwise the row falls through to counting.
    if (definition.fields().plan_estimator && key.all_known) {
      const Value planned = definition.fields().plan_estimator(params, key.known_inputs);
      values.known = output_values(definition, named_output(definition, planned));
      values.count = largest(*values.known);
      return values;
    }
    if (definition.fields().collects_media_batch) return batch_media_values(row, key);
    Count count;
    switch (mode) {
      case RowMode::source:
        // A source has no incoming items, hence the 0 passed to its estimator. Without an
        // estimator one result is assumed, which is exact unless the node's behavior is EXPAND,
        // where the number is open.
        count = definition.fields().count_estimator ? count_of(definition, params, 0, 1)
                                                    : Count{1, definition.behavior() != graph::Behavior::EXPAND};
        break;
      case RowMode::expand: count = count_of(definition, params, 1, 1); break;
      // A map or reduce row yields one result, so the count is certain without asking an
      // estimator.
      case RowMode::map:
      case RowMode::reduce: count = {1, true}; break;
    }
    values.count = static_cast<std::size_t>(count.value);
    values.count_exact = count.exact;
    return values;
  }

  const Mapping* prepared_outputs(const std::string& node_id) const {
    if (prepared_ == nullptr) return nullptr;
    const auto found = prepared_->find(node_id);
    return found != prepared_->end() ? &found->second : nullptr;
  }

  // Hands the run what the estimate learned about an exact row (see
  // `PlannedInvocation`); rows of nodes that hash outside files are not
  // handed over, since the run hashes those files again.
  void record(const graph::GraphNode& node, const graph::NodeDefinition& definition, const Selection& selection,
              std::size_t r, PlanKey key, SharedOutputs entry, const PortPackets<PlanItem>& row_outputs) {
    if (recorded_ == nullptr || definition.fields().asset_hasher) return;
    auto& slots = (*recorded_)[at_];
    // Sized by the number of rows, so each slot matches its row index. The slots of inexact rows
    // stay empty, and later calls for the same node change nothing here.
    slots.resize(selection.rows.size());
    // Evaluated before `entry` is moved below. It needs an entry found under the current key, so a
    // hit under an older key never qualifies.
    const bool outputs_as_run = entry != nullptr && as_run(row_outputs);
    // For a node with a single row the outputs are left empty, because the plan's own outputs
    // already hold the same packets for that node. With several rows they are stored per row,
    // since the node's packets run the rows together.
    slots[r] = PlannedInvocation{.node = node,
                                 .item_key = key.item_key,
                                 .driven_params = key.driven_params,
                                 .upstream = std::move(key.upstream),
                                 .compatibility_upstream = std::move(key.compatibility_upstream),
                                 .params = std::move(key.parameters.params),
                                 .override_entry = std::move(key.parameters.override_entry),
                                 .key = std::move(key.key),
                                 .compatibility_keys = std::move(key.compatibility_keys),
                                 .cached_outputs = std::move(entry),
                                 .outputs = selection.rows.size() == 1 ? PortPackets<PlanItem>{} : row_outputs,
                                 .mode = selection.mode,
                                 .outputs_as_run = outputs_as_run};
  }

  // Plans a node that would run: selects its rows, looks each up, prices the misses and publishes
  // the resulting items. The trace, when there is one, sees the selection before any row output.
  void plan_node(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                 const NodeInputs<PlanItem>& inputs, GraphEstimate& estimate) {
    const Selection selection = select_rows(definition, node, inputs);
    if (trace_ != nullptr) {
      trace_->selection(env_.executor, node, definition, inputs, selection.rows, selection.mode);
    }
    const bool paid = definition.is_paid();
    const bool prepared = prepared_outputs(node.node_id()) != nullptr;
    // Starts with a packet for each port, so a node without rows still publishes empty ports.
    PortPackets<PlanItem> outputs = empty_packets<PlanItem>(definition);
    Decimal estimated;
    Decimal potential;
    std::int64_t cached_rows = 0;
    // Carries over from row to row and is stamped on the items: if the second of three rows is
    // inexact, the items of the second and third are marked inexact while those of the first stay
    // exact.
    bool rows_exact = selection.exact;
    bool node_exact = selection.exact;

    const bool compatibility = compatibility_.count(node.node_id()) != 0;
    for (std::size_t r = 0; r < selection.rows.size(); ++r) {
      const Row<PlanItem>& row = selection.rows[r];
      PlanKey key = plan_key(definition, node, row, compatibility);
      const Mapping& params = key.parameters.params;
      // Charged for each row, cached or not, giving the cost of running the node with no cache.
      // `estimated` below grows only on a miss.
      if (paid) potential += definition.estimate_cost(params, &key.cost_inputs());

      PlannedValues values;
      Found found = load(definition, key, prepared);
      if (const Mapping* hit = found.outputs()) {
        ++cached_rows;
        check_output_names(definition, *hit);
        values.known = output_values(definition, *hit);
        values.count = largest(*values.known);
      } else {
        values = miss_values(definition, node, selection.mode, row, key);
        if (paid) estimated += definition.estimate_cost(params, &key.cost_inputs());
      }

      const auto item_keys = item_keys_for(definition, selection.mode, key, values.count);
      const auto source_digests = source_digests_for(definition, selection.mode, key);
      rows_exact = rows_exact && key.exact && values.count_exact;
      // Copied out because `values` is moved into plan_values before the trace and node_exact need
      // the flag.
      const bool count_exact = values.count_exact;
      const PlanShape shape{.definition = definition,
                            .mode = selection.mode,
                            .key = key.key,
                            .compatibility_keys = key.compatibility_keys,
                            .item_keys = item_keys,
                            .source_digests = source_digests,
                            .exact = rows_exact,
                            .compatibility = compatibility,
                            .entry = found.current.get()};
      PortPackets<PlanItem> row_outputs = plan_values(shape, std::move(values));
      if (trace_ != nullptr) trace_->output(node, definition, r, row, row_outputs, count_exact);
      node_exact = node_exact && key.exact && count_exact;
      // Must follow the last use of `key`, `params`, `shape` and `found`, since record takes over
      // the key and the entry. It must also precede append_outputs, which empties row_outputs.
      // Inexact rows are not handed to the run.
      if (key.exact) record(node, definition, selection, r, std::move(key), std::move(found.current), row_outputs);
      append_outputs(outputs, std::move(row_outputs));
    }

    const auto rows = static_cast<std::int64_t>(selection.rows.size());
    planned_[at_] = std::move(outputs);
    estimate.execution_nodes.push_back(NodeExecutionEstimate{.node_id = node.node_id(),
                                                             .node_type = definition.type_id(),
                                                             .item_count = rows,
                                                             .cached_items = cached_rows,
                                                             .exact = node_exact});
    // Nodes that are not paid get no price entry and do not affect the exactness of the estimate
    // as a whole, only that of their own execution entry.
    if (!paid) return;
    estimate.paid_nodes.push_back(NodeEstimate{.node_id = node.node_id(),
                                               .node_type = definition.type_id(),
                                               .label = definition.label(),
                                               .item_count = rows,
                                               .cached_items = cached_rows,
                                               .billable_items = rows - cached_rows,
                                               .estimated_usd = estimated,
                                               .potential_usd = potential,
                                               .exact = node_exact});
    estimate.exact = estimate.exact && node_exact;
  }

  // Plans a node left out of the run: it costs nothing and publishes results only if every row is
  // found in the cache. With two of three rows found, it publishes empty ports and reports zero
  // items.
  void plan_excluded(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                     const NodeInputs<PlanItem>& inputs, GraphEstimate& estimate) {
    std::int64_t rows = 0;
    bool exact = true;
    PortPackets<PlanItem> outputs = empty_packets<PlanItem>(definition);
    // A retired selection is not looked up at all; it keeps empty outputs and is reported as exact
    // with zero items.
    if (!retired_upscale_selection(definition, node)) {
      const Selection selection = select_rows(definition, node, inputs);
      exact = selection.exact;
      // Collected apart from `outputs`, so that rows found before a miss can be dropped without
      // trace.
      PortPackets<PlanItem> reused = empty_packets<PlanItem>(definition);
      // A node with no rows does not count as cached; its ports stay empty and nothing is
      // recorded.
      bool all_cached = !selection.rows.empty();
      const bool compatibility = compatibility_.count(node.node_id()) != 0;
      // Handed to the run only when every row was found.
      struct FoundRow {
        std::size_t index;
        PlanKey key;
        SharedOutputs entry;
        PortPackets<PlanItem> outputs;
      };
      std::vector<FoundRow> found_rows;
      for (std::size_t r = 0; r < selection.rows.size(); ++r) {
        PlanKey key = plan_key(definition, node, selection.rows[r], compatibility);
        // Here it is unknown whether the run would find the row, so the node becomes inexact. A
        // plain miss further down leaves `exact` alone, because the key was certain and the lookup
        // answered.
        if (!key.exact) {
          exact = false;
          all_cached = false;
          break;
        }
        // The one lookup of an unchecked node's rows: a run whose inputs are
        // the planned ones serves the node from what is found here.
        Found found = load(definition, key, false);
        const Mapping* hit = found.outputs();
        if (hit == nullptr) {
          all_cached = false;
          break;
        }
        PlannedValues values;
        values.known = output_values(definition, named_output(definition, Value(*hit)));
        values.count = largest(*values.known);
        const auto item_keys = item_keys_for(definition, selection.mode, key, values.count);
        const auto source_digests = source_digests_for(definition, selection.mode, key);
        const PlanShape shape{.definition = definition,
                              .mode = selection.mode,
                              .key = key.key,
                              .compatibility_keys = key.compatibility_keys,
                              .item_keys = item_keys,
                              .source_digests = source_digests,
                              .exact = exact,
                              .compatibility = compatibility,
                              .entry = found.current.get()};
        PortPackets<PlanItem> row_outputs = plan_values(shape, std::move(values));
        // A row found only under an older key schema is not handed over:
        // the run looks it up itself and promotes it.
        if (found.current) {
          // Stores a copy of row_outputs, because the original is moved into `reused` right after.
          // The shape built above refers to this key and entry, so they are moved only once
          // plan_values has returned.
          found_rows.push_back(FoundRow{r, std::move(key), std::move(found.current), row_outputs});
        }
        append_outputs(reused, std::move(row_outputs));
      }
      if (all_cached) {
        rows = static_cast<std::int64_t>(selection.rows.size());
        outputs = std::move(reused);
        // Recording waits until all rows are found, so the run is not handed rows of a node that
        // publishes nothing. The stored index puts each row in its own slot even if a row found
        // under an older key was left out in between.
        for (auto& found : found_rows) {
          record(node, definition, selection, found.index, std::move(found.key), std::move(found.entry), found.outputs);
        }
      }
    }
    // Written in every case, so later nodes see either the full cached results or empty ports.
    planned_[at_] = std::move(outputs);
    estimate.execution_nodes.push_back(NodeExecutionEstimate{.node_id = node.node_id(),
                                                             .node_type = definition.type_id(),
                                                             .item_count = rows,
                                                             .cached_items = rows,
                                                             .exact = exact});
  }

  const EstimateEnvironment& env_;
  const graph::GraphPayload& graph_;
  ManagedBatchShape* trace_;
  const PreparedOutputs* prepared_;
  RunPlan* plan_;
  PlannedInvocations* recorded_;
  // Members are initialized in declaration order: maps_ may refer to own_maps_, and compatibility_
  // refers into maps_, so these three must stay in this sequence. own_maps_ is empty when the
  // caller supplied maps.
  std::optional<GraphMaps> own_maps_;
  const GraphMaps& maps_;
  const NodeIdSet& compatibility_;
  std::size_t edges_;
  // Planned outputs indexed by a node's position in the graph, not by its place in the walking
  // order.
  PositionOutputs<PlanItem> planned_;
  EdgePacketCounts counts_;
  EdgeObserver<PlanItem> observer_;
  // The position of the node walked now.
  std::size_t at_ = NO_NODE;
  // The node cache's folder was found in place when the walk began.
  bool folder_checked_ = false;
  GraphEstimate estimate_;
};

}  // namespace

// `trace`, `prepared`, `plan` and `maps` may each be null. Maps that are passed in must be built
// from this same graph, since their positions index its nodes; when null, the walk builds its own.
// The plan is filled only when the walk ends without throwing, apart from its invocations, which
// are written along the way.
GraphEstimate estimate_graph(const EstimateEnvironment& environment, const graph::GraphPayload& graph,
                             const std::vector<std::string>& order, const Decimal& ceiling, ManagedBatchShape* trace,
                             const PreparedOutputs* prepared, RunPlan* plan, const GraphMaps* maps) {
  Walk walk(environment, graph, trace, prepared, plan, maps);
  return walk.run(order, ceiling);
}

}  // namespace tessary::executor
