/*
 * Answers whether a managed operation may run on a node, and what inputs it takes, from one JSON
 * document that is parsed once and indexed by operation id. The `managed_input_...` questions
 * resolve their identity through `binding_of`; the yes/no ones then turn the bound shape name into
 * a set of bits and test one of them. `validate_execution_operation_binding` makes its own lookup,
 * because a plan spells the identity with other member names and fails with another message, and
 * then compares the model derived from the node's parameters. The loaded document is the only
 * state the questions share: the mutex guards the pointer to it, and since that pointer is never
 * replaced once set, pointers into the document stay valid for the life of the object.
 */
#include "managed/operation_bindings.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "graph/node_definition.hpp"
#include "managed/internal/managed_values.hpp"
#include "storage/packaged_contracts.hpp"

namespace tessary::managed {

using core::Json;

namespace {

constexpr const char* UNAVAILABLE = "Canonical execution plan operation binding is unavailable";
// Raised for every way a plan can disagree with its binding (node type, id, version, model or
// output type), so the message alone does not tell which check failed.
constexpr const char* MISMATCH =
    "Canonical execution plan operation binding does not match the resolved graph parameters";
constexpr const char* NO_OPERATION = "Provider input operation is unavailable";
constexpr const char* NOT_ITS_SCHEMA = "Provider input operation does not match its schema";
constexpr const char* NO_CONSTRAINTS = "Provider input constraints are unavailable";
// Shared by the image and the video limit, since both go through `reference_limit`.
constexpr const char* NO_REFERENCE_LIMIT = "Provider image reference constraint is unavailable";

// The questions a shape answers yes to.
enum Mark : unsigned {
  // Each mark is a bit of its own, so a shape can combine them with `|`, and `shape_has` tests one
  // with `&`. A new mark needs an unused bit, or two questions would answer alike.
  REFERENCES = 1u << 0,         // references allowed
  IMAGE_REFERENCES = 1u << 1,   // the image reference limit applies
  SOURCE_REFERENCES = 1u << 2,  // references need a source image
  VIDEO_REFERENCES = 1u << 3,   // the video reference limit applies
  END_IMAGE = 1u << 4,
  MASK = 1u << 5,
  VIDEO_SETTINGS = 1u << 6,
  SETTINGS_3D = 1u << 7,
  IMAGE_SETTINGS = 1u << 8,
  OPENAI_IMAGE_SETTINGS = 1u << 9,
  KEEPS_SOURCE = 1u << 10,  // the delivery keeps the exact pre-provider source pixels
};

struct Shape {
  std::string_view name;
  unsigned marks;
};

// The references bit only answers whether references are allowed; the limit and the need for a
// source are separate questions. Shapes use these combinations so that the related answers agree.
constexpr unsigned SOURCE_AND_REFERENCES = REFERENCES | IMAGE_REFERENCES | SOURCE_REFERENCES;
constexpr unsigned TEXT_REFERENCES = REFERENCES | IMAGE_REFERENCES;
// Leaves out the image reference mark on purpose of the limits: for these shapes the image limit
// answers 0 and the video limit applies.
constexpr unsigned VIDEO_AND_REFERENCES = REFERENCES | VIDEO_REFERENCES | VIDEO_SETTINGS;

// Every input shape the system knows; shapes without marks are used by
// name only.
constexpr std::array<Shape, 39> SHAPES = {{
    {"byteplus_image_edit_settings_v1", SOURCE_AND_REFERENCES | KEEPS_SOURCE},
    {"byteplus_video_image_settings_v1", END_IMAGE | VIDEO_SETTINGS | KEEPS_SOURCE},
    {"byteplus_video_reference_settings_v1", VIDEO_AND_REFERENCES},
    {"byteplus_video_text_settings_v1", VIDEO_SETTINGS},
    {"prompt_and_customer_image_settings", IMAGE_SETTINGS},
    {"prompt_and_expanded_video_settings", 0},
    {"prompt_and_fal_batch_one_settings", 0},
    {"prompt_and_image_settings", IMAGE_SETTINGS},
    {"prompt_and_openai_image_settings", OPENAI_IMAGE_SETTINGS},
    {"prompt_and_openai_image_settings_v2", OPENAI_IMAGE_SETTINGS},
    {"prompt_and_openai_image_settings_v3", OPENAI_IMAGE_SETTINGS},
    {"prompt_and_video_settings", VIDEO_SETTINGS},
    {"prompt_references_and_image_settings", TEXT_REFERENCES | IMAGE_SETTINGS},
    {"prompt_references_and_video_settings", VIDEO_AND_REFERENCES},
    {"prompt_source_and_combined_priced_megapixels", 0},
    {"prompt_source_and_mask", MASK},
    {"prompt_source_and_mask_priced_megapixels", MASK},
    {"prompt_source_and_priced_megapixels", 0},
    {"prompt_source_and_references", SOURCE_AND_REFERENCES},
    {"prompt_source_loras_and_priced_megapixels", 0},
    {"prompt_source_references_and_customer_image_settings", SOURCE_AND_REFERENCES | IMAGE_SETTINGS | KEEPS_SOURCE},
    {"prompt_source_references_and_expanded_image_settings", SOURCE_AND_REFERENCES | KEEPS_SOURCE},
    {"prompt_source_references_and_image_settings", SOURCE_AND_REFERENCES | IMAGE_SETTINGS | KEEPS_SOURCE},
    {"prompt_source_references_and_openai_image_settings",
     SOURCE_AND_REFERENCES | OPENAI_IMAGE_SETTINGS | KEEPS_SOURCE},
    {"prompt_source_references_and_openai_image_settings_v2",
     SOURCE_AND_REFERENCES | OPENAI_IMAGE_SETTINGS | KEEPS_SOURCE},
    {"prompt_source_references_mask_optional_and_openai_image_settings_v2",
     SOURCE_AND_REFERENCES | MASK | OPENAI_IMAGE_SETTINGS | KEEPS_SOURCE},
    {"prompt_source_references_mask_optional_and_openai_image_settings_v3",
     SOURCE_AND_REFERENCES | MASK | OPENAI_IMAGE_SETTINGS | KEEPS_SOURCE},
    {"prompt_start_end_and_video_settings", END_IMAGE | VIDEO_SETTINGS | KEEPS_SOURCE},
    {"prompt_system_references_and_fal_text_settings_v2", TEXT_REFERENCES},
    {"prompt_system_references_and_openai_text_settings", TEXT_REFERENCES},
    {"prompt_system_references_and_openai_text_settings_v2", TEXT_REFERENCES},
    {"prompt_system_references_and_openai_text_settings_v3", TEXT_REFERENCES},
    {"source_image_and_3d_settings", SETTINGS_3D},
    {"source_image_and_expand_settings", KEEPS_SOURCE},
    {"source_image_and_sam3_settings", KEEPS_SOURCE},
    {"source_references_and_3d_settings", SOURCE_AND_REFERENCES | SETTINGS_3D},
    {"source_video_and_interpolation_settings", 0},
    {"source_video_and_upscale_settings", 0},
}};

// Model spellings that name the same model; both sides of a comparison pass
// through this table.
constexpr std::pair<std::string_view, std::string_view> MODEL_ALIASES[] = {
    {"recraftv2", "recraft-v2"},
    {"recraftv3", "recraft-v3"},
    {"recraftv4", "recraft-v4"},
    {"recraftv4_pro", "recraft-v4-pro"},
    {"recraftv4_1", "recraft-v4.1"},
    {"recraftv4_1_pro", "recraft-v4.1-pro"},
    {"recraftv4_1_utility", "recraft-v4.1-utility"},
    {"recraftv4_1_utility_pro", "recraft-v4.1-utility-pro"},
};

// For nodes that pick their model per provider: each provider's model
// parameter, and the model an OpenAI choice stands for when none is set.
constexpr std::pair<std::string_view, std::string_view> PROVIDER_MODEL_PARAMS[] = {
    {"openai", "openai_model"},
    {"gemini", "gemini_model"},
    {"anthropic", "anthropic_model"},
    {"fal", "fal_model"},
};
constexpr std::string_view OPEN_AI_DEFAULT_MODEL = "gpt-5.6-luna";

// Looks up the spelling once and exactly, so the caller must lower-case first if case should not
// matter. "recraftv4_1" becomes "recraft-v4.1"; a name that is not an alias, including one already
// canonical, comes back unchanged. The result views either the table or the argument, so the
// argument's text must outlive it.
std::string_view canonical_model(std::string_view model) {
  for (const auto& [alias, name] : MODEL_ALIASES) {
    if (model == alias) return name;
  }
  return model;
}

// An unlisted name gives 0, the same as a listed shape without marks, so a shape missing from the
// table answers no to every question instead of raising.
unsigned shape_marks(std::string_view name) {
  for (const Shape& shape : SHAPES) {
    if (shape.name == name) return shape.marks;
  }
  return 0;
}

// An integer, booleans excluded.
std::optional<std::int64_t> integer_of(const Json* value) { return internal::json_integer(value); }

// The limits of one binding, or none when they are not valid.
std::optional<ManagedInputLimits> limits_of(const Json& binding) {
  const auto asset = integer_of(core::find_member(binding, "maximum_input_asset_bytes"));
  const auto manifest = integer_of(core::find_member(binding, "maximum_input_manifest_bytes"));
  const auto prompt = integer_of(core::find_member(binding, "maximum_prompt_bytes"));
  // The null tests come first because the later ones dereference. Requiring the prompt share to be
  // positive and below the manifest limit keeps the difference at 1 or more: a manifest limit of
  // 1000 with a prompt limit of 200 leaves an aggregate of 800, while 1000 with 1000 is refused.
  if (!asset || !manifest || !prompt || *asset < 128 || *prompt <= 0 || *prompt >= *manifest) return std::nullopt;
  return ManagedInputLimits{.asset_bytes = *asset, .aggregate_bytes = *manifest - *prompt};
}

// A binding's reference limit for shapes with `mark` (0 for other shapes):
// its "maximum_reference_images", `absent` when it names none, from 1 to
// `most`.
std::int64_t reference_limit(const Json& binding, unsigned mark, std::optional<std::int64_t> absent,
                             std::int64_t most) {
  const Json* shape = core::find_member(binding, "input_shape");
  if (shape == nullptr || !shape->is_string() || (shape_marks(shape->get<std::string>()) & mark) == 0) return 0;
  const Json* named = core::find_member(binding, "maximum_reference_images");
  // `absent` stands in only when the member is missing. One that is present but not an integer
  // yields no limit and raises below, so a malformed value is not replaced by the default.
  const auto limit = named == nullptr ? absent : integer_of(named);
  if (!limit || *limit < 1 || *limit > most) throw ValueError(NO_REFERENCE_LIMIT);
  return *limit;
}

// The text of a parameter; empty when absent, null or not text.
std::string text_param(const core::Mapping& params, std::string_view key) {
  const core::Value* value = params.find(key);
  return value != nullptr && value->is_text() ? value->as_text() : std::string();
}

}  // namespace

// `operations` points into `root`, so `root` must be complete before the index is filled and must
// not change or move afterwards. Copying a Document would leave the copy's index pointing into the
// original.
struct OperationBindings::Document {
  Json root;
  std::unordered_map<std::string, const Json*> operations;
};

// Parameters that are missing, null or not text count as empty and fall through to the next
// choice. With provider "OpenAI" and no model set, the name is lower-cased and the default
// applies; with "gemini" and no "gemini_model" there is no answer, and `reviewed_plan_model` goes
// on to the plain "model" parameter.
std::optional<std::string> per_provider_plan_model(const core::Mapping& params) {
  std::string chosen = text_param(params, "managed_model");
  const core::Value* provider_value = params.find("provider");
  const std::string provider =
      provider_value != nullptr && provider_value->is_text() ? core::to_lower(provider_value->as_text()) : "";
  if (chosen.empty()) {
    // Needs no early exit: the provider names in the table are distinct, so at most one row
    // matches. An unknown provider leaves `chosen` empty.
    for (const auto& [name, param] : PROVIDER_MODEL_PARAMS) {
      if (provider == name) chosen = text_param(params, param);
    }
  }
  if (chosen.empty() && provider == "openai") chosen = OPEN_AI_DEFAULT_MODEL;
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

std::optional<std::string> reviewed_plan_model(const graph::NodeDefinition& definition, const core::Mapping& params) {
  const core::Value* model = params.find("model");
  if (definition.fields().reviewed_plan.model == graph::PlanModelRule::PER_PROVIDER) {
    if (auto chosen = per_provider_plan_model(params)) return chosen;
  }
  // An empty "model" text is still returned as a model, unlike an empty per-provider choice. The
  // binding check therefore does not treat it as "no model", and an entry without a model will not
  // match it.
  if (model == nullptr || !model->is_text()) return std::nullopt;
  return model->as_text();
}

// Only builds the path; a missing or broken file shows up at the first question, not here.
OperationBindings::OperationBindings(std::filesystem::path resource_root)
    : file_(std::move(resource_root) / OPERATION_BINDINGS_DOCUMENT) {}

OperationBindings::~OperationBindings() = default;

// Checks under the lock, loads without it, then locks again to store. Nothing is stored until the
// whole document has been checked, so a failure at any step leaves `loaded_` empty and the next
// call starts over.
std::shared_ptr<const OperationBindings::Document> OperationBindings::document() const {
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return loaded_;
  }
  // Read outside the lock: a slow disk holds no other question back, and two
  // first uses read the same file to the same result.
  const storage::ContractFile file = storage::read_contract_file(file_);
  auto document = std::make_shared<Document>();
  try {
    document->root = file.parse();
  } catch (const ValueError&) {
    throw ValueError(UNAVAILABLE);
  }
  const auto version = integer_of(core::find_member(document->root, "schema_version"));
  const Json* operations = core::find_member(document->root, "operations");
  // Accepts schema version 1 alone, so a changed document layout needs a change here too.
  if (!version || *version != 1 || operations == nullptr || !operations->is_object()) throw ValueError(UNAVAILABLE);
  // Stores addresses of elements inside `document->root`, which is why the text was parsed
  // straight into its final place rather than into a local.
  for (auto it = operations->begin(); it != operations->end(); ++it) document->operations.emplace(it.key(), &*it);
  std::lock_guard lock(mutex_);
  // The first thread to arrive wins; a later one drops its own copy and returns the stored one.
  // Every caller thus gets pointers into the document this object keeps; returning the losing copy
  // would leave them dangling once it was released.
  if (!loaded_) loaded_ = std::move(document);
  return loaded_;
}

// Resolves a preparation identity to its binding, or raises. The document is loaded before the
// identity is examined, so a load failure is reported ahead of a bad identity.
const Json& OperationBindings::binding_of(const Json& identity) const {
  const auto held = document();
  const Json* id = core::find_member(identity, "operation_id");
  if (id == nullptr || !id->is_string()) throw ValueError(NOT_ITS_SCHEMA);
  const auto found = held->operations.find(id->get<std::string>());
  if (found == held->operations.end()) throw ValueError(NOT_ITS_SCHEMA);
  const auto asked = integer_of(core::find_member(identity, "operation_schema_version"));
  const auto bound = integer_of(core::find_member(*found->second, "schema_version"));
  // A version that is missing or not an integer on either side is refused, so two absent versions
  // do not count as equal.
  if (!asked || !bound || *asked != *bound) throw ValueError(NOT_ITS_SCHEMA);
  return *found->second;  // the document is kept for the life of this object
}

// Looks up by id alone and does not compare schema versions; a caller that holds a version has to
// check it itself.
const Json* OperationBindings::operation_binding(std::string_view operation_id) const {
  const auto held = document();
  const auto found = held->operations.find(std::string(operation_id));
  return found == held->operations.end() ? nullptr : found->second;
}

// Checks in order the node type, the operation id, its version, the model and the output type, and
// raises at the first that fails. Nothing is returned until all have passed, so the returned list
// is never empty and contains the plan's expected type.
std::vector<std::string> OperationBindings::validate_execution_operation_binding(
    const Json& plan, const core::Mapping& params, const graph::NodeDefinition& definition) const {
  const auto held = document();
  const Json* operation = core::find_member(plan, "operation");
  const Json* node_type = core::find_member(plan, "node_type");
  if (operation == nullptr || !operation->is_object() || node_type == nullptr || !node_type->is_string() ||
      node_type->get<std::string>() != definition.type_id()) {
    throw ValueError(MISMATCH);
  }
  const Json* id = core::find_member(*operation, "id");
  if (id == nullptr || !id->is_string()) throw ValueError(MISMATCH);
  const auto found = held->operations.find(id->get<std::string>());
  if (found == held->operations.end()) throw ValueError(MISMATCH);
  const Json& binding = *found->second;
  const auto asked = integer_of(core::find_member(*operation, "schema_version"));
  const auto bound = integer_of(core::find_member(binding, "schema_version"));
  if (!asked || !bound || *asked != *bound) throw ValueError(MISMATCH);

  const std::optional<std::string> model = reviewed_plan_model(definition, params);
  // Lower-cased before the alias lookup, because the table holds lower-case spellings: "RecraftV3"
  // becomes "recraftv3", then "recraft-v3".
  const std::string candidate = model ? std::string(canonical_model(core::to_lower(*model))) : std::string();
  const Json* entries = core::find_member(binding, "bindings");
  bool matched = false;
  if (entries != nullptr && entries->is_array()) {
    // One node type may have several entries, for instance one per model, so a model that differs
    // just moves on to the next entry.
    for (const Json& entry : *entries) {
      const Json* entry_definition = core::find_member(entry, "definition");
      if (entry_definition == nullptr || !entry_definition->is_string() ||
          entry_definition->get<std::string>() != definition.type_id()) {
        continue;
      }
      const Json* entry_model = core::find_member(entry, "model");
      if (entry_model == nullptr) {
        // An entry that names no model is not a wildcard: it matches only when the node's
        // parameters gave no model either.
        matched = !model;
      } else {
        // The entry's model passes through the alias table but is not lower-cased, so models in
        // the document must be written in lower case to match.
        matched = model && entry_model->is_string() &&
                  canonical_model(entry_model->get_ref<const std::string&>()) == candidate;
      }
      if (matched) break;
    }
  }
  if (!matched) throw ValueError(MISMATCH);

  std::vector<std::string> allowed;
  // Elements that are not text are skipped. A missing or empty list leaves `allowed` empty, and
  // then any expected type is refused below.
  if (const Json* types = core::find_member(binding, "allowed_output_types"); types != nullptr && types->is_array()) {
    for (const Json& type : *types) {
      if (type.is_string()) allowed.push_back(type.get<std::string>());
    }
  }
  const Json* expected = core::find_member(plan, "expected_output_type");
  if (expected == nullptr || !expected->is_string() ||
      std::find(allowed.begin(), allowed.end(), expected->get<std::string>()) == allowed.end()) {
    throw ValueError(MISMATCH);
  }
  return allowed;
}

ManagedInputLimits OperationBindings::managed_input_limits(const Json& identity) const {
  // Tested before the lookup so that an identity that is no mapping gets its own message.
  if (!identity.is_object()) throw ValueError(NO_OPERATION);
  const auto limits = limits_of(binding_of(identity));
  if (!limits) throw ValueError(NO_CONSTRAINTS);
  return *limits;
}

std::string OperationBindings::managed_input_shape(const Json& identity) const {
  const Json* shape = core::find_member(binding_of(identity), "input_shape");
  return shape != nullptr && shape->is_string() ? shape->get<std::string>() : std::string();
}

std::int64_t OperationBindings::maximum_prepared_input_bytes() const {
  const auto held = document();
  // Starts as none rather than 0, so a document without operations raises instead of answering a
  // cap of 0. With asset limits of 500 and 900 the answer is 900, whatever order the map yields
  // them in.
  std::optional<std::int64_t> largest;
  for (const auto& [id, binding] : held->operations) {
    // A binding whose limits are invalid leaves the cap unknown: preparing
    // to a cap that skipped it could exceed what that operation accepts.
    const auto limits = limits_of(*binding);
    if (!limits) throw ValueError(NO_CONSTRAINTS);
    largest = std::max(largest.value_or(0), limits->asset_bytes);
  }
  if (!largest) throw ValueError(NO_CONSTRAINTS);
  return *largest;
}

// Goes through `binding_of` each time, so an unknown operation or a wrong version raises and is
// never answered as a plain no. A binding that names no shape has no marks and answers no.
bool OperationBindings::shape_has(const Json& identity, unsigned mark) const {
  return (shape_marks(managed_input_shape(identity)) & mark) != 0;
}

bool OperationBindings::managed_input_allows_references(const Json& identity) const {
  return shape_has(identity, REFERENCES);
}
bool OperationBindings::managed_input_references_require_source(const Json& identity) const {
  return shape_has(identity, SOURCE_REFERENCES);
}
bool OperationBindings::managed_input_allows_end_image(const Json& identity) const {
  return shape_has(identity, END_IMAGE);
}
bool OperationBindings::managed_input_allows_mask(const Json& identity) const { return shape_has(identity, MASK); }
bool OperationBindings::managed_input_has_video_settings(const Json& identity) const {
  return shape_has(identity, VIDEO_SETTINGS);
}
bool OperationBindings::managed_input_has_3d_settings(const Json& identity) const {
  return shape_has(identity, SETTINGS_3D);
}
bool OperationBindings::managed_input_has_image_settings(const Json& identity) const {
  return shape_has(identity, IMAGE_SETTINGS);
}
bool OperationBindings::managed_input_has_openai_image_settings(const Json& identity) const {
  return shape_has(identity, OPENAI_IMAGE_SETTINGS);
}
bool OperationBindings::managed_input_requires_delivery_source(const Json& identity) const {
  return shape_has(identity, KEEPS_SOURCE);
}

std::int64_t OperationBindings::managed_input_image_reference_limit(const Json& identity) const {
  // A binding with image references that names no limit gets 10, one naming 16 gets 16, and one
  // naming 17 raises.
  return reference_limit(binding_of(identity), IMAGE_REFERENCES, DEFAULT_IMAGE_REFERENCE_LIMIT, 16);
}

std::int64_t OperationBindings::managed_input_video_reference_limit(const Json& identity) const {
  // Passing no default makes the member mandatory for video reference shapes. It is read from the
  // same "maximum_reference_images" member as the image limit, but may go up to 30.
  return reference_limit(binding_of(identity), VIDEO_REFERENCES, std::nullopt, 30);
}

}  // namespace tessary::managed
