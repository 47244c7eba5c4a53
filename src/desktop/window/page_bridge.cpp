/*
 * Connects a page's calls to named C++ operations by carrying JSON text both ways. The injected
 * script turns a property call on its proxy into a `method` and `args` text, `call` checks that
 * text, looks the name up and runs the handler, and the script parses the compact JSON that comes
 * back. `main_window_bridge` fills the table with handlers that answer fixed states or throw, and
 * a later `add` under the same name takes over. The table has no lock, so finish adding operations
 * before other threads use the bridge.
 */
#include "desktop/window/page_bridge.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "desktop/page_contract.hpp"

namespace tessary::desktop {

void PageBridge::add(std::string name, BridgeOperation operation) {
  // Assigning over an existing entry is what lets a working handler replace one of the refusals
  // set by `main_window_bridge`; a plain insert would keep the refusal.
  operations_.insert_or_assign(std::move(name), std::move(operation));
}

bool PageBridge::has(std::string_view name) const { return operations_.find(name) != operations_.end(); }

// The pointer leads into the map. Adding other names leaves it valid, while adding the same name
// again changes the function behind it.
const BridgeOperation* PageBridge::find(std::string_view name) const {
  const auto found = operations_.find(name);
  return found != operations_.end() ? &found->second : nullptr;
}

std::string PageBridge::call(std::string_view message) const {
  // Counts bytes, before any parsing: 8,388,608 bytes pass and one more is refused.
  if (message.size() > MAX_BRIDGE_MESSAGE_BYTES) throw ValueError("The desktop call is too large.");
  core::Json request;
  try {
    // The parser's own error is swapped for a fixed sentence, because the page is shown the text
    // of whatever is thrown here.
    request = core::parse_json(message, {.max_bytes = MAX_BRIDGE_MESSAGE_BYTES, .max_depth = 200});
  } catch (const ValueError&) {
    throw ValueError("The desktop call is not valid JSON.");
  }
  const auto method = request.is_object() ? request.find("method") : request.end();
  const auto arguments = request.is_object() ? request.find("args") : request.end();
  // The order matters: each iterator is compared with `end()` before it is dereferenced. The size
  // test refuses extra members, so {"method":"x","args":[],"id":1} fails with three.
  if (!request.is_object() || request.size() != 2 || method == request.end() || !method->is_string() ||
      arguments == request.end() || !arguments->is_array()) {
    throw ValueError("The desktop call is malformed.");
  }
  const auto found = operations_.find(method->get_ref<const std::string&>());
  if (found == operations_.end()) throw ValueError("This desktop operation is not available.");
  return core::to_compact_json(found->second(*arguments));
}

// The script returns early when the handler is missing or the property exists, so a second
// injection does not fail on redefining it. `get_native_picker_state()` on the proxy posts
// {"method":"get_native_picker_state","args":[]}. Names found by `in`, including inherited ones
// such as `toString`, resolve on the frozen target and post nothing; an operation with such a name
// is reachable only through `call`. `toJSON` is undefined so that serialising the object posts no
// call.
std::string_view page_bridge_script() {
  // Frozen and non-configurable, so a later script of the page cannot put a
  // look-alike in its place. `then` is not an operation: awaiting the object
  // itself must not post a call.
  return R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kivDesktop;
  if (!handler || Object.prototype.hasOwnProperty.call(window, 'kivDesktop')) return;
  const call = (method, ...args) =>
    handler.postMessage(JSON.stringify({method: String(method), args})).then(
      (text) => JSON.parse(text),
      (failure) => { throw new Error(typeof failure === 'string' ? failure : (failure && failure.message) || String(failure)); });
  const api = new Proxy(Object.freeze({call}), {
    get(target, name) {
      if (name in target) return target[name];
      if (typeof name !== 'string' || name === 'then' || name === 'toJSON') return undefined;
      return (...args) => call(name, ...args);
    },
    set() { return false; },
    defineProperty() { return false; },
  });
  Object.defineProperty(window, 'kivDesktop', {value: api, writable: false, configurable: false, enumerable: false});
})();
)JS";
}

