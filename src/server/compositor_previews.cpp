/*
 * Renders a posted Compositor draft to a PNG in the previews folder and answers with a proxy URL,
 * reusing the file when neither the draft nor its sources changed. A request has its state and
 * session checked, is reduced to the asked size, has its sources stamped and hashed into a file
 * name, and is then admitted by pixels, work and memory before anything is decoded. The active
 * tickets let a newer draft or a release stop a running render, and the token map lets a repeated
 * draft skip registering its file again. Releasing a session ends its renders first and removes
 * its files after that.
 */
#include "server/compositor_previews.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/decimal.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_numbers.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "creative/compositor_render.hpp"
#include "creative/compositor_state.hpp"
#include "creative/pixel_cache.hpp"
#include "creative/storyboard_document.hpp"
#include "creative/text_layers.hpp"
#include "executor/image_runtime.hpp"
#include "executor/run_services.hpp"
#include "graph/storyboard_ports.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "image_io/npy_format.hpp"
#include "server/api_error.hpp"
#include "server/compositor_text_tiles.hpp"
#include "server/internal/json_routes.hpp"
#include "server/internal/route_failures.hpp"
#include "server/leftover_files.hpp"
#include "server/preview_proxy.hpp"
#include "server/preview_render_gate.hpp"
#include "server/route_services.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {
namespace fs = std::filesystem;
using core::Json;
using image_io::PixelArray;

