// Bundled workflows: listing, verified opening with owned copies, tokens at
// any depth, dismissals, first-run drafts, hostile manifests, concurrent
// openers, a killed copier and a refusing disk.
#include "workflows/bundled_workflow_catalog.hpp"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "settings/settings_document.hpp"
#include "support/test_support.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

// These 27 bytes are not a real picture. Opening a workflow checks size and digest and copies the
// file, without decoding it.
const std::string ASSET = "pixels of the starter image";

// The fixture lays out a valid one-workflow package by hand, so the catalogue is tested without
// the build tool. Tests then alter the manifest, graph, asset or owned copy and call the same
// catalogue again.
class BundledTest : public ::testing::Test {
 protected:
  BundledTest() {
    // The order of these steps matters: the token needs the asset name, the graph needs the token,
    // and the manifest entry needs the digest of the graph bytes already written.
    asset_name = core::sha256_hex(ASSET) + ".png";
    test::spit_with_parents(root / "starter" / "assets" / asset_name, ASSET);
    token = "kiv-bundled://starter/" + asset_name;
    graph = {{"id", "starter"},
             {"name", "Starter"},
             {"nodes", {{{"id", "n1"}, {"params", {{"path", token}, {"list", {token, "other"}}}}}}},
             {"edges", Json::array()},
             {"ui", {{"viewport", {{"x", 5}, {"y", 6}, {"zoom", 2}}}}}};
    write_graph(graph);
    write_manifest({entry("starter", "Starter")});
  }
  // The bytes are remembered for the digest in entry(), so a manifest has to be written again
  // after each call or its graph checksum no longer matches.
  void write_graph(const Json& document, const std::string& folder = "starter") {
    graph_bytes = core::to_compact_json(document);
    test::spit_with_parents(root / folder / "graph.json", graph_bytes);
  }
  // Only the id, name and first_run flag vary. Each entry points at the same graph and asset under
  // "starter", so many workflows can be listed without more files. The graph digest is taken at
  // the time of the call.
  Json entry(const std::string& id, const std::string& name, bool first_run = true) {
    return {{"id", id},
            {"name", name},
            {"version", 2},
            {"saved_at", "2026-01-02T03:04:05Z"},
            {"node_count", 1},
            {"edge_count", 0},
            {"first_run", first_run},
            {"graph", "starter/graph.json"},
            {"graph_sha256", core::sha256_hex(graph_bytes)},
            {"assets",
             {{token,
               {{"path", "starter/assets/" + asset_name},
                {"sha256", core::sha256_hex(ASSET)},
                {"size", static_cast<std::int64_t>(ASSET.size())}}}}}};
  }
  // Entries are written as given, without checks, which lets tests store broken ones.
  void write_manifest(const std::vector<Json>& entries) {
    Json document = {{"format", 1}, {"workflows", Json::array()}};
    for (const Json& each : entries) document["workflows"].push_back(each);
    test::spit_with_parents(root / "manifest.json", core::to_compact_json(document));
  }
  // This mirrors the catalogue's layout of one folder per workflow id, with the asset keeping its
  // packaged name. Nothing exists here until a workflow is opened.
  fs::path owned(const std::string& id = "starter") { return data / "bundled-workflow-assets" / id / asset_name; }

  test::TempDir temp{"bundled"};
  fs::path root = temp / "bundled_workflows";
  fs::path data = temp / "data";
  std::string asset_name, token, graph_bytes;
  Json graph;
  // The catalogue is built before the constructor body writes the package, and tests later change
  // the manifest under it. They depend on the manifest being read when a method is called, not at
  // construction.
  BundledWorkflowCatalog catalog{root, data / "bundled-workflows.json", data / "bundled-workflow-assets"};
};

