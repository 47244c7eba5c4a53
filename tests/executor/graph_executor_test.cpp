/*
 * Runs small graphs through the graph executor and checks what a caller can observe: statuses,
 * outputs, events, handler calls, money spent and cache entries. Test handlers count their calls,
 * so a count that stays put across two runs on one harness shows that the second run was answered
 * without calling the handler. The cases in the fixture run the executor inside a real job queue
 * and read the job's record and event log afterwards. The others call `execute` directly, with an
 * `EventLog` for the callback and, where the job side matters, a `RecordingContext` in its place.
 * The last case pins complete transcripts of several graph shapes as digests.
 */
#include "executor/graph_executor.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/durability_batch.hpp"
#include "executor/image_runtime.hpp"
#include "executor/node_cache_ownership.hpp"
#include "jobs/job_queue.hpp"
#include "storage/cache_keys.hpp"
#include "storage/storage_locations.hpp"
#include "support/graph_run_support.hpp"

namespace tessary::executor {
namespace {

using namespace tessary::executor::testing;
using core::Decimal;
namespace fs = std::filesystem;

// An input marked `map_many` takes a list apart: its handler runs once per item, so "a b c" from
// `list_source` gives three calls and three output rows.
PortSchema mapped_text() { return port("text", PortType::TEXT, Flags{.map_many = true}); }

// Params default to an empty object rather than null. Callers write them as `{{"text", "hi"}}`,
// which the JSON library reads as an object because each inner pair starts with a string.
Json node_json(const std::string& id, const std::string& type, const Json& params = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"params", params}};
}

// list_source "a b c" -> paid_caption -> joiner -> shout.
graph::GraphPayload paid_chain(const std::string& nonce = {}) {
  // P maps over the three words of L, so one run of it makes three paid calls at 0.25 each, 0.75
  // in all. The money checks below rest on that sum.
  Json paid = node_json("P", "paid_caption");
  // The field is left out when no nonce is given, so repeated calls without one build the same
  // payload and a second run can find the entries of the first.
  if (!nonce.empty()) paid["generation_nonce"] = nonce;
  // An edge is written as its id, source node, source port, target node, target port.
  return graph_of(
      Json::array({node_json("L", "list_source", {{"text", "a b c"}}), paid, node_json("J", "joiner"),
                   node_json("S", "shout")}),
      {{"e1", "L", "items", "P", "text"}, {"e2", "P", "text", "J", "texts"}, {"e3", "J", "text", "S", "text"}});
}

// ---------------------------------------------------------------------------
// Runs inside real jobs

class ExecutorInJobs : public ::testing::Test {
 protected:
  // `paths` is assigned in the body, once `harness` and its temporary folder exist. That relies on
  // `harness` being declared before `paths`.
  ExecutorInJobs() {
    fs::create_directories(harness.temp / "project");
    paths = storage::TessaryPaths::create(harness.temp / "profile", {}, {}, false,
                                          storage::ResourceLayout{harness.temp / "project", false});
  }

  // Holds copies taken from the queue, so a test can go on reading them after `run_job` has
  // returned and its queue is gone.
  struct JobRun {
    Json record;                         // the job's final status record
    std::vector<jobs::JobEvent> events;  // its whole event log
  };

  // Runs the graph as one queued job whose worker builds an ImageRuntime and
  // calls the executor, as the service's job worker does.
  JobRun run_job(const graph::GraphPayload& graph, bool paid_confirmed,
                 const std::optional<std::string>& stop_at = std::nullopt,
                 const std::function<void(jobs::JobQueue&, const std::string&)>& during = nullptr) {
    // The worker function is written before the queue exists, so it reaches the queue through this
    // pointer. It must be filled in before the first `enqueue`, since a worker may start at once.
    jobs::JobQueue* queue_ptr = nullptr;
    jobs::JobQueue queue(
        [&](const Json&, jobs::JobContext& context) -> Json {
          // The runtime is built afresh for the job from the job's own context. The executor gets
          // a plain pointer to it, so it has to live until `execute` returns, which its place in
          // this function ensures.
          ImageRuntimeOptions options;
          options.job = context;
          ImageRuntime runtime(paths, std::move(options));
          if (during) during(*queue_ptr, context.job_id());
          ExecuteOptions run;
          run.job_context = &runtime;
          run.paid_confirmed = paid_confirmed;
          run.stop_at = stop_at;
          // An exception from `execute` is not caught here. It leaves the worker function, and the
          // queue turns it into a record with status "failed" and the message under "error", which
          // the refused run below checks.
          const ExecutionResult result = harness.executor->execute(graph, run);
          return result.to_public_dict();
        },
        jobs::JobQueueOptions{});
    // Set before `enqueue`, so no worker can meet the null pointer.
    queue_ptr = &queue;
    const std::string id = queue.enqueue(Json::object());
    JobRun run;
    // Waiting for the end first means the stream, read from position 0, replays the finished job's
    // log. The loop stops when `next` gives nothing more.
    run.record = queue.wait(id, 120.0);
    auto stream = queue.events(id, 0, 120.0);
    while (auto event = stream.next()) run.events.push_back(*event);
    return run;
  }

  // Reduces the log to its event kinds in order, so that tests can count one kind with
  // `std::count`.
  static std::vector<std::string> kinds(const JobRun& run) {
    std::vector<std::string> out;
    for (const auto& event : run.events) out.push_back(event.kind());
    return out;
  }

  // Shared by the `run_job` calls of one test: the cache, ledger, call counters and session spend
  // carry over from job to job, though each job has a queue of its own. GoogleTest builds a new
  // fixture for each test, so nothing carries over between tests.
  ExecutorHarness harness;
  storage::TessaryPaths paths;
};

// The same graph is run twice on one harness. The first job pays for three captions and the second
// must take them from the cache, even though it runs without a confirmation.
TEST_F(ExecutorInJobs, PaidBranchIsPaidOnceAndThenServedFromTheCache) {
  const JobRun first = run_job(paid_chain(), true);
  ASSERT_EQ(first.record["status"], "done") << first.record.dump();
  EXPECT_EQ(harness.nodes.counter.calls("paid_caption"), 3);
  EXPECT_EQ(harness.nodes.requests_sent.load(), 3);
  // Three items at 0.25 make 0.75. The job record carries the amount as a JSON number, while the
  // executor's own session total is a `Decimal` and can be compared exactly.
  EXPECT_DOUBLE_EQ(first.record["spend_usd"].get<double>(), 0.75);
  const auto records = harness.ledger->records();
  ASSERT_EQ(records.size(), 3u);
  // A set drops duplicates, so a final size of 3 proves that the three charges have different ids
  // and none was recorded under another's.
  std::set<std::string> event_ids;
  for (const auto& record : records) {
    event_ids.insert(record["event_id"].get<std::string>());
    EXPECT_EQ(record["provider"], "FAL");
    EXPECT_EQ(record["model"], "flux");
    EXPECT_EQ(record["node_type"], "paid_caption");
    EXPECT_DOUBLE_EQ(record["amount_usd"].get<double>(), 0.25);
    EXPECT_EQ(record["workflow_name"], "Unsaved Workflow");
  }
  EXPECT_EQ(event_ids.size(), 3u);
  EXPECT_EQ(harness.executor->session_spend_usd(), Decimal::parse("0.75"));
  // The job's log holds the whole run, ending with its result.
  const auto first_kinds = kinds(first);
  EXPECT_EQ(std::count(first_kinds.begin(), first_kinds.end(), "submitted"), 3);
  EXPECT_EQ(std::count(first_kinds.begin(), first_kinds.end(), "graph_completed"), 1);

  // Unchanged: nothing is paid, so no confirmation is needed either.
  const JobRun second = run_job(paid_chain(), false);
  ASSERT_EQ(second.record["status"], "done") << second.record.dump();
  // The counters add up over both jobs. Still 3 here, and still 1 for the other types, means the
  // second job called none of these handlers.
  EXPECT_EQ(harness.nodes.counter.calls("paid_caption"), 3);
  EXPECT_EQ(harness.nodes.counter.calls("list_source"), 1);
  EXPECT_EQ(harness.nodes.counter.calls("shout"), 1);
  EXPECT_DOUBLE_EQ(second.record["spend_usd"].get<double>(), 0.0);
  EXPECT_EQ(harness.ledger->records().size(), 3u);
  const auto second_kinds = kinds(second);
  // Six items: one for L, three for P, one for J and one for S. A cached item is announced with
  // "item_started" too, so both counts are 6.
  EXPECT_EQ(std::count(second_kinds.begin(), second_kinds.end(), "item_cached"), 6);
  EXPECT_EQ(std::count(second_kinds.begin(), second_kinds.end(), "item_started"), 6);
}

// Covers a run aimed at the paid node itself: a new nonce makes P's earlier results unusable for
// it, while L, which has no nonce, is still answered from the cache.
TEST_F(ExecutorInJobs, TheRunsOwnPaidTargetIsPaidAgainWhileItsInputsComeFromTheCache) {
  ASSERT_EQ(run_job(paid_chain(), true).record["status"], "done");
  // The run pipeline gives a paid target a fresh generation nonce; without
  // confirmation that run is refused before any call.
  const JobRun refused = run_job(paid_chain("0123abcd"), false, "P");
  EXPECT_EQ(refused.record["status"], "failed");
  EXPECT_EQ(refused.record["error"], "Paid node confirmation is required");
  EXPECT_EQ(harness.nodes.counter.calls("paid_caption"), 3);

  const JobRun targeted = run_job(paid_chain("0123abcd"), true, "P");
  ASSERT_EQ(targeted.record["status"], "done") << targeted.record.dump();
  // Three calls from the first job and three from this one. L stays at 1 because its entry is
  // reused.
  EXPECT_EQ(harness.nodes.counter.calls("paid_caption"), 6);
  EXPECT_EQ(harness.nodes.counter.calls("list_source"), 1);
  EXPECT_EQ(harness.nodes.counter.calls("joiner"), 1);  // below the target: not run
  // The record tells the spend of this job alone, 0.75, whereas the ledger holds both jobs: 3 + 3
  // = 6 records.
  EXPECT_DOUBLE_EQ(targeted.record["spend_usd"].get<double>(), 0.75);
  EXPECT_EQ(harness.ledger->records().size(), 6u);
}

