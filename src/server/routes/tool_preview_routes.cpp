/*
 * Answers the tool preview requests for images on this computer: face boxes, preview PNGs behind
 * proxy addresses, an automatic subject mask saved to the uploads folder, and palettes. A handler
 * that reads an image first refuses a body that lacks it, then has the trust store approve the
 * named paths, and only then decodes pixels. The work runs under a failure answer that gives
 * expected errors the route's own code, while other errors pass on. Published names carry digests
 * of the inputs, so the same request over unchanged files arrives at the same name. The composite
 * preview keeps two things between requests: decoded input pairs in a list shared by its route,
 * and alignments in the services' alignment cache.
 */
#include "server/routes/tool_preview_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/decimal.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "creative/palette.hpp"
#include "creative/palette_extraction.hpp"
#include "image_io/bounded_png.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_export.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/alignment_rescue.hpp"
#include "imaging/feature_alignment.hpp"
#include "imaging/grabcut_subject.hpp"
#include "imaging/match_diagnostics.hpp"
#include "imaging/restore_composite.hpp"
#include "imaging/skin_texture.hpp"
#include "models/face_detection.hpp"
#include "models/local_image_models.hpp"
#include "nodes/restore_node.hpp"
#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"
#include "server/internal/route_failures.hpp"
#include "server/preview_proxy.hpp"
#include "server/request_body.hpp"
#include "server/restore_alignment_cache.hpp"
#include "settings/config_store.hpp"
#include "sources/media_imports.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::server {
namespace fs = std::filesystem;
using core::Json;