namespace {

constexpr std::string_view FAILED_CODE = "compositor_preview_failed";
constexpr std::string_view STORYBOARD_PREFIX = "storyboard.";
// Hashed ahead of the state, so a different prefix gives each draft a new file name and leaves
// older preview files unused.
constexpr std::string_view DIGEST_PREFIX = "full-resolution-v1|";
constexpr std::size_t DIGEST_LENGTH = 24;
constexpr double DEFAULT_BOUND_WIDTH = 1920;
constexpr double DEFAULT_BOUND_HEIGHT = 1080;

// Storyboard style keys measured in pixels, scaled with the preview.
constexpr std::string_view SCALED_STYLE_KEYS[] = {"border_width",       "group_radius",      "image_margin",
                                                  "text_padding",       "frame_padding",     "image_padding",
                                                  "group_border_width", "image_border_width"};

// 16777216 as "16,777,216".
std::string with_commas(std::int64_t value) {
  // A comma goes in front of a digit when the count of digits from there to the end divides by
  // three. The eight digits of 16777216 get one at index 2 and one at index 5. `first` keeps a
  // comma from directly following a minus sign, so -123 stays as it is.
  const std::string digits = std::to_string(value);
  std::string out;
  const std::size_t first = digits.front() == '-' ? 1 : 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > first && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Bytes as whole megabytes (of 2^20 bytes), rounded up.
std::int64_t megabytes(double bytes) { return static_cast<std::int64_t>(std::ceil(bytes / 1048576.0)); }

std::optional<double> number_of(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Multiplies a numeric member by `factor` (at least 1 when `at_least_one`),
// keeping anything else as it is.
void scale_member(Json& object, const std::string& key, double factor, bool at_least_one = false) {
  const auto found = object.find(key);
  if (found == object.end()) return;
  const std::optional<double> number = number_of(&*found);
  if (!number) return;
  const double scaled = *number * factor;
  *found = at_least_one ? std::max(1.0, scaled) : scaled;
}

// Looks for the mode in the style itself and then in the board's style, so a frame's override wins
// over the board. With neither present, or with a value that is not a text, the size counts as
// pixels.
std::string mode_of(const Json& style, const Json& board_style, const std::string& key) {
  for (const Json* source : {&style, &board_style}) {
    const auto found = source->find(key);
    if (found != source->end() && found->is_string()) return found->get<std::string>();
  }
  return "pixels";
}

// Scales the pixel sizes of one style (the board's, or a frame's overrides).
void scale_style(Json& style, const Json& board_style, double factor) {
  if (!style.is_object()) return;
  for (std::string_view key : SCALED_STYLE_KEYS) scale_member(style, std::string(key), factor);
  // Any other numeric member whose key ends in "_size" is scaled too, but not below 1: a size of
  // 12 at a factor of 0.05 becomes 1, not 0.6.
  for (auto& [key, value] : style.items()) {
    if (key.ends_with("_size") && value.is_number()) value = std::max(1.0, value.get<double>() * factor);
  }
  // A radius is scaled only while its mode is "pixels". At a factor of 0.5 a radius of 20 becomes
  // 10 in that mode, and stays 20 in any other, where the number is not a pixel length.
  for (const std::string key : {"radius", "image_radius"}) {
    if (mode_of(style, board_style, key + "_mode") == "pixels") scale_member(style, key, factor);
  }
}

// Changes the board in place: the distance between rows, the board's own style and the overrides
// of each frame. Parts that are missing or of another type are passed over, so a partial board
// does not fail here.
void scale_storyboard(Json& board, double factor) {
  if (auto layout = board.find("layout"); layout != board.end() && layout->is_object()) {
    scale_member(*layout, "row_distance", factor);
  }
  // The frames read the board style's modes as they were before scaling
  // (modes are texts, which scaling leaves alone).
  const Json board_style = board.contains("style") ? board["style"] : Json::object();
  if (auto style = board.find("style"); style != board.end()) scale_style(*style, board_style, factor);
  if (auto frames = board.find("frames"); frames != board.end() && frames->is_array()) {
    for (Json& frame : *frames) {
      if (!frame.is_object()) continue;
      if (auto overrides = frame.find("overrides"); overrides != frame.end()) {
        scale_style(*overrides, board_style, factor);
      }
    }
  }
}

// A side that is missing or null takes the fallback, so a canvas without sizes is reduced as if it
// were 1920 by 1080.
double canvas_side(const Json& canvas, const char* key, double fallback) {
  const auto* found = core::find_member(canvas, key);
  if (found == nullptr || found->is_null()) return fallback;
  try {
    return core::float_of(*found);
  } catch (const Error&) {
    return fallback;  // the state reader refuses it with its own message
  }
}

// Returns a reference into `object`, or to one shared empty object when the member is missing or
// of another type. Callers can search the result without checking it first, but `object` must
// outlive it.
const Json& member_object(const Json& object, const char* key) {
  static const Json none = Json::object();
  const auto* found = core::find_member(object, key);
  return found != nullptr && found->is_object() ? *found : none;
}

std::string entry_text(const Json& entry, const char* key) {
  const auto* found = core::find_member(entry, key);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

// One source file a draft reads: the layer or storyboard key it serves and
// the file as named (with "~" expanded).
struct PlannedSource {
  std::string id;
  std::string path;
  // Taken while planning and used for the file name. The reader takes a fresh stamp of the
  // resolved file for the pixel cache.
  creative::SourceStamp stamp;
};

// The sources the render would read, in stack order and then by storyboard
// key, each stamped now (a missing file raises its OSError).
std::vector<PlannedSource> planned_sources(const creative::CompositorState& state, const Json& sources) {
  std::vector<PlannedSource> out;
  // Adds one source to the plan. An id without an entry, or with a blank path, is dropped
  // silently; the render then goes on without that image instead of failing.
  const auto plan = [&](const std::string& id, bool storyboard_key) {
    const auto found = sources.find(id);
    if (found == sources.end() || !found->is_object()) return;
    if (storyboard_key) {
      // A storyboard image marked as muted is not planned, so its file is not even stamped. A
      // stamp would raise if the file were gone. The mark has no effect on an ordinary layer.
      const auto muted = found->find("muted_unavailable");
      if (muted != found->end() && muted->is_boolean() && muted->get<bool>()) return;
    }
    const std::string path = entry_text(*found, "path");
    if (core::strip_text(path).empty()) return;
    std::string expanded = core::expand_user(path).string();
    creative::SourceStamp stamp = creative::compositor_source_stamp(expanded);
    out.push_back({id, std::move(expanded), std::move(stamp)});
  };
  for (const creative::Layer& layer : state.layers) {
    // Text and colour layers are drawn from the state alone. Of the adjustment layers, just
    // "alpha_convert" reads a source, so an entry posted for another adjustment neither enters the
    // digest nor gets decoded.
    if (layer.kind == "text" || layer.kind == "color") continue;
    if (layer.kind == "adjustment") {
      const Json* adjustment = layer.adjustment.get();
      const bool alpha_convert =
          adjustment != nullptr && adjustment->is_object() && entry_text(*adjustment, "type") == "alpha_convert";
      if (!alpha_convert) continue;
    }
    plan(layer.layer_id, false);
  }
  for (const std::string& key : creative::storyboard_image_keys(state)) plan(key, true);
  return out;
}

// Hashes the reduced state and then "|id=stamp" for each planned source. A source file whose stamp
// changes therefore leads to another preview name even when the draft is the same, and the older
// preview is not reused. The first 24 hex digits, 96 bits, go into the name.
std::string preview_digest(const Json& bounded, const std::vector<PlannedSource>& sources) {
  core::Sha256 hash;
  hash.update(DIGEST_PREFIX);
  hash.update(core::to_canonical_json(bounded));
  for (const PlannedSource& source : sources) {
    hash.update("|");
    hash.update(source.id);
    hash.update("=");
    hash.update(source.stamp.key());
  }
  return hash.hex_digest().substr(0, DIGEST_LENGTH);
}

// A cached array as pixels that keep it alive, and pixels as an array the
// cache can hold without a copy.
std::shared_ptr<const PixelArray> pixels_of(const std::shared_ptr<const cv::Mat>& mat) {
  const int depth = mat->depth() == CV_16U ? 16 : 8;
  auto* data = const_cast<std::uint8_t*>(mat->ptr<std::uint8_t>(0));
  // The last argument is an owner that shares the matrix's reference count while holding a null
  // pointer. It keeps the matrix, and with it the pixels, alive for as long as the array exists.
  return std::make_shared<const PixelArray>(mat->rows, mat->cols, depth, data, std::shared_ptr<void>(mat, nullptr));
}
std::shared_ptr<cv::Mat> mat_of(const std::shared_ptr<const PixelArray>& pixels) {
  const int type = pixels->bit_depth() == 16 ? CV_16UC4 : CV_8UC4;
  // A cv::Mat built over existing memory neither copies nor owns it. The deleter therefore
  // captures `pixels`, which holds the buffer until the cache and every other holder have let go
  // of the matrix.
  return std::shared_ptr<cv::Mat>(new cv::Mat(pixels->height(), pixels->width(), type,
                                              const_cast<std::uint8_t*>(pixels->data()), pixels->row_bytes()),
                                  [pixels](cv::Mat* mat) { delete mat; });
}

// Reads the sources of one render: one decode per file per request, else the
// cache, else the file.
class SourceReader {
 public:
  // The services are kept by reference and must outlive the reader. The images folder is resolved
  // once, so that it can be compared with source paths, which are resolved as well.
  explicit SourceReader(const CompositorPreviewServices& services)
      : services_(services), images_(core::resolve_path(services.paths.images)) {}

  // The pixels of a planned source; null when it is left out.
  std::shared_ptr<const PixelArray> read(const PlannedSource& planned) {
    const std::optional<fs::path> resolved = readable_path(planned);
    if (!resolved) return nullptr;
    const std::string key = resolved->string();
    if (const auto found = decoded_.find(key); found != decoded_.end()) return found->second;

    // Stamped before the pixels are looked up or decoded, so the cache key describes the file as
    // it was when reading began.
    const creative::SourceStamp before = creative::compositor_source_stamp(key);
    std::shared_ptr<const PixelArray> pixels;
    if (auto cached = services_.compositor_source_pixels.get(before.key())) {
      pixels = pixels_of(cached);
    } else {
      pixels = decode(*resolved);
      // Cached only if the file still has the stamp it had before decoding. If it was rewritten
      // meanwhile, its pixels would otherwise be stored under the old stamp and served to later
      // drafts. This render uses them all the same.
      if (creative::compositor_source_stamp(key) == before) {
        services_.compositor_source_pixels.put(before.key(), mat_of(pixels));
      }
    }
    // Keyed by the resolved path, so two layers that name one file, even through different links,
    // share one array. That matches the admission, which counts such a file once.
    decoded_.emplace(key, pixels);
    return pixels;
  }

  // The bytes the planned sources take decoded, from their headers alone,
  // each file once. A source left out, or one whose header cannot be read,
  // counts nothing here: reading it later leaves it out or fails as it would.
  double declared_bytes(const std::vector<PlannedSource>& planned) {
    std::set<std::string> seen;
    double total = 0.0;
    for (const PlannedSource& source : planned) {
      // This stands outside the try block, so a missing file still ends the request here, while an
      // unreadable header is left for the decode.
      const std::optional<fs::path> resolved = readable_path(source);
      if (!resolved || !seen.insert(resolved->string()).second) continue;
      try {
        total += declared_size(*resolved);
      } catch (const Error&) {
        // the decode reports it
      }
    }
    return total;
  }

 private:
  // The source's file resolved, when it is a regular file the source trust
  // store approves; none otherwise. A missing file raises its OSError.
  std::optional<fs::path> readable_path(const PlannedSource& planned) {
    // Links are followed first, and the file type and the trust are then judged on the path that
    // is actually read. Judging the path as posted would let a link stand in for its target.
    fs::path resolved = core::resolve_existing_path(planned.path);
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Loaded at the first source and kept, so one render judges its sources by the same settings
    // even if they are saved meanwhile.
    if (!config_) config_ = services_.config_store.load();
    if (!services_.source_trust.is_authorized(resolved, services_.paths, *config_)) return std::nullopt;
    return resolved;
  }

  // An .npy file inside the images folder is read directly. One that lies elsewhere goes through
  // the image store like any other picture.
  bool stored_array(const fs::path& resolved) const {
    return resolved.extension() == ".npy" && core::is_path_within(resolved, images_);
  }

  // Decoded bytes as the file's header declares them.
  double declared_size(const fs::path& resolved) const {
    if (stored_array(resolved)) {
      constexpr std::size_t PREAMBLE_BYTES = 4096;
      const core::UniqueFd fd = core::open_file(resolved, O_RDONLY);
      std::string head(PREAMBLE_BYTES, '\0');
      std::size_t got = 0;
      // pread may return fewer bytes than asked, so the loop continues from what it has and
      // retries after a signal. A file shorter than the preamble ends the loop early, and the
      // resize below drops the unused zero bytes.
      while (got < head.size()) {
        const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      head.resize(got);
      const image_io::NpyHeader header = image_io::parse_npy_header(head);
      double samples = 1.0;
      for (const std::int64_t extent : header.shape) samples *= static_cast<double>(extent);
      // Two bytes a sample for a type ending in "u2", otherwise one. A shape of 1000 by 1000 by 4
      // in "u2" counts as 8,000,000 bytes.
      return samples * (header.descr.ends_with("u2") ? 2.0 : 1.0);
    }
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) return 0.0;
    const std::int64_t modified_ns =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    const image_io::SourceImageMetadata facts =
        image_io::header_facts(resolved, static_cast<std::int64_t>(info.st_size), modified_ns).metadata;
    // Four channels a pixel: 4000 by 3000 at 8 bits gives 48,000,000 bytes, and at 16 bits twice
    // that.
    return static_cast<double>(facts.width) * static_cast<double>(facts.height) * 4.0 * (facts.bit_depth / 8);
  }

  std::shared_ptr<const PixelArray> decode(const fs::path& resolved) {
    if (stored_array(resolved)) {
      try {
        return std::make_shared<const PixelArray>(image_io::read_npy_bgra(resolved));
      } catch (const ValueError&) {
        throw ValueError("Stored Compositor preview source has an invalid pixel layout");
      }
    }
    // Built at the first source that needs the image store and kept for the rest. A draft whose
    // sources are all cached or stored arrays does without it. Side effects are off because a
    // preview must not act like a real run.
    if (!runtime_) {
      runtime_.reset(new executor::ImageRuntime(internal::request_runtime(services_, {.allow_side_effects = false})));
    }
    const image_io::ImageStore& store = runtime_->services()->image_store;
    return store.shared_pixels(store.reference(resolved));
  }

  const CompositorPreviewServices& services_;
  fs::path images_;
  std::optional<settings::TessaryConfig> config_;
  std::unique_ptr<executor::ImageRuntime> runtime_;
  std::map<std::string, std::shared_ptr<const PixelArray>> decoded_;
};

// Collects the posted input texts by key; an entry without a text counts as empty. The warnings
// are worked out from the full set, while the render receives just the keys starting with
// "storyboard.".
creative::StoryboardTexts input_texts(const Json& state, bool storyboard_only) {
  creative::StoryboardTexts texts;
  for (const auto& [key, entry] : member_object(state, "text_inputs").items()) {
    if (!entry.is_object()) continue;
    if (storyboard_only && !key.starts_with(STORYBOARD_PREFIX)) continue;
    texts[key] = entry_text(entry, "text");
  }
  return texts;
}

Json warnings_json(const std::vector<creative::StoryboardWarning>& warnings) {
  Json out = Json::array();
  for (const auto& warning : warnings) {
    out.push_back({{"group_id", warning.group_id}, {"frame_id", warning.frame_id}, {"message", warning.message}});
  }
  return out;
}

fs::path preview_path(const CompositorPreviewServices& services, const std::string& session,
                      const std::string& digest) {
  // The session comes before the digest, so a release can find its files by their common prefix.
  return services.paths.previews / (std::string(COMPOSITOR_PREVIEW_FILE_PREFIX) + session + "_" + digest + ".png");
}

Json answer_for(const std::string& token, const Json& warnings) {
  return Json{{"preview_url", std::string(PROXY_URL_PREFIX) + token}, {"storyboard_warnings", warnings}};
}

// The answer for an existing preview file; none when there is none (or it
// vanished in between).
std::optional<Json> existing_answer(const CompositorPreviewServices& services, DraftPreviewTokens& tokens,
                                    const fs::path& file, const Json& warnings) {
  // The quick way: a remembered token is used if it still leads to a file of the same name. If it
  // was evicted, the check on disk below may still find the file and register it under a new
  // token.
  if (const std::optional<std::string> token = tokens.find(file.string())) {
    try {
      // The index checks the file is still there, a regular file and no link.
      if (services.proxies.get(*token).filename() == file.filename()) return answer_for(*token, warnings);
    } catch (const KeyError&) {
      // evicted, or the file went: look again below
    }
  }
  struct stat info {};
  // lstat does not follow links, so a link placed under the preview's name is not answered as a
  // preview.
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  try {
    std::string token = services.proxies.add(file);
    tokens.remember(file.string(), token);
    return answer_for(token, warnings);
  } catch (const FileNotFoundError&) {
    return std::nullopt;
  }
}

// The state reduced to `max_edge`; none when it stays as posted.
std::optional<Json> reduced_state(const Json& raw, const Json* max_edge);

// The stop check of one draft render: its client, the service and the
// session's newer drafts and release.
class DraftStop {
 public:
  // A null ticket is for the time before a draft has its turn, when only the client can end the
  // wait. Both arguments are borrowed: the turn and the `connected` function must outlive this
  // check and its copies.
  DraftStop(const DraftRenders::Ticket* ticket, const std::function<bool()>& connected)
      : ticket_(ticket), connected_(connected) {}
  void operator()() const {
    // The ticket is looked at first, so a replaced draft answers 409 even if its client has left
    // as well.
    if (ticket_ != nullptr) {
      switch (ticket_->stop.load()) {
        case DraftRenders::Stop::superseded:
          throw APIError(409, std::string(COMPOSITOR_PREVIEW_SUPERSEDED_CODE),
                         "A newer preview of this draft replaced this one.");
        case DraftRenders::Stop::released:
          throw APIError(409, std::string(COMPOSITOR_PREVIEW_SUPERSEDED_CODE), "The preview session was released.");
        case DraftRenders::Stop::none: break;
      }
    }
    // An empty function means that nobody watches the client, which counts as connected.
    if (connected_ && !connected_()) {
      throw APIError(503, std::string(COMPOSITOR_PREVIEW_STOPPED_CODE),
                     "The preview stopped because its client left or the service is stopping.");
    }
  }

 private:
  const DraftRenders::Ticket* ticket_;
  const std::function<bool()>& connected_;
};

// What the visible text layers' tiles take: drawing them (a few operations a
// tile pixel) and the largest, held while it is placed.
struct TextTileCost {
  double operations = 0.0;
  double largest_bytes = 0.0;
};

// Measures every visible text layer's tile from its wrapped lines, before
// any is drawn; APIError 422 "compositor_preview_failed" for a tile above
// COMPOSITOR_PREVIEW_MAX_TEXT_TILE_BYTES.
template <typename ContentOf>
TextTileCost admit_text_tiles(const creative::CompositorState& state, ContentOf&& content_of) {
  TextTileCost cost;
  for (const creative::Layer& layer : state.layers) {
    // Hidden and fully transparent text layers are left out, so they neither use up the budget nor
    // get a draft refused.
    if (layer.kind != "text" || !layer.visible || layer.opacity <= 0.0) continue;
    creative::TextSettings text = layer.text;
    // A text from a connected input replaces the layer's own before measuring. Otherwise the tile
    // admitted here could be smaller than the one drawn later.
    if (std::optional<std::string> content = content_of(layer)) text.content = std::move(*content);
    const creative::TextTileSize size = creative::predicted_text_tile_size(text, state.width, state.height);
    const double bytes = static_cast<double>(size.width) * static_cast<double>(size.height) * 4.0;
    if (bytes > static_cast<double>(COMPOSITOR_PREVIEW_MAX_TEXT_TILE_BYTES)) {
      throw APIError(422, std::string(FAILED_CODE),
                     "Automatic Compositor preview needs " + with_commas(megabytes(bytes)) +
                         " MB for the text of layer " + layer.layer_id + ", above the safe " +
                         with_commas(megabytes(static_cast<double>(COMPOSITOR_PREVIEW_MAX_TEXT_TILE_BYTES))) +
                         " MB for one text layer. The preview was not rendered. Shorten its text or reduce its font "
                         "size.",
                     Json{{"layer_id", layer.layer_id}, {"tile_width", size.width}, {"tile_height", size.height}});
    }
    cost.operations +=
        creative::TEXT_TILE_OPERATIONS_PER_PIXEL * static_cast<double>(size.width) * static_cast<double>(size.height);
    // The operations add up over the tiles, but the memory takes the maximum, because one tile is
    // alive at a time. Tiles of 10 and 30 MB reserve 30 MB, not 40.
    cost.largest_bytes = std::max(cost.largest_bytes, bytes);
  }
  return cost;
}

Json render_draft(const CompositorPreviewServices& services, DraftPreviewTokens& tokens, DraftRenders& renders,
                  const Json& body, const std::string& session, const std::function<bool()>& connected) {
  // The posted state serves as it is unless it must change: an unchanged
  // draft is answered without copying it.
  std::optional<Json> changed = reduced_state(body.at("state"), core::find_member(body, "preview_max_edge"));
  const Json& posted = changed ? *changed : body.at("state");
  if (const auto canvas = posted.find("canvas"); canvas != posted.end() && !canvas->is_object()) {
    // Copied here just if the reduction has not already made a copy; the caller's body is left
    // unchanged.
    if (!changed) changed = posted;
    (*changed)["canvas"] = Json::object();
  }
  // Chosen again because the copy may have been made after `posted` was bound, and `posted` would
  // then still refer to the state without the corrected canvas.
  const Json& bounded = changed ? *changed : body.at("state");
  const creative::CompositorState state = creative::CompositorState::from_dict(bounded);
  const creative::StoryboardTexts all_texts = input_texts(bounded, false);
  // Worked out before any file is looked up, because a reused preview file carries no warnings of
  // its own and the answer needs them either way.
  const Json warnings = warnings_json(creative::storyboard_warnings(state, &all_texts));
  // Whether the draft is a plain opaque image is known only when its sources are decoded. This
  // first check therefore assumes it is, and the check after reading applies the limit that really
  // holds.
  admit_compositor_preview_pixels(state.width, state.height, true);

  const Json& sources = member_object(bounded, "sources");
  const std::vector<PlannedSource> planned = planned_sources(state, sources);
  const fs::path file = preview_path(services, session, preview_digest(bounded, planned));
  if (auto answer = existing_answer(services, tokens, file, warnings)) return *answer;

  // The work is admitted before anything is drawn or read.
  const Json& text_inputs = member_object(bounded, "text_inputs");
  // No entry for the layer gives none, which keeps the layer's own text. An entry without a text
  // gives an empty text, which replaces it. The measuring and the drawing both use this function,
  // so they see the same content.
  const auto content_of = [&](const creative::Layer& layer) {
    std::optional<std::string> content;
    const auto entry = text_inputs.find(layer.layer_id);
    if (entry != text_inputs.end() && entry->is_object()) content = entry_text(*entry, "text");
    return content;
  };
  const TextTileCost text_tiles = admit_text_tiles(state, content_of);
  const creative::RenderCost cost = admit_compositor_preview_work(state, text_tiles.operations);

  // A newer draft of the session stops the older ones; the same draft sent
  // again waits for the first and is answered from its file.
  const DraftStop waiting(nullptr, connected);
  // Held until this function returns. Another request for the same file waits in `begin` until
  // then and can be answered from the written PNG.
  const DraftRenders::Turn turn = renders.begin(session, file.string(), waiting);
  const DraftStop stop(turn.ticket(), connected);
  if (auto answer = existing_answer(services, tokens, file, warnings)) return *answer;
  // The decoded sources are held through the render beside its own arrays.
  SourceReader reader(services);
  // Takes the sizes from the headers, so a set of sources that is too large is refused before its
  // pixels take up memory.
  const double source_bytes = admit_compositor_preview_sources(reader.declared_bytes(planned));
  // Reserves the render's own arrays, the largest text tile and the decoded sources together,
  // since they can be in memory at the same time. The stop check is passed along so that a
  // replaced draft can leave the wait.
  const PreviewRenderGate::Pass pass = compositor_preview_render_gate().enter(
      static_cast<std::uint64_t>(cost.peak_bytes + text_tiles.largest_bytes + source_bytes), stop);
  if (auto answer = existing_answer(services, tokens, file, warnings)) return *answer;

  const int width = static_cast<int>(state.width);
  const int height = static_cast<int>(state.height);
  // Owns the pixels. The views made from it are bare pointers, so this map must stay alive and
  // unchanged until the composite is done.
  std::map<std::string, std::shared_ptr<const PixelArray>> held;
  for (const PlannedSource& source : planned) {
    stop();
    // A source that is not a regular file or is not authorized gives null and gets no view.
    // `skip_missing` below lets the render pass over its layer.
    if (auto pixels = reader.read(source)) held[source.id] = std::move(pixels);
  }
  creative::LayerSources views;
  for (const auto& [id, pixels] : held) views.emplace(id, pixels.get());

  const bool identity = creative::direct_opaque_identity_source(state, views) != nullptr;
  // Now that the pixels are known, a draft that is no plain opaque image must meet the limit for
  // full renders. It may have passed the earlier check and still be refused here.
  admit_compositor_preview_pixels(state.width, state.height, identity);

  // Text and colour tiles are drawn as the render reaches them, one alive at
  // a time.
  const creative::StoryboardTexts storyboard_texts = input_texts(bounded, true);
  creative::RenderOptions options;
  options.skip_missing = true;
  options.storyboard_texts = &storyboard_texts;
  options.check_cancelled = stop;
  options.draw_tile = [&](const creative::Layer& layer) {
    if (layer.kind == "color") return creative::render_color_layer(layer, width, height);
    return creative::render_text_layer(layer, width, height, content_of(layer));
  };
  const PixelArray composite = creative::render_composite(state, views, options);
  // Looked at once more after the composite, so that a draft replaced or released meanwhile does
  // not write its file.
  stop();
  core::create_private_directories(services.paths.previews);
  image_io::write_proxy_png(composite, file, std::max(width, height));
  std::string token = services.proxies.add(file);
  tokens.remember(file.string(), token);
  return answer_for(token, warnings);
}

}  // namespace

std::int64_t admit_compositor_preview_pixels(std::int64_t width, std::int64_t height, bool low_memory_identity) {
  const std::int64_t pixels = width * height;
  // The flag picks which of the two limits applies. A count equal to the limit passes.
  const std::int64_t limit =
      low_memory_identity ? COMPOSITOR_PREVIEW_IDENTITY_MAX_PIXELS : COMPOSITOR_PREVIEW_MAX_PIXELS;
  if (pixels <= limit) return pixels;
  throw APIError(422, "compositor_preview_memory_limit",
                 "Automatic Compositor preview needs " + with_commas(pixels) +
                     " pixels at the full requested resolution, above the safe " + with_commas(limit) +
                     "-pixel limit for this layer structure. The preview was not downscaled. Reduce the canvas "
                     "dimensions to preview it safely.",
                 Json{{"width", width}, {"height", height}, {"pixel_count", pixels}, {"max_preview_pixels", limit}});
}

namespace {

std::optional<Json> reduced_state(const Json& raw, const Json* max_edge) {
  // None means that the posted state serves as it is, which spares the caller a copy. A missing or
  // null size asks for no reduction.
  if (max_edge == nullptr || max_edge->is_null()) return std::nullopt;
  const std::optional<double> edge = max_edge->is_boolean() ? std::nullopt : number_of(max_edge);
  // Exactly 1024, 2048 and 4096 are taken. Any other value raises, even for a canvas that is
  // already small enough.
  if (!edge || (*edge != 1024 && *edge != 2048 && *edge != 4096)) {
    throw ValueError("Preview size must be 1K, 2K or 4K");
  }
  if (!raw.is_object()) return std::nullopt;
  const Json& canvas = member_object(raw, "canvas");
  const double width = canvas_side(canvas, "width", DEFAULT_BOUND_WIDTH);
  const double height = canvas_side(canvas, "height", DEFAULT_BOUND_HEIGHT);
  const double longest = std::max(width, height);
  // Written as a negated comparison so that a NaN side is caught along with zero and negative
  // ones. Such a state is passed on unreduced.
  if (!(longest > 0)) return std::nullopt;
  // Capped at 1, so a small canvas is never enlarged: 800 by 600 stays as posted. With an edge of
  // 2048, a canvas of 3840 by 2160 gets a factor of about 0.533 and becomes 2048 by 1152.
  const double factor = std::min(1.0, *edge / longest);
  if (factor >= 1.0) return std::nullopt;

  Json state = raw;
  Json& bounded_canvas = state["canvas"];
  if (!bounded_canvas.is_object()) bounded_canvas = Json::object();
  // Each side keeps at least one pixel. A canvas of 5000 by 1 at an edge of 1024 would otherwise
  // round its height of 0.2 down to zero.
  bounded_canvas["width"] = static_cast<std::int64_t>(std::max(1.0, core::round_half_even(width * factor)));
  bounded_canvas["height"] = static_cast<std::int64_t>(std::max(1.0, core::round_half_even(height * factor)));
  if (auto layers = state.find("layers"); layers != state.end() && layers->is_array()) {
    for (Json& layer : *layers) {
      // Storyboards are the layers whose pixel sizes are scaled here; other layers keep their
      // members as posted. The normalised and scaled board replaces the posted one within the
      // copy.
      if (!layer.is_object() || entry_text(layer, "kind") != "storyboard") continue;
      const auto board = layer.find("storyboard");
      if (board == layer.end() || !board->is_object()) continue;
      Json normalized = graph::normalize_storyboard(*board);
      scale_storyboard(normalized, factor);
      *board = std::move(normalized);
    }
  }
  return state;
}

}  // namespace

Json bounded_preview_state(const Json& raw, const Json* max_edge) {
  // Always hands back a state of its own, copying `raw` when there is nothing to reduce. The draft
  // render calls `reduced_state` directly to avoid that copy.
  std::optional<Json> reduced = reduced_state(raw, max_edge);
  return reduced ? std::move(*reduced) : raw;
}

std::string compositor_preview_session(const Json* value) {
  // The result is 32 lower-case hex digits, so different spellings of one UUID lead to the same
  // session and the same file prefix. It also goes into a file name, and digits alone cannot
  // contain a path separator. A missing or null value leaves the text empty, which is refused
  // below.
  std::string text;
  if (value != nullptr && !value->is_null())
    text = value->is_string() ? value->get<std::string>() : core::text_of(*value);
  text = core::strip_text(text);
  // The spellings a UUID parser takes: "urn:" and "uuid:" prefixes, braces
  // around it, hyphens anywhere, hex digits of either case.
  for (const std::string_view prefix : {"urn:", "uuid:"}) {
    // Tried in this order, so "urn:uuid:" loses both parts. With the two swapped, "urn:" would
    // remain after the second pass and the id would be refused.
    if (core::ascii_lower(text.substr(0, prefix.size())) == prefix) text.erase(0, prefix.size());
  }
  while (!text.empty() && (text.front() == '{')) text.erase(0, 1);
  while (!text.empty() && (text.back() == '}')) text.pop_back();
  std::string hex;
  for (const char c : text) {
    if (c != '-') hex.push_back(core::ascii_lower(c));
  }
  const bool valid = hex.size() == 32 && std::all_of(hex.begin(), hex.end(), [](char c) {
                       // isxdigit is undefined for negative values, which a plain char may hold
                       // for bytes outside ASCII; hence the cast.
                       return std::isxdigit(static_cast<unsigned char>(c));
                     });
  if (!valid) {
    throw APIError(422, "invalid_compositor_preview_session", "Compositor preview session must be a UUID.");
  }
  return hex;
}

std::optional<std::string> DraftPreviewTokens::find(const std::string& file) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tokens_.find(file);
  if (found == tokens_.end()) return std::nullopt;
  // A copy, because the entry may be replaced or cleared as soon as the lock is released.
  return found->second;
}

void DraftPreviewTokens::remember(const std::string& file, std::string token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A full map is emptied rather than trimmed. That loses no preview: `existing_answer` finds the
  // file on disk and registers it again.
  if (tokens_.size() >= MAX_TOKENS) tokens_.clear();
  tokens_[file] = std::move(token);
}

creative::RenderCost admit_compositor_preview_work(const creative::CompositorState& state, double extra_operations) {
  creative::RenderCost cost = creative::estimate_render_cost(state);
  // The text tiles are added before the comparison, and the returned cost includes them.
  cost.operations += extra_operations;
  if (cost.operations <= COMPOSITOR_PREVIEW_MAX_OPERATIONS) return cost;
  // Rounded up, so a total just above the limit is not reported as equal to it when the limit is a
  // whole number of millions: 1,200,001 operations read as 2 million.
  const auto millions = [](double operations) { return static_cast<std::int64_t>(std::ceil(operations / 1e6)); };
  throw APIError(422, std::string(FAILED_CODE),
                 "Automatic Compositor preview needs about " + with_commas(millions(cost.operations)) +
                     " million pixel operations, above the safe " +
                     with_commas(millions(COMPOSITOR_PREVIEW_MAX_OPERATIONS)) +
                     " million for one preview. The preview was not rendered. Hide or merge layers, reduce glow, "
                     "shadow and brush sizes, or preview at a smaller size.",
                 Json{{"operations", millions(cost.operations) * 1'000'000},
                      {"max_operations", static_cast<std::int64_t>(COMPOSITOR_PREVIEW_MAX_OPERATIONS)}});
}

double admit_compositor_preview_sources(double bytes) {
  // A total equal to the limit passes and is returned, ready to be added to the memory the gate
  // reserves.
  if (bytes <= static_cast<double>(COMPOSITOR_PREVIEW_MAX_SOURCE_BYTES)) return bytes;
  throw APIError(422, std::string(FAILED_CODE),
                 "Automatic Compositor preview needs " + with_commas(megabytes(bytes)) +
                     " MB for its decoded source images, above the safe " +
                     with_commas(megabytes(static_cast<double>(COMPOSITOR_PREVIEW_MAX_SOURCE_BYTES))) +
                     " MB for one preview. The preview was not rendered. Hide layers or use smaller source images.",
                 Json{{"source_bytes", static_cast<std::int64_t>(bytes)},
                      {"max_source_bytes", static_cast<std::int64_t>(COMPOSITOR_PREVIEW_MAX_SOURCE_BYTES)}});
}

// Expects the lock to be held and holds it again on a normal return, so what `busy` last saw is
// still true for the caller. `busy` runs under the lock. When `check_stop` throws, the lock has
// already been released.
template <typename Pred>
void DraftRenders::wait_while(std::unique_lock<std::mutex>& lock, Pred busy, const std::function<void()>& check_stop) {
  constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{40};
  while (busy()) {
    // Wakes at a notification or after 40 milliseconds. The timeout matters because nothing
    // signals this condition when a client leaves; that is noticed by asking.
    changed_.wait_for(lock, STOP_CHECK_INTERVAL);
    if (check_stop) {
      // The check runs without the lock, so a slow one does not hold up other drafts that begin,
      // end or release.
      lock.unlock();
      check_stop();
      lock.lock();
    }
  }
}

DraftRenders::Turn DraftRenders::begin(const std::string& session, const std::string& file,
                                       const std::function<void()>& check_stop) {
  std::unique_lock lock(mutex_);
  // Waits only for a render of the same file. Another draft of the session is not waited for: it
  // is marked below and stops at its own next check while this one goes ahead.
  wait_while(
      lock,
      [&] {
        return std::any_of(active_.begin(), active_.end(), [&](const auto& ticket) { return ticket->file == file; });
      },
      check_stop);
  // Done after the wait and under the same lock as adding the new ticket, so two drafts that begin
  // together are put in order and the later one marks the earlier. Marked tickets stay listed
  // until their renders end.
  for (const auto& ticket : active_) {
    if (ticket->session == session) ticket->stop.store(Stop::superseded);
  }
  auto ticket = std::make_shared<Ticket>();
  ticket->session = session;
  ticket->file = file;
  active_.push_back(ticket);
  return Turn(*this, std::move(ticket));
}

void DraftRenders::release(const std::string& session, const std::function<void()>& check_stop) {
  std::unique_lock lock(mutex_);
  // Marks and counts in one pass, and is run again at each wake-up. A draft that begins while the
  // release waits is therefore stopped as well. The release returns when the session has no ticket
  // left.
  const auto of_session = [&] {
    bool any = false;
    for (const auto& ticket : active_) {
      if (ticket->session != session) continue;
      ticket->stop.store(Stop::released);
      any = true;
    }
    return any;
  };
  wait_while(lock, of_session, check_stop);
}

std::size_t DraftRenders::active() const {
  std::lock_guard lock(mutex_);
  return active_.size();
}

// Each ticket added by `begin` must be removed here, also when its render fails. One left behind
// would make the next request for that file, and a release of its session, wait until they are
// stopped.
void DraftRenders::end(const std::shared_ptr<Ticket>& ticket) noexcept {
  {
    std::lock_guard lock(mutex_);
    active_.erase(std::remove(active_.begin(), active_.end(), ticket), active_.end());
  }
  // Called after the lock is released, so a woken thread can take it at once. All waiters are
  // woken because they wait for different files and sessions, and waking a single one might pick
  // one this ticket does not concern.
  changed_.notify_all();
}

CompositorPreviewServices compositor_preview_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .export_provenance = required_service(state.export_provenance, "export provenance store"),
      .library = required_service(state.library, "workflow library"),
      .proxies = required_service(state.proxies, "preview proxies"),
      .compositor_source_pixels = required_service(state.compositor_source_pixels, "compositor preview sources"),
  };
}

