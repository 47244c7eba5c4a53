/*
 * Exercises the job journal that OperationalDiagnostics keeps in jobs.json. Events go in through
 * observe, flush brings them to disk, and the tests then parse the file or ask for a snapshot.
 * Other tests write a journal first and construct an instance on top of it, because reading,
 * cleaning and rewriting happen at construction. Time comes from a FakeClock that starts at NOW,
 * so ages and timestamps are exact numbers.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics_journal.hpp"
#include "support/diagnostics_test_support.hpp"

namespace tessary::diagnostics {
namespace {

using namespace testing;

constexpr double NOW = 1'700'000'000.0;
constexpr double DAY = 86'400.0;

class JobJournalTest : public ::testing::Test {
 protected:
  fs::path root() const { return folder_.path() / "diag"; }
  fs::path journal() const { return root() / "jobs.json"; }

  // The tests pass a small max_jobs when they want the cap to take effect; the default of 200 is
  // more than they store.
  DiagnosticsOptions options(std::int64_t max_jobs = 200) const {
    DiagnosticsOptions result = options_with(clock_);
    result.max_jobs = max_jobs;
    return result;
  }

  Json journal_document() const { return core::parse_json(read_text(journal())); }

  std::vector<Json> journal_jobs() const {
    // Kept in a local variable because the loop refers to a member of the document, which must
    // outlive the loop. The same holds in journal_job.
    const Json document = journal_document();
    std::vector<Json> jobs;
    for (const Json& job : document["jobs"]) jobs.push_back(job);
    return jobs;
  }

  // Gives a null value when the id is not in the journal.
  Json journal_job(const std::string& job_id) const {
    const Json document = journal_document();
    for (const Json& job : document["jobs"]) {
      if (job["job_id"] == job_id) return job;
    }
    return Json();
  }

  // Replaces the whole file behind the back of any running instance. Tests use it to plant stored
  // records before construction, or to play another process that writes in between. The folder is
  // created because no instance may have done so yet.
  void write_journal(const Json& jobs) const {
    fs::create_directories(root());
    write_text(journal(), core::to_compact_json(Json{{"schema_version", 1}, {"jobs", jobs}}) + "\n");
  }

  TempFolder folder_;
  FakeClock clock_;
};

// Pads with zeros to 32 characters, so job_id(7) is 31 zeros and a 7. Thanks to the padding, ids
// sort as text in the same order as their numbers, which the tests of tie order depend on.
std::string job_id(int n) {
  std::string text = std::to_string(n);
  return std::string(32 - text.size(), '0') + text;
}

TEST_F(JobJournalTest, ObservationsOfOneJobFoldIntoOneRecord) {
  OperationalDiagnostics diagnostics(root(), options());
  const std::string id = job_id(1);
  const Json base = {{"job_id", id}, {"created_at", NOW - 100}, {"kind", "graph_run"}, {"lane", "general"}};
  // Starts from the common fields and lets extra override them. Several calls pass no status, so
  // the job's status has to come from the event name.
  const auto event = [&](const char* name, double updated, Json extra) {
    Json record = base;
    record["event"] = name;
    record["updated_at"] = updated;
    for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
    diagnostics.observe(record);
  };
  event("queued", NOW - 100, Json::object());
  event("running", NOW - 90, {{"status", "running"}});
  event("submitted", NOW - 80, {{"submitted_at", NOW - 80}, {"paid_submitted", true}});
  // A second submitted_at, 10 seconds later. The record must keep the first one, NOW - 80.
  event("spend", NOW - 70, {{"spend_usd", 0.25}, {"submitted_at", NOW - 70}});
  // Carries status "failed", yet the job must not become failed: this event describes a node and
  // not the job.
  event("node_completed", NOW - 65, {{"status", "failed"}});  // event log only
  event("done", NOW - 60, {{"artifact_ids", Json::array({reference(1), reference(2)})}, {"provider", "FAL"}});
  // Lower count and spend than already recorded. The larger values, 2 and 0.25, stay, while
  // updated_at moves on to NOW - 50.
  event("done", NOW - 50, {{"artifact_count", 1}, {"spend_usd", 0.1}});  // never shrinks
  diagnostics.flush();

  const auto jobs = journal_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const Json& job = jobs[0];
  EXPECT_EQ(job["status"], "done");
  EXPECT_EQ(job["created_at"], NOW - 100);
  EXPECT_EQ(job["updated_at"], NOW - 50);
  EXPECT_EQ(job["submitted_at"], NOW - 80);
  EXPECT_EQ(job["paid_submitted"], true);
  EXPECT_EQ(job["spend_usd"], 0.25);
  EXPECT_EQ(job["artifact_count"], 2);
  EXPECT_EQ(job["artifact_ids"], Json::array({reference(1), reference(2)}));
  EXPECT_EQ(job["kind"], "graph_run");
  EXPECT_EQ(job["provider"], "FAL");

  // The file: compact, keys sorted, one line feed, owner-only.
  const std::string text = read_text(journal());
  EXPECT_EQ(text.rfind("{\"jobs\":[{\"artifact_count\":2,", 0), 0u);
  // The expected ending is 21 characters long including the line feed, so this also shows that
  // nothing comes after it.
  EXPECT_EQ(text.substr(text.size() - 21), ",\"schema_version\":1}\n");
  EXPECT_EQ(file_mode(journal()), 0600u);
  EXPECT_EQ(file_mode(root() / ".jobs.lock"), 0600u);
}

TEST_F(JobJournalTest, JobLeftOpenByAKilledServiceIsInterruptedAtTheNextStart) {
  const std::string id = job_id(7);
  {
    // The inner block destroys this instance without flush or any closing event, leaving a job
    // whose last status on disk is "running".
    OperationalDiagnostics killed(root(), options());
    killed.observe({{"event", "queued"}, {"job_id", id}, {"created_at", NOW - 30}, {"updated_at", NOW - 30}});
    killed.observe({{"event", "running"},
                    {"job_id", id},
                    {"updated_at", NOW - 20},
                    {"spend_usd", 0.04},
                    {"artifact_count", 3},
                    {"provider", "OpenAI"},
                    {"provider_outcome", "completed"},
                    {"http_status", 200}});
  }
  clock_.set(NOW + 500);
  OperationalDiagnostics service(root(), options());
  EXPECT_EQ(journal_job(id)["status"], "running");  // construction alone marks nothing
  // Returns how many open jobs were marked. The second call finds none, since "interrupted" is
  // already a final state.
  EXPECT_EQ(service.recover_interrupted(), 1);
  EXPECT_EQ(service.recover_interrupted(), 0);

  const Json job = journal_job(id);
  EXPECT_EQ(job["status"], "interrupted");
  EXPECT_EQ(job["updated_at"], NOW + 500);

  const Json events = service.snapshot()["events"];
  ASSERT_EQ(events.size(), 3u);  // queued and running reloaded, then interrupted
  // The new event is filled from the stored job: spend, count and provider details are carried
  // over, and updated_at is the recovery time. paid_submitted was not observed and appears as
  // false, and artifact_ids is left out.
  const Json& interrupted = events[2];
  EXPECT_EQ(interrupted["event"], "interrupted");
  EXPECT_EQ(interrupted["status"], "interrupted");
  EXPECT_EQ(interrupted["job_id"], id);
  EXPECT_EQ(interrupted["spend_usd"], 0.04);
  EXPECT_EQ(interrupted["artifact_count"], 3);
  EXPECT_EQ(interrupted["paid_submitted"], false);
  EXPECT_EQ(interrupted["provider"], "OpenAI");
  EXPECT_EQ(interrupted["provider_outcome"], "completed");
  EXPECT_EQ(interrupted["http_status"], 200);
  EXPECT_EQ(interrupted["created_at"], NOW - 30);
  EXPECT_EQ(interrupted["updated_at"], NOW + 500);
  EXPECT_FALSE(interrupted.contains("artifact_ids"));
}

TEST_F(JobJournalTest, UnreadableJournalsAreSetAside) {
  const Json valid_job = {{"job_id", job_id(1)}, {"status", "queued"}, {"updated_at", NOW}};
  const std::string valid = core::to_compact_json(Json{{"schema_version", 1}, {"jobs", Json::array({valid_job})}});
  // Content that cannot be used is moved to jobs.json.corrupt, replacing the older copy, and
  // reported by one event. A file over 2,000,000 bytes is treated differently: it is neither kept
  // aside nor reported, and the journal starts empty. The last two cases pad valid JSON with
  // spaces, which parsers ignore, so that size alone separates them.
  const struct {
    const char* name;
    std::string content;
    bool corrupt_replaced;  // jobs.json.corrupt now holds the content
    bool degraded_event;
    std::size_t jobs_kept;
  } cases[] = {
      {"plain text", "this is not json", true, true, 0},
      {"top level list", "[1,2]", true, true, 0},
      {"jobs not a list", "{\"jobs\":{}}", true, true, 0},
      {"not UTF-8", "{\"jobs\":[\"\xff\"]}", true, true, 0},
      {"one byte too large", valid + std::string(2'000'001 - valid.size(), ' '), false, false, 0},
      {"exactly at the limit", valid + std::string(2'000'000 - valid.size(), ' '), false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path dir = folder.path();
    write_text(dir / "jobs.json.corrupt", "older corrupt journal");
    write_text(dir / "jobs.json", c.content);

    // No event is observed here: construction alone must set the old file aside and write the new
    // journal.
    OperationalDiagnostics diagnostics(dir, options_with(clock_));
    EXPECT_EQ(read_text(dir / "jobs.json.corrupt"), c.corrupt_replaced ? c.content : "older corrupt journal");
    const Json fresh = core::parse_json(read_text(dir / "jobs.json"));
    EXPECT_EQ(fresh["jobs"].size(), c.jobs_kept);
    EXPECT_EQ(fresh["schema_version"], 1);

    const Json events = diagnostics.snapshot()["events"];
    if (c.degraded_event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["event"], "diagnostics_degraded");
      EXPECT_EQ(events[0]["stage"], "job_journal_corrupt");
      EXPECT_EQ(events[0]["status"], "degraded");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(JobJournalTest, StoredRecordsAreSanitizedOnReading) {
  Json ids = Json::array();
  for (int i = 0; i < 40; ++i) ids.push_back(reference(i));
  // Of seven entries two survive. Dropped are an unknown status, a missing id, a final job without
  // a time, the earlier duplicate of job 5 and the bare string. In job 3 the number 1 is not
  // accepted as true, 40 ids are cut to 32, the count of 2 is raised to match them, and the spend
  // is rounded to six decimals.
  write_journal(Json::array({
      {{"job_id", job_id(1)}, {"status", "cancelling"}, {"updated_at", NOW}},
      {{"status", "done"}, {"updated_at", NOW}},
      {{"job_id", job_id(3)},
       {"status", "done"},
       {"updated_at", NOW},
       {"paid_submitted", 1},
       {"artifact_ids", ids},
       {"artifact_count", 2},
       {"message", "free text"},
       {"spend_usd", 0.12345678}},
      {{"job_id", job_id(4)}, {"status", "failed"}},  // final without a valid updated_at
      {{"job_id", job_id(5)}, {"status", "queued"}, {"updated_at", NOW - 1}},
      {{"job_id", job_id(5)}, {"status", "running"}, {"updated_at", NOW}},  // replaces the earlier one
      "not a record",
  }));
  OperationalDiagnostics diagnostics(root(), options());
  const auto jobs = journal_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  const Json& job = jobs[0];
  EXPECT_EQ(job["job_id"], job_id(3));
  EXPECT_EQ(job["paid_submitted"], false);
  EXPECT_EQ(job["artifact_ids"].size(), 32u);
  EXPECT_EQ(job["artifact_ids"][0], reference(0));
  EXPECT_EQ(job["artifact_count"], 32);
  EXPECT_EQ(job["spend_usd"], 0.123457);
  EXPECT_FALSE(job.contains("message"));
  EXPECT_EQ(jobs[1]["job_id"], job_id(5));
  EXPECT_EQ(jobs[1]["status"], "running");
}

TEST_F(JobJournalTest, RetentionDropsOldFinalJobsButKeepsOpenOnes) {
  // Ages of 31 and 29 days lie on either side of the retention limit. The running job is 300 days
  // old and stays, because age removes final jobs alone.
  write_journal(Json::array({
      {{"job_id", job_id(1)}, {"status", "done"}, {"updated_at", NOW - 31 * DAY}},
      {{"job_id", job_id(2)}, {"status", "running"}, {"updated_at", NOW - 300 * DAY}},
      {{"job_id", job_id(3)}, {"status", "failed"}, {"updated_at", NOW - 29 * DAY}},
  }));
  OperationalDiagnostics diagnostics(root(), options());
  auto jobs = journal_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["job_id"], job_id(2));
  EXPECT_EQ(jobs[1]["job_id"], job_id(3));

  // Two days later the failed job has aged out at the next write.
  clock_.advance(2 * DAY);
  diagnostics.observe({{"event", "queued"}, {"job_id", job_id(4)}});
  diagnostics.flush();
  jobs = journal_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["job_id"], job_id(2));
  EXPECT_EQ(jobs[1]["job_id"], job_id(4));
}

TEST_F(JobJournalTest, CapRemovesOldestFinalRecordFirstThenOldestOpen) {
  const struct {
    const char* name;
    std::vector<const char*> statuses;  // of jobs 1..3, updated at NOW - 30, -20, -10 reversed below
    std::string removed;
  } cases[] = {
      {"oldest final goes", {"running", "done", "failed"}, job_id(2)},
      {"all open: oldest open goes", {"running", "queued", "running"}, job_id(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    DiagnosticsOptions opts = options_with(clock_);
    opts.max_jobs = 3;
    {
      Json stored = Json::array();
      for (int i = 0; i < 3; ++i) {
        // Job 1 is the oldest at NOW - 30 and job 3 the newest at NOW - 10. With job 9 there are
        // four records for three places. In the first case job 1 is older but still open, so the
        // final job 2 goes; in the second no job is final and job 1 goes.
        stored.push_back({{"job_id", job_id(i + 1)}, {"status", c.statuses[i]}, {"updated_at", NOW - 30 + 10 * i}});
      }
      write_text(folder.path() / "jobs.json", core::to_compact_json(Json{{"jobs", stored}}));
    }
    OperationalDiagnostics diagnostics(folder.path(), opts);
    diagnostics.observe({{"event", "queued"}, {"job_id", job_id(9)}});
    diagnostics.flush();
    const Json jobs = core::parse_json(read_text(folder.path() / "jobs.json"))["jobs"];
    ASSERT_EQ(jobs.size(), 3u);
    for (const Json& job : jobs) EXPECT_NE(job["job_id"], c.removed);
    EXPECT_EQ(jobs[2]["job_id"], job_id(9));
  }
}

TEST_F(JobJournalTest, MergeWithTheFileNeverLosesAFinalStateSpendOrIds) {
  const double t = NOW - 1000;
  OperationalDiagnostics diagnostics(root(), options());
  const std::string id = job_id(1);
  diagnostics.observe({{"event", "running"},
                       {"job_id", id},
                       {"created_at", t + 50},
                       {"updated_at", t + 100},
                       {"spend_usd", 0.2},
                       {"lane", "accelerator"},
                       {"artifact_ids", Json::array({reference(1), reference(2)})}});
  diagnostics.flush();
  // Another instance meanwhile recorded the job as done, at an earlier time.
  write_journal(Json::array({{{"job_id", id},
                              {"status", "done"},
                              {"created_at", t + 40},
                              {"updated_at", t + 90},
                              {"spend_usd", 0.1},
                              {"kind", "graph_run"},
                              {"lane", "general"},
                              {"artifact_ids", Json::array({reference(3), reference(1)})},
                              {"artifact_count", 2}}}));
  // An event of an unrelated job is enough: the write it causes reads the file again and merges
  // job 1 as well.
  diagnostics.observe({{"event", "queued"}, {"job_id", job_id(2)}});
  diagnostics.flush();

  const Json merged = journal_job(id);
  EXPECT_EQ(merged["status"], "done");
  EXPECT_EQ(merged["kind"], "graph_run");
  EXPECT_EQ(merged["lane"], "general");  // the winner's fields overlay the other's
  EXPECT_EQ(merged["updated_at"], t + 90);
  EXPECT_EQ(merged["created_at"], t + 40);
  EXPECT_EQ(merged["spend_usd"], 0.2);
  EXPECT_EQ(merged["artifact_ids"], Json::array({reference(3), reference(1), reference(2)}));
  EXPECT_EQ(merged["artifact_count"], 3);
  EXPECT_EQ(journal_jobs().size(), 2u);
}

TEST_F(JobJournalTest, InstancesSharingAFolderKeepEachOthersJobs) {
  // Both start from an empty journal, so neither has seen the other's job in memory. Writing back
  // its own list alone would erase that job; each flush has to take in what the file holds by
  // then.
  OperationalDiagnostics first(root(), options());
  OperationalDiagnostics second(root(), options());
  first.observe({{"event", "queued"}, {"job_id", job_id(1)}});
  first.flush();
  second.observe({{"event", "queued"}, {"job_id", job_id(2)}});
  second.flush();
  first.observe({{"event", "done"}, {"job_id", job_id(1)}});
  first.flush();
  const auto jobs = journal_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(journal_job(job_id(1))["status"], "done");
  EXPECT_EQ(journal_job(job_id(2))["status"], "queued");
}

TEST_F(JobJournalTest, EventsWithoutAStatusOrJobIdLeaveTheJournalAlone) {
  OperationalDiagnostics diagnostics(root(), options());
  diagnostics.observe({{"event", "spend"}, {"job_id", job_id(1)}, {"spend_usd", 1.0}});  // no status yet
  diagnostics.observe({{"event", "queued"}});                                            // no job id
  // The status field is a valid one, but the event name is not a job state, and the name decides.
  // All three events still enter the event log.
  diagnostics.observe({{"event", "cancelling"}, {"job_id", job_id(2)}, {"status", "queued"}});
  diagnostics.flush();
  EXPECT_TRUE(journal_jobs().empty());
  EXPECT_EQ(diagnostics.snapshot()["events"].size(), 3u);
}

TEST_F(JobJournalTest, SnapshotLimitsAndOrder) {
  OperationalDiagnostics diagnostics(root(), options(5));
  for (int i = 0; i < 6; ++i) {
    // Jobs 5 and 4 share an update time: ties go by job id.
    const double updated = NOW - 100 + (i == 2 ? 1 : i);
    diagnostics.observe({{"event", "queued"}, {"job_id", job_id(6 - i)}, {"updated_at", updated}});
  }
  // Zero and negative limits mean no entries, not no limit. "3" is read as 3 and 1.9 is cut to 1.
  // One unusable limit resets both, which is why the last two cases return 5 jobs although 2 were
  // asked for.
  const struct {
    Json max_events;
    Json max_jobs;
    std::size_t events;
    std::size_t jobs;
  } cases[] = {
      {0, 0, 0, 0},
      {2, 500, 2, 5},
      {-3, 2, 0, 2},
      {"3", 1.9, 3, 1},
      {"lots", 2, 6, 5},  // not a whole number: 200 events, min(100, max_jobs) jobs
      {Json::array(), 2, 6, 5},
  };
  for (const auto& c : cases) {
    const Json snapshot = diagnostics.snapshot(c.max_events, c.max_jobs);
    EXPECT_EQ(snapshot["events"].size(), c.events) << c.max_events;
    EXPECT_EQ(snapshot["jobs"].size(), c.jobs) << c.max_jobs;
    EXPECT_EQ(snapshot["schema_version"], 1);
    EXPECT_EQ(snapshot["build_id"], "build-1");
    EXPECT_EQ(snapshot["session_id"], diagnostics.session_id());
    EXPECT_EQ(snapshot["generated_at"], NOW);
  }
  const Json jobs = diagnostics.snapshot(10, 5)["jobs"];
  std::vector<std::string> order;
  for (const Json& job : jobs) order.push_back(job["job_id"]);
  // Job 6 (the oldest) was dropped by the cap of 5.
  EXPECT_EQ(order, (std::vector<std::string>{job_id(4), job_id(5), job_id(3), job_id(2), job_id(1)}));
  // The limit takes the newest two events, those of jobs 2 and 1, and still lists them oldest
  // first.
  const Json events = diagnostics.snapshot(2, 0)["events"];
  EXPECT_EQ(events[1]["job_id"], job_id(1));  // newest last
}

}  // namespace
}  // namespace tessary::diagnostics
