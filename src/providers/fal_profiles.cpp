/*
 * Turns a JSON document of model routes into checked request arguments, output counts, price
 * estimates and node parameter declarations. A route is found by model and task, and the settings
 * are built from its defaults, constants and overrides and tried out with a placeholder prompt and
 * images. Building a request then adds the real prompt and image URLs and runs the same schema
 * check again. Pricing takes the same settings, reduces them to billable dimensions and looks
 * those up in the route's billing rule. Routes are passed around as pointers and references into
 * the one shared, immutable document, so they are usable while some holder keeps that document
 * alive.
 */
#include "providers/fal_profiles.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "providers/fal_request.hpp"
#include "providers/price_arithmetic.hpp"

namespace tessary::providers {
namespace {

using core::Decimal;
using core::Json;

// Settings are checked with this stand-in for every connected image; it is in
// a reserved domain that never resolves, and it never reaches the settings.
constexpr std::string_view PLACEHOLDER_URL = "https://placeholder.invalid/settings-validation-fixture.png";

// Underscores become spaces, so image_size is reported as "Unsupported image size in the reviewed
// model settings". Being noreturn, it can end a branch of a function that returns a value without
// a dummy return after it.
[[noreturn]] void unsupported(std::string_view field) {
  std::string name(field);
  std::replace(name.begin(), name.end(), '_', ' ');
  throw ValueError("Unsupported " + name + " in the reviewed model settings");
}

// A function-local static, so a reference to it stays valid for callers that keep one after a
// failed lookup.
const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

// Falling back to the shared empty object lets lookups be chained, as in input then properties,
// without a null check at each step. A missing member and an empty object therefore look the same
// to the caller. The result can point into `object`, so do not pass a temporary and keep the
// reference.
const Json& object_member(const Json& object, std::string_view key) {
  const Json* found = core::object_member(object, key);
  return found != nullptr ? *found : empty_object();
}

// True for signed and unsigned JSON integers, but not for a float with a whole value: 2 passes and
// 2.0 does not.
bool is_int(const Json& value) { return value.is_number_integer(); }
bool is_finite_number(const Json& value) {
  return value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()));
}

// Two integers are compared exactly, because going through double would merge large neighbours
// such as 9007199254740992 and 9007199254740993. An integer beside a float is compared as double,
// so 1 equals 1.0.
bool numbers_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    return a.get<double>() == b.get<double>();
  }
  return core::json_equal(a, b);
}

// Callers may write image-to-video or image_to_video. The document's side is not normalized, so
// its task names have to use underscores.
std::string normalized_task(std::string_view task) {
  std::string out(task);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// An empty result marks a route that is not offered; the lookups and listings below skip such
// routes.
const Json& batch_one(const Json& route) { return object_member(route, "batch_one"); }

bool in_list(const Json& list, std::string_view text) {
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (item.is_string() && item.get<std::string>() == text) return true;
  }
  return false;
}

// An absent parameter gives JSON null, so code that has to tell absence from a stored value asks
// has_param first.
Json param_json(const core::Mapping& params, std::string_view name) {
  const core::Value* value = params.find(name);
  return value == nullptr ? Json() : core::json_ready(*value);
}

bool has_param(const core::Mapping& params, std::string_view name) { return params.find(name) != nullptr; }

// A price of the billing rule: an integer or a decimal text of nano-dollars.
Decimal nano(const Json& value) { return Decimal::from_json(value); }

// The position of `value` in `list`, compared as JSON values.
std::size_t position_in(const Json& list, const Json& value, std::string_view what) {
  // The first match wins. The index is the link to the price lists, which run parallel to the tier
  // lists: with tiers low, medium, high, the value medium gives 1 and selects the second price.
  if (list.is_array()) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (numbers_equal(list[i], value)) return i;
    }
  }
  throw ValueError("The reviewed billing rule has no " + std::string(what) + " for these settings");
}

// [width, height] of an {width, height} object.
Json size_pair(const Json& size) {
  // A size that is still a name, or missing, gives null, which equals no [width, height] pair and
  // so fails a list of permitted sizes.
  if (!size.is_object()) return Json();
  return Json::array({size.value("width", Json()), size.value("height", Json())});
}

// Uppercases the first letter of each underscore-separated word: guidance_scale becomes "Guidance
// Scale".
std::string title_label(std::string_view field) {
  std::string out;
  bool start = true;
  for (const char c : field) {
    if (c == '_') {
      out.push_back(' ');
      start = true;
    } else {
      out.push_back(start ? core::ascii_upper(c) : c);
      start = false;
    }
  }
  return out;
}

}  // namespace

// The document is moved into a shared const object, so copies of this class share one tree and the
// route pointers handed out stay valid across copies. The check here is what lets the methods
// below index "models" directly, since a const lookup of a missing key is undefined in
// nlohmann::json.
FalProfiles::FalProfiles(Json document) : document_(std::make_shared<const Json>(std::move(document))) {
  const Json& doc = *document_;
  if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_object()) {
    throw ValueError("fal execution profiles document is malformed");
  }
}

// Reading settings and declaring catalogue parameters both go through this mapping, so a field is
// looked up under the name it was declared with. Changing a name on one side alone would make
// saved values go unnoticed and defaults apply instead.
std::string FalProfiles::param_name(std::string_view field) {
  if (field == "model") return "fal_profile_model";
  if (field == "image_size") return "fal_image_size";
  return std::string(field);
}

// Returns the first route of the model whose batch_one task matches, or null when the model or the
// task is not offered. The pointer leads into the shared document and is not owned by the caller.
const Json* FalProfiles::profile(std::string_view model, std::string_view task) const {
  const Json& models = (*document_)["models"];
  const auto entry = models.find(std::string(model));
  if (entry == models.end()) return nullptr;
  const std::string wanted = normalized_task(task);
  for (const auto& [key, route] : object_member(*entry, "routes").items()) {
    const Json& one = batch_one(route);
    if (!one.empty() && one.value("task", Json()) == wanted) return &route;
  }
  return nullptr;
}

