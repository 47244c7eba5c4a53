// The close review against a scripted page, scripted questions and a real
// job queue: one review per close, the page's answers and its silence, the
// attempt ids, the roll-back, a stop signal's review without questions, and
// the wait after the window closed.
#include "desktop/desktop_close_review.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/job_queue.hpp"

namespace tessary::desktop::desktop_close_review_test {

using core::Json;
using namespace std::chrono_literals;

// A page whose three close functions answer as the test says; it records
// every call with its arguments.
class ScriptedPage {
 public:
  std::function<Json()> activity = [] { return Json(false); };
  std::function<Json(const Json& id)> prepare = [](const Json&) { return Json{{"ok", true}}; };
  bool has_prepare = true;

  // A call that outlived its caller's wait still runs on its worker thread:
  // the page, and the functions it holds, stay until every call returned.
  ~ScriptedPage() {
    std::unique_lock hold(lock_);
    idle_.wait(hold, [&] { return running_ == 0; });
  }

  PageFunctionCaller caller() {
    return [this](std::string_view body, const Json& arguments) -> Json {
      const Running call(*this);
      const std::string text(body);
      if (text.find("kivDesktopCloseActivity") != std::string::npos) return activity();
      if (text.find("kivPrepareDesktopClose") != std::string::npos) {
        note("prepare", arguments);
        return has_prepare ? prepare(arguments["id"]) : Json{{"ok", false}};
      }
      if (text.find("kivAbortDesktopClose") != std::string::npos) note("abort", arguments);
      return true;
    };
  }
  std::vector<std::pair<std::string, Json>> calls() {
    std::lock_guard hold(lock_);
    return calls_;
  }

 private:
  void note(const std::string& what, const Json& arguments) {
    std::lock_guard hold(lock_);
    calls_.emplace_back(what, arguments);
  }
  struct Running {
    explicit Running(ScriptedPage& page) : page(page) {
      std::lock_guard hold(page.lock_);
      ++page.running_;
    }
    ~Running() {
      std::lock_guard hold(page.lock_);
      if (--page.running_ == 0) page.idle_.notify_all();
    }
    ScriptedPage& page;
  };
  std::mutex lock_;
  std::condition_variable idle_;
  int running_ = 0;
  std::vector<std::pair<std::string, Json>> calls_;
};

// Jobs that run until released.
class HeldJobs {
 public:
  HeldJobs()
      : queue_(
            [this](const Json&, jobs::JobContext&) {
              std::unique_lock hold(lock_);
              ++started_;
              changed_.notify_all();
              changed_.wait(hold, [&] { return released_; });
              return Json::object();
            },
            {}) {}
  ~HeldJobs() {
    release();
    queue_.close(60.0);
  }
  jobs::JobQueue& queue() { return queue_; }
  void release() {
    std::lock_guard hold(lock_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_started(int count) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, 60s, [&] { return started_ >= count; });
  }
  int started() {
    std::lock_guard hold(lock_);
    return started_;
  }
  std::string status(const std::string& id) { return queue_.get(id)["status"].get<std::string>(); }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
  jobs::JobQueue queue_;
};

// The operations of one window: questions answered as scripted, each asked
// one recorded.
struct Window {
  ScriptedPage page;
  DesktopCloseAttemptState attempts;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> media_aborted{false};
  bool close_over_work = false;
  bool close_unsaved = false;
  std::mutex lock;
  std::vector<std::string> asked;

