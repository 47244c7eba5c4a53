/*
 * Checks fal execution plans against the node they are to run on, and prepares the images that go
 * with such a route. Both entry points first bind the operation and profile tag to a route, then
 * derive settings, field names and media rules from it and refuse what differs.
 * `validate_execution_plan` recomputes these from the node's parameters and inputs and compares
 * them with the plan; `prepare_profile_inputs` decodes, checks, prepares and checks again.
 * `input_fields` gives both the same names in the same order, so one index means the same image in
 * every list.
 */
#include "providers/batch_one_plans.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/path_rules.hpp"
#include "core/value_json.hpp"
#include "image_io/image_header.hpp"
#include "image_io/image_result.hpp"

namespace tessary::providers {
namespace {

using core::Json;

constexpr std::string_view OPACITY_REFUSED = "Connected image exceeds the reviewed model input constraints";
constexpr std::string_view INVALID_PLAN = "The reviewed fal execution plan is invalid.";
constexpr std::string_view INVALID_MEDIA = "The reviewed fal media inputs are invalid";
constexpr std::string_view DECLARATIONS_DIFFER = "The reviewed fal media declarations differ from the resolved inputs";

// Being noreturn, it can end a function that must return a value, as in `image_handle`.
[[noreturn]] void refuse_plan(std::string_view message) { throw ValueError(std::string(message)); }

// A float such as 4.0 counts as absent and gives the fallback. With a fallback of 0, an unusable
// `maximum_images` therefore lets no upload through.
std::int64_t media_count(const Json& object, std::string_view key, std::int64_t fallback) {
  const auto* found = core::find_member(object, key);
  return found != nullptr && found->is_number_integer() ? found->get<std::int64_t>() : fallback;
}

// A member of an object, never copied (plans and uploads come from outside,
// and a copy of a deeply nested value would recurse once per level); a null
// when absent.
bool text_is(const Json& value, std::string_view text) {
  // `get_ref` reads the text in place; the type test comes first because it throws on anything but
  // a string.
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A copy of a value that holds no other values; null for arrays and objects.
Json scalar_or_null(const Json& value) { return value.is_structured() ? Json() : value; }

// True when every alpha sample of a 4-channel 8- or 16-bit array is full.
template <typename Sample>
bool alpha_full(const cv::Mat& pixels, Sample full) {
  // `x` counts pixels, so the alpha of pixel x is sample 4x + 3: 3, 7, 11 and so on. Taking the
  // pointer anew for each row keeps this right for arrays whose rows are padded.
  for (int y = 0; y < pixels.rows; ++y) {
    const auto* row = pixels.ptr<Sample>(y);
    for (int x = 0; x < pixels.cols; ++x) {
      if (row[4 * x + 3] != full) return false;
    }
  }
  return true;
}

// Whether `pixels` is a 4-channel 8- or 16-bit array whose alpha is full
// everywhere; other arrays are never opaque in this sense.
bool opaque_four_channels(const cv::Mat& pixels) {
  if (pixels.channels() != 4 || pixels.dims != 2) return false;
  if (pixels.depth() == CV_8U) return alpha_full<std::uint8_t>(pixels, 255);
  if (pixels.depth() == CV_16U) return alpha_full<std::uint16_t>(pixels, 65535);
  return false;
}

// An input that is present but null counts as not connected.
bool input_connected(const core::Mapping& inputs, std::string_view name) {
  const core::Value* value = inputs.find(name);
  return value != nullptr && !value->is_null();
}

bool is_image_task(std::string_view task) { return task == "text_to_image" || task == "image_to_image"; }

// The nodes a reviewed route of each task may be run on, as the plan names
// them (the plan is data from outside; no node definition is at hand here).
struct TaskNodes {
  std::string_view task;
  std::string_view first;
  std::string_view second;
};
// `keyframes_to_video` and `image_to_video` share their nodes, so the node name alone cannot tell
// them apart; `check_plan` also compares the node's video mode.
constexpr TaskNodes TASK_NODES[] = {
    {"text_to_image", "text_to_image", "fal_text_to_image"},
    {"image_to_image", "skin_fal", "image_to_image"},
    {"text_to_video", "text_to_video", "video_fal_text_to_video"},
    {"image_to_video", "image_to_video", "video_fal_image_to_video"},
    {"keyframes_to_video", "image_to_video", "video_fal_image_to_video"},
};

bool plan_node_fits(std::string_view task, std::string_view planned) {
  for (const TaskNodes& row : TASK_NODES) {
    if (row.task == task) return planned == row.first || planned == row.second;
  }
  return false;
}

// A node parameter as text, or nothing when absent or not text.
std::optional<std::string> text_parameter(const core::Mapping& params, std::string_view name) {
  const core::Value* value = params.find(name);
  if (value == nullptr || !value->is_text()) return std::nullopt;
  return value->as_text();
}

// Takes a pointer so that a missing input can be passed straight from `find`. A value that looks
// like an image result but cannot be read as one gets the same refusal as a missing one.
image_io::ImageResult image_handle(const core::Value* value) {
  if (value == nullptr || !image_io::is_image_result(*value)) refuse_plan(INVALID_MEDIA);
  try {
    return image_io::ImageResult::from_value(*value);
  } catch (const TypeError&) {
    refuse_plan(INVALID_MEDIA);
  }
}

// The images of the node's inputs in field order, after refusing the inputs
// the task does not take.
std::vector<image_io::ImageResult> collected_images(std::string_view task, const core::Mapping& inputs) {
  const bool text_task = task == "text_to_image" || task == "text_to_video";
  if ((text_task && input_connected(inputs, "image")) || input_connected(inputs, "lora") ||
      input_connected(inputs, "loras")) {
    refuse_plan("This reviewed route does not accept the connected media inputs");
  }
  std::vector<image_io::ImageResult> references;
  // Image tasks keep their references under `reference`, video tasks under `references`; only the
  // name that belongs to the task is looked at.
  if (const std::string_view key = is_image_task(task) ? "reference" : "references"; input_connected(inputs, key)) {
    try {
      references = image_io::normalize_references(*inputs.find(key));
    } catch (const TypeError&) {
      refuse_plan(INVALID_MEDIA);
    }
  }
  if (!references.empty() && task != "image_to_image" && task != "keyframes_to_video") {
    refuse_plan("This reviewed route does not accept connected References");
  }
  if (input_connected(inputs, "end_image") && task != "image_to_video") {
    refuse_plan("This reviewed route does not accept an end image");
  }
  // No task here takes a mask, so a connected one is refused whatever the route.
  if (input_connected(inputs, "mask")) refuse_plan(INVALID_MEDIA);

  std::vector<image_io::ImageResult> images;
  if (text_task) return images;
  // The source image comes first and is required; `input_fields` names the images by this
  // position.
  images.push_back(image_handle(inputs.find("image")));
  if (task == "image_to_video") {
    if (input_connected(inputs, "end_image")) images.push_back(image_handle(inputs.find("end_image")));
  } else {
    // Only `image_to_image` and `keyframes_to_video` can add anything here, since references were
    // refused for the other tasks above.
    images.insert(images.end(), references.begin(), references.end());
  }
  return images;
}

// Whether a declared input asset describes the resolved image in its field.
bool asset_matches(const Json& asset, const std::string& field, const image_io::ImageResult& image,
                   const Json& provider_inputs, const Json& content_types) {
  if (!asset.is_object() || !text_is(core::member_or_null(asset, "field_name"), field)) return false;
  // The plan must point at the asset with exactly {"asset_ref": field}; an extra member or another
  // name fails the comparison.
  const auto reference = provider_inputs.find(field);
  if (reference == provider_inputs.end() || !core::json_equal(*reference, Json::object({{"asset_ref", field}}))) {
    return false;
  }
  const Json& type = core::member_or_null(asset, "content_type");
  if (!type.is_string() || !content_types.is_array() ||
      std::find(content_types.begin(), content_types.end(), type) == content_types.end()) {
    return false;
  }
  const std::string image_path = image.path.string();
  const auto digest = asset.find("content_sha256");
  const auto path = asset.find("source_path");
  // A declared digest settles which image is meant. Without one, the asset must name the image's
  // exact path and the image must have a known source size.
  if (digest != asset.end()) {
    if (!digest->is_string() || digest->get<std::string>() != image.content_sha256) return false;
  } else if (!image.source_size || path == asset.end() || !path->is_string() ||
             path->get<std::string>() != image_path) {
    return false;
  }
  // Beside a digest the path is optional and may be empty, but a path that is given must still be
  // the image's own.
  if (path != asset.end()) {
    if (!path->is_string()) return false;
    if (!path->get<std::string>().empty() && path->get<std::string>() != image_path) return false;
  }
  if (const auto size = asset.find("byte_size"); size != asset.end()) {
    if (!size->is_number_integer() || !image.source_size) return false;
    // Checked before the signed read below: an unsigned 2^63 would otherwise turn into a negative
    // number and be compared as such.
    if (size->is_number_unsigned() && size->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    if (size->get<std::int64_t>() != *image.source_size) return false;
  }
  return true;
}

// The steps build on each other: the binding gives task and route, the task gives the images,
// their number gives the field names, and only then can assets be compared by index. A shape that
// no step tests surfaces as a JSON exception, which `validate_execution_plan` turns into a
// refusal.
void check_plan(const FalProfiles& profiles, const Json& plan, const core::Mapping& params, const core::Mapping& inputs,
                const ImageLoad& image_load) {
  if (!plan.is_object()) refuse_plan(INVALID_PLAN);
  const auto operation = plan.find("operation");
  if (operation == plan.end() || !operation->is_object() || !operation->contains("id") ||
      !operation->contains("schema_version")) {
    refuse_plan(INVALID_PLAN);
  }
  // Nested values become null before they are copied into the new object, so a deeply nested id is
  // not followed level by level.
  const FalProfiles::BoundRoute binding = profiles.bound_profile(
      Json::object({{"operation_id", scalar_or_null(core::member_or_null(*operation, "id"))},
                    {"operation_schema_version", scalar_or_null(core::member_or_null(*operation, "schema_version"))}}),
      core::member_or_null(plan, "fal_profile"));
  const std::string& task = binding.task;
  const Json& route = *binding.route;

  // A missing or non-text `model` yields nothing, which differs from every name and is refused
  // too.
  if (text_parameter(params, "model") != binding.model)
    refuse_plan("The reviewed fal model differs from its native node");
  const bool image_video = task == "image_to_video" || task == "keyframes_to_video";
  // A node without `fal_profile_task` counts as `image_to_video`. A value that is not text becomes
  // empty, which the test below refuses for the two image-based video tasks; other tasks ignore
  // it.
  std::string video_mode = "image_to_video";
  if (const core::Value* mode = params.find("fal_profile_task"); mode != nullptr) {
    video_mode = mode->is_text() ? mode->as_text() : std::string();
  }
  if (image_video && video_mode != "image_to_video" && video_mode != "keyframes_to_video") {
    refuse_plan("Unsupported reviewed video input mode");
  }
  // Besides the node name, the video mode has to agree: a `keyframes_to_video` route on a node
  // that leaves the mode unset is refused, because the mode then reads `image_to_video`.
  const Json& planned_node = core::member_or_null(plan, "node_type");
  if (!planned_node.is_string() || !plan_node_fits(task, planned_node.get<std::string>()) ||
      (image_video && task != (video_mode == "keyframes_to_video" ? "keyframes_to_video" : "image_to_video"))) {
    refuse_plan("The reviewed fal route differs from its native node");
  }

  const Json settings = profiles.settings(binding.model, task, params);
  const std::vector<image_io::ImageResult> images = collected_images(task, inputs);
  const std::vector<std::string> fields = input_fields(task, images.size());

  const Json& provider_inputs = core::member_or_null(plan, "provider_inputs");
  // The exact size together with the `contains` tests rules out extra members. With a source and
  // two references there are three fields, so the object must hold five members: those three,
  // `prompt` and `creative_settings`.
  bool inputs_agree = provider_inputs.is_object() && provider_inputs.size() == fields.size() + 2 &&
                      provider_inputs.contains("prompt") && provider_inputs.contains("creative_settings");
  for (const auto& field : fields) inputs_agree = inputs_agree && provider_inputs.contains(field);
  // `inputs_agree` must be tested first: on a const object, `[]` may only be used with a key that
  // exists.
  if (!inputs_agree || !core::json_equal(provider_inputs["creative_settings"], settings)) {
    refuse_plan("The reviewed fal creative settings differ from native settings");
  }

  const Json& assets = core::member_or_null(plan, "input_assets");
  // Equal lengths are what allow `assets[i]` and `fields[i]` in the loop below.
  if (!assets.is_array() || assets.size() != images.size())
    refuse_plan("The reviewed fal media declarations are invalid");

  const Json media = profiles.media_requirements(route, settings);
  const Json content_types = media.value("content_types", Json::array());
  Json descriptors = Json::array();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const image_io::ImageResult& image = images[i];
    if (!asset_matches(assets[i], fields[i], image, provider_inputs, content_types)) refuse_plan(DECLARATIONS_DIFFER);
    bool has_alpha = image.has_alpha;
    // Pixels are loaded only when an image has an alpha channel and the route states `allow_alpha`
    // as false; a missing entry is null, which does not equal false. An alpha channel that is full
    // everywhere is then described as no alpha.
    if (has_alpha && media.value("allow_alpha", Json()) == false) {
      if (!image_load) refuse_plan("The reviewed fal input pixels are unavailable");
      cv::Mat pixels;
      try {
        pixels = image_load(image);
      } catch (const std::exception&) {
        refuse_plan("The reviewed fal input pixels are unavailable");
      }
      // The loaded array must also have the recorded size, since the descriptor below states the
      // recorded width and height.
      if (pixels.rows != image.height || pixels.cols != image.width || !opaque_four_channels(pixels)) {
        refuse_plan(OPACITY_REFUSED);
      }
      has_alpha = false;
    }
    descriptors.push_back(Json::object({{"width", image.width},
                                        {"height", image.height},
                                        {"content_type", assets[i]["content_type"]},
                                        {"has_alpha", has_alpha}}));
  }
  profiles.validate_media(route, settings, descriptors, false);

  const Json billable = profiles.billable(route, settings, static_cast<std::int64_t>(images.size()));
  // An absent member counts as an empty object, while an explicit null stays null. Keeping the
  // empty object as a named constant lets both branches be references, so the plan's value is not
  // copied.
  static const Json none_stated = Json::object();
  const Json& stated =
      plan.contains("billable_settings") ? core::member_or_null(plan, "billable_settings") : none_stated;
  if (!core::json_equal(stated, billable)) {
    refuse_plan("The reviewed fal billable settings differ from native settings");
  }
}

}  // namespace

// For `image_to_video`, one image gives `start_image` and two add `end_image`; a third gets no
// name, so the result can be shorter than `image_count` and callers must compare the sizes. Other
// tasks get `source_image`, then `reference_image_0`, `reference_image_1` and so on.
std::vector<std::string> input_fields(std::string_view task, std::size_t image_count) {
  std::vector<std::string> out;
  if (task == "image_to_video") {
    for (const char* field : {"start_image", "end_image"}) {
      if (out.size() < image_count) out.emplace_back(field);
    }
    return out;
  }
  if (image_count == 0) return out;
  out.emplace_back("source_image");
  for (std::size_t i = 0; i + 1 < image_count; ++i) out.push_back("reference_image_" + std::to_string(i));
  return out;
}

// Settings are canonical when turning them into node parameters and deriving them again gives the
// same object. A field that the derivation adds, drops or changes therefore refuses the whole set.
Json canonical_settings(const FalProfiles& profiles, const FalProfiles::BoundRoute& binding, const Json& supplied) {
  if (!supplied.is_object()) refuse_plan("The reviewed fal creative settings are unavailable");
  // Converted member by member: the conversion refuses values nested too
  // deeply, where a copy of the whole object would follow them.
  core::Mapping params;
  for (const auto& [field, value] : supplied.items())
    params.set(FalProfiles::param_name(field), core::value_from_json(value));
  // Comes after the conversion, which has by then refused values nested too deeply, so the copy
  // returned below is bounded.
  if (!core::json_equal(profiles.settings(binding.model, binding.task, params), supplied)) {
    refuse_plan("The reviewed fal creative settings are not canonical");
  }
  return supplied;
}

// Cheap checks on names and counts come first, then decoding, then a media check on the decoded
// pixels, and only then the preparation, whose results are read back and checked once more. A
// refusal at one stage spares the work of the later ones.
Json prepare_profile_inputs(const FalProfiles& profiles, const ManagedInputPreparation& preparation,
                            const Json& uploads, const ProfileInputRequest& request) {
  TESSARY_ASSERT(request.render_result && request.authorize_source, "both source functions are given");
  const FalProfiles::BoundRoute binding = profiles.bound_profile(request.operation, request.tag);
  const Json& route = *binding.route;
  const Json settings = canonical_settings(profiles, binding, request.creative_settings);

  if (!uploads.is_array() || uploads.empty()) refuse_plan("A reviewed fal input list is required");
  const std::vector<std::string> fields = input_fields(binding.task, uploads.size());
  // Uploads must come in field order, not merely carry the right names. Three uploads for
  // `image_to_video` already fail on size, because only two fields exist.
  bool fields_agree = fields.size() == uploads.size();
  for (std::size_t i = 0; fields_agree && i < uploads.size(); ++i) {
    fields_agree = uploads[i].is_object() && text_is(core::member_or_null(uploads[i], "field_name"), fields[i]);
  }
  if (!fields_agree) refuse_plan("The fal media fields differ from the reviewed model route");
  const Json media = profiles.media_requirements(route, settings);
  const auto count = static_cast<std::int64_t>(uploads.size());
  if (count < media_count(media, "minimum_images", 0) || count > media_count(media, "maximum_images", 0)) {
    refuse_plan("Connected image count differs from the reviewed model route");
  }

  const bool opaque_only = media.value("allow_alpha", Json()) == false;
  std::vector<DecodedInput> decoded;
  decoded.reserve(uploads.size());
  Json descriptors = Json::array();
  for (const auto& upload : uploads) {
    // Unknown members are refused instead of ignored, so a misspelt key cannot pass unnoticed.
    for (const auto& [key, value] : upload.items()) {
      if (key != "field_name" && key != "source_path" && key != "content_type" && key != "source_result") {
        refuse_plan("Invalid provider input descriptor");
      }
    }
    DecodedInput input;
    // A `source_result` object takes precedence, and a `source_path` beside it is not read. If it
    // is null or another type, the path is used.
    if (const auto result = upload.find("source_result"); result != upload.end() && result->is_object()) {
      input = request.render_result(*result);
    } else {
      const Json& path = core::member_or_null(upload, "source_path");
      const std::string expanded = path.is_string() && !path.get<std::string>().empty()
                                       ? core::expand_user(path.get<std::string>()).string()
                                       : std::string();
      // Approval is asked for the expanded path, the same string that is read below, and before
      // the file is opened.
      if (expanded.empty() || !request.authorize_source(expanded)) {
        refuse_plan("The provider input source is not approved on this computer");
      }
      input = preparation.source_pixels(expanded);
    }
    // Where the route takes no alpha, a fourth channel that is full everywhere carries nothing and
    // is dropped; one sample below full refuses the upload.
    if (opaque_only && input.pixels.channels() == 4) {
      if (!opaque_four_channels(input.pixels)) refuse_plan(OPACITY_REFUSED);
      cv::Mat opaque;
      cv::cvtColor(input.pixels, opaque, cv::COLOR_BGRA2BGR);
      input.pixels = std::move(opaque);
      // Released only after `pixels` has moved to the new buffer made by `cvtColor`, which does
      // not depend on the old owner.
      input.owner.reset();
    }
    // Size and alpha come from the decoded pixels; only the content type is taken from the
    // upload's own declaration.
    descriptors.push_back(Json::object({{"width", input.pixels.cols},
                                        {"height", input.pixels.rows},
                                        {"content_type", scalar_or_null(core::member_or_null(upload, "content_type"))},
                                        {"has_alpha", input.pixels.channels() == 4}}));
    decoded.push_back(std::move(input));
  }
  profiles.validate_media(route, settings, descriptors, false);

  const auto maximum_bytes = media.find("maximum_bytes");
  const std::int64_t maximum_images = media_count(media, "maximum_images", 0);
  // The route can lower the caller's byte limit but not raise it: 20 MB asked and 10 MB on the
  // route gives 10 MB. References need a route that takes more than one image, and
  // `image_to_video` treats its second image as an end image instead.
  ManagedInputOptions options{
      .cache = request.cache,
      .byte_limit = maximum_bytes != media.end() && maximum_bytes->is_number_integer()
                        ? std::min(request.byte_limit, maximum_bytes->get<std::int64_t>())
                        : request.byte_limit,
      .aggregate_byte_limit = request.aggregate_byte_limit,
      .allow_references = binding.task != "image_to_video" && maximum_images > 1,
      .allow_end_image = binding.task == "image_to_video",
      .allow_mask = false,
      .image_reference_limit = std::max<std::int64_t>(1, maximum_images),
      .references_require_source = true,
  };
  std::vector<ManagedUpload> managed;
  managed.reserve(uploads.size());
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const Json& type = core::member_or_null(uploads[i], "content_type");
    // Holds pointers into `decoded`, which must not grow or be destroyed until the preparation has
    // returned.
    managed.push_back(ManagedUpload{.field_name = fields[i],
                                    .content_type = type.is_string() ? type.get<std::string>() : std::string(),
                                    .decoded = &decoded[i]});
  }
  Json prepared = preparation.prepare_managed_inputs(managed, options);

