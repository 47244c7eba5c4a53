/*
 * Serves the project, preset and reusable asset endpoints on top of two catalogues. Handlers fetch
 * the running services, parse the body, take the storage sweep lock if they write, and then call
 * the catalogue inside wrappers that turn its exceptions into API errors. Those wrappers are
 * nested, and an inner one handles its own kinds of failure and lets the rest travel outward.
 * Preset and asset listings first run the legacy preset import, so they reflect its result. The
 * media preview stands apart: it follows a path stored in a record to a file on disk and checks it
 * step by step before streaming it.
 */
#include "server/routes/asset_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/media_types.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "server/api_error.hpp"
#include "server/internal/file_response.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "settings/export_folder.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/storage_locations.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/project_catalog.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace asset_routes {

using Services = std::shared_ptr<const AssetRouteServices>;
using Source = FamilyServicesSource<AssetRouteServices>;

// ---- failures ------------------------------------------------------------------

constexpr internal::FailureAnswer PROJECT_NOT_FOUND{.status = 404,
                                                    .code = "project_not_found",
                                                    .expected = internal::ExpectedFailures::key,
                                                    .message = "Project does not exist"};
// Sets no message of its own, unlike the not-found answer above, which replaces the catalogue's
// text with a fixed sentence.
constexpr internal::FailureAnswer PROJECT_NOT_SAVED{
    .status = 422, .code = "project_not_saved", .expected = internal::ExpectedFailures::file_type_and_value};
constexpr internal::FailureAnswer PRESETS_REFUSED{
    .status = 422,
    .code = "invalid_presets",
    .expected = internal::ExpectedFailures::type | internal::ExpectedFailures::value};
constexpr const char* ASSET_NOT_FOUND = "Asset does not exist";
// The image and video families; never a page, a script or a vector drawing.
constexpr std::uint32_t PREVIEW_MEDIA = core::MEDIA_RASTER | core::MEDIA_GIF | core::MEDIA_TIFF | core::MEDIA_MP4 |
                                        core::MEDIA_QUICKTIME | core::MEDIA_WEBM;

// A record as answered: the preset members and the display order are always
// present, null when not set.
Json answered_asset(Json record) {
  // The record is taken by value, so the nulls are added to the answer only and the catalogue's
  // data is untouched. A member that is present keeps its value.
  for (const char* member : {"preset_tool", "preset_order", "display_order"}) {
    if (!record.contains(member)) record[member] = nullptr;
  }
  return record;
}

// Chooses what a caller learns from a name collision. Only saving an asset uses `answered`, since
// its request can be repeated with another "conflict" choice; the other steps have no such choice
// to offer.
enum class NameConflict {
  answered,    // 409 "asset_name_conflict" with the colliding record
  as_refusal,  // the fallback answer, with the catalogue's message
};

// A catalogue step: an unknown id answers 404, a name collision as `conflict`
// says, every other catalogue failure as the shared mapping does.
template <typename Step>
auto asset_step(std::string_view fallback, NameConflict conflict, Step&& step) -> decltype(step()) {
  // The specific catches sit inside the general mapping so that they see the catalogue's
  // exceptions first; the outer wrapper handles only what they do not translate.
  return answer_asset_catalog_failures(fallback, [&] {
    try {
      return step();
    } catch (const workflows::AssetNotFoundError&) {
      throw APIError(404, "asset_not_found", ASSET_NOT_FOUND);
    } catch (const workflows::AssetNameConflictError& error) {
      // A bare rethrow keeps the exception's own type, which the surrounding mapping needs in
      // order to recognise it.
      if (conflict == NameConflict::as_refusal) throw;
      throw APIError(409, "asset_name_conflict", error.what(), Json{{"existing", answered_asset(error.existing())}});
    }
  });
}

HttpResponse answer(const Json& body) { return json_response(200, core::to_compact_json(body)); }

// Callers run this before taking the sweep lock and outside their failure wrappers, so an error it
// throws is not reported under a route's fallback code.
void import_legacy_presets(const AssetRouteServices& services) { services.legacy_presets->ensure(); }

// ---- projects ------------------------------------------------------------------