namespace {

using internal::ExpectedFailures;

// The edge handed to `write_proxy_png` when a caller of `publish_preview` names none; the skin
// band passes its own smaller one.
constexpr std::int64_t PREVIEW_EDGE = 1024;
constexpr std::int64_t SKIN_BAND_EDGE = 720;
constexpr std::string_view FACE_DETECTOR = "OpenCV YuNet 2023mar";
constexpr std::string_view NOT_APPROVED = "This image source is not approved on this computer";
// The warp zone's red, and how strongly it marks a fully warped pixel.
constexpr double WARP_ZONE_TINT = 0.58;
// The mask shape preview: a light grey whose opacity shows the mask.
constexpr int MASK_SHAPE_GREY = 246;
constexpr double MASK_SHAPE_OPACITY = 190.0;

// The parameters the composite preview scales with its working size.
constexpr std::array<std::string_view, 11> SCALED_PARAMETERS = {"feather",
                                                                "erode",
                                                                "composite_transparency_distance",
                                                                "composite_transparency_transition",
                                                                "warp_distance",
                                                                "warp_transition",
                                                                "warp_transparency_distance",
                                                                "warp_transparency_transition",
                                                                "anchor_bump_radius",
                                                                "anchor_max_shift",
                                                                "alignment_anchor_max_shift"};
// The parameters an alignment depends on.
constexpr std::array<std::string_view, 20> ALIGNMENT_PARAMETERS = {"affine",
                                                                   "ratio",
                                                                   "warp",
                                                                   "warp_strength",
                                                                   "warp_distance",
                                                                   "warp_transition",
                                                                   "match_resolution",
                                                                   "anchor_pairs",
                                                                   "anchor_strength",
                                                                   "anchor_stiffness",
                                                                   "anchor_bump_radius",
                                                                   "anchor_max_shift",
                                                                   "anchor_edge_after",
                                                                   "warp_mask_path",
                                                                   "align_mask_path",
                                                                   "alignment_anchor_pairs",
                                                                   "alignment_anchor_use_sift",
                                                                   "alignment_anchor_strength",
                                                                   "alignment_anchor_stiffness",
                                                                   "alignment_anchor_max_shift"};
// The alignment masks whose contents, not only names, key an alignment.
constexpr std::array<std::string_view, 2> ALIGNMENT_MASKS = {"warp_mask_path", "align_mask_path"};

// The family's failure table: every route answers the errors of reading,
// values and the cores with its own code and the error's text.
constexpr ExpectedFailures PREVIEW_FAILURES = ExpectedFailures::file_runtime_type_and_value;
constexpr internal::FailureAnswer FACE_FAILED{.code = "face_detection_failed", .expected = PREVIEW_FAILURES};
constexpr internal::FailureAnswer SKIN_FAILED{.code = "invalid_reference", .expected = PREVIEW_FAILURES};
constexpr internal::FailureAnswer SUBJECT_FAILED{.code = "restore_mask_failed", .expected = PREVIEW_FAILURES};
constexpr internal::FailureAnswer MASK_SHAPE_FAILED{.code = "restore_mask_preview_failed",
                                                    .expected = PREVIEW_FAILURES};
constexpr internal::FailureAnswer COMPOSITE_FAILED{.code = "composite_preview_failed", .expected = PREVIEW_FAILURES};
constexpr internal::FailureAnswer WARP_ZONE_FAILED{.code = "warp_zone_failed", .expected = PREVIEW_FAILURES};
constexpr internal::FailureAnswer PALETTE_FAILED{.code = "palette_extract_failed", .expected = PREVIEW_FAILURES};
// The feature route has a bare code instead of a `FailureAnswer`, because its error may carry
// anchor pairs that belong in the answer: `feature_preview` catches the error itself and
// `raise_feature_failure` builds the response.
constexpr std::string_view FEATURE_FAILED_CODE = "restore_preview_failed";

// Ends the request with a 422. As it never returns, code after `if (x == nullptr) refuse(...)` may
// dereference `x` without another branch.
[[noreturn]] void refuse(std::string_view code, std::string_view message) {
  throw APIError(422, std::string(code), std::string(message));
}

// The member as non-blank text, or null.
const std::string* path_text(const Json& body, std::string_view name) {
  // Stripping only serves the blank test; the answered text keeps any spaces around it, exactly as
  // sent.
  const std::string* text = text_member(body, name);
  return text != nullptr && !core::strip_text(*text).empty() ? text : nullptr;
}

// ---- numbers of a request ----------------------------------------------------

// A JSON number (booleans count as 0 and 1); ValueError otherwise and for a
// value that is not finite.
double number_value(const Json& value, std::string_view name) {
  double number = 0;
  // Booleans need their own branch because the JSON library does not count them as numbers:
  // without it `true` would be refused instead of read as 1.
  if (value.is_boolean()) {
    number = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    number = value.get<double>();
  } else {
    throw ValueError(std::string(name) + " must be a number");
  }
  // Callers clamp and cast what they get. A NaN would slip through `std::clamp` unchanged, and
  // turning it into an integer is undefined, so it has to stop here.
  if (!std::isfinite(number)) throw ValueError(std::string(name) + " must be a finite number");
  return number;
}

// The member as a number; `fallback` when absent or null.
double number_or(const Json& body, std::string_view name, double fallback) {
  const Json* value = find_member(body, name);
  return value == nullptr || value->is_null() ? fallback : number_value(*value, name);
}

// The member as a whole number (truncated); `fallback` when absent or null.
std::int64_t whole_or(const Json& body, std::string_view name, std::int64_t fallback) {
  const Json* value = find_member(body, name);
  if (value == nullptr || value->is_null()) return fallback;
  // A JSON integer is taken directly, without a detour through double, which cannot hold each
  // integer above 2^53 exactly.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // Fractions are cut towards zero: 12.9 becomes 12 and -3.7 becomes -3. The bound that follows
  // keeps the final cast defined, since a double outside the 64-bit range has no valid conversion;
  // 1e16 is therefore an error and not a wrapped number.
  const double number = std::trunc(number_value(*value, name));
  if (std::abs(number) > 1e15) throw ValueError(std::string(name) + " is out of range");
  return static_cast<std::int64_t>(number);
}

// The truth value of the member; `fallback` when absent.
bool truth_or(const Json& body, std::string_view name, bool fallback) {
  // A null member counts as present here and goes to `core::truth_value`, unlike in `number_or`
  // and `whole_or`, where null takes the fallback.
  const Json* value = find_member(body, name);
  return value == nullptr ? fallback : core::truth_value(*value);
}

// ---- sources -----------------------------------------------------------------

// The file `text` names ("~" expanded), once the trust store approves it.
fs::path approved_source(const ToolPreviewRouteServices& services, const std::string& text,
                         const settings::TessaryConfig& config) {
  // The "~" is expanded before the check in the same way as `read_split` and `file_digest` expand
  // it before opening, so approval and reading start from the same path.
  const fs::path candidate = core::expand_user(fs::path(text));
  if (!services.source_trust.is_authorized(candidate, services.paths, config)) {
    refuse("source_not_authorized", NOT_APPROVED);
  }
  return candidate;
}

// Refuses the request unless every named path is approved: the members
// `names` of the body (blank ones are absent) and every path inside `nested`.
void require_approved(const ToolPreviewRouteServices& services, const Json& body,
                      std::initializer_list<std::string_view> names, const Json* nested = nullptr) {
  // The settings are loaded once, so the paths of one request are all judged against the same
  // configuration. The path `approved_source` answers is dropped: the calls matter for the refusal
  // they throw. Handlers must run this before `read_split` or `file_digest`, neither of which
  // checks trust itself.
  const auto config = services.config_store.load();
  for (std::string_view name : names) {
    if (const std::string* text = path_text(body, name)) approved_source(services, *text, config);
  }
  if (nested == nullptr) return;
  // Parameters can name files of their own, such as alignment masks, which are opened later; those
  // paths need approval just like the main images.
  for (const std::string& path : sources::graph_source_paths(*nested)) {
    if (!core::strip_text(path).empty()) approved_source(services, path, config);
  }
}

// An image as the imaging code wants it, colour and transparency apart. `had_alpha` records
// whether the alpha came with the source; the composite and the warp zone use it to choose between
// `InputAlpha::meaningful` and `InputAlpha::opaque`.
struct SplitImage {
  cv::Mat bgr;    // 8-bit
  cv::Mat alpha;  // 8-bit
  bool had_alpha = false;
};

// An image file split into 8-bit BGR and alpha: a ".npy" inside the image
// store is a stored pixel record, anything else goes through the source
// reader.
SplitImage read_split(const ToolPreviewRouteServices& services, const std::string& text) {
  const fs::path resolved = core::resolve_existing_path(core::expand_user(fs::path(text)));
  image_io::BgrAlpha split;
  bool had_alpha = false;
  // Both sides are resolved before they are compared, so a link or ".." cannot make an outside
  // file look like a stored one, and a store that is itself reached through a link still matches.
  // The extension is lowered first, so ".NPY" counts too.
  if (core::ascii_lower(resolved.extension().string()) == ".npy" &&
      core::is_path_within(resolved, core::resolve_path(services.paths.images))) {
    image_io::PixelArray pixels;
    try {
      pixels = image_io::read_npy_bgra(resolved);
    } catch (const ValueError&) {
      throw ValueError("Stored image has an invalid pixel layout");
    }
    split = image_io::split_bgr_alpha_u8(pixels);
    // A stored record is read as BGRA, so its fourth channel always counts as the image's own
    // alpha.
    had_alpha = true;
  } else {
    const image_io::DecodedSource decoded = image_io::read_source(resolved);
    split = image_io::split_bgr_alpha_u8(decoded.pixels);
    had_alpha = decoded.had_alpha;
  }
  return {std::move(split.bgr), std::move(split.alpha), had_alpha};
}

// The SHA-256 of a file the request names, or "" for a blank or absent name.
std::string file_digest(const std::string* text) {
  if (text == nullptr || core::strip_text(*text).empty()) return "";
  std::error_code error;
  const fs::path path = core::expand_user(fs::path(*text));
  // A missing file or a folder also digests to "" instead of throwing, so a key can still be built
  // around a mask that is not there. The `error_code` form keeps a failed status lookup from
  // throwing as well.
  if (!fs::is_regular_file(path, error)) return "";
  return storage::sha256_file(path);
}

std::string file_digest(const Json& body, std::string_view name) { return file_digest(text_member(body, name)); }

// The first 16 hex digits of the MD5 of the key parts.
std::string preview_key(const Json& parts) { return core::md5_hex(core::to_compact_json(parts)).substr(0, 16); }

// Writes `bgra` (8-bit, four channels) as the preview `name` and answers its
// proxy address.
std::string publish_preview(const ToolPreviewRouteServices& services, const cv::Mat& bgra, const std::string& name,
                            std::int64_t edge = PREVIEW_EDGE) {
  // The token is made for the path `write_proxy_png` answers, not for the one asked for, so the
  // address follows the file actually written. Callers put a digest of their inputs into `name`;
  // two different pictures under one name would replace each other.
  const image_io::PixelArray pixels = image_io::to_bgra(bgra);
  const fs::path written = image_io::write_proxy_png(pixels, services.paths.previews / name, edge);
  return std::string(PROXY_URL_PREFIX) + services.proxies.add(written);
}

// Takes one grey channel or three BGR channels, both 8-bit; the conversion fills the new alpha
// channel with 255.
cv::Mat opaque_bgra(const cv::Mat& image) {
  cv::Mat bgra;
  cv::cvtColor(image, bgra, image.channels() == 1 ? cv::COLOR_GRAY2BGRA : cv::COLOR_BGR2BGRA);
  return bgra;
}

// A 0..1 plane as 8-bit: times 255, clamped, truncated.
cv::Mat plane_to_u8(const cv::Mat& plane) {
  // Truncation is done by hand because OpenCV's own conversion to 8-bit rounds: 0.5 becomes 127.5
  // and is stored as 127, where `convertTo` would give 128. The clamp comes first, so values below
  // 0 or above 1 end at 0 and 255 and the cast stays in range.
  cv::Mat scaled = cv::min(cv::max(plane * 255.0, 0.0), 255.0);
  cv::Mat out;
  // `forEach<float>` reads the raw elements as floats, so the plane must really be `CV_32F` by
  // then, whatever depth the caller passed.
  scaled.convertTo(out, CV_32F);
  cv::Mat truncated(out.size(), CV_8UC1);
  // OpenCV may run this in parallel. That is fine because each call writes only the pixel at its
  // own row, `position[0]`, and column, `position[1]`.
  out.forEach<float>([&](float& value, const int* position) {
    truncated.at<std::uint8_t>(position[0], position[1]) = static_cast<std::uint8_t>(value);
  });
  return truncated;
}

std::string alignment_method_of(const imaging::AlignmentInfo& info) { return imaging::alignment_method_label(info); }

// ---- face crop -----------------------------------------------------------------

Json box_json(double x, double y, double width, double height, int image_width, int image_height) {
  // Turns pixels into fractions of the image, so a client can draw the box at whatever size it
  // shows: x 256 in an image 1024 wide becomes 0.25. The box values are doubles, so no integer
  // division takes place.
  return Json{{"x", x / image_width},
              {"y", y / image_height},
              {"width", width / image_width},
              {"height", height / image_height}};
}

// Finds faces and answers, for each, the detected box and a crop rectangle widened by the margin.
// Reading, fetching the model and detecting run inside the failure answer, which hands the cleaned
// settings and the image size back out for building the JSON.
Json crop_to_face(const ToolPreviewRouteServices& services, const Json& body) {
  const std::string* image = path_text(body, "image");
  if (image == nullptr) refuse("crop_source_missing", "Connect and load an image before detecting a face");
  require_approved(services, body, {"image"});
  const auto [margin, keep_square, faces, width, height] = internal::answer_failures_as(FACE_FAILED, [&] {
    double requested = number_or(body, "margin", 2.0);
    // A margin of 0 means the default of 2.0, not the smallest one. Other values are clamped, so 5
    // becomes 3.0 and -1 becomes 0.1.
    if (requested == 0) requested = 2.0;
    const double margin = std::clamp(requested, 0.1, 3.0);
    const bool keep_square = truth_or(body, "keep_square", true);
    const SplitImage split = read_split(services, *image);
    // The model is fetched only for an approved source that could be read.
    const fs::path model = services.local_models.face_model();
    auto faces = models::detect_faces(split.bgr, {.model_path = model});
    return std::tuple(margin, keep_square, std::move(faces), split.bgr.cols, split.bgr.rows);
  });
  // Finding no face is a normal outcome of a detection that worked, so it gets its own code rather
  // than `face_detection_failed`.
  if (faces.empty()) refuse("face_not_found", "No face was detected. Keep the current rectangle or crop it manually.");
  Json entries = Json::array();
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const models::FaceCandidate& face = faces[i];
    // The box is computed in whole-image pixels once and then reported twice, as fractions under
    // "crop" and as pixels under "pixel_bounds", so both describe the same rectangle. The id is
    // the position in the detector's list and has no meaning beyond this answer.
    const models::PixelBox box = models::expand_face_box(face, margin, width, height, keep_square);
    entries.push_back(Json{
        {"id", static_cast<std::int64_t>(i)},
        {"score", face.score},
        {"raw", box_json(face.x, face.y, face.width, face.height, width, height)},
        {"crop", box_json(box.left, box.top, box.width, box.height, width, height)},
        {"pixel_bounds", Json{{"x", box.left}, {"y", box.top}, {"width", box.width}, {"height", box.height}}},
    });
  }
  // Only a lone face decides the crop; with several the member is null and the choice is left to
  // whoever reads "faces". This entry must stay ahead of "faces": the initialiser runs from left
  // to right, and the next entry moves `entries` away.
  return Json{{"crop", entries.size() == 1 ? entries[0]["crop"] : Json()},
              {"faces", std::move(entries)},
              {"source_size", Json{{"width", width}, {"height", height}}},
              {"margin", margin},
              {"keep_square", keep_square},
              {"detector", FACE_DETECTOR}};
}

