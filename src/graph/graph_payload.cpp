/*
 * Turns saved graph JSON into immutable nodes, edges and graphs, and writes them back as JSON.
 * Reading goes through `parse_graph`: it checks the JSON kinds, brings older node types and ports
 * to their present form, freezes the members and hands them to constructors that check the rules
 * of each object. The order of these steps matters, since one migration needs a parameter that
 * another removes, and it also decides which error is reported first. Finished objects keep their
 * fields behind a shared pointer to const, so equality can start with a pointer comparison.
 */
#include "graph/graph_payload.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "graph/name_rules.hpp"

namespace tessary::graph {

namespace {

using namespace std::string_view_literals;

// Bytes outside "a" to "z" pass through unchanged, so UTF-8 sequences stay whole.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool contains(std::string_view text, std::string_view part) noexcept {
  return text.find(part) != std::string_view::npos;
}

// ------------------------------------------------------------- member reading

// A node member: the node object's own when present (null included), else
// the one inside an object "data".
const core::Json* node_member(const core::Json& node, const char* key) {
  if (const core::Json* own = core::find_member(node, key)) return own;
  const core::Json* data = core::find_member(node, "data");
  if (data != nullptr && data->is_object()) return core::find_member(*data, key);
  return nullptr;
}

// An edge port: the written name when present and not null, else the canvas
// handle name.
const core::Json* edge_port(const core::Json& edge, const char* key, const char* canvas_key) {
  const core::Json* port = core::find_member(edge, key);
  if (port != nullptr && !port->is_null()) return port;
  return core::find_member(edge, canvas_key);
}

// ----------------------------------------------------------------- migrations

constexpr std::array SECTIONAL_MASK_REMOVED = {"threshold"sv,     "box_threshold"sv, "text_threshold"sv,
                                               "max_instances"sv, "sam_model"sv,     "convert_to_transparency"sv};

// One rewrite of a stored model name: a value equal to `from` as a whole becomes `to`.
struct SeedreamAlias {
  std::string_view from;
  std::string_view to;
};

// The edit and text-to-image names of one version lead to the same short name, with or without the
// "fal-ai/" prefix. A model not listed here is left as written.
constexpr std::array SEEDREAM_ALIASES = {
    SeedreamAlias{"bytedance/seedream/v5/pro/edit", "seedream-v5-pro"},
    SeedreamAlias{"bytedance/seedream/v5/pro/text-to-image", "seedream-v5-pro"},
    SeedreamAlias{"fal-ai/bytedance/seedream/v5/pro/edit", "seedream-v5-pro"},
    SeedreamAlias{"fal-ai/bytedance/seedream/v5/pro/text-to-image", "seedream-v5-pro"},
    SeedreamAlias{"bytedance/seedream/v5/lite/edit", "seedream-v5-lite"},
    SeedreamAlias{"bytedance/seedream/v5/lite/text-to-image", "seedream-v5-lite"},
    SeedreamAlias{"fal-ai/bytedance/seedream/v5/lite/edit", "seedream-v5-lite"},
    SeedreamAlias{"fal-ai/bytedance/seedream/v5/lite/text-to-image", "seedream-v5-lite"},
    SeedreamAlias{"bytedance/seedream/v4.5/edit", "seedream-v4.5"},
    SeedreamAlias{"bytedance/seedream/v4.5/text-to-image", "seedream-v4.5"},
    SeedreamAlias{"fal-ai/bytedance/seedream/v4.5/edit", "seedream-v4.5"},
    SeedreamAlias{"fal-ai/bytedance/seedream/v4.5/text-to-image", "seedream-v4.5"},
    SeedreamAlias{"bytedance/seedream/v4/edit", "seedream-v4"},
    SeedreamAlias{"bytedance/seedream/v4/text-to-image", "seedream-v4"},
    SeedreamAlias{"fal-ai/bytedance/seedream/v4/edit", "seedream-v4"},
    SeedreamAlias{"fal-ai/bytedance/seedream/v4/text-to-image", "seedream-v4"},
};

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), text) != options.end();
}

// Calls `apply` on the params and on every override entry that is an object.
template <typename Apply>
void for_each_parameter_set(core::Json& params, core::Json& overrides, Apply apply) {
  apply(params);
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    // Entries of another kind are left alone here; the `GraphNode` constructor refuses them later
    // with its own message.
    if (it->is_object()) apply(*it);
  }
}

void migrate_seedream_model(core::Json& set) {
  const core::Json* model = core::find_member(set, "model");
  if (model == nullptr) return;
  // The comparison uses the text form, so a model that is not text is simply not found in the
  // table.
  const std::string text = core::text_form(*model);
  for (const auto& alias : SEEDREAM_ALIASES) {
    if (alias.from == text) {
      set["model"] = std::string(alias.to);
      return;
    }
  }
}