// The handler cancels its own job through the queue while the first of three items is running.
// That item may finish, but the second must not start.
TEST_F(ExecutorInJobs, ACancelBetweenItemsEndsTheJobCancelled) {
  // These variables are declared first because the handler captures them by reference. They are
  // filled in later, before or while the job runs.
  int calls = 0;
  jobs::JobQueue* queue = nullptr;
  std::string job_id;
  auto definition =
      define("cancelling", {mapped_text()}, {port("text", PortType::TEXT)}, {}, [&](NodeDefinition::Fields& f) {
        f.handler = [&](graph::NodeContext& context, const Mapping&, const Mapping& in) {
          ++calls;
          // The id is taken from the context and not from `job_id`: the worker can reach this line
          // while `enqueue` has yet to return and fill that variable.
          queue->cancel(context.job()->job_id());
          return *in.find("text");
        };
      });
  // A harness of its own, because the extra node type has to be registered when the harness is
  // built. The fixture still supplies `paths`.
  ExecutorHarness local({definition});
  const auto graph =
      graph_of(Json::array({node_json("L", "list_source", {{"text", "a b c"}}), node_json("C", "cancelling")}),
               {{"e1", "L", "items", "C", "text"}});
  jobs::JobQueue jobs(
      [&](const Json&, jobs::JobContext& context) -> Json {
        ImageRuntimeOptions options;
        options.job = context;
        ImageRuntime runtime(paths, std::move(options));
        ExecuteOptions run;
        run.job_context = &runtime;
        return local.executor->execute(graph, run).to_public_dict();
      },
      jobs::JobQueueOptions{});
  // Must come before `enqueue`, because the handler calls through this pointer from the worker.
  queue = &jobs;
  job_id = jobs.enqueue(Json::object());
  const Json record = jobs.wait(job_id, 120.0);
  EXPECT_EQ(record["status"], "cancelled");
  // One call means the flag was noticed between items: "a" ran to its end, while "b" and "c" were
  // not begun.
  EXPECT_EQ(calls, 1);
  std::vector<std::string> seen;
  auto stream = jobs.events(job_id, 0, 120.0);
  while (auto event = stream.next()) {
    if (event->kind() == "node_completed") seen.push_back(event->data()["node_id"].get<std::string>());
    EXPECT_NE(event->kind(), "graph_completed");
  }
  // L finished before the cancel and is reported as such. C has a finished item but no
  // "node_completed", since the node as a whole did not finish.
  EXPECT_EQ(seen, std::vector<std::string>{"L"});
}

// A paid value that the cache refuses must leave a trace outside the run as well: the
// "cache_write_failed" event has to travel from the executor through the runtime and the job to
// the queue's observer.
TEST_F(ExecutorInJobs, AnUncachedPaidResultReachesTheJobsObserver) {
  auto paid_any = define("paid_any", {}, {port("value", PortType::ANY)}, {}, [](NodeDefinition::Fields& f) {
    f.paid_estimator = [](const Mapping&) { return Decimal::parse("0.10"); };
    f.handler = [](graph::NodeContext& context, const Mapping&, const Mapping&) {
      context.emit("submitted");
      // Infinity is a value the cache cannot store, so writing the entry fails after the work has
      // been submitted and paid for.
      return Value(std::numeric_limits<double>::infinity());
    };
  });
  ExecutorHarness local({paid_any});
  const auto graph = graph_of(Json::array({node_json("Q", "paid_any")}), {});
  // The observer may be called from a thread of the queue, so the list is changed and read under
  // this lock. Both are declared outside the block below, because the observer holds references to
  // them and they must outlive the queue.
  std::mutex mutex;
  std::vector<Json> observed;
  jobs::JobQueueOptions queue_options;
  queue_options.observer = [&](const Json& record) {
    std::lock_guard lock(mutex);
    observed.push_back(record);
  };
  std::string status;
  {
    // The inner block ends the queue's life before the observed records are searched, so no late
    // call of the observer can miss the check.
    jobs::JobQueue jobs(
        [&](const Json&, jobs::JobContext& context) -> Json {
          ImageRuntimeOptions options;
          options.job = context;
          ImageRuntime runtime(paths, std::move(options));
          ExecuteOptions run;
          run.job_context = &runtime;
          run.paid_confirmed = true;
          const ExecutionResult result = local.executor->execute(graph, run);
          return Json{{"status", run_status_text(result.status)}, {"failures", Json::array()}};
        },
        std::move(queue_options));
    ::testing::internal::CaptureStderr();
    // The failed cache write prints a warning to stderr. It is captured around the job and dropped
    // here, as its text is checked in another test.
    const std::string id = jobs.enqueue(Json::object());
    status = jobs.wait(id, 120.0)["status"].get<std::string>();
    ::testing::internal::GetCapturedStderr();
    jobs.close(30.0);
  }
  // The cache failure does not change the outcome: the job still ends as done.
  EXPECT_EQ(status, "done");
  std::lock_guard lock(mutex);
  // `value` with a default passes over records that have no "event" field, where plain indexing of
  // a const object would not be allowed to miss.
  const bool seen = std::any_of(observed.begin(), observed.end(),
                                [](const Json& record) { return record.value("event", "") == "cache_write_failed"; });
  EXPECT_TRUE(seen);
}

// ---------------------------------------------------------------------------
// Refusals before the run

