/*
 * Turns a video node's parameters and inputs into one paid fal request and returns the finished
 * video as a clip. Generation tries three argument builders in turn, the profiles, then MiniMax,
 * then the built-in model table, while upscaling and frame interpolation share one transform. The
 * profile and MiniMax routes first build their arguments with placeholder addresses, so that bad
 * settings are refused before an image is uploaded. Every route then goes through a FalVideoCall
 * made for that run: open the client, upload the inputs, submit, download, probe. The definitions
 * at the end tie these handlers to node parameters and cost estimators.
 */
#include "video/fal_video_nodes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"
#include "media/clip_render.hpp"
#include "media/media_probe.hpp"
#include "providers/fal_profiles.hpp"
#include "providers/fal_model_table.hpp"
#include "providers/fal_provider.hpp"
#include "providers/fal_request.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_input_preparation.hpp"
#include "storage/storage_locations.hpp"
#include "video/fal_3d_node.hpp"
#include "video/internal/generator_declaring.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"
#include "provider_frame/fal_subscription.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Json;
using namespace internal;
using core::Mapping;
using core::Value;
using providers::flag_param;
using providers::text_param;

namespace {

// Thrown as a ValueError by generate_builtin for sora-2 and sora-2-pro, before an endpoint is
// looked up or a client opened.
constexpr std::string_view SORA_END_OF_LIFE =
    "Sora API end of life: September 24, 2026. New Sora generation is unavailable; existing workflows and outputs are "
    "preserved.";

// Prefix tests, so a whole family such as "seedance-2" and "seedance-2.5" matches; single models
// are compared by full name where their limits differ.
bool is_seedance(std::string_view model) { return model.starts_with("seedance-"); }
bool is_kling(std::string_view model) { return model.starts_with("kling-"); }

// The prompt input when connected, else the parameter; trimmed.
std::string video_prompt(const Mapping& params, const Mapping& inputs) {
  // A connected input wins even when its text is empty: the parameter is then not consulted, and
  // generate refuses the empty prompt.
  const Value* input = inputs.find("prompt");
  const bool connected = input != nullptr && !input->is_null();
  return core::strip_text(connected ? core::text_form(*input) : text_param(params, "prompt", ""));
}

// Folds an absent port and a null value into one null pointer. The pointer refers into `inputs`,
// so it is valid only as long as that mapping.
const Value* connected(const Mapping& inputs, std::string_view port) {
  const Value* value = inputs.find(port);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// The normalized images are turned back into Values so that they can share one list with the start
// and end images. An unconnected port gives an empty list.
std::vector<Value> references_of(const Mapping& inputs) {
  std::vector<Value> out;
  if (const Value* references = connected(inputs, "references")) {
    for (const auto& image : image_io::normalize_references(*references)) out.push_back(image.to_value());
  }
  return out;
}

// Addresses numbered from 1, so a count of 2 ends in input-1.png and input-2.png. They let an
// argument builder see the right number of images before any upload; what it builds from them is
// discarded.
std::vector<std::string> placeholders(std::size_t count) {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < count; ++i) urls.push_back(fmt::format("https://v3.fal.media/files/input-{}.png", i + 1));
  return urls;
}

// The one-call state of a handler: the client, created when the checks
// that need no network have passed.
class FalVideoCall {
 public:
  // Keeps references only, so services and context must outlive the call. The handlers meet this
  // by making it a local variable of one run.
  FalVideoCall(const FalVideoServices& services, executor::NodeContext& context)
      : services_(services), context_(context) {}

  // The provider key is read here and not in the constructor, so checks placed before this call
  // can fail without needing a key. It must run before finish, which uses the client without
  // testing for it.
  void open_client() { client_.emplace(*services_.http, provider_frame::provider_key(context_), services_.wait, services_.clock); }

