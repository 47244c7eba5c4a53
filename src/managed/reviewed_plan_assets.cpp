/*
 * Compares the files a plan declares with the media the node's inputs resolve to, and throws at
 * the first difference. The entry point puts the operation name into a refusal object and takes
 * one of two paths: a single source video, checked against the file on disk, or a set of images.
 * For images the inputs are first gathered into a map from role to handle, then the declarations
 * are matched against that map, and a final count catches roles left undeclared. The refusal
 * object travels down through the steps and ends the check wherever it is called, because it
 * throws.
 */
#include "managed/reviewed_plan_assets.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/value_shapes.hpp"
#include "executor/executor_errors.hpp"
#include "image_io/image_result.hpp"
#include "jobs/cancellation.hpp"
#include "managed/operation_bindings.hpp"
#include "media/clip.hpp"
#include "media/video_container.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using core::Mapping;
using core::Value;
using executor::ExecutionShapeError;

constexpr std::string_view NO_END_IMAGE = "Canonical execution plan does not support an end image";
constexpr std::string_view BAD_REFERENCES = "Canonical execution plan reference inputs are invalid";
constexpr std::string_view TEXT_AGENT_IMAGES = "Canonical execution plan Text Agent image inputs are invalid";

// The shapes whose OpenAI edits take a mask beside their references.
constexpr std::string_view MASK_OPTIONAL_SHAPES[] = {
    "prompt_source_references_mask_optional_and_openai_image_settings_v2",
    "prompt_source_references_mask_optional_and_openai_image_settings_v3",
};

// Carries the operation name so that the places that refuse give only message and category. The
// `fail` lambdas built on it rely on the throw: the lines after them dereference pointers and
// optionals that `fail` has just ruled out as empty.
struct Refusal {
  std::string operation;
  [[noreturn]] void operator()(std::string_view message, const char* category) const {
    throw ExecutionShapeError(std::string(message), category, operation);
  }
};

