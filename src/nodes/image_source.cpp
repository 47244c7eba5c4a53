/*
 * Turns file paths held in node parameters into image handles for the graph and into fingerprints
 * for the cache. The handler references the chosen file and hands it to image_source_outputs,
 * which returns that handle alone or, when an alpha path is present, builds two further images
 * through the store. The hashers read the same parameters without running a handler, so a change
 * to which path a handler picks must be made in its hasher too, or edits to the file it really
 * uses would not change the key.
 */
#include "nodes/image_source.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "creative/color_ramp.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_array.hpp"
#include "nodes/alpha_convert.hpp"
#include "nodes/node_builder.hpp"
#include "nodes/source_paths.hpp"

namespace tessary::nodes {

namespace {

using graph::ParamKind;
using graph::ParamSchema;
using graph::PortSchema;
using graph::PortType;

core::Value text(std::string_view value) { return core::Value(std::string(value)); }

PortSchema image_output(const char* name, const char* label) { return Port(name, PortType::IMAGE, label); }

// The first of the named parameters whose text is not empty, trimmed.
std::string first_non_empty(const core::Mapping& params, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    std::string value = param_text(params, name);
    // The test for emptiness comes before the trim, and the order of the names is the order of
    // preference; callers that need the path in use put the resolved one first.
    if (!value.empty()) return core::strip_text(value);
  }
  return {};
}

std::string file_name_of(const std::filesystem::path& path) { return path.filename().string(); }

// A same-size picture whose colour is the image's alpha (full where it has
// none), itself opaque.
template <typename Sample>
void extract_alpha(const image_io::PixelArray& source, image_io::PixelArray& out, bool has_alpha) {
  // Samples are interleaved four to a pixel with alpha at index 3, and the rows are reinterpreted
  // as Sample, so both arrays must have the same size and a bit depth that matches it. An 8-bit
  // pixel (10, 20, 30, 128) becomes 128 in its three colour samples with full alpha; without
  // has_alpha the fourth sample is ignored and the colour is full.
  constexpr Sample full = image_io::FULL_ALPHA<Sample>;
  for (int y = 0; y < source.height(); ++y) {
    const auto* in = reinterpret_cast<const Sample*>(source.row(y));
    auto* to = reinterpret_cast<Sample*>(out.row(y));
    for (int x = 0; x < source.width(); ++x) {
      const Sample alpha = has_alpha ? in[4 * x + 3] : full;
      to[4 * x] = alpha;
      to[4 * x + 1] = alpha;
      to[4 * x + 2] = alpha;
      to[4 * x + 3] = full;
    }
  }
}

// Decodes the image, unlike the plain handler path, and writes a new picture to the store. The
// output takes the source's bit depth, so 16-bit alpha keeps its precision.
image_io::ImageResult extracted_alpha(const image_io::ImageStore& store, const image_io::ImageResult& image) {
  const image_io::PixelArray pixels = store.load(image);
  image_io::PixelArray out(pixels.height(), pixels.width(), pixels.bit_depth());
  if (pixels.bit_depth() == 16) {
    extract_alpha<std::uint16_t>(pixels, out, image.has_alpha);
  } else {
    extract_alpha<std::uint8_t>(pixels, out, image.has_alpha);
  }
  // The copy is marked as having no alpha because its fourth sample is constant; the transparency
  // now lives in its colour. Colour space and profile are carried over from the source. An image
  // named "cat.png" gives "alpha_cat.png", and an unnamed one "alpha_image".
  return store.persist(out, {.space = image.space,
                             .icc = store.load_icc(image),
                             .has_alpha = false,
                             .name = "alpha_" + (image.name.empty() ? std::string("image") : image.name)});
}

}  // namespace

const core::Json& DEFAULT_ALPHA_RAMP() {
  // The colour tools' default ramp, the very same document.
  static const core::Json ramp = core::json_ready(creative::DEFAULT_RAMP());
  return ramp;
}

// The output names here must match the keys image_source_outputs puts in its mapping, and the
// parameter names must match those it and source_asset_hashes look up, since they are joined only
// by these strings. The ramp default is the same one image_source_outputs falls back to when the
// parameter is absent.
graph::NodeDefinitionPtr image_source_definition() {
  return NodeBuilder("image_source", "Image Input", "IO")
      .help("Load an image from disk into the graph.")
      .outputs({image_output("image", "Image"), image_output("alpha", "Alpha"), image_output("new_alpha", "New Alpha")})
      .params({
          Param("path", "File", ParamKind::PATH)
              .required()
              .help("The image to load. PNG, JPEG, WebP and TIFF, alpha and 16-bit preserved.")
              .accept("image/*"),
          Param("source_kind", "Source Kind", ParamKind::TEXT)
              .default_to(text(""))
              .help("Internal linked or imported source identity."),
          Param::boolean("alpha_enabled", "Add Alpha Transparency to Image", false).hidden(),
          Param("alpha_path", "Alpha Source", ParamKind::PATH)
              .default_to(text(""))
              .help("Optional alpha image or mask selected from the file manager.")
              .accept("image/*"),
          Param("alpha_referenced_node_id", "Alpha Referenced Node", ParamKind::TEXT).default_to(text("")).hidden(),
          Param("alpha_referenced_output_id", "Alpha Referenced Output", ParamKind::TEXT).default_to(text("")).hidden(),
          Param("alpha_resolved_path", "Resolved Alpha Path", ParamKind::PATH).default_to(text("")).hidden(),
          Param("alpha_preview", "Alpha Preview", ParamKind::TEXT).default_to(text("Show Original Image")).hidden(),
          Param::json("alpha_ramp", "Alpha Ramp", creative::DEFAULT_RAMP())
              .help("Shapes the selected alpha. White is opaque and black is transparent.")
              .control("color_ramp"),
      })
      .handler(image_source_handler)
      .set(&NodeFields::asset_hasher, source_asset_hashes)
      // An unconnected Image Input is dropped from the runnable part of a canvas.
      .set(&NodeFields::source_only, true)
      // A bare image, or the image alone, fills the "image" output.
      .set(&NodeFields::bare_value_output, "image")
      .set(&NodeFields::partial_outputs, {{"image"}})
      .set(&NodeFields::side_previews, {{"alpha", "Alpha"}, {"new_alpha", "New Alpha"}})
      .set(&NodeFields::quiet_preview_failures, true)
      .build();
}