  // The fal storage address of one input value.
  std::string upload(const Value& value) {
    // Text that is already an http, https or data address is passed on unchanged and needs no
    // client. Other text goes on to be resolved to a file below.
    if (value.is_text()) {
      const std::string& text = value.as_text();
      if (text.starts_with("http://") || text.starts_with("https://") || text.starts_with("data:")) return text;
    }
    TESSARY_ASSERT(client_.has_value(), "the client is opened before any upload");
    // A clip value is rendered by ffmpeg at this point, which can take a while; cancellation is
    // therefore asked again before the upload starts.
    const fs::path file = path_for_asset(context_, value, internal::video_cache_folder(context_, "provider-inputs"));
    context_.check_cancelled();
    const providers::FalClient& client = *client_;
    std::string url;
    // Image results go through the preparation step, which calls back with the file to send; clips
    // and other files are uploaded as they are.
    if (image_io::is_image_result(value)) {
      url = providers::upload_prepared_provider_file(
          [&client](const fs::path& copy) { return client.upload_file(copy); }, file, context_.services().work_dir);
    } else {
      url = client.upload_file(file);
    }
    // The address goes straight into a paid request, so anything but an http or https one stops
    // the run before submission.
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      throw RuntimeError("FAL returned an invalid upload URL");
    }
    return url;
  }

  // Uploads one after another and keeps the order: urls[i] belongs to values[i]. Callers rely on
  // this, as they put the start image first.
  std::vector<std::string> upload_all(const std::vector<Value>& values) {
    std::vector<std::string> urls;
    for (const auto& value : values) urls.push_back(upload(value));
    return urls;
  }

  // Submits once, downloads the result and returns the clip.
  Value finish(std::string_view endpoint, const Json& arguments) {
    // The paid step. A refusal that can be decided from the inputs belongs before this line,
    // because an error thrown below comes after the job was submitted.
    const Json response = provider_frame::subscribe_paid(context_, *client_, endpoint, arguments);
    context_.check_cancelled();
    // Looks one level at a time so that no missing key is indexed: a response that is no object, a
    // missing or non-object "video" and a missing or null "url" all end in the same error.
    const Json* video = response.is_object() && response.contains("video") ? &response["video"] : nullptr;
    const Json* url = video != nullptr && video->is_object() && video->contains("url") ? &(*video)["url"] : nullptr;
    if (url == nullptr || url->is_null()) throw RuntimeError("FAL result does not contain video.url");
    // A url of another JSON type, such as a number, leaves `text` null and is refused together
    // with unknown schemes. Only the scheme is tested here; the host is judged by
    // download_fal_video.
    const std::string* text = url->is_string() ? &url->get_ref<const std::string&>() : nullptr;
    if (text == nullptr ||
        !(text->starts_with("http://") || text->starts_with("https://") || text->starts_with("data:"))) {
      throw RuntimeError("FAL returned an invalid video URL");
    }
    // The clip refers to the stored copy and not to fal's address, so it does not depend on how
    // long fal keeps the file.
    const fs::path stored = download_fal_video(context_, *services_.http, *text, services_.clock);
    context_.check_cancelled();
    const media::MediaSource source =
        media::probe_source(stored, context_.tool("ffprobe"), internal::cancel_check(context_));
    // The endpoint and the whole response travel in the clip's metadata, so a result can be traced
    // to the request that made it.
    Mapping provider;
    provider.set("name", Value("FAL"));
    provider.set("endpoint", Value(std::string(endpoint)));
    provider.set("response", core::value_from_json(response));
    Mapping metadata;
    metadata.set("provider", Value(std::move(provider)));
    return internal::clip_output(media::source_clip(source, fal_clip_name(endpoint), core::FrozenDict(metadata)));
  }

  // A generation's submission and result, between its two progress marks.
  Value generation(const std::string& model, std::string_view endpoint, const Json& arguments) {
    // The closing mark is sent only after finish has returned, so a failed or cancelled run stays
    // at 0.08 and never reports completion.
    context_.emit_progress(0.08, "FAL " + model + ": submitting");
    Value clip = finish(endpoint, arguments);
    context_.emit_progress(1.0, "FAL " + model + ": complete");
    return clip;
  }

 private:
  const FalVideoServices& services_;
  executor::NodeContext& context_;
  std::optional<providers::FalClient> client_;
};

// ---- the three families ------------------------------------------------------

