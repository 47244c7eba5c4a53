/*
 * Answers JSON requests about images, videos and 3D models that lie on this computer: facts about
 * a file, a preview of it, an audio analysis, or the import of a model. A handler first settles
 * whether the posted path may be read, by asking the source trust store or, for a model preview,
 * by confining the file to known folders. The work that can fail then mostly runs inside
 * `answer_failures_as`, which turns an expected failure into the route's own code and message. A
 * file the browser is to load is registered with the proxy index the routes share, and the answer
 * carries the resulting URL. Direct refusals are thrown as APIError, which the batch route relies
 * on to keep one bad item from spoiling the others.
 */
#include "server/routes/media_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "executor/image_runtime.hpp"
#include "exports/export_naming.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/image_store.hpp"
#include "image_io/reference_thumbnail.hpp"
#include "media/glb_import.hpp"
#include "media/glb_validation.hpp"
#include "media/media_probe.hpp"
#include "media/video_container.hpp"
#include "media/video_tool_lookup.hpp"
#include "nodes/alpha_convert.hpp"
#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"
#include "server/internal/json_routes.hpp"
#include "server/internal/route_failures.hpp"
#include "server/job_worker.hpp"
#include "server/media_publication.hpp"
#include "server/preview_proxy.hpp"
#include "server/request_body.hpp"
#include "sources/source_trust_store.hpp"

