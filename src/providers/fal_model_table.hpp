// fal_model_table.hpp — one row per fal model the built-in nodes offer.
//
// A row says, for one model id as a node's "model" parameter saves it, which
// fal endpoints run it (from a prompt, from images, and a third route for
// references or several images), the id an older saved name runs as, how many
// reference images it takes after the primary image, and the constants its
// price is built from. Declarations take their model choices from the lists
// here, the prices and argument rules read the rows, and the handlers route
// through them, so a model is written once. The models the packaged documents
// describe (the registry's GPT Image 2.5 and Seedream entries, the extended fal
// models) keep their own readers; a row here only adds what those documents do
// not say (the Seedream endpoints, the reference capacities).
//
// Immutable tables; any thread may read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::providers {

// What kind of model a row is; the handlers and prices branch on it.
enum class FalModelKind : std::uint8_t {
  NANO_BANANA,   // Gemini image models through fal
  GPT_IMAGE,     // OpenAI image models through fal
  SEEDREAM,      // ByteDance Seedream; also reachable directly through BytePlus
  IMAGE_EDITOR,  // editors that take the source and references as image URLs
  FLUX_FILL,     // masked inpainting
  FLUX_LORA,     // FLUX with LoRA adapters
  RECRAFT,       // Recraft text-to-image (and V3 image-to-image)
  KREA,          // Krea 2 text-to-image
  VIDEO,         // video generators
  MODEL_3D,      // image-to-3D generators
  TOOL,          // single-purpose endpoints (segmentation, outpainting, video tools)
};

// Reference capacity of a row: a count of references after the primary image,
// or one of these.
inline constexpr std::int64_t UNLIMITED_REFERENCES = -1;    // published as "no limit"
inline constexpr std::int64_t REFERENCES_NOT_CHECKED = -2;  // the provider's own limit applies; not published

struct FalModel {
  std::string_view id;
  FalModelKind kind;
  std::string_view text_route = {};   // from a prompt alone; empty: none
  std::string_view image_route = {};  // from a source image (an edit, image-to-video, image-to-3D); empty: none
  // Seedance's reference-to-video endpoint, or Meshy's several-image endpoint.
  std::string_view extra_route = {};
  // A saved older name (an endpoint saved as the model) runs as this id.
  std::string_view runs_as = {};
  std::int64_t references = REFERENCES_NOT_CHECKED;
  // An image editor's price in dollars per image, per started megapixel when
  // `per_megapixel`; empty when the model's price follows its family's rule.
  std::string_view edit_unit = {};
  bool per_megapixel = false;
  // The LoRA family a FLUX LoRA model accepts adapters of.
  std::string_view lora_family = {};
  // A model fal retired: the refusal its price and handler answer with.
  std::string_view retired = {};
  // The most images one 3D request uploads.
  std::size_t max_images = 1;
};

// The application prefix of fal's own endpoints; saved graphs hold some
// endpoints with and without it.
inline constexpr std::string_view FAL_APP_PREFIX = "fal-ai/";

// Every row, in the table's order.
std::span<const FalModel> fal_models() noexcept;

// The row of `id`, or null.
const FalModel* fal_model(std::string_view id) noexcept;

// The id `id` runs as: a saved older name's model, else `id` itself.
std::string fal_runs_as(std::string_view id);

// The ids whose request arguments have rules of their own.
inline constexpr std::string_view FAL_KONTEXT = "fal-ai/flux-pro/kontext";
inline constexpr std::string_view FAL_FLUX2_EDIT = "fal-ai/flux-2-pro/edit";
inline constexpr std::string_view FAL_FIRERED_EDIT = "fal-ai/firered-image-edit";
inline constexpr std::string_view FAL_GROK_EDIT = "xai/grok-imagine-image/edit";
inline constexpr std::string_view FAL_FLUX_FILL = "fal-ai/flux-pro/v1/fill";
inline constexpr std::string_view FAL_FLUX_LORA_EDIT = "fal-ai/flux-lora/image-to-image";
inline constexpr std::string_view FAL_KONTEXT_LORA_TEXT = "fal-ai/flux-kontext-lora/text-to-image";

// The ids of the single-purpose endpoints.
inline constexpr std::string_view FAL_SAM3_IMAGE = "sam-3-image";
inline constexpr std::string_view FAL_BRIA_EXPAND = "bria-expand";
inline constexpr std::string_view FAL_FLUX2_OUTPAINT = "flux-2-pro-outpaint";
inline constexpr std::string_view FAL_VIDEO_UPSCALER = "video-upscaler";
inline constexpr std::string_view FAL_FILM_INTERPOLATION = "film-interpolation";

// The endpoint of a single-purpose row (its image route).
std::string_view fal_tool_route(std::string_view id) noexcept;

// The runs of model choices the fal image nodes offer, each in its order; a
// declaration interleaves them with the models the documents describe.
enum class FalChoiceRun : std::uint8_t {
  NANO_BANANA,             // the Nano Banana models
  NANO_EDIT_SAVED,         // saved Nano Banana edit endpoints
  GPT_IMAGE,               // the fixed GPT Image models after GPT Image 2 and 2.5
  EDIT_SAVED_AND_EDITORS,  // a saved GPT Image edit endpoint, then the editors
  EDIT_TAIL,               // image-to-image models after Seedream
  TEXT_TAIL,               // text-to-image models after Seedream
  MODEL_3D,                // the image-to-3D models
};
std::vector<std::string> fal_model_choices(FalChoiceRun run);

}  // namespace tessary::providers