void register_project_routes(Router& router, const Source& source) {
  router.get("/api/projects", [source](HttpRequest&) {
    const Services services = source->running();
    return answer(Json{{"projects", services->projects.list()}});
  });
  router.post("/api/projects", [source](HttpRequest& request) {
    const Services services = source->running();
    Json body = json_object_body(request);
    body.erase("id");  // a new project always gets a new id
    // Taken after the body is parsed, so a malformed request never waits for it. It is held until
    // the handler returns, covering the whole save; every writing route here follows this pattern.
    std::lock_guard sweep(services->storage_sweep_lock);
    return internal::answer_failures_as(PROJECT_NOT_SAVED, [&] {
      return answer(Json{{"project", services->projects.save(body)}});
    });
  });
  router.add("PATCH", "/api/projects/{project_id}", [source](HttpRequest& request) {
    const Services services = source->running();
    const Json body = json_object_body(request);
    const std::string& project_id = request.path_params.at("project_id");
    std::lock_guard sweep(services->storage_sweep_lock);
    // The order of the wrappers matters: the inner one answers file, type and value failures as
    // 422, while a key failure, meaning an unknown project, passes through it and becomes the 404.
    return internal::answer_failures_as(PROJECT_NOT_FOUND, [&] {
      return internal::answer_failures_as(PROJECT_NOT_SAVED, [&] {
        return answer(Json{{"project", services->projects.save(body, project_id)}});
      });
    });
  });
  router.add("DELETE", "/api/projects/{project_id}", [source](HttpRequest& request) {
    const Services services = source->running();
    std::lock_guard sweep(services->storage_sweep_lock);
    // The removal yields no value, so success is simply reaching the next line; an unknown id
    // leaves through the 404.
    internal::answer_failures_as(PROJECT_NOT_FOUND,
                                 [&] { services->projects.remove(request.path_params.at("project_id")); });
    return answer(Json{{"deleted", true}, {"workflows_preserved", true}});
  });
}

// ---- presets -------------------------------------------------------------------

void register_preset_routes(Router& router, const Source& source) {
  router.get("/api/presets", [source](HttpRequest&) {
    const Services services = source->running();
    // Comes before the catalogue is read, so presets brought in by the import already appear in
    // this answer.
    import_legacy_presets(*services);
    return answer_asset_catalog_failures(ASSET_CATALOG_UNAVAILABLE, [&] {
      return answer(Json{{"presets", services->assets.presets()}});
    });
  });
  router.post("/api/presets", [source](HttpRequest& request) {
    const Services services = source->running();
    const Json body = json_object_body(request);
    import_legacy_presets(*services);
    // Runs before the lock and outside both failure wrappers, so a body it refuses is answered
    // with its own error and replaces nothing.
    const Json lists = normalize_presets(body);
    std::lock_guard sweep(services->storage_sweep_lock);
    return answer_asset_catalog_failures("invalid_presets", [&] {
      // Type and value errors are answered here; other catalogue failures reach the outer wrapper,
      // which falls back to the same "invalid_presets" code.
      return internal::answer_failures_as(PRESETS_REFUSED, [&] {
        return answer(Json{{"presets", services->assets.replace_presets(lists)}});
      });
    });
  });
}

// ---- assets --------------------------------------------------------------------

// The members of an asset save request, each of its own kind; null members
// count as absent and unknown ones are ignored.
struct AssetSaveRequest {
  // Holds only the members the request really carried, so the catalogue can tell an omitted member
  // from one that was set.
  Json payload = Json::object();
  std::optional<std::string> id;
  std::string conflict = "refuse";
};

// Copies known members one by one, so an unknown member cannot enter the payload. The id and the
// conflict choice are kept out of it because `save` takes them as separate arguments.
AssetSaveRequest read_asset_save(const Json& body) {
  AssetSaveRequest request;
  for (const char* name : {"type", "name", "scope", "project_id", "preset_tool"}) {
    if (auto text = optional_text_body_member(body, name)) request.payload[name] = std::move(*text);
  }
  if (auto favorite = optional_boolean_body_member(body, "favorite")) request.payload["favorite"] = *favorite;
  if (auto collections = optional_text_list_body_member(body, "collections")) {
    request.payload["collections"] = std::move(*collections);
  }
  if (auto value = optional_object_body_member(body, "value")) request.payload["value"] = std::move(*value);
  if (auto order = whole_number_member(body, "preset_order")) request.payload["preset_order"] = *order;
  if (auto id = optional_text_body_member(body, "id")) {
    // " a1 " becomes "a1", and an id of blanks only leaves `request.id` empty, the same as sending
    // none.
    std::string trimmed = core::strip_text(*id);
    if (!trimmed.empty()) request.id = std::move(trimmed);
  }
  // Case and surrounding blanks are forgiven, so " Update " means "update". An absent member means
  // "refuse", the choice that needs no decision from the sender.
  const std::string conflict =
      core::to_lower(core::strip_text(optional_text_body_member(body, "conflict").value_or("refuse")));
  if (conflict != "new" && conflict != "refuse" && conflict != "update") {
    throw APIError(422, "invalid_asset_conflict", "Unknown asset conflict choice");
  }
  request.conflict = conflict;
  return request;
}

