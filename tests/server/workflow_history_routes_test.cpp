// The workflow history routes over HTTP on the whole service: workflows saved
// through the application's Library, then browsing, autosave, the reviewed
// cleanup (with stand-in media plans and with a plan over the real image
// store) and the reviewed restore, with every refusal's status, code and
// message.
#include "server/routes/workflow_history_routes.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_array.hpp"
#include "jobs/job_queue.hpp"
#include "server/app_state.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/cache_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/test_support.hpp"
#include "workflows/versioned_graph_library.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace tessary::server {
namespace {
namespace fs = std::filesystem;
using core::Json;

// The code shared by refusals with different statuses: the tables below expect it with both 409
// and 422, so the status and the message tell those cases apart.
constexpr const char* UNAVAILABLE = "workflow_history_unavailable";

// Holds every job the queue runs until released.
struct Gate {
  // Must stay declared above open, whose initializer takes its future from this promise.
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  std::once_flag once;
  void release() {
    // A second set_value on one promise throws, and release runs twice when a test opens the gate
    // itself and the HistoryService destructor follows, so call_once lets only the first call
    // through.
    std::call_once(once, [this] { opened.set_value(); });
  }
  // The wait result is ignored: after 120 seconds a held job goes on as if released, so a
  // forgotten release delays a test rather than hanging it for good.
  void pass() const { open.wait_for(std::chrono::seconds(120)); }
};

// The media plan and purge the routes are given: what they answered and
// were asked.
struct MediaFake {
  // Taken by both fake callbacks while they read the settings above and record their calls.
  std::mutex mutex;
  // Stands for the state of media ownership. A test changes it between review and apply to make
  // the second plan disagree with the first.
  std::string signature = "media-1";
  std::int64_t bytes = 4096;
  bool fail_apply = false;
  int plans = 0;
  // One entry per plan call: null when a review asks, and the cutoff of the reviewed plan when
  // apply asks again.
  std::vector<Json> cutoffs;
  std::vector<Json> applied;
};

// The type is fixed, so saves in these tests differ only by id and params. Params hold either a
// plain label, a file path or a list of generations, depending on what the test needs a version to
// refer to.
Json node(const std::string& id, const Json& params) {
  return {{"id", id}, {"type", "image_source"}, {"params", params}};
}
// Wrapping the vector in Json gives an array even when it is empty, so a workflow without nodes
// still has "nodes": [].
Json workflow(const std::string& id, const std::string& name, const std::vector<Json>& nodes) {
  return {{"id", id}, {"name", name}, {"nodes", Json(nodes)}, {"edges", Json::array()}};
}

// The whole application on loopback with a worker that blocks on the gate. Tests reach it both
// ways: over HTTP through post and get, and directly through library() and state() to set up or
// check what the routes did.
class HistoryService {
 public:
  // Media services with a plan replace the fake as a pair, plan and apply together; the default
  // argument has no plan and so selects fake_media(). The initializer of service reads gate and
  // fake, which works only because both are declared before it.
  explicit HistoryService(const std::string& prefix, HistoryMediaServices media = {})
      : service(prefix, [&](AppOptions& options) {
          options.history_media = media.plan ? media : fake_media();
          // The worker copies the shared pointer, so a job still waiting keeps the gate alive on
          // its own. It ignores its payload and answers an empty object once the gate opens.
          options.worker = [gate = gate](const Json&, jobs::JobContext&) {
            gate->pass();
            return Json::object();
          };
        }) {}
  // Opens the gate before the members are destroyed. Without it, a test that stops early at a
  // failed ASSERT would tear down the service while a job still waits, for up to 120 seconds.
  ~HistoryService() { gate->release(); }

  // Both callbacks share the fake by pointer, so a test can change its answers between requests
  // and read afterwards what was recorded.
  HistoryMediaServices fake_media() {
    return {
        .plan =
            [fake = fake](const WorkflowHistoryRouteServices&, const std::vector<std::string>&, const Json&,
                          const Json& cutoff) {
              std::lock_guard lock(fake->mutex);
              ++fake->plans;
              fake->cutoffs.push_back(cutoff);
              // The keys entry becomes an array holding one 64-character key. The cutoff is a
              // fixed fractional number, so a test can see it come back unchanged in the second
              // plan call.
              return Json{{"keys", {std::string(64, 'a')}},
                          {"bytes", fake->bytes},
                          {"signature", fake->signature},
                          {"cutoff", 1700000000.5}};
            },
        .apply = [fake = fake](const WorkflowHistoryRouteServices&, const Json& plan) -> std::int64_t {
          std::lock_guard lock(fake->mutex);
          // Recorded before the possible throw, so a failing purge still counts as asked for.
          fake->applied.push_back(plan);
          if (fake->fail_apply) throw PermissionError("Permission denied: images");
          // On success the fake reports exactly the planned bytes as removed, which is why the
          // cleanup test sees 4096 both in the review and in the result.
          return plan["bytes"].get<std::int64_t>();
        },
    };
  }

