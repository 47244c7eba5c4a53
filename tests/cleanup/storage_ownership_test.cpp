/*
 * Checks which stored images count as owned, and so must survive cleanup, and what a history
 * cleanup may delete. The fixture builds image records in a temporary folder, then saves a graph
 * history, a recovery draft and a project cover that name some of them by digest. owners() bundles
 * those stores with callbacks, and the tests pass that bundle to the functions under test. One
 * test damages the stores in turn and expects cleanup to refuse. The other plans the removal of
 * one version's images, deletes that version, and only then can apply the plan.
 */
#include "cleanup/storage_ownership.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/letter_digest.hpp"
#include "support/test_support.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/project_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace tessary::cleanup {
namespace {

namespace fs = std::filesystem;
using core::Json;

using test::letter_digest;

// Records are spread over two folder levels taken from the key's first four characters, so a key
// starting "abcd" with suffix ".npy" lands at root/ab/cd/abcd….npy. The key needs at least two
// characters, because substr(2, 2) throws on a shorter one.
fs::path record_path(const fs::path& root, const std::string& key, const std::string& suffix) {
  return root / key.substr(0, 2) / key.substr(2, 2) / (key + suffix);
}

Json image_node(const std::string& id, char image) {
  return Json{
      {"id", id}, {"type", "load"}, {"params", Json{{"image", Json{{"content_sha256", letter_digest(image)}}}}}};
}

// Images: 1 only in the first version, 2 in every version, 3 in a recovery
// draft, 4 a project cover, 5 in the delivery inbox, 6 an asset, 7 no one's.
class StorageOwnership : public ::testing::Test {
 protected:
  // Saves three versions of one graph: the first uses images 1 and 2, the second drops 1, and the
  // third adds a node without an image. Image 1 therefore hangs on the first version alone, while
  // image 2 is shared by all three.
  void SetUp() override {
    for (char c : std::string("1234567")) {
      // This call creates the record's folders, so the plain spit after it can write beside it.
      // The two files take 100 + 10 = 110 bytes, the amount the history test expects to be freed
      // for one image.
      test::spit_with_parents(record_path(roots.images, letter_digest(c), ".npy"), std::string(100, c));
      test::spit(record_path(roots.images, letter_digest(c), ".json"), std::string(10, c));
    }
    Json graph{{"name", "Portrait"},
               {"nodes", Json::array({image_node("a", '1'), image_node("b", '2')})},
               {"edges", Json::array()}};
    // The returned graph replaces the local one because it carries the id and the saved_at stamp
    // that the later saves need.
    graph = history.save(workflows::parsed_workflow(graph));
    id = graph["id"];
    graph["nodes"] = Json::array({image_node("b", '2')});
    graph = history.save(workflows::parsed_workflow(graph), after(graph));
    graph["nodes"].push_back(Json{{"id", "c"}, {"type", "load"}});
    history.save(workflows::parsed_workflow(graph), after(graph));
    const Json versions = history.versions(id)["versions"];
    // The first version is at the back of the list, so the list does not start with the oldest.
    first = versions.back()["version_id"];
    recovery.save(Json{{"version", 1},
                       {"graph_id", "draft"},
                       {"nodes", Json::array({image_node("d", '3')})},
                       {"edges", Json::array()},
                       {"groups", Json::array()}},
                  1);
    test::spit_with_parents(dir / "out" / "cover.png", "png");
    projects.save({{"name", "P"},
                   {"cover",
                    {{"path", (dir / "out" / "cover.png").string()},
                     {"content_sha256", letter_digest('4')},
                     {"width", 4},
                     {"height", 3}}}});
  }

  // Passes the stamp of the previous save as the expected one, so each later save names the state
  // it builds on.
  static workflows::HistorySaveOptions after(const Json& saved) {
    workflows::HistorySaveOptions options;
    options.expected = saved["saved_at"].get<std::string>();
    return options;
  }

  // The bundle holds pointers to the fixture's stores and lambdas that capture the fixture, so it
  // must not outlive the test. The inbox and the active count are read when the callbacks run,
  // which is why a test can change either by plain assignment.
  StorageOwners owners() {
    return StorageOwners{.roots = roots,
                         .history = &history,
                         .recovery = &recovery,
                         .projects = &projects,
                         .assets = &assets,
                         .other_durable_digests = [this] { return inbox(); },
                         .session_digests = [] { return DigestSet{}; },
                         .active_work = [this] { return active; }};
  }

