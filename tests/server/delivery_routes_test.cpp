// The delivery inbox and spending routes of the running service: staging,
// listing with each item's destination, visibility, recovery as a new
// workflow, the managed spending record and the ledger's refusals.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "managed/managed_delivery_inbox.hpp"
#include "support/app_on_loopback.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {
namespace delivery_routes_test {

namespace fs = std::filesystem;
using core::Json;

// Item routes hang off this path: the tests append a workflow id to list one workflow's items, or
// a run id followed by library-visibility or recover-as-new. Listing and the per-item actions also
// need the account id, in the query for GET and in the body for POST.
constexpr const char* INBOX = "/api/kiv-account/managed/delivery-inbox";
constexpr const char* ACCOUNT = "acct-1";

// The digest letter is repeated 64 times to give content_sha256 the length of a SHA-256 in hex.
// Two calls that differ only in that letter describe the same run with a different result, which
// is how the conflict case is built.
Json delivery_item(const std::string& run_id, const std::string& workflow_id, const std::string& node_id,
                   char digest = 'a') {
  return Json{{"run_id", run_id},
              {"workflow_id", workflow_id},
              {"node_id", node_id},
              {"operation_id", "fal_flux_v1"},
              {"account_id", ACCOUNT},
              {"settled_credits", "4"},
              {"entries", Json::array({Json{{"result", Json{{"content_sha256", std::string(64, digest)}}}}})}};
}

// GoogleTest constructs a new fixture for each test, so each one starts with its own service,
// whose library has been given wf-1 with the single node node-1. Destinations in the tests are
// judged against that.
class DeliveryRoutes : public ::testing::Test {
 protected:
  // The service member is built before this body runs, although it is declared further down, so
  // its library can already be used. The workflow is saved straight into the library and not
  // through a route.
  DeliveryRoutes() {
    service.app->state().library->save(
        workflows::parsed_workflow(Json{{"id", "wf-1"},
                                        {"name", "Portraits"},
                                        {"nodes", Json::array({Json{{"id", "node-1"}, {"type", "image_source"}}})},
                                        {"edges", Json::array()}}));
  }
  // Uses EXPECT because ASSERT macros return without a value and do not compile in a function that
  // returns Json. A failed staging is therefore reported, but the calling test goes on.
  Json stage(const Json& item) {
    const auto answer = service.post(INBOX, item);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body["item"];
  }
  test::AppOnLoopback service{"delivery-routes"};
};

// The run id alone does not decide the outcome. Run-1 with the same content returns the item that
// was first stored, while run-1 with digest b in place of a gets 409. Listing without an account
// id is also a 409 with the same code, not an empty list.
TEST_F(DeliveryRoutes, StagingIsIdempotentAndAConflictingResultIsRefused) {
  const Json first = stage(delivery_item("run-1", "wf-1", "node-1"));
  EXPECT_EQ(stage(delivery_item("run-1", "wf-1", "node-1")), first);
  const auto conflict = service.post(INBOX, delivery_item("run-1", "wf-1", "node-1", 'b'));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body["code"], "managed_delivery_inbox_unavailable");
  const auto no_account = service.get(INBOX);
  EXPECT_EQ(no_account.status, 409);
  EXPECT_EQ(no_account.body["code"], "managed_delivery_inbox_unavailable");
}

TEST_F(DeliveryRoutes, EachListedItemSaysWhetherItsWorkflowCanStillTakeIt) {
  struct Case {
    std::string run_id;
    std::string workflow_id;
    std::string node_id;
    bool available;
  };
  // wf-1 holds only node-1, so node-9 is gone. The fixture does not save first-steps, yet its
  // image node counts as a destination. Ids such as ../outside and -x are still accepted by
  // staging, since stage() expects 200 for each row, and they only show up as unavailable in the
  // listing.
  const std::vector<Case> cases = {
      {"run-kept", "wf-1", "node-1", true},           {"run-node-gone", "wf-1", "node-9", false},
      {"run-bundled", "first-steps", "image", true},  {"run-bundled-gone", "first-steps", "nowhere", false},
      {"run-missing", "wf-missing", "node-1", false}, {"run-invalid-id", "../outside", "node-1", false},
      {"run-odd-id", "-x", "node-1", false},
  };
  for (const auto& c : cases) stage(delivery_item(c.run_id, c.workflow_id, c.node_id));
  const auto listed = service.get(std::string(INBOX) + "?account_id=" + ACCOUNT);
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  // The equal count and the search by run id work together: seven items and seven different ids
  // found mean that each case is listed exactly once, with no assumption about order.
  ASSERT_EQ(listed.body["items"].size(), cases.size());
  for (const auto& c : cases) {
    bool found = false;
    for (const Json& item : listed.body["items"]) {
      if (item["run_id"] != c.run_id) continue;
      found = true;
      EXPECT_EQ(item["destination_available"], c.available) << c.run_id;
    }
    EXPECT_TRUE(found) << c.run_id;
  }
  // Two of the seven items name wf-1, run-kept and run-node-gone, so a missing node does not
  // remove an item from its workflow's list. The availability flag belongs to the account-wide
  // listing and is absent here.
  const auto of_workflow = service.get(std::string(INBOX) + "/wf-1?account_id=" + ACCOUNT);
  ASSERT_EQ(of_workflow.status, 200);
  EXPECT_EQ(of_workflow.body["items"].size(), 2u);
  EXPECT_FALSE(of_workflow.body["items"][0].contains("destination_available"));
}

