/*
 * Turns an image descriptor and a set of slider values into a small PNG data URL. A request passes
 * through control validation, descriptor reading, an approval check, a cache of reduced sources
 * and finally the adjustment and encoding. The cache is the only state shared between requests:
 * its mutex covers look-up, loading and eviction, while rendering works on shared read-only pixels
 * without it. Approval has to be checked before the cache is consulted, because the cache itself
 * does not ask who may see an image.
 */
#include "server/routes/adjustment_preview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/json_numbers.hpp"
#include "executor/image_runtime.hpp"
#include "executor/run_services.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/npy_format.hpp"
#include "imaging/color_adjustment.hpp"
#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"
#include "server/internal/json_routes.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "sources/source_trust_store.hpp"

namespace tessary::server {
namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view INVALID_CONTROLS = "Invalid adjustment controls";
constexpr std::string_view OUT_OF_RANGE = "Adjustment control is outside its range";
constexpr std::string_view NOT_APPROVED = "This image source is not approved on this computer";

// Ties a control's request name to its struct field and its inclusive bounds. Validation and
// rendering both walk this table, so a new control needs a row here as well as a field.
struct ControlRange {
  std::string_view name;
  double AdjustmentControls::*field;
  double low;
  double high;
};
constexpr std::array<ControlRange, 6> CONTROLS{{
    {"exposure", &AdjustmentControls::exposure, -5, 5},
    {"brightness", &AdjustmentControls::brightness, -1, 1},
    {"contrast", &AdjustmentControls::contrast, -1, 2},
    {"hue", &AdjustmentControls::hue, -1, 1},
    {"saturation", &AdjustmentControls::saturation, -1, 2},
    {"lightness", &AdjustmentControls::lightness, -1, 1},
}};

// "<size>:<mtime ns>" of the file as it is now; raises its OSError kind.
std::string file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) raise_os_error(errno, "stat", path.string());
  // The seconds are widened before the multiplication so it runs in 64 bits. For example, 2 s and
  // 5 ns give 2000000005, so two writes within one second can still yield different stamps.
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  return std::to_string(info.st_size) + ":" + std::to_string(mtime_ns);
}

// The cache key of an image result as its files are now.
std::string cache_key(const image_io::ImageResult& image) {
  std::string icc_stamp = "none";
  if (image.icc_path) {
    struct stat info {};
    // A profile that cannot be examined leaves the stamp at "none" and the look-up goes on,
    // whereas an image file that cannot be examined raises from `file_stamp` below.
    if (::stat(image.icc_path->c_str(), &info) == 0) icc_stamp = file_stamp(*image.icc_path);
  }
  std::string key;
  // Each part is closed by a NUL, which a path cannot contain, so neighbouring parts cannot run
  // together: "ab" then "c" differs from "a" then "bc".
  for (const std::string& part : {icc_stamp, image.path.string(), file_stamp(image.path), image.content_sha256,
                                  image.space, image.icc_path ? image.icc_path->string() : std::string()}) {
    key += part;
    key += '\0';
  }
  return key;
}

// `pixels` reduced by area averaging to the preview size, or copied when it
// is small enough already.
std::shared_ptr<const image_io::PixelArray> reduced(const image_io::PixelArray& pixels) {
  const PreviewSize size = adjustment_preview_size(pixels.width(), pixels.height());
  auto out = std::make_shared<image_io::PixelArray>(size.height, size.width, pixels.bit_depth());
  const int type = pixels.bit_depth() == 16 ? CV_16UC4 : CV_8UC4;
  // `cv::Mat` has no constructor for read-only data, hence the cast; `from` is only read. The row
  // stride is passed along because rows may be longer than their pixels.
  const cv::Mat from(pixels.height(), pixels.width(), type, const_cast<std::uint8_t*>(pixels.data()),
                     pixels.row_bytes());
  // This wraps the buffer of `out`. Its size and type already match what the copy or resize
  // produces, so OpenCV writes into it; a mismatch would make it allocate elsewhere and leave
  // `out` unfilled.
  cv::Mat to(size.height, size.width, type, out->data(), out->row_bytes());
  if (size.width == pixels.width() && size.height == pixels.height()) {
    from.copyTo(to);
  } else {
    cv::resize(from, to, to.size(), 0, 0, cv::INTER_AREA);
  }
  return out;
}

