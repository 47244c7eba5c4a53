// Authoring the program's catalogue: new and replaced revisions, the
// refusals before anything is activated, media re-located through the
// resolver, and the compare-before-replace of the manifest.
#include "workflows/bundled_workflow_authoring.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "support/test_support.hpp"
#include "workflows/bundled_workflow_catalog.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

// Drives author_saved_workflow against a temporary catalogue folder and checks both what it
// returns and what it leaves on disk. The fixture supplies a small graph with one image node, a
// reroute that refers to it and an edge between them, plus a real picture file for the image path.
// Tests copy and alter that graph, and swap the callbacks in services between calls to steer media
// approval and lookup. Results are read back through the raw manifest, authored_workflows and
// BundledWorkflowCatalog. The paths are declared after temp because they are built from it.
class BundledAuthoringTest : public ::testing::Test {
 protected:
  BundledAuthoringTest() {
    test::spit_with_parents(media / "pic.png", "picture bytes");
    // The name carries outer spaces, punctuation and a non-ASCII letter, so trimming, id building
    // and manifest escaping can all be seen from this one graph.
    workflow = {{"id", "w1"},
                {"name", "  My Flow: Ärger & Co!  "},
                {"saved_at", "2026-01-01T00:00:00Z"},
                {"nodes",
                 {{{"id", "a"}, {"type", "image_source"}, {"params", {{"path", (media / "pic.png").string()}}}},
                  {{"id", "r"}, {"type", "virtual_reroute"}, {"params", {{"referenced_node_id", "a"}}}}}},
                {"edges", {{{"source", "a"}, {"target", "r"}}}}};
    // Every path is approved by default and resolve_missing stays unset, so a test that needs a
    // refusal or a lookup installs its own callback.
    services.is_authorized = [](const fs::path&) { return true; };
  }
  Json author(const Json& graph, BundledAuthoringRequest request = {}) {
    return author_saved_workflow(catalogue, graph, request, services);
  }
  Json manifest() { return core::parse_json(test::slurp(catalogue / "manifest.json")); }

  test::TempDir temp{"bundled-author"};
  fs::path media = temp / "media";
  fs::path catalogue = temp / "bundled_workflows";
  Json workflow;
  BundledAuthoringServices services;
};

TEST_F(BundledAuthoringTest, AddsThenReplacesRevisionsThatTheCatalogueOpens) {
  const Json added = author(workflow);
  const std::string id = added["id"];
  // The id is the lowercased name with other characters reduced to single hyphens, followed by 8
  // more characters. "Ä" is dropped, which turns "Ärger" into "rger", and the total is 16 + 8 =
  // 24.
  ASSERT_EQ(id.size(), std::string("my-flow-rger-co-").size() + 8) << id;
  EXPECT_TRUE(id.starts_with("my-flow-rger-co-")) << id;
  EXPECT_EQ(added["name"], "My Flow: Ärger & Co!");
  EXPECT_EQ(added["version"], 1);
  const std::string first_digest = added["graph_sha256"];
  // A revision folder is named from the id, the version and the first 12 digits of the graph
  // digest, so each revision has a folder of its own.
  const std::string first_revision = id + "-v1-" + first_digest.substr(0, 12);
  const Json entry = manifest()["workflows"][0];
  EXPECT_EQ(entry["graph"], first_revision + "/graph.json");
  EXPECT_EQ(entry["first_run"], false);
  EXPECT_EQ(authored_workflows(catalogue),
            Json::array({{{"id", id}, {"name", "My Flow: Ärger & Co!"}, {"graph_sha256", first_digest}}}));
  // The manifest escapes non-ASCII and ends with a newline.
  const std::string manifest_text = test::slurp(catalogue / "manifest.json");
  EXPECT_NE(manifest_text.find("\\u00c4rger"), std::string::npos);
  EXPECT_EQ(manifest_text.back(), '\n');

  BundledWorkflowCatalog catalog{catalogue};
  // The picture is stored under the hash of its bytes with its extension kept, and the catalogue
  // turns the node's path into an absolute one. The expected path goes through canonical() so that
  // a symlink in the temporary directory's path does not break the comparison.
  EXPECT_EQ(
      catalog.artifact(id)["nodes"][0]["params"]["path"],
      (fs::canonical(catalogue) / first_revision / "assets" / (core::sha256_hex("picture bytes") + ".png")).string());

  // The same name in another case is refused for a new workflow.
  Json same_name = workflow;
  // The lower-case "ä" means that the name comparison must fold non-ASCII letters too.
  same_name["name"] = "my flow: ärger & co!";
  EXPECT_EQ(test::message_of([&] { author(same_name); }),
            "A packaged workflow already has this name. Use Replace Packaged Workflow.");

  // Replacing needs the digest the author saw; it keeps the entry's name.
  Json changed = workflow;
  changed["name"] = "Renamed";
  // The new label changes the graph itself, so the second revision can be told from the first when
  // it is read back.
  changed["nodes"][0]["params"]["label"] = "second";
  EXPECT_EQ(test::message_of([&] { author(changed, {.target_id = id, .expected_digest = "stale"}); }),
            "The packaged workflow changed. Reopen the Library before replacing it.");
  // The digest is valid here, so the refusal comes from the unknown target id.
  EXPECT_EQ(test::message_of([&] { author(changed, {.target_id = "gone", .expected_digest = first_digest}); }),
            "The packaged workflow is no longer available. Reopen the Library.");
  const Json replaced = author(changed, {.target_id = id, .expected_digest = first_digest});
  EXPECT_EQ(replaced["version"], 2);
  EXPECT_EQ(replaced["name"], "My Flow: Ärger & Co!");
  EXPECT_EQ(manifest()["workflows"].size(), 1u);
  EXPECT_TRUE(fs::is_directory(catalogue / first_revision));  // earlier revisions stay
  const std::string second_revision = id + "-v2-" + replaced["graph_sha256"].get<std::string>().substr(0, 12);
  EXPECT_TRUE(fs::is_regular_file(catalogue / second_revision / "graph.json"));
  // The catalog object was built before the replacement, yet it returns the second revision
  // without being reopened.
  EXPECT_EQ(catalog.artifact(id)["nodes"][0]["params"]["label"], "second");
  EXPECT_EQ(catalog.artifact(id)["included_workflow"]["version"], 2);
  // No working entry with the ".bundle-author-" name may remain once authoring has finished.
  EXPECT_TRUE(test::names_like(catalogue, ".bundle-author-", "").empty());
}