Value generate_profile(const FalVideoServices& services, executor::NodeContext& context, std::string_view mode,
                       const std::string& model, const std::string& prompt, const Mapping& params,
                       const Mapping& inputs) {
  // Checks and uploads work on one ordered image list: the start image first, then either the
  // References (keyframes) or the end image (image to video). The builder receives bare addresses,
  // so position is all that tells the images apart.
  const providers::FalProfiles& profiles = *services.models->fal_profiles;
  const bool image_mode = mode == "image";
  std::string task = "text_to_video";
  // In text mode the task parameter is ignored; in image mode an empty one means image_to_video.
  if (image_mode) {
    task = text_param(params, "fal_profile_task", "");
    if (task.empty()) task = "image_to_video";
  }
  // The second half refuses text_to_video chosen in image mode. In text mode the task is still its
  // initial value and passes.
  if ((task != "text_to_video" && task != "image_to_video" && task != "keyframes_to_video") ||
      (task == "text_to_video" && image_mode)) {
    throw ValueError("Unsupported reviewed video input mode");
  }
  // Left null in text mode even when an image is connected; the text branch below looks at the
  // port itself to refuse it.
  const Value* start = image_mode ? connected(inputs, "image") : nullptr;
  const Value* end = connected(inputs, "end_image");
  const std::vector<Value> references = references_of(inputs);
  std::vector<Value> images;
  if (start != nullptr) images.push_back(*start);
  // Keyframes with a start image and two References give three images; image_to_video with a start
  // and an end image gives two. Each task refuses the other's extra input instead of dropping it
  // silently.
  if (task == "keyframes_to_video") {
    if (end != nullptr) throw ValueError("Keyframes use the start image and connected References, not an end image");
    images.insert(images.end(), references.begin(), references.end());
  } else if (task == "image_to_video") {
    if (!references.empty()) throw ValueError("Choose Keyframes to use connected References");
    if (end != nullptr) images.push_back(*end);
  } else if (!references.empty() || connected(inputs, "image") != nullptr || end != nullptr) {
    throw ValueError("This reviewed text route does not accept connected images");
  }
  // Without this check an end image or a Reference would move to index 0 and be sent as the start
  // image.
  if (image_mode && start == nullptr) throw ValueError("Image to Video requires a start image");

  (void)profiles.arguments(model, task, params, prompt, placeholders(images.size()));
  // One descriptor per image, in the order of `images`. Width, height and alpha come from the
  // image result, so a hosted address given as text is refused on this route although upload would
  // accept it.
  Json descriptors = Json::array();
  for (const auto& image : images) {
    if (!image_io::is_image_result(image)) throw ValueError("The reviewed video route requires resolved image inputs");
    const image_io::ImageResult handle = image_io::ImageResult::from_value(image);
    descriptors.push_back(Json{{"width", handle.width},
                               {"height", handle.height},
                               {"content_type", "image/png"},
                               {"has_alpha", handle.has_alpha}});
  }
  // The route is dereferenced on the next line, so a model without a profile for this task has to
  // stop here.
  const Json* route = profiles.profile(model, task);
  if (route == nullptr) throw ValueError("Unsupported reviewed video input mode");
  profiles.validate_media(*route, profiles.settings(model, task, params), descriptors, false);

  // Last exit before the key is read and images leave the machine.
  context.check_cancelled();
  FalVideoCall call(services, context);
  call.open_client();
  // Built a second time from the same model, task, parameters and prompt, now with the uploaded
  // addresses. Keep both calls alike, or the first no longer checks what is really sent.
  const providers::FalRequest request = profiles.arguments(model, task, params, prompt, call.upload_all(images));
  return call.generation(model, request.endpoint, request.arguments);
}

// Same pattern as the profile route, a trial build before the uploads and a real one after, but
// References are collected in both modes and the end frame is passed apart from the other images.
Value generate_minimax(const FalVideoServices& services, executor::NodeContext& context, std::string_view mode,
                       const std::string& model, const std::string& prompt, const Mapping& params,
                       const Mapping& inputs) {
  const Value* start = mode == "image" ? connected(inputs, "image") : nullptr;
  if (mode == "image" && start == nullptr) throw ValueError("Image to Video requires a start image");
  std::vector<Value> assets;
  if (start != nullptr) assets.push_back(*start);
  for (auto& reference : references_of(inputs)) assets.push_back(std::move(reference));
  const Value* end = connected(inputs, "end_image");
  // Present exactly when an end image is connected, so the trial build sees the same combination
  // of inputs as the real one.
  const std::optional<std::string> end_placeholder =
      end != nullptr ? std::optional<std::string>("https://v3.fal.media/files/end-frame.png") : std::nullopt;
  (void)services.minimax->arguments(model, mode, params, prompt, placeholders(assets.size()), end_placeholder);

  context.check_cancelled();
  FalVideoCall call(services, context);
  call.open_client();
  const std::vector<std::string> urls = call.upload_all(assets);
  // Uploaded apart from `assets` because the builder takes the end frame as its own argument; in
  // the list it would count as one more image.
  const std::optional<std::string> end_url =
      end != nullptr ? std::optional<std::string>(call.upload(*end)) : std::nullopt;
  const providers::FalRequest request = services.minimax->arguments(model, mode, params, prompt, urls, end_url);
  return call.generation(model, request.endpoint, request.arguments);
}