TEST(GraphExecutor, MissingConfirmationOrLowBudgetStopsBeforeAnyCall) {
  struct Case {
    const char* name;
    bool confirmed;
    std::optional<Value> ceiling;
    // The expected kind is compared inside both catch blocks, so an error of the wrong type fails
    // the case even though it is caught.
    std::string kind;
  };
  // The estimate is 3 × 0.25 = 0.75 and the ceiling 0.5, so the last two cases exceed it. With
  // both reasons present the budget error is the one thrown, which fixes the order of the two
  // checks.
  const std::vector<Case> cases = {
      {"not confirmed", false, std::nullopt, "PaidConfirmationRequired"},
      {"ceiling below the estimate", true, Value(0.5), "BudgetExceededError"},
      {"both", false, Value(0.5), "BudgetExceededError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutorHarness harness;
    EventLog log;
    ExecuteOptions options;
    options.on_event = log.callback();
    options.paid_confirmed = c.confirmed;
    options.budget_ceiling = c.ceiling;
    try {
      harness.executor->execute(paid_chain(), options);
      ADD_FAILURE() << "the run started";
    } catch (const PaidConfirmationRequired& error) {
      EXPECT_EQ(c.kind, error.kind());
      // The estimate travels with the exception, so the caller can show the price without working
      // it out again. The check for null comes first because the next line reads through the
      // pointer.
      ASSERT_NE(error.estimate(), nullptr);
      EXPECT_EQ(error.estimate()->total_usd, Decimal::parse("0.75"));
    } catch (const BudgetExceededError& error) {
      EXPECT_EQ(c.kind, error.kind());
      // The ceiling went in as a floating-point 0.5 and must come back as exactly that decimal,
      // next to the amount that broke it.
      EXPECT_EQ(error.ceiling(), Decimal::parse("0.5"));
      EXPECT_EQ(error.attempted(), Decimal::parse("0.75"));
    }
    // Not even "graph_started" may be sent: a refused run does not count as started.
    EXPECT_TRUE(log.events().empty());
    for (const char* type : {"list_source", "paid_caption", "joiner", "shout"}) {
      EXPECT_EQ(harness.nodes.counter.calls(type), 0) << type;
    }
  }
}

// ---------------------------------------------------------------------------
// Events

TEST(GraphExecutor, EventsOfASmallRunComeInOrder) {
  // One harness for both cases, so the second case finds the entries written by the first.
  // Swapping the cases would break the test.
  ExecutorHarness harness;
  const auto graph = graph_of(Json::array({node_json("A", "text_source", {{"text", "hi"}}), node_json("B", "shout")}),
                              {{"e1", "A", "text", "B", "text"}});
  struct Case {
    const char* name;
    const char* item_outcome;
  };
  // The keys the first run wrote, which the re-run (served from its
  // estimate's plan) reads.
  std::vector<Json> keys;
  // The two runs must tell the same story apart from the item outcome, which is the one thing that
  // differs between the rows.
  for (const Case& c : {Case{"first run", "item_completed"}, Case{"unchanged re-run", "item_cached"}}) {
    SCOPED_TRACE(c.name);
    EventLog log;
    RecordingContext context;
    ExecuteOptions options;
    options.on_event = log.callback();
    options.job_context = &context;
    const ExecutionResult result = harness.executor->execute(graph, options);
    EXPECT_EQ(result.status, RunStatus::done);
    // An entry gives the kind, then the node, then the item index, with the parts that do not
    // apply left out. Each node's events stay together, and a "progress" follows each finished
    // node.
    const std::vector<Seen> expected = {
        {"graph_started"},
        {"node_started", "A"},
        {"item_started", "A", 0},
        {c.item_outcome, "A", 0},
        {"node_completed", "A"},
        {"progress"},
        {"node_started", "B"},
        {"item_started", "B", 0},
        {c.item_outcome, "B", 0},
        {"node_completed", "B"},
        {"progress"},
        {"graph_completed"},
    };
    EXPECT_EQ(log.seen(), expected);
    // The job's log receives the same events in the same order, as flat fields.
    const auto job_events = context.events();
    ASSERT_EQ(job_events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(job_events[i].first, expected[i].kind);
    // Position 4 is A's "node_completed". The event's own `item_count` belongs to item events and
    // is null here. The node's count sits in the event's data under the same name, so in the flat
    // form it appears as "data_item_count".
    const Json& completed = job_events[4].second;
    EXPECT_TRUE(completed["item_count"].is_null());
    EXPECT_EQ(completed["data_item_count"], 1);
    EXPECT_EQ(completed["status"], std::string(c.item_outcome) == "item_cached" ? "cached" : "done");
    // Position 5 is the progress after A: one of two nodes finished.
    EXPECT_EQ(job_events[5].second["completed"], 1);
    EXPECT_EQ(job_events[5].second["total"], 2);
    EXPECT_EQ(job_events.back().second["status"], "done");
    // In events the spend is text with six decimals, unlike the number in a job's final record.
    EXPECT_EQ(job_events.back().second["spend_usd"], "0.000000");
    // Positions 3 and 8 are the item outcomes of A and B.
    for (const std::size_t i : {3u, 8u}) {
      const Json& item = job_events[i].second;
      EXPECT_EQ(item["item_index"], 0);
      EXPECT_EQ(item["item_count"], 1);
      EXPECT_TRUE(item["item_key"].is_null());
      ASSERT_TRUE(item["cache_key"].is_string());
      // In the first case the list grows from 0 to 2 entries, A's key and then B's. In the second
      // it is full, so the other branch runs and compares position 3 with the first key and
      // position 8 with the second.
      if (keys.size() < 2) {
        keys.push_back(item["cache_key"]);
      } else {
        EXPECT_EQ(item["cache_key"], keys[i == 3 ? 0 : 1]);
      }
    }
    EXPECT_EQ(completed["cached_items"], std::string(c.item_outcome) == "item_cached" ? 1 : 0);
    EXPECT_EQ(completed["failures"], 0);
    EXPECT_TRUE(completed["duration_ms"].is_number());
  }
  // One call over both runs: the second was answered from the cache.
  EXPECT_EQ(harness.nodes.counter.calls("shout"), 1);
}

// A source whose key includes the digest of the file it reads (as an Image
// Input's does) is invoked again on a re-run, since its file may have changed
// since the estimate. When what it publishes is what the estimate planned,
// the nodes below it are served from the estimate's plan like any other
// wholly cached node: nothing of theirs is walked again (a walked node asks
// for its item-thread limit, a served one does not), the entries the
// estimate found are what they serve (one removed since is still served),
// and the events, keys and results are those of a walked, cached re-run.
TEST(GraphExecutor, NodesBelowAReInvokedSourceAreServedFromThePlanWhenItsItemsAreThePlanned) {
  const test::TempDir files{"hashed-source"};
  const std::string file = (files.path() / "pixels.npy").string();
  // The file's content plays no part in the key here, because the hasher below returns a fixed
  // digest. The file just gives the image values a path that exists.
  test::spit(file, "pixels");
  auto hashed =
      define("hashed_source", {}, {port("image", PortType::IMAGE)}, {param("name", ParamKind::TEXT)},
             [file](NodeDefinition::Fields& f) {
               f.parallel_items = 2;  // so that a walk asks for the item-thread limit
               // The digest is the same on each call and matches the one the handler gives its
               // image. That is what makes the re-invoked source publish exactly what the estimate
               // planned. With a different digest the nodes below could not be served from the
               // plan.
               f.asset_hasher = [](const Mapping&, const Mapping&) { return std::vector<std::string>{digest_of('5')}; };
               f.handler = [file](graph::NodeContext&, const Mapping& params, const Mapping&) {
                 return image_value(text_of(*params.find("name")), file, '5');
               };
             });
  // An image named after its input's name, as image operations name theirs.
  int steps = 0;
  // Each step adds a "+" to the name it receives: "hi" becomes "hi+" after N, "hi++" after B and
  // "hi+++" after C. The results of the three nodes can thus be told apart although their image
  // digests are equal.
  auto step = define("image_step", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)}, {},
                     [file, &steps](NodeDefinition::Fields& f) {
                       f.parallel_items = 2;
                       f.handler = [file, &steps](graph::NodeContext&, const Mapping&, const Mapping& in) {
                         ++steps;
                         return image_value(text_of(*core::member_of(*in.find("image"), "name")) + "+", file, '6');
                       };
                     });
  // Counts how often the executor asks for the item-thread limit. As a walked node with
  // `parallel_items` above 1 asks once here, the counter tells how many nodes were walked.
  int limits_asked = 0;
  ExecutorHarness harness({hashed, step}, [&](GraphExecutorOptions& options) {
    options.item_parallelism_limit = [&] {
      ++limits_asked;
      return std::int64_t{1};
    };
  });
  const auto graph = graph_of(
      Json::array({node_json("A", "hashed_source", {{"name", "hi"}}), node_json("N", "image_step"),
                   node_json("B", "image_step"), node_json("C", "image_step")}),
      {{"e1", "A", "image", "N", "image"}, {"e2", "N", "image", "B", "image"}, {"e3", "B", "image", "C", "image"}});
  EventLog first_log;
  ExecuteOptions first_options;
  first_options.on_event = first_log.callback();
  const ExecutionResult first = harness.executor->execute(graph, first_options);
  ASSERT_EQ(first.status, RunStatus::done);
  // N, B and C ran once each, and the source makes the fourth walked node in the next check.
  ASSERT_EQ(steps, 3);
  ASSERT_EQ(limits_asked, 4);

  EventLog log;
  ExecuteOptions options;
  options.on_event = [&](const ExecutionEvent& event) {
    // The estimate has found every entry by now.
    if (event.kind() == "graph_started") {
      // B's and C's entries are deleted at the moment the run starts. If the run looked them up
      // again, it would miss them and call the step handler, and `steps` would rise above 3.
      for (const char* id : {"B", "C"}) fs::remove(*harness.store.lookup(first.node(id)->cache_keys.at(0), ".json"));
    }
    log.callback()(event);
  };
  const ExecutionResult again = harness.executor->execute(graph, options);
  EXPECT_EQ(again.status, RunStatus::done);
  EXPECT_EQ(steps, 3);
  // The source counts as cached as well, although it was walked again.
  EXPECT_EQ(again.cached_items, 4);
  // Four requests came from the first run, so this run added a single one, the source's.
  EXPECT_EQ(limits_asked, 5) << "only the source is walked";

  std::vector<Seen> expected;
  // The expected list is the first run's own list with the item outcome exchanged, so order, nodes
  // and indexes must match exactly. `seen` is a copy and the first log is left as it was.
  for (Seen seen : first_log.seen()) {
    if (seen.kind == "item_completed") seen.kind = "item_cached";
    expected.push_back(seen);
  }
  EXPECT_EQ(log.seen(), expected);
  const auto completed = log.of_kind("node_completed");
  ASSERT_EQ(completed.size(), 4u);
  for (const auto& event : completed) {
    SCOPED_TRACE(*event.node_id());
    EXPECT_EQ(event.data().find("status")->as_text(), "cached");
    EXPECT_EQ(event.data().find("item_count")->as_int(), 1);
    EXPECT_EQ(event.data().find("cached_items")->as_int(), 1);
    EXPECT_EQ(event.data().find("failures")->as_int(), 0);
  }
  const auto first_completed = first_log.of_kind("item_completed");
  const auto cached = log.of_kind("item_cached");
  ASSERT_EQ(cached.size(), first_completed.size());
  // The items can be compared by position because both runs have just been shown to report them in
  // the same order.
  for (std::size_t i = 0; i < cached.size(); ++i) {
    EXPECT_EQ(cached[i].item_key(), first_completed[i].item_key());
    EXPECT_EQ(*cached[i].data().find("cache_key"), *first_completed[i].data().find("cache_key"));
  }
  ASSERT_EQ(again.nodes.size(), first.nodes.size());
  for (std::size_t i = 0; i < again.nodes.size(); ++i) {
    SCOPED_TRACE(again.nodes[i].node_id);
    EXPECT_EQ(again.nodes[i].status, NodeStatus::cached);
    EXPECT_EQ(again.nodes[i].cache_keys, first.nodes[i].cache_keys);
    ASSERT_EQ(again.nodes[i].outputs.size(), 1u);
    EXPECT_EQ(again.nodes[i].outputs[0].second.values(), first.nodes[i].outputs[0].second.values());
    // The hashes are compared as well as the values, since they feed the keys of nodes further
    // down. A served node has to hand on both.
    EXPECT_EQ(again.nodes[i].outputs[0].second.hashes(), first.nodes[i].outputs[0].second.hashes());
  }
}

TEST(GraphExecutor, RunsAChainOneHundredThousandNodesDeepOnASmallStack) {
  // On the 256 KiB stack used below, this depth leaves under 3 bytes of stack per node (262144 /
  // 100000). A call nested once per node in planning, walking or reporting would overflow it.
  constexpr std::size_t DEPTH = 100'000;
  auto pass_on = define(
      "pass_on", {port("text", PortType::TEXT)}, {port("text", PortType::TEXT)}, {}, [](NodeDefinition::Fields& f) {
        // Without caching, the pass-on nodes run again in the second round. That is why the last
        // node is "done" both times, while the source is "cached" the second time.
        f.cacheable = false;
        f.handler = [](graph::NodeContext&, const Mapping&, const Mapping& in) { return *in.find("text"); };
      });
  ExecutorHarness harness({pass_on});
  // The function picks the type for each position: a text source at 0 and pass-on nodes after it.
  const auto chain = long_chain(
      DEPTH, [](std::size_t i) { return i == 0 ? "text_source" : "pass_on"; }, "text");
  // Twice: walked, then with the source served from its plan.
  for (int run = 0; run < 2; ++run) {
    test::run_with_stack(256 * 1024, [&] {
      const ExecutionResult result = harness.executor->execute(chain);
      // A failed assertion leaves just this inner function. It still marks the test as failed, and
      // the loop goes on to its next round.
      ASSERT_EQ(result.nodes.size(), DEPTH);
      EXPECT_EQ(result.nodes.front().status, run == 0 ? NodeStatus::done : NodeStatus::cached);
      EXPECT_EQ(result.nodes.back().status, NodeStatus::done);
    });
  }
}

