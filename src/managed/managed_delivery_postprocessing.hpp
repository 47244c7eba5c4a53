// managed_delivery_postprocessing.hpp — the local finishing of a managed
// image result.
//
// Two managed operations need a deterministic local step after the
// provider's image was downloaded, so that the managed result equals what
// the application's own node makes: Image Expand keeps the exact source
// pixels inside the generated canvas, and SAM 3 segmentation turns the
// provider's mask or cutout into the node's cutout, mask or transparency.
// The source is the exact image managed input preparation sent (the
// delivery source); the context is what the interface recorded when it
// built the request.
//
// Every failure is a ValueError with a user-facing message, raised before
// anything is stored; the destination store is written once, at the end.
// The provider file is read only when it carries a PNG, JPEG or WebP
// signature and declares a size within the decoded-pixel limit; EXIF
// orientation is ignored (the provider's pixels are taken as stored).
// Pure apart from the stores; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "image_io/image_result.hpp"

namespace tessary::image_io {
class ImageStore;
}

namespace tessary::managed {

// The Image Expand operations; SAM 3 is SAM3_MASK_OPERATION.
inline constexpr std::string_view EXPAND_OPERATIONS[] = {"fal_bria_expand_v1", "fal_flux_2_pro_expand_v1"};
inline constexpr std::string_view SAM3_MASK_OPERATION = "fal_sam3_mask_v1";
// The largest expanded canvas, in pixels: an Image Expand context naming a
// larger one is an invalid context, refused before any pixel is read.
inline constexpr std::int64_t MAX_EXPAND_CANVAS_PIXELS = 128'000'000;

struct ManagedPostprocessRequest {
  std::string operation_id;
  // Must be the integer 1.
  core::Json operation_schema_version;
  std::filesystem::path provider_file;
  image_io::ImageResult source;
  const image_io::ImageStore& source_store;
  const image_io::ImageStore& destination_store;
  core::Json delivery_context;
};

struct ManagedPostprocessResult {
  image_io::ImageResult image;
  // "image/png", or "image/" and the cutout's format.
  std::string content_type;
};

ManagedPostprocessResult postprocess_managed_image(const ManagedPostprocessRequest& request);

}  // namespace tessary::managed
