/*
 * Reports how much storage the profile uses, keeps the images of open interface sessions
 * protected, and removes stored files through a reviewed plan or a direct purge. A plan is built
 * and remembered first; applying it sends back its token, and the plan is rebuilt and compared
 * before anything is removed. A purge skips the review and works through a list of category names.
 * Reports, plans and removals hold the storage sweep lock and ask the owners which files must
 * stay. An owner that cannot be read stops a plan, an apply or a purge before any removal.
 */
#include "server/routes/storage_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleanup/image_store_gc.hpp"
#include "cleanup/storage_cleanup.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/node_cache_ownership.hpp"
#include "server/api_error.hpp"
#include "server/asset_catalog_answers.hpp"
#include "server/internal/route_failures.hpp"
#include "server/leftover_files.hpp"
#include "server/request_body.hpp"
#include "server/storage_media.hpp"
#include "server/storage_sweeps.hpp"
#include "storage/cache_store.hpp"
#include "storage/storage_locations.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;
using internal::ExpectedFailures;
using internal::FailureAnswer;

namespace storage_routes {

using Services = std::shared_ptr<const StorageRouteServices>;
using Source = FamilyServicesSource<StorageRouteServices>;

// ---- failures ------------------------------------------------------------------

constexpr const char* REVIEW_BUSY = "Wait for the run queue before reviewing storage cleanup";
// Used by the check at the start of the route and by the store's later refusal, so the client
// reads the same text whichever of them found work.
constexpr const char* APPLY_BUSY_MESSAGE = "Wait for the run queue before applying storage cleanup";
constexpr const char* PURGE_BUSY_MESSAGE = "Wait for the run queue before purging the cache";
constexpr const char* OVERLAPPING = "Choose either unused images or all generation images, not both";
// An inclusive limit: 10,000 node ids are accepted and 10,001 are refused.
constexpr std::size_t MAX_OWNER_NODES = 10'000;

// A durable owner that cannot be read (the ownership reads raise only this,
// a ValueError, for any failure of theirs).
constexpr FailureAnswer OWNERSHIP_UNAVAILABLE{.status = 409,
                                              .code = "storage_ownership_unavailable",
                                              .expected = ExpectedFailures::value,
                                              .message = cleanup::STORAGE_OWNERSHIP_UNAVAILABLE_MESSAGE};
// Covers the categories and the age alike, so a bad age is also answered with the code that names
// categories.
constexpr FailureAnswer INVALID_SELECTION{
    .status = 422, .code = "invalid_storage_categories", .expected = ExpectedFailures::value};
// Also reaches clients of the cache owner route, which updates the session through the same
// helper.
constexpr FailureAnswer INVALID_SESSION{
    .status = 422, .code = "invalid_storage_session", .expected = ExpectedFailures::value};
// A store that found work active after the route's own check.
constexpr FailureAnswer APPLY_BUSY{
    .status = 409, .code = "cache_busy", .expected = ExpectedFailures::runtime, .message = APPLY_BUSY_MESSAGE};
constexpr FailureAnswer PURGE_BUSY{
    .status = 409, .code = "cache_busy", .expected = ExpectedFailures::runtime, .message = PURGE_BUSY_MESSAGE};

// A step over the owners: the asset catalogue's failures as the asset routes
// answer them, a durable owner that cannot be read as paused cleanup.
template <typename Step>
auto owners_step(Step&& step) -> decltype(step()) {
  // The nesting decides which answer wins. The catalogue's wrapper is the inner one and sees a
  // failure first; a value error it lets through becomes the ownership answer. Swapping them could
  // report a catalogue failure as an unreadable owner.
  return internal::answer_failures_as(OWNERSHIP_UNAVAILABLE, [&] {
    return answer_asset_catalog_failures(ASSET_CATALOG_UNAVAILABLE, std::forward<Step>(step));
  });
}

// A removal step: a store that turned busy answers `busy`.
template <typename Step>
auto removal_step(const FailureAnswer& busy, Step&& step) -> decltype(step()) {
  // Only CacheBusyError is translated; any other failure passes through unchanged. The call in the
  // handler has to throw, because no value is returned after it.
  try {
    return step();
  } catch (const storage::CacheBusyError& error) {
    internal::raise_failure_answer(busy, error);
  }
}

HttpResponse answer(const Json& body) { return json_response(200, core::to_compact_json(body)); }

// A missing counter means no work, so the test for it must precede the call: calling an empty
// std::function throws.
bool work_active(const StorageRouteServices& services) {
  return services.owners.active_work && services.owners.active_work() > 0;
}

void refuse_while_busy(const StorageRouteServices& services, const char* message) {
  if (work_active(services)) throw APIError(409, "cache_busy", message);
}

// The report as the routes answer it; the caller holds the sweep lock.
Json usage_report(const StorageRouteServices& services, const Json* current_graph) {
  // Wrapped as an owners step because the report reads the owners too: one that cannot be read
  // answers 409 instead of giving partial figures.
  return owners_step([&] {
    return storage_usage_payload(StorageUsageInputs{.owners = services.owners,
                                                    .provenance = services.provenance,
                                                    .current_graph = current_graph,
                                                    .active_sessions = services.sessions.active_count()});
  });
}

// `current_graph` of a body, or null when absent or null.
const Json* current_graph_of(const Json& body) {
  // The pointer refers into the given body, so the body must live as long as the graph is used.
  // The handlers keep it in a local for that reason. An explicit null counts as no graph.
  const Json* graph = find_member(body, "current_graph");
  return graph != nullptr && !graph->is_null() ? graph : nullptr;
}

// Reads the owners afresh on each call and keeps only the paths. Call it under the sweep lock, so
// the answer still holds when the removal starts.
std::set<fs::path> history_paths(const StorageRouteServices& services) {
  return owners_step([&] { return cleanup::durable_unattached_image_hashes(services.owners).history_paths; });
}

// ---- usage and sessions --------------------------------------------------------

cleanup::ActiveImageSessions::UpdateResult update_session(const StorageRouteServices& services, const Json& body) {
  // Hashes that are not a list protect nothing rather than refusing the view.
  const Json* hashes = find_member(body, "image_hashes");
  const Json list = hashes != nullptr && hashes->is_array() ? *hashes : Json::array();
  // A missing session id is passed on as null, and it is the session store that judges it. A value
  // error from there becomes the 422 for an invalid session.
  return internal::answer_failures_as(
      INVALID_SESSION, [&] { return services.sessions.update(core::member_or_null(body, "session_id"), list); });
}

void register_usage_routes(Router& router, const Source& source) {
  router.get("/api/storage/usage", [source](HttpRequest&) {
    const Services services = source->running();
    std::lock_guard sweep(services->storage_sweep_lock.reading());
    return answer(usage_report(*services, nullptr));
  });
  // Gives the same report as the GET, but takes the open graph into account. Without a body or a
  // graph the two answer alike.
  router.post("/api/storage/usage", [source](HttpRequest& request) {
    const Services services = source->running();
    const Json body = json_object_body(request, {.optional = true});
    // Taken after the body is parsed, so a malformed request is refused without waiting for a
    // sweep.
    std::lock_guard sweep(services->storage_sweep_lock.reading());
    return answer(usage_report(*services, current_graph_of(body)));
  });
  router.post("/api/storage/sessions", [source](HttpRequest& request) {
    const Services services = source->running();
    const auto counts = update_session(*services, json_object_body(request));
    return answer(Json{{"active_sessions", counts.active_sessions}, {"protected_images", counts.protected_images}});
  });
  // The answer is the same whether or not the session was known, so a client can repeat the call
  // without handling an error.
  router.add("DELETE", "/api/storage/sessions/{session_id}", [source](HttpRequest& request) {
    const Services services = source->running();
    services->sessions.remove(Json(request.path_params.at("session_id")));
    return answer(Json{{"removed", true}});
  });
  // Records which nodes a workflow still has, then clears the cache of retired ones if no work is
  // active. It also refreshes the caller's image session, so one call does both.
  router.post("/api/cache/owners/reconcile", [source](HttpRequest& request) {
    const Services services = source->running();
    const Json body = json_object_body(request);
    const std::string graph_id = core::strip_text(core::text_or_empty(body, "graph_id"));
    const Json* node_ids = array_member(body, "node_ids");
    // A missing list makes this false, and that keeps size() below from being called on a null
    // pointer. An empty list passes, because a workflow may have no nodes left; an empty id inside
    // the list does not.
    const bool texts = node_ids != nullptr && std::all_of(node_ids->begin(), node_ids->end(), [](const Json& id) {
                         return id.is_string() && !id.get_ref<const std::string&>().empty();
                       });
    if (graph_id.empty() || !texts || node_ids->size() > MAX_OWNER_NODES) {
      throw APIError(422, "invalid_cache_owners", "Cache ownership requires one workflow and its node ids");
    }
    const std::vector<std::string> nodes = node_ids->get<std::vector<std::string>>();
    // Done before the ledger and the sweep, so the images this view shows are registered before
    // any cleanup judges them. An invalid session stops the request here with the ledger
    // unchanged.
    const auto counts = update_session(*services, body);
    std::lock_guard sweep(services->storage_sweep_lock);
    services->node_cache_owners.reconcile(graph_id, nodes);
    RetiredNodeCacheSweep swept;
    // The ledger is updated even while jobs run; only the removal is skipped, since a running job
    // may still use those entries. The answer then carries the values of an untouched sweep
    // result.
    if (!work_active(*services)) {
      swept = cleanup_retired_node_cache(StorageSweepServices{.owners = services->owners,
                                                              .ledger = services->node_cache_owners,
                                                              .retired_images = services->retired_images,
                                                              .clock = services->clock});
    }
    return answer(Json{{"active_sessions", counts.active_sessions},
                       {"protected_images", counts.protected_images},
                       {"retired_cache_entries", swept.acknowledged},
                       {"removed_bytes", swept.removed_bytes}});
  });
}

// ---- reviewed cleanup ----------------------------------------------------------

void register_plan_routes(Router& router, const Source& source) {
  // Removes nothing: it works out what a cleanup would take and remembers that under a token. The
  // choices are checked before the lock is taken.
  router.post("/api/storage/plan", [source](HttpRequest& request) {
    const Services services = source->running();
    const Json body = json_object_body(request, {.optional = true});
    refuse_while_busy(*services, REVIEW_BUSY);
    // The request keeps a pointer to the graph inside `body`, so `body` must stay in place until
    // the plan has been created.
    cleanup::StoragePlanRequest plan_request = internal::answer_failures_as(INVALID_SELECTION, [&] {
      const auto [months, days] = cleanup::selected_storage_age(core::member_or_null(body, "age_months"),
                                                                core::member_or_null(body, "age_days"));
      return cleanup::StoragePlanRequest{
          .categories = cleanup::selected_storage_categories(core::member_or_null(body, "categories")),
          .age_months = months,
          .age_days = days,
          .current_graph = current_graph_of(body),
      };
    });
    std::lock_guard sweep(services->storage_sweep_lock);
    // The plan stays on the server and the client gets its public form, so an apply needs only the
    // token and works from the stored choices.
    const cleanup::StorageCleanupPlan plan = services->plans.remember(
        owners_step([&] { return cleanup::create_storage_plan(services->owners, plan_request); }));
    return answer(plan.public_form(services->sessions.active_count()));
  });

  // The order of checks is token, confirmation phrase, active work, then the lock and the
  // comparison. Files are touched only after all of them pass.
  router.post("/api/storage/apply", [source](HttpRequest& request) {
    const Services services = source->running();
    const Json body = json_object_body(request, {.optional = true});
    // text_member serves as the type test, so the conversion to a string below cannot throw. A
    // token that is a number is treated like a missing one.
    const Json* token = text_member(body, "plan_token") != nullptr ? find_member(body, "plan_token") : nullptr;
    const auto reviewed = token != nullptr ? services->plans.get(token->get<std::string>()) : std::nullopt;
    // A missing token, an unknown one and one already used all end here, and the remedy is the
    // same for each: review again.
    if (!reviewed) throw APIError(409, "storage_plan_expired", "Review storage cleanup again before applying it");
    // The flag comes from the stored plan and not from the request, so the body cannot waive the
    // phrase. The phrase must match exactly.
    if (reviewed->destructive) {
      const std::string* confirmation = text_member(body, "confirmation");
      if (confirmation == nullptr || *confirmation != cleanup::DESTRUCTIVE_CLEANUP_PHRASE) {
        throw APIError(422, "storage_confirmation_required", "Type DELETE GENERATION HISTORY to continue");
      }
    }
    refuse_while_busy(*services, APPLY_BUSY_MESSAGE);
    std::lock_guard sweep(services->storage_sweep_lock);
    // Builds the plan again from the reviewed choices, so that only a change in storage can alter
    // the result. Passing the old cutoff keeps the age limit where it was at review: files that
    // grow old enough in the ten minutes before the apply do not join the plan. No current graph
    // is passed; the hashes protected at review are handed over instead.
    const cleanup::StorageCleanupPlan rebuilt = owners_step([&] {
      return cleanup::create_storage_plan(services->owners, cleanup::StoragePlanRequest{
                                                                .categories = reviewed->categories,
                                                                .age_months = reviewed->age_months,
                                                                .age_days = reviewed->age_days,
                                                                .token = reviewed->token,
                                                                .protected_digests = reviewed->protected_hashes,
                                                                .cutoff_time = reviewed->cutoff_time,
                                                            });
    });
    // A different signature means the user approved something other than what would now be
    // removed. The old plan is dropped, so sending the same token again answers
    // storage_plan_expired.
    if (rebuilt.signature != reviewed->signature) {
      services->plans.discard(reviewed->token);
      throw APIError(409, "storage_plan_stale", "Storage changed. Review the cleanup again before applying it");
    }
    // The work counter is passed on as a function, so the removal can ask again after the route's
    // own check. The history paths are read now, under the lock, and not taken from the review.
    const cleanup::StorageCleanupApply options{.active_jobs = services->owners.active_work,
                                               .protected_paths = history_paths(*services)};
    // Work that started after the check stops the removal; the plan stays
    // for another apply once the queue is idle.
    const std::uint64_t removed = removal_step(
        APPLY_BUSY, [&] { return cleanup::apply_storage_cleanup_plan(services->owners.roots, rebuilt, options); });
    // Reached only when the removal has succeeded, so a token is spent once and a second apply
    // with it is refused.
    services->plans.discard(reviewed->token);
    Json result{{"removed_bytes", removed}, {"purged_categories", reviewed->categories}};
    // Still under the lock, so the figures show storage right after this removal. On a shared key,
    // update() lets the report's value win.
    result.update(usage_report(*services, nullptr));
    return answer(result);
  });
}

// ---- direct purge --------------------------------------------------------------

std::vector<std::string> purge_categories(const Json& body) {
  const Json* given = find_member(body, "categories");
  // No choice means the scratch folder only, the mildest purge. An empty list is different: it is
  // accepted, chooses nothing and removes 0 bytes.
  if (given == nullptr || given->is_null()) return {"work"};
  // Throws on every call, and the code after each use relies on that: the loop below may assume a
  // list, and get_ref a string.
  const auto refuse = [](const std::string& message) { throw APIError(422, "invalid_cache_categories", message); };
  if (!given->is_array()) refuse("Cache categories must be a list of category names");
  std::vector<std::string> chosen;
  std::set<std::string> unknown;
  for (const Json& item : *given) {
    if (!item.is_string()) refuse("Cache categories must be a list of category names");
    const std::string& name = item.get_ref<const std::string&>();
    if (std::find(std::begin(CACHE_CATEGORY_IDS), std::end(CACHE_CATEGORY_IDS), name) == std::end(CACHE_CATEGORY_IDS)) {
      // A wrong type is refused at once, but unknown names are collected so that one answer names
      // them all.
      unknown.insert(name);
    } else if (std::find(chosen.begin(), chosen.end(), name) == chosen.end()) {
      // Repeats are dropped and the first mention keeps its place, so no category is purged or
      // reported twice.
      chosen.push_back(name);
    }
  }
  if (!unknown.empty()) {
    std::string names;
    // The set sorts the names and removes repeats: "zeta", "work", "alpha" gives "alpha, zeta", as
    // "work" is known.
    for (const std::string& name : unknown) names += (names.empty() ? "" : ", ") + name;
    refuse("Unknown cache categories: " + names);
  }
  const auto chose = [&](std::string_view name) {
    return std::find(chosen.begin(), chosen.end(), name) != chosen.end();
  };
  if (chose("unused_images") && chose("images")) throw APIError(422, "overlapping_cache_categories", OVERLAPPING);
  // Images that node-cache entries still reference are judged before the
  // node cache goes.
  if (chose("unused_images") && chose("node_cache")) {
    // Moves the entry to the front and leaves the rest in order: node_cache, previews,
    // unused_images becomes unused_images, node_cache, previews. Purged the other way round, the
    // references would be gone and their images would count as unused.
    std::erase(chosen, std::string("unused_images"));
    chosen.insert(chosen.begin(), "unused_images");
  }
  return chosen;
}

bool is_default_work_folder(const storage::TessaryPaths& paths) {
  std::error_code error;
  // weakly_canonical resolves links and dots in the part that exists, so two spellings of one
  // folder compare equal even when the folder is absent.
  return fs::weakly_canonical(paths.work, error) == fs::weakly_canonical(paths.transient_root / "work", error);
}

// The image folder's files, relative, except the records of `kept` digests.
std::vector<fs::path> image_files_except(const fs::path& root, const cleanup::DigestSet& kept) {
  // A root that is missing or cannot be opened sets the error, so the loop never starts and the
  // list stays empty.
  std::vector<fs::path> files;
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    std::error_code status_error;
    // symlink_status does not follow links, so a link is skipped like a folder and its target is
    // never listed.
    if (walk->symlink_status(status_error).type() != fs::file_type::regular || status_error) continue;
    const std::string name = walk->path().filename().string();
    if (name.ends_with(".lock") || name.ends_with(".part")) continue;
    const std::string stem = walk->path().stem().string();
    const std::string suffix = walk->path().extension().string();
    // The digest is the file's stem. With "abc" kept, abc.npy, abc.json and abc.icc stay out of
    // the list, while abc.png is still listed because its suffix is not one of a record.
    const bool record = suffix == ".npy" || suffix == ".json" || suffix == ".icc";
    if (record && kept.contains(stem)) continue;
    files.push_back(walk->path().lexically_relative(root));
  }
  return files;
}