  DesktopCloseOperations operations(jobs::JobQueue& jobs) {
    DesktopCloseOperations operations;
    operations.jobs = &jobs;
    operations.confirm = [this] {
      note("work");
      return close_over_work;
    };
    operations.confirm_unsaved = [this](const std::string& reason) {
      note(reason);
      return close_unsaved;
    };
    operations.prepare_save = [this] { return prepare_desktop_close_state(page.caller(), attempts); };
    operations.abort_save = [this] { abort_desktop_close_state(page.caller(), attempts); };
    operations.active_work = [this] { return desktop_close_activity(page.caller(), attempts); };
    operations.prepare_media = [] { return true; };
    operations.abort_media = [this] { media_aborted = true; };
    operations.destroy = [this] { destroyed = true; };
    return operations;
  }
  void note(const std::string& what) {
    std::lock_guard hold(lock);
    asked.push_back(what);
  }
  std::vector<std::string> questions() {
    std::lock_guard hold(lock);
    return asked;
  }
};

TEST(CloseReview, TwoClosesStartOneReviewAndASavedQuietPageCloses) {
  HeldJobs jobs;
  Window window;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  window.page.prepare = [answered](const Json&) {
    answered.wait();
    return Json{{"ok", true}};
  };
  DesktopCloseGuard guard(window.operations(jobs.queue()));
  EXPECT_FALSE(guard());
  EXPECT_FALSE(guard());  // vetoed silently: a review runs
  answer.set_value();
  ASSERT_TRUE(guard.wait_completed(60s));
  EXPECT_TRUE(window.destroyed);
  EXPECT_TRUE(window.questions().empty());
  EXPECT_FALSE(guard.interruption_approved());
  std::size_t prepares = 0;
  for (const auto& [what, arguments] : window.page.calls()) prepares += what == "prepare";
  EXPECT_EQ(prepares, 1u);
  // The closing event the destroy raises passes.
  EXPECT_TRUE(guard());
}

TEST(CloseReview, MissingPageFunctionsAskAboutWorkAndUnsavedChanges) {
  HeldJobs jobs;
  Window window;
  // No activity function: null, which counts as active; no save function.
  window.page.activity = [] { return Json(nullptr); };
  window.page.has_prepare = false;
  window.close_over_work = true;
  DesktopCloseGuard guard(window.operations(jobs.queue()));
  EXPECT_FALSE(guard());
  ASSERT_TRUE(guard.wait_completed(60s));
  EXPECT_EQ(window.questions(), (std::vector<std::string>{"work", "save_failed"}));
  // "Keep Open" to the unsaved question: everything rolled back.
  EXPECT_FALSE(window.destroyed);
  EXPECT_TRUE(window.media_aborted);
  EXPECT_FALSE(guard.allowed());
}

TEST(CloseReview, ASaveThatComesTooLateIsCancelledAndReadBackAsCancelled) {
  ScriptedPage page;
  DesktopCloseAttemptState attempts;
  std::promise<void> late;
  std::shared_future<void> released = late.get_future().share();
  page.prepare = [released](const Json&) {
    released.wait();
    return Json{{"ok", true}};
  };
  EXPECT_EQ(prepare_desktop_close_state(page.caller(), attempts, 200ms),
            Json::parse(R"({"ok": false, "reason": "save_failed"})"));
  late.set_value();
  const auto calls = page.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("prepare"), Json{{"id", 1}}));
  EXPECT_EQ(calls[1], std::make_pair(std::string("abort"), Json{{"id", 1}}));

  HeldJobs jobs;
  Window window;
  DesktopCloseGuard guard(window.operations(jobs.queue()));
  EXPECT_EQ(desktop_close_status(&guard, attempts, 1), Json::parse(R"({"request_id": 1, "cancelled": true})"));
  EXPECT_EQ(desktop_close_status(&guard, attempts, 1.0), Json::parse(R"({"request_id": 1, "cancelled": true})"));
  EXPECT_EQ(desktop_close_status(nullptr, attempts, 1), Json::parse(R"({"request_id": 1, "cancelled": false})"));
  for (const Json& bad : {Json(true), Json(1.5), Json(-1), Json(0), Json(9007199254740992LL), Json("1"), Json()}) {
    EXPECT_EQ(desktop_close_status(&guard, attempts, bad), Json::parse(R"({"request_id": 0, "cancelled": false})"))
        << bad.dump();
  }
  // The attempt the page's own answer names, never another.
  EXPECT_EQ(desktop_close_status(&guard, attempts, 2)["cancelled"], false);
}

