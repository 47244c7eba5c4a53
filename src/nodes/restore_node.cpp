/*
 * Stitches a clean image onto a wide reference image and defines the node that offers this. The
 * handler checks memory, splits both inputs into 8-bit BGR and alpha, runs `restore_pixels`, then
 * lets `finalize_restore_output` build the BGRA result that is stored. `RestoreInfo` links the two
 * steps: the first leaves the opacity mask, and when needed a transparent foreground, in it for
 * the second to read. Mask and anchor parameters are turned into planes and pixel coordinates by
 * helpers, and the mask files are hashed separately for the node's asset hashes.
 */
#include "nodes/restore_node.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_result.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/blends.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/color_transfer.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/restore_composite.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/node_builder.hpp"
#include "nodes/source_paths.hpp"

namespace tessary::nodes {

namespace {

namespace fs = std::filesystem;
using core::Value;
using graph::ParamKind;
using graph::ParamSchema;
using graph::PortSchema;
using graph::PortType;
using image_io::ImageResult;
using imaging::WarpInterpolation;

// ---- parameters

// The filtering of transparent edges: "standard" bilinear, "high" bicubic,
// anything else Lanczos.
WarpInterpolation transparency_interpolation(const core::Mapping& params) {
  // The texts match the options of `transparency_edge_quality` in `restore_definition`. The result
  // filters the painted composite masks, the coverage and the transparent source, while the warp
  // and alignment masks stay bilinear.
  const std::string quality = text_param(params, "transparency_edge_quality", "maximum");
  if (quality == "standard") return WarpInterpolation::bilinear;
  if (quality == "high") return WarpInterpolation::bicubic;
  return WarpInterpolation::lanczos;
}

// `match_resolution`, given as text ("3200") or a number, clamped to
// 800..4096; 3200 when it is neither.
int match_resolution(const core::Mapping& params) {
  std::int64_t resolution = 3200;
  const Value* value = params.find("match_resolution");
  // A number has to be finite before `integer_param` sees it, so NaN or infinity leaves the
  // fallback of 3200 in place.
  if (value != nullptr && value->is_number() && std::isfinite(value->as_number())) {
    resolution = nodes::integer_param(params, "match_resolution", 3200);
  } else if (value != nullptr && value->is_text()) {
    const std::string text = core::strip_text(value->as_text());
    try {
      std::size_t used = 0;
      const long long parsed = std::stoll(text, &used);
      // `stoll` stops at the first character it cannot use, so the consumed length is compared
      // with the whole text: "3200px" consumes 4 of 6 characters and is refused. Empty text and
      // numbers too big for a long long throw and are caught below.
      if (used == text.size()) resolution = parsed;
    } catch (const std::exception&) {
      // Not a whole number: the fallback stands.
    }
  }
  // Clamped while still 64-bit, which makes the narrowing to int lossless: "9999" gives 4096 and
  // "100" gives 800.
  return static_cast<int>(std::clamp<std::int64_t>(resolution, 800, 4096));
}

// Reads a switch by the lenient rules of `restore_param_enabled`; a missing key yields the
// fallback.
bool enabled(const core::Mapping& params, std::string_view name, bool fallback) {
  return restore_param_enabled(params.find(name), fallback);
}

// The local warp the parameters ask for: warp anchors first, then a painted
// warp region, then the automatic edge warp.
struct LocalWarp {
  imaging::WarpMode mode = imaging::WarpMode::off;
  imaging::LocalWarpMethod method = imaging::LocalWarpMethod::edge;
};

LocalWarp local_warp(const core::Mapping& params, bool has_pairs, bool has_warp_mask) {
  // Warp anchors win even when a warp region is painted or the `warp` parameter is "off". Both
  // `restore_pixels` arguments come from parsed data, so a mask that could not be read does not
  // turn painting on.
  if (has_pairs) return {imaging::WarpMode::overlap, imaging::LocalWarpMethod::manual};
  if (has_warp_mask) return {imaging::WarpMode::painted, imaging::LocalWarpMethod::edge};
  if (text_param(params, "warp", "off") == "edge") return {imaging::WarpMode::overlap, imaging::LocalWarpMethod::edge};
  return {};
}

// One painted mask parameter, read or reported.
cv::Mat painted_mask(const core::Mapping& params, std::string_view name, std::string_view label, cv::Size size,
                     WarpInterpolation interpolation, std::vector<std::string>& warnings) {
  const std::string text = text_param(params, name, "");
  // An unset path and an unreadable file both give an empty plane, which callers treat as "no
  // mask". The difference is the warning, which is added for the unreadable file so that the run
  // can go on without it and still tell the user.
  LoadedMask loaded = load_mask(text, size, interpolation);
  if (loaded.state == MaskRead::unreadable) {
    warnings.push_back(
        fmt::format("{} was left out because {} could not be read as an image.", label, core::strip_text(text)));
  }
  return std::move(loaded.plane);
}

// ---- pixels

cv::Mat to_float(const cv::Mat& bgr) {
  cv::Mat out;
  bgr.convertTo(out, CV_32F);
  return out;
}

// front x c + back x (1 - c), float BGR; `front` 8-bit or float BGR, `back`
// 8-bit BGR.
cv::Mat coverage_filled(const cv::Mat& front, const cv::Mat& back, const cv::Mat& coverage) {
  // Fills what the warped image does not cover with the reference, so that the colour match and
  // blend work on a full frame. With a front of 200, a back of 100 and a coverage of 0.25 the
  // result is 50 + 75 = 125. The sizes of `back` and `coverage` are not checked here; both have to
  // equal the size of `front`.
  cv::Mat out(front.size(), CV_32FC3);
  const bool front_bytes = front.depth() == CV_8U;
  // Each worker writes just the rows of its own range, so the shared output needs no locking.
  cv::parallel_for_(cv::Range(0, front.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* b = back.ptr<cv::Vec3b>(y);
      const float* c = coverage.ptr<float>(y);
      auto* o = out.ptr<cv::Vec3f>(y);
      if (front_bytes) {
        const auto* f = front.ptr<cv::Vec3b>(y);
        for (int x = 0; x < front.cols; ++x) {
          for (int k = 0; k < 3; ++k) o[x][k] = f[x][k] * c[x] + b[x][k] * (1.0f - c[x]);
        }
      } else {
        const auto* f = front.ptr<cv::Vec3f>(y);
        for (int x = 0; x < front.cols; ++x) {
          for (int k = 0; k < 3; ++k) o[x][k] = f[x][k] * c[x] + b[x][k] * (1.0f - c[x]);
        }
      }
    }
  });
  return out;
}

// The stitched alpha of a mask: clipped to 0..1, times 255, rounded with
// halves to even.
std::uint8_t stitched_alpha(float mask) {
  // NaN is replaced first because `std::clamp` would hand it through unchanged, and it has no
  // valid integer value. A mask of 0.5 gives 127.5, which rounds to the even 128.
  const double v = std::isnan(mask) ? 0.0 : std::clamp(static_cast<double>(mask), 0.0, 1.0);
  return static_cast<std::uint8_t>(imaging::round_to_int(v * 255.0));
}

// The handler's memory check, before any pixels are loaded: the wide canvas
// holds about 22 four-byte planes at once at its peak (the blend's pyramids
// over a filled foreground and the background, the coverage, the masks and
// the 8-bit planes), the clean image about 6.
void guard_restore_canvas(const ImageResult& clean, const ImageResult& wide) {
  const std::int64_t wide_pixels = wide.width * wide.height;
  const std::int64_t clean_pixels = clean.width * clean.height;
  // Avoids the division by zero below. An empty image is refused later, by the checks at the top
  // of `restore_pixels`.
  if (wide_pixels <= 0) return;
  // Expresses the clean image's six planes in units of the wide canvas, rounded up. A clean image
  // of equal area adds 6 for a total of 28; one of half the area adds 3 for a total of 25.
  const std::int64_t planes = 22 + (6 * clean_pixels + wide_pixels - 1) / wide_pixels;
  imaging::guard_canvas({.width = wide.width, .height = wide.height, .channels = 1, .batch = planes, .headroom = 1.0});
}

// `value` as a list of exactly two finite numbers, or ValueError.
cv::Point2d anchor_point(const std::vector<Value>& items) {
  // The count is tested first, since the other conditions index into the list.
  if (items.size() != 2 || !items[0].is_number() || !items[1].is_number() || !std::isfinite(items[0].as_number()) ||
      !std::isfinite(items[1].as_number())) {
    throw ValueError("Each anchor point must be two finite numbers.");
  }
  return {items[0].as_number(), items[1].as_number()};
}

// A missing, non-numeric or non-finite entry gives nothing, so the caller can tell "not set" from
// zero.
std::optional<double> optional_number(const Value& map, std::string_view key) {
  const Value* value = core::mapping_entry(map, key);
  if (value == nullptr || !value->is_number() || !std::isfinite(value->as_number())) return std::nullopt;
  return value->as_number();
}

}  // namespace