// The whole-number part of the `duration` parameter.
std::int64_t whole_seconds(const Mapping& params) {
  // The bound of 1e9 and the finite test keep the cast to a 64-bit integer defined. Truncation
  // goes toward zero: 3.9 becomes 3, which Kling accepts and Seedance refuses.
  const double seconds = internal::param_number(params, "duration", 4.0);
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e9) throw ValueError("Video duration must be a number");
  return static_cast<std::int64_t>(std::trunc(seconds));
}

Value generate_builtin(const FalVideoServices& services, executor::NodeContext& context, std::string_view mode,
                       const std::string& model, const std::string& prompt, const Mapping& params,
                       const Mapping& inputs) {
  // Builds the request by hand for models that neither the profiles nor MiniMax claim. Connected
  // References matter early, as they choose another endpoint as well as other image arguments.
  const bool image_mode = mode == "image";
  const std::vector<Value> references = references_of(inputs);
  if (!references.empty() && !is_seedance(model)) {
    throw ValueError("Connected References are currently supported by Seedance models");
  }
  if (is_seedance(model) && services.models->byteplus->execution_model_retired(model)) {
    throw ValueError("Seedance 1.5 Pro has been retired from Kiv.");
  }
  if (model == "sora-2" || model == "sora-2-pro") throw ValueError(std::string(SORA_END_OF_LIFE));
  if (model == "veo-3.1" && !image_mode) throw ValueError("Veo 3.1 supports only one start image in this release");
  // Empty for a model missing from the table, for one that is no video model and for one whose
  // route for this mode is empty, so one test covers all three.
  const std::string endpoint(builtin_fal_video_endpoint(model, mode, !references.empty()));
  if (endpoint.empty()) throw ValueError("Unsupported FAL video model: " + model);

  const Value* start = image_mode ? connected(inputs, "image") : nullptr;
  const Value* end = connected(inputs, "end_image");
  if (image_mode && start == nullptr) throw ValueError("Image to Video requires a start image");
  if (!references.empty()) {
    // The start image counts toward the limit because it is sent in the same list. For seedance-2
    // a start image with 8 References makes 9 and passes; with 9 it makes 10 and is refused.
    const std::size_t limit = model == "seedance-2.5" ? 30 : 9;
    if (references.size() + (start != nullptr ? 1 : 0) > limit) {
      throw ValueError(fmt::format("Seedance accepts at most {} total reference images", limit));
    }
    if (end != nullptr) throw ValueError("Seedance reference generation does not support an end frame");
  }

  FalVideoCall call(services, context);
  call.open_client();

  const std::int64_t duration = whole_seconds(params);
  const std::string resolution = text_param(params, "resolution", "720p");
  // The duration was already cut to whole seconds, so 4.5 counts as 4 here.
  if (model == "veo-3.1") {
    if (duration != 4 || resolution != "720p") {
      throw ValueError("Veo 3.1 is fixed at four seconds and 720p in this release");
    }
  } else if (is_kling(model)) {
    if (duration < 3 || duration > 15) throw ValueError("Kling duration must be from 3 to 15 seconds");
  } else {
    // Every model that is neither veo-3.1 nor Kling lands here and gets Seedance's range. Give a
    // new family its own branch, both here and where the arguments are filled in.
    const std::int64_t longest = model == "seedance-2.5" ? 30 : 15;
    if (duration < 4 || duration > longest) {
      throw ValueError(fmt::format("Seedance duration must be from 4 to {} seconds", longest));
    }
  }

  Json arguments = Json::object();
  arguments["prompt"] = prompt;
  // Sent as text, so six seconds becomes "6". Veo replaces it below with "4s", its own spelling
  // with a unit.
  arguments["duration"] = std::to_string(duration);
  if (model == "veo-3.1") {
    arguments["duration"] = "4s";
    arguments["resolution"] = "720p";
    arguments["aspect_ratio"] = "auto";
    arguments["generate_audio"] = true;
  } else if (is_seedance(model)) {
    arguments["resolution"] = resolution;
    arguments["aspect_ratio"] = text_param(params, "aspect_ratio", "auto");
    arguments["generate_audio"] = flag_param(params, "generate_audio", true);
  } else {
    // The fallback for models that are neither veo-3.1 nor Seedance, in practice Kling. The
    // resolution parameter is not sent here, so changing it has no effect on these models.
    arguments["generate_audio"] = flag_param(params, "generate_audio", true);
    arguments["shot_type"] = text_param(params, "shot_type", "customize");
    if (model == "kling-v3-pro") {
      arguments["negative_prompt"] = text_param(params, "negative_prompt", "");
      arguments["cfg_scale"] = internal::param_number(params, "guidance", 0.5);
    }
  }

  if (image_mode) {
    const std::string start_url = call.upload(*start);
    // The same start image goes under a different key for kling-v3-pro than for the other models.
    arguments[model == "kling-v3-pro" ? "start_image_url" : "image_url"] = start_url;
    if (end != nullptr) {
      if (model == "veo-3.1") throw ValueError("veo-3.1 does not accept an end frame in this release");
      arguments["end_image_url"] = call.upload(*end);
    }
    if (!references.empty()) {
      // With References the start image moves to the head of image_urls, and its single key is
      // removed so that it is not sent twice. Erasing "image_url" is enough because only Seedance
      // gets this far with References. A start image and two References give three addresses.
      arguments.erase("image_url");
      std::vector<std::string> urls{start_url};
      for (auto& url : call.upload_all(references)) urls.push_back(std::move(url));
      arguments["image_urls"] = urls;
    }
  } else if (!references.empty()) {
    // Text mode with References: there is no start image, so the list holds the References alone.
    arguments["image_urls"] = call.upload_all(references);
  }

  return call.generation(model, endpoint, arguments);
}