  AppState& state() { return service.app->state(); }
  workflows::VersionedGraphLibrary& library() { return *state().library; }
  // Version ids of a workflow, newest first.
  std::vector<std::string> versions(const std::string& id) {
    std::vector<std::string> ids;
    const Json history = library().versions(id);
    for (const Json& row : history["versions"]) ids.push_back(row["version_id"]);
    return ids;
  }
  // A job of the workflow `id`, held until the gate opens.
  std::string hold_job(const std::string& id) {
    // The graph id inside the payload ties the job to a workflow. Cleanup is tested with a job of
    // a different workflow, restore with one of the same workflow. The returned job id is what the
    // tests wait on after opening the gate.
    return state().jobs.load()->enqueue(Json{{"kind", "run"}, {"graph", {{"id", id}}}});
  }
  test::JsonAnswer post(const std::string& path, const Json& body) { return service.post(path, body); }
  test::JsonAnswer get(const std::string& path) { return service.get(path); }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<MediaFake> fake = std::make_shared<MediaFake>();
  test::AppOnLoopback service;
};

// An empty detail skips the message check and leaves status and code. The value() calls give null
// for an absent key, so an answer without a code fails as an ordinary expectation that prints
// what, instead of throwing.
void expect_refusal(const test::JsonAnswer& answer, int status, const std::string& code, const std::string& detail,
                    const std::string& what) {
  EXPECT_EQ(answer.status, status) << what << ": " << answer.body;
  EXPECT_EQ(answer.body.value("code", Json()), code) << what;
  if (!detail.empty()) {
    EXPECT_EQ(answer.body.value("detail", Json()), detail) << what;
  }
}

// Three saves of one workflow: the oldest two can be removed.
std::vector<std::string> three_saves(HistoryService& history, const std::string& id = "wf1") {
  // The label changes with each save. As versions() lists newest first, the result maps index 0 to
  // "three", 1 to "two" and 2 to "one"; the tests pick ids[2] when they need the oldest.
  for (const char* label : {"one", "two", "three"})
    history.library().save(workflows::parsed_workflow(workflow(id, "Portraits", {node("a", {{"label", label}})})));
  return history.versions(id);
}

// One table of requests, each expected to fail, run against a single history. The cases share
// state, so the final comparison of version ids covers their combined effect.
TEST(WorkflowHistoryRoutes, EveryRouteAnswersItsRefusals) {
  HistoryService history("history-refusals");
  const auto ids = three_saves(history);
  ASSERT_EQ(ids.size(), 3u);
  // Thirty-two characters, the length of a review token, so it serves both as a version id that
  // was not saved and as a token that was not issued.
  const std::string missing(32, 'f');
  const std::string base = "/api/graphs/wf1/versions";
  // The real save time goes into the autosave cases that name the wrong workflow, so their refusal
  // comes from the id and not from an outdated save. The case with "2000" does the opposite: right
  // id, wrong time.
  const std::string saved_at = history.library().load("wf1")["saved_at"];
  using Case = std::tuple<std::string, Json, int, std::string, std::string>;  // path, body (null: GET)
  // Several rows sit just past a limit: 201 characters against a maximum of 200, or 2.5 minutes
  // where whole numbers are asked for. The control characters sit inside or at the end of a name,
  // as in "Final\ndraft", and a lone null byte is refused as a control character, not as an empty
  // name. An empty detail marks rows where only status and code are fixed.
  const std::vector<Case> cases = {
      {base + "/" + missing, nullptr, 404, "workflow_version_missing", "This workflow version does not exist"},
      {"/api/graphs/other/versions/" + ids[0], nullptr, 404, "workflow_version_missing",
       "This workflow version does not exist"},
      {"/api/graphs/bad$id/versions", nullptr, 422, UNAVAILABLE, "Graph identifier contains unsafe characters"},
      {base + "/" + missing + "/milestone", Json{{"name", "Final"}}, 404, "workflow_version_missing", ""},
      {base + "/" + ids[0] + "/milestone", Json{{"name", " "}}, 422, UNAVAILABLE,
       "Enter a milestone name of at most 200 characters"},
      {base + "/" + ids[0] + "/milestone", Json{{"name", std::string(201, 'x')}}, 422, UNAVAILABLE, ""},
      // Names refuse control characters, as workflow names do; blanks around
      // them are trimmed first, so only what would be kept counts.
      {base + "/" + ids[0] + "/milestone", Json{{"name", std::string(1, '\0')}}, 422, UNAVAILABLE,
       "A milestone name cannot contain control characters"},
      {base + "/" + ids[0] + "/milestone", Json{{"name", "Final\ndraft"}}, 422, UNAVAILABLE,
       "A milestone name cannot contain control characters"},
      {base + "/" + ids[0] + "/milestone", Json{{"name", "Final\x7f"}}, 422, UNAVAILABLE,
       "A milestone name cannot contain control characters"},
      {base + "/" + ids[0] + "/milestone", Json{{"name", std::string("\x1b[31mred", 8)}}, 422, UNAVAILABLE,
       "A milestone name cannot contain control characters"},
      {base + "/" + missing + "/restore/prepare", Json::object(), 404, "workflow_version_missing", ""},
      {base + "/" + ids[2] + "/restore/prepare", Json{{"expected_head", "0"}}, 409, UNAVAILABLE,
       "The saved workflow changed. Review the version again."},
      {base + "/" + ids[2] + "/restore", Json{{"token", missing}}, 409, UNAVAILABLE,
       "Restore review expired. Review this version again."},
      {base + "/" + ids[2] + "/restore", Json::object(), 409, UNAVAILABLE, ""},
      {base + "/cleanup/review", Json::object(), 422, UNAVAILABLE, "Select distinct saved versions to review"},
      {base + "/cleanup/review", Json{{"version_ids", {ids[2], ids[2]}}}, 422, UNAVAILABLE,
       "Select distinct saved versions to review"},
      {base + "/cleanup/review", Json{{"version_ids", {missing}}}, 409, UNAVAILABLE,
       "History changed. Review the selected saves again."},
      {base + "/cleanup/review", Json{{"version_ids", {ids[0]}}}, 409, UNAVAILABLE,
       "Keep the latest save and current named save. Select older versions instead."},
      {base + "/cleanup/apply", Json::object(), 422, UNAVAILABLE, "Review the selected saves before removing them"},
      {base + "/cleanup/apply", Json{{"token", 7}}, 422, UNAVAILABLE, ""},
      {base + "/cleanup/apply", Json{{"token", missing}, {"confirmation", "REMOVE SAVES"}}, 409, UNAVAILABLE,
       "Cleanup review expired. Review the saves again."},
      {base + "/auto", Json{{"graph", workflow("wf2", "Portraits", {})}, {"expected_saved_at", saved_at}}, 422,
       UNAVAILABLE, "Autosave belongs to another workflow"},
      {base + "/auto", Json{{"graph", "wf1"}}, 422, "invalid_graph", ""},
      // A graph without an id belongs to no workflow, whatever name a reader
      // gives it.
      {"/api/graphs/untitled/versions/auto",
       Json{{"graph", Json{{"name", "Portraits"}, {"nodes", Json::array()}, {"edges", Json::array()}}},
            {"expected_saved_at", saved_at}},
       422, UNAVAILABLE, "Autosave belongs to another workflow"},
      {base + "/auto", Json{{"graph", workflow("wf1", "Portraits", {})}, {"expected_saved_at", "2000"}}, 409,
       UNAVAILABLE, "The named save changed. Reopen it before automatic saving resumes."},
      {"/api/workflow-history/settings", Json{{"autosave_minutes", -1}, {"milestone_hours", 1}}, 422, UNAVAILABLE,
       "Choose a finite interval between zero (Off) and 1000000"},
      {"/api/workflow-history/settings", Json{{"autosave_minutes", "3"}, {"milestone_hours", 1}}, 422, UNAVAILABLE, ""},
      {"/api/workflow-history/settings", Json{{"autosave_minutes", 2.5}, {"milestone_hours", 1}}, 422, UNAVAILABLE,
       "Autosave minutes must be a whole number"},
  };
  for (const auto& [path, body, status, code, detail] : cases) {
    // Only a null body means GET. An empty object is still posted, which is how the rows with a
    // missing token or missing selection are sent.
    const auto answer = body.is_null() ? history.get(path) : history.post(path, body);
    expect_refusal(answer, status, code, detail, path + " " + body.dump());
  }
  // Nothing was removed or captured by any of them.
  EXPECT_EQ(history.versions("wf1"), ids);
}

// Follows one workflow through listing, opening, naming and capturing. The steps build on each
// other: the last count of four versions relies on the three saves and the single capture before
// it.
TEST(WorkflowHistoryRoutes, BrowsesNamesAndCapturesUntilAutosaveIsOff) {
  HistoryService history("history-browse");
  const auto ids = three_saves(history);
  history.library().save(workflows::parsed_workflow(workflow("wf2", "Landscapes", {})));

  const auto listed = history.get("/api/workflow-history");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.body["workflows"].size(), 2u);
  // wf2 was saved last but is expected second, so the listing is not ordered by newest save.
  EXPECT_EQ(listed.body["workflows"][0]["id"], "wf1");
  EXPECT_EQ(listed.body["workflows"][1]["name"], "Landscapes");