// Turns a loosely typed value into a switch. Null counts as missing and takes the fallback, but
// empty text, an empty list and an empty object are off whatever the fallback says. Text is
// trimmed and lowercased first, so " Off " is off, while an unlisted word such as "maybe" is on.
bool restore_param_enabled(const Value* value, bool fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_bool()) return value->as_bool();
  if (value->is_number()) return value->as_number() != 0.0;
  if (value->is_text()) {
    const std::string text = core::ascii_lower(core::strip_text(value->as_text()));
    return !(text.empty() || text == "0" || text == "no" || text == "off" || text == "false");
  }
  if (const auto* items = core::list_items(*value)) return !items->empty();
  if (const auto* pairs = core::object_pairs(*value)) return !pairs->empty();
  return true;
}

// Reads a painted mask as a float plane of the given size. Blank text returns the default result,
// a file that fails at some step returns `unreadable` with an empty plane, and a success returns
// `loaded`. `painted_mask` turns the unreadable state into a warning.
LoadedMask load_mask(std::string_view path_text, cv::Size size, WarpInterpolation interpolation) {
  const std::string text = core::strip_text(std::string(path_text));
  if (text.empty()) return {};
  LoadedMask unreadable{.state = MaskRead::unreadable, .plane = cv::Mat()};
  fs::path path;
  try {
    path = user_file_path(text);
  } catch (const ValueError&) {
    return unreadable;
  }
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // `symlink_status` describes the entry itself and does not follow a link, so a link does not
  // pass as the regular file it points to. A directory or a missing file is turned away here too,
  // before decoding is tried.
  if (error || !fs::is_regular_file(status) || core::is_symlink_entry(path)) return unreadable;
  cv::Mat grey;
  try {
    const image_io::DecodedSource decoded = image_io::read_source(path);
    const image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(decoded.pixels);
    // The mask is the brightness of the colour channels; the file's own alpha channel is not used.
    cv::cvtColor(split.bgr, grey, cv::COLOR_BGR2GRAY);
  } catch (const Error&) {
    return unreadable;
  } catch (const cv::Exception&) {
    return unreadable;
  }
  // A mask painted at another size is stretched to fit, without regard to its aspect ratio. This
  // happens while the samples are still 8-bit, where OpenCV saturates, so the overshoot of bicubic
  // or Lanczos filtering cannot leave 0..255.
  if (grey.size() != size) {
    const int flag = interpolation == WarpInterpolation::bicubic   ? cv::INTER_CUBIC
                     : interpolation == WarpInterpolation::lanczos ? cv::INTER_LANCZOS4
                     : interpolation == WarpInterpolation::nearest ? cv::INTER_NEAREST
                                                                   : cv::INTER_LINEAR;
    cv::resize(grey, grey, size, 0, 0, flag);
  }
  LoadedMask loaded{.state = MaskRead::loaded, .plane = cv::Mat()};
  // Maps 0..255 to 0..1, so a grey of 128 becomes about 0.502.
  grey.convertTo(loaded.plane, CV_32F, 1.0 / 255.0);
  return loaded;
}

