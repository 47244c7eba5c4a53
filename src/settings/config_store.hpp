// config_store.hpp — `ConfigStore`, the only reader and writer of config.json.
//
// The store turns the settings file into a `TessaryConfig`, converting loosely
// typed values and migrating documents written by older versions on the way
// (see `load`); writes records back atomically, owner-only and pure ASCII; and
// applies the web interface's patches. It keeps no copy of the settings: every
// `load` reads the file again, so a change written by any component or by hand
// is seen at the next load. Its only state is what its last load saw besides
// the settings: the unknown top-level members (written back by every save) and
// the provider keys an older version left in the file.
//
// Provider keys never go into the file. They live in the `SecretStore`; a key
// found in an old file is used while the key store holds none for that name,
// moved into the key store by the next save that reaches it, and dropped from
// the file only once stored. With no key store, or one that is unavailable,
// a key already in the file stays there untouched (so it is not lost), a key
// the user clears is removed, and saving a new key fails with
// `SECRET_STORE_UNAVAILABLE_MESSAGE`; keys in the environment variables keep
// working either way.
//
// Threads: one store is shared by every thread of the service. Loads run in
// parallel (the file is only ever replaced by an atomic rename). Saves,
// patches and `update` are serialised inside the process, and a patch or an
// `update` holds that lock across its load, change and save, so overlapping
// changes never lose one another.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "settings/secret_store.hpp"
#include "settings/settings_document.hpp"

namespace tessary::settings {

// ~/.tessary/config.json; the service passes its data folder's file instead.
std::filesystem::path default_config_path();

// config.json larger than this is refused before it is parsed.
inline constexpr std::size_t CONFIG_FILE_MAX_BYTES = 16u * 1024u * 1024u;

class ConfigStore {
 public:
  struct Options {
    // Environment of the provider-key fallback; absent: the process
    // environment at the moment of use.
    std::optional<Environment> environment;
    // Where provider keys are kept; absent: nowhere (keys can then only come
    // from the environment or stay where an old file had them).
    std::shared_ptr<SecretStore> secret_store;
    // Reported as `packaged_app` in the public form.
    bool packaged_app = false;
  };

  // Touches no file.
  ConfigStore();
  explicit ConfigStore(std::filesystem::path path);
  ConfigStore(std::filesystem::path path, Options options);

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::shared_ptr<SecretStore>& secret_store() const noexcept { return options_.secret_store; }
  // True when provider keys can be saved.
  bool secure_storage_available() const;

  // Reads, converts, migrates and checks the document; writes nothing. A
  // missing file gives the factory settings (with inline node settings off).
  // Failures: ValueError "Config path cannot be a symbolic link", "The
  // settings file config.json is not valid JSON", "The settings file
  // config.json is too large"; SettingsError "Config must contain a JSON
  // object" and every conversion or check message; OSError kinds for files
  // that cannot be read.
  TessaryConfig load();

  // Routes provider keys to the key store and writes the file (sorted keys,
  // indented by 2, ASCII, final line end, mode 0600, folder 0700). Returns
  // `record`. The file and the key store change together or not at all: the
  // new file is written and synced before any key changes, the keys change
  // just before the rename that puts the file in place, and a key the store
  // refuses or a rename that fails puts every key changed so far back (a key
  // store that refuses that too leaves a warning in the log). A save that
  // changes keys marks itself until it ends, with an empty record file
  // "<stem>.<unique part>.keys" beside the file and the previous keys in a
  // key-store entry of its own; a later save (the start-up save first) finds
  // the marks of saves whose process ended and puts their keys back unless
  // their rename happened, so a save killed between its key changes and its
  // rename leaves, once that later save has run, neither change.
  // The temporary file of a save is "<stem>.<unique part>.tmp" beside the
  // file; before writing, a save removes those that saves which ended without
  // finishing (killed processes) left behind (core::remove_stale_temporaries
  // with StaleTemporaryRule::owner_ended).
  TessaryConfig save(const TessaryConfig& record);

  // Loads, converts the given settings (an object of setting names and new
  // values), saves and returns the new record. Unknown names fail with
  // "Unknown config fields: " and the sorted names; nothing is changed on any
  // failure. An optional text (Upscayl paths, provider keys) that is not a
  // string is refused under the setting's own name ("upscayl_binary must be a
  // string"), where `load` uses its label ("Upscayl binary must be a string").
  TessaryConfig patch(const Json& changes);

  // Loads, applies `change` and saves, as one step against other changes made
  // through this store. For components that change settings themselves.
  TessaryConfig update(const std::function<TessaryConfig(const TessaryConfig&)>& change);

  // The public form of a fresh load, with this store's environment.
  Json public_form();
  // `effective_key` of a fresh load, with this store's environment.
  std::optional<std::string> effective_key(std::string_view name);

 private:
  struct Loaded;
  Loaded load_document();
  void remember(const Loaded& loaded);
  TessaryConfig save_locked(const TessaryConfig& record, const Json& extras,
                            const std::map<std::string, std::string, std::less<>>& file_keys);
  Environment environment() const;

  const std::filesystem::path path_;
  const Options options_;

  std::mutex write_mutex_;  // one save, patch or update at a time

  mutable std::mutex state_mutex_;  // guards the two members below
  std::shared_ptr<const Json> extras_;
  std::map<std::string, std::string, std::less<>> file_keys_;
};

}  // namespace tessary::settings
