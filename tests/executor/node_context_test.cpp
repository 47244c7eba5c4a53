#include "executor/node_context.hpp"

#include <atomic>
#include <vector>

#include "jobs/cancellation.hpp"
#include "support/executor_test_support.hpp"

namespace tessary::executor {
namespace {

using namespace testing;

// A job context that records what reaches it; each optional operation can
// be switched off.
class RecordingContext : public ExecutionContext {
 public:
  bool offers_check = true;
  bool offers_cancelled = true;
  bool is_cancelled_flag = false;
  mutable std::vector<std::pair<std::string, Json>> emitted;

  std::string_view context_name() const noexcept override { return "RecordingContext"; }
  bool check_cancelled() const override {
    if (!offers_check) return false;
    if (is_cancelled_flag) throw jobs::JobCancelledError();
    return true;
  }
  std::optional<bool> cancelled() const override {
    return offers_cancelled ? std::optional<bool>(is_cancelled_flag) : std::nullopt;
  }
  bool emit(std::string_view kind, const Json& fields) const override {
    emitted.emplace_back(std::string(kind), fields);
    return true;
  }
  bool allow_side_effects() const override { return false; }
};

struct Harness {
  std::vector<ExecutionEvent> events;
  std::vector<std::string> order;  // what happened, in order

  NodeContext context(const ExecutionContext* job = nullptr, bool paid = false) {
    NodeContext::PaidSubmission on_paid;
    if (paid) on_paid = [this] { order.push_back("paid"); };
    return NodeContext(
        job,
        [this](const ExecutionEvent& event) {
          order.push_back("event:" + event.kind());
          events.push_back(event);
        },
        "node-1", 2, 5, std::optional<std::string>("a.png"), on_paid);
  }
};

TEST(NodeContext, SubmittedCallsThePaidCallbackBeforeTheEvent) {
  Harness h;
  const auto ctx = h.context(nullptr, true);
  ctx.emit("submitted");
  ctx.emit("log");
  EXPECT_EQ(h.order, (std::vector<std::string>{"paid", "event:submitted", "event:log"}));
  const ExecutionEvent& event = h.events.front();
  EXPECT_EQ(event.node_id(), "node-1");
  EXPECT_EQ(event.item_index(), 2);
  EXPECT_EQ(event.item_count(), 5);
  EXPECT_EQ(event.item_key(), "a.png");
}

TEST(NodeContext, EmitMergesDetailsAndTakesOutTheMessage) {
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

TEST(NodeContext, ProgressChecksCountsBeforeEmitting) {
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
    EXPECT_EQ(h.events.size(), c.outcome.kind.empty() ? 1u : 0u);
  }
  Harness h;
  h.context().progress(3, 3);
  h.context().progress(1, 4, "tile T001", "upload", true);
  EXPECT_EQ(h.events[0].to_public_dict()["data"], json(R"({"completed": 3, "total": 3, "fraction": 1.0})"));
  EXPECT_EQ(h.events[1].to_public_dict()["data"],
            json(R"({"completed": 1, "total": 4, "fraction": 0.25, "item": "tile T001", "phase": "upload",
                     "indeterminate": true})"));
}

TEST(NodeContext, WithoutJobContextIsNeverCancelledAndForwardsNothing) {
  Harness h;
  const auto ctx = h.context();
  EXPECT_FALSE(ctx.cancelled());
  EXPECT_NO_THROW(ctx.check_cancelled());
  EXPECT_EQ(ctx.job(), nullptr);
  EXPECT_EQ(ctx.job_context(), nullptr);
  EXPECT_EQ(outcome_of([&] { ctx.work_dir(); }),
            (Outcome{"AttributeError", "'NodeContext' object has no attribute 'work_dir'"}));
  EXPECT_EQ(outcome_of([&] { ctx.image_store(); }),
            (Outcome{"AttributeError", "'NodeContext' object has no attribute 'image_store'"}));
}

TEST(NodeContext, ForwardsMembersTheJobContextOffers) {
  RecordingContext job;
  Harness h;
  const auto ctx = h.context(&job);
  EXPECT_FALSE(ctx.allow_side_effects());
  EXPECT_EQ(outcome_of([&] { ctx.paths(); }),
            (Outcome{"AttributeError", "'RecordingContext' object has no attribute 'paths'"}));
  EXPECT_EQ(ctx.execution_plan(), nullptr);
  EXPECT_TRUE(ctx.spending_context().is_null());
}

TEST(NodeContext, CancellationUsesTheContextsOwnCheckFirst) {
  const struct {
    bool offers_check;
    bool offers_cancelled;
    bool cancelled;
    const char* raised;  // kind, or "" for none
  } cases[] = {
      {true, true, true, "JobCancelledError"},  {true, true, false, ""},
      {false, true, true, "ExecutionCancelled"}, {false, true, false, ""},
      {false, false, true, ""},
  };
  for (const auto& c : cases) {
    RecordingContext job;
    job.offers_check = c.offers_check;
    job.offers_cancelled = c.offers_cancelled;
    job.is_cancelled_flag = c.cancelled;
    Harness h;
    const auto ctx = h.context(&job);
    EXPECT_EQ(outcome_of([&] { ctx.check_cancelled(); }).kind, c.raised);
    EXPECT_EQ(ctx.cancelled(), c.offers_cancelled && c.cancelled);
    EXPECT_EQ(outcome_of([&] { executor::check_cancelled(&job); }).kind, c.raised);
  }
  EXPECT_FALSE(is_cancelled(nullptr));
  EXPECT_NO_THROW(executor::check_cancelled(nullptr));
}

TEST(NodeContext, CancellationErrorsAreCancellations) {
  RecordingContext job;
  job.offers_check = false;
  job.is_cancelled_flag = true;
  try {
    executor::check_cancelled(&job);
    FAIL() << "not cancelled";
  } catch (const jobs::Cancellation&) {
    SUCCEED();
  }
}

TEST(ForwardEvent, ReachesTheCallbackThenTheJobLog) {
  RecordingContext job;
  std::vector<std::string> seen;
  Mapping data;
  data.set("item_count", Value(3));
  const ExecutionEvent event = ExecutionEvent::for_node("node_completed", "n", data);
  forward_event(event, &job, [&](const ExecutionEvent& e) {
    EXPECT_TRUE(job.emitted.empty());
    seen.push_back(e.kind());
  });
  EXPECT_EQ(seen, std::vector<std::string>{"node_completed"});
  ASSERT_EQ(job.emitted.size(), 1u);
  EXPECT_EQ(job.emitted[0].first, "node_completed");
  EXPECT_EQ(job.emitted[0].second["data_item_count"], 3);
  EXPECT_TRUE(job.emitted[0].second["item_count"].is_null());
  EXPECT_NO_THROW(forward_event(event, nullptr, nullptr));
}

}  // namespace
}  // namespace tessary::executor