// Converts the stored anchor map into pixel coordinates. The result is empty when there is no map,
// no pair list or no usable pair, so a returned value holds at least one pair. A pair lacking
// either list is skipped, whereas a list that is present but is not two finite numbers raises
// ValueError through `anchor_point`.
std::optional<imaging::ManualPairs> manual_pairs(const Value* anchor, cv::Size clean_size, cv::Size wide_size) {
  if (anchor == nullptr || !core::is_mapping_value(*anchor)) return std::nullopt;
  const Value* pairs = core::mapping_entry(*anchor, "pairs");
  const std::vector<Value>* items = pairs != nullptr ? core::list_items(*pairs) : nullptr;
  if (items == nullptr || items->empty()) return std::nullopt;
  imaging::ManualPairs out;
  for (const Value& pair : *items) {
    if (!core::is_mapping_value(pair)) continue;
    const Value* main = core::mapping_entry(pair, "main");
    const Value* stitching = core::mapping_entry(pair, "stitching");
    const std::vector<Value>* main_items = main != nullptr ? core::list_items(*main) : nullptr;
    const std::vector<Value>* wide_items = stitching != nullptr ? core::list_items(*stitching) : nullptr;
    if (main_items == nullptr || wide_items == nullptr) continue;
    const cv::Point2d m = anchor_point(*main_items);
    const cv::Point2d s = anchor_point(*wide_items);
    // Stored points are fractions of their own image: (0.5, 0.25) on a 2000 x 1200 clean image is
    // (1000, 300). Both lists grow together, so equal indexes belong to the same pair. Fractions
    // outside 0..1 are not clamped.
    out.clean_points.emplace_back(m.x * clean_size.width, m.y * clean_size.height);
    out.wide_points.emplace_back(s.x * wide_size.width, s.y * wide_size.height);
  }
  if (out.clean_points.empty()) return std::nullopt;
  out.strength = optional_number(*anchor, "strength");
  out.stiffness = optional_number(*anchor, "stiffness");
  out.bump_radius = optional_number(*anchor, "bump_radius");
  out.max_pair_shift = optional_number(*anchor, "max_pair_shift");
  // A missing key leaves the struct's initial edge setting alone, while a key holding null counts
  // as on.
  if (const Value* edge = core::mapping_entry(*anchor, "run_edge_after")) {
    out.edge_polish = restore_param_enabled(edge, true) ? imaging::EdgePolish::after_pairs : imaging::EdgePolish::none;
  }
  return out;
}

// Wraps a matcher so that the alignment anchors take part in it. Just the points are taken from
// `pairs`; strength, stiffness and shift limit come from the node's parameters, so the optional
// values that `manual_pairs` read from the map have no effect here.
imaging::Matcher alignment_matcher(imaging::Matcher wrapped, const imaging::ManualPairs& pairs,
                                   const core::Mapping& params) {
  return imaging::alignment_matcher(
      std::move(wrapped), {.clean_points = pairs.clean_points, .wide_points = pairs.wide_points},
      {.strength = number_param(params, "alignment_anchor_strength", 1.0),
       .stiffness = std::max(1.0, number_param(params, "alignment_anchor_stiffness", 15.0)),
       .max_shift = number_param(params, "alignment_anchor_max_shift", 300.0),
       .features = enabled(params, "alignment_anchor_use_sift", true) ? imaging::AnchorFeatures::automatic_matches
                                                                      : imaging::AnchorFeatures::anchors_only});
}

