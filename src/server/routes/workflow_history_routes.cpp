/*
 * Turns workflow history requests into calls on the versioned library and puts checks around them
 * for running jobs, media on disk and reviewed cleanups. A handler takes the running services
 * first, reads the body if it needs one, then does its work inside `history_answer`, which gives
 * history failures their API answers; only the settings read goes without it. Cleanup and restore
 * each take two requests, where the first hands out a token and the second must bring it back.
 * Cleanup tokens live in `CleanupReviews` here, while restore tokens come from the library.
 * Autosave, cleanup and restore hold the storage sweep lock while they check and change things.
 */
#include "server/routes/workflow_history_routes.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "exports/portable_media.hpp"
#include "jobs/job_queue.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/loaded_generation_sources.hpp"
#include "server/request_body.hpp"
#include "server/run_admission.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"
#include "workflows/graph_library.hpp"
#include "workflows/versioned_graph_library.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The 409 and the 422 answers share this code, so a client can tell a conflict from an invalid
// request only by the status.
constexpr const char* HISTORY_UNAVAILABLE = "workflow_history_unavailable";
constexpr const char* MEDIA_SCOPE = "Unused image-store media; other files stay available in Storage.";
// Sent when the versions are already gone but removing their media threw; the request still
// succeeds.
constexpr const char* MEDIA_NOTICE = "Saves were removed. Some unused media was kept; review it in Storage.";

// The history's failures as the API answers them, narrower kinds first.
constexpr internal::FailureAnswer HISTORY_REFUSED{.status = 409, .code = HISTORY_UNAVAILABLE};
constexpr internal::FailureAnswer HISTORY_INVALID{.status = 422, .code = HISTORY_UNAVAILABLE};
constexpr internal::FailureRow HISTORY_FAILURES[] = {
    {&internal::is_failure<workflows::GraphNotFoundError>,
     {.status = 404, .code = "workflow_version_missing", .message = "This workflow version does not exist"}},
    // A restore of a deleted workflow whose name another one took meanwhile.
    {&internal::is_failure<workflows::GraphNameConflictError>, HISTORY_REFUSED},
    {&internal::is_failure<workflows::HistoryConflict>, HISTORY_REFUSED},
    {&internal::is_failure<workflows::HistoryUnavailable>, HISTORY_REFUSED},
    {&internal::is_failure<ValueError>, HISTORY_INVALID},
    {&internal::is_failure<OSError>, HISTORY_INVALID},
    {&internal::is_failure<fs::filesystem_error>, HISTORY_INVALID},
};

// Only what is thrown inside `work` is matched against the table. The handlers fetch the services
// and the body before calling this, so those failures keep their own answers.
template <typename Work>
Json history_answer(Work&& work) {
  return internal::answer_failures_from(HISTORY_FAILURES, work);
}