// Applied to the params and to each override object separately, so an override without a
// "resolution" gains no size of its own.
void migrate_seedream_edit_set(core::Json& set) {
  migrate_seedream_model(set);
  if (const core::Json* resolution = core::find_member(set, "resolution")) {
    // Upper-casing only decides emptiness and equality with "4K"; no letter
    // outside ASCII upper-cases to one of those characters.
    const std::string capitals = ascii_upper(core::text_form(*resolution));
    // `resolution` points into the set and is invalid after the erase, which is why its text was
    // taken beforehand.
    set.erase(std::string("resolution"));
    // "4k" and "4K" give "auto_4K", any other text such as "1K" gives "auto_2K", and an empty one
    // leaves the size as it was. A size already present is overwritten.
    if (!capitals.empty()) set["seedream_image_size"] = capitals == "4K" ? "auto_4K" : "auto_2K";
  }
  // The format test ignores ASCII case, so "WebP" is replaced as well; other formats stay.
  if (const core::Json* format = core::find_member(set, "output_format");
      format != nullptr && format->is_string() && core::ascii_lower(format->get<std::string>()) == "webp") {
    set["output_format"] = "png";
  }
}

void migrate_trim_set(core::Json& set) {
  const core::Json* out_seconds = core::find_member(set, "out_seconds");
  // A number becomes its text form, while a text or null value is kept, so applying the rule again
  // changes nothing.
  if (out_seconds != nullptr && out_seconds->is_number()) set["out_seconds"] = core::text_form(*out_seconds);
}

// Reduces free wording to "top", "middle" or "bottom": whole words are tried first, then parts of
// words. "Top-Center" becomes "top_center" and so "top"; an unknown word such as "left" ends as
// "bottom".
std::string normalized_subtitle_position(std::string_view position) {
  // Letters that case-fold differently from ASCII lowering never fold into
  // the ASCII words tested below, so ASCII lowering decides the same way.
  std::string text = core::ascii_lower(core::strip_text(position));
  std::replace(text.begin(), text.end(), '-', '_');
  std::replace(text.begin(), text.end(), ' ', '_');
  if (text == "top_center" || text == "upper") return "top";
  if (text == "center" || text == "centre") return "middle";
  // "bottom_center" has to be matched as a whole here, because it contains "center" and the search
  // for parts below would answer "middle".
  if (text == "bottom_center" || text == "lower" || text == "lower_third") return "bottom";
  if (text == "top" || text == "bottom" || text == "middle") return text;
  // The top words are searched before the middle ones, so "upper_middle" gives "top".
  if (contains(text, "top") || contains(text, "upper")) return "top";
  if (contains(text, "middle") || contains(text, "center") || contains(text, "centre")) return "middle";
  return "bottom";
}

void migrate_subtitles_set(core::Json& set) {
  const core::Json* position = core::find_member(set, "position");
  // A position that is not text is left as it is.
  if (position != nullptr && position->is_string()) {
    set["position"] = normalized_subtitle_position(position->get<std::string>());
  }
}

// Drops the removed parameters from the params and their names from the exposed list, so no
// exposed name refers to a parameter taken away here.
void migrate_sectional_mask(core::Json& params, core::Json& exposed) {
  for (const auto name : SECTIONAL_MASK_REMOVED) params.erase(std::string(name));
  core::Json kept = core::Json::array();
  for (const auto& item : exposed) {
    // An item that is not text is kept, so that the constructor's name check can still refuse the
    // node.
    const bool removed = item.is_string() && std::find(SECTIONAL_MASK_REMOVED.begin(), SECTIONAL_MASK_REMOVED.end(),
                                                       item.get<std::string>()) != SECTIONAL_MASK_REMOVED.end();
    if (!removed) kept.push_back(item);
  }
  exposed = std::move(kept);
}

// Whether `migrate_node` may change a node of this written type (its rules
// act on these types only, and a renamed type stays among them).
bool has_node_migration(std::string_view type) {
  // Must list each written type that `migrate_node` tests for. `read_node_members` skips the
  // migration for a type missing here, so a new rule has no effect until its type is added.
  static constexpr std::array MIGRATED = {"text_to_video"sv,
                                          "image_to_video"sv,
                                          "sectional_mask_hq"sv,
                                          "sectional_mask"sv,
                                          "seedream_edit"sv,
                                          "seedream_image_to_image"sv,
                                          "skin_fal"sv,
                                          "fal_text_to_image"sv,
                                          "seedream_text_to_image"sv,
                                          "video_seedance_text"sv,
                                          "video_seedance_text_fast"sv,
                                          "video_seedance_image"sv,
                                          "video_seedance_image_fast"sv,
                                          "video_trim"sv,
                                          "video_subtitles"sv};
  return std::find(MIGRATED.begin(), MIGRATED.end(), type) != MIGRATED.end();
}