// The prompt is required for all routes and is checked once here. The order of the tests matters:
// a model known to the profiles never reaches MiniMax or the built-in table, even if listed there
// too.
Value generate(const FalVideoServices& services, std::string_view mode, executor::NodeContext& context,
               const Mapping& params, const Mapping& inputs) {
  const std::string model = text_param(params, "model", "seedance-2");
  const std::string prompt = video_prompt(params, inputs);
  if (prompt.empty()) throw ValueError("Video generation requires a prompt");
  // Asks whether the model has a profile at all, so it uses text_to_video in image mode too. A
  // model with only image profiles would not be found by this test.
  if (services.models->fal_profiles->profile(model, "text_to_video") != nullptr) {
    return generate_profile(services, context, mode, model, prompt, params, inputs);
  }
  if (services.minimax->is_model(model))
    return generate_minimax(services, context, mode, model, prompt, params, inputs);
  return generate_builtin(services, context, mode, model, prompt, params, inputs);
}

// A transform of one clip: `arguments` completed by the uploaded clip first.
Value transform(const FalVideoServices& services, executor::NodeContext& context, const Mapping& inputs,
                std::string_view missing, std::string_view label, std::string_view endpoint, const Json& settings) {
  // `missing` is the message for a node without a clip. It is dealt with before the client is
  // opened.
  const media::Clip clip = internal::input_clip(inputs, "video", missing);
  FalVideoCall call(services, context);
  call.open_client();
  Json arguments = Json::object();
  arguments["video_url"] = call.upload(clip.to_value());
  // Copied after video_url, so a setting with that name would replace the uploaded clip's address.
  for (auto member = settings.begin(); member != settings.end(); ++member) arguments[member.key()] = *member;
  context.emit_progress(0.08, fmt::format("{}: submitting", label));
  return call.finish(endpoint, arguments);
}

