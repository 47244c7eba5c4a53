// Source trust: the authorised roots, persistent and transient approvals, the
// list file and the graph check over every member that names a file.
#include "sources/source_trust_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "exports/portable_media.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"
#include "workflows/graph_library.hpp"

namespace tessary::sources {
namespace {
namespace fs = std::filesystem;

// The parent folders are created first because an output stream does not create them. The stream
// is a temporary that closes at the end of its statement, so the bytes are in the file before the
// function returns and a test may stat or approve it at once. An existing file is truncated in
// place.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Members are built in declaration order and depend on it: `paths` and `config` need `temp`, and
// `store` needs `paths`. The store gets a clock that reads `now` through `this`, so a test moves
// time by adding to that member. `temp` is declared first and therefore destroyed last, after what
// points into it.
class SourceTrustTest : public ::testing::Test {
 protected:
  SourceTrustTest()
      : paths(storage::TessaryPaths::create(temp / "profile", temp / "transient", {}, false,
                                            storage::ResourceLayout{temp / "program", false})),
        config(settings::TessaryConfig().with_changes(
            [&](settings::SettingValues& v) { v.default_output_dir = (temp / "exports").string(); })),
        store(paths.linked_sources, [this] { return now; }) {
    // `outside` already has its value here, since default member initialisers run before the
    // constructor body.
    write_text(outside, "pixels");
  }
  test::TempDir temp{"trust"};
  storage::TessaryPaths paths;
  settings::TessaryConfig config;
  // The clock value the store sees. A transient grant made at 1000.0 is still good at 1299.0 and
  // gone at 1300.0.
  double now = 1000.0;
  SourceTrustStore store;
  // Lies beside the profile, transient and exports folders and in none of them, so it can become
  // authorised through an approval but not through a root.
  fs::path outside = temp / "elsewhere" / "a.png";
};

TEST_F(SourceTrustTest, RootsAuthoriseWithoutAnyEntry) {
  // One file for each kind of root: the data root, the transient root and the output folder taken
  // from the settings.
  const std::vector<fs::path> inside = {paths.root / "x.png", paths.transient_root / "y.png",
                                        temp / "exports" / "z.png"};
  for (const auto& file : inside) {
    write_text(file, "x");
    EXPECT_TRUE(store.is_authorized(file, paths, config)) << file;
  }
  EXPECT_FALSE(store.is_authorized(outside, paths, config));
  // Asking is free of side effects: neither the accepted nor the refused checks above may create
  // the list file.
  EXPECT_FALSE(fs::exists(paths.linked_sources));
  // Whole components: a sibling whose name extends a root is outside.
  write_text(temp / "exportsX" / "a.png", "x");
  EXPECT_FALSE(store.is_authorized(temp / "exportsX" / "a.png", paths, config));
  // Folders are never authorised.
  EXPECT_FALSE(store.is_authorized(paths.root, paths, config));
}

TEST_F(SourceTrustTest, PersistentApprovalWritesThePortableSortedList) {
  write_text(temp / "elsewhere" / "b.png", "b");
  // The answers match the arguments one for one, in order and with duplicates kept, so three paths
  // give three results even though two name the same file. The duplicate is dropped in the stored
  // list, which holds two entries.
  auto shown = store.authorize({temp / "elsewhere" / "b.png", outside, outside});
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1], shown[2]);
  EXPECT_TRUE(store.is_authorized(outside, paths, config));
  const auto document = core::parse_json(core::read_file(paths.linked_sources));
  EXPECT_EQ(document["version"], 1);
  ASSERT_EQ(document["paths"].size(), 2u);
  // b.png was passed first, yet a.png must come first in the file, so the order comes from sorting
  // and not from the call.
  EXPECT_LT(document["paths"][0].get<std::string>(), document["paths"][1].get<std::string>());
  struct stat st {};
  ASSERT_EQ(::stat(paths.linked_sources.c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports and leaves the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = core::read_file(paths.linked_sources);
  // Calling `back` needs a non-empty string, which the successful parse above has already shown.
  EXPECT_EQ(text.back(), '\n');

  // Approving again leaves the file alone.
  const auto before = fs::last_write_time(paths.linked_sources);
  ::usleep(20000);
  // The 20 ms pause before this call gives a rewrite time to show up as a newer modification time,
  // so an equal time afterwards means that the file was not written.
  store.authorize({outside});
  EXPECT_EQ(fs::last_write_time(paths.linked_sources), before);
}

TEST_F(SourceTrustTest, ApprovalIsAllOrNothing) {
  // The good path comes first on purpose. A store that approved paths as it went would have
  // recorded `outside` before failing on the second one, and the check after these two calls would
  // notice.
  EXPECT_THROW(store.authorize({outside, temp / "missing.png"}), OSError);
  // The folder exists, so this is a different failure from the missing file above: the wrong kind
  // of file gives a ValueError, an absent one an OSError.
  EXPECT_THROW(store.authorize({outside, temp / "elsewhere"}), ValueError);
  EXPECT_FALSE(store.is_authorized(outside, paths, config));
  try {
    store.authorize({temp / "elsewhere"});
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Linked source is not a regular file: " + (temp / "elsewhere").string());
  }
}

TEST_F(SourceTrustTest, LinkIsApprovedAsItsTarget) {
  fs::create_symlink(outside, temp / "link.png");
  store.authorize({temp / "link.png"});
  const auto document = core::parse_json(core::read_file(paths.linked_sources));
  // The entry is the portable form of the file the link points at, not of the link. The later
  // check through the link succeeds because it arrives at the same target.
  EXPECT_EQ(document["paths"][0], portable_path(outside));
  EXPECT_TRUE(store.is_authorized(temp / "link.png", paths, config));
}

TEST_F(SourceTrustTest, MalformedListTrustsNothingAndIsReplaced) {
  // The document parses and has the expected version, but "paths" is a string where a list
  // belongs. Such a list must count as empty and must not be read as one path or raise an error.
  write_text(paths.linked_sources, R"({"version": 1, "paths": "/etc/passwd"})");
  EXPECT_FALSE(store.is_authorized(outside, paths, config));
  write_text(temp / "elsewhere" / "c.png", "c");
  store.authorize({temp / "elsewhere" / "c.png"});
  const auto document = core::parse_json(core::read_file(paths.linked_sources));
  // One entry means that the new approval started from an empty list and carried nothing over from
  // the malformed one.
  ASSERT_EQ(document["paths"].size(), 1u);
}

TEST_F(SourceTrustTest, TransientGrantsFollowTheFileIdentityAndExpire) {
  store.authorize_transient({outside});
  EXPECT_TRUE(store.is_authorized(outside, paths, config));
  // The grant was made at 1000.0, so this check happens at 1299.0, just inside its lifetime of
  // 300.
  now += 299.0;
  EXPECT_TRUE(store.is_authorized(outside, paths, config));
  now += 1.0;  // exactly at the expiry: gone
  EXPECT_FALSE(store.is_authorized(outside, paths, config));

  store.authorize_transient({outside});
  // chmod leaves the path, the contents and the modification time as they were, yet the grant must
  // lapse. It is tied to the file's recorded state, not just to its name or bytes.
  ASSERT_EQ(::chmod(outside.c_str(), 0640), 0);
  EXPECT_FALSE(store.is_authorized(outside, paths, config));

  store.authorize_transient({outside});
  fs::remove(outside);
  // The path is the same but the file is a new one, so a grant that followed the name would
  // wrongly survive here.
  write_text(outside, "replaced");
  EXPECT_FALSE(store.is_authorized(outside, paths, config));

  // A replacement of the same mode, which the file system may hand the
  // inode the removed file had.
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  // The mode is set before the grant is made, because a chmod after it would end the grant by
  // itself, as shown above.
  store.authorize_transient({outside});
  fs::remove(outside);
  write_text(outside, "again");
  // Gives the replacement the mode of the removed file, so the mode cannot be what tells the two
  // apart.
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  EXPECT_FALSE(store.is_authorized(outside, paths, config));

  store.authorize_transient({outside});
  // Neither the clock nor the file has changed since the grant, which leaves the revocation as the
  // one reason for the refusal that follows.
  store.revoke_transient({outside});
  EXPECT_FALSE(store.is_authorized(outside, paths, config));
}

TEST_F(SourceTrustTest, TransientRefusesLinks) {
  fs::create_symlink(outside, temp / "link.png");
  try {
    // Unlike a persistent approval, a transient one does not follow links. `outside` would be
    // acceptable alone, but it is listed with a link, and the check after the catch expects that
    // it got no grant either.
    store.authorize_transient({outside, temp / "link.png"});
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Transient source is not a regular file: " + (temp / "link.png").string());
  }
  EXPECT_FALSE(store.is_authorized(outside, paths, config));
}

TEST(GraphSourcePaths, EveryMemberNamingAFileCounts) {
  // The nodes have no type and the last one has no id, since this walk takes any JSON value and
  // not just a valid graph. The text mixes members that name files with ones that must be ignored:
  // a label, a number inside "images", an empty "path" and a list under "note".
  const auto graph = core::parse_json(R"({
    "nodes": [
      {"id": "a", "params": {"path": "/p/one.png", "alpha_path": "/p/alpha.png", "label": "x"}},
      {"id": "b", "params": {"rough_mask_path": "/p/mask.png", "images": ["/p/r1.png", {"path": "/p/r2.png"}, 3]}},
      {"id": "c", "params": {"reference_paths": ["/p/r3.png"], "path": "", "note": ["/p/not-a-path.png"]}},
      {"path": "/p/desc.png", "generations": [{"result": {"path": "/p/gen.png", "icc_path": "/p/icc.icc"}}]}
    ]})");
  // The whole vector is compared, so the order counts as well. It is the order in which the text
  // above names the files.
  const std::vector<std::string> expected = {"/p/one.png", "/p/alpha.png", "/p/mask.png", "/p/r1.png", "/p/r2.png",
                                             "/p/r3.png",  "/p/desc.png",  "/p/gen.png",  "/p/icc.icc"};
  EXPECT_EQ(graph_source_paths(graph), expected);
}

TEST(GraphSourcePaths, DeepNestingUsesNoRecursion) {
  core::Json value = core::Json::object();
  value["path"] = "/deep.png";
  // Wraps the object in 100000 arrays. A walk that called itself for each level would need as many
  // stack frames and could exhaust the stack, so the walk has to keep its own list of pending
  // values.
  for (int i = 0; i < 100000; ++i) {
    core::Json outer = core::Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  EXPECT_EQ(graph_source_paths(value), std::vector<std::string>{"/deep.png"});
  // Unwind by hand: the document's own destructor recursion is not ours to test.
  while (value.is_array() && !value.empty()) {
    // The child is moved into a local first because `value[0]` lives inside the value about to be
    // overwritten. Each turn then destroys an array that holds just a moved-from null, so no
    // destructor has more than one level to descend. The loop ends at the innermost object.
    core::Json inner = std::move(value[0]);
    value = std::move(inner);
  }
}

// The typed graph walk answers what the walk over the graph's public form
// answers, on graphs naming files in every way a graph can.
TEST(GraphSourcePaths, TypedGraphWalkEqualsTheWalkOverItsPublicForm) {
  const std::vector<std::string> graphs = {
      R"({"id": "g", "name": "G", "nodes": [], "edges": []})",
      R"({"id": "g", "name": "G", "nodes": [
          {"id": "a", "type": "t", "params": {"path": "/p/one.png", "alpha_path": "/p/alpha.png", "label": "x"}},
          {"id": "b", "type": "t", "params": {"rough_mask_path": "/p/mask.png",
                                              "images": ["/p/r1.png", {"path": "/p/r2.png"}, 3]}},
          {"id": "c", "type": "t", "params": {"reference_paths": ["/p/r3.png"], "path": "", "note": ["/p/n.png"]}}],
        "edges": [{"id": "e", "source": "a", "source_port": "path", "target": "b", "target_port": "images"}]})",
      // Nested descriptors, a "path" that is itself an object, members in
      // an order their sorted form changes, overrides and settings.
      R"({"id": "g", "name": "G", "nodes": [
          {"id": "path", "type": "image_paths", "position": {"x": 1, "y": 2},
           "params": {"z": {"path": "/p/z.png"}, "path": {"path": "/p/inner.png", "b_path": "/p/b.png"},
                      "a": [[{"generations": [{"result": {"path": "/p/gen.png", "icc_path": "/p/icc.icc"}}]}]],
                      "folder_paths": [["/p/nested-list.png"], "/p/f.png", null, {"path": "/p/o.png"}],
                      "m_path": 4, "paths": "/p/not-a-list.png", "images": {"path": "/p/img-obj.png"}},
           "overrides": {"frame.png": {"path": "/p/override.png", "mask_path": "/p/om.png"}},
           "exposed_params": ["path"]},
          {"id": "d", "type": "t", "disabled": true, "params": {"alpha_path": "/p/disabled.png"},
           "generation_nonce": "n"}],
        "edges": [], "settings": {"path": "/p/settings.png", "more": {"x_paths": ["/p/s1.png", "/p/s2.png"]}}})",
      // Every media slot a portable package rewrites: "sourcePath" and the
      // fifth element of a pose extraction, beside look-alikes that are none.
      R"({"id": "g", "name": "G", "nodes": [
          {"id": "p", "type": "pose", "params": {"sourcePath": "/p/source.png",
           "pose_edits_by_source": {"a": {"extraction": [1, 2, 3, 4, "/p/pose.png", "/p/sixth.png"]},
                                    "b": {"extraction": ["/p/first.png", 2, 3, 4]},
                                    "c": {"extraction": [0, 0, 0, 0, {"path": "/p/obj.png"}]},
                                    "d": "/p/not-an-edit.png"},
           "other": {"extraction": [0, 0, 0, 0, "/p/not-a-pose.png"]}}}],
        "edges": []})",
  };
  for (const auto& text : graphs) {
    const graph::GraphPayload graph = graph::GraphPayload::from_json(text);
    // Both sides start from the same typed graph, so a difference can only come from the two walks
    // and not from parsing.
    EXPECT_EQ(graph_source_paths(graph), graph_source_paths(graph.to_public_dict())) << text;
  }
  const auto third = graph_source_paths(graph::GraphPayload::from_json(graphs[2]));
  // The fourteen are z, inner, b, gen, icc, f, o, img-obj, override, om, disabled, settings, s1
  // and s2. The string under "paths", the number under "m_path" and the list nested inside
  // "folder_paths" add nothing, while a disabled node still counts.
  EXPECT_EQ(third.size(), 14u);
  const auto fourth = graph_source_paths(graph::GraphPayload::from_json(graphs[3]));
  // The text names source.png first, but "pose_edits_by_source" sorts before "sourcePath". Index 4
  // of an extraction counts, as a string or as an object with a path; indexes 0 and 5 do not, nor
  // does an extraction outside the pose edits.
  EXPECT_EQ(fourth, (std::vector<std::string>{"/p/pose.png", "/p/obj.png", "/p/source.png"}));  // sorted keys
  // Whatever a portable package would rewrite as media, the check reads.
  for (const auto& text : graphs) {
    const auto document = core::parse_json(text);
    const auto walked = graph_source_paths(document);
    for (const auto& slot : exports::media_paths(document)) {
      // The check goes one way: each media slot must be among the walked paths, while the walk may
      // find more than the package rewrites.
      EXPECT_NE(std::find(walked.begin(), walked.end(), slot), walked.end()) << slot << " in " << text;
    }
  }
}