// A whole-graph run leaves manual-only nodes and everything below them out,
// but says so: one "node_not_run" each, and the result's `not_run`.
TEST(GraphExecutor, AGraphBlockedByManualOnlyNodesRunsNothingAndSaysWhy) {
  auto manual = define("manual", {}, {port("text", PortType::TEXT)}, {}, [](NodeDefinition::Fields& f) {
    // This flag, and not the handler, keeps the node out of whole-graph runs. Nodes below it are
    // left out because their input would be missing.
    f.manual_only = true;
    f.label = "Manual label";
    f.handler = [](graph::NodeContext&, const Mapping&, const Mapping&) { return Value("m"); };
  });
  ExecutorHarness harness({manual});
  const auto graph = graph_of(Json::array({node_json("M", "manual"), node_json("B", "shout"), node_json("C", "shout")}),
                              {{"e1", "M", "text", "B", "text"}, {"e2", "B", "text", "C", "text"}});
  EventLog log;
  ExecuteOptions options;
  options.on_event = log.callback();
  // Leaving nodes out is neither an error nor a partial result: the run ends as done with an empty
  // node list.
  const ExecutionResult result = harness.executor->execute(graph, options);
  EXPECT_EQ(result.status, RunStatus::done);
  EXPECT_TRUE(result.nodes.empty());
  EXPECT_EQ(log.seen(), (std::vector<Seen>{{"graph_started"},
                                           {"node_not_run", "M"},
                                           {"node_not_run", "B"},
                                           {"node_not_run", "C"},
                                           {"graph_completed"}}));
  // C reads from B, yet its message names M. The cause is carried down from the node that blocks
  // the branch, so the user learns which node to run.
  const std::string below = "Not run: upstream Manual label (M) runs only when you run it on its own";
  EXPECT_EQ(result.not_run, (std::vector<NodeNotRun>{{"M", "manual", NotRunReason::manual_only,
                                                      "Not run: Manual label runs only when you run it on its own"},
                                                     {"B", "shout", NotRunReason::below_manual_only, below, "M"},
                                                     {"C", "shout", NotRunReason::below_manual_only, below, "M"}}));
  const auto left_out = log.of_kind("node_not_run");
  // Position 1 is B's event. Message, reason and blocker appear in the event as well as in the
  // result, so a listener need not wait for the run to end.
  EXPECT_EQ(left_out[1].message(), below);
  EXPECT_EQ(*left_out[1].data().find("reason"), Value("below_manual_only"));
  EXPECT_EQ(*left_out[1].data().find("blocked_by"), Value("M"));
  EXPECT_EQ(result.to_public_dict()["not_run"][0]["reason"], "manual_only");

  // Aimed at the last node, everything runs and nothing is reported left out.
  options.stop_at = "C";
  const ExecutionResult targeted = harness.executor->execute(graph, options);
  EXPECT_EQ(targeted.nodes.size(), 3u);
  EXPECT_TRUE(targeted.not_run.empty());
  // The public form drops the key altogether when nothing was left out, so readers must treat a
  // missing "not_run" as an empty list.
  EXPECT_FALSE(targeted.to_public_dict().contains("not_run"));
}

// ---------------------------------------------------------------------------
// Cancellation and item threads

TEST(GraphExecutor, CancellationBetweenItemsStopsBeforeTheNextItem) {
  RecordingContext context;
  int calls = 0;
  auto definition =
      define("cancelling", {mapped_text()}, {port("text", PortType::TEXT)}, {}, [&](NodeDefinition::Fields& f) {
        f.handler = [&](graph::NodeContext&, const Mapping&, const Mapping& in) {
          ++calls;
          // Set while the first item is running. The handler still returns normally, so the stop
          // has to come from the executor's own check before the next item.
          context.cancel_flag = true;
          return *in.find("text");
        };
      });
  ExecutorHarness harness({definition});
  const auto graph =
      graph_of(Json::array({node_json("L", "list_source", {{"text", "a b c"}}), node_json("C", "cancelling")}),
               {{"e1", "L", "items", "C", "text"}});
  EventLog log;
  ExecuteOptions options;
  options.job_context = &context;
  options.on_event = log.callback();
  EXPECT_EQ(test::outcome_of([&] { harness.executor->execute(graph, options); }),
            (test::Outcome{"ExecutionCancelled", "Execution was cancelled"}));
  EXPECT_EQ(calls, 1);
  // Events of L and of C's first item are fine. What must not appear is the completion of C or of
  // the graph.
  for (const auto& seen : log.seen()) {
    EXPECT_FALSE(seen.kind == "node_completed" && seen.node == "C");
    EXPECT_NE(seen.kind, "graph_completed");
  }
}

// Rows wait for each other until `expected` run at once (or no more can
// come), so the largest number seen at once is exactly the pool's size.
struct Gate {
  // Guards the counters and the thread names below. `expected` and `total` are set by the test
  // before any item starts and are not changed after that.
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;
  int started = 0;
  int most = 0;
  int expected = 1;
  // The number of rows that will come. Once `started` reaches it, nobody else can arrive and the
  // rows still waiting are let go. With 5 rows and 2 threads, the fifth row would otherwise leave
  // a waiter behind with no partner.
  int total = 0;
  std::set<std::string> threads;

  Value pass(const Mapping& in) {
    std::unique_lock lock(mutex);
    ++active;
    ++started;
    // Taken under the lock on entry, before any waiting, so a moment of full overlap cannot be
    // missed.
    most = std::max(most, active);
    threads.insert(thread_name());
    changed.notify_all();
    // The time limit keeps a pool that is too small from hanging the test: its rows give up after
    // 20 seconds, and `most` then stays below the expected number. The condition is checked again
    // after each wake-up, so a row may sleep through several arrivals.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return active >= expected || started == total; });
    --active;
    return *in.find("text");
  }
};

TEST(GraphExecutor, ItemThreadsAreBoundedByTheSettingAndTheNode) {
  struct Case {
    const char* name;
    std::int64_t limit;
    const char* words;
    int threads;
  };
  // The pool is the smallest of the limit, the node's own 4 and the number of rows, but at least
  // 1: min(2, 4, 5) = 2, min(20, 4, 5) = 4, and min(20, 4, 1) = 1. A limit of 0 is raised to 1.
  const std::vector<Case> cases = {
      {"limit below the node's own", 2, "a b c d e", 2},
      {"node's own below the limit", 20, "a b c d e", 4},
      {"limit 0 means one item at a time", 0, "a b c d e", 1},
      {"limit 1", 1, "a b c d e", 1},
      {"one row", 20, "a", 1},
  };
  // Remembered so that the cases with one thread can show that the items ran on the calling thread
  // and no pool was made.
  const std::string loop_thread = thread_name();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate per case, as its counters are not reset. It is declared before the harness whose
    // handler refers to it, so it outlives the harness.
    Gate gate;
    gate.expected = c.threads;
    gate.total = static_cast<int>(TestNodes::split(c.words).size());
    auto definition =
        define("gated", {mapped_text()}, {port("text", PortType::TEXT)}, {}, [&](NodeDefinition::Fields& f) {
          f.parallel_items = 4;
          f.handler = [&](graph::NodeContext&, const Mapping&, const Mapping& in) { return gate.pass(in); };
        });
    const std::int64_t limit = c.limit;
    ExecutorHarness harness({definition},
                            [&](GraphExecutorOptions& o) { o.item_parallelism_limit = [limit] { return limit; }; });
    const auto graph =
        graph_of(Json::array({node_json("L", "list_source", {{"text", c.words}}), node_json("G", "gated")}),
                 {{"e1", "L", "items", "G", "text"}});
    const ExecutionResult result = harness.executor->execute(graph);
    EXPECT_EQ(result.status, RunStatus::done);
    // Equality checks both directions: more threads than allowed would raise the number, and fewer
    // would keep it down.
    EXPECT_EQ(gate.most, c.threads);
    // Published in row order whatever order the threads finished in.
    std::vector<std::string> values;
    for (const auto& value : result.output("G", "text")) values.push_back(text_of(value));
    EXPECT_EQ(values, TestNodes::split(c.words));
    for (const auto& name : gate.threads) {
      if (c.threads > 1) {
        // Pool threads carry the node's id at the end of their name.
        EXPECT_EQ(name, "kiv_items_G");
      } else {
        EXPECT_EQ(name, loop_thread);
      }
    }
  }
}

TEST(GraphExecutor, WhatHandlersStoreIsConfirmedTogetherWhenTheRunEnds) {
  // Results stored during a run (here in a store of the handler's own, as
  // images are) are published unsynced and provisional, on the run's thread
  // and on item threads alike, and made durable together before `execute`
  // returns, whatever its items' outcome.
  test::TempDir files{"durable-results"};
  // A store apart from the harness's own, so the files checked at the end are those written by the
  // handler and not the executor's node results.
  storage::CacheStore stored(files.path() / "stored");
  // The handler may run on four threads at once, so the two containers below are changed under
  // this lock. The write to the store takes place outside it.
  std::mutex mutex;
  std::vector<fs::path> paths;
  std::set<unsigned> modes_in_run;
  auto storing = define("storing", {mapped_text()}, {port("text", PortType::TEXT)}, {}, [&](NodeDefinition::Fields& f) {
    f.parallel_items = 4;
    f.handler = [&](graph::NodeContext&, const Mapping&, const Mapping& in) {
      const std::string text = text_of(*in.find("text"));
      // Throws before anything is stored, so this item adds no path. The other items of the same
      // run must still be confirmed.
      if (text == "fail") throw RuntimeError("This item fails.");
      const fs::path path = stored.put_bytes(core::sha256_hex(text), ".bin", text);
      std::lock_guard lock(mutex);
      paths.push_back(path);
      // Read inside the handler, while the run is still going on, to catch the mode a file has
      // before the run confirms it.
      modes_in_run.insert(test::mode_of(path));
      return Value(text);
    };
  });
  // A limit of 1 keeps the items on the run's own thread, and 4 sends them to item threads, so
  // both ways of storing are covered.
  for (const std::int64_t threads : {1, 4}) {
    ExecutorHarness harness({storing},
                            [&](GraphExecutorOptions& o) { o.item_parallelism_limit = [threads] { return threads; }; });
    const std::string tag = std::to_string(threads);
    for (const std::string words : {"a b c d e", "f g fail h"}) {
      std::string tagged;  // every stored text new, so every one is published by this run
      // The tag keeps the texts of the two rounds apart: with one thread "f g fail h" becomes "1f
      // 1g fail 1h ". The word "fail" stays untagged, because the handler compares it as a whole.
      for (const auto& word : TestNodes::split(words)) tagged += (word == "fail" ? word : tag + word) + " ";
      const auto graph =
          graph_of(Json::array({node_json("L", "list_source", {{"text", tagged}}), node_json("S", "storing")}),
                   {{"e1", "L", "items", "S", "text"}});
      harness.executor->execute(graph);
    }
  }
  // A set with one member means that no file was made final early, on either kind of thread.
  EXPECT_EQ(modes_in_run, std::set<unsigned>{core::PROVISIONAL_FILE_MODE});
  // Per round 5 files come from the first list and 3 from the second, where one item fails: 8 × 2
  // = 16.
  ASSERT_EQ(paths.size(), 16u);
  // Checked after `execute` has returned. Each file, also those of the run with the failed item,
  // now has its final mode, readable by the owner and writable by nobody.
  for (const fs::path& path : paths) EXPECT_EQ(test::mode_of(path), 0400u) << path;
}