// A missing member, a null and a value of another type all read as absent, so a wrong type gets
// the same treatment as no value. For example, {"token": 5} makes `apply_cleanup` ask for a review
// first.
std::optional<std::string> optional_text(const Json& body, std::string_view name) {
  const Json* found = find_member(body, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A missing or non-boolean member never matches, so the value a caller tests for decides its
// default. `include_media` stays on unless it is literally false, while `remove_media` and
// `allow_incomplete` stay off unless they are literally true; the text "false" therefore leaves
// `include_media` on.
bool is_exactly(const Json& body, std::string_view name, bool value) {
  const Json* found = find_member(body, name);
  return found != nullptr && found->is_boolean() && found->get<bool>() == value;
}

// Counts the jobs of the whole queue, which cleanup waits for. The pointer is loaded once into a
// local, which keeps the queue alive through the call even if the shared one is reset meanwhile;
// no queue counts as no work.
std::int64_t active_jobs(const WorkflowHistoryRouteServices& services) {
  const auto queue = services.jobs.load();
  return queue ? queue->active_jobs() : 0;
}

// Counts one workflow's jobs only, so a restore does not wait for the runs of other workflows.
std::int64_t active_workflow_jobs(const WorkflowHistoryRouteServices& services, const std::string& graph_id) {
  const auto queue = services.jobs.load();
  return queue ? queue->active_workflow_jobs(graph_id) : 0;
}

// The active recovery draft's revision for this workflow, 0 without one. A
// damaged recovery index is no history failure: it reaches the generic
// internal error.
std::int64_t recovery_revision(const WorkflowHistoryRouteServices& services, const std::string& graph_id) {
  const Json draft = services.workspace_recovery.active(graph_id);
  if (!draft.is_object()) return 0;
  const auto revision = draft.find("revision");
  // A draft without a whole-number revision reads as 0, the same as no draft. Both restore steps
  // pass this number to the library, so the two cases look alike there.
  return revision != draft.end() && revision->is_number_integer() ? revision->get<std::int64_t>() : 0;
}

// Refuses ids that name no file of the Library (ValueError), before any other
// store sees them.
void check_ids(const WorkflowHistoryRouteServices& services, const std::string& graph_id,
               const std::string& version_id) {
  // Called only for the check it makes; the path itself is dropped.
  static_cast<void>(services.library.graph_path(graph_id));
  static_cast<void>(services.library.graph_path(version_id));
}

// Both restore steps call this after taking the sweep lock. The commit has to ask again, because a
// job may have been queued between the two requests.
void refuse_while_workflow_runs(const WorkflowHistoryRouteServices& services, const std::string& graph_id) {
  if (active_workflow_jobs(services, graph_id) > 0)
    throw workflows::HistoryConflict("Wait for this workflow's generations to finish before restoring a version.");
}

// What the user was shown, kept so that the apply step can prove nothing has changed. The version
// ids and the graph on screen are replayed from here and not read from the apply request, so that
// request cannot widen the selection.
struct CleanupReview {
  std::string token;
  std::string graph_id;
  std::vector<std::string> version_ids;
  // The library's own report, copied before the token and the media fields are added to the
  // answer; its signature is what the apply step checks again.
  Json report;
  Json media;
  bool media_included = false;
  Json current_graph;
  // On the steady clock, so changing the system time neither prolongs nor cuts short a review.
  std::chrono::steady_clock::time_point expires;
  // Set once the versions are removed. The review stays in the table until it expires or is pushed
  // out, so a client that lost the answer can ask again without a second removal.
  std::optional<Json> result;
};

// The reviews of one installation, oldest first. Guarded by the storage
// sweep lock, which every route that touches it holds.
struct CleanupReviews {
  std::deque<CleanupReview> held;

  void forget_expired(std::chrono::steady_clock::time_point now) {
    // The exact opposite of the test in `find`: a review whose expiry equals `now` has expired in
    // both.
    std::erase_if(held, [now](const CleanupReview& review) { return review.expires <= now; });
  }
  // The pointer refers into `held`, so use it only under the sweep lock and before the deque
  // changes. A token that belongs to another workflow gives null, just as an unknown or expired
  // one does.
  CleanupReview* find(const std::string& token, const std::string& graph_id,
                      std::chrono::steady_clock::time_point now) {
    for (CleanupReview& review : held) {
      if (review.token == token) {
        return review.graph_id == graph_id && review.expires > now ? &review : nullptr;
      }
    }
    return nullptr;
  }
};

// One const instance is shared by the handlers. The review table sits behind a shared pointer,
// which is what lets const methods change it.
struct HistoryRoutes {
  FamilyServicesSource<WorkflowHistoryRouteServices> services;
  WorkflowHistoryRouteOptions options;
  std::shared_ptr<CleanupReviews> reviews = std::make_shared<CleanupReviews>();

  // Applies only to the graph sent to the interface. Both callers compute completeness from the
  // graph as the library returned it, before this refresh.
  Json hydrated(const WorkflowHistoryRouteServices& running, const Json& graph) const {
    return options.hydrate
               ? options.hydrate(running, graph)
               : loaded_generation_sources({running.paths, running.config_store, running.source_trust}, graph);
  }
  graph::GraphPayload parse(const Json& graph) const {
    return options.parse ? options.parse(graph) : graph_from_body(graph);
  }
  Json media_plan(const WorkflowHistoryRouteServices& running, const std::vector<std::string>& ids, const Json& current,
                  const Json& cutoff) const {
    // The fixed signature makes the plan at review and the plan at apply compare equal, so a
    // cleanup that includes media still goes through and reports 0 bytes.
    if (!options.media.plan) {
      return Json{{"keys", Json::array()}, {"bytes", 0}, {"signature", "shared-history-only"}, {"cutoff", nullptr}};
    }
    return options.media.plan(running, ids, current, cutoff);
  }

  Json autosave(const WorkflowHistoryRouteServices& running, const std::string& graph_id, const Json& body) const {
    // Braced initialisers run from left to right, so `parse` reads the document before the next
    // member moves it away. A body without "graph" reaches `parse` as null.
    Json document = core::member_or_null(body, "graph");
    // Parsed once: the history stores the document on the strength of it.
    workflows::ParsedWorkflow workflow{.graph = parse(document), .document = std::move(document)};
    // The parse names a graph without an id "untitled": that is no workflow's.
    if (!workflow.document.contains("id") || workflow.graph.graph_id() != graph_id)
      throw ValueError("Autosave belongs to another workflow");
    // Taken only after parsing and the id check, so a large or refused graph does not hold up
    // other saves and sweeps.
    const std::lock_guard hold(running.storage_sweep_lock);
    return running.library.autosave(workflow, optional_text(body, "expected_saved_at"));
  }

  // Removes nothing: it reports what the selection would remove and stores that as a review.
  // `apply_cleanup` must be called with the returned token within 300 seconds.
  Json review_cleanup(const WorkflowHistoryRouteServices& running, const std::string& graph_id,
                      const Json& body) const {
    const std::lock_guard hold(running.storage_sweep_lock);
    if (active_jobs(running) > 0) throw workflows::HistoryConflict("Wait for the run queue before reviewing cleanup.");
    const Json version_ids = core::member_or_null(body, "version_ids");
    // The raw member goes to the library first, so its refusals are answered through the failure
    // table. Reading a non-text id in the loop below would throw a JSON type error, for which the
    // table has no row.
    Json report = running.library.cleanup_selection(graph_id, version_ids);
    std::vector<std::string> ids;
    for (const Json& id : version_ids) ids.push_back(id.get<std::string>());
    const bool include_media = !is_exactly(body, "include_media", false);
    const Json current = core::member_or_null(body, "current_graph");
    // The null cutoff marks a first plan. `apply_cleanup` passes the resulting cutoff back, so
    // that its second plan is drawn up for the same moment and the signatures can be compared.
    const Json media = include_media
                           ? media_plan(running, ids, current, Json())
                           : Json{{"keys", Json::array()}, {"bytes", 0}, {"signature", ""}, {"cutoff", nullptr}};

    // Read after the media plan is made, so a slow plan does not use up the user's review time.
    const auto now = std::chrono::steady_clock::now();
    // Expired reviews go first, so they do not cost a live one its place. With 100 still held, the
    // loop drops the oldest to leave 99, and the new review makes 100 again.
    reviews->forget_expired(now);
    while (reviews->held.size() >= MAX_CLEANUP_REVIEWS) reviews->held.pop_front();
    CleanupReview review{
        .token = core::random_uuid4_hex(),
        .graph_id = graph_id,
        .version_ids = std::move(ids),
        .report = report,
        .media = media,
        .media_included = include_media,
        .current_graph = current,
        .expires = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(CLEANUP_REVIEW_SECONDS)),
        .result = std::nullopt,
    };
    // These fields go only into the answer, since the review already holds its own copy of the
    // report. The token is read from `review`, so the move into the table has to come last.
    report["token"] = review.token;
    report["media_reviewed"] = include_media;
    report["reclaimable_media_bytes"] = media.value("bytes", Json(0));
    report["media_scope"] = MEDIA_SCOPE;
    reviews->held.push_back(std::move(review));
    return report;
  }

  // Every refusal comes before the first removal, so a refused request changes nothing and the
  // same token can be tried again until it expires. Keep that order when adding checks.
  Json apply_cleanup(const WorkflowHistoryRouteServices& running, const std::string& graph_id, const Json& body) const {
    const std::lock_guard hold(running.storage_sweep_lock);
    const auto token = optional_text(body, "token");
    if (!token) throw ValueError("Review the selected saves before removing them");
    CleanupReview* review = reviews->find(*token, graph_id, std::chrono::steady_clock::now());
    if (review == nullptr) throw workflows::HistoryConflict("Cleanup review expired. Review the saves again.");
    // Stands before the confirmation and queue checks, so repeating an applied request gets the
    // first result even while jobs run.
    if (review->result) return *review->result;
    // The text must match exactly, including case: "remove saves" is refused, and so is a missing
    // confirmation.
    if (optional_text(body, "confirmation") != REMOVE_SAVES_CONFIRMATION)
      throw ValueError("Confirm the selected save removal");
    if (active_jobs(running) > 0) throw workflows::HistoryConflict("Wait for the run queue before removing saves.");

    Json ids = Json::array();
    for (const std::string& id : review->version_ids) ids.push_back(id);
    const std::string signature = review->report.value("signature", std::string());
    // Called without the final flag, this only checks the selection against the reviewed
    // signature. It runs ahead of the media plan so that a changed history is refused early.
    running.library.cleanup_selection(graph_id, ids, signature);
    const bool remove_media = is_exactly(body, "remove_media", true);
    Json media;
    if (remove_media) {
      // A review made without media showed the user no media figures, so it cannot authorise
      // removing any.
      if (!review->media_included) throw ValueError("Check unused images before including them in cleanup");
      // Plans again from the reviewed ids, graph and cutoff. A different signature means that the
      // set of removable media is no longer the one reviewed.
      media = media_plan(running, review->version_ids, review->current_graph, review->media.value("cutoff", Json()));
      if (media.value("signature", Json()) != review->media.value("signature", Json()))
        throw workflows::HistoryConflict("Media ownership changed. Review cleanup again.");
    }
    // The last argument turns the check into the removal. The signature is passed once more, so
    // the removal is tied to the same reviewed state.
    running.library.cleanup_selection(graph_id, ids, signature, true);
    // Stored before the media are touched, so a failure there cannot lead a repeated request to
    // remove the versions again. Three selected ids give "removed_versions": 3.
    review->result = Json{{"removed_versions", ids.size()}, {"removed_media_bytes", 0}};
    if (remove_media) {
      try {
        const std::int64_t freed = options.media.apply ? options.media.apply(running, media) : 0;
        (*review->result)["removed_media_bytes"] = freed;
      } catch (const std::exception& error) {
        // The versions stay removed; what media remain is for Storage to
        // review.
        core::log_warning(std::string("History cleanup kept unused media: ") + error.what());
        (*review->result)["media_notice"] = MEDIA_NOTICE;
      }
    }
    return *review->result;
  }

  Json prepare_restore(const WorkflowHistoryRouteServices& running, const std::string& graph_id,
                       const std::string& version_id, const Json& body) const {
    check_ids(running, graph_id, version_id);
    const std::lock_guard hold(running.storage_sweep_lock);
    refuse_while_workflow_runs(running, graph_id);
    const Json snapshot = running.library.snapshot(graph_id, version_id);
    const Json completeness = media_completeness(running, snapshot);
    // Excuses missing files only. External files never block a restore, because `complete` depends
    // on the missing list alone.
    const bool allow_incomplete = is_exactly(body, "allow_incomplete", true);
    if (!completeness["complete"].get<bool>() && !allow_incomplete)
      throw workflows::HistoryConflict(
          "This version has missing media. Review it before restoring an incomplete state.");
    std::optional<Json> current;
    // An absent or null "current" both mean that no graph on screen was sent, and the library then
    // gets no value.
    if (const Json* given = find_member(body, "current"); given != nullptr && !given->is_null()) {
      // Parsed only to have an invalid graph refused; the JSON goes to the library as it was
      // given.
      static_cast<void>(parse(*given));
      current = *given;
    }
    const std::string token =
        running.library.prepare_restore(graph_id, version_id, optional_text(body, "expected_head"), current,
                                        recovery_revision(running, graph_id), allow_incomplete);
    return Json{{"token", token}, {"preserved", true}};
  }

  // Completes a prepared restore. `allow_incomplete` is not read from this request: the library
  // hands it to the callback, so the choice made while preparing stands.
  Json commit_restore(const WorkflowHistoryRouteServices& running, const std::string& graph_id,
                      const std::string& version_id, const Json& body) const {
    check_ids(running, graph_id, version_id);
    const std::lock_guard hold(running.storage_sweep_lock);
    refuse_while_workflow_runs(running, graph_id);
    // A body without a text token passes an empty one, which is left for the library to judge. A
    // conflict thrown by the callback travels out through the library and becomes a 409.
    const Json published = running.library.commit_restore(
        graph_id, version_id, optional_text(body, "token").value_or(""), recovery_revision(running, graph_id),
        [&](const Json& graph, bool allow_incomplete) {
          // Media are looked at again because files may have gone since the preparation. An
          // accepted incomplete restore skips the disk check altogether.
          if (!allow_incomplete && !media_completeness(running, graph)["complete"].get<bool>())
            throw workflows::HistoryConflict("Media changed since preview. Review the missing files before restoring.");
        });
    return Json{{"graph", hydrated(running, published)}, {"completeness", media_completeness(running, published)}};
  }
};

using PathRoute = Json (HistoryRoutes::*)(const WorkflowHistoryRouteServices&, const std::string&, const Json&) const;
using VersionRoute = Json (HistoryRoutes::*)(const WorkflowHistoryRouteServices&, const std::string&,
                                             const std::string&, const Json&) const;

}  // namespace