// Applies the migration rules, in their fixed order, to a node's type and
// members (params and overrides are objects, exposed is an array). A rule
// that renames the type lets the later rules for the new type act as well.
void migrate_node(std::string& type, core::Json& params, core::Json& overrides, core::Json& exposed) {
  // The type keeps its name here; the provider parameters alone are rewritten.
  if (type == "text_to_video" || type == "image_to_video") {
    params = normalized_legacy_video_provider_params(type, params);
  }
  // The rename comes before the mask rule at the end, so a "sectional_mask_hq" node also loses the
  // removed parameters.
  if (type == "sectional_mask_hq") type = "sectional_mask";
  // Nodes already under the new name run through the same rule, since they may still hold old
  // parameter values.
  if (type == "seedream_edit" || type == "seedream_image_to_image") {
    type = "seedream_image_to_image";
    for_each_parameter_set(params, overrides, migrate_seedream_edit_set);
  }
  if (is_one_of(type, {"skin_fal", "fal_text_to_image", "seedream_text_to_image"})) {
    for_each_parameter_set(params, overrides, migrate_seedream_model);
  }
  // One retired node type, with the type that replaces it and the model that the old type name
  // implied.
  struct SeedanceRename {
    std::string_view from, to, model;
  };
  static constexpr std::array SEEDANCE = {
      SeedanceRename{"video_seedance_text", "video_fal_text_to_video", "seedance-2"},
      SeedanceRename{"video_seedance_text_fast", "video_fal_text_to_video", "seedance-2-fast"},
      SeedanceRename{"video_seedance_image", "video_fal_image_to_video", "seedance-2"},
      SeedanceRename{"video_seedance_image_fast", "video_fal_image_to_video", "seedance-2-fast"},
  };
  for (const auto& rename : SEEDANCE) {
    if (type == rename.from) {
      type = std::string(rename.to);
      // The old type name fixed both values, so they replace whatever the params held under these
      // keys.
      params["provider"] = "seedance";
      params["model"] = std::string(rename.model);
      break;
    }
  }
  if (type == "video_trim") for_each_parameter_set(params, overrides, migrate_trim_set);
  if (type == "video_subtitles") for_each_parameter_set(params, overrides, migrate_subtitles_set);
  if (type == "sectional_mask") migrate_sectional_mask(params, exposed);
}

// Frozen in one pass. The one pass counts the object's own level, which a
// FrozenDict made of the object's members does not, so the rare object it
// refuses is read the long way, which decides by the exact rules.
core::FrozenDict frozen_object(const core::Json& object) {
  try {
    return core::frozen_from_json(object).as_frozen();
  } catch (const Error&) {
    // An error raised by this second reading is not caught and reaches the caller.
    return core::FrozenDict(core::value_from_json(object).as_mapping());
  }
}

core::Json json_strings(const std::vector<std::string>& items) {
  core::Json out = core::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// An override key names a file without a folder: "shot.png" passes, while "a/shot.png" and an
// empty key do not. Both kinds of slash are refused on every platform.
bool is_filename_key(std::string_view key) noexcept {
  return !key.empty() && key.find('/') == std::string_view::npos && key.find('\\') == std::string_view::npos;
}

bool is_finite_number(const core::Value* value) {
  // Booleans are not numbers here.
  return value != nullptr && value->is_number() && std::isfinite(value->as_number());
}

}  // namespace

// ===================================================================== nodes

const core::FrozenDict& default_node_position() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialization thread-safe.
  static const core::FrozenDict position(core::Pairs{core::Member{"x", 0.0}, core::Member{"y", 0.0}});
  return position;
}

