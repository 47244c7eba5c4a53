// Workspace recovery drafts: revisions and guards, limits at their caps,
// damage, crashes inside each write, and the protected image hashes.
#include "workflows/workspace_recovery_store.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "support/test_support.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

Json session_of(const std::string& id, const Json& nodes = Json::array()) {
  return Json{{"version", 1}, {"graph_id", id}, {"nodes", nodes}, {"edges", Json::array()},
              {"groups", Json::array()}};
}

class RecoveryTest : public ::testing::Test {
 protected:
  test::TempDir temp{"recovery"};
  fs::path root = temp / "workspace-recovery";
  WorkspaceRecoveryStore store{root};

  Json index() { return core::parse_json(core::read_file(root / "index.json")); }
  std::vector<std::string> drafts_on_disk() { return test::files_ending_with(root, ".json"); }
};

TEST_F(RecoveryTest, StoresADraftWithItsIndexAndReadsItBack) {
  const Json answer = store.save(session_of("wf-1"), 1);
  EXPECT_EQ(answer, (Json{{"stored", true}, {"stale", false}, {"workflow_id", "wf-1"}, {"revision", 1},
                          {"size_bytes", answer["size_bytes"]}}));
  const Json written = index();
  EXPECT_EQ(written["active_workflow_id"], "wf-1");
  const Json entry = written["drafts"]["wf-1"];
  const std::string file = entry["file"];
  // <24 hex>.<revision>.<12 hex>.json
  EXPECT_EQ(file.size(), 24u + 1 + 1 + 1 + 12 + 5) << file;
  EXPECT_EQ(file.substr(24, 3), ".1.");
  EXPECT_EQ(entry["guarded"], false);
  EXPECT_EQ(entry["size_bytes"], fs::file_size(root / file));
  const std::string text = core::read_file(root / file);
  EXPECT_TRUE(text.starts_with(R"({"version":1,"workflow_id":"wf-1","revision":1,"updated_at":")")) << text;
  EXPECT_EQ(text.back(), '\n');
  const std::string index_text = core::read_file(root / "index.json");
  EXPECT_TRUE(index_text.starts_with(R"({"active_workflow_id":"wf-1","drafts":{"wf-1":{"file":)")) << index_text;
  for (const auto& name : {std::string("index.json"), file}) EXPECT_EQ(test::mode_of(root / name) & 0777, 0600u);
  EXPECT_EQ(test::mode_of(root) & 0777, 0700u);

  const Json active = store.active();
  EXPECT_EQ(active["workflow_id"], "wf-1");
  EXPECT_EQ(active["revision"], 1);
  EXPECT_EQ(active["session"], session_of("wf-1"));
  EXPECT_TRUE(store.active("other").is_null());

  // A newer revision replaces the file; the old one goes.
  store.save(session_of("wf-1", Json::array({1})), 2);
  EXPECT_EQ(drafts_on_disk().size(), 2u);  // the draft and the index
  EXPECT_EQ(store.active()["revision"], 2);
}

TEST_F(RecoveryTest, RefusesBadSessions) {
  Json v2 = session_of("wf");
  v2["version"] = 2;
  Json v3 = session_of("wf");
  v3["version"] = 3;
  Json no_groups = session_of("wf");
  no_groups.erase("groups");
  Json no_nodes_or_edges = session_of("wf");
  no_nodes_or_edges.erase("nodes");
  no_nodes_or_edges.erase("edges");
  Json no_id = session_of("wf");
  no_id.erase("graph_id");
  Json null_id = session_of("wf");
  null_id["graph_id"] = nullptr;
  Json blank_id = session_of("   ");
  Json long_id = session_of(std::string(161, 'a'));
  Json bool_version = session_of("wf");
  bool_version["version"] = true;
  Json bad_panels = v2;
  bad_panels["brainstorm"] = {{"schema_version", 1}, {"panels", "x"}};
  struct Case {
    const char* label;
    Json session;
    Json revision;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not an object", Json::array(), 1, "Recovery draft must be a workspace session"},
      {"version 3", v3, 1, "Recovery session has an unsupported schema version"},
      {"version true", bool_version, 1, "Recovery session has an unsupported schema version"},
      {"no groups", no_groups, 1, "Recovery session requires a groups list"},
      {"first missing named", no_nodes_or_edges, 1, "Recovery session requires a nodes list"},
      {"version 2 without brainstorm", v2, 1, "Recovery session has an invalid Brainstorm fragment"},
      {"panels not a list", bad_panels, 1, "Recovery session has an invalid Brainstorm fragment"},
      {"no graph_id", no_id, 1, "Recovery requires a valid workflow id"},
      {"null graph_id", null_id, 1, "Recovery requires a valid workflow id"},
      {"blank graph_id", blank_id, 1, "Recovery requires a valid workflow id"},
      {"161 characters", long_id, 1, "Recovery requires a valid workflow id"},
      {"revision 0", session_of("wf"), 0, "Recovery revision must be positive"},
      {"revision missing", session_of("wf"), Json(), "Recovery revision must be positive"},
      {"revision text", session_of("wf"), "2", "Recovery revision must be positive"},
  };
  for (const auto& c : cases) {
    test::expect_error<WorkspaceRecoveryInvalid>([&] { store.save(c.session, c.revision); }, c.message);
  }
  test::expect_error<WorkspaceRecoveryInvalid>([&] { store.save(session_of("wf"), 1, -1); },
                                               "Recovery expected revision must be a nonnegative integer");
  test::expect_error<WorkspaceRecoveryInvalid>([&] { store.save(session_of("wf"), 1, true); },
                                               "Recovery expected revision must be a nonnegative integer");
  EXPECT_FALSE(fs::exists(root / "index.json"));
  // 160 characters are fine, and nothing is ever stored under "None".
  EXPECT_EQ(store.save(session_of(std::string(160, 'a')), 1)["stored"], true);
}

TEST_F(RecoveryTest, GuardsAndStaleSaves) {
  struct Step {
    const char* label;
    std::string workflow;
    Json revision;
    Json expected;
    bool stored;
    bool stale;
    std::int64_t answered_revision;
  };
  const std::vector<Step> steps = {
      {"first save, expected 0: stored and guarded", "g", 1, 0, true, false, 1},
      {"guarded, no expected revision: stale", "g", 2, Json(), false, true, 1},
      {"guarded, wrong expected revision: stale", "g", 2, 5, false, true, 1},
      {"guarded, right expected revision", "g", 2, 1, true, false, 2},
      {"unguarded first save", "u", 3, Json(), true, false, 3},
      {"same revision, unguarded: stale", "u", 3, Json(), false, true, 3},
      {"older revision: stale", "u", 2, Json(), false, true, 3},
      {"newer revision", "u", 4, Json(), true, false, 4},
  };
  for (const auto& step : steps) {
    const Json answer = store.save(session_of(step.workflow, Json::array({step.label})), step.revision, step.expected);
    EXPECT_EQ(answer["stored"], step.stored) << step.label;
    EXPECT_EQ(answer["stale"], step.stale) << step.label;
    EXPECT_EQ(answer["revision"], step.answered_revision) << step.label;
  }
  EXPECT_EQ(index()["drafts"]["g"]["guarded"], true);
  EXPECT_EQ(index()["drafts"]["u"]["guarded"], false);

  // A retried request (same session, same expected revision) succeeds
  // without writing anything.
  const Json session = session_of("g", Json::array({"retry"}));
  ASSERT_EQ(store.save(session, 3, 2)["stored"], true);
  const auto before = core::read_file(root / "index.json");
  const Json again = store.save(session, 3, 2);
  EXPECT_EQ(again["stored"], true);
  EXPECT_EQ(again["stale"], false);
  EXPECT_EQ(again["revision"], 3);
  EXPECT_EQ(core::read_file(root / "index.json"), before);
  // Another session under the same expected revision is stale.
  EXPECT_EQ(store.save(session_of("g"), 3, 2)["stale"], true);

  // Discards.
  EXPECT_EQ(store.discard_active(Json(), Json(), "g"), (Json{{"discarded", false}, {"stale", true}, {"revision", 3}}));
  EXPECT_EQ(store.discard_active("u", 3, "g")["stale"], true);
  EXPECT_EQ(store.discard_active("g", 2, "g")["stale"], true);
  EXPECT_EQ(store.discard_active("g", 3, "g"), (Json{{"discarded", true}, {"workflow_id", "g"}}));
  EXPECT_TRUE(store.active("g").is_null());
  test::expect_error<WorkspaceRecoveryInvalid>([&] { store.discard_active(Json(), "x", Json()); },
                                               "Expected revision must be a nonnegative integer");
  // The active workflow ("g", saved last) is gone: nothing to discard.
  EXPECT_EQ(store.discard_active(), (Json{{"discarded", false}}));
  EXPECT_TRUE(index()["active_workflow_id"].is_null());
  EXPECT_EQ(store.discard_active(Json(), Json(), "u"), (Json{{"discarded", true}, {"workflow_id", "u"}}));
  EXPECT_EQ(drafts_on_disk(), std::vector<std::string>{"index.json"});
}

TEST_F(RecoveryTest, DamageIsReportedNeverRepaired) {
  store.save(session_of("a", Json::array({{{"content_sha256", std::string(64, 'a')}}})), 1, 0);
  store.save(session_of("b"), 1);
  const std::string file_a = index()["drafts"]["a"]["file"];
  const std::string file_b = index()["drafts"]["b"]["file"];

  // A damaged previous draft met by the retry comparison is damage.
  test::spit(root / file_a, "{broken");
  test::expect_error<WorkspaceRecoveryCorrupt>([&] { store.save(session_of("a"), 1, 0); },
                                               "Workspace recovery draft could not be read");
  test::expect_error<WorkspaceRecoveryCorrupt>([&] { store.protected_image_hashes(); },
                                               "Workspace recovery draft could not be read");
  // The active draft deleted behind the store's back.
  fs::remove(root / file_b);
  test::expect_error<WorkspaceRecoveryCorrupt>([&] { store.active(); }, "Active workspace recovery draft is missing");
  test::expect_error<WorkspaceRecoveryCorrupt>([&] { store.protected_image_hashes(); },
                                               "Workspace recovery draft is missing");

  const std::vector<std::pair<std::string, std::string>> indexes = {
      {"[]", "Workspace recovery index has an unsupported format"},
      {"{not json", "Workspace recovery index could not be read"},
      {R"({"version": 2, "drafts": {}})", "Workspace recovery index has an unsupported format"},
      {R"({"version": 1, "drafts": []})", "Workspace recovery index has invalid drafts"},
      {R"({"version": 1, "drafts": {" x": {"file": "a.json"}}})", "Workspace recovery index has an invalid workflow id"},
      {R"({"version": 1, "drafts": {"x": 3}})", "Workspace recovery index has an invalid draft entry"},
      {R"({"version": 1, "drafts": {"x": {"file": "../a.json"}}})",
       "Workspace recovery index contains an invalid draft path"},
      {R"({"version": 1, "active_workflow_id": "x", "drafts": {}})", "Active workspace recovery entry is missing"},
  };
  for (const auto& [text, message] : indexes) {
    test::spit(root / "index.json", text);
    test::expect_error<WorkspaceRecoveryCorrupt>([&] { store.active(); }, message);
  }
  fs::remove(root / "index.json");
  fs::create_symlink(root / file_a, root / "index.json");
  test::expect_error<WorkspaceRecoveryCorrupt>([&] { store.active(); }, "Workspace recovery index is not a regular file");
  fs::remove(root / "index.json");
  ASSERT_EQ(::mkfifo((root / "index.json").c_str(), 0600), 0);
  test::expect_error<WorkspaceRecoveryCorrupt>([&] { store.save(session_of("c"), 1); },
                                               "Workspace recovery index is not a regular file");

  // A location that is a link is no private folder.
  WorkspaceRecoveryStore linked(temp / "linked");
  fs::create_directory_symlink(root, temp / "linked");
  test::expect_error<WorkspaceRecoveryCorrupt>([&] { linked.save(session_of("c"), 1); },
                                               "Workspace recovery location is not a private directory");
}

TEST_F(RecoveryTest, ProtectedHashesCoverEveryDraftAndFollowChanges) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  store.save(session_of("one", Json::array({{{"result", {{"content_sha256", a}}}}})), 1);
  store.save(session_of("two", Json::array({{{"content_sha256", b}, {"prompt", std::string(64, 'c')}}})), 1);
  EXPECT_EQ(store.protected_image_hashes(), (std::set<std::string>{a, b}));
  EXPECT_EQ(store.protected_image_hashes(), (std::set<std::string>{a, b}));
  store.save(session_of("one"), 2);
  EXPECT_EQ(store.protected_image_hashes(), (std::set<std::string>{b}));
  // A draft rewritten in place (same size) is read again: its change time moved.
  const std::string file = index()["drafts"]["two"]["file"];
  std::string text = core::read_file(root / file);
  text.replace(text.find(b), 64, std::string(64, 'd'));
  test::spit(root / file, text);
  EXPECT_EQ(store.protected_image_hashes(), (std::set<std::string>{std::string(64, 'd')}));
}