// ---- skin reference band -------------------------------------------------------

Json skin_reference_band(const ToolPreviewRouteServices& services, const Json& body) {
  const std::string* path = path_text(body, "path");
  if (path == nullptr) refuse("invalid_reference", "Choose a skin reference first");
  require_approved(services, body, {"path"});
  return internal::answer_failures_as(SKIN_FAILED, [&] {
    const SplitImage split = read_split(services, *path);
    const cv::Mat band = imaging::texture_band_preview(split.bgr);
    // The band depends on nothing but this one file, so the file's own digest is enough for the
    // name and no `preview_key` is needed.
    const std::string key = file_digest(path).substr(0, 16);
    return Json{
        {"preview_url", publish_preview(services, opaque_bgra(band), "skin_band_" + key + ".png", SKIN_BAND_EDGE)}};
  });
}

// ---- feature preview -----------------------------------------------------------

[[noreturn]] void raise_feature_failure(const std::exception& error) {
  // "details" is sent even when empty. When the error carries anchor pairs, they go along as
  // "alignment_rescue", so the client can offer them as a starting point after a failed match.
  Json details = Json::object();
  if (const auto pairs = imaging::alignment_rescue_payload(error)) {
    details["alignment_rescue"] = imaging::rescue_set_json(*pairs);
  }
  throw APIError(422, std::string(FEATURE_FAILED_CODE), error.what(), Json{{"details", std::move(details)}});
}

// Reads one point from a float matrix holding x in column 0 and y in column 1, and answers it as
// fractions of the image it belongs to: x 480 in a width of 1920 becomes 0.25. `size` must be that
// of the image the points were found in.
Json point_json(const cv::Mat& points, std::int64_t row, const cv::Size& size) {
  return Json::array({static_cast<double>(points.at<float>(static_cast<int>(row), 0)) / size.width,
                      static_cast<double>(points.at<float>(static_cast<int>(row), 1)) / size.height});
}