  const auto rows = history.get("/api/graphs/wf1/versions");
  ASSERT_EQ(rows.status, 200);
  EXPECT_EQ(rows.body["versions"].size(), 3u);
  const auto oldest = history.get("/api/graphs/wf1/versions/" + ids[2]);
  ASSERT_EQ(oldest.status, 200) << oldest.body;
  // ids[2] is the first of the three saves, so its graph must carry the label "one" and not the
  // current one.
  EXPECT_EQ(oldest.body["graph"]["nodes"][0]["params"]["label"], "one");
  EXPECT_EQ(oldest.body["completeness"],
            Json({{"complete", true}, {"missing", Json::array()}, {"external", Json::array()}}));

  EXPECT_EQ(history.post("/api/graphs/wf1/versions/" + ids[2] + "/milestone", {{"name", " First draft "}}).body,
            Json({{"saved", true}}));
  // The blanks around the posted name are gone in the stored milestone. Index 2 here is the same
  // version as ids[2], because both lists run newest first.
  EXPECT_EQ(history.library().versions("wf1")["versions"][2]["milestone"], "First draft");

  const std::string saved_at = history.library().load("wf1")["saved_at"];
  const Json work = workflow("wf1", "Portraits", {node("a", {{"label", "on screen"}})});
  const auto captured =
      history.post("/api/graphs/wf1/versions/auto", {{"graph", work}, {"expected_saved_at", saved_at}});
  ASSERT_EQ(captured.status, 200) << captured.body;
  EXPECT_EQ(captured.body["captured"], true);
  // A capture joins the same history as the saves and becomes its newest entry.
  EXPECT_EQ(captured.body["version_id"], history.versions("wf1").front());