TEST_F(BundledAuthoringTest, RefusesBrokenGraphsAndUnapprovedMediaBeforeActivating) {
  // Each copy breaks one thing, so each message can be tied to one check: the reroute's reference,
  // an edge's target or the image path.
  Json reroute = workflow;
  reroute["nodes"][1]["params"]["referenced_node_id"] = "nowhere";
  Json edge = workflow;
  edge["edges"].push_back({{"source", "a"}, {"target", "nowhere"}});
  Json missing = workflow;
  missing["nodes"][0]["params"]["path"] = (media / "moved.png").string();
  const std::vector<std::pair<Json, std::string>> cases = {
      {reroute, "A Virtual Reroute refers to a missing node. Reconnect it before packaging."},
      {edge, "A connection refers to a missing node. Repair it before packaging."},
      {missing, "A required image is unavailable or unapproved. Relink it before packaging."},
  };
  for (const auto& [graph, message] : cases) {
    EXPECT_EQ(test::message_of([&] { author(graph); }), message);
    // Nothing has been authored in this catalogue yet, so a missing manifest shows that the
    // refusal came before activation.
    EXPECT_FALSE(fs::exists(catalogue / "manifest.json"));
  }

  // A resolver that finds the file repairs the path, but only an approved one.
  services.resolve_missing = [&](const Json& descriptor) {
    EXPECT_EQ(descriptor["path"], (media / "moved.png").string());
    return media / "pic.png";
  };
  // Approval applies to the file the resolver returns as well: pic.png exists, but the outcome is
  // the same as if nothing had been found.
  services.is_authorized = [](const fs::path&) { return false; };
  EXPECT_EQ(test::message_of([&] { author(missing); }),
            "A required image is unavailable or unapproved. Relink it before packaging.");
  services.is_authorized = [](const fs::path&) { return true; };
  const Json repaired = author(missing);
  EXPECT_EQ(manifest()["workflows"][0]["assets"].size(), 1u);
  EXPECT_EQ(repaired["version"], 1);
}

TEST_F(BundledAuthoringTest, AManifestChangedMeanwhileActivatesNothing) {
  const Json added = author(workflow);
  const std::string before = test::slurp(catalogue / "manifest.json");
  Json missing = workflow;
  // The broken path makes authoring call the resolver, which gives the test a point in the middle
  // of the run at which to change the manifest.
  missing["nodes"][0]["params"]["path"] = (media / "moved.png").string();
  // Another author activates while this one prepares.
  services.resolve_missing = [&](const Json&) {
    // The added space leaves the JSON content equal, so the refusal shows that the manifest's text
    // is compared and not its parsed content.
    test::spit(catalogue / "manifest.json", before + " ");
    return media / "pic.png";
  };
  const std::vector<std::string> folders_before = test::entry_names(catalogue);
  // The target and digest are still correct, which leaves the changed manifest as the reason for
  // the refusal.
  EXPECT_EQ(test::message_of([&] {
              author(missing, {.target_id = added["id"].get<std::string>(),
                               .expected_digest = added["graph_sha256"].get<std::string>()});
            }),
            "The package catalogue changed while preparing this workflow. Nothing was activated.");
  // The other author's text must stay as written, and the folder must hold the same entries as
  // before, with no new revision left behind.
  EXPECT_EQ(test::slurp(catalogue / "manifest.json"), before + " ");
  EXPECT_EQ(test::entry_names(catalogue), folders_before);

  // A manifest that cannot be read refuses every authoring.
  test::spit(catalogue / "manifest.json", "{");
  // The graph's name is already taken in this catalogue, but the unreadable manifest is reported
  // first.
  EXPECT_EQ(test::message_of([&] { author(workflow); }), "Bundled workflow manifest could not be read");
}

}  // namespace
}  // namespace tessary::workflows
