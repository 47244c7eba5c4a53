// The storage usage and cleanup routes over the whole service in its
// packaged security mode, on a clock the test moves.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cleanup/storage_cleanup.hpp"
#include "creative/timeline_jobs.hpp"
#include "executor/node_cache_ownership.hpp"
#include "server/app_state.hpp"
#include "support/route_table.hpp"
#include "support/test_support.hpp"
#include "workflows/versioned_graph_library.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace tessary::server::storage_routes_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::RouteCase;
using test::RouteRequest;

std::string text(const Json& value) { return core::to_compact_json(value); }
RouteRequest post(const std::string& path, const Json& body) { return {"POST", path, text(body)}; }

std::string digest(char c) { return std::string(64, c); }
std::string hex(std::size_t length, char c = 'a') { return std::string(length, c); }

// A distinct 64-hex digest per number.
std::string numbered_digest(std::size_t n) {
  // Pads with zeros on the left, so 42 becomes 62 zeros and "42"; decimal digits are also hex
  // digits. Small numbers share their first four characters, so the images made from them lie in
  // one folder, 00/00.
  std::string out = std::to_string(n);
  return std::string(64 - out.size(), '0') + out;
}

// params.image.content_sha256 is where these tests put an image reference, and it is what makes a
// graph own the stored image.
Json load_node(const std::string& id, const std::string& image) {
  return Json{{"id", id}, {"type", "load"}, {"params", Json{{"image", Json{{"content_sha256", image}}}}}};
}

// The service on a clock the test moves, with helpers to lay out its stores.
class StorageService {
 public:
  // The service gets a lambda that holds its own shared pointer to the clock, so the time it reads
  // stays valid for as long as the service keeps the lambda. Time starts at 1000 and stands still
  // until advance is called.
  explicit StorageService(const std::string& prefix)
      : clock_(std::make_shared<std::atomic<double>>(1000.0)), service(prefix, [clock = clock_](AppOptions& options) {
          options.storage_clock = [clock] { return clock->load(); };
        }) {}

  AppState& state() { return service.app->state(); }
  void advance(double seconds) { clock_->store(clock_->load() + seconds); }
  // Marks work as active (a Batch Media materialisation counts as a job).
  void busy(bool on) { state().batch_preparations += on ? 1 : -1; }

  // Two folder levels come from the key's first four characters: the key of 64 ones lies in 11/11
  // under images.
  fs::path image_record(const std::string& key) {
    return state().paths->images / key.substr(0, 2) / key.substr(2, 2) / (key + ".npy");
  }
  void add_image(const std::string& key, std::size_t bytes = 100) {
    test::spit_with_parents(image_record(key), std::string(bytes, 'x'));
  }
  bool has_image(const std::string& key) { return fs::exists(image_record(key)); }

  fs::path cache_file(const std::string& key, const std::string& suffix = ".json") {
    return state().paths->node_cache / key.substr(0, 2) / key.substr(2, 2) / (key + suffix);
  }

 private:
  // Kept above `service` because members are built in the order they are declared, and the
  // service's constructor copies this pointer.
  std::shared_ptr<std::atomic<double>> clock_;

 public:
  test::PackagedAppOnLoopback service;
};

// The requests are well formed, and there is a work file to lose and a session to open, so a purge
// or a new session that got through would show in the last two checks.
TEST(StorageRoutes, EveryRouteNeedsTheLaunchCookieAndChangesNeedTheOrigin) {
  StorageService storage("storage-guard");
  storage.add_image(digest('1'));
  fs::create_directories(storage.state().paths->work / "job");
  test::spit(storage.state().paths->work / "job" / "scratch", "12345");
  test::expect_guarded(storage.service, {
                                            {"GET", "/api/storage/usage"},
                                            post("/api/storage/usage", Json::object()),
                                            post("/api/storage/sessions", Json{{"session_id", hex(32)}}),
                                            {"DELETE", "/api/storage/sessions/" + hex(32)},
                                            post("/api/cache/owners/reconcile", Json{{"graph_id", "g"}}),
                                            post("/api/storage/plan", Json{{"categories", {"work"}}}),
                                            post("/api/storage/apply", Json{{"plan_token", "t"}}),
                                            post("/api/cache/purge", Json::object()),
                                        });
  EXPECT_TRUE(fs::exists(storage.state().paths->work / "job" / "scratch"));
  EXPECT_EQ(storage.state().storage_sessions->active_count(), 0u);
}

