// image_export.hpp — the two ways pixels leave the image store: browser
// previews and finished exports.
//
// Previews ("proxies") are small 8-bit pictures for the web interface, sized
// by a long-edge limit and an optional pixel budget, never upscaled: PNG at
// compression level 1 when the alpha matters, else JPEG without chroma
// subsampling. They never feed the pipeline.
//
// Exports are the user's finished files (PNG, JPEG, WebP, TIFF; other formats
// through OpenCV), at full bit depth where the format allows it, with the ICC
// profile and the complete producing workflow embedded (workflow_metadata.hpp).
// Before an export becomes visible, its workflow is read back from the
// written file and compared byte for byte with the text embedded; a file that
// fails the check is removed.
//
// Every write goes to a uniquely named temporary file (mode 0600) in the
// destination folder and becomes visible by one rename, so readers never see
// a partial file and a failure leaves an earlier file at the destination
// untouched. Exports that must not replace a file publish through
// `publish_new_export`, which picks a free name under a lock. Before it
// writes, an export removes the temporary files that exports killed
// mid-write left in its folder (`remove_stale_export_temporaries`).
//
// An export belongs to work that may be cancelled: it asks the caller's
// check before it starts, between parts of the encode and before it
// publishes, and hands the publication itself to the caller's gate, so a
// cancelled export leaves neither its file nor its temporary behind. Any
// thread may call these functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "image_io/arriving_pixels.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::image_io {

inline constexpr std::string_view SIXTEEN_BIT_WORKFLOW_EXPORT_MESSAGE =
    "16-bit workflow exports currently require PNG so the complete recipe can be embedded without reducing pixel "
    "depth.";
inline constexpr std::string_view WORKFLOW_VERIFICATION_FAILED_MESSAGE =
    "Workflow metadata verification failed; the incomplete export was removed.";
// The profile name of the iCCP chunk of 16-bit PNG exports.
inline constexpr std::string_view SIXTEEN_BIT_PNG_PROFILE_NAME = "Kiv ICC";

// The 8-bit RGBA display form of a BGRA array: 16-bit samples keep their high
// byte, channels are reordered to R, G, B, A.
CodecImage to_display_rgb(const PixelArray& bgra);

struct PreviewSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PreviewSize&) const = default;
};

// The size of a preview of a width x height image: sides below 1 count as 1;
// a square image above a positive `pixel_budget` shrinks to the budget; the
// long edge stays within `max_edge` (within the smaller of that and a
// positive `non_square_max_edge` for a non-square image); never larger than
// the input; each side at least 1.
PreviewSize preview_dimensions(std::int64_t width, std::int64_t height,
                               std::optional<std::int64_t> pixel_budget = std::nullopt, std::int64_t max_edge = 4096,
                               std::optional<std::int64_t> non_square_max_edge = std::nullopt);

// Encodes `image` in `image_format` (png, jpeg, webp, tiff) into a temporary
// file "." + name + "." + random + extension beside `destination`, syncs it
// and renames it over `destination` (folders created as needed). The result
// has mode 0600. Returns `destination`.
std::filesystem::path write_image_atomic(const CodecImage& image, const std::filesystem::path& destination,
                                         std::string_view image_format, const SaveOptions& save_options = {});
std::filesystem::path write_png_atomic(const CodecImage& image, const std::filesystem::path& destination,
                                       const SaveOptions& save_options = {});

// A display preview no larger than `max_edge` on its long side, written as an
// RGBA PNG (compression level 1) at `destination` with its extension replaced
// by ".png". Returns that path.
std::filesystem::path write_proxy_png(const PixelArray& bgra, const std::filesystem::path& destination,
                                      std::int64_t max_edge = 1024);

struct ProxyOptions {
  std::int64_t max_edge = 1024;
  std::optional<std::int64_t> pixel_budget;
  std::optional<std::int64_t> non_square_max_edge;
  int jpeg_quality = 85;  // clamped to 1..95
};

