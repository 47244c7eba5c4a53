// asset_catalog_answers.hpp — what the routes answer for the reusable asset
// catalogue, and the one-time import of the legacy preset file into it.
//
// The catalogue's failures become API answers in one place
// (`asset_catalog_api_error`): a damaged document 409
// "asset_catalog_malformed", a newer one 409
// "asset_catalog_version_unsupported", one that cannot be read 503
// "asset_catalog_unreadable", and any other refusal 422 with the caller's
// own code; the message is always the catalogue's. Named kinds are matched
// before their bases (every one of them is an AssetCatalogError).
//
// Presets used to live in a plain `presets.json`: the data root's, or, for a
// service on the user's own profile, the one in the "Tessary" folder of the
// Downloads folder. `ensure_native_presets` imports that file into the
// catalogue once (the catalogue records the import, under its lock, so
// concurrent first requests import once) and never changes the file: a file
// that is a link, not a regular file, unreadable, not UTF-8 JSON or not an
// object answers 409 "preset_store_malformed" and stays as it was.
//
// Pure functions over the catalogue given; any thread.
#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json_text.hpp"
#include "server/api_error.hpp"

namespace tessary::workflows {
class ReusableAssetCatalog;
}

namespace tessary::server {

inline constexpr std::string_view ASSET_CATALOG_UNAVAILABLE = "asset_catalog_unavailable";
// The legacy file is read whole only below this size.
inline constexpr std::size_t MAX_LEGACY_PRESET_BYTES = 16u * 1024u * 1024u;

// The answer to a catalogue failure; null when `error` is none of the
// catalogue's.
std::optional<APIError> asset_catalog_api_error(const std::exception& error,
                                                std::string_view fallback_code = ASSET_CATALOG_UNAVAILABLE);

// Runs `step`; a catalogue failure raises its answer.
template <typename Step>
auto answer_asset_catalog_failures(std::string_view fallback_code, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& error) {
    auto answer = asset_catalog_api_error(error, fallback_code);
    if (!answer) throw;
    throw *answer;
  }
}

// A preset document with every preset tool present (see the source for the
// rules; anything but an object reads as an empty document).
core::Json normalize_presets(const core::Json& value);

struct LegacyPresetSource {
  // The data root's `presets.json`.
  std::filesystem::path data_file;
  // A service on an isolated data root never reads the Downloads folder.
  bool isolated = false;
  // The user's Downloads folder (`settings::downloads_folder`).
  std::filesystem::path downloads;
};

// The legacy file the import reads (it need not exist).
std::filesystem::path legacy_preset_file(const LegacyPresetSource& source);

// Imports the legacy preset file into `catalog` unless that was done before.
void ensure_native_presets(workflows::ReusableAssetCatalog& catalog, const LegacyPresetSource& source);

// The import for one catalogue of a running service: once the catalogue has
// recorded it, later requests skip reading the whole document again just to
// find the record. Any thread.
class NativePresetImport {
 public:
  NativePresetImport(workflows::ReusableAssetCatalog& catalog, LegacyPresetSource source)
      : catalog_(catalog), source_(std::move(source)) {}
  void ensure();

 private:
  workflows::ReusableAssetCatalog& catalog_;
  LegacyPresetSource source_;
  std::atomic<bool> recorded_{false};
};

}  // namespace tessary::server
