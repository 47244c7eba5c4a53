/* plugin_api.h — the C interface between the application and a node plug-in.
 *
 * A plug-in is a shared object ("<name>.so") in one of the application's
 * plug-in folders. It exports one C function, `tessary_plugin_entry`, which
 * fills a `TessaryPluginContract`: the plug-in's node types as JSON text, and
 * the C functions that compute their items and free the memory of models the
 * plug-in keeps loaded. The loader (core/plugin_loader.hpp) checks everything
 * that crosses this boundary: texts are copied at once, sizes are checked
 * against the limits below before anything is read, JSON is parsed with size
 * and depth limits, and a failure is reported back through a reply object
 * instead of an exception.
 *
 * This header is plain C so that a plug-in can be built separately, with any
 * compiler, and still know exactly what it links against. A plug-in built for
 * another TESSARY_PLUGIN_API_VERSION is refused.
 *
 * The declarations: one JSON object (UTF-8) with the members
 *   "NODE_DEFINITIONS"  a non-empty array of node type objects (read first);
 *   "NODE_DEFINITION"   one node type object, used only without the array;
 *   "UNLOAD_HOOKS"      optional array of hook names (non-empty texts), each
 *                       run through `unload` when the user frees local models.
 * A node type object has the members "type_id" (the plug-in's own id; the
 * application keeps the part after the last "." and registers the type as
 * "plugin.<namespace>.<id>", the namespace coming from the file name),
 * "label", "category", and optionally "behavior" ("map", "expand",
 * "reduce"), "inputs" and "outputs" (arrays of port objects with the fields of
 * the node schema: "name", "port_type", "label", "required", "many", ...),
 * "params" (arrays of parameter objects: "name", "label", "kind", "default",
 * ...), "version" (text), "help_text", "cacheable", "cache_retention"
 * ("content", "latest_per_node" or "latest_terminal_per_node"), "generative",
 * "slow", "reactive", "targeted_auto_export", "manual_only", "palette_hidden",
 * "preview_output", "parallel_items", "tool_versions", "cache_suffix" and
 * "required_capabilities". Any other member is refused.
 *
 * Rules for plug-in code:
 * - No C++ exception, longjmp or thread cancellation may leave a function
 *   called through this interface.
 * - `handler` is called from several threads at once and must be safe for it.
 * - Pointers handed to the plug-in (texts, the reply) are valid only during
 *   the call that hands them over.
 * - Code that runs while the shared object is loaded (static constructors)
 *   runs inside the application's process before any check of the contract;
 *   the application cannot recover from a crash there.
 */
#ifndef TESSARY_PLUGIN_API_H
#define TESSARY_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESSARY_PLUGIN_API_VERSION 1u
#define TESSARY_PLUGIN_ENTRY_NAME "tessary_plugin_entry"

#if defined(__GNUC__)
#define TESSARY_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define TESSARY_PLUGIN_EXPORT
#endif

/* Limits the application enforces on what a plug-in hands over. */
#define TESSARY_PLUGIN_MAX_DECLARATION_BYTES (8u * 1024u * 1024u)
#define TESSARY_PLUGIN_MAX_RESULT_BYTES (64u * 1024u * 1024u)
#define TESSARY_PLUGIN_MAX_MESSAGE_BYTES 4096u

/* Where a call's result or error goes; owned by the application. */
typedef struct TessaryPluginReply TessaryPluginReply;

/* Functions the application offers to the plug-in. Both return 0 on success
 * and nonzero when the reply was refused (a NULL argument, a result larger
 * than TESSARY_PLUGIN_MAX_RESULT_BYTES, exhausted memory). */
typedef struct TessaryPluginHost {
  uint32_t api_version; /* TESSARY_PLUGIN_API_VERSION of the application */
  uint32_t struct_size; /* sizeof(TessaryPluginHost) */
  /* Hands over a call's result: `size` bytes of JSON text (no terminating NUL
   * needed), copied before the function returns. A later call replaces an
   * earlier result. */
  int (*set_result)(TessaryPluginReply* reply, const char* json, size_t size);
  /* Reports a failure. `kind` is "ValueError" (a user mistake: a bad value or
   * input), "TypeError", "KeyError" or "RuntimeError" (the plug-in's own
   * failure); anything else counts as "RuntimeError". `message` is a
   * NUL-terminated UTF-8 sentence for the user, cut after
   * TESSARY_PLUGIN_MAX_MESSAGE_BYTES bytes. */
  int (*set_error)(TessaryPluginReply* reply, const char* kind, const char* message);
} TessaryPluginHost;

/* Computes one item of the node type `node_id` (the "type_id" as the plug-in
 * declared it). `params_json` and `inputs_json` are JSON objects (resolved
 * parameters, and input values by port name) of the given sizes, each also
 * followed by a NUL. Returns 0 after `set_result` (no result means null), or
 * nonzero after `set_error`. Version 1 passes plain JSON values only: an input
 * that has no JSON form (an image handle, for example) fails the item before
 * the call. */
typedef int (*TessaryPluginHandler)(void* plugin_data, const TessaryPluginHost* host, const char* node_id,
                                    const char* params_json, size_t params_size, const char* inputs_json,
                                    size_t inputs_size, TessaryPluginReply* reply);

/* Runs the unload hook `hook_name` (one of "UNLOAD_HOOKS"). Returns 0 when
 * there was nothing to unload, a positive number when something was unloaded,
 * and a negative number after `set_error`. */
typedef int (*TessaryPluginUnloadHook)(void* plugin_data, const TessaryPluginHost* host, const char* hook_name,
                                       TessaryPluginReply* reply);

/* Filled by the entry point. The application passes it zeroed. */
typedef struct TessaryPluginContract {
  uint32_t api_version; /* TESSARY_PLUGIN_API_VERSION the plug-in was built for */
  uint32_t struct_size; /* sizeof(TessaryPluginContract) as the plug-in sees it */
  /* The declarations (JSON text of `declarations_size` bytes, at most
   * TESSARY_PLUGIN_MAX_DECLARATION_BYTES); the memory must still be valid
   * when the entry point has returned, and is copied at once. */
  const char* declarations;
  size_t declarations_size;
  TessaryPluginHandler handler;   /* required when node types are declared */
  TessaryPluginUnloadHook unload; /* required when unload hooks are declared */
  void* plugin_data;              /* handed back to `handler` and `unload` */
} TessaryPluginContract;

/* The one exported function: called once, on the loading thread. Returns 0
 * after filling `contract`, or nonzero after `host->set_error(reply, ...)`.
 * `host` stays valid for the life of the process. */
typedef int (*TessaryPluginEntry)(const TessaryPluginHost* host, TessaryPluginContract* contract,
                                  TessaryPluginReply* reply);

#ifdef __cplusplus
}
#endif

#endif /* TESSARY_PLUGIN_API_H */
