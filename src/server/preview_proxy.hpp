// preview_proxy.hpp — the capability URLs through which the web interface
// reaches private files, and the browser previews behind them.
//
// The interface never gets a file path it could open itself. Every preview,
// video, poster or 3D model it shows is "/api/proxy/<token>", where the token
// (32 lowercase hex digits of a random UUID4, drawn from OpenSSL) names one
// file in `ProxyIndex`. The index lives in memory only, so a restart forgets
// every token; it keeps at most `max_entries` tokens and drops the least
// recently used one beyond that. One lock guards its two maps; the file
// checks of `get` and `open` run outside it.
//
// A file may be proxied when it lies inside the index's own roots (the
// profile's work, images, uploads and previews folders), whose files it makes
// owner-only, or inside extra roots a caller names for one `add` (the user's
// output folder, a linked folder): those are the user's own files, whose modes
// are left as the user set them.
//
// `write_image_proxy` turns an image into a browser-ready preview file in the
// profile's previews folder, named by a content key, in one of three tiers
// ("thumbnail" 320 px at JPEG quality 82, "working" 1920 px at 92, "zoom" at
// the image's own size at 92) or at a custom edge with a pixel budget. Small
// browser-safe sources are copied byte for byte; everything else is encoded
// (PNG at level 1 when the alpha is used, else JPEG 4:4:4). Writers of one
// key are serialised by one of 32 stripe locks; custom-edge renders also take
// the process-wide compositor preview render lock, always before the stripe.
//
// `register_proxy_routes` adds GET "/api/proxy/{token}", which streams the
// very file it opened and checked (no link, a regular file) with our own
// byte-range handling. Every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file_primitives.hpp"
#include "executor/execution_context.hpp"
#include "image_io/image_result.hpp"
#include "server/router.hpp"

namespace tessary::graph {
class NodeDefinition;
}  // namespace tessary::graph

namespace tessary::server {

inline constexpr std::size_t PROXY_INDEX_CAPACITY = 2048;
inline constexpr std::string_view PROXY_URL_PREFIX = "/api/proxy/";
inline constexpr std::string_view PROXY_OUTSIDE_STORAGE_MESSAGE = "Proxy output is outside private Kiv storage";
inline constexpr std::string_view PROXY_CAPACITY_MESSAGE = "Proxy index capacity must be positive";
inline constexpr std::string_view PROXY_NOT_FOUND_CODE = "proxy_not_found";
inline constexpr std::string_view PROXY_NOT_FOUND_MESSAGE = "Proxy does not exist";
inline constexpr std::string_view PROXY_CACHE_CONTROL = "private, max-age=31536000, immutable";

// A proxied file opened for reading: the descriptor was opened without
// following a final link and checked to be a regular file of `size` bytes.
struct ProxyFile {
  std::filesystem::path path;
  core::UniqueFd fd;
  std::uint64_t size = 0;
};

class ProxyIndex {
 public:
  // Each root is "~"-expanded and resolved and must exist (the errno kind,
  // FileNotFoundError, otherwise); ValueError PROXY_CAPACITY_MESSAGE for a
  // capacity below 1.
  explicit ProxyIndex(const std::vector<std::filesystem::path>& roots,
                      std::int64_t max_entries = static_cast<std::int64_t>(PROXY_INDEX_CAPACITY));
  ProxyIndex(const ProxyIndex&) = delete;
  ProxyIndex& operator=(const ProxyIndex&) = delete;

  // The token of a file: its current one (now the most recently used) or a
  // new one. The file and each extra root are "~"-expanded and resolved; the
  // file must be a regular file inside an index root or an extra root
  // (ValueError PROXY_OUTSIDE_STORAGE_MESSAGE); a missing file or extra root
  // raises FileNotFoundError. Files inside the index roots are made
  // owner-only; files reached only through an extra root keep their mode.
  std::string add(const std::filesystem::path& candidate,
                  const std::vector<std::filesystem::path>& authorized_roots = {});

