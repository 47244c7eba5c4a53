/*
 * Merges a contract document with the execution profiles into one set of fal image models, then
 * counts, prices and builds requests for them. The constructor checks the document and fills the
 * id lists and reference capacities, which the const methods later read without changing them.
 * Counting, pricing, naming and request building first ask whether the id is a profile model and,
 * if so, hand the work to FalProfiles; other ids are served from the contract copy and the rates
 * below. Request building gathers fields, size and image URLs in turn, then tests the result
 * through schema_valid, which recurses in check under a shared step budget.
 */
#include "providers/fal_extended_models.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <nlohmann/json.hpp>
#include <pcre2.h>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "providers/fal_request.hpp"
#include "providers/param_values.hpp"
#include "providers/price_arithmetic.hpp"

namespace tessary::providers {
namespace {

using core::Decimal;
using core::Json;

constexpr std::string_view MALFORMED = "fal extended contracts document is malformed";

// US dollars per megapixel unit: model, text to image, editing.
struct UnitRate {
  std::string_view model;
  std::string_view text;
  std::string_view edit;
};
// Rates are kept as text so that Decimal parses them exactly, with no binary rounding.
// nano-banana-2.1 and minimax-image-01 have no row because estimate_cost returns their price
// before it searches here.
constexpr std::array<UnitRate, 7> UNIT_RATES{{
    {"flux-2-dev", "0.012", "0.012"},
    {"flux-2-klein-4b", "0.005", "0.010"},
    {"flux-2-klein-9b", "0.006", "0.011"},
    {"flux-2-klein-4b-base", "0.009", "0.009"},
    {"flux-2-klein-9b-base", "0.011", "0.011"},
    {"omnigen-2", "0.15", "0.15"},
    {"joyai-image-edit", "0.10", "0.10"},
}};

// Pixels of the fal size presets.
std::int64_t preset_pixels(std::string_view size) {
  if (size == "square_hd") return 1048576;
  if (size == "square") return 262144;
  if (size == "portrait_4_3" || size == "landscape_4_3") return 786432;
  if (size == "portrait_16_9" || size == "landscape_16_9") return 589824;
  // Zero marks a size that is not a preset. estimate_cost computes "custom" itself and turns a
  // remaining zero into 1048576 pixels.
  return 0;
}

const Decimal& per_megapixel() {
  // The reciprocal of 2^20 ends after 20 decimal places, so 1048576 pixels come to exactly 1 unit.
  // A value rounded upwards would push that to 2 once the units are rounded up.
  static const Decimal value = Decimal::parse("0.00000095367431640625");  // 1 / 1,048,576, exactly
  return value;
}

// A repeated id keeps its first position, which is what lets a profile entry take over a contract
// entry's place in the order.
void add_unique(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// Nesting and effort limits of one schema check: a document whose references
// loop or fan out is refused instead of exhausting the stack or the CPU.
constexpr int MAX_SCHEMA_DEPTH = 64;
// Depth alone does not bound the work: with two alternatives that both lead back to the same
// schema the visits double per level, and 17 levels already pass this limit (2^17 = 131072).
constexpr long MAX_SCHEMA_STEPS = 100000;
// Backtracking budget of one pattern search.
constexpr std::uint32_t PATTERN_MATCH_LIMIT = 1000000;
// Caps how deeply backtracking may nest, and with it the memory used, while the limit above caps
// the total number of match steps.
constexpr std::uint32_t PATTERN_DEPTH_LIMIT = 10000;

// This and the next two deleters let unique_ptr release PCRE2 objects with the library's own
// functions on each return path of pattern_found.
struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// Whether `pattern` matches somewhere in `text`. A pattern that does not
// compile, text that is not UTF-8 and a search past its budget are no match.
bool pattern_found(const std::string& pattern, const std::string& text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF makes pattern and text count in code points, and PCRE2_UCP widens classes such as \w
  // and \d to Unicode, so \w matches "é". The length is passed explicitly, so a NUL inside the
  // pattern does not end it.
  const std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
  if (!code) return false;
  const std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  const std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
  if (!data || !context) return false;
  pcre2_set_match_limit(context.get(), PATTERN_MATCH_LIMIT);
  pcre2_set_depth_limit(context.get(), PATTERN_DEPTH_LIMIT);
  const int rc =
      pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), context.get());
  // PCRE2 reports "no match" and errors such as invalid UTF-8 or an exceeded limit as negative
  // codes, so one comparison turns them all into "not found".
  return rc >= 0;
}

// Unsigned values count as integers here too. A double held in memory can be infinite or NaN,
// which JSON text cannot express, so floats need the extra test.
bool finite_number(const Json& value) {
  return value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()));
}