// Frozen mappings nest without limit; a value deeper than the public form
// holds is refused by both walks alike, and one at the limit read by both.
TEST(GraphSourcePaths, TypedGraphWalkRefusesWhatThePublicFormRefuses) {
  const graph::GraphPayload base = graph::GraphPayload::from_json(
      R"({"id": "g", "name": "G", "nodes": [{"id": "a", "type": "t", "params": {}}], "edges": []})");
  // One level below the limit, exactly at it and one above it, so that an off-by-one between the
  // two walks would show.
  for (const std::size_t levels : {core::MAX_VALUE_DEPTH - 1, core::MAX_VALUE_DEPTH, core::MAX_VALUE_DEPTH + 1}) {
    // Starts with the mapping that names the file and wraps it `levels` times under "a", which
    // puts `levels` + 1 mappings around the path string.
    core::FrozenDict params(core::Pairs{core::Member{"path", core::Value("/p/deep.png")}});
    for (std::size_t i = 0; i < levels; ++i) params = core::FrozenDict(core::Pairs{core::Member{"a", params}});
    const graph::GraphPayload graph = base.replaced([&](graph::GraphPayload::Fields& f) {
      f.nodes[0] = f.nodes[0].replaced([&](graph::GraphNode::Fields& n) { n.params = params; });
    });
    // Stays empty when the public form accepts the depth. Otherwise it holds the kind and message
    // of the refusal, which the typed walk must then repeat word for word.
    std::optional<std::string> expected;
    try {
      const auto paths = graph_source_paths(graph.to_public_dict());
      EXPECT_EQ(graph_source_paths(graph), paths) << levels;
      EXPECT_EQ(paths, std::vector<std::string>{"/p/deep.png"});
    } catch (const Error& error) {
      expected = std::string(error.kind()) + ": " + error.what();
    }
    if (!expected) continue;
    // A refusal is acceptable from the limit upwards; at one level below it, this line fails.
    EXPECT_GE(levels, core::MAX_VALUE_DEPTH) << *expected;
    try {
      (void)graph_source_paths(graph);
      // ADD_FAILURE records the problem without leaving the function, so the remaining depths are
      // still tried.
      ADD_FAILURE() << "the typed walk took what the public form refuses: " << *expected;
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.kind()) + ": " + error.what(), *expected);
    }
  }
}