namespace {

// The argument at `index`, or `fallback` when the page passed fewer.
BridgeJson argument(const BridgeJson& arguments, std::size_t index, BridgeJson fallback = nullptr) {
  // The bounds test has to come first, since indexing a const JSON array past its end is
  // undefined.
  return index < arguments.size() ? arguments[index] : std::move(fallback);
}

// Text of at most `limit` characters once trimmed, and not empty; an absent
// or false value counts as empty.
std::string bounded_text(const BridgeJson& value, std::size_t limit, std::string_view label) {
  // Only null and false are treated as absent; every other value, numbers included, goes through
  // `text_form`. The limit counts code points, so 160 two-byte characters fit a limit of 160.
  const bool absent = value.is_null() || (value.is_boolean() && !value.get<bool>());
  const std::string text = absent ? std::string() : core::strip_text(core::text_form(value));
  if (text.empty() || core::code_point_length(text) > limit) {
    throw ValueError(std::string(label) + " must be a bounded non-empty string.");
  }
  return text;
}

// A relayed message: JSON whose compact, ASCII-escaped form fits the bridge.
void check_brainstorm_message(const BridgeJson& value) {
  if (event_detail_text(value, true).size() > MAX_BRIDGE_MESSAGE_BYTES) {
    throw ValueError("Brainstorm bridge message exceeds the native transport limit.");
  }
}

BridgeJson window_closed(std::string_view field) {
  BridgeJson answer = BridgeJson::object();
  answer[std::string(field)] = false;
  answer["reason"] = "window_closed";
  return answer;
}

// Detached Brainstorm windows are AppKit's alone: here no panel ever has a
// window, so the main page's relays, closes and claims find none.
void add_brainstorm_answers(PageBridge& bridge) {
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not convert to `BridgeOperation`.
  bridge.add("detach_brainstorm_panel", [](const BridgeJson&) -> BridgeJson {
    throw RuntimeError("Native Brainstorm Detach is available only in Kiv for macOS.");
  });
  bridge.add("publish_brainstorm_envelope", [](const BridgeJson& arguments) {
    // Called for its exception alone; the trimmed text is dropped. With several bad arguments the
    // page sees the first failure in this order: id, size, then type.
    bounded_text(argument(arguments, 0), BRAINSTORM_PANEL_ID_LIMIT, "Panel id");
    const BridgeJson envelope = argument(arguments, 1);
    check_brainstorm_message(envelope);
    if (!envelope.is_object()) throw ValueError("Brainstorm envelope must be an object.");
    return window_closed("published");
  });
  bridge.add("close_brainstorm_panel", [](const BridgeJson& arguments) {
    bounded_text(argument(arguments, 0), BRAINSTORM_PANEL_ID_LIMIT, "Panel id");
    return window_closed("closed");
  });
  bridge.add("set_brainstorm_panel_on_top", [](const BridgeJson& arguments) {
    // A missing flag arrives as null and is refused too. It is tested before the id, so its
    // message wins when both are wrong.
    if (!argument(arguments, 1).is_boolean()) throw ValueError("Always on top must be boolean.");
    bounded_text(argument(arguments, 0), BRAINSTORM_PANEL_ID_LIMIT, "Panel id");
    return window_closed("updated");
  });
  bridge.add("claim_native_brainstorm_media_receipt", [](const BridgeJson& arguments) -> BridgeJson {
    const BridgeJson token = argument(arguments, 0);
    // The string test guards `get_ref`, which would otherwise throw the JSON library's type error
    // instead of this sentence. A well-formed token passes and meets the second refusal below.
    if (!token.is_string() || token.get_ref<const std::string&>().empty() ||
        core::code_point_length(token.get_ref<const std::string&>()) > BRAINSTORM_IDENTITY_LIMIT) {
      throw ValueError("Detached media receipt is invalid.");
    }
    throw ValueError("Detached media receipt expired or was already claimed.");
  });
}

}  // namespace

PageBridge main_window_bridge() {
  PageBridge bridge;
  add_brainstorm_answers(bridge);
  // Captures nothing, so one handler serves all three state queries with
  // {"available":false,"platform":"linux"}.
  const auto unavailable = [](const BridgeJson&) {
    BridgeJson answer = BridgeJson::object();
    answer["available"] = false;
    answer["platform"] = "linux";
    return answer;
  };
  bridge.add("get_brainstorm_detach_state", unavailable);
  bridge.add("get_native_media_handoff_state", unavailable);
  bridge.add("get_native_picker_state", unavailable);
  bridge.add("consume_native_media_handoff", [](const BridgeJson&) -> BridgeJson {
    throw RuntimeError("Native media handoff is unavailable in this runtime.");
  });
  for (const char* chooser : {"choose_native_images", "choose_native_video", "choose_native_folder"}) {
    bridge.add(chooser, [](const BridgeJson&) -> BridgeJson {
      throw RuntimeError("Native picker is unavailable in this runtime.");
    });
  }
  return bridge;
}

}  // namespace tessary::desktop