// Admits a narrower set than a save: members such as "type", "value" or "project_id" are dropped
// without an error, so this route cannot change them. Only members that were sent enter the
// payload.
Json read_asset_metadata(const Json& body) {
  Json payload = Json::object();
  for (const char* name : {"name", "before_id"}) {
    if (auto text = optional_text_body_member(body, name)) payload[name] = std::move(*text);
  }
  if (auto favorite = optional_boolean_body_member(body, "favorite")) payload["favorite"] = *favorite;
  for (const char* name : {"collections", "visible_order"}) {
    if (auto texts = optional_text_list_body_member(body, name)) payload[name] = std::move(*texts);
  }
  return payload;
}

// A record without an order counts as 0, which places it before order 1 and after any negative
// order.
std::int64_t preset_order_of(const Json& record) { return core::integer_member(record, "preset_order").value_or(0); }

// Preset order first (none counts as 0), then the newest update; every
// collection name once, sorted without regard to case.
Json asset_listing(std::vector<Json> records) {
  // Sorted by keys read once per record; the records themselves only move.
  struct SortKey {
    std::int64_t order;
    // Points into the record's own string, so `records` must not be changed or moved from until
    // sorting is over.
    std::string_view updated;
    // The record's position in the input, used to fetch it once the keys are in order.
    std::size_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(records.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json& record = records[i];
    const std::string* updated = text_member(record, "updated_at");
    keys.push_back({preset_order_of(record), updated != nullptr ? std::string_view(*updated) : std::string_view(), i});
    const Json* collections = array_member(record, "collections");
    if (collections == nullptr) continue;
    for (const Json& name : *collections) {
      // Empty and non-text entries are skipped, so one odd entry does not fail the whole listing.
      if (name.is_string() && !name.get_ref<const std::string&>().empty()) names.insert(name.get<std::string>());
    }
  }
  // Update times are compared as text, larger first, which is newest first as long as they share
  // one sortable format. Orders and times (0, "A"), (0, "B"), (1, "C") come out as B, A, C. A
  // missing time is empty and goes last within its order; full ties keep the catalogue's order.
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    return a.order != b.order ? a.order < b.order : a.updated > b.updated;
  });
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // The set has removed exact duplicates and ordered the names by bytes, for example "Apple",
  // "Zoo", "apple". Sorting stably on the lowered copy gives "Apple", "apple", "Zoo": spellings
  // that differ only in case are both kept, in a fixed order.
  for (const std::string& name : names) keyed.emplace_back(core::to_lower(name), name);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json collections = Json::array();
  for (auto& [key, name] : keyed) collections.push_back(std::move(name));
  Json assets = Json::array();
  assets.get_ref<Json::array_t&>().reserve(records.size());
  // Moving a record may invalidate the text its key points to, which is harmless now that only
  // `index` is read. Each index occurs once, so no record is moved twice.
  for (const SortKey& key : keys) assets.push_back(answered_asset(std::move(records[key.index])));
  Json listing = Json::object();
  listing["assets"] = std::move(assets);
  listing["collections"] = std::move(collections);
  return listing;
}

// Answers with the media file an asset points to. The checks run from the record to the file:
// kind, path, existence, approval, media type, opening. Each later step relies on the earlier
// ones, and the first that fails decides the status.
HttpResponse asset_preview(const AssetRouteServices& services, HttpRequest& request) {
  const Json record = asset_step(ASSET_CATALOG_UNAVAILABLE, NameConflict::as_refusal,
                                 [&] { return services.assets.get(request.path_params.at("asset_id")); });
  const std::string type = record.value("type", "");
  if (type != "image" && type != "video") {
    throw APIError(422, "asset_preview_unavailable", "This asset has no media preview");
  }
  const auto missing = [] { return APIError(404, "asset_media_missing", "The Asset media is unavailable"); };
  const auto value = record.find("value");
  // A value that is absent, not an object or without a path ends up as empty text, which the test
  // below reports as missing media.
  const std::string path = value != record.end() && value->is_object() ? value->value("path", "") : "";
  const fs::path named = core::expand_user(path);
  // A relative path would be resolved against the server's working directory, so only an absolute
  // one, after home expansion, is accepted.
  if (path.empty() || !named.is_absolute()) throw missing();
  std::error_code error;
  // Resolves symbolic links first, so the approval check and the opening below concern the real
  // file and not a link to it. The error code form turns a broken path into a 404 instead of an
  // exception.
  const fs::path resolved = fs::canonical(named, error);
  if (error || !fs::is_regular_file(resolved, error)) throw missing();
  // Judged for each request against freshly loaded settings; being recorded in the catalogue does
  // not by itself allow a file to be served.
  if (!services.source_trust.is_authorized(resolved, services.paths, services.config_store.load())) {
    throw APIError(403, "asset_media_not_authorized", "The Asset media is not authorized");
  }
  // Decided by the resolved file's name, not by the asset's declared type, so a link called
  // clip.mp4 that leads to notes.txt is refused here.
  const std::string_view media_type = core::media_type_for(resolved.filename().string(), PREVIEW_MEDIA);
  if (media_type == core::OCTET_STREAM) {
    throw APIError(422, "asset_preview_unavailable", "This asset has no media preview");
  }
  // The file can vanish between the checks above and this call, so a failed opening is answered as
  // missing too.
  core::OutsideFile opened = core::open_outside_file(resolved);
  if (!opened) throw missing();
  // Shared ownership lets the response keep the descriptor open after this function returns.
  auto file = std::make_shared<const core::UniqueFd>(std::move(opened.fd));
  // The length comes from the opened file's version, not from another look at the path, so it
  // belongs to the descriptor being sent. The Range header is passed on so that a player can seek.
  HttpResponse response = file_response(std::move(file), static_cast<std::uint64_t>(opened.version.size), media_type,
                                        request.header("range"));
  // Stops a browser from guessing another type from the content; the sandbox policy below also
  // denies scripts if the answer is opened as a page.
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Content-Security-Policy", "sandbox");
  return response;
}