TEST_F(SourceTrustTest, UntrustedGraphSourcesReportsExistingUnapprovedOnce) {
  write_text(paths.root / "ok.png", "x");
  fs::create_directories(temp / "folder");
  write_text(temp / "elsewhere" / "alpha.png", "a");
  // `outside` is named by two nodes, ok.png lies in a root and missing.png does not exist. The
  // folder exists and, being a folder, cannot be authorised, so it belongs in the report.
  core::Json nodes = core::Json::array({
      {{"params", {{"path", outside.string()}, {"alpha_path", (temp / "elsewhere" / "alpha.png").string()}}}},
      {{"params", {{"path", (paths.root / "ok.png").string()}, {"rough_mask_path", outside.string()}}}},
      {{"params", {{"path", (temp / "missing.png").string()}, {"images", {(temp / "folder").string()}}}}},
  });
  // Adds the id and type that the literals above leave out, giving n0, n1 and n2, before the typed
  // graph is built from them.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i]["id"] = "n" + std::to_string(i);
    nodes[i]["type"] = "image_source";
  }
  const auto graph =
      graph::GraphPayload::from_payload({{"id", "g"}, {"name", "G"}, {"nodes", nodes}, {"edges", core::Json::array()}});
  const auto untrusted = untrusted_graph_sources(graph, paths, config, store);
  // Three entries from six named paths: the repeated file appears once, and the trusted and the
  // missing one are left out. The paths are reported in portable form.
  const std::vector<std::string> expected = {portable_path(outside), portable_path(temp / "elsewhere" / "alpha.png"),
                                             portable_path(temp / "folder")};
  EXPECT_EQ(untrusted, expected);
}