// The largest draft is accepted and one byte more refused; 256 drafts fit,
// the 257th is refused with every draft intact.
TEST_F(RecoveryTest, DraftSizeAndCountLimitsAtTheirCaps) {
  // A draft of exactly `size` bytes: many nodes of 1,000 characters and one
  // that takes the rest (the envelope's size is measured once).
  const auto encoded_size = [](const Json& value) { return static_cast<std::int64_t>(core::to_compact_json(value).size()); };
  const std::int64_t envelope = store.save(session_of("probe"), 1)["size_bytes"].get<std::int64_t>() -
                                encoded_size(session_of("probe")) - 5;
  const auto padded = [&](const std::string& id, std::int64_t size) {
    const std::int64_t empty = envelope + static_cast<std::int64_t>(id.size()) + encoded_size(session_of(id));
    const std::int64_t full = (size - empty - 2) / 1003;
    Json nodes(std::vector<Json>(static_cast<std::size_t>(full), Json(std::string(1000, 'x'))));
    nodes.push_back(std::string(static_cast<std::size_t>(size - empty - 2 - full * 1003), 'y'));
    return session_of(id, std::move(nodes));
  };
  EXPECT_EQ(store.save(padded("big", RECOVERY_MAX_DRAFT_BYTES), 1)["size_bytes"], RECOVERY_MAX_DRAFT_BYTES);
  try {
    store.save(padded("big", RECOVERY_MAX_DRAFT_BYTES + 1), 2);
    ADD_FAILURE() << "one byte over the limit was stored";
  } catch (const WorkspaceRecoveryTooLarge& error) {
    EXPECT_EQ(std::string(error.what()), "Workspace recovery draft is 50331649 bytes; the safe limit is 50331648 bytes");
  }
  EXPECT_EQ(store.active("big")["revision"], 1);

  // Fill the index to 256 drafts (their files are never read by a save).
  Json filled = index();
  for (int i = 3; i <= 256; ++i) {
    filled["drafts"]["w" + std::to_string(i)] = {{"file", "w.json"}, {"revision", 1}, {"size_bytes", 10},
                                                 {"updated_at", ""}, {"guarded", false}};
  }
  test::spit(root / "index.json", core::to_compact_json(filled));
  test::expect_error<WorkspaceRecoveryFull>([&] { store.save(session_of("w257"), 1); },
                                            "Workspace recovery has reached its draft-count limit");
  EXPECT_EQ(index()["drafts"].size(), 256u);
  EXPECT_EQ(store.save(session_of("probe"), 2)["stored"], true);  // an existing one still updates
  EXPECT_EQ(store.active("big")["revision"], 1);
  // One fewer, and the new workflow fits.
  filled = index();
  filled["drafts"].erase("w256");
  test::spit(root / "index.json", core::to_compact_json(filled));
  EXPECT_EQ(store.save(session_of("w257"), 1)["stored"], true);
}

