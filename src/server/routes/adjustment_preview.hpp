// adjustment_preview.hpp — the quick preview the interface shows while the
// user drags the controls of a colour correction.
//
//   POST /api/image/color-adjustment-preview
//        {"result": <image descriptor>, "params": {<control>: <number>, ...}}
//     -> 200 {"preview_url": "data:image/png;base64,..."}
//
// The preview is the colour-adjustment core's "color_correction" (the very
// function the adjustment nodes call) applied to a copy of the image reduced
// by area averaging to at most ADJUSTMENT_PREVIEW_EDGE pixels on its long
// edge, shown as 8-bit RGBA in a PNG of zlib level 1 carrying the image's ICC
// profile. Final results never come from here: the nodes render full size.
//
// The reduced sources live in a small cache (ADJUSTMENT_PREVIEW_ENTRIES, the
// least recently used dropped first) keyed by the file as it is now (path,
// size and modification time of the image and of its ICC profile) and by the
// result's digest, colour space and profile path, so moving a slider over
// the same image decodes it once and a file rewritten in place misses. A
// stored record is mapped, not read, before it is reduced; a source file is
// decoded with its embedded profile.
//
// Refusals answer 422 "adjustment_preview_unavailable" with the error's own
// text: "Invalid adjustment controls" (params not an object, or a key that is
// no control), "Adjustment control is outside its range" (non-finite or out
// of range), a number conversion's message, "This image source is not
// approved on this computer" (a file outside the image stores that the source
// trust store does not approve), or the file or decoding error: whatever an
// approved file holds (a video, text, nothing, a cut PNG), the decoder's
// refusal is the answer. A descriptor that cannot be read keeps its own 422
// "invalid_image_result".
//
// Threads: the cache's lock serialises look-ups, decoding and eviction; the
// adjustment and the encoding run outside it on the shared, read-only
// reduced pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "image_io/image_result.hpp"
#include "image_io/pixel_array.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::image_io {
class ImageStore;
}

namespace tessary::server {

inline constexpr int ADJUSTMENT_PREVIEW_EDGE = 640;
inline constexpr std::size_t ADJUSTMENT_PREVIEW_ENTRIES = 4;
inline constexpr std::string_view ADJUSTMENT_PREVIEW_CODE = "adjustment_preview_unavailable";

// The six controls of a colour correction, each 0 when absent.
struct AdjustmentControls {
  double exposure = 0;    // -5 .. 5
  double brightness = 0;  // -1 .. 1
  double contrast = 0;    // -1 .. 2
  double hue = 0;         // -1 .. 1
  double saturation = 0;  // -1 .. 2
  double lightness = 0;   // -1 .. 1
};

// The controls of a request's `params` (null: none given). ValueError
// "Invalid adjustment controls" for anything but an object of known
// controls, the conversion's own error for a value that is no number, and
// ValueError "Adjustment control is outside its range".
AdjustmentControls adjustment_controls(const core::Json* params);

// A reduced source: at most ADJUSTMENT_PREVIEW_EDGE on its long edge, 8 or 16
// bits as the image was loaded, with the image's ICC profile.
struct AdjustmentPreviewSource {
  std::shared_ptr<const image_io::PixelArray> pixels;
  std::optional<std::string> icc;
};

// The size a `width` x `height` image is previewed at.
struct PreviewSize {
  int width = 0;
  int height = 0;
};
PreviewSize adjustment_preview_size(int width, int height);

class AdjustmentPreviewCache {
 public:
  // The image store a stored record's profile is read from, asked for only
  // when a source is loaded (a cache hit opens no store).
  using StoreSource = std::function<const image_io::ImageStore&()>;

  // The reduced source of `image`, from the cache or loaded now: a
  // source-backed image decoded from its file, a stored one mapped from its
  // record with its profile from the store. The errors of the file and the
  // decoder pass through.
  AdjustmentPreviewSource source(const image_io::ImageResult& image, const StoreSource& store);
  AdjustmentPreviewSource source(const image_io::ImageResult& image, const image_io::ImageStore& store);
  // {"preview_url": ...} of `image` under `controls`.
  core::Json render(const image_io::ImageResult& image, const StoreSource& store, const AdjustmentControls& controls);
  core::Json render(const image_io::ImageResult& image, const image_io::ImageStore& store,
                    const AdjustmentControls& controls);
  // {"preview_url": ...} of a source already loaded.
  static core::Json render(const AdjustmentPreviewSource& source, const AdjustmentControls& controls);

  // How many sources were loaded (cache misses) so far.
  std::uint64_t loads() const;

 private:
  struct Entry {
    std::string key;
    AdjustmentPreviewSource source;
  };
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // least recently used first
  std::uint64_t loads_ = 0;
};

struct AdjustmentPreviewRouteServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  exports::ExportProvenanceStore& export_provenance;
};

AdjustmentPreviewRouteServices adjustment_preview_route_services_of(AppState& state);

// Makes the application's one cache and installs the route.
void install_adjustment_preview_route(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