// What the fal video handlers reach fal and the documents through.
FalVideoServices fal_services(std::shared_ptr<const net::HttpClient> http,
                                     const VideoPricesPtr& prices = nullptr) {
  // Without prices, `models` and `minimax` stay null. The two transforms never read them, but
  // generate dereferences both, so a generator handler must be given prices.
  if (!http) http = std::make_shared<const net::HttpClient>();
  return {.http = std::move(http),
          .models = prices ? prices->shared_models() : nullptr,
          .minimax = prices ? prices->minimax() : nullptr};
}


// A fal video tool: one clip in, one processed clip out.
NodeBuilder video_tool(const char* type_id, const char* label, const char* help, const std::string& output_label) {
  // Returns an unfinished builder; the caller still has to add parameters, estimator and handler
  // and call build.
  NodeBuilder declaration = provider_tool(type_id, label, "Video Generation", help);
  declaration.inputs({Port("video", PortType::VIDEO, "Video")}).outputs({Port("video", PortType::VIDEO, output_label)});
  return declaration;
}


}  // namespace

// References take precedence over the mode, so a text and an image request with References share
// one route. An empty view means that there is no route.
std::string_view builtin_fal_video_endpoint(std::string_view model, std::string_view mode, bool references) {
  const providers::FalModel* row = providers::fal_model(model);
  if (row == nullptr || row->kind != providers::FalModelKind::VIDEO) return {};
  if (references) return row->extra_route;
  return mode == "image" ? row->image_route : row->text_route;
}

// The last path segment with underscores turned into dashes: "a/b/image_to_video" gives
// "fal-image-to-video". An empty endpoint or one ending in a slash gives "fal-video".
std::string fal_clip_name(std::string_view endpoint) {
  const std::size_t slash = endpoint.rfind('/');
  std::string label(endpoint.substr(slash == std::string_view::npos ? 0 : slash + 1));
  std::replace(label.begin(), label.end(), '_', '-');
  return "fal-" + (label.empty() ? std::string("video") : label);
}

// Clips are rendered to a new file, everything else is left to path_for_image. A list holding one
// item is unwrapped for the clip test only; the kind test and path_for_image get the value as it
// came.
fs::path path_for_asset(const executor::NodeContext& context, const Value& value, const fs::path& folder) {
  const Value* item = &value;
  if (const auto* items = core::list_items(value); items != nullptr && items->size() == 1) item = &items->front();
  if (media::is_clip_value(*item)) {
    // The folder has to exist before the clip is rendered into it.
    core::create_private_directories(folder);
    return media::render_clip(media::Clip::from_value(*item), folder, context.tool("ffmpeg"),
                              internal::cancel_check(context))
        .path;
  }
  if (!image_io::is_image_result(value) && !value.is_text() && value.kind() != Value::Kind::Path) {
    throw TypeError("FAL assets must be images, videos, audio files, or hosted URLs");
  }
  return path_for_image(context, value, folder);
}

// The mode is copied into a string because the handler outlives this call, and a captured view
// could dangle. The services are shared by all runs of the handler and stay const; per-run state
// lives in FalVideoCall.
graph::NodeHandler fal_video_handler(FalVideoServices services, std::string_view mode) {
  TESSARY_ASSERT(mode == "text" || mode == "image", "a fal video mode is text or image");
  return [services = std::move(services), mode = std::string(mode)](executor::NodeContext& context,
                                                                    const Mapping& params, const Mapping& inputs) {
    return generate(services, mode, context, params, inputs);
  };
}

graph::NodeHandler fal_upscale_handler(FalVideoServices services) {
  return
      [services = std::move(services)](executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
        Json settings = Json::object();
        // The only parameter sent. The fallback of 2.0 repeats the default in
        // fal_upscale_definition; change them together.
        settings["scale"] = internal::param_number(params, "scale", 2.0);
        return transform(services, context, inputs, "FAL Video Upscale requires a video", "FAL Video Upscale",
                         providers::fal_tool_route(providers::FAL_VIDEO_UPSCALER), settings);
      };
}

