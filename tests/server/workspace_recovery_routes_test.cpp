// The workspace recovery draft over the whole service: revisions and their
// guards, the size and count limits, a writer killed mid-save, a disk that
// refuses the write, and the first-run draft of a packaged profile.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "settings/config_store.hpp"
#include "support/route_table.hpp"
#include "support/test_support.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace tessary::server::workspace_recovery_routes_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::PackagedAppOnLoopback;
using test::RouteRequest;

// GET, PUT and DELETE all go to this one path. A GET without workflow_id may answer the bundled
// first-run draft, while one with it answers a null draft if that workflow has none stored, so the
// second form shows that nothing was saved.
constexpr const char* ACTIVE = "/api/workspace-recovery/active";

// Builds the smallest session these tests save. The top-level keys of extra are merged in last, so
// a key that shares a name with a default replaces it.
Json session_of(const std::string& graph_id, const Json& extra = Json::object()) {
  Json session{{"version", 1},
               {"graph_id", graph_id},
               {"nodes", Json::array()},
               {"edges", Json::array()},
               {"groups", Json::array()}};
  session.update(extra);
  return session;
}

// The body is the whole request envelope, with session, revision and optional expected_revision,
// so a test can leave out or mistype any part of it.
RouteRequest put(const Json& body) { return {"PUT", ACTIVE, core::to_compact_json(body)}; }
RouteRequest discard(const Json& body) { return {"DELETE", ACTIVE, core::to_compact_json(body)}; }