TEST_F(BundledTest, OpensAVerifiedCopyWithEveryTokenBound) {
  // Surrounding spaces in an id are ignored, here and in dismiss().
  EXPECT_TRUE(catalog.is_bundled(" starter "));
  EXPECT_TRUE(catalog.has("starter"));
  EXPECT_FALSE(catalog.is_bundled("other"));
  const Json opened = catalog.artifact("starter");
  const std::string path = owned().string();
  EXPECT_EQ(opened["nodes"][0]["params"]["path"], path);
  // Tokens inside arrays are bound as well, while a text that is not a token stays as it was.
  EXPECT_EQ(opened["nodes"][0]["params"]["list"], Json({path, "other"}));
  EXPECT_EQ(opened["included_workflow"], Json({{"id", "starter"}, {"version", 2}, {"readonly", true}}));
  EXPECT_EQ(opened["name"], "Starter");
  EXPECT_EQ(test::slurp(owned()), ASSET);
  // A single name in the folder also shows that no temporary file outlived the copy.
  EXPECT_EQ(test::entry_names(owned().parent_path()), std::vector<std::string>{asset_name});
  EXPECT_THROW(catalog.artifact("missing"), KeyError);

  // An altered owned copy, or a link planted in its place, is replaced.
  test::spit(owned(), "tampered");
  // A copy that already exists is not taken on trust: its bytes are verified on each opening and
  // replaced when they differ.
  catalog.artifact("starter");
  EXPECT_EQ(test::slurp(owned()), ASSET);
  const fs::path elsewhere = temp / "elsewhere.png";
  test::spit(elsewhere, "outside");
  // The link leads to a file outside the owned folder. Replacement has to remove the link itself,
  // because writing through it would overwrite that file, which the last check reads back.
  fs::remove(owned());
  fs::create_symlink(elsewhere, owned());
  catalog.artifact("starter");
  EXPECT_FALSE(fs::is_symlink(owned()));
  EXPECT_EQ(test::slurp(elsewhere), "outside");

  // Without an owned-asset folder the packaged file itself is used.
  const BundledWorkflowCatalog bare{root};
  EXPECT_EQ(bare.artifact("starter")["nodes"][0]["params"]["path"],
            (fs::canonical(root) / "starter" / "assets" / asset_name).string());
  // The id is known, but this catalogue has nowhere to record a dismissal, so the answer is false
  // and not an error.
  EXPECT_FALSE(bare.dismiss("starter"));
}

TEST_F(BundledTest, ListsByFoldedNameThenId) {
  // Folding makes "Alpha" and "alpha" equal, so their ids decide and a1 comes before a2, although
  // the manifest lists them the other way round.
  write_manifest({entry("b", "beta"), entry("a2", "Alpha"), entry("a1", "alpha")});
  const Json rows = catalog.summaries();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], "a1");
  EXPECT_EQ(rows[1]["id"], "a2");
  // The whole row is compared, so manifest details such as the version, graph path and digests
  // must not appear in a listing.
  EXPECT_EQ(rows[2], Json({{"id", "b"},
                           {"name", "beta"},
                           {"saved_at", "2026-01-02T03:04:05Z"},
                           {"node_count", 1},
                           {"edge_count", 0},
                           {"kind", "node"},
                           {"included", true},
                           {"readonly", true}}));
}

TEST_F(BundledTest, AMissingOrLinkedManifestIsAnEmptyCatalogue) {
  const BundledWorkflowCatalog missing{temp / "nowhere"};
  EXPECT_EQ(missing.summaries(), Json::array());
  EXPECT_FALSE(missing.is_bundled("starter"));
  // The link leads to a manifest that was valid a moment ago, so being a link is the only reason
  // it counts as absent.
  fs::rename(root / "manifest.json", temp / "real.json");
  fs::create_symlink(temp / "real.json", root / "manifest.json");
  EXPECT_EQ(catalog.summaries(), Json::array());
  EXPECT_FALSE(catalog.has("starter"));
}

TEST_F(BundledTest, RefusesABadManifest) {
  // The format has to be the number 1, not the text "1". Ids are compared after trimming, so "a"
  // and " a" are duplicates, and an id that could act as a path is refused because it names a
  // folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "Bundled workflow manifest could not be read"},
      {R"({"format": 2, "workflows": []})", "Bundled workflow manifest has an unsupported format"},
      {R"({"format": "1", "workflows": []})", "Bundled workflow manifest has an unsupported format"},
      {"[]", "Bundled workflow manifest has an unsupported format"},
      {R"({"format": 1, "workflows": {}})", "Bundled workflow manifest has no workflow list"},
      {R"({"format": 1, "workflows": [1]})", "Bundled workflow entry is invalid"},
      {R"({"format": 1, "workflows": [{"id": " ", "name": "x"}]})", "Bundled workflow identity is invalid"},
      {R"({"format": 1, "workflows": [{"id": "a", "name": ""}]})", "Bundled workflow identity is invalid"},
      {R"({"format": 1, "workflows": [{"id": "a", "name": "x"}, {"id": " a", "name": "y"}]})",
       "Bundled workflow identity is invalid"},
      {R"({"format": 1, "workflows": [{"id": "../../x", "name": "x"}]})", "Bundled workflow identity is invalid"},
      {R"({"format": 1, "workflows": [{"id": "a/b", "name": "x"}]})", "Bundled workflow identity is invalid"},
  };
  // One bad entry refuses the whole manifest: has("a") throws in the duplicate case even though
  // the first "a" is valid by itself.
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    test::spit(root / "manifest.json", text);
    test::expect_error<BundledWorkflowError>([&] { catalog.has("a"); }, message);
    test::expect_error<BundledWorkflowError>([&] { catalog.summaries(); }, message);
  }
  EXPECT_FALSE(fs::exists(data / "bundled-workflow-assets"));
}