// The two runs differ only in their node: node-1 exists in wf-1 and deleted-node does not. That
// difference decides whether recovery is refused or creates a workflow.
TEST_F(DeliveryRoutes, VisibilityAndRecoveryAsANewWorkflow) {
  stage(delivery_item("run-kept", "wf-1", "node-1"));
  stage(delivery_item("run-orphan", "wf-1", "deleted-node"));
  const std::string kept = std::string(INBOX) + "/run-kept";
  // None of these is a JSON boolean: Json("true") is a string and not parsed text. The route must
  // refuse them without converting them to true or false.
  for (const Json& hidden : {Json("true"), Json(1), Json(nullptr)}) {
    const auto refused = service.post(kept + "/library-visibility", {{"hidden", hidden}, {"account_id", ACCOUNT}});
    EXPECT_EQ(refused.status, 422) << hidden;
    EXPECT_EQ(refused.body["code"], "managed_delivery_visibility_invalid");
    EXPECT_EQ(refused.body["detail"], "Choose whether to hide the result from Library");
  }
  const auto hidden = service.post(kept + "/library-visibility", {{"hidden", true}, {"account_id", ACCOUNT}});
  ASSERT_EQ(hidden.status, 200) << hidden.body.dump();
  EXPECT_EQ(hidden.body["item"]["library_hidden"], true);

  // The item has just been hidden from Library, and recovery is still refused because its node
  // exists. Visibility has no part in that decision.
  const auto original = service.post(kept + "/recover-as-new", {{"account_id", ACCOUNT}});
  EXPECT_EQ(original.status, 409);
  EXPECT_EQ(original.body["code"], "managed_delivery_original_available");
  EXPECT_EQ(original.body["detail"], "The original workflow can still receive this result");
  const auto unknown = service.post(std::string(INBOX) + "/run-none/recover-as-new", {{"account_id", ACCOUNT}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["code"], "managed_delivery_not_found");
  // The run exists, but under acct-1. Another account gets the same 404 status as for a run that
  // was never staged.
  const auto other_account =
      service.post(std::string(INBOX) + "/run-orphan/recover-as-new", {{"account_id", "acct-2"}});
  EXPECT_EQ(other_account.status, 404);

  const auto recovered = service.post(std::string(INBOX) + "/run-orphan/recover-as-new", {{"account_id", ACCOUNT}});
  ASSERT_EQ(recovered.status, 200) << recovered.body.dump();
  // The new workflow id is the run id behind a fixed prefix, while the name carries only the first
  // eight characters of the run id: run-orphan becomes run-orph.
  EXPECT_EQ(recovered.body["item"]["workflow_id"], "recovered-run-orphan");
  EXPECT_EQ(recovered.body["item"]["original_workflow_id"], "wf-1");
  EXPECT_EQ(recovered.body["item"]["workflow_name"], "Recovered Kiv Balance run-orph");
  // Recovery can be repeated: the second call answers with the same item instead of making another
  // workflow.
  const auto again = service.post(std::string(INBOX) + "/run-orphan/recover-as-new", {{"account_id", ACCOUNT}});
  EXPECT_EQ(again.body["item"], recovered.body["item"]);
  const auto listed = service.get(std::string(INBOX) + "?account_id=" + ACCOUNT);
  // Recovery does not redirect the staged item. Its flag still describes the original wf-1 and
  // deleted-node, so it stays false.
  for (const Json& item : listed.body["items"]) {
    if (item["run_id"] == "run-orphan") {
      EXPECT_EQ(item["destination_available"], false);
    }
  }
}

TEST_F(DeliveryRoutes, ADamagedInboxAnswersConflictNotAFailure) {
  stage(delivery_item("run-1", "wf-1", "node-1"));
  const fs::path root = service.app->state().paths->root / "managed-delivery-inbox";
  // The temporary stream is closed at the end of this statement, so the cut-off JSON is on disk
  // before the next request reads it.
  std::ofstream(root / "index.json", std::ios::trunc) << "{\"items\": [ {\"run_id\": 7";
  const auto listed = service.get(std::string(INBOX) + "?account_id=" + ACCOUNT);
  EXPECT_EQ(listed.status, 409);
  EXPECT_EQ(listed.body["code"], "managed_delivery_inbox_unavailable");
  // Staging is refused as well, so an unreadable index is not treated as an empty one that could
  // be started afresh.
  const auto staged = service.post(INBOX, delivery_item("run-2", "wf-1", "node-1"));
  EXPECT_EQ(staged.status, 409);
}

TEST_F(DeliveryRoutes, AWriterKilledInsideStagingLeavesTheInboxServing) {
  stage(delivery_item("run-1", "wf-1", "node-1"));
  const fs::path root = service.app->state().paths->root / "managed-delivery-inbox";
  {
    // The writer is a second inbox object on the service's own directory, so both share nothing
    // but the files. The block ends its lifetime before the service is asked again.
    test::WriterInsideWrite killed(
        [&] { managed::ManagedDeliveryInbox(root).stage(delivery_item("run-2", "wf-1", "node-1")); });
    // Without this check the kill might come before or after the write, and the assertions below
    // would say nothing about an interrupted one.
    ASSERT_TRUE(killed.inside_write());
    killed.kill();
  }
  const auto listed = service.get(std::string(INBOX) + "?account_id=" + ACCOUNT);
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  ASSERT_EQ(listed.body["items"].size(), 1u);
  EXPECT_EQ(listed.body["items"][0]["run_id"], "run-1");
  // The interrupted run can be staged again with a plain 200, so the killed writer leaves behind
  // neither a blocking lock nor a half-stored run-2. After this, no temporary file may remain
  // either.
  stage(delivery_item("run-2", "wf-1", "node-1"));
  EXPECT_EQ(service.get(std::string(INBOX) + "?account_id=" + ACCOUNT).body["items"].size(), 2u);
  EXPECT_TRUE(test::files_ending_with(root, ".tmp").empty());
}

TEST_F(DeliveryRoutes, ManagedSpendingIsRecordedOncePerRunWhateverItsSpelling) {
  const std::string fields = "Managed spending fields are invalid";
  const std::string identity = "Managed run identity is invalid";
  const std::string values = "Managed spending values are invalid";
  // The valid body from which the refused ones are derived, one change at a time, so each refusal
  // can be traced to that change. It has exactly five fields, and credits are a decimal string.
  const Json good = {{"run_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                     {"workflow_id", "wf-1"},
                     {"operation_id", "fal_flux_v1"},
                     {"workflow_name", ""},
                     {"settled_credits", "12"}};
  // Works on a copy, so good stays unchanged between cases. An existing key is overwritten and a
  // new one, such as project_id, is added.
  const auto with = [&good](const char* key, const Json& value) {
    Json body = good;
    body[key] = value;
    return body;
  };
  struct Case {
    Json body;
    std::string detail;
  };
  Json fewer = good;
  fewer.erase("workflow_name");
  // The three details separate a wrong set of fields, a bad run id and a bad value. One id has the
  // usual 36 characters but a misplaced hyphen and 33 hex digits; another opens a brace without
  // closing it. Credits with a leading zero, ten digits, a sign or a fraction are refused, as are
  // a 161-character workflow id and a 241-character name.
  const std::vector<Case> cases = {
      {with("project_id", "p"), fields},
      {fewer, fields},
      {with("run_id", "not-a-uuid"), identity},
      {with("run_id", "0f8fad5b-d9cb-469f-a165-70867728950"), identity},
      {with("run_id", "{0f8fad5b-d9cb-469f-a165-70867728950e"), identity},
      {with("run_id", "0f8fad5bd9cb-469f-a165-70867728950e0"), identity},
      {with("run_id", nullptr), identity},
      {with("settled_credits", "012"), values},
      {with("settled_credits", "1000000000"), values},
      {with("settled_credits", "-1"), values},
      {with("settled_credits", "1.5"), values},
      {with("operation_id", "Fal_Flux"), values},
      {with("operation_id", "ab"), values},
      {with("workflow_id", std::string(161, 'w')), values},
      {with("workflow_name", std::string(241, 'n')), values},
  };
  for (const auto& c : cases) {
    const auto answer = service.post("/api/spending/managed", c.body);
    EXPECT_EQ(answer.status, 422) << c.body.dump();
    EXPECT_EQ(answer.body["code"], "invalid_managed_spending") << c.body.dump();
    EXPECT_EQ(answer.body["detail"], c.detail) << c.body.dump();
  }
  // Every spelling of one UUID is one run.
  const std::vector<std::string> spellings = {
      "0F8FAD5B-D9CB-469F-A165-70867728950E",      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",    "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "URN:UUID:0F8FAD5BD9CB469FA16570867728950E", "0f8fad5bd9cb469fa16570867728950e"};
  // Only the first spelling records anything. The other five are repeats that still answer 200
  // with the credits, so a client may send the same run again without an error or a second charge
  // in the ledger.
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const auto answer = service.post("/api/spending/managed", with("run_id", spellings[i]));
    ASSERT_EQ(answer.status, 200) << spellings[i] << " " << answer.body.dump();
    EXPECT_EQ(answer.body["recorded"], i == 0) << spellings[i];
    EXPECT_EQ(answer.body["credits"], "12");
  }
  // Zero is a valid amount, and the different UUID makes this a second run.
  Json zero_credits = with("run_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  zero_credits["settled_credits"] = "0";
  EXPECT_EQ(service.post("/api/spending/managed", zero_credits).body["recorded"], true);

  // What the ledger keeps: one record per run, its event named by the
  // canonical form, the empty name given its default.
  std::vector<Json> records;
  for (const auto& entry : fs::directory_iterator(service.app->state().paths->spending)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) records.push_back(core::parse_json(line));
    }
  }
  // Seven accepted posts leave two records, and the fifteen refused ones leave none.
  ASSERT_EQ(records.size(), 2u);
  for (const Json& record : records) {
    EXPECT_EQ(record["provider"], "Kiv Balance");
    EXPECT_EQ(record["node_type"], "managed_generation");
    EXPECT_EQ(record["workflow_name"], "Unsaved Workflow");
  }
  // The hash is taken over the lower-case, hyphenated id although the first post spelled it in
  // capitals. Reading by index relies on the records coming back in the order they were written.
  // The amount is kept as a number, not as the string that was posted.
  EXPECT_EQ(records[0]["event_id"], core::sha256_hex("managed|0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_EQ(records[0]["amount_credits"], 12);
  EXPECT_EQ(records[1]["amount_credits"], 0);
}

TEST_F(DeliveryRoutes, TheLedgersRefusalsAnswerByRoute) {
  const auto summary = service.get("/api/spending?bucket=month&amount_unit=credits");
  EXPECT_EQ(summary.status, 200) << summary.body.dump();
  const auto hourly = service.get("/api/spending?bucket=hour");
  EXPECT_EQ(hourly.status, 422);
  EXPECT_EQ(hourly.body["code"], "invalid_spending_range");
  EXPECT_EQ(hourly.body["detail"], "Spending bucket must be day, week, month, or year");
  // In turn: a date that does not exist, an end before its start, a project scope with no project
  // named, a span of 126 years and an unknown unit. They share one error code.
  for (const char* query : {"?start=2026-02-30", "?start=2026-05-01&end=2026-04-01", "?scope_kind=project",
                            "?start=1900-01-01&end=2026-01-01", "?amount_unit=eur"}) {
    const auto refused = service.get(std::string("/api/spending") + query);
    EXPECT_EQ(refused.status, 422) << query;
    EXPECT_EQ(refused.body["code"], "invalid_spending_range") << query;
  }
  // An empty object is accepted, so the estimate is optional. When present it must be a
  // non-negative number, and true does not pass as 1.
  EXPECT_EQ(service.post("/api/spending/guidance", Json::object()).status, 200);
  for (const Json& estimate : {Json(-1), Json("abc"), Json(true)}) {
    const auto refused = service.post("/api/spending/guidance", {{"estimate_usd", estimate}});
    EXPECT_EQ(refused.status, 422) << estimate;
    EXPECT_EQ(refused.body["code"], "invalid_spending_estimate") << estimate;
  }
}

}  // namespace delivery_routes_test
}  // namespace tessary::server
