// The service start-up pieces: the fixed messages, the port claim, the
// service thread's categories and the readiness wait against real servers on
// loopback ports of their own.
#include "desktop/native_service_startup.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "server/http_server.hpp"
#include "support/test_support.hpp"
#include "support/wildcard_listener.hpp"

namespace tessary::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on a free port whose every answer is `status` and `body`, sent
// after `delay`.
struct FakeService {
  // The constructor binds the port but does not serve. Requests are answered once start() is
  // called, either by the test or through the service thread.
  FakeService(int status, std::string body, std::chrono::milliseconds delay = 0ms)
      : http([=](server::HttpRequest&) {
          // The delay sits inside the handler, so the connection is accepted in time and it is the
          // answer that comes late.
          std::this_thread::sleep_for(delay);
          server::HttpResponse response;
          response.status = status;
          response.content_type = "application/json";
          response.body = body;
          return response;
        }) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    port = http.bind(0);
  }
  ~FakeService() { http.stop(); }
  server::HttpServer http;
  int port = 0;
};

// Returns the journal's startup events in file order. A missing journal gives an empty array,
// because the stream fails to open and the loop does not run, and one test relies on that to show
// that nothing was written.
core::Json journal_events(const fs::path& folder) {
  core::Json events = core::Json::array();
  std::ifstream in(folder / "events.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    core::Json event = core::parse_json(line);
    if (event.value("event", "") == "startup") events.push_back(std::move(event));
  }
  return events;
}

// The expected category is a separate column because a name outside the six falls back: "ready"
// and the empty string both become service_failed, with its message.
TEST(DesktopServiceStartupError, CarriesOneOfSixMessages) {
  struct Case {
    std::string category, expected_category, message;
  };
  const std::vector<Case> cases = {
      {"port_in_use", "port_in_use",
       "Kiv's local port 18757 is already in use by another application or Kiv instance. Please try again after the "
       "port becomes available."},
      {"port_unavailable", "port_unavailable",
       "Kiv could not use its local port 18757. The startup diagnostics may identify the cause."},
      {"service_failed", "service_failed",
       "Kiv's local service failed during startup. The startup diagnostics may identify the cause."},
      {"service_stopped", "service_stopped",
       "Kiv's local service stopped before startup finished. Please try opening Kiv again."},
      {"readiness_unavailable", "readiness_unavailable",
       "Kiv's local service started, but Kiv could not connect to it. The startup diagnostics may identify the "
       "cause."},
      {"still_starting", "still_starting",
       "Kiv's local service was still starting after 45 seconds. This startup attempt was cancelled. Please try "
       "opening Kiv again."},
      {"ready", "service_failed",
       "Kiv's local service failed during startup. The startup diagnostics may identify the cause."},
      {"", "service_failed",
       "Kiv's local service failed during startup. The startup diagnostics may identify the cause."},
  };
  for (const auto& c : cases) {
    const DesktopServiceStartupError error(c.category);
    EXPECT_EQ(error.category(), c.expected_category) << c.category;
    EXPECT_EQ(error.what(), c.message) << c.category;
  }
  const DesktopServiceStillStarting still;
  EXPECT_EQ(still.category(), "still_starting");
  // An address in use is told apart from the rest; a denied port and even error number 0 count as
  // port_unavailable.
  EXPECT_EQ(socket_failure_category(EADDRINUSE), "port_in_use");
  EXPECT_EQ(socket_failure_category(EACCES), "port_unavailable");
  EXPECT_EQ(socket_failure_category(0), "port_unavailable");
}

