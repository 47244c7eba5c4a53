/*
 * Keeps a catalogue of reusable assets in one JSON file with a backup beside it, and works on a
 * copy held in memory. A public method takes the lock and calls current(), which reuses the held
 * document while the primary file's version is unchanged and otherwise reads, validates and, where
 * needed, recovers it from the backup. Changes are made directly in that held document and then
 * handed to write(), which revalidates the changed records and publishes the backup first, the
 * primary second. The same record validator serves reading, importing and writing, so its rules
 * decide what can be stored. Callers get copies in a public form that shows one value and a short
 * history, while export and import carry the full records.
 */
#include "workflows/asset_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/regular_file.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_cover.hpp"
#include "image_io/image_ownership.hpp"
#include "net/public_url.hpp"
#include "workflows/internal/asset_records.hpp"

namespace tessary::workflows {
namespace fs = std::filesystem;
using core::Json;

namespace {

// Counted in code points, not bytes, because clean_text() does the cutting. Names, record ids and
// project ids share this limit.
constexpr std::size_t NAME_LIMIT = 160;
constexpr std::size_t COLLECTION_LIMIT = 80;
// The limit is per record and is applied by clean_collections(), which stops quietly instead of
// refusing a longer list.
constexpr std::size_t MAX_COLLECTIONS = 50;
// Deep enough for any real value; a deeper document is refused by the reader
// before anything walks it.
constexpr std::size_t MAX_DEPTH = 512;

// Also answers false for a value that is not an object, so callers can probe a payload before they
// know its shape.
bool has(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

// Cleaned text: missing, null or empty becomes "", anything else its text,
// trimmed at both ends and cut to `limit` characters.
std::string clean_text(const Json& value, std::size_t limit) {
  // Null covers the missing case too, because callers pass what member_or_null() returns.
  if (value.is_null()) return {};
  std::string text = value.is_string() ? value.get<std::string>() : core::text_form(value);
  // Trimming comes before cutting, so leading blanks do not use up the limit. A limit of npos
  // trims without cutting.
  return core::cut_code_points(core::strip_text(text), limit);
}

// A whole number from an integer, an integral float or the text of one.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below, so it counts
    // as no number.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  // JSON booleans are not numbers to the library, so they need their own case: true gives 1 and
  // false gives 0.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Casting a double outside the 64-bit range is undefined behaviour. The bound of 9.2e18 lies
    // just under the largest value, about 9.223e18, so whatever passes can be cast.
    if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) return std::nullopt;
    // The fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(std::trunc(number));
  }
  if (value.is_string()) {
    const std::string text = core::strip_text(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    // One leading sign is allowed, so "+7" gives 7, while a sign with nothing after it is refused
    // on the next line.
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    // stoll stops at the first character it cannot use and would read "12abc" as 12, so each
    // character is checked first.
    for (std::size_t j = i; j < text.size(); ++j) {
      if (text[j] < '0' || text[j] > '9') return std::nullopt;
    }
    try {
      return std::stoll(text);
    } catch (const std::exception&) {
      // Reached when the digits are well formed but too large for 64 bits.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// An exact, case-sensitive comparison, so callers lower the text first where case should not
// matter, as they do for scopes.
bool one_of(std::string_view text, const auto& choices) {
  return std::find(std::begin(choices), std::end(choices), text) != std::end(choices);
}

// Measures the compact serialized text in bytes, the figure that is compared with MAX_JSON_BYTES.
// A value that cannot be serialized surfaces here as a catalogue error.
std::size_t compact_size(const Json& value) {
  try {
    return core::to_compact_json(value).size();
  } catch (const Error&) {
    throw AssetCatalogError("Asset content must be JSON serializable");
  }
}

// Collections given by a caller: anything but an array is none; each entry is
// trimmed and cut, empty ones and repeats dropped, the first 50 kept.
Json clean_collections(const Json& value, std::size_t cut) {
  // The cut is chosen by the caller: save() and update_metadata() cut to 80 characters, while the
  // record validator passes npos so that longer stored names survive a read.
  Json out = Json::array();
  if (!value.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& entry : value) {
    std::string text = clean_text(entry, cut);
    // Repeats are judged after cutting, so two long names that differ only beyond the cut become
    // one entry. The comparison is case sensitive.
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(std::move(text));
    if (out.size() == MAX_COLLECTIONS) break;
  }
  return out;
}

// Builds the key of the place within which names must be unique: type, scope, project and preset
// workspace, joined by line breaks. A "my" LoRA without a preset gives "lora", "my" and two empty
// parts. The first three members must already be strings, because get() throws on null; only
// preset_tool may be missing.
std::string location_key(const Json& record) {
  std::string key = core::member_or_null(record, "type").get<std::string>();
  key += '\n';
  key += core::member_or_null(record, "scope").get<std::string>();
  key += '\n';
  key += core::member_or_null(record, "project_id").get<std::string>();
  key += '\n';
  key += clean_text(core::member_or_null(record, "preset_tool"), 80);
  return key;
}

// Instants are kept as the text they are, never parsed.
std::string instant_text(const Json& value) {
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : core::text_form(value);
}

// Names are compared case-folded, so "Sky" and "sky" count as the same name in one location. The
// stored spelling is not changed.
std::string folded_name(const Json& record) {
  return core::casefold(core::member_or_null(record, "name").get<std::string>());
}

}  // namespace

// Copies the record without its revisions and puts one value and a short history in their place.
// With revisions 1, 2, 3 and current revision 2, the value is that of revision 2 and the history
// lists 3, 2, 1 with their times but without their values.
Json internal::public_asset_record(const Json& record) {
  Json out = Json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() != "revisions") out[it.key()] = it.value();
  }
  const Json& revisions = core::member_or_null(record, "revisions");
  Json value = Json::object();
  Json history = Json::array();
  if (revisions.is_array() && !revisions.empty()) {
    // The last revision is the fallback, replaced below when a revision carries the current
    // number.
    value = revisions.back()["value"];
    for (const auto& revision : revisions) {
      if (revision["revision"] == core::member_or_null(record, "current_revision")) value = revision["value"];
    }
    for (auto it = revisions.rbegin(); it != revisions.rend(); ++it) {
      history.push_back({{"revision", (*it)["revision"]}, {"saved_at", (*it)["saved_at"]}});
    }
  }
  out["value"] = std::move(value);
  out["revision_history"] = std::move(history);
  out["source"] = "native";
  return out;
}

namespace {

Json public_record(const Json& record) { return internal::public_asset_record(record); }

// Checks a node graph and returns a copy with schema_version, id and name filled in. Nodes and
// edges are checked but copied as they came, so the trimmed ids serve only the comparison.
Json validated_graph(const Json& graph) {
  if (!graph.is_object()) throw AssetCatalogError("Node Group Asset content must be a graph");
  const Json& nodes = core::member_or_null(graph, "nodes");
  if (!nodes.is_array() || nodes.empty()) throw AssetCatalogError("Node Group Assets require at least one node");
  const Json& edges = core::member_or_null(graph, "edges");
  if (!edges.is_array()) throw AssetCatalogError("Node Group Asset edges must be a list");
  // The sizes are checked before the loops, so an oversized graph is refused without walking it.
  if (nodes.size() > MAX_NODES || edges.size() > MAX_EDGES) {
    throw AssetCatalogError("Node Group Asset exceeds the supported graph size");
  }
  std::set<std::string> ids;
  for (const auto& node : nodes) {
    if (!node.is_object()) throw AssetCatalogError("Node Group Asset nodes must be objects");
    const std::string id = clean_text(core::member_or_null(node, "id"), 160);
    const std::string type = clean_text(core::member_or_null(node, "type"), 200);
    // Ids are compared after trimming, so " a " and "a" count as a repeat. Types need only be
    // present; two nodes may share one.
    if (id.empty() || type.empty() || !ids.insert(id).second) {
      throw AssetCatalogError("Node Group Asset node ids and types must be unique");
    }
  }
  for (const auto& edge : edges) {
    if (!edge.is_object()) throw AssetCatalogError("Node Group Asset edges must be objects");
    const std::string source = clean_text(core::member_or_null(edge, "source"), 160);
    const std::string target = clean_text(core::member_or_null(edge, "target"), 160);
    // Both ends must be nodes of this same graph. With nodes a and b, an edge from a to c is
    // refused, because c would not exist wherever the group is inserted.
    if (!ids.contains(source) || !ids.contains(target)) {
      throw AssetCatalogError("Node Group Assets cannot retain external connections");
    }
  }
  Json out = graph;
  const Json& version = core::member_or_null(graph, "schema_version");
  if (version.is_null()) {
    // A missing version means 1. A given one is stored as a whole number, so the text "2" becomes
    // 2.
    out["schema_version"] = 1;
  } else {
    const auto number = whole_number(version);
    if (!number) throw AssetCatalogError("Node Group Asset schema version is invalid");
    out["schema_version"] = *number;
  }
  std::string id = clean_text(core::member_or_null(graph, "id"), NAME_LIMIT);
  out["id"] = id.empty() ? core::random_uuid4_text() : id;
  std::string name = clean_text(core::member_or_null(graph, "name"), NAME_LIMIT);
  out["name"] = name.empty() ? std::string("Asset") : name;
  return out;
}

// Builds the result from an empty object, so members not named here are dropped, unlike the image
// and video values, which keep them.
Json validated_lora(const Json& value) {
  Json out = Json::object();
  const std::string url = clean_text(core::member_or_null(value, "url"), 4096);
  const std::optional<std::string> public_url = net::public_https_url(url);
  if (!public_url) throw AssetCatalogError("LoRA Assets require a public HTTPS URL without credentials or fragments");
  // What is stored is the URL returned by the check, not the text that was given.
  out["url"] = *public_url;
  const std::string compatibility = core::ascii_lower(clean_text(core::member_or_null(value, "compatibility"), 80));
  if (compatibility != "flux1-dev" && compatibility != "flux1-kontext-dev") {
    throw AssetCatalogError("LoRA Asset compatibility must be FLUX.1 Dev or FLUX.1 Kontext Dev");
  }
  out["compatibility"] = compatibility;
  const Json& scale = core::member_or_null(value, "scale");
  // A missing or null scale means 1.0. Numeric text and booleans are refused, since only JSON
  // numbers pass the test below.
  double number = 1.0;
  if (!scale.is_null()) {
    if (!scale.is_number()) throw AssetCatalogError("LoRA Asset scale must be a number from 0 to 2");
    number = scale.get<double>();
  }
  // The finite test is needed because both range comparisons are false for a NaN. The ends 0 and 2
  // are allowed.
  if (!std::isfinite(number) || number < 0.0 || number > 2.0) {
    throw AssetCatalogError("LoRA Asset scale must be a number from 0 to 2");
  }
  // Rounds to six decimals, so 0.12345678 is stored as 0.123457.
  out["scale"] = std::round(number * 1e6) / 1e6;
  out["trigger_words"] = clean_text(core::member_or_null(value, "trigger_words"), 1000);
  out["note"] = clean_text(core::member_or_null(value, "note"), 2000);
  return out;
}

// Moves `from` over `to` when it exists.
void move_over(const fs::path& from, const fs::path& to) {
  // symlink_status looks at the name itself, so a link whose target is gone still counts as
  // present and gets moved.
  if (!fs::exists(fs::symlink_status(from))) return;
  core::rename_file(from, to);
}

}  // namespace

// The existing record is held through a shared pointer, so copying the exception while it is
// thrown and caught does not copy the JSON.
AssetNameConflictError::AssetNameConflictError(Json existing)
    : AssetCatalogError("An asset with this name already exists in that location"),
      existing_(std::make_shared<const Json>(std::move(existing))) {}

const Json& AssetNameConflictError::existing() const noexcept { return *existing_; }

Json empty_asset_catalog() {
  return Json{{"version", CATALOG_VERSION}, {"migrations", Json::object()}, {"assets", Json::array()}};
}

// An empty clock or id factory is replaced by a default here. The other two may stay empty:
// without a panel validator, brainstorm panels are refused, and without a writer, publish() uses
// the atomic file write.
ReusableAssetCatalog::ReusableAssetCatalog(fs::path path, PanelValidator validate_panel, Clock clock, IdFactory new_id,
                                           FileWriter write_file)
    : path_(std::move(path)),
      validate_panel_(std::move(validate_panel)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      new_id_(new_id ? std::move(new_id) : IdFactory(core::random_uuid4_text)),
      write_file_(std::move(write_file)) {}

ReusableAssetCatalog::~ReusableAssetCatalog() = default;

// The same suffix is spelled out in remove_stale_temporaries(), which has no object to ask, so the
// two must change together.
fs::path ReusableAssetCatalog::backup_path() const { return fs::path(path_.string() + ".backup"); }
std::size_t ReusableAssetCatalog::remove_stale_temporaries(const fs::path& path) noexcept {
  const fs::path folder = path.parent_path();
  std::size_t removed = 0;
  // Both names are swept because publish() writes the backup as well as the primary, and either
  // write can leave a temporary behind when its process ends midway.
  for (const fs::path& target : {path, fs::path(path.string() + ".backup")}) {
    removed += core::remove_stale_temporaries(folder, core::atomic_write_temporaries(target),
                                              core::StaleTemporaryRule::owner_ended);
  }
  return removed;
}

fs::path ReusableAssetCatalog::corrupt_path() const { return fs::path(path_.string() + ".corrupt"); }
fs::path ReusableAssetCatalog::previous_corrupt_path() const { return fs::path(path_.string() + ".corrupt.previous"); }

std::string ReusableAssetCatalog::now() const { return core::iso_utc_offset(clock_()); }

// Checks the content of one revision by asset type and returns the form to store. The caller must
// have checked the type against ASSET_TYPES, because a type without a branch here gets its value
// back unchanged.
Json ReusableAssetCatalog::validated_value(std::string_view type, const Json& value) const {
  if (!value.is_object()) throw AssetCatalogError("Asset content must be an object");
  // The size is checked before the work of any type begins, on the value as it was given.
  if (compact_size(value) > MAX_JSON_BYTES) throw AssetCatalogError("Asset content is too large");
  if (type == "node_group") {
    Json out = validated_graph(core::member_or_null(value, "graph"));
    Json result = value;
    result["graph"] = std::move(out);
    if (has(value, "cover")) {
      // A null cover removes the member, while an absent one is left absent.
      if (value["cover"].is_null()) {
        result.erase("cover");
      } else {
        try {
          result["cover"] = image_io::image_cover(value["cover"]);
        } catch (const AssetCatalogError&) {
          throw;
        } catch (const Error& error) {
          // Errors from the cover code are turned into catalogue errors, so callers have one
          // family to catch. The handler above comes first so that errors already of that family
          // pass with their own type.
          throw AssetCatalogError(error.what());
        }
      }
    }
    return result;
  }
  if (type == "brainstorm_panel") {
    if (!validate_panel_) throw AssetCatalogError("Brainstorm panel assets are unavailable");
    try {
      // Only the validated panel is kept; other members of the value are dropped.
      return Json{{"panel", validate_panel_(core::member_or_null(value, "panel"))}};
    } catch (const AssetCatalogError&) {
      throw;
    } catch (const Error& error) {
      throw AssetCatalogError(error.what());
    }
  }
  if (type == "image" || type == "video") {
    Json result = value;
    const std::string path = clean_text(core::member_or_null(value, "path"), 4096);
    if (path.empty()) {
      throw AssetCatalogError(std::string(type == "image" ? "Image" : "Video") + " Assets require a source path");
    }
    result["path"] = path;
    const Json& mode = core::member_or_null(value, "source_mode");
    // Only the text "linked", in any letter case, selects linked. A missing, non-text or unknown
    // mode becomes "durable".
    result["source_mode"] =
        mode.is_string() && core::casefold(mode.get<std::string>()) == "linked" ? "linked" : "durable";
    result["name"] = clean_text(core::member_or_null(value, "name"), 260);
    return result;
  }
  if (type == "lora") return validated_lora(value);
  return value;
}

// Returns the stored form of one record or throws. It runs on each record of a file or import, and
// again on each record that write() is told has changed, so its output must also pass as its
// input.
Json ReusableAssetCatalog::validated_record(const Json& record) const {
  if (!record.is_object()) throw AssetCatalogMalformedError("Asset catalog records must be objects");
  if (compact_size(record) > MAX_JSON_BYTES) throw AssetCatalogError("Asset content is too large");
  const std::string id = clean_text(core::member_or_null(record, "id"), NAME_LIMIT);
  const std::string type = clean_text(core::member_or_null(record, "type"), 80);
  const std::string name = clean_text(core::member_or_null(record, "name"), NAME_LIMIT);
  const std::string scope = core::ascii_lower(clean_text(core::member_or_null(record, "scope"), 20));
  std::string project_id = clean_text(core::member_or_null(record, "project_id"), NAME_LIMIT);
  if (id.empty() || !one_of(type, ASSET_TYPES) || name.empty() || !one_of(scope, ASSET_SCOPES)) {
    throw AssetCatalogMalformedError("Asset catalog contains an invalid record");
  }
  if (scope == "project" && project_id.empty()) {
    throw AssetCatalogMalformedError("Project Asset records require a project");
  }
  // A project id has meaning only in project scope. Clearing it elsewhere keeps it out of
  // location_key(), where a leftover id would split one location into two.
  if (scope != "project") project_id.clear();
  const Json& revisions = core::member_or_null(record, "revisions");
  if (!revisions.is_array() || revisions.empty() || revisions.size() > MAX_REVISIONS) {
    throw AssetCatalogMalformedError("Asset catalog revisions are invalid");
  }
  Json clean_revisions = Json::array();
  std::set<std::int64_t> numbers;
  for (const auto& revision : revisions) {
    if (!revision.is_object()) throw AssetCatalogMalformedError("Asset catalog revisions must be objects");
    const Json& raw = core::member_or_null(revision, "revision");
    // A missing number becomes 0 and is then refused by the test for positive numbers below, so it
    // is reported as an invalid history.
    const auto number = raw.is_null() ? std::optional<std::int64_t>(0) : whole_number(raw);
    if (!number) throw AssetCatalogMalformedError("Asset catalog revision numbers are invalid");
    const std::string saved_at = clean_text(core::member_or_null(revision, "saved_at"), std::string::npos);
    // Numbers must be positive and distinct but need not be in order or without gaps: 2, 5, 4 is
    // accepted.
    if (*number <= 0 || !numbers.insert(*number).second || saved_at.empty()) {
      throw AssetCatalogMalformedError("Asset catalog revision history is invalid");
    }
    Json value;
    try {
      value = validated_value(type, core::member_or_null(revision, "value"));
    } catch (const AssetCatalogMalformedError&) {
      throw;
    } catch (const AssetCatalogError& error) {
      // Bad content inside a stored record means that the catalogue is damaged. Raising it as
      // malformed is what lets read() turn to the backup. The handler above keeps an error that
      // already has that type.
      throw AssetCatalogMalformedError(error.what());
    }
    // Each revision is rebuilt from these three members, so unknown members of a revision are
    // dropped, while those of the record itself are kept.
    clean_revisions.push_back(Json{{"revision", *number}, {"saved_at", saved_at}, {"value", std::move(value)}});
  }
  const auto current = whole_number(core::member_or_null(record, "current_revision"));
  if (!current) throw AssetCatalogMalformedError("Asset catalog current revision is invalid");
  // The current revision must be among those stored, since the public form looks its value up by
  // that number.
  if (!numbers.contains(*current)) throw AssetCatalogMalformedError("Asset catalog current revision is unavailable");
  const Json& collections = core::member_or_null(record, "collections");
  if (!collections.is_null() && !collections.is_array()) {
    throw AssetCatalogMalformedError("Asset catalog collections are invalid");
  }
  if (collections.is_array()) {
    for (const auto& entry : collections) {
      if (!entry.is_string()) throw AssetCatalogMalformedError("Asset catalog collections are invalid");
    }
  }
  // Known members are rewritten in place so unknown ones keep their order.
  Json out = record;
  out["id"] = id;
  out["type"] = type;
  out["name"] = name;
  out["scope"] = scope;
  out["project_id"] = project_id;
  const Json& favorite = core::member_or_null(record, "favorite");
  out["favorite"] = favorite.is_null() ? false : core::truth_value(favorite);
  out["collections"] = clean_collections(collections, std::string::npos);
  out["created_at"] = instant_text(core::member_or_null(record, "created_at"));
  out["updated_at"] = instant_text(core::member_or_null(record, "updated_at"));
  out["current_revision"] = *current;
  out["revisions"] = std::move(clean_revisions);
  const std::string tool = clean_text(core::member_or_null(record, "preset_tool"), 80);
  // Without a preset workspace an order means nothing, so both members go together.
  if (tool.empty()) {
    out.erase("preset_tool");
    out.erase("preset_order");
  } else {
    if (!one_of(tool, PRESET_TOOLS)) throw AssetCatalogMalformedError("Asset catalog preset workspace is invalid");
    const Json& raw = core::member_or_null(record, "preset_order");
    const auto order = raw.is_null() ? std::optional<std::int64_t>(0) : whole_number(raw);
    if (!order || *order < 0) throw AssetCatalogMalformedError("Asset catalog preset order is invalid");
    out["preset_tool"] = tool;
    out["preset_order"] = *order;
  }
  return out;
}

// Validates a whole catalogue and returns it in the current layout. The result has exactly three
// members, so other top-level members are dropped, and ids must be unique after cleaning.
Json ReusableAssetCatalog::validated_document(const Json& document) const {
  if (!document.is_object()) throw AssetCatalogMalformedError("Asset catalog must be an object");
  const auto version = whole_number(core::member_or_null(document, "version"));
  if (!version) throw AssetCatalogMalformedError("Asset catalog version is invalid");
  // Both versions are read, but the result carries CATALOG_VERSION, so an older document is
  // upgraded by the next write.
  if (*version != 1 && *version != 2) {
    throw AssetCatalogVersionError("Asset catalog version " + std::to_string(*version) +
                                   " is not supported by this Kiv build");
  }
  const Json& assets = core::member_or_null(document, "assets");
  if (!assets.is_array() || assets.size() > MAX_ASSETS) {
    throw AssetCatalogMalformedError("Asset catalog records are invalid");
  }
  Json records = Json::array();
  std::set<std::string> ids;
  for (const auto& record : assets) {
    Json clean = validated_record(record);
    if (!ids.insert(clean["id"].get<std::string>()).second) {
      throw AssetCatalogMalformedError("Asset catalog ids must be unique");
    }
    records.push_back(std::move(clean));
  }
  Json migrations = Json::object();
  // Migrations are taken only from version 2. A version 1 document gets an empty map even if it
  // holds a member of that name.
  if (*version == 2 && has(document, "migrations")) {
    migrations = document["migrations"];
    if (!migrations.is_object()) throw AssetCatalogMalformedError("Asset catalog migrations are invalid");
  }
  return Json{{"version", CATALOG_VERSION}, {"migrations", std::move(migrations)}, {"assets", std::move(records)}};
}

// Runs the full check and discards the result, so the caller learns only whether it throws. It
// reads no held state and needs no lock.
void ReusableAssetCatalog::validate_payload(const Json& payload) const { (void)validated_document(payload); }

namespace {

// A missing file is an ordinary result because read() answers it differently from a damaged one:
// it tries the backup and otherwise starts empty.
enum class Load { loaded, missing };

// Loads one file into `out`; a missing file is reported, never raised.
Load load_file(const fs::path& path, Json& out) {
  // Checked before reading, so a link at this name is reported as such and never followed to
  // another file.
  if (core::is_symlink_entry(path)) throw AssetCatalogUnreadableError("Asset catalog cannot be a symbolic link");
  std::optional<core::RegularFile> file;
  try {
    file = core::read_regular_file(path, MAX_CATALOG_BYTES);
  } catch (const Error&) {
    throw AssetCatalogUnreadableError("Asset catalog cannot be read");
  }
  if (!file) {
    std::error_code error;
    // No file came back although the name exists, so something other than a readable regular file
    // is there. Calling it missing would let read() publish a backup over it.
    if (fs::exists(fs::symlink_status(path, error))) throw AssetCatalogUnreadableError("Asset catalog cannot be read");
    return Load::missing;
  }
  // Too large counts as malformed, not unreadable, so read() may still recover from the backup.
  if (file->too_large) throw AssetCatalogMalformedError("Asset catalog is too large");
  try {
    out = core::parse_json(file->bytes, core::JsonLimits{MAX_CATALOG_BYTES, MAX_DEPTH});
  } catch (const Error&) {
    throw AssetCatalogMalformedError("Asset catalog is malformed JSON");
  }
  return Load::loaded;
}

// Primary and backup are both written from this one form, so after a completed write they hold the
// same text.
std::string document_text(const Json& document) {
  return core::to_indented_json(document, {.escaping = core::JsonEscaping::utf8, .trailing_newline = true});
}

// Writes one file through the injected writer or the atomic default, creating its folder first.
// Standard exceptions from either step become AssetCatalogUnreadableError, so callers need not
// know which writer is in use.
void publish(const ReusableAssetCatalog::FileWriter& write_file, const fs::path& target, const std::string& text) {
  try {
    core::create_private_directories(target.parent_path());
    if (write_file) {
      write_file(target, text);
    } else {
      core::write_file_atomic(target, text);
    }
  } catch (const Error&) {
    throw AssetCatalogUnreadableError("Asset catalog could not be written safely");
  } catch (const std::exception&) {
    throw AssetCatalogUnreadableError("Asset catalog could not be written safely");
  }
}

// The version of what the primary's name holds now; nothing when it is
// missing or cannot be examined (the read that follows says why).
std::optional<core::FileVersion> primary_version(const fs::path& path) {
  try {
    return core::file_version(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

// Returns the held document, reading it again when the primary file has changed since. The caller
// must hold the lock, and the reference is good only until the next call that replaces held_.
ReusableAssetCatalog::Document& ReusableAssetCatalog::current() {
  // The held version is tested first because two empty versions would compare equal, and a
  // document without a version would then be reused.
  if (held_ && held_->version && primary_version(path_) == held_->version) return held_->document;
  held_.reset();
  // Taken before and after the read. Should another process replace the file in between, the two
  // differ and the document cannot be tied to either version.
  const auto before = primary_version(path_);
  bool published = false;
  Document document = read(published);
  const auto after = primary_version(path_);
  // What was read stands for the primary only when nothing replaced it during
  // the read, or when the read itself published it.
  const bool trusted = after && (published || before == after);
  // Without a version the document serves this call only, and the next one reads again. That is
  // also the case while no catalogue file exists yet.
  held_ = std::make_unique<Held>(Held{std::move(document), trusted ? after : std::nullopt});
  return held_->document;
}

// Produces a validated document from the primary, else from the backup, else an empty one, and
// sets `published` when it wrote the primary itself. That flag tells current() that a changed file
// version is its own doing.
ReusableAssetCatalog::Document ReusableAssetCatalog::read(bool& published) {
  Json document;
  std::exception_ptr primary_error;
  Load primary = Load::missing;
  try {
    primary = load_file(path_, document);
    if (primary == Load::loaded) document = validated_document(document);
  } catch (const AssetCatalogMalformedError&) {
    // Only a malformed primary is held back for recovery. Other errors leave at once, so a file
    // that may be intact is not moved aside.
    primary_error = std::current_exception();
  }
  if (primary_error) {
    // Only a backup that loads and validates replaces a damaged primary;
    // otherwise nothing is moved and the primary's error stands.
    Json backup;
    bool usable = false;
    try {
      if (load_file(backup_path(), backup) == Load::loaded) {
        backup = validated_document(backup);
        usable = true;
      }
    } catch (const AssetCatalogError&) {
    }
    if (!usable) std::rethrow_exception(primary_error);
    try {
      // The order matters, because a rename replaces its target: the earlier damaged copy moves on
      // first, then the primary takes its place. Two damaged copies are kept at most.
      move_over(corrupt_path(), previous_corrupt_path());
      core::rename_file(path_, corrupt_path());
      if (::chmod(corrupt_path().c_str(), 0600) != 0) throw OSError("chmod failed", errno);
      // The folder is synced so that the preserved copy's new name is on disk before a new primary
      // is published.
      core::sync_directory_if_supported(path_.parent_path());
    } catch (const std::exception&) {
      throw AssetCatalogUnreadableError("Asset catalog is malformed and could not be preserved for recovery");
    }
    publish(write_file_, path_, document_text(backup));
    published = true;
    document = std::move(backup);
  } else if (primary == Load::missing) {
    Json backup;
    // With neither file present the catalogue is empty, and nothing is written until the first
    // change.
    if (load_file(backup_path(), backup) == Load::missing) return Document{Json::object(), {}};
    // A damaged backup is not caught here, so its error reaches the caller and does not pass for
    // an empty catalogue.
    document = validated_document(backup);
    publish(write_file_, path_, document_text(document));
    published = true;
  }
  Document out;
  out.migrations = std::move(document["migrations"]);
  out.assets.reserve(document["assets"].size());
  for (auto& record : document["assets"]) out.assets.push_back(std::move(record));
  return out;
}

// Publishes the document. Only records in the half-open range from first_changed to end_changed
// are validated again, as the others passed when they were read. A caller that changes checked
// members of more records must widen the range.
void ReusableAssetCatalog::write(Document& document, std::size_t first_changed, std::size_t end_changed) {
  std::vector<Json>& assets = document.assets;
  if (assets.size() > MAX_ASSETS) throw AssetCatalogMalformedError("Asset catalog records are invalid");
  for (std::size_t i = first_changed; i < end_changed; ++i) assets[i] = validated_record(assets[i]);
  {
    // The views point into the records' own id strings, so the set ends with this block, before
    // the records are moved.
    std::unordered_set<std::string_view> ids;
    ids.reserve(assets.size());
    for (const auto& record : assets) {
      if (!ids.insert(record["id"].get_ref<const std::string&>()).second) {
        throw AssetCatalogMalformedError("Asset catalog ids must be unique");
      }
    }
  }
  // The records are lent to the document being written and taken back.
  Json whole = Json::object();
  whole["version"] = CATALOG_VERSION;
  whole["migrations"] = document.migrations;
  // The reference points into `whole`, so assets is added last; adding another member afterwards
  // could move it. Lending the records avoids copying the whole catalogue for each write.
  Json& lent = whole["assets"] = Json::array();
  lent.get_ref<Json::array_t&>().reserve(assets.size());
  for (auto& record : assets) lent.push_back(std::move(record));
  std::string text;
  try {
    text = document_text(whole);
  } catch (...) {
    // The records must return to the document even when serializing fails, or it would be left
    // holding emptied entries.
    for (std::size_t i = 0; i < assets.size(); ++i) assets[i] = std::move(lent[i]);
    throw;
  }
  for (std::size_t i = 0; i < assets.size(); ++i) assets[i] = std::move(lent[i]);
  // When the primary cannot be published, the backup would hold the refused
  // change and recovery could bring it back: the previous primary (valid, as
  // the read before this write just checked) goes back to the backup.
  std::optional<std::string> previous;
  try {
    // Read before anything is published, because this text is needed only if the primary fails
    // later. If it cannot be read, the write goes on without a way to put the backup back.
    if (auto file = core::read_regular_file(path_, MAX_CATALOG_BYTES); file && !file->too_large) {
      previous = std::move(file->bytes);
    }
  } catch (const Error&) {
  }
  // The backup goes first, so an interruption between the two writes leaves the old primary and
  // the new backup, both complete.
  publish(write_file_, backup_path(), text);
  try {
    publish(write_file_, path_, text);
  } catch (const AssetCatalogError&) {
    if (previous) {
      try {
        publish(write_file_, backup_path(), *previous);
      } catch (const AssetCatalogError&) {
      }
    }
    throw;
  }
  // The usual case, where the document is the held one and only its version moves on. Recording
  // the new version lets the next current() skip reading what was just written.
  if (held_ && &held_->document == &document) {
    held_->version = primary_version(path_);
  } else {
    held_ = std::make_unique<Held>(Held{std::move(document), primary_version(path_)});
  }
}

std::vector<Json> ReusableAssetCatalog::list() {
  std::lock_guard guard(lock_);
  const Document& document = current();
  std::vector<Json> out;
  out.reserve(document.assets.size());
  // Copies are returned because the held document may change as soon as the lock is released.
  for (const auto& record : document.assets) out.push_back(public_record(record));
  return out;
}

Json ReusableAssetCatalog::get(const std::string& asset_id) {
  std::lock_guard guard(lock_);
  for (const auto& record : current().assets) {
    if (record["id"] == asset_id) return public_record(record);
  }
  throw AssetNotFoundError(asset_id);
}

namespace {

std::vector<Json>::iterator find_record(std::vector<Json>& records, std::string_view id) {
  return std::find_if(records.begin(), records.end(),
                      [&](const Json& record) { return record["id"].get_ref<const std::string&>() == id; });
}

// The text of a payload member, else of the existing record's, cleaned.
std::string chosen_text(const Json& payload, const Json* existing, const char* key, std::size_t limit) {
  // A member that is present wins even when its text is empty, so an empty preset_tool clears the
  // preset, while null or a missing member keeps the stored text.
  if (has(payload, key) && !payload[key].is_null()) return clean_text(payload[key], limit);
  return existing != nullptr ? clean_text(core::member_or_null(*existing, key), limit) : std::string();
}

}  // namespace

// Creates an asset, or adds a revision to the one named by asset_id. The metadata is settled first
// from payload and stored record, then a name collision is resolved as `conflict` says, then the
// content is validated and the record written.
Json ReusableAssetCatalog::save(const Json& payload, const std::optional<std::string>& asset_id,
                                std::string_view conflict) {
  if (!payload.is_object()) throw AssetCatalogError("Asset content must be an object");
  std::lock_guard guard(lock_);
  ChangeScope changing(held_);
  // This is a reference into held_, so the edits below change the document in memory before
  // write() puts it on disk.
  Document& document = current();
  std::vector<Json>& records = document.assets;
  auto existing = records.end();
  if (asset_id) {
    existing = find_record(records, *asset_id);
    if (existing == records.end()) throw AssetNotFoundError(*asset_id);
  }
  const Json* base = existing != records.end() ? &*existing : nullptr;
  const std::string type = chosen_text(payload, base, "type", 80);
  if (!one_of(type, ASSET_TYPES)) throw AssetCatalogError("Unknown asset type");
  std::string name = chosen_text(payload, base, "name", NAME_LIMIT);
  if (name.empty()) throw AssetCatalogError("Asset name is required");
  std::string scope = core::ascii_lower(chosen_text(payload, base, "scope", 20));
  if (scope.empty()) scope = "my";
  if (!one_of(scope, ASSET_SCOPES)) throw AssetCatalogError("Unknown asset scope");
  std::string project_id = chosen_text(payload, base, "project_id", NAME_LIMIT);
  if (scope == "project" && project_id.empty()) throw AssetCatalogError("Project Assets require a project");
  if (scope == "my") project_id.clear();
  const std::string tool = chosen_text(payload, base, "preset_tool", 80);
  if (!tool.empty() && !one_of(tool, PRESET_TOOLS)) throw AssetCatalogError("Unknown preset workspace");
  std::int64_t preset_order = 0;
  {
    const Json& raw = has(payload, "preset_order") && !payload["preset_order"].is_null() ? payload["preset_order"]
                      : base != nullptr ? core::member_or_null(*base, "preset_order")
                                        : Json(0);
    const auto order = raw.is_null() ? std::optional<std::int64_t>(0) : whole_number(raw);
    if (!order || *order < 0) throw AssetCatalogError("Preset order must be a positive integer");
    preset_order = *order;
  }

  // A small stand-alone record lets location_key() build the new location exactly as it does for
  // stored records.
  const Json probe{{"type", type}, {"scope", scope}, {"project_id", project_id}, {"preset_tool", tool}};
  const std::string location = location_key(probe);
  const auto collides = [&](const Json& record, const std::string& folded, bool skip_self) {
    // The asset being saved may keep its own name, so it is skipped in the first search but not
    // when a numbered name is sought.
    if (skip_self && asset_id && record["id"] == *asset_id) return false;
    return location_key(record) == location && folded_name(record) == folded;
  };
  const std::string folded = core::casefold(name);
  const auto collision =
      std::find_if(records.begin(), records.end(), [&](const Json& record) { return collides(record, folded, true); });
  if (collision != records.end()) {
    std::string choice = core::ascii_lower(core::strip_text(conflict));
    // The save now goes to the record that already has the name, and its content becomes that
    // record's next revision.
    if (choice == "update") {
      existing = collision;
    } else if (choice == "new") {
      // The base is cut so the name with its suffix still fits, and the
      // search runs on the final text, so a cut never yields a stored twin.
      for (std::size_t n = 2;; ++n) {
        const std::string suffix = " " + std::to_string(n);
        // The suffix is plain ASCII, so its byte count equals its characters: " 2" leaves 158 of
        // the 160 for the name. With "Sky" and "Sky 2" stored, the result is "Sky 3".
        std::string candidate = core::strip_text(core::cut_code_points(name, NAME_LIMIT - suffix.size())) + suffix;
        const std::string candidate_folded = core::casefold(candidate);
        if (std::none_of(records.begin(), records.end(),
                         [&](const Json& record) { return collides(record, candidate_folded, false); })) {
          name = std::move(candidate);
          break;
        }
      }
    } else {
      throw AssetNameConflictError(public_record(*collision));
    }
  }
  // Worked out again because a collision may have chosen another record since `base` was first
  // set.
  base = existing != records.end() ? &*existing : nullptr;
  // Content is required on each save: a missing value arrives as null and is refused as not being
  // an object. It is not taken over from the stored record as name and scope are.
  Json value = validated_value(type, core::member_or_null(payload, "value"));
  const std::string instant = now();

  Json* record = nullptr;
  if (base == nullptr) {
    if (records.size() >= MAX_ASSETS) throw AssetCatalogError("Asset catalog is full");
    Json created = Json::object();
    created["id"] = new_id_();
    created["type"] = type;
    created["name"] = name;
    created["scope"] = scope;
    created["project_id"] = project_id;
    const Json& favorite = core::member_or_null(payload, "favorite");
    created["favorite"] = favorite.is_null() ? false : core::truth_value(favorite);
    created["collections"] = clean_collections(core::member_or_null(payload, "collections"), COLLECTION_LIMIT);
    created["created_at"] = instant;
    created["updated_at"] = instant;
    created["current_revision"] = 1;
    created["revisions"] = Json::array({Json{{"revision", 1}, {"saved_at", instant}, {"value", std::move(value)}}});
    if (!tool.empty()) {
      created["preset_tool"] = tool;
      created["preset_order"] = preset_order;
    }
    records.push_back(std::move(created));
    // Taken after push_back, which may move the whole vector and would leave an earlier pointer
    // dangling.
    record = &records.back();
  } else {
    record = &*existing;
    Json& revisions = (*record)["revisions"];
    // The next number follows the highest one stored, so an imported history
    // whose current revision is not its newest can still grow.
    std::int64_t highest = core::member_or_null(*record, "current_revision").get<std::int64_t>();
    for (const auto& revision : revisions) highest = std::max(highest, revision["revision"].get<std::int64_t>());
    (*record)["type"] = type;
    (*record)["name"] = name;
    (*record)["scope"] = scope;
    (*record)["project_id"] = project_id;
    // On an update, a missing or null favorite keeps the stored mark.
    if (const Json& favorite = core::member_or_null(payload, "favorite"); !favorite.is_null()) {
      (*record)["favorite"] = core::truth_value(favorite);
    }
    (*record)["collections"] = has(payload, "collections") && !payload["collections"].is_null()
                                   ? clean_collections(payload["collections"], COLLECTION_LIMIT)
                                   : clean_collections(core::member_or_null(*record, "collections"), COLLECTION_LIMIT);
    (*record)["updated_at"] = instant;
    if (!tool.empty()) {
      (*record)["preset_tool"] = tool;
      (*record)["preset_order"] = preset_order;
    } else {
      record->erase("preset_tool");
      record->erase("preset_order");
    }
    revisions.push_back(Json{{"revision", highest + 1}, {"saved_at", instant}, {"value", std::move(value)}});
    // Drops from the front, the oldest by position. The new revision was just appended, so the one
    // that becomes current is never dropped.
    if (revisions.size() > MAX_REVISIONS) revisions.erase(revisions.begin(), revisions.end() - MAX_REVISIONS);
    (*record)["current_revision"] = highest + 1;
  }
  // This measures the record with its whole history, so content that fits alone can still be
  // refused when earlier revisions take up the room.
  if (compact_size(*record) > MAX_JSON_BYTES) throw AssetCatalogError("Asset content is too large");
  const Json result = public_record(*record);
  // write() wants an index range, here that of the single record touched.
  const auto changed = static_cast<std::size_t>(record - records.data());
  write(document, changed, changed + 1);
  return result;
}

// Changes order, favorite, collections or name without adding a revision. Each part runs only when
// the payload has its member, and the order comes first.
Json ReusableAssetCatalog::update_metadata(const std::string& asset_id, const Json& payload) {
  std::lock_guard guard(lock_);
  ChangeScope changing(held_);
  Document& document = current();
  std::vector<Json>& records = document.assets;
  auto target = find_record(records, asset_id);
  if (target == records.end()) throw AssetNotFoundError(asset_id);
  const std::size_t index = static_cast<std::size_t>(target - records.begin());

  if (has(payload, "before_id")) {
    // An empty or null before_id means the end of the group.
    const std::string before = clean_text(payload["before_id"], std::string::npos);
    // A group is a scope and project together. The type plays no part, so assets of different
    // types are ordered in one sequence.
    const auto same_place = [&](const Json& record) {
      return record["scope"] == records[index]["scope"] && record["project_id"] == records[index]["project_id"];
    };
    // Assets without a stored order come first, newest first, followed by the ordered ones by
    // number. A newly saved asset therefore appears ahead of those already arranged.
    std::vector<std::size_t> unordered;
    std::vector<std::size_t> ordered;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!same_place(records[i])) continue;
      (core::member_or_null(records[i], "display_order").is_number_integer() ? ordered : unordered).push_back(i);
    }
    std::stable_sort(unordered.begin(), unordered.end(), [&](std::size_t a, std::size_t b) {
      const auto& ua = records[a]["updated_at"].get_ref<const std::string&>();
      const auto& ub = records[b]["updated_at"].get_ref<const std::string&>();
      // Instants are compared as text, which follows time as long as they share one ISO form.
      // Equal instants fall back to the id, so the result does not depend on file order.
      if (ua != ub) return ua > ub;
      return records[a]["id"].get_ref<const std::string&>() > records[b]["id"].get_ref<const std::string&>();
    });
    std::stable_sort(ordered.begin(), ordered.end(), [&](std::size_t a, std::size_t b) {
      return records[a]["display_order"].get<std::int64_t>() < records[b]["display_order"].get<std::int64_t>();
    });
    std::vector<std::size_t> group = unordered;
    group.insert(group.end(), ordered.begin(), ordered.end());
    std::map<std::string, std::size_t> by_id;
    for (std::size_t position = 0; position < group.size(); ++position) {
      by_id[records[group[position]]["id"].get<std::string>()] = position;
    }
    if (!before.empty() && !by_id.contains(before)) throw AssetCatalogError("Reorder within the same Asset location");
    // A caller that shows only some of the group can send the order it shows. The named assets are
    // rearranged among the places they already hold, and the others stay where they are.
    if (has(payload, "visible_order")) {
      const Json& visible = payload["visible_order"];
      if (!visible.is_array()) throw AssetCatalogError("Reorder within the same Asset location");
      std::vector<std::size_t> positions;
      std::set<std::string> seen;
      for (const auto& entry : visible) {
        if (!entry.is_string() || !seen.insert(entry.get<std::string>()).second ||
            !by_id.contains(entry.get<std::string>())) {
          throw AssetCatalogError("Reorder within the same Asset location");
        }
        positions.push_back(by_id[entry.get<std::string>()]);
      }
      std::vector<std::size_t> named;
      for (const auto position : positions) named.push_back(group[position]);
      // With the group A, B, C, D and visible order D, B, the places are 3 and 1. Sorted to 1 and
      // 3 they receive D and B in turn, which gives A, D, C, B.
      std::sort(positions.begin(), positions.end());
      for (std::size_t i = 0; i < positions.size(); ++i) group[positions[i]] = named[i];
    }
    if (before != asset_id) {
      // The moved asset is taken out before the target is looked up, as erasing shifts what
      // follows. Moving C before A in A, B, C gives C, A, B.
      group.erase(std::find(group.begin(), group.end(), index));
      auto at = group.end();
      if (!before.empty()) {
        at = std::find_if(group.begin(), group.end(), [&](std::size_t i) { return records[i]["id"] == before; });
      }
      group.insert(at, index);
      // The whole group is numbered from 0, so assets that had no order get one too and later
      // moves start from a complete sequence.
      for (std::size_t position = 0; position < group.size(); ++position) {
        records[group[position]]["display_order"] = static_cast<std::int64_t>(position);
      }
    }
  }
  Json& record = records[index];
  if (has(payload, "favorite")) record["favorite"] = core::truth_value(payload["favorite"]);
  // Here a null or other non-array value empties the collections, while in save() null keeps them.
  if (has(payload, "collections")) record["collections"] = clean_collections(payload["collections"], COLLECTION_LIMIT);
  if (has(payload, "name")) {
    const std::string name = clean_text(payload["name"], NAME_LIMIT);
    if (name.empty()) throw AssetCatalogError("Asset name is required");
    const std::string location = location_key(record);
    const std::string folded = core::casefold(name);
    for (const auto& other : records) {
      // The asset itself is left out, so changing only the letter case of its own name is allowed.
      if (other["id"] != asset_id && location_key(other) == location && folded_name(other) == folded) {
        throw AssetNameConflictError(public_record(other));
      }
    }
    record["name"] = name;
    // Only a rename moves the time on. Reordering, favorites and collections leave it, so they do
    // not disturb the newest-first order above.
    record["updated_at"] = now();
  }
  const Json result = public_record(record);
  // One record is validated again even though a reorder may have touched the whole group: the
  // others changed only in display_order, which the record validator does not look at.
  write(document, index, index + 1);
  return result;
}

void ReusableAssetCatalog::remove(const std::string& asset_id) {
  std::lock_guard guard(lock_);
  ChangeScope changing(held_);
  Document& document = current();
  const auto target = find_record(document.assets, asset_id);
  if (target == document.assets.end()) throw AssetNotFoundError(asset_id);
  document.assets.erase(target);
  // An empty range, since no remaining record changed. The backup is rewritten as well, so a later
  // recovery does not bring the removed asset back.
  write(document, 0, 0);
}

namespace {

// Capital letters do not match, so only names in the lower-case form are recognised.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Every `path` member naming an image-store record file, at any depth,
// walked with an explicit stack so depth costs no native stack.
void collect_record_file_names(const Json& root, std::set<std::string>& out) {
  std::vector<const Json*> stack{&root};
  while (!stack.empty()) {
    const Json* value = stack.back();
    stack.pop_back();
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        if (it.key() == "path" && it.value().is_string()) {
          const auto& text = it.value().get_ref<const std::string&>();
          // Both separators are looked for, so paths written with backslashes are understood on
          // other systems too.
          const auto slash = text.find_last_of("/\\");
          const std::string_view name =
              slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
          for (const std::string_view suffix : {".npy", ".json", ".icc"}) {
            // The length must match exactly: 68 characters for ".npy" and ".icc", 69 for ".json".
            // A longer name that merely ends in such a hash and suffix is not taken.
            if (name.size() == 64 + suffix.size() && name.ends_with(suffix) && is_lower_hex64(name.substr(0, 64))) {
              out.emplace(name.substr(0, 64));
            }
          }
        }
        stack.push_back(&it.value());
      }
    } else if (value->is_array()) {
      for (const auto& element : *value) stack.push_back(&element);
    }
  }
}

}  // namespace

// Gathers the image hashes that the catalogue still refers to. All stored revisions are walked,
// not only the current one, so images of older revisions stay owned until the revision is dropped.
std::set<std::string> ReusableAssetCatalog::owned_image_hashes() {
  std::lock_guard guard(lock_);
  const Document& document = current();
  std::set<std::string> out;
  for (const auto& record : document.assets) {
    // Two collectors run on the same revisions and their results are joined: one for image
    // references, the other for paths that name a record file directly.
    for (const auto& hash : image_io::referenced_image_hashes(record["revisions"])) out.insert(hash);
    collect_record_file_names(record["revisions"], out);
  }
  return out;
}

bool ReusableAssetCatalog::has_migration(const std::string& name) {
  std::lock_guard guard(lock_);
  return current().migrations.contains(name);
}

// Unlike list(), this returns the records with their full revisions, in the layout that
// merge_payload() validates, so an export can be merged elsewhere.
Json ReusableAssetCatalog::export_payload() {
  std::lock_guard guard(lock_);
  const Document& document = current();
  Json out = Json::object();
  out["version"] = CATALOG_VERSION;
  out["migrations"] = document.migrations;
  out["assets"] = Json::array();
  for (const auto& record : document.assets) out["assets"].push_back(record);
  return out;
}

// Adds the assets of another catalogue whose name is still free in their location, and returns how
// many were added. Stored assets are never overwritten.
std::size_t ReusableAssetCatalog::merge_payload(const Json& payload) {
  // Validated before the lock is taken, as this needs no held state, and before any record
  // changes, so one invalid record refuses the whole import.
  const Json imported = validated_document(payload);
  std::lock_guard guard(lock_);
  ChangeScope changing(held_);
  Document& document = current();
  std::vector<Json>& records = document.assets;
  const std::size_t first_added = records.size();
  std::set<std::string> names;
  std::set<std::string> ids;
  for (const auto& record : records) {
    names.insert(location_key(record) + '\n' + folded_name(record));
    ids.insert(record["id"].get<std::string>());
  }
  std::size_t added = 0;
  for (const auto& record : imported["assets"]) {
    // The set also grows with the import, so of two imported records with one location and name
    // the first wins. If "Sky" is stored, an imported "sky" of the same type and place is skipped.
    if (!names.insert(location_key(record) + '\n' + folded_name(record)).second) continue;
    Json copy = record;
    // An id already in use does not mean the same asset, as the names differ or the places do. The
    // import gets a fresh id, drawn until it is unused among stored and added records.
    if (ids.contains(copy["id"].get<std::string>())) {
      std::string id;
      do {
        id = new_id_();
      } while (ids.contains(id));
      copy["id"] = id;
    }
    ids.insert(copy["id"].get<std::string>());
    records.push_back(std::move(copy));
    ++added;
  }
  // Nothing new means no write, so repeating an import leaves both files as they are.
  if (added == 0) return 0;
  if (records.size() > MAX_ASSETS) throw AssetCatalogMalformedError("Asset catalog records are invalid");
  // The added records sit together at the end, so they form the changed range.
  write(document, first_added, records.size());
  return added;
}

}  // namespace tessary::workflows