// Each path is judged once, however many nodes use it, and the set also sorts the lists. For
// example, a relative "b.png" used twice, an existing authorised file outside both roots and an
// authorised file inside them give complete false, one missing and one external.
Json media_completeness(const WorkflowHistoryRouteServices& services, const Json& graph) {
  const std::vector<std::string> slots = exports::media_paths(graph);
  const std::set<std::string> distinct(slots.begin(), slots.end());
  Json missing = Json::array();
  Json external = Json::array();
  // `candidates` and `shown` run in parallel: the first holds the expanded path to check, the
  // second the text from the graph, which is what gets reported. Push to both or to neither.
  std::vector<std::string> candidates;
  std::vector<std::string> shown;
  for (const std::string& text : distinct) {
    const fs::path expanded = core::expand_user(text);
    if (!expanded.is_absolute()) {
      missing.push_back(text);
      continue;
    }
    candidates.push_back(expanded.string());
    shown.push_back(text);
  }
  if (!candidates.empty()) {
    // Statuses are matched to candidates by index below, so this relies on one status per
    // candidate in the same order.
    const auto statuses = services.source_trust.statuses(candidates, services.paths, services.config_store.load());
    const fs::path data_root = core::resolve_path(services.paths.root);
    const fs::path transient_root = core::resolve_path(services.paths.transient_root);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& status = statuses[i];
      std::error_code error;
      // `resolved` must be tested before it is dereferenced. The overload taking an error code
      // makes an unreadable path count as missing where the other one would throw.
      if (!status.exists || !status.authorized || !status.resolved || !fs::is_regular_file(*status.resolved, error)) {
        missing.push_back(shown[i]);
      } else if (!core::is_path_within(*status.resolved, data_root) &&
                 !core::is_path_within(*status.resolved, transient_root)) {
        external.push_back(shown[i]);
      }
    }
  }
  // Read before the return statement moves `missing` away.
  const bool complete = missing.empty();
  return Json{{"complete", complete}, {"missing", std::move(missing)}, {"external", std::move(external)}};
}

