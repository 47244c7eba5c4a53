/*
 * Works out the price tier of an OpenAI image operation from the node's parameters, or gives
 * nothing when the request does not fit. Operation ids ending in "_v1" are priced from the fixed
 * tables here; other ids first resolve a profile from a digest-checked JSON document. That profile
 * counts only if the operation entry, the binding, the image model registry and a registered node
 * type agree on it. Both paths rebuild the creative settings and require them to equal the ones in
 * the provider inputs before numbering the tier. A document that cannot be accepted throws, while
 * a request that does not fit returns an empty optional.
 */
#include "managed/openai_image_profiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_registry.hpp"
#include "managed/internal/managed_values.hpp"
#include "managed/operation_bindings.hpp"
#include "managed/settings_equality.hpp"
#include "providers/gpt_image25.hpp"
#include "storage/packaged_contracts.hpp"

namespace tessary::managed {

using core::Json;
using internal::json_integer;
using internal::text_or;

// Once load() has returned it, `root` is known to hold the objects `profiles` and `operations`,
// and native_openai_image_profile dereferences both without a null check. Keep those checks in
// load() if the document's shape changes.
struct OpenAiImageProfiles::Document {
  Json root;
};

namespace {

constexpr const char* PROFILE_DIGEST_MISMATCH = "OpenAI image profile projection digest mismatch";
constexpr const char* PROFILE_UNAVAILABLE = "OpenAI image profile resource is unavailable";

constexpr std::string_view OPEN_AI_IMAGE_MODELS[] = {"gpt-image-2", "gpt-image-2.5-flare", "gpt-image-2.5-sunburst",
                                                     "gpt-image-1", "gpt-image-1.5",       "gpt-image-1-mini"};
constexpr std::string_view EARLIER_MODELS[] = {"gpt-image-1", "gpt-image-1.5", "gpt-image-1-mini"};
// The position in this list goes into the v1 tier number, so reordering or inserting an entry
// renumbers existing tiers. The earlier models accept just the first four entries, which is why
// those must stay in front.
constexpr std::string_view V1_SIZES[] = {"auto",      "1024x1024", "1536x1024", "1024x1536", "2048x2048",
                                         "2048x1152", "1152x2048", "3840x2160", "2160x3840"};
// The order counts here too: the "gpt-image-2.5-" models take all six entries, the other models
// the first four, and the index becomes part of the tier.
constexpr std::string_view V1_QUALITIES[] = {"auto", "low", "medium", "high", "xhigh", "max"};
constexpr std::string_view OUTPUT_FORMATS[] = {"png", "jpeg", "webp"};
// Serves both as the upper limit of edit inputs and as the multiplier that makes room for the
// input count in the v1 edit tier. Changing it renumbers every v1 edit tier.
constexpr std::int64_t MAX_EDIT_INPUTS = 16;

template <typename List>
bool listed(const List& list, std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// The position of a text in a list of texts.
std::optional<std::size_t> position(const Json& list, std::string_view text) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_string() && list[i].get_ref<const std::string&>() == text) return i;
  }
  return std::nullopt;
}

// The ratio of "W:H" with both parts finite positive numbers.
std::optional<double> aspect_ratio_of(std::string_view aspect) {
  // Text without a colon, such as "auto", has no ratio, so the search for the nearest aspect
  // passes over it. "16:9" gives about 1.778.
  const std::size_t colon = aspect.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto width = core::float_from_text(aspect.substr(0, colon));
  const auto height = core::float_from_text(aspect.substr(colon + 1));
  if (!width || !height || !std::isfinite(*width) || !std::isfinite(*height) || *width <= 0 || *height <= 0) {
    return std::nullopt;
  }
  return *width / *height;
}

