#include "desktop/window/page_bridge.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::desktop {

void PageBridge::add(std::string name, BridgeOperation operation) {
  operations_.insert_or_assign(std::move(name), std::move(operation));
}

bool PageBridge::has(std::string_view name) const { return operations_.find(name) != operations_.end(); }

std::string PageBridge::call(std::string_view message) const {
  if (message.size() > MAX_BRIDGE_MESSAGE_BYTES) throw ValueError("The desktop call is too large.");
  core::Json request;
  try {
    request = core::parse_json(message, {.max_bytes = MAX_BRIDGE_MESSAGE_BYTES, .max_depth = 200});
  } catch (const ValueError&) {
    throw ValueError("The desktop call is not valid JSON.");
  }
  const auto method = request.is_object() ? request.find("method") : request.end();
  const auto arguments = request.is_object() ? request.find("args") : request.end();
  if (!request.is_object() || request.size() != 2 || method == request.end() || !method->is_string() ||
      arguments == request.end() || !arguments->is_array()) {
    throw ValueError("The desktop call is malformed.");
  }
  const auto found = operations_.find(method->get_ref<const std::string&>());
  if (found == operations_.end()) throw ValueError("This desktop operation is not available.");
  return core::to_compact_json(found->second(*arguments));
}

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

PageBridge main_window_bridge() {
  PageBridge bridge;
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