  // 3.0 is a whole number of minutes; 0 turns automatic captures off.
  const auto settings =
      history.post("/api/workflow-history/settings", {{"autosave_minutes", 3.0}, {"milestone_hours", 0.5}});
  ASSERT_EQ(settings.status, 200) << settings.body;
  // The settings are read back with a separate request, so the values must have been kept and not
  // merely echoed in the first answer.
  EXPECT_EQ(history.get("/api/workflow-history/settings").body, settings.body);
  ASSERT_EQ(history.post("/api/workflow-history/settings", {{"autosave_minutes", 0}, {"milestone_hours", 0}}).status,
            200);
  // Differs from the graph captured before, so captured: false must come from the setting and not
  // from unchanged content.
  const Json later = workflow("wf1", "Portraits", {node("a", {{"label", "later"}})});
  const auto off = history.post("/api/graphs/wf1/versions/auto", {{"graph", later}, {"expected_saved_at", saved_at}});
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, Json({{"captured", false}}));
  // Three saves and one capture; the attempt made with autosave off added nothing.
  EXPECT_EQ(history.versions("wf1").size(), 4u);
}

// Goes through the whole cleanup with the fake media: refused while the queue is busy, reviewed,
// refused on a wrong confirmation, applied, then applied again.
TEST(WorkflowHistoryRoutes, CleanupIsReviewedConfirmedAndAppliedOnce) {
  HistoryService history("history-cleanup");
  const auto ids = three_saves(history);
  const std::string base = "/api/graphs/wf1/versions/cleanup/";
  const Json selection = {{"version_ids", {ids[2]}}, {"current_graph", workflow("wf1", "Portraits", {})}};

  // A queued run keeps cleanup away, and the refused review is not kept.
  const std::string job = history.hold_job("other-workflow");
  expect_refusal(history.post(base + "review", selection), 409, UNAVAILABLE,
                 "Wait for the run queue before reviewing cleanup.", "review during a run");
  history.gate->release();
  // Opening the gate only lets the job continue. Waiting for its end keeps the next review from
  // being refused because the run is still listed.
  history.state().jobs.load()->wait(job, 120.0);

  const auto review = history.post(base + "review", selection);
  ASSERT_EQ(review.status, 200) << review.body;
  // The selection has no include_media entry, so this also fixes the default: media is reviewed
  // unless the request declines it.
  EXPECT_EQ(review.body["media_reviewed"], true);
  EXPECT_EQ(review.body["reclaimable_media_bytes"], 4096);
  EXPECT_EQ(review.body["media_scope"], "Unused image-store media; other files stay available in Storage.");
  EXPECT_EQ(review.body["versions"][0]["version_id"], ids[2]);
  const std::string token = review.body["token"];
  EXPECT_EQ(token.size(), 32u);

  // The confirmation must match exactly: lower case, a trailing blank and an empty text are each
  // refused. These refusals do not use up the token, since the same one succeeds below.
  for (const char* wrong : {"remove saves", "REMOVE SAVES ", ""}) {
    expect_refusal(history.post(base + "apply", {{"token", token}, {"confirmation", wrong}, {"remove_media", true}}),
                   422, UNAVAILABLE, "Confirm the selected save removal", wrong);
  }
  EXPECT_EQ(history.versions("wf1").size(), 3u);

  const Json apply = {{"token", token}, {"confirmation", "REMOVE SAVES"}, {"remove_media", true}};
  const auto applied = history.post(base + "apply", apply);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body, Json({{"removed_versions", 1}, {"removed_media_bytes", 4096}}));
  // Only the selected oldest save is gone; the two newer ones keep their ids and order.
  EXPECT_EQ(history.versions("wf1"), (std::vector<std::string>{ids[0], ids[1]}));
  // The plan was made again with the reviewed cutoff before anything went.
  EXPECT_EQ(history.fake->cutoffs, (std::vector<Json>{nullptr, 1700000000.5}));
  // Exactly one purge, although four apply requests have been sent by now: the three with a wrong
  // confirmation never reached it.
  ASSERT_EQ(history.fake->applied.size(), 1u);
  EXPECT_EQ(history.fake->applied[0]["signature"], "media-1");

  // Applying again answers the same result and removes nothing more.
  const auto again = history.post(base + "apply", apply);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, applied.body);
  EXPECT_EQ(history.fake->applied.size(), 1u);
  // The token is valid for wf1 only. Sent under wf2 it gets the same answer as an expired one,
  // even though its result can still be repeated under wf1.
  expect_refusal(history.post("/api/graphs/wf2/versions/cleanup/apply", apply), 409, UNAVAILABLE,
                 "Cleanup review expired. Review the saves again.", "another workflow's review");
}