TEST(CloseReview, AttemptIdsStayWithinWhatAPageNumberHolds) {
  ScriptedPage page;
  struct Case {
    std::int64_t stored;
    Json answer;
    Json first_id;
  };
  const Case cases[] = {
      {0, Json{{"ok", true}}, 1},
      {-5, Json{{"ok", false}, {"reason", "save_failed"}}, nullptr},
      {9007199254740990LL, Json{{"ok", true}}, 9007199254740991LL},
      {9007199254740991LL, Json{{"ok", false}, {"reason", "save_failed"}}, nullptr},
  };
  for (const Case& c : cases) {
    DesktopCloseAttemptState attempts;
    attempts.attempt_id = c.stored;
    std::vector<Json> seen;
    page.prepare = [&](const Json& id) {
      seen.push_back(id);
      return Json{{"ok", true}};
    };
    EXPECT_EQ(prepare_desktop_close_state(page.caller(), attempts, 60s), c.answer) << c.stored;
    EXPECT_EQ(seen.empty() ? Json() : seen.front(), c.first_id) << c.stored;
  }
  // The page's own answers: only {ok: true} is saved, only the four reasons are kept.
  const std::pair<Json, Json> answers[] = {
      {Json{{"ok", 1}}, Json::parse(R"({"ok": false, "reason": "save_failed"})")},
      {Json("no"), Json::parse(R"({"ok": false, "reason": "save_failed"})")},
      {Json{{"ok", false}, {"reason", "elsewhere"}}, Json::parse(R"({"ok": false, "reason": "save_failed"})")},
      {Json{{"ok", false}, {"reason", "asset_editing"}}, Json::parse(R"({"ok": false, "reason": "asset_editing"})")},
      {Json{{"ok", false}, {"reason", "restoring"}}, Json::parse(R"({"ok": false, "reason": "restoring"})")},
  };
  for (const auto& [given, expected] : answers) {
    DesktopCloseAttemptState attempts;
    page.prepare = [given = given](const Json&) { return given; };
    EXPECT_EQ(prepare_desktop_close_state(page.caller(), attempts, 60s), expected) << given.dump();
  }
}

TEST(CloseReview, CloseOverJobsDropsTheQueuedAndKeepOpenResumesThem) {
  {
    HeldJobs jobs;
    Window window;
    window.close_over_work = true;
    const std::string running = jobs.queue().enqueue(Json::object());
    ASSERT_TRUE(jobs.wait_started(1));
    const std::string queued_a = jobs.queue().enqueue(Json::object());
    const std::string queued_b = jobs.queue().enqueue(Json::object());
    DesktopCloseGuard guard(window.operations(jobs.queue()));
    EXPECT_FALSE(guard());
    ASSERT_TRUE(guard.wait_completed(60s));
    EXPECT_EQ(window.questions(), std::vector<std::string>{"work"});
    EXPECT_TRUE(window.destroyed);
    EXPECT_TRUE(guard.interruption_approved());
    EXPECT_TRUE(guard());  // the destroy's closing event: the queue drops what waits
    EXPECT_EQ(jobs.status(running), "running");
    jobs.release();
    EXPECT_EQ(jobs.queue().wait(running, 60.0)["status"], "done");
    // The queued ones end without ever starting.
    EXPECT_EQ(jobs.queue().wait(queued_a, 60.0)["status"], "cancelled");
    EXPECT_EQ(jobs.queue().wait(queued_b, 60.0)["status"], "cancelled");
    EXPECT_EQ(jobs.started(), 1);
  }
  {
    HeldJobs jobs;
    Window window;
    const std::string running = jobs.queue().enqueue(Json::object());
    ASSERT_TRUE(jobs.wait_started(1));
    const std::string queued = jobs.queue().enqueue(Json::object());
    DesktopCloseGuard guard(window.operations(jobs.queue()));
    EXPECT_FALSE(guard());
    ASSERT_TRUE(guard.wait_completed(60s));
    EXPECT_FALSE(window.destroyed);  // "Keep Open"
    jobs.release();
    EXPECT_EQ(jobs.queue().wait(running, 60.0)["status"], "done");
    EXPECT_EQ(jobs.queue().wait(queued, 60.0)["status"], "done");
  }
}

TEST(CloseReview, AStopSignalReviewsWithoutQuestionsAndApprovesTheInterruption) {
  HeldJobs jobs;
  Window window;
  window.page.activity = [] { return Json(true); };
  window.page.prepare = [](const Json&) { return Json{{"ok", false}, {"reason", "switching"}}; };
  DesktopCloseGuard guard(window.operations(jobs.queue()));
  EXPECT_TRUE(guard.close_without_questions());
  ASSERT_TRUE(guard.wait_completed(60s));
  EXPECT_TRUE(window.questions().empty());
  EXPECT_TRUE(window.destroyed);
  EXPECT_TRUE(guard.interruption_approved());
  EXPECT_FALSE(guard.close_without_questions());  // allowed already
}

