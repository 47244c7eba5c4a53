/*
 * Checks what the account client's read calls return and send: the price projection it reports,
 * its request headers, its recovery from a 401 and its reaction to a session that changes during a
 * read. The first test gives hand-built payloads straight to the projection functions, without a
 * service. The others share a fixture that signs in on a fake account service, stores the refresh
 * token in memory and gives both to a real client. They script replies by path before calling the
 * client, so the order of script and call matters.
 */
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "core/error.hpp"
#include "support/fake_account_service.hpp"
#include "support/test_support.hpp"

namespace tessary::account {
namespace {

using core::Json;
using test::FakeAccountService;

// A null key leaves a plain estimate, the shape the table below accepts as legacy-v1. Otherwise
// the estimate gains an empty object under that key, and its presence is enough: the "formula
// without echo" row is refused with it.
Json estimates_with(const char* key) {
  Json item = {{"operation_id", "op"}, {"credits", 4}};
  if (key != nullptr) item[key] = Json::object();
  return Json{{"data", {{"price_estimates", Json::array({item})}}}};
}

TEST(PriceProjection, ConfirmsOnlyWhatWasAskedFor) {
  struct Case {
    const char* what;
    std::optional<std::string> requested;
    std::optional<std::string> echoed;
    Json payload;
    // Empty in an accepted row means the payload must come back unchanged; a refused row does not
    // use it.
    std::optional<std::string> projection;  // the result's, when accepted
    bool accepted;
  };
  // An echo may be older than the request but not newer: v2 asked and v1 echoed is accepted as v1,
  // the reverse throws. Without an echo, a reply free of formula keys counts as legacy-v1, while
  // one with credit_formula is refused if a projection was asked for. The managed rows put the
  // keys under managed_access, where they are checked as well.
  const std::vector<Case> cases = {
      {"older echo", "component-formula-v2", "component-formula-v1", estimates_with("credit_formula"),
       "component-formula-v1", true},
      {"newer echo", "component-formula-v1", "component-formula-v2", estimates_with("credit_formula"), std::nullopt,
       false},
      {"legacy reply", "component-formula-v2", std::nullopt, estimates_with(nullptr), "legacy-v1", true},
      {"legacy echo", "component-formula-v2", "legacy-v1", estimates_with(nullptr), "legacy-v1", true},
      {"formula without echo", "component-formula-v2", std::nullopt, estimates_with("credit_formula"), std::nullopt,
       false},
      {"branches not asked", std::nullopt, std::nullopt, estimates_with("credit_formula_branches"), std::nullopt,
       false},
      {"nothing asked", std::nullopt, std::nullopt, estimates_with("credit_formula"), std::nullopt, true},
      {"v3 both ways", "component-formula-v3", "component-formula-v3", estimates_with("credit_formula_branches"),
       "component-formula-v3", true},
      {"branches under v2", "component-formula-v2", "component-formula-v2", estimates_with("credit_formula_branches"),
       std::nullopt, false},
      {"managed branches", "component-formula-v2", "component-formula-v1",
       Json{{"data", {{"managed_access", {{"price_estimates", Json::array({{{"credit_formula_branches", 1}}})}}}}}},
       std::nullopt, false},
      {"managed projection", "component-formula-v2", std::nullopt,
       Json{{"data", {{"managed_access", {{"price_projection", "component-formula-v2"}}}}}}, std::nullopt, false},
      {"estimates not a list", "component-formula-v2", std::nullopt, Json{{"data", {{"price_estimates", 5}}}},
       std::nullopt, false},
      {"data not an object", "component-formula-v2", std::nullopt, Json{{"data", 5}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (!c.accepted) {
      // The function takes the echo first and the request last, the reverse of the table's
      // columns.
      EXPECT_THROW(verified_price_projection(c.echoed, c.payload, c.requested), ValueError) << c.what;
      continue;
    }
    const Json out = verified_price_projection(c.echoed, c.payload, c.requested);
    if (c.projection) {
      EXPECT_EQ(out["price_projection"], *c.projection) << c.what;
    } else {
      // Compares the whole payload, so a price_projection added when nothing was asked for would
      // fail here.
      EXPECT_EQ(out, c.payload) << c.what;
    }
  }
  // An unknown name gives no header instead of an error: v9 yields an empty object, v1 yields the
  // header.
  EXPECT_EQ(price_projection_headers(std::string("component-formula-v9")), Json::object());
  EXPECT_EQ(price_projection_headers(std::string("component-formula-v1")),
            (Json{{"X-Kiv-Price-Projection", "component-formula-v1"}}));
  EXPECT_EQ(price_projection_options(std::nullopt), Json::object());
}

class AccountReadsTest : public ::testing::Test {
 protected:
  // The access token from the sign-in is not handed on. The client starts with the refresh token
  // alone and has to obtain its own access token from it.
  AccountReadsTest() : authority_(dir_.path()), service_(authority_) {
    const auto [access, refresh_token] = service_.sign_in();
    store_->set(KIV_ACCOUNT_REFRESH_SECRET, refresh_token);
    client_ = std::make_unique<KivAccountClient>(KivAccountClientOptions{.enabled = true,
                                                                         .secret_store = store_,
                                                                         .endpoints = service_.endpoints(),
                                                                         .fingerprint = std::string("m"),
                                                                         .refresh_lock_path = dir_.path() / "lock"});
  }
  // Declaration order matters: authority_ is built from dir_ and service_ from authority_.
  // Destruction runs the other way, so the client goes before the service and the folder it uses.
  test::TempDir dir_;
  test::TestAuthority authority_;
  FakeAccountService service_;
  std::shared_ptr<test::MemorySecretStore> store_ = std::make_shared<test::MemorySecretStore>();
  std::unique_ptr<KivAccountClient> client_;
};

TEST_F(AccountReadsTest, ReadsSendTheirHeadersAndForwardOnlySupportedProjections) {
  std::vector<std::pair<std::string, std::string>> seen;
  // Four entries are recorded per request in a fixed order, an absent header as an empty text.
  // That is why seen[2] is the view and seen[3] the projection below.
  service_.handle("/v1/account/summary", [&seen](const std::string& account, const httplib::Request& q,
                                                 httplib::Response& r) {
    for (const char* name : {"X-Kiv-Account-Schema-Version", "X-Kiv-Billing-Schema-Version", "X-Kiv-Summary-View",
                             "X-Kiv-Price-Projection"}) {
      seen.emplace_back(name, q.get_header_value(name));
    }
    // Echoes the projection that arrived, so the first summary can report it. The second request
    // carries none, and its result has no price_projection.
    r.set_header("X-Kiv-Price-Projection", q.get_header_value("X-Kiv-Price-Projection"));
    r.set_content(core::to_compact_json(Json{{"account_id", account}, {"data", Json::object()}}), "application/json");
  });
  const Json summary = client_->summary(false, true, std::string("component-formula-v2"));
  EXPECT_EQ(summary["account_id"], FakeAccountService::ACCOUNT_A);
  EXPECT_EQ(summary["price_projection"], "component-formula-v2");
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{{"X-Kiv-Account-Schema-Version", "4"},
                                                              {"X-Kiv-Billing-Schema-Version", "2"},
                                                              {"X-Kiv-Summary-View", "compact-account-v2"},
                                                              {"X-Kiv-Price-Projection", "component-formula-v2"}}));
  // Without this, the fixed indexes below would still read the first request's entries.
  seen.clear();
  const Json plain = client_->summary(true, false, std::string("formula-of-my-own"));
  EXPECT_FALSE(plain.contains("price_projection"));
  EXPECT_EQ(seen[2].second, "compact-v1");
  EXPECT_EQ(seen[3].second, "");  // an unsupported value is not forwarded
  EXPECT_EQ(client_->balance()["account_id"], FakeAccountService::ACCOUNT_A);
  // The "branches not asked" case again, now through HTTP: the client turns the refusal into an
  // account error with its own code.
  service_.script("/v1/account/prices", {.body = core::to_compact_json(estimates_with("credit_formula_branches"))});
  const auto refused = test::account_failure_of([&] { client_->prices(); });
  EXPECT_EQ(refused.code(), "account_service_invalid");
  EXPECT_STREQ(refused.what(), "The account price projection was not confirmed");
  service_.script("/v1/account/prices", {.status = 503, .body = R"({"error":"prices_unavailable"})"});
  const auto failed = test::account_failure_of([&] { client_->prices(); });
  // A reply did arrive here, so the diagnostic holds its status and no request phase.
  EXPECT_FALSE(failed.diagnostic().contains("request_phase"));
  EXPECT_EQ(failed.diagnostic()["upstream_http_status"], 503);
}

TEST_F(AccountReadsTest, SixteenReadersMeetingA401ShareOneRefresh) {
  (void)client_->summary();
  // Counted after a first read, so the refresh that read needed is not mistaken for the one the
  // readers share.
  const int before = service_.refreshes();
  service_.expire_access_tokens();
  std::vector<std::thread> readers;
  // Sized up front so that each thread writes its own element without a lock; growing the vector
  // from the threads would be a race.
  std::vector<std::string> accounts(16);
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&, i] {
      try {
        // The index is captured by value, since the loop changes its own i while the threads run.
        // An error's code lands in the same slot, because an exception leaving a thread would end
        // the process.
        accounts[i] = client_->summary()["account_id"].get<std::string>();
      } catch (const KivAccountError& error) {
        accounts[i] = error.code();
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(service_.refreshes(), before + 1);
  for (const auto& account : accounts) EXPECT_EQ(account, FakeAccountService::ACCOUNT_A);
  // Balance and prices refresh once too, and a second 401 is the error.
  service_.expire_access_tokens();
  EXPECT_EQ(client_->balance()["account_id"], FakeAccountService::ACCOUNT_A);
  // Two are scripted because the first 401 leads to a refresh and a retry, which the second one
  // answers. The code in that second body becomes the error's code.
  service_.script("/v1/account/prices", {.status = 401});
  service_.script("/v1/account/prices", {.status = 401, .body = R"({"error":"access_token_invalid"})"});
  EXPECT_EQ(test::account_failure_of([&] { client_->prices(); }).code(), "access_token_invalid");
}

TEST_F(AccountReadsTest, ASummaryForAChangedSessionIsNeverReturned) {
  (void)client_->summary();
  // The account is signed out (another process) while the summary is out.
  service_.handle("/v1/account/summary", [this](const std::string&, const httplib::Request&, httplib::Response& r) {
    // Runs while the request is being answered, so the stored token changes after the client sent
    // the request and before it has the reply.
    store_->set(KIV_ACCOUNT_REFRESH_SECRET, "kivrt1_someone_else");
    r.set_content("{}", "application/json");
  });
  const auto error = test::account_failure_of([&] { client_->summary(); });
  EXPECT_EQ(error.code(), "account_session_changed");
}

}  // namespace
}  // namespace tessary::account