// What one purge request knows about ownership, read once and shared by all its categories. It
// refers to the services and the request body, so it must not outlive the handler.
struct PurgeContext {
  const StorageRouteServices& services;
  const Json* current_graph;
  // Digests the asset catalogue owns.
  cleanup::DigestSet assets;
  // Digests held by the other durable owners.
  cleanup::DigestSet durable;
  // Paths handed to each removal as protected, whatever the category.
  std::set<fs::path> history;
};

// Returns the bytes removed. The name must come from purge_categories, because anything not
// matched by a branch is treated as a category for a cleanup plan.
std::uint64_t purge_category(const PurgeContext& context, const std::string& category) {
  const StorageRouteServices& services = context.services;
  const cleanup::StorageOwners& owners = services.owners;
  // Opens a store on one root with the shared protection. It also gets the work counter, so it can
  // refuse with CacheBusyError when a job has started since the route's check.
  const auto view = [&](const fs::path& root) {
    return storage::CacheStore(root, owners.active_work, false, context.history);
  };
  if (category == "work") {
    // Scratch folders belong to running jobs only; none runs now.
    return static_cast<std::uint64_t>(
        clear_previous_work(services.paths, context.history, is_default_work_folder(services.paths)));
  }
  if (category == "unused_images") {
    // Starts from a copy, as the context is shared with later categories. Images of open sessions
    // are added here, while the catalogue's digests travel in their own option. Without a session
    // source the added set is empty.
    cleanup::DigestSet kept = context.durable;
    kept.merge(owners.session_digests ? owners.session_digests() : cleanup::DigestSet{});
    return cleanup::purge_unused_images(owners.roots.images, owners.history->artifacts(),
                                        cleanup::PurgeUnusedImagesOptions{
                                            .current = context.current_graph,
                                            .active_jobs = owners.active_work,
                                            .node_cache_root = owners.roots.node_cache,
                                            .asset_digests = context.assets,
                                            .protected_digests = std::move(kept),
                                        });
  }
  if (category == "images") {
    // This category clears images whether or not a saved run refers to them; only the catalogue's
    // and the durable owners' records are kept out of the list. The history paths are guarded by
    // the store itself.
    cleanup::DigestSet kept = context.assets;
    kept.insert(context.durable.begin(), context.durable.end());
    return view(owners.roots.images).purge_relative_paths(image_files_except(owners.roots.images, kept));
  }
  if (category == "previews") return view(owners.roots.previews).purge();
  if (category == "node_cache") {
    const std::uint64_t removed = view(owners.roots.node_cache).purge();
    // Mask results live beside the node cache in a folder of their own and are cleared with it:
    // 4000 bytes there and 600 here are reported as 4600.
    const fs::path masks = owners.roots.cache / "mask-inference";
    struct stat info {};
    // lstat looks at the entry itself, so a link with this name is not followed into another
    // folder. If it is absent or no folder, only the node cache's bytes are returned.
    if (::lstat(masks.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return removed;
    return removed + view(masks).purge();
  }
  // The superseded and obsolete node-cache results go exactly as a reviewed
  // plan of that one category at age 0 removes them.
  const cleanup::StorageCleanupPlan plan = owners_step([&] {
    return cleanup::create_storage_plan(
        owners, cleanup::StoragePlanRequest{.categories = {category}, .current_graph = context.current_graph});
  });
  // Built and applied in one go under the handler's lock, so this plan is neither remembered nor
  // compared by signature.
  return cleanup::apply_storage_cleanup_plan(
      owners.roots, plan,
      cleanup::StorageCleanupApply{.active_jobs = owners.active_work, .protected_paths = context.history});
}

void register_purge_route(Router& router, const Source& source) {
  router.post("/api/cache/purge", [source](HttpRequest& request) {
    const Services services = source->running();
    const Json body = json_object_body(request, {.optional = true});
    refuse_while_busy(*services, PURGE_BUSY_MESSAGE);
    // Checked before the lock and before any owner is read, so one bad name refuses the whole
    // request with nothing purged.
    const std::vector<std::string> categories = purge_categories(body);
    const Json* current_graph = current_graph_of(body);
    std::lock_guard sweep(services->storage_sweep_lock);
    PurgeContext context{
        .services = *services, .current_graph = current_graph, .assets = {}, .durable = {}, .history = {}};
    // All ownership is read before the first removal. If one owner fails, the request ends in an
    // error answer with every file still in place.
    owners_step([&] {
      context.assets = services->owners.assets->owned_image_hashes();
      cleanup::DurableOwnership durable = cleanup::durable_unattached_image_hashes(services->owners);
      context.durable = std::move(durable.digests);
      context.history = std::move(durable.history_paths);
    });
    std::uint64_t removed = 0;
    Json purged = Json::array();
    // Runs in the order purge_categories settled. If a store turns busy at the second category,
    // the first is already purged and the 409 carries no byte count.
    removal_step(PURGE_BUSY, [&] {
      for (const std::string& category : categories) {
        removed += purge_category(context, category);
        purged.push_back(category);
      }
    });
    Json result{{"removed_bytes", removed}, {"purged_categories", std::move(purged)}};
    // Uses the request's graph again, so the figures are judged by the same references as the
    // purge.
    result.update(usage_report(*services, current_graph));
    return answer(result);
  });
}

}  // namespace storage_routes

StorageRouteServices storage_route_services_of(AppState& state) {
  // Every owner the sweeps ask must exist before the owners are bound.
  required_service(state.library, "workflow library");
  // The results of these calls are dropped on purpose: they serve only as checks, made before the
  // owners are bound to the state below.
  required_service(state.workspace_recovery, "workspace recovery drafts");
  required_service(state.projects, "project catalogue");
  required_service(state.reusable_assets, "asset catalogue");
  required_service(state.managed_delivery_inbox, "managed delivery inbox");
  required_service(state.registry, "node registry");
  // A clock set in the state takes precedence; otherwise a steady one is used, which does not jump
  // when the system time is changed.
  return StorageRouteServices{
      .paths = required_service(state.paths, "profile paths"),
      .storage_sweep_lock = state.storage_sweep_lock,
      .owners = storage_owners_of(state, timeline_export_probe(state)),
      .sessions = required_service(state.storage_sessions, "image sessions"),
      .plans = required_service(state.storage_cleanup_plans, "storage cleanup plans"),
      .node_cache_owners = required_service(state.node_cache_owners, "node cache owners"),
      .provenance = required_service(state.storage_usage_provenance, "storage usage memo"),
      .retired_images = required_service(state.node_cache_pending_images, "retired node cache images"),
      .clock = state.storage_clock ? state.storage_clock : cleanup::steady_seconds_clock(),
  };
}

void register_storage_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  using namespace storage_routes;
  // One source serves all three groups, so their handlers draw on the same family of services.
  const Source source = route_services_slot.family(&storage_route_services_of);
  register_usage_routes(router, source);
  register_plan_routes(router, source);
  register_purge_route(router, source);
}

}  // namespace tessary::server
