/*
 * Brings presets from a legacy JSON file into the reusable asset catalogue and turns catalogue
 * exceptions into API errors. An import starts at NativePresetImport::ensure, which asks the
 * catalogue whether the migration is recorded, then picks the legacy file, reads it, normalizes it
 * to one list per tool and hands it over with a digest. The legacy file is only read here, and a
 * malformed one stops the import before the catalogue receives anything. The in-memory flag is set
 * last, so a failed import is tried again on the next call.
 */
#include "server/asset_catalog_answers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "workflows/asset_catalog.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace asset_catalog_answers {

constexpr const char* PRESET_STORE_MALFORMED = "preset_store_malformed";
constexpr const char* NOT_REGULAR = "The legacy preset fallback is not a regular file. It was preserved unchanged.";
constexpr const char* UNREADABLE = "The legacy preset fallback is unreadable or malformed. It was preserved unchanged.";
constexpr const char* NOT_OBJECT = "The legacy preset fallback must contain an object. It was preserved unchanged.";

bool is_preset_tool(std::string_view key) {
  return std::find(std::begin(workflows::PRESET_TOOLS), std::end(workflows::PRESET_TOOLS), key) !=
         std::end(workflows::PRESET_TOOLS);
}

// Accepts three item shapes, the most explicit first: an object "value" is used as is, an object
// "params" is wrapped, and a flat item becomes its own value without the name. For example
// {"name":"A","steps":4} gives {"steps":4}.
Json preset_item_value(const Json& item) {
  if (const auto value = item.find("value"); value != item.end() && value->is_object()) return *value;
  if (const auto params = item.find("params"); params != item.end() && params->is_object()) {
    return Json{{"params", *params}};
  }
  Json rest = item;
  rest.erase("name");
  return rest;
}

// Matches by substring, so a label such as "OpenAI (high)" still gives skin_openai. The order
// decides when several names occur, and a missing or unknown engine falls to skin_fal.
std::string legacy_skin_engine(const Json& entry) {
  const std::string engine = core::to_lower(core::trimmed_text_member(entry, "engine"));
  if (engine.find("openai") != std::string::npos || engine.find("chatgpt") != std::string::npos) return "skin_openai";
  if (engine.find("gemini") != std::string::npos) return "skin_gemini";
  if (engine.find("krea") != std::string::npos) return "skin_krea";
  return "skin_fal";
}

Json legacy_skin_preset(const std::string& name, const Json& entry) {
  const std::string engine = legacy_skin_engine(entry);
  Json params = Json::object();
  for (const char* key : {"strength", "steps", "guidance", "tile", "tile_scale", "seed", "model_path"}) {
    if (const auto found = entry.find(key); found != entry.end()) params[key] = *found;
  }
  // The old "match" may be of any JSON type; its truthiness becomes a real boolean under the new
  // key.
  if (const auto match = entry.find("match"); match != entry.end()) params["match_color"] = core::json_truthy(*match);
  const std::string quality = core::to_lower(core::trimmed_text_member(entry, "openai_quality"));
  if (quality == "low" || quality == "medium" || quality == "high") params["quality"] = quality;
  if (engine == "skin_fal") {
    params["model"] = "gpt-image-2";
    params["resolution"] = "1K";
  }
  std::string prompt;
  // The first non-empty string wins in this order; with none, the prompt stays empty.
  for (const char* key : {"prompt_text", "prompt_override", "preset_prompt"}) {
    if (const auto found = entry.find(key);
        found != entry.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
      prompt = found->get<std::string>();
      break;
    }
  }
  return Json{{"name", name}, {"value", Json{{"engine", engine}, {"params", std::move(params)}, {"prompt", prompt}}}};
}

[[noreturn]] void malformed(const char* message) { throw APIError(409, PRESET_STORE_MALFORMED, message); }

// The legacy document, or an empty one when there is no file.
std::pair<Json, std::string> read_legacy_presets(const fs::path& file) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link is refused below as not regular, even when its
  // target is a plain file.
  if (::lstat(file.c_str(), &status) != 0) {
    // An absent file is a normal outcome: the empty document still goes through the migration,
    // with "none" in place of a digest.
    if (errno == ENOENT || errno == ENOTDIR) return {Json::object(), "none"};
    malformed(UNREADABLE);
  }
  if (!S_ISREG(status.st_mode)) malformed(NOT_REGULAR);
  std::string bytes;
  try {
    // Asks for one byte beyond the limit so that the size check below can tell an oversized file
    // from one exactly at the limit.
    bytes = core::read_file(file, core::Links::refuse, MAX_LEGACY_PRESET_BYTES + 1);
  } catch (const std::exception&) {
    malformed(UNREADABLE);
  }
  if (bytes.size() > MAX_LEGACY_PRESET_BYTES || !core::is_valid_utf8(bytes)) malformed(UNREADABLE);
  Json document;
  try {
    document = core::parse_json(bytes, core::JsonLimits{.max_bytes = MAX_LEGACY_PRESET_BYTES + 1});
  } catch (const std::exception&) {
    malformed(UNREADABLE);
  }
  if (!document.is_object()) malformed(NOT_OBJECT);
  // The digest covers the bytes as read, not the normalized document.
  return {std::move(document), core::sha256_hex(bytes)};
}

}  // namespace asset_catalog_answers

