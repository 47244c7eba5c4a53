/*
 * Turns what a run reports and what an estimate predicts into public JSON, and holds the small
 * rules about items, edges and nodes that runs and estimates share. Everything published from a
 * core value goes through one recursive conversion; an event checks its data against the same
 * limits when it is built, so unsuitable data fails there and not at publication. Results are
 * published from the inside out: a run asks its nodes, a node its ports, and a port summarises its
 * values. The edge lookup is one template serving both run items and estimate items. The only
 * state kept between calls is two constants, the empty hash text and the unknown marker.
 */
#include "executor/execution_records.hpp"

#include <cmath>
#include <ostream>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/fraction.hpp"
#include "core/json_members.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "graph/name_rules.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"

namespace tessary::executor {

using core::Json;
using core::Value;

namespace {

// The marker is built with this name and recognised by it, so both uses must share this one
// constant.
constexpr std::string_view UNKNOWN_TYPE_NAME = "tessary.executor.Unknown";

// An absent value becomes an explicit null, so a record keeps the same set of keys whether or not
// the value is there.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// Each entry starts again at depth 0, exactly as the event constructor checks it. Starting deeper
// here would let data pass the constructor and then fail when published.
Json public_mapping(const core::Pairs& pairs) {
  Json out = Json::object();
  for (const auto& [key, item] : pairs) out[key] = public_data(item);
  return out;
}

// Declared ahead because sequences and single values convert through each other.
Json public_data_at(const Value& value, std::size_t depth);

// Items count as one level deeper than the sequence holding them; without the increment, nested
// lists would escape the depth limit.
Json public_items(const std::vector<Value>& items, std::size_t depth) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(public_data_at(item, depth + 1));
  return out;
}

// Converts by kind and recurses into containers with the depth raised by one. Keys are assigned,
// so if a key came twice the later item would replace the earlier one.
Json public_data_at(const Value& value, std::size_t depth) {
  // Bounds the recursion. A value at exactly MAX_VALUE_DEPTH still converts; one level further
  // throws.
  if (depth > core::MAX_VALUE_DEPTH) throw ValueError("Value is nested too deeply");
  switch (value.kind()) {
    case Value::Kind::Null: return Json(nullptr);
    case Value::Kind::Bool: return Json(value.as_bool());
    case Value::Kind::Int: return Json(value.as_int());
    case Value::Kind::Float: {
      const double number = value.as_float();
      // JSON has no notation for NaN or infinity, and the JSON library would write them as null,
      // so they are refused rather than silently lost.
      if (!std::isfinite(number)) throw ValueError("Public numbers must be finite");
      return Json(number);
    }
    case Value::Kind::Text: return Json(value.as_text());
    case Value::Kind::Path: return Json(value.as_path().text);
    case Value::Kind::Mapping: {
      Json out = Json::object();
      for (const auto& [key, item] : value.as_mapping().items) out[key] = public_data_at(item, depth + 1);
      return out;
    }
    case Value::Kind::FrozenDict: {
      Json out = Json::object();
      for (const auto& [key, item] : value.as_frozen()) out[key] = public_data_at(item, depth + 1);
      return out;
    }
    case Value::Kind::Tuple: return public_items(value.as_tuple().items, depth);
    case Value::Kind::List: return public_items(value.as_list(), depth);
    // Published as text because a JSON number could not hold a ratio such as 1/3 exactly.
    case Value::Kind::Fraction: return Json(core::text_form(value));
    case Value::Kind::Record: {
      // A display text: the short type name and the public form of the fields.
      const auto& record = value.as_record();
      // The fields go through the same conversion, so a non-finite float or too deep a nesting
      // inside a record throws too. A record with the short type name Name and one field x = 1
      // reads Name({"x":1}).
      Json fields = Json::object();
      for (const auto& [key, item] : record.fields) fields[key] = public_data_at(item, depth + 1);
      return Json(core::short_type_name(record.type_name) + "(" + core::to_compact_json(fields) + ")");
    }
  }
  // Reached only by a kind that has no case above, which then falls back to its text form.
  return Json(core::text_form(value));
}

// Raises what `public_data_at` would raise for the value, without building
// the public form: only a record's display text needs it built.
void check_public_at(const Value& value, std::size_t depth) {
  if (depth > core::MAX_VALUE_DEPTH) throw ValueError("Value is nested too deeply");
  switch (value.kind()) {
    case Value::Kind::Float:
      if (!std::isfinite(value.as_float())) throw ValueError("Public numbers must be finite");
      return;
    case Value::Kind::Mapping:
      for (const auto& [key, item] : value.as_mapping().items) check_public_at(item, depth + 1);
      return;
    case Value::Kind::FrozenDict:
      for (const auto& [key, item] : value.as_frozen()) check_public_at(item, depth + 1);
      return;
    case Value::Kind::Tuple:
      for (const auto& item : value.as_tuple().items) check_public_at(item, depth + 1);
      return;
    case Value::Kind::List:
      for (const auto& item : value.as_list()) check_public_at(item, depth + 1);
      return;
    // Passes the depth unchanged, since `public_data_at` adds the level for the fields itself. The
    // result is thrown away; only a possible exception matters.
    case Value::Kind::Record: (void)public_data_at(value, depth); return;
    default: return;
  }
}

// Lenient on purpose of a summary: a missing member and one that is not an integer both give 0
// instead of an error.
std::int64_t integer_member(const Value& value, std::string_view name) {
  const Value* member = core::member_of(value, name);
  return member != nullptr && member->is_int() ? member->as_int() : 0;
}

// Gives empty text both for a missing member and for one that is not text, so a summary can still
// be made.
std::string text_member(const Value& value, std::string_view name) {
  const Value* member = core::member_of(value, name);
  return member != nullptr && member->is_text() ? member->as_text() : std::string();
}

// Reads the clip by member names only and fills gaps with 0 or empty text, so an incomplete clip
// still gets a summary with all its keys.
Json clip_summary(const Value& clip) {
  double duration = 0.0;
  const Value* base = core::member_of(clip, "timeline_time_base");
  // Only a Fraction counts as a time base; with none, or with another kind, the duration stays
  // 0.0.
  if (base != nullptr && base->kind() == Value::Kind::Fraction) {
    // Multiplies exactly and rounds only once, in the conversion to double. A base of 1/24 second
    // and 48 ticks give 2.0; 1001/30000 and 30 ticks give 1.001.
    const core::Rational seconds = core::fraction_of(*base) * core::Rational(integer_member(clip, "duration_ticks"));
    duration = seconds.convert_to<double>();
  }
  Json metadata = Json::object();
  if (const Value* meta = core::member_of(clip, "meta"); meta != nullptr && core::is_mapping_value(*meta)) {
    // Only these entries of the clip's meta are published, and only when present; any other key is
    // left out without notice.
    for (const char* key : {"input", "silence_cut", "auto_grade", "negative_space", "shot_match"}) {
      if (const Value* entry = core::mapping_entry(*meta, key)) metadata[key] = public_data(*entry);
    }
  }
  Json out = Json::object();
  out["kind"] = "video";
  out["name"] = text_member(clip, "name");
  out["duration_seconds"] = duration;
  out["width"] = integer_member(clip, "width");
  out["height"] = integer_member(clip, "height");
  out["metadata"] = std::move(metadata);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Item hashes

ItemHash::ItemHash(std::string text) {
  // Empty text leaves the pointer null, so every empty hash has the same null identity and needs
  // no allocation.
  if (!text.empty()) text_ = std::make_shared<const std::string>(std::move(text));
}

// The text must not be null, because a std::string is built from it.
ItemHash::ItemHash(const char* text) : ItemHash(std::string(text)) {}

const std::string& ItemHash::str() const noexcept {
  // The function returns a reference, so the null case needs a string that outlives the call.
  static const std::string empty;
  return text_ ? *text_ : empty;
}

std::ostream& operator<<(std::ostream& out, const ItemHash& hash) { return out << hash.str(); }

// ---------------------------------------------------------------------------
// Markers and small rules

bool is_tile_reference(std::string_view text) noexcept {
  // The length test comes first, so `front` never reads an empty text and `substr` cannot throw
  // inside this noexcept function. T001 and T1234 pass; T12 and t001 do not.
  if (text.size() < 4 || text.front() != 'T') return false;
  for (const char c : text.substr(1)) {
    // Compares with the ASCII digits directly, so the locale has no influence.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const Value& unknown_value() noexcept {
  // Built once, on first use, and then shared; initialisation of a local static is thread-safe.
  static const Value marker(core::Record{std::string(UNKNOWN_TYPE_NAME), {}});
  return marker;
}

// Tests the record's type and not the address, so copies of the marker carried by plan items are
// recognised as well.
bool is_unknown(const Value& value) noexcept { return core::is_record_of(value, UNKNOWN_TYPE_NAME); }

// Text keeps the amount out of binary floating point. By ties to even, 0.0000025 becomes 0.000002.
std::string money(const core::Decimal& amount) { return amount.to_fixed(6); }

Json public_data(const Value& value) { return public_data_at(value, 0); }

// The kinds are told apart mostly by which members a value has, so the order of the tests decides:
// a value that satisfies two of them gets the earlier kind. A new kind must be placed with that in
// mind.
Json item_summary(const Value& value) {
  Json out = Json::object();
  if (image_io::is_reference_collection_value(value)) {
    const Value* items = core::member_of(value, "items");
    const auto* sequence = items != nullptr ? core::list_items(*items) : nullptr;
    out["kind"] = "references";
    // A collection whose items member is missing or is no sequence counts as 0.
    out["count"] = static_cast<std::int64_t>(sequence != nullptr ? sequence->size() : 0);
    return out;
  }
  if (media::is_clip_value(value)) return clip_summary(value);
  // This check is what makes the dereferenced `member_of` results below valid; a member read that
  // way must be in this list. The name is not in it and is therefore read with the lenient helper.
  if (core::has_members(value, {"content_sha256", "provider", "model", "format", "byte_size"})) {
    out["kind"] = "model_3d";
    out["name"] = text_member(value, "name");
    out["provider"] = public_data(*core::member_of(value, "provider"));
    out["model"] = public_data(*core::member_of(value, "model"));
    out["format"] = public_data(*core::member_of(value, "format"));
    out["byte_size"] = integer_member(value, "byte_size");
    return out;
  }
  // Comes after the clip and model tests because width, height and a content hash are the least
  // specific set of members.
  if (core::has_members(value, {"content_sha256", "width", "height"})) {
    out["kind"] = "image";
    out["name"] = text_member(value, "name");
    out["width"] = public_data(*core::member_of(value, "width"));
    out["height"] = public_data(*core::member_of(value, "height"));
    return out;
  }
  if (const auto* path = value.get_if<core::Path>()) {
    out["kind"] = "file";
    // Only the last component is published, so the folders of the path do not appear in the
    // summary.
    out["name"] = core::last_path_component(path->text);
    return out;
  }
  out["kind"] = "value";
  // Unlike the summaries of files and references, this converts the whole value, so it can throw
  // for a non-finite number or too deep a nesting.
  out["value"] = public_data(value);
  return out;
}

// ---------------------------------------------------------------------------
// Events

ExecutionEvent ExecutionEvent::for_graph(std::string kind, core::Mapping data) {
  return ExecutionEvent(std::move(kind), std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, std::move(data));
}

ExecutionEvent ExecutionEvent::for_node(std::string kind, std::string node_id, core::Mapping data,
                                        std::string message) {
  return ExecutionEvent(std::move(kind), std::move(node_id), std::nullopt, std::nullopt, std::nullopt,
                        std::move(message), std::move(data));
}

ExecutionEvent ExecutionEvent::for_item(std::string kind, EventItem item, core::Mapping data, std::string message) {
  // With a count of 3 the indexes 0, 1 and 2 are accepted; with a count of 0 none is.
  TESSARY_ASSERT(item.index >= 0 && item.index < item.count, "an item event names an item of its node");
  return ExecutionEvent(std::move(kind), std::move(item.node_id), item.index, item.count, std::move(item.key),
                        std::move(message), std::move(data));
}

ExecutionEvent::ExecutionEvent(std::string kind, std::optional<std::string> node_id,
                               std::optional<std::int64_t> item_index, std::optional<std::int64_t> item_count,
                               std::optional<std::string> item_key, std::string message, core::Mapping data)
    : kind_(std::move(kind)),
      node_id_(std::move(node_id)),
      item_index_(item_index),
      item_count_(item_count),
      item_key_(std::move(item_key)),
      message_(std::move(message)) {
  // Tests the member, because the parameter of the same meaning has already been moved from.
  if (kind_.empty()) throw ValueError("Execution event kinds cannot be empty");
  // Refuses data that could never be published.
  for (const auto& [key, item] : data.items) check_public_at(item, 0);
  // Copies of the event share this one constant mapping, so handing events around does not copy
  // their data.
  data_ = std::make_shared<const core::Mapping>(std::move(data));
}

// The data stays in its own nested object, so its keys need no renaming here, unlike in
// `job_data`.
Json ExecutionEvent::to_public_dict() const {
  Json out = Json::object();
  out["kind"] = kind_;
  out["node_id"] = optional_json(node_id_);
  out["item_index"] = optional_json(item_index_);
  out["item_count"] = optional_json(item_count_);
  out["item_key"] = optional_json(item_key_);
  out["message"] = message_;
  out["data"] = public_mapping(data_->items);
  return out;
}

Json ExecutionEvent::job_data() const {
  Json fields = Json::object();
  fields["node_id"] = optional_json(node_id_);
  fields["item_index"] = optional_json(item_index_);
  fields["item_count"] = optional_json(item_count_);
  fields["item_key"] = optional_json(item_key_);
  fields["message"] = message_;
  for (const auto& [key, item] : data_->items) {
    // A flat layout puts data keys beside the event's own fields, and an unrenamed clash would
    // overwrite them: a data entry "message" goes in as "data_message". "kind" is reserved
    // although it is not set here, since the log receives the kind separately.
    const bool clashes = key == "kind" || key == "node_id" || key == "item_index" || key == "item_count" ||
                         key == "item_key" || key == "message";
    fields[clashes ? "data_" + key : key] = public_data(item);
  }
  return fields;
}

// ---------------------------------------------------------------------------
// Run results

std::string_view node_status_text(NodeStatus status) noexcept {
  switch (status) {
    case NodeStatus::done: return "done";
    case NodeStatus::cached: return "cached";
    case NodeStatus::partial: return "partial";
    case NodeStatus::failed: return "failed";
    case NodeStatus::skipped: return "skipped";
    case NodeStatus::disabled: return "disabled";
    case NodeStatus::excluded: return "excluded";
  }
  // Only a value outside the enumerators gets here. As the switch has no default label, a compiler
  // that checks enum switches can point out a new status without a text; the same holds for the
  // two functions below.
  return "done";
}

std::string_view run_status_text(RunStatus status) noexcept {
  switch (status) {
    case RunStatus::done: return "done";
    case RunStatus::partial: return "partial";
  }
  return "done";
}

std::string_view not_run_reason_text(NotRunReason reason) noexcept {
  switch (reason) {
    case NotRunReason::manual_only: return "manual_only";
    case NotRunReason::below_manual_only: return "below_manual_only";
    case NotRunReason::unavailable: return "unavailable";
    case NotRunReason::unchecked: return "unchecked";
    case NotRunReason::skipped: return "skipped";
    case NotRunReason::disabled: return "disabled";
  }
  return "skipped";
}

Json NodeNotRun::to_public_dict() const {
  Json out = Json::object();
  out["node_id"] = node_id;
  out["node_type"] = node_type;
  out["reason"] = not_run_reason_text(reason);
  out["message"] = message;
  out["blocked_by"] = optional_json(blocked_by);
  return out;
}

Json ItemFailure::to_public_dict() const {
  Json out = Json::object();
  out["node_id"] = node_id;
  out["item_index"] = item_index;
  out["item_key"] = optional_json(item_key);
  out["error_type"] = error_type;
  out["message"] = message;
  return out;
}

// The three sequences are parallel: position i in each describes the same item.
PortValues::PortValues(std::vector<Value> values, std::vector<std::string> hashes, std::vector<bool> cached)
    : values_(std::move(values)), hashes_(std::move(hashes)), cached_(std::move(cached)) {
  // Compares the members, since the parameters were emptied by the moves. Three values, three
  // hashes and two flags throw.
  if (values_.size() != hashes_.size() || values_.size() != cached_.size()) {
    throw ValueError("Port value state lengths must match");
  }
}

Json PortValues::to_public_dict() const {
  Json hashes = Json::array();
  for (const auto& hash : hashes_) hashes.push_back(hash);
  std::int64_t cached_items = 0;
  for (const bool flag : cached_) cached_items += flag ? 1 : 0;
  Json items = Json::array();
  // Only the summaries are limited. A port with 100 values still reports a count of 100 and all
  // 100 hashes, but 24 items.
  for (std::size_t i = 0; i < values_.size() && i < PUBLISHED_ITEM_SUMMARIES; ++i) {
    items.push_back(item_summary(values_[i]));
  }
  Json out = Json::object();
  out["count"] = static_cast<std::int64_t>(values_.size());
  out["hashes"] = std::move(hashes);
  out["cached_items"] = cached_items;
  out["items"] = std::move(items);
  return out;
}

// Searches in order and returns a pointer into this result, valid only while `outputs` is
// unchanged; null means the node has no such port.
const PortValues* NodeExecutionResult::output(std::string_view port) const noexcept {
  for (const auto& [name, values] : outputs) {
    if (name == port) return &values;
  }
  return nullptr;
}

Json NodeExecutionResult::to_public_dict() const {
  Json ports = Json::object();
  for (const auto& [name, values] : outputs) ports[name] = values.to_public_dict();
  Json failure_list = Json::array();
  for (const auto& failure : failures) failure_list.push_back(failure.to_public_dict());
  Json out = Json::object();
  out["node_id"] = node_id;
  out["node_type"] = node_type;
  out["status"] = node_status_text(status);
  out["item_count"] = item_count;
  out["cached_items"] = cached_items;
  out["outputs"] = std::move(ports);
  out["failures"] = std::move(failure_list);
  return out;
}

const NodeExecutionResult* ExecutionResult::node(std::string_view node_id) const noexcept {
  for (const auto& result : nodes) {
    if (result.node_id == node_id) return &result;
  }
  return nullptr;
}

// The reference points into this result, which must outlive it. An unknown node and an unknown
// port raise the same error, while a port that produced nothing returns an empty sequence.
const std::vector<Value>& ExecutionResult::output(std::string_view node_id, std::string_view port) const {
  if (const NodeExecutionResult* result = node(node_id)) {
    if (const PortValues* values = result->output(port)) return values->values();
  }
  throw KeyError("Execution output does not exist");
}

Json ExecutionResult::to_public_dict() const {
  Json order_list = Json::array();
  for (const auto& id : order) order_list.push_back(id);
  Json node_map = Json::object();
  // The nodes are keyed by id here; the run order is carried by the separate "order" array.
  for (const auto& result : nodes) node_map[result.node_id] = result.to_public_dict();
  Json failure_list = Json::array();
  for (const auto& failure : failures) failure_list.push_back(failure.to_public_dict());
  Json out = Json::object();
  out["graph_id"] = graph_id;
  out["status"] = run_status_text(status);
  out["order"] = std::move(order_list);
  out["spend_usd"] = money(spend_usd);
  out["cached_items"] = cached_items;
  out["stop_at"] = optional_json(stop_at);
  out["nodes"] = std::move(node_map);
  out["failures"] = std::move(failure_list);
  if (!not_run.empty()) {
    Json left = Json::array();
    for (const auto& node : not_run) left.push_back(node.to_public_dict());
    out["not_run"] = std::move(left);
  }
  return out;
}

std::string ExecutionResult::to_json() const { return core::to_canonical_json(to_public_dict()); }

// ---------------------------------------------------------------------------
// Estimates

Json NodeEstimate::to_public_dict() const {
  // The number matches the members written below and should follow when one is added.
  Json out = core::reserved_object(9);
  out["node_id"] = node_id;
  out["node_type"] = node_type;
  out["label"] = label;
  out["item_count"] = item_count;
  out["cached_items"] = cached_items;
  out["billable_items"] = billable_items;
  out["estimated_usd"] = money(estimated_usd);
  out["potential_usd"] = money(potential_usd);
  out["exact"] = exact;
  return out;
}

Json NodeExecutionEstimate::to_public_dict() const {
  Json out = core::reserved_object(6);
  out["node_id"] = node_id;
  out["node_type"] = node_type;
  out["item_count"] = item_count;
  out["cached_items"] = cached_items;
  // Derived and not stored: 5 items with 4 cached will execute, 5 with 5 cached will not.
  out["will_execute"] = will_execute();
  out["exact"] = exact;
  return out;
}

Json GraphEstimate::to_public_dict() const {
  Json paid = Json::array();
  for (const auto& node : paid_nodes) paid.push_back(node.to_public_dict());
  Json execution = Json::array();
  for (const auto& node : execution_nodes) execution.push_back(node.to_public_dict());
  // Room for the two members a priced estimate adds.
  Json out = core::reserved_object(8);
  out["exact"] = exact;
  out["total_usd"] = money(total_usd);
  out["budget_ceiling_usd"] = money(budget_ceiling_usd);
  // Compares the unrounded amounts, so a total of 1.0000004 against a ceiling of 1 is over budget
  // although both print as 1.000000.
  out["exceeds_budget"] = exceeds_budget();
  out["paid_nodes"] = std::move(paid);
  out["execution_nodes"] = std::move(execution);
  return out;
}

// ---------------------------------------------------------------------------
// Edges and node rules

template <typename Item>
Packet<Item> source_port_items(const NodeOutputs<Item>& outputs, const graph::GraphEdge& edge) {
  const auto node = outputs.find(edge.source());
  return edge_items(node != outputs.end() ? &node->second : nullptr, edge);
}

template <typename Item>
Packet<Item> edge_items(const PortPackets<Item>* packets, const graph::GraphEdge& edge) {
  if (packets == nullptr) return {};
  // Packets are stored under the logical name, so the handle must be reduced to it before the
  // lookup; the slot is read from the same handle afterwards.
  const auto port = packets->find(graph::logical_port_name(edge.source_port()));
  if (port == packets->end()) return {};
  const auto slot = graph::port_slot(edge.source_port());
  if (!slot) return port->second;
  // The sign is tested before the conversion to unsigned. In a packet of 3 items, slot 0 gives the
  // first item, slot 2 the last, and slot 3 nothing.
  if (*slot < 0 || static_cast<std::uint64_t>(*slot) >= port->second.size()) return {};
  return {port->second[static_cast<std::size_t>(*slot)]};
}

// The templates are defined here and not in the header, so other sources can link only against
// these instantiations; a further item type needs its own lines.
template Packet<RuntimeItem> source_port_items(const NodeOutputs<RuntimeItem>&, const graph::GraphEdge&);
template Packet<PlanItem> source_port_items(const NodeOutputs<PlanItem>&, const graph::GraphEdge&);
template Packet<RuntimeItem> edge_items(const PortPackets<RuntimeItem>*, const graph::GraphEdge&);
template Packet<PlanItem> edge_items(const PortPackets<PlanItem>*, const graph::GraphEdge&);

bool uses_embedded_text_replay(const graph::NodeDefinition& definition, const graph::GraphNode& node) {
  // The definition decides first: a stored text on a node whose definition does not replay has no
  // effect.
  if (!definition.fields().replays_cached_text) return false;
  const Value* stored = node.params().find("cached_text_result");
  // Absent, null, false and empty text all mean "no stored answer".
  return stored != nullptr && core::truth_value(*stored);
}

bool retired_upscale_selection(const graph::NodeDefinition& definition, const graph::GraphNode& node) {
  const auto& retired = definition.fields().retired_model;
  // The role must be known to be set before it is called below.
  if (!retired || !definition.fields().selects_local_upscale_model) return false;
  // A missing model is handed to the role as a text value instead of being skipped, so the role
  // judges that case too.
  const auto model_of = [](const Value* model) { return model != nullptr ? *model : Value(""); };
  if (retired(model_of(node.params().find("model")))) return true;
  for (const auto& [item_key, entry] : node.overrides()) {
    // An override that is not a mapping has no model to read. One retired choice in any entry is
    // enough to mark the whole node.
    if (!core::is_mapping_value(entry)) continue;
    if (retired(model_of(core::mapping_entry(entry, "model")))) return true;
  }
  return false;
}

}  // namespace tessary::executor