// The total recorded in the index may reach its cap exactly; a draft past it
// is refused, and a large draft replaced by a smaller one of the same
// workflow is accepted (its previous size no longer counts).
TEST_F(RecoveryTest, TotalSizeLimitAtItsCap) {
  const std::int64_t size = store.save(session_of("aa"), 1)["size_bytes"];
  store.save(session_of("bb"), 1);
  // "bb" is recorded as holding everything but room for one more draft.
  Json filled = index();
  filled["drafts"]["bb"]["size_bytes"] = RECOVERY_MAX_TOTAL_BYTES - 2 * size;
  filled["drafts"]["zz"] = {{"file", "z.json"}, {"revision", 1}, {"size_bytes", -5}, {"updated_at", ""}};
  test::spit(root / "index.json", core::to_compact_json(filled));
  EXPECT_EQ(store.save(session_of("cc"), 1)["stored"], true);  // exactly at the cap
  const std::string full = "Workspace recovery storage is full; the current valid draft was preserved";
  test::expect_error<WorkspaceRecoveryFull>([&] { store.save(session_of("dd"), 1); }, full);
  test::expect_error<WorkspaceRecoveryFull>([&] { store.save(session_of("cc", Json::array({1})), 2); }, full);
  EXPECT_EQ(store.active("cc")["revision"], 1);
  // Replacing the large draft by a small one frees its recorded size.
  EXPECT_EQ(store.save(session_of("bb", Json::array({1})), 2)["stored"], true);
  EXPECT_EQ(store.save(session_of("dd"), 1)["stored"], true);
}

