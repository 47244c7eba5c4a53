/*
 * Checks a ledger that appends spending events as JSON lines to one file per local month, and the
 * summaries read back from those files. record validates and normalises an event, refuses an id it
 * already knows and picks the file from the event's local date; query and guidance then total the
 * stored lines. Because the machine's zone decides that date, the zone is set before a ledger is
 * used. Other tests write raw lines or break an append midway, to show what reading and recording
 * do with damaged or older data.
 */
#include "executor/spending_ledger.hpp"

#include <sys/resource.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "settings/settings_document.hpp"
#include "support/test_support.hpp"

namespace tessary::executor {
namespace {

using core::Json;
using executor::SpendingLedgerError;

// The machine's time zone for one test (POSIX rules, no zone database).
class LocalZone {
 public:
  // Changing TZ is not enough for every C time function, since localtime_r need not look at it
  // again; tzset applies the rule at once.
  explicit LocalZone(const std::string& rule) {
    environment_.set("TZ", rule);
    ::tzset();
  }
  // The body runs before environment_ is destroyed, so tzset here sees TZ unset and drops the
  // test's rule.
  ~LocalZone() {
    environment_.unset("TZ");
    ::tzset();
  }

 private:
  test::ScopedEnvironment environment_{"TZ"};
};

// Builds a complete dollar event for a test to alter. An empty time leaves occurred_at out, so the
// ledger dates the event itself; amount is Json so that numbers and text can both be passed.
Json spend(const std::string& id, Json amount = 0.25, const std::string& at = "2026-03-14T09:26:53.120000Z") {
  Json e = Json::object();
  e["event_id"] = id;
  if (!at.empty()) e["occurred_at"] = at;
  e["amount_usd"] = std::move(amount);
  e["provider"] = "FAL";
  e["model"] = "flux";
  e["node_type"] = "fal_text_to_image";
  e["workflow_id"] = "wf1";
  e["workflow_name"] = "Portraits";
  e["project_id"] = "p1";
  e["project_name"] = "Client";
  return e;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  const std::string text = test::slurp(path);
  std::size_t begin = 0;
  while (begin < text.size()) {
    // A final newline adds no empty line, but text after the last newline is returned as a line of
    // its own, so a torn tail is counted. When no newline is found, the length passed to substr
    // runs past the end and is cut to what remains.
    const std::size_t end = text.find('\n', begin);
    lines.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return lines;
}

// Members are built in the order declared, so the zone is in force before the ledger exists, and
// the ledger goes away before its folder does. The folder itself is not created here, which lets a
// test check that a refused event leaves no trace.
class Ledger : public ::testing::Test {
 protected:
  // Appends raw lines without going through the ledger, so a test can store what record would
  // refuse. Repeated calls add to the same file.
  void write_lines(const std::string& name, const std::vector<std::string>& lines) {
    std::filesystem::create_directories(folder);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    std::ofstream(folder / name, std::ios::binary | std::ios::app) << text;
  }
  Json query(SpendingQuery q) { return ledger.query(q); }

  LocalZone zone{"UTC0"};
  test::TempDir temp{"spending"};
  std::filesystem::path folder = temp / "data" / "spending";
  SpendingLedger ledger{folder};
};

TEST_F(Ledger, WritesExactLinesAndKeepsEachIdOnce) {
  // Untidy on purpose: runs of white space in the id and model collapse to one space, the time
  // without an offset is stored with a Z, and the missing project and workflow get placeholder
  // names.
  Json credits = Json::object();
  credits["event_id"] = "  managed \t run ";
  credits["occurred_at"] = "2026-03-14T10:00:00";
  credits["amount_credits"] = 37;
  credits["provider"] = "Kiv Balance";
  credits["model"] = "Ünïcode  model";
  credits["node_type"] = "managed_generation";
  EXPECT_TRUE(ledger.record(spend("a", 0.000002)));
  EXPECT_TRUE(ledger.record(spend("b", "5", "2026-03-14T09:26:53Z")));
  // "-0" passes the nonnegative check and is stored as 0.0 without its sign, and the +00:00 offset
  // is rewritten as Z.
  EXPECT_TRUE(ledger.record(spend("c", "-0", "2026-03-14T09:26:53.000001+00:00")));
  EXPECT_TRUE(ledger.record(credits));
  // The id alone decides what is a duplicate: a different amount neither adds a line nor changes
  // the stored one.
  EXPECT_FALSE(ledger.record(spend("a", 9.0)));
  EXPECT_EQ(
      lines_of(folder / "2026-03.jsonl"),
      (std::vector<std::string>{
          R"({"amount_unit":"usd","amount_usd":2e-06,"event_id":"a","local_date":"2026-03-14","model":"flux","node_type":"fal_text_to_image","occurred_at":"2026-03-14T09:26:53.120000Z","project_id":"p1","project_name":"Client","provider":"FAL","schema_version":3,"workflow_id":"wf1","workflow_name":"Portraits"})",
          R"({"amount_unit":"usd","amount_usd":5.0,"event_id":"b","local_date":"2026-03-14","model":"flux","node_type":"fal_text_to_image","occurred_at":"2026-03-14T09:26:53Z","project_id":"p1","project_name":"Client","provider":"FAL","schema_version":3,"workflow_id":"wf1","workflow_name":"Portraits"})",
          R"({"amount_unit":"usd","amount_usd":0.0,"event_id":"c","local_date":"2026-03-14","model":"flux","node_type":"fal_text_to_image","occurred_at":"2026-03-14T09:26:53.000001Z","project_id":"p1","project_name":"Client","provider":"FAL","schema_version":3,"workflow_id":"wf1","workflow_name":"Portraits"})",
          R"({"amount_credits":37,"amount_unit":"credits","event_id":"managed run","local_date":"2026-03-14","model":"Ünïcode model","node_type":"managed_generation","occurred_at":"2026-03-14T10:00:00Z","project_id":"","project_name":"No Project","provider":"Kiv Balance","schema_version":3,"workflow_id":"","workflow_name":"Unsaved Workflow"})",
      }));
  EXPECT_EQ(test::mode_of(folder / "2026-03.jsonl"), 0600u);
  EXPECT_EQ(test::mode_of(folder), 0700u);

  // A fresh ledger finds ids in any month's file and in any ".jsonl" file.
  write_lines("notes.jsonl", {R"({"event_id": "elsewhere"})"});
  // This ledger has recorded nothing itself, so the ids it refuses must come from disk. "a" is
  // refused for July although its line is in the March file, and a line holding nothing but an
  // event_id is enough to block that id.
  SpendingLedger again(folder);
  EXPECT_FALSE(again.record(spend("a", 1, "2026-07-01T00:00:00Z")));
  EXPECT_FALSE(again.record(spend("elsewhere")));
  EXPECT_TRUE(again.record(spend("d", 1, "2026-07-01T00:00:00Z")));
  EXPECT_EQ(lines_of(folder / "2026-07.jsonl").size(), 1u);
}

TEST_F(Ledger, RefusesInvalidEventsAndWritesNothing) {
  struct Case {
    std::function<void(Json&)> edit;
    const char* message;
  };
  // Each edit spoils one thing in a valid event. A null amount_usd still counts as a unit being
  // present, so it fails as not numeric and not as a missing unit. The credit cases erase
  // amount_usd first, or the one-unit check would answer instead. February 30 is well formed but
  // is no real day.
  const std::vector<Case> cases = {
      {[](Json& e) { e["event_id"] = " \n "; }, "Spending event requires an id"},
      {[](Json& e) { e["amount_credits"] = 1; }, "Spending event requires exactly one amount unit"},
      {[](Json& e) { e.erase("amount_usd"); }, "Spending event requires exactly one amount unit"},
      {[](Json& e) { e["amount_usd"] = nullptr; }, "Spending amount must be numeric"},
      {[](Json& e) { e["amount_usd"] = "-0.01"; }, "Spending amount must be finite and nonnegative"},
      {[](Json& e) { e["amount_usd"] = "Infinity"; }, "Spending amount must be finite and nonnegative"},
      {[](Json& e) {
         e.erase("amount_usd");
         e["amount_credits"] = 2.5;
       },
       "Credit amount must be a nonnegative integer"},
      {[](Json& e) {
         e.erase("amount_usd");
         e["amount_credits"] = "many";
       },
       "Credit amount must be an integer"},
      {[](Json& e) { e["occurred_at"] = "yesterday"; }, "Spending timestamp is invalid"},
      {[](Json& e) { e["occurred_at"] = "2026-02-30T10:00:00Z"; }, "Spending timestamp is invalid"},
  };
  for (const Case& c : cases) {
    Json e = spend("bad");
    c.edit(e);
    SCOPED_TRACE(e.dump());
    test::expect_error<SpendingLedgerError>([&] { ledger.record(e); }, c.message);
  }
  // Validation comes before any disk work, so not even the folder is made.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(LedgerZones, LocalDatesFollowTheMachinesZone) {
  struct Case {
    const char* zone;
    const char* at;
    const char* file;
    const char* local_date;
  };
  // POSIX rules count hours west of Greenwich, so JST-9 is nine hours ahead: 23:30 UTC becomes
  // 08:30 the next day, in the next month's file. In NPT-5:45, 18:15 plus 5:45 is exactly midnight
  // and opens the new year. In PST8, 03:00 UTC is 19:00 the day before, while 03:00-09:00 is noon
  // UTC and 04:00 local on the same date.
  const std::vector<Case> cases = {
      {"UTC0", "2026-03-31T23:30:00Z", "2026-03.jsonl", "2026-03-31"},
      {"JST-9", "2026-03-31T23:30:00Z", "2026-04.jsonl", "2026-04-01"},
      {"NPT-5:45", "2026-12-31T18:15:00Z", "2027-01.jsonl", "2027-01-01"},
      {"PST8", "2026-04-01T03:00:00Z", "2026-03.jsonl", "2026-03-31"},
      {"PST8", "2026-04-01T03:00:00-09:00", "2026-04.jsonl", "2026-04-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.at);
    LocalZone zone(c.zone);
    test::TempDir dir{"spending-zone"};
    SpendingLedger ledger(dir.path());
    ASSERT_TRUE(ledger.record(spend("z", 1, c.at)));
    const auto lines = lines_of(dir / c.file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(core::parse_json(lines[0])["local_date"], c.local_date);
    // Both ends of a range are included, so one day given as start and end finds its event.
    const Json summary = ledger.query({.start = c.local_date, .end = c.local_date});
    EXPECT_EQ(summary["event_count"], 1);
  }
}

TEST_F(Ledger, ATornLineIsRepairedAndCountedOnce) {
  ASSERT_TRUE(ledger.record(spend("first")));
  const auto size = std::filesystem::file_size(folder / "2026-03.jsonl");
  {
    // Killed inside the append, 20 bytes into its line.
    test::WriterInsideWrite killed([&] { SpendingLedger(folder).record(spend("torn", 3)); }, size + 20);
    ASSERT_TRUE(killed.inside_write());
    killed.kill();
  }
  EXPECT_EQ(std::filesystem::file_size(folder / "2026-03.jsonl"), size + 20);
  SpendingLedger after(folder);
  EXPECT_TRUE(after.record(spend("torn", 3)));
  const auto lines = lines_of(folder / "2026-03.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(core::parse_json(lines[2])["event_id"], "torn");

  std::vector<std::string> warnings;
  core::ScopedLogSink sink([&](core::LogLevel, std::string_view line) { warnings.emplace_back(line); });
  const Json summary = after.query({.start = "2026-03-01", .end = "2026-03-31"});
  EXPECT_EQ(summary["skipped_record_count"], 1);
  EXPECT_EQ(summary["history_incomplete"], true);
  // The fragment is counted as skipped and adds nothing: 0.25 for the first event plus 3 for the
  // repeated one.
  EXPECT_EQ(summary["total_usd"], 3.25);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Local spending history is incomplete: skipped 1 unreadable entries in 2026-03.jsonl"}));
}

TEST_F(Ledger, ARefusingDiskFailsTheCallerAndLeavesTheIdUnknown) {
  ASSERT_TRUE(ledger.record(spend("first")));
  const auto size = std::filesystem::file_size(folder / "2026-03.jsonl");
  // The limit leaves room for 10 bytes of the new line, so the append fails partway. Problems
  // inside the callback are thrown, because the outcome it returns is what the test compares.
  const test::Outcome outcome = test::outcome_with_file_size_limit(size + 10, [&] {
    SpendingLedger refused(folder);
    const test::Outcome failed = test::outcome_of([&] { refused.record(spend("second")); });
    if (failed.kind.empty()) throw ValueError("the append succeeded");
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // A process may raise its soft limit up to the hard one without privileges, which lets the
    // retry write its line.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The same ledger object is asked again: had it remembered the id before the append succeeded,
    // it would answer false and the event would be lost.
    if (!refused.record(spend("second"))) throw ValueError("the id was kept although its line was not");
  });
  EXPECT_EQ(outcome, test::Outcome{}) << outcome;
  const auto lines = lines_of(folder / "2026-03.jsonl");
  ASSERT_EQ(lines.size(), 3u);  // first, the torn start of second, second
  EXPECT_EQ(core::parse_json(lines[2])["event_id"], "second");
}

TEST_F(Ledger, ConcurrentRecordsKeepOneLinePerId) {
  std::atomic<int> kept{0};
  std::vector<std::thread> threads;
  // Threads t and t + 4 record the same 250 ids, so 2,000 calls compete for 1,000 ids and exactly
  // one call for each must return true.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        const int id = (t % 4) * 250 + i;  // each id by two threads
        if (ledger.record(spend("id-" + std::to_string(id)))) ++kept;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(kept.load(), 1000);
  const auto lines = lines_of(folder / "2026-03.jsonl");
  ASSERT_EQ(lines.size(), 1000u);
  std::set<std::string> ids;
  // Parsing each line also shows that no two appends were mixed together; the set then shows that
  // no id was written twice.
  for (const auto& line : lines) ids.insert(core::parse_json(line)["event_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(Ledger, QueryArgumentsAreChecked) {
  struct Case {
    SpendingQuery query;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{.bucket = "hour"}, "Spending bucket must be day, week, month, or year"},
      {{.scope_kind = "team"}, "Spending scope must be all, project, or workflow"},
      {{.amount_unit = "eur"}, "Spending amount unit must be usd or credits"},
      {{.scope_kind = "project", .scope_id = "  "}, "A project or workflow spending scope requires an id"},
      {{.end = "2026-13-01"}, "End date must use YYYY-MM-DD"},
      {{.start = "March"}, "Start date must use YYYY-MM-DD"},
      {{.start = "2026-03-02", .end = "2026-03-01"}, "Spending start date cannot follow the end date"},
      {{.start = "1926-02-28", .end = "2026-03-01"}, "Spending ranges cannot exceed one hundred years"},
  };
  for (const Case& c : cases) {
    test::expect_error<SpendingLedgerError>([&] { ledger.query(c.query); }, c.message);
  }
  // 36,525 days is the longest range; 36,526 is refused.
  EXPECT_EQ(query({.start = "1926-03-01", .end = "2026-03-01"})["start"], "1926-03-01");
  // From 1926-03-01 to 2026-03-01 is 100 times 365 days plus 25 leap days, 1928 to 2024, which
  // makes 36,525. One day more is refused.
  test::expect_error<SpendingLedgerError>([&] { ledger.query({.start = "1926-03-01", .end = "2026-03-02"}); },
                                          "Spending ranges cannot exceed one hundred years");
}

TEST_F(Ledger, AnEmptyFolderSummarisesToNothing) {
  // A missing folder is an empty history, not an error. With only an end given, the range here is
  // thirty days, both ends counted.
  const Json summary = query({.end = "2026-03-30"});
  EXPECT_EQ(summary["start"], "2026-03-01");
  EXPECT_EQ(summary["end"], "2026-03-30");
  EXPECT_EQ(summary["total_usd"], 0.0);
  EXPECT_EQ(summary["event_count"], 0);
  EXPECT_EQ(summary["history_incomplete"], false);
  EXPECT_TRUE(summary["highest_day"].is_null());
  for (const char* list : {"buckets", "providers", "models", "projects", "workflows"}) {
    EXPECT_EQ(summary[list], Json::array()) << list;
  }
  EXPECT_EQ(query({.start = "2026-03-05", .end = "2026-03-05"})["start"], "2026-03-05");
}

TEST_F(Ledger, SummariesReadEveryVersionAndSkipWhatTheyCannot) {
  // Brackets nested 100,000 deep must be counted as an unreadable entry and not exhaust the stack
  // of the reader.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  write_lines("2026-03.jsonl",
              {
                  // version 1: no attribution, whatever it says
                  R"({"event_id":"v1","local_date":"2026-03-01","provider":"OpenAI","model":"gpt","amount_usd":1.5,"workflow_id":"w9","project_id":"p9"})",
                  // version 2 managed credits stored as cents of a dollar
                  R"({"schema_version":2,"event_id":"m1","local_date":"2026-03-01","provider":"Kiv Balance","node_type":"managed_generation","amount_usd":0.37})",
                  R"({"schema_version":2,"event_id":"m2","local_date":"2026-03-01","provider":"Kiv Balance","node_type":"managed_generation","amount_usd":0.375})",
                  // a Sunday
                  R"({"schema_version":3,"event_id":"s","local_date":"2026-03-08","provider":"FAL","model":"flux","amount_unit":"usd","amount_usd":0.5,"workflow_id":"wf1","workflow_name":"Old name","project_id":"p1","project_name":"Client"})",
                  R"({"schema_version":3,"event_id":"t","local_date":"2026-03-09","provider":"FAL","model":"flux","amount_unit":"usd","amount_usd":1.0,"workflow_id":"wf1","workflow_name":"Portraits","project_id":"p1","project_name":"Client"})",
                  R"({"schema_version":3,"event_id":"u","local_date":"2026-03-09","provider":"Gemini","model":"nano","amount_unit":"usd","amount_usd":0.5,"workflow_id":"wf2","workflow_name":"Other","project_id":"p2","project_name":"Second"})",
                  R"({"schema_version":3,"event_id":"bad-date","local_date":"2026-13-01","amount_unit":"usd","amount_usd":1})",
                  R"({"schema_version":"three","event_id":"bad-version","local_date":"2026-03-02","amount_usd":1})",
                  R"({"schema_version":3,"event_id":"cr","local_date":"2026-03-09","amount_unit":"credits","amount_credits":5})",
                  R"({"schema_version":3,"event_id":"out","local_date":"2026-02-27","amount_unit":"usd","amount_usd":7})",
                  "[1, 2]",
                  "\xff\xfe not text",
                  deep,
                  "   ",
              });
  // The four events are v1, s, t and u: 1.5 + 0.5 + 1.0 + 0.5 = 3.5. The February event is merely
  // out of range and the blank line is ignored, so neither counts as skipped.
  const Json usd = query({.start = "2026-03-01", .end = "2026-03-31", .bucket = "week"});
  EXPECT_EQ(usd["event_count"], 4);
  EXPECT_EQ(usd["total_usd"], 3.5);
  // bad date, bad version, list, bytes, deep; m2 is in the other unit
  EXPECT_EQ(usd["skipped_record_count"], 5);
  EXPECT_EQ(usd["history_incomplete"], true);
  // March 1 and March 9 both total 1.5; the earlier day is reported.
  EXPECT_EQ(usd["highest_day"], (Json{{"date", "2026-03-01"}, {"amount_usd", 1.5}}));
  // Weeks are named by their Monday, which may lie before the range: Sunday March 1 belongs to
  // February 23, and Sunday March 8 to March 2.
  EXPECT_EQ(usd["buckets"], core::parse_json(R"([
      {"date": "2026-02-23", "amount_usd": 1.5, "providers": {"OpenAI": 1.5}},
      {"date": "2026-03-02", "amount_usd": 0.5, "providers": {"FAL": 0.5}},
      {"date": "2026-03-09", "amount_usd": 1.5, "providers": {"FAL": 1.0, "Gemini": 0.5}}])"));
  EXPECT_EQ(usd["providers"], core::parse_json(R"([
      {"provider": "FAL", "amount_usd": 1.5, "request_count": 2, "share": 0.42857142857142855},
      {"provider": "OpenAI", "amount_usd": 1.5, "request_count": 1, "share": 0.42857142857142855},
      {"provider": "Gemini", "amount_usd": 0.5, "request_count": 1, "share": 0.14285714285714285}])"));
  EXPECT_EQ(usd["models"][0], (Json{{"provider", "FAL"}, {"model", "flux"}, {"amount_usd", 1.5}}));
  // The version 1 line names workflow w9, but its spend is listed under this reserved id instead.
  EXPECT_EQ(usd["workflows"][0]["id"], "__earlier_activity__");
  EXPECT_EQ(usd["workflows"][0]["name"], "Earlier activity");
  EXPECT_EQ(usd["projects"][0], core::parse_json(R"({"id": "p1", "name": "Client", "names": ["Client"],
      "workflow_ids": ["wf1"], "amount_usd": 1.5, "request_count": 2})"));
  EXPECT_EQ(usd["projects"][1]["name"], "Earlier activity, unassigned");
  EXPECT_EQ(usd["workflows"][1]["names"], (Json{"Old name", "Portraits"}));
  // Both names seen for wf1 are kept, and the one on the later record is shown.
  EXPECT_EQ(usd["workflows"][1]["name"], "Portraits");
  EXPECT_EQ(usd["workflows"][1]["project_ids"], (Json{"p1"}));

  // A project scope narrows the totals but lists every project and workflow.
  const Json scoped = query({.start = "2026-03-01", .end = "2026-03-31", .bucket = "month", .scope_kind = "project",
                             .scope_id = " p2 "});
  EXPECT_EQ(scoped["scope"], (Json{{"kind", "project"}, {"id", "p2"}}));
  EXPECT_EQ(scoped["total_usd"], 0.5);
  EXPECT_EQ(scoped["buckets"], core::parse_json(R"([{"date": "2026-03", "amount_usd": 0.5, "providers": {"Gemini": 0.5}}])"));
  EXPECT_EQ(scoped["projects"].size(), 3u);
  EXPECT_EQ(scoped["workflows"].size(), 3u);

  const Json credits = query({.start = "2026-03-01", .end = "2026-03-31", .bucket = "year", .amount_unit = "credits"});
  // The version 2 amount of 0.37 dollars becomes 37 credits, and the version 3 line adds 5. That
  // line names no provider and is grouped under "Other".
  EXPECT_EQ(credits["total_credits"], 42);
  EXPECT_EQ(credits["buckets"],
            core::parse_json(R"([{"date": "2026", "amount_credits": 42, "providers": {"Kiv Balance": 37, "Other": 5}}])"));
  EXPECT_EQ(credits["skipped_record_count"], 6);  // and m2, whose cents are no whole credit
}

TEST_F(Ledger, StoredDollarsAreReadByTheDollarRule) {
  // Amounts are rounded to six decimals, ties to the even digit: 0.1234565 goes down to 0.123456
  // and 0.1234575 up to 0.123458. The ties are those of the decimal text as written, and a quoted
  // number is read like a bare one.
  const std::vector<std::pair<std::string, double>> cases = {
      {"0.1234565", 0.123456}, {"0.1234575", 0.123458}, {"2e-06", 0.000002}, {"1e-07", 0.0},
      {"0.0000015", 0.000002}, {"5.0", 5.0},            {"123456789.1234567", 123456789.123457},
      {"1e12", 1e12},          {"\"0.25\"", 0.25},
  };
  for (const auto& [amount, total] : cases) {
    SCOPED_TRACE(amount);
    // write_lines appends, so the previous case's line has to go first. The same ledger then
    // answers from the new file, which shows that query reads the disk each time.
    std::filesystem::remove_all(folder);
    write_lines("2026-03.jsonl", {R"({"schema_version":3,"local_date":"2026-03-01","amount_unit":"usd","amount_usd":)" +
                                  amount + "}"});
    const Json summary = query({.start = "2026-03-01", .end = "2026-03-01"});
    EXPECT_EQ(summary["total_usd"].get<double>(), total);
    EXPECT_EQ(summary["skipped_record_count"], 0);
  }
}

TEST_F(Ledger, GuidanceComparesTheSpendPlusTheEstimateWithEachTarget) {
  Json today = spend("today", "4.50", "");
  ASSERT_TRUE(ledger.record(today));
  settings::SettingValues config;
  config.spending_daily_target_enabled = true;
  config.spending_daily_target_usd = core::Decimal::parse("5.00");
  config.spending_project_target_enabled = true;
  config.spending_project_target_usd = core::Decimal::parse("1");
  // The workflow target gets an amount but its enabled flag is not set here: guidance still
  // reports the amount, yet does not list the target as exceeded even at 4.5 against 2.
  config.spending_workflow_target_usd = core::Decimal::parse("2");

  // 4.50 plus 0.50 equals the daily target of 5.00, and reaching a target does not exceed it; 0.51
  // does. With no project id given, the project spend is 0.
  Json at = ledger.guidance(config, "0.50");
  EXPECT_EQ(at["exceeds"], Json::array());
  EXPECT_EQ(at["daily_usd"], 4.5);
  EXPECT_EQ(at["monthly_usd"], 4.5);
  EXPECT_EQ(at["project_usd"], 0.0);
  EXPECT_EQ(at["workflow_target_usd"], 2.0);
  EXPECT_EQ(ledger.guidance(config, 0.51)["exceeds"], (Json{"daily"}));
  // With a zero estimate the day stays below 5, but the project's 4.5 is already over its target
  // of 1.
  const Json project = ledger.guidance(config, 0, "p1", "wf1");
  EXPECT_EQ(project["project_usd"], 4.5);
  EXPECT_EQ(project["workflow_usd"], 4.5);
  EXPECT_EQ(project["exceeds"], (Json{"project"}));
  test::expect_error<SpendingLedgerError>([&] { ledger.guidance(config, "lots"); },
                                          "Spending amount must be numeric");
}

}  // namespace
}  // namespace tessary::executor
