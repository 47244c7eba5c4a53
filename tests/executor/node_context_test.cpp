/*
 * Checks how a node's context turns the calls made on it into events, paid-submission callbacks,
 * cancellation errors and recorded spend, and what it answers when no run context stands behind
 * it. Most tests build a Harness, ask it for a NodeContext, and then read back what the context's
 * callbacks wrote into the Harness. Those callbacks hold a pointer to the Harness, so it has to
 * outlive the contexts it makes. The last tests skip the NodeContext and call a run context or
 * forward_event directly.
 */
#include "executor/node_context.hpp"

#include <atomic>
#include <vector>

#include "jobs/cancellation.hpp"
#include "support/graph_run_support.hpp"

namespace tessary::executor {
namespace {

using namespace testing;

// A run context with a cancellation check of its own (raising the job
// queue's error), or with only a flag; it records the events that reach it.
class CheckingContext : public ExecutionContext {
 public:
  // When false, the check falls back to the base class, which still raises while flag is set, but
  // as ExecutionCancelled instead of JobCancelledError.
  bool own_check = true;
  bool flag = false;
  // Mutable because emit_impl is const and still has to record what it receives.
  mutable std::vector<std::pair<std::string, Json>> emitted;

 private:
  void check_cancelled_impl() const override {
    if (!own_check) return ExecutionContext::check_cancelled_impl();
    if (flag) throw jobs::JobCancelledError();
  }
  bool cancelled_impl() const override { return flag; }
  void emit_impl(std::string_view kind, Json fields) const override {
    emitted.emplace_back(std::string(kind), std::move(fields));
  }
};

// A run context that overrides nothing.
class PlainContext : public ExecutionContext {};

// Holds the record for one test. Contexts made from the same Harness append to the same two
// vectors, so events from several contexts end up in call order.
struct Harness {
  std::vector<ExecutionEvent> events;
  // Shared by the paid callback and the emitter; events alone could not show which of the two ran
  // first.
  std::vector<std::string> order;  // what happened, in order

  NodeContext context(const ExecutionContext* job = nullptr, bool paid = false) {
    // Stays default-constructed unless paid is set, so a context made without it has no paid
    // callback to call.
    NodeContext::PaidSubmission on_paid;
    if (paid) {
      on_paid = [this](NodeContext::Submission when) {
        order.push_back(when == NodeContext::Submission::ACCEPTED ? "paid:accepted" : "paid");
      };
    }
    NodeContext::Setup setup;
    setup.job_context = job;
    setup.emitter = [this](const ExecutionEvent& event) {
      order.push_back("event:" + event.kind());
      events.push_back(event);
    };
    // Fixed item facts that the context has to stamp on its events; the first test reads them back
    // from the event it published.
    setup.item = EventItem{.node_id = "node-1", .index = 2, .count = 5, .key = std::string("a.png")};
    setup.on_paid_submission = std::move(on_paid);
    return NodeContext(std::move(setup));
  }
};

TEST(NodeContext, SubmittedCallsThePaidCallbackBeforeTheEvent) {
  Harness h;
  const auto ctx = h.context(nullptr, true);
  ctx.emit("submitted");
  ctx.emit("log");
  // There is a single "paid" entry although two events were emitted: "log" does not count as a
  // submission. If the event came first, a listener could see a submission whose cost was not yet
  // noted.
  EXPECT_EQ(h.order, (std::vector<std::string>{"paid", "event:submitted", "event:log"}));
  const ExecutionEvent& event = h.events.front();
  EXPECT_EQ(event.node_id(), "node-1");
  EXPECT_EQ(event.item_index(), 2);
  EXPECT_EQ(event.item_count(), 5);
  EXPECT_EQ(event.item_key(), "a.png");
}

TEST(NodeContext, AnAcceptedSubmissionSaysSoToThePaidCallback) {
  Harness h;
  const auto ctx = h.context(nullptr, true);
  ctx.emit_accepted_submission();
  // The published kind is still "submitted"; only the argument given to the callback tells an
  // accepted submission from a plain one.
  EXPECT_EQ(h.order, (std::vector<std::string>{"paid:accepted", "event:submitted"}));
}

TEST(NodeContext, EmitMergesDetailsAndTakesOutTheMessage) {
  // Details override data under the same key, so a of 1 and a of 2 publish a of 2. The message is
  // taken after that merge: "old" overridden by "new" gives the message "new" and leaves the
  // published data empty. A null message becomes an empty string and is removed from the data too.
  const struct {
    const char* data;
    const char* details;
    const char* message;
    const char* published;
  } cases[] = {
      {R"({"a": 1})", R"({"a": 2})", "", R"({"a": 2})"},
      {R"({"message": null})", "{}", "", "{}"},
      {R"({"message": "hello", "b": true})", "{}", "hello", R"({"b": true})"},
      {R"({"message": "old"})", R"({"message": "new"})", "new", "{}"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.context().emit("custom", value_of(c.data).as_mapping(), value_of(c.details).as_mapping());
    // An assertion that ends the test, since the checks after it index events[0].
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].message(), c.message) << c.data;
    EXPECT_EQ(h.events[0].to_public_dict()["data"], json(c.published)) << c.data;
  }
}

TEST(NodeContext, LogEmitsTheMessageWithEmptyData) {
  Harness h;
  h.context().log("step one");
  EXPECT_EQ(h.events[0].kind(), "log");
  EXPECT_EQ(h.events[0].message(), "step one");
  EXPECT_TRUE(h.events[0].data().items.empty());
}

TEST(NodeContext, EmitProgressCarriesTheFractionAndTheMessage) {
  const struct {
    double fraction;
    const char* message;
    const char* published;
  } cases[] = {{0.0, "", R"({"fraction": 0.0})"},
               {0.5, "FAL: generating", R"({"fraction": 0.5})"},
               {1.0, "complete", R"({"fraction": 1.0})"}};
  for (const auto& c : cases) {
    Harness h;
    h.context().emit_progress(c.fraction, c.message);
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].kind(), "progress");
    EXPECT_EQ(h.events[0].message(), c.message);
    EXPECT_EQ(h.events[0].to_public_dict()["data"], json(c.published)) << c.message;
  }
}