// Goes through profile() for the match, so a model is listed exactly when a later lookup of the
// same task would succeed. The order is the document's.
std::vector<std::string> FalProfiles::models_for(std::string_view task) const {
  std::vector<std::string> out;
  for (const auto& [id, entry] : (*document_)["models"].items()) {
    if (profile(id, task) != nullptr && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::optional<FalProfiles::BoundRoute> FalProfiles::operation(std::string_view operation_id,
                                                              const Json& schema_version) const {
  // The version has to be a JSON integer on both sides. A caller's "1" or 1.0 finds nothing, even
  // when the document holds 1.
  if (!schema_version.is_number_integer()) return std::nullopt;
  for (const auto& [model, entry] : (*document_)["models"].items()) {
    for (const auto& [key, route] : object_member(entry, "routes").items()) {
      const Json& one = batch_one(route);
      if (one.empty() || one.value("operation_id", Json()) != operation_id) continue;
      const Json version = one.value("operation_schema_version", Json());
      if (!version.is_number_integer() || version != schema_version) continue;
      const Json task = one.value("task", Json());
      return BoundRoute{model, task.is_string() ? task.get<std::string>() : std::string(), &route};
    }
  }
  return std::nullopt;
}

// Confirms that an operation (id and schema version) and a tag (model and task) name the same
// route. The route is found from the operation alone and the tag is then compared with it; every
// disagreement gives the same message.
FalProfiles::BoundRoute FalProfiles::bound_profile(const Json& operation, const Json& tag) const {
  const char* mismatch = "The fal execution profile does not match its exact operation and schema";
  if (!operation.is_object() || !tag.is_object()) throw ValueError(mismatch);
  // Members are compared where they stand, never copied: these objects come
  // from outside, and copying a deeply nested value recurses once per level.
  const auto text_member = [](const Json& object, const char* key) -> const std::string* {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  const std::string* id = text_member(operation, "operation_id");
  if (id == nullptr) throw ValueError(mismatch);
  const auto version = operation.find("operation_schema_version");
  // A version that is an object or array is replaced by null before anything is copied, and
  // operation() turns null away as a non-integer. The explicit this-> is needed because the
  // parameter `operation` hides the method of that name.
  const auto bound = this->operation(*id, version != operation.end() && !version->is_structured() ? *version : Json());
  const std::string* model = text_member(tag, "model");
  const std::string* task = text_member(tag, "task");
  // The tag must hold exactly model and task, so an extra member is refused too. `!bound` comes
  // first because the later comparisons dereference it.
  if (!bound || tag.size() != 2 || model == nullptr || *model != bound->model || task == nullptr ||
      *task != bound->task) {
    throw ValueError(mismatch);
  }
  return *bound;
}

const Json& FalProfiles::profiles() const { return (*document_)["models"]; }

std::vector<FalProfiles::RouteEntry> FalProfiles::routes() const {
  std::vector<RouteEntry> out;
  for (const auto& [model, entry] : profiles().items()) {
    for (const auto& [key, route] : object_member(entry, "routes").items()) {
      if (!batch_one(route).empty()) out.push_back(RouteEntry{model, key, &route});
    }
  }
  return out;
}

// An unknown model, or one whose label is missing or not text, is shown by its id.
std::string FalProfiles::label(std::string_view model) const {
  const Json& entry = object_member((*document_)["models"], model);
  const auto found = entry.find("label");
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string(model);
}

// A bound that is missing or not a number does not apply. With minimum 0 the number 0 passes, with
// exclusiveMinimum 0 it does not. NaN fails every comparison and would come out as within bounds,
// so callers must rule out non-finite numbers first, as valid_within does.
bool within_number_bounds(const Json& schema, double number) {
  const auto bound = [&](const char* key) -> std::optional<double> {
    const auto found = schema.find(key);
    if (found == schema.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
  };
  if (auto b = bound("minimum"); b && number < *b) return false;
  if (auto b = bound("maximum"); b && number > *b) return false;
  if (auto b = bound("exclusiveMinimum"); b && number <= *b) return false;
  if (auto b = bound("exclusiveMaximum"); b && number >= *b) return false;
  return true;
}

// No value means the route states no integer maximum. The image count checks below read the same
// absence as 0, so do not take it for unlimited there.
std::optional<std::int64_t> FalProfiles::maximum_images(const Json& route) const {
  const Json& media = object_member(batch_one(route), "media");
  const auto found = media.find("maximum_images");
  if (found == media.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

// Each outside call starts with a new budget; the nested checks share it through valid_within.
bool FalProfiles::valid(const Json& value, const Json& schema, const Json& route) const {
  CheckBudget budget;
  return valid_within(value, schema, route, budget);
}

// Checks a value against the subset of JSON Schema handled here. Two limits bound the work: depth
// follows the current nesting and is restored on return, while steps is a running total for the
// whole check. Passing either limit counts as invalid rather than as an error, which also ends a
// schema whose $ref leads back to itself.
bool FalProfiles::valid_within(const Json& value, const Json& schema, const Json& route, CheckBudget& budget) const {
  constexpr int MAX_SCHEMA_DEPTH = 64;
  constexpr long MAX_SCHEMA_STEPS = 100000;
  if (budget.depth > MAX_SCHEMA_DEPTH || ++budget.steps > MAX_SCHEMA_STEPS) return false;
  // Entered one level deeper for the nested checks below; left on return.
  struct Level {
    CheckBudget& budget;
    explicit Level(CheckBudget& b) : budget(b) { ++budget.depth; }
    ~Level() { --budget.depth; }
  } level(budget);
  // Hides the member function valid() on purpose: a nested check that called the member would
  // start a new budget, and neither limit would hold for the check as a whole.
  const auto valid = [&](const Json& v, const Json& s, const Json& r) { return valid_within(v, s, r, budget); };
  if (!schema.is_object()) return true;
  // The last path segment is the name looked up in the route's own components:
  // "#/components/schemas/ImageSize" finds ImageSize. The target decides alone, so keywords
  // written beside $ref are not read, and an unknown name refuses the value.
  if (const auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
    const std::string text = ref->get<std::string>();
    const std::string name = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
    const Json& schemas = object_member(object_member(route, "components"), "schemas");
    const auto target = schemas.find(name);
    return target != schemas.end() && valid(value, *target, route);
  }
  // One accepting alternative is enough, but the function does not return here: keywords beside
  // anyOf still have to hold.
  if (const auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
    bool accepted = false;
    for (const auto& alternative : *any) accepted = accepted || valid(value, alternative, route);
    if (!accepted) return false;
  }
  // The view points into the schema, so no text is copied. A missing type, or one that is not a
  // single string, leaves it empty and the type tests below are skipped.
  const auto type_member = schema.find("type");
  const std::string_view type = type_member != schema.end() && type_member->is_string()
                                    ? std::string_view(type_member->get_ref<const std::string&>())
                                    : std::string_view();
  if (type == "null" && !value.is_null()) return false;
  if (type == "boolean" && !value.is_boolean()) return false;
  if (type == "string" && !value.is_string()) return false;
  if (type == "integer" && !is_int(value)) return false;
  if (type == "number" && !is_finite_number(value)) return false;
  if (type == "array" && !value.is_array()) return false;
  if (type == "object" && !value.is_object()) return false;
  if (const auto choices = schema.find("enum"); choices != schema.end() && choices->is_array()) {
    // A boolean can match a choice only under type boolean, so true cannot pass as 1 in a list of
    // numbers, however json_equal treats the two.
    if (value.is_boolean() && type != "boolean") return false;
    bool found = false;
    for (const auto& choice : *choices) found = found || numbers_equal(choice, value);
    if (!found) return false;
  }
  if (value.is_number()) {
    // Needed apart from the type test above, because a schema without a type would otherwise let
    // an infinite number reach the bounds check.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return false;
    if (!within_number_bounds(schema, value.get<double>())) return false;
  }
  // Length counts code points, not bytes, so "é" is 1 although it takes two bytes in UTF-8. A
  // maxLength that cannot be read as an integer falls back to the length itself and so limits
  // nothing; maxItems below works the same way.
  if (value.is_string()) {
    const auto length = static_cast<std::int64_t>(core::code_point_length(value.get_ref<const std::string&>()));
    if (length < core::integer_member(schema, "minLength").value_or(0)) return false;
    if (schema.contains("maxLength") && length > core::integer_member(schema, "maxLength").value_or(length))
      return false;
  }
  if (value.is_array()) {
    const auto count = static_cast<std::int64_t>(value.size());
    if (count < core::integer_member(schema, "minItems").value_or(0)) return false;
    if (schema.contains("maxItems") && count > core::integer_member(schema, "maxItems").value_or(count)) return false;
    // Items are compared by their compact text with members sorted, so {"a":1,"b":2} and
    // {"b":2,"a":1} count as duplicates.
    if (schema.value("uniqueItems", false) == true) {
      std::set<std::string> seen;
      for (const auto& item : value) {
        if (!seen.insert(core::to_compact_json(core::sorted_members(item))).second) return false;
      }
    }
    if (const auto items = schema.find("items"); items != schema.end()) {
      for (const auto& item : value) {
        if (!valid(item, *items, route)) return false;
      }
    }
  }
  if (value.is_object()) {
    if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      for (const auto& key : *required) {
        if (!key.is_string() || !value.contains(key.get<std::string>())) return false;
      }
    }
    // Once a schema lists properties, a key outside that list is refused. This is stricter than
    // plain JSON Schema, where unknown keys pass unless additionalProperties forbids them. An
    // object schema without properties accepts any key.
    if (const auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
      for (const auto& [key, item] : value.items()) {
        const auto property = properties->find(key);
        if (property == properties->end() || !valid(item, *property, route)) return false;
      }
    }
  }
  return true;
}

// Applies the route rules that the per-field schema check does not cover: custom image sizes and
// keyframe positions. It takes the arguments by value and returns them, possibly with a rounded
// size. A size given as a name is not an object and passes through unchanged.
Json FalProfiles::constrained(const Json& route, Json arguments) const {
  const Json& constraints = object_member(route, "reviewed_constraints");
  const Json& size_rule = object_member(constraints, "image_size");
  if (!size_rule.empty() && arguments.contains("image_size") && arguments["image_size"].is_object()) {
    Json& size = arguments["image_size"];
    const Json width_value = size.value("width", Json());
    const Json height_value = size.value("height", Json());
    const char* message = "Unsupported custom image size in the reviewed model settings";
    if (!is_int(width_value) || !is_int(height_value)) throw ValueError(message);
    std::int64_t width = width_value.get<std::int64_t>();
    std::int64_t height = height_value.get<std::int64_t>();
    const std::string mode = size_rule.value("mode", Json()).is_string() ? size_rule["mode"].get<std::string>() : "";
    if (mode == "aligned_area") {
      const std::int64_t low = core::integer_member(size_rule, "minimum").value_or(1);
      const std::int64_t high = core::integer_member(size_rule, "maximum").value_or(INT32_MAX);
      const std::int64_t alignment =
          std::max<std::int64_t>(1, core::integer_member(size_rule, "alignment").value_or(1));
      if (width < low || width > high || height < low || height > high) throw ValueError(message);
      // Rounds each side up to a multiple of the alignment by integer division. With alignment 16,
      // 1001 gives (1001 + 15) / 16 = 63, and 63 * 16 = 1008; 1008 itself stays 1008.
      if (size_rule.value("round_up", false) == true) {
        width = (width + alignment - 1) / alignment * alignment;
        height = (height + alignment - 1) / alignment * alignment;
      }
      // The maximum is tested again because rounding can pass it: with a maximum of 2000 and
      // alignment 64, a side of 1990 becomes 2048 and is refused. Without round_up, this is where
      // an unaligned side fails.
      if (width % alignment != 0 || height % alignment != 0 || std::max(width, height) > high) {
        throw ValueError(message);
      }
      // The pixel limit is tested on the rounded sides, which are the ones sent and billed. A
      // maximum_pixels that is not an integer reads as 0 and refuses every size.
      if (size_rule.contains("maximum_pixels") &&
          width * height > core::integer_member(size_rule, "maximum_pixels").value_or(0)) {
        throw ValueError(message);
      }
      // Writes the rounded sides back and drops any other member of the size object.
      size = Json::object({{"width", width}, {"height", height}});
    } else if (mode == "enumerated") {
      // The pair has to match in order: a listed [1024, 768] does not allow 768 by 1024.
      bool listed = false;
      for (const auto& pair : size_rule.value("sizes", Json::array())) {
        listed = listed || pair == Json::array({width, height});
      }
      if (!listed) throw ValueError(message);
    } else if (mode == "area") {
      // Here the product of the sides is limited, not each side. A missing minimum reads as 0 and
      // a missing maximum sets no limit.
      const std::int64_t area = width * height;
      if (area < core::integer_member(size_rule, "minimum_pixels").value_or(0) ||
          area > core::integer_member(size_rule, "maximum_pixels").value_or(area)) {
        throw ValueError(message);
      }
    }
  }
  const Json& keyframes = object_member(constraints, "keyframes");
  if (!keyframes.empty()) {
    const std::string field = keyframes.value("field", "");
    const auto list = arguments.find(field);
    if (list != arguments.end() && list->is_array() && !list->empty()) {
      const char* message = "Unsupported keyframes in the reviewed model settings";
      const std::string index_field = keyframes.value("index_field", "");
      const Json duration = arguments.value(keyframes.value("duration_field", ""), Json());
      const Json fps = keyframes.value("frames_per_second", Json());
      if (!duration.is_number() || !fps.is_number()) throw ValueError(message);
      // The last permitted position, in frames, and it is included. A duration of 5 at 24 frames
      // per second gives 120, so a keyframe at 120 passes and one at 121 is refused.
      const double last = duration.get<double>() * fps.get<double>();
      std::vector<double> seen;
      for (const auto& item : *list) {
        const Json index = item.is_object() ? item.value(index_field, Json()) : Json();
        if (!index.is_number()) throw ValueError(message);
        const double at = index.get<double>();
        // Positions are compared as double, so 24 and 24.0 count as the same one. The search
        // covers the keyframes already accepted from this list.
        if (keyframes.value("unique", false) == true && std::find(seen.begin(), seen.end(), at) != seen.end()) {
          throw ValueError(message);
        }
        if (at > last) throw ValueError(message);
        seen.push_back(at);
      }
    }
  }
  return arguments;
}

// The last check before arguments leave the class, and the one the trial run in settings() uses
// too. Unknown fields are refused first, then defaults are filled in, then required fields are
// looked for, so a default can satisfy a requirement. The result follows the schema's field order,
// whatever order the caller used.
Json FalProfiles::validate_arguments(const Json& route, const Json& arguments) const {
  const Json& input = object_member(route, "input");
  const Json& properties = object_member(input, "properties");
  if (!arguments.is_object()) throw ValueError("Unsupported fields in the reviewed model settings");
  for (const auto& [key, value] : arguments.items()) {
    if (!properties.contains(key)) throw ValueError("Unsupported fields in the reviewed model settings");
  }
  // Built in declaration order, each field once: appended without the
  // object's own (linear) key search, with its schema kept beside it.
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  std::vector<const Json*> schemas;
  schemas.reserve(properties.size());
  for (const auto& [field, schema] : properties.items()) {
    if (const auto given = arguments.find(field); given != arguments.end()) {
      members.Container::emplace_back(field, *given);
    } else if (const auto fallback = schema.is_object() ? schema.find("default") : schema.end();
               schema.is_object() && fallback != schema.end()) {
      members.Container::emplace_back(field, *fallback);
    } else {
      continue;
    }
    // Reached only when a value was appended, since the branch without one continues the loop.
    // That keeps schemas and members the same length and in the same order, which the walk below
    // depends on.
    schemas.push_back(&schema);
  }
  if (const auto required = input.find("required"); required != input.end() && required->is_array()) {
    for (const auto& field : *required) {
      if (!field.is_string() || !out.contains(field.get_ref<const std::string&>())) {
        throw ValueError("A required reviewed model input is missing");
      }
    }
  }
  // Steps through the schemas in parallel with the members. Adding or removing a member between
  // the loop above and this one would pair values with the wrong schemas.
  auto schema = schemas.begin();
  for (const auto& [field, value] : members) {
    if (!valid(value, **schema++, route)) unsupported(field);
  }
  // Runs after the schema check, so the size and keyframe rules see values that already have the
  // types their schemas ask for.
  return constrained(route, std::move(out));
}

namespace {

// The media bindings of a route applied to a list of image URLs.
Json attach(const Json& route, Json arguments, const std::vector<std::string>& urls, const Json& auxiliary) {
  // A route without a binding list returns the arguments as they came, and a binding with an
  // unknown mode adds nothing.
  const Json& one = batch_one(route);
  const auto bindings = one.find("media_bindings");
  if (bindings == one.end() || !bindings->is_array()) return arguments;
  for (const auto& binding : *bindings) {
    if (!binding.is_object()) continue;
    const std::string mode = binding.value("mode", "");
    const std::string field = binding.value("field", "");
    // A list binding puts all the URLs in one field; an index binding puts a single URL in its
    // field. When the index lies beyond the URLs given, the field stays as it was: with one URL, a
    // binding for index 1 sets nothing, and the later schema check decides whether the field was
    // required.
    if (mode == "list") {
      arguments[field] = Json(urls);
    } else if (mode == "index") {
      const Json index = binding.value("index", Json());
      if (index.is_number_integer() && index.get<std::int64_t>() >= 0 &&
          static_cast<std::size_t>(index.get<std::int64_t>()) < urls.size()) {
        arguments[field] = urls[static_cast<std::size_t>(index.get<std::int64_t>())];
      }
    } else if (mode == "keyframes") {
      // Pairs the URL at place i with the position at place i. A URL without a position gets a
      // null index, which is left for the later argument check to judge. The member names come
      // from the binding, with "url" and "index" as fallbacks.
      const Json positions = auxiliary.value(binding.value("index_setting", ""), Json::array());
      Json items = Json::array();
      for (std::size_t i = 0; i < urls.size(); ++i) {
        Json item = Json::object();
        item[binding.value("url_field", "url")] = urls[i];
        item[binding.value("index_field", "index")] =
            positions.is_array() && i < positions.size() ? positions[i] : Json();
        items.push_back(std::move(item));
      }
      arguments[field] = std::move(items);
    }
  }
  return arguments;
}

// An auxiliary setting given as text: JSON when it opens a list, else
// comma-separated whole numbers.
Json parse_auxiliary_text(const std::string& raw, std::string_view field) {
  const std::string text = core::strip_text(raw);
  if (text.starts_with("[")) {
    // A parse failure is reported under the setting's name, like other bad values, instead of as a
    // JSON error.
    try {
      return core::parse_json(text);
    } catch (const Error&) {
      unsupported(field);
    }
  }
  // Splits on commas and strips each part, so "0, 48,96" becomes [0, 48, 96].
  Json out = Json::array();
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const std::string part =
        core::strip_text(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    const auto value = core::ascii_digits_value(part, 18);
    // A leading zero is refused, so 0 passes but 048 does not.
    if (!value || (part.size() > 1 && part.front() == '0')) unsupported(field);
    out.push_back(static_cast<std::int64_t>(*value));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Builds the complete, checked settings of a route from a node's parameters. For an ordinary field
// the value comes from the parameter, else the route's default, else the schema's default.
// Constants, the seed and size rules and conditional overrides follow in that order, each able to
// change what the earlier steps set. The result leaves out private fields and includes the
// auxiliary settings; arguments() and billable() both start from it.
Json FalProfiles::settings(std::string_view model, std::string_view task, const core::Mapping& params) const {
  const Json* found = profile(model, task);
  if (found == nullptr) throw ValueError("Unsupported reviewed model route");
  const Json& route = *found;
  const Json& one = batch_one(route);
  const Json& properties = object_member(object_member(route, "input"), "properties");
  const auto private_member = one.find("private_fields");
  const Json& private_fields = private_member != one.end() ? *private_member : empty_object();

  // Each declared field at most once, so appended without a key search.
  Json fields = Json::object();
  auto& members = fields.get_ref<Json::object_t&>();
  for (const auto& [field, schema] : properties.items()) {
    // Private fields are not read from parameters, so a node parameter of the same name has no
    // effect on them here.
    if (in_list(private_fields, field)) continue;
    const std::string name = param_name(field);
    if (has_param(params, name)) {
      members.Container::emplace_back(field, param_json(params, name));
    } else if (const auto fallback = schema.is_object() ? schema.find("default") : schema.end();
               schema.is_object() && fallback != schema.end()) {
      members.Container::emplace_back(field, *fallback);
    }
  }
  // The route's defaults replace the schema defaults filled in above, but give way to a parameter
  // that is present.
  for (const auto& [field, value] : object_member(one, "defaults").items()) {
    if (!has_param(params, param_name(field))) fields[field] = value;
  }
  // A parameter stored under the field's own name may repeat the constant but not differ from it.
  // Refusing a difference tells the user, where overwriting it silently would run something other
  // than what was saved.
  for (const auto& [field, value] : object_member(one, "constants").items()) {
    if (has_param(params, field) && !numbers_equal(param_json(params, field), value)) unsupported(field);
    fields[field] = value;
  }
  // A seed of -1 stands for no seed and is removed, which matches the -1 default that
  // catalogue_params declares. It has to happen before the bounds test, which could refuse -1. A
  // null seed skips the bounds and is left to the schema.
  if (const auto seed = fields.find("seed"); seed != fields.end()) {
    if (seed->is_number_integer() && seed->get<std::int64_t>() == -1) {
      fields.erase("seed");
    } else if (!seed->is_null() && one.contains("seed_bounds")) {
      const Json& bounds = object_member(one, "seed_bounds");
      if (!seed->is_number_integer() ||
          seed->get<std::int64_t>() < core::integer_member(bounds, "minimum").value_or(INT64_MIN) ||
          seed->get<std::int64_t>() > core::integer_member(bounds, "maximum").value_or(INT64_MAX)) {
        throw ValueError("Unsupported seed in the reviewed model settings");
      }
    }
  }
  if (properties.contains("image_size")) {
    Json size = fields.value("image_size", Json());
    const Json choices = geometry_choices(route);
    // "custom" is replaced by the width and height parameters, with 1024 for a side that is
    // absent; the catalogue uses the same number when a route gives no default size.
    if (size == "custom") {
      const auto dimension = [&](std::string_view name) {
        return has_param(params, name) ? param_json(params, name) : Json(1024);
      };
      // A known size name is replaced by its width and height, so the pair tests below and the
      // pricing work with numbers. A name that is not among the choices stays text, and the schema
      // decides whether the endpoint takes it.
      size = Json::object({{"width", dimension("fal_image_width")}, {"height", dimension("fal_image_height")}});
    } else if (size.is_string() && choices.contains(size.get<std::string>())) {
      size = choices[size.get<std::string>()];
    }
    if (one.value("explicit_image_size", false) == true && !size.is_object()) {
      throw ValueError("This reviewed model requires an explicit image size");
    }
    // An empty or missing list permits any size at this step. Otherwise the resolved size must
    // equal one listed [width, height] pair.
    const Json allowed = one.value("allowed_image_sizes", Json::array());
    if (allowed.is_array() && !allowed.empty()) {
      bool listed = false;
      for (const auto& pair : allowed) listed = listed || pair == size_pair(size);
      if (!listed) throw ValueError("Unsupported reviewed output size");
    }
    fields["image_size"] = size;
  }
  // Rules run in document order and each sees the changes of those before it. A rule applies when
  // all its "when" fields are present and equal, so one without conditions always applies. Its
  // values replace user parameters as well, and a condition on image_size meets the resolved size,
  // not the chosen name.
  for (const auto& override_rule : one.value("conditional_overrides", Json::array())) {
    if (!override_rule.is_object()) continue;
    bool applies = true;
    for (const auto& [field, wanted] : object_member(override_rule, "when").items()) {
      applies = applies && fields.contains(field) && numbers_equal(fields[field], wanted);
    }
    if (!applies) continue;
    for (const auto& [field, value] : object_member(override_rule, "values").items()) fields[field] = value;
  }
  Json auxiliary = Json::object();
  for (const auto& [field, schema] : object_member(one, "auxiliary_settings").items()) {
    Json candidate = has_param(params, field) ? param_json(params, field)
                                              : (schema.is_object() ? schema.value("default", Json()) : Json());
    if (candidate.is_string()) candidate = parse_auxiliary_text(candidate.get<std::string>(), field);
    // Whole-valued floats become integers, because the schema check refuses 24.0 for an integer:
    // [0.0, 24.0] turns into [0, 24], while 24.5 stays as it is and fails. The limit of 9.0e18
    // keeps the cast inside the signed 64-bit range, beyond which it would be undefined.
    if (candidate.is_array() && object_member(schema, "items").value("type", Json()) == "integer") {
      for (auto& item : candidate) {
        if (item.is_number_float() && std::isfinite(item.get<double>()) &&
            item.get<double>() == std::trunc(item.get<double>()) && std::fabs(item.get<double>()) < 9.0e18) {
          item = static_cast<std::int64_t>(item.get<double>());
        }
      }
    }
    if (!valid(candidate, schema, route)) unsupported(field);
    auxiliary[field] = candidate;
  }
  // The fixture check: the settings must make a valid request together with a
  // prompt and as many placeholder images as the route needs.
  std::int64_t placeholders = core::integer_member(object_member(one, "media"), "minimum_images").value_or(0);
  // With keyframe positions the image count follows them, not the route's minimum, because each
  // position needs its own image.
  if (const auto positions = auxiliary.find("keyframe_indices");
      positions != auxiliary.end() && positions->is_array() && !positions->empty()) {
    placeholders = static_cast<std::int64_t>(positions->size());
  }
  Json fixture = Json::object({{"prompt", "Settings validation fixture"}});
  for (const auto& [field, value] : fields.items()) fixture[field] = value;
  // The clamp to 0 through 64 matters before the cast to size_t: a negative count would otherwise
  // turn into an enormous vector size.
  fixture = attach(route, std::move(fixture),
                   std::vector<std::string>(static_cast<std::size_t>(std::clamp<std::int64_t>(placeholders, 0, 64)),
                                            std::string(PLACEHOLDER_URL)),
                   auxiliary);
  Json validated = validate_arguments(route, fixture);
  Json out = Json::object();
  for (const auto& [field, value] : validated.items()) {
    // Drops the private fields that the trial request filled in. The document has to list prompt
    // among them: a field kept here is copied over the request in arguments(), so the trial prompt
    // would replace the real one.
    if (!in_list(private_fields, field)) out[field] = value;
  }
  for (const auto& [field, value] : auxiliary.items()) out[field] = value;
  return out;
}

// Returns a copy of the route's media rules. When the settings hold keyframe_indices, its length
// becomes both minimum and maximum: positions [0, 48, 96] require exactly 3 images, and an empty
// list allows none.
Json FalProfiles::media_requirements(const Json& route, const Json& settings) const {
  Json media = object_member(batch_one(route), "media");
  if (settings.is_object()) {
    if (const auto positions = settings.find("keyframe_indices");
        positions != settings.end() && positions->is_array()) {
      media["minimum_images"] = positions->size();
      media["maximum_images"] = positions->size();
    }
  }
  return media;
}

void FalProfiles::validate_media(const Json& route, const Json& settings, const Json& descriptors,
                                 bool check_prepared_bytes) const {
  const Json media = media_requirements(route, settings);
  // Anything but an array counts as -1, which lies below a minimum of 0 and is refused. A route
  // that states no maximum reads as 0 and so accepts no images.
  const auto count = descriptors.is_array() ? static_cast<std::int64_t>(descriptors.size()) : -1;
  if (count < core::integer_member(media, "minimum_images").value_or(0) ||
      count > core::integer_member(media, "maximum_images").value_or(0)) {
    throw ValueError("Connected image count differs from the reviewed model route");
  }
  const Json content_types = media.value("content_types", Json::array());
  for (const auto& image : descriptors) {
    // Reads a descriptor member as a signed integer. A missing, fractional or too large value
    // gives nothing, and the checks below treat that as a refusal.
    const auto whole = [&](std::string_view key) -> std::optional<std::int64_t> {
      if (!image.is_object()) return std::nullopt;
      const auto found = image.find(std::string(key));
      if (found == image.end() || !found->is_number_integer()) return std::nullopt;
      // An unsigned value beyond the signed range is no usable size.
      if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
      }
      return found->get<std::int64_t>();
    };
    const auto width = whole("width");
    const auto height = whole("height");
    bool refused = !width || !height || *width < 1 || *height < 1;
    if (!refused) {
      const Json type = image.value("content_type", Json());
      // The shorter side is held to the minimum and the longer side to the maximum, so orientation
      // does not matter. A route without a content type list refuses every image.
      refused = !type.is_string() || !in_list(content_types, type.get<std::string>()) ||
                std::min(*width, *height) < core::integer_member(media, "minimum_dimension").value_or(1) ||
                (media.contains("maximum_dimension") &&
                 std::max(*width, *height) > core::integer_member(media, "maximum_dimension").value_or(INT64_MAX));
    }
    // The byte count is examined only on request, so a descriptor can be checked for type and
    // dimensions before its prepared size is known.
    if (!refused && check_prepared_bytes) {
      const auto bytes = whole("byte_count");
      refused = !bytes || *bytes < 1 ||
                (media.contains("maximum_bytes") &&
                 *bytes > core::integer_member(media, "maximum_bytes").value_or(INT64_MAX));
    }
    // Alpha matters only when the route says allow_alpha is false. The descriptor must then state
    // has_alpha false; leaving it out is refused, because unknown is not taken as opaque.
    if (!refused && media.value("allow_alpha", Json()) == false) refused = image.value("has_alpha", Json()) != false;
    if (refused) throw ValueError("Connected image exceeds the reviewed model input constraints");
  }
}

FalRequest FalProfiles::arguments(std::string_view model, std::string_view task, const core::Mapping& params,
                                  std::string_view prompt, const std::vector<std::string>& urls) const {
  const Json* found = profile(model, task);
  if (found == nullptr) throw ValueError("Unsupported reviewed model route");
  const Json& route = *found;
  const Json settings = this->settings(model, task, params);
  const Json media = media_requirements(route, settings);
  const auto count = static_cast<std::int64_t>(urls.size());
  // Tested before attach, which passes over an index binding that has no URL and would not report
  // a missing image itself.
  if (count < core::integer_member(media, "minimum_images").value_or(0) ||
      count > core::integer_member(media, "maximum_images").value_or(0)) {
    throw ValueError("Connected image count differs from the reviewed model route");
  }
  const Json& auxiliary_schemas = object_member(batch_one(route), "auxiliary_settings");
  Json auxiliary = Json::object();
  Json request = Json::object({{"prompt", core::strip_text(prompt)}});
  for (const auto& [field, value] : settings.items()) {
    // Auxiliary settings steer how the images are attached and are not fields of their own in the
    // request, so they are kept apart here. Left in the request, one that the input schema does
    // not declare would be refused as unknown.
    if (auxiliary_schemas.contains(field)) {
      auxiliary[field] = value;
    } else {
      request[field] = value;
    }
  }
  request = attach(route, std::move(request), urls, auxiliary);
  const Json endpoint = route.value("endpoint", Json());
  return FalRequest{endpoint.is_string() ? endpoint.get<std::string>() : std::string(),
                    validate_arguments(route, request)};
}

// No task is given, so the first offered route of the model decides. The count comes from the
// parameter, else the route's default, else the schema's default, else 1, and it must be an
// integer that the num_images schema accepts.
std::int64_t FalProfiles::output_count(std::string_view model, const core::Mapping& params) const {
  const Json& entry = object_member((*document_)["models"], model);
  for (const auto& [key, route] : object_member(entry, "routes").items()) {
    const Json& one = batch_one(route);
    if (one.empty()) continue;
    const Json& properties = object_member(object_member(route, "input"), "properties");
    const auto schema = properties.find("num_images");
    // A route without a num_images field makes one image per request, so a stray parameter of that
    // name is not read.
    if (schema == properties.end()) return 1;
    Json count = param_json(params, "num_images");
    if (!has_param(params, "num_images")) {
      const Json& defaults = object_member(one, "defaults");
      count = defaults.contains("num_images")                      ? defaults["num_images"]
              : schema->is_object() && schema->contains("default") ? (*schema)["default"]
                                                                   : Json(1);
    }
    if (!is_int(count) || !valid(count, *schema, route)) {
      throw ValueError("Unsupported output count in the reviewed model settings");
    }
    return count.get<std::int64_t>();
  }
  throw ValueError("Unsupported reviewed model route");
}

Json FalProfiles::geometry_choices(const Json& route) const {
  const Json& one = batch_one(route);
  const Json& choices = object_member(one, "size_choices");
  // An explicit size_choices object wins outright; presets and listed sizes are not added to it.
  if (!choices.empty()) return choices;
  Json out = Json::object();
  const Json& rule = object_member(object_member(route, "reviewed_constraints"), "image_size");
  for (const auto& [name, pair] : object_member(rule, "presets").items()) {
    if (pair.is_array() && pair.size() == 2) out[name] = Json::object({{"width", pair[0]}, {"height", pair[1]}});
  }
  // Listed sizes are named by their numbers: [1024, 768] becomes the choice "1024x768". Order
  // matters to the caller, since catalogue_params takes the first choice as the default.
  for (const auto& pair : rule.value("sizes", Json::array())) {
    if (!pair.is_array() || pair.size() != 2) continue;
    out[core::text_form(pair[0]) + "x" + core::text_form(pair[1])] =
        Json::object({{"width", pair[0]}, {"height", pair[1]}});
  }
  return out;
}

// Reduces settings to the quantities the billing rule charges for, all written as decimal text.
// Tiers are stored as positions in the rule's lists, and estimate_cost uses those positions to
// pick prices, so the names written here and read there have to agree.
Json FalProfiles::billable(const Json& route, const Json& settings, std::int64_t input_count) const {
  const Json& billing = object_member(batch_one(route), "billing");
  const std::string kind = billing.value("kind", "");
  Json out = Json::object();
  out["output_count"] = core::text_form(settings.value("num_images", Json(1)));
  if (kind == "output_quality_tier") {
    const Json value = settings.value(billing.value("setting", ""), Json());
    out["quality_tier"] = std::to_string(position_in(billing.value("tiers", Json()), value, "quality tier"));
  } else if (kind == "output_geometry_tier") {
    out["resolution_tier"] = std::to_string(
        position_in(billing.value("sizes", Json()), size_pair(settings.value("image_size", Json())), "output size"));
    // References appear only when the rule prices them; estimate_cost reads reference_count under
    // the same condition.
    if (billing.contains("nano_usd_per_reference")) out["reference_count"] = std::to_string(input_count);
  } else if (kind == "output_pixels_with_capped_references") {
    const Json size = settings.value("image_size", Json());
    if (!size.is_object() || !is_int(size.value("width", Json())) || !is_int(size.value("height", Json()))) {
      throw ValueError("The reviewed billing rule has no output size for these settings");
    }
    // Both sides were confirmed as integers just above, so the product is exact: 1024 by 1024
    // gives 1048576 pixels.
    out["output_pixels"] = std::to_string(size["width"].get<std::int64_t>() * size["height"].get<std::int64_t>());
    out["reference_count"] = std::to_string(input_count);
    out["reasoning_tier"] = std::to_string(
        position_in(billing.value("reasoning", Json()), settings.value("reasoning_level", Json()), "reasoning level"));
  } else if (kind == "output_frames_tier") {
    const Json duration = settings.value("duration", Json());
    if (!duration.is_number()) throw ValueError("The reviewed billing rule has no duration for these settings");
    // Billed frames are duration times frame rate plus the rule's headroom. With 5 seconds, 24
    // frames per second and 1 headroom frame, that is 121. Decimal keeps a fractional duration
    // exact.
    const Decimal frames =
        Decimal::from_json(duration) * Decimal::from_json(billing.value("frames_per_second", Json(0))) +
        Decimal::from_json(billing.value("headroom_frames", Json(0)));
    out["output_frames"] = frames.to_string();
    out["resolution_tier"] = std::to_string(
        position_in(billing.value("tiers", Json()), settings.value(billing.value("setting", ""), Json()), "tier"));
  } else {
    throw ValueError("The reviewed billing rule is unknown");
  }
  return out;
}

// Prices a run in dollars. It builds the settings again, so parameters that could not run are
// refused here too instead of being priced. Amounts are kept as a numerator and denominator in
// nano-dollars until one division at the end, so separate terms are not rounded on their own.
Decimal FalProfiles::estimate_cost(std::string_view model, std::string_view task, const core::Mapping& params,
                                   std::optional<std::int64_t> input_count) const {
  const Json* found = profile(model, task);
  if (found == nullptr) throw ValueError("Unsupported reviewed model route");
  const Json& route = *found;
  const Json settings = this->settings(model, task, params);
  // Without a known image count the route's minimum is assumed, which lets a node be priced before
  // its inputs are connected.
  const std::int64_t inputs = input_count.value_or(
      core::integer_member(object_member(batch_one(route), "media"), "minimum_images").value_or(0));
  const Json dims = billable(route, settings, inputs);
  const Json& billing = object_member(batch_one(route), "billing");
  const std::string kind = billing.value("kind", "");
  const auto dim = [&](const char* key) { return Decimal::parse(dims[key].get<std::string>()); };
  // The tier's position selects the entry at the same place in the price list. A price list
  // shorter than its tier list is refused here, before it would be read past its end.
  const auto tier_price = [&](const char* list, const char* tier) {
    const Json prices = billing.value(list, Json());
    const auto index = static_cast<std::size_t>(std::stoll(dims[tier].get<std::string>()));
    if (!prices.is_array() || index >= prices.size())
      throw ValueError("The reviewed billing rule has no price for these settings");
    return nano(prices[index]);
  };
  Decimal total_numerator;
  Decimal total_denominator(1);
  if (kind == "output_quality_tier") {
    total_numerator = tier_price("nano_usd_per_output", "quality_tier") * dim("output_count");
  } else if (kind == "output_geometry_tier") {
    total_numerator = tier_price("nano_usd_per_output", "resolution_tier") * dim("output_count");
    if (billing.contains("nano_usd_per_reference")) {
      total_numerator += nano(billing["nano_usd_per_reference"]) * dim("reference_count");
    }
  } else if (kind == "output_frames_tier") {
    // The rule prices seconds but the dimension counts frames, hence the frame rate as
    // denominator. At 100000000 nano-dollars per second, 121 frames at 24 per second cost
    // 12100000000 / 24, a little over 0.504 dollars.
    total_numerator = tier_price("nano_usd_per_second", "resolution_tier") * dim("output_frames");
    total_denominator = Decimal::from_json(billing.value("frames_per_second", Json(1)));
  } else {
    // billable() has already thrown for an unknown kind, so only the pixel-based rule gets here. A
    // new kind added there needs its own branch above, or it would be priced by this one.
    const std::int64_t references = inputs;
    if (settings.value("reasoning_level", Json()) == "ultra") {
      const Json prices = billing.value("ultra_nano_usd_by_reference", Json::array());
      // At least one reference is required because the price list starts at one reference; zero
      // would give the index -1.
      if (!prices.is_array() || prices.empty() || references < 1) {
        throw ValueError("The reviewed billing rule has no price for these settings");
      }
      const auto length = static_cast<std::int64_t>(prices.size());
      // The list covers the first references and a flat amount covers those beyond it. With 3
      // listed prices and 5 references, this is the third price plus 2 times the extra amount.
      total_numerator = nano(prices[static_cast<std::size_t>(std::min(references, length) - 1)]) +
                        Decimal(std::max<std::int64_t>(0, references - length)) *
                            nano(billing.value("ultra_extra_reference_nano_usd", Json(0)));
    } else {
      // The output and each reference are charged as one image of the output's size, hence
      // references + 1. At 30000000 nano-dollars per megapixel of 1000000 pixels, 1048576 pixels
      // with 1 reference come to 30000000 * 1048576 * 2 / 1000000 = 62914560 nano-dollars, or
      // 0.06291456 dollars.
      total_numerator =
          nano(billing.value("nano_usd_per_megapixel", Json(0))) * dim("output_pixels") * Decimal(references + 1);
      total_denominator = Decimal::from_json(billing.value("pixels_per_megapixel", Json(1)));
      if (settings.value("reasoning_level", Json()) == "high") {
        // The surcharge is per request, so it is multiplied by the denominator to come out whole
        // after the final division.
        total_numerator += nano(billing.value("high_surcharge_nano_usd", Json(0))) * total_denominator;
      }
    }
  }
  return ceil_quotient(total_numerator, total_denominator) * Decimal::parse("1e-9");
}

// Widens a node's declared parameters until they cover the routes of the given tasks. Declared
// parameters keep their places and new ones follow in document order. One declaration then spans
// several models, so a value it accepts can still be refused by settings() for the model chosen.
std::vector<graph::ParamSchema> FalProfiles::catalogue_params(const std::vector<graph::ParamSchema>& declared,
                                                              const std::set<std::string, std::less<>>& tasks) const {
  // Each entry keeps its built declaration until the widening changes it,
  // so only new and changed parameters are built (and checked) again.
  std::vector<graph::ParamFields> out;
  std::vector<std::optional<graph::ParamSchema>> built;
  for (const auto& param : declared) {
    out.push_back(param.fields());
    built.emplace_back(param);
  }
  const auto find = [&](const std::string& name) -> graph::ParamFields* {
    // `out` and `built` are parallel: the same index means the same parameter. A hit clears the
    // built entry because the caller is about to change the fields; keeping it would return the
    // old declaration at the end.
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].name == name) {
        built[i].reset();
        return &out[i];
      }
    }
    return nullptr;
  };
  const auto is_numeric = [](graph::ParamKind kind) {
    return kind == graph::ParamKind::INTEGER || kind == graph::ParamKind::NUMBER;
  };
  const auto add = [&](graph::ParamFields fresh) {
    graph::ParamFields* existing = find(fresh.name);
    // Both vectors grow together to stay aligned. Growing `out` can move its elements, so a
    // pointer from find() must not be used after another parameter has been added.
    if (existing == nullptr) {
      out.push_back(std::move(fresh));
      built.emplace_back();
      return;
    }
    // Merging changes only choices and bounds; the label and default stay those of the first
    // declaration. When the kinds do not fit together, the first declaration stands unchanged.
    if (existing->kind == graph::ParamKind::SELECT && fresh.kind == graph::ParamKind::SELECT) {
      for (const auto& choice : fresh.choices) {
        if (std::find(existing->choices.begin(), existing->choices.end(), choice) == existing->choices.end()) {
          existing->choices.push_back(choice);
        }
      }
    } else if (is_numeric(existing->kind) && is_numeric(fresh.kind)) {
      // Takes the looser bound: 1 to 4 merged with 0 to 8 becomes 0 to 8. A side missing from
      // either declaration means unbounded there, so the merged one loses that bound too.
      const auto widen = [](std::optional<core::Value>& mine, const std::optional<core::Value>& theirs, bool lower) {
        if (!mine || !theirs) {
          mine.reset();
          return;
        }
        const bool take = lower ? theirs->as_number() < mine->as_number() : theirs->as_number() > mine->as_number();
        if (take) mine = theirs;
      };
      widen(existing->minimum, fresh.minimum, true);
      widen(existing->maximum, fresh.maximum, false);
    }
  };
  std::vector<std::string> video_tasks;
  for (const auto& [model, entry] : (*document_)["models"].items()) {
    for (const auto& [key, route] : object_member(entry, "routes").items()) {
      const Json& one = batch_one(route);
      if (one.empty() || !one.value("task", Json()).is_string()) continue;
      const std::string task = one["task"].get<std::string>();
      if (!tasks.contains(task)) continue;
      if ((task == "image_to_video" || task == "keyframes_to_video") &&
          std::find(video_tasks.begin(), video_tasks.end(), task) == video_tasks.end()) {
        video_tasks.push_back(task);
      }
      const Json private_fields = one.value("private_fields", Json::array());
      // Properties, then auxiliary settings; an auxiliary setting named like a
      // property takes its place.
      Json fields = Json::object();
      // Copied into a new object so that auxiliary schemas can be laid over the properties without
      // touching the shared document.
      for (const auto& [field, schema] : object_member(object_member(route, "input"), "properties").items()) {
        fields[field] = schema;
      }
      for (const auto& [field, schema] : object_member(one, "auxiliary_settings").items()) fields[field] = schema;
      for (const auto& [field, schema] : fields.items()) {
        if (in_list(private_fields, field)) continue;
        if (field == "image_size") {
          const Json choices = geometry_choices(route);
          core::List names;
          for (const auto& [name, size] : choices.items()) names.emplace_back(name);
          const Json& rule = object_member(object_member(route, "reviewed_constraints"), "image_size");
          const Json allowed = one.value("allowed_image_sizes", Json::array());
          // Custom dimensions are offered only when the route has neither a list of allowed sizes
          // nor an enumerated size rule; in both of those cases a free size would be refused
          // later.
          const bool custom = !(allowed.is_array() && !allowed.empty()) && rule.value("mode", Json()) != "enumerated";
          if (custom) names.emplace_back("custom");
          if (names.empty()) throw ValueError("fal execution profiles document is malformed");
          graph::ParamFields size{.name = "fal_image_size", .label = "Image Size", .kind = graph::ParamKind::SELECT};
          // The first choice is the default, so the order from geometry_choices is visible to
          // users.
          size.default_value = names.front();
          size.choices = names;
          add(std::move(size));
          if (custom) {
            const Json size_default = object_member(one, "defaults").value("image_size", Json());
            for (const auto& [name, label, side] : {std::tuple{"fal_image_width", "Image Width", "width"},
                                                    std::tuple{"fal_image_height", "Image Height", "height"}}) {
              graph::ParamFields dimension{.name = name, .label = label, .kind = graph::ParamKind::INTEGER};
              const Json given = size_default.is_object() ? size_default.value(side, Json()) : Json();
              // When the route's default size is a name and not an object, both sides start at
              // 1024, the same value settings() assumes for an absent side.
              dimension.default_value = core::Value(given.is_number_integer() ? given.get<std::int64_t>() : 1024);
              if (rule.contains("minimum") && rule["minimum"].is_number())
                dimension.minimum = core::value_from_json(rule["minimum"]);
              if (rule.contains("maximum") && rule["maximum"].is_number())
                dimension.maximum = core::value_from_json(rule["maximum"]);
              add(std::move(dimension));
            }
          }
          continue;
        }
        Json selected = schema;
        // A nullable field is written as anyOf with a null alternative. The first alternative of
        // another type describes the parameter, so integer-or-null is declared as an integer.
        if (schema.is_object() && schema.contains("anyOf") && schema["anyOf"].is_array()) {
          for (const auto& alternative : schema["anyOf"]) {
            const Json type = alternative.is_object() ? alternative.value("type", Json()) : Json();
            if (type.is_string() && type != "null") {
              selected = alternative;
              break;
            }
          }
        }
        const std::string type = selected.is_object() && selected.value("type", Json()).is_string()
                                     ? selected["type"].get<std::string>()
                                     : "string";
        const Json choices = selected.is_object() ? selected.value("enum", Json::array()) : Json::array();
        // Only an enum made up entirely of text becomes a select. An enum of numbers stays a
        // numeric parameter and is turned into bounds further down.
        bool all_text = choices.is_array() && !choices.empty();
        for (const auto& choice : choices) all_text = all_text && choice.is_string();
        graph::ParamFields fresh;
        fresh.name = param_name(field);
        fresh.label = field == "model"              ? "Model Variant"
                      : field == "keyframe_indices" ? "Frame Positions"
                                                    : title_label(field);
        fresh.kind = all_text                              ? graph::ParamKind::SELECT
                     : type == "integer"                   ? graph::ParamKind::INTEGER
                     : type == "number"                    ? graph::ParamKind::NUMBER
                     : type == "boolean"                   ? graph::ParamKind::BOOLEAN
                     : type == "array" || type == "object" ? graph::ParamKind::JSON
                                                           : graph::ParamKind::TEXT;
        // The default is sought in the route's defaults, then its constants, then the schema, then
        // the chosen alternative. The route comes before the schema as it does in settings(), so
        // the value shown is the value that runs.
        Json value;
        const Json& defaults = object_member(one, "defaults");
        const Json& constants = object_member(one, "constants");
        if (defaults.contains(field)) {
          value = defaults[field];
        } else if (constants.contains(field)) {
          value = constants[field];
        } else if (schema.is_object() && schema.contains("default")) {
          value = schema["default"];
        } else if (selected.is_object() && selected.contains("default")) {
          value = selected["default"];
        }
        // Replaces any documented seed, so a new node starts with -1, which settings() removes
        // from the request.
        if (field == "seed") value = -1;
        if (value.is_null()) {
          value = type == "string"    ? Json("")
                  : type == "array"   ? Json::array()
                  : type == "boolean" ? Json(false)
                                      : Json(0);
        }
        // A document default of the wrong kind falls back like a missing one.
        if (fresh.kind == graph::ParamKind::TEXT && !value.is_string()) value = "";
        if (fresh.kind == graph::ParamKind::BOOLEAN && !value.is_boolean()) value = false;
        if (fresh.kind == graph::ParamKind::SELECT) {
          for (const auto& choice : choices) fresh.choices.emplace_back(choice.get<std::string>());
          // A default outside the choices would contradict the select's own list, so the first
          // choice takes its place.
          if (!value.is_string() || !in_list(choices, value.get<std::string>())) value = choices.front();
        }
        fresh.default_value = core::value_from_json(value);
        if (fresh.kind == graph::ParamKind::INTEGER || fresh.kind == graph::ParamKind::NUMBER) {
          if (selected.is_object() && selected.contains("minimum") && selected["minimum"].is_number()) {
            fresh.minimum = core::value_from_json(selected["minimum"]);
          }
          if (selected.is_object() && selected.contains("maximum") && selected["maximum"].is_number()) {
            fresh.maximum = core::value_from_json(selected["maximum"]);
          }
          // A numeric enum becomes its lowest and highest number, replacing the schema's bounds:
          // [4, 6, 8] gives 4 to 8. The parameter then admits 5, and the enum test in valid_within
          // is what refuses it.
          if (choices.is_array() && !choices.empty()) {
            Json low = choices.front(), high = choices.front();
            for (const auto& choice : choices) {
              if (!choice.is_number()) continue;
              if (!low.is_number() || choice.get<double>() < low.get<double>()) low = choice;
              if (!high.is_number() || choice.get<double>() > high.get<double>()) high = choice;
            }
            if (low.is_number()) fresh.minimum = core::value_from_json(low);
            if (high.is_number()) fresh.maximum = core::value_from_json(high);
          }
          // Set after the schema and enum bounds, because a documented minimum of 0 would
          // otherwise shut out the -1 that stands for no seed.
          if (field == "seed") fresh.minimum = core::Value(std::int64_t{-1});
          // An integer parameter needs an integer default: 5.0 becomes 5, while 5.5 or a value
          // that is not a number becomes 0. The bounds step that follows can still move the
          // result.
          if (fresh.kind == graph::ParamKind::INTEGER && !fresh.default_value->is_int()) {
            const core::Value& given = *fresh.default_value;
            const bool whole = given.is_float() && std::isfinite(given.as_float()) &&
                               given.as_float() == std::trunc(given.as_float()) && std::fabs(given.as_float()) < 9.0e18;
            fresh.default_value = core::Value(whole ? static_cast<std::int64_t>(given.as_float()) : std::int64_t{0});
          }
          if (!fresh.default_value->is_number()) fresh.default_value = core::Value(std::int64_t{0});
          // A stand-in default of 0 (or a document's default) outside the
          // field's bounds would make the declaration invalid and stop the
          // catalogue: the nearest bound serves instead.
          if (fresh.minimum && fresh.default_value->as_number() < fresh.minimum->as_number()) {
            fresh.default_value = fresh.minimum;
          } else if (fresh.maximum && fresh.default_value->as_number() > fresh.maximum->as_number()) {
            fresh.default_value = fresh.maximum;
          }
        }
        add(std::move(fresh));
      }
    }
  }
  // The mode choice is added only when both video tasks were met, since with one there is nothing
  // to choose. The task met first in the document is the default.
  if (video_tasks.size() == 2) {
    graph::ParamFields mode{.name = "fal_profile_task", .label = "Video Mode", .kind = graph::ParamKind::SELECT};
    mode.default_value = core::Value(video_tasks.front());
    for (const auto& task : video_tasks) mode.choices.emplace_back(task);
    add(std::move(mode));
  }
  std::vector<graph::ParamSchema> schemas;
  schemas.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A declaration that was never looked up again is returned as it was built; the others are
    // built from their fields here, and a merged result is checked at this point.
    if (built[i]) {
      schemas.push_back(*built[i]);
    } else {
      schemas.emplace_back(out[i]);
    }
  }
  return schemas;
}

}  // namespace tessary::providers
