// plugin_loader.hpp — node types from plug-in files.
//
// Besides the built-in catalogue, node types come from plug-ins: shared
// objects ("<name>.so") in the packaged plug-in folder and in the profile's
// own plug-in folder, speaking the C interface of core/plugin_api.h. At
// start-up, after the built-in types are registered and before the registry is
// closed, `load_application_plugins` loads every plug-in file of both folders,
// gives each of its node types a namespaced id ("plugin.<namespace>.<id>",
// the namespace coming from the file name) and a version bound to the file's
// bytes ("plugin-<sha256>", plus "-<declared version>" unless that is "1"),
// and registers them. Because the version enters every node cache key, a
// changed plug-in file never reuses results of the old one.
//
// Plug-ins load once per process and are never reloaded or unloaded: queued
// runs hold their definitions and handlers, and replacing them would mix two
// implementations under one process.
//
// Safety of what gets loaded:
// - the digest is taken over exactly the bytes that are loaded: the file is
//   opened once (never through a symbolic link), hashed through that
//   descriptor, and the same descriptor is loaded ("/proc/self/fd/<n>");
// - a plug-in file or folder that another user could write, or that belongs to
//   a user other than us or root, is refused (its file becomes an issue), so
//   nobody else can put code into this process;
// - the file must be a complete 64-bit shared object for this processor before
//   the system loader sees it: a copy cut short (an interrupted install) makes
//   the loader map file ranges that are not there and die of SIGBUS inside
//   dlopen, which no error handling can catch, so such a file becomes the
//   issue DAMAGED_PLUGIN_FILE_MESSAGE instead;
// - everything the plug-in hands over is size-checked and parsed with limits.
// What cannot be guarded: the plug-in's own start-up code (static
// constructors) runs inside this process when the object is loaded; a crash
// there, or in its handlers, takes the process down. Only plug-ins the user
// installed in their own folders are ever loaded.
//
// Plug-in declarations carry no graph roles (see the role fields of
// NodeDefinition); a plug-in type takes those its registered id has always
// given it: the packaged compositor and storyboard (COMPOSITOR_NODE_TYPE,
// STORYBOARD_NODE_TYPE) add the ports of their storyboard layers (Image and
// Media sockets respectively), local ids "prompt_array" and "array_output"
// pass text through, and ids ending in "_text_to_image" may run with a blank
// prompt. Compositors and palette previews are previewed at full size, a
// colour palette's swatches are previewed one by one, and the packaged frame
// capture (FRAME_CAPTURE_NODE_TYPE) may answer its references and video
// without its image.
//
// A plug-in that fails becomes a `PluginIssue` (file name and "<kind>:
// <message>"), contributes no node types (except those registered before a
// later one of the same file failed) and no unload hooks; the others still
// load. A failure to create or list a plug-in folder is raised.
//
// Threads: loading runs on the start-up thread before the registry is shared.
// The process-wide unload hook list is guarded; `unload_external_models` runs
// the hooks on the calling thread (a route that refuses while jobs run).
// Loaded shared objects and their descriptors stay open for the life of the
// process.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "graph/node_registry.hpp"

namespace tessary::plugin_host {

inline constexpr std::string_view PLUGIN_FILE_EXTENSION = ".so";
// The registered ids of the packaged plug-in types whose storyboard layers add
// input ports.
inline constexpr std::string_view COMPOSITOR_NODE_TYPE = "plugin.compositor.compositor";
inline constexpr std::string_view STORYBOARD_NODE_TYPE = "plugin.storyboard.storyboard";
inline constexpr std::string_view FRAME_CAPTURE_NODE_TYPE = "plugin.frame_capture.frame_capture";
// The reason given for a profile copy that differs from the packaged plug-in
// of the same namespace; it is used as it stands, without an error kind.
inline constexpr std::string_view FIRST_SOURCE_NOTICE =
    "A bundled node with this namespace is already loaded. This profile copy was preserved but not loaded.";

// The reason (after "ValueError: ") given for a plug-in file that is cut short
// or is not a shared object for this system.
inline constexpr std::string_view DAMAGED_PLUGIN_FILE_MESSAGE =
    "Plug-in file is truncated or is not a valid shared object";

// One plug-in file that was not loaded.
struct PluginIssue {
  std::string filename;  // the file's name without its folder
  std::string reason;

  // {"filename": ..., "reason": ...}
  core::Json to_public_dict() const;
  bool operator==(const PluginIssue&) const = default;
};

// The file name without its extension, lowercased, every run of characters
// other than a-z, 0-9 and "_" replaced by one "_", "_" stripped from both
// ends; "custom" when nothing is left ("Color Ramp.so" -> "color_ramp").
std::string plugin_namespace(std::string_view file_name);

// "plugin-" + the file's SHA-256, then "-" + the declared version unless that
// is "1" (an empty declared version counts as "1").
std::string plugin_version(std::string_view file_sha256, std::string_view declared_version);

// Loads every plug-in file of the folders, in order, into the registry and
// returns the issues in the order met. Missing folders are created (0700 and
// parents); a folder whose resolved path was already seen is skipped. Files
// are taken in path order without descending; names starting with "_",
// symbolic links and anything but regular files are skipped silently. With
// `protect_first_source`, a file whose namespace already loaded in this call
// is not loaded: silently when its bytes are identical, else with
// FIRST_SOURCE_NOTICE. A file of a later folder (a profile copy) whose
// namespace already has types in the registry before the call (the
// application's own plug-in types, built in) is not loaded either, with
// FIRST_SOURCE_NOTICE; one of the first folder (packaged) is loaded as any
// other, so one that duplicates a registered type fails with "Node already
// registered: <ids>". The unload hook list is emptied first and refilled
// with the hooks of the plug-ins that loaded.
std::vector<PluginIssue> load_external_plugins(graph::NodeRegistry& registry,
                                               const std::vector<std::filesystem::path>& folders,
                                               bool protect_first_source = false);
std::vector<PluginIssue> load_external_plugins(graph::NodeRegistry& registry, const std::filesystem::path& folder,
                                               bool protect_first_source = false);

// The start-up entry point: the packaged folder, then the profile folder, with
// first-source protection. When both are the same folder it is loaded once.
std::vector<PluginIssue> load_application_plugins(graph::NodeRegistry& registry,
                                                  const std::filesystem::path& packaged_folder,
                                                  const std::filesystem::path& profile_folder);

// Runs every unload hook once, latest registered first; a hook's failure does
// not stop the others. Returns the names ("<file name>:<hook name>") of the
// hooks that unloaded something. When any hook failed, raises RuntimeError
// with "<hook name>: <kind>: <message>" of each failure joined by "; ".
std::vector<std::string> unload_external_models();

}  // namespace tessary::plugin_host