TEST(ReadinessAnswer, OnlyACompactStatusInA200BodyCounts) {
  struct Case {
    int status;
    std::string body;
    bool ready;
  };
  // The match is on the exact bytes "status":"ready", wherever they stand in the body. A space on
  // either side of the colon, another letter case or a status other than 200 makes the answer not
  // ready.
  const std::vector<Case> cases = {
      {200, R"({"status":"ready"})", true},
      {200, R"({"ok":true,"status":"ready","x":1})", true},
      {200, std::string("\xff\xfe") + R"("status":"ready")", true},  // raw bytes, never decoded
      {200, R"({"status": "ready"})", false},
      {200, R"({"status" :"ready"})", false},
      {200, R"({"Status":"ready"})", false},
      {200, R"({"status":"starting"})", false},
      {503, R"({"status":"ready"})", false},
      {200, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ready_answer(c.status, c.body), c.ready) << c.status << " " << c.body;
}

TEST(WaitForReady, AnswersReadyOnlyForAReadyAnswerBeforeTheDeadline) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::chrono::milliseconds delay, timeout;
    bool ready;
  };
  // The passing case gets 60 s so that a busy machine cannot fail it, while the failing ones use
  // their whole timeout and are kept short. In the last one the answer takes 1500 ms against a
  // limit of 600.
  const std::vector<Case> cases = {
      {"compact", 200, R"({"status":"ready"})", 0ms, 60s, true},
      {"space after the colon", 200, R"({"status": "ready"})", 0ms, 700ms, false},
      {"not ready", 503, R"({"status":"ready"})", 0ms, 700ms, false},
      {"late answer", 200, R"({"status":"ready"})", 1500ms, 600ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(c.status, c.body, c.delay);
    service.http.start();
    const auto began = Clock::now();
    EXPECT_EQ(wait_for_ready(service.port, c.timeout), c.ready);
    if (!c.ready) {
      // The wait may overrun its timeout by at most 1500 ms. For the late answer that means
      // returning before 2100 ms.
      EXPECT_LT(Clock::now() - began, c.timeout + 1500ms);
    }
  }
  // Nobody listening: false once the time is out.
  int free_port = 0;
  {
    // Binds a port just to learn a free number. The service is destroyed at the end of the block,
    // so nothing listens there when the wait begins.
    FakeService gone(200, "");
    free_port = gone.port;
  }
  EXPECT_FALSE(wait_for_ready(free_port, 500ms));
}