// A port that is absent and one that holds null both count as not connected.
const Value* connected_port(const Mapping& inputs, std::string_view port) {
  const Value* value = inputs.find(port);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// A missing id or version becomes JSON null, so the bindings are asked with both keys in either
// case.
Json operation_identity(const Json& plan) {
  const Json* operation = core::find_member(plan, "operation");
  const Json* id = operation != nullptr ? core::find_member(*operation, "id") : nullptr;
  const Json* version = operation != nullptr ? core::find_member(*operation, "schema_version") : nullptr;
  return Json{{"operation_id", id != nullptr ? *id : Json()},
              {"operation_schema_version", version != nullptr ? *version : Json()}};
}

// Accepts only an object with the single member `asset_ref` naming its own field: for "mask" that
// is {"asset_ref": "mask"}. One more member makes it fail.
bool asset_reference_is(const Json& provider_inputs, const std::string& field) {
  const Json* entry = core::find_member(provider_inputs, field);
  if (entry == nullptr || !entry->is_object() || entry->size() != 1) return false;
  const Json* named = core::find_member(*entry, "asset_ref");
  return named != nullptr && named->is_string() && named->get_ref<const std::string&>() == field;
}

// A missing or non-text member is a mismatch, so a lookup result can be passed in without a test
// of its own.
bool text_is(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// A fractional type such as 5.0 is no integer here. An unsigned value above INT64_MAX gives
// nothing, where a cast would have wrapped it into a negative number.
std::optional<std::int64_t> json_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

// A clip that plays one whole source file as it is.
bool plays_whole_source(const media::Clip& clip) {
  // With a source of 9,000 ticks, one segment from 0 to 9,000 qualifies; one ending at 8,999, or
  // two segments that together cover the file, must be rendered.
  const auto* source = std::get_if<media::SourcePlan>(&clip.plan());
  if (source == nullptr || source->segments().size() != 1) return false;
  const media::Segment& segment = source->segments().front();
  return segment.start_ticks() == 0 && segment.end_ticks() == segment.source().duration_ticks();
}

// Works out which file the clip stands for, then holds the one declaration against it: path and
// digest text first, then type and size, and the hash of the whole file last because it costs
// most.
void check_source_video(const Json& plan, const Mapping& inputs, const PlanClipRenderer& render,
                        const Refusal& refuse) {
  const auto fail = [&] { refuse(PLAN_VIDEO_MISMATCH, "input_shape"); };
  const Value* video = connected_port(inputs, "video");
  if (video == nullptr) fail();
  std::optional<media::Clip> clip;
  try {
    clip.emplace(media::Clip::from_value(*video));
  } catch (const Error&) {
    fail();
  }
  std::filesystem::path expected_path;
  std::string expected_digest;
  if (plays_whole_source(*clip)) {
    const media::MediaSource& source = std::get<media::SourcePlan>(clip->plan()).segments().front().source();
    expected_path = source.path();
    expected_digest = source.content_sha256();
  } else {
    if (!render) fail();
    try {
      const media::VideoArtifact artifact = render(*clip);
      expected_path = artifact.path;
      expected_digest = artifact.content_sha256;
    } catch (const jobs::Cancellation&) {
      // Caught ahead of Error so that a cancelled render stays a cancellation and is not reported
      // as a plan mismatch.
      throw;
    } catch (const Error&) {
      fail();
    }
  }
  const Json* assets = core::find_member(plan, "input_assets");
  const Json* provider_inputs = core::find_member(plan, "provider_inputs");
  if (assets == nullptr || !assets->is_array() || assets->size() != 1 || provider_inputs == nullptr ||
      !provider_inputs->is_object()) {
    fail();
  }
  const Json& asset = assets->front();
  // Path and digest are both required for a video, whereas an image declaration can do with one of
  // them.
  if (!asset.is_object() || !text_is(core::find_member(asset, "field_name"), "source_video") ||
      !asset_reference_is(*provider_inputs, "source_video") ||
      !text_is(core::find_member(asset, "source_path"), expected_path.string()) ||
      !text_is(core::find_member(asset, "content_sha256"), expected_digest)) {
    fail();
  }
  const std::optional<std::int64_t> declared_size = json_integer(core::find_member(asset, "byte_size"));
  try {
    if (!text_is(core::find_member(asset, "content_type"), media::sniff_video_content_type(expected_path))) fail();
    // With an error code a failed size lookup joins the refusal below instead of leaving as a
    // filesystem exception. A negative declared size becomes a huge unsigned number in the
    // comparison and matches no real file.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(expected_path, error);
    if (error || !declared_size || static_cast<std::uintmax_t>(*declared_size) != size) fail();
    // The whole file, now: bytes changed after the review are caught even
    // when path and size stay the same.
    if (storage::sha256_file(expected_path) != expected_digest) fail();
  } catch (const ExecutionShapeError&) {
    // The refusals thrown by `fail` inside this try pass unchanged; other errors, such as a file
    // that cannot be read, become the same refusal.
    throw;
  } catch (const Error&) {
    fail();
  }
}

// The resolved images of the node by role, in resolution order; a role whose
// value is no image handle holds nothing.
using ResolvedRoles = std::map<std::string, std::optional<image_io::ImageResult>>;

// Nothing is returned both for a value that is no image and for a handle that cannot be read. The
// role still enters the map, and since a declaration for it is refused and a missing one breaks
// the final count, such a node cannot pass.
std::optional<image_io::ImageResult> handle_of(const Value& value) {
  if (!image_io::is_image_result(value)) return std::nullopt;
  try {
    return image_io::ImageResult::from_value(value);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Reads the references from the port the operation uses, checks their number against the
// operation's limits, and adds them to `roles`. The main image is only counted here; the caller
// has already entered it.
void resolve_references(const OperationBindings& bindings, const Json& identity, const Mapping& inputs,
                        bool main_present, ResolvedRoles& roles, const Refusal& refuse) {
  const auto fail = [&] { refuse(BAD_REFERENCES, "reference_declaration"); };
  const std::int64_t video_limit = bindings.managed_input_video_reference_limit(identity);
  const bool references_port = video_limit > 0 || bindings.managed_input_has_3d_settings(identity);
  std::vector<image_io::ImageResult> references;
  // An unconnected port leaves the list empty, and the minimum below decides whether that is
  // allowed.
  if (const Value* value = connected_port(inputs, references_port ? "references" : "reference")) {
    try {
      references = image_io::normalize_references(*value);
    } catch (const Error&) {
      fail();
    }
  }
  const auto count = static_cast<std::int64_t>(references.size());
  const bool mask = connected_port(inputs, "mask") != nullptr;
  if (video_limit > 0) {
    // The main image takes one of the places: with a limit of 4 it leaves room for 3 references.
    // At least one reference is needed, and a mask is refused.
    if (count < 1 || count + (main_present ? 1 : 0) > video_limit || mask) fail();
  } else {
    const std::string shape = bindings.managed_input_shape(identity);
    const bool optional = bindings.managed_input_has_image_settings(identity) ||
                          bindings.managed_input_has_openai_image_settings(identity) ||
                          shape == "byteplus_image_edit_settings_v1";
    const std::int64_t minimum = optional ? 0 : 1;
    const std::int64_t limit = bindings.managed_input_image_reference_limit(identity);
    // One place is held back whether or not a main image is connected, so a limit of 4 allows 3
    // references here as well.
    if (count < minimum || count > limit - 1) fail();
    if (bindings.managed_input_references_require_source(identity) && !main_present) fail();
    bool mask_allowed = false;
    for (std::string_view allowed : MASK_OPTIONAL_SHAPES) mask_allowed = mask_allowed || shape == allowed;
    if (mask && !mask_allowed) fail();
  }
  for (std::size_t i = 0; i < references.size(); ++i) {
    // The names follow list order from 0, so a plan that lists the same images in another order
    // does not match.
    roles["reference_image_" + std::to_string(i)] = references[i];
  }
}

bool declaration_matches(const Json& asset, const std::string& field, const image_io::ImageResult& image,
                         const Json& provider_inputs) {
  if (!asset_reference_is(provider_inputs, field)) return false;
  const Json* type = core::find_member(asset, "content_type");
  if (!text_is(type, "image/png") && !text_is(type, "image/jpeg") && !text_is(type, "image/webp")) return false;
  const std::string image_path = image.path.string();
  const Json* digest = core::find_member(asset, "content_sha256");
  const Json* path = core::find_member(asset, "source_path");
  // A digest, when present, must match. Without one the image has to be source-backed and the path
  // must be equal, so a declaration with neither fails.
  if (digest != nullptr) {
    if (!text_is(digest, image.content_sha256)) return false;
  } else if (!image.is_source_backed() || !text_is(path, image_path)) {
    return false;
  }
  if (path != nullptr) {
    if (!path->is_string()) return false;
    // An empty path beside a matching digest counts as not given; any other path has to be the
    // image's own.
    if (!path->get_ref<const std::string&>().empty() && path->get_ref<const std::string&>() != image_path) {
      return false;
    }
  }
  // The size is optional, but once declared it must be a whole number and the handle must know its
  // source size.
  if (const Json* size = core::find_member(asset, "byte_size")) {
    const std::optional<std::int64_t> declared = json_integer(size);
    if (!declared || !image.source_size || *declared != *image.source_size) return false;
  }
  return true;
}

// Builds the map of roles the node really has, then checks that the plan's declarations cover
// exactly that map.
void check_images(const OperationBindings& bindings, const Json& plan, const Mapping& inputs,
                  const graph::ReviewedPlanRole& role, const Refusal& refuse) {
  const Json identity = operation_identity(plan);
  ResolvedRoles roles;
  const std::string main = role.main_image == graph::PlanMainImage::START_IMAGE ? "start_image" : "source_image";
  const Value* image = connected_port(inputs, "image");
  if (role.text_agent) {
    if (image != nullptr) {
      const std::vector<Value>* items = core::list_items(*image);
      if (items == nullptr) refuse(TEXT_AGENT_IMAGES, "reference_declaration");
      // For a Text Agent the "image" port holds a list, and its entries are the references; the
      // main-image, mask and reference-port steps are skipped.
      for (std::size_t i = 0; i < items->size(); ++i) {
        roles["reference_image_" + std::to_string(i)] = handle_of((*items)[i]);
      }
    }
  } else {
    if (image != nullptr) roles[main] = handle_of(*image);
    if (const Value* mask = connected_port(inputs, "mask")) roles["mask"] = handle_of(*mask);
  }
  if (const Value* end = connected_port(inputs, "end_image")) {
    if (!bindings.managed_input_allows_end_image(identity)) refuse(NO_END_IMAGE, "reference_declaration");
    roles["end_image"] = handle_of(*end);
  }
  if (!role.text_agent && bindings.managed_input_allows_references(identity)) {
    resolve_references(bindings, identity, inputs, image != nullptr, roles, refuse);
  }

  const auto fail = [&] { refuse(PLAN_ASSETS_MISMATCH, "input_shape"); };
  const Json* assets = core::find_member(plan, "input_assets");
  const Json* provider_inputs = core::find_member(plan, "provider_inputs");
  if (assets == nullptr || !assets->is_array() || provider_inputs == nullptr || !provider_inputs->is_object()) fail();
  std::set<std::string> declared;
  for (const Json& asset : *assets) {
    if (!asset.is_object()) fail();
    const Json* field = core::find_member(asset, "field_name");
    if (field == nullptr || !field->is_string()) fail();
    const std::string& name = field->get_ref<const std::string&>();
    const auto resolved = roles.find(name);
    // `insert` reports a name declared twice. The test for `end()` has to come before the handle
    // is looked at.
    if (!declared.insert(name).second || resolved == roles.end() || !resolved->second) fail();
    if (!declaration_matches(asset, name, *resolved->second, *provider_inputs)) fail();
  }
  // The accepted names are distinct and all found in `roles`, so equal counts mean equal sets.
  // With roles source_image and mask but only source_image declared, 1 against 2 refuses.
  if (declared.size() != roles.size()) fail();
}

}  // namespace

void validate_canonical_execution_assets(const OperationBindings& bindings, const Json& plan, const Mapping& inputs,
                                         const PlanAssetNode& node, const PlanClipRenderer& render) {
  const Json* node_type = core::find_member(plan, "node_type");
  // A plan without a text node type gives an empty operation name here; the caller in
  // ReviewedPlanChecks replaces the name anyway.
  const Refusal refuse{node_type != nullptr && node_type->is_string() ? node_type->get<std::string>() : std::string()};
  if (node.source_video) {
    check_source_video(plan, inputs, render, refuse);
  } else {
    check_images(bindings, plan, inputs, node.role, refuse);
  }
}

}  // namespace tessary::managed