// Matches the two images and answers a drawing of the matches plus a few evenly spread point
// pairs. The error handling is written out here because a failed match may have to hand over
// rescue anchors.
Json feature_preview(const ToolPreviewRouteServices& services, const Json& body) {
  const std::string* image = text_member(body, "image");
  const std::string* stitching = text_member(body, "stitching");
  if (image == nullptr || stitching == nullptr) {
    refuse("invalid_restore_preview", "Load both Stitch Restore images first");
  }
  require_approved(services, body, {"image", "stitching", "align_mask_path"});
  try {
    const double ratio = number_or(body, "ratio", 0.85);
    const bool affine = truth_or(body, "affine", true);
    // Values outside the range are pulled in instead of refused: a resolution of 100 becomes 800,
    // and a count of 100 becomes 40.
    const std::int64_t resolution = std::clamp<std::int64_t>(whole_or(body, "match_resolution", 3200), 800, 4096);
    const std::int64_t count = std::clamp<std::int64_t>(whole_or(body, "count", 12), 4, 40);
    const SplitImage clean = read_split(services, *image);
    const SplitImage wide = read_split(services, *stitching);
    // The mask is loaded for the size of the clean image, the one it limits. When none is loaded,
    // the matcher gets an empty plane and works without a mask.
    const nodes::LoadedMask mask = nodes::load_mask(text_or_empty(body, "align_mask_path"), clean.bgr.size());
    const imaging::AlignmentResult aligned = imaging::match_features(
        clean.bgr, wide.bgr,
        {.ratio = ratio,
         .model = affine ? imaging::TransformModel::affine : imaging::TransformModel::perspective,
         .align_mask = mask.state == nodes::MaskRead::loaded ? mask.plane : cv::Mat(),
         .max_work_dim = static_cast<int>(resolution)});
    const imaging::AlignmentInfo& info = aligned.info;
    // The mask's digest enters the key only when the mask was loaded, so one that played no part
    // does not change the name. `count` is left out on purpose: it selects the pairs in the JSON
    // but has no influence on the drawing.
    const std::string key =
        preview_key(Json::array({file_digest(body, "image"), file_digest(body, "stitching"), ratio, affine, resolution,
                                 mask.state == nodes::MaskRead::loaded ? file_digest(body, "align_mask_path") : ""}));
    const std::string url =
        publish_preview(services, opaque_bgra(imaging::draw_matches_debug(info)), "restore_matches_" + key + ".png");
    const std::int64_t points = info.src_inliers.empty() ? 0 : info.src_inliers.rows;
    Json pairs = Json::array();
    // Row `index` of both inlier matrices belongs to the same match, so one index serves both
    // sides. Each side is divided by its own image's size, as the two images may differ.
    for (const std::int64_t index : feature_pair_indices(points, count)) {
      pairs.push_back(Json{{"main", point_json(info.src_inliers, index, clean.bgr.size())},
                           {"stitching", point_json(info.dst_inliers, index, wide.bgr.size())}});
    }
    return Json{{"preview_url", url},
                {"pairs", std::move(pairs)},
                {"match_count", info.inliers > 0 ? info.inliers : points},
                {"mode", imaging::alignment_mode_label(info)},
                {"alignment_method", alignment_method_of(info)},
                {"alignment_confidence", info.alignment_confidence.value_or(0.0)}};
  } catch (const APIError&) {
    // An `APIError` already holds its finished answer. This handler has to stand before the wider
    // one, so that the error leaves with its own code.
    throw;
  } catch (const std::exception& error) {
    // Only the failures the family expects become a 422; other exceptions travel on unchanged.
    if (!internal::is_expected_failure(error, PREVIEW_FAILURES)) throw;
    raise_feature_failure(error);
  }
}

// ---- automatic subject ---------------------------------------------------------

// Publishes the PNG bytes of a mask into the uploads store, content-addressed,
// through a private staging file beside it; answers the published path.
std::string publish_subject_mask(const ToolPreviewRouteServices& services, const cv::Mat& mask,
                                 const std::string& name) {
  // A grey PNG (colour type 0) of the mask itself.
  const std::string png = *image_io::bounded_png(mask, std::numeric_limits<std::uint64_t>::max()).bytes;
  // Encoding the PNG happens before this answer applies, so its fixed message speaks only of
  // saving.
  const internal::FailureAnswer not_saved{.code = "restore_mask_failed",
                                          .expected = ExpectedFailures::file_runtime_type_and_value,
                                          .message = "Could not save the automatic subject mask"};
  return internal::answer_failures_as(not_saved, [&] {
    const fs::path uploads = services.paths.uploads;
    core::create_missing_directories(uploads);
    // The random part gives each request its own staging file, so two masks being saved at once do
    // not write into each other.
    const fs::path staging = uploads / (".kiv-import." + core::random_hex(8) + ".part");
    struct Cleanup {
      fs::path file;
      // Runs on success and on failure alike, so a write or a publish that throws leaves no
      // partial file behind. The guard exists before the file is created, and the quiet removal
      // accepts that publishing may already have moved the file away.
      ~Cleanup() { core::remove_file_quietly(file); }
    } cleanup{staging};
    {
      // `O_EXCL` makes creation fail if the name exists instead of writing into that file, and
      // 0600 keeps the staging file to its owner. The surrounding block closes the descriptor
      // before the file is published.
      const core::UniqueFd output = core::open_file(staging, O_WRONLY | O_CREAT | O_EXCL, 0600);
      core::write_all(output.get(), png);
    }
    // Size and digest are taken from the bytes in memory, so they describe what was meant to be
    // written and need no second read of the file.
    const Json published = sources::publish_staged_upload(staging, uploads, name, static_cast<std::int64_t>(png.size()),
                                                          core::sha256_hex(png));
    return published.at("path").get<std::string>();
  });
}

// Cuts the subject out of the clean image, softens its edge if asked, joins it with a mask the
// user already has, and answers two files: the mask itself in the uploads folder for later use,
// and a preview copy behind a proxy address.
Json auto_subject(const ToolPreviewRouteServices& services, const Json& body) {
  const std::string* image = path_text(body, "image");
  if (image == nullptr) refuse("invalid_restore_mask", "Load the clean source first");
  require_approved(services, body, {"image", "existing_mask_path"});
  return internal::answer_failures_as(SUBJECT_FAILED, [&] {
    const std::int64_t feather = std::max<std::int64_t>(0, whole_or(body, "feather_px", 0));
    const SplitImage split = read_split(services, *image);
    cv::Mat mask = imaging::grabcut_subject(split.bgr);
    if (feather > 0) {
      // A Gaussian kernel must have an odd size, so an even feather is raised by one: 4 becomes 5
      // while 7 stays 7. The cap of 4095 is odd too and bounds the work for very large values. The
      // sigma of 0 lets OpenCV derive it from the kernel.
      const int kernel = static_cast<int>(std::min<std::int64_t>(feather % 2 == 0 ? feather + 1 : feather, 4095));
      cv::GaussianBlur(mask, mask, cv::Size(kernel, kernel), 0);
    }
    const nodes::LoadedMask existing = nodes::load_mask(text_or_empty(body, "existing_mask_path"), split.bgr.size());
    const bool merged = existing.state == nodes::MaskRead::loaded;
    if (merged) {
      // The join is a union that keeps the stronger value of each pixel: 0.3 and 0.8 give 0.8.
      // Both planes are clamped first, so a value outside 0..1 cannot win wrongly. It follows the
      // blur, so the existing mask keeps its edges as they are.
      const cv::Mat own = cv::min(cv::max(mask, 0.0), 1.0);
      const cv::Mat other = cv::min(cv::max(existing.plane, 0.0), 1.0);
      mask = cv::max(own, other);
    }
    const cv::Mat grey = plane_to_u8(mask);
    // A mask that was named but not loaded enters as "", the same as no mask, because the result
    // is the same.
    const std::string key = preview_key(
        Json::array({file_digest(body, "image"), merged ? file_digest(body, "existing_mask_path") : "", feather}));
    const std::string path = publish_subject_mask(services, grey, "restore_subject_" + key + ".png");
    const std::string url = publish_preview(services, opaque_bgra(grey), "restore_subject_preview_" + key + ".png");
    return Json{{"path", path}, {"preview_url", url}};
  });
}