// `jobs` is handed on as the atomic itself, not as a loaded pointer, so a queue built or dropped
// later is seen by the next request. The references need `state` to outlive these services.
WorkflowHistoryRouteServices workflow_history_route_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .library = required_service(state.library, "workflow library"),
      .workspace_recovery = required_service(state.workspace_recovery, "workspace recovery drafts"),
      .jobs = state.jobs,
      .storage_sweep_lock = state.storage_sweep_lock,
  };
}

void install_workflow_history_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                     WorkflowHistoryRouteOptions options) {
  // The handlers hold this by shared pointer, so the review table lives as long as they do and is
  // common to all of them.
  const auto routes = std::make_shared<const HistoryRoutes>(
      HistoryRoutes{route_services_slot.family(&workflow_history_route_services_of), std::move(options)});
  const auto answer = [](const Json& value) { return json_response(200, core::to_compact_json(value)); };

  router.get("/api/workflow-history", [routes, answer](HttpRequest&) {
    // Held in a local for the whole request, so the services stay valid while the work uses them.
    const auto running = routes->services->running();
    return answer(history_answer([&] { return Json{{"workflows", running->library.history_workflows()}}; }));
  });
  router.get("/api/workflow-history/settings",
             [routes, answer](HttpRequest&) { return answer(routes->services->running()->library.settings()); });
  router.post("/api/workflow-history/settings", [routes, answer](HttpRequest& request) {
    const auto running = routes->services->running();
    const Json body = json_object_body(request);
    return answer(history_answer([&] { return running->library.set_settings(body); }));
  });

  const auto post_graph_route = [&](const char* path, PathRoute route) {
    // The handler outlives this function, so it captures by value; only the registering lambda
    // around it may capture by reference.
    router.post(path, [routes, answer, route](HttpRequest& request) {
      const auto running = routes->services->running();
      const Json body = json_object_body(request);
      const std::string& graph_id = request.path_params.at("graph_id");
      return answer(history_answer([&] { return ((*routes).*route)(*running, graph_id, body); }));
    });
  };
  post_graph_route("/api/graphs/{graph_id}/versions/auto", &HistoryRoutes::autosave);
  post_graph_route("/api/graphs/{graph_id}/versions/cleanup/review", &HistoryRoutes::review_cleanup);
  post_graph_route("/api/graphs/{graph_id}/versions/cleanup/apply", &HistoryRoutes::apply_cleanup);

  router.get("/api/graphs/{graph_id}/versions", [routes, answer](HttpRequest& request) {
    const auto running = routes->services->running();
    return answer(history_answer([&] { return running->library.versions(request.path_params.at("graph_id")); }));
  });
  router.get("/api/graphs/{graph_id}/versions/{version_id}", [routes, answer](HttpRequest& request) {
    const auto running = routes->services->running();
    return answer(history_answer([&] {
      const Json snapshot =
          running->library.snapshot(request.path_params.at("graph_id"), request.path_params.at("version_id"));
      return Json{{"graph", routes->hydrated(*running, snapshot)},
                  {"completeness", media_completeness(*running, snapshot)}};
    }));
  });
  router.post("/api/graphs/{graph_id}/versions/{version_id}/milestone", [routes, answer](HttpRequest& request) {
    const auto running = routes->services->running();
    const Json body = json_object_body(request);
    return answer(history_answer([&] {
      // A body without "name" passes null on, and the library decides what that means.
      running->library.name_milestone(request.path_params.at("graph_id"), request.path_params.at("version_id"),
                                      core::member_or_null(body, "name"));
      return Json{{"saved", true}};
    }));
  });

  const auto post_version_route = [&](const char* path, VersionRoute route) {
    router.post(path, [routes, answer, route](HttpRequest& request) {
      const auto running = routes->services->running();
      const Json body = json_object_body(request);
      const std::string& graph_id = request.path_params.at("graph_id");
      const std::string& version_id = request.path_params.at("version_id");
      return answer(history_answer([&] { return ((*routes).*route)(*running, graph_id, version_id, body); }));
    });
  };
  post_version_route("/api/graphs/{graph_id}/versions/{version_id}/restore/prepare", &HistoryRoutes::prepare_restore);
  post_version_route("/api/graphs/{graph_id}/versions/{version_id}/restore", &HistoryRoutes::commit_restore);
}

}  // namespace tessary::server