  // The file behind a token. KeyError for a token that is not exactly 32
  // lowercase hex digits (no lookup is made), an unknown or evicted token,
  // and a file that is gone, became a link or is no longer a regular file
  // (that token is then forgotten). A found token becomes the most recently
  // used. OSError, keeping the token, when the process cannot open a file
  // at all just now (no descriptors or memory left).
  std::filesystem::path get(std::string_view token);
  // The same, handing back the opened file itself, so a caller serves
  // exactly what was checked.
  ProxyFile open(std::string_view token);

  std::size_t size() const;
  std::int64_t max_entries() const noexcept { return max_entries_; }
  const std::vector<std::filesystem::path>& roots() const noexcept { return roots_; }

  // Exactly 32 lowercase hex digits.
  static bool is_token(std::string_view token) noexcept;

 private:
  using Order = std::list<std::string>;  // least recently used first
  struct Entry {
    std::filesystem::path path;
    Order::iterator position;
  };
  void forget(const std::string& token, const std::filesystem::path& path);

  std::vector<std::filesystem::path> roots_;
  std::int64_t max_entries_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Entry> tokens_;
  std::map<std::filesystem::path, std::string> paths_;
};

// ---- browser previews ------------------------------------------------------

enum class PreviewTier {
  thumbnail,  // long edge 320, JPEG quality 82, never passed through
  working,    // long edge 1920, JPEG quality 92 (the default)
  zoom,       // the image's own long edge, JPEG quality 92
};

// "thumbnail", "working", "zoom"; any other text is "working".
PreviewTier preview_tier_from_text(std::string_view text) noexcept;
std::string_view to_text(PreviewTier tier) noexcept;

// The tier of a node's main result: "zoom" for a type previewed at full size
// (compositors, palette previews); "working" otherwise.
PreviewTier browser_preview_tier(const graph::NodeDefinition& definition) noexcept;

inline constexpr std::int64_t CUSTOM_PREVIEW_PIXEL_BUDGET = 16'777'216;
inline constexpr std::int64_t CUSTOM_PREVIEW_MAX_EDGE = 16'384;
inline constexpr std::int64_t PASSTHROUGH_MAX_BYTES = 2'097'152;

// The edge of a custom-size preview of a width x height image: at most the
// long edge, 16384 and the request, and small enough for the pixel budget.
std::int64_t bounded_custom_preview_edge(std::int64_t width, std::int64_t height, std::int64_t requested_edge);

// Writes (or finds) the preview of `image` in `runtime`'s previews folder and
// returns "/api/proxy/<token>". `runtime` must carry run services (asserted);
// its cancellation is checked before any work and before writing. `name` is a
// caller's label and changes nothing. Decode and encode failures propagate; a
// half-written preview never appears under its final name.
std::string write_image_proxy(const image_io::ImageResult& image, const executor::ExecutionContext& runtime,
                              ProxyIndex& proxies, std::string_view name, std::string_view tier = "working",
                              std::optional<std::int64_t> preview_max_edge = std::nullopt);

// The preview file `write_image_proxy` finds or writes, without a token: for
// work that makes a preview ahead of the step that shows it.
std::filesystem::path write_image_preview(const image_io::ImageResult& image, const executor::ExecutionContext& runtime,
                                          std::string_view tier = "working",
                                          std::optional<std::int64_t> preview_max_edge = std::nullopt);

// ---- the route -------------------------------------------------------------

// The media type of a proxied file by its extension (.jpg .jpeg .png .webp
// .mp4 .mov .glb .pdf and a few more), "application/octet-stream" otherwise.
std::string_view proxy_media_type(std::string_view file_name) noexcept;

// GET "/api/proxy/{token}" over the index `proxies` gives (null while the
// service has none): 404 "proxy_not_found" for anything not served. One
// satisfiable byte range answers 206 with Content-Range, an unsatisfiable one
// 416 with "Content-Range: bytes */<size>", several ranges the whole file.
void register_proxy_routes(Router& router, std::function<std::shared_ptr<ProxyIndex>()> proxies);

}  // namespace tessary::server
