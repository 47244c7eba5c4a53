/*
 * Runs an image edit from node inputs to stored results. The handler turns away a mask the chosen
 * model cannot take, loads the inputs, settles the model id and hands one Item to the edit
 * function for that model's family. Routes that go through call_for push pixels into a
 * ResultStore, which fills the returned list as they come in; the extended and BytePlus routes get
 * a list of stored images back from their frame and convert it. The Item has to be complete before
 * a route runs, since the edit functions read pixels, prompt and parameters straight from it.
 */
#include "nodes/fal_image_to_image.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "executor/node_context.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/face_crop.hpp"
#include "provider_frame/byteplus_seedream.hpp"
#include "providers/cloud_edit.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "provider_frame/fal_extended_generation.hpp"
#include "providers/fal_image_arguments.hpp"
#include "providers/fal_model_table.hpp"
#include "provider_frame/fal_image_edits.hpp"
#include "providers/param_values.hpp"
#include "provider_frame/cloud_node_frame.hpp"

namespace tessary::nodes {
namespace fal_image_to_image {

using providers::text_param;

constexpr std::string_view FLUX_FILL = providers::FAL_FLUX_FILL;

// The table's image editors and the four Seedream models.
bool is_image_editor(std::string_view model) {
  // The row is null for an id the table does not hold, so it is tested before its kind is read.
  // Seedream ids count as editors whether or not they have a row.
  const providers::FalModel* row = providers::fal_model(model);
  return providers::is_seedream_id(model) || (row != nullptr && row->kind == providers::FalModelKind::IMAGE_EDITOR);
}

bool is_seedream(std::string_view model) { return providers::is_seedream_id(model); }

// A port that is absent and a port holding something other than an image both count as not
// connected.
bool has_image(const core::Mapping& inputs, std::string_view port) {
  const core::Value* value = inputs.find(port);
  return value != nullptr && image_io::is_image_result(*value);
}

// Everything one item works on.
struct Item {
  // The first three members are borrowed from the handler's arguments, so an Item must not outlive
  // the handler call that built it.
  const FalImageServices& services;
  const graph::NodeContext& context;
  const core::Mapping& inputs;
  providers::CloudInputs loaded;
  // What gets sent to the provider, derived from the loaded colour and alpha. The loaded planes
  // stay beside it because storing a result needs the alpha and colour matching needs the original
  // colour.
  cv::Mat provider_pixels;
  std::string prompt;
  std::string model;
  core::Mapping params;  // the route parameters
};

// Stores each result over the source as it arrives and announces it.
class ResultStore {
 public:
  // Keeps a reference to the item, so the item must outlive the store.
  ResultStore(const Item& item, std::function<std::string(std::size_t)> prefix, std::string format)
      : item_(item), prefix_(std::move(prefix)), format_(std::move(format)) {}

  void operator()(const cv::Mat& pixels) {
    // The number comes from the results already held, so it starts at 1: with the stem
    // "fal-recraft" the first image is "fal-recraft-1" and the second "fal-recraft-2". Appending
    // has to stay last, or the count would run ahead of the image being named.
    const image_io::ImageResult stored = provider_frame::cloud_result(
        item_.context, item_.loaded.primary, item_.loaded.alpha, pixels, prefix_(results_.size() + 1), format_);
    provider_frame::announce_artifact(item_.context, stored);
    results_.push_back(stored.to_value());
  }

  // Moves the list out, so call it once, after the provider call has returned and no more pixels
  // can arrive.
  core::List take() { return std::move(results_); }

