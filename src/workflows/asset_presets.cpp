// The preset lists of the tools, kept as asset records that carry a preset
// tool and a position in that tool's list.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/internal/asset_records.hpp"

namespace tessary::workflows {
using core::Json;

namespace {

// An absent or null member gives an empty text, which callers read as "not given". A value that is
// no string is turned into its text form, then trimmed and cut like any other.
std::string entry_text(const Json& entry, const char* key, std::size_t limit) {
  const auto* it = core::find_member(entry, key);
  if (it == nullptr || it->is_null()) return {};
  return core::cut_code_points(core::strip_text(it->is_string() ? it->get<std::string>() : core::text_form(*it)),
                               limit);
}

// The given list of one tool, or nothing when it is absent or no array.
const Json* tool_list(const Json& lists, std::string_view tool) {
  // Anything but an object with an array under the tool counts as absent. What that means depends
  // on the caller: a merge or the migration adds nothing for the tool, while a replacement drops
  // the tool's stored presets.
  if (!lists.is_object()) return nullptr;
  const auto* list = core::find_member(lists, tool);
  return list != nullptr && list->is_array() ? &*list : nullptr;
}

// One entry as the lists give it: a name (trimmed, cut to 160 characters) and
// the entry itself, or nothing for an entry that is skipped.
const Json* named_entry(const Json& entry, std::string& name) {
  if (!entry.is_object()) return nullptr;
  name = entry_text(entry, "name", 160);
  return name.empty() ? nullptr : &entry;
}

// Calls `visit` with every entry that has a name, in tool and list order;
// `index` counts the skipped entries too.
template <typename Visit>
void for_each_named_entry(const Json& lists, Visit&& visit) {
  for (const auto tool : PRESET_TOOLS) {
    const Json* list = tool_list(lists, tool);
    if (list == nullptr) continue;
    for (std::size_t index = 0; index < list->size(); ++index) {
      std::string name;
      // The index handed on is the position in the given list, and it becomes the stored order.
      // With a nameless entry at 1, the entries at 0 and 2 keep orders 0 and 2; only the relative
      // order matters when the lists are read.
      if (const Json* entry = named_entry((*list)[index], name)) visit(tool, index, *entry, name);
    }
  }
}

// Stored presets by tool and one text of theirs (id or folded name), each
// list in stored order.
class ExistingPresets {
 public:
  // Indexes must be added in ascending order, because `first_free` takes the earliest one added as
  // the first stored.
  void add(std::string_view tool, std::string_view text, std::size_t index) {
    lists_[key(tool, text)].push_back(index);
  }
  // The first index of the list not yet `taken`.
  std::optional<std::size_t> first_free(std::string_view tool, std::string_view text,
                                        const std::vector<bool>& taken) const {
    const auto it = lists_.find(key(tool, text));
    if (it == lists_.end()) return std::nullopt;
    for (const std::size_t index : it->second) {
      if (!taken[index]) return index;
    }
    return std::nullopt;
  }