// JSON equality with numbers compared by value; a boolean is never a number.
bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Two integers are compared as integers because doubles would merge neighbours above 2^53,
    // such as 9007199254740992 and 9007199254740993. A mixed pair goes through double, so 1 equals
    // 1.0.
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    return a.get<double>() == b.get<double>();
  }
  return core::json_equal(a, b);
}

std::optional<std::int64_t> whole_member(const Json& schema, const char* key) {
  const Json* found = core::find_member(schema, key);
  // No value means "no bound" to check, whereas arguments reads a missing image maximum as 0.
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  // Saturates instead of wrapping: a huge unsigned maxLength cast to a signed type would turn
  // negative and refuse every text.
  if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return INT64_MAX;
  }
  return found->get<std::int64_t>();
}

// Falling back to a shared empty object lets callers chain look-ups without null tests. The result
// refers into `object` otherwise, so that document must outlive it.
const Json& member_object(const Json& object, std::string_view key) {
  static const Json empty = Json::object();
  const Json* found = core::object_member(object, key);
  return found != nullptr ? *found : empty;
}

// Walks value and schema together and stops at the first violation. `depth` belongs to the current
// path, while `steps` is passed by reference and adds up over all branches; `route` stays the same
// throughout because references are resolved against it.
bool check(const Json& value, const Json& schema, const Json& route, int depth, long& steps) {
  if (depth > MAX_SCHEMA_DEPTH || ++steps > MAX_SCHEMA_STEPS) return false;
  const auto nested = [&](const Json& v, const Json& s) { return check(v, s, route, depth + 1, steps); };
  // A schema that is not an object, such as the literal true, sets no constraint.
  if (!schema.is_object()) return true;
  // Only the last path segment counts: "#/components/schemas/Size" looks up "Size" in the route.
  // The target's verdict is final, so keywords beside the reference are not examined, and an
  // unknown name refuses the value. A schema that refers to itself ends at the depth limit.
  if (const auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
    const std::string& text = ref->get_ref<const std::string&>();
    const auto slash = text.rfind('/');
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    const Json& schemas = member_object(member_object(route, "components"), "schemas");
    const auto target = schemas.find(name);
    return target != schemas.end() && nested(value, *target);
  }
  // One accepted alternative is enough, but it does not end the check: keywords beside anyOf must
  // hold as well. Failed alternatives still use up steps.
  if (const auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
    bool accepted = false;
    for (const auto& alternative : *any) {
      if (nested(value, alternative)) {
        accepted = true;
        break;
      }
    }
    if (!accepted) return false;
  }
  if (const auto type = schema.find("type"); type != schema.end() && type->is_string()) {
    const std::string& name = type->get_ref<const std::string&>();
    // Null has no further constraints to meet, so this answer is final; the other types only rule
    // out mismatches and go on.
    if (name == "null") return value.is_null();
    if (name == "boolean" && !value.is_boolean()) return false;
    if (name == "string" && !value.is_string()) return false;
    // "integer" looks at the stored kind, so 3 passes and 3.0 does not; "number" takes both.
    if (name == "integer" && !value.is_number_integer()) return false;
    if (name == "number" && !finite_number(value)) return false;
    if (name == "array" && !value.is_array()) return false;
    if (name == "object" && !value.is_object()) return false;
  }
  if (const auto choices = schema.find("enum"); choices != schema.end() && choices->is_array()) {
    if (std::none_of(choices->begin(), choices->end(), [&](const Json& choice) { return same_value(choice, value); })) {
      return false;
    }
  }
  // From here on the value's own kind selects the keywords, so limits also apply under a schema
  // that states no type, and string limits do not touch a number.
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (const auto pattern = schema.find("pattern"); pattern != schema.end() && pattern->is_string()) {
      if (!pattern_found(pattern->get_ref<const std::string&>(), text)) return false;
    }
    // Limits count code points, not bytes: "é" has length 1 although it takes two bytes in UTF-8.
    const auto length = static_cast<std::int64_t>(core::code_point_length(text));
    if (const auto low = whole_member(schema, "minLength"); low && length < *low) return false;
    if (const auto high = whole_member(schema, "maxLength"); high && length > *high) return false;
  }
  if (value.is_number()) {
    // Repeats the finite test for schemas without a numeric type, since NaN would make comparisons
    // with the bounds meaningless.
    if (!finite_number(value)) return false;
    if (!within_number_bounds(schema, value.get<double>())) return false;
  }
  if (value.is_array()) {
    const auto count = static_cast<std::int64_t>(value.size());
    if (const auto low = whole_member(schema, "minItems"); low && count < *low) return false;
    if (const auto high = whole_member(schema, "maxItems"); high && count > *high) return false;
    // Each item goes through the same schema, and an empty array passes. Returning here skips
    // nothing, as the keywords below concern objects.
    if (const auto items = schema.find("items"); items != schema.end()) {
      return std::all_of(value.begin(), value.end(), [&](const Json& item) { return nested(item, *items); });
    }
  }
  if (value.is_object()) {
    if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      for (const auto& key : *required) {
        if (!key.is_string() || !value.contains(key.get_ref<const std::string&>())) return false;
      }
    }
    const Json& properties = member_object(schema, "properties");
    // Only the literal false closes the object. An absent member is read as null, which is not
    // equal to false, so undeclared keys then pass unchecked.
    const bool closed = schema.value("additionalProperties", Json()) == false;
    for (const auto& [key, item] : value.items()) {
      const auto property = properties.find(key);
      if (property == properties.end()) {
        if (closed) return false;
      } else if (!nested(item, *property)) {
        return false;
      }
    }
  }
  return true;
}