namespace tessary::server {
namespace fs = std::filesystem;
using core::Json;
using image_io::ImageResult;

namespace {

// The refusal in image_specs_batch spells this limit out as 100, so the two change together.
constexpr std::size_t MAX_SPECS_BATCH = 100;
// Part of the key a thumbnail's file name is hashed from, so a new value gives new names and
// thumbnails made at the old quality are no longer picked up.
constexpr int THUMBNAIL_QUALITY = 82;

// Never returns, which lets a caller test a pointer for null, refuse, and use the pointer on the
// next line without another branch. The 422 and the code travel in an APIError; image_specs_batch
// catches that type and copies its code and message into the item's outcome.
[[noreturn]] void refuse(std::string code, const std::string& message, const Json& extra = Json::object()) {
  throw APIError(422, std::move(code), message, extra);
}

// What the caller asked of the preview. An empty `max_edge` means no custom edge was requested,
// and both edge fields of the specs are then null.
struct PreviewRequest {
  std::string tier = "working";
  std::optional<std::int64_t> max_edge;
};

// Reads both preview members before any file is touched. A member that is missing or null keeps
// its default, and so does an empty tier; any other value that does not fit is refused rather than
// corrected.
PreviewRequest preview_request(const Json& body) {
  PreviewRequest request;
  if (const Json* tier = find_member(body, "preview_tier"); tier != nullptr && !tier->is_null()) {
    // A tier that is not text becomes "?", which matches none of the three names, so a number or a
    // list ends in the same refusal as a misspelt name.
    const std::string text = tier->is_string() ? tier->get<std::string>() : std::string("?");
    if (!text.empty()) {
      if (text != "thumbnail" && text != "working" && text != "zoom") {
        refuse("invalid_preview_tier", "Preview tier must be thumbnail, working, or zoom");
      }
      request.tier = text;
    }
  }
  if (const Json* edge = find_member(body, "preview_max_edge"); edge != nullptr && !edge->is_null()) {
    const char* message = "Preview max edge must be a whole number from 1 to 16384";
    if (!edge->is_number() || edge->is_boolean()) refuse("invalid_preview_max_edge", message);
    const double value = edge->get<double>();
    // The test runs on the double so that a whole number written as 512.0 is accepted as 512,
    // while 512.5, 0 and -1 are refused; after it the cast below loses nothing. The message states
    // the upper limit as 16384, so it has to follow CUSTOM_PREVIEW_MAX_EDGE.
    if (!std::isfinite(value) || value != std::floor(value) || value < 1 || value > CUSTOM_PREVIEW_MAX_EDGE) {
      refuse("invalid_preview_max_edge", message);
    }
    request.max_edge = static_cast<std::int64_t>(value);
  }
  return request;
}

// Size and modification time tell one state of a file from another without reading its content;
// the thumbnail key depends on both.
struct FileFacts {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Raises the system's error when the file cannot be examined, so a caller never receives zeros in
// place of real facts.
FileFacts facts_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) raise_os_error(errno, "Cannot read " + file.string());
  // Seconds are widened to 64 bits before the multiplication: 12 s and 5 ns give 12000000005. A
  // present-day time comes to about 1.7e18, well under the 9.2e18 a signed 64-bit number holds.
  return {static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::string resolution_text(std::int64_t width, std::int64_t height) {
  return fmt::format("{} \u00d7 {}", width, height);
}

// The four numbers carry no names, so their order (left, top, right, bottom) is the contract with
// the reader.
Json alpha_bounds_json(const ImageResult& image, const image_io::ImageStore& store) {
  const creative::AlphaBounds bounds = nodes::image_alpha_bounds(image, store);
  return Json::array({bounds.left, bounds.top, bounds.right, bounds.bottom});
}

// A runtime for one request, without side effects.
executor::ImageRuntime request_runtime(const MediaRouteServices& services) {
  return internal::request_runtime(services, {.allow_side_effects = false});
}

// ---- saved results -------------------------------------------------------

Json saved_result_specs(const MediaRouteServices& services, const Json& descriptor, const Json& body,
                        const PreviewRequest& preview) {
  // The descriptor comes from the request, so nothing in it is relied on yet: a path must be
  // stated, the file located, and the located file approved before anything is read from it.
  if (nonempty_text_member(descriptor, "path") == nullptr) {
    refuse(std::string(INVALID_IMAGE_RESULT_CODE), std::string(NO_SAVED_RESULT_MESSAGE));
  }
  const storage::TessaryPaths& paths = services.paths;
  const auto located = locate_descriptor_file(descriptor, paths);
  if (!located) refuse("media_not_found", "The saved node result is unavailable");
  const auto config = services.config_store.load();
  // The question is put for the located file, not for the text in the descriptor, and comes before
  // the first read of its header or facts.
  if (!services.source_trust.is_authorized(*located, paths, config)) {
    refuse("source_not_authorized",
           "This saved result path has not been approved on this computer. Relink it before loading.");
  }
  // Whatever fails in reading the file, the saved result is unavailable.
  const internal::FailureAnswer unavailable{.code = INVALID_IMAGE_RESULT_CODE,
                                            .expected = internal::ExpectedFailures::any_exception,
                                            .message = SAVED_RESULT_UNAVAILABLE_MESSAGE};

  // The light answer: no runtime is started and no preview written. The descriptor's own figures
  // win, and the file fills in what they leave out.
  if (is_true_member(body, "metadata_only")) {
    // Folds every unusable figure into 0, which then means "not stated": a missing member, text, a
    // negative number, and also 1080.0, which the JSON library holds as a float and not as an
    // integer.
    auto positive = [&](const char* key) -> std::int64_t {
      const Json* value = find_member(descriptor, key);
      return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() > 0
                 ? value->get<std::int64_t>()
                 : 0;
    };
    std::int64_t width = positive("width");
    std::int64_t height = positive("height");
    // The file is examined even when the descriptor states every figure, so a result whose file
    // has gone fails instead of being described from memory.
    const FileFacts facts = internal::answer_failures_as(unavailable, [&] {
      const FileFacts found = facts_of(*located);
      // Width and height are replaced as a pair. A descriptor with width 1920 and no height takes
      // both from the header, so the two never come from different sources.
      if (width <= 0 || height <= 0) {
        const auto header = image_io::read_image_header(*located);
        if (!header || header->width <= 0 || header->height <= 0) throw ValueError("no header");
        width = header->width;
        height = header->height;
      }
      return found;
    });
    const std::string digest = text_or_empty(descriptor, "content_sha256");
    // Stated values are kept even where the file differs: a stated size of 500 is answered as 500
    // though the file now holds 700 bytes. The file's facts are used just where the figure is 0.
    const std::int64_t size = positive("source_size");
    const std::int64_t mtime = positive("source_mtime_ns");
    return Json{{"preview_url", nullptr},
                {"result",
                 {{"path", located->string()},
                  {"content_sha256", digest},
                  {"width", width},
                  {"height", height},
                  {"source_size", size != 0 ? size : facts.size},
                  {"source_mtime_ns", mtime != 0 ? mtime : facts.mtime_ns}}}};
  }

  // Stands outside the wrapper below, so whatever it throws keeps its own code instead of being
  // reported under `unavailable`.
  const ImageResult image = image_from_descriptor(descriptor, paths);
  return internal::answer_failures_as(unavailable, [&] {
    Json answer;
    executor::ImageRuntime runtime = request_runtime(services);
    const std::string url =
        write_image_proxy(image, runtime, services.proxies, image.name, preview.tier, preview.max_edge);
    answer["name"] = image.name.empty() ? image.path.filename().string() : image.name;
    if (is_true_member(body, "include_alpha_bounds")) {
      answer["alpha_bounds"] = alpha_bounds_json(image, runtime.services()->image_store);
    }
    answer["preview_url"] = url;
    answer["result"] = image_descriptor(image);
    const FileFacts facts = facts_of(image.path);
    // These facts come from the stored image record, not from a fresh look at its header: any
    // depth other than 16 reads as "8-bit", and the colour mode follows from alpha alone.
    // `preview_max_edge` is the edge after bounding to the image, `requested_preview_max_edge` the
    // number as it was asked for.
    answer["specs"] = Json{
        {"resolution", resolution_text(image.width, image.height)},
        {"file_size_bytes", facts.size},
        {"image_format", "Kiv cache"},
        {"bit_depth", image.bit_depth == 16 ? "16-bit" : "8-bit"},
        {"color_mode", image.has_alpha ? "RGBA" : "RGB"},
        {"icc_profile", image.icc_path.has_value()},
        {"has_alpha", image.has_alpha},
        {"preview_tier", preview.tier},
        {"preview_max_edge",
         preview.max_edge ? Json(bounded_custom_preview_edge(image.width, image.height, *preview.max_edge)) : Json()},
        {"requested_preview_max_edge", preview.max_edge ? Json(*preview.max_edge) : Json()},
    };
    return answer;
  });
}

// ---- source paths --------------------------------------------------------

struct CheckedSource {
  // Later reads use this path and not the posted text, so they open the file that passed the
  // regular-file check.
  fs::path resolved;
};

// The checks of a posted source path. The specs route checks that the file
// resolves before asking the trust store; the thumbnail route asks first.
enum class TrustCheck { after_resolution, before_resolution };

// Besides the message, the answer carries the path and an action label, so the client can name the
// file and offer to choose it again.
[[noreturn]] void refuse_untrusted(const fs::path& file) {
  refuse("source_not_authorized",
         "This image path has not been approved on this computer. Choose it again to relink it.",
         Json{{"path", sources::portable_path(file)}, {"action", "Relink source"}});
}

// Shared by the two routes that take a plain path. Both orders run the same checks; they differ in
// which refusal a caller meets first. For a file that is both missing and unapproved,
// `before_resolution` answers source_not_authorized and `after_resolution` answers
// media_not_found.
CheckedSource checked_source(const MediaRouteServices& services, const Json& body, TrustCheck order) {
  const std::string* path = nonempty_text_member(body, "path");
  if (path == nullptr) refuse("invalid_media_path", "Choose an image first");
  const fs::path expanded = core::expand_user(fs::path(*path));
  // Has to look at the path before it is resolved, since a resolved path no longer shows that its
  // last entry was a link.
  if (core::is_symlink_entry(expanded)) refuse("invalid_media_path", "Images cannot be symbolic links");
  const auto config = services.config_store.load();
  auto trusted = [&](const fs::path& candidate) {
    return services.source_trust.is_authorized(candidate, services.paths, config);
  };
  // Asked here, an unapproved path gets the same code whether or not a file exists there. The
  // refusal uses resolve_path instead of resolve_existing_path because existence has not been
  // established yet.
  if (order == TrustCheck::before_resolution && !trusted(expanded)) {
    refuse_untrusted(core::resolve_path(expanded));
  }
  const fs::path resolved = internal::answer_failures_as({.code = "media_not_found",
                                                          .expected = internal::ExpectedFailures::any_exception,
                                                          .message = "The selected image is unavailable"},
                                                         [&] { return core::resolve_existing_path(expanded); });
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) refuse("media_not_found", "The selected image is unavailable");
  // Folders and named pipes resolve as well as files do, and reading a pipe could wait without
  // end, so anything but a regular file stops here.
  if (!S_ISREG(info.st_mode)) refuse("invalid_media_path", "Media must be a regular file");
  if (order == TrustCheck::after_resolution && !trusted(resolved)) refuse_untrusted(resolved);
  return {resolved};
}

// Turns "photo.jpeg" into "JPEG", and a name without an extension into empty text. Only the
// letters a to z are changed, whatever the locale.
std::string upper_extension(const fs::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  for (char& c : extension) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return extension;
}

Json source_path_specs(const MediaRouteServices& services, const Json& body, const PreviewRequest& preview) {
  const CheckedSource source = checked_source(services, body, TrustCheck::after_resolution);
  std::optional<image_io::ImageHeader> header;
  // A reader that throws and one that finds no header mean the same to the caller, so both end in
  // unsupported_media. The catch keeps the exception from leaving the route under some other code.
  try {
    header = image_io::read_image_header(source.resolved);
  } catch (const std::exception&) {
    header.reset();
  }
  if (!header) refuse("unsupported_media", "This file is not a supported image");
  const FileFacts facts = facts_of(source.resolved);

  // Answers from the header and the file facts alone. Nothing is hashed on this branch, which is
  // why the digest is left blank.
  if (is_true_member(body, "metadata_only")) {
    return Json{{"preview_url", nullptr},
                {"result",
                 {{"path", source.resolved.string()},
                  {"content_sha256", ""},
                  {"width", header->width},
                  {"height", header->height},
                  {"source_size", facts.size},
                  {"source_mtime_ns", facts.mtime_ns}}}};
  }

  const internal::FailureAnswer not_secured{.code = "image_materialization_failed",
                                            .expected = internal::ExpectedFailures::any_exception,
                                            .message = "The replacement image could not be secured for node replay"};
  return internal::answer_failures_as(not_secured, [&] {
    Json answer;
    executor::ImageRuntime runtime = request_runtime(services);
    // A reference into the runtime's services, valid while `runtime` lives; it must not be carried
    // out of this lambda.
    const image_io::ImageStore& store = runtime.services()->image_store;
    ImageResult image = store.reference(source.resolved, source.resolved.filename().string());
    // Kept because materializing replaces `image`. The specs below go on describing the file the
    // user chose, while the preview and `result` describe the image that will be used.
    const ImageResult reference = image;
    if (is_true_member(body, "materialize")) image = store.materialize(image);
    const std::string url =
        write_image_proxy(image, runtime, services.proxies, image.name, preview.tier, preview.max_edge);
    answer["name"] = source.resolved.filename().string();
    if (is_true_member(body, "include_alpha_bounds")) answer["alpha_bounds"] = alpha_bounds_json(image, store);
    answer["preview_url"] = url;
    answer["result"] = image_descriptor(image);
    // Format and colour mode come from the header read earlier, with the file's extension standing
    // in when the header names no format.
    answer["specs"] = Json{
        {"resolution", resolution_text(reference.width, reference.height)},
        {"file_size_bytes", facts.size},
        {"image_format", header->format.empty() ? upper_extension(source.resolved) : header->format},
        {"bit_depth", reference.bit_depth == 16 ? "16-bit" : "8-bit"},
        {"color_mode", header->color_mode},
        {"icc_present", header->icc_profile.has_value()},
        {"has_alpha", reference.has_alpha},
        {"preview_tier", preview.tier},
        {"preview_max_edge",
         preview.max_edge ? Json(bounded_custom_preview_edge(reference.width, reference.height, *preview.max_edge))
                          : Json()},
        {"requested_preview_max_edge", preview.max_edge ? Json(*preview.max_edge) : Json()},
    };
    return answer;
  });
}

// The preview members are parsed first, so a bad tier is refused before a file is looked for. A
// body with a `result` object is treated as a saved result even if it also holds a `path`.
Json image_specs(const MediaRouteServices& services, const Json& body) {
  const PreviewRequest preview = preview_request(body);
  if (const Json* result = object_member(body, "result")) {
    return saved_result_specs(services, *result, body, preview);
  }
  return source_path_specs(services, body, preview);
}

// Each item adds exactly one outcome in its own position, which is how a client matches answers to
// items. Three items, a good one, the number 7 and an unapproved path, give ok, invalid_request
// and source_not_authorized, and the batch itself still succeeds. An empty list is refused like an
// overlong one.
Json image_specs_batch(const MediaRouteServices& services, const Json& body) {
  const Json* items = array_member(body, "items");
  if (items == nullptr || items->empty() || items->size() > MAX_SPECS_BATCH) {
    refuse("invalid_specs_batch", "Image specs batch must contain from 1 to 100 items");
  }
  Json outcomes = Json::array();
  for (const Json& item : *items) {
    if (!item.is_object()) {
      outcomes.push_back(
          Json{{"ok", false}, {"code", "invalid_request"}, {"detail", "Image specs item must be an object"}});
      continue;
    }
    // Only APIError becomes an item's outcome; an exception of another type leaves the loop and
    // ends the whole batch.
    try {
      outcomes.push_back(Json{{"ok", true}, {"value", image_specs(services, item)}});
    } catch (const APIError& error) {
      outcomes.push_back(Json{{"ok", false}, {"code", error.code()}, {"detail", error.message()}});
    }
  }
  return Json{{"items", std::move(outcomes)}};
}

// ---- reference thumbnails ------------------------------------------------

Json reference_thumbnail(const MediaRouteServices& services, const Json& body) {
  const CheckedSource source = checked_source(services, body, TrustCheck::before_resolution);
  const auto config = services.config_store.load();
  // The configured size is held between 32 and 2048: 10 becomes 32 and 5000 becomes 2048. Clamping
  // happens in 64 bits, so narrowing to int afterwards cannot change the value.
  const int width = static_cast<int>(std::clamp<std::int64_t>(config->thumbnail_max_width, 32, 2048));
  const int height = static_cast<int>(std::clamp<std::int64_t>(config->thumbnail_max_height, 32, 2048));
  const internal::FailureAnswer unsupported{.code = "unsupported_media",
                                            .expected = internal::ExpectedFailures::any_exception,
                                            .message = "This file could not be rendered as a reference thumbnail"};
  const fs::path destination = internal::answer_failures_as(unsupported, [&] {
    const auto header = image_io::read_image_header(source.resolved);
    if (!header) throw ValueError("not an image");
    // Judged from the header's dimensions, before the thumbnail writer is handed the file.
    image_io::validate_supported_image_size(header->width, header->height);
    // Transparency may be a full alpha channel or a separate entry in the file. Either one selects
    // WebP, since JPEG cannot store transparency.
    const bool alpha = header->has_alpha || header->transparency_entry;
    const std::string extension = alpha ? ".webp" : ".jpg";
    const FileFacts facts = facts_of(source.resolved);
    // Everything that shapes the thumbnail goes into the key, so a changed source or setting leads
    // to a new file name instead of an outdated picture. Raising the width from 256 to 512 turns
    // "256x256" into "512x256" and thus changes the hash. Files under earlier names are not
    // removed here.
    const std::string key = fmt::format("thumbnail|{}|{}|{}|{}x{}|{}|{}", source.resolved.string(), facts.size,
                                        facts.mtime_ns, width, height, extension, THUMBNAIL_QUALITY);
    // The first 16 hex digits keep 64 bits of the hash, which here serves only to make a short,
    // repeatable file name.
    fs::path destination = services.paths.previews / ("reference_" + core::md5_hex(key).substr(0, 16) + extension);
    // A thumbnail is written without a sync: one a system crash left empty is made again.
    std::error_code error;
    // If the size cannot be read, file_size reports the largest possible number and not 0, so the
    // existing entry is kept rather than rewritten.
    if (!core::entry_exists(destination) || fs::file_size(destination, error) == 0) {
      core::create_private_directories(services.paths.previews);
      image_io::write_reference_thumbnail(source.resolved, *header, alpha,
                                          {.width = width, .height = height, .quality = THUMBNAIL_QUALITY},
                                          destination);
    }
    return destination;
  });
  // The file is registered on every request, reused or newly written, because the URL is built
  // from what the index returns.
  return Json{{"preview_url", std::string(PROXY_URL_PREFIX) + services.proxies.add(destination)},
              {"source_path", sources::portable_path(source.resolved)}};
}

// ---- videos ----------------------------------------------------------------

constexpr std::int64_t DEFAULT_AUDIO_SAMPLE_RATE = 22050;
// Both limits are themselves allowed. The error text in audio_sample_rate repeats them as 8000 and
// 48000.
constexpr std::int64_t MIN_AUDIO_SAMPLE_RATE = 8000;
constexpr std::int64_t MAX_AUDIO_SAMPLE_RATE = 48000;

// Posters lie in the previews folder and pass no extra roots; videos and models pass the folders
// they are expected to lie in.
std::string proxy_url(ProxyIndex& proxies, const fs::path& file, const std::vector<fs::path>& extra_roots = {}) {
  return std::string(PROXY_URL_PREFIX) + proxies.add(file, extra_roots);
}

// Accepts lower case only, so the caller lowers the text first. Text that passes holds no slash or
// dot and can therefore serve as part of a file name.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The checks both video routes begin with: a result object whose `path` is
// text the source trust store approves.
fs::path approved_video_path(const MediaRouteServices& services, const Json& body) {
  const Json* result = object_member(body, "result");
  if (result == nullptr) refuse("invalid_video_result", "Saved video metadata is required");
  const std::string* path = nonempty_text_member(*result, "path");
  // A missing path and an unapproved one get the same refusal, and the trust store is not asked
  // when there is no path.
  if (path == nullptr ||
      !services.source_trust.is_authorized(fs::path(*path), services.paths, services.config_store.load())) {
    refuse("source_not_authorized", "This saved video is unavailable");
  }
  return fs::path(*path);
}

// A resolved path together with what the probe read from that very file; the two belong together
// and are made only by probe_video.
struct ProbedVideo {
  fs::path file;  // resolved
  media::MediaSource source;
};

// Throws instead of refusing. Both callers run it inside `answer_failures_as`, so a missing file
// or a failed probe is reported under the code of the route that asked.
ProbedVideo probe_video(const fs::path& path) {
  const fs::path file = core::resolve_existing_path(core::expand_user(path));
  return {file, media::probe_source(file, media::resolve_tool("ffprobe"))};
}

// The poster of the video in previews/video/posters, named by the result's
// digest when it states a well-formed one (a name taken from a request never
// becomes a path otherwise), else by the file's; nothing when it cannot be
// rendered.
std::optional<fs::path> video_poster(const MediaRouteServices& services, const ProbedVideo& video, const Json& result) {
  const std::string* stated = text_member(result, "content_sha256");
  std::string key = video.source.content_sha256();
  if (stated != nullptr) {
    // Trimmed and lowered before the test, so a digest sent in capitals names the same poster as
    // one in small letters. A text of 63 characters fails the test and leaves the file's own
    // digest as the key.
    const std::string lowered = core::ascii_lower(core::strip_text(*stated));
    if (is_sha256_hex(lowered)) key = lowered;
  }
  const fs::path folder = services.paths.previews / "video" / "posters";
  // A poster is optional: an Error from making the folder or rendering yields no poster, and the
  // specs are still answered with a null URL. Exceptions not derived from Error pass through to
  // the caller.
  try {
    core::create_private_directories(folder);
    const VideoArtifact artifact{.path = video.file,
                                 .content_sha256 = key,
                                 .width = video.source.width(),
                                 .height = video.source.height(),
                                 .duration_seconds = video.source.duration_seconds(),
                                 .has_audio = video.source.has_audio()};
    return services.media.render_video_poster(artifact, folder, [] {});
  } catch (const Error&) {
    return std::nullopt;
  }
}

Json video_specs(const MediaRouteServices& services, const Json& body) {
  const fs::path path = approved_video_path(services, body);
  // The dereference depends on the call above, which has already refused a body without a `result`
  // object.
  const Json& result = *object_member(body, "result");
  return internal::answer_failures_as(
      {.code = "invalid_video_result",
       .expected = internal::ExpectedFailures::file_runtime_type_and_value,
       .message = "The saved video result is unavailable"},
      [&] {
        const ProbedVideo video = probe_video(path);
        const std::string content_type =
            media::video_content_type(video.file, video.source.container_format().value_or(""));
        const std::optional<fs::path> poster = video_poster(services, video, result);
        const Json poster_url = poster ? Json(proxy_url(services.proxies, *poster)) : Json();
        // Returns before the video itself is registered or its folders are worked out, so a caller
        // that wants just the picture receives no URL for the video.
        if (is_true_member(body, "thumbnail_only")) return Json{{"preview_url", poster_url}};

        const storage::TessaryPaths& paths = services.paths;
        std::vector<fs::path> roots{exports::resolve_export_root("", services.config_store.load()->default_output_dir),
                                    paths.portable_assets};
        if (internal::is_existing_folder(paths.images / "managed")) roots.push_back(paths.images / "managed");
        Json answer = Json::object();
        answer["video_url"] = proxy_url(services.proxies, video.file, roots);
        answer["video_poster_url"] = poster_url;
        // The posted result goes back unchanged, whereas the digest, size, dimensions and duration
        // below are measured from the file; the two can differ.
        answer["video_result"] = result;
        const std::string* name = nonempty_text_member(result, "name");
        answer["video_name"] = name != nullptr ? *name : video.file.stem().string();
        answer["video_content_type"] = content_type;
        answer["video_file_sha256"] = video.source.content_sha256();
        answer["video_file_size"] = facts_of(video.file).size;
        answer["video_width"] = video.source.width();
        answer["video_height"] = video.source.height();
        answer["video_duration"] = video.source.duration_seconds().convert_to<double>();
        return answer;
      });
}

std::int64_t audio_sample_rate(const Json& body) {
  const Json* rate = find_member(body, "sample_rate");
  if (rate == nullptr || rate->is_null()) return DEFAULT_AUDIO_SAMPLE_RATE;
  const double value = rate->is_number() && !rate->is_boolean() ? rate->get<double>() : 0.0;
  if (!(value >= MIN_AUDIO_SAMPLE_RATE && value <= MAX_AUDIO_SAMPLE_RATE) || value != std::floor(value)) {
    throw ValueError("Audio analysis sample rate must be between 8000 and 48000");
  }
  return static_cast<std::int64_t>(value);
}

Json audio_analysis(const MediaRouteServices& services, const Json& body) {
  const fs::path path = approved_video_path(services, body);
  return internal::answer_failures_as(
      {.code = "video_audio_analysis_failed", .expected = internal::ExpectedFailures::file_runtime_type_and_value},
      [&] {
        // Checked before the probe, so an unusable rate costs no run of ffprobe.
        const std::int64_t sample_rate = audio_sample_rate(body);
        const ProbedVideo video = probe_video(path);
        const media::Clip clip = media::source_clip(video.source, video.file.stem().string());
        const Json analysis = services.media.video_audio_rms_analysis(
            clip, services.paths.cache / "video" / "audio-analysis", sample_rate, [] {});
        Json answer = Json::object();
        // Copies just these six members, so others in the analysis stay out of the answer. If one
        // is missing the request fails, and the client never has to deal with a partial analysis.
        for (const char* key :
             {"schema", "signature", "duration", "sample_rate", "waveform", "recommended_threshold_db"}) {
          const Json* value = find_member(analysis, key);
          if (value == nullptr) throw ValueError(fmt::format("The audio analysis has no {}", key));
          answer[key] = *value;
        }
        return answer;
      });
}

// ---- 3D models ----------------------------------------------------------------

Json model3d_preview(const MediaRouteServices& services, const Json& body) {
  const char* unavailable = "The saved 3D result is unavailable";
  const std::string* path = nonempty_text_member(body, "path");
  if (path == nullptr) refuse("model3d_path_missing", unavailable);
  const fs::path file(*path);
  // Lowered for the comparison only, so "Chair.GLB" passes while the path keeps its spelling.
  const std::string extension = core::ascii_lower(file.extension().string());
  if (extension != ".glb" && extension != ".gltf") {
    refuse("model3d_format_invalid", "Only saved GLB and GLTF models can be previewed");
  }
  return internal::answer_failures_as(
      {.code = "model3d_unavailable", .expected = internal::ExpectedFailures::file_and_value, .message = unavailable},
      [&] {
        // The trust store is not asked here. The file is instead validated against a list of
        // folders that saved models come from.
        const storage::TessaryPaths& paths = services.paths;
        std::vector<fs::path> roots;
        // A folder that does not exist yet is passed over without an error, so a profile holding
        // nothing but the model cache can still show its models.
        auto add_root = [&roots](const fs::path& folder) {
          if (internal::is_existing_folder(folder)) roots.push_back(core::resolve_path(folder));
        };
        add_root(paths.cache / "model3d");
        try {
          add_root(exports::resolve_export_root("", services.config_store.load()->default_output_dir));
        } catch (const ValueError&) {
          // No output folder is set: it is simply not a root.
        }
        add_root(paths.portable_assets);
        // With no folder to validate against, no file could qualify, so the request ends here as
        // unavailable.
        if (roots.empty()) throw ValueError("No 3D model folder exists");
        // The URL is made for the path that validation returns, not for the posted text, and the
        // same roots go on to the proxy index.
        const media::ValidatedGlb glb =
            media::validate_saved_glb_file(file, media::MAX_GLB_BYTES, roots, paths.portable_assets);
        return Json{{"preview_url", proxy_url(services.proxies, glb.path, roots)}};
      });
}

Json model3d_import(const MediaRouteServices& services, const Json& body) {
  const std::string* path = nonempty_text_member(body, "path");
  // Answers 403 where `refuse` would give 422, and treats a missing path like an unapproved one:
  // either way the user has to choose the file first.
  if (path == nullptr ||
      !services.source_trust.is_authorized(fs::path(*path), services.paths, services.config_store.load())) {
    throw APIError(403, "model3d_source_not_authorized", "Choose the 3D model through Kiv first.");
  }
  return internal::answer_failures_as(
      {.code = "model3d_import_failed", .expected = internal::ExpectedFailures::file_and_value}, [&] {
        const media::ImportedGlb imported =
            media::import_glb(fs::path(*path), services.paths.cache, text_or_empty(body, "name"));
        image_io::Model3DResult model;
        // Path, digest and size describe the stored model and not the file the user picked, so the
        // answer keeps pointing at the application's own file.
        model.path = imported.stored.path;
        model.content_sha256 = imported.stored.content_sha256;
        model.name = imported.name;
        model.provider = media::IMPORTED_MODEL_PROVIDER;
        model.model = media::IMPORTED_MODEL_NAME;
        model.format = "glb";
        model.byte_size = static_cast<std::int64_t>(imported.stored.byte_size);
        // The root named here is also the first one model3d_preview looks for.
        const std::string url = proxy_url(services.proxies, model.path, {services.paths.cache / "model3d"});
        return Json{{"model_3d", model_descriptor(model, url)}};
      });
}

}  // namespace

// Binds each address to a handler that takes the services and the parsed body and returns JSON.
// All of them draw on the one family obtained from the slot, so a new handler of that shape needs
// only its own line here.
void register_media_inspection_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  const auto services = route_services_slot.family(&media_request_services_of);
  internal::post_json_route(router, "/api/image/specs", services, &image_specs);
  internal::post_json_route(router, "/api/image/specs/batch", services, &image_specs_batch);
  internal::post_json_route(router, "/api/image/thumbnail", services, &reference_thumbnail);
  internal::post_json_route(router, "/api/video/specs", services, &video_specs);
  internal::post_json_route(router, "/api/video/audio-analysis", services, &audio_analysis);
  internal::post_json_route(router, "/api/model3d/preview", services, &model3d_preview);
  internal::post_json_route(router, "/api/model3d/import", services, &model3d_import);
}

}  // namespace tessary::server
