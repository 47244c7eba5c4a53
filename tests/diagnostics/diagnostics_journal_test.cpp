/*
 * Drives OperationalDiagnostics through real folders and checks what reaches its memory and its
 * files. Records enter by startup, request or observe, are normalised, and show up in snapshot as
 * well as in events.jsonl, which rotates into numbered backups. A start-up record is on disk when
 * the call returns, whereas the tests flush before they read back requests and job events.
 * Construction cuts torn tails, prunes old files and reloads what is left. The later tests fork
 * real processes to check locking, ordering and recovery after a kill.
 */
#include "diagnostics/diagnostics_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "support/diagnostics_test_support.hpp"

namespace tessary::diagnostics {
namespace {

using namespace testing;

constexpr double DAY_SECONDS = 86'400.0;

// Keeps the journal one level below the temporary folder, so root() does not exist until the
// journal or the test makes it. That lets tests check the mode of a folder the journal created, or
// lay out files for it to find.
class DiagnosticsJournalTest : public ::testing::Test {
 protected:
  fs::path root() const { return folder_.path() / "diag"; }
  fs::path events() const { return root() / "events.jsonl"; }
  fs::path backup(int n) const { return root() / ("events.jsonl." + std::to_string(n)); }

  // The line a start-up record with a 2-character stage gets in a file of
  // its own; all such lines have the same length.
  std::string startup_line() const {
    TempFolder probe;
    // The fake clock fixes the length of the numbers and a session id has 32 characters, so a line
    // measured here is as long as one from another instance: 227 bytes with its line feed.
    OperationalDiagnostics measure(probe.path(), options_with(clock_));
    measure.startup("s0");
    return read_text(probe.path() / "events.jsonl");
  }