void register_reusable_asset_routes(Router& router, const Source& source) {
  router.get("/api/assets", [source](HttpRequest&) {
    const Services services = source->running();
    import_legacy_presets(*services);
    return answer(asset_step(ASSET_CATALOG_UNAVAILABLE, NameConflict::as_refusal,
                             [&] { return asset_listing(services->assets.list()); }));
  });
  router.post("/api/assets", [source](HttpRequest& request) {
    const Services services = source->running();
    // Read in full before the lock is taken, so an invalid member or conflict choice is refused
    // without touching the catalogue.
    const AssetSaveRequest save = read_asset_save(json_object_body(request));
    std::lock_guard sweep(services->storage_sweep_lock);
    // This is the only route that answers a name collision with the existing record, giving the
    // client what it needs to ask again with "new" or "update".
    return answer(Json{{"asset", answered_asset(asset_step("asset_not_saved", NameConflict::answered, [&] {
                          return services->assets.save(save.payload, save.id, save.conflict);
                        }))}});
  });
  router.add("PATCH", "/api/assets/{asset_id}", [source](HttpRequest& request) {
    const Services services = source->running();
    const Json metadata = read_asset_metadata(json_object_body(request));
    std::lock_guard sweep(services->storage_sweep_lock);
    // A collision while renaming keeps the catalogue's message under the fallback answer; no
    // existing record is attached.
    return answer(Json{{"asset", answered_asset(asset_step("asset_not_updated", NameConflict::as_refusal, [&] {
                          return services->assets.update_metadata(request.path_params.at("asset_id"), metadata);
                        }))}});
  });
  router.add("DELETE", "/api/assets/{asset_id}", [source](HttpRequest& request) {
    const Services services = source->running();
    // Refers to the request's own text, so it is still valid for the answer after the asset has
    // been removed.
    const std::string& asset_id = request.path_params.at("asset_id");
    std::lock_guard sweep(services->storage_sweep_lock);
    asset_step("asset_not_deleted", NameConflict::as_refusal, [&] { services->assets.remove(asset_id); });
    return answer(Json{{"deleted", true}, {"id", asset_id}});
  });
  router.get("/api/assets/{asset_id}/preview",
             [source](HttpRequest& request) { return asset_preview(*source->running(), request); });
}

}  // namespace asset_routes

// Collects references to services the application state owns, so the state must outlive the
// result. The legacy import is the exception: it is created here and owned through a shared
// pointer.
AssetRouteServices asset_route_services_of(AppState& state) {
  const storage::TessaryPaths& paths = required_service(state.paths, "profile paths");
  // Kept in a local because the asset routes and the legacy import must work on the same
  // catalogue.
  workflows::ReusableAssetCatalog& assets = required_service(state.reusable_assets, "asset catalogue");
  return AssetRouteServices{
      .paths = paths,
      .projects = required_service(state.projects, "project catalogue"),
      .assets = assets,
      .storage_sweep_lock = state.storage_sweep_lock,
      .source_trust = required_service(state.source_trust, "source trust store"),
      .config_store = required_service(state.config_store, "settings store"),
      .legacy_presets =
          std::make_shared<NativePresetImport>(assets, LegacyPresetSource{.data_file = paths.presets,
                                                                          .isolated = state.isolated_data_root,
                                                                          .downloads = settings::downloads_folder()}),
  };
}

void register_asset_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  using namespace asset_routes;
  // The three groups copy this one source into their handlers, so they all resolve to the same
  // family of services.
  const Source source = route_services_slot.family(&asset_route_services_of);
  register_project_routes(router, source);
  register_preset_routes(router, source);
  register_reusable_asset_routes(router, source);
}

}  // namespace tessary::server