// A stop signal while the user is being asked: once the answer kept the
// window open, the review runs again without questions and closes.
TEST(CloseReview, AStopSignalDuringAQuestionClosesOnceItIsAnswered) {
  HeldJobs jobs;
  Window window;
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  auto operations = window.operations(jobs.queue());
  operations.confirm_unsaved = [&](const std::string&) {
    asked.set_value();
    answered.wait();
    return false;  // "Keep Open"
  };
  window.page.prepare = [](const Json&) { return Json{{"ok", false}, {"reason", "restoring"}}; };
  DesktopCloseGuard guard(std::move(operations));
  EXPECT_FALSE(guard());
  asked.get_future().wait();
  EXPECT_FALSE(guard.close_without_questions());  // kept for later
  answer.set_value();
  ASSERT_TRUE(guard.wait_completed(60s));
  EXPECT_TRUE(window.destroyed);
  EXPECT_TRUE(guard.interruption_approved());
}

// A question that stays open until it is withdrawn, as a dialog nobody
// answers; withdrawing answers it with its keep button.
class UnansweredQuestion {
 public:
  bool ask(const std::string& what) {
    std::unique_lock hold(lock_);
    asked_.push_back(what);
    open_ = true;
    changed_.notify_all();
    changed_.wait(hold, [&] { return withdrawn_; });
    open_ = false;
    return false;
  }
  void withdraw() {
    std::lock_guard hold(lock_);
    ++withdrawals_;
    withdrawn_ = true;
    changed_.notify_all();
  }
  bool wait_open() {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, 60s, [&] { return open_; });
  }
  std::vector<std::string> asked() {
    std::lock_guard hold(lock_);
    return asked_;
  }
  int withdrawals() {
    std::lock_guard hold(lock_);
    return withdrawals_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  bool withdrawn_ = false;
  int withdrawals_ = 0;
  std::vector<std::string> asked_;
};

// A stop signal while a question is open (a logout with "Close Kiv?" on the
// screen): the question is withdrawn at once, nothing more is asked, the
// page still saves and the window closes with the interruption approved.
TEST(CloseReview, AStopSignalWithdrawsTheOpenQuestionAndClosesWithoutAskingMore) {
  struct Case {
    const char* name;
    bool active;
    const char* first_question;
  };
  for (const Case& c : {Case{"work question", true, "work"}, Case{"unsaved question", false, "switching"}}) {
    SCOPED_TRACE(c.name);
    HeldJobs jobs;
    Window window;
    UnansweredQuestion question;
    window.page.activity = [active = c.active] { return Json(active); };
    window.page.prepare = [](const Json&) { return Json{{"ok", false}, {"reason", "switching"}}; };
    auto operations = window.operations(jobs.queue());
    operations.confirm = [&] { return question.ask("work"); };
    operations.confirm_unsaved = [&](const std::string& reason) { return question.ask(reason); };
    operations.withdraw_questions = [&] { question.withdraw(); };
    DesktopCloseGuard guard(std::move(operations));
    EXPECT_FALSE(guard());
    ASSERT_TRUE(question.wait_open());
    EXPECT_FALSE(guard.close_without_questions());
    EXPECT_FALSE(guard.close_without_questions());  // a second signal withdraws nothing more
    ASSERT_TRUE(guard.wait_completed(60s));
    EXPECT_EQ(question.asked(), std::vector<std::string>{c.first_question});
    EXPECT_EQ(question.withdrawals(), 1);
    EXPECT_TRUE(window.destroyed);
    EXPECT_TRUE(guard.interruption_approved());
    EXPECT_EQ(window.page.calls().size(), 1u) << "the page saves once";
    EXPECT_FALSE(guard.questions_withdrawn());
  }
}