// The steps build on one another: the refused requests must leave the store empty, and every later
// expectation depends on the revision the steps before it left behind.
TEST(WorkspaceRecoveryRoutes, RevisionsAreGuardedAndBadOnesRefused) {
  PackagedAppOnLoopback service("recovery-revisions");
  const Json first = session_of("wf-1");
  // Same workflow as first but different content, so the viewport read back later tells which of
  // the two writes was kept.
  const Json second = session_of("wf-1", Json{{"viewport", {{"zoom", 2}}}});
  const std::string positive = "Recovery revision must be positive";
  // Each row gives a label, the request, then the expected status, code and detail. The boolean
  // rows matter because a loose conversion would turn true into 1 and let it pass as a revision.
  test::run_route_table(
      service,
      {
          {"no session", put(Json{{"revision", 1}}), 422, "workspace_recovery_invalid",
           "Recovery draft must include a workspace session"},
          {"a session that is a list", put(Json{{"session", Json::array()}, {"revision", 1}}), 422,
           "workspace_recovery_invalid", "Recovery draft must include a workspace session"},
          {"no revision", put(Json{{"session", first}}), 422, "workspace_recovery_invalid", positive},
          {"revision 0", put(Json{{"session", first}, {"revision", 0}}), 422, "workspace_recovery_invalid", positive},
          {"revision 1.5", put(Json{{"session", first}, {"revision", 1.5}}), 422, "workspace_recovery_invalid",
           positive},
          {"revision true", put(Json{{"session", first}, {"revision", true}}), 422, "workspace_recovery_invalid",
           positive},
          {"revision \"2\"", put(Json{{"session", first}, {"revision", "2"}}), 422, "workspace_recovery_invalid",
           positive},
          {"expected revision true", put(Json{{"session", first}, {"revision", 1}, {"expected_revision", true}}), 422,
           "workspace_recovery_invalid", "Recovery expected revision must be a nonnegative integer"},
          {"no workflow id", put(Json{{"session", session_of("  ")}, {"revision", 1}}), 422,
           "workspace_recovery_invalid", "Recovery requires a valid workflow id"},
          {"a discard expecting a boolean", discard(Json{{"expected_revision", true}}), 422,
           "workspace_recovery_invalid", "Expected revision must be a nonnegative integer"},
      });
  // Nothing was stored: a first launch is offered the included workflow.
  EXPECT_EQ(service.get(ACTIVE).body["draft"]["bundled"], true);

  // Returns only the body, since a stale write is told by its stored and stale flags.
  const auto write = [&](const Json& body) { return service.json(put(body)).body; };
  const Json stored = write(Json{{"session", first}, {"revision", 1}});
  EXPECT_EQ(stored["stored"], true);
  EXPECT_EQ(stored["stale"], false);
  EXPECT_EQ(stored["workflow_id"], "wf-1");
  EXPECT_EQ(stored["revision"], 1);
  EXPECT_GT(stored["size_bytes"].get<std::int64_t>(), 0);
  // The same revision again is stale and writes nothing.
  const Json same = write(Json{{"session", second}, {"revision", 1}});
  // The content differed from the stored draft, so it is the repeated revision number that makes
  // this write stale.
  EXPECT_EQ(same["stored"], false);
  EXPECT_EQ(same["stale"], true);
  // A guarded write, then writes and discards that do not name its revision.
  EXPECT_EQ(write(Json{{"session", second}, {"revision", 2}, {"expected_revision", 1}})["stored"], true);
  // Revision 3 is newer than the stored 2, yet the write is stale because it does not name
  // revision 2. A higher number alone does not replace the guarded draft.
  EXPECT_EQ(write(Json{{"session", first}, {"revision", 3}})["stale"], true);
  const Json stale_expectation = write(Json{{"session", first}, {"revision", 3}, {"expected_revision", 1}});
  EXPECT_EQ(stale_expectation["stale"], true);
  // A stale expectation with the very session stored is no conflict.
  const Json unchanged = write(Json{{"session", second}, {"revision", 5}, {"expected_revision", 1}});
  // The session sent equals the stored one, so the answer is success even though revision 1 was
  // expected and 2 is stored. The draft keeps revision 2 and does not move to 5.
  EXPECT_EQ(unchanged["stored"], true);
  EXPECT_EQ(unchanged["revision"], 2);

  const auto read = service.get(ACTIVE);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body["draft"]["workflow_id"], "wf-1");
  EXPECT_EQ(read.body["draft"]["revision"], 2);
  // The viewport belongs to second, so none of the stale writes carrying first got through.
  EXPECT_EQ(read.body["draft"]["session"]["viewport"], Json({{"zoom", 2}}));
  EXPECT_TRUE(read.body["draft"]["updated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(service.get(std::string(ACTIVE) + "?workflow_id=other").body, Json({{"draft", nullptr}}));

  // With a draft stored, a discard that names nothing is refused and told the current revision, 2.
  EXPECT_EQ(service.json(discard(Json::object())).body, Json({{"discarded", false}, {"stale", true}, {"revision", 2}}));
  // The revision is right but the workflow is not: both must match before the draft is removed.
  EXPECT_EQ(service.json(discard(Json{{"expected_workflow_id", "wf-2"}, {"expected_revision", 2}})).body["stale"],
            true);
  EXPECT_EQ(service.json(discard(Json{{"expected_workflow_id", "wf-1"}, {"expected_revision", 2}})).body,
            Json({{"discarded", true}, {"workflow_id", "wf-1"}}));
  EXPECT_EQ(service.get(ACTIVE).body["draft"]["bundled"], true);
  // With nothing stored, a discard without a body is answered plainly, with no stale flag.
  EXPECT_EQ(service.json({"DELETE", ACTIVE}).body, Json({{"discarded", false}}));
  test::expect_guarded(service,
                       {{"GET", ACTIVE}, put(Json{{"session", first}, {"revision", 9}}), discard(Json::object())});
}

TEST(WorkspaceRecoveryRoutes, ASessionNestedFarTooDeepIsRefusedWhole) {
  PackagedAppOnLoopback service("recovery-deep");
  // The brackets balance, 100,000 opened and 100,000 closed, and the other fields are well formed,
  // so depth is the only thing out of the ordinary.
  const std::string body =
      "{\"revision\":1,\"session\":{\"version\":1,\"graph_id\":\"wf\",\"nodes\":" + std::string(100'000, '[') +
      std::string(100'000, ']') + ",\"edges\":[],\"groups\":[]}}";
  const auto refused = service.send({"PUT", ACTIVE, body});
  EXPECT_EQ(refused.status, 422) << refused.body;
  // Asked by id, because a plain GET would answer the bundled draft and hide whether anything was
  // stored.
  EXPECT_EQ(service.get(std::string(ACTIVE) + "?workflow_id=wf").body, Json({{"draft", nullptr}}));
}

TEST(WorkspaceRecoveryRoutes, DraftsAtTheirCapsAndOnePast) {
  PackagedAppOnLoopback service("recovery-limits");
  // Fills the store with 256 different workflows, wf-0 to wf-255, one draft each.
  for (int index = 0; index < 256; ++index) {
    const auto stored =
        service.json(put(Json{{"session", session_of("wf-" + std::to_string(index))}, {"revision", 1}}));
    ASSERT_EQ(stored.status, 200) << index << stored.body;
  }
  test::run_route_table(service,
                        {{"a 257th workflow", put(Json{{"session", session_of("wf-257")}, {"revision", 1}}), 507,
                          "workspace_recovery_full", "Workspace recovery has reached its draft-count limit"}});
  // A draft past 48 MiB leaves the stored one in place.
  const auto too_large = service.json(
      put(Json{{"session", session_of("wf-0", Json{{"pad", std::string(50'331'649, 'x')}})}, {"revision", 2}}));
  // 48 MiB is 50,331,648 bytes and the padding alone is one more. The draft is for wf-0, which is
  // already stored, so the count limit does not come into play and the answer is 413, not 507.
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body["code"], "workspace_recovery_too_large");
  EXPECT_TRUE(too_large.body["detail"].get<std::string>().ends_with("the safe limit is 50331648 bytes"))
      << too_large.body;
  EXPECT_EQ(service.get(std::string(ACTIVE) + "?workflow_id=wf-0").body["draft"]["revision"], 1);
}

// A writer killed inside the draft's write leaves the previous draft
// readable; a disk that refuses the write answers 503 and keeps it too.
TEST(WorkspaceRecoveryRoutes, AKilledWriterAndARefusingDiskKeepThePreviousDraft) {
  PackagedAppOnLoopback service("recovery-crash");
  ASSERT_EQ(service.json(put(Json{{"session", session_of("wf-1")}, {"revision", 1}})).status, 200);
  // The running service's own directory, so the writer below works on the same files the service
  // reads.
  const fs::path root = service.app->state().paths->workspace_recovery;

  // The 100,000 characters of padding cannot fit in the 4096 bytes allowed, so the writer stops
  // partway through the draft.
  test::WriterInsideWrite killed(
      [&] {
        workflows::WorkspaceRecoveryStore store(root);
        store.save(session_of("wf-1", Json{{"pad", std::string(100'000, 'y')}}), Json(2));
      },
      4096);
  // Without this check, a writer that had finished or never started would make the kill prove
  // nothing.
  ASSERT_TRUE(killed.inside_write());
  killed.kill();
  const auto after_crash = service.get(ACTIVE);
  ASSERT_EQ(after_crash.status, 200) << after_crash.body;
  EXPECT_EQ(after_crash.body["draft"]["revision"], 1);

  // Files of this process cannot grow past 64 KiB for the next write.
  struct rlimit previous {};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  // By default SIGXFSZ ends the process. Ignored, it lets the oversized write fail with an error
  // the service can answer.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = previous;
  // Only the soft limit is lowered, to 65,536 bytes, well under the 200,000 characters sent. The
  // hard limit stays, so the soft one can be raised again afterwards.
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto refused = service.json(
      put(Json{{"session", session_of("wf-1", Json{{"pad", std::string(200'000, 'z')}})}, {"revision", 2}}));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body["code"], "workspace_recovery_unavailable");
  // A full disk is told as such, never with a path.
  EXPECT_EQ(refused.body["detail"],
            "There is not enough space on the disk for this file. Free some space and try again.");
  EXPECT_EQ(service.get(ACTIVE).body["draft"]["revision"], 1);
  // The session sent is the one already stored, and the service still accepts a save after both
  // failures.
  EXPECT_EQ(service.json(put(Json{{"session", session_of("wf-1")}, {"revision", 3}})).body["stored"], true);
}

// A save killed after its draft was written but before the index named it
// leaves a draft nothing reads or counts: the next start removes it, but
// not while the save is still under way in a live process.
TEST(WorkspaceRecoveryRoutes, ADraftAKilledSaveLeftUnindexedGoesAtTheNextStart) {
  test::TempDir dir("recovery-unindexed");
  // Every service in this test opens the same data directory, so each start finds what the one
  // before it left.
  const auto on_data = [&](AppOptions& options) { options.data_root = dir.path() / "data"; };
  fs::path root;
  {
    // The scope ends this service before the writer starts, and root is copied out because the app
    // is gone afterwards.
    PackagedAppOnLoopback service("recovery-unindexed-first", on_data);
    // Enough drafts that the index outgrows one small draft.
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(service.json(put(Json{{"session", session_of("other" + std::to_string(i))}, {"revision", 1}})).status,
                200);
    }
    ASSERT_EQ(service.json(put(Json{{"session", session_of("wf-1")}, {"revision", 1}})).status, 200);
    root = service.app->state().paths->workspace_recovery;
  }
  // Lists the directory anew at each call and leaves out the index, so only draft files are
  // compared.
  const auto drafts = [&] {
    std::vector<std::string> names = test::files_ending_with(root, ".json");
    std::erase(names, "index.json");
    return names;
  };
  const std::vector<std::string> indexed = drafts();
  ASSERT_EQ(indexed.size(), 9u);
  // The index is at least twice the 300 bytes the writer is allowed, so rewriting it must stop
  // partway while the small draft still fits.
  ASSERT_GT(fs::file_size(root / "index.json"), 600u);
  // Room for the small draft, not for the index naming it.
  test::WriterInsideWrite saving(
      [&] { workflows::WorkspaceRecoveryStore(root).save(session_of("wf-1", Json{{"next", true}}), Json(2)); }, 300);
  ASSERT_TRUE(saving.inside_write());
  const std::vector<std::string> with_new = drafts();
  // The new revision went into a file of its own beside the old wf-1 draft, making ten files where
  // the index names nine.
  ASSERT_EQ(with_new.size(), indexed.size() + 1);
  {
    // Starts while the writer is still alive, so its unindexed draft must survive this start's
    // cleanup.
    PackagedAppOnLoopback during("recovery-unindexed-during", on_data);
    EXPECT_EQ(drafts(), with_new) << "a save under way keeps its draft";
  }
  // The kill must come before the next start, or that start would again find a save under way and
  // keep the draft.
  saving.kill();
  PackagedAppOnLoopback restarted("recovery-unindexed-restart", on_data);
  // Compares names, not just the count, so removing an indexed draft in place of the leftover
  // would fail here.
  EXPECT_EQ(drafts(), indexed);
  EXPECT_EQ(test::files_ending_with(root, ".tmp"), std::vector<std::string>{}) << "nor the index's temporary";
  const auto active = restarted.get(ACTIVE);
  // The indexed drafts are all at revision 1 and the bundled one is at 0, so 1 means a stored
  // draft was answered and the killed save's revision 2 was not taken up.
  EXPECT_EQ(active.body["draft"]["revision"], 1) << active.body;
  EXPECT_EQ(restarted.json(put(Json{{"session", session_of("wf-1")}, {"revision", 2}})).body["stored"], true);
}

TEST(WorkspaceRecoveryRoutes, APackagedFirstLaunchOffersTheFirstRunDraftOnlyWithoutAWorkflowId) {
  // The included catalogue's first first-run workflow.
  const Json manifest =
      core::parse_json(test::slurp(fs::path(test::source_root()) / "bundled_workflows" / "manifest.json"));
  std::string first_run;
  // Takes the first entry marked first_run. An entry without that key counts as false.
  for (const Json& entry : manifest["workflows"]) {
    if (entry.value("first_run", false)) {
      first_run = entry["id"];
      break;
    }
  }
  ASSERT_FALSE(first_run.empty());

  PackagedAppOnLoopback service("recovery-first-run");
  const auto offered = service.get(ACTIVE);
  ASSERT_EQ(offered.status, 200) << offered.body;
  const Json& draft = offered.body["draft"];
  EXPECT_EQ(draft["bundled"], true);
  // Saved revisions must be positive, so 0 cannot be mistaken for a stored draft.
  EXPECT_EQ(draft["revision"], 0);
  EXPECT_EQ(draft["workflow_id"], first_run);
  EXPECT_EQ(draft["session"]["version"], 2);
  EXPECT_EQ(draft["session"]["brainstorm"]["schema_version"], 1);
  EXPECT_TRUE(draft["session"]["nodes"].is_array());
  // Asking for the first-run workflow by its own id still answers null, because the offer is not a
  // stored draft.
  EXPECT_EQ(service.get(std::string(ACTIVE) + "?workflow_id=" + first_run).body, Json({{"draft", nullptr}}));

  // A stored draft is answered instead.
  ASSERT_EQ(service.json(put(Json{{"session", session_of("mine")}, {"revision", 1}})).status, 200);
  EXPECT_EQ(service.get(ACTIVE).body["draft"]["workflow_id"], "mine");
}

// The store is just as empty as on a packaged first launch, but here the plain GET answers null.
TEST(WorkspaceRecoveryRoutes, ADevelopmentServiceNeverOffersTheFirstRunDraft) {
  test::AppOnLoopback service("recovery-development");
  EXPECT_EQ(service.get(ACTIVE).body, Json({{"draft", nullptr}}));
}

}  // namespace
}  // namespace tessary::server::workspace_recovery_routes_test