// "/", the home folder and the folders holding it trust nothing, whichever
// location names them; a folder inside the home folder stays a root.
TEST_F(SourceTrustTest, TooWideFoldersAreNeverRoots) {
  const fs::path home = temp / "home";
  write_text(home / "Pictures" / "a.png", "x");
  test::ScopedEnvironment environment;
  environment.set("HOME", home.string());
  // `home / ".."` is the temporary folder once resolved, so it holds the home folder just as the
  // plain temporary path and "/" do. The last two cases name the same inner folder, once with a
  // tilde and once in full.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"~", false}, {home.string(), false}, {(home / "..").string(), false},     {temp.path().string(), false},
      {"/", false}, {"~/Pictures", true},   {(home / "Pictures").string(), true}};
  for (const auto& [folder, trusted] : cases) {
    // The picture lies in neither the data root nor the transient root, so the output folder set
    // here is the one thing that can authorise it.
    const auto settings = config.with_changes([&](settings::SettingValues& v) { v.default_output_dir = folder; });
    EXPECT_EQ(store.is_authorized(home / "Pictures" / "a.png", paths, settings), trusted) << folder;
  }
  // A data root at "/" trusts nothing either.
  storage::TessaryPaths wide = paths;
  // `wide` is a copy, so the fixture's own paths stay as they were. `outside` lies below "/", and
  // would be accepted if that folder counted as a root.
  wide.root = "/";
  wide.library_root = "/";
  EXPECT_FALSE(store.is_authorized(outside, wide, config));
}

