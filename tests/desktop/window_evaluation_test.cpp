// The close-aware page call against a scripted main thread: refused on the
// main thread, the first completion wins, a window that closes mid-wait ends
// the wait within a slice or two, and after shutdown no call reaches the
// main thread at all.
#include "desktop/window_evaluation.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::desktop::window_evaluation_test {

using core::Json;
using test::Outcome;

// A main thread of its own that runs scheduled steps; each call is answered
// by `answer` (or left unanswered).
class ScriptedTarget final : public EvaluationTarget {
 public:
  std::function<void(std::function<void(std::optional<std::string>)>)> answer;
  std::atomic<bool> closed{false};
  std::atomic<int> scheduled{0};
  std::atomic<bool> started_anywhere{false};
  bool has_view = true;

  ScriptedTarget() : main_([this] { loop(); }) {}
  ~ScriptedTarget() override {
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    main_.join();
  }
  bool window_closed() const override { return closed.load(); }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_.get_id(); }
  void schedule_on_main(std::function<void()> step) override {
    ++scheduled;
    {
      std::lock_guard hold(lock_);
      steps_.push_back(std::move(step));
    }
    wake_.notify_all();
  }
  bool start_call(std::string_view, const Json&, std::function<void(std::optional<std::string>)> done) override {
    started_anywhere = true;
    if (!has_view) return false;
    if (answer) answer(std::move(done));
    return true;
  }
  // Runs `action` on the scripted main thread and waits for it.
  void on_main(const std::function<void()>& action) {
    std::promise<void> ran;
    schedule_on_main([&] {
      action();
      ran.set_value();
    });
    ran.get_future().wait();
  }

 private:
  void loop() {
    std::unique_lock hold(lock_);
    while (true) {
      wake_.wait(hold, [this] { return stopping_ || !steps_.empty(); });
      if (steps_.empty()) return;
      auto step = std::move(steps_.front());
      steps_.pop_front();
      hold.unlock();
      step();
      hold.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> steps_;
  bool stopping_ = false;
  std::thread main_;
};

constexpr const char* CLOSED = "The native window closed during JavaScript evaluation";

TEST(WindowEvaluationTest, AnswersParseAndTheFirstCompletionWins) {
  ScriptedTarget target;
  target.answer = [](auto done) {
    done(R"({"ok":true})");
    done(R"({"ok":false})");
  };
  EXPECT_EQ(evaluate_close_aware(target, "return {ok: true};", Json::object()), (Json{{"ok", true}}));
  target.answer = [](auto done) { done("not json"); };
  EXPECT_EQ(evaluate_close_aware(target, "", Json::object()), "not json");
  target.answer = [](auto done) { done(std::nullopt); };
  EXPECT_EQ(evaluate_close_aware(target, "", Json::object()), Json());
  // A later answer, from the main loop, still arrives.
  target.answer = [&target](auto done) { target.schedule_on_main([done] { done("7"); }); };
  EXPECT_EQ(evaluate_close_aware(target, "", Json::object()), 7);
}

TEST(WindowEvaluationTest, RefusedOnTheMainThreadAndForAClosedWindow) {
  ScriptedTarget target;
  Outcome on_main;
  target.on_main([&] { on_main = test::outcome_of([&] { evaluate_close_aware(target, "", Json::object()); }); });
  EXPECT_EQ(on_main, (Outcome{"RuntimeError", "Native JavaScript evaluation requires a worker thread"}));

  target.has_view = false;
  EXPECT_EQ(test::outcome_of([&] { evaluate_close_aware(target, "", Json::object()); }),
            (Outcome{"RuntimeError", CLOSED}));
  target.closed = true;
  const int before = target.scheduled.load();
  EXPECT_EQ(test::outcome_of([&] { evaluate_close_aware(target, "", Json::object()); }),
            (Outcome{"RuntimeError", CLOSED}));
  EXPECT_EQ(target.scheduled.load(), before);
}

TEST(WindowEvaluationTest, AWindowClosingMidWaitEndsTheWaitWithinTwoTenthsOfASecond) {
  ScriptedTarget target;
  std::function<void(std::optional<std::string>)> kept;
  target.answer = [&](auto done) { kept = std::move(done); };  // never answers
  auto waiting = std::async(
      std::launch::async, [&] { return test::outcome_of([&] { evaluate_close_aware(target, "", Json::object()); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto closed_at = std::chrono::steady_clock::now();
  target.closed = true;
  EXPECT_EQ(waiting.get(), (Outcome{"RuntimeError", CLOSED}));
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::milliseconds(200));
  // The answer arriving afterwards is ignored.
  target.on_main([&] {
    if (kept) kept("1");
  });
}

TEST(WindowEvaluationTest, AfterShutdownNothingReachesTheMainThread) {
  // The shutdown flag is for the whole process and stays set: a child
  // process of its own sets it.
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    {
      ScriptedTarget target;
      std::function<void(std::optional<std::string>)> kept;
      target.answer = [&](auto done) { kept = std::move(done); };
      auto waiting = std::async(std::launch::async, [&] {
        return test::outcome_of([&] { evaluate_close_aware(target, "", Json::object()); });
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto stopped_at = std::chrono::steady_clock::now();
      shut_down_evaluations();
      if (waiting.get().message != CLOSED) code |= 1;
      if (std::chrono::steady_clock::now() - stopped_at > std::chrono::milliseconds(200)) code |= 2;
      const int scheduled = target.scheduled.load();
      if (test::outcome_of([&] { evaluate_close_aware(target, "", Json::object()); }).message != CLOSED) code |= 4;
      if (target.scheduled.load() != scheduled) code |= 8;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(evaluations_shut_down());
}

// The started form: the answer goes from the main thread to `done` once;
// a closed window or one without a view answers nothing at once.
TEST(WindowEvaluationTest, AStartedCallHandsItsFirstAnswerStraightFromTheMainThread) {
  auto target = std::make_shared<ScriptedTarget>();
  struct Got {
    std::optional<Json> answer;
    std::thread::id on;
  };
  const auto start = [&](const Json& arguments) {
    auto got = std::make_shared<std::promise<Got>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    start_close_aware(target, "return args;", arguments, [got, calls](std::optional<Json> answer) {
      if (++*calls == 1) got->set_value({std::move(answer), std::this_thread::get_id()});
    });
    return std::make_pair(got->get_future().get(), calls);
  };
  target->answer = [](auto done) {
    done(R"({"ok":true})");
    done(R"({"ok":false})");
  };
  std::thread::id main;
  target->on_main([&] { main = std::this_thread::get_id(); });
  const auto [first, calls] = start(Json{{"id", 1}});
  EXPECT_EQ(first.answer, (Json{{"ok", true}}));
  EXPECT_EQ(first.on, main);
  target->on_main([] {});  // every step queued so far has run
  EXPECT_EQ(calls->load(), 1);
  target->answer = [](auto done) { done("not json"); };
  EXPECT_EQ(start(Json::object()).first.answer, Json("not json"));

  target->has_view = false;
  EXPECT_EQ(start(Json::object()).first.answer, std::nullopt);
  target->closed = true;
  const int scheduled = target->scheduled.load();
  const auto closed = start(Json::object()).first;
  EXPECT_EQ(closed.answer, std::nullopt);
  EXPECT_EQ(closed.on, std::this_thread::get_id());
  EXPECT_EQ(target->scheduled.load(), scheduled);
}

}  // namespace tessary::desktop::window_evaluation_test