core::Value image_source_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping&) {
  const std::string path = core::strip_text(param_text(params, "path"));
  if (path.empty()) throw ValueError("Choose an image file.");
  // The file is referenced under its bare file name, so the folder does not show up in the image's
  // name or in names derived from it.
  const std::filesystem::path file = user_file_path(path);
  const image_io::ImageResult image = context.services().image_store.reference(file, file_name_of(file));
  return image_source_outputs(context, image, params);
}

core::Value image_source_outputs(graph::NodeContext& context, const image_io::ImageResult& image,
                                 const core::Mapping& params) {
  const core::Value* enabled = params.find("alpha_enabled");
  const bool toggled = enabled != nullptr && enabled->kind() == core::Value::Kind::Bool && enabled->as_bool();
  // An alpha path is enough by itself to ask for the extra outputs, with the toggle off or absent.
  // The toggle without a path ends at the next check and gives the image alone.
  const bool wanted = toggled || !first_non_empty(params, {"alpha_path", "alpha_resolved_path"}).empty();
  if (!wanted) return image.to_value();
  const std::string alpha_text = first_non_empty(params, {"alpha_resolved_path", "alpha_path"});
  if (alpha_text.empty()) return image.to_value();

  const image_io::ImageStore& store = context.services().image_store;
  const image_io::ImageResult alpha = extracted_alpha(store, image);
  const std::filesystem::path alpha_file = user_file_path(alpha_text);
  // This is the second picture, which supplies the new transparency; `alpha` above is the first
  // image's own transparency and goes only to the "alpha" output.
  const image_io::ImageResult source = store.reference(alpha_file, file_name_of(alpha_file));

  core::Mapping ramp_params;
  const core::Value* ramp = params.find("alpha_ramp");
  // The node's "alpha_ramp" is passed on under the key "ramp", because the alpha handler is called
  // directly with a parameter mapping of its own.
  ramp_params.set("ramp", ramp != nullptr ? *ramp : creative::DEFAULT_RAMP());
  core::Mapping alpha_inputs;
  alpha_inputs.set("image", image.to_value());
  alpha_inputs.set("alpha", source.to_value());
  // The nodes:: qualifier is needed: the local variable `alpha` hides the function of that name.
  const core::Value new_alpha = nodes::alpha(context, ramp_params, alpha_inputs).to_value();

  core::Mapping out;
  out.set("image", image.to_value());
  out.set("alpha", alpha.to_value());
  out.set("new_alpha", new_alpha);
  return core::Value(std::move(out));
}

std::vector<std::string> source_asset_hashes(const core::Mapping& params, const core::Mapping&) {
  std::vector<std::filesystem::path> files;
  if (auto path = optional_user_file(params, "path")) files.push_back(std::move(*path));
  // The same names in the same order as image_source_outputs uses for its alpha source, so the
  // file fingerprinted is the file read. With both set, only the resolved path counts.
  const std::string alpha = first_non_empty(params, {"alpha_resolved_path", "alpha_path"});
  if (!alpha.empty()) files.push_back(user_file_path(alpha));
  return source_fingerprints(files);
}

std::vector<std::string> reference_paths(const core::Mapping& params) {
  std::vector<std::string> out;
  const core::Value* images = params.find("images");
  // A missing parameter, or one that is not a list, gives no paths rather than an error.
  if (images == nullptr) return out;
  const auto* items = core::list_items(*images);
  if (items == nullptr) return out;
  for (const auto& item : *items) {
    // Text entries are taken untested, blank ones included, while the path of an object entry is
    // trimmed only for the blank test and returned untrimmed. So "a.png", {path: " b.png "},
    // {path: " "} and 7 give "a.png" and " b.png ".
    if (item.is_text()) {
      out.push_back(item.as_text());
    } else if (const core::Value* path = core::mapping_entry(item, "path");
               path != nullptr && path->is_text() && !core::strip_text(path->as_text()).empty()) {
      out.push_back(path->as_text());
    }
  }
  return out;
}

std::vector<std::string> reference_asset_hashes(const core::Mapping& params, const core::Mapping&) {
  std::vector<std::filesystem::path> files;
  // Order and duplicates are kept in the list handed on for fingerprinting.
  for (const auto& path : reference_paths(params)) files.push_back(user_file_path(path));
  return source_fingerprints(files);
}

std::vector<std::string> rough_mask_asset_hashes(const core::Mapping& params, const core::Mapping&) {
  std::vector<std::filesystem::path> files;
  // A blank path leaves the list empty, and the empty list is still passed on.
  if (auto path = optional_user_file(params, "rough_mask_path")) files.push_back(std::move(*path));
  return source_fingerprints(files);
}

}  // namespace tessary::nodes
