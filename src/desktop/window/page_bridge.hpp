// page_bridge.hpp — the script bridge between a window's page and the program.
//
// The page calls `window.kivDesktop.<operation>(arguments...)`, which answers
// a promise of the operation's JSON answer, or rejects with the refusal's
// message. `window.kivDesktop` is defined by a script the window adds at the
// start of every document of the service's own origin; it posts one message
// per call to the handler "kivDesktop" and waits for its reply. The window
// layer checks where each message comes from, runs the operation on a bridge
// worker (never on the main loop: an operation may wait for the user) and
// replies on the main loop.
//
// A message is the JSON text {"method": name, "args": [...]}, at most
// MAX_BRIDGE_MESSAGE_BYTES; anything else is refused before any operation
// runs. Operations are added by name; a refusal is any error, whose message
// the page receives as it is.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::desktop {

using BridgeJson = nlohmann::ordered_json;
using BridgeOperation = std::function<BridgeJson(const BridgeJson& arguments)>;

inline constexpr std::string_view BRIDGE_HANDLER_NAME = "kivDesktop";
inline constexpr std::size_t MAX_BRIDGE_MESSAGE_BYTES = 8u * 1024u * 1024u;
// Characters of a Brainstorm panel id, and of a receipt token, once trimmed.
inline constexpr std::size_t BRAINSTORM_PANEL_ID_LIMIT = 160;
inline constexpr std::size_t BRAINSTORM_IDENTITY_LIMIT = 256;

class PageBridge {
 public:
  // Adds (or replaces) the operation `name`.
  void add(std::string name, BridgeOperation operation);
  bool has(std::string_view name) const;
  // The operation `name`, or null.
  const BridgeOperation* find(std::string_view name) const;
  // Reads one message and runs its operation on the calling thread; answers
  // the compact JSON text of the answer. Any refusal raises with the message
  // the page is to see.
  std::string call(std::string_view message) const;

 private:
  std::map<std::string, BridgeOperation, std::less<>> operations_;
};

// The script that defines `window.kivDesktop` in a page.
std::string_view page_bridge_script();

// The operations of the main window's bridge in this build: the states the
// page asks first answer that a facility is unavailable, and the operations
// that need one refuse with its sentence. Detached Brainstorm windows are
// macOS's alone: detaching is refused, and the relays, closes and on-top
// changes of a panel answer that its window is closed, after the same
// checks of their arguments.
PageBridge main_window_bridge();

}  // namespace tessary::desktop

namespace tessary::desktop {

// True when `address` is `origin` itself or a page of it: what follows the
// origin is nothing, "/", "?" or "#" (so "http://127.0.0.1:1@elsewhere" and
// "http://127.0.0.1:10" are not pages of "http://127.0.0.1:1").
inline bool is_address_of_origin(std::string_view address, std::string_view origin) noexcept {
  if (origin.empty() || !address.starts_with(origin)) return false;
  if (address.size() == origin.size()) return true;
  const char next = address[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace tessary::desktop
