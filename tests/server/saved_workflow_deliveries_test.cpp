// A save retires the deliveries its nodes now hold, and an inbox that fails
// (a damaged index) never fails the save that already happened.
#include "server/saved_workflow_deliveries.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "managed/managed_delivery_inbox.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {
namespace fs = std::filesystem;
using core::Json;

const std::string DIGEST(64, 'a');

Json delivery(const std::string& run) {
  return Json{{"run_id", run},
              {"workflow_id", "wf-1"},
              {"node_id", "node-1"},
              {"operation_id", "fal_flux_v1"},
              {"account_id", "acct-1"},
              {"settled_credits", "12"},
              {"entries", Json::array({Json{{"managed_generation", Json{{"run_id", run},
                                                                        {"operation_id", "fal_flux_v1"},
                                                                        {"operation_schema_version", 1},
                                                                        {"output_index", 0}}},
                                            {"result", Json{{"content_sha256", DIGEST}, {"width", 8}}}}})}};
}

Json saved_nodes(const std::string& run) {
  return Json::array(
      {Json{{"id", "node-1"},
            {"generations", Json::array({Json{{"managed_generation", {{"run_id", run}, {"output_index", 0}}},
                                              {"result", {{"content_sha256", DIGEST}}}}})}}});
}

TEST(SavedWorkflowDeliveries, RetiresHeldDeliveriesAndNeverFailsTheSave) {
  test::TempDir dir{"saved-deliveries"};
  const fs::path root = dir / "managed-delivery-inbox";
  managed::ManagedDeliveryInbox inbox(root);
  inbox.stage(delivery("run-1"));
  inbox.stage(delivery("run-2"));
  EXPECT_EQ(retire_saved_deliveries(inbox, "wf-1", saved_nodes("run-1")), std::vector<std::string>{"run-1"});
  EXPECT_TRUE(retire_saved_deliveries(inbox, "wf-1", Json::object()).empty());

  // A damaged index: nothing retires, nothing is thrown, the file is left
  // for the inbox's own recovery.
  const std::string damaged = "{\"items\": [";
  test::spit(root / "index.json", damaged);
  EXPECT_TRUE(retire_saved_deliveries(inbox, "wf-1", saved_nodes("run-2")).empty());
  EXPECT_EQ(test::slurp(root / "index.json"), damaged);
}

}  // namespace
}  // namespace tessary::server