// Checks every rule before the fields are stored, so a node that exists has passed them all. The
// first rule broken decides the message, so moving a check changes which error a faulty node
// reports.
GraphNode::GraphNode(Fields fields) {
  if (fields.node_id.empty()) throw ValueError("Graph node identifiers cannot be empty");
  if (fields.type_id.empty()) throw ValueError("Graph node types cannot be empty");
  // The limit counts code points, so a nonce in a non-Latin script is not cut short by its longer
  // UTF-8 form.
  if (core::code_point_length(fields.generation_nonce) > MAX_GENERATION_NONCE_CHARS) {
    throw ValueError("Graph node generation nonce must be short text");
  }
  for (const auto& name : fields.exposed_params) {
    if (!is_identifier(name)) throw ValueError("Exposed parameter names must use lowercase identifier syntax");
  }
  {
    // The set holds views into the names, so it lives in a block that ends before `fields` is
    // moved.
    std::unordered_set<std::string_view> seen;
    for (const auto& name : fields.exposed_params) {
      if (!seen.insert(name).second) throw ValueError("Exposed parameter names must be unique");
    }
  }
  const core::FrozenDict& position = fields.position;
  // Size 2 together with both names also rules out any further member.
  if (position.size() != 2 || !position.contains("x") || !position.contains("y")) {
    throw ValueError("Graph node positions require x and y");
  }
  if (!is_finite_number(position.find("x")) || !is_finite_number(position.find("y"))) {
    throw ValueError("Graph node positions must be finite numbers");
  }
  for (const auto& [filename, entry] : fields.overrides) {
    if (!is_filename_key(filename)) throw ValueError("Override keys must be source filenames");
    // A wrong kind raises TypeError where the other checks raise ValueError; `parse_graph` turns
    // both into GraphPayloadError.
    if (entry.kind() != core::Value::Kind::FrozenDict) throw TypeError("Override entries must be parameter objects");
  }
  // From here on the fields are const, so copies of a node can share them.
  fields_ = std::make_shared<const Fields>(std::move(fields));
}

namespace {

// A node object's members as read, migrated, before they become values. The
// written members are used where they are, and copied only for a node whose
// type the migrations may change.
struct NodeMembers {
  // Points into the payload, which must outlive this struct. For a migrated node the pointers
  // below lead into the struct's own copies, so copying or moving it would leave them aimed at the
  // old object.
  const core::Json* id = nullptr;
  std::string type_id;
  const core::Json* params = nullptr;
  const core::Json* overrides = nullptr;
  const core::Json* exposed = nullptr;
  const core::Json* position = nullptr;
  const core::Json* disabled = nullptr;
  const core::Json* run_excluded = nullptr;
  const core::Json* nonce = nullptr;
  // The migrated copies, for the migrated types only.
  core::Json migrated_params, migrated_overrides, migrated_exposed;
};

// Returned by reference from a static object, because `NodeMembers` keeps the address after the
// reading function has returned.
const core::Json& empty_object() {
  static const core::Json object = core::Json::object();
  return object;
}

const core::Json& empty_array() {
  static const core::Json array = core::Json::array();
  return array;
}

// Reads the members in place; `out` must not move afterwards (its pointers
// may point into it).
void read_node_members(const core::Json& payload, NodeMembers& out) {
  if (!payload.is_object()) throw GraphPayloadError("Graph node and edge entries must be objects");
  // The id is taken from the node object itself, whereas the type may also come from its "data"
  // object.
  const core::Json* id = core::find_member(payload, "id");
  const core::Json* type = node_member(payload, "type");
  if (id == nullptr || !id->is_string() || type == nullptr || !type->is_string()) {
    throw GraphPayloadError("Graph nodes require text id and type fields");
  }
  // The fallback covers an absent member. A null one counts as present, so "params": null is
  // refused below for not being an object.
  const auto member_or = [&](const char* key, const core::Json& fallback) {
    const core::Json* found = node_member(payload, key);
    return found != nullptr ? found : &fallback;
  };
  out.id = id;
  out.params = member_or("params", empty_object());
  out.overrides = member_or("overrides", empty_object());
  if (!out.params->is_object() || !out.overrides->is_object()) {
    throw GraphPayloadError("Graph node params and overrides must be objects");
  }
  out.exposed = member_or("exposed_params", empty_array());
  if (!out.exposed->is_array()) throw GraphPayloadError("Graph node exposed_params must be an array");
  // The position is not looked for inside "data"; when it is absent the field keeps its default.
  out.position = core::find_member(payload, "position");
  if (out.position != nullptr && !out.position->is_object()) {
    throw GraphPayloadError("Graph node position must be an object");
  }
  out.disabled = node_member(payload, "disabled");
  // Absent means not disabled, but a written null is an error, as is 0 or 1.
  if (out.disabled != nullptr && !out.disabled->is_boolean()) {
    throw GraphPayloadError("Graph node disabled state must be boolean");
  }
  out.run_excluded = node_member(payload, "run_excluded");
  if (out.run_excluded != nullptr && !out.run_excluded->is_boolean()) {
    throw GraphPayloadError("Graph node run exclusion state must be boolean");
  }
  // Taken in any JSON kind, since `node_of` turns it into text and treats null like an absent
  // nonce.
  out.nonce = node_member(payload, "generation_nonce");

  out.type_id = type->get<std::string>();
  // The check is made on the type as written, before any rename. Other types skip the copies, so a
  // large node is read without duplicating its JSON.
  if (has_node_migration(out.type_id)) {
    out.migrated_params = *out.params;
    out.migrated_overrides = *out.overrides;
    out.migrated_exposed = *out.exposed;
    // The migration works on the copies, so the caller's payload stays as it was. The pointers are
    // switched afterwards, and from then on the rest of the reading sees the migrated members.
    migrate_node(out.type_id, out.migrated_params, out.migrated_overrides, out.migrated_exposed);
    out.params = &out.migrated_params;
    out.overrides = &out.migrated_overrides;
    out.exposed = &out.migrated_exposed;
  }
}

// Turns the members read into frozen values and lets the constructor apply its checks; the JSON is
// no longer needed once the node exists.
GraphNode node_of(const NodeMembers& members) {
  GraphNode::Fields fields;
  fields.node_id = members.id->get<std::string>();
  fields.type_id = members.type_id;
  if (members.position != nullptr) fields.position = frozen_object(*members.position);
  fields.params = frozen_object(*members.params);
  fields.overrides = frozen_object(*members.overrides);
  fields.exposed_params.reserve(members.exposed->size());
  for (const auto& item : *members.exposed) {
    // A name that is not text can never pass the identifier check; the empty
    // text stands in for it so the building checks keep their order.
    fields.exposed_params.push_back(item.is_string() ? item.get<std::string>() : std::string());
  }
  // The kinds were checked during reading, so `get<bool>` cannot fail on a value that is not
  // boolean.
  fields.disabled = members.disabled != nullptr && members.disabled->get<bool>();
  fields.run_excluded = members.run_excluded != nullptr && members.run_excluded->get<bool>();
  if (members.nonce != nullptr && !members.nonce->is_null()) fields.generation_nonce = core::text_form(*members.nonce);
  return GraphNode(std::move(fields));
}

}  // namespace