 private:
  static std::string key(std::string_view tool, std::string_view text) {
    std::string out(tool);
    // The NUL separator keeps tool and text apart in the joined key, so "ab" with "c" and "a" with
    // "bc" give different keys.
    out += '\0';
    out += text;
    return out;
  }
  std::unordered_map<std::string, std::vector<std::size_t>> lists_;
};

// A missing value, or one that is no object, becomes an empty object, so the entry is kept for its
// name.
Json entry_value(const Json& entry) {
  const auto it = entry.find("value");
  return it != entry.end() && it->is_object() ? *it : Json::object();
}

// The id of a migrated preset: stable for the same legacy file, distinct for
// two entries of one tool whose names differ only in letter case.
std::string migrated_id(std::string_view tool, std::size_t index, const std::string& name) {
  std::string text(tool);
  text += '\0';
  // The position is hashed along with the folded name, so "Soft" at 0 and "soft" at 3 get
  // different ids although both fold to the same text.
  text += std::to_string(index);
  text += '\0';
  text += core::casefold(name);
  return "preset:" + std::string(tool) + ":" + core::sha256_hex(text).substr(0, 24);
}

// Builds a record with a single revision, numbered 1 and current. `saved_at` fills the creation,
// update and revision times alike, so a preset brought in with its own time keeps it.
Json preset_record(const std::string& id, std::string_view tool, const std::string& name, std::size_t order,
                   const std::string& saved_at, Json value) {
  Json record = Json::object();
  record["id"] = id;
  record["type"] = preset_asset_type(tool);
  record["name"] = name;
  record["scope"] = "my";
  record["project_id"] = "";
  record["favorite"] = false;
  record["collections"] = Json::array();
  record["created_at"] = saved_at;
  record["updated_at"] = saved_at;
  record["current_revision"] = 1;
  record["revisions"] = Json::array({Json{{"revision", 1}, {"saved_at", saved_at}, {"value", std::move(value)}}});
  record["preset_tool"] = tool;
  record["preset_order"] = order;
  return record;
}

}  // namespace

// Several tools share the type "preset", so the type alone can't tell whose list a record belongs
// to; `preset_tool` in the record does that.
std::string preset_asset_type(std::string_view tool) {
  if (tool == "color_ramp") return "color_ramp";
  if (tool == "color_palette") return "palette";
  if (tool == "prompt") return "prompt";
  return "preset";
}

Json ReusableAssetCatalog::presets() {
  std::lock_guard guard(lock_);
  return presets_locked();
}

// Needs `lock_` held. It is separate from `presets` because the mutex is not recursive and the
// replacing and merging calls read the lists while they hold it.
Json ReusableAssetCatalog::presets_locked() {
  const Document& document = current();
  std::map<std::string_view, std::vector<std::pair<std::int64_t, Json>>> lists;
  for (const auto& record : document.assets) {
    const auto tool = record.find("preset_tool");
    if (tool == record.end() || !tool->is_string()) continue;
    const Json shown = internal::public_asset_record(record);
    const Json* saved_at = nullptr;
    for (const auto& revision : record["revisions"]) {
      // The time shown is that of the current revision, not of the record's last update, so a mere
      // rename leaves it as it was. `updated_at` serves only when no revision has the current
      // number.
      if (revision["revision"] == record["current_revision"]) saved_at = &revision["saved_at"];
    }
    Json entry{{"id", record["id"]},
               {"name", record["name"]},
               {"value", shown["value"]},
               {"saved_at", saved_at != nullptr ? *saved_at : record.value("updated_at", Json(""))}};
    for (const auto name : PRESET_TOOLS) {
      if (name == tool->get_ref<const std::string&>()) {
        lists[name].emplace_back(record.value("preset_order", std::int64_t{0}), std::move(entry));
      }
    }
  }
  Json out = Json::object();
  for (const auto tool : PRESET_TOOLS) {
    auto& entries = lists[tool];
    // A stable sort keeps presets of equal order in stored order, so the answer does not vary
    // between calls.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json list = Json::array();
    for (auto& [order, entry] : entries) list.push_back(std::move(entry));
    out[std::string(tool)] = std::move(list);
  }
  return out;
}

void ReusableAssetCatalog::ensure_preset_migration(const Json& lists, const std::string& digest) {
  std::lock_guard guard(lock_);
  ChangeScope changing(held_);
  Document& document = current();
  // Only the marker's presence counts: a later call with another digest imports nothing. The check
  // and the write share one hold of the lock, so two callers can't both import.
  if (document.migrations.contains(std::string(PRESET_MIGRATION))) return;
  const std::size_t first_added = document.assets.size();
  const std::string instant = now();
  std::size_t count = 0;
  for_each_named_entry(
      lists, [&](std::string_view tool, std::size_t index, const Json& entry, const std::string& name) {
        std::string saved_at = entry_text(entry, "saved_at", 100);
        if (saved_at.empty()) saved_at = instant;
        // A refused value throws out of the whole import before anything is written, so no marker
        // is left and a later call tries again.
        Json value = validated_value(preset_asset_type(tool), entry_value(entry));
        document.assets.push_back(
            preset_record(migrated_id(tool, index, name), tool, name, index, saved_at, std::move(value)));
        ++count;
      });
  std::string marker_digest = core::cut_code_points(core::strip_text(digest), 128);
  if (marker_digest.empty()) marker_digest = "none";
  // The marker goes out in the same write as the records, so neither is stored without the other.
  // It is set even when no entry had a name, with a count of 0.
  document.migrations[std::string(PRESET_MIGRATION)] = {
      {"digest", marker_digest}, {"count", count}, {"migrated_at", instant}};
  write(document, first_added, document.assets.size());
}

Json ReusableAssetCatalog::replace_presets(const Json& lists) {
  std::lock_guard guard(lock_);
  return replace_presets_locked(lists);
}

Json ReusableAssetCatalog::replace_presets_locked(const Json& lists) {
  // From here until the new list is assigned, the document in memory is taken apart: its records
  // are moved out and the list is cleared. A throw in between must not leave that state for the
  // next call, so the scope is opened first.
  ChangeScope changing(held_);
  Document& document = current();
  std::vector<Json> native;
  std::vector<Json> existing;
  for (auto& record : document.assets) {
    (record.contains("preset_tool") ? existing : native).push_back(std::move(record));
  }
  document.assets.clear();
  std::vector<bool> matched(existing.size(), false);
  // An entry takes the first stored preset of its tool, not yet taken, with
  // its id (when it names one) or else its case-folded name.
  ExistingPresets by_id;
  ExistingPresets by_name;
  for (std::size_t i = 0; i < existing.size(); ++i) {
    const std::string& tool = existing[i]["preset_tool"].get_ref<const std::string&>();
    by_id.add(tool, existing[i]["id"].get_ref<const std::string&>(), i);
    by_name.add(tool, core::casefold(existing[i]["name"].get_ref<const std::string&>()), i);
  }
  std::vector<Json> result;
  const std::string instant = now();
  for_each_named_entry(
      lists, [&](std::string_view tool, std::size_t index, const Json& entry, const std::string& name) {
        const std::string id = entry_text(entry, "id", 160);
        // `existing.size()` stands for "no match". An entry with an id never falls back to its
        // name: with "Soft" stored as p1, an entry "soft" without id revises p1, while one with
        // the unknown id p9 becomes a new record p9.
        const std::size_t match =
            (id.empty() ? by_name.first_free(tool, core::casefold(name), matched) : by_id.first_free(tool, id, matched))
                .value_or(existing.size());
        // Validated before the comparison below, so that the given value is compared in the same
        // normalised form as the stored one and a difference of form alone makes no revision.
        Json value = validated_value(preset_asset_type(tool), entry_value(entry));
        if (match == existing.size()) {
          std::string saved_at = entry_text(entry, "saved_at", 100);
          if (saved_at.empty()) saved_at = instant;
          result.push_back(preset_record(id.empty() ? new_id_() : id, tool, name, index, saved_at, std::move(value)));
          return;
        }
        matched[match] = true;
        Json record = existing[match];
        const Json current = internal::public_asset_record(record)["value"];
        // Must be worked out before the name is overwritten below.
        const bool renamed = record["name"] != name;
        record["type"] = preset_asset_type(tool);
        record["name"] = name;
        record["preset_tool"] = tool;
        record["preset_order"] = index;
        if (!core::json_equal(current, value)) {
          // The current revision need not be the highest, so the next number comes from the
          // maximum of all: with revisions 1 to 5 and 3 current, the new one is 6 and no number is
          // used twice.
          std::int64_t highest = record["current_revision"].get<std::int64_t>();
          for (const auto& revision : record["revisions"])
            highest = std::max(highest, revision["revision"].get<std::int64_t>());
          Json& revisions = record["revisions"];
          revisions.push_back(Json{{"revision", highest + 1}, {"saved_at", instant}, {"value", std::move(value)}});
          // Drops the oldest revisions from the front; the new one is last and so survives. At 101
          // entries exactly one goes.
          if (revisions.size() > MAX_REVISIONS) revisions.erase(revisions.begin(), revisions.end() - MAX_REVISIONS);
          record["current_revision"] = highest + 1;
          record["updated_at"] = instant;
        } else if (renamed) {
          // A rename moves the update time but adds no revision, since revisions hold values only.
          // A changed position alone touches neither.
          record["updated_at"] = instant;
        }
        result.push_back(std::move(record));
      });
  if (native.size() + result.size() > MAX_ASSETS) throw AssetCatalogError("Asset catalog is full");
  const std::size_t first_preset = native.size();
  // Presets go after all other records, which makes the altered ones a single range for `write`.
  // Stored presets that no entry matched are not carried over, and so are deleted.
  for (auto& record : result) native.push_back(std::move(record));
  document.assets = std::move(native);
  write(document, first_preset, document.assets.size());
  return presets_locked();
}

// Appends the new entries to the lists as they stand and passes the whole through the replacement,
// under one hold of the lock. Stored entries carry their ids, so they match themselves and, with
// equal values, gain no revision.
std::size_t ReusableAssetCatalog::merge_presets(const Json& lists) {
  std::lock_guard guard(lock_);
  Json current = presets_locked();
  std::size_t count = 0;
  for (const auto tool : PRESET_TOOLS) {
    const Json* list = tool_list(lists, tool);
    if (list == nullptr) continue;
    Json& entries = current[std::string(tool)];
    std::set<std::string> occupied;
    for (const auto& entry : entries) occupied.insert(core::casefold(entry["name"].get<std::string>()));
    for (const auto& entry : *list) {
      std::string name;
      // The insertion also catches repeats within the given list: with "Soft" stored, the entries
      // "SOFT", "Glow" and "glow" add one preset.
      if (named_entry(entry, name) == nullptr || !occupied.insert(core::casefold(name)).second) continue;
      // The given id is left out, so an entry can't take over a stored preset that has the same
      // id; the replacement assigns a new one. An empty `saved_at` becomes the present time there.
      entries.push_back(
          {{"name", name}, {"value", entry_value(entry)}, {"saved_at", entry_text(entry, "saved_at", 100)}});
      ++count;
    }
  }
  // With nothing new, the document is not written at all.
  if (count > 0) replace_presets_locked(current);
  return count;
}

}  // namespace tessary::workflows
