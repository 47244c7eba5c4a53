// Authoring the shipped catalogue over HTTP in a development app whose
// resource folder is a temporary source checkout: new and replaced
// revisions, the Library and trust refusals, and 404 outside development.
#include "server/routes/bundled_authoring_routes.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/app_state.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"
#include "workflows/bundled_workflow_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {
namespace {
namespace fs = std::filesystem;
using core::Json;

// One path serves both halves of the feature: GET lists the packaged workflows, and POST packages
// a Library workflow as a new one or as the next revision of an existing one.
constexpr const char* ROUTE = "/api/development/bundled-workflows";

// A source checkout: the real interface files, a `.git` folder when asked.
fs::path checkout(const fs::path& root, bool with_git) {
  fs::create_directories(root);
  // The root must exist before the link can be made in it. Linking throws if `web` is already
  // there, so each call needs a fresh root.
  fs::create_directory_symlink(fs::path(test::source_root()) / "web", root / "web");
  if (with_git) fs::create_directories(root / ".git");
  return root;
}

// The steps build on each other: refusals first, then the first revision, then its replacement,
// which needs the id and digest the first one returned. `tree` is declared before `service`, so
// the folder outlives the app that uses it.
TEST(BundledAuthoringRoutes, AddsAndReplacesRevisionsOfLibraryWorkflows) {
  test::TempDir tree{"authoring-tree"};
  const fs::path resources = checkout(tree / "src", true);
  test::AppOnLoopback service{"authoring", [&](AppOptions& options) { options.resource_root = resources; }};
  AppState& state = service.app->state();
  const fs::path picture = tree / "outside" / "pic.png";
  test::spit_with_parents(picture, "picture");
  // The id stays `wf1`, so a second call saves over the same Library entry. Only the label
  // differs, which lets the test tell from an artifact which save was packaged.
  const auto save = [&](const std::string& label) {
    return state.library->save(workflows::parsed_workflow(
        Json{{"id", "wf1"},
             {"name", "Starter Flow"},
             {"nodes",
              {{{"id", "a"}, {"type", "image_source"}, {"params", {{"path", picture.string()}, {"label", label}}}}}},
             {"edges", Json::array()}}));
  };
  Json saved = save("one");

  EXPECT_EQ(service.get(ROUTE).body, Json({{"workflows", Json::array()}}));
  // The picture is outside every root and not yet approved.
  const auto unapproved = service.post(ROUTE, {{"workflow_id", "wf1"}, {"saved_at", saved["saved_at"]}});
  EXPECT_EQ(unapproved.status, 422);
  EXPECT_EQ(unapproved.body["code"], "source_not_authorized");
  EXPECT_EQ(unapproved.body["detail"], "Relink unapproved sources before packaging this workflow.");
  // Approval has to come after the 422 check above and before the requests below, which would
  // otherwise risk being refused for the picture instead of for their own fault.
  state.source_trust->authorize({picture});

  // An id that looks like a path is answered like an unknown one, and a missing `saved_at` counts
  // as a changed workflow just as a wrong one does. None of these requests may leave a revision
  // behind, since the add below still expects version 1.
  const std::vector<std::tuple<Json, int, std::string>> refusals = {
      {{{"workflow_id", "gone"}, {"saved_at", saved["saved_at"]}}, 404, "workflow_not_found"},
      {{{"workflow_id", "../wf1"}, {"saved_at", saved["saved_at"]}}, 404, "workflow_not_found"},
      {{{"workflow_id", "wf1"}}, 409, "workflow_changed"},
      {{{"workflow_id", "wf1"}, {"saved_at", "2000-01-01T00:00:00Z"}}, 409, "workflow_changed"},
  };
  for (const auto& [body, status, code] : refusals) {
    const auto answer = service.post(ROUTE, body);
    EXPECT_EQ(answer.status, status) << body;
    EXPECT_EQ(answer.body["code"], code) << body;
  }

  const auto added = service.post(ROUTE, {{"workflow_id", "wf1"}, {"saved_at", saved["saved_at"]}});
  ASSERT_EQ(added.status, 200) << added.body;
  const Json workflow = added.body["workflow"];
  const std::string id = workflow["id"];
  // The id is made from the name, lower-cased and hyphenated, with a suffix the test does not fix.
  // Later steps therefore use the returned id.
  EXPECT_TRUE(id.starts_with("starter-flow-")) << id;
  EXPECT_EQ(workflow["version"], 1);
  EXPECT_EQ(service.get(ROUTE).body["workflows"],
            Json::array({{{"id", id}, {"name", "Starter Flow"}, {"graph_sha256", workflow["graph_sha256"]}}}));
  EXPECT_EQ(state.bundled_workflows->artifact(id)["nodes"][0]["params"]["label"], "one");

  // The same request without a `target_id` asks for a new workflow, so the taken name is refused
  // instead of quietly becoming version 2.
  const auto again = service.post(ROUTE, {{"workflow_id", "wf1"}, {"saved_at", saved["saved_at"]}});
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.body["code"], "bundled_workflow_not_updated");
  EXPECT_EQ(again.body["detail"], "A packaged workflow already has this name. Use Replace Packaged Workflow.");

