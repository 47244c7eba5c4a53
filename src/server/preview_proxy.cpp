/*
 * Turns images into preview files and serves files to the browser through opaque tokens. A preview
 * gets a name hashed from everything that shapes it, so an existing file is reused and a missing
 * one is copied or encoded under a lock chosen by that name. ProxyIndex then maps the file's path
 * to a token, keeping a bounded set in order of use under one mutex. A request sends the token
 * back, the index opens the file, and the response streams from that open descriptor. Custom sizes
 * pass a render gate first, before the lock is taken.
 */
#include "server/preview_proxy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/assert.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/media_types.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "server/api_error.hpp"
#include "server/internal/file_response.hpp"
#include "server/internal/route_failures.hpp"
#include "server/preview_render_gate.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using image_io::ImageResult;

namespace {

// Both sides must be resolved paths, as ProxyIndex makes them; an empty list of roots admits
// nothing.
bool within_any(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    if (core::is_path_within(path, root)) return true;
  }
  return false;
}

// Opens a file for reading without following a final link; a regular file
// or nothing.
std::optional<ProxyFile> open_regular(const fs::path& path) {
  core::OutsideFile opened = core::open_outside_file(path);
  if (!opened) {
    // Running out of descriptors or memory says nothing about the file: the
    // token stays for the next request.
    const int error = opened.error_number;
    // Only these shortages are thrown. Other failures return nothing, which makes ProxyIndex::open
    // drop the token for good.
    if (opened.status == core::OutsideFileStatus::unavailable &&
        (error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR)) {
      throw OSError("Could not open the proxied file", error);
    }
    return std::nullopt;
  }
  // The size comes from the version found on opening, so it belongs to the descriptor handed on
  // and not to a later look at the path.
  return ProxyFile{path, std::move(opened.fd), static_cast<std::uint64_t>(opened.version.size)};
}

}  // namespace

// ---- ProxyIndex --------------------------------------------------------------

ProxyIndex::ProxyIndex(const std::vector<fs::path>& roots, std::int64_t max_entries) : max_entries_(max_entries) {
  // A limit of at least one matters to the eviction loop in add: it can then never remove the
  // token just made.
  if (max_entries < 1) throw ValueError(std::string(PROXY_CAPACITY_MESSAGE));
  roots_.reserve(roots.size());
  // Roots are resolved once here and candidates in add, so that a link or a relative spelling
  // compares by its real place.
  for (const auto& root : roots) roots_.push_back(core::resolve_existing_path(core::expand_user(root)));
}

// Accepts exactly 32 lowercase hexadecimal digits, the form add hands out; uppercase digits are
// refused. Text of another shape is thus turned away before the lock is taken.
bool ProxyIndex::is_token(std::string_view token) noexcept {
  if (token.size() != 32) return false;
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Resolves and checks the path first, then under the lock either returns the token the path
// already has or makes a new one and evicts the least recently used. Adding the same file twice
// therefore gives the same token while it stays in the index.
std::string ProxyIndex::add(const fs::path& candidate, const std::vector<fs::path>& authorized_roots) {
  const fs::path path = core::resolve_existing_path(core::expand_user(candidate));
  std::vector<fs::path> extra;
  extra.reserve(authorized_roots.size());
  for (const auto& root : authorized_roots) extra.push_back(core::resolve_existing_path(core::expand_user(root)));

  // Own storage and the caller's extra roots are kept apart, since both admit a file but only the
  // first lets its mode be changed.
  const bool own = within_any(path, roots_);
  struct stat info {};
  // A missing file, a non-regular one and one outside the roots all give the same error. As the
  // path is already resolved, a link inside a root that points elsewhere is judged by its target.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (!own && !within_any(path, extra))) {
    throw ValueError(std::string(PROXY_OUTSIDE_STORAGE_MESSAGE));
  }
  // Only our own storage is tightened; a file of the user's own folders
  // keeps the mode the user gave it.
  if (own) core::restrict_file_to_owner(path);

  // File system work is finished by now, so a slow disk does not hold up other users of the index.
  std::lock_guard guard(mutex_);
  if (const auto known = paths_.find(path); known != paths_.end()) {
    if (const auto entry = tokens_.find(known->second); entry != tokens_.end()) {
      // Moving the list node to the back marks it as just used. Splicing keeps the iterator stored
      // in the entry valid.
      order_.splice(order_.end(), order_, entry->second.position);
      return known->second;
    }
  }
  std::string token;
  do {
    token = core::random_uuid4_hex();
  } while (tokens_.contains(token));
  // The token enters the list first because its entry stores the position. The list, the token map
  // and the path map must change together under the mutex.
  order_.push_back(token);
  tokens_.emplace(token, Entry{path, std::prev(order_.end())});
  paths_[path] = token;
  // With a limit of 2 and tokens a, b in order, adding c makes three, so a is removed from the
  // front and b, c remain. Had a been opened after b was added, b would go instead.
  while (static_cast<std::int64_t>(tokens_.size()) > max_entries_) {
    // Copied, because popping the front destroys the string that the lookups below still need.
    const std::string oldest = order_.front();
    order_.pop_front();
    const auto entry = tokens_.find(oldest);
    // The path is released only if it still maps to this token; a newer token for the same path
    // must keep its mapping.
    if (const auto owner = paths_.find(entry->second.path); owner != paths_.end() && owner->second == oldest) {
      paths_.erase(owner);
    }
    tokens_.erase(entry);
  }
  return token;
}