// Runs the whole pixel path from the two BGR images to the blended one. With a null `alignment` it
// finds the alignment itself; otherwise it reuses the given one and skips the core pass. The
// output has the size of `wide`. Large planes are released as soon as their last reader is done,
// so moving a step may mean moving a release with it.
RestorePixels restore_pixels(const core::Mapping& params, const cv::Mat& clean, const cv::Mat& wide,
                             const cv::Mat& clean_alpha, InputAlpha clean_has_alpha,
                             const imaging::RestoreInfo* alignment, imaging::RestoreDiagnostics diagnostics) {
  if (clean.type() != CV_8UC3 || wide.type() != CV_8UC3 || clean.empty() || wide.empty()) {
    throw ValueError("Stitch Restore needs two non-empty 8-bit BGR images.");
  }
  const bool transparent = clean_has_alpha == InputAlpha::meaningful;
  // The alpha plane is examined only when it is meaningful; for an opaque input it is ignored and
  // may have any shape.
  if (transparent && (clean_alpha.type() != CV_8UC1 || clean_alpha.size() != clean.size())) {
    throw ValueError("The Stitch Image's alpha must be an 8-bit plane of its size.");
  }
  const cv::Size clean_size = clean.size();
  const cv::Size wide_size = wide.size();
  const bool keep = diagnostics == imaging::RestoreDiagnostics::keep;
  const bool show_original_below = enabled(params, "show_original_below", true);

  // 1. Parameters.
  const std::string color_name = text_param(params, "color_match", "meanstd");
  const imaging::ColorMatchMethod color_method = imaging::color_match_method_named(color_name);
  const double color_strength = number_param(params, "color_strength", 1.0);
  const imaging::ColorDirection direction =
      imaging::color_direction_named(text_param(params, "color_direction", "clean_to_wide"));
  const imaging::BlendMethod blend = imaging::blend_method_named(text_param(params, "blend", "laplacian"));
  const std::int64_t feather = integer_param(params, "feather", 251);
  const std::int64_t erode = integer_param(params, "erode", 0);
  const double core_hold = number_param(params, "core_hold", 0.0);
  const double composite_distance = number_param(params, "composite_transparency_distance", 0.0);
  const double composite_transition = number_param(params, "composite_transparency_transition", 0.0);
  const double warp_transparency_distance = number_param(params, "warp_transparency_distance", 0.0);
  const double warp_transparency_transition = number_param(params, "warp_transparency_transition", 0.0);
  const WarpInterpolation q = transparency_interpolation(params);

  RestorePixels out;
  // 2. Masks.
  const cv::Mat composite_mask =
      painted_mask(params, "manual_mask_path", "Composite mask", clean_size, q, out.warnings);
  const cv::Mat destination_mask =
      painted_mask(params, "composite_mask_path", "Destination composite mask", wide_size, q, out.warnings);
  const cv::Mat warp_mask =
      painted_mask(params, "warp_mask_path", "Warp region", clean_size, WarpInterpolation::bilinear, out.warnings);
  const cv::Mat align_mask = painted_mask(params, "align_mask_path", "Paint Mask for Alignment Reference", clean_size,
                                          WarpInterpolation::bilinear, out.warnings);

  // 3. Anchors; the node's warp anchor settings replace the map's own.
  std::optional<imaging::ManualPairs> warp_pairs = manual_pairs(params.find("anchor_pairs"), clean_size, wide_size);
  const std::optional<imaging::ManualPairs> alignment_pairs =
      manual_pairs(params.find("alignment_anchor_pairs"), clean_size, wide_size);
  // Just the points survive from the warp anchor map. The alignment pairs need no such step,
  // because `alignment_matcher` reads its settings from the parameters directly.
  if (warp_pairs) {
    warp_pairs->strength = number_param(params, "anchor_strength", 1.0);
    warp_pairs->stiffness = number_param(params, "anchor_stiffness", 15.0);
    warp_pairs->bump_radius = number_param(params, "anchor_bump_radius", 0.0);
    warp_pairs->max_pair_shift = number_param(params, "anchor_max_shift", 300.0);
    warp_pairs->edge_polish =
        enabled(params, "anchor_edge_after", true) ? imaging::EdgePolish::after_pairs : imaging::EdgePolish::none;
  }

  // 4. The local warp.
  const LocalWarp warp = local_warp(params, warp_pairs.has_value(), !warp_mask.empty());
  const bool warping = warp.mode != imaging::WarpMode::off;

  // 5. The core pass: alignment, warp and local warp only.
  if (alignment == nullptr) {
    // The core pass is asked for planes, not a finished blend; colour transfer and blending follow
    // below at the wide size. For that reason "none" is passed on as mean/std with strength 0, and
    // the core gets no negative `erode`: with -20 it sees 0, and the opacity mask in step 10 does
    // the shrinking. `feather` is limited before its cast so that it fits an int.
    imaging::RestoreOptions core{
        .ratio = number_param(params, "ratio", 0.72),
        .model =
            enabled(params, "affine", true) ? imaging::TransformModel::affine : imaging::TransformModel::perspective,
        .max_work_dim = match_resolution(params),
        .erode_px = static_cast<double>(std::max<std::int64_t>(0, erode)),
        .feather_px = static_cast<int>(std::clamp<std::int64_t>(feather, -1'000'000, 1'000'000)),
        .core_hold = core_hold,
        .color_method = color_name == "none" ? imaging::ColorMatchMethod::mean_std : color_method,
        .color_strength = color_name == "none" ? 0.0 : color_strength,
        .color_direction = direction,
        .blend_method = blend,
        .warp_mode = warp.mode,
        .warp_method = warp.method,
        .warp_strength = number_param(params, "warp_strength", 1.0),
        .warp_distance = number_param(params, "warp_distance", 220.0),
        .warp_transition = number_param(params, "warp_transition", 60.0),
        .warp_transparency_distance = warp_transparency_distance,
        .warp_transparency_transition = warp_transparency_transition,
        .composite_transparency_distance = composite_distance,
        .composite_transparency_transition = composite_transition,
        .manual_pairs = warp_pairs,
        .warp_mask = warp_mask,
        .manual_mask = composite_mask,
        .align_mask = align_mask,
        .stage = imaging::RestoreStage::planes,
        .diagnostics = diagnostics};
    cv::Mat alpha_plane;
    // An opaque image leaves `alpha_plane` empty instead of passing a plane full of ones.
    if (transparent) clean_alpha.convertTo(alpha_plane, CV_32F, 1.0 / 255.0);
    core.clean_alpha = alpha_plane;
    // The plain feature matcher is used unless alignment anchors were set, in which case the same
    // matcher is wrapped.
    const imaging::Matcher matcher = alignment_pairs
                                         ? alignment_matcher(imaging::FeatureMatcher{}, *alignment_pairs, params)
                                         : imaging::Matcher(imaging::FeatureMatcher{});
    out.info = imaging::restore(clean, wide, core, matcher).info;
  } else {
    // The copy shares its `cv::Mat` buffers with the caller's info. The steps below therefore
    // replace or release planes in `out.info` and do not write into their pixels.
    out.info = *alignment;
  }
  imaging::RestoreInfo& info = out.info;

  // 6. The matrix; 7. coverage with the chosen filtering.
  const cv::Matx33d m = info.matrix;
  const imaging::WarpOptions edge_filter{.interpolation = q, .border = imaging::WarpBorder::constant};
  cv::Mat coverage;
  // The core pass's coverage is reused only for bilinear filtering; the other filters need their
  // own edge values. Size and type are checked because a supplied alignment may lack the plane.
  // The clamp builds a new matrix, so the plane kept in the info is not altered.
  if (q == WarpInterpolation::bilinear && info.coverage.size() == wide_size && info.coverage.type() == CV_32F) {
    coverage = cv::min(cv::max(info.coverage, 0.0), 1.0);
  } else if (info.alignment.mode == imaging::AlignmentMode::registered && !info.alignment.anchors &&
             clean_size == wide_size) {
    // Already registered images of equal size, with no alignment anchors, count as covered
    // throughout, which spares a warp and leaves no soft edge along the frame.
    coverage = cv::Mat::ones(wide_size, CV_32F);
  } else {
    coverage = imaging::warped_coverage(clean_size, m, wide_size, q);
  }
  // Drops the info's own reference only; `coverage` stays valid, since it was built as a separate
  // matrix.
  if (!keep) info.coverage.release();

  // 8. Base mask; 9. the transparent source.
  cv::Mat base = coverage;
  if (!composite_mask.empty()) {
    // The mask was painted in clean-image space, so it goes through the same matrix as the pixels.
    // Bicubic and Lanczos filters overshoot near hard edges, hence the clamp to 0..1 afterwards.
    base = imaging::warp_perspective_high_quality(composite_mask, m, wide_size, edge_filter);
    base = cv::min(cv::max(base, 0.0), 1.0);
  }
  std::optional<imaging::TransparentWarp> see_through;
  // Colour and alpha are warped together here, and the warped alpha then limits the opacity mask
  // below.
  if (transparent) see_through = imaging::warp_transparent_source(clean, clean_alpha, m, wide_size, q);

  // 10. The opacity mask.
  const bool destination = !destination_mask.empty();
  // With a destination mask, growing, feathering and core hold move to that mask and are zero
  // here, so they are not applied twice. With a feather of 50, this mask gets 0 and the
  // destination mask gets 50. The transparency fades still belong to this one. The warp fade is
  // zero unless a local warp is active.
  imaging::OpacityMaskOptions shape{
      .grow_shrink_px = destination ? 0.0 : static_cast<double>(erode),
      .feather_px = destination ? 0.0 : static_cast<double>(feather),
      .core_hold = destination ? 0.0 : core_hold,
      .transparency_distance = composite_distance,
      .transparency_smoothing = composite_transition,
      .warp_transparency_distance = warping ? warp_transparency_distance : 0.0,
      .warp_transparency_smoothing = warp_transparency_transition,
      .origin = composite_mask.empty() ? imaging::MaskOrigin::automatic : imaging::MaskOrigin::painted};
  cv::Mat opacity = imaging::build_composite_mask(base, coverage, shape, see_through ? see_through->alpha : cv::Mat());
  base.release();
  if (destination) {
    // The destination mask already lies in the wide image's space, so it is shaped without the
    // matrix and against full coverage.
    const cv::Mat shaped = imaging::build_composite_mask(destination_mask, cv::Mat::ones(wide_size, CV_32F),
                                                         {.grow_shrink_px = static_cast<double>(erode),
                                                          .feather_px = static_cast<double>(feather),
                                                          .core_hold = core_hold,
                                                          .origin = imaging::MaskOrigin::painted});
    // The product lets either mask hide a pixel: 0.8 times 0.5 leaves 0.4, and a zero in one of
    // them wins.
    cv::multiply(opacity, shaped, opacity);
    opacity = cv::min(cv::max(opacity, 0.0), 1.0);
  }

  // 11. The foreground source.
  cv::Mat source;
  // The order matters. The transparent warp was made from the matrix alone, so it would lose an
  // active local warp; in that case the core pass's warped image is preferred. `warp_clean` also
  // knows just the matrix and is the last resort, when no plane of the right size and type exists.
  if (see_through && !warping) {
    source = std::move(see_through->bgr);
  } else if (info.warped_precolor.size() == wide_size && info.warped_precolor.type() == CV_8UC3) {
    source = info.warped_precolor;
  } else {
    source = imaging::warp_clean(clean, m, wide_size);
  }
  see_through.reset();
  // The info's plane is 8-bit in both branches, while `source` keeps its own depth for the steps
  // below. When it is already 8-bit, both share one buffer.
  if (source.depth() != CV_8U) {
    info.warped_precolor = imaging::truncate_to_u8(source);
  } else {
    info.warped_precolor = source;
  }

  // 12. Coverage fill; 13. colour transfer.
  cv::Mat foreground = coverage_filled(source, wide, coverage);
  coverage.release();
  cv::Mat background = to_float(wide);
  const bool recolour = color_name != "none";
  const imaging::ColorMatchOptions colour{.method = color_method, .strength = color_strength};
  // `finalize_restore_output` needs this plane when the original is hidden and raises ValueError
  // without it. Otherwise it is made just for diagnostics.
  const bool want_transparent_foreground = keep || !show_original_below;
  cv::Mat transparent_foreground;
  // In this direction the reference adapts to the clean image, so the transparent foreground keeps
  // its source colours.
  if (recolour && direction == imaging::ColorDirection::wide_to_clean) {
    background = imaging::color_match(background, foreground, opacity, colour);
    if (want_transparent_foreground) transparent_foreground = source;
  } else if (recolour) {
    foreground = imaging::color_match(foreground, background, opacity, colour);
    if (want_transparent_foreground) {
      // Recoloured separately from `foreground`, whose edges are already mixed with the reference.
      // The same opacity and settings are used for both.
      transparent_foreground =
          imaging::color_match(source.depth() == CV_8U ? to_float(source) : source, background, opacity, colour);
    }
  } else if (want_transparent_foreground) {
    transparent_foreground = source;
  }
  // Releases this name's reference; the planes that share the buffer, such as
  // `info.warped_precolor`, keep it alive.
  source.release();

  // 14. Blend.
  cv::Mat blended;
  // There is no default case, so a new blend method needs its own case here; without one `blended`
  // would reach the final conversion empty.
  switch (blend) {
    case imaging::BlendMethod::laplacian: blended = imaging::laplacian_blend(foreground, background, opacity); break;
    case imaging::BlendMethod::poisson: blended = imaging::poisson_blend(foreground, background, opacity); break;
    case imaging::BlendMethod::feather: blended = imaging::feather_blend(foreground, background, opacity); break;
  }
  foreground.release();
  background.release();

  // 15. The node's own mask and transparent foreground.
  info.mask = std::move(opacity);
  if (!transparent_foreground.empty()) {
    info.warped = transparent_foreground.depth() == CV_8U ? transparent_foreground
                                                          : imaging::truncate_to_u8(transparent_foreground);
  } else {
    // Clears a plane left by the core pass or the supplied alignment, so that it cannot pass for
    // this run's transparent foreground.
    info.warped.release();
  }
  out.image = imaging::truncate_to_u8(blended);
  return out;
}

