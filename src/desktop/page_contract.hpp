// page_contract.hpp — what the desktop shell calls on the web page, sends to
// it and relies on from it.
//
// The web interface is served by the local service and shown in the desktop
// window; it is not part of this program. Only the names, arguments, answers
// and event payloads written here bind a page built for the shell:
//   - the addresses the shell opens in a window;
//   - the page's close functions (each optional; the close review calls them
//     with the attempt id as an argument, never spliced into script text);
//   - the window events the shell dispatches on `window`, each a CustomEvent
//     whose detail is JSON;
//   - the key under which the window layer keeps a dropped file's native
//     path on the page's file object, which the hand-off broker reads.
// The page calls the shell only through its script bridge object and the
// local HTTP API.
//
// Everything here is constant or pure; any thread may use it.
#pragma once

#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace tessary::desktop {

// Addresses. The main window opens the bootstrap page with the launch secret
// as its fragment (the page trades it for the session cookie, then loads
// "/"); a detached Brainstorm window opens the root page with this query
// parameter set to the panel id.
inline constexpr std::string_view BOOTSTRAP_PAGE_PATH = "/session/bootstrap";
inline constexpr std::string_view BRAINSTORM_DETACHED_PARAMETER = "brainstorm_detached";
std::string main_window_address(std::string_view base_url, std::string_view launch_secret);

// The page's close functions: activity (no argument; true while browser-owned
// work runs), prepare (attempt id; a promise of {ok: true} or {ok: false,
// reason}) and abort (attempt id; no answer).
inline constexpr std::string_view PAGE_CLOSE_ACTIVITY_FUNCTION = "kivDesktopCloseActivity";
inline constexpr std::string_view PAGE_PREPARE_CLOSE_FUNCTION = "kivPrepareDesktopClose";
inline constexpr std::string_view PAGE_ABORT_CLOSE_FUNCTION = "kivAbortDesktopClose";

// Window events.
inline constexpr std::string_view MEDIA_HANDOFF_EVENT = "kiv:native-media-handoff";
inline constexpr std::string_view MEDIA_COPY_COMMAND_EVENT = "kiv:native-media-copy-command";
inline constexpr std::string_view BRAINSTORM_LIFECYCLE_EVENT = "kiv:native-brainstorm-lifecycle";
inline constexpr std::string_view BRAINSTORM_ENVELOPE_EVENT = "kiv:native-brainstorm-envelope";
inline constexpr std::string_view BRAINSTORM_MEDIA_RECEIPT_EVENT = "kiv:native-brainstorm-media-receipt";

// The page's script bridge object and its hand-off operations.
inline constexpr std::string_view PAGE_BRIDGE_OBJECT = "kivDesktop";
inline constexpr std::string_view HANDOFF_STATE_OPERATION = "get_native_media_handoff_state";
inline constexpr std::string_view HANDOFF_CONSUME_OPERATION = "consume_native_media_handoff";

// The member of a dropped file object that holds its native full path.
inline constexpr std::string_view NATIVE_FILE_PATH_KEY = "kivNativePath";

// The body of a script function (run with arguments, never with values
// spliced in) that dispatches `event` on the page's window with the JSON
// `detail` argument as its detail, and returns true.
// Arguments: {"detail": <value>}.
std::string dispatch_event_function(std::string_view event);

// The compact JSON text of an event's detail: every non-ASCII character
// escaped when `ascii`.
std::string event_detail_text(const core::Json& detail, bool ascii);

}  // namespace tessary::desktop