TEST_F(SourceTrustTest, SavedGraphsApproveTheFilesTheyName) {
  // The second path does not exist. A direct `authorize` call with it would throw and approve
  // nothing, but here it must be passed over while the first one is still approved.
  core::Json saved = {
      {"nodes", core::Json::array({{{"params", {{"path", outside.string()}, {"alpha_path", "/missing/x.png"}}}}})}};
  write_text(paths.graphs / "one.json", core::to_compact_json(saved));
  // A file that does not parse must not stop the scan or raise an error.
  write_text(paths.graphs / "broken.json", "{not json");
  store.authorize_saved_graphs(paths.graphs);
  EXPECT_TRUE(store.is_authorized(outside, paths, config));
}

// Start-up reads the workflow folder by the library's rules: a FIFO, a link
// to an endless file, a dangling link and a folder named like a workflow are
// passed over at once, and the rest is approved. The approval runs once per
// data root, so a workflow arriving afterwards approves nothing.
TEST_F(SourceTrustTest, StartUpApprovalSkipsWhatIsNoWorkflowAndRunsOnce) {
  write_text(temp / "elsewhere" / "late.png", "late");
  const auto naming = [](const fs::path& file) {
    return core::to_compact_json(core::Json{{"nodes", core::Json::array({{{"params", {{"path", file.string()}}}}})}});
  };
  write_text(paths.graphs / "good.json", naming(outside));
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here. A scan that
  // opened it like a regular file would hang the test.
  ASSERT_EQ(::mkfifo((paths.graphs / "fifo.json").c_str(), 0600), 0);
  // Reading through this link would never reach an end of file, so the kind of the target has to
  // be checked before its contents are read.
  fs::create_symlink("/dev/zero", paths.graphs / "zero.json");
  fs::create_symlink(temp / "gone.json", paths.graphs / "dangling.json");
  fs::create_directories(paths.graphs / "folder.json");
  // One byte over the limit, to be refused for its size.
  write_text(paths.graphs / "huge.json", std::string(workflows::MAX_GRAPH_BYTES + 1, ' '));

  EXPECT_TRUE(store.authorize_saved_graphs_once(paths.graphs));
  EXPECT_TRUE(store.is_authorized(outside, paths, config));
  EXPECT_TRUE(fs::exists(store.saved_graphs_marker()));

  write_text(paths.graphs / "late.json", naming(temp / "elsewhere" / "late.png"));
  // False means that the scan did not run. late.json is a valid workflow naming an existing file,
  // so without the marker it would have been approved.
  EXPECT_FALSE(store.authorize_saved_graphs_once(paths.graphs));
  EXPECT_FALSE(store.is_authorized(temp / "elsewhere" / "late.png", paths, config));
}