// Packs colour and alpha into the final BGRA image without changing the colours. It takes the mask
// and the foreground from the info that `restore_pixels` filled, and both calls need the same
// `show_original_below` value: a run with it on normally has no foreground for a call with it off.
FinalOutput finalize_restore_output(const core::Mapping& params, const cv::Mat& image, const imaging::RestoreInfo& info,
                                    const cv::Mat& wide_alpha, InputAlpha background_has_alpha) {
  if (image.type() != CV_8UC3) throw ValueError("The restored image must be 8-bit BGR.");
  if (info.mask.type() != CV_32FC1 || info.mask.size() != image.size()) {
    throw ValueError("The restore info has no mask of the image's size.");
  }
  const bool below = enabled(params, "show_original_below", true);
  // The reference's alpha matters only while the reference is shown, so it is not examined
  // otherwise.
  if (below && (wide_alpha.type() != CV_8UC1 || wide_alpha.size() != image.size())) {
    throw ValueError("The Reference Image's alpha must be an 8-bit plane of its size.");
  }
  if (!below && (info.warped.type() != CV_8UC3 || info.warped.size() != image.size())) {
    throw ValueError("The restore info has no transparent foreground.");
  }
  // With the original below: the blended colours, the larger of the
  // reference's and the stitched alpha. Without: the transparent foreground
  // with the stitched alpha.
  const cv::Mat& colour = below ? image : info.warped;
  // Without the original below, the result counts as having alpha even if the mask turns out fully
  // opaque. With it, the flag is decided after the loop.
  FinalOutput out{.bgra = cv::Mat(image.size(), CV_8UC4), .has_alpha = !below};
  std::atomic<bool> translucent{false};
  cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& rows) {
    // Each range gathers its finding in a local flag and touches the shared atomic at most once,
    // which keeps the workers from contending for it on each pixel.
    bool any = false;
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* c = colour.ptr<cv::Vec3b>(y);
      const float* m = info.mask.ptr<float>(y);
      const std::uint8_t* w = below ? wide_alpha.ptr<std::uint8_t>(y) : nullptr;
      auto* o = out.bgra.ptr<cv::Vec4b>(y);
      for (int x = 0; x < image.cols; ++x) {
        std::uint8_t a = stitched_alpha(m[x]);
        // The larger alpha wins, so stitching cannot make the reference more transparent. A mask
        // of 0.5 gives 128: over a reference alpha of 64 the result is 128, over 200 it stays 200.
        if (w != nullptr) a = std::max(a, w[x]);
        any |= a < 255;
        o[x] = cv::Vec4b(c[x][0], c[x][1], c[x][2], a);
      }
    }
    if (any) translucent = true;
  });
  // Even if the reference was declared opaque, one output pixel below 255 is enough to mark the
  // result as having alpha.
  if (below) out.has_alpha = background_has_alpha == InputAlpha::meaningful || translucent.load();
  return out;
}

