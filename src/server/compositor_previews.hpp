// compositor_previews.hpp — full-resolution renders of the compositor
// editor's draft, written to the disposable previews folder.
//
// While the user edits a composition, the editor posts its whole state
// (with `sources`, the linked files of its layers, and `text_inputs`, the
// texts connected to it) and shows the render through a proxy URL. The
// render is the node's own (`render_composite`), never downscaled behind
// the user's back: a canvas beyond the pixel limit is refused with a message
// saying so, unless the editor asked for a 1K, 2K or 4K preview, which
// reduces the state (`bounded_preview_state`) before anything is read.
//
// Each render is one file "compositor_live_<session>_<digest>.png", the
// digest taken over the bounded state and the identity (path, device, inode,
// size, times) of every source file it reads, so an unchanged draft is
// answered from its file with one `stat` per source, and a draft whose
// source file was rewritten renders anew. Releasing a session deletes its
// files, sparing any a saved workflow version owns.
//
// Decoded sources are kept across requests in the application's
// `CompositorPixelCache`, keyed by file identity; a file stamped differently
// after its decode than before stays out of it. Sources the source trust
// store does not approve, and entries that are no regular files, are left
// out silently; a source file that does not exist fails the preview.
//
// Work and memory are admitted before anything is read or allocated: the
// canvas by its pixel count, the whole render by its estimated pixel
// operations (layers, effect blurs, brush strokes; `admit_compositor_preview_work`),
// text layers by their tiles measured from their wrapped lines, the sources
// by the decoded size their headers declare.
// A render then holds its estimated bytes in the preview render gate (shared
// with the proxy's custom-size previews), so a small draft never waits
// behind a large one; text and colour tiles are drawn as the render reaches
// them, so memory does not grow with the layer count.
//
// A render stops at its next check (between layers, strokes, bands of rows)
// when its client leaves or the service stops (503
// "compositor_preview_stopped"), and when a newer draft of the same session
// arrives or the session is released (409 "compositor_preview_superseded");
// the same draft sent again waits for the first and shares its file.
//
// Threads: everything here may run on any thread at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_text.hpp"
#include "creative/compositor_state.hpp"

namespace tessary::creative {
class CompositorPixelCache;
struct RenderCost;
}  // namespace tessary::creative

namespace tessary::storage {
struct TessaryPaths;
}
namespace tessary::settings {
class ConfigStore;
}
namespace tessary::sources {
class SourceTrustStore;
}
namespace tessary::exports {
class ExportProvenanceStore;
}
namespace tessary::workflows {
class VersionedGraphLibrary;
}
namespace tessary::creative {
class CompositorPixelCache;
}

namespace tessary::server {

struct AppState;
class ProxyIndex;

// The stores a draft preview reads and writes.
struct CompositorPreviewServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  exports::ExportProvenanceStore& export_provenance;
  // The saved workflows, whose versions may own preview files.
  workflows::VersionedGraphLibrary& library;
  // The tokens behind every preview URL.
  ProxyIndex& proxies;
  // Decoded sources of the draft previews.
  creative::CompositorPixelCache& compositor_source_pixels;
};

// The preview services over a completed start-up's state; RuntimeError
// naming the first store the state lacks.
CompositorPreviewServices compositor_preview_services_of(AppState& state);

// Pixels a render may have in general, and when the render is a copy of one
// opaque canvas-sized source.
inline constexpr std::int64_t COMPOSITOR_PREVIEW_MAX_PIXELS = 16'777'216;
inline constexpr std::int64_t COMPOSITOR_PREVIEW_IDENTITY_MAX_PIXELS = 33'177'600;
// The decoded source cache the application keeps for these previews.
inline constexpr std::size_t COMPOSITOR_PREVIEW_SOURCE_BYTES = 67'108'864;
inline constexpr std::string_view COMPOSITOR_PREVIEW_FILE_PREFIX = "compositor_live_";
// Pixel operations one render may take (`creative::estimate_render_cost`):
// a few tens of seconds of one core, about 60 layers on a 4096-square
// canvas, or a glow of the default radius at that size.
inline constexpr double COMPOSITOR_PREVIEW_MAX_OPERATIONS = creative::MAX_RENDER_OPERATIONS;
// Bytes the decoded sources of one render may take together (as their
// headers declare them): one source at the largest size the decoder takes
// (500 megapixels, 8-bit) with room beside it.
inline constexpr std::uint64_t COMPOSITOR_PREVIEW_MAX_SOURCE_BYTES = 4ULL << 30;
// Bytes one text layer's tile may take (a 16,384-pixel square), measured
// from its wrapped lines before it is drawn.
inline constexpr std::uint64_t COMPOSITOR_PREVIEW_MAX_TEXT_TILE_BYTES = creative::MAX_TEXT_TILE_BYTES;
inline constexpr std::string_view COMPOSITOR_PREVIEW_SUPERSEDED_CODE = "compositor_preview_superseded";
inline constexpr std::string_view COMPOSITOR_PREVIEW_STOPPED_CODE = "compositor_preview_stopped";