AdjustmentPreviewSource load_source(const image_io::ImageResult& image,
                                    const AdjustmentPreviewCache::StoreSource& store) {
  // A source file brings its embedded profile with it, so this branch never calls `store()` and no
  // image store is opened for it.
  if (image.is_source_backed()) {
    image_io::DecodedSource decoded = image_io::read_source(image.path);
    return {reduced(decoded.pixels), std::move(decoded.icc_profile)};
  }
  // The mapping lasts only until this function returns. That is enough because `reduced` puts its
  // result in a new array even when the size does not change.
  const image_io::PixelArray mapped = image_io::map_npy_bgra(image.path);
  return {reduced(mapped), store().load_icc(image)};
}

}  // namespace

AdjustmentControls adjustment_controls(const Json* params) {
  AdjustmentControls controls;
  if (params == nullptr || params->is_null()) return controls;
  if (!params->is_object()) throw ValueError(std::string(INVALID_CONTROLS));
  // All keys are checked before any number is converted, so {"exposure": 99, "other": 1} reports
  // invalid controls and not a range error.
  for (const auto& [key, value] : params->items()) {
    if (std::none_of(CONTROLS.begin(), CONTROLS.end(), [&](const ControlRange& c) { return c.name == key; })) {
      throw ValueError(std::string(INVALID_CONTROLS));
    }
  }
  for (const ControlRange& control : CONTROLS) {
    const Json* value = core::find_member(*params, control.name);
    if (value == nullptr) continue;
    const double number = core::float_of(*value);
    // NaN compares false with both bounds and would slip through them, so finiteness is tested
    // explicitly. The bounds themselves are accepted.
    if (!std::isfinite(number) || number < control.low || number > control.high) {
      throw ValueError(std::string(OUT_OF_RANGE));
    }
    controls.*control.field = number;
  }
  return controls;
}

PreviewSize adjustment_preview_size(int width, int height) {
  const int longer = std::max(width, height);
  if (longer <= ADJUSTMENT_PREVIEW_EDGE) return {width, height};
  // 4000 x 3000 gives a scale of 0.16 and a 640 x 480 preview. For 10000 x 5 the height comes to
  // 0.32 and rounds to 0, so it is raised to 1 to keep the image non-empty. Smaller images were
  // returned above and are never enlarged.
  const double scale = static_cast<double>(ADJUSTMENT_PREVIEW_EDGE) / longer;
  return {std::max(1, static_cast<int>(std::lround(width * scale))),
          std::max(1, static_cast<int>(std::lround(height * scale)))};
}

AdjustmentPreviewSource AdjustmentPreviewCache::source(const image_io::ImageResult& image,
                                                       const image_io::ImageStore& store) {
  // The return type is spelled out because a deduced one would drop the reference and try to copy
  // the store. The lambda refers to the caller's store and is used only during this call.
  return source(image, [&store]() -> const image_io::ImageStore& { return store; });
}

AdjustmentPreviewSource AdjustmentPreviewCache::source(const image_io::ImageResult& image, const StoreSource& store) {
  // Decoding happens under the lock, so two requests for one new image
  // decode it once.
  std::lock_guard<std::mutex> lock(mutex_);
  // The key is taken before loading. If the file is rewritten during the decode, the entry sits
  // under the old stamp, and the next request computes a new key and misses.
  const std::string key = cache_key(image);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    // Moves the node to the most recently used end without copying it; the loop is left at once.
    entries_.splice(entries_.end(), entries_, it);
    return entries_.back().source;
  }
  AdjustmentPreviewSource loaded = load_source(image, store);
  // Reached only when loading succeeded, so a failed load is neither counted nor cached and the
  // next request tries again.
  ++loads_;
  // The new entry goes to the back and the trim takes from the front, so a fifth image drops the
  // one unused for longest. Renders still holding a dropped source keep its pixels alive through
  // the shared pointer.
  entries_.push_back({key, loaded});
  while (entries_.size() > ADJUSTMENT_PREVIEW_ENTRIES) entries_.pop_front();
  return loaded;
}

