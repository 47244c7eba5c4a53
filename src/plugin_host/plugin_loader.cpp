/*
 * Loads plug-in shared objects from an ordered list of folders, registers the node types they
 * declare and keeps the unload hooks they name. All folders are opened and listed first; then each
 * file is hashed, checked, loaded and asked for its contract, whose JSON becomes namespaced node
 * definitions. Registration starts only when all definitions of a file have passed the checks
 * here. A failing file becomes an issue and the next one is tried, while a failing folder ends the
 * whole load. Calls into plug-in code carry a reply object, which is turned back into a value or a
 * C++ exception. The hooks live in one process-wide list behind a mutex, emptied when a load
 * starts.
 */
#include "plugin_host/plugin_loader.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/shared_object_check.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_schema.hpp"
#include "plugin_host/plugin_api.h"

// The application's side of a reply (declared opaque in plugin_api.h).
struct TessaryPluginReply {
  // Unset means the plug-in handed over nothing, which a handler call returns as a null value; an
  // empty text is still a result.
  std::optional<std::string> result;
  // Remembers a refused result even if the plug-in ignores the return code; without it the node
  // would quietly give null or an earlier result.
  bool refused_result = false;
  bool has_error = false;
  std::string error_kind;
  std::string error_message;
};

namespace tessary::plugin_host {

namespace {

namespace fs = std::filesystem;

// ---- the host functions -----------------------------------------------------

int host_set_result(TessaryPluginReply* reply, const char* json, size_t size) noexcept {
  if (reply == nullptr) return -1;
  // A null pointer is accepted only with size 0. The size is compared before a byte is copied, so
  // an oversized claim is never read.
  if ((json == nullptr && size != 0) || size > TESSARY_PLUGIN_MAX_RESULT_BYTES) {
    reply->refused_result = true;
    return -1;
  }
  // The caller is C code, so running out of memory must become a return code; an exception leaving
  // this noexcept function would end the process.
  try {
    reply->result.emplace(json == nullptr ? "" : std::string(json, size));
    reply->refused_result = false;
  } catch (...) {
    reply->refused_result = true;
    return -1;
  }
  return 0;
}

int host_set_error(TessaryPluginReply* reply, const char* kind, const char* message) noexcept {
  if (reply == nullptr) return -1;
  try {
    // Reads at most 32 bytes, enough for the known kinds, the longest having 10, and a bound for a
    // text without its NUL.
    const std::string_view kind_text =
        kind == nullptr ? std::string_view() : std::string_view(kind, ::strnlen(kind, 32));
    const bool known = kind_text == "ValueError" || kind_text == "TypeError" || kind_text == "KeyError";
    std::string_view text;
    if (message != nullptr) {
      // strnlen stops at the limit, so a message without a NUL is not read beyond 4096 bytes.
      text = std::string_view(message, ::strnlen(message, TESSARY_PLUGIN_MAX_MESSAGE_BYTES));
      text = core::cut_utf8_bytes(text, TESSARY_PLUGIN_MAX_MESSAGE_BYTES);
    }
    reply->has_error = true;
    reply->error_kind = known ? std::string(kind_text) : std::string("RuntimeError");
    reply->error_message =
        core::is_valid_utf8(text) ? std::string(text) : std::string("The plugin reported an unreadable error");
  } catch (...) {
    return -1;
  }
  return 0;
}

// Static storage, because plug-ins may keep this pointer for the life of the process. The values
// follow the field order of TessaryPluginHost.
const TessaryPluginHost HOST = {TESSARY_PLUGIN_API_VERSION, sizeof(TessaryPluginHost), &host_set_result,
                                &host_set_error};

// Raises the failure a plug-in reported, or `fallback` when it reported none.
[[noreturn]] void raise_reply_error(const TessaryPluginReply& reply, const char* fallback) {
  if (!reply.has_error) throw RuntimeError(fallback);
  const std::string& message = reply.error_message;
  if (reply.error_kind == "ValueError") throw ValueError(message);
  if (reply.error_kind == "TypeError") throw TypeError(message);
  if (reply.error_kind == "KeyError") throw KeyError(message);
  throw RuntimeError(message);
}

// ---- loaded plug-ins ---------------------------------------------------------

// What the handlers and hooks of one loaded plug-in call. The shared object
// behind these pointers is never unloaded.
struct LoadedPlugin {
  std::string filename;
  TessaryPluginHandler handler = nullptr;
  TessaryPluginUnloadHook unload = nullptr;
  // The plug-in's own pointer, passed back untouched on each call.
  void* data = nullptr;
};

struct UnloadHookEntry {
  std::string name;
  std::function<bool()> run;
};

// Guards the list of `unload_hooks`. It is not recursive, so code holding it must not call into
// functions that lock it again.
std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold `hooks_mutex` for as long as the returned reference is used.
std::vector<UnloadHookEntry>& unload_hooks() {
  static std::vector<UnloadHookEntry> hooks;
  return hooks;
}

// The handler may run on several threads at once: each call has its own texts and reply, and the
// shared record is const. The plug-in gets the id it declared, say "acme.resize", although the
// registry knows the type as "plugin.tools.resize".
graph::NodeHandler bind_handler(std::shared_ptr<const LoadedPlugin> plugin, std::string declared_id) {
  return [plugin = std::move(plugin), declared_id = std::move(declared_id)](
             graph::NodeContext&, const core::Mapping& params, const core::Mapping& inputs) -> core::Value {
    // Both texts are local strings that outlive the call, as the plug-in may read them until it
    // returns.
    const std::string params_text = core::to_compact_json(core::json_ready(core::Value(params)));
    const std::string inputs_text = core::to_compact_json(core::json_ready(core::Value(inputs)));
    TessaryPluginReply reply;
    int status = 0;
    try {
      status = plugin->handler(plugin->data, &HOST, declared_id.c_str(), params_text.c_str(), params_text.size(),
                               inputs_text.c_str(), inputs_text.size(), &reply);
    } catch (...) {
      throw RuntimeError("The plugin raised an exception across its C interface");
    }
    // The status decides first: an error reported together with status 0 is ignored. Then a
    // refused result is told apart from an absent one, so that only a missing result becomes null.
    if (status != 0) raise_reply_error(reply, "The plugin node failed");
    if (reply.refused_result) throw RuntimeError("The plugin node's result is too large");
    if (!reply.result) return core::Value();
    core::Json document;
    try {
      document = core::parse_json(*reply.result, core::JsonLimits{TESSARY_PLUGIN_MAX_RESULT_BYTES, 200});
    } catch (const ValueError&) {
      // Reported as RuntimeError because ValueError stands for a user's mistake in this interface,
      // while malformed JSON is the plug-in's own failure.
      throw RuntimeError("The plugin node returned an invalid result");
    }
    return core::value_from_json(document);
  };
}

// Keeps the plug-in's record alive through the shared pointer. A negative status raises, 0 gives
// false and a positive one gives true.
std::function<bool()> bind_unload_hook(std::shared_ptr<const LoadedPlugin> plugin, std::string hook_name) {
  return [plugin = std::move(plugin), hook_name = std::move(hook_name)]() -> bool {
    TessaryPluginReply reply;
    int status = 0;
    try {
      status = plugin->unload(plugin->data, &HOST, hook_name.c_str(), &reply);
    } catch (...) {
      throw RuntimeError("The plugin raised an exception across its C interface");
    }
    if (status < 0) raise_reply_error(reply, "The plugin could not unload its models");
    return status != 0;
  };
}

// ---- declarations ------------------------------------------------------------

// The member, or null when it is absent or null.
const core::Json* member(const core::Json& object, const char* name) {
  // Treating null as absent means that "NODE_DEFINITIONS": null falls back to "NODE_DEFINITION".
  const auto* found = core::find_member(object, name);
  return found == nullptr || found->is_null() ? nullptr : &*found;
}

// The reference points into `value`, so the parsed document must outlive it.
const std::string& text_field(const core::Json& value, const std::string& key) {
  if (!value.is_string()) throw TypeError("Node definition field '" + key + "' must be text");
  return value.get_ref<const std::string&>();
}

bool bool_field(const core::Json& value, const std::string& key) {
  if (!value.is_boolean()) throw TypeError("Node definition field '" + key + "' must be a boolean");
  return value.get<bool>();
}

const core::Json& list_field(const core::Json& value, const std::string& key) {
  if (!value.is_array()) throw TypeError("Node definition field '" + key + "' must be a list");
  return value;
}

// `what` only names the kind of entry in the error; `Schema::build` turns each object into a port
// or parameter schema. The declared order is kept.
template <typename Schema>
std::vector<Schema> schema_list(const core::Json& value, const std::string& key, const char* what) {
  std::vector<Schema> out;
  for (const core::Json& item : list_field(value, key)) {
    if (!item.is_object()) throw TypeError(std::string(what) + " declarations must be objects");
    out.push_back(Schema::build(core::value_from_json(item).as_mapping()));
  }
  return out;
}

// The definition fields a plug-in declared, before the namespaced copy is
// made and checked. `version` is the declared version ("" when absent).
graph::NodeDefinition::Fields declared_fields(const core::Json& object) {
  using Fields = graph::NodeDefinition::Fields;
  // Each row ties a JSON member to the field it fills, so a further text or boolean field needs
  // only a row here or in the table below.
  static const std::pair<const char*, std::string Fields::*> TEXTS[] = {
      {"type_id", &Fields::type_id},           {"label", &Fields::label},
      {"category", &Fields::category},         {"version", &Fields::version},
      {"help_text", &Fields::help_text},       {"preview_output", &Fields::preview_output},
      {"cache_suffix", &Fields::cache_suffix},
  };
  static const std::pair<const char*, bool Fields::*> BOOLEANS[] = {
      {"cacheable", &Fields::cacheable},
      {"generative", &Fields::generative},
      {"slow", &Fields::slow},
      {"reactive", &Fields::reactive},
      {"targeted_auto_export", &Fields::targeted_auto_export},
      {"manual_only", &Fields::manual_only},
      {"palette_hidden", &Fields::palette_hidden},
  };

  // Checked before the loop, so a missing required field is reported ahead of an unknown one. A
  // member present as null passes here and is refused by `text_field`.
  for (const char* required : {"type_id", "label", "category"}) {
    if (!object.contains(required)) {
      throw TypeError(std::string("Node definition declarations require the field '") + required + "'");
    }
  }
  Fields fields;
  // Cleared so that an undeclared version stays empty and `plugin_version` adds no suffix for it.
  fields.version.clear();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const core::Json& value = it.value();
    bool known = false;
    for (const auto& [name, field] : TEXTS) {
      if (key == name) {
        fields.*field = text_field(value, key);
        known = true;
      }
    }
    for (const auto& [name, field] : BOOLEANS) {
      if (key == name) {
        fields.*field = bool_field(value, key);
        known = true;
      }
    }
    if (known) continue;
    if (key == "behavior") {
      // A value that is not text and an unknown text both end as nullopt, and so in the same
      // error.
      const std::optional<graph::Behavior> behavior =
          value.is_string() ? graph::behavior_from_text(value.get_ref<const std::string&>()) : std::nullopt;
      if (!behavior) throw TypeError("Node behavior must be a Behavior value");
      fields.behavior = *behavior;
    } else if (key == "cache_retention") {
      fields.cache_retention = graph::parse_cache_retention(text_field(value, key));
    } else if (key == "inputs") {
      fields.inputs = schema_list<graph::PortSchema>(value, key, "Port");
    } else if (key == "outputs") {
      fields.outputs = schema_list<graph::PortSchema>(value, key, "Port");
    } else if (key == "params") {
      fields.params = schema_list<graph::ParamSchema>(value, key, "Parameter");
    } else if (key == "parallel_items") {
      // A number written as 2.0 is a floating-point value in the parsed JSON and is refused, as is
      // a boolean.
      if (!value.is_number_integer()) throw TypeError("Node definition field 'parallel_items' must be an integer");
      fields.parallel_items = value.get<std::int64_t>();
    } else if (key == "tool_versions") {
      if (!value.is_object()) throw TypeError("Node definition field 'tool_versions' must be an object");
      fields.tool_versions = core::FrozenDict(core::value_from_json(value).as_mapping());
    } else if (key == "required_capabilities") {
      for (const core::Json& item : list_field(value, key))
        fields.required_capabilities.push_back(text_field(item, key));
    } else {
      // Unknown members are refused rather than skipped, so a misspelt field name cannot silently
      // leave a default in place.
      throw TypeError("Node definition declarations have no field '" + key + "'");
    }
  }
  return fields;
}

// The graph roles a plug-in node type's registered id has always given it;
// declarations have no members for them.
void apply_name_roles(graph::NodeDefinition::Fields& fields) {
  // Needs the registered id, so it runs after `type_id` has been given its namespace. `id` is a
  // view into that field, which must not change in here.
  const std::string_view id = fields.type_id;
  if (id == COMPOSITOR_NODE_TYPE) fields.storyboard_inputs = graph::StoryboardInputs::IMAGE;
  if (id == STORYBOARD_NODE_TYPE) fields.storyboard_inputs = graph::StoryboardInputs::MEDIA;
  if (id.ends_with(".prompt_array") || id.ends_with(".array_output")) fields.passes_text_through = true;
  // No dot before the suffix: "plugin.tools.fast_text_to_image" matches too, whereas
  // ".color_palette" below needs the local id to be exactly that.
  if (id.ends_with("_text_to_image")) fields.blank_prompt_allowed = true;
  if (id.ends_with(".compositor") || id.ends_with("palette_preview")) fields.full_size_preview = true;
  if (id.ends_with(".color_palette")) fields.previews_swatches = true;
  if (id == FRAME_CAPTURE_NODE_TYPE) {
    // Collected as a set, so the declared order of the ports does not matter; one port more or
    // fewer and no partial output is set.
    std::set<std::string> outputs;
    for (const graph::PortSchema& port : fields.outputs) outputs.insert(port.name());
    if (outputs == std::set<std::string>{"image", "video", "references"}) {
      fields.partial_outputs = {{"references", "video"}};
    }
  }
}

// The part of a declared type id after its last ".".
std::string local_type_id(const std::string& declared) {
  // "acme.media.resize" gives "resize"; an id without a dot is returned whole.
  const std::size_t dot = declared.rfind('.');
  return dot == std::string::npos ? declared : declared.substr(dot + 1);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` would be found at each position without end. The search resumes behind the
  // inserted text, so a `to` that contains `from` cannot loop either.
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- files and folders -------------------------------------------------------

// Empty when nobody but us (or root) can change the entry; else the reason.
std::string ownership_problem(const struct stat& info, const char* what) {
  // Root is accepted beside our own user because it can change files here anyway. The mode check
  // covers the group as well: 0755 passes, 0775 does not.
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return std::string(what) + " belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string(what) + " can be written by other users";
  return {};
}

struct PluginFolder {
  // Compared between folders, so one folder given twice is listed once.
  fs::path path;  // resolved
  // Stays open through the whole load; files are opened relative to it, so renaming or replacing
  // the path meanwhile does not redirect them.
  core::UniqueFd fd;
  // Kept as text instead of thrown, so that each file of the folder gets its own issue and other
  // folders still load.
  std::string problem;  // why nothing of it may load, or empty
  // A folder after the first one given (the profile's): its files are the
  // user's copies, never the packaged plug-ins.
  bool profile = false;
};

struct Candidate {
  // Points at a PluginFolder owned through a unique_ptr, so its address holds while the list of
  // folders grows.
  const PluginFolder* folder;
  std::string name;
};

bool has_plugin_extension(std::string_view name) {
  return name.size() >= PLUGIN_FILE_EXTENSION.size() &&
         name.substr(name.size() - PLUGIN_FILE_EXTENSION.size()) == PLUGIN_FILE_EXTENSION;
}

// The plug-in file names of an open folder, sorted. Listing failures raise.
std::vector<std::string> list_plugin_names(const PluginFolder& folder) {
  // A duplicate, because closing the listing closes its descriptor while the folder's own is still
  // needed to open files. Duplicates share one read position, hence the rewind below.
  const int listing_fd = ::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) raise_os_error(errno, "Cannot list plug-in folder " + folder.path.string());
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(listing_fd);
    raise_os_error(error, "Cannot list plug-in folder " + folder.path.string());
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(listing);
      if (error != 0) raise_os_error(error, "Cannot list plug-in folder " + folder.path.string());
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && has_plugin_extension(name)) names.emplace_back(name);
  }
  // readdir gives no fixed order. Sorting by bytes makes it repeatable which of two files claiming
  // one namespace comes first: "Tools.so" precedes "tools.so".
  std::sort(names.begin(), names.end());
  return names;
}

// The plug-in file opened without following a link, or nothing when the entry
// is skipped silently (a link, not a regular file, gone).
std::optional<core::UniqueFd> open_plugin_file(const PluginFolder& folder, const std::string& name) {
  core::OutsideFile file = core::open_outside_file(name, {.directory_fd = folder.fd.get()});
  // Only this status becomes an issue for the user; the other unopened cases fall through to the
  // silent skip.
  if (file.status == core::OutsideFileStatus::unavailable)
    raise_os_error(file.error_number, "Cannot open plug-in " + name);
  if (!file) return std::nullopt;  // a link, not a regular file, replaced or gone
  return std::move(file.fd);
}

// Examines the open descriptor rather than the name, so the answer is about the very file that is
// loaded later.
void check_plugin_file_owner(int fd, const std::string& name) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "Cannot examine plug-in " + name);
  const std::string problem = ownership_problem(info, "The plugin file");
  if (!problem.empty()) throw PermissionError(problem, EACCES);
}

// The whole file, read through its descriptor from the start.
std::string read_plugin_bytes(int fd, const std::string& name) {
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // The offset is the number of bytes already held, so the descriptor's position stays where it
    // was and a short read just continues.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(bytes.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "Cannot read plug-in " + name);
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

// Loads the shared object behind `file` (which stays open for good) and runs
// its entry point.
TessaryPluginContract load_shared_object(core::UniqueFd& file, const std::string& name) {
  // Loading through the descriptor reaches the file that was opened and checked, even if its name
  // now leads to another one.
  const std::string fd_path = "/proc/self/fd/" + std::to_string(file.get());
  ::dlerror();
  // RTLD_NOW resolves all functions here, so a missing one fails the load and not a later call.
  // RTLD_LOCAL keeps the object's symbols from being used to resolve those of later plug-ins.
  void* library = ::dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = ::dlerror();
    // The loader's text may name the descriptor path, so "/proc/self/fd/12: undefined symbol" is
    // shown as "tools.so: undefined symbol".
    throw RuntimeError("The plugin could not be loaded: " +
                       replaced_all(error == nullptr ? "unknown error" : error, fd_path, name));
  }
  // The dynamic loader knows the object by its descriptor path; keeping the
  // descriptor open for as long as the object is loaded (for good: plug-ins
  // are never unloaded) keeps that number from naming another plug-in later.
  (void)file.release();

  void* symbol = ::dlsym(library, TESSARY_PLUGIN_ENTRY_NAME);
  // From here on a refusal no longer undoes the load: the object stays in the process and its
  // descriptor stays open.
  if (symbol == nullptr) throw RuntimeError("The plugin has no entry point " TESSARY_PLUGIN_ENTRY_NAME);
  const auto entry = reinterpret_cast<TessaryPluginEntry>(symbol);

  // Zeroed, so what the plug-in leaves unset reads as null or 0 and is caught by the later checks.
  TessaryPluginContract contract{};
  TessaryPluginReply reply;
  int status = 0;
  try {
    status = entry(&HOST, &contract, &reply);
  } catch (...) {
    throw RuntimeError("The plugin raised an exception across its C interface");
  }
  if (status != 0) raise_reply_error(reply, "The plugin failed to start");
  // The version comes before the size, so a plug-in built for another interface gets the message
  // that names both versions.
  if (contract.api_version != TESSARY_PLUGIN_API_VERSION) {
    throw RuntimeError("The plugin was built for plug-in interface version " + std::to_string(contract.api_version) +
                       "; this application supports version " + std::to_string(TESSARY_PLUGIN_API_VERSION));
  }
  if (contract.struct_size != sizeof(TessaryPluginContract)) {
    throw RuntimeError("The plugin's contract does not match plug-in interface version " +
                       std::to_string(TESSARY_PLUGIN_API_VERSION));
  }
  return contract;
}

core::Json parse_declarations(const TessaryPluginContract& contract) {
  // The size is tested before the pointer is followed. Absent declarations become an empty object,
  // which `load_plugin_file` then refuses for declaring no node definition.
  if (contract.declarations_size > TESSARY_PLUGIN_MAX_DECLARATION_BYTES) {
    throw ValueError("The plugin's declarations are too large");
  }
  if (contract.declarations == nullptr || contract.declarations_size == 0) return core::Json::object();
  core::Json document;
  try {
    document = core::parse_json(std::string_view(contract.declarations, contract.declarations_size),
                                core::JsonLimits{TESSARY_PLUGIN_MAX_DECLARATION_BYTES, 64});
  } catch (const ValueError&) {
    throw ValueError("The plugin's declarations are not valid JSON");
  }
  if (!document.is_object()) throw TypeError("The plugin's declarations must be a JSON object");
  return document;
}

struct LoadState {
  graph::NodeRegistry& registry;
  bool protect_first_source;
  // Filled only after a file has registered its types, so a file that fails does not block a later
  // one of the same namespace.
  std::map<std::string, std::string> loaded_namespaces;  // namespace -> file digest
  std::vector<PluginIssue> issues;
  // Namespaces of plug-in types registered before this load: the
  // application's own, built in. A file of such a namespace never loads.
  std::set<std::string> built_in_namespaces = {};
};

// The namespaces of the "plugin.<namespace>.<id>" types a registry holds.
std::set<std::string> plugin_namespaces_of(const graph::NodeRegistry& registry) {
  // The prefix "plugin." has 7 characters: in "plugin.tools.resize" the next dot is at 12, and the
  // 5 characters from 7 give "tools". An id without that second dot is ignored.
  std::set<std::string> out;
  for (const graph::NodeDefinitionPtr& definition : registry.definitions()) {
    const std::string& id = definition->type_id();
    if (!id.starts_with("plugin.")) continue;
    const std::size_t dot = id.find('.', 7);
    if (dot != std::string::npos) out.insert(id.substr(7, dot - 7));
  }
  return out;
}

// Loads one plug-in file; every failure raises and becomes the file's issue.
void load_plugin_file(LoadState& state, const Candidate& candidate, core::UniqueFd file) {
  // The order of the steps decides what the user sees: namespace notices first, then ownership,
  // then damage. No plug-in code runs before all three are settled, because dlopen itself already
  // runs static constructors.
  const std::string& name = candidate.name;
  // The digest and the check are taken over the same bytes, read once.
  std::string bytes = read_plugin_bytes(file.get(), name);
  const std::string digest = core::sha256_hex(bytes);
  // Worked out while the bytes are at hand but raised only further down, so a damaged copy of a
  // taken namespace gets the notice or is skipped, not reported as damaged.
  const bool complete = core::incomplete_shared_object(bytes).empty();
  // Swapping with an empty string gives the memory back before the object is loaded; clear() may
  // keep the capacity.
  std::string().swap(bytes);
  const std::string space = plugin_namespace(name);

  // A profile copy of the application's own plug-in types is kept but never
  // loaded over them; a packaged file of their namespace is loaded as any
  // other and fails on the ids it duplicates.
  if (candidate.folder->profile && state.built_in_namespaces.count(space) != 0) {
    state.issues.push_back({name, std::string(FIRST_SOURCE_NOTICE)});
    return;
  }
  if (state.protect_first_source) {
    const auto loaded = state.loaded_namespaces.find(space);
    if (loaded != state.loaded_namespaces.end()) {
      // An identical copy is skipped without a word; only differing content is worth a notice.
      // Namespaces can also meet within one folder: "my-tool.so" and "my_tool.so" both give
      // "my_tool".
      if (loaded->second != digest) state.issues.push_back({name, std::string(FIRST_SOURCE_NOTICE)});
      return;
    }
  }

  if (!candidate.folder->problem.empty()) throw PermissionError(candidate.folder->problem, EACCES);
  check_plugin_file_owner(file.get(), name);
  if (!complete) throw ValueError(std::string(DAMAGED_PLUGIN_FILE_MESSAGE));

  const TessaryPluginContract contract = load_shared_object(file, name);
  const core::Json declarations = parse_declarations(contract);
  // One record shared by all handlers and hooks of this file.
  auto plugin = std::make_shared<LoadedPlugin>();
  plugin->filename = name;
  plugin->handler = contract.handler;
  plugin->unload = contract.unload;
  plugin->data = contract.plugin_data;

  // Names are only gathered here and published at the very end, so a file refused in between
  // leaves no hook behind.
  std::vector<std::string> hook_names;
  if (const core::Json* hooks = member(declarations, "UNLOAD_HOOKS")) {
    if (!hooks->is_array()) throw TypeError("UNLOAD_HOOKS must be iterable");
    for (const core::Json& hook : *hooks) {
      // A hook name is of use only with an `unload` function to receive it; an empty array needs
      // none.
      if (!hook.is_string() || hook.get_ref<const std::string&>().empty() || contract.unload == nullptr) {
        throw TypeError("Every UNLOAD_HOOKS entry must be callable");
      }
      hook_names.push_back(hook.get<std::string>());
    }
  }

  // The pointers lead into `declarations`, which must stay alive and unchanged until the
  // definitions are built.
  std::vector<const core::Json*> entries;
  if (const core::Json* many = member(declarations, "NODE_DEFINITIONS")) {
    if (!many->is_array()) throw TypeError("NODE_DEFINITIONS must be iterable");
    for (const core::Json& entry : *many) entries.push_back(&entry);
  } else if (const core::Json* one = member(declarations, "NODE_DEFINITION")) {
    entries.push_back(one);
  } else {
    throw ValueError("Declare NODE_DEFINITION or NODE_DEFINITIONS");
  }
  // Only an empty NODE_DEFINITIONS array gets here without entries.
  if (entries.empty()) throw ValueError("The plugin declares no nodes");
  for (const core::Json* entry : entries) {
    if (!entry->is_object()) throw TypeError("Every plugin entry must be a NodeDefinition");
  }
  if (contract.handler == nullptr) throw TypeError("Node handlers must be callable");

  // All definitions are built before the first is registered, so a bad third entry does not leave
  // two types in the registry.
  std::vector<graph::NodeDefinitionPtr> copies;
  for (const core::Json* entry : entries) {
    graph::NodeDefinition::Fields fields = declared_fields(*entry);
    // Copied before the next line replaces it, because the plug-in must be called with the id it
    // declared.
    const std::string declared_id = fields.type_id;
    fields.type_id = "plugin." + space + "." + local_type_id(declared_id);
    fields.version = plugin_version(digest, fields.version);
    fields.handler = bind_handler(plugin, declared_id);
    apply_name_roles(fields);
    copies.push_back(graph::NodeDefinition::create(std::move(fields)));
  }

  std::set<std::string_view> ids;
  std::vector<std::string> colliding;
  for (const graph::NodeDefinitionPtr& copy : copies) {
    // Dropping the declared prefix can create duplicates: "a.resize" and "b.resize" in tools.so
    // both become "plugin.tools.resize".
    if (!ids.insert(copy->type_id()).second) throw ValueError("The plugin declares duplicate node identifiers");
    // Collisions are gathered rather than thrown at once, so the message names them all.
    if (state.registry.contains(copy->type_id())) colliding.push_back(copy->type_id());
  }
  if (!colliding.empty()) throw ValueError("Node already registered: " + joined(colliding, ", "));

  for (graph::NodeDefinitionPtr& copy : copies) state.registry.register_definition(std::move(copy));
  state.loaded_namespaces[space] = digest;
  // Locked only for the appends, after plug-in code has run, so a slow entry point does not hold
  // up `unload_external_models`.
  std::lock_guard lock(hooks_mutex());
  for (std::string& hook : hook_names) {
    // Joined before `hook` is moved into the binding below.
    std::string hook_name = name + ":" + hook;
    unload_hooks().push_back({std::move(hook_name), bind_unload_hook(plugin, std::move(hook))});
  }
}

}  // namespace

core::Json PluginIssue::to_public_dict() const {
  core::Json out = core::Json::object();
  out["filename"] = filename;
  out["reason"] = reason;
  return out;
}

// "My Tool-2.so" gives "my_tool_2". Different names can share a namespace, which the loader
// settles by load order.
std::string plugin_namespace(std::string_view file_name) {
  // The name's last suffix goes, unless the only dot leads or ends the name.
  std::string_view stem = file_name;
  // ".so" keeps its whole name and gives "so"; "tools." also stays whole and loses its end in the
  // trimming below.
  const std::size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < file_name.size()) stem = file_name.substr(0, dot);

  std::string lowered;
  if (core::is_valid_utf8(stem)) {
    lowered = core::to_lower(stem);
  } else {
    // Bytes that are not valid UTF-8 get only their ASCII letters lowered.
    lowered.assign(stem);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::string out;
  bool in_run = false;
  for (const char c : lowered) {
    // A run of other bytes becomes a single underscore, while underscores in the name are kept: "a
    // - b" gives "a_b", but "a__b" stays. A letter outside ASCII is several such bytes, so "café"
    // ends as "caf" after trimming.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (kept) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  const std::size_t first = out.find_first_not_of('_');
  // Nothing but underscores, as from "--.so", or an empty name.
  if (first == std::string::npos) return "custom";
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

// The digest makes a changed file a new version even if its author declares the same one. A
// declared "2.1" is appended as "-2.1"; "1" counts as undeclared, so adding it changes nothing.
std::string plugin_version(std::string_view file_sha256, std::string_view declared_version) {
  std::string version = "plugin-" + std::string(file_sha256);
  if (!declared_version.empty() && declared_version != "1") {
    version += "-";
    version += declared_version;
  }
  return version;
}

std::vector<PluginIssue> load_external_plugins(graph::NodeRegistry& registry, const std::vector<fs::path>& folders,
                                               bool protect_first_source) {
  {
    // A new load forgets the hooks of earlier ones, though their objects stay loaded. The braces
    // release the mutex, which `load_plugin_file` takes again.
    std::lock_guard lock(hooks_mutex());
    unload_hooks().clear();
  }

  std::vector<std::unique_ptr<PluginFolder>> opened;
  std::vector<Candidate> candidates;
  for (const fs::path& folder : folders) {
    // A missing folder is created for our user alone. Errors in this loop are not caught, so a
    // folder that cannot be made, opened or listed ends the load.
    core::create_missing_directories(folder, 0700);
    const fs::path resolved = core::resolve_path(folder);
    const bool seen = std::any_of(opened.begin(), opened.end(),
                                  [&](const std::unique_ptr<PluginFolder>& other) { return other->path == resolved; });
    if (seen) continue;
    auto entry = std::make_unique<PluginFolder>();
    entry->path = resolved;
    // True from the second distinct folder on; a repeat of the first was skipped above.
    entry->profile = !opened.empty();
    entry->fd = core::open_file(resolved, O_RDONLY | O_DIRECTORY);
    struct stat info {};
    if (::fstat(entry->fd.get(), &info) != 0) {
      raise_os_error(errno, "Cannot examine plug-in folder " + resolved.string());
    }
    entry->problem = ownership_problem(info, "The plugin folder");
    for (std::string& name : list_plugin_names(*entry)) candidates.push_back({entry.get(), std::move(name)});
    opened.push_back(std::move(entry));
  }

  LoadState state{registry, protect_first_source, {}, {}, plugin_namespaces_of(registry)};
  for (const Candidate& candidate : candidates) {
    // A leading underscore keeps a file out of the load without an issue, and it is not even
    // opened.
    if (candidate.name.starts_with("_")) continue;
    try {
      std::optional<core::UniqueFd> file = open_plugin_file(*candidate.folder, candidate.name);
      if (!file) continue;
      load_plugin_file(state, candidate, std::move(*file));
    } catch (const std::exception& error) {
      state.issues.push_back({candidate.name, std::string(error_kind_of(error)) + ": " + error.what()});
    }
  }
  // A member of a local is not moved by a plain return, so the move is spelled out.
  return std::move(state.issues);
}

std::vector<PluginIssue> load_external_plugins(graph::NodeRegistry& registry, const fs::path& folder,
                                               bool protect_first_source) {
  // With a single folder nothing counts as a profile copy, so a file of a built-in namespace is
  // loaded and fails on the ids it duplicates.
  return load_external_plugins(registry, std::vector<fs::path>{folder}, protect_first_source);
}

std::vector<PluginIssue> load_application_plugins(graph::NodeRegistry& registry, const fs::path& packaged_folder,
                                                  const fs::path& profile_folder) {
  // The order carries meaning: the packaged folder comes first, so its files win a namespace over
  // the profile's.
  return load_external_plugins(registry, std::vector<fs::path>{packaged_folder, profile_folder}, true);
}

std::vector<std::string> unload_external_models() {
  std::vector<UnloadHookEntry> hooks;
  {
    // Copied under the lock and run without it, so a slow hook does not block a load. The copies
    // keep their plug-in records alive even if a load clears the list meanwhile.
    std::lock_guard lock(hooks_mutex());
    hooks = unload_hooks();
  }
  std::vector<std::string> unloaded;
  std::vector<std::string> failures;
  // Last registered runs first. A failing hook does not stop the others; the failures are raised
  // together at the end, and then the names of what was unloaded are not returned.
  for (auto hook = hooks.rbegin(); hook != hooks.rend(); ++hook) {
    try {
      if (hook->run()) unloaded.push_back(hook->name);
    } catch (const std::exception& error) {
      failures.push_back(hook->name + ": " + error_kind_of(error) + ": " + error.what());
    }
  }
  if (!failures.empty()) throw RuntimeError(joined(failures, "; "));
  return unloaded;
}

}  // namespace tessary::plugin_host