// ---- mask shape ------------------------------------------------------------------

Json mask_shape_preview(const ToolPreviewRouteServices& services, const Json& body) {
  const std::string* mask = path_text(body, "mask");
  const std::string* image = path_text(body, "image");
  if (mask == nullptr && image == nullptr) {
    refuse("invalid_restore_mask", "Load an image before previewing its edge controls");
  }
  // A mask wins when both are sent, and only the chosen source is then checked for approval and
  // read. Without a mask the image only lends its size, and the edge controls are shown on a fully
  // covered frame.
  const bool manual = mask != nullptr;
  const std::string_view source_name = manual ? "mask" : "image";
  require_approved(services, body, {source_name});
  return internal::answer_failures_as(MASK_SHAPE_FAILED, [&] {
    const std::int64_t erode = whole_or(body, "erode", 0);
    const std::int64_t feather = whole_or(body, "feather", 0);
    const double core_hold = number_or(body, "core_hold", 0.0);
    const double distance = number_or(body, "transparency_distance", 0.0);
    const double smoothing = number_or(body, "transparency_smoothing", 0.0);
    cv::Mat grey;
    try {
      const SplitImage split = read_split(services, manual ? *mask : *image);
      cv::cvtColor(split.bgr, grey, cv::COLOR_BGR2GRAY);
    } catch (const std::exception& error) {
      // Expected read errors are replaced by one plain message, which then leaves through
      // `MASK_SHAPE_FAILED`; others go on untouched.
      if (!internal::is_expected_failure(error, PREVIEW_FAILURES)) throw;
      throw ValueError("The mask preview source could not be read");
    }
    cv::Mat base;
    if (manual) {
      // Grey levels 0..255 become 0..1, the range the mask builder and the opacity step work with.
      grey.convertTo(base, CV_32F, 1.0 / 255.0);
    } else {
      base = cv::Mat::ones(grey.size(), CV_32F);
    }
    const cv::Mat shaped = imaging::build_composite_mask(
        base, cv::Mat::ones(grey.size(), CV_32F),
        {.grow_shrink_px = static_cast<double>(erode),
         .feather_px = static_cast<double>(feather),
         .core_hold = core_hold,
         .transparency_distance = distance,
         .transparency_smoothing = smoothing,
         .origin = manual ? imaging::MaskOrigin::painted : imaging::MaskOrigin::automatic});
    cv::Mat alpha;
    // Scales coverage to the preview's alpha range and clamps it, so 0.5 becomes 95 and anything
    // above 1 stays at 190. The result is kept as float because the loop that follows reads it
    // with `at<float>`.
    cv::Mat(cv::min(cv::max(shaped * MASK_SHAPE_OPACITY, 0.0), MASK_SHAPE_OPACITY)).convertTo(alpha, CV_32F);
    // The colour is the same grey everywhere and alpha starts at 0; the loop fills in only the
    // alpha, so the mask's shape shows as opacity alone.
    cv::Mat preview(grey.size(), CV_8UC4, cv::Scalar(MASK_SHAPE_GREY, MASK_SHAPE_GREY, MASK_SHAPE_GREY, 0));
    preview.forEach<cv::Vec4b>([&](cv::Vec4b& pixel, const int* position) {
      pixel[3] = static_cast<std::uint8_t>(alpha.at<float>(position[0], position[1]));
    });
    // An absent control enters as 0, the value it defaults to above, so leaving it out and sending
    // 0 give the same name. `manual` is part of the key because the same file gives another
    // picture as a mask than as an image.
    Json sent = Json::array({file_digest(body, source_name), manual});
    for (std::string_view name : {"erode", "feather", "core_hold", "transparency_distance", "transparency_smoothing"}) {
      const Json* value = find_member(body, name);
      sent.push_back(value == nullptr ? Json(0) : *value);
    }
    return Json{
        {"preview_url", publish_preview(services, preview, "restore_mask_shape_" + preview_key(sent) + ".png")}};
  });
}

// ---- composite and warp zone ------------------------------------------------------

// Sorted-key JSON of `value` (nlohmann's plain json orders object members).
std::string sorted_json_text(const Json& value) { return nlohmann::json::parse(core::to_compact_json(value)).dump(); }

// `params` must be an object: `composite_preview` refuses anything else, and `warp_zone` puts an
// empty object in its place.
core::Mapping params_mapping(const Json& params) {
  core::Value value = core::value_from_json(params);
  return value.as_mapping();
}

// `image` resized to max(1, round(side x scale)) per side with area averaging.
cv::Mat scaled(const cv::Mat& image, double scale) {
  // The floor of 1 is for thin images, whose short side could round away and leave `cv::resize` an
  // empty size: 3 pixels at a scale of 0.1 give 0.3, which rounds to 0 and is raised to 1.
  const auto side = [scale](int length) {
    return std::max(1, static_cast<int>(core::round_half_even(length * scale)));
  };
  cv::Mat out;
  cv::resize(image, out, cv::Size(side(image.cols), side(image.rows)), 0, 0, cv::INTER_AREA);
  return out;
}