// `members` stays in this frame for both calls, which keeps its inner pointers valid. An error
// from the constructor leaves as raised, since the conversion to GraphPayloadError belongs to
// `parse_graph`.
GraphNode GraphNode::from_payload(const core::Json& payload) {
  NodeMembers members;
  read_node_members(payload, members);
  return node_of(members);
}

core::Json GraphNode::to_public_dict() const {
  // Seven members are written for each node and two more when set, which gives the nine reserved.
  const Fields& f = *fields_;
  core::Json out = core::reserved_object(9);
  out["id"] = f.node_id;
  out["type"] = f.type_id;
  out["position"] = core::json_ready(core::Value(f.position));
  out["params"] = core::json_ready(core::Value(f.params));
  out["overrides"] = core::json_ready(core::Value(f.overrides));
  out["exposed_params"] = json_strings(f.exposed_params);
  out["disabled"] = f.disabled;
  // These two are left out at their default values, and reading treats the absent members as false
  // and empty, so nothing is lost on the way back.
  if (f.run_excluded) out["run_excluded"] = true;
  if (!f.generation_nonce.empty()) out["generation_nonce"] = f.generation_nonce;
  return out;
}

bool GraphNode::operator==(const GraphNode& other) const {
  // Copies that share their fields are equal without comparing the frozen params and overrides.
  if (fields_ == other.fields_) return true;
  const Fields& a = *fields_;
  const Fields& b = *other.fields_;
  return a.node_id == b.node_id && a.type_id == b.type_id && a.position == b.position && a.params == b.params &&
         a.overrides == b.overrides && a.exposed_params == b.exposed_params && a.disabled == b.disabled &&
         a.run_excluded == b.run_excluded && a.generation_nonce == b.generation_nonce;
}

// ===================================================================== edges

GraphEdge::GraphEdge(Fields fields) {
  // An edge checks its own texts and nothing else; whether its ends name existing nodes is not
  // decided here.
  if (fields.edge_id.empty() || fields.source.empty() || fields.source_port.empty() || fields.target.empty() ||
      fields.target_port.empty()) {
    throw ValueError("Graph edge fields cannot be empty");
  }
  fields_ = std::make_shared<const Fields>(std::move(fields));
}