// A writer killed inside the draft write or inside the index write leaves
// the previous draft readable; a disk that refuses the write does too.
TEST_F(RecoveryTest, CrashesAndRefusedWritesKeepThePreviousDraft) {
  for (int i = 0; i < 8; ++i) store.save(session_of("other" + std::to_string(i)), 1);
  store.save(session_of("wf", Json::array({"previous"})), 1);
  const auto expect_previous = [&](const char* label) {
    WorkspaceRecoveryStore fresh(root);
    const Json draft = fresh.active("wf");
    EXPECT_EQ(draft["revision"], 1) << label;
    EXPECT_EQ(draft["session"]["nodes"], Json::array({"previous"})) << label;
    EXPECT_EQ(fresh.protected_image_hashes().size(), 0u) << label;
  };
  const Json next = session_of("wf", Json::array({"next"}));
  const auto index_size = fs::file_size(root / "index.json");
  ASSERT_GT(index_size, 600u);
  {
    test::WriterInsideWrite writer([&] { WorkspaceRecoveryStore(root).save(next, 2); });
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  expect_previous("killed inside the draft write");
  {
    // Room for the small draft, not for the index naming it.
    test::WriterInsideWrite writer([&] { WorkspaceRecoveryStore(root).save(next, 2); }, 300);
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  expect_previous("killed inside the index write");
  const auto files_before = drafts_on_disk();
  const auto refused = test::outcome_with_file_size_limit(300, [&] { WorkspaceRecoveryStore(root).save(next, 2); });
  EXPECT_NE(refused.kind, "ok") << refused.message;
  expect_previous("a disk that refuses the index");
  // The draft written before the refused index was removed again.
  EXPECT_EQ(drafts_on_disk(), files_before);
  // And the store goes on.
  EXPECT_EQ(store.save(next, 2)["stored"], true);
  EXPECT_EQ(store.active("wf")["session"], next);
}

// A session nested 100,000 deep is refused as no JSON draft, without
// recursion through its levels (the writer goes down its 1,000 allowed
// levels before it refuses, which 2 MiB holds even with the sanitizers'
// larger frames; 100,000 would not).
TEST_F(RecoveryTest, DeepSessionIsRefused) {
  Json deep = Json::array();
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  Json session = session_of("deep");
  session["nodes"] = std::move(deep);
  test::run_with_stack(2 * 1024 * 1024, [&] {
    test::expect_error<WorkspaceRecoveryInvalid>([&] { store.save(session, 1); }, "Recovery draft is not valid JSON");
  });
  Json nodes = std::move(session["nodes"]);
  while (nodes.is_array() && !nodes.empty()) {
    Json inner = std::move(nodes[0]);
    nodes = std::move(inner);
  }
}

}  // namespace
}  // namespace tessary::workflows