// The path is compared as well, because open calls this after letting go of the lock and the entry
// may have changed or gone by then. In that case nothing is removed.
void ProxyIndex::forget(const std::string& token, const fs::path& path) {
  std::lock_guard guard(mutex_);
  const auto entry = tokens_.find(token);
  if (entry == tokens_.end() || entry->second.path != path) return;
  order_.erase(entry->second.position);
  tokens_.erase(entry);
  if (const auto owner = paths_.find(path); owner != paths_.end() && owner->second == token) paths_.erase(owner);
}

ProxyFile ProxyIndex::open(std::string_view token) {
  if (!is_token(token)) throw KeyError("Proxy does not exist");
  fs::path path;
  {
    // The lock covers only the lookup and the move to the back of the order; the path is copied
    // out so that opening the file happens without it.
    std::lock_guard guard(mutex_);
    const auto entry = tokens_.find(std::string(token));
    if (entry == tokens_.end()) throw KeyError("Proxy does not exist");
    order_.splice(order_.end(), order_, entry->second.position);
    path = entry->second.path;
  }
  auto file = open_regular(path);
  // A file that can no longer be opened takes its token with it, so adding that path later makes a
  // new one. The error equals that for an unknown token.
  if (!file) {
    forget(std::string(token), path);
    throw KeyError("Proxy does not exist");
  }
  return std::move(*file);
}

// Opens the file to prove it is there and closes it again, so this also counts as a use and can
// drop a dead token. The path may stop being valid after the return.
fs::path ProxyIndex::get(std::string_view token) { return open(token).path; }

std::size_t ProxyIndex::size() const {
  std::lock_guard guard(mutex_);
  return tokens_.size();
}

// ---- previews ----------------------------------------------------------------

PreviewTier preview_tier_from_text(std::string_view text) noexcept {
  // Matching is exact and case-sensitive; unknown or empty text falls through to the working tier
  // instead of failing.
  if (text == "thumbnail") return PreviewTier::thumbnail;
  if (text == "zoom") return PreviewTier::zoom;
  return PreviewTier::working;
}

// These texts are part of the preview key, so changing one makes existing previews of that tier
// unreachable and they are written again.
std::string_view to_text(PreviewTier tier) noexcept {
  switch (tier) {
    case PreviewTier::thumbnail: return "thumbnail";
    case PreviewTier::zoom: return "zoom";
    case PreviewTier::working: break;
  }
  return "working";
}

PreviewTier browser_preview_tier(const graph::NodeDefinition& definition) noexcept {
  return definition.fields().full_size_preview ? PreviewTier::zoom : PreviewTier::working;
}

// Picks the longest edge that respects the image's own size, the edge limit and the pixel budget,
// in that order. It never enlarges, and returns at least 1.
std::int64_t bounded_custom_preview_edge(std::int64_t width, std::int64_t height, std::int64_t requested_edge) {
  // Zero or negative dimensions count as 1, which keeps the divisions below defined.
  const std::int64_t w = std::max<std::int64_t>(1, width);
  const std::int64_t h = std::max<std::int64_t>(1, height);
  const std::int64_t long_edge = std::max(w, h);
  const std::int64_t selected =
      std::min({long_edge, CUSTOM_PREVIEW_MAX_EDGE, std::max<std::int64_t>(1, requested_edge)});
  const double scale = std::min(1.0, static_cast<double>(selected) / static_cast<double>(long_edge));
  // Computed in floating point so that very large dimensions cannot overflow an integer product.
  const double area = static_cast<double>(w) * static_cast<double>(h);
  if (area * scale * scale <= static_cast<double>(CUSTOM_PREVIEW_PIXEL_BUDGET)) return selected;
  // Area shrinks with the square of the scale, hence the root. With a budget of 1,000,000 pixels,
  // for example, a 4000 by 4000 image gives 4000 times the root of 1/16, so an edge of 1000.
  // Rounding down keeps the result from passing the budget.
  const auto bounded = static_cast<std::int64_t>(
      std::floor(static_cast<double>(long_edge) * std::sqrt(static_cast<double>(CUSTOM_PREVIEW_PIXEL_BUDGET) / area)));
  return std::max<std::int64_t>(1, std::min(selected, bounded));
}

