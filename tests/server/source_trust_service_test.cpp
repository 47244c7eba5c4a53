// Source trust on the real service: what a graph check refuses over HTTP,
// and the start-up approval of the saved workflows of the default profile.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "sources/source_trust_store.hpp"
#include "server/app_state.hpp"
#include "settings/config_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {
namespace fs = std::filesystem;
using core::Json;

Json graph_with_params(const Json& params) {
  Json node = {{"id", "source"}, {"type", "image_source"}, {"params", params}};
  return Json{{"schema_version", 1}, {"id", "wf"},          {"name", "W"},
              {"nodes", Json::array({node})}, {"edges", Json::array()}};
}

// A file named only by a media slot the portable form knows, or lying in a
// folder too wide to be a root, is refused before anything is estimated.
TEST(SourceTrustService, EstimateRefusesEveryWayAGraphNamesAnUnapprovedFile) {
  test::TempDir home{"trust-home"};
  test::ScopedEnvironment environment;
  environment.set("HOME", home.path().string());
  test::AppOnLoopback service("trust-estimate");
  const fs::path outside = home / "Pictures" / "a.png";
  test::spit_with_parents(outside, "pixels");
  // The export folder set to the home folder makes nothing in it trusted.
  auto& config_store = *service.app->state().config_store;
  config_store.save(config_store.load().with_changes([](settings::SettingValues& v) { v.default_output_dir = "~"; }));

  const std::string file = outside.string();
  const std::vector<std::pair<std::string, Json>> cases = {
      {"sourcePath", {{"sourcePath", file}}},
      {"pose extraction", {{"pose_edits_by_source", {{"k", {{"extraction", Json::array({0, 0, 0, 0, file})}}}}}}},
      {"path under the export folder set to home", {{"path", file}}},
  };
  for (const auto& [label, params] : cases) {
    const auto answer = service.post("/api/graph/estimate", graph_with_params(params));
    EXPECT_EQ(answer.status, 422) << label << ": " << answer.body.dump();
    EXPECT_EQ(answer.body.value("code", ""), "source_not_authorized") << label;
    EXPECT_EQ(answer.body["paths"], Json::array({"~/Pictures/a.png"})) << label;
  }
  // Once approved, the same graphs pass the check.
  service.app->state().source_trust->authorize({outside});
  for (const auto& [label, params] : cases) {
    const auto answer = service.post("/api/graph/estimate", graph_with_params(params));
    EXPECT_NE(answer.body.value("code", ""), "source_not_authorized") << label << ": " << answer.body.dump();
  }
}

// The default profile approves what its saved workflows name once: a FIFO, a
// dangling link, a link to an endless file and a damaged workflow in the
// folder neither hang nor stop the start-up (an unreadable one is skipped
// the same way; the store's own tests meet it as an unprivileged user), and a workflow saved afterwards approves nothing at the
// next start.
TEST(SourceTrustService, StartUpApprovesTheSavedWorkflowsOnce) {
  test::TempDir home{"trust-profile"};
  test::ScopedEnvironment environment;
  environment.set("HOME", home.path().string());
  environment.set("XDG_DATA_HOME", (home / "data").string());
  environment.set("XDG_CACHE_HOME", (home / "cache").string());
  const fs::path graphs = home / "data" / "Kiv" / "Tessary Data" / "graphs";
  const fs::path first = home / "media" / "first.png";
  const fs::path later = home / "media" / "later.png";
  test::spit_with_parents(first, "first");
  test::spit_with_parents(later, "later");
  const auto naming = [](const fs::path& file) {
    return core::to_compact_json(Json{{"nodes", Json::array({{{"params", {{"path", file.string()}}}}})}});
  };
  test::spit_with_parents(graphs / "good.json", naming(first));
  ASSERT_EQ(::mkfifo((graphs / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink(home / "missing.json", graphs / "dangling.json");
  fs::create_symlink("/dev/zero", graphs / "zero.json");
  test::spit(graphs / "broken.json", "{not json");

  const auto start = [&] {
    return std::make_unique<test::AppOnLoopback>("trust-startup", [](AppOptions& options) {
      options.data_root.reset();
      options.environment.reset();
    });
  };
  {
    auto service = start();
    const auto& paths = *service->app->state().paths;
    ASSERT_EQ(paths.graphs, graphs);
    const auto config = service->app->state().config_store->load();
    EXPECT_TRUE(service->app->state().source_trust->is_authorized(first, paths, config));
    EXPECT_FALSE(service->app->state().source_trust->is_authorized(later, paths, config));
    EXPECT_TRUE(fs::exists(service->app->state().source_trust->saved_graphs_marker()));
  }
  test::spit(graphs / "arrived.json", naming(later));
  {
    auto service = start();
    const auto& paths = *service->app->state().paths;
    const auto config = service->app->state().config_store->load();
    EXPECT_TRUE(service->app->state().source_trust->is_authorized(first, paths, config));
    EXPECT_FALSE(service->app->state().source_trust->is_authorized(later, paths, config));
  }
}

}  // namespace
}  // namespace tessary::server