  TempFolder folder_;
  FakeClock clock_;
};

TEST_F(DiagnosticsJournalTest, StartupRecordsCommonFieldsAndNormalisedValues) {
  // Each row breaks at most a few rules. 12.34567 is rounded to three decimals, an unlisted status
  // such as "starting" becomes "error", and a stage with a space becomes "unknown". Negative,
  // infinite and NaN durations become 0. An error type may be mapped to a more general one, and
  // one that is not a plain name is left out.
  const struct {
    const char* stage;
    double duration;
    const char* status;
    const char* error_type;
    const char* want_stage;
    double want_duration;
    const char* want_status;
    const char* want_error;  // nullptr: absent
  } cases[] = {
      {"begin", 12.34567, "ok", "", "begin", 12.346, "ok", nullptr},
      {"config_ready", 5, "starting", "", "config_ready", 5.0, "error", nullptr},
      {"has space", 1, "degraded", "", "unknown", 1.0, "degraded", nullptr},
      {"failed", -3, "error", "OSError", "failed", 0.0, "error", "OSError"},
      {"failed", std::numeric_limits<double>::infinity(), "error", "ReadTimeout", "failed", 0.0, "error",
       "TimeoutError"},
      {"failed", std::nan(""), "error", "not a type", "failed", 0.0, "error", nullptr},
  };
  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  for (const auto& c : cases) diagnostics.startup(c.stage, c.duration, c.status, c.error_type);

  const auto records = read_records(events());
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json& record = records[i];
    const auto& c = cases[i];
    EXPECT_EQ(record["event"], "startup");
    EXPECT_EQ(record["schema_version"], 1);
    EXPECT_EQ(record["build_id"], "build-1");
    EXPECT_EQ(record["session_id"], diagnostics.session_id());
    EXPECT_EQ(record["timestamp"], 1'700'000'000.0);
    // A start-up record has no creation time of its own, so both fields hold the time of
    // recording.
    EXPECT_EQ(record["created_at"], 1'700'000'000.0);
    // The monotonic clock counts seconds and the record milliseconds: 12.5 s gives 12,500.
    EXPECT_EQ(record["monotonic_ms"], 12'500.0);
    EXPECT_EQ(record["stage"], c.want_stage);
    EXPECT_EQ(record["status"], c.want_status);
    EXPECT_EQ(record["duration_ms"], c.want_duration);
    if (c.want_error == nullptr) {
      EXPECT_FALSE(record.contains("error_type")) << i;
    } else {
      EXPECT_EQ(record["error_type"], c.want_error);
    }
  }
  EXPECT_EQ(diagnostics.session_id().size(), 32u);
  // In a version 4 UUID written as 32 hex digits without hyphens, the digit at index 12 is the
  // version.
  EXPECT_EQ(diagnostics.session_id()[12], '4');
}

TEST_F(DiagnosticsJournalTest, LinesAreSortedCompactAsciiWithOneLineFeed) {
  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  diagnostics.startup("begin");
  const std::string text = read_text(events());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first line feed found is also the last character, so there is exactly one.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Comparing the whole text also pins the number format: times and durations keep their ".0" even
  // when they are whole, while schema_version stays an integer.
  EXPECT_EQ(text,
            "{\"build_id\":\"build-1\",\"created_at\":1700000000.0,\"duration_ms\":0.0,\"event\":\"startup\","
            "\"monotonic_ms\":12500.0,\"schema_version\":1,\"session_id\":\"" +
                diagnostics.session_id() + "\",\"stage\":\"begin\",\"status\":\"ok\",\"timestamp\":1700000000.0}\n");
  EXPECT_EQ(file_mode(root()), 0700u);
  EXPECT_EQ(file_mode(events()), 0600u);
  EXPECT_EQ(file_mode(root() / ".events.lock"), 0600u);
  // The jobs file is there although no job event has been observed.
  EXPECT_EQ(file_mode(root() / "jobs.json"), 0600u);
}

TEST_F(DiagnosticsJournalTest, RequestsAreNormalisedAndRoutineOnesDropped) {
  // Whether a request is routine depends on route, status and duration together. A GET of
  // /api/image/specs with status 200 is dropped at 100 ms but kept at 250 ms, and kept at 100 ms
  // when the status is 404. A quick GET of the job events route is kept. The other rows cover
  // normalising: methods are upper-cased or become "OTHER", a status of 42 becomes 0, and an
  // unknown or wrongly cased route becomes "unmatched".
  const struct {
    const char* route;
    const char* method;
    std::int64_t status;
    double duration;
    const char* error;
    bool recorded;
    const char* want_route;
    const char* want_method;
    std::int64_t want_status;
  } cases[] = {
      {"/api/image/specs", "GET", 200, 100, "", false, "", "", 0},
      {"/api/image/specs", "GET", 404, 100, "", true, "/api/image/specs", "GET", 404},
      {"/api/image/specs", "GET", 200, 250, "", true, "/api/image/specs", "GET", 200},
      {"/api/image/specs", "GET", 500, 10, "RuntimeError", true, "/api/image/specs", "GET", 500},
      {"/api/proxy/{token}", "GET", 304, 1, "", false, "", "", 0},
      {"/api/jobs/{job_id}/events", "get", 200, 1, "", true, "/api/jobs/{job_id}/events", "GET", 200},
      {"/api/jobs", "TRACE", 42, 1, "", true, "/api/jobs", "OTHER", 0},
      {"/session/bootstrap", "POST", 200, 1, "", true, "unmatched", "POST", 200},
      {"/api/Jobs", "DELETE", 204, 1, "", true, "unmatched", "DELETE", 204},
      {"/static", "HEAD", 200, 1, "", true, "/static", "HEAD", 200},
      {"/", "OPTIONS", 200, 1, "", true, "/", "OPTIONS", 200},
  };
  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  const std::string request_id(32, 'c');
  for (const auto& c : cases) diagnostics.request(request_id, c.route, c.method, c.status, c.duration, c.error);
  diagnostics.flush();

  const auto records = read_records(events());
  // `next` counts records while the loop walks cases, so a dropped case uses up no record. The
  // comparison after the loop then shows that nothing extra was written.
  std::size_t next = 0;
  for (const auto& c : cases) {
    if (!c.recorded) continue;
    ASSERT_LT(next, records.size());
    const Json& record = records[next++];
    EXPECT_EQ(record["event"], "request");
    EXPECT_EQ(record["request_id"], request_id);
    EXPECT_EQ(record["route"], c.want_route) << c.route;
    EXPECT_EQ(record["method"], c.want_method) << c.method;
    EXPECT_EQ(record["status"], c.want_status);
    // The JSON library treats 200 and 200.0 as equal, so the comparison above would not notice a
    // status written as a float.
    EXPECT_TRUE(record["status"].is_number_integer());
  }
  EXPECT_EQ(next, records.size());
  // Routine requests reach neither the file nor the memory.
  EXPECT_EQ(diagnostics.snapshot()["events"].size(), records.size());
}

TEST_F(DiagnosticsJournalTest, RequestLinesAreTheCanonicalEncodingOfTheirRecords) {
  // Request lines are written straight from their values; they must read as
  // the same text the record encoder gives: keys sorted, compact, ASCII, and
  // every number in its shortest round-trip form.
  const struct {
    double wall;
    double monotonic;
    double duration;
    std::int64_t status;
    const char* request_id;
    const char* error;
  } cases[] = {
      {1'700'000'000.0, 12.5, 0.0, 200, "0123456789abcdef0123456789abcdef", ""},
      {1'700'000'000.123456, 1e-5, 1e-5, 404, "bad id!", ""},
      {0.5, 1e7, 2'592'000'000.0, 500, "", "module.ReadTimeout"},
      {99'999'999'999.999, 0.001, 1234.5678, 42, "r-1", "SSLError"},
  };
  for (const auto& c : cases) {
    // A new folder for each case leaves exactly one line in the file.
    TempFolder folder;
    DiagnosticsOptions options = options_with(clock_);
    clock_.set(c.wall);
    const double monotonic = c.monotonic;
    options.monotonic = [monotonic] { return monotonic; };
    OperationalDiagnostics diagnostics(folder.path(), options);
    diagnostics.request(c.request_id, "/api/jobs/{job_id}", "post", c.status, c.duration, c.error);
    diagnostics.flush();
    const std::string line = read_text(folder.path() / "events.jsonl");
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    const Json record = core::parse_json(std::string_view(line).substr(0, line.size() - 1));
    // Parsing and encoding again must give back the same bytes, so a number such as 1e-5 written
    // in any other spelling would fail here.
    EXPECT_EQ(core::to_compact_json(record, core::JsonEscaping::ascii) + "\n", line);
    std::string previous;
    for (auto it = record.begin(); it != record.end(); ++it) {
      // `previous` starts empty, which sorts before every real key, so the first comparison holds
      // as well.
      EXPECT_LT(previous, it.key());
      previous = it.key();
    }
    EXPECT_EQ(record["method"], "POST");
    EXPECT_EQ(record["timestamp"], record["created_at"]);
    // An id is optional: the empty one and "bad id!" are left out of the record, while the
    // 32-character one and "r-1" are kept.
    EXPECT_EQ(record.contains("request_id"),
              std::string_view(c.request_id) == "r-1" || std::string_view(c.request_id).size() == 32);
    EXPECT_EQ(record.contains("error_type"), *c.error != '\0');
    // The record in memory has to equal the one parsed from the file, so both paths apply the same
    // rounding and the same omissions.
    EXPECT_EQ(diagnostics.snapshot()["events"][0], record);
  }
}

TEST_F(DiagnosticsJournalTest, RecordingNeverWaitsForTheFileLocks) {
  // Another process holds both journal locks (a long compaction, a stuck
  // disk): requests and job events are still recorded at once, in memory,
  // and reach the files once the locks are free.
  fs::create_directories(root());
  // Constructed before the locks are taken, so its own start-up work on the files does not run
  // into them.
  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  // The locks are taken through descriptors separate from the journal's own, so they shut it out
  // even though both live in this process.
  core::UniqueFd events_lock = core::open_lock_file(root() / ".events.lock");
  core::UniqueFd jobs_lock = core::open_lock_file(root() / ".jobs.lock");
  core::FileLock held_events(events_lock.get(), core::LockMode::exclusive);
  core::FileLock held_jobs(jobs_lock.get(), core::LockMode::exclusive);
  const std::string job_id(32, 'd');
  for (int i = 0; i < 100; ++i) diagnostics.request("r" + std::to_string(i), "/api/health", "GET", 200, 1);
  diagnostics.observe({{"event", "queued"}, {"job_id", job_id}});
  // One hundred requests and one job event are in memory while nothing can be written yet.
  EXPECT_EQ(diagnostics.snapshot()["events"].size(), 101u);
  EXPECT_EQ(diagnostics.snapshot()["jobs"].size(), 1u);
  EXPECT_FALSE(fs::exists(events()));

  // Both locks must go before flush, which has to get the waiting records into the files.
  held_events.release();
  held_jobs.release();
  diagnostics.flush();
  const auto records = read_records(events());
  ASSERT_EQ(records.size(), 101u);
  // Requests keep the order in which they were made; the job event, observed last, is record 100.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(records[i]["request_id"], "r" + std::to_string(i));
  EXPECT_EQ(core::parse_json(read_text(root() / "jobs.json"))["jobs"][0]["job_id"], job_id);
}

TEST_F(DiagnosticsJournalTest, AppendsFollowARotationMadeByAnotherInstance) {
  // Each instance keeps the log open between appends; once another one has
  // rotated it, the next append must go to the new events.jsonl, never to
  // the file that became backup 1.
  const std::size_t line_length = startup_line().size();
  // Room for three lines: a0, a1 and b0 fill the file exactly, so b1 is the line that forces the
  // rotation.
  const auto options = options_with(clock_, 3 * static_cast<std::int64_t>(line_length));
  OperationalDiagnostics first(root(), options);
  OperationalDiagnostics second(root(), options);
  first.startup("a0");
  first.startup("a1");
  second.startup("b0");  // fills the file
  second.startup("b1");  // rotates
  first.startup("a2");
  const auto stages = [](const fs::path& path) {
    std::vector<std::string> result;
    for (const Json& record : read_records(path)) result.push_back(record["stage"]);
    return result;
  };
  EXPECT_EQ(stages(backup(1)), (std::vector<std::string>{"a0", "a1", "b0"}));
  EXPECT_EQ(stages(events()), (std::vector<std::string>{"b1", "a2"}));
}

TEST_F(DiagnosticsJournalTest, ObserveKeepsOnlyListedFieldsThatPassTheirRules) {
  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  const std::string job_id(32, 'b');
  // Mixes valid fields with ones that must not get through: free text, a nested object, a
  // reference that is not a digest, and fields such as build_id and timestamp that the journal
  // sets itself.
  Json job_event = {{"event", "failed"},
                    {"job_id", job_id},
                    {"status", "failed"},
                    {"created_at", 1'699'999'000},
                    {"updated_at", 1'699'999'500.25},
                    {"spend_usd", 0.123456789},
                    {"paid_submitted", true},
                    {"artifact_count", 2},
                    {"kind", "graph_run"},
                    {"lane", "general"},
                    {"graph_ref", reference(1)},
                    {"node_ref", "not-a-digest"},
                    {"provider", "BytePlus"},
                    {"provider_outcome", "error"},
                    {"http_status", 502},
                    {"duration_ms", 1234.56789},
                    {"error_type", "ReadTimeout"},
                    {"message", "prompt: a cat on a sofa"},
                    {"error", "Provider said no"},
                    {"diagnostic_context", {{"cause", "x"}}},
                    {"operation", "generate"},
                    {"route", "/api/x"},
                    {"timestamp", 5},
                    {"build_id", "forged"},
                    {"stage", "begin"}};
  diagnostics.observe(job_event);
  diagnostics.observe({{"event", "Queued"}, {"job_id", job_id}});  // not an event name: ignored
  diagnostics.observe(Json::array());                              // not a mapping: ignored
  diagnostics.flush();

  // Three calls give one record, since the other two are ignored without an error.
  const auto records = read_records(events());
  ASSERT_EQ(records.size(), 1u);
  const Json& record = records[0];
  const std::set<std::string> allowed = {
      "schema_version", "build_id",    "session_id", "timestamp",  "created_at", "monotonic_ms",
      "event",          "job_id",      "status",     "updated_at", "spend_usd",  "paid_submitted",
      "artifact_count", "kind",        "lane",       "graph_ref",  "provider",   "provider_outcome",
      "http_status",    "duration_ms", "error_type"};
  for (auto it = record.begin(); it != record.end(); ++it) EXPECT_TRUE(allowed.count(it.key())) << it.key();
  // The loop shows that there is no key outside the list; the equal size then shows that none of
  // the list is missing.
  EXPECT_EQ(record.size(), allowed.size());
  EXPECT_EQ(record["created_at"], 1'699'999'000.0);  // the job's own creation time
  EXPECT_EQ(record["timestamp"], 1'700'000'000.0);   // never taken from the event
  EXPECT_EQ(record["build_id"], "build-1");
  // Money is rounded to six decimals, so 0.123456789 becomes 0.123457, while durations keep three.
  EXPECT_EQ(record["spend_usd"], 0.123457);
  EXPECT_EQ(record["duration_ms"], 1234.568);
  // The provider's name is replaced by a general label before it is stored.
  EXPECT_EQ(record["provider"], "External");
  EXPECT_EQ(record["error_type"], "TimeoutError");
  const std::string text = read_text(events());
  // Searches the raw text, so free text would be found under whatever key it had slipped in.
  EXPECT_EQ(text.find("cat"), std::string::npos);
  EXPECT_EQ(text.find("Provider said"), std::string::npos);
}

TEST_F(DiagnosticsJournalTest, WorkflowSaveReports) {
  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  diagnostics.observe({{"event", "workflow_save"},
                       {"stage", "armed"},
                       {"kind", "shortcut"},
                       {"live_node_count", 12},
                       {"live_signature", "0123456789abcdef"},
                       {"overwrite", false},
                       {"workflow_name", "Secret plans"}});
  // Every field here fails its own rule: an unlisted stage and kind, signatures of 15 and 17
  // characters, one in upper case where 16 lower-case hex digits pass above, and a count that is
  // not whole. The report is still recorded, without them.
  diagnostics.observe({{"event", "workflow_save"},
                       {"stage", "pending"},
                       {"kind", "menu"},
                       {"live_signature", "0123456789abcde"},
                       {"submitted_signature", "0123456789abcdef0"},
                       {"saved_signature", "0123456789ABCDEF"},
                       {"render_edge_count", 1.5}});
  diagnostics.flush();
  const auto records = read_records(events());
  ASSERT_EQ(records.size(), 2u);
  Json expected = {{"stage", "armed"},
                   {"kind", "shortcut"},
                   {"live_node_count", 12},
                   {"live_signature", "0123456789abcdef"},
                   {"overwrite", false}};
  for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(records[0][it.key()], it.value());
  // The seven common fields are event, schema_version, build_id, session_id, timestamp, created_at
  // and monotonic_ms. With the five expected ones that makes 12, which leaves no room for
  // workflow_name.
  EXPECT_EQ(records[0].size(), 7u + expected.size());
  EXPECT_EQ(records[1].size(), 7u);  // only the common fields survive
}

TEST_F(DiagnosticsJournalTest, RotationKeepsFourBackupsAndFillsFilesExactly) {
  // A small limit: every startup line with a 2-character stage has the same
  // length, and three of them fill a file exactly.
  const std::size_t line_length = startup_line().size();
  OperationalDiagnostics diagnostics(root(), options_with(clock_, 3 * static_cast<std::int64_t>(line_length)));
  for (int i = 0; i < 3; ++i) diagnostics.startup("a" + std::to_string(i));
  // Reaching the limit exactly is allowed. Rotation waits for the line that would go past it, here
  // b0.
  EXPECT_EQ(read_text(events()).size(), 3 * line_length);
  EXPECT_FALSE(fs::exists(backup(1)));

  // Fifteen more lines: files hold stages a0-a2, b0-b2, ... f0-f2.
  for (char group = 'b'; group <= 'f'; ++group) {
    // Each group fills one file, and its first line pushes the group before it into backup 1. Six
    // groups are written but only five files are kept, so the oldest group is lost.
    for (int i = 0; i < 3; ++i) diagnostics.startup(std::string(1, group) + std::to_string(i));
  }
  // at(0) throws for an empty file, so the test fails there and does not read past the end of the
  // vector.
  const auto first_stage = [](const fs::path& path) { return read_records(path).at(0)["stage"].get<std::string>(); };
  EXPECT_EQ(first_stage(events()), "f0");
  EXPECT_EQ(first_stage(backup(1)), "e0");
  EXPECT_EQ(first_stage(backup(4)), "b0");  // "a" fell off with the oldest backup
  EXPECT_FALSE(fs::exists(backup(5)));
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(file_mode(backup(n)), 0600u);
}

TEST_F(DiagnosticsJournalTest, DefaultLimitAppendsUpToExactlyOneMebibyte) {
  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  diagnostics.startup("s0");
  const std::size_t line_length = read_text(events()).size();
  const std::size_t limit = 1'048'576;
  // Filler of whole lines that leaves exactly one line of room.
  std::string filler(limit - line_length, 'x');
  // Without a final line feed the filler would count as a torn tail and be cut before the next
  // append.
  filler.back() = '\n';
  write_text(events(), filler);

  diagnostics.startup("s1");
  // The filler plus one line is exactly 1,048,576 bytes, so s1 still fits and s2 is the line that
  // rotates.
  EXPECT_EQ(fs::file_size(events()), limit);
  EXPECT_FALSE(fs::exists(backup(1)));

  diagnostics.startup("s2");
  EXPECT_EQ(fs::file_size(backup(1)), limit);
  ASSERT_EQ(read_records(events()).size(), 1u);
  EXPECT_EQ(read_records(events())[0]["stage"], "s2");
}

TEST_F(DiagnosticsJournalTest, RecordLongerThanTheLimitStaysInMemoryOnly) {
  // A start-up line is well over 200 bytes, so with a limit of 64 it could not fit even in an
  // empty file. The record is kept out of the log, and no empty file is made for it.
  OperationalDiagnostics diagnostics(root(), options_with(clock_, 64));
  diagnostics.startup("begin");
  EXPECT_FALSE(fs::exists(events()));
  const Json snapshot = diagnostics.snapshot();
  ASSERT_EQ(snapshot["events"].size(), 1u);
  EXPECT_EQ(snapshot["events"][0]["stage"], "begin");
}

TEST_F(DiagnosticsJournalTest, TornLastLineIsCutBeforeTheNextAppend) {
  {
    // The inner block ends this instance before the file is damaged, so the torn piece is met by a
    // newcomer and not by the instance that wrote the lines.
    OperationalDiagnostics first(root(), options_with(clock_));
    for (int i = 0; i < 3; ++i) first.startup("s" + std::to_string(i));
  }
  const std::string complete = read_text(events());
  write_text(events(), complete + "{\"event\":\"startup\",\"sta");

  OperationalDiagnostics second(root(), options_with(clock_));
  // The tail is already gone after construction, before anything is appended, and the three whole
  // lines are unchanged.
  EXPECT_EQ(read_text(events()), complete);
  EXPECT_EQ(second.snapshot()["events"].size(), 3u);
  second.startup("after");
  const auto records = read_records(events());
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records.back()["stage"], "after");
}

TEST_F(DiagnosticsJournalTest, TornLastLineInAFileTooLongToScanWhole) {
  // More than 2,000 records: reloading stops early, so the file is not
  // compacted at construction; the torn tail must still be cut, or the next
  // record would be glued onto it and lost.
  const std::string line = startup_line();
  std::string text;
  // At 227 bytes a line this is about 477,000 bytes, below the default limit, so no rotation
  // interferes with the count.
  for (int i = 0; i < 2100; ++i) text += line;
  fs::create_directories(root());
  write_text(events(), text + "{\"event\":\"sta");

  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  EXPECT_EQ(diagnostics.snapshot(2000, 0)["events"].size(), 2000u);
  diagnostics.startup("after");
  const auto records = read_records(events());  // every line parses
  // 2,100 old lines and one new one: the lines that were not reloaded are still in the file, and
  // just the torn piece has been cut.
  ASSERT_EQ(records.size(), 2101u);
  EXPECT_EQ(records.back()["stage"], "after");
}

TEST_F(DiagnosticsJournalTest, TornTailLeftByAnotherWriterIsCutAtAppend) {
  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  diagnostics.startup("s0");
  const std::string complete = read_text(events());
  // The damage is done while the instance is live, so construction cannot repair it. The append
  // itself has to look at the end of the file, or s1 would be joined to the torn piece and neither
  // could be parsed.
  write_text(events(), complete + "{\"torn");
  diagnostics.startup("s1");
  const auto records = read_records(events());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["stage"], "s1");
}

TEST_F(DiagnosticsJournalTest, ConstructionPrunesOldOversizedAndSurplusFiles) {
  const double now = 1'700'000'000.0;
  clock_.set(now);
  // Writes records by hand with a chosen age, because the journal would stamp its own with the
  // current clock.
  const auto line_at = [](double timestamp, const char* stage) {
    Json record = {{"schema_version", 1}, {"event", "startup"}, {"timestamp", timestamp}, {"stage", stage}};
    return core::to_compact_json(record) + "\n";
  };
  // A file just written carries the real time as its modification time, so its age has to be set
  // by hand.
  const auto set_mtime = [](const fs::path& path, double seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // A failing ASSERT returns only from this lambda, which it may do because the lambda returns
    // void; the test itself would go on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  fs::create_directories(root());
  // Of these two records the first is 31 days old and is dropped, while the one from a minute ago
  // stays, so the file is rewritten and not removed.
  write_text(events(), line_at(now - 31 * DAY_SECONDS, "old") + line_at(now - 60, "new"));
  write_text(backup(1), line_at(now - 40 * DAY_SECONDS, "older"));  // nothing to keep
  write_text(backup(2), std::string(5000, 'x') + "\n");             // larger than the limit
  write_text(backup(3), line_at(now - 100, "recent"));
  // The record inside is only 100 seconds old, so it is the age of the file that gets it removed.
  set_mtime(backup(3), now - 31 * DAY_SECONDS);          // last modified too long ago
  write_text(backup(7), line_at(now - 100, "surplus"));  // beyond log_backups
  write_text(root() / "events.jsonl.bak", "keep me");    // not an event file
  // A leftover temporary file, which construction also clears away.
  write_text(root() / ".events.abc123.tmp", "left over");

  OperationalDiagnostics diagnostics(root(), options_with(clock_, 4096));
  EXPECT_FALSE(fs::exists(backup(1)));
  EXPECT_FALSE(fs::exists(backup(2)));
  EXPECT_FALSE(fs::exists(backup(3)));
  EXPECT_FALSE(fs::exists(backup(7)));
  EXPECT_FALSE(fs::exists(root() / ".events.abc123.tmp"));
  // The name begins like a backup, but "bak" is not a number, so pruning leaves it alone.
  EXPECT_TRUE(fs::exists(root() / "events.jsonl.bak"));

  const auto records = read_records(events());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["stage"], "new");
  const Json events_in_memory = diagnostics.snapshot()["events"];
  // Neither "recent" nor "surplus" was reloaded, although their records are young enough: a file
  // that is pruned adds nothing to memory.
  ASSERT_EQ(events_in_memory.size(), 1u);
  EXPECT_EQ(events_in_memory[0]["stage"], "new");
}

TEST_F(DiagnosticsJournalTest, ReloadNormalisesForeignRecordsAndKeepsOrder) {
  fs::create_directories(root());
  const std::string own = core::to_compact_json(
      Json{{"event", "startup"}, {"schema_version", 1}, {"stage", "own"}, {"timestamp", 1'699'999'999.0}});
  const std::string foreign = core::to_compact_json(Json{{"event", "running"},
                                                         {"schema_version", 7},
                                                         {"timestamp", 1'699'999'998},
                                                         {"message", "secret prompt"},
                                                         {"route", "/Not/A/Route"},
                                                         {"provider", "BytePlus"}});
  // One record from elsewhere, one line that is not JSON and one blank line. Only the first
  // survives the rewriting, with its fields normalised and its schema version set to 1.
  write_text(backup(1), foreign + "\nnot json\n\n");
  write_text(events(), own + "\n");

  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  const auto rewritten = read_records(backup(1));
  ASSERT_EQ(rewritten.size(), 1u);
  EXPECT_EQ(rewritten[0]["schema_version"], 1);
  EXPECT_FALSE(rewritten[0].contains("message"));
  EXPECT_EQ(rewritten[0]["route"], "unmatched");
  EXPECT_EQ(rewritten[0]["provider"], "External");
  EXPECT_EQ(read_text(events()), own + "\n");  // already clean: untouched

  const Json loaded = diagnostics.snapshot()["events"];
  ASSERT_EQ(loaded.size(), 2u);
  // The backup is read before the current file, which puts its record first.
  EXPECT_EQ(loaded[0]["event"], "running");  // oldest first
  EXPECT_EQ(loaded[1]["stage"], "own");
}

TEST_F(DiagnosticsJournalTest, SupportSnapshotTidiesFilesWithoutReloading) {
  OperationalDiagnostics diagnostics(root(), options_with(clock_));
  diagnostics.startup("begin");
  const std::string foreign =
      core::to_compact_json(Json{{"event", "done"}, {"timestamp", 1'699'999'000.0}, {"error", "free text"}});
  // The backups are written after construction, so it can only be the support snapshot that tidies
  // them. The bytes 0xFF and 0xFE cannot occur in UTF-8; the same record without them goes into
  // backup 1 and is cleaned.
  write_text(backup(2), foreign + "\n\xff\xfe broken\n");  // not UTF-8 as a whole: left untouched
  write_text(backup(1), foreign + "\n");

  const Json snapshot = diagnostics.support_snapshot();
  // Only the start-up record is in memory: the records in the tidied backups were not loaded.
  EXPECT_EQ(snapshot["events"].size(), 1u);
  const auto tidied = read_records(backup(1));
  ASSERT_EQ(tidied.size(), 1u);
  EXPECT_FALSE(tidied[0].contains("error"));
  EXPECT_EQ(read_text(backup(2)), foreign + "\n\xff\xfe broken\n");
}

TEST_F(DiagnosticsJournalTest, UnusableFolderNeverRaisesAndRecordsInMemory) {
  const fs::path blocker = folder_.path() / "blocker";
  // A regular file in the path stops the folder from being created even for root, whom a read-only
  // folder would not stop.
  write_text(blocker, "a file where a folder should be");
  OperationalDiagnostics diagnostics(blocker / "diag", options_with(clock_));
  diagnostics.startup("begin");
  diagnostics.request("r1", "/api/jobs", "POST", 500, 3, "RuntimeError");
  diagnostics.observe({{"event", "queued"}, {"job_id", "j1"}});
  const Json snapshot = diagnostics.support_snapshot();
  // One record from each entry point, kept although none could be written.
  EXPECT_EQ(snapshot["events"].size(), 3u);
  EXPECT_EQ(snapshot["jobs"].size(), 1u);
}

TEST_F(DiagnosticsJournalTest, DeletedFolderIsCreatedAgainByTheNextWrite) {
  // Once before any write, and once after a write kept the lock file open:
  // the kept lock must follow the new folder, or another instance that
  // opens the new lock file would not be excluded.
  for (const bool written_before : {false, true}) {
    SCOPED_TRACE(written_before ? "after a write" : "before any write");
    OperationalDiagnostics diagnostics(root(), options_with(clock_));
    if (written_before) diagnostics.startup("first");
    // Removes the lock file as well. A descriptor still open on it would lock a file without a
    // name, which nobody opening .events.lock could see.
    fs::remove_all(root());
    diagnostics.startup("again");
    EXPECT_EQ(file_mode(root()), 0700u);
    EXPECT_EQ(file_mode(events()), 0600u);
    EXPECT_EQ(file_mode(root() / ".events.lock"), 0600u);
    // Just "again" is there; "first" went with the deleted folder.
    EXPECT_EQ(read_records(events()).size(), 1u);
    // The writer's lock is the one a newcomer takes at that name: while the
    // newcomer holds it, the next append waits.
    {
      core::PathLock newcomer(root() / ".events.lock", core::LockMode::exclusive);
      // Runs in a thread because startup returns only after writing, and so blocks for as long as
      // the newcomer holds the lock.
      std::thread late([&] { diagnostics.startup("late"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // If the writer had locked the deleted file, "late" would have been written within the 100
      // ms. This is an EXPECT because an ASSERT would leave the block with the thread not joined,
      // which ends the program.
      EXPECT_EQ(read_records(events()).size(), 1u);
      newcomer.release();
      late.join();
    }
    EXPECT_EQ(read_records(events()).size(), 2u);
    // Clears the folder, so the second pass starts from nothing as the first did.
    fs::remove_all(root());
  }
}

namespace {

// The number of lines in `trace` strictly between the lines that name
// `begin` and `end`.
int calls_between(const std::string& trace, const std::string& begin, const std::string& end) {
  std::istringstream in(trace);
  std::string line;
  int calls = 0;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find(begin) != std::string::npos) {
      inside = true;
    } else if (line.find(end) != std::string::npos) {
      return calls;
    } else if (inside && !line.empty()) {
      ++calls;
    }
  }
  // No line named `end`, so the trace is empty or was cut short. The -1 keeps that apart from a
  // true count of 0.
  return -1;
}

bool traced(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // "TracerPid:" has 10 characters, and stoi skips the white space after them. The kernel
    // reports 0 while no tracer is attached.
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
  }
  return false;
}

}  // namespace

TEST_F(DiagnosticsJournalTest, WriterSetsUpItsLockOncePerInstanceNotPerRound) {
  // Requests arrive as from a busy keep-alive connection, one every 250 us,
  // in a child traced by strace; the opens, locks and mode changes the
  // journal makes from the first request to the end of the flush are counted
  // per request. Opening the lock file, making it owner-only and preparing
  // the folder in every round costs several calls per round.
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  constexpr int REQUESTS = 200;
  const fs::path trace = folder_.path() / "trace.txt";
  const fs::path begin = folder_.path() / "begin-of-requests";
  const fs::path end = folder_.path() / "end-of-requests";
  // A temporary, gone before the fork, so the child starts without a journal of its parent's, and
  // creating the files is not part of the count.
  OperationalDiagnostics(root(), options_with(clock_)).startup("made");  // folder and files exist

  // The pipe holds the child back until strace has attached; otherwise the first calls could be
  // missed.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    // The child has closed its own writing end, so if the parent dies, read returns 0 and the
    // child exits instead of waiting for ever.
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    int status = 0;
    try {
      // Constructed before the begin marker, which leaves the opens and locks of construction out
      // of the count.
      OperationalDiagnostics diagnostics(root(), options_with(clock_));
      ::open(begin.c_str(), O_RDONLY);  // absent: a marker in the trace
      for (int i = 0; i < REQUESTS; ++i) {
        diagnostics.request("r" + std::to_string(i), "/api/jobs", "POST", 201, 1.0);
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      }
      // The end marker comes after the flush, so the rounds that write the last queued requests
      // are counted too.
      diagnostics.flush();
      ::open(end.c_str(), O_RDONLY);
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  ::close(go[0]);
  // -f follows the child's threads as well, which is needed because the journal writes requests
  // from a writer thread.
  const std::string command = "strace -f -qq -e trace=open,openat,flock,chmod,fchmod,fchmodat -o '" + trace.string() +
                              "' -p " + std::to_string(child) + " 2>/dev/null";
  // popen returns at once, so strace runs beside the test, and pclose can later wait for it to
  // finish its trace.
  FILE* tracer = ::popen(command.c_str(), "r");
  ASSERT_NE(tracer, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!traced(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checked again because the loop may have ended at its deadline and not by success.
  const bool attached = traced(child);
  // Sent even when strace did not attach, so the child runs to its end and can be waited for
  // before the test is skipped.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::pclose(tracer);
  if (!attached) GTEST_SKIP() << "strace could not attach here";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The record made before the fork plus one for each request.
  EXPECT_EQ(read_records(events()).size(), 1u + REQUESTS);
  const int calls = calls_between(read_text(trace), begin.string(), end.string());
  ASSERT_GE(calls, 0) << read_text(trace);
  RecordProperty("calls", calls);
  // For 200 requests the limit is 70 calls, about one for every three requests. Several set-up
  // calls in every round would go past it.
  EXPECT_LE(calls, REQUESTS * 35 / 100) << read_text(trace);
}

TEST_F(DiagnosticsJournalTest, FailingClocksRecordZero) {
  // Pairs of clocks that throw or give a value that cannot be used: NaN, negative, infinite or too
  // large. Each must yield 0 and still leave a complete record. Here 1e9 seconds is too large as a
  // monotonic time and 2e11 seconds as a wall time.
  const struct {
    DiagnosticsClock wall;
    DiagnosticsClock monotonic;
  } cases[] = {
      {[]() -> double { throw std::runtime_error("no clock"); }, []() -> double { throw std::runtime_error("x"); }},
      {[] { return std::nan(""); }, [] { return 1e9; }},  // 1e12 ms: out of range
      {[] { return -5.0; }, [] { return -1.0; }},
      {[] { return 2e11; }, [] { return std::numeric_limits<double>::infinity(); }},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    DiagnosticsOptions options;
    options.clock = c.wall;
    options.monotonic = c.monotonic;
    OperationalDiagnostics diagnostics(folder.path(), options);
    diagnostics.startup("begin");
    const auto records = read_records(folder.path() / "events.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["timestamp"], 0.0);
    EXPECT_EQ(records[0]["monotonic_ms"], 0.0);
    // The options set no build id, and this is what is recorded then.
    EXPECT_EQ(records[0]["build_id"], "unknown");
  }
}

TEST_F(DiagnosticsJournalTest, TwoProcessesAppendWithoutInterleavingOrLoss) {
  // A small limit forces many rotations while both processes write, once
  // with start-up records (each written before the call returns) and once
  // with requests (queued and written in rounds by the writer thread).
  constexpr int PER_PROCESS = 300;
  constexpr std::int64_t MAGNITUDE_LIMIT = 16'384;
  // High enough that no backup falls off the end: 600 lines of a few hundred bytes need about a
  // dozen files of 16,384 bytes. A missing record is therefore a real loss.
  constexpr std::int64_t BACKUPS = 100;
  for (const bool requests : {false, true}) {
    SCOPED_TRACE(requests ? "requests" : "start-up records");
    TempFolder folder;
    const fs::path shared = folder.path() / "diag";
    fs::create_directories(shared);
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int status = 0;
        // Catches everything, so that an exception in the child becomes its exit status and does
        // not unwind into the test runner, which the fork has copied.
        try {
          DiagnosticsOptions options;
          options.build_id = "proc-" + std::to_string(p);
          options.max_log_bytes = MAGNITUDE_LIMIT;
          options.log_backups = BACKUPS;
          // Lives until the end of the try block. Its destructor has to write the requests still
          // queued, because there is no flush here and _exit runs no destructors.
          OperationalDiagnostics diagnostics(shared, options);
          for (int i = 0; i < PER_PROCESS; ++i) {
            // Counts up from s0 and passes as a stage and as a request id, so both kinds of record
            // can carry it.
            const std::string sequence = "s" + std::to_string(i);
            if (requests) {
              diagnostics.request(sequence, "/api/health", "GET", 200, 1);
            } else {
              diagnostics.startup(sequence);
            }
          }
        } catch (...) {
          status = 1;
        }
        ::_exit(status);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    std::map<std::string, std::vector<int>> sequence_by_process;
    std::vector<fs::path> files = {shared / "events.jsonl"};
    for (int n = 1; n <= BACKUPS; ++n) {
      const fs::path path = shared / ("events.jsonl." + std::to_string(n));
      if (fs::exists(path)) files.push_back(path);
    }
    // The list starts with the current file, followed by backups 1, 2 and so on. Read backwards,
    // it gives the records in the order they were written.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {  // oldest file first
      EXPECT_LE(fs::file_size(*it), static_cast<std::uintmax_t>(MAGNITUDE_LIMIT));
      for (const Json& record : read_records(*it)) {
        const std::string sequence = record[requests ? "request_id" : "stage"].get<std::string>();
        // Drops the leading "s" and groups the numbers by build id, which tells the two processes
        // apart.
        sequence_by_process[record["build_id"].get<std::string>()].push_back(std::stoi(sequence.substr(1)));
      }
    }
    ASSERT_EQ(sequence_by_process.size(), 2u);
    for (const auto& [process, sequence] : sequence_by_process) {
      ASSERT_EQ(sequence.size(), static_cast<std::size_t>(PER_PROCESS)) << process;
      // Records of the two processes may alternate in any way, but those of one process must run
      // from 0 to 299 without a gap, a repeat or a swap.
      for (int i = 0; i < PER_PROCESS; ++i) EXPECT_EQ(sequence[i], i) << process;  // in order
    }
  }
}

TEST_F(DiagnosticsJournalTest, LinesStayWholeWhenTheirWriterIsKilled) {
  // A process recording as fast as it can is killed (SIGKILL) at a random
  // moment, five times over, with rotations in between. Whatever the kill
  // interrupted, every complete line in every file is a whole record; only
  // the current file may end in a torn piece without its line feed, and the
  // next instance cuts that off before it appends.
  constexpr std::int64_t MAGNITUDE_LIMIT = 65'536;
  fs::create_directories(root());
  std::srand(static_cast<unsigned>(::getpid()));
  // The rounds share one folder, so from the second one on, each child starts from whatever the
  // last kill left behind.
  for (int round = 0; round < 5; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DiagnosticsOptions options;
      options.build_id = "killed-" + std::to_string(round);
      options.max_log_bytes = MAGNITUDE_LIMIT;
      options.log_backups = 3;
      OperationalDiagnostics diagnostics(root(), options);
      // Has no end of its own, so the child cannot return into the test; the kill is what stops
      // it.
      for (std::int64_t i = 0;; ++i) diagnostics.request("r" + std::to_string(i), "/api/health", "GET", 200, 1);
    }
    // Waits between 30 and 149 ms, so the kill falls at a different point of the writing from
    // round to round.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + std::rand() % 120));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Confirms that a signal ended the child, and that it had not already exited by itself.
    ASSERT_TRUE(WIFSIGNALED(status));

    for (int n = 0; n <= 3; ++n) {
      const fs::path path = n == 0 ? events() : backup(n);
      if (!fs::exists(path)) continue;
      std::string text = read_text(path);
      if (n > 0) {
        // A file is renamed to a backup only when it ends in a whole line, so a torn piece in a
        // backup would mean that a rotation carried one along.
        EXPECT_EQ(text.back(), '\n') << path;
      }
      // When there is no line feed at all, rfind gives npos, and adding 1 wraps it to 0. The whole
      // text is then erased, which is right for a file without one complete line.
      text.erase(text.rfind('\n') + 1);  // a torn piece after the last line feed is no line
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        const Json record = core::parse_json(line);  // throws for a damaged line
        EXPECT_EQ(record["event"], "request");
      }
    }
  }
  // Uses the children's limit and number of backups, so it does not prune files that were within
  // bounds for them.
  OperationalDiagnostics next(root(), options_with(clock_, MAGNITUDE_LIMIT, 3));
  next.request("after", "/api/health", "GET", 200, 1);
  next.flush();
  const auto records = read_records(events());  // every line parses
  ASSERT_FALSE(records.empty());
  // The new record stands on a line of its own, last in the current file, whatever the final kill
  // left there.
  EXPECT_EQ(records.back()["request_id"], "after");
}

}  // namespace
}  // namespace tessary::diagnostics