// Uses five saves so that separate reviews can select different old versions. The order matters:
// the changed signature and the failing purge stay in force for the later steps.
TEST(WorkflowHistoryRoutes, MediaRefusalsAndAFailedPurgeKeepTheirPromises) {
  HistoryService history("history-media");
  auto ids = three_saves(history);
  for (const char* label : {"four", "five"})
    history.library().save(workflows::parsed_workflow(workflow("wf1", "Portraits", {node("a", {{"label", label}})})));
  ids = history.versions("wf1");
  const std::string base = "/api/graphs/wf1/versions/cleanup/";
  // Returns the answer's body, which holds the token that apply below sends back. Media is stated
  // explicitly here in place of the default.
  const auto review_of = [&](const std::string& id, bool media) {
    const auto answer = history.post(base + "review", {{"version_ids", {id}}, {"include_media", media}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  };
  const auto apply = [&](const Json& review, bool media) {
    return history.post(base + "apply",
                        {{"token", review["token"]}, {"confirmation", "REMOVE SAVES"}, {"remove_media", media}});
  };

  // Reviewed without media: media cannot go, the saves can.
  const Json without = review_of(ids[4], false);
  EXPECT_EQ(without["media_reviewed"], false);
  // Zero although the fake would report 4096 bytes: without a media review no plan is made, as the
  // plan count below confirms.
  EXPECT_EQ(without["reclaimable_media_bytes"], 0);
  expect_refusal(apply(without, true), 422, UNAVAILABLE, "Check unused images before including them in cleanup",
                 "media without review");
  EXPECT_EQ(history.fake->plans, 0);

  // Ownership moved since the review: nothing is removed.
  const Json moved = review_of(ids[3], true);
  // The review above was planned with "media-1". Apply plans again, gets "media-2" and refuses
  // before touching saves or media.
  history.fake->signature = "media-2";
  expect_refusal(apply(moved, true), 409, UNAVAILABLE, "Media ownership changed. Review cleanup again.",
                 "changed media");
  EXPECT_EQ(history.versions("wf1").size(), 5u);

  // A purge that fails leaves the saves removed and says so.
  history.fake->fail_apply = true;
  // Reviewed after the signature changed, so both plans now say "media-2" and the request gets as
  // far as the purge, which throws.
  const Json failing = review_of(ids[2], true);
  const auto noticed = apply(failing, true);
  ASSERT_EQ(noticed.status, 200) << noticed.body;
  EXPECT_EQ(noticed.body,
            Json({{"removed_versions", 1},
                  {"removed_media_bytes", 0},
                  {"media_notice", "Saves were removed. Some unused media was kept; review it in Storage."}}));
  // Five saves less the one just removed: the failed purge does not bring it back.
  EXPECT_EQ(history.versions("wf1").size(), 4u);
  // The history changed since the earlier reviews: they are refused.
  expect_refusal(apply(without, false), 409, UNAVAILABLE, "History changed since review. Review cleanup again.",
                 "stale history");

  // The 101st review drops the oldest one.
  ids = history.versions("wf1");
  const Json first = review_of(ids[3], false);
  // Starts at 1 because first already counts. With a limit of 100 the loop adds 99 reviews, which
  // fills the store with first as its oldest entry; newest is then the 101st and pushes first out.
  // Reviews made earlier in this test are older still and do not change this.
  for (std::size_t i = 1; i < MAX_CLEANUP_REVIEWS; ++i) review_of(ids[3], false);
  const Json newest = review_of(ids[3], false);
  expect_refusal(apply(first, false), 409, UNAVAILABLE, "Cleanup review expired. Review the saves again.",
                 "dropped review");
  // fail_apply is still set, yet there is no media_notice: with remove_media false the purge is
  // not called.
  EXPECT_EQ(apply(newest, false).body, Json({{"removed_versions", 1}, {"removed_media_bytes", 0}}));
}

// A plan over the real image store: the images only the removed versions
// own, and the purge of their records.
HistoryMediaServices image_store_media() {
  // Compares ownership over the full history with ownership when the given versions are left out.
  // For example, if the selected save owns A and B and a remaining one owns A, all holds both,
  // kept holds A, and only B becomes a key.
  const auto owned_only_by = [](const WorkflowHistoryRouteServices& services, const std::vector<std::string>& ids) {
    const auto all = services.library.ownership().second;
    const auto kept = services.library.ownership({ids.begin(), ids.end()}).second;
    const storage::CacheStore images(services.paths.images);
    Json keys = Json::array();
    std::int64_t bytes = 0;
    for (const std::string& hash : all) {
      const auto record = images.lookup(hash, ".npy");
      // A hash that a remaining version still owns is left out, and so is one with no .npy file in
      // the store, since there is nothing to reclaim for it.
      if (kept.count(hash) != 0 || !record) continue;
      keys.push_back(hash);
      for (const char* suffix : {".npy", ".json"}) {
        // The size covers the pixel file and the .json file beside it when that exists, so the
        // reviewed number can equal what the purge reports.
        if (const auto file = images.lookup(hash, suffix)) bytes += static_cast<std::int64_t>(fs::file_size(*file));
      }
    }
    // The signature is a digest of the key list, so it changes when the images to remove change
    // between review and apply. This plan sets no cutoff.
    return Json{{"keys", keys}, {"bytes", bytes}, {"signature", core::sha256_hex(keys.dump())}, {"cutoff", nullptr}};
  };
  return {
      .plan = [owned_only_by](const WorkflowHistoryRouteServices& services, const std::vector<std::string>& ids,
                              const Json&, const Json&) { return owned_only_by(services, ids); },
      .apply = [](const WorkflowHistoryRouteServices& services, const Json& plan) -> std::int64_t {
        // Unlike the store used for planning, this one also receives a callback for the number of
        // active jobs. It reads the queue at the time of the call instead of a count fixed
        // beforehand.
        const storage::CacheStore images(services.paths.images,
                                         [&services] { return services.jobs.load()->active_jobs(); });
        return static_cast<std::int64_t>(images.purge_keys(plan["keys"].get<std::vector<std::string>>()));
      },
  };
}

// Uses the real image store, so it checks files on disk: one image is owned by the oldest save
// alone, the other by all three saves.
TEST(WorkflowHistoryRoutes, RemovingSavesRemovesTheirOwnImagesAndKeepsSharedOnes) {
  HistoryService history("history-images", image_store_media());
  const image_io::ImageStore store(history.state().paths->images);
  const std::string shared = store.persist(image_io::PixelArray(2, 2, 8)).content_sha256;
  image_io::PixelArray lone_pixels(3, 3, 8);
  // One changed sample, with a different size from the shared image, gives this image a content
  // hash of its own.
  lone_pixels.row(0)[0] = 200;
  const std::string lone = store.persist(lone_pixels).content_sha256;
  // Wraps a hash the way a node's generations carry it, under result.content_sha256, which is
  // where this test expects ownership to find it.
  const auto generation = [](const std::string& hash) { return Json{{"result", {{"content_sha256", hash}}}}; };
  history.library().save(workflows::parsed_workflow(workflow(
      "wf1", "Portraits", {node("a", {{"generations", Json::array({generation(shared), generation(lone)})}})})));
  history.library().save(workflows::parsed_workflow(
      workflow("wf1", "Portraits", {node("a", {{"generations", Json::array({generation(shared)})}})})));
  // The extra n makes this save differ from the second while it owns the same image. It is the
  // latest save, so the oldest one can be removed.
  history.library().save(workflows::parsed_workflow(
      workflow("wf1", "Portraits", {node("a", {{"generations", Json::array({generation(shared)})}, {"n", 2}})})));
  const auto ids = history.versions("wf1");

  const auto review = history.post("/api/graphs/wf1/versions/cleanup/review", {{"version_ids", {ids[2]}}});
  ASSERT_EQ(review.status, 200) << review.body;
  const std::int64_t reclaimable = review.body["reclaimable_media_bytes"];
  EXPECT_GT(reclaimable, 0);
  const auto applied =
      history.post("/api/graphs/wf1/versions/cleanup/apply",
                   {{"token", review.body["token"]}, {"confirmation", "REMOVE SAVES"}, {"remove_media", true}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The bytes the purge reports must equal those promised by the review, so both sides have to
  // count the same files.
  EXPECT_EQ(applied.body["removed_media_bytes"], reclaimable);
  // A new store over the same directory, so the lookups show what the purge left on disk.
  const storage::CacheStore images(history.state().paths->images);
  EXPECT_FALSE(images.lookup(lone, ".npy"));
  EXPECT_TRUE(images.lookup(shared, ".npy"));
}

// The selected version has three nodes and the newer one has a single node, so the node count
// shows which of them is current at the end.
TEST(WorkflowHistoryRoutes, RestoreWaitsForMediaRunsAndTheRecoveryDraft) {
  HistoryService history("history-restore");
  const fs::path data = history.state().paths->root;
  const fs::path picture = data / "pictures" / "a.png";
  test::spit_with_parents(picture, "png");
  const fs::path linked = history.service.dir / "linked" / "b.png";
  test::spit_with_parents(linked, "png");
  // Registers the file outside the data root as a source, so it is reported as external and not as
  // missing.
  history.state().source_trust->authorize({linked});
  history.library().save(workflows::parsed_workflow(
      workflow("wf1", "Portraits",
               {node("a", {{"path", picture.string()}}), node("b", {{"path", linked.string()}}),
                node("c", {{"path", "relative.png"}})})));
  history.library().save(workflows::parsed_workflow(workflow("wf1", "Portraits", {node("a", {{"label", "newer"}})})));
  const auto ids = history.versions("wf1");
  const std::string base = "/api/graphs/wf1/versions/" + ids[1] + "/restore";
  // Reads the head anew on each call, so a preparation never sends a value from before an earlier
  // step.
  const auto head = [&] { return history.library().versions("wf1")["head"]; };

  // The relative path is missing; the linked file outside the roots is external.
  const auto shown = history.get("/api/graphs/wf1/versions/" + ids[1]);
  EXPECT_EQ(shown.body["completeness"],
            Json({{"complete", false}, {"missing", {"relative.png"}}, {"external", {linked.string()}}}));
  expect_refusal(history.post(base + "/prepare", {{"expected_head", head()}}), 409, UNAVAILABLE,
                 "This version has missing media. Review it before restoring an incomplete state.", "incomplete");

  // A run of this workflow holds both steps back.
  const std::string job = history.hold_job("wf1");
  // The empty step is the restore itself. Its token "x" was never issued, yet the answer speaks of
  // the running job, so that check comes before the token is looked up.
  for (const char* step : {"/prepare", ""}) {
    expect_refusal(history.post(base + step, {{"expected_head", head()}, {"allow_incomplete", true}, {"token", "x"}}),
                   409, UNAVAILABLE, "Wait for this workflow's generations to finish before restoring a version.",
                   step);
  }
  history.gate->release();
  history.state().jobs.load()->wait(job, 120.0);

  // The recovery draft moved on after the preparation.
  const Json current = workflow("wf1", "Portraits", {node("a", {{"label", "unsaved"}})});
  auto prepared =
      history.post(base + "/prepare", {{"expected_head", head()}, {"allow_incomplete", true}, {"current", current}});
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  EXPECT_EQ(prepared.body["preserved"], true);
  // Saving the recovery draft between preparation and restore makes the prepared token useless:
  // the restore would otherwise replace work the preparation had not seen.
  history.state().workspace_recovery->save(Json{{"version", 1},
                                                {"graph_id", "wf1"},
                                                {"nodes", Json::array()},
                                                {"edges", Json::array()},
                                                {"groups", Json::array()}},
                                           Json(1));
  expect_refusal(history.post(base, {{"token", prepared.body["token"]}}), 409, UNAVAILABLE,
                 "The workspace changed after preservation. Review this version again.", "recovery moved");

  // A fresh preparation takes the changed draft into account, so its token is accepted without any
  // other change.
  prepared = history.post(base + "/prepare", {{"expected_head", head()}, {"allow_incomplete", true}});
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const auto restored = history.post(base, {{"token", prepared.body["token"]}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body["graph"]["nodes"].size(), 3u);
  EXPECT_EQ(restored.body["completeness"]["missing"], Json::array({"relative.png"}));
  // Checked in the library as well as in the answer: the restored version has replaced the
  // single-node save as the current workflow.
  EXPECT_EQ(history.library().load("wf1")["nodes"].size(), 3u);
}

TEST(WorkflowHistoryRoutes, ACompleteRestoreRefusesMediaLostSinceItsReview) {
  HistoryService history("history-lost");
  const fs::path picture = history.state().paths->root / "pictures" / "a.png";
  test::spit_with_parents(picture, "png");
  history.library().save(
      workflows::parsed_workflow(workflow("wf1", "Portraits", {node("a", {{"path", picture.string()}})})));
  history.library().save(workflows::parsed_workflow(workflow("wf1", "Portraits", {node("a", {{"label", "newer"}})})));
  const auto ids = history.versions("wf1");
  const std::string base = "/api/graphs/wf1/versions/" + ids[1] + "/restore";
  // No allow_incomplete is sent and none is needed, since the picture still exists at this point.
  const auto prepared = history.post(base + "/prepare", {{"expected_head", history.library().versions("wf1")["head"]}});
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  // The file must vanish after the preparation; removed earlier, it would make the preparation
  // itself fail and leave the check at restore time untested.
  fs::remove(picture);
  expect_refusal(history.post(base, {{"token", prepared.body["token"]}}), 409, UNAVAILABLE,
                 "Media changed since preview. Review the missing files before restoring.", "lost media");
  // The label shows that the refused restore left the newer save as the current one.
  EXPECT_EQ(history.library().load("wf1")["nodes"][0]["params"]["label"], "newer");
}

TEST(WorkflowHistoryRoutes, RestoringADeletedWorkflowWhoseNameWasTakenIsAConflict) {
  HistoryService history("history-name");
  history.library().save(workflows::parsed_workflow(workflow("wf1", "Portraits", {node("a", {{"label", "kept"}})})));
  const auto ids = history.versions("wf1");
  // Removing the workflow drops its current save but keeps its history, so ids[0] can still be
  // prepared below.
  ASSERT_TRUE(history.library().remove("wf1"));
  history.library().save(workflows::parsed_workflow(workflow("wf2", "Portraits", {})));
  const std::string base = "/api/graphs/wf1/versions/" + ids[0] + "/restore";
  // The body is empty: the deleted workflow has no current save whose head could be named.
  // Preparation succeeds although the name is taken; the conflict appears only at the restore.
  const auto prepared = history.post(base + "/prepare", Json::object());
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  expect_refusal(history.post(base, {{"token", prepared.body["token"]}}), 409, UNAVAILABLE,
                 "A workflow named \"Portraits\" already exists", "name taken");
  // The refused restore must not leave a current save for wf1 behind, or two workflows would share
  // one name.
  EXPECT_FALSE(history.library().has_current_artifact("wf1"));
}

}  // namespace
}  // namespace tessary::server