// A whole node parameter as JSON, or null when it is absent.
Json param_value(const core::Mapping& params, std::string_view name) {
  // Absence comes back as null, so callers that want a default instead test params.find first.
  const core::Value* value = params.find(name);
  return value == nullptr ? Json() : core::json_ready(*value);
}

[[noreturn]] void refuse(const std::string& message) { throw ValueError(message); }

}  // namespace

// Keeps its own copy of the document, so the caller's may go away. The body has to use profiles_,
// because the `profiles` parameter has been moved from.
FalExtendedModels::FalExtendedModels(const Json& contracts, std::shared_ptr<const FalProfiles> profiles)
    : profiles_(std::move(profiles)), contracts_(std::make_shared<const Json>(contracts)) {
  if (!contracts.is_object() || !contracts.contains("models") || !contracts["models"].is_object()) {
    throw ValueError(std::string(MALFORMED));
  }
  // These lists must be complete before the loop below, which relies on is_profile_model to choose
  // the source of each entry.
  for (const auto& id : profiles_->models_for("text_to_image")) add_unique(profile_models_, id);
  for (const auto& id : profiles_->models_for("image_to_image")) add_unique(profile_models_, id);

  // Contract entries in order, then profile entries; a profile entry takes a
  // contract entry's place.
  std::vector<std::string> order;
  for (const auto& [id, entry] : contracts["models"].items()) {
    if (!entry.is_object() || !entry.contains("routes") || !entry["routes"].is_object()) {
      throw ValueError(std::string(MALFORMED));
    }
    order.push_back(id);
  }
  // With contract ids a, b and profile ids b, c the order becomes a, b, c, and b is then read from
  // the profiles.
  for (const auto& id : profile_models_) add_unique(order, id);
  for (const auto& id : order) {
    models_.push_back(id);
    if (is_profile_model(id)) {
      const bool text = profiles_->profile(id, "text_to_image") != nullptr;
      const Json* edit = profiles_->profile(id, "image_to_image");
      if (text) text_models_.push_back(id);
      if (edit != nullptr) {
        edit_models_.push_back(id);
        const auto capacity = profiles_->maximum_images(*edit);
        if (!capacity) throw ValueError("fal execution profiles document is malformed");
        // The edited image takes one of the inputs, so a maximum of 4 leaves 3 references.
        reference_capacities_.emplace_back(id, *capacity - 1);
      }
      continue;
    }
    // The const operator[] requires the key to exist. It does here, because profile ids have left
    // the loop by now and the remaining ones came from this document.
    const Json& routes = contracts["models"][id]["routes"];
    if (routes.contains("text_to_image")) text_models_.push_back(id);
    if (routes.contains("image_to_image")) {
      edit_models_.push_back(id);
      const Json maximum = routes["image_to_image"].value("maximum_image_inputs", Json());
      // A missing maximum arrives as null and is refused like a wrong one. Requiring at least 1
      // keeps the capacity below from going negative.
      if (!maximum.is_number_integer() || maximum.get<std::int64_t>() < 1) throw ValueError(std::string(MALFORMED));
      reference_capacities_.emplace_back(id, maximum.get<std::int64_t>() - 1);
    }
  }
}