// Returns nullopt for exceptions that are not catalogue errors, leaving them to the caller. The
// specific types are tested first; any other catalogue error becomes a 422 with the fallback code.
std::optional<APIError> asset_catalog_api_error(const std::exception& error, std::string_view fallback_code) {
  const auto* catalog_error = dynamic_cast<const workflows::AssetCatalogError*>(&error);
  if (catalog_error == nullptr) return std::nullopt;
  const std::string message = catalog_error->what();
  if (dynamic_cast<const workflows::AssetCatalogMalformedError*>(&error) != nullptr) {
    return APIError(409, "asset_catalog_malformed", message);
  }
  if (dynamic_cast<const workflows::AssetCatalogVersionError*>(&error) != nullptr) {
    return APIError(409, "asset_catalog_version_unsupported", message);
  }
  if (dynamic_cast<const workflows::AssetCatalogUnreadableError*>(&error) != nullptr) {
    return APIError(503, "asset_catalog_unreadable", message);
  }
  return APIError(422, std::string(fallback_code), message);
}

// Every preset tool gets a list, empty when the source has none or is not an object. Items without
// a usable name are dropped.
Json normalize_presets(const Json& value) {
  using namespace asset_catalog_answers;
  const Json empty = Json::object();
  const Json& source = value.is_object() ? value : empty;
  Json document = Json::object();
  for (std::string_view tool : workflows::PRESET_TOOLS) {
    Json items = Json::array();
    std::set<std::string> taken;
    const auto list = source.find(tool);
    if (list != source.end() && list->is_array()) {
      for (const Json& item : *list) {
        if (!item.is_object()) continue;
        std::string name = core::trimmed_text_member(item, "name");
        // Names are compared after trimming and the first one wins: of "Soft" and " Soft ", only
        // the earlier is kept.
        if (name.empty() || !taken.insert(name).second) continue;
        Json preset{{"name", name}, {"value", preset_item_value(item)}};
        if (std::string id = core::trimmed_text_member(item, "id"); !id.empty()) preset["id"] = std::move(id);
        if (std::string saved = core::trimmed_text_member(item, "saved_at"); !saved.empty())
          preset["saved_at"] = std::move(saved);
        items.push_back(std::move(preset));
      }
    }
    document[std::string(tool)] = std::move(items);
  }
  // Before tool lists existed, skin presets were top-level members named by
  // the preset.
  Json& skin = document["skin"];
  // Seeded with the names already listed, so a listed skin preset wins over a top-level one of the
  // same name.
  std::set<std::string> skin_names;
  for (const Json& item : skin) skin_names.insert(item["name"].get<std::string>());
  for (const auto& [key, entry] : source.items()) {
    // A tool's own key is never taken for a preset name, even if it holds an object.
    if (is_preset_tool(key) || !entry.is_object()) continue;
    std::string name = core::strip_text(key);
    if (name.empty() || !skin_names.insert(name).second) continue;
    skin.push_back(legacy_skin_preset(name, entry));
  }
  return document;
}

fs::path legacy_preset_file(const LegacyPresetSource& source) {
  struct stat status {};
  // Anything present at the data path is chosen, even a dangling link, which the reader then
  // refuses instead of falling back to the downloads folder.
  if (source.isolated || ::lstat(source.data_file.c_str(), &status) == 0) return source.data_file;
  return source.downloads / "Tessary" / "presets.json";
}

void ensure_native_presets(workflows::ReusableAssetCatalog& catalog, const LegacyPresetSource& source) {
  using namespace asset_catalog_answers;
  answer_asset_catalog_failures(ASSET_CATALOG_UNAVAILABLE, [&] {
    // Checked before touching the disk, so once the migration is recorded, later changes to or
    // damage in the legacy file have no effect.
    if (catalog.has_migration(std::string(workflows::PRESET_MIGRATION))) return;
    auto [document, digest] = read_legacy_presets(legacy_preset_file(source));
    catalog.ensure_preset_migration(normalize_presets(document), digest);
  });
}

// The flag is a shortcut, not a lock: simultaneous first calls can each reach the catalogue. It is
// stored only after success, as an exception skips the store.
void NativePresetImport::ensure() {
  if (recorded_.load(std::memory_order_acquire)) return;
  ensure_native_presets(catalog_, source_);
  recorded_.store(true, std::memory_order_release);
}

}  // namespace tessary::server