// Names an alignment by what can change it, so moving a control outside `ALIGNMENT_PARAMETERS`
// finds the stored one again. A new parameter that affects alignment must be added to that list,
// or a stale alignment would be reused. The digests are those of the files on disk, so the working
// shapes are needed to tell a reduced pair from a full one.
std::string alignment_key(const std::string& clean_digest, const std::string& wide_digest, const Json& params,
                          const cv::Mat& clean, const cv::Mat& wide) {
  Json values = Json::object();
  for (std::string_view name : ALIGNMENT_PARAMETERS) {
    // An absent parameter is written as null, so leaving it out and sending null share a key.
    const Json* value = find_member(params, name);
    values[std::string(name)] = value == nullptr ? Json() : *value;
  }
  Json masks = Json::object();
  // Hashing the contents gives a mask repainted under the same path a new key; its path alone
  // would still point to the old alignment.
  for (std::string_view name : ALIGNMENT_MASKS) masks[std::string(name)] = file_digest(params, name);
  const Json key{{"image", clean_digest},
                 {"stitching", wide_digest},
                 {"image_shape", Json::array({clean.rows, clean.cols, clean.channels()})},
                 {"stitching_shape", Json::array({wide.rows, wide.cols, wide.channels()})},
                 {"params", std::move(values)},
                 {"mask_sha256", std::move(masks)}};
  return core::md5_hex(sorted_json_text(key));
}

// The two images of a composite at their working size, with their digests.
struct CompositeInputs {
  SplitImage clean;
  SplitImage wide;
  // Digests of the files as they lie on disk, not of the reduced pixels held here.
  std::string clean_digest;
  std::string wide_digest;
  std::optional<double> scale;  // set when the images were reduced
};

// The working inputs of the last few composites, by the identity of both
// files as they are now (resolved path, device, inode, size, modification
// and change times): moving a composite control over the same pair decodes,
// reduces and hashes its images once. A file rewritten in place has another
// identity and is read again. Entries are shared and never change; one mutex
// guards the list.
class CompositeInputCache {
 public:
  static constexpr std::size_t CAPACITY = 4;

  // The shared pointer keeps the images alive for a request that is still using them, even if
  // another request pushes the entry out meanwhile. A hit does not move its entry, so age counts
  // from storing, not from last use.
  std::shared_ptr<const CompositeInputs> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    for (const auto& [held, inputs] : entries_) {
      if (held == key) return inputs;
    }
    return nullptr;
  }
  void store(const std::string& key, std::shared_ptr<const CompositeInputs> inputs) {
    std::lock_guard lock(mutex_);
    // New entries go to the back and the front one is dropped, so a fifth pair removes the one
    // stored first. The list is kept short because each entry holds two decoded images.
    entries_.emplace_back(key, std::move(inputs));
    if (entries_.size() > CAPACITY) entries_.erase(entries_.begin());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<const CompositeInputs>>> entries_;
};

// The identity of the file `text` names as it is now, or "" when it cannot
// be examined (nothing is then cached).
std::string file_identity(const std::string& text) {
  std::error_code error;
  // Resolving links first gives two paths to the same file one identity. A missing file sets
  // `error`, and the caller then reads without the cache.
  const fs::path resolved = fs::canonical(core::expand_user(fs::path(text)), error);
  struct stat info {};
  if (error || ::stat(resolved.c_str(), &info) != 0) return "";
  // The change time is included because it moves on a rewrite even when a tool puts the
  // modification time back.
  const core::FileVersion version = core::file_version(info);
  return fmt::format("{}\n{}:{}:{}:{}:{}", resolved.string(), version.device, version.inode, version.size,
                     version.modified_ns, version.changed_ns);
}

std::shared_ptr<const CompositeInputs> read_composite_inputs(const ToolPreviewRouteServices& services,
                                                             const std::string& image, const std::string& stitching,
                                                             CompositeInputCache& cache) {
  // The identities are taken before the files are read. If a file is replaced in between, the
  // entry stands under the older identity, and the next request computes a new one and reads
  // again.
  const std::string clean_identity = file_identity(image);
  const std::string wide_identity = file_identity(stitching);
  const bool cacheable = !clean_identity.empty() && !wide_identity.empty();
  // A path cannot contain a zero byte, so it separates the two identities without ambiguity. The
  // order counts: swapping the two images is another pair.
  const std::string key = clean_identity + '\0' + wide_identity;
  if (cacheable) {
    if (auto held = cache.find(key)) return held;
  }
  auto inputs = std::make_shared<CompositeInputs>();
  inputs->clean = read_split(services, image);
  inputs->wide = read_split(services, stitching);
  inputs->clean_digest = file_digest(&image);
  inputs->wide_digest = file_digest(&stitching);
  // One scale, from the longest side of either image, is used for both, so their relative size
  // stays as it was. If the larger one is twice the allowed edge, the scale is 0.5 and the smaller
  // image is halved as well, even if it would have fitted.
  const int longest =
      std::max({inputs->clean.bgr.cols, inputs->clean.bgr.rows, inputs->wide.bgr.cols, inputs->wide.bgr.rows});
  if (longest > COMPOSITE_PREVIEW_EDGE) {
    const double scale = static_cast<double>(COMPOSITE_PREVIEW_EDGE) / longest;
    // Colour and alpha are reduced together because they must keep the same size.
    for (SplitImage* split : {&inputs->clean, &inputs->wide}) {
      split->bgr = scaled(split->bgr, scale);
      split->alpha = scaled(split->alpha, scale);
    }
    inputs->scale = scale;
  }
  // From here on the inputs may be shared with other requests, so nothing may change them after
  // this point.
  if (cacheable) cache.store(key, inputs);
  return inputs;
}

// Renders the composite at a reduced size in two stages: `restore_pixels` aligns and blends, and
// `finalize_restore_output` makes the final BGRA. The first can reuse an earlier alignment, which
// lets a blend control be moved without matching the images again.
Json composite_preview(const ToolPreviewRouteServices& services, const Json& body, CompositeInputCache& inputs_cache) {
  const std::string* image = text_member(body, "image");
  const std::string* stitching = text_member(body, "stitching");
  const Json* params = find_member(body, "params");
  if (image == nullptr || stitching == nullptr || params == nullptr || !params->is_object()) {
    refuse("invalid_composite_preview", "Load both Stitch Restore images before previewing the composite");
  }
  require_approved(services, body, {"image", "stitching"}, params);
  return internal::answer_failures_as(COMPOSITE_FAILED, [&] {
    const auto inputs = read_composite_inputs(services, *image, *stitching, inputs_cache);
    const SplitImage& clean = inputs->clean;
    const SplitImage& wide = inputs->wide;
    // Pixel distances must shrink with the images, or a feather would look too wide in the
    // preview. Without a reduction the parameters are used as sent.
    const Json working = inputs->scale ? composite_working_params(*params, *inputs->scale) : *params;
    const core::Mapping mapping = params_mapping(working);
    const std::string key = alignment_key(inputs->clean_digest, inputs->wide_digest, working, clean.bgr, wide.bgr);
    // Looked up by the scaled parameters and working shapes. On a miss `cached.get()` is null and
    // the alignment is computed afresh.
    const auto cached = services.restore_preview_alignment_cache.find(key);
    const nodes::RestorePixels restored =
        nodes::restore_pixels(mapping, clean.bgr, wide.bgr, clean.alpha,
                              clean.had_alpha ? nodes::InputAlpha::meaningful : nodes::InputAlpha::opaque, cached.get(),
                              imaging::RestoreDiagnostics::drop);
    // Stored before the output is finalized, so the alignment is kept even if that later step
    // fails.
    services.restore_preview_alignment_cache.store(key, restored.info);
    const nodes::FinalOutput output =
        nodes::finalize_restore_output(mapping, restored.image, restored.info, wide.alpha,
                                       wide.had_alpha ? nodes::InputAlpha::meaningful : nodes::InputAlpha::opaque);
    // The name covers the whole parameter set, not just the alignment part: a changed feather
    // keeps the alignment key but gives another picture. Sorting the members makes their order in
    // the request irrelevant.
    const std::string name =
        "restore_composite_" +
        preview_key(Json::array({inputs->clean_digest, inputs->wide_digest, sorted_json_text(working)})) + ".png";
    const imaging::AlignmentInfo& info = restored.info.alignment;
    return Json{{"preview_url", publish_preview(services, output.bgra, name)},
                {"match_count", info.inliers},
                {"alignment_method", alignment_method_of(info)},
                {"alignment_confidence", info.alignment_confidence.value_or(0.0)}};
  });
}