graph::NodeHandler fal_frame_interpolation_handler(FalVideoServices services) {
  return
      [services = std::move(services)](executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
        const bool calculated = flag_param(params, "use_calculated_fps", true);
        Json settings = Json::object();
        settings["num_frames"] = internal::param_integer(params, "num_frames", 1);
        settings["use_scene_detection"] = flag_param(params, "use_scene_detection", true);
        settings["use_calculated_fps"] = calculated;
        settings["video_quality"] = text_param(params, "video_quality", "high");
        settings["video_write_mode"] = text_param(params, "video_write_mode", "balanced");
        // Sent only when the calculated rate is off, matching the definition, which shows the
        // field only then. The fallbacks here repeat the defaults declared there.
        if (!calculated) settings["fps"] = internal::param_integer(params, "fps", 8);
        return transform(services, context, inputs, "FAL Frame Interpolation requires a video",
                         "FAL Frame Interpolation", providers::fal_tool_route(providers::FAL_FILM_INTERPOLATION), settings);
      };
}

// `prices` is dereferenced at once and must not be null. The estimator captures the shared
// pointer, which keeps the price data alive as long as the node definition. Any mode other than
// TEXT gets the image handler.
graph::NodeDefinitionPtr fal_video_generator_definition(const VideoPricesPtr& prices, std::string type_id,
                                                        std::string label, VideoMode mode,
                                                        std::shared_ptr<const net::HttpClient> http) {
  return internal::video_generator(*prices, std::move(type_id), std::move(label), mode, internal::VideoRoute::FAL)
      .set(&NodeFields::paid_estimator,
           graph::CostEstimator(
               [prices, mode](const core::Mapping& params) { return prices->fal_video_cost(params, mode); }))
      .handler(fal_video_handler(fal_services(std::move(http), prices), mode == VideoMode::TEXT ? "text" : "image"))
      .build();
}

// "output_megapixels" is required but never reaches fal: the handler reads only the scale. It is
// there for the cost estimate, so the user has to work it out from the clip and the scale.
graph::NodeDefinitionPtr fal_upscale_definition(std::shared_ptr<const net::HttpClient> http) {
  return video_tool("video_fal_upscale", "FAL Video Upscale",
                    "Upscale one video through FAL RealESRGAN. Runs only when requested.", "Upscaled Video")
      .params(std::vector<graph::ParamSchema>{
          Param::number("scale", "Scale", 2.0).range(1.01, 8.0).step(0.1).slider(),
          Param("output_megapixels", "Output Megapixels", ParamKind::NUMBER)
              .required()
              .min(0.0)
              .help("Expected output width × height in megapixels. Kiv applies FAL's current rate.")})
      .set(&NodeFields::paid_estimator, VideoPrices::upscale_cost)
      .handler(fal_upscale_handler(fal_services(std::move(http))))
      .set(&NodeFields::renders_video_for_plan, true)
      .build();
}

// "compute_seconds" likewise serves the estimate and is not part of the request. The other
// parameters map one to one to request keys, so renaming one here means renaming it in the handler
// too.
graph::NodeDefinitionPtr fal_frame_interpolation_definition(std::shared_ptr<const net::HttpClient> http) {
  return video_tool("video_fal_frame_interpolation", "FAL Frame Interpolation",
                    "Interpolate frames through FAL FILM. Runs only when requested.", "Interpolated Video")
      .params(std::vector<graph::ParamSchema>{
          Param::integer("num_frames", "Frames Between", 1).range(1, 8),
          Param::boolean("use_scene_detection", "Scene Detection", true),
          Param::boolean("use_calculated_fps", "Calculated FPS", true),
          Param::integer("fps", "Output FPS", 8).range(1, 240).visible_when("use_calculated_fps", false),
          Param::select("video_quality", "Video Quality", "high", {"low", "medium", "high", "maximum"}),
          Param::select("video_write_mode", "Write Mode", "balanced", {"fast", "balanced", "small"}),
          Param("compute_seconds", "Estimated Compute Seconds", ParamKind::NUMBER)
              .required()
              .min(0.0)
              .help("Expected provider compute time. Kiv applies FAL's current rate.")})
      .set(&NodeFields::paid_estimator, VideoPrices::interpolation_cost)
      .handler(fal_frame_interpolation_handler(fal_services(std::move(http))))
      .set(&NodeFields::renders_video_for_plan, true)
      .build();
}

}  // namespace tessary::video