namespace {

constexpr std::size_t STRIPES = 32;
constexpr std::size_t COPY_BLOCK = 1024 * 1024;

// Maps a key to one of 32 process-wide locks by its first eight hexadecimal digits: a key starting
// 0000002a reads as 42 and takes lock 10. The key must have at least eight characters. Different
// keys can share a lock, so a thread must not take a second one while holding the first.
std::mutex& stripe_lock(std::string_view key) {
  static std::array<std::mutex, STRIPES> stripes;
  std::uint32_t prefix = 0;
  std::from_chars(key.data(), key.data() + 8, prefix, 16);
  return stripes[prefix % STRIPES];
}

// The edge here may be replaced by write_image_preview, for zoom and for custom sizes; the quality
// is used as it stands.
struct TierSpec {
  std::int64_t edge;
  int quality;
};

TierSpec tier_spec(PreviewTier tier) {
  switch (tier) {
    case PreviewTier::thumbnail: return {320, 82};
    case PreviewTier::zoom: return {0, 92};  // the image's own long edge
    case PreviewTier::working: break;
  }
  return {1920, 92};
}

constexpr std::string_view SOURCE_CHANGED_MESSAGE =
    "The source image changed after this run started. Run the workflow again to use the updated file.";

// Whether an open source file is still the one the image was fingerprinted
// from; a preview of another picture must never be stored under this
// image's key.
bool still_the_source(const ImageResult& image, const struct stat& info) {
  // Seconds and nanoseconds are joined into one number: 5 s and 20 ns give 5,000,000,020.
  const std::int64_t mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  // An image without a recorded size or time cannot be compared and passes as unchanged.
  return !image.source_size || !image.source_mtime_ns ||
         (*image.source_size == static_cast<std::int64_t>(info.st_size) && *image.source_mtime_ns == mtime_ns);
}

// Copies a source file's bytes into a temporary file beside `destination`
// and renames it into place. The source must still be the file the image
// was fingerprinted from, or the preview would carry another picture under
// this image's key.
void copy_into_place(const ImageResult& image, const fs::path& destination) {
  const fs::path source = image.path;
  core::UniqueFd input = core::open_file(source, O_RDONLY);
  struct stat info {};
  // The check is made on the open descriptor, so the file examined is the one whose bytes are
  // copied, even if the path is replaced meanwhile.
  if (::fstat(input.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw ValueError("Image source is not a regular file: " + source.string());
  }
  if (!still_the_source(image, info)) throw RuntimeError(std::string(SOURCE_CHANGED_MESSAGE));
  // Being in the destination's folder keeps the later rename within one file system, where it
  // replaces the name in a single step.
  auto temporary = core::create_temporary_file(destination.parent_path(), "." + destination.filename().string() + ".",
                                               destination.extension().string());
  {
    std::vector<char> buffer(COPY_BLOCK);
    while (true) {
      const ssize_t got = ::read(input.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        throw OSError("Could not read the preview source");
      }
      if (got == 0) break;
      core::write_all(temporary.fd.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    // Contents are synced and the mode narrowed before the rename, so the final name never shows a
    // partial copy or a wider mode. This matters because an existing destination is reused without
    // looking inside it. The commit follows only once the rename has succeeded.
    core::fsync_descriptor(temporary.fd.get());
    core::restrict_file_to_owner(temporary.fd.get());
    temporary.fd.close();
    core::rename_file(temporary.path, destination);
    temporary.commit();
  }
}

}  // namespace

// No extra roots are passed to the index, so the previews folder must lie within the roots it was
// built with, or add throws. The name argument is ignored.
std::string write_image_proxy(const ImageResult& image, const executor::ExecutionContext& runtime, ProxyIndex& proxies,
                              std::string_view /*name*/, std::string_view tier_text,
                              std::optional<std::int64_t> preview_max_edge) {
  return std::string(PROXY_URL_PREFIX) + proxies.add(write_image_preview(image, runtime, tier_text, preview_max_edge));
}

// Settles the size and format, derives the file name from them, and writes the file only if it
// does not exist yet. Cancellation is checked on entry, before writing and again between decoding
// and encoding.
fs::path write_image_preview(const ImageResult& image, const executor::ExecutionContext& runtime,
                             std::string_view tier_text, std::optional<std::int64_t> preview_max_edge) {
  const executor::RunServices* services = runtime.services();
  TESSARY_ASSERT(services != nullptr, "previews are written with a runtime that carries run services");
  runtime.check_cancelled();

  const PreviewTier tier = preview_tier_from_text(tier_text);
  const TierSpec spec = tier_spec(tier);
  // A requested edge overrides the tier's size, but the tier still sets the quality and still
  // enters the key.
  const bool custom = preview_max_edge.has_value();
  std::int64_t edge = spec.edge;
  std::optional<std::int64_t> budget;
  if (custom) {
    // A request of 0 or less becomes 1, and one above the limit becomes the limit.
    const std::int64_t clamped = std::clamp<std::int64_t>(*preview_max_edge, 1, CUSTOM_PREVIEW_MAX_EDGE);
    edge = bounded_custom_preview_edge(image.width, image.height, clamped);
    budget = CUSTOM_PREVIEW_PIXEL_BUDGET;
  } else if (tier == PreviewTier::zoom) {
    edge = std::max<std::int64_t>({1, image.width, image.height});
  }

  const std::int64_t long_edge = std::max(image.width, image.height);
  const std::string source_extension = core::ascii_lower(image.path.extension().string());
  const bool browser_safe = source_extension == ".jpg" || source_extension == ".jpeg" || source_extension == ".png" ||
                            source_extension == ".webp";
  // Passthrough copies the source bytes instead of encoding them, and needs an original file in a
  // format listed above. Thumbnails are always encoded. Zoom copies whatever the size, working
  // copies only files of known, limited size with an edge up to 1920, and a custom size copies
  // only when nothing would have to shrink.
  bool passthrough = false;
  if (image.is_source_backed() && browser_safe) {
    if (custom) {
      passthrough = long_edge <= edge && image.width * image.height <= CUSTOM_PREVIEW_PIXEL_BUDGET;
    } else if (tier == PreviewTier::zoom) {
      passthrough = true;
    } else if (tier == PreviewTier::working) {
      passthrough = long_edge <= 1920 && image.source_size && *image.source_size < PASSTHROUGH_MAX_BYTES;
    }
  }
  // Encoded previews with alpha become PNG, as JPEG cannot hold transparency.
  const std::string extension = passthrough ? source_extension : (image.uses_alpha ? ".png" : ".jpg");

  // Whatever changes the output must appear here, since a file with the same key is returned
  // unchanged. An opaque image's encoded thumbnail gives `v2|`, the content hash, then
  // `|thumbnail|320|unbounded|encoded|.jpg|82`.
  std::string key_text = "v2|" + image.content_sha256 + "|" + std::string(to_text(tier)) + "|" + std::to_string(edge) +
                         "|" + (budget ? std::to_string(*budget) : std::string("unbounded")) + "|" +
                         (passthrough ? "passthrough" : "encoded") + "|" + extension + "|" +
                         std::to_string(spec.quality);
  const std::string key = core::sha256_hex(key_text);
  const fs::path previews = services->paths.previews;
  const fs::path destination = previews / (key + extension);

  // A custom size decodes the whole image and writes a preview of up to the
  // pixel budget: it enters the preview render gate with both before its
  // stripe lock.
  PreviewRenderGate::Pass render;
  // This look without the lock only spares finished previews the gate; the one under the stripe
  // lock decides. Waiting at the gate while holding a stripe would block unrelated previews that
  // share it.
  if (custom && !core::entry_exists(destination)) {
    // A 4000 by 3000 image counts 96,000,000 bytes plus four per pixel of the budget. Negative
    // dimensions count as 0, so the conversion to unsigned cannot turn them into huge numbers.
    const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, image.width)) *
                           static_cast<std::uint64_t>(std::max<std::int64_t>(0, image.height)) * 8 +
                       static_cast<std::uint64_t>(CUSTOM_PREVIEW_PIXEL_BUDGET) * 4;
    render = compositor_preview_render_gate().enter(bytes, [&runtime] { runtime.check_cancelled(); });
  }
  {
    std::lock_guard stripe(stripe_lock(key));
    // Another thread may have written the same preview while this one waited, and then there is
    // nothing left to do.
    if (!core::entry_exists(destination)) {
      runtime.check_cancelled();
      core::create_private_directories(previews);
      if (passthrough) {
        copy_into_place(image, destination);
      } else {
        std::shared_ptr<const image_io::PixelArray> pixels;
        if (image.is_source_backed()) {
          struct stat info {};
          // The source is compared before cached pixels or a fresh decode are used. A failed stat
          // raises nothing at this point.
          if (::stat(image.path.c_str(), &info) == 0 && !still_the_source(image, info)) {
            throw RuntimeError(std::string(SOURCE_CHANGED_MESSAGE));
          }
          // A source the run has decoded already is not decoded again; one
          // it has not is decoded here without entering the image store.
          pixels = services->image_store.decoded_pixels(image);
          if (!pixels) {
            pixels = std::make_shared<const image_io::PixelArray>(image_io::read_source(image.path).pixels);
          }
        } else {
          // An image with no source file behind it gets its pixels from the image store.
          pixels = services->image_store.shared_pixels(image);
        }
        // Decoding can take long, so a run cancelled meanwhile stops before the encoding starts.
        runtime.check_cancelled();
        image_io::write_proxy_image(
            *pixels, destination, image.uses_alpha,
            image_io::ProxyOptions{
                .max_edge = edge,
                .pixel_budget = budget,
                .non_square_max_edge =
                    (!custom && tier == PreviewTier::working) ? std::optional<std::int64_t>(1920) : std::nullopt,
                .jpeg_quality = spec.quality,
            });
      }
    }
  }
  // The gate is held until the file is written and the stripe is free again, so its byte count
  // covers both the decode and the encode.
  render.release();
  return destination;
}

// ---- the route -----------------------------------------------------------------

std::string_view proxy_media_type(std::string_view file_name) noexcept {
  // Pictures, videos, models and documents; never a page or a script.
  return core::media_type_for(file_name, core::MEDIA_RASTER | core::MEDIA_GIF | core::MEDIA_TIFF | core::MEDIA_MP4 |
                                             core::MEDIA_QUICKTIME | core::MEDIA_WEBM | core::MEDIA_GLB |
                                             core::MEDIA_PDF | core::MEDIA_JSON | core::MEDIA_TEXT);
}

namespace {

// A missing index, a missing path parameter and a failed lookup share this code and message, so
// the answer does not tell them apart.
[[noreturn]] void proxy_not_found() {
  throw APIError(404, std::string(PROXY_NOT_FOUND_CODE), std::string(PROXY_NOT_FOUND_MESSAGE));
}

HttpResponse serve_proxy(ProxyIndex* proxies, HttpRequest& request) {
  const auto token = request.path_params.find("token");
  if (proxies == nullptr || token == request.path_params.end()) proxy_not_found();
  // Filled inside the callback below, which turns key and file failures into the 404 answer.
  std::optional<ProxyFile> file;
  internal::answer_failures_as({.status = 404,
                                .code = PROXY_NOT_FOUND_CODE,
                                .expected = internal::ExpectedFailures::key | internal::ExpectedFailures::file,
                                .message = PROXY_NOT_FOUND_MESSAGE},
                               [&] { file.emplace(proxies->open(token->second)); });
  // The response shares ownership of the descriptor, so evicting the token or removing the file's
  // name does not cut off a transfer under way.
  HttpResponse response = file_response(std::make_shared<const core::UniqueFd>(std::move(file->fd)), file->size,
                                        proxy_media_type(file->path.filename().string()), request.header("range"));
  response.add_header("Cache-Control", std::string(PROXY_CACHE_CONTROL));
  return response;
}

}  // namespace

void register_proxy_routes(Router& router, std::function<std::shared_ptr<ProxyIndex>()> proxies) {
  router.get("/api/proxy/{token}", [proxies = std::move(proxies)](HttpRequest& request) {
    // The index is asked for on each request, so a replaced one takes effect at once, and the
    // shared pointer keeps it alive until the response is built. An empty function or a null index
    // answers 404.
    const std::shared_ptr<ProxyIndex> index = proxies ? proxies() : nullptr;
    return serve_proxy(index.get(), request);
  });
}

}  // namespace tessary::server