TEST_F(BundledTest, RefusesUnsafeOrAlteredResources) {
  // The outside graph has the right bytes and would pass its checksum, so only its location can be
  // the ground for refusal. linked.json likewise leads to a good file within the package.
  fs::create_directories(temp / "outside");
  test::spit(temp / "outside" / "graph.json", graph_bytes);
  fs::create_symlink(temp / "outside", root / "escape");
  fs::create_symlink(root / "starter" / "graph.json", root / "linked.json");
  // Each case starts from a valid entry and changes one member, so the message can be tied to that
  // change.
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json e = entry("starter", "Starter");
    change(e);
    return e;
  };
  const std::string asset_key = token;
  // The first two graph paths do lead to the right file; they are refused for their form, before
  // the file is looked at. In the asset cases, a size of 1 against 27 real bytes fails on size,
  // while a wrong digest with the right size fails on the checksum.
  const std::vector<std::pair<Json, std::string>> cases = {
      {with([](Json& e) { e["graph"] = "starter/../starter/graph.json"; }),
       "Bundled workflow contains an unsafe resource path"},
      {with([&](Json& e) { e["graph"] = (root / "starter" / "graph.json").string(); }),
       "Bundled workflow contains an unsafe resource path"},
      {with([](Json& e) { e["graph"] = ""; }), "Bundled workflow contains an unsafe resource path"},
      {with([](Json& e) { e["graph"] = "escape/graph.json"; }), "Bundled workflow resource escapes its package"},
      {with([](Json& e) { e["graph"] = "linked.json"; }), "Bundled workflow resource is missing"},
      {with([](Json& e) { e["graph"] = "starter/none.json"; }), "Bundled workflow resource is missing"},
      {with([](Json& e) { e["graph_sha256"] = std::string(64, '0'); }), "Bundled workflow graph checksum failed"},
      {with([](Json& e) { e["assets"] = Json::array(); }), "Bundled workflow asset map is invalid"},
      {with([&](Json& e) { e["assets"][asset_key] = "x"; }), "Bundled workflow asset entry is invalid"},
      {with([&](Json& e) { e["assets"][asset_key]["path"] = "../x.png"; }),
       "Bundled workflow contains an unsafe resource path"},
      {with([&](Json& e) { e["assets"][asset_key]["size"] = 1; }), "Bundled workflow asset size changed"},
      {with([&](Json& e) { e["assets"][asset_key]["sha256"] = "abc"; }), "Bundled workflow asset checksum failed"},
  };
  for (const auto& [bad, message] : cases) {
    SCOPED_TRACE(message);
    write_manifest({bad});
    test::expect_error<BundledWorkflowError>([&] { catalog.artifact("starter"); }, message);
  }

  write_manifest({entry("starter", "Starter")});
  // Flipping one bit keeps the length at 27, so the size check passes and only the digest can
  // notice the change.
  std::string altered = ASSET;
  altered[3] ^= 1;
  test::spit(root / "starter" / "assets" / asset_name, altered);
  test::expect_error<BundledWorkflowError>([&] { catalog.artifact("starter"); },
                                           "Bundled workflow asset checksum failed");
  // The digest is set to match this text, so the refusal comes from "nodes" being an object. The
  // asset is still altered at this point, and the graph error wins because the graph is checked
  // before the assets.
  test::spit(root / "starter" / "graph.json", R"({"nodes": {}, "edges": []})");
  write_manifest({[&] {
    Json e = entry("starter", "Starter");
    e["graph_sha256"] = core::sha256_hex(R"({"nodes": {}, "edges": []})");
    return e;
  }()});
  test::expect_error<BundledWorkflowError>([&] { catalog.artifact("starter"); }, "Bundled workflow graph is invalid");
  // After all these refusals no owned copy exists: a file is verified before it gets its final
  // name.
  EXPECT_FALSE(fs::exists(owned()));
}