  Json prepared_descriptors = Json::array();
  if (prepared.is_object() && prepared.contains("uploads") && prepared["uploads"].is_array()) {
    for (auto& item : prepared["uploads"]) {
      if (!item.is_object()) refuse_plan("The prepared input is unavailable. Prepare it again before quoting.");
      const Json digest = item.value("prepared_sha256", Json());
      const Json type = item.value("content_type", Json());
      // The stored file is looked up again by digest and type, so the alpha flag describes the
      // prepared bytes and not the pixels that went in.
      const std::filesystem::path file =
          preparation.read_prepared_input(request.cache, digest.is_string() ? digest.get<std::string>() : std::string(),
                                          type.is_string() ? type.get<std::string>() : std::string());
      const auto header = image_io::read_image_header(file);
      // A transparency entry counts as alpha even without an alpha channel. A file whose header
      // cannot be read is marked as having none.
      item["has_alpha"] = header.has_value() && (header->has_alpha || header->transparency_entry);
      prepared_descriptors.push_back(Json::object({{"width", item.value("width", Json())},
                                                   {"height", item.value("height", Json())},
                                                   {"content_type", type},
                                                   {"has_alpha", item["has_alpha"]},
                                                   {"byte_count", item.value("byte_count", Json())}}));
    }
  }
  // Unlike the first check, this one has the byte counts of the prepared files and passes `true`.
  profiles.validate_media(route, settings, prepared_descriptors, true);
  return prepared;
}

void validate_execution_plan(const FalProfiles& profiles, const Json& plan, const core::Mapping& params,
                             const core::Mapping& inputs, const ImageLoad& image_load) {
  // Only JSON exceptions are translated here; refusals raised inside `check_plan` pass through
  // with their more specific messages.
  try {
    check_plan(profiles, plan, params, inputs, image_load);
  } catch (const nlohmann::json::exception&) {
    // A plan whose members have shapes no check expected.
    refuse_plan(INVALID_PLAN);
  }
}

}  // namespace tessary::providers