TEST(StorageRoutes, BadInput) {
  StorageService storage("storage-bad");
  const auto session = [](const Json& id, const Json& hashes) {
    return post("/api/storage/sessions", Json{{"session_id", id}, {"image_hashes", hashes}});
  };
  Json many = Json::array();
  // Exactly the limit. `too_many` adds one new digest and is refused; `repeated` is just as long
  // but still holds the same distinct digests, so it is accepted.
  for (std::size_t i = 0; i < cleanup::MAX_SESSION_DIGESTS; ++i) many.push_back(numbered_digest(i));
  Json too_many = many;
  too_many.push_back(numbered_digest(cleanup::MAX_SESSION_DIGESTS));
  Json repeated = many;
  repeated.push_back(numbered_digest(0));  // a repeat is not one more image
  Json node_ids = Json::array();
  // The <= is meant: it makes 10,001 ids, the number the table expects to be refused.
  for (std::size_t i = 0; i <= 10'000; ++i) node_ids.push_back("n" + std::to_string(i));
  const auto reconcile = [](const Json& graph_id, const Json& nodes) {
    return post(
        "/api/cache/owners/reconcile",
        Json{{"graph_id", graph_id}, {"node_ids", nodes}, {"session_id", hex(32)}, {"image_hashes", Json::array()}});
  };
  const auto plan = [](const Json& body) { return post("/api/storage/plan", body); };
  const auto purge = [](const Json& categories) { return post("/api/cache/purge", Json{{"categories", categories}}); };
  const char* invalid_session = "Storage session id is invalid";
  const char* owners = "Cache ownership requires one workflow and its node ids";
  const char* whole = "Storage cleanup age must use whole months and days";
  const char* range = "Storage cleanup age must be between 0 and 120 months and 0 and 365 days";
  const char* list = "Storage categories must be a list of category names";
  const char* cache_list = "Cache categories must be a list of category names";
  // Session ids of 32 and 64 hex digits pass, capitals included, while 31 and 65 fail. Unknown
  // categories are named in alphabetical order without the known ones: zeta, work, alpha gives
  // "alpha, zeta". An age must be a whole number, so true, 2.5 and "3" are refused for their type
  // and not for their range. Plan and purge refuse the same clash of image categories with
  // different codes, so a client has to know both.
  test::run_route_table(
      storage.service,
      {
          {"session id of 31 hex", session(hex(31), Json::array()), 422, "invalid_storage_session", invalid_session},
          {"session id of 32 hex", session(hex(32), Json::array()), 200},
          {"session id of 64 hex", session(hex(64, 'F'), Json::array()), 200},
          {"session id of 65 hex", session(hex(65), Json::array()), 422, "invalid_storage_session", invalid_session},
          {"session id not hex", session(hex(31) + "g", Json::array()), 422, "invalid_storage_session"},
          {"session id a number", session(7, Json::array()), 422, "invalid_storage_session"},
          {"hashes not a list protect nothing", session(hex(40), "x"), 200},
          {"10,000 distinct hashes", session(hex(41), many), 200},
          {"10,000 with a repeat", session(hex(42), repeated), 200},
          {"10,001 distinct hashes", session(hex(43), too_many), 422, "invalid_storage_session",
           "Storage session has too many image references"},
          {"removing an unknown session", {"DELETE", "/api/storage/sessions/nothing"}, 200},
          {"reconcile without a workflow", reconcile("  ", Json::array()), 422, "invalid_cache_owners", owners},
          {"reconcile with ids not a list", reconcile("g", "n"), 422, "invalid_cache_owners", owners},
          {"reconcile with an empty id", reconcile("g", Json::array({"a", ""})), 422, "invalid_cache_owners", owners},
          {"reconcile with 10,001 ids", reconcile("g", node_ids), 422, "invalid_cache_owners", owners},
          {"reconcile with a bad session",
           post("/api/cache/owners/reconcile",
                Json{{"graph_id", "g"}, {"node_ids", Json::array()}, {"session_id", "x"}}),
           422, "invalid_storage_session", invalid_session},
          {"categories as text", plan(Json{{"categories", "work"}}), 422, "invalid_storage_categories", list},
          {"unknown categories", plan(Json{{"categories", {"zeta", "work", "alpha"}}}), 422,
           "invalid_storage_categories", "Unknown storage categories: alpha, zeta"},
          {"both image categories", plan(Json{{"categories", {"unused_images", "images"}}}), 422,
           "invalid_storage_categories", "Choose either unused images or all generation images, not both"},
          {"age true", plan(Json{{"categories", {"work"}}, {"age_months", true}}), 422, "invalid_storage_categories",
           whole},
          {"age 2.5", plan(Json{{"categories", {"work"}}, {"age_days", 2.5}}), 422, "invalid_storage_categories",
           whole},
          {"age as text", plan(Json{{"categories", {"work"}}, {"age_days", "3"}}), 422, "invalid_storage_categories",
           whole},
          {"120 months", plan(Json{{"categories", {"work"}}, {"age_months", 120}}), 200},
          {"121 months", plan(Json{{"categories", {"work"}}, {"age_months", 121}}), 422, "invalid_storage_categories",
           range},
          {"365 days", plan(Json{{"categories", {"work"}}, {"age_days", 365}}), 200},
          {"366 days", plan(Json{{"categories", {"work"}}, {"age_days", 366}}), 422, "invalid_storage_categories",
           range},
          {"an unknown plan", post("/api/storage/apply", Json{{"plan_token", "nothing"}}), 409, "storage_plan_expired",
           "Review storage cleanup again before applying it"},
          {"a token of the wrong kind", post("/api/storage/apply", Json{{"plan_token", 5}}), 409,
           "storage_plan_expired"},
          {"purge work as text", purge("work"), 422, "invalid_cache_categories", cache_list},
          {"purge a list with a number", purge(Json::array({"work", 1})), 422, "invalid_cache_categories", cache_list},
          {"purge unknown", purge(Json::array({"zeta", "work", "alpha"})), 422, "invalid_cache_categories",
           "Unknown cache categories: alpha, zeta"},
          {"purge both image categories", purge(Json::array({"images", "unused_images"})), 422,
           "overlapping_cache_categories", "Choose either unused images or all generation images, not both"},
          {"purge nothing", purge(Json::array()), 200},
          {"purge work twice", purge(Json::array({"work", "work"})), 200},
      });
  // An empty list purges nothing, which differs from a body without categories: that one purges
  // work, as a later test shows.
  EXPECT_EQ(storage.service.post("/api/cache/purge", Json{{"categories", Json::array()}}).body["purged_categories"],
            Json::array());
  // A repeated category is reported once.
  EXPECT_EQ(storage.service.post("/api/cache/purge", Json{{"categories", {"work", "work"}}}).body["purged_categories"],
            Json::array({"work"}));
}

TEST(StorageRoutes, UsageReportsEveryCategory) {
  StorageService storage("storage-usage");
  storage.add_image(digest('1'), 300);
  test::spit_with_parents(storage.state().paths->previews / "p.png", std::string(70, 'p'));
  test::spit_with_parents(storage.state().paths->previews / "skip.part", std::string(5, 'p'));
  test::spit_with_parents(storage.state().paths->work / "job" / "scratch", std::string(20, 'w'));
  // Following this link would add the preview's 70 bytes to the work files and give 90 instead of
  // 20.
  fs::create_symlink(storage.state().paths->previews / "p.png", storage.state().paths->work / "link.png");
  const Json usage = storage.service.get("/api/storage/usage").body;
  std::vector<std::string> ids;
  for (const Json& category : usage["cache_categories"]) ids.push_back(category["id"]);
  // The checks below and in a later test pick categories by index, so this order is part of what
  // they rely on.
  EXPECT_EQ(ids, (std::vector<std::string>{"previews", "node_cache", "work", "replaced_live_cache", "stale_cache",
                                           "unused_images", "images"}));
  EXPECT_EQ(usage["cache_categories"][0]["size_bytes"], 70);  // no ".part" file
  EXPECT_EQ(usage["cache_categories"][2]["size_bytes"], 20);  // no link
  EXPECT_EQ(usage["cache_categories"][2]["default_selected"], true);
  EXPECT_EQ(usage["cache_categories"][6]["destructive"], true);
  EXPECT_EQ(usage["cache_categories"][5]["size_bytes"], 300);  // nobody owns the image
  EXPECT_EQ(usage["image_cache_size_bytes"], 300);
  EXPECT_EQ(usage["work_size_bytes"], 20);
  // 390 in all: the image is listed under both unused_images and images but enters the total once.
  EXPECT_EQ(usage["cache_size_bytes"], 70 + 300 + 20);
  EXPECT_EQ(usage["active_storage_sessions"], 0);
  // The graph on screen owns it.
  const Json current = Json{{"current_graph", Json{{"nodes", Json::array({load_node("1", digest('1'))})}}}};
  const Json with_current = storage.service.post("/api/storage/usage", current).body;
  // The same 300 bytes are no longer unused, though nothing was saved: a reference in the posted
  // graph is enough.
  EXPECT_EQ(with_current["cache_categories"][5]["size_bytes"], 0);
}

// Follows a plan through its life. Success, stale storage and age each end it, while a refused
// confirmation leaves it ready for another try.
TEST(StorageRoutes, ReviewAndApply) {
  StorageService storage("storage-apply");
  test::spit_with_parents(storage.state().paths->work / "job" / "scratch", std::string(20, 'w'));
  const Json reviewed = storage.service.post("/api/storage/plan", Json{{"categories", {"work"}}}).body;
  ASSERT_TRUE(reviewed.contains("plan_token")) << reviewed;
  EXPECT_EQ(reviewed["confirmation_phrase"], "");
  const std::string token = reviewed["plan_token"];
  const Json applied = storage.service.post("/api/storage/apply", Json{{"plan_token", token}}).body;
  ASSERT_TRUE(applied.contains("removed_bytes")) << applied;
  EXPECT_EQ(applied["removed_bytes"], 20);
  EXPECT_EQ(applied["purged_categories"], Json::array({"work"}));
  EXPECT_TRUE(applied.contains("cache_categories"));
  EXPECT_FALSE(fs::exists(storage.state().paths->work / "job" / "scratch"));
  // Applied once only.
  EXPECT_EQ(storage.service.post("/api/storage/apply", Json{{"plan_token", token}}).body["code"],
            "storage_plan_expired");

  // A destructive plan needs the exact phrase, and stays for another try.
  storage.add_image(digest('2'));
  const std::string destructive =
      storage.service.post("/api/storage/plan", Json{{"categories", {"images"}}}).body["plan_token"];
  // The second row reuses the token of the first. It is asked for the phrase again instead of
  // being told that the plan has expired, which shows that a wrong phrase does not use the plan
  // up.
  test::run_route_table(
      storage.service,
      {
          {"the phrase in lower case",
           post("/api/storage/apply", Json{{"plan_token", destructive}, {"confirmation", "delete generation history"}}),
           422, "storage_confirmation_required", "Type DELETE GENERATION HISTORY to continue"},
          {"no phrase", post("/api/storage/apply", Json{{"plan_token", destructive}}), 422,
           "storage_confirmation_required"},
      });
  EXPECT_TRUE(storage.has_image(digest('2')));

  // A saved workflow between review and apply makes the plan stale.
  const std::string stale =
      storage.service.post("/api/storage/plan", Json{{"categories", {"unused_images"}}}).body["plan_token"];
  // This workflow takes ownership of image 2 after the plan marked it as unused. Applying the old
  // plan would delete an image that a saved graph now needs.
  storage.state().library->save(workflows::parsed_workflow(
      Json{{"name", "W"}, {"nodes", Json::array({load_node("1", digest('2'))})}, {"edges", Json::array()}}));
  // Order matters in this table: the first attempt finds the plan stale and drops it, so the
  // second one finds no plan.
  test::run_route_table(
      storage.service,
      {{"stale", post("/api/storage/apply", Json{{"plan_token", stale}}), 409, "storage_plan_stale",
        "Storage changed. Review the cleanup again before applying it"},
       {"and then forgotten", post("/api/storage/apply", Json{{"plan_token", stale}}), 409, "storage_plan_expired"}});
  EXPECT_TRUE(storage.has_image(digest('2')));

  // Plans expire 300 s after review.
  const std::string late = storage.service.post("/api/storage/plan", Json{{"categories", {"work"}}}).body["plan_token"];
  // The clock goes from 1000 to 1301, one second past the limit, and nothing else changes, so age
  // alone ends the plan.
  storage.advance(301);
  EXPECT_EQ(storage.service.post("/api/storage/apply", Json{{"plan_token", late}}).body["code"],
            "storage_plan_expired");
}

TEST(StorageRoutes, NothingIsRemovedWhileWorkIsActive) {
  StorageService storage("storage-busy");
  test::spit_with_parents(storage.state().paths->work / "job" / "scratch", std::string(20, 'w'));
  // Made while the service is idle, because a review would be refused later. The same token is
  // refused twice below and applied at the end.
  const std::string token =
      storage.service.post("/api/storage/plan", Json{{"categories", {"work"}}}).body["plan_token"];
  storage.busy(true);
  // Reading the usage removes nothing, so it is answered even while work is active.
  test::run_route_table(storage.service, {
                                             {"review", post("/api/storage/plan", Json{{"categories", {"work"}}}), 409,
                                              "cache_busy", "Wait for the run queue before reviewing storage cleanup"},
                                             {"apply", post("/api/storage/apply", Json{{"plan_token", token}}), 409,
                                              "cache_busy", "Wait for the run queue before applying storage cleanup"},
                                             {"purge", post("/api/cache/purge", Json::object()), 409, "cache_busy",
                                              "Wait for the run queue before purging the cache"},
                                             {"usage still answers", {"GET", "/api/storage/usage"}, 200},
                                         });
  EXPECT_TRUE(fs::exists(storage.state().paths->work / "job" / "scratch"));
  storage.busy(false);

  // A storyboard film being written counts as work too.
  std::promise<void> release;
  // The job waits on this future, which keeps it active until the promise is set. Without that it
  // could end before the requests are sent.
  std::shared_future<void> released = release.get_future().share();
  storage.state().storyboard_timeline_jobs->start([released](creative::TimelineJob&) { released.wait(); });
  test::run_route_table(
      storage.service,
      {
          {"review during an export", post("/api/storage/plan", Json{{"categories", {"work"}}}), 409, "cache_busy"},
          {"apply during an export", post("/api/storage/apply", Json{{"plan_token", token}}), 409, "cache_busy"},
          {"purge during an export", post("/api/cache/purge", Json::object()), 409, "cache_busy"},
      });
  release.set_value();
  // The job ends on another thread, so it can still count as active for a moment after set_value.
  // Applying at once could be refused as busy.
  while (storage.state().storyboard_timeline_jobs->has_active_work()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fs::exists(storage.state().paths->work / "job" / "scratch"));
  // The refused applies kept the plan.
  EXPECT_EQ(storage.service.post("/api/storage/apply", Json{{"plan_token", token}}).body["removed_bytes"], 20);
}

// A file that cannot be parsed does not count as an empty one: what it would protect is unknown,
// so the service refuses to measure or remove at all.
TEST(StorageRoutes, AnUnreadableOwnerPausesEveryMeasureAndRemoval) {
  struct Damage {
    const char* name;
    // A function and not a path, because the folder is known only after the loop has started a
    // service for this case.
    std::function<fs::path(AppState&)> file;
  };
  const Damage damages[] = {
      {"recovery drafts", [](AppState& state) { return state.paths->workspace_recovery / "index.json"; }},
      {"delivery inbox", [](AppState& state) { return state.paths->root / "managed-delivery-inbox" / "index.json"; }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    StorageService storage("storage-owners");
    test::spit_with_parents(storage.state().paths->work / "job" / "scratch", std::string(20, 'w'));
    // Reviewed before the damage, since a review is refused afterwards; this lets the apply row
    // use a plan that was good.
    const std::string token =
        storage.service.post("/api/storage/plan", Json{{"categories", {"work"}}}).body["plan_token"];
    test::spit_with_parents(damage.file(storage.state()), "{damaged");
    const char* paused = "Kiv cannot verify recoverable results. Storage cleanup is paused.";
    // Usage is refused here although it is answered while work is active: the size of the unused
    // images depends on knowing their owners.
    test::run_route_table(
        storage.service,
        {
            {"usage", {"GET", "/api/storage/usage"}, 409, "storage_ownership_unavailable", paused},
            {"review", post("/api/storage/plan", Json{{"categories", {"work"}}}), 409, "storage_ownership_unavailable",
             paused},
            {"apply", post("/api/storage/apply", Json{{"plan_token", token}}), 409, "storage_ownership_unavailable",
             paused},
            {"purge", post("/api/cache/purge", Json::object()), 409, "storage_ownership_unavailable", paused},
        });
    EXPECT_TRUE(fs::exists(storage.state().paths->work / "job" / "scratch"));
  }
}

TEST(StorageRoutes, TheImagesPurgeKeepsEveryDurableOwnersImages) {
  StorageService storage("storage-images");
  AppState& state = storage.state();
  // One image for each kind of owner and one, `loose`, that has none, so a wrong removal points to
  // the owner that was overlooked.
  const std::string asset = digest('a'), cover = digest('c'), draft = digest('d'), history = digest('e'),
                    session = digest('f'), loose = digest('0');
  for (const std::string& key : {asset, cover, draft, history, session, loose}) storage.add_image(key);
  const auto saved_asset = storage.service.post(
      "/api/assets",
      Json{{"type", "image"},
           {"name", "G"},
           {"scope", "my"},
           {"value", Json{{"path", (state.paths->root / "a.png").string()}, {"content_sha256", asset}}}});
  ASSERT_EQ(saved_asset.status, 200) << saved_asset.body;
  const auto saved_project = storage.service.post(
      "/api/projects",
      Json{{"name", "P"},
           {"cover", Json{{"path", (state.paths->root / "c.png").string()}, {"content_sha256", cover}}}});
  ASSERT_EQ(saved_project.status, 200) << saved_project.body;
  state.workspace_recovery->save(Json{{"version", 1},
                                      {"graph_id", "wf"},
                                      {"nodes", Json::array({load_node("1", draft)})},
                                      {"edges", Json::array()},
                                      {"groups", Json::array()}},
                                 1);
  Json graph = state.library->save(workflows::parsed_workflow(
      Json{{"name", "W"}, {"nodes", Json::array({load_node("1", history)})}, {"edges", Json::array()}}));
  // The second save drops the node, so the image is held by the earlier version alone. `expected`
  // names the save this one follows.
  graph["nodes"] = Json::array();
  workflows::HistorySaveOptions options;
  options.expected = graph["saved_at"].get<std::string>();
  state.library->save(workflows::parsed_workflow(graph), options);
  storage.service.post("/api/storage/sessions", Json{{"session_id", hex(32)}, {"image_hashes", {session}}});
  // The direct purge takes no token and no phrase, unlike a reviewed plan for the same category.
  const Json purged = storage.service.post("/api/cache/purge", Json{{"categories", {"images"}}}).body;
  EXPECT_EQ(purged["purged_categories"], Json::array({"images"}));
  EXPECT_TRUE(storage.has_image(asset));
  EXPECT_TRUE(storage.has_image(cover));
  EXPECT_TRUE(storage.has_image(draft));
  EXPECT_TRUE(storage.has_image(history));
  // Open sessions protect against unused_images but not against images, which spares the images
  // held by stored owners.
  EXPECT_FALSE(storage.has_image(session));  // current-session images go too
  EXPECT_FALSE(storage.has_image(loose));
}

TEST(StorageRoutes, PurgeOrderAndObsoleteCache) {
  StorageService storage("storage-purge");
  test::spit_with_parents(storage.state().paths->work / "job" / "scratch", std::string(20, 'w'));
  // A body without categories means work alone.
  const Json plain = storage.service.post("/api/cache/purge", Json::object()).body;
  EXPECT_EQ(plain["purged_categories"], Json::array({"work"}));
  EXPECT_EQ(plain["removed_bytes"], 20);
  // The answer has an order of its own and not that of the request, which put unused_images last.
  EXPECT_EQ(storage.service.post("/api/cache/purge", Json{{"categories", {"node_cache", "work", "unused_images"}}})
                .body["purged_categories"],
            Json::array({"unused_images", "node_cache", "work"}));

  // An undecodable node-cache entry is obsolete: the direct purge removes it
  // as a reviewed plan of that category would.
  const fs::path obsolete = storage.cache_file(digest('9'));
  test::spit_with_parents(obsolete, "not a cache envelope");
  const Json usage = storage.service.get("/api/storage/usage").body;
  EXPECT_GT(usage["cache_categories"][4]["size_bytes"].get<std::uint64_t>(), 0u);
  const Json stale =
      storage.service.post("/api/cache/purge", Json{{"categories", {"replaced_live_cache", "stale_cache"}}}).body;
  EXPECT_EQ(stale["purged_categories"], Json::array({"replaced_live_cache", "stale_cache"}));
  EXPECT_GT(stale["removed_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(fs::exists(obsolete));
}

TEST(StorageRoutes, SessionImagesStopBeingProtected45SecondsAfterTheirLastUpdate) {
  StorageService storage("storage-session");
  storage.add_image(digest('5'));
  // One entry is no digest. It is passed over without failing the request, which is why the counts
  // give one protected image for two entries.
  const Json update{{"session_id", hex(32, 'B')}, {"image_hashes", {digest('5'), "not a digest"}}};
  const Json counts = storage.service.post("/api/storage/sessions", update).body;
  EXPECT_EQ(counts, (Json{{"active_sessions", 1}, {"protected_images", 1}}));
  storage.advance(40);
  storage.service.post("/api/storage/sessions", update);  // renewed
  storage.advance(40);
  // 80 seconds after the first update but 40 after the renewal, so the session still counts.
  storage.service.post("/api/cache/purge", Json{{"categories", {"unused_images"}}});
  EXPECT_TRUE(storage.has_image(digest('5')));
  storage.advance(6);
  // 46 seconds after the renewal, one past the limit.
  EXPECT_EQ(storage.service.get("/api/storage/usage").body["active_storage_sessions"], 0);
  storage.service.post("/api/cache/purge", Json{{"categories", {"unused_images"}}});
  EXPECT_FALSE(storage.has_image(digest('5')));

  // Removing a session ends its protection at once.
  storage.add_image(digest('6'));
  storage.service.post("/api/storage/sessions", Json{{"session_id", hex(32)}, {"image_hashes", {digest('6')}}});
  // The session was opened with small letters and is removed with capitals, so ids are compared
  // without regard to case.
  EXPECT_EQ(storage.service.json({"DELETE", "/api/storage/sessions/" + hex(32, 'A')}).body, (Json{{"removed", true}}));
  storage.service.post("/api/cache/purge", Json{{"categories", {"unused_images"}}});
  EXPECT_FALSE(storage.has_image(digest('6')));
}

TEST(StorageRoutes, RetiredCacheEntriesAreSweptOnceWorkIsIdle) {
  StorageService storage("storage-retired");
  AppState& state = storage.state();
  const std::string key = digest('7');
  const fs::path entry = storage.cache_file(key);
  test::spit_with_parents(entry, "an old compositor state");
  // Records the entry as belonging to one node of workflow wf; without a claim there would be
  // nothing for the reconcile to retire.
  state.node_cache_owners->claim("wf", "node", "compositor", {key});
  // The workflow reports no nodes, so the entry claimed for its node loses its owner and is
  // retired.
  const Json body{
      {"graph_id", "wf"}, {"node_ids", Json::array()}, {"session_id", hex(32)}, {"image_hashes", Json::array()}};
  storage.busy(true);
  const Json busy = storage.service.post("/api/cache/owners/reconcile", body).body;
  EXPECT_EQ(busy["retired_cache_entries"], 0);
  EXPECT_EQ(busy["removed_bytes"], 0);
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(state.node_cache_owners->retired_keys(), (std::set<std::string>{key}));  // recorded all the same
  storage.busy(false);
  // The same request again brings no new change, so the key swept here is the one recorded during
  // the busy call.
  const Json swept = storage.service.post("/api/cache/owners/reconcile", body).body;
  EXPECT_EQ(swept["retired_cache_entries"], 1);
  EXPECT_GT(swept["removed_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(state.node_cache_owners->retired_keys().empty());
}

// Work that starts while a cleanup runs stops it with the busy answer, never
// an internal error, and a refused apply keeps its plan.
TEST(StorageRoutes, WorkStartingDuringCleanupAnswersBusy) {
  StorageService storage("storage-race");
  std::atomic<bool> running = true;
  // Work is active for at least 300 microseconds and then idle for at least 700, over and over, so
  // requests can meet both states and changes between them. The flag is looked at after a full
  // round, which leaves the count back at zero when the thread ends.
  std::thread toggler([&] {
    while (running) {
      storage.busy(true);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      storage.busy(false);
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  int applied = 0, busy = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The files are laid out again for each attempt, and removing 50 of them gives a change of
    // state time to fall within the cleanup.
    for (int i = 0; i < 50; ++i) {
      test::spit_with_parents(storage.state().paths->work / ("job" + std::to_string(i)) / "scratch", "12345");
    }
    const auto reviewed = storage.service.post("/api/storage/plan", Json{{"categories", {"work"}}});
    // A review that met active work gives no plan to apply, so the attempt is given up.
    if (reviewed.status == 409) continue;
    ASSERT_EQ(reviewed.status, 200) << reviewed.body;
    const std::string token = reviewed.body["plan_token"];
    const auto answer = storage.service.post("/api/storage/apply", Json{{"plan_token", token}});
    if (answer.status == 200) {
      ++applied;
      continue;
    }
    ASSERT_EQ(answer.status, 409) << answer.body;
    // Two refusals are allowed: work was active, or storage differed from the review. An internal
    // error or an expired plan would fail the test.
    ASSERT_TRUE(answer.body["code"] == "cache_busy" || answer.body["code"] == "storage_plan_stale") << answer.body;
    if (answer.body["code"] == "cache_busy") ++busy;
    const auto purge = storage.service.post("/api/cache/purge", Json::object());
    ASSERT_TRUE(purge.status == 200 || (purge.status == 409 && purge.body["code"] == "cache_busy")) << purge.body;
  }
  running = false;
  toggler.join();
  // Timing decides how many attempts succeed, so no exact number can be asked for; the sum shows
  // that at least one apply got through or met active work.
  EXPECT_GT(applied + busy, 0);
}

// An apply killed at any moment never touches what the plan keeps, and the
// next review and apply finish what it began.
TEST(StorageRoutes, AnApplyKilledMidwayLeavesEveryKeptImageAndCanBeFinished) {
  // Calls the cleanup functions directly, without a service, because the process that runs the
  // apply is killed.
  test::TempDir dir("storage-kill");
  const cleanup::StorageRoots roots{.images = dir / "images",
                                    .node_cache = dir / "node-cache",
                                    .previews = dir / "previews",
                                    .work = dir / "work",
                                    .cache = dir / "cache"};
  const auto record = [&](const std::string& key, const char* suffix) {
    return roots.images / key.substr(0, 2) / key.substr(2, 2) / (key + suffix);
  };
  std::vector<std::string> kept, unused;
  // One number in three is kept: 500 kept and 1,000 unused, mixed in one folder, so a removal that
  // took a neighbour would show.
  for (std::size_t i = 0; i < 1500; ++i) (i % 3 == 0 ? kept : unused).push_back(numbered_digest(i));
  Json nodes = Json::array();
  for (const std::string& key : kept) nodes.push_back(load_node(key, key));
  const std::vector<Json> saved{Json{{"nodes", nodes}, {"edges", Json::array()}}};
  // Builds the plan afresh on each call, so one made after a kill goes by what is still on disk.
  const auto plan = [&] {
    return cleanup::build_storage_cleanup_plan(
        {.roots = roots, .saved_workflows = saved, .categories = {"unused_images"}});
  };
  for (int round = 0; round < 4; ++round) {
    for (const auto& keys : {kept, unused}) {
      for (const std::string& key : keys) {
        for (const char* suffix : {".npy", ".json"}) {
          // Puts back what the last round removed and leaves the kept files from the first round
          // in place.
          if (!fs::exists(record(key, suffix))) test::spit_with_parents(record(key, suffix), std::string(64, 'x'));
        }
      }
    }
    const cleanup::StorageCleanupPlan reviewed = plan();
    ASSERT_EQ(reviewed.image_keys.size(), unused.size());
    const pid_t child = ::fork();
    // The child works on the same disk with its own copy of the memory. It leaves by _exit, so it
    // does not run the parent's destructors; the end of `dir` in the child could take away the
    // folder under test.
    if (child == 0) {
      cleanup::apply_storage_cleanup_plan(roots, reviewed);
      ::_exit(0);
    }
    // Waits 2, 7, 12 and 17 ms, so the kill can land at a different point of the removal in each
    // round. A child that has already finished stays as a zombie until waitpid, so the kill
    // changes nothing then.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + 5 * round));
    ::kill(child, SIGKILL);
    // waitpid returns after the child is gone, so it is no longer deleting while the files are
    // checked.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const std::string& key : kept) {
      // Both files are checked, since an apply cut short might have removed just one of them.
      ASSERT_TRUE(fs::exists(record(key, ".npy")) && fs::exists(record(key, ".json"))) << round << " " << key;
    }
    // Uses a new plan and not `reviewed`, which may still name images that the killed child has
    // removed.
    cleanup::apply_storage_cleanup_plan(roots, plan());
    for (const std::string& key : unused) {
      // A leftover .json without its .npy fails here too, so the new plan must also finish images
      // that were removed by half.
      ASSERT_FALSE(fs::exists(record(key, ".npy")) || fs::exists(record(key, ".json"))) << round << " " << key;
    }
  }
}

}  // namespace
}  // namespace tessary::server::storage_routes_test
