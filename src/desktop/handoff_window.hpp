// handoff_window.hpp — what the media hand-off needs of a desktop window.
//
// The hand-off (native_media_handoff_session.hpp) works on any window that
// offers these few things; the GTK window layer implements them over its
// WebKitGTK web view, and tests script them:
//   - page messages: a native callback bound under a handler id that page
//     script can post to (WebKitGTK's script message handlers,
//     `window.webkit.messageHandlers[<id>].postMessage(value)`); a drop
//     message reaches the callback with each file's native path already
//     attached under NATIVE_FILE_PATH_KEY (page_contract.hpp), matched from
//     the toolkit's own drop (native_drop_paths.hpp);
//   - calling a page function with JSON arguments and waiting for its JSON
//     result, from a worker thread, failing once the window closes
//     (window_evaluation.hpp);
//   - its unique id and its three events: a navigation began, the document
//     finished loading, the window closed; and whether the first two have
//     already happened.
// Callbacks may arrive on any thread; an implementation never calls one
// while holding a lock of its own that the callback could need.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace tessary::desktop {

class HandoffWindow {
 public:
  virtual ~HandoffWindow() = default;

  virtual std::string window_id() const = 0;
  // Binds `callback` to messages the page posts for one document event type
  // ("drop" or "paste"); the handler id page script posts to, or empty when
  // the binding failed.
  virtual std::string bind_page_messages(std::string_view event_type,
                                         std::function<void(const core::Json& message)> callback) = 0;
  // Runs `function_body` in the page as the body of an async function whose
  // one parameter `args` holds `arguments`; its JSON result. Raises
  // RuntimeError "The native window closed during JavaScript evaluation"
  // once the window closed, and "Native JavaScript evaluation requires a
  // worker thread" on the window's own thread.
  virtual core::Json call_page_function(std::string_view function_body, const core::Json& arguments) = 0;

  // The window's events. Each subscription lasts as long as the window.
  virtual void on_navigation_started(std::function<void()> callback) = 0;
  virtual void on_load_finished(std::function<void()> callback) = 0;
  virtual void on_closed(std::function<void()> callback) = 0;
  virtual bool navigation_has_started() const = 0;
  virtual bool load_has_finished() const = 0;
};

}  // namespace tessary::desktop