TEST(NodeContext, ProgressChecksCountsBeforeEmitting) {
  // The total must be above zero and completed must lie between 0 and the total, so 0 of 0 is
  // refused while 3 of 3 passes. The type is strict: true and 1.0 both raise TypeError although
  // each could be converted to 1.
  const struct {
    Value completed;
    Value total;
    Outcome outcome;
  } cases[] = {
      {Value(3), Value(3), {}},
      {Value(0), Value(0), {"ValueError", "Progress counts are invalid"}},
      {Value(4), Value(3), {"ValueError", "Progress counts are invalid"}},
      {Value(-1), Value(3), {"ValueError", "Progress counts are invalid"}},
      {Value(true), Value(3), {"TypeError", "Progress counts must be integers"}},
      {Value(1.0), Value(3), {"TypeError", "Progress counts must be integers"}},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(outcome_of([&] { h.context().progress(c.completed, c.total); }), c.outcome);
    // An empty kind means nothing was raised and one event is expected; a refused pair must leave
    // no event behind.
    EXPECT_EQ(h.events.size(), c.outcome.kind.empty() ? 1u : 0u);
  }
  Harness h;
  h.context().progress(3, 3);
  // The fraction is derived from the counts, here 1 / 4 = 0.25. Item, phase and indeterminate
  // appear in the data only when given, as the first call's shorter data shows.
  h.context().progress(1, 4, {.item = "tile T001", .phase = "upload", .indeterminate = true});
  EXPECT_EQ(h.events[0].to_public_dict()["data"], json(R"({"completed": 3, "total": 3, "fraction": 1.0})"));
  EXPECT_EQ(h.events[1].to_public_dict()["data"],
            json(R"({"completed": 1, "total": 4, "fraction": 0.25, "item": "tile T001", "phase": "upload",
                     "indeterminate": true})"));
}

TEST(NodeContext, WithoutARunContextIsNeverCancelledAndHasNoServices) {
  Harness h;
  const auto ctx = h.context();
  EXPECT_FALSE(ctx.cancelled());
  EXPECT_NO_THROW(ctx.check_cancelled());
  EXPECT_EQ(ctx.job(), nullptr);
  EXPECT_EQ(ctx.job_context(), nullptr);
  EXPECT_EQ(ctx.execution_plan(), nullptr);
  EXPECT_TRUE(ctx.spending_context().is_null());
  // Spend reported with no run context is dropped without an error, so a handler need not test for
  // one first.
  EXPECT_NO_THROW(ctx.add_spend(0.5));
  EXPECT_FALSE(ctx.has_services());
  // Asking for missing services raises instead of returning null; has_services is the way to find
  // out beforehand.
  EXPECT_EQ(outcome_of([&] { ctx.services(); }), (Outcome{"RunServicesUnavailable", "This run has no run services"}));
}

TEST(NodeContext, ExposesTheServicesAndFactsOfItsRunContext) {
  TestServices stores;
  RecordingContext run(stores.services(/*allow_side_effects=*/false));
  run.plan = Json{{"node_id", "node-1"}};
  run.spending = Json{{"workflow_id", "wf"}};
  run.own_job_id = "job-1";
  Harness h;
  const auto ctx = h.context(&run);
  ASSERT_TRUE(ctx.has_services());
  const RunServices& services = ctx.services();
  // Addresses are compared here and below to show that the context hands out the run's own objects
  // and not copies of them.
  EXPECT_EQ(&services, run.services());
  EXPECT_EQ(&services.image_store, &stores.image_store);
  EXPECT_EQ(&services.upload_store, &stores.upload_store);
  EXPECT_EQ(&services.settings, &stores.settings);
  EXPECT_EQ(&services.export_provenance, &stores.export_provenance);
  EXPECT_EQ(services.work_dir, stores.work_dir);
  EXPECT_FALSE(services.allow_side_effects);
  EXPECT_EQ(services.workflow_graph, nullptr);
  // The pointer leads to the plan held by the run, so it is good only as long as the run keeps
  // that plan.
  EXPECT_EQ(ctx.execution_plan(), &*run.plan);
  EXPECT_EQ(ctx.spending_context(), run.spending);
  ctx.add_spend(0.25);
  EXPECT_EQ(run.spends(), std::vector<double>{0.25});

  // A run context made without services answers for everything else.
  RecordingContext bare;
  // Having a run context is not enough: has_services looks at whether that context carries
  // services.
  const auto without = h.context(&bare);
  EXPECT_FALSE(without.has_services());
  EXPECT_EQ(outcome_of([&] { without.services(); }).kind, "RunServicesUnavailable");
}