bool FalExtendedModels::is_model(std::string_view model) const noexcept {
  return std::find(models_.begin(), models_.end(), model) != models_.end();
}

bool FalExtendedModels::is_profile_model(std::string_view model) const noexcept {
  return std::find(profile_models_.begin(), profile_models_.end(), model) != profile_models_.end();
}

std::int64_t FalExtendedModels::output_count(const core::Mapping& params) const {
  const std::string model = text_param(params, "model", "");
  if (is_profile_model(model)) return profiles_->output_count(model, params);
  // The ceiling depends on the model: 9, 1, or 4 for the rest, unknown ids included. estimate_cost
  // takes its count from here, so price and output stay in step.
  const std::int64_t maximum = model == "minimax-image-01" ? 9 : model == "joyai-image-edit" ? 1 : 4;
  return clamp_whole(params, "num_images", 1, 1, maximum);
}

Decimal FalExtendedModels::estimate_cost(const core::Mapping& params, FalTask task, const Decimal& input_megapixels,
                                         std::optional<std::int64_t> input_count) const {
  const std::string model = text_param(params, "model", "");
  const bool edit = task == FalTask::IMAGE_TO_IMAGE;
  if (is_profile_model(model)) {
    return profiles_->estimate_cost(model, edit ? "image_to_image" : "text_to_image", params, input_count);
  }
  const Decimal count(output_count(params));
  // Priced per image by resolution, and an edit adds its input area to each image. Two 2K edits of
  // 3 input megapixels cost (0.059 + 0.002 * 3) * 2 = 0.130.
  if (model == "nano-banana-2.1") {
    const std::string resolution = text_param(params, "resolution", "1K");
    Decimal per_image;
    if (resolution == "1K") {
      per_image = Decimal::parse("0.040");
    } else if (resolution == "2K") {
      per_image = Decimal::parse("0.059");
    } else if (resolution == "4K") {
      per_image = Decimal::parse("0.134");
    } else {
      // Resolutions are compared as written, and an unlisted one stops the estimate rather than
      // being priced at a guess.
      throw KeyError("No price for nano-banana-2.1 at resolution " + resolution);
    }
    if (edit) per_image += Decimal::parse("0.002") * input_megapixels;
    return per_image * count;
  }
  if (model == "minimax-image-01") return Decimal::parse("0.01") * count;
  const auto rate =
      std::find_if(UNIT_RATES.begin(), UNIT_RATES.end(), [&](const UnitRate& r) { return r.model == model; });
  if (rate == UNIT_RATES.end()) throw KeyError("No price for the fal model " + model);
  const std::string size = text_param(params, "fal_image_size", "landscape_4_3");
  Decimal output_units;
  // Here the output is billed by the input area, rounded up to whole units; for joyai-image-edit
  // this holds whatever size is set.
  if (size == "match_input" || model == "joyai-image-edit") {
    output_units = ceil_whole(input_megapixels);
  } else {
    Decimal pixels(preset_pixels(size));
    if (size == "custom") {
      pixels = decimal_param(params, "fal_image_width", Decimal(1024)) *
               decimal_param(params, "fal_image_height", Decimal(1024));
    }
    // Catches unknown size names and a custom side of zero, so the output is billed as at least
    // one unit.
    if (pixels.is_zero()) pixels = Decimal(1048576);
    output_units = ceil_whole(pixels * per_megapixel());
  }
  Decimal input_units;
  // Input area is charged for edits only, and two models are exempt: their edit price covers the
  // output alone.
  if (edit && model != "flux-2-klein-4b" && model != "joyai-image-edit") input_units = ceil_whole(input_megapixels);
  // Output is rounded up per image before it is multiplied, while input is added once for the run.
  // A flux-2-klein-9b edit at landscape_4_3 has 0.75, so 1 unit; two images with 1.5 input
  // megapixels give 0.011 * (1 * 2 + 2) = 0.044.
  return Decimal::parse(edit ? rate->edit : rate->text) * (output_units * count + input_units);
}

}  // namespace tessary::providers

