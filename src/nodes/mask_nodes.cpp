#include "nodes/mask_nodes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/subject_guidance.hpp"
#include "nodes/image_source.hpp"
#include "nodes/internal/image_node_support.hpp"
#include "nodes/restore_node.hpp"
#include "nodes/source_paths.hpp"
#include "storage/cache_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::nodes {

namespace {

using core::Json;
using image_io::ImageResult;

constexpr std::string_view MASK_SUFFIX = ".png";
// Paint at or above this grey level counts as painted.
constexpr int PAINT_LEVEL = 32;
constexpr int LEAST_PAINT = 9;
// Feathers within the declared range blur exactly; larger ones take the
// reduced wide blur.
constexpr double LARGEST_EXACT_FEATHER = 24.0;

std::string trimmed_lower(const core::Mapping& params, std::string_view name) {
  return core::to_lower(core::strip_text(text_param(params, name, "")));
}

// A choice written as digits ("1036"); `fallback` for anything else.
int choice_integer(const core::Mapping& params, std::string_view name, int fallback) {
  const core::Value* value = params.find(name);
  if (value == nullptr) return fallback;
  if (value->is_int()) return static_cast<int>(std::clamp<std::int64_t>(value->as_int(), -1000000, 1000000));
  if (!value->is_text()) return fallback;
  const std::string text = core::strip_text(value->as_text());
  int out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return fallback;
  return out;
}

struct LoadedBgr {
  ImageResult image;
  cv::Mat bgr;
};

LoadedBgr load_bgr(const executor::NodeContext& context, const core::Mapping& inputs) {
  LoadedBgr out{.image = required_image(inputs, "image"), .bgr = cv::Mat()};
  const image_io::PixelArray pixels = context.services().image_store.load(out.image);
  out.bgr = image_io::split_bgr_alpha_u8(pixels).bgr;
  return out;
}

// The model's progress, its completed count clamped into 0..total.
models::ModelProgress model_progress(const executor::NodeContext& context) {
  return [&context](std::int64_t completed, std::int64_t total, const std::string& message) {
    if (total <= 0) return;
    executor::ProgressDetails details;
    if (!message.empty()) details.phase = message;
    context.progress(std::clamp<std::int64_t>(completed, 0, total), total, details);
  };
}

// Stops a model's first download when the run is cancelled.
models::CancellationCheck model_cancellation(const executor::NodeContext& context) {
  return [&context] { context.check_cancelled(); };
}

cv::Mat to_u8_mask(const cv::Mat& values) {
  if (values.depth() == CV_8U) return values;
  cv::Mat reals;
  values.convertTo(reals, CV_64F);
  return imaging::truncate_to_u8(reals);
}

// round(clip(p, 0, 1) x 255), halves to even.
cv::Mat probability_to_u8(const cv::Mat& probability) {
  cv::Mat out(probability.size(), CV_8U);
  out.forEach<std::uint8_t>([&](std::uint8_t& value, const int* at) {
    const double p = std::clamp(static_cast<double>(probability.at<float>(at[0], at[1])), 0.0, 1.0);
    value = static_cast<std::uint8_t>(imaging::round_half_even(p * 255.0));
  });
  return out;
}

std::string input_name_or_image(const ImageResult& image) {
  return image.name.empty() ? std::string("image") : image.name;
}

image_io::ImageResult persist_map(const executor::NodeContext& context, const ImageResult& source, const cv::Mat& mask,
                                  const std::string& prefix, const core::Mapping& params) {
  return persist_mask(
      context, source, mask, prefix + input_name_or_image(source),
      PersistMaskOptions{
          .output = switched_on(params, "convert_to_transparency") ? MaskOutput::transparent : MaskOutput::grey,
          .invert_transparency = switched_on(params, "invert_transparency")});
}

core::Value depth_extractor_handler(const LocalModelsPtr& models, graph::NodeContext& context,
                                    const core::Mapping& params, const core::Mapping& inputs) {
  const LoadedBgr input = load_bgr(context, inputs);
  std::string quality = trimmed_lower(params, "quality");
  if (quality.empty()) quality = "small";
  const int resolution = choice_integer(params, "resolution", 0);
  const Json settings = {{"quality", quality}, {"resolution", resolution}};
  cv::Mat depth = cached_raw_mask(context, input.image, "depth-anything-v2", settings, [&] {
    return models->depth_map(input.bgr, model_progress(context), models::depth_model_size_from_text(quality),
                             resolution, model_cancellation(context));
  });
  if (switched_on(params, "invert")) depth = 255 - depth;
  return persist_map(context, input.image, depth, "depth_", params).to_value();
}

core::Value outline_extractor_handler(const LocalModelsPtr& models, graph::NodeContext& context,
                                      const core::Mapping& params, const core::Mapping& inputs) {
  const LoadedBgr input = load_bgr(context, inputs);
  std::string method = trimmed_lower(params, "method");
  if (method.empty()) method = "canny";
  cv::Mat outline;
  if (method == "lineart") {
    int resolution = choice_integer(params, "resolution", 1024);
    if (resolution == 0) resolution = 1024;
    outline =
        cached_raw_mask(context, input.image, "controlnet-lineart-realistic", Json{{"resolution", resolution}}, [&] {
          return models->lineart_map(input.bgr, model_progress(context), resolution, model_cancellation(context));
        });
  } else {
    std::int64_t low = integer_param(params, "canny_low", 0);
    std::int64_t high = integer_param(params, "canny_high", 0);
    int aperture = choice_integer(params, "canny_aperture", 3);
    if (aperture != 3 && aperture != 5 && aperture != 7) aperture = 3;
    const bool l2 = switched_on(params, "canny_l2_gradient");
    if (low > high) std::swap(low, high);
    const Json settings = {{"low", low}, {"high", high}, {"aperture", aperture}, {"l2_gradient", l2}};
    outline = cached_raw_mask(context, input.image, "opencv-canny", settings, [&] {
      cv::Mat edges;
      cv::Canny(input.bgr, edges, static_cast<double>(low), static_cast<double>(high), aperture, l2);
      return edges;
    });
  }
  if (switched_on(params, "invert")) outline = 255 - outline;
  return persist_map(context, input.image, outline, "outline_", params).to_value();
}

core::Value sectional_mask_handler(const LocalModelsPtr& models, graph::NodeContext& context,
                                   const core::Mapping& params, const core::Mapping& inputs) {
  const LoadedBgr input = load_bgr(context, inputs);
  const std::string mode = trimmed_lower(params, "selection_mode");
  // The paint is read (and refused) before any model is touched.
  const cv::Mat guidance = mode == "subject" ? cv::Mat() : subject_guidance(params, input.bgr.size());
  std::string quality = trimmed_lower(params, "model_quality");
  if (quality != "fast" && quality != "high" && quality != "ultra") quality = "high";
  const models::SubjectQuality subject_quality =
      models::subject_quality_from_text(quality, models::SubjectQuality::high);
  const double threshold = number_param(params, "selection_threshold", 0.5);

  Json settings = {{"quality", quality}, {"threshold", threshold}};
  std::function<cv::Mat()> compute;
  if (guidance.empty()) {
    settings["mode"] = "unguided";
    settings["bounds"] = nullptr;
    settings["guidance"] = "unguided";
    compute = [&] {
      return probability_to_u8(
          models->subject_mask(input.bgr, model_progress(context), subject_quality, model_cancellation(context)));
    };
  } else {
    const imaging::PixelBounds bounds =
        imaging::guidance_bounds(guidance, number_param(params, "context_padding", 0.25), 8);
    const std::string path = core::strip_text(text_param(params, "rough_mask_path", ""));
    settings["mode"] = "guided";
    settings["bounds"] = Json::array({bounds.x0, bounds.y0, bounds.x1, bounds.y1});
    settings["guidance"] = image_io::source_fingerprint(user_file_path(path)).digest;
    compute = [&, bounds] {
      const cv::Rect frame(bounds.x0, bounds.y0, bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
      const cv::Mat crop = input.bgr(frame).clone();
      cv::Mat probability =
          models->subject_mask(crop, model_progress(context), subject_quality, model_cancellation(context));
      const cv::Mat candidates = probability >= threshold;
      const cv::Mat component = imaging::select_subject_component(candidates, guidance(frame).clone());
      probability.setTo(0.0f, component == 0);
      cv::Mat full = cv::Mat::zeros(input.bgr.size(), CV_32F);
      probability.copyTo(full(frame));
      return probability_to_u8(full);
    };
  }
  const cv::Mat raw = cached_raw_mask(context, input.image, "birefnet-guided-v2", settings, compute);

  cv::Mat p;
  raw.convertTo(p, CV_32F, 1.0 / 255.0);
  const double feather = number_param(params, "feather", 0.0);
  if (feather > 0.0 && std::isfinite(feather)) {
    if (feather <= LARGEST_EXACT_FEATHER) {
      cv::GaussianBlur(p, p, cv::Size(0, 0), feather);
    } else {
      p = imaging::gaussian_blur_sigma(p, feather);
    }
  }
  cv::Mat mask = probability_to_u8(p);
  if (switched_on(params, "invert_transparency")) mask = 255 - mask;
  const std::string name = input_name_or_image(input.image);
  core::Mapping outputs;
  outputs.set("image", persist_mask(context, input.image, mask, "sectional_mask_" + name).to_value());
  outputs.set("transparent", persist_mask(context, input.image, mask, "sectional_transparent_" + name,
                                          {.output = MaskOutput::transparent})
                                 .to_value());
  return core::Value(std::move(outputs));
}

graph::NodeHandler bound(LocalModelsPtr models, core::Value (*handler)(const LocalModelsPtr&, graph::NodeContext&,
                                                                       const core::Mapping&, const core::Mapping&)) {
  if (!models) models = std::make_shared<models::UnavailableLocalImageModels>();
  return [models = std::move(models), handler](graph::NodeContext& context, const core::Mapping& params,
                                               const core::Mapping& inputs) {
    return handler(models, context, params, inputs);
  };
}

NodeBuilder mask_node(std::string_view type_id, std::string_view label, std::string_view version,
                      std::string_view help) {
  NodeBuilder declaration(type_id, label, "Mask");
  declaration.version(version).reactive().slow().help(help);
  return declaration;
}

}  // namespace

storage::CacheStore raw_mask_cache(const executor::NodeContext& context) {
  return storage::CacheStore(context.services().paths.cache / "mask-inference");
}

std::string raw_mask_key(std::string_view name_space, const Json& settings, std::string_view source_sha256) {
  // nlohmann's sorted object gives every level its keys in order.
  const nlohmann::json sorted = {{"namespace", name_space}, {"settings", settings}, {"source", source_sha256}};
  return core::sha256_hex(core::to_compact_json(Json(sorted), core::JsonEscaping::ascii));
}

cv::Mat cached_raw_mask(const executor::NodeContext& context, const ImageResult& source, std::string_view name_space,
                        const Json& settings, const std::function<cv::Mat()>& compute) {
  std::string digest = source.content_sha256;
  if (digest.empty()) digest = context.services().image_store.materialize(source).content_sha256;
  const std::string key = raw_mask_key(name_space, settings, digest);
  std::optional<storage::CacheStore> opened;
  try {
    opened.emplace(raw_mask_cache(context));
  } catch (const Error&) {
    opened.reset();  // the folder cannot be made: the mask cannot be stored
  } catch (const std::filesystem::filesystem_error&) {
    opened.reset();
  }
  if (!opened || !opened->lookup(key, MASK_SUFFIX)) {
    context.check_cancelled();
    const cv::Mat mask = to_u8_mask(compute());
    std::vector<std::uint8_t> bytes;
    try {
      if (!opened || !image_io::imencode(".png", mask, bytes)) throw RuntimeError("Could not cache the inferred mask");
      opened->put_bytes(key, MASK_SUFFIX, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const cv::Exception&) {
      throw RuntimeError("Could not cache the inferred mask");
    } catch (const OSError&) {
      throw RuntimeError("Could not cache the inferred mask");
    } catch (const std::filesystem::filesystem_error&) {
      throw RuntimeError("Could not cache the inferred mask");
    }
  }
  const storage::CacheStore& store = *opened;
  context.check_cancelled();
  cv::Mat stored;
  try {
    const auto lease = store.read_lease();
    if (const auto path = store.lookup(key, MASK_SUFFIX))
      stored = image_io::imread(path->string(), cv::IMREAD_GRAYSCALE);
  } catch (const cv::Exception&) {
    stored = cv::Mat();
  }
  if (stored.empty() || stored.type() != CV_8UC1) throw RuntimeError("The cached inferred mask could not be read");
  return stored;
}

image_io::ImageResult persist_mask(const executor::NodeContext& context, const ImageResult& source, const cv::Mat& mask,
                                   const std::string& name, const PersistMaskOptions& options) {
  const cv::Mat levels = to_u8_mask(mask);
  if (options.output == MaskOutput::grey) {
    // Grey in blue, green and red under an opaque alpha, in one pass, written
    // straight into the array the store takes.
    image_io::PixelArray grey(levels.rows, levels.cols, 8);
    cv::Mat into = image_io::mat_view(grey);
    cv::cvtColor(levels, into, cv::COLOR_GRAY2BGRA);
    return context.services().image_store.persist(
        grey, image_io::PersistOptions{.space = "srgb", .icc = std::nullopt, .has_alpha = false, .name = name});
  }
  // The source's colour under the mask times the source's own alpha.
  const cv::Mat alpha = options.invert_transparency ? cv::Mat(255 - levels) : levels;
  const image_io::PixelArray pixels = context.services().image_store.load(source);
  image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(pixels);
  if (split.bgr.size() != levels.size()) cv::resize(split.bgr, split.bgr, levels.size(), 0, 0, cv::INTER_LINEAR);
  if (split.alpha.size() != levels.size()) {
    cv::resize(split.alpha, split.alpha, levels.size(), 0, 0, cv::INTER_LINEAR);
  }
  cv::Mat combined(levels.size(), CV_8U);
  combined.forEach<std::uint8_t>([&](std::uint8_t& value, const int* at) {
    const double product =
        alpha.at<std::uint8_t>(at[0], at[1]) * static_cast<double>(split.alpha.at<std::uint8_t>(at[0], at[1]));
    value = static_cast<std::uint8_t>(imaging::round_half_even(product / 255.0));
  });
  std::vector<cv::Mat> planes;
  cv::split(split.bgr, planes);
  planes.push_back(combined);
  cv::Mat bgra;
  cv::merge(planes, bgra);
  return context.services().image_store.persist(
      image_io::to_bgra(bgra),
      image_io::PersistOptions{.space = "srgb", .icc = std::nullopt, .has_alpha = true, .name = name});
}

cv::Mat subject_guidance(const core::Mapping& params, cv::Size size) {
  const LoadedMask paint = load_mask(text_param(params, "rough_mask_path", ""), size);
  if (paint.state == MaskRead::absent) return {};
  if (paint.state == MaskRead::unreadable) throw ValueError("The rough subject mask could not be read.");
  // The plane holds the resized 8-bit levels over 255; back to levels.
  cv::Mat levels;
  paint.plane.convertTo(levels, CV_8U, 255.0);
  cv::Mat guidance = levels >= PAINT_LEVEL;
  if (cv::countNonZero(guidance) < LEAST_PAINT) {
    throw ValueError("Paint a larger rough subject area before refining it.");
  }
  guidance.setTo(1, guidance);
  return guidance;
}

graph::NodeDefinitionPtr depth_extractor_definition(LocalModelsPtr models) {
  return mask_node("depth_extractor", "Depth Extractor", "3",
                   "Local relative depth estimation with Depth Anything V2 (Small, Base, or Large). First use "
                   "downloads the chosen model once.")
      .set(&NodeFields::targeted_auto_export, false)
      .inputs({Port("image", PortType::IMAGE, "Image")})
      .outputs({Port("image", PortType::IMAGE, "Depth Map")})
      .params({
          Param::select("quality", "Quality", "large", {"small", "base", "large"})
              .help("Depth Anything V2 capacity. Small is fastest; Large recovers the finest structure at a higher "
                    "runtime cost. First use of each downloads it once."),
          Param::select("resolution", "Detail Resolution", "1036", {"0", "770", "1036"})
              .help("Square inference size in pixels. Native keeps the model default (518). Higher resolves finer "
                    "edges and is slower. The output is always resampled back to the source size."),
          Param::boolean("invert", "Invert Mask / Transparency", false)
              .help("Swap near and far values when a downstream model expects the opposite convention."),
          Param::boolean("convert_to_transparency", "Convert to Transparency", false)
              .help("Keeps the original image and uses depth as alpha. White stays opaque and black becomes "
                    "transparent."),
          Param::boolean("invert_transparency", "Invert Transparency", false)
              .help("Swaps transparent and opaque depth values.")
              .visible_when("convert_to_transparency", core::Value(true)),
      })
      .handler(bound(std::move(models), depth_extractor_handler))
      .build();
}

graph::NodeDefinitionPtr outline_extractor_definition(LocalModelsPtr models) {
  const core::Value canny("canny");
  auto threshold = [&](std::string_view name, std::string_view label, std::int64_t value) {
    return Param::integer(name, label, core::Value(value))
        .min(core::Value(std::int64_t{0}))
        .max(core::Value(std::int64_t{255}))
        .slider()
        .visible_when("method", canny);
  };
  return mask_node("outline_extractor", "ControlNet Outline", "2",
                   "Extracts visible outlines locally with fast Canny edges or realistic model-based lineart.")
      .set(&NodeFields::targeted_auto_export, false)
      .inputs({Port("image", PortType::IMAGE, "Image").accepts_many().map_many()})
      .outputs({Port("image", PortType::IMAGE, "Outline")})
      .params({
          Param::select("method", "Method", "canny", {"canny", "lineart"})
              .help("Canny is instant and adjustable. Lineart downloads a pinned realistic line model on first use."),
          threshold("canny_low", "Low Threshold", 100),
          threshold("canny_high", "High Threshold", 200),
          Param::select("canny_aperture", "Edge Aperture", "3", {"3", "5", "7"})
              .help("Kernel size used to calculate edge gradients. Larger values smooth local detail.")
              .visible_when("method", canny),
          Param::boolean("canny_l2_gradient", "Precise Edge Gradient", false)
              .help("Uses the more accurate L2 gradient magnitude calculation.")
              .visible_when("method", canny),
          Param::select("resolution", "Lineart Resolution", "1024", {"512", "768", "1024"})
              .help("Bounds model inference while preserving the original output dimensions.")
              .visible_when("method", core::Value("lineart")),
          Param::boolean("invert", "Invert Outline", false),
          Param::boolean("convert_to_transparency", "Convert to Transparency", false),
          Param::boolean("invert_transparency", "Invert Transparency", false)
              .visible_when("convert_to_transparency", core::Value(true)),
      })
      .handler(bound(std::move(models), outline_extractor_handler))
      .build();
}

graph::NodeDefinitionPtr sectional_mask_definition(LocalModelsPtr models) {
  const core::Value guided("Guided");
  return mask_node("sectional_mask", "Guided Selection Mask", "8",
                   "Select the main subject automatically, or paint roughly over an object or detail to guide the "
                   "selectable pinned BiRefNet model. High is the default. No Grounding DINO or SAM ViT fallback "
                   "is retained.")
      .set(&NodeFields::asset_hasher, rough_mask_asset_hashes)
      .inputs({Port("image", PortType::IMAGE, "Image").accepts_many().map_many()})
      .outputs({Port("transparent", PortType::IMAGE, "Transparent Result"), Port("image", PortType::IMAGE, "Mask")})
      // The node shows its mask unless its Node Preview asks for the
      // transparent result; the first output would otherwise be shown.
      .set(&NodeFields::preview_output, "image")
      .params({
          Param::select("selection_mode", "Selection Mode", "Guided", {"Subject", "Guided"})
              .help("Subject selects the main subject automatically. Guided uses rough paint to choose an object or "
                    "detail."),
          Param::select("model_quality", "Model Quality", "high", {"fast", "high", "ultra"})
              .help("Fast uses BiRefNet Lite at 1024. High uses full BiRefNet at 1024. Ultra uses BiRefNet HR at "
                    "2048 and needs substantially more memory and time. Each model downloads only when first "
                    "selected."),
          Param::text("rough_mask_path", "Rough Object Paint", "")
              .help("Paint roughly over the wanted object. BiRefNet refines the selection inside an "
                    "expanded crop.")
              .visible_when("selection_mode", guided),
          Param::number("context_padding", "Context Around Paint", 0.25)
              .range(0.0, 1.5)
              .step(0.05)
              .help("Expands the inference crop around the painted area. Raise it when the paint covers "
                    "only a small part of the object.")
              .slider()
              .visible_when("selection_mode", guided),
          Param::number("selection_threshold", "Selection Threshold", 0.5)
              .range(0.05, 0.95)
              .step(0.05)
              .help("Controls which BiRefNet pixels form candidate objects before the painted overlap "
                    "chooses one.")
              .slider()
              .visible_when("selection_mode", guided),
          Param::number("feather", "Edge Feather", 0.0).range(0.0, 24.0).step(0.5).slider(),
          Param::select("node_preview", "Node Preview", "Show Mask in Node", {"Show Transparency", "Show Mask in Node"})
              .help("Changes only which of the two always-computed outputs is shown inside the node."),
          Param::boolean("invert_transparency", "Invert Mask / Transparency", false)
              .help("Swaps black and white mask values and transparent and opaque areas."),
      })
      .handler(bound(std::move(models), sectional_mask_handler))
      .set(&NodeFields::side_previews, {{"image", "Mask"}, {"transparent", "Transparent Result"}})
      .set(&NodeFields::result_switch,
           graph::PreviewSwitch{.param = "node_preview", .value = "Show Transparency", .output = "transparent"})
      .build();
}

}  // namespace tessary::nodes