// The product of the present 0..1 planes, as 8-bit alpha.
cv::Mat warp_view_alpha(const imaging::RestoreInfo& info, cv::Size size) {
  // Starts fully opaque and lets each plane take some away: 0.5 in two planes gives 0.25, stored
  // as 63. A plane that is empty or of another size is skipped and so counts as fully opaque.
  cv::Mat alpha = cv::Mat::ones(size, CV_32F);
  for (const cv::Mat* plane : {&info.warp_validity, &info.warp_edge_opacity, &info.composite_edge_opacity}) {
    if (plane->empty() || plane->size() != size) continue;
    cv::Mat clamped = cv::min(cv::max(*plane, 0.0), 1.0);
    cv::multiply(alpha, clamped, alpha, 1.0, CV_32F);
  }
  return plane_to_u8(alpha);
}

// Shows where the warp acts: the wide image tinted red by warp strength, with the picture before
// and after the warp. Unlike the composite it works at full size and without the alignment cache.
Json warp_zone(const ToolPreviewRouteServices& services, const Json& body) {
  const std::string* image = text_member(body, "image");
  const std::string* stitching = text_member(body, "stitching");
  if (image == nullptr || stitching == nullptr) refuse("invalid_warp_zone", "Load both Stitch Restore images first");
  const Json* sent = find_member(body, "params");
  // Parameters that are missing or not an object become an empty object, so the zone can be shown
  // before anything is set; `composite_preview` refuses in that case.
  const Json params = sent != nullptr && sent->is_object() ? *sent : Json::object();
  require_approved(services, body, {"image", "stitching"}, &params);
  return internal::answer_failures_as(WARP_ZONE_FAILED, [&] {
    const SplitImage clean = read_split(services, *image);
    const SplitImage wide = read_split(services, *stitching);
    // `RestoreDiagnostics::drop` is not passed here as it is in `composite_preview`, because the
    // warp planes in `info` are what this view shows.
    const nodes::RestorePixels restored =
        nodes::restore_pixels(params_mapping(params), clean.bgr, wide.bgr, clean.alpha,
                              clean.had_alpha ? nodes::InputAlpha::meaningful : nodes::InputAlpha::opaque);
    const imaging::RestoreInfo& info = restored.info;
    const cv::Size size = wide.bgr.size();
    // Without a warp region of the right size the weight is zero everywhere, and the zone picture
    // is simply the wide image.
    cv::Mat weight = info.warp_region.size() == size ? cv::Mat(cv::min(cv::max(info.warp_region, 0.0), 1.0))
                                                     : cv::Mat::zeros(size, CV_32F);
    cv::Mat zone(size, CV_8UC3);
    zone.forEach<cv::Vec3b>([&](cv::Vec3b& pixel, const int* position) {
      const double w = WARP_ZONE_TINT * weight.at<float>(position[0], position[1]);
      const cv::Vec3b& base = wide.bgr.at<cv::Vec3b>(position[0], position[1]);
      for (int c = 0; c < 3; ++c) {
        // Blends towards pure red; channel 2 is red in BGR order. With a base of 100 in each
        // channel and a weight of 1, blue and green fall to 42, while red becomes 42 + 147.9 =
        // 189.9, stored as 189.
        const double value = base[c] * (1.0 - w) + (c == 2 ? 255.0 * w : 0.0);
        pixel[c] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
      }
    });
    // Takes the most specific picture there is: the state just before the warp, else the aligned
    // image, else the untouched wide image.
    const cv::Mat& before = !info.warp_before.empty() ? info.warp_before
                            : !info.warped.empty()    ? info.warped
                                                      : wide.bgr;
    const cv::Mat& after = !info.warp_after.empty() ? info.warp_after : restored.image;
    const cv::Mat alpha = warp_view_alpha(info, size);
    const std::string key = preview_key(
        Json::array({file_digest(body, "image"), file_digest(body, "stitching"), sorted_json_text(params)}));
    const auto view = [&](const cv::Mat& bgr) {
      cv::Mat bgra;
      cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
      cv::Mat fitted = alpha;
      // `fitted` shares its pixels with `alpha` at first. Resizing to another size gives it a
      // buffer of its own, so `alpha` stays intact for the second view.
      if (fitted.size() != bgra.size()) cv::resize(alpha, fitted, bgra.size(), 0, 0, cv::INTER_LINEAR);
      cv::insertChannel(fitted, bgra, 3);
      return bgra;
    };
    return Json{{"preview_url", publish_preview(services, opaque_bgra(zone), "restore_warp_zone_" + key + ".png")},
                {"before_url", publish_preview(services, view(before), "restore_warp_before_" + key + ".png")},
                {"after_url", publish_preview(services, view(after), "restore_warp_after_" + key + ".png")},
                {"match_count", info.alignment.inliers}};
  });
}

// ---- palettes ------------------------------------------------------------------------