  saved = save("two");
  // `saved` is captured by reference, so the request carries the `saved_at` of the second save.
  // The digest says which packaged revision the caller last saw.
  const auto replace = [&](const Json& digest) {
    return Json{
        {"workflow_id", "wf1"}, {"saved_at", saved["saved_at"]}, {"target_id", id}, {"expected_digest", digest}};
  };
  const auto stale = service.post(ROUTE, replace("0"));
  EXPECT_EQ(stale.status, 422);
  EXPECT_EQ(stale.body["detail"], "The packaged workflow changed. Reopen the Library before replacing it.");
  const auto replaced = service.post(ROUTE, replace(workflow["graph_sha256"]));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.body["workflow"]["version"], 2);
  EXPECT_EQ(state.bundled_workflows->artifact(id)["nodes"][0]["params"]["label"], "two");
  // Both revision folders are in the catalogue; the Library is untouched.
  std::size_t revisions = 0;
  // A replacement adds a folder named after the id and its version next to the old one, so two
  // names must start with `id + "-v"`.
  for (const auto& entry : fs::directory_iterator(resources / "bundled_workflows"))
    revisions += entry.path().filename().string().starts_with(id + "-v") ? 1 : 0;
  EXPECT_EQ(revisions, 2u);
  EXPECT_EQ(state.library->summaries().size(), 1u);
}

// This checkout differs from the one in the test above by having no `.git` folder, and that alone
// turns both methods into 404.
TEST(BundledAuthoringRoutes, AnswerNotFoundOutsideDevelopment) {
  test::TempDir tree{"authoring-release"};
  const fs::path resources = checkout(tree / "src", false);
  test::AppOnLoopback service{"authoring-release", [&](AppOptions& options) { options.resource_root = resources; }};
  for (const bool post : {false, true}) {
    const auto answer = post ? service.post(ROUTE, {{"workflow_id", "wf1"}}) : service.get(ROUTE);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body["code"], "not_found");
    EXPECT_EQ(answer.body["detail"], "This action is available only in the development app.");
  }
  const fs::path with_git = checkout(tree / "dev", true);
  EXPECT_TRUE(bundled_authoring_enabled({.resource_root = with_git}));
  // Either packaged flag switches authoring off even when the resource folder is a checkout with
  // `.git`.
  EXPECT_FALSE(bundled_authoring_enabled({.packaged_session = true, .resource_root = with_git}));
  EXPECT_FALSE(bundled_authoring_enabled({.packaged_app = true, .resource_root = with_git}));
}

}  // namespace
}  // namespace tessary::server