// A workflow the service may not read is skipped like a damaged one; the
// others are still approved. Run as an unprivileged user (root reads all).
TEST(SourceTrustUnprivileged, UnreadableWorkflowIsSkipped) {
  test::TempDir temp{"trust-unreadable"};
  // The other user must be able to pass through the temporary folder to reach the data and the
  // files inside it.
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const fs::path data = temp / "data";
  fs::create_directories(data / "graphs");
  write_text(temp / "files" / "a.png", "a");
  write_text(temp / "files" / "b.png", "b");
  const auto naming = [&](const char* name) {
    return core::to_compact_json(
        core::Json{{"nodes", core::Json::array({{{"params", {{"path", (temp / "files" / name).string()}}}}})}});
  };
  write_text(data / "graphs" / "readable.json", naming("a.png"));
  write_text(data / "graphs" / "secret.json", naming("b.png"));
  // With mode 0, opening the file fails for an ordinary user even if the folder around it is
  // theirs.
  ASSERT_EQ(::chmod((data / "graphs" / "secret.json").c_str(), 0), 0);
  // Both folders go to user and group 65534 so that the store can create its list and marker
  // there. Giving files away needs root, so the assertion fails in an ordinary account.
  for (const fs::path& folder : {data, data / "graphs"}) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const auto outcome = test::outcome_as_unprivileged([&] {
    SourceTrustStore store(data / "linked-sources.json");
    // A scan that reports it did not run would otherwise look like success, so it is turned into
    // an error that the outcome carries back.
    if (!store.authorize_saved_graphs_once(data / "graphs")) throw RuntimeError("did not run");
  });
  EXPECT_EQ(outcome.kind, "ok") << outcome.message;
  // The store lived inside the lambda, so what it approved is read back from the list file.
  const auto document = core::parse_json(core::read_file(data / "linked-sources.json"));
  EXPECT_EQ(document["paths"], core::Json::array({portable_path(temp / "files" / "a.png")}));
}

TEST(PortablePath, HomeIsWrittenAsTilde) {
  // The home folder is resolved first so that the expectations hold even when it is reached
  // through a link.
  const fs::path home = core::resolve_path(core::home_directory());
  EXPECT_EQ(portable_path(home), "~");
  EXPECT_EQ(portable_path(home / "Pictures" / "a.png"), "~/Pictures/a.png");
  EXPECT_EQ(portable_path("~/Pictures/a.png"), "~/Pictures/a.png");
  // A path outside the home folder is written in full, and it does not have to exist.
  EXPECT_EQ(portable_path("/nonexistent-root/a.png"), "/nonexistent-root/a.png");
}

}  // namespace
}  // namespace tessary::sources