TEST(ServiceStartupState, TheThreadsEndEndsTheWaitWithItsCategory) {
  struct Case {
    const char* name;
    std::function<void(ServiceStartupState&)> startup;
    std::string category;
  };
  // The exception type makes no difference: the project's RuntimeError and a plain
  // std::runtime_error both end as service_failed. A thread that ends on request without an error
  // is reported as service_stopped.
  const std::vector<Case> cases = {
      {"start-up failed", [](ServiceStartupState&) { throw RuntimeError("config.json could not be read"); },
       "service_failed"},
      {"start-up failed with a foreign error", [](ServiceStartupState&) { throw std::runtime_error("x"); },
       "service_failed"},
      {"ended without a category", [](ServiceStartupState& state) { state.request_exit(); }, "service_stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(200, R"({"status":"ready"})");
    // Declared after the service, so it is destroyed first, while the server its thread works with
    // still exists.
    ServiceStartupState state;
    state.launch([&] { c.startup(state); }, service.http);
    const auto began = Clock::now();
    try {
      // Passing the state lets the wait notice that the thread has ended. The port is bound, so
      // without the state the wait would go on for the full 60 s.
      wait_for_ready(service.port, 60s, &state);
      ADD_FAILURE() << "the wait did not raise";
    } catch (const DesktopServiceStartupError& error) {
      EXPECT_EQ(error.category(), c.category);
    }
    // Far below the 60 s timeout, which proves that the thread's end cut the wait short.
    EXPECT_LT(Clock::now() - began, 10s);
    EXPECT_TRUE(state.finished());
    EXPECT_FALSE(service.http.running());
  }
}

TEST(ServiceStartupState, RunsTheStartUpThenServesUntilAskedToExit) {
  FakeService service(200, R"({"status":"ready"})");
  ServiceStartupState state;
  std::string thread_name;
  state.launch(
      [&] {
        // Linux limits a thread name to 15 characters and a terminator, so 32 bytes are enough and
        // "kiv-local-api", at 13, is not cut.
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        thread_name = name;
      },
      service.http);
  // Readiness also means that the start-up function has returned, since the server starts after
  // it. That makes it correct to read thread_name here without a lock.
  EXPECT_TRUE(wait_for_ready(service.port, 60s, &state));
  EXPECT_EQ(thread_name, "kiv-local-api");
  EXPECT_FALSE(state.finished());
  EXPECT_NO_THROW(state.raise_if_ended());
  state.request_exit();
  EXPECT_TRUE(state.wait_finished(60s));
  // An end that was asked for leaves no category, unlike a start-up that throws.
  EXPECT_EQ(state.category(), std::nullopt);
  service.http.stop();
}

// A wait that runs out is classified: the thread's own category when it
// ended, `readiness_unavailable` once the server started, else the service
// is still starting.
TEST(AwaitService, ClassifiesAWaitThatRanOut) {
  struct Case {
    const char* name;
    int status;
    bool release_startup;  // the start-up finishes and the server starts
    bool end_thread;       // the thread ends before the wait does
    std::string category;
    bool still_starting;
  };
  const std::vector<Case> cases = {
      {"started, never ready", 503, true, false, "readiness_unavailable", false},
      {"started, answering with a spaced body", 200, true, false, "readiness_unavailable", false},
      {"start-up still running", 200, false, false, "still_starting", true},
      {"thread ended with its own failure", 200, false, true, "service_failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The space after the colon keeps this body from counting as ready, so no case can succeed and
    // each must be classified.
    FakeService service(c.status, R"({"status": "ready"})");
    ServiceStartupState state;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = c.release_startup;
    // The start-up blocks until released, which models a slow start. With end_thread set it skips
    // the wait and throws, and that failure must win over the exit it requested first.
    state.launch(
        [&] {
          if (c.end_thread) state.request_exit();
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return released || c.end_thread; });
          if (c.end_thread) throw std::runtime_error("ended");
        },
        service.http);
    // The server must be running before the wait begins, or the case could be classified as still
    // starting. The loop has its own 60 s limit so that a server that fails to start does not hang
    // the test.
    if (c.release_startup) {
      const auto deadline = Clock::now() + 60s;
      while (!service.http.running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
    try {
      // The callback tells await_service whether the server has started, which separates
      // readiness_unavailable from still_starting once the 1500 ms are over.
      await_service(
          service.port, state, [&] { return service.http.running(); }, 1500ms);
      ADD_FAILURE() << "the wait did not raise";
    } catch (const DesktopServiceStartupError& error) {
      EXPECT_EQ(error.category(), c.category);
      // The type is checked as well as the category, because a caller can catch
      // DesktopServiceStillStarting on its own. Catching by reference keeps the dynamic type for
      // this cast.
      EXPECT_EQ(dynamic_cast<const DesktopServiceStillStarting*>(&error) != nullptr, c.still_starting);
    }
    {
      // A start-up that is still blocked must be released before the thread can end. The flag
      // changes under the mutex so that the wake-up cannot slip between the thread's check and its
      // wait.
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    state.request_exit();
    EXPECT_TRUE(state.wait_finished(60s));
    service.http.stop();
  }
}

// A service thread that does not end within its grace after a failed start
// ends the process with 1 once the clean-up message is out; one that ends
// lets the launcher go on.
TEST(FinishFailedStartup, AThreadThatWillNotEndEndsTheProcess) {
  test::TempDir dir;
  const fs::path journal = dir.path() / "journal";
  {
    FakeService service(200, R"({"status":"ready"})");
    ServiceStartupState state;
    // This start-up returns at once, so the thread can end well within the 60 s grace and
    // finish_failed_startup returns to its caller.
    state.launch([] {}, service.http);
    const auto began = Clock::now();
    finish_failed_startup(state, journal, 1.0, false, 60s);
    EXPECT_LT(Clock::now() - began, 30s);
    EXPECT_TRUE(state.finished());
    service.http.stop();
    // A clean-up that finishes leaves no entry in the journal.
    EXPECT_TRUE(journal_events(journal).empty());
  }
  for (const bool still_starting : {false, true}) {
    SCOPED_TRACE(still_starting);
    const std::string expected =
        still_starting ? "Startup took longer than expected.\n\nKiv's local service did not finish starting within "
                         "45 seconds. Kiv will close when you dismiss this message. Startup may have been "
                         "interrupted. Please try opening it again.\n"
                       : "Kiv could not open.\n\nKiv could not finish stopping its local service after a startup "
                         "error. Kiv will close when you dismiss this message. Startup may have been interrupted. "
                         "Please try opening it again.\n";
    // The statement runs in a child process, so the expected exit does not end the test program.
    // The exit code must be 1 and the text is looked for in the child's standard error.
    EXPECT_EXIT(
        {
          FakeService service(200, R"({"status":"ready"})");
          ServiceStartupState state;
          // A start-up that never returns.
          state.launch([] { std::this_thread::sleep_for(std::chrono::hours(1)); }, service.http);
          finish_failed_startup(state, journal, 7.0, still_starting, 200ms);
          std::exit(0);
        },
        testing::ExitedWithCode(1), testing::HasSubstr(expected));
  }
  const core::Json events = journal_events(journal);
  // One event from each of the two children. The journal is a file, so what they wrote outlives
  // them.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event["stage"], "desktop_cleanup_incomplete");
    EXPECT_EQ(event["status"], "error");
  }
}

TEST(ClaimDesktopListener, AHeldPortIsInUseAndJournalledWithoutContent) {
  test::TempDir dir;
  // Another program holds the port on every interface.
  test::WildcardListener holder;
  const int port = holder.port();

  server::HttpServer http([](server::HttpRequest&) { return server::HttpResponse{}; });
  try {
    // The claim must fail although this server would bind the loopback address and the holder has
    // the wildcard one.
    claim_desktop_listener(http, port, dir.path() / "journal");
    ADD_FAILURE() << "the port was claimed";
  } catch (const DesktopServiceStartupError& error) {
    EXPECT_EQ(error.category(), "port_in_use");
    // The message names the port that was really asked for, not a fixed number.
    EXPECT_NE(std::string(error.what()).find(std::to_string(port)), std::string::npos) << error.what();
  }
  // Must come before the second claim, which needs the port free.
  holder.close();
  const core::Json events = journal_events(dir.path() / "journal");
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["stage"], "desktop_port_in_use");
  EXPECT_EQ(events[0]["status"], "error");
  EXPECT_EQ(events[0]["duration_ms"], 0);
  // The user's message may name the port, but the journal entry must not contain it anywhere, so
  // the whole event is searched as text.
  EXPECT_EQ(events[0].dump().find(std::to_string(port)), std::string::npos);
  // Free again, it is ours.
  server::HttpServer again([](server::HttpRequest&) { return server::HttpResponse{}; });
  EXPECT_EQ(claim_desktop_listener(again, port, dir.path() / "journal"), port);
  again.stop();
}

TEST(RecordStartupCategory, JournalsKnownCategoriesWithTheirStatus) {
  test::TempDir dir;
  struct Case {
    std::string category;
    std::string status;  // empty: not journalled
  };
  const std::vector<Case> cases = {
      {"ready", "ok"},
      {"closed", "ok"},
      {"still_starting", "degraded"},
      {"service_failed", "error"},
      {"cleanup_incomplete", "error"},
      {"shutdown_interrupted", "error"},
      {"bogus", ""},
      {"", ""},
  };
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    record_startup_category(dir.path(), c.category, 12.5);
    // The stage is the category with a prefix, so "closed" is expected as "desktop_closed" with
    // status "ok". The unknown names add nothing to the list.
    if (!c.status.empty()) expected.emplace_back("desktop_" + c.category, c.status);
  }
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& event : journal_events(dir.path())) {
    found.emplace_back(event["stage"].get<std::string>(), event["status"].get<std::string>());
  }
  // Comparing whole lists checks the order as well, and shows that "bogus" and the empty category
  // left no event behind.
  EXPECT_EQ(found, expected);
  // A journal that cannot be written is no failure of the caller.
  test::spit(dir.path() / "file", "x");
  // "file" is a regular file, so no folder can be created below it and the write has to fail.
  EXPECT_NO_THROW(record_startup_category(dir.path() / "file" / "below", "ready"));
}

}  // namespace
}  // namespace tessary::desktop