// The option texts and parameter names here are the ones the handler's helpers compare against, so
// a renamed option silently takes a helper's fallback. `match_resolution` is offered as text,
// which is why its reader parses strings. Mask parameters hold paths, not pixels, and
// `restore_asset_hashes` is registered so that a changed file shows up even when its path stays
// the same.
graph::NodeDefinitionPtr restore_definition() {
  return NodeBuilder("restore", "Stitch Restore", "Stitch Restore")
      .version("2")
      .help(
          "Restore a widened image by stitching a clean main image onto a reference. Anchor pairs, warp painting and "
          "mask "
          "editing live in the Stitch Restore workspace.")
      .inputs({Port("stitching", PortType::IMAGE, "Reference Image"), Port("main", PortType::IMAGE, "Stitch Image")})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({
          Param::select("color_match", "Color match", "none", {"none", "meanstd", "histogram", "reinhard"})
              .help("How the main image is recoloured onto the stitching frame."),
          Param::select("warp", "Warp", "off", {"off", "edge"})
              .help("Edge match pulls the main image's edges onto the stitching frame."),
          Param::select("color_direction", "Color direction", "clean_to_wide", {"clean_to_wide", "wide_to_clean"})
              .help("Adapt Clean to Wide by default, so the clean source inherits the Wide Image colour."),
          Param::select("blend", "Blend", "laplacian", {"laplacian", "feather", "poisson"})
              .help("Choose how the clean image and Wide Image are joined at the seam."),
          Param::boolean("affine", "Affine mode", true).help("Restrict alignment to scale, rotation and translation."),
          Param::select("align_mode", "Align using", "whole", {"whole", "subject", "environment"})
              .help("Choose which region contributes alignment features."),
          Param::number("ratio", "Match Permissiveness", 0.85)
              .range(0.5, 0.95)
              .step(0.01)
              .help("Higher values allow more possible feature matches. Lower values keep only the strongest matches.")
              .slider(),
          Param::select("match_resolution", "Match Resolution", "3200", {"1600", "2400", "3200", "4096"})
              .help("Maximum long edge used for feature matching. Higher values preserve finer detail but use more "
                    "memory "
                    "and "
                    "take longer."),
          Param::number("color_strength", "Color match strength", 1.0)
              .range(0.0, 1.0)
              .step(0.05)
              .help("0 keeps the Clean source colour. 1 fully applies the selected colour match.")
              .slider(),
          Param::integer("feather", "Mask Feather (px)", 50).range(0, 300).help("Seam feather width.").slider(),
          Param::integer("erode", "Shrink / Grow", 0)
              .range(-200, 200)
              .step(1)
              .help("Negative values shrink the composite region. Positive values grow it. 0 preserves the painted or "
                    "automatic mask size.")
              .slider(),
          Param::number("core_hold", "Core hold", 0.0)
              .range(0.0, 1.0)
              .step(0.05)
              .help(
                  "Keeps more of the mask interior fully opaque while the outer seam remains feathered. Higher values "
                  "preserve a smaller, deeper solid core.")
              .slider(),
          Param::integer("composite_transparency_distance", "Edge Feathering Transparency Distance", 20)
              .min(0)
              .slider_max(300)
              .step(5)
              .help(
                  "Sets how far transparency reaches inward from the clean image boundary. 0 disables this extra edge "
                  "fade.")
              .slider(),
          Param::integer("composite_transparency_transition", "Edge Feathering Transparency Smoothing", 30)
              .min(0)
              .slider_max(300)
              .step(5)
              .help("Controls how smoothly the transparency distance returns to full opacity. Higher values create a "
                    "softer "
                    "transition.")
              .slider(),
          Param::number("warp_strength", "Warp strength", 1.0).range(0.0, 1.0).step(0.05),
          Param::integer("warp_distance", "Warp distance", 220).range(10, 800).step(5),
          Param::integer("warp_transition", "Warp transition", 60).range(0, 100),
          Param::integer("warp_transparency_distance", "Warp transparency distance", 0).range(0, 800).step(5),
          Param::integer("warp_transparency_transition", "Warp transparency transition", 0).range(0, 800).step(5),
          Param::number("anchor_strength", "Anchor strength", 1.0).range(0.0, 1.0).step(0.05),
          Param::integer("anchor_stiffness", "Anchor stiffness", 15).range(1, 100),
          Param::integer("anchor_bump_radius", "Anchor influence radius", 0).range(0, 600).step(10),
          Param::integer("anchor_max_shift", "Anchor max shift", 300).range(50, 800).step(10),
          Param::boolean("anchor_edge_after", "Edge match after anchors", true),
          Param::number("alignment_anchor_strength", "Alignment anchor strength", 1.0)
              .range(0.0, 1.0)
              .step(0.05)
              .help("How strongly each anchor pulls its source point onto the matching point. 1.0 applies the full "
                    "correction.")
              .slider(),
          Param::integer("alignment_anchor_stiffness", "Alignment anchor stiffness", 15)
              .range(1, 100)
              .help("How widely the anchor correction keeps nearby geometry rigid. Higher values resist local bending.")
              .slider(),
          Param::integer("alignment_anchor_max_shift", "Alignment max shift", 300)
              .range(50, 800)
              .step(10)
              .help("Maximum pixel distance an alignment anchor may move the source. Lower values prevent extreme "
                    "corrections.")
              .slider(),
          Param::boolean("alignment_anchor_use_sift", "Use SIFT with alignment anchors", true)
              .help("Uses local feature matches around the anchors to refine automatic alignment before applying the "
                    "manual "
                    "constraints."),
          Param::boolean("show_original_below", "Show Original Image below", true)
              .help("On composites over the reference. Off returns only the stitched image with transparent "
                    "surroundings."),
          Param::select("transparency_edge_quality", "Transparency Edge Quality", "maximum",
                        {"standard", "high", "maximum"})
              .help(
                  "Controls subpixel filtering for transparent source edges, alignment coverage and painted composite "
                  "masks. Maximum uses the highest-quality Lanczos filtering."),
          Param::json("anchor_pairs", "Anchor pairs", core::Mapping{})
              .help("Manual alignment point pairs (Restore tab)."),
          Param::json("alignment_anchor_pairs", "Alignment anchor pairs", core::Mapping{})
              .help("Additive alignment point pairs (Restore tab)."),
          Param::text("manual_mask_path", "Composite mask", "").help("Painted composite mask path (Restore tab)."),
          Param::text("composite_mask_path", "Destination composite mask", "")
              .help("Painted over the already stitched node preview and applied directly in destination space without "
                    "another alignment transform."),
          Param::text("warp_mask_path", "Warp region", "").help("Painted warp region path (Restore tab)."),
          Param::text("align_mask_path", "Paint Mask for Alignment Reference", "")
              .help("Painted alignment region path (Restore tab)."),
      })
      .handler(restore_handler)
      .set(&NodeFields::asset_hasher, restore_asset_hashes)
      .reactive()
      .retention(graph::CacheRetention::LATEST_PER_NODE)
      // The wide reference is what the restored image is compared with.
      .set(&NodeFields::before_image_input, "stitching")
      .build();
}