GraphEdge GraphEdge::from_payload(const core::Json& payload) {
  if (!payload.is_object()) throw GraphPayloadError("Graph node and edge entries must be objects");
  // Source, source port, target, target port: the indexes 0 to 3 used below rely on this order.
  const core::Json* parts[] = {core::find_member(payload, "source"), edge_port(payload, "source_port", "sourceHandle"),
                               core::find_member(payload, "target"), edge_port(payload, "target_port", "targetHandle")};
  for (const core::Json* part : parts) {
    // An empty text is refused together with a missing or wrong kind, so the constructor's own
    // check cannot fail on these four.
    if (part == nullptr || !part->is_string() || part->get_ref<const std::string&>().empty()) {
      throw GraphPayloadError("Graph edges require source and target port fields");
    }
  }
  Fields fields;
  fields.source = parts[0]->get<std::string>();
  fields.source_port = parts[1]->get<std::string>();
  fields.target = parts[2]->get<std::string>();
  fields.target_port = parts[3]->get<std::string>();
  const core::Json* id = core::find_member(payload, "id");
  if (id == nullptr || id->is_null()) {
    // The id is derived from the four parts, so reading the same edge again gives the same id:
    // "n1", "image", "n2" and "prompt" give "n1:image:n2:prompt".
    fields.edge_id = fields.source + ":" + fields.source_port + ":" + fields.target + ":" + fields.target_port;
  } else if (id->is_string() && !id->get_ref<const std::string&>().empty()) {
    fields.edge_id = id->get<std::string>();
  } else {
    // Reached by an empty text as well as by a number or any other kind except null.
    throw GraphPayloadError("Graph edge identifiers must be text");
  }
  return GraphEdge(std::move(fields));
}

// Ports are written under "source_port" and "target_port", which reading prefers to the canvas
// handle names.
core::Json GraphEdge::to_public_dict() const {
  const Fields& f = *fields_;
  core::Json out = core::reserved_object(5);
  out["id"] = f.edge_id;
  out["source"] = f.source;
  out["source_port"] = f.source_port;
  out["target"] = f.target;
  out["target_port"] = f.target_port;
  return out;
}

bool GraphEdge::operator==(const GraphEdge& other) const {
  // The pointer comparison is a shortcut; edges built separately from the same texts are still
  // equal through the comparison below.
  if (fields_ == other.fields_) return true;
  const Fields& a = *fields_;
  const Fields& b = *other.fields_;
  return a.edge_id == b.edge_id && a.source == b.source && a.source_port == b.source_port && a.target == b.target &&
         a.target_port == b.target_port;
}

// ===================================================================== graphs

GraphPayload::GraphPayload(Fields fields) {
  // Tests the graph's own fields, as each node and edge was checked when it was built.
  if (fields.graph_id.empty()) throw ValueError("Graph identifiers cannot be empty");
  if (fields.name.empty()) throw ValueError("Graph names cannot be empty");
  if (fields.schema_version != GRAPH_SCHEMA_VERSION) throw ValueError("Graph schema version is unsupported");
  fields_ = std::make_shared<const Fields>(std::move(fields));
}

namespace {

// `step`'s value; its ValueError or TypeError as the GraphPayloadError of
// the same message.
template <typename Step>
auto as_payload_error(Step&& step) -> decltype(step()) {
  // Other exceptions pass through unchanged, as does anything raised outside `step`.
  try {
    return step();
  } catch (const ValueError& error) {
    throw GraphPayloadError(error.message());
  } catch (const TypeError& error) {
    throw GraphPayloadError(error.message());
  }
}

// The graph's members after defaults, checked for their JSON kinds.
struct GraphMembers {
  // The initial values serve for members the payload does not have. `nodes` and `edges` have no
  // default and point into the payload, which must outlive this struct.
  core::Json id = "untitled";
  core::Json name = "Untitled";
  core::Json schema_version = GRAPH_SCHEMA_VERSION;
  core::Json settings = core::Json::object();
  const core::Json* nodes = nullptr;
  const core::Json* edges = nullptr;
};

GraphMembers read_graph_members(const core::Json& payload) {
  GraphMembers members;
  // A member that is present replaces its default even when it is null, so a null id, name or
  // settings is refused by the kind checks below.
  if (const core::Json* id = core::find_member(payload, "id")) members.id = *id;
  if (const core::Json* name = core::find_member(payload, "name")) members.name = *name;
  if (const core::Json* version = core::find_member(payload, "schema_version")) members.schema_version = *version;
  if (const core::Json* settings = core::find_member(payload, "settings")) members.settings = *settings;
  members.nodes = core::find_member(payload, "nodes");
  members.edges = core::find_member(payload, "edges");
  if (!members.id.is_string() || !members.name.is_string()) {
    throw GraphPayloadError("Graph id and name must be text");
  }
  if (members.nodes == nullptr || !members.nodes->is_array() || members.edges == nullptr ||
      !members.edges->is_array()) {
    throw GraphPayloadError("Graph nodes and edges must be arrays");
  }
  if (!members.settings.is_object()) throw GraphPayloadError("Graph settings must be an object");
  return members;
}

// Ids (text form) of legacy mask nodes that made transparent cut-outs from
// their "image" output; that output is now called "transparent".
std::unordered_set<std::string> transparent_mask_ids(const core::Json& nodes) {
  // Runs on the nodes as written, because their migration erases "convert_to_transparency".
  // Entries are not yet checked at this point, so anything malformed is passed over and left for
  // the node reading to report.
  std::unordered_set<std::string> ids;
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    const core::Json* type = node_member(node, "type");
    if (type == nullptr || !type->is_string()) continue;
    const auto& type_text = type->get_ref<const std::string&>();
    if (type_text != "sectional_mask" && type_text != "sectional_mask_hq") continue;
    const core::Json* params = node_member(node, "params");
    if (params == nullptr || !params->is_object()) continue;
    const core::Json* convert = core::find_member(*params, "convert_to_transparency");
    if (convert == nullptr || !convert->is_boolean() || !convert->get<bool>()) continue;
    const core::Json* id = core::find_member(node, "id");
    // Ids are stored in text form because `parse_edge` looks sources up in the same form.
    ids.insert(core::text_form(id != nullptr ? *id : core::Json()));
  }
  return ids;
}