Json extract_palette_route(const ToolPreviewRouteServices& services, const Json& body) {
  const Json* result = find_member(body, "result");
  fs::path source;
  // A result descriptor takes precedence over "path". Whichever supplies the file, it passes the
  // trust check before its pixels are read.
  if (result != nullptr && result->is_object()) {
    source = image_from_descriptor(*result, services.paths).path;
  } else {
    const std::string* path = path_text(body, "path");
    if (path == nullptr) refuse("palette_source_required", "Connect an Image Grab source first");
    source = core::expand_user(fs::path(*path));
  }
  if (!services.source_trust.is_authorized(source, services.paths, services.config_store.load())) {
    refuse("source_not_authorized", "The connected Image Grab source is not authorized");
  }
  return internal::answer_failures_as(PALETTE_FAILED, [&] {
    std::int64_t count = whole_or(body, "count", 5);
    // A count of 0 means the default of 5; other values are clamped, so -2 becomes 1 and 40
    // becomes 12.
    if (count == 0) count = 5;
    // Absent and null differ here: an absent separation means 10.0, while null takes the fallback
    // of `number_or`, 0.0.
    const Json* separation = find_member(body, "minimum_separation");
    const creative::PaletteExtractionOptions options{
        .count = std::clamp<std::int64_t>(count, 1, 12),
        .minimum_saturation = std::clamp(number_or(body, "minimum_saturation", 0.0), 0.0, 1.0),
        .exclude_extremes = truth_or(body, "exclude_extremes", true),
        .minimum_separation =
            std::clamp(separation == nullptr ? 10.0 : number_or(body, "minimum_separation", 0.0), 0.0, 100.0)};
    const image_io::DecodedSource decoded = image_io::read_source(core::resolve_existing_path(source));
    const image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(decoded.pixels);
    cv::Mat rgba;
    // The palette code takes RGBA, so red and blue are swapped here; the opaque alpha that the
    // conversion adds is then replaced by the real one.
    cv::cvtColor(split.bgr, rgba, cv::COLOR_BGR2RGBA);
    cv::insertChannel(split.alpha, rgba, 3);
    // The view is given a bare pointer and no row step, so the rows must lie without gaps. They
    // do, as `cvtColor` has just allocated `rgba` as one block, and `rgba` outlives the call.
    const std::vector<creative::Swatch> swatches =
        creative::extract_palette({.data = rgba.data, .height = rgba.rows, .width = rgba.cols, .channels = 4}, options);
    Json answer = Json::array();
    for (const creative::Swatch& swatch : swatches)
      answer.push_back(Json{{"hex", swatch.hex()}, {"name", swatch.name()}});
    return Json{{"swatches", std::move(answer)}, {"source", sources::portable_path(source)}};
  });
}

// Swatches have the same two members as those of `extract_palette_route`, with an empty name, so a
// client can treat both lists alike.
Json starter_presets() {
  Json presets = Json::array();
  for (const creative::StarterPalette& palette : creative::STARTER_PALETTES()) {
    Json swatches = Json::array();
    for (const std::string& hex : palette.hexes) swatches.push_back(Json{{"hex", hex}, {"name", ""}});
    presets.push_back(Json{{"name", palette.name}, {"swatches", std::move(swatches)}, {"readonly", true}});
  }
  return Json{{"presets", std::move(presets)}};
}

// Registers a handler that needs nothing beyond the services and the body. The body is parsed
// before the services are asked for, and `running` stays in scope until the handler has finished,
// because the handler works on a reference to it.
void post_route(Router& router, const char* path, FamilyServicesSource<ToolPreviewRouteServices> services,
                Json (*handle)(const ToolPreviewRouteServices&, const Json&)) {
  router.post(path, [services = std::move(services), handle](HttpRequest& request) {
    const Json body = json_object_body(request);
    const auto running = services->running();
    return json_response(200, core::to_compact_json(handle(*running, body)));
  });
}

}  // namespace

// Picks which matches to report, spread evenly from the first to the last. With 100 inliers and a
// count of 12 the step is 99 / 11 = 9, giving 0, 9, 18 up to 99. When there are no more inliers
// than asked for, all are taken, and 0 inliers give an empty list.
std::vector<std::int64_t> feature_pair_indices(std::int64_t inliers, std::int64_t count) {
  count = std::clamp<std::int64_t>(count, 4, 40);
  std::vector<std::int64_t> indices;
  if (inliers <= count) {
    for (std::int64_t i = 0; i < inliers; ++i) indices.push_back(i);
    return indices;
  }
  for (std::int64_t k = 0; k < count; ++k) {
    // The clamp to at least 4 keeps the divisor above zero. As `inliers` exceeds `count` here, the
    // step is greater than 1, so no index comes twice after rounding.
    const double position = static_cast<double>(k) * static_cast<double>(inliers - 1) / static_cast<double>(count - 1);
    indices.push_back(static_cast<std::int64_t>(core::round_half_even(position)));
  }
  return indices;
}

// Works on its own copy, so the caller's parameters keep their full-size values. Members that are
// absent or not numbers are left as they are.
Json composite_working_params(Json params, double scale) {
  for (std::string_view name : SCALED_PARAMETERS) {
    const auto found = params.find(std::string(name));
    if (found == params.end() || found->is_boolean() || !found->is_number()) continue;
    if (found->is_number_integer()) {
      // Whole numbers stay whole and are cut towards zero: 15 at a scale of 0.5 becomes 7, and 1
      // becomes 0. Fractions keep theirs, so 2.5 becomes 1.25.
      const double product = std::trunc(static_cast<double>(found->get<std::int64_t>()) * scale);
      *found = static_cast<std::int64_t>(product);
    } else {
      *found = found->get<double>() * scale;
    }
  }
  return params;
}

ToolPreviewRouteServices tool_preview_route_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .proxies = required_service(state.proxies, "preview proxies"),
      .local_models = required_service(state.local_models, "local image models"),
      .restore_preview_alignment_cache =
          required_service(state.restore_preview_alignment_cache, "restore preview alignment cache"),
  };
}

void register_tool_preview_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  const auto services = route_services_slot.family(&tool_preview_route_services_of);
  post_route(router, "/api/crop/face", services, &crop_to_face);
  post_route(router, "/api/skin/reference-band", services, &skin_reference_band);
  post_route(router, "/api/restore/feature-preview", services, &feature_preview);
  post_route(router, "/api/restore/auto-subject", services, &auto_subject);
  post_route(router, "/api/restore/mask-shape-preview", services, &mask_shape_preview);
  // The composite route is registered by hand because its handler takes the cache as a third
  // argument, which `post_route` does not offer. The route's closure shares ownership, so the
  // cache lives as long as the route does.
  auto inputs = std::make_shared<CompositeInputCache>();
  router.post("/api/restore/composite-preview", [services, inputs](HttpRequest& request) {
    const Json body = json_object_body(request);
    const auto running = services->running();
    return json_response(200, core::to_compact_json(composite_preview(*running, body, *inputs)));
  });
  post_route(router, "/api/restore/warp-zone", services, &warp_zone);
  post_route(router, "/api/palette/extract", services, &extract_palette_route);
  router.get("/api/palette/starter-presets", [services](HttpRequest&) {
    // The presets use none of the services; `running()` is called for its effect alone and its
    // result is dropped.
    static_cast<void>(services->running());
    return json_response(200, core::to_compact_json(starter_presets()));
  });
}

}  // namespace tessary::server