  // Must stay the first member: the paths and stores below are initialised from it, and being
  // destroyed last it outlives them.
  test::TempDir dir;
  StorageRoots roots{.images = dir / "images",
                     .node_cache = dir / "node-cache",
                     .previews = dir / "previews",
                     .work = dir / "work",
                     .cache = dir / "cache"};
  workflows::VersionedGraphLibrary history{dir / "graphs"};
  workflows::WorkspaceRecoveryStore recovery{dir / "workspace-recovery"};
  workflows::ProjectCatalog projects{dir / "projects.json"};
  workflows::ReusableAssetCatalog assets{dir / "reusable-assets.json"};
  std::function<DigestSet()> inbox = [] { return DigestSet{letter_digest('5')}; };
  std::int64_t active = 0;
  std::string id;
  std::string first;
};

TEST_F(StorageOwnership, DurableImagesComeFromEveryOwnerAndAnyDamagePausesCleanup) {
  EXPECT_EQ(
      durable_unattached_image_hashes(owners()).digests,
      (DigestSet{letter_digest('1'), letter_digest('2'), letter_digest('3'), letter_digest('4'), letter_digest('5')}));
  // Leaving out the first version drops image 1, but image 2 stays because the later versions
  // still use it.
  EXPECT_EQ(durable_unattached_image_hashes(owners(), {first}).digests,
            (DigestSet{letter_digest('2'), letter_digest('3'), letter_digest('4'), letter_digest('5')}));

  // Each entry spoils one source of digests. An owner that cannot be read might hold any image, so
  // a partial answer could make a needed image look unowned; the whole query has to fail instead.
  const std::vector<std::pair<std::string, std::function<void()>>> damages = {
      {"a damaged inbox", [&] { inbox = []() -> DigestSet { throw ValueError("The delivery inbox is damaged"); }; }},
      {"a damaged draft index", [&] { test::spit(dir / "workspace-recovery" / "index.json", "{not json"); }},
      {"a damaged project file", [&] { test::spit(dir / "projects.json", "[1, 2"); }},
      {"a damaged history", [&] { test::spit(dir / "graphs" / ".versions.sqlite", std::string(4096, 'x')); }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    // The stores were opened before the damage, so they must notice it when they are next read.
    damage();
    test::expect_error<StorageOwnershipUnavailable>(
        [&] { durable_unattached_image_hashes(owners()); },
        "Kiv cannot verify recoverable results. Storage cleanup is paused.");
    test::expect_error<StorageOwnershipUnavailable>(
        [&] { create_storage_plan(owners(), {.categories = {"images"}}); },
        "Kiv cannot verify recoverable results. Storage cleanup is paused.");
    // Clears all four kinds of damage whichever was made, so none carries over into the next pass.
    // fs::remove just returns false for a file that is not there.
    inbox = [] { return DigestSet{letter_digest('5')}; };
    fs::remove(dir / "workspace-recovery" / "index.json");
    fs::remove(dir / "projects.json");
    fs::remove(dir / "graphs" / ".versions.sqlite");
  }
}

TEST_F(StorageOwnership, HistoryMediaAreTheImagesOnlyTheRemovedVersionsKeep) {
  // One cutoff serves every plan in this test, so that signatures can be compared on equal inputs.
  const double cutoff = storage_age_cutoff(0, 0);
  const HistoryMediaPlan plan = history_media_plan(owners(), {first}, nullptr, cutoff);
  EXPECT_EQ(plan.keys, (std::vector<std::string>{letter_digest('1')}));
  EXPECT_EQ(plan.bytes, 110u);
  EXPECT_EQ(plan.cutoff, cutoff);
  EXPECT_EQ(plan.signature.size(), 64u);
  EXPECT_EQ(HistoryMediaPlan::from_json(plan.to_json()).to_json(), plan.to_json());
  // The same inputs give the same signature; an image the open view shows
  // stays, and a version whose images others share owns nothing alone.
  EXPECT_EQ(history_media_plan(owners(), {first}, nullptr, cutoff).signature, plan.signature);
  // The open view's node has another id, "x", but the same digest, so it is the image and not the
  // node that protects the record.
  const Json open{{"nodes", Json::array({image_node("x", '1')})}};
  EXPECT_TRUE(history_media_plan(owners(), {first}, &open, cutoff).keys.empty());
  // Entry 1 is not the first version, which sits at the back. Its only image is 2, which other
  // versions use as well.
  const std::string newest = history.versions(id)["versions"][1]["version_id"];
  EXPECT_EQ(history_media_plan(owners(), {newest}, nullptr, cutoff).signature, "shared-history-only");

  // While the version exists its images stay; once it is gone they go, but
  // never while work is active.
  EXPECT_EQ(media_apply(owners(), plan), 0u);
  // The first call only returns a signature for the selection; the second hands it back with true
  // and removes the version. The plan was made earlier and is applied unchanged afterwards.
  const Json review = history.cleanup_selection(id, Json::array({first}));
  history.cleanup_selection(id, Json::array({first}), review["signature"].get<std::string>(), true);
  active = 1;
  // The refusal must leave the files alone, since the same plan still frees the full 110 bytes
  // once the count is back to 0.
  EXPECT_THROW(media_apply(owners(), plan), storage::CacheBusyError);
  active = 0;
  EXPECT_EQ(media_apply(owners(), plan), 110u);
  EXPECT_FALSE(fs::exists(record_path(roots.images, letter_digest('1'), ".npy")));
  // Image 7 survives although nothing owns it, because applying a plan deletes only the keys it
  // lists.
  for (char kept : std::string("234567"))
    EXPECT_TRUE(fs::exists(record_path(roots.images, letter_digest(kept), ".npy")));
  // Keys end up in file paths, so a key such as "../x" must be refused while the plan is being
  // read, as must JSON that is not an object.
  for (const Json& bad :
       {Json::array(), Json{{"keys", Json::array({"../x"})}, {"bytes", 0}, {"signature", ""}, {"cutoff", 0}}})
    EXPECT_THROW(HistoryMediaPlan::from_json(bad), ValueError);
}

}  // namespace
}  // namespace tessary::cleanup
