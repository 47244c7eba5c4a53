/*
 * Checks how a raw spending event becomes a kept record and how the in-memory ledger stores it at
 * most once per event id. The tests start from event(), which returns a valid event, and change
 * just the fields under test. Label and amount rules are checked directly on
 * normalized_spend_record, while duplicates, refusals and concurrent writes go through
 * InMemorySpendingLedger::record. A refused event must throw SpendingLedgerError and leave the
 * ledger empty.
 */
#include "executor/spending_recorder.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace tessary::executor {
namespace {

using core::Json;

// The workflow name has a double space and both project fields are blank, so even the default
// event needs its labels normalized. It carries amount_usd alone; a test that wants credits must
// erase that key first.
Json event(const std::string& id, double amount = 0.25) {
  Json e = Json::object();
  e["event_id"] = id;
  e["provider"] = "FAL";
  e["model"] = "flux";
  e["node_type"] = "text_to_image";
  e["amount_usd"] = amount;
  e["workflow_id"] = "";
  e["workflow_name"] = "My  flow";
  e["project_id"] = "";
  e["project_name"] = "";
  return e;
}

TEST(InMemorySpendingLedger, KeepsEachEventIdOnce) {
  InMemorySpendingLedger ledger;
  EXPECT_TRUE(ledger.record(event(std::string(64, 'a'))));
  // A repeat is recognised by id alone: the amount differs, yet the call returns false and the
  // first amount, 0.25, stays.
  EXPECT_FALSE(ledger.record(event(std::string(64, 'a'), 9.0)));
  EXPECT_TRUE(ledger.record(event(std::string(64, 'b'))));
  const auto records = ledger.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["amount_usd"].get<double>(), 0.25);
}

TEST(InMemorySpendingLedger, LabelsAreCollapsedCutAndDefaulted) {
  Json e = event(std::string(64, 'c'));
  e["provider"] = "  ";
  // Tabs, newlines and the ideographic space U+3000 count as whitespace too, so a byte-wise ASCII
  // check would not be enough.
  e["model"] = "a \t\n b\u3000c";
  e["node_type"] = "";
  e["workflow_name"] = std::string(200, 'w');
  // An absent label gets the same treatment as a blank one. The ids differ from the names here: a
  // blank workflow_id stays blank.
  e.erase("project_name");
  const Json kept = normalized_spend_record(e);
  EXPECT_EQ(kept["provider"], "Other");
  EXPECT_EQ(kept["model"], "a b c");
  EXPECT_EQ(kept["node_type"], "unknown");
  EXPECT_EQ(kept["workflow_name"], std::string(160, 'w'));
  EXPECT_EQ(kept["project_name"], "No Project");
  EXPECT_EQ(kept["workflow_id"], "");
}

TEST(InMemorySpendingLedger, AmountsAreExactDecimalsRoundedHalfToEven) {
  struct Case {
    // Held as Json because an amount may arrive as a number or as decimal text.
    Json amount;
    double kept;
  };
  // Amounts keep six decimals and ties go to the even digit: 0.1234565 falls to 0.123456, while
  // 0.1234575 rises to 0.123458. Rounding must work on the decimal digits, since a binary double
  // cannot hold such ties exactly.
  const std::vector<Case> cases = {
      {0.1234565, 0.123456}, {0.1234575, 0.123458}, {"0.0000005", 0.0},  {"0.0000015", 0.000002},
      {"-0", 0.0},           {"1.5", 1.5},          {5, 5.0},            {"2E-6", 0.000002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount.dump());
    Json e = event(std::string(64, 'f'));
    e["amount_usd"] = c.amount;
    const Json kept = normalized_spend_record(e);
    EXPECT_EQ(kept["amount_unit"], "usd");
    EXPECT_EQ(kept["amount_usd"].get<double>(), c.kept);
    // Needed beside the equality check because -0.0 == 0.0 holds, so a kept minus sign from "-0"
    // would pass unnoticed.
    EXPECT_FALSE(std::signbit(kept["amount_usd"].get<double>()));
  }
  Json credits = event(std::string(64, 'f'));
  credits.erase("amount_usd");
  // Credits are whole numbers, but text with a zero fraction is accepted: "12.000" becomes 12.
  credits["amount_credits"] = "12.000";
  EXPECT_EQ(normalized_spend_record(credits)["amount_credits"], 12);
  // The value is scaled by 100, so 0.37 gives 37. 0.375 would give 37.5 and is refused, not
  // rounded.
  EXPECT_EQ(credits_from_cents(Json(0.37)), 37);
  test::expect_error<SpendingLedgerError>([] { credits_from_cents(Json(0.375)); },
                                          "Credit amount must be a nonnegative integer");
}

TEST(InMemorySpendingLedger, RefusesRecordsThatCannotBeKept) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* message;
  };
  // The message shows which check refused the event. A null amount still counts as a present unit,
  // so it fails as non-numeric, not as missing. "NaN" and "1e400" do read as numbers, but the
  // first is not finite and the second exceeds the range of a double.
  const std::vector<Case> cases = {
      {"no id", [](Json& e) { e.erase("event_id"); }, "Spending event requires an id"},
      {"blank id", [](Json& e) { e["event_id"] = " "; }, "Spending event requires an id"},
      {"no amount", [](Json& e) { e.erase("amount_usd"); }, "Spending event requires exactly one amount unit"},
      {"two units", [](Json& e) { e["amount_credits"] = 3; }, "Spending event requires exactly one amount unit"},
      {"word amount", [](Json& e) { e["amount_usd"] = "one"; }, "Spending amount must be numeric"},
      {"null amount", [](Json& e) { e["amount_usd"] = nullptr; }, "Spending amount must be numeric"},
      {"not a number", [](Json& e) { e["amount_usd"] = "NaN"; }, "Spending amount must be finite and nonnegative"},
      {"beyond doubles", [](Json& e) { e["amount_usd"] = "1e400"; }, "Spending amount must be finite and nonnegative"},
      {"word credits",
       [](Json& e) {
         // Left in place, the dollar amount would make two units, which is an error of its own.
         e.erase("amount_usd");
         e["amount_credits"] = "x";
       },
       "Credit amount must be an integer"},
      {"part credits",
       [](Json& e) {
         e.erase("amount_usd");
         e["amount_credits"] = 2.5;
       },
       "Credit amount must be a nonnegative integer"},
      {"negative credits",
       [](Json& e) {
         e.erase("amount_usd");
         e["amount_credits"] = -1;
       },
       "Credit amount must be a nonnegative integer"},
      {"boolean amount", [](Json& e) { e["amount_usd"] = true; }, "Spending amount must be numeric"},
      {"negative", [](Json& e) { e["amount_usd"] = -0.01; }, "Spending amount must be finite and nonnegative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json e = event(std::string(64, 'd'));
    c.edit(e);
    // A fresh ledger per case keeps the emptiness check below tied to this one event.
    InMemorySpendingLedger ledger;
    test::expect_error<SpendingLedgerError>([&] { ledger.record(e); }, c.message);
    EXPECT_TRUE(ledger.records().empty());
  }
}

TEST(InMemorySpendingLedger, ConcurrentRecordsOfOneEventKeepOne) {
  InMemorySpendingLedger ledger;
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (ledger.record(event(std::string(64, 'e')))) ++accepted;
    });
  }
  // The threads use ledger and accepted by reference, so all must finish before the results are
  // read and before those locals are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(ledger.records().size(), 1u);
}

}  // namespace
}  // namespace tessary::executor