 private:
  const Item& item_;
  std::function<std::string(std::size_t)> prefix_;
  std::string format_;
  core::List results_;
};

// The sink holds the store by reference. Each route therefore keeps its store as a local that
// lives until the provider call is over.
provider_frame::FalEditCall call_for(const Item& item, ResultStore& store) {
  return provider_frame::FalEditCall{.context = item.context,
                                .http = item.services.http,
                                .models = item.services.models,
                                .sink = [&store](const cv::Mat& pixels) { store(pixels); },
                                .limits = item.services.limits};
}

std::function<std::string(std::size_t)> numbered(std::string stem) {
  return [stem = std::move(stem)](std::size_t index) { return fmt::format("{}-{}", stem, index); };
}

// The mask plane of FLUX Fill: the mask's alpha when it uses alpha, else the
// grey of its colour.
cv::Mat mask_plane(const graph::NodeContext& context, const image_io::ImageResult& mask) {
  image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(context.services().image_store.load(mask));
  if (mask.uses_alpha) return split.alpha;
  cv::Mat grey;
  cv::cvtColor(split.bgr, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

core::Value flux_fill(Item& item) {
  // Checked before the port is read, because the next line dereferences the found value without a
  // test of its own.
  if (!has_image(item.inputs, "mask")) throw ValueError("FLUX Fill requires a connected Mask.");
  const auto mask = image_io::ImageResult::from_value(*item.inputs.find("mask"));
  const cv::Mat plane = mask_plane(item.context, mask);
  const cv::Mat& source = item.provider_pixels;
  // The mask is never resized to fit: a 1024 by 768 image with a 1024 by 1024 mask is refused
  // here, before any request is sent. The comparison uses the provider pixels, since those are
  // what the mask travels with.
  if (plane.size() != source.size()) {
    throw ValueError(fmt::format("FLUX Fill requires an exact-size mask: image is {}\u00d7{}, mask is {}\u00d7{}.",
                                 source.cols, source.rows, plane.cols, plane.rows));
  }
  ResultStore store(item, numbered("fal-flux-fill"), "png");
  (void)provider_frame::fal_flux_fill(call_for(item, store), source, plane, item.prompt, item.params);
  return core::Value(store.take());
}

core::Value lora_edit(Item& item) {
  // The weights are resolved from both the parameters and the inputs before the request, so a
  // failure here costs no provider call.
  const core::Json loras = providers::fal_lora_weights(item.params, item.model, &item.inputs);
  ResultStore store(item, numbered("fal-lora"), provider_frame::fal_lora_output_format(item.params));
  (void)provider_frame::fal_lora_edit(call_for(item, store), item.provider_pixels, item.prompt, item.params, loras);
  // Looks for a cancellation that came in during the request. Images that arrived by then have
  // already been stored and announced.
  item.context.check_cancelled();
  return core::Value(store.take());
}

core::Value recraft_edit(Item& item) {
  ResultStore store(item, numbered("fal-recraft"), "webp");
  (void)provider_frame::fal_recraft_edit(call_for(item, store), item.provider_pixels, item.prompt, item.params);
  return core::Value(store.take());
}

// Seedream directly through BytePlus: each image is stored as BytePlus
// hands it over.
core::Value byteplus_seedream(Item& item) {
  // The source goes first and the references follow in their loaded order. Copying a cv::Mat
  // copies only its header, so the pixels are shared.
  std::vector<cv::Mat> images{item.provider_pixels};
  images.insert(images.end(), item.loaded.references.begin(), item.loaded.references.end());
  const bool match_color = providers::flag_param(item.params, "match_color", false);
  const provider_frame::SeedreamCapture capture = [&item, match_color](const cv::Mat& pixels, std::int64_t index,
                                                                  const std::string& format) {
    cv::Mat result = pixels;
    if (match_color) {
      // This header shares its pixels with the loaded colour. A resize to a different size
      // allocates a new buffer for it, so the loaded colour stays intact for the next image.
      cv::Mat colour = item.loaded.bgr;
      if (colour.size() != result.size()) cv::resize(colour, colour, result.size(), 0, 0, cv::INTER_AREA);
      result = imaging::match_global_color(result, colour);
    }
    // Index and format come from the caller of the capture for each image, so no count is kept
    // here as ResultStore does.
    return provider_frame::cloud_result(item.context, item.loaded.primary, item.loaded.alpha, result,
                                    fmt::format("byteplus-{}-{}", item.model, index), format);
  };
  const auto stored = provider_frame::byteplus_generate_images(
      item.context, item.services.http, *item.services.models.byteplus,
      provider_frame::SeedreamRequest{
          .model = item.model, .mode = "edit", .params = item.params, .prompt = item.prompt, .images = images},
      capture);
  core::List results;
  for (const auto& image : stored) results.push_back(image.to_value());
  return core::Value(std::move(results));
}

core::Value image_editor_edit(Item& item) {
  // Rewritten before the route is chosen, so the BytePlus and fal requests both carry the same
  // prompt.
  item.prompt = providers::tile_editor_role_prompt(item.prompt, item.loaded.primary.name,
                                                    static_cast<std::int64_t>(item.loaded.references.size()));
  if (is_seedream(item.model) && text_param(item.params, "provider", "") == "byteplus") return byteplus_seedream(item);

  // Keeps what follows the last slash. Without a slash, rfind gives npos, and adding 1 wraps to 0,
  // so the whole id is kept. Dots become dashes: "family/model-4.5" gives "model-4-5" and the
  // prefix "fal-model-4-5".
  std::string slug = item.model.substr(item.model.rfind('/') + 1);
  std::replace(slug.begin(), slug.end(), '.', '-');
  std::string format;
  if (is_seedream(item.model)) {
    format = providers::seedream_provider_format(item.model, providers::find_param(item.params, "output_format"));
  } else if (item.model == "muse-image") {
    // This model ignores the output_format parameter.
    format = "webp";
  } else {
    format = text_param(item.params, "output_format", "jpeg");
  }
  ResultStore store(item, numbered("fal-" + slug), format);
  (void)provider_frame::fal_image_editor_edit(call_for(item, store),
                                          {item.provider_pixels, item.loaded.references, item.prompt, item.params});
  return core::Value(store.take());
}

core::Value nano_or_gpt_edit(Item& item, bool gpt) {
  ResultStore store(item, numbered("fal-" + item.model), text_param(item.params, "output_format", "jpeg"));
  const provider_frame::FalEditInputs inputs{item.provider_pixels, item.loaded.references, item.prompt, item.params};
  if (gpt) {
    (void)provider_frame::fal_gpt_edit(call_for(item, store), inputs);
  } else {
    (void)provider_frame::fal_nano_edit(call_for(item, store), inputs);
  }
  return core::Value(store.take());
}

core::Value extended_edit(Item& item) {
  std::vector<cv::Mat> images{item.provider_pixels};
  images.insert(images.end(), item.loaded.references.begin(), item.loaded.references.end());
  // The source and its alpha go along because the frame returns images already stored, with no
  // ResultStore in between. The pointer stays valid as the item outlives the call.
  const auto stored = provider_frame::run_fal_extended_generation(item.context, item.services.http, item.services.models,
                                                          {.params = item.params,
                                                           .prompt = item.prompt,
                                                           .images = images,
                                                           .source = &item.loaded.primary,
                                                           .source_alpha = item.loaded.alpha},
                                                          item.services.limits);
  core::List results;
  for (const auto& image : stored) results.push_back(image.to_value());
  return core::Value(std::move(results));
}

}  // namespace fal_image_to_image

namespace fi2i = fal_image_to_image;

// Order matters: the default fills in a missing model, fal_runs_as maps that choice, and the
// Seedream lookup works on the mapped id.
std::string fal_image_to_image_model(const core::Mapping& params) {
  return providers::seedream_model_id(providers::fal_runs_as(providers::text_param(params, "model", "gpt-image-2")));
}

core::Value skin_fal_handler(const FalImageServices& services, const graph::NodeContext& context,
                             const core::Mapping& params, const core::Mapping& inputs) {
  // Tests the model as chosen in the parameters, before any id mapping and before any input is
  // loaded.
  if (fi2i::has_image(inputs, "mask") && providers::text_param(params, "model", "gpt-image-2") != fi2i::FLUX_FILL) {
    throw ValueError(
        "This FAL route does not support a connected mask. Choose ChatGPT for a GPT Image mask, or disconnect the "
        "mask.");
  }
  fi2i::Item item{.services = services,
                  .context = context,
                  .inputs = inputs,
                  .loaded = provider_frame::cloud_inputs(context, inputs, &params),
                  .provider_pixels = {},
                  .prompt = {},
                  .model = fal_image_to_image_model(params),
                  .params = params};
  item.provider_pixels = providers::provider_input_pixels(item.loaded.primary, item.loaded.bgr, item.loaded.alpha);
  item.prompt = providers::tile_preserving_prompt(item.loaded.prompt, item.loaded.primary.name);

  core::List flags;
  for (const bool flag : provider_frame::provider_lossless_inputs(context, inputs)) flags.emplace_back(flag);
  // Written into the item's own copy, leaving the caller's parameters alone. Edit functions that
  // receive only the parameters then see the same id the routing below uses.
  item.params.set("model", core::Value(item.model));
  item.params.set(std::string(providers::LOSSLESS_INPUTS_PARAM), core::Value(std::move(flags)));

  // The first match wins, so a model on the extended list goes there even if the table also has a
  // row for it.
  const auto& extended = services.models.fal_extended->edit_models();
  if (std::find(extended.begin(), extended.end(), item.model) != extended.end()) return fi2i::extended_edit(item);
  if (const providers::FalModel* row = providers::fal_model(item.model);
      row != nullptr && row->kind == providers::FalModelKind::FLUX_LORA && !row->image_route.empty()) {
    return fi2i::lora_edit(item);
  }
  if (item.model == fi2i::FLUX_FILL) return fi2i::flux_fill(item);
  if (item.model == "recraft-v3") return fi2i::recraft_edit(item);
  if (fi2i::is_image_editor(item.model)) return fi2i::image_editor_edit(item);
  // Whatever matched nothing above ends here. The prefix picks the request: "gpt-image-2" goes to
  // the GPT edit, an id without that prefix to the nano edit.
  return fi2i::nano_or_gpt_edit(item, item.model.starts_with("gpt-image-"));
}

}  // namespace tessary::nodes
