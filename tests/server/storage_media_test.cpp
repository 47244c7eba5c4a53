/*
 * Tests which images may go with a removed workflow version on a running service, and when that
 * removal has to wait. Three images of 50 bytes are shared out between a workflow's saved versions
 * and an open session. The test makes a plan, damages and restores the inbox, removes the version,
 * and then applies the plan twice. The plan comes before the version's removal because it is asked
 * for by that version's id.
 */
#include "server/storage_media.hpp"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cleanup/storage_cleanup.hpp"
#include "server/app_state.hpp"
#include "support/app_on_loopback.hpp"
#include "support/test_support.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

std::string digest(char c) { return std::string(64, c); }

// The running service's history media: the versions' own images found over
// its real stores, the inbox's images kept, removal refused during an export,
// and a damaged inbox pausing everything.
TEST(StorageMedia, TheHistoryMediaOperationsAskEveryStoreOfTheRunningService) {
  test::AppOnLoopback service("storage-media");
  const std::shared_ptr<AppState> state = service.app->shared_state();
  ASSERT_TRUE(state->storage_sessions);
  ASSERT_TRUE(state->storage_cleanup_plans);
  const fs::path images = state->paths->images;
  for (char c : std::string("123")) {
    test::spit_with_parents(images / digest(c).substr(0, 2) / digest(c).substr(2, 2) / (digest(c) + ".npy"),
                            std::string(50, c));
  }
  const auto node = [](char image) {
    return Json{{"id", std::string(1, image)},
                {"type", "load"},
                {"params", Json{{"image", Json{{"content_sha256", digest(image)}}}}}};
  };
  // The first version alone holds images 1 and 2; the session shows 2.
  Json graph = state->library->save(workflows::parsed_workflow(
      Json{{"name", "W"}, {"nodes", Json::array({node('1'), node('2'), node('3')})}, {"edges", Json::array()}}));
  for (int i = 0; i < 2; ++i) {
    graph["nodes"] = Json::array({node('3')});
    if (i == 1) graph["nodes"].push_back(Json{{"id", "x"}, {"type", "load"}});
    workflows::HistorySaveOptions options;
    options.expected = graph["saved_at"].get<std::string>();
    graph = state->library->save(workflows::parsed_workflow(graph), options);
  }
  const std::string id = graph["id"];
  // The list runs from newest to oldest, so back() is the version saved before the loop.
  const std::string first = state->library->versions(id)["versions"].back()["version_id"];
  state->storage_sessions->update(Json(std::string(32, 'a')), Json::array({digest('2')}));

  std::atomic<bool> exporting = false;
  const HistoryMediaOperations operations = history_media_operations(state, [&] { return exporting.load(); });
  const Json plan = operations.media_plan({first}, nullptr, std::nullopt);
  // Image 2 is kept by the session and image 3 by the later versions, which leaves image 1 with
  // its 50 bytes.
  EXPECT_EQ(plan["keys"], Json::array({digest('1')}));
  EXPECT_EQ(plan["bytes"], 50);

  test::spit_with_parents(state->paths->root / "managed-delivery-inbox" / "index.json", "{damaged");
  test::expect_error<cleanup::StorageOwnershipUnavailable>(
      [&] { operations.media_plan({first}, nullptr, std::nullopt); },
      "Kiv cannot verify recoverable results. Storage cleanup is paused.");
  fs::remove(state->paths->root / "managed-delivery-inbox" / "index.json");

  const Json review = state->library->cleanup_selection(id, Json::array({first}));
  // The call above returns a signature of what was reviewed; this one hands it back to remove the
  // version.
  state->library->cleanup_selection(id, Json::array({first}), review["signature"].get<std::string>(), true);
  exporting = true;
  // The flag is read through the callback when the plan is applied, so an export begun after the
  // plan still stops it.
  EXPECT_THROW(operations.media_apply(plan), storage::CacheBusyError);
  exporting = false;
  EXPECT_EQ(operations.media_apply(plan), 50u);
  EXPECT_EQ(operations.media_apply(plan), 0u);
}

}  // namespace
}  // namespace tessary::server