// The lightest preview of the image: an RGBA PNG (level 1) when `has_alpha`,
// else an RGB JPEG (4:4:4, no optimisation pass). The destination's extension
// is replaced by ".png" or ".jpg"; returns the path written.
std::filesystem::path write_proxy_image(const PixelArray& bgra, const std::filesystem::path& destination,
                                        bool has_alpha, const ProxyOptions& options = {});

// Moves the finished file into place and returns the path it took.
using PlaceExport = std::function<std::filesystem::path()>;

struct ExportOptions {
  std::string image_format = "png";
  std::optional<std::string> icc = std::nullopt;  // an empty profile counts as none
  int quality = 95;                               // JPEG only, clamped to 1..100
  const core::Json* workflow = nullptr;           // embedded when given
  bool rename_on_existing = false;
  // Raises the work's cancellation error once it was cancelled; asked before
  // the export starts, during the encode (SaveOptions::check_cancelled) and
  // before the file is published. Empty: never cancelled.
  std::function<void()> check_cancelled = {};
  // Runs `place`, the step that makes the file visible, through the
  // caller's publication gate (a cancelled job must not publish); empty: the
  // step simply runs. What it raises passes through and the temporary file is
  // removed, unless `place` already moved it.
  std::function<void(const PlaceExport& place)> publish = {};
  // When given, receives the SHA-256 and size of the file's bytes, computed
  // while they are written, before `publish` runs.
  core::FileDigest* digest = nullptr;
};

// Writes a final export of `bgra` and returns its final path.
// - 8-bit samples in PNG, JPEG, WebP or TIFF go through the codec libraries
//   with the profile and workflow embedded; JPEG and WebP reduce 16-bit
//   samples to 8 bits first.
// - 16-bit PNG keeps 16 bits, its profile (iCCP "Kiv ICC") and its workflow
//   (a text chunk after the image data); 16-bit TIFF keeps 16 bits and its
//   profile but cannot carry a workflow; other formats are written by OpenCV
//   and cannot carry one either (ValueError
//   SIXTEEN_BIT_WORKFLOW_EXPORT_MESSAGE, before any file exists).
// - WorkflowXmpTooLargeError, and ValueError for a workflow above the embed
//   limit, are raised before any file exists.
// - The embedded workflow is read back before publication; a difference
//   raises RuntimeError WORKFLOW_VERIFICATION_FAILED_MESSAGE.
// - With `rename_on_existing` an existing file is never replaced: the export
//   takes the first free "<stem>_<n><extension>"; otherwise it replaces the
//   destination.
// - OSError "Could not write export: <destination>" when OpenCV cannot encode
//   the format.
// - What `check_cancelled` raises stops the export before its file appears.
// - `digest` is filled from the bytes as the encoder writes them; the file is
//   never read back for it.
std::filesystem::path write_export(const PixelArray& bgra, const std::filesystem::path& destination,
                                   const ExportOptions& options = {});
// The same export of the pixels of a stored record, byte for byte the file
// write_export of the record's array writes. An 8-bit JPEG is encoded from
// the record a band of rows at a time, beside the encoder, so the whole
// array is never in memory; other formats read the array first. ValueError
// as well when the record's samples end early (nothing is published).
std::filesystem::path write_export(const NpyBgraReader& record, const std::filesystem::path& destination,
                                   const ExportOptions& options = {});
// The same export of pixels still arriving, byte for byte the file
// write_export of the whole array writes. An 8-bit JPEG and a PNG are
// encoded as the rows arrive, beside their decode, and published only once
// the decode ended with those rows; when the decode started over another
// way, the export starts over from the whole image. Other formats wait for
// the whole image.
// What stopped the decode stops the export (nothing is published).
std::filesystem::path write_export(const ArrivingPixels& pixels, const std::filesystem::path& destination,
                                   const ExportOptions& options = {});

}  // namespace tessary::image_io