// The size a node's parameters ask for, as "WxH": the provider's semantic
// size brought under the GPT Image 2.5 area cap. With profile aspects, an
// "auto" aspect over a source takes the nearest of them. Nothing without an
// aspect and a resolution, or when the size rules refuse it.
std::optional<std::string> semantic_size(const core::Mapping& params, std::optional<providers::PixelSize> source,
                                         const Json* profile_aspects) {
  // Either parameter alone is enough to go on: a missing aspect then counts as "auto" and a
  // missing resolution as "1K".
  if (internal::given(params, "aspect_ratio") == nullptr && internal::given(params, "resolution") == nullptr) {
    return std::nullopt;
  }
  std::string aspect = text_or(params, "aspect_ratio", "auto");
  // A source with a zero or negative side is treated as no source at all, which also keeps the
  // ratio below from dividing by zero.
  const bool sized = source && source->width > 0 && source->height > 0;
  if (profile_aspects != nullptr && aspect == "auto" && sized) {
    const double ratio = static_cast<double>(source->width) / static_cast<double>(source->height);
    double best = std::numeric_limits<double>::infinity();
    for (const Json& candidate : *profile_aspects) {
      if (!candidate.is_string()) continue;
      const auto candidate_ratio = aspect_ratio_of(candidate.get_ref<const std::string&>());
      if (!candidate_ratio) continue;
      // The logarithm makes the distance relative, so being twice as wide counts the same as being
      // half as wide. For a 1500x1000 source (1.5), 4:3 is about 0.118 away and 16:9 about 0.170,
      // so 4:3 wins over 16:9. The strict comparison below keeps the earlier aspect on a tie.
      const double distance = std::fabs(std::log(ratio / *candidate_ratio));
      if (distance < best) {
        best = distance;
        aspect = candidate.get<std::string>();
      }
    }
  }
  try {
    const providers::PixelSize size =
        providers::fal_gpt_image_size(aspect, text_or(params, "resolution", "1K"), sized ? source : std::nullopt);
    const Json fal = providers::GptImage25::fal_size(Json{{"width", size.width}, {"height", size.height}});
    return providers::size_text({fal["width"].get<std::int64_t>(), fal["height"].get<std::int64_t>()});
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// The lower-cased background, empty counting as "auto".
std::string background_of(const core::Mapping& params) {
  std::string background = internal::lower(text_or(params, "background", "auto"));
  return background.empty() ? "auto" : background;
}

// Provider inputs without `creative_settings` are refused, not treated as defaults, so both tier
// paths need the settings to be present and equal to the recomputed ones.
bool creative_settings_equal(const Json& provider_inputs, const Json& expected) {
  const Json* creative = core::find_member(provider_inputs, "creative_settings");
  return creative != nullptr && native_3d_settings_equal(*creative, expected);
}

// A whole-number count within [low, high].
std::optional<std::int64_t> count_within(const core::Mapping& params, std::string_view name, std::int64_t low,
                                         std::int64_t high) {
  const auto count = internal::whole_or(params, name, 1);
  if (!count || *count < low || *count > high) return std::nullopt;
  return count;
}

// A generation must have no input images at all. For an edit the lower bound of 1 matters to the
// tier arithmetic, which adds `count - 1` and relies on it lying between 0 and `most - 1`.
bool input_count_fits(bool editing, std::int64_t count, std::int64_t most) {
  return editing ? count >= 1 && count <= most : count == 0;
}

// Checks each setting against the v1 tables, rebuilds the creative settings, and then packs the
// table positions into one number. It needs neither the profile document nor the operation schema
// version.
std::optional<std::string> v1_tier(std::string_view operation_id, const core::Mapping& params,
                                   const Json& provider_inputs, bool editing, std::int64_t input_count,
                                   std::optional<providers::PixelSize> source) {
  const std::string model = internal::lower(text_or(params, "model", ""));
  if (!listed(OPEN_AI_IMAGE_MODELS, model) || !operation_id.starts_with("openai_")) return std::nullopt;
  const bool earlier = listed(EARLIER_MODELS, model);
  const bool extended = model.starts_with("gpt-image-2.5-");
  // Each model sees a prefix of the shared tables. A position therefore means the same size or
  // quality for all models, though the multiplier `quality_count` differs between them.
  const std::size_t size_count = earlier ? 4 : std::size(V1_SIZES);
  const std::size_t quality_count = extended ? std::size(V1_QUALITIES) : 4;
  const std::vector<std::string_view> sizes(std::begin(V1_SIZES), std::begin(V1_SIZES) + size_count);
  const std::vector<std::string_view> qualities(std::begin(V1_QUALITIES), std::begin(V1_QUALITIES) + quality_count);
  const bool fidelities = editing && (model == "gpt-image-1" || model == "gpt-image-1.5");

  // `frozen` is the plain `size` setting and `size` the one actually asked for, where an aspect or
  // resolution overrides it. `frozen` must be in the model's list even when it is overridden,
  // because it may still decide the tier below.
  const std::string frozen = text_or(params, "size", editing ? "auto" : "3840x2160");
  const std::string size = semantic_size(params, source, nullptr).value_or(frozen);
  const std::string quality = text_or(params, "quality", "low");
  const auto count = count_within(params, "num_images", 1, 4);
  const std::string format = text_or(params, "output_format", "jpeg");
  // Left empty for models and operations without the setting. It then stays out of the expected
  // settings, and its factor in the tier is 1 with index 0.
  const std::string fidelity = fidelities ? text_or(params, "input_fidelity", "high") : "";
  if (!listed(sizes, frozen) || !listed(qualities, quality) || !count || !listed(OUTPUT_FORMATS, format)) {
    return std::nullopt;
  }
  if (fidelities && fidelity != "low" && fidelity != "high") return std::nullopt;
  // "auto" has no dimensions to check. Any other size, whether set directly or derived from the
  // aspect, must pass the GPT Image 2.5 size rules, and a refusal there means no tier.
  if (size != "auto") {
    try {
      providers::GptImage25::size(core::Value(size));
    } catch (const ValueError&) {
      return std::nullopt;
    }
  }
  if (!input_count_fits(editing, input_count, MAX_EDIT_INPUTS)) return std::nullopt;

  Json expected{{"size", size}, {"quality", quality}, {"num_images", *count}, {"output_format", format}};
  if (fidelities) expected["input_fidelity"] = fidelity;
  // Only the "gpt-image-2.5-" models carry a background. An "auto" background is checked but left
  // out of the expected settings, so provider inputs must not be expected to spell it out. JPEG
  // has no alpha channel, hence the refusal of a transparent one.
  if (extended) {
    const std::string background = background_of(params);
    if (background != "auto" && background != "opaque" && background != "transparent") return std::nullopt;
    if (background == "transparent" && format == "jpeg") return std::nullopt;
    if (background != "auto") expected["background"] = background;
  }
  if (!creative_settings_equal(provider_inputs, expected)) return std::nullopt;

  // A derived size that is not in the model's list is priced at the position of the `size`
  // setting, while the expected settings above still carry the derived size.
  const std::string& tier_size = listed(sizes, size) ? size : frozen;
  const auto size_index = static_cast<std::int64_t>(std::find(sizes.begin(), sizes.end(), tier_size) - sizes.begin());
  const auto quality_index =
      static_cast<std::int64_t>(std::find(qualities.begin(), qualities.end(), quality) - qualities.begin());
  const std::int64_t fidelity_count = fidelities ? 2 : 1;
  const std::int64_t fidelity_index = fidelity == "high" ? 1 : 0;
  // The positions are packed like digits, each multiplied by the number of choices that follow. A
  // gpt-image-1 edit with size "auto" (0), quality "low" (1) and fidelity "high" (1) gives (0 x 4
  // + 1) x 2 + 1 = 3.
  const std::int64_t base =
      (size_index * static_cast<std::int64_t>(quality_count) + quality_index) * fidelity_count + fidelity_index;
  // Generations have no input digit. Continuing the edit example with 2 inputs gives 3 x 16 + 1 =
  // 49, and one output image makes tier 49 x 4 + 0 = 196. A gpt-image-2 generation with all
  // defaults has size 7 and quality 1, so 7 x 4 + 1 = 29 and tier 116.
  const std::int64_t priced = editing ? base * MAX_EDIT_INPUTS + input_count - 1 : base;
  return internal::tier_text(priced * 4 + *count - 1);
}

// The registry's bounds of a model's image count: its own `num_images`
// setting, else the OpenAI compatibility's.
std::optional<std::pair<std::int64_t, std::int64_t>> registry_count_bounds(const Json& registry_model,
                                                                           const Json& compatibility) {
  const Json* settings = core::object_member(registry_model, "settings");
  const Json* bounds = settings != nullptr ? core::object_member(*settings, "num_images") : nullptr;
  if (bounds == nullptr) bounds = core::object_member(compatibility, "num_images");
  if (bounds == nullptr) return std::nullopt;
  // Both bounds come from the same object. If the model's own setting lacks one of them, it is not
  // filled in from the compatibility, and the answer is nothing.
  const auto low = json_integer(core::find_member(*bounds, "minimum"));
  const auto high = json_integer(core::find_member(*bounds, "maximum"));
  if (!low || !high) return std::nullopt;
  return std::pair{*low, *high};
}

// The registry model's list setting `key`, or an empty list.
const Json& registry_list(const Json& registry_model, std::string_view key) {
  // Static because the function returns a reference. An empty reference list also makes
  // is_ordered_subset fail, so a setting the registry does not list refuses the profile.
  static const Json empty = Json::array();
  const Json* settings = core::object_member(registry_model, "settings");
  const Json* list = settings != nullptr ? core::array_member(*settings, key) : nullptr;
  return list != nullptr ? *list : empty;
}

// Whether a profile agrees with the image model registry.
bool profile_agrees(const Json& profile, const Json& models, const Json& compatibility) {
  // Besides comparing with the registry, this establishes the shape that
  // native_openai_image_plan_tier later indexes without checks. Dropping a check here can turn a
  // refusal into undefined behaviour there.
  const auto resolution_model = internal::json_text(profile, "resolution_settings_model");
  const Json* resolution_entry = resolution_model ? core::object_member(models, *resolution_model) : nullptr;
  const Json* aspects = core::array_member(profile, "aspects");
  const Json* sizes = core::array_member(profile, "sizes");
  const Json* resolutions = core::array_member(profile, "resolutions");
  const Json* formats = core::array_member(profile, "output_format");
  const Json* transparent = core::array_member(profile, "transparent_output_formats");
  const Json* model_settings = core::object_member(profile, "model_settings");
  const Json* settings_models = core::array_member(profile, "settings_models");
  const Json* compatible_formats = core::array_member(compatibility, "output_format");
  const Json* compatible_transparent = core::array_member(compatibility, "transparent_output_formats");
  const auto most_inputs = json_integer(core::find_member(profile, "maximum_input_images"));
  // "auto" must come first in `sizes` because the later tier code reserves position 0 for it and
  // numbers the real sizes from position 1.
  if (resolution_entry == nullptr || aspects == nullptr || aspects->empty() || sizes == nullptr || sizes->empty() ||
      (*sizes)[0] != "auto" || resolutions == nullptr || formats == nullptr || transparent == nullptr ||
      model_settings == nullptr || settings_models == nullptr || compatible_formats == nullptr ||
      compatible_transparent == nullptr || !most_inputs || *most_inputs < 1) {
    return false;
  }
  if (!is_ordered_subset(*resolutions, registry_list(*resolution_entry, "resolution"))) return false;
  // Counted in unsigned 64 bits from list sizes: no product of two lists
  // held in memory overflows it.
  if (sizes->size() != 1 + aspects->size() * resolutions->size()) return false;
  if (!is_ordered_subset(*formats, *compatible_formats) || !is_ordered_subset(*transparent, *compatible_transparent)) {
    return false;
  }
  // Reading each item as a string is valid here because is_ordered_subset has just refused lists
  // with other kinds of items.
  for (const Json& format : *transparent) {
    if (!position(*formats, format.get_ref<const std::string&>())) return false;
  }
  // The loop below looks only from the list to the object. Comparing the sizes first catches
  // settings for a model that the list does not name, such as {a, b} against [a].
  if (model_settings->size() != settings_models->size()) return false;
  for (const Json& model : *settings_models) {
    if (!model.is_string() || core::object_member(*model_settings, model.get_ref<const std::string&>()) == nullptr) {
      return false;
    }
  }
  for (auto it = model_settings->begin(); it != model_settings->end(); ++it) {
    const Json* registry_model = core::object_member(models, it.key());
    if (registry_model == nullptr || !it.value().is_object()) return false;
    const Json* quality = core::array_member(it.value(), "quality");
    if (quality == nullptr || !is_ordered_subset(*quality, registry_list(*registry_model, "quality"))) return false;
    const Json* counts = core::object_member(it.value(), "num_images");
    const auto bounds = registry_count_bounds(*registry_model, compatibility);
    if (counts == nullptr || !bounds) return false;
    const auto low = json_integer(core::find_member(*counts, "minimum"));
    const auto high = json_integer(core::find_member(*counts, "maximum"));
    // The profile may narrow the registry's range but not widen it: 1 to 4 fits within 1 to 10,
    // while 1 to 12 does not.
    if (!low || !high || bounds->first > *low || *low > *high || *high > bounds->second) return false;
    // The background is optional, but once present it must be a proper list: is_ordered_subset
    // refuses anything that is not an array.
    if (const Json* background = core::find_member(it.value(), "background"); background != nullptr) {
      if (!is_ordered_subset(*background, registry_list(*registry_model, "background"))) return false;
    }
  }
  return true;
}

}  // namespace

// An empty list is refused as well. Against [auto, low, medium, high], [low, high] matches at 1
// and then 3, whereas [high, low] fails because the search for "low" starts after position 3.
bool is_ordered_subset(const Json& list, const Json& reference) {
  if (!list.is_array() || list.empty() || !reference.is_array()) return false;
  std::optional<std::size_t> previous;
  for (const Json& item : list) {
    if (!item.is_string()) return false;
    // Search only after the previous match: a repeat or an earlier item
    // finds nothing.
    std::optional<std::size_t> found;
    for (std::size_t i = previous ? *previous + 1 : 0; i < reference.size(); ++i) {
      if (reference[i].is_string() &&
          reference[i].get_ref<const std::string&>() == item.get_ref<const std::string&>()) {
        found = i;
        break;
      }
    }
    if (!found) return false;
    previous = found;
  }
  return true;
}

OpenAiImageProfiles::OpenAiImageProfiles(std::filesystem::path resource_root, storage::PackagedContracts& contracts,
                                         const OperationBindings& bindings, const graph::NodeRegistry& registry)
    : root_(std::move(resource_root)), contracts_(contracts), bindings_(bindings), registry_(registry) {}

OpenAiImageProfiles::~OpenAiImageProfiles() = default;

std::shared_ptr<const OpenAiImageProfiles::Document> OpenAiImageProfiles::document() const {
  return loaded_.get([this] { return load(); });
}

std::shared_ptr<const OpenAiImageProfiles::Document> OpenAiImageProfiles::load() const {
  const storage::ContractFile file = storage::read_contract_file(root_ / OPENAI_IMAGE_PROFILES_DOCUMENT);
  const storage::ContractFile digest = storage::read_contract_file(root_ / OPENAI_IMAGE_PROFILES_DIGEST, 1024);
  // The digest covers the file as read and is compared before parsing. Whitespace around the
  // stored digest is ignored. Changing the document therefore means updating the digest file with
  // it.
  if (file.sha256 != core::strip_text(digest.bytes)) throw RuntimeError(PROFILE_DIGEST_MISMATCH);
  auto document = std::make_shared<Document>();
  try {
    document->root = file.parse();
  } catch (const ValueError&) {
    throw ValueError(PROFILE_UNAVAILABLE);
  }
  const Json& root = document->root;
  const auto version = json_integer(core::find_member(root, "schema_version"));
  const auto registry_version = json_integer(core::find_member(root, "settings_registry_version"));
  const Json* personal_key = core::object_member(root, "personal_key");
  const Json& image_registry = contracts_.image_model_registry();
  const auto expected_registry_version = json_integer(core::find_member(image_registry, "version"));
  // The document must name the same version as the image model registry in the packaged contracts,
  // so raising the registry version requires a matching profile document.
  if (!version || *version != 1 || !registry_version || !expected_registry_version ||
      *registry_version != *expected_registry_version || personal_key == nullptr ||
      internal::json_text(*personal_key, "compatibility_ref") != std::optional<std::string>("openai_image") ||
      core::object_member(root, "profiles") == nullptr || core::object_member(root, "operations") == nullptr) {
    throw ValueError(PROFILE_UNAVAILABLE);
  }
  return document;
}

// `model` and `editing` are optional filters: when omitted they are not compared, and when given
// they must match the operation's entry. The answer is the entry with its whole profile added
// under `profile`.
std::optional<Json> OpenAiImageProfiles::native_openai_image_profile(std::string_view operation_id,
                                                                     const Json& operation_schema_version,
                                                                     std::optional<std::string> model,
                                                                     std::optional<bool> editing) const {
  const auto version = json_integer(&operation_schema_version);
  if (!version) return std::nullopt;
  // Keeps the document alive for the rest of the call, since `root`, `entry` and `profile` all
  // point into it.
  const auto held = document();
  const Json& root = held->root;
  const Json* entry = core::object_member(*core::object_member(root, "operations"), operation_id);
  if (entry == nullptr) return std::nullopt;
  const Json* binding = bindings_.operation_binding(operation_id);
  if (binding == nullptr || !binding->is_object()) return std::nullopt;

  const auto profile_id = internal::json_text(*entry, "profile_id");
  const Json* profile = profile_id ? core::object_member(*core::object_member(root, "profiles"), *profile_id) : nullptr;
  if (profile == nullptr) return std::nullopt;
  // `version` is known to hold a value here, so a missing or non-integer member compares unequal
  // and is refused.
  const auto same_version = [&](const Json& object, std::string_view key) {
    return json_integer(core::find_member(object, key)) == version;
  };
  // The entry, the profile and the binding must all carry the requested schema version, and the
  // binding must name the same profile as the entry.
  if (!same_version(*entry, "operation_schema_version") || !same_version(*profile, "operation_schema_version") ||
      !same_version(*binding, "schema_version") || internal::json_text(*binding, "settings_profile_id") != profile_id) {
    return std::nullopt;
  }
  const Json* entry_editing = core::find_member(*entry, "editing");
  const auto entry_model = internal::json_text(*entry, "model");
  const Json* settings_models = core::array_member(*profile, "settings_models");
  if (entry_editing == nullptr || !entry_editing->is_boolean() || !entry_model || settings_models == nullptr ||
      !position(*settings_models, *entry_model)) {
    return std::nullopt;
  }
  if (model && internal::lower(*model) != *entry_model) return std::nullopt;
  if (editing && *editing != entry_editing->get<bool>()) return std::nullopt;

  const Json& image_registry = contracts_.image_model_registry();
  const Json* models = core::object_member(image_registry, "models");
  if (models == nullptr || !profile_agrees(*profile, *models, contracts_.openai_image_personal_key_compatibility())) {
    return std::nullopt;
  }

  // The node types that may carry out the operation say so through their
  // reviewed-plan role.
  const graph::OpenAiImagePlan wanted =
      entry_editing->get<bool>() ? graph::OpenAiImagePlan::EDIT : graph::OpenAiImagePlan::GENERATION;
  bool bound = false;
  if (const Json* entries = core::array_member(*binding, "bindings"); entries != nullptr) {
    for (const Json& candidate : *entries) {
      const auto definition = internal::json_text(candidate, "definition");
      // A binding for another model is skipped, not an error; one matching candidate with the
      // wanted role is enough.
      if (internal::json_text(candidate, "model") != entry_model || !definition) continue;
      const graph::NodeDefinition* found = registry_.find(*definition);
      if (found != nullptr && found->fields().reviewed_plan.openai_image == wanted) {
        bound = true;
        break;
      }
    }
  }
  if (!bound) return std::nullopt;
  // A deep copy, so the answer stays valid after the document is released.
  Json answer = *entry;
  answer["profile"] = *profile;
  return answer;
}

std::optional<std::string> OpenAiImageProfiles::native_openai_image_plan_tier(
    std::string_view operation_id, const core::Mapping& params, const Json& provider_inputs, bool editing,
    std::int64_t input_count, std::optional<providers::PixelSize> source, const Json& operation_schema_version) const {
  if (operation_id.ends_with("_v1"))
    return v1_tier(operation_id, params, provider_inputs, editing, input_count, source);

  const std::string model = internal::lower(text_or(params, "model", ""));
  const auto resolved = native_openai_image_profile(operation_id, operation_schema_version, model, editing);
  if (!resolved) return std::nullopt;
  // The const `operator[]` of nlohmann::json is undefined for a missing key. These lookups rely on
  // profile_agrees having checked the members, and on the resolved entry's model, which equals
  // `model`, being one of `settings_models`.
  const Json& profile = (*resolved)["profile"];
  const Json& model_settings = profile["model_settings"][model];
  const Json& profile_sizes = profile["sizes"];
  const Json& qualities = model_settings["quality"];
  const std::int64_t count_low = model_settings["num_images"]["minimum"].get<std::int64_t>();
  const std::int64_t count_high = model_settings["num_images"]["maximum"].get<std::int64_t>();
  const std::int64_t most_inputs = profile["maximum_input_images"].get<std::int64_t>();

  const std::string resolution = text_or(params, "resolution", "1K");
  const std::string aspect = text_or(params, "aspect_ratio", "auto");
  // Checked on the parameters themselves, because semantic_size does not compare them with the
  // profile's lists. An "auto" aspect is let through and resolved there.
  if (!position(profile["resolutions"], resolution) || (aspect != "auto" && !position(profile["aspects"], aspect))) {
    return std::nullopt;
  }
  const auto size = semantic_size(params, source, &profile["aspects"]);
  // The size list is the profile's sizes after "auto".
  const auto size_position = size ? position(profile_sizes, *size) : std::nullopt;
  // Unlike v1, there is no fallback to a `size` parameter: a size outside the profile has no tier.
  // Excluding position 0 also keeps the unsigned `*size_position - 1` below from wrapping around.
  if (!size_position || *size_position == 0) return std::nullopt;

  // Parameters keep their JSON form for the comparison with the provider inputs. A value of the
  // wrong kind is not replaced by the default; it is refused by the checks further down.
  const auto raw = [&](std::string_view name, const Json& fallback) {
    const core::Value* value = params.find(name);
    return value == nullptr ? fallback : core::json_ready(*value);
  };
  Json expected{{"size", *size},
                {"quality", raw("quality", "low")},
                {"num_images", raw("num_images", 1)},
                {"output_format", raw("output_format", "jpeg")}};
  if (const Json* backgrounds = core::array_member(model_settings, "background"); backgrounds != nullptr) {
    const std::string background = background_of(params);
    // Even "auto" must be in the model's list. Without such a list the parameter is ignored and
    // stays out of the expected settings.
    if (!position(*backgrounds, background)) return std::nullopt;
    if (background == "transparent" &&
        !(expected["output_format"].is_string() &&
          position(profile["transparent_output_formats"], expected["output_format"].get_ref<const std::string&>()))) {
      return std::nullopt;
    }
    if (background != "auto") expected["background"] = background;
  }
  if (!creative_settings_equal(provider_inputs, expected)) return std::nullopt;

  const Json& quality = expected["quality"];
  const Json& count = expected["num_images"];
  const Json& format = expected["output_format"];
  const auto quality_index =
      quality.is_string() ? position(qualities, quality.get_ref<const std::string&>()) : std::nullopt;
  const auto images = json_integer(&count);
  // The input count and image count are bounded before they enter the arithmetic; otherwise one
  // combination could land on the tier number of another.
  if (!quality_index || !images || *images < count_low || *images > count_high || !format.is_string() ||
      !position(profile["output_format"], format.get_ref<const std::string&>()) ||
      !input_count_fits(editing, input_count, most_inputs)) {
    return std::nullopt;
  }
  // With size position 3, four qualities and quality index 1, the setting is 2 x 4 + 1 = 9.
  const auto setting = static_cast<std::int64_t>((*size_position - 1) * qualities.size() + *quality_index);
  // Continuing with at most 16 inputs and 4 images, an edit with 3 inputs and 2 images gives (9 x
  // 16 + 2) x 4 + 1 = 585. The same generation gives 9 x 4 + 1 = 37. The profile's limits are the
  // multipliers, so changing them renumbers its tiers.
  if (editing) return internal::tier_text((setting * most_inputs + input_count - 1) * count_high + *images - 1);
  return internal::tier_text(setting * count_high + *images - 1);
}

}  // namespace tessary::managed