Json compositor_draft_preview(const CompositorPreviewServices& services, DraftPreviewTokens& tokens,
                              DraftRenders& renders, const Json& body, const std::function<bool()>& connected) {
  const Json* state = core::find_member(body, "state");
  // Checked before the render starts, which reads the "state" member without looking again whether
  // it is there.
  if (state == nullptr || !state->is_object()) {
    throw APIError(422, "invalid_compositor_preview", "Compositor state must be an object");
  }
  const std::string session = compositor_preview_session(core::find_member(body, "session_id"));
  // Failures of the expected kinds, such as the ValueError for a preview size that is not offered,
  // are answered with this code.
  const internal::FailureAnswer failure{.code = FAILED_CODE,
                                        .expected = internal::ExpectedFailures::file_runtime_type_and_value};
  return internal::answer_failures_as(
      failure, [&] { return render_draft(services, tokens, renders, body, session, connected); });
}

Json release_compositor_previews(const CompositorPreviewServices& services, DraftRenders& renders, const Json& body,
                                 const std::function<bool()>& connected) {
  const std::string session = compositor_preview_session(core::find_member(body, "session_id"));
  const internal::FailureAnswer failure{.code = FAILED_CODE,
                                        .expected = internal::ExpectedFailures::file_runtime_type_and_value};
  return internal::answer_failures_as(failure, [&] {
    // The session's renders stop before its files go, so none writes one
    // after the release.
    renders.release(session, DraftStop(nullptr, connected));
    // Files that the workflow library lists as owned are handed to the removal as protected, even
    // if their names carry this session's prefix.
    ProtectedPaths owned;
    for (const std::string& path : services.library.ownership().first) owned.insert(fs::path(path));
    // The prefix is complete up to the underscore after the 32 digits, so it matches this
    // session's files and not those of another.
    const RemovedFiles removed = remove_compositor_previews(
        services.paths.previews, owned, std::string(COMPOSITOR_PREVIEW_FILE_PREFIX) + session + "_");
    return Json{{"released", removed.files}};
  });
}

}  // namespace tessary::server