TEST_F(BundledTest, BindsTokensDeepInsideAndRefusesAnOverlyDeepGraph) {
  // The token ends up inside 150 arrays, which is deep but still within what the catalogue
  // accepts.
  Json deep = token;
  for (int i = 0; i < 150; ++i) deep = Json::array({deep});
  graph["nodes"][0]["params"]["deep"] = deep;
  // The new graph has a new digest, so the manifest has to be written after it.
  write_graph(graph);
  write_manifest({entry("starter", "Starter")});
  Json value = catalog.artifact("starter")["nodes"][0]["params"]["deep"];
  for (int i = 0; i < 150; ++i) value = value[0];
  EXPECT_EQ(value, owned().string());

  // The text is stored directly and graph_bytes set by hand, so the checksum matches and the
  // refusal can come only from parsing 100,000 nested arrays.
  std::string nested = R"({"nodes": [)" + std::string(100000, '[') + std::string(100000, ']') + R"(], "edges": []})";
  test::spit(root / "starter" / "graph.json", nested);
  graph_bytes = nested;
  write_manifest({entry("starter", "Starter")});
  test::expect_error<BundledWorkflowError>([&] { catalog.artifact("starter"); },
                                           "Bundled workflow graph could not be read");
}

TEST_F(BundledTest, DismissesOnceAndKeepsEveryConcurrentDismissal) {
  std::vector<Json> entries;
  for (int i = 0; i < 16; ++i) entries.push_back(entry("w" + std::to_string(i), "W" + std::to_string(i)));
  write_manifest(entries);
  // The result tells whether anything changed: true the first time, false once the id is already
  // recorded.
  EXPECT_TRUE(catalog.dismiss(" w3 "));
  EXPECT_FALSE(catalog.dismiss("w3"));
  // is_bundled() asks whether the manifest lists the id, whatever was dismissed; has() leaves
  // dismissed workflows out.
  EXPECT_TRUE(catalog.is_bundled("w3"));
  EXPECT_FALSE(catalog.has("w3"));
  EXPECT_THROW(catalog.dismiss("nope"), KeyError);
  EXPECT_EQ(test::slurp(data / "bundled-workflows.json"),
            "{\n  \"version\": 1,\n  \"dismissed\": [\n    \"w3\"\n  ]\n}\n");

  // Fifteen threads each add a different id to the same file. If one overwrote another's update,
  // that workflow would still be listed afterwards.
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // w3 is already dismissed and would return false, so its thread does nothing.
      if (i != 3) {
        EXPECT_TRUE(catalog.dismiss("w" + std::to_string(i)));
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(catalog.summaries(), Json::array());
  // No temporary or lock file stays behind, and there is no asset folder because dismissing does
  // not copy anything.
  EXPECT_EQ(test::entry_names(data), (std::vector<std::string>{"bundled-workflows.json"}));

  // A malformed dismissal file means nothing is dismissed.
  test::spit(data / "bundled-workflows.json", "not json");
  // w3 was dismissed above, so its return shows that the unreadable file is treated as an empty
  // list instead of raising an error.
  EXPECT_TRUE(catalog.has("w3"));
}

TEST_F(BundledTest, EightThreadsOpenOneWorkflow) {
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each thread spoils the copy in rounds 0, 5, 10 and 15 and opens the workflow right after.
      // Eight threads with 20 rounds give the 160 openings expected below.
      for (int round = 0; round < 20; ++round) {
        if (round % 5 == 0) test::spit(owned(), "tampered");  // forces fresh copies while others read
        const Json graph_opened = catalog.artifact("starter");
        if (graph_opened["nodes"][0]["params"]["path"] == owned().string()) ++opened;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 160);
  // The last spoiling write is followed by an opening in the same thread, so the final bytes must
  // be the verified ones.
  EXPECT_EQ(test::slurp(owned()), ASSET);
  EXPECT_EQ(test::entry_names(owned().parent_path()), std::vector<std::string>{asset_name});
}

TEST_F(BundledTest, AKilledCopierAndARefusingDiskLeaveNoUnverifiedCopy) {
  {
    test::WriterInsideWrite writer([&] { catalog.artifact("starter"); });
    // The writer has to be inside its write before it is killed; otherwise the kill could come
    // before the copy began and prove nothing.
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  // The copy is written under a temporary name first, so an interrupted one never appears under
  // the final name.
  EXPECT_FALSE(fs::exists(owned()));
  EXPECT_EQ(test::entry_names(owned().parent_path()).size(), 1u);  // the killed writer's temporary
  // The next opening makes a good copy and also clears away the dead writer's temporary.
  catalog.artifact("starter");
  EXPECT_EQ(test::entry_names(owned().parent_path()), std::vector<std::string>{asset_name});

  // The good copy has to go first, or the opening below would find it valid and write nothing. The
  // limit of 4 is then below the asset's 27 bytes.
  fs::remove(owned());
  const test::Outcome refused = test::outcome_with_file_size_limit(4, [&] { catalog.artifact("starter"); });
  EXPECT_EQ(refused.kind, "BundledWorkflowError");
  // Searching backwards from position 0 is a prefix test, so the rest of the message may vary.
  EXPECT_EQ(refused.message.rfind("Bundled workflow asset could not be copied", 0), 0u) << refused.message;
  // A writer that fails but survives removes its own temporary, unlike the killed one above.
  EXPECT_TRUE(test::entry_names(owned().parent_path()).empty());

  {
    test::WriterInsideWrite writer([&] { catalog.dismiss("starter"); });
    ASSERT_TRUE(writer.inside_write());
  }
  // The result is true because the interrupted dismissal recorded nothing. It also shows that the
  // dead writer does not block the next one.
  EXPECT_TRUE(catalog.dismiss("starter"));
  EXPECT_EQ(test::entry_names(data), (std::vector<std::string>{"bundled-workflow-assets", "bundled-workflows.json"}));
}

TEST_F(BundledTest, OffersTheFirstRunDraftOnlyWhenItShould) {
  const settings::TessaryConfig fresh{settings::SettingValues{}};
  // with_changes returns a new configuration and leaves fresh as it was, so the three stages can
  // be used side by side.
  const settings::TessaryConfig done = fresh.with_changes([](settings::SettingValues& values) {
    values.onboarding_version_completed = settings::CURRENT_ONBOARDING_VERSION;
    values.beta_terms_version_accepted = settings::CURRENT_BETA_TERMS_VERSION;
  });
  const settings::TessaryConfig half = fresh.with_changes([](settings::SettingValues& values) {
    values.onboarding_version_completed = settings::CURRENT_ONBOARDING_VERSION;
  });
  // "Plain" comes first in both manifest and name order but is not marked for the first run, so
  // the draft has to pass over it.
  write_manifest({entry("plain", "Plain", false), entry("starter", "Starter")});
  const Json draft = catalog.initial_recovery_draft(true, fresh, 0, nullptr);
  EXPECT_EQ(draft["version"], 1);
  EXPECT_EQ(draft["workflow_id"], "starter");
  EXPECT_EQ(draft["revision"], 0);
  // The time is the entry's saved_at and not the current clock, so the same package gives the same
  // draft.
  EXPECT_EQ(draft["updated_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(draft["bundled"], true);
  // The viewport is lifted out of the graph's "ui" member. The graph has no groups or brainstorm
  // panels, so those two come out as empty defaults.
  EXPECT_EQ(draft["session"]["viewport"], Json({{"x", 5}, {"y", 6}, {"zoom", 2}}));
  EXPECT_EQ(draft["session"]["groups"], Json::array());
  EXPECT_EQ(draft["session"]["brainstorm"], Json({{"schema_version", 1}, {"panels", Json::array()}}));
  // The draft is bound to the owned copy just as an opened workflow is.
  EXPECT_EQ(draft["session"]["nodes"][0]["params"]["path"], owned().string());
  // Finishing onboarding alone does not withhold the draft while the terms version is still not
  // accepted.
  EXPECT_FALSE(catalog.initial_recovery_draft(true, half, 0, nullptr).is_null());

  struct Case {
    bool packaged;
    const settings::TessaryConfig* config;
    std::size_t graphs;
    Json existing;
  };
  // Each case changes one argument of the accepted call: not packaged, both versions completed,
  // one saved graph, or a draft already there. The empty object counts as a draft, because only
  // null means there is none.
  for (const Case& each : {Case{false, &fresh, 0, nullptr}, Case{true, &done, 0, nullptr},
                           Case{true, &fresh, 1, nullptr}, Case{true, &fresh, 0, Json::object()}})
    EXPECT_TRUE(catalog.initial_recovery_draft(each.packaged, *each.config, each.graphs, each.existing).is_null());
  // With "starter" dismissed, "plain" is the only workflow left, and it is not marked for the
  // first run.
  catalog.dismiss("starter");
  EXPECT_TRUE(catalog.initial_recovery_draft(true, fresh, 0, nullptr).is_null());
}

}  // namespace
}  // namespace tessary::workflows