// The pixel count of a width x height render; APIError 422
// "compositor_preview_memory_limit" (with `width`, `height`, `pixel_count`
// and `max_preview_pixels`) above the limit, the identity limit when
// `low_memory_identity`.
std::int64_t admit_compositor_preview_pixels(std::int64_t width, std::int64_t height, bool low_memory_identity = false);

// The estimated cost of rendering `state` (plus `extra_operations` the
// caller counted, its text tiles); APIError 422
// "compositor_preview_failed" naming the estimate and the limit when its
// operations pass COMPOSITOR_PREVIEW_MAX_OPERATIONS. The paint sizing
// messages of its paint layers pass through.
creative::RenderCost admit_compositor_preview_work(const creative::CompositorState& state,
                                                   double extra_operations = 0.0);

// `bytes`, the decoded size its sources' headers declare, when a preview may
// hold them; APIError 422 "compositor_preview_failed" naming both sizes
// above COMPOSITOR_PREVIEW_MAX_SOURCE_BYTES.
double admit_compositor_preview_sources(double bytes);

// A copy of `raw` reduced to a long edge of `max_edge` (null or a JSON null:
// none): the canvas and the pixel sizes of storyboard styles scaled, each
// board normalized first. ValueError "Preview size must be 1K, 2K or 4K" for
// any edge but 1024, 2048 or 4096; the storyboard's own messages.
core::Json bounded_preview_state(const core::Json& raw, const core::Json* max_edge = nullptr);

// The editor session id as 32 lowercase hex digits: any usual spelling of a
// UUID (hyphens, braces, "urn:uuid:", either case), trimmed. APIError 422
// "invalid_compositor_preview_session" otherwise.
std::string compositor_preview_session(const core::Json* value);

// The proxy token each preview file was last given, so an unchanged draft
// is answered by checking its token rather than resolving and tightening its
// file again. A token the proxy index no longer holds is replaced.
class DraftPreviewTokens {
 public:
  std::optional<std::string> find(const std::string& file) const;
  void remember(const std::string& file, std::string token);

 private:
  static constexpr std::size_t MAX_TOKENS = 4096;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> tokens_;
};

// The drafts rendering now. A new draft of a session stops the session's
// renders of other drafts; one of a draft already rendering waits for it.
class DraftRenders {
 public:
  enum class Stop : std::uint8_t {
    none,        // keeps rendering
    superseded,  // a newer draft of its session arrived
    released,    // its session was released
  };
  struct Ticket {
    std::string session;
    std::string file;
    std::atomic<Stop> stop{Stop::none};
  };
  // A render's registration, ended when it goes.
  class Turn {
   public:
    Turn(DraftRenders& renders, std::shared_ptr<Ticket> ticket) : renders_(&renders), ticket_(std::move(ticket)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { renders_->end(ticket_); }
    const Ticket* ticket() const noexcept { return ticket_.get(); }

   private:
    DraftRenders* renders_;
    std::shared_ptr<Ticket> ticket_;
  };

  // Waits while a render of `file` runs (calling `check_stop`), then stops
  // the session's other renders and registers this one.
  Turn begin(const std::string& session, const std::string& file, const std::function<void()>& check_stop);
  // Stops every render of the session and waits until they have ended.
  void release(const std::string& session, const std::function<void()>& check_stop);
  // How many renders are registered now.
  std::size_t active() const;

 private:
  void end(const std::shared_ptr<Ticket>& ticket) noexcept;
  template <typename Pred>
  void wait_while(std::unique_lock<std::mutex>& lock, Pred busy, const std::function<void()>& check_stop);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Ticket>> active_;
};

// POST /api/compositor/preview: {"preview_url", "storyboard_warnings"} for
// the body {"state", "session_id", "preview_max_edge"}. Refusals are
// APIErrors: "invalid_compositor_preview", the session's, the memory
// limit's, and "compositor_preview_failed" with the message of any file,
// runtime, type or value error on the way (the work limit's among them);
// a stopped render answers as described above. `connected` (null: always)
// tells whether the client is still there and the service running.
core::Json compositor_draft_preview(const CompositorPreviewServices& services, DraftPreviewTokens& tokens,
                                    DraftRenders& renders, const core::Json& body,
                                    const std::function<bool()>& connected = {});

// POST /api/compositor/preview/release: stops the session's renders, then
// deletes its preview files that no saved workflow version owns;
// {"released": count}.
core::Json release_compositor_previews(const CompositorPreviewServices& services, DraftRenders& renders,
                                       const core::Json& body, const std::function<bool()>& connected = {});

}  // namespace tessary::server
