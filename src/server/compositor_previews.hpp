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
// Threads: renders and releases are serialised by the process-wide preview
// render lock (shared with the proxy's custom-size previews); the name is
// checked before and after taking it, so identical concurrent drafts render
// once. Everything else here may run on any thread at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json_text.hpp"

namespace tessary::creative {
class CompositorPixelCache;
}  // namespace tessary::creative

namespace tessary::server {

struct RouteServices;

// Pixels a render may have in general, and when the render is a copy of one
// opaque canvas-sized source.
inline constexpr std::int64_t COMPOSITOR_PREVIEW_MAX_PIXELS = 16'777'216;
inline constexpr std::int64_t COMPOSITOR_PREVIEW_IDENTITY_MAX_PIXELS = 33'177'600;
// The decoded source cache the application keeps for these previews.
inline constexpr std::size_t COMPOSITOR_PREVIEW_SOURCE_BYTES = 67'108'864;
inline constexpr std::string_view COMPOSITOR_PREVIEW_FILE_PREFIX = "compositor_live_";

// The pixel count of a width x height render; APIError 422
// "compositor_preview_memory_limit" (with `width`, `height`, `pixel_count`
// and `max_preview_pixels`) above the limit, the identity limit when
// `low_memory_identity`.
std::int64_t admit_compositor_preview_pixels(std::int64_t width, std::int64_t height,
                                             bool low_memory_identity = false);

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
  static constexpr std::size_t kMaxTokens = 4096;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> tokens_;
};

// POST /api/compositor/preview: {"preview_url", "storyboard_warnings"} for
// the body {"state", "session_id", "preview_max_edge"}. Refusals are
// APIErrors: "invalid_compositor_preview", the session's, the memory
// limit's, and "compositor_preview_failed" with the message of any file,
// runtime, type or value error on the way.
core::Json compositor_draft_preview(const RouteServices& services, DraftPreviewTokens& tokens, const core::Json& body);

// POST /api/compositor/preview/release: deletes the session's preview files
// that no saved workflow version owns; {"released": count}.
core::Json release_compositor_previews(const RouteServices& services, const core::Json& body);

}  // namespace tessary::server