// Returns one digest for each of the four mask parameters, in a fixed order, so a position in the
// list identifies the mask. An empty path still takes its place with a constant digest; otherwise
// moving one file from one parameter to another could give the same list.
std::vector<std::string> restore_asset_hashes(const core::Mapping& params, const core::Mapping&) {
  std::vector<std::string> out;
  for (const char* name : {"manual_mask_path", "composite_mask_path", "warp_mask_path", "align_mask_path"}) {
    const std::string text = core::strip_text(text_param(params, name, ""));
    if (text.empty()) {
      out.push_back(core::sha256_hex(std::string("no mask")));
      continue;
    }
    try {
      out.push_back(image_io::source_fingerprint(user_file_path(text)).digest);
    } catch (const Error&) {
      // The path is part of the digest, so two different unreadable paths do not look alike. A
      // file that becomes readable later gets its content fingerprint instead, which changes the
      // result.
      out.push_back(core::sha256_hex("unreadable mask\n" + text));
    }
  }
  return out;
}

// Runs the node from its input handles to the stored image. "main" is the clean image and
// "stitching" the wide reference, whose size the output takes.
Value restore_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  const image_io::ImageStore& store = context.services().image_store;
  const ImageResult clean_handle = store.materialize(input_image(inputs, "main"));
  const ImageResult wide_handle = store.materialize(input_image(inputs, "stitching"));
  // Needs just the sizes in the handles, so an image too large for memory fails before either one
  // is loaded.
  guard_restore_canvas(clean_handle, wide_handle);

  // 1. Both inputs as 8-bit BGR and alpha.
  image_io::BgrAlpha clean;
  image_io::BgrAlpha wide;
  {
    // The block ends the life of the loaded array once it is split, so the source pixels of one
    // image are not held while the next is loaded. The second block does the same.
    const image_io::PixelArray pixels = store.load(clean_handle);
    clean = image_io::split_bgr_alpha_u8(pixels);
  }
  {
    const image_io::PixelArray pixels = store.load(wide_handle);
    wide = image_io::split_bgr_alpha_u8(pixels);
  }

  // 2. Matching.
  context.emit_progress(0.08, fmt::format("Stitch Restore: matching features at {}px", match_resolution(params)));
  // Cancellation is checked here and again after `restore_pixels`; the handler does not poll
  // between those two points.
  context.check_cancelled();

  // 3. The pixel path.
  RestorePixels restored = restore_pixels(params, clean.bgr, wide.bgr, clean.alpha,
                                          clean_handle.has_alpha ? InputAlpha::meaningful : InputAlpha::opaque, nullptr,
                                          imaging::RestoreDiagnostics::drop);
  // Masks that could not be read were left out of the stitch, not treated as errors, so these
  // warnings are how the user learns of it.
  for (const std::string& warning : restored.warnings) emit_warning(context, warning);

  // 4. How the alignment was found.
  std::string method = imaging::alignment_method_label(restored.info.alignment);
  // The confidence is optional and stored as a fraction: 0.87 is shown as 87%.
  if (restored.info.alignment.alignment_confidence) {
    method += fmt::format(" at {:.0f}% confidence", *restored.info.alignment.alignment_confidence * 100.0);
  }
  context.emit_progress(0.62, "Stitch Restore: " + method + "; blending the high-quality result");
  context.check_cancelled();

  // 5. The final output; 6. persisted under the Stitch Image's profile.
  const FinalOutput final_output =
      finalize_restore_output(params, restored.image, restored.info, wide.alpha,
                              wide_handle.has_alpha ? InputAlpha::meaningful : InputAlpha::opaque);
  // Frees the blended image, the mask and the other planes before the result is encoded and
  // stored. The final output has its own buffer and does not depend on them.
  restored = RestorePixels();
  const std::string name = "restored_" + (clean_handle.name.empty() ? std::string("image") : clean_handle.name);
  // Colour space, profile and name follow the clean image even though the canvas comes from the
  // reference. The alpha flag is the one worked out from the final pixels, not that of either
  // input.
  const ImageResult stored = store.persist(final_output.bgra, {.space = clean_handle.space,
                                                               .icc = icc_bytes(store, clean_handle),
                                                               .has_alpha = final_output.has_alpha,
                                                               .name = name});
  context.emit_progress(1.0, "Stitch Restore: complete");
  core::Mapping out;
  out.set("image", stored.to_value());
  return Value(std::move(out));
}

}  // namespace tessary::nodes