TEST(CloseReview, QuestionsSayWhatIsAtStake) {
  const std::string paid = " A paid provider request may continue and still be charged.";
  const CloseQuestion work = close_question(std::nullopt);
  EXPECT_EQ(work.message, "Closing Kiv may interrupt generation work or timeline exports." + paid);
  EXPECT_EQ(work.close_label, "Close");
  EXPECT_EQ(work.keep_label, "Keep Open");
  const CloseQuestion unknown = close_question(std::string("elsewhere"));
  EXPECT_EQ(unknown.message, close_question(std::string("save_failed")).message);
  EXPECT_EQ(unknown.close_label, "Close Anyway");
  const CloseQuestion interrupted = close_question(std::string("shutdown_interrupted"));
  EXPECT_EQ(interrupted.keep_label, "Wait");
  EXPECT_TRUE(interrupted.message.ends_with(paid));
  // No dialog at all counts as the keep choice.
  EXPECT_FALSE(confirm_desktop_close({}, std::string("save_failed")));
  EXPECT_FALSE(confirm_desktop_close([](const CloseQuestion&) -> bool { throw std::runtime_error("no display"); }));
}

TEST(CloseReview, WaitingAfterTheWindowClosedAsksAgainUntilTheWorkEnds) {
  std::atomic<bool> service_alive = true;
  std::vector<std::string> recorded;
  std::atomic<int> asked = 0;
  ShutdownOperations operations{.service_alive = [&] { return service_alive.load(); },
                                .wait_service = [&](std::chrono::milliseconds) { return !service_alive.load(); },
                                .jobs = nullptr,
                                .guard = nullptr,
                                .record = [&](std::string_view category) { recorded.emplace_back(category); },
                                .dialog =
                                    [&](const CloseQuestion& question) {
                                      EXPECT_EQ(question.keep_label, "Wait");
                                      // The third question finds the work ended by then.
                                      if (++asked == 3) service_alive = false;
                                      return false;
                                    },
                                .show_error = {},
                                .exit_now = [] { ADD_FAILURE() << "no exit after Wait"; },
                                .stop_requested = {},
                                .first_wait = 1ms,
                                .question_interval = 20ms,
                                .poll = 1ms};
  finish_desktop_shutdown(operations);
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(recorded, std::vector<std::string>{"shutdown_interrupted"});

  // "Close Anyway" over work that does not end: the process ends at once.
  bool exited = false;
  service_alive = true;
  operations.dialog = [](const CloseQuestion&) { return true; };
  operations.exit_now = [&] { exited = true; };
  recorded.clear();
  finish_desktop_shutdown(operations);
  EXPECT_TRUE(exited);
  EXPECT_EQ(recorded, (std::vector<std::string>{"shutdown_interrupted", "shutdown_interrupted"}));
}