TEST(NodeContext, CancellationUsesTheContextsOwnCheckFirst) {
  // With the flag set, own_check decides which error is raised; with it clear, neither path
  // raises.
  const struct {
    bool own_check;
    bool cancelled;
    const char* raised;  // kind, or "" for none
  } cases[] = {
      {true, true, "JobCancelledError"},
      {true, false, ""},
      {false, true, "ExecutionCancelled"},
      {false, false, ""},
  };
  for (const auto& c : cases) {
    CheckingContext job;
    job.own_check = c.own_check;
    job.flag = c.cancelled;
    Harness h;
    const auto ctx = h.context(&job);
    EXPECT_EQ(outcome_of([&] { ctx.check_cancelled(); }).kind, c.raised);
    // The query follows the flag whichever check is in use, and it reports without raising.
    EXPECT_EQ(ctx.cancelled(), c.cancelled);
    // The free function must raise the same kind as the member, so code holding only the run
    // context sees the same error.
    EXPECT_EQ(outcome_of([&] { executor::check_cancelled(&job); }).kind, c.raised);
  }
  // A context without a job or a check of its own is never cancelled.
  PlainContext plain;
  EXPECT_FALSE(plain.cancelled());
  EXPECT_NO_THROW(plain.check_cancelled());
  EXPECT_FALSE(is_cancelled(nullptr));
  EXPECT_NO_THROW(executor::check_cancelled(nullptr));
}

TEST(NodeContext, CancellationErrorsAreCancellations) {
  CheckingContext job;
  // Selects the base class error, which is then caught by the jobs type; code that catches
  // jobs::Cancellation therefore handles both kinds.
  job.own_check = false;
  job.flag = true;
  try {
    executor::check_cancelled(&job);
    // Reached only if nothing was thrown. An exception of another type would pass by the catch and
    // fail the test as well.
    FAIL() << "not cancelled";
  } catch (const jobs::Cancellation&) {
    SUCCEED();
  }
}

TEST(ExecutionContext, WithoutAJobEventsAndSpendAreDroppedAndNothingIsAttributed) {
  PlainContext plain;
  EXPECT_NO_THROW(plain.emit("log", Json::object()));
  EXPECT_NO_THROW(plain.add_spend(1.0));
  EXPECT_EQ(plain.job(), nullptr);
  EXPECT_EQ(plain.job_id(), std::nullopt);
  EXPECT_EQ(plain.execution_plan(), nullptr);
  EXPECT_TRUE(plain.spending_context().is_null());
  EXPECT_EQ(plain.services(), nullptr);
}

#ifndef NDEBUG
// Compiled only where NDEBUG is not defined, because the checks it expects abort only in such
// builds. Each death statement runs in a child process, so the same context serves all of them.
TEST(ExecutionContextDeathTest, TheFrontDoorRefusesWhatTheExecutorNeverSends) {
  PlainContext plain;
  EXPECT_DEATH(plain.emit("", Json::object()), "every event has a kind");
  EXPECT_DEATH(plain.emit("log", Json::array()), "event fields are an object");
  EXPECT_DEATH(plain.add_spend(-0.5), "spend is a finite amount");
}
#endif

TEST(ForwardEvent, ReachesTheCallbackThenTheJobLog) {
  CheckingContext job;
  std::vector<std::string> seen;
  Mapping data;
  data.set("item_count", Value(3));
  const ExecutionEvent event = ExecutionEvent::for_node("node_completed", "n", data);
  forward_event(event, &job, [&](const ExecutionEvent& e) {
    // Checked inside the callback, while the job log must still be empty; a check after the call
    // could not prove the order.
    EXPECT_TRUE(job.emitted.empty());
    seen.push_back(e.kind());
  });
  EXPECT_EQ(seen, std::vector<std::string>{"node_completed"});
  ASSERT_EQ(job.emitted.size(), 1u);
  EXPECT_EQ(job.emitted[0].first, "node_completed");
  // Event data reaches the job log under a "data_" prefix, so the data's item_count of 3 cannot be
  // mistaken for the event's own item count, which stays null here.
  EXPECT_EQ(job.emitted[0].second["data_item_count"], 3);
  EXPECT_TRUE(job.emitted[0].second["item_count"].is_null());
  // Both the run context and the callback may be missing; the event then goes nowhere and nothing
  // is raised.
  EXPECT_NO_THROW(forward_event(event, nullptr, nullptr));
}

}  // namespace
}  // namespace tessary::executor
