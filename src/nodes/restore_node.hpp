// restore_node.hpp — the Stitch Restore node: a sharp Stitch Image (port
// `main`, the "clean" image) put back onto a Reference Image (port
// `stitching`, the "wide" image) of the same scene.
//
// The handler turns what the Stitch Restore workspace stores in the node's
// parameters (painted masks as file paths, clicked anchor pairs as JSON) into
// kernel inputs, runs the restore pass of imaging/restore_pipeline.hpp for
// alignment, warp and local warp only, and then builds the one opacity mask,
// colour transfer and blend itself, with the filtering chosen for
// transparent edges. `finalize_restore_output` gives the 8-bit BGRA result
// over the reference, or alone with transparent surroundings.
//
// `restore_pixels` and `finalize_restore_output` are the pixel path the
// workspace's previews share with graph runs, so the two never drift apart.
// Every parameter is read leniently: a key the caller leaves out takes its
// fallback (the preview routes pass the workspace's own map).
//
// Painted masks are read only through the image decoder (header checked,
// pixel limit), never through a symbolic link; a mask that cannot be read is
// left out with a warning naming it, and the run goes on. Handlers keep
// nothing between runs; any item thread may run them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "imaging/alignment_anchors.hpp"
#include "imaging/perspective_warp.hpp"
#include "imaging/restore_pipeline.hpp"

namespace tessary::nodes {

// The `restore` declaration.
graph::NodeDefinitionPtr restore_definition();

// The source fingerprints of the four painted mask files, in the order
// composite, destination, warp, alignment mask: part of the node's cache key,
// so a mask edited in place is read again. A blank path and a file that
// cannot be fingerprinted give fixed digests of their own, never an error
// (the run reports an unreadable mask).
std::vector<std::string> restore_asset_hashes(const core::Mapping& params, const core::Mapping& inputs);

// Runs the node: {"image": the restored ImageResult}.
core::Value restore_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

// Whether an input image's alpha means anything.
enum class InputAlpha {
  opaque,      // the alpha plane is ignored (all 255)
  meaningful,  // the alpha plane says what is transparent
};

struct RestorePixels {
  cv::Mat image;              // 8-bit BGR at the wide size
  imaging::RestoreInfo info;  // `mask` and `warped` are the node's own
  // One sentence per painted mask that was named but could not be read.
  std::vector<std::string> warnings;
};

// The whole pixel path without storing anything: `clean` and `wide` 8-bit
// BGR, `clean_alpha` 8-bit (ignored when opaque). With `alignment` (the info
// of an earlier call) matching, warping and the local warp are skipped and
// that alignment is reused. `diagnostics` drop skips what only the warp-zone
// preview shows, and with `show_original_below` on the transparent
// foreground `info.warped` as well.
RestorePixels restore_pixels(const core::Mapping& params, const cv::Mat& clean, const cv::Mat& wide,
                             const cv::Mat& clean_alpha, InputAlpha clean_has_alpha,
                             const imaging::RestoreInfo* alignment = nullptr,
                             imaging::RestoreDiagnostics diagnostics = imaging::RestoreDiagnostics::keep);

struct FinalOutput {
  cv::Mat bgra;  // 8-bit
  bool has_alpha = false;
};

// The final BGRA: with `show_original_below` on, `image` with alpha =
// max(wide alpha, round(mask x 255)) and has_alpha when the reference had
// alpha or any alpha is below 255; off, the transparent foreground
// `info.warped` with the stitched alpha and has_alpha true.
FinalOutput finalize_restore_output(const core::Mapping& params, const cv::Mat& image, const imaging::RestoreInfo& info,
                                    const cv::Mat& wide_alpha, InputAlpha background_has_alpha);

// What became of a painted mask path.
enum class MaskRead {
  absent,      // no path was given
  loaded,      // the plane holds the mask
  unreadable,  // named, but missing, not a regular file, a link or not an image
};

struct LoadedMask {
  MaskRead state = MaskRead::absent;
  cv::Mat plane;  // CV_32FC1 in 0..1 of the asked size when loaded
};

// The painted mask at `path_text` ("~" expanded; blank is absent) as value /
// 255 of its 8-bit grey, resized to `size` with `interpolation` when it
// differs.
LoadedMask load_mask(std::string_view path_text, cv::Size size,
                     imaging::WarpInterpolation interpolation = imaging::WarpInterpolation::bilinear);

// The anchor pairs of an anchor parameter ({"pairs": [{"main": [x, y],
// "stitching": [x, y]}, ...]} in fractions of each image) in pixels, with
// the map's own settings. Nothing unless the value is a map with a non-empty
// pair list and at least one pair whose two points are lists. ValueError
// "Each anchor point must be two finite numbers." for a listed point that is
// not.
std::optional<imaging::ManualPairs> manual_pairs(const core::Value* anchor, cv::Size clean_size, cv::Size wide_size);

// The matcher of alignment anchors: `wrapped` refined by the pairs, with the
// node's `alignment_anchor_*` settings.
imaging::Matcher alignment_matcher(imaging::Matcher wrapped, const imaging::ManualPairs& pairs,
                                   const core::Mapping& params);

// A switch parameter: null or absent gives `fallback`; text is trimmed and
// lower-cased, "", "0", "no", "off", "false" are off, any other text on;
// numbers and booleans by their truth.
bool restore_param_enabled(const core::Value* value, bool fallback);

}  // namespace tessary::nodes
