// A node plug-in for the loader tests, built as "scripted.so" and, without its
// entry point, as "no_entry.so".
//
// The entry point reads its answer from the environment so that one shared
// object can play every kind of plug-in:
//   TESSARY_TEST_PLUGIN_DECLARATIONS  the declarations text handed over;
//   TESSARY_TEST_PLUGIN_FAIL          start-up fails with this ValueError;
//   TESSARY_TEST_PLUGIN_API_VERSION   the interface version claimed;
//   TESSARY_TEST_PLUGIN_NO_HANDLER    no handler is handed over.
// Nodes whose declared id ends in "refuses", "oversized", "garbled",
// "silent" or "odd_kind" misbehave in that way; any other node answers
// {"node", "params", "inputs", "unload_runs"}. Unload hooks named "fail..."
// fail, "idle..." have nothing to unload, others unload something.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "plugin_host/plugin_api.h"

namespace {

std::atomic<int> unload_runs{0};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

[[maybe_unused]] int handle(void*, const TessaryPluginHost* host, const char* node_id, const char* params,
                            size_t params_size, const char* inputs, size_t inputs_size, TessaryPluginReply* reply) {
  const std::string_view id(node_id);
  if (ends_with(id, "refuses")) {
    host->set_error(reply, "ValueError", "The demo node refuses this input");
    return 1;
  }
  if (ends_with(id, "odd_kind")) {
    host->set_error(reply, "SystemExit", "Odd failure");
    return 1;
  }
  if (ends_with(id, "oversized")) {
    // The size is checked before a byte is read.
    host->set_result(reply, "{}", TESSARY_PLUGIN_MAX_RESULT_BYTES + 1u);
    return 0;
  }
  if (ends_with(id, "garbled")) {
    host->set_result(reply, "{\"open\":", 8);
    return 0;
  }
  if (ends_with(id, "silent")) return 0;
  if (params[params_size] != '\0' || inputs[inputs_size] != '\0') {
    host->set_error(reply, "RuntimeError", "Texts are not terminated");
    return 1;
  }
  const std::string result = "{\"node\":\"" + std::string(id) + "\",\"params\":" + std::string(params, params_size) +
                             ",\"inputs\":" + std::string(inputs, inputs_size) +
                             ",\"unload_runs\":" + std::to_string(unload_runs.load()) + "}";
  return host->set_result(reply, result.data(), result.size());
}

[[maybe_unused]] int unload(void*, const TessaryPluginHost* host, const char* hook, TessaryPluginReply* reply) {
  ++unload_runs;
  if (std::strncmp(hook, "fail", 4) == 0) {
    host->set_error(reply, "RuntimeError", "The model is busy");
    return -1;
  }
  return std::strncmp(hook, "idle", 4) == 0 ? 0 : 1;
}

}  // namespace

#ifndef TEST_PLUGIN_NO_ENTRY
extern "C" TESSARY_PLUGIN_EXPORT int tessary_plugin_entry(const TessaryPluginHost* host,
                                                          TessaryPluginContract* contract, TessaryPluginReply* reply) {
  if (const char* failure = std::getenv("TESSARY_TEST_PLUGIN_FAIL")) {
    host->set_error(reply, "ValueError", failure);
    return 1;
  }
  static std::string declarations;
  const char* text = std::getenv("TESSARY_TEST_PLUGIN_DECLARATIONS");
  declarations = text == nullptr ? "" : text;
  const char* version = std::getenv("TESSARY_TEST_PLUGIN_API_VERSION");
  contract->api_version = version == nullptr ? TESSARY_PLUGIN_API_VERSION : static_cast<uint32_t>(std::atoi(version));
  contract->struct_size = sizeof *contract;
  contract->declarations = declarations.data();
  contract->declarations_size = declarations.size();
  contract->handler = std::getenv("TESSARY_TEST_PLUGIN_NO_HANDLER") == nullptr ? &handle : nullptr;
  contract->unload = &unload;
  return 0;
}
#else
extern "C" TESSARY_PLUGIN_EXPORT int tessary_plugin_version() { return 1; }
#endif