GraphEdge parse_edge(const core::Json& entry, const std::unordered_set<std::string>& transparent_masks) {
  // Without such masks no edge needs rewriting, so the look-ups and the copy below are skipped.
  if (transparent_masks.empty()) return GraphEdge::from_payload(entry);
  const core::Json* source = core::find_member(entry, "source");
  if (source == nullptr || !transparent_masks.contains(core::text_form(*source))) {
    return GraphEdge::from_payload(entry);
  }
  const core::Json* port = edge_port(entry, "source_port", "sourceHandle");
  if (port == nullptr || !port->is_string()) return GraphEdge::from_payload(entry);
  const auto& handle = port->get_ref<const std::string&>();
  if (logical_port_name(handle) != "image") return GraphEdge::from_payload(entry);
  // The slot suffix ("::<n>") stays with the renamed port.
  core::Json moved = entry;
  // "image::2" becomes "transparent::2". The new name goes into "source_port" because that member
  // wins over "sourceHandle", wherever the old name was found. An edge without an id then gets one
  // derived from the new port name.
  moved["source_port"] = "transparent" + handle.substr(std::string_view("image").size());
  return GraphEdge::from_payload(moved);
}

GraphPayload parse_graph(const core::Json& payload, const NodeReadCheck* check) {
  if (!payload.is_object()) throw GraphPayloadError("Graph payload must be an object");
  GraphMembers members = read_graph_members(payload);
  // Has to come before the loop over the nodes' migrated members is relied on: the edges further
  // down need to know which masks had the flag.
  const auto transparent_masks = transparent_mask_ids(*members.nodes);

  GraphPayload::Fields fields;
  bool non_object_entry = false;
  fields.nodes.reserve(members.nodes->size());
  for (const auto& entry : *members.nodes) {
    if (!entry.is_object()) {
      // Noted instead of raised at once, so a fault inside an object entry, or an error from the
      // check, is reported before this one.
      non_object_entry = true;
      continue;
    }
    // A fresh struct for each entry that stays in place until its node is built, as its pointers
    // may lead into itself.
    NodeMembers node;
    as_payload_error([&] { read_node_members(entry, node); });
    // What the check raises is its own answer, not a reading failure.
    if (check != nullptr) (*check)(node.id->get_ref<const std::string&>(), node.type_id, *node.params, *node.overrides);
    // Building comes after the check, so the check sees the migrated type and members, and its
    // error precedes the constructor's for the same node.
    fields.nodes.push_back(as_payload_error([&] { return node_of(node); }));
  }
  try {
    fields.edges.reserve(members.edges->size());
    for (const auto& entry : *members.edges) {
      if (entry.is_object()) {
        // Edges are read after the nodes, so a faulty node is reported before a faulty edge.
        fields.edges.push_back(parse_edge(entry, transparent_masks));
      } else {
        non_object_entry = true;
      }
    }
  } catch (const ValueError& error) {
    throw GraphPayloadError(error.message());
  } catch (const TypeError& error) {
    throw GraphPayloadError(error.message());
  }
  if (non_object_entry) throw GraphPayloadError("Graph node and edge entries must be objects");

  // Sectional masks no longer take a prompt input.
  std::unordered_set<std::string_view> masks;
  // Looks at the built nodes, so a node written as "sectional_mask_hq" is included under its new
  // type. The views point into those nodes, which stay put while the edges are filtered.
  for (const auto& node : fields.nodes) {
    if (node.type_id() == "sectional_mask") masks.insert(node.node_id());
  }
  if (!masks.empty()) {
    std::erase_if(fields.edges, [&](const GraphEdge& edge) {
      // The slot suffix is ignored, so an edge into "prompt::1" goes as well, while edges into
      // other ports of the mask stay.
      return masks.contains(edge.target()) && logical_port_name(edge.target_port()) == "prompt";
    });
  }

  fields.graph_id = members.id.get<std::string>();
  fields.name = members.name.get<std::string>();
  // Only the integer 1 is a supported version; any other JSON kind (a
  // boolean, a float, text) is mapped to 0 so the building check refuses it
  // after the id and name checks.
  const core::Json& version = members.schema_version;
  fields.schema_version =
      (version.is_number_integer() && version.get<std::int64_t>() == GRAPH_SCHEMA_VERSION) ? GRAPH_SCHEMA_VERSION : 0;
  try {
    // Freezing the settings can fail too, so it shares the conversion with the graph's
    // constructor.
    fields.settings = frozen_object(members.settings);
    return GraphPayload(std::move(fields));
  } catch (const ValueError& error) {
    throw GraphPayloadError(error.message());
  } catch (const TypeError& error) {
    throw GraphPayloadError(error.message());
  }
}

}  // namespace