Json AdjustmentPreviewCache::render(const image_io::ImageResult& image, const image_io::ImageStore& store,
                                    const AdjustmentControls& controls) {
  return render(
      image, [&store]() -> const image_io::ImageStore& { return store; }, controls);
}

Json AdjustmentPreviewCache::render(const image_io::ImageResult& image, const StoreSource& store,
                                    const AdjustmentControls& controls) {
  // `source` has released the lock by the time it returns, so a slow encode does not hold up other
  // look-ups.
  return render(source(image, store), controls);
}

Json AdjustmentPreviewCache::render(const AdjustmentPreviewSource& cached, const AdjustmentControls& controls) {
  core::Mapping params;
  // Every control is passed, zeros included, so the core receives the full set whatever the
  // request named.
  for (const ControlRange& control : CONTROLS) params.set(std::string(control.name), controls.*control.field);
  // The core answers 8-bit BGRA whatever the depth it was given (16-bit
  // samples keep their high byte).
  const image_io::PixelArray adjusted = imaging::apply_color_adjustment(*cached.pixels, "color_correction", params);
  image_io::SaveOptions options;
  // The lowest compressing level trades a larger data URL for a faster answer while a slider
  // moves.
  options.png_compression_level = 1;
  options.icc_profile = cached.icc;
  const std::string png = image_io::encode_image_bytes(image_io::CodecImage::view(adjusted), "png", options);
  return Json{{"preview_url", "data:image/png;base64," + core::base64_encode(png)}};
}

std::uint64_t AdjustmentPreviewCache::loads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_;
}

AdjustmentPreviewRouteServices adjustment_preview_route_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .export_provenance = required_service(state.export_provenance, "export provenance store"),
  };
}

void install_adjustment_preview_route(Router& router, const RouteServicesSlot& route_services_slot) {
  auto services = route_services_slot.family(&adjustment_preview_route_services_of);
  // The handler's closure shares ownership of the cache, so it lives as long as the route and
  // serves all its requests.
  auto cache = std::make_shared<AdjustmentPreviewCache>();
  router.post("/api/image/color-adjustment-preview", [services = std::move(services), cache](HttpRequest& request) {
    const Json body = json_object_body(request);
    const auto running = services->running();
    const internal::FailureAnswer failure{.code = ADJUSTMENT_PREVIEW_CODE,
                                          .expected = internal::ExpectedFailures::file_type_and_value};
    // Loading also answers for the decoders' refusals (runtime errors): an
    // approved file may hold anything.
    internal::FailureAnswer loading = failure;
    loading.expected = internal::ExpectedFailures::file_runtime_type_and_value;
    // Controls are read before the descriptor, so when both are bad the answer is about the
    // controls.
    const AdjustmentControls controls =
        internal::answer_failures_as(failure, [&] { return adjustment_controls(core::find_member(body, "params")); });
    const Json* result = core::find_member(body, "result");
    // Kept outside the failure wrappers so a bad descriptor answers with its own code. A missing
    // "result" is handed over as JSON null and judged by the same reader.
    const image_io::ImageResult image = image_from_descriptor(result == nullptr ? Json() : *result, running->paths);
    const AdjustmentPreviewSource source = internal::answer_failures_as(loading, [&] {
      // Runs on every request, ahead of the cache and with freshly loaded settings, so an image
      // that is already cached is still refused once its approval is gone.
      if (!running->source_trust.is_authorized(image.path, running->paths, running->config_store.load())) {
        throw ValueError(std::string(NOT_APPROVED));
      }
      // Profile look-ups of stored records go through a runtime that writes
      // nothing, opened only when the cache misses: a slider move over a
      // cached image opens no store and makes no work folder.
      std::unique_ptr<executor::ImageRuntime> runtime;
      const auto store = [&]() -> const image_io::ImageStore& {
        // The runtime is declared outside this lambda because the returned store reference must
        // stay valid until `cache->source` has finished with it.
        if (!runtime) {
          runtime.reset(new executor::ImageRuntime(internal::request_runtime(*running, {.allow_side_effects = false})));
        }
        return runtime->services()->image_store;
      };
      return cache->source(image, store);
    });
    const Json answer =
        internal::answer_failures_as(failure, [&] { return AdjustmentPreviewCache::render(source, controls); });
    return json_response(200, core::to_compact_json(answer));
  });
}

}  // namespace tessary::server