// ---------------------------------------------------------------------------
// Failures, paid items and the cache

TEST(GraphExecutor, FailedItemsAreCollectedAndADownstreamReaderOfNothingEndsTheRun) {
  auto fragile = define("fragile", {mapped_text()}, {port("text", PortType::TEXT)}, {}, [](NodeDefinition::Fields& f) {
    f.handler = [](graph::NodeContext&, const Mapping& params, const Mapping& in) {
      const std::string text = text_of(*in.find("text"));
      // The item "b" fails in either graph. With the parameter set to "all" the others fail too,
      // which gives the second half of the test a node without a single result.
      if (text == "b" || text_of(*params.find("fail")) == "all") {
        throw ValueError("cannot take " + text);
      }
      return Value(text);
    };
    f.params = {param("fail", ParamKind::TEXT, Value(""))};
  });
  ExecutorHarness harness({fragile});
  EventLog log;
  ExecuteOptions options;
  options.on_event = log.callback();
  const auto graph = graph_of(Json::array({node_json("L", "list_source", {{"text", "a b c"}}),
                                           node_json("F", "fragile"), node_json("J", "joiner")}),
                              {{"e1", "L", "items", "F", "text"}, {"e2", "F", "text", "J", "texts"}});
  const ExecutionResult result = harness.executor->execute(graph, options);
  // One failed item does not stop its neighbours or the nodes below, but the run as a whole is
  // reported as partial.
  EXPECT_EQ(result.status, RunStatus::partial);
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_EQ(result.failures[0].error_type, "ValueError");
  EXPECT_EQ(result.failures[0].message, "cannot take b");
  // Indexes count from 0, so "b" in "a b c" is item 1.
  EXPECT_EQ(result.failures[0].item_index, 1);
  EXPECT_EQ(result.node("F")->status, NodeStatus::partial);
  // The failed row is left out of what the joiner reads and leaves no gap: "a" and "c" become
  // "a+c".
  EXPECT_EQ(result.output("J", "text"), std::vector<Value>{Value("a+c")});
  const auto failed = log.of_kind("item_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message(), "cannot take b");
  EXPECT_EQ(*failed[0].data().find("error_type"), Value("ValueError"));
  EXPECT_EQ(*failed[0].data().find("node_label"), Value("fragile label"));
  EXPECT_NE(failed[0].data().find("diagnostic_context"), nullptr);

  // Every item failing: the node failed, and the reader below stops the run
  // with the first failure of the node it reads, the real cause.
  const auto all_fail = graph_of(Json::array({node_json("L", "list_source", {{"text", "a b"}}),
                                              node_json("F", "fragile", {{"fail", "all"}}), node_json("J", "joiner")}),
                                 {{"e1", "L", "items", "F", "text"}, {"e2", "F", "text", "J", "texts"}});
  EventLog second;
  options.on_event = second.callback();
  // An exception is expected here, where the first run returned a result. The difference is that
  // the joiner has nothing at all to read.
  try {
    harness.executor->execute(all_fail, options);
    ADD_FAILURE() << "the run went on";
  } catch (const UpstreamFailedError& error) {
    // The error shows the kind and the message of the original failure and not a kind of its own.
    // Both items failed, and the first, "a", is the one reported.
    EXPECT_EQ((test::Outcome{error.kind(), error.what()}), (test::Outcome{"ValueError", "cannot take a"}));
    EXPECT_EQ(error.failed_node_id(), "F");
  }
  const auto completed = second.of_kind("node_completed");
  // L and F completed, the latter as failed. J has no completion event, as the run ended when its
  // turn came.
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(*completed[1].data().find("status"), Value("failed"));
  EXPECT_EQ(*completed[1].data().find("error_type"), Value("ValueError"));
  EXPECT_NE(completed[1].data().find("diagnostic_context"), nullptr);
}

// Money is set aside before a paid call. If the failure comes after the request was sent, the
// provider may charge for it and the amount stays booked. If it comes before, the amount is given
// back.
TEST(GraphExecutor, PaidHandlerFailuresKeepOrGiveBackTheirReservation) {
  struct Case {
    const char* name;
    bool after_submission;
    std::size_t records;
    const char* spend;
  };
  for (const Case& c :
       {Case{"failure after the submission", true, 1, "0.25"}, Case{"failure before the submission", false, 0, "0"}}) {
    SCOPED_TRACE(c.name);
    ExecutorHarness harness;
    // The two hooks sit on either side of the submission inside the harness's paid node, so the
    // same graph can fail at both points.
    if (c.after_submission) {
      harness.nodes.paid_result = [](graph::NodeContext&, const Mapping&, const Mapping&) -> Value {
        throw RuntimeError("provider failed");
      };
    } else {
      harness.nodes.before_submission = [](graph::NodeContext&, const Mapping&, const Mapping&) {
        throw RuntimeError("could not prepare");
      };
    }
    RecordingContext context;
    ExecuteOptions options;
    options.job_context = &context;
    options.paid_confirmed = true;
    const auto graph =
        graph_of(Json::array({node_json("T", "text_source", {{"text", "x"}}), node_json("P", "paid_caption")}),
                 {{"e1", "T", "text", "P", "text"}});
    const ExecutionResult result = harness.executor->execute(graph, options);
    // A failed item is recorded and does not raise here, because no node reads from P.
    EXPECT_EQ(result.status, RunStatus::partial);
    // The same amount is checked in four places that are kept separately: the result, the ledger,
    // the job's spends and the session total. They must agree, with one record of 0.25 or with
    // none.
    EXPECT_EQ(result.spend_usd, Decimal::parse(c.spend));
    EXPECT_EQ(harness.ledger->records().size(), c.records);
    EXPECT_EQ(context.spends().size(), c.records);
    EXPECT_EQ(harness.executor->session_spend_usd(), Decimal::parse(c.spend));
  }
}

// The cancel arrives at the last moment before money is spent. The hook returns normally, so it
// takes a further check of the flag between preparing and sending to stop the request.
TEST(GraphExecutor, ACancelBeforeThePaidSubmissionSendsNothing) {
  ExecutorHarness harness;
  RecordingContext context;
  harness.nodes.before_submission = [&](graph::NodeContext&, const Mapping&, const Mapping&) {
    context.cancel_flag = true;  // the user cancels while the request is prepared
  };
  ExecuteOptions options;
  options.job_context = &context;
  options.paid_confirmed = true;
  const auto graph =
      graph_of(Json::array({node_json("T", "text_source", {{"text", "x"}}), node_json("P", "paid_caption")}),
               {{"e1", "T", "text", "P", "text"}});
  EXPECT_EQ(test::outcome_of([&] { harness.executor->execute(graph, options); }).kind, "ExecutionCancelled");
  EXPECT_EQ(harness.nodes.requests_sent.load(), 0);
  // No trace of a charge may remain: the ledger and the job's spends are empty, and the session
  // total is back at zero.
  EXPECT_TRUE(harness.ledger->records().empty());
  EXPECT_TRUE(context.spends().empty());
  EXPECT_TRUE(harness.executor->session_spend_usd().is_zero());
  for (const auto& [kind, fields] : context.events()) EXPECT_NE(kind, "submitted");
}

TEST(GraphExecutor, APaidResultThatCannotBeCachedIsStillDelivered) {
  // Lives outside the handler so that it counts over both runs of this test.
  int calls = 0;
  auto paid_any = define("paid_any", {}, {port("value", PortType::ANY)}, {}, [&](NodeDefinition::Fields& f) {
    f.paid_estimator = [](const Mapping&) { return Decimal::parse("0.10"); };
    f.handler = [&](graph::NodeContext& context, const Mapping&, const Mapping&) {
      ++calls;
      context.emit("submitted");
      // Not a number the cache can store.
      return Value(std::numeric_limits<double>::quiet_NaN());
    };
  });
  ExecutorHarness harness({paid_any});
  RecordingContext context;
  EventLog log;
  ExecuteOptions options;
  options.job_context = &context;
  options.on_event = log.callback();
  options.paid_confirmed = true;
  const auto graph = graph_of(Json::array({node_json("Q", "paid_any")}), {});

  ::testing::internal::CaptureStderr();
  const ExecutionResult result = harness.executor->execute(graph, options);
  const std::string warning = ::testing::internal::GetCapturedStderr();
  // A problem with the cache does not fail the run, since the value was paid for and is there to
  // be used.
  EXPECT_EQ(result.status, RunStatus::done);
  ASSERT_EQ(result.output("Q", "value").size(), 1u);
  // NaN is not equal to itself, so an ordinary comparison with the expected value would fail even
  // for the right result.
  EXPECT_TRUE(std::isnan(result.output("Q", "value")[0].as_float()));
  EXPECT_EQ(result.node("Q")->cached_items, 0);
  EXPECT_NE(warning.find("could not be cached"), std::string::npos) << warning;
  const auto failed = log.of_kind("cache_write_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].data().find("error_type"), Value("CacheFormatError"));
  // The event names the key under which the entry should have been stored. The lookup further down
  // shows that nothing exists under it.
  EXPECT_EQ(*failed[0].data().find("cache_key"), Value(result.node("Q")->cache_keys.at(0)));
  bool job_saw_it = false;
  // The event must reach the job's log as well as the callback, because a job's user may see just
  // the former.
  for (const auto& [kind, fields] : context.events()) job_saw_it = job_saw_it || kind == "cache_write_failed";
  EXPECT_TRUE(job_saw_it);
  // The charge is recorded although the result was not stored.
  EXPECT_EQ(harness.ledger->records().size(), 1u);
  EXPECT_FALSE(harness.store.lookup(result.node("Q")->cache_keys.at(0), ".json"));

  // Nothing was cached, so the next run asks (and pays) again.
  ::testing::internal::CaptureStderr();
  harness.executor->execute(graph, options);
  ::testing::internal::GetCapturedStderr();
  // The price of not caching: a second run has no entry to find and calls the paid handler once
  // more.
  EXPECT_EQ(calls, 2);
}

// The warning of a failed paid cache write goes to a stderr that refuses
// every write: the run must not notice. It runs in a child whose fd 2 is
// /dev/full and reports what it saw through a pipe, one fact a line.
TEST(GraphExecutor, APaidResultIsDeliveredWhenItsWarningCannotBeWritten) {
  auto paid_any = define("paid_any", {}, {port("value", PortType::ANY)}, {}, [](NodeDefinition::Fields& f) {
    f.paid_estimator = [](const Mapping&) { return Decimal::parse("0.10"); };
    f.handler = [](graph::NodeContext& context, const Mapping&, const Mapping&) {
      context.emit("submitted");
      // Not a number the cache can store.
      return Value(std::numeric_limits<double>::quiet_NaN());
    };
  });
  // Built before the fork, so that parent and child work with the same folders and the parent can
  // look into the store after the child has ended.
  ExecutorHarness harness({paid_any});
  const auto graph = graph_of(Json::array({node_json("Q", "paid_any")}), {});

  // Position 0 is the reading end and 1 the writing end.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The child gets a copy of this process with a single thread, the one that called `fork`. An
  // `EXPECT` failing there would be lost to the parent, which is why the child reports facts as
  // text and leaves the judging to the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    // `_exit` ends the child without running destructors or exit handlers, so it cannot clean up
    // the harness's folders, which the parent still needs. Code 3 means that stderr could not be
    // replaced, and 4 further down that the report could not be sent.
    if (full < 0 || ::dup2(full, STDERR_FILENO) < 0) ::_exit(3);
    std::string lines;
    // Adds one "name=value" line to the text, which is sent in one go after the run.
    const auto say = [&](const std::string& name, const std::string& value) { lines += name + "=" + value + "\n"; };
    // The stand-in stderr really refuses writes.
    say("stderr_refuses", ::write(STDERR_FILENO, "x", 1) < 0 && errno == ENOSPC ? "yes" : "no");
    // Any exception is turned into a "raised" line. Left uncaught, it would run on into the
    // parent's part of the test.
    try {
      RecordingContext context;
      EventLog log;
      ExecuteOptions options;
      options.job_context = &context;
      options.on_event = log.callback();
      options.paid_confirmed = true;
      const ExecutionResult result = harness.executor->execute(graph, options);
      const auto& values = result.output("Q", "value");
      say("status", std::string(run_status_text(result.status)));
      say("outputs", std::to_string(values.size()));
      say("delivered_nan",
          values.size() == 1 && values[0].is_float() && std::isnan(values[0].as_float()) ? "yes" : "no");
      say("cached_items", std::to_string(result.node("Q")->cached_items));
      say("cache_write_failed_events", std::to_string(log.of_kind("cache_write_failed").size()));
      say("completed_events", std::to_string(log.of_kind("item_completed").size()));
      say("ledger_records", std::to_string(harness.ledger->records().size()));
      say("job_spends", std::to_string(context.spends().size()));
      // `money` writes six decimals, so 0.10 arrives as "0.100000" in the parent's comparison.
      say("session_spend", money(harness.executor->session_spend_usd()));
      say("run_spend", money(result.spend_usd));
      say("key", result.node("Q")->cache_keys.at(0));
    } catch (const std::exception& error) {
      say("raised", error.what());
    } catch (...) {
      say("raised", "?");
    }
    // A write to a pipe may take just part of the data, so the part already sent is cut off and
    // the rest is tried again until nothing is left.
    std::string_view rest = lines;
    while (!rest.empty()) {
      const ssize_t written = ::write(report[1], rest.data(), rest.size());
      if (written <= 0) ::_exit(4);
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
  }
  ::close(report[1]);
  // The parent has closed its own copy of the writing end by now. While it stayed open, `read`
  // would wait for more data and not report the end when the child exits.
  std::string text;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  // Waiting comes after the reading. The other way round, a child with more to say than the pipe
  // can hold would block forever, with the parent waiting for it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Facts the child did not report come out as empty strings when looked up with `[]`, so a
  // missing line fails its comparison below.
  std::map<std::string, std::string> seen;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Split at the first "=", so a value may itself contain that sign.
    const auto equals = line.find('=');
    if (equals != std::string_view::npos)
      seen[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    // Moves past the line and its line break. If the last line has none, the rest is taken whole,
    // which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  EXPECT_EQ(seen.count("raised"), 0u) << seen["raised"];
  EXPECT_EQ(seen["stderr_refuses"], "yes");
  EXPECT_EQ(seen["status"], "done");
  EXPECT_EQ(seen["outputs"], "1");
  EXPECT_EQ(seen["delivered_nan"], "yes");
  EXPECT_EQ(seen["cached_items"], "0");
  EXPECT_EQ(seen["cache_write_failed_events"], "1");
  EXPECT_EQ(seen["completed_events"], "1");
  EXPECT_EQ(seen["ledger_records"], "1");
  EXPECT_EQ(seen["job_spends"], "1");
  EXPECT_EQ(seen["session_spend"], "0.100000");
  EXPECT_EQ(seen["run_spend"], "0.100000");
  // Must hold before the lookup: a missing or damaged key would find no entry either, and the last
  // check would then pass for the wrong reason.
  ASSERT_TRUE(storage::is_valid_digest(seen["key"])) << text;
  EXPECT_FALSE(harness.store.lookup(seen["key"], ".json"));
}

TEST(GraphExecutor, AnIllTypedResultIsNeverCached) {
  int calls = 0;
  auto flaky = define("flaky", {}, {port("text", PortType::TEXT)}, {}, [&](NodeDefinition::Fields& f) {
    f.handler = [&](graph::NodeContext&, const Mapping&, const Mapping&) {
      ++calls;
      // The first call returns a number on a text port and the second a proper text. The second
      // run can tell "fine" just if the first result was not stored.
      return calls == 1 ? Value(42) : Value("fine");
    };
  });
  ExecutorHarness harness({flaky});
  const auto graph = graph_of(Json::array({node_json("F", "flaky")}), {});
  const ExecutionResult first = harness.executor->execute(graph);
  EXPECT_EQ(first.status, RunStatus::partial);
  // The handler itself did not throw. The executor checks the returned value against the port and
  // records the mismatch as an ordinary item failure.
  ASSERT_EQ(first.failures.size(), 1u);
  EXPECT_EQ(first.failures[0].error_type, "TypeError");
  EXPECT_EQ(first.failures[0].message, "Port text requires a Text value");
  EXPECT_EQ(first.node("F")->status, NodeStatus::failed);

  const ExecutionResult second = harness.executor->execute(graph);
  EXPECT_EQ(second.status, RunStatus::done);
  EXPECT_EQ(second.output("F", "text"), std::vector<Value>{Value("fine")});
  // With 42 in the cache the second run would have made no call and the count would have stayed at
  // 1.
  EXPECT_EQ(calls, 2);
}

TEST(GraphExecutor, APaidEntryOfTheOlderKeySchemaIsFoundAndPromoted) {
  ExecutorHarness harness;
  const auto graph = graph_of(Json::array({node_json("T", "text_source", {{"text", "x"}}),
                                           node_json("P", "paid_caption"), node_json("S", "shout")}),
                              {{"e1", "T", "text", "P", "text"}, {"e2", "P", "text", "S", "text"}});
  // The entry a version with the schema 2 keys wrote for P: its key is made
  // of the legacy state hash of T's item.
  const auto& source = *harness.registry.get("text_source");
  const auto& paid = *harness.registry.get("paid_caption");
  // Must repeat what the graph says about T, because the key is computed from the parameters. A
  // different text here would give a key that the executor does not look for.
  const Mapping source_params = test::map({{"text", Value("x")}});
  // Keys build on one another: T's old key goes into the old hash of its item, and that hash goes
  // into P's old key. All three steps use the older schema.
  const std::string source_legacy_key =
      cache_key(source, source_params, std::nullopt, {}, {}, {.schema_version = LEGACY_NODE_CACHE_SCHEMA_VERSION}).key;
  // The hash names one item by the key of its node's result, the port and the index, here item 0
  // of port "text".
  const std::string item_legacy_hash = legacy_state_hash(source_legacy_key, "text", 0, std::nullopt);
  // P has no parameters in the graph, so its resolved ones are what the definition makes of an
  // empty mapping.
  const Mapping paid_params = paid.resolve_params(Mapping{});
  const std::string old_key =
      cache_key(paid, paid_params, std::nullopt, {item_legacy_hash}, test::map({{"text", Value("x")}}),
                {.schema_version = LEGACY_NODE_CACHE_SCHEMA_VERSION})
          .key;
  // The stored text is one the paid handler would not produce for "x". When it shows up in
  // capitals behind S, it can have come from this entry alone.
  harness.executor->node_cache().cache_write(paid, old_key, test::map({{"text", Value("caption:earlier")}}));

  // The estimate has to find the old entry as well. Otherwise it would ask 0.25 for P, and the run
  // below would be refused for want of a confirmation.
  EXPECT_TRUE(harness.executor->estimate(graph).total_usd.is_zero());
  EventLog log;
  ExecuteOptions options;
  options.on_event = log.callback();
  const ExecutionResult result = harness.executor->execute(graph, options);  // nothing to confirm
  EXPECT_EQ(result.output("S", "text"), std::vector<Value>{Value("CAPTION:EARLIER")});
  EXPECT_EQ(harness.nodes.counter.calls("paid_caption"), 0);
  const auto cached = log.of_kind("item_cached");
  ASSERT_EQ(cached.size(), 1u);  // T is computed, P found under the old key
  // The event says under which key the result was found, so a reader can tell a promoted entry
  // from an ordinary one.
  EXPECT_EQ(*cached[0].data().find("promoted_from_cache_key"), Value(old_key));
  // Promoted: the next run finds P under its current key.
  EventLog again;
  options.on_event = again.callback();
  // Now T, P and S are looked up again, and no cached item may mention an older key.
  harness.executor->execute(graph, options);
  for (const auto& event : again.of_kind("item_cached")) {
    EXPECT_EQ(event.data().find("promoted_from_cache_key"), nullptr);
  }
}

TEST(GraphExecutor, VideoNodesThatRenderForTheirPlanAskTheGivenToolLookup) {
  int calls = 0;
  auto video = define("test_video", {}, {port("text", PortType::TEXT)}, {}, [&](NodeDefinition::Fields& f) {
    // This flag makes the executor look for the video tool before it calls the handler. The
    // handler itself asks for nothing.
    f.renders_video_for_plan = true;
    f.handler = [&](graph::NodeContext&, const Mapping&, const Mapping&) {
      ++calls;
      return Value("rendered");
    };
  });
  std::mutex mutex;
  std::vector<std::string> looked_up;
  const auto lookup_answering = [&](bool found) {
    // `found` is copied because it is a parameter of the outer function, which has returned by the
    // time the lookup is called. The rest refers to variables of the test, which live long enough.
    return [&, found](std::string_view name, std::string_view) -> std::filesystem::path {
      std::lock_guard lock(mutex);
      looked_up.emplace_back(name);
      if (!found) throw RuntimeError(std::string(name) + " is unavailable.");
      return "/opt/tools/ffmpeg";
    };
  };
  const auto graph = graph_of(Json::array({node_json("V", "test_video")}), {});
  RecordingContext context;
  ExecuteOptions options;
  options.job_context = &context;

  ExecutorHarness missing({video}, [&](GraphExecutorOptions& o) { o.tool_resolver = lookup_answering(false); });
  const ExecutionResult failed = missing.executor->execute(graph, options);
  // A tool that is missing counts as a failure of the item, with the lookup's own message, and
  // does not end the run with an exception.
  ASSERT_EQ(failed.failures.size(), 1u);
  EXPECT_EQ(failed.failures[0].error_type, "RuntimeError");
  EXPECT_EQ(failed.failures[0].message, "ffmpeg is unavailable.");
  // The lookup comes first, so a node that cannot render does no work at all.
  EXPECT_EQ(calls, 0);

  ExecutorHarness found({video}, [&](GraphExecutorOptions& o) { o.tool_resolver = lookup_answering(true); });
  EXPECT_EQ(found.executor->execute(graph, options).output("V", "text"), std::vector<Value>{Value("rendered")});
  EXPECT_EQ(calls, 1);
  // One lookup per run, the failed one and the successful one, both for the same tool. The second
  // harness asks anew, as it has a lookup of its own.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"ffmpeg", "ffmpeg"}));
}

// ---------------------------------------------------------------------------
// Disabled and unchecked nodes, ownership

TEST(GraphExecutor, ADisabledNodePassesItsItemsThroughUnchanged) {
  ExecutorHarness harness;
  const auto direct = graph_of(Json::array({node_json("A", "text_source", {{"text", "hi"}}), node_json("C", "shout")}),
                               {{"e1", "A", "text", "C", "text"}});
  // The direct graph runs first and stores C's result for the input "hi". Putting a disabled B in
  // between must not change what C is given.
  Json disabled = node_json("B", "shout");
  disabled["disabled"] = true;
  const auto through =
      graph_of(Json::array({node_json("A", "text_source", {{"text", "hi"}}), disabled, node_json("C", "shout")}),
               {{"e1", "A", "text", "B", "text"}, {"e2", "B", "text", "C", "text"}});
  const ExecutionResult first = harness.executor->execute(direct);
  const ExecutionResult second = harness.executor->execute(through);
  EXPECT_EQ(second.node("B")->status, NodeStatus::disabled);
  EXPECT_EQ(second.node("B")->item_count, 1);
  // The node below sees the same state, so it finds its cached result.
  EXPECT_EQ(second.node("C")->status, NodeStatus::cached);
  // Equal keys prove that B handed on the state behind the item as well as its text. A key that
  // took B into account would differ and make C run again.
  EXPECT_EQ(first.node("C")->cache_keys, second.node("C")->cache_keys);
  // The single call was made for the direct graph. B has the same type, so a call of its handler
  // would show here too.
  EXPECT_EQ(harness.nodes.counter.calls("shout"), 1);
}

TEST(GraphExecutor, AnUncheckedNodeReusesItsCacheOrSkipsWhatIsBelow) {
  ExecutorHarness harness;
  // Builds the chain A, B, C with a text of choice. A new text changes the keys down the chain,
  // which is how the later steps get a graph without cached results.
  const auto graph_with = [](const std::string& text, bool exclude) {
    Json middle = node_json("B", "shout");
    if (exclude) middle["run_excluded"] = true;
    return graph_of(Json::array({node_json("A", "text_source", {{"text", text}}), middle, node_json("C", "shout")}),
                    {{"e1", "A", "text", "B", "text"}, {"e2", "B", "text", "C", "text"}});
  };
  // Fills the cache for "hi" with B checked: one call for B and one for C.
  harness.executor->execute(graph_with("hi", false));
  ASSERT_EQ(harness.nodes.counter.calls("shout"), 2);

  EventLog log;
  ExecuteOptions options;
  options.on_event = log.callback();
  // Unchecking a node forbids running it but not using what it produced before. As B's entry
  // exists, C below it can be served too.
  const ExecutionResult reused = harness.executor->execute(graph_with("hi", true), options);
  EXPECT_EQ(reused.node("B")->status, NodeStatus::cached);
  EXPECT_EQ(reused.node("C")->status, NodeStatus::cached);
  EXPECT_EQ(harness.nodes.counter.calls("shout"), 2);
  const auto completed = log.of_kind("node_completed");
  // Completions come in the order A, B, C, so position 1 is B and position 2 is C.
  EXPECT_EQ(completed[1].message(), "Reused cached output");
  EXPECT_EQ(*completed[1].data().find("reused_cached_output"), Value(true));
  EXPECT_EQ(log.of_kind("node_started")[1].data().find("run_excluded")->as_bool(), true);

  EventLog missed;
  options.on_event = missed.callback();
  // For "other" there is no entry of B to reuse. B is excluded, and C, left without input, is
  // skipped rather than failed.
  const ExecutionResult unchecked = harness.executor->execute(graph_with("other", true), options);
  EXPECT_EQ(unchecked.node("B")->status, NodeStatus::excluded);
  EXPECT_EQ(unchecked.node("C")->status, NodeStatus::skipped);
  const auto done = missed.of_kind("node_completed");
  EXPECT_EQ(done[1].message(), "Unchecked for this run");
  EXPECT_EQ(done[2].message(), "Skipped: upstream shout label (B) was unchecked for this run");
  EXPECT_EQ(*done[2].data().find("blocked_by"), Value("B"));
  // Still the two calls from the first run: neither the reuse nor the skipping called a handler.
  EXPECT_EQ(harness.nodes.counter.calls("shout"), 2);
  // The last field names the node that blocks. B is left out on its own account and has none,
  // while C points to B.
  EXPECT_EQ(unchecked.not_run,
            (std::vector<NodeNotRun>{{"B", "shout", NotRunReason::unchecked, "Unchecked for this run"},
                                     {"C", "shout", NotRunReason::skipped,
                                      "Skipped: upstream shout label (B) was unchecked for this run", "B"}}));

  // Unchecked by the service because it cannot run here: the reason, not
  // "unchecked", in its event, below it and in the result.
  EventLog unavailable;
  options.on_event = unavailable.callback();
  // Gives the reason by node id. B is also marked as unchecked in the graph, and the reason given
  // here takes the place of the usual wording.
  options.unavailable = {{"B", "Shout is unavailable. Check it in Settings."}};
  const ExecutionResult missing = harness.executor->execute(graph_with("third", true), options);
  const auto said = unavailable.of_kind("node_completed");
  EXPECT_EQ(said[1].message(), "Shout is unavailable. Check it in Settings.");
  EXPECT_EQ(*said[1].data().find("unavailable"), Value(true));
  // C's message contains B's reason in full, so somebody who looks at C alone learns what has to
  // be put right.
  const std::string skipped =
      "Skipped: upstream shout label (B) could not run: Shout is unavailable. Check it in Settings.";
  EXPECT_EQ(said[2].message(), skipped);
  EXPECT_EQ(
      missing.not_run,
      (std::vector<NodeNotRun>{{"B", "shout", NotRunReason::unavailable, "Shout is unavailable. Check it in Settings."},
                               {"C", "shout", NotRunReason::skipped, skipped, "B"}}));
}

// Re-runs answer from remembered entries without reading them again; an
// entry changed on disk between runs, or removed, is still noticed.
TEST(GraphExecutor, AnEntryChangedBetweenCachedReRunsIsNoticed) {
  ExecutorHarness harness;
  const auto graph = graph_of(
      Json::array({node_json("A", "text_source", {{"text", "hi"}}), node_json("B", "shout"), node_json("C", "shout")}),
      {{"e1", "A", "text", "B", "text"}, {"e2", "B", "text", "C", "text"}});
  const ExecutionResult first = harness.executor->execute(graph);
  ASSERT_EQ(harness.nodes.counter.calls("shout"), 2);
  // Twice cached: the second re-run meets entries already confirmed.
  harness.executor->execute(graph);
  // The count must stay at 2 after both re-runs, or the steps below would not start from
  // remembered entries.
  harness.executor->execute(graph);
  ASSERT_EQ(harness.nodes.counter.calls("shout"), 2);

  // C's entry rewritten in place with the bytes of another valid entry of
  // its type: the re-run serves what the file now holds.
  const auto other = graph_of(Json::array({node_json("X", "text_source", {{"text", "yo"}}), node_json("Y", "shout")}),
                              {{"e1", "X", "text", "Y", "text"}});
  const ExecutionResult elsewhere = harness.executor->execute(other);
  ASSERT_EQ(harness.nodes.counter.calls("shout"), 3);
  const fs::path c_entry = *harness.store.lookup(first.node("C")->cache_keys.front(), ".json");
  const fs::path y_entry = *harness.store.lookup(elsewhere.node("Y")->cache_keys.front(), ".json");
  // The file keeps its name, and with it C's key, but now holds Y's result. An executor that
  // trusted its memory would still give the old text.
  test::spit(c_entry, test::slurp(y_entry));
  const ExecutionResult rewritten = harness.executor->execute(graph);
  EXPECT_EQ(rewritten.node("C")->status, NodeStatus::cached);
  EXPECT_EQ(rewritten.node("C")->outputs.front().second.values(), elsewhere.node("Y")->outputs.front().second.values());
  // Makes sure the two results really differ. If they were equal, the check before it would pass
  // without proving anything.
  EXPECT_NE(rewritten.node("C")->outputs.front().second.values(), first.node("C")->outputs.front().second.values());

  // C's entry removed: C runs again.
  fs::remove(c_entry);
  const ExecutionResult removed = harness.executor->execute(graph);
  // The third call was Y's and the fourth is C's. B, whose entry was left alone, is not run again.
  EXPECT_EQ(harness.nodes.counter.calls("shout"), 4);
  EXPECT_EQ(removed.node("C")->status, NodeStatus::done);
}

TEST(GraphExecutor, LatestTerminalNodesOwnTheirKeysAndEarlierOnesRetireThem) {
  auto live =
      define("live", {port("text", PortType::TEXT)}, {port("text", PortType::TEXT)}, {}, [](NodeDefinition::Fields& f) {
        // With this retention a node's entries are kept for its latest result, and just while it
        // is the last of its kind in the chain. Here L2 ends the chain and L1 feeds it.
        f.cache_retention = graph::CacheRetention::LATEST_TERMINAL_PER_NODE;
        f.handler = [](graph::NodeContext&, const Mapping&, const Mapping& in) {
          return Value(text_of(*in.find("text")) + "!");
        };
      });
  test::TempDir ledger_folder{"owners"};
  // Held by the test and the executor together, so the test can read after the run what the
  // executor has noted in it.
  auto owners = std::make_shared<LatestNodeCacheOwners>(ledger_folder.path());
  ExecutorHarness harness({live}, [&](GraphExecutorOptions& o) { o.cache_owners = owners; });
  const auto graph = graph_of(
      Json::array({node_json("A", "text_source", {{"text", "hi"}}), node_json("L1", "live"), node_json("L2", "live")}),
      {{"e1", "A", "text", "L1", "text"}, {"e2", "L1", "text", "L2", "text"}});
  const ExecutionResult result = harness.executor->execute(graph);
  const auto& first = result.node("L1")->cache_keys;
  const auto& last = result.node("L2")->cache_keys;
  // L2's keys are owned and L1's are retired. Comparing whole sets also shows that A, which has no
  // such retention, appears in neither.
  EXPECT_EQ(owners->owned_keys(), CacheKeySet(last.begin(), last.end()));
  EXPECT_EQ(owners->retired_keys(), CacheKeySet(first.begin(), first.end()));
}

// What a run tells, as text: every event in its public form and the result's,
// without what varies between runs (durations, the failure's stack).
std::string transcript(const std::vector<ExecutionEvent>& events, const ExecutionResult& result) {
  // A `std::function` because the function calls itself by name. It removes the two fields at each
  // level of nesting, since events and failures inside the result can carry them as well.
  const std::function<void(Json&)> strip = [&](Json& json) {
    if (json.is_object()) {
      json.erase("duration_ms");
      json.erase("diagnostic_context");
      for (auto& [key, value] : json.items()) strip(value);
    } else if (json.is_array()) {
      for (auto& value : json) strip(value);
    }
  };
  std::string text;
  // One line per event in the order they came, then the result. A swapped pair of events therefore
  // changes the text, and with it the digest.
  for (const auto& event : events) {
    Json json = event.to_public_dict();
    strip(json);
    text += json.dump() + "\n";
  }
  Json json = result.to_public_dict();
  strip(json);
  return text + json.dump() + "\n";
}

// The events and results of cold runs and cached re-runs over a table of
// graph shapes, pinned as digests: however the walk keeps its tables, a run
// tells exactly this, in this order, with these keys and values.
TEST(GraphExecutor, RunsOfEveryShapeTellTheSameEventsAndResults) {
  // Fails for the middle item of "a b c", so the failure shape has good rows before and after a
  // bad one.
  auto fails_on_b = define("fails_on_b", {port("text", PortType::TEXT, Flags{.map_many = true})},
                           {port("text", PortType::TEXT)}, {}, [](NodeDefinition::Fields& f) {
                             f.handler = [](graph::NodeContext&, const Mapping&, const Mapping& in) {
                               const std::string text = text_of(*in.find("text"));
                               if (text == "b") throw ValueError("no b here");
                               return Value("ok:" + text);
                             };
                           });
  // Two mapped inputs joined row by row.
  auto both = define(
      "both", {port("a", PortType::TEXT, Flags{.map_many = true}), port("b", PortType::TEXT, Flags{.map_many = true})},
      {port("text", PortType::TEXT)}, {}, [](NodeDefinition::Fields& f) {
        // For the source "x y" both branches deliver X and Y. The rows are paired by position,
        // which gives "X|X" and "Y|Y", two results and not four.
        f.handler = [](graph::NodeContext&, const Mapping&, const Mapping& in) {
          return Value(text_of(*in.find("a")) + "|" + text_of(*in.find("b")));
        };
      });
  // Takes the node by value, marks the copy and returns it, so it can be used inside the list that
  // builds a graph. `unchecked` does the same.
  const auto disabled = [](Json node) {
    node["disabled"] = true;
    return node;
  };
  const auto unchecked = [](Json node) {
    node["run_excluded"] = true;
    return node;
  };
  struct Case {
    const char* name;
    graph::GraphPayload graph;
    std::string digest;
  };
  // One source with twelve readers, F0 to F11, and edges named eF0 to eF11. It covers a wide graph
  // where the chain covers a deep one.
  Json fan = Json::array({node_json("A", "text_source", {{"text", "hub"}})});
  std::vector<std::vector<std::string>> fan_edges;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "F" + std::to_string(i);
    fan.push_back(node_json(id, "shout"));
    fan_edges.push_back({"e" + id, "A", "text", id, "text"});
  }
  // A digest covers three runs in a row, including the cache keys in their events. Any change to
  // an event, to the order, to a message or to the way keys are made shows up as a different
  // digest.
  const std::vector<Case> cases = {
      {"chain",
       graph_of(Json::array({node_json("A", "text_source", {{"text", "hi"}}), node_json("B", "shout"),
                             node_json("C", "shout"), node_json("D", "shout")}),
                {{"e1", "A", "text", "B", "text"}, {"e2", "B", "text", "C", "text"}, {"e3", "C", "text", "D", "text"}}),
       "d94b98ff6ff6db95cd002b05582f586ff9dec818d9d6ae6d2d8d588e30ecc0ce"},
      {"diamond",
       graph_of(Json::array({node_json("A", "list_source", {{"text", "x y"}}), node_json("B", "shout"),
                             node_json("C", "shout"), node_json("D", "both"), node_json("J", "joiner")}),
                {{"e1", "A", "items", "B", "text"},
                 {"e2", "A", "items", "C", "text"},
                 {"e3", "B", "text", "D", "a"},
                 {"e4", "C", "text", "D", "b"},
                 {"e5", "D", "text", "J", "texts"}}),
       "38306771322716d2ae9b68a3b7a2cd85ff9e9e058dbd859b68ac839bdbe5b4b6"},
      {"wide fan-out", graph_of(fan, fan_edges), "b0f34edd4a511bfa86d4af9c3eef789358fd68552dc2df01dae3b8ad414a841b"},
      {"disabled and unchecked",
       graph_of(Json::array({node_json("A", "text_source", {{"text", "hi"}}), disabled(node_json("B", "shout")),
                             node_json("C", "shout"), unchecked(node_json("U", "shout")), node_json("V", "shout")}),
                {{"e1", "A", "text", "B", "text"},
                 {"e2", "B", "text", "C", "text"},
                 {"e3", "A", "text", "U", "text"},
                 {"e4", "U", "text", "V", "text"}}),
       "9223776a362db2ff3bb37aaad99776df890be75eebdf046d3f95fedc3b644640"},
      {"failures",
       graph_of(
           Json::array({node_json("A", "list_source", {{"text", "a b c"}}), node_json("F", "fails_on_b"),
                        node_json("S", "shout"), node_json("J", "joiner")}),
           {{"e1", "A", "items", "F", "text"}, {"e2", "F", "text", "S", "text"}, {"e3", "S", "text", "J", "texts"}}),
       "9cd757b169fb67ea2a070aa77380c8fd1f23d84fc3011fd6527f713274896a22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per shape gives it an empty cache, so the first run is cold whatever the
    // earlier shapes stored.
    ExecutorHarness harness({fails_on_b, both});
    std::string text;
    // Cold, cached, then cached once more over entries already confirmed.
    for (int run = 0; run < 3; ++run) {
      EventLog log;
      ExecuteOptions options;
      options.on_event = log.callback();
      const ExecutionResult result = harness.executor->execute(c.graph, options);
      // The three transcripts are joined before hashing, so a re-run that tells something
      // different changes the digest just as a changed first run does.
      text += transcript(log.events(), result);
    }
    // A digest does not say what has changed, so a mismatch prints the whole transcript.
    EXPECT_EQ(core::sha256_hex(text), c.digest) << text;
  }
}

}  // namespace
}  // namespace tessary::executor