// A stop signal after the window closed: while waiting for unfinished work
// it approves the interruption at once, and one that withdrew the open
// question counts as "Close Anyway"; no question comes after it.
TEST(CloseReview, AStopSignalAfterTheWindowClosedApprovesTheInterruption) {
  struct Case {
    const char* name;
    int signal_at_question;  // the question during which the signal comes (0: before any)
    int questions;           // questions asked in all
  };
  for (const Case& c : {Case{"while waiting", 0, 1}, Case{"during the question", 1, 1}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> signalled = false;
    std::atomic<int> asked = 0;
    // The work ends by itself after a while, so a signal left unread shows
    // as no exit instead of a wait without end.
    std::atomic<int> rounds = 0;
    bool exited = false;
    std::vector<std::string> recorded;
    ShutdownOperations operations{.service_alive = [&] { return rounds < 500; },
                                  .wait_service = [&](std::chrono::milliseconds) { return ++rounds >= 500; },
                                  .record = [&](std::string_view category) { recorded.emplace_back(category); },
                                  .dialog =
                                      [&](const CloseQuestion&) {
                                        if (++asked == c.signal_at_question)
                                          signalled = true;  // the withdrawn dialog answers "Wait"
                                        return false;
                                      },
                                  .show_error = {},
                                  .exit_now = [&] { exited = true; },
                                  .stop_requested =
                                      [&] {
                                        // Waiting after the first "Wait": the signal comes then.
                                        if (c.signal_at_question == 0 && asked > 0) signalled = true;
                                        return signalled.load();
                                      },
                                  .first_wait = 1ms,
                                  .question_interval = 60s,
                                  .poll = 1ms};
    finish_desktop_shutdown(operations);
    EXPECT_TRUE(exited);
    EXPECT_EQ(asked.load(), c.questions);
    EXPECT_EQ(recorded, (std::vector<std::string>{"shutdown_interrupted", "shutdown_interrupted"}));
  }
}

// A window whose calls answer by themselves, from a thread standing in for
// its main loop: it records where each call started, and keeps the unanswered
// ones until told.
class AnsweringWindow {
 public:
  std::function<std::optional<Json>(std::string_view body, const Json& arguments)> answer;
  std::atomic<bool> gone{false};

  ~AnsweringWindow() {
    for (auto& thread : threads_) thread.join();
  }
  PageFunctionCaller caller() {
    return PageFunctionCaller::answering(
        [this](std::string_view body, const Json& arguments, PageAnswerDone done) {
          std::lock_guard hold(lock_);
          started_on_.push_back(std::this_thread::get_id());
          const std::optional<Json> value = answer(body, arguments);
          if (value || !gone) {
            // A failure (nothing) while the window is still there is a page
            // error; a window that is gone never answers.
            threads_.emplace_back([value, done = std::move(done)] { done(value); });
          }
        },
        [this] { return gone.load(); });
  }
  std::vector<std::thread::id> started_on() {
    std::lock_guard hold(lock_);
    return started_on_;
  }

 private:
  std::mutex lock_;
  std::vector<std::thread::id> started_on_;
  std::vector<std::thread> threads_;
};

TEST(CloseReview, TheWindowsOwnAnswersReachTheReviewWithoutAWorkerOfItsOwn) {
  AnsweringWindow window;
  std::vector<std::pair<std::string, Json>> seen;
  window.answer = [&](std::string_view body, const Json& arguments) -> std::optional<Json> {
    const std::string text(body);
    if (text.find("kivDesktopCloseActivity") != std::string::npos) return Json(false);
    if (text.find("kivPrepareDesktopClose") != std::string::npos) {
      seen.emplace_back("prepare", arguments);
      return Json{{"ok", false}, {"reason", "switching"}};
    }
    seen.emplace_back("abort", arguments);
    return Json(true);
  };
  DesktopCloseAttemptState attempts;
  EXPECT_FALSE(desktop_close_activity(window.caller(), attempts, 60s));
  EXPECT_EQ(prepare_desktop_close_state(window.caller(), attempts, 60s),
            Json::parse(R"({"ok": false, "reason": "switching"})"));
  EXPECT_EQ(prepare_desktop_close_state(window.caller(), attempts, 60s, false), Json(false));
  abort_desktop_close_state(window.caller(), attempts);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Json>>{
                      {"prepare", Json{{"id", 1}}}, {"prepare", Json{{"id", 2}}}, {"abort", Json{{"id", 2}}}}));
  // Every call started on the asking thread itself.
  EXPECT_EQ(window.started_on(), std::vector<std::thread::id>(4, std::this_thread::get_id()));

  // Anything but a boolean, or a failed call, is activity.
  for (const std::optional<Json>& answer : {std::optional<Json>(Json("no")), std::optional<Json>(Json(0)),
                                            std::optional<Json>(Json()), std::optional<Json>()}) {
    window.answer = [&](std::string_view, const Json&) { return answer; };
    EXPECT_TRUE(desktop_close_activity(window.caller(), attempts, 60s)) << (answer ? answer->dump() : "failed");
  }
}

TEST(CloseReview, AWindowThatGoesEndsTheWaitForItsAnswer) {
  AnsweringWindow window;
  window.gone = true;
  window.answer = [](std::string_view, const Json&) { return std::optional<Json>(); };
  DesktopCloseAttemptState attempts;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(desktop_close_activity(window.caller(), attempts, 60s));
  EXPECT_EQ(prepare_desktop_close_state(window.caller(), attempts, 60s),
            Json::parse(R"({"ok": false, "reason": "save_failed"})"));
  // Far within the limits: the waits ended when they found the window gone.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  // A window that went is a failed call, not one out of time: nothing is
  // sent to a page that is gone. The unanswered calls stay in flight, so a
  // second question does not start another.
  EXPECT_EQ(attempts.cancelled_through, 0);
  EXPECT_TRUE(desktop_close_activity(window.caller(), attempts, 60s));
  EXPECT_EQ(prepare_desktop_close_state(window.caller(), attempts, 60s),
            Json::parse(R"({"ok": false, "reason": "save_failed"})"));
  EXPECT_EQ(window.started_on().size(), 2u);  // the activity and the save of attempt 1
  EXPECT_EQ(attempts.attempt_id, 1);
}

}  // namespace tessary::desktop::desktop_close_review_test