GraphPayload GraphPayload::from_payload(const core::Json& payload) { return parse_graph(payload, nullptr); }

GraphPayload GraphPayload::from_payload(const core::Json& payload, const NodeReadCheck& check) {
  // An empty `check` becomes a null pointer here, as calling an empty std::function would throw.
  return parse_graph(payload, check ? &check : nullptr);
}

GraphPayload GraphPayload::from_json(std::string_view text) {
  core::Json document;
  try {
    document = core::parse_json(text);
  } catch (const ValueError&) {
    // The parser's own message is replaced by one fixed text, so callers see the same error for
    // any malformed JSON.
    throw GraphPayloadError("Graph JSON is invalid");
  }
  // Tested here as well as in `parse_graph`, so a document such as "[]" gets a message about JSON
  // text.
  if (!document.is_object()) throw GraphPayloadError("Graph JSON must contain an object");
  return parse_graph(document, nullptr);
}

// Writes the present form of the graph: a legacy payload that was read and is written again
// carries the migrated types, parameters and port names.
core::Json GraphPayload::to_public_dict() const {
  const Fields& f = *fields_;
  core::Json out = core::reserved_object(6);
  out["schema_version"] = f.schema_version;
  out["id"] = f.graph_id;
  out["name"] = f.name;
  core::Json nodes = core::Json::array();
  for (const auto& node : f.nodes) nodes.push_back(node.to_public_dict());
  out["nodes"] = std::move(nodes);
  core::Json edges = core::Json::array();
  for (const auto& edge : f.edges) edges.push_back(edge.to_public_dict());
  out["edges"] = std::move(edges);
  out["settings"] = core::json_ready(core::Value(f.settings));
  return out;
}

std::string GraphPayload::to_json() const { return core::to_canonical_json(to_public_dict()); }

bool GraphPayload::operator==(const GraphPayload& other) const {
  // Past this shortcut, nodes and edges are compared in sequence, so the same nodes in another
  // order make the graphs unequal.
  if (fields_ == other.fields_) return true;
  const Fields& a = *fields_;
  const Fields& b = *other.fields_;
  return a.graph_id == b.graph_id && a.name == b.name && a.nodes == b.nodes && a.edges == b.edges &&
         a.settings == b.settings && a.schema_version == b.schema_version;
}

GraphPayload normalize_graph_payload(const core::Json& payload) { return parse_graph(payload, nullptr); }

// Moves an old provider name into "main_model": {"provider": "kling"} becomes {"provider": "fal",
// "main_model": "kling"}. The result no longer names an old provider, so a second call changes
// nothing. Input that does not match is returned as it came.
core::Json normalized_legacy_video_provider_params(std::string_view type_id, const core::Json& params) {
  if ((type_id != "text_to_video" && type_id != "image_to_video") || !params.is_object()) return params;
  const core::Json* provider = core::find_member(params, "provider");
  if (provider == nullptr || !provider->is_string()) return params;
  const std::string old_provider = provider->get<std::string>();
  if (!is_one_of(old_provider, {"sora", "kling", "seedance"})) return params;
  core::Json out = params;
  out["provider"] = "fal";
  const core::Json* main_model = core::find_member(out, "main_model");
  // Absent, null and empty text count as unset; any other "main_model" is kept, and the old
  // provider name is then dropped.
  const bool unset = main_model == nullptr || main_model->is_null() ||
                     (main_model->is_string() && main_model->get_ref<const std::string&>().empty());
  if (unset) out["main_model"] = old_provider;
  return out;
}

}  // namespace tessary::graph