namespace tessary::providers {

std::string FalExtendedModels::label(std::string_view model) const {
  if (is_profile_model(model)) return profiles_->label(model);
  // The constructor has made sure that "models" exists. An unknown id yields the empty object and
  // so falls through to the id itself.
  const Json& entry = member_object((*contracts_)["models"], model);
  const auto found = entry.find("label");
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string(model);
}

bool FalExtendedModels::schema_valid(const Json& value, const Json& schema, const Json& route) {
  // Each call starts with a full budget, so one costly field does not use up the steps of the
  // next.
  long steps = 0;
  return check(value, schema, route, 0, steps);
}

FalRequest FalExtendedModels::arguments(std::string_view model, FalTask task, const core::Mapping& params,
                                        std::string_view prompt, const std::vector<std::string>& urls) const {
  const bool edit = task == FalTask::IMAGE_TO_IMAGE;
  if (is_profile_model(model)) {
    return profiles_->arguments(model, edit ? "image_to_image" : "text_to_image", params, prompt, urls);
  }
  const std::string name = label(model);
  // An unknown model, a missing route and an empty route all end in the same empty object, hence
  // the single refusal below.
  const Json& route = member_object(member_object(member_object((*contracts_)["models"], model), "routes"),
                                    edit ? "image_to_image" : "text_to_image");
  if (route.empty()) refuse(name + " does not support this input mode.");
  const Json& input = member_object(route, "input");
  const Json& properties = member_object(input, "properties");

  Json request = Json::object({{"prompt", core::strip_text(prompt)}});
  for (const auto& [field, schema] : properties.items()) {
    // These fields have sources of their own: the prompt argument, the `urls` list and the
    // fal_image_size parameter. Copying them here would let a schema default or a parameter of the
    // same name slip in.
    if (field == "prompt" || field == "image_url" || field == "image_urls" || field == "input_image_urls" ||
        field == "image_size") {
      continue;
    }
    // Presence decides, not content: an empty text parameter still displaces the schema default
    // and is then dropped below.
    Json value = params.find(field) != nullptr ? param_value(params, field)
                                               : (schema.is_object() ? schema.value("default", Json()) : Json());
    // A seed of -1 means none was chosen, so the field is left out of the request.
    if (field == "seed" && value.is_number_integer() && value == -1) continue;
    // Sent as text, so a number such as 2 becomes "2" before the schema check sees it.
    if (field == "safety_tolerance" && !value.is_null() && !value.is_string()) value = value.dump();
    if (value.is_null()) continue;
    // Empty text counts as "not set", except for the two prompt fields, where it is sent as it
    // stands.
    if (value.is_string() && value.get_ref<const std::string&>().empty() && field != "system_prompt" &&
        field != "negative_prompt") {
      continue;
    }
    request[field] = std::move(value);
  }

  if (properties.contains("image_size")) {
    const Json& property = properties["image_size"];
    Json size = params.find("fal_image_size") != nullptr               ? param_value(params, "fal_image_size")
                : property.is_object() && property.contains("default") ? property["default"]
                                                                       : Json("match_input");
    if (size == "custom") {
      const auto side = [&](std::string_view key) {
        // A missing side counts as 1024. The value must be stored as an integer, so 1024.0 is
        // refused like 1024.5.
        const Json given = params.find(key) != nullptr ? param_value(params, key) : Json(1024);
        if (!given.is_number_integer() || given.get<std::int64_t>() < 512 || given.get<std::int64_t>() > 2048 ||
            (given.is_number_unsigned() && given.get<std::uint64_t>() > 2048)) {
          refuse("Custom image dimensions must be whole pixels from 512 to 2048.");
        }
        return given;
      };
      size = Json::object({{"width", side("fal_image_width")}, {"height", side("fal_image_height")}});
    }
    // Matching the input is expressed by leaving image_size out, which makes sense only when there
    // is an image to match.
    if (size == "match_input") {
      if (!edit) refuse("Match input requires an image edit.");
    } else {
      request["image_size"] = std::move(size);
    }
  }

  if (!urls.empty()) {
    const std::optional<std::int64_t> maximum = whole_member(route, "maximum_image_inputs");
    // A route that states no maximum accepts no images at all, so a single URL is already refused.
    if (static_cast<std::int64_t>(urls.size()) > maximum.value_or(0)) {
      refuse(name + " accepts at most " + std::to_string(maximum.value_or(0)) + " input images.");
    }
    // A list field is preferred over the single image_url, which receives the first URL.
    if (properties.contains("image_urls")) {
      request["image_urls"] = Json(urls);
    } else if (properties.contains("input_image_urls")) {
      request["input_image_urls"] = Json(urls);
    } else if (properties.contains("image_url")) {
      request["image_url"] = urls.front();
    } else {
      refuse("This model does not accept connected References.");
    }
  }
  // An edit may do without images when a nonempty pdf_url or video_url has come in through the
  // node parameters.
  if (edit && urls.empty()) {
    const auto given = [&](const char* key) {
      const auto found = request.find(key);
      return found != request.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
    };
    if (!given("pdf_url") && !given("video_url")) refuse("Connect an image for editing.");
  }
  // Runs after all sources have been merged, so a default or a connected image can meet a
  // requirement. Only presence counts here; underscores become spaces in the message, as in
  // "aspect ratio" for aspect_ratio.
  if (const auto required = input.find("required"); required != input.end() && required->is_array()) {
    for (const auto& field : *required) {
      if (field.is_string() && request.contains(field.get_ref<const std::string&>())) continue;
      std::string shown = field.is_string() ? field.get<std::string>() : field.dump();
      std::replace(shown.begin(), shown.end(), '_', ' ');
      refuse(name + " requires " + shown + ".");
    }
  }
  // Checking the finished request puts defaults, size and URLs through the same test as user
  // input. A member the route does not declare, which can be the prompt, is passed over.
  for (const auto& [field, value] : request.items()) {
    const auto property = properties.find(field);
    if (property != properties.end() && !schema_valid(value, *property, route)) {
      std::string shown = field;
      std::replace(shown.begin(), shown.end(), '_', ' ');
      refuse(name + ": unsupported " + shown + " value.");
    }
  }
  // This rule spans two fields, so no single field's schema can express it. Equal ends are
  // allowed, and the rule is skipped when either is absent.
  if (model == "omnigen-2") {
    const auto start = request.find("cfg_range_start");
    const auto end = request.find("cfg_range_end");
    if (start != request.end() && end != request.end() && start->is_number() && end->is_number() &&
        start->get<double>() > end->get<double>()) {
      refuse("Guidance range start must not exceed its end.");
    }
  }
  const Json endpoint = route.value("endpoint", Json());
  return FalRequest{endpoint.is_string() ? endpoint.get<std::string>() : std::string(), std::move(request)};
}

}  // namespace tessary::providers
