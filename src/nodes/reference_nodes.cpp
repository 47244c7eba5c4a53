#include "nodes/reference_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "nodes/image_source.hpp"
#include "nodes/node_builder.hpp"
#include "nodes/source_paths.hpp"

namespace tessary::nodes {

namespace {

using core::Mapping;
using core::Value;
using image_io::ImageResult;

constexpr std::string_view DEFAULT_COLOUR_TEXT = "#17191f";

// Parameter `name` as text; null and absent give empty text, anything else
// its text form.
std::string param_as_text(const Mapping& params, std::string_view name) {
  const Value* value = params.find(name);
  if (value == nullptr || value->is_null()) return {};
  return value->is_text() ? value->as_text() : core::text_form(*value);
}

bool flag_param(const Mapping& params, std::string_view name) {
  const Value* value = params.find(name);
  return value != nullptr && value->is_bool() && value->as_bool();
}

std::int64_t integer_param(const Mapping& params, std::string_view name) {
  const Value* value = params.find(name);
  return value != nullptr && value->is_int() ? value->as_int() : 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rounds half to even into 0..255.
std::uint8_t to_sample(double value) {
  return static_cast<std::uint8_t>(std::clamp(core::round_half_even(value), 0.0, 255.0));
}

// Colour over the background where alpha is below full, in place.
void flatten_alpha(cv::Mat& bgr, const cv::Mat& alpha, const Rgb& background) {
  const double back[3] = {static_cast<double>(background[2]), static_cast<double>(background[1]),
                          static_cast<double>(background[0])};
  for (int y = 0; y < bgr.rows; ++y) {
    auto* colour = bgr.ptr<std::uint8_t>(y);
    const auto* a = alpha.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgr.cols; ++x) {
      if (a[x] == 255) continue;
      const double weight = a[x] / 255.0;
      for (int c = 0; c < 3; ++c) {
        colour[3 * x + c] = to_sample(colour[3 * x + c] * weight + back[c] * (1.0 - weight));
      }
    }
  }
}

bool any_below_full(const cv::Mat& alpha) {
  double lowest = 255.0;
  cv::minMaxLoc(alpha, &lowest);
  return lowest < 255.0;
}

}  // namespace

// ---- Declarations -----------------------------------------------------------

graph::NodeDefinitionPtr reference_definition() {
  return NodeBuilder("reference", "References", "IO")
      .behavior(Behavior::REDUCE)
      .help("Hold many reference images and output them as one collection.")
      .reactive()
      .inputs({Port("image", PortType::IMAGE, "Image").optional().many()})
      .outputs(
          {Port("references", PortType::REFERENCES, "References"), Port("bundled", PortType::IMAGE, "Bundled Preview")})
      .params({Param::json("images", "Images", core::List())
                   .help("A growing collection of reference images, managed in the inspector."),
               Param::integer("thumbnails_per_row", "Thumbnails per Row", 3).range(2, 6).slider()})
      .params(bundled_preview_params())
      .handler(reference_handler)
      .set(&NodeFields::asset_hasher, reference_asset_hashes)
      .set(&NodeFields::source_only, true)
      // Without a connected Bundled Preview it answers the collection alone.
      .set(&NodeFields::partial_outputs, {{"references"}})
      .set(&NodeFields::previews_bundled_output, true)
      .set(&NodeFields::quiet_preview_failures, true)
      .build();
}

graph::NodeDefinitionPtr prompt_definition() {
  return NodeBuilder("prompt", "Prompt", "IO")
      .help("A block of prompt text, wired into a Prompt input.")
      .outputs({Port("text", PortType::TEXT, "Prompt")})
      .params({Param::text("text", "Text", "").help("Prompt text fed into a node's Prompt input.").multiline()})
      .handler(prompt_handler)
      .set(&NodeFields::source_only, true)
      .build();
}

graph::NodeDefinitionPtr lora_input_definition() {
  return NodeBuilder("lora_input", "LoRA Input", "IO")
      .help("A reusable LoRA adapter wired into compatible FAL generation models.")
      .outputs({Port("lora", PortType::LORA, "LoRA")})
      .params({Param::text("name", "Name", "LoRA"), Param::text("url", "Public HTTPS URL", ""),
               Param::select("compatibility", "Model Family", "flux1-dev", {"flux1-dev", "flux1-kontext-dev"}),
               Param::number("scale", "Scale", 1.0).range(0.0, 2.0).step(0.05).slider(),
               Param::text("trigger_words", "Trigger Words", ""), Param::text("note", "Notes", "").multiline()})
      .handler(lora_input_handler)
      .build();
}

graph::NodeDefinitionPtr prompt_merger_definition() {
  return NodeBuilder("prompt_merger", "Prompt Merger", "Utility")
      .behavior(Behavior::REDUCE)
      .version("2")
      .help("Arrange connected prompt blocks into one live merged prompt.")
      .reactive()
      .inputs({Port("prompt", PortType::TEXT, "Prompt").optional().many()})
      .outputs({Port("text", PortType::TEXT, "Merged Prompt")})
      .params({Param::json("composition_segments", "Composition Segments", core::List{core::Value("")})
                   .help("Managed by the inline Prompt Merger editor.")})
      .handler(prompt_merger_handler)
      .set(&NodeFields::passes_text_through, true)
      .build();
}

// ---- Handlers -----------------------------------------------------------------

core::Value reference_handler(graph::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const image_io::ImageStore& store = context.services().image_store;
  image_io::ReferenceCollection collection;
  for (const auto& text : reference_paths(params)) {
    const std::filesystem::path file = user_file_path(text);
    collection.items.push_back(store.reference(file, file.filename().string()));
  }
  if (const Value* connected = inputs.find("image")) {
    for (auto& image : image_io::normalize_references(*connected)) collection.items.push_back(std::move(image));
  }
  Mapping out;
  out.set("references", collection.to_value());
  if (flag_param(params, "bundled_preview_requested") && !collection.items.empty()) {
    out.set("bundled", bundled_image_preview(context, params, collection.items).to_value());
  }
  return Value(std::move(out));
}

core::Value prompt_handler(graph::NodeContext&, const Mapping& params, const Mapping&) {
  return Value(param_as_text(params, "text"));
}

core::Value lora_value(const Mapping& params) {
  Mapping lora;
  lora.set("url", Value(core::strip_text(param_as_text(params, "url"))));
  const std::string compatibility = param_as_text(params, "compatibility");
  lora.set("compatibility", Value(compatibility.empty() ? std::string("flux1-dev") : compatibility));
  const Value* scale = params.find("scale");
  lora.set("scale", scale != nullptr ? *scale : Value(1.0));
  lora.set("trigger_words", Value(param_as_text(params, "trigger_words")));
  const std::string name = param_as_text(params, "name");
  lora.set("name", Value(name.empty() ? std::string("LoRA") : name));
  return Value(std::move(lora));
}

core::Value lora_input_handler(graph::NodeContext&, const Mapping& params, const Mapping&) {
  Mapping out;
  out.set("lora", lora_value(params));
  return Value(std::move(out));
}

std::string merged_prompt(const Value* prompts, const Value* segments) {
  std::vector<std::string> parts;
  if (prompts != nullptr && !prompts->is_null()) {
    if (prompts->is_text()) {
      parts.push_back(prompts->as_text());
    } else if (const auto* items = core::list_items(*prompts)) {
      for (const auto& item : *items) parts.push_back(item.is_text() ? item.as_text() : core::text_form(item));
    } else {
      return {};
    }
  }
  const auto* segment_items = segments != nullptr ? core::list_items(*segments) : nullptr;
  if (segment_items != nullptr && segment_items->size() == parts.size() + 1) {
    std::string out;
    for (std::size_t i = 0; i < segment_items->size(); ++i) {
      const Value& segment = (*segment_items)[i];
      out += segment.is_text() ? segment.as_text() : core::text_form(segment);
      if (i < parts.size()) out += parts[i];
    }
    return core::strip_text(out);
  }
  std::string out;
  for (const auto& part : parts) {
    const std::string trimmed = core::strip_text(part);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += trimmed;
  }
  return out;
}

core::Value prompt_merger_handler(graph::NodeContext&, const Mapping& params, const Mapping& inputs) {
  return Value(merged_prompt(inputs.find("prompt"), params.find("composition_segments")));
}

// ---- Bundled preview --------------------------------------------------------------

std::vector<graph::ParamSchema> bundled_preview_params(std::string_view requested_help) {
  using graph::ParamKind;
  return {
      Param::integer("bundled_preview_rows", "Bundled Preview Rows", std::int64_t{0})
          .min(Value(std::int64_t{0}))
          .max(Value(std::int64_t{24}))
          .help("Use 0 for Auto, or choose the number of rows in the bundled preview."),
      Param::text("bundled_preview_color", "Bundled Preview Empty Space", std::string(DEFAULT_COLOUR_TEXT))
          .help("Color used behind images and in empty cells.")
          .control("color"),
      Param::boolean("bundled_preview_requested", "Bundled Preview Requested", false)
          .help(std::string(requested_help))
          .hidden(),
      Param::text("bundled_preview_alpha_color", "Transparent Background Converts to:", std::string()).control("color"),
  };
}

std::optional<Rgb> parse_preview_colour(std::string_view text) {
  std::string digits = core::strip_text(text);
  const std::size_t hashes = digits.find_first_not_of('#');
  digits.erase(0, hashes == std::string::npos ? digits.size() : hashes);
  if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  Rgb out{};
  for (std::size_t channel = 0; channel < 3; ++channel) {
    const std::size_t start = channel * 2;
    if (start >= digits.size()) return std::nullopt;
    const std::size_t end = std::min(start + 2, digits.size());
    int value = 0;
    for (std::size_t i = start; i < end; ++i) {
      const int digit = hex_digit(digits[i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    out[channel] = static_cast<std::uint8_t>(value);
  }
  return out;
}

std::array<std::int64_t, 2> bundled_grid(std::int64_t count, std::int64_t rows) {
  if (rows <= 0) {
    rows = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(core::round_half_even(std::sqrt(static_cast<double>(count)))));
  }
  rows = std::max<std::int64_t>(1, std::min(rows, count));
  const std::int64_t columns = std::max<std::int64_t>(1, (count + rows - 1) / rows);
  return {rows, columns};
}

ImageResult bundled_image_preview(graph::NodeContext& context, const Mapping& params,
                                  const std::vector<ImageResult>& images) {
  TESSARY_ASSERT(!images.empty(), "a bundled preview shows at least one image");
  const image_io::ImageStore& store = context.services().image_store;

  std::vector<image_io::BgrAlpha> pictures;
  pictures.reserve(images.size());
  int cell_width = 0;
  int cell_height = 0;
  for (const auto& image : images) {
    const image_io::PixelArray pixels = store.load(image);
    pictures.push_back(image_io::split_bgr_alpha_u8(pixels));
    cell_width = std::max(cell_width, pixels.width());
    cell_height = std::max(cell_height, pixels.height());
  }
  const auto [rows, columns] =
      bundled_grid(static_cast<std::int64_t>(images.size()), integer_param(params, "bundled_preview_rows"));
  // Checked in 64 bits before anything is allocated: many large images would
  // otherwise multiply into a canvas no machine can hold.
  const std::int64_t canvas_width = columns * cell_width;
  const std::int64_t canvas_height = rows * cell_height;
  image_io::validate_supported_image_size(canvas_width, canvas_height);

  std::string colour_text = param_as_text(params, "bundled_preview_color");
  if (colour_text.empty()) colour_text = DEFAULT_COLOUR_TEXT;
  const Rgb empty_space = parse_preview_colour(colour_text).value_or(DEFAULT_PREVIEW_COLOUR);
  const std::string alpha_text = param_as_text(params, "bundled_preview_alpha_color");
  const Rgb background = alpha_text.empty() ? empty_space : parse_preview_colour(alpha_text).value_or(empty_space);

  cv::Mat canvas(static_cast<int>(canvas_height), static_cast<int>(canvas_width), CV_8UC3,
                 cv::Scalar(empty_space[2], empty_space[1], empty_space[0]));
  for (std::size_t index = 0; index < pictures.size(); ++index) {
    auto& picture = pictures[index];
    if (any_below_full(picture.alpha)) flatten_alpha(picture.bgr, picture.alpha, background);
    const int width = picture.bgr.cols;
    const int height = picture.bgr.rows;
    const double scale = std::min(static_cast<double>(cell_width) / width, static_cast<double>(cell_height) / height);
    const int target_width = std::clamp(static_cast<int>(core::round_half_even(width * scale)), 1, cell_width);
    const int target_height = std::clamp(static_cast<int>(core::round_half_even(height * scale)), 1, cell_height);
    cv::Mat scaled = picture.bgr;
    if (target_width != width || target_height != height) {
      cv::resize(picture.bgr, scaled, cv::Size(target_width, target_height), 0, 0,
                 scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    }
    const auto row = static_cast<int>(static_cast<std::int64_t>(index) / columns);
    const auto column = static_cast<int>(static_cast<std::int64_t>(index) % columns);
    const int x = column * cell_width + (cell_width - target_width) / 2;
    const int y = row * cell_height + (cell_height - target_height) / 2;
    scaled.copyTo(canvas(cv::Rect(x, y, target_width, target_height)));
  }
  return store.persist(
      image_io::to_bgra(canvas),
      {.space = images.front().space, .icc = std::nullopt, .has_alpha = false, .name = "bundled_preview.png"});
}

}  // namespace tessary::nodes
