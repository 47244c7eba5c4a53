// The hand-off on a scripted window: listeners only once the page asks,
// one attachment for racing callers, offers dispatched as events without
// paths, grants revoked with every document change, bounded waits for a
// document that never settles or an attachment that never ends, and the
// copy command's bounded publications.
#include "desktop/native_media_handoff_session.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/page_contract.hpp"
#include "sources/source_trust_store.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop::native_media_handoff_session_test {

using test::Outcome;

namespace fs = std::filesystem;
using core::Json;
using test::TempDir;

// A window whose page is scripted: bindings are recorded, the listener
// script answers `listener_answer`, dispatched events are kept.
class ScriptedWindow final : public HandoffWindow {
 public:
  // Guards handlers and events, since a session can attach from a std::async thread. The tests
  // read both directly, after the calls that write them have returned.
  std::mutex lock;
  std::map<std::string, std::function<void(const Json&)>> handlers;  // by event type
  std::vector<Json> events;                                          // {event, detail}
  // The attachment wants the JSON value true. A later test sets the string "yes" here and the
  // attachment counts as failed.
  Json listener_answer = true;
  // Both flags latch: once set by navigate() or finish_load() they stay set. A test may also set
  // one by hand to stand for something that happened before binding, without running the
  // callbacks.
  bool navigated = false;
  bool loaded = false;
  std::vector<std::function<void()>> navigation, load, closed;

  std::string window_id() const override { return "main"; }
  // Binding a type again replaces its handler, so after a re-attachment the map still has one
  // entry per type. A test that needs the old handler must copy it first. For type "drop" the
  // returned name is "kivNative_drop".
  std::string bind_page_messages(std::string_view type, std::function<void(const Json&)> callback) override {
    std::lock_guard hold(lock);
    handlers[std::string(type)] = std::move(callback);
    return "kivNative_" + std::string(type);
  }
  // Tells the two scripts apart by their text: a body that contains addEventListener is the
  // listener installation, and any other body is taken as an event dispatch.
  Json call_page_function(std::string_view body, const Json& arguments) override {
    if (body.find("addEventListener") != std::string_view::npos) return listener_answer;
    std::lock_guard hold(lock);
    // The event name is the first double-quoted string of the body. In dispatch("x") the quote is
    // at 9, so start is 10, the closing quote is found at 11, and one character is taken.
    const auto start = body.find('"') + 1;
    // Keeps the detail twice: parsed for field checks, and as the raw text so that a test can
    // search everything the page would receive.
    events.push_back({{"event", std::string(body.substr(start, body.find('"', start) - start))},
                      {"detail", core::parse_json(arguments.at("detail_text").get<std::string>())},
                      {"text", arguments.at("detail_text")}});
    return true;
  }
  void on_navigation_started(std::function<void()> callback) override { navigation.push_back(std::move(callback)); }
  void on_load_finished(std::function<void()> callback) override { load.push_back(std::move(callback)); }
  void on_closed(std::function<void()> callback) override { closed.push_back(std::move(callback)); }
  bool navigation_has_started() const override { return navigated; }
  bool load_has_finished() const override { return loaded; }

  // The flag is set before the callbacks run, so a callback that asks navigation_has_started()
  // already gets true.
  void navigate() {
    navigated = true;
    for (auto& callback : navigation) callback();
  }
  void finish_load() {
    loaded = true;
    for (auto& callback : load) callback();
  }
  void close() {
    for (auto& callback : closed) callback();
  }
  // Plays a message from the page. It throws std::out_of_range when the type has no handler, so a
  // test must have the listeners attached before it posts.
  void post(const std::string& type, const Json& message) {
    std::function<void(const Json&)> handler;
    {
      // The handler is copied under the lock and called after its release. A handled drop
      // dispatches its offer through call_page_function, which takes the same non-recursive mutex
      // and would deadlock here.
      std::lock_guard hold(lock);
      handler = handlers.at(type);
    }
    handler(message);
  }
};

// Declaration order matters: trust is built from a path inside dir and the broker from trust, and
// destruction runs the other way round.
struct Fixture {
  TempDir dir;
  sources::SourceTrustStore trust{dir / "linked-sources.json"};
  // Returns one record per path marked "imported", so a test can tell a copied file from one the
  // broker marks "linked".
  NativeMediaHandoffBroker broker{trust, {.platform = "linux", .managed_copy_importer = [](const auto& paths) {
                                            std::vector<Json> out;
                                            for (const auto& path : paths) {
                                              out.push_back({{"path", path.string()}, {"source_kind", "imported"}});
                                            }
                                            return out;
                                          }}};
  ScriptedWindow window;
  // Atomic because the attach function runs on whichever thread calls state(), and some tests call
  // that from several threads.
  std::atomic<int> attaches{0};
  std::vector<std::string> clipboard;
  std::atomic<int> clipboard_reads{0};

  // Wraps the real attachment and counts its calls and clipboard reads. It captures the fixture,
  // so the fixture must outlive each session that holds the function. The generation is passed on
  // so the attachment is tied to the document it was made for.
  HandoffAttachFunction attach() {
    return [this](HandoffWindow& target, NativeMediaHandoffBroker& broker, std::int64_t generation) {
      ++attaches;
      return attach_native_media_handoff(target, broker,
                                         {.clipboard_reader =
                                              [this] {
                                                ++clipboard_reads;
                                                return clipboard;
                                              },
                                          .expected_generation = generation});
    };
  }
  // Writes the file before returning its path, because a drop of a path that does not exist
  // produces no offer.
  fs::path file(const std::string& name) {
    test::spit(dir / name, "pixels");
    return dir / name;
  }
};

// Builds a trusted drop of one file without the Alt key. The full path travels under
// NATIVE_FILE_PATH_KEY, while name holds just the last component, for example "a.png".
Json drop_message(const fs::path& path) {
  return {{"type", "drop"},
          {"isTrusted", true},
          {"altKey", false},
          {"dataTransfer", {{"files", {{{"name", path.filename()}, {NATIVE_FILE_PATH_KEY, path.string()}}}}}}};
}

Outcome outcome(const std::function<void()>& action) { return test::outcome_of(action); }

TEST(NativeMediaHandoffSessionTest, ListenersComeOnlyWhenThePageAsksAndOnlyOnce) {
  Fixture f;
  auto session = std::make_shared<NativeMediaHandoffSession>(f.broker, f.attach());
  EXPECT_EQ(session->state()["available"], false);  // unbound
  session->bind(f.window);
  EXPECT_TRUE(f.window.handlers.empty());
  // A session keeps its first window for good: even binding the same window again is refused.
  EXPECT_EQ(outcome([&] { session->bind(f.window); }),
            (Outcome{"RuntimeError", "Native media session already belongs to a window."}));

  std::vector<std::future<Json>> answers;
  // Four threads ask at once. One of them attaches and the others join it, so every answer equals
  // the broker's state while the counter stays at 1.
  for (int i = 0; i < 4; ++i) answers.push_back(std::async(std::launch::async, [&] { return session->state(); }));
  for (auto& answer : answers) EXPECT_EQ(answer.get(), f.broker.state());
  EXPECT_EQ(f.attaches.load(), 1);
  // One handler for drop and one for paste.
  EXPECT_EQ(f.window.handlers.size(), 2u);

  // A drop reaches the page as an offer event without any path.
  const auto a = f.file("a.png");
  f.window.post("drop", drop_message(a));
  ASSERT_EQ(f.window.events.size(), 1u);
  const Json event = f.window.events[0];
  EXPECT_EQ(event["event"], MEDIA_HANDOFF_EVENT);
  EXPECT_EQ(event["detail"]["origin"], "drop");
  // Searches the raw text rather than chosen fields, so a path anywhere in the payload would fail
  // the test.
  EXPECT_EQ(event["text"].get<std::string>().find(f.dir.path().string()), std::string::npos);
  // The page redeems the token alone, and the broker finds the file behind it. "linked" shows that
  // the importer, which marks its files "imported", was not used.
  const Json result = session->consume(event["detail"]["token"]);
  EXPECT_EQ(result["files"][0]["source_kind"], "linked");

  // An untrusted paste never reads the clipboard; a refused drop is silent.
  f.window.post("paste", {{"type", "paste"}, {"isTrusted", false}, {"clipboardData", {{"files", Json::array()}}}});
  f.window.post("drop", drop_message(f.dir / "missing.png"));
  EXPECT_EQ(f.clipboard_reads.load(), 0);
  EXPECT_EQ(f.window.events.size(), 1u);
  // The message itself carries no files, so the paths of a trusted paste have to come from the
  // clipboard reader.
  f.clipboard = {a.string()};
  f.window.post("paste", {{"type", "paste"}, {"isTrusted", true}, {"clipboardData", {{"files", Json::array()}}}});
  EXPECT_EQ(f.clipboard_reads.load(), 1);
  ASSERT_EQ(f.window.events.size(), 2u);
  EXPECT_EQ(f.window.events[1]["detail"]["origin"], "paste");
}

TEST(NativeMediaHandoffSessionTest, ADocumentChangeRevokesGrantsAndRefusesStraddlingRedemptions) {
  Fixture f;
  auto session = std::make_shared<NativeMediaHandoffSession>(f.broker, f.attach());
  session->bind(f.window);
  // This call attaches the listeners. Without it the post below would find no drop handler.
  session->state();
  const auto a = f.file("a.png");
  f.window.post("drop", drop_message(a));
  const Json token = f.window.events.back()["detail"]["token"];
  // Copied now because the attachment after the navigation replaces the map entry.
  const auto old_drop = f.window.handlers.at("drop");
  f.window.navigate();
  EXPECT_EQ(session->document_generation(), 1);
  // Until state() has attached to the new document, consume() refuses before the token matters.
  // After that the message changes, which shows that the grant itself is gone.
  EXPECT_EQ(outcome([&] { session->consume(token); }),
            (Outcome{"NativeMediaHandoffError", "Native media linking is not ready. Try again."}));
  EXPECT_EQ(session->state()["available"], true);
  EXPECT_EQ(outcome([&] { session->consume(token); }),
            (Outcome{"NativeMediaHandoffError", "Native media handoff token is invalid or has already been used."}));
  // One attachment for the first document and one for the second.
  EXPECT_EQ(f.attaches.load(), 2);

  // The old document's listeners do nothing further.
  const auto before = f.window.events.size();
  old_drop(drop_message(a));
  EXPECT_EQ(f.window.events.size(), before);

  // Closing is final.
  f.window.close();
  EXPECT_EQ(session->state()["available"], false);
  EXPECT_EQ(outcome([&] { session->consume("anything"); }),
            (Outcome{"NativeMediaHandoffError", "Native media linking is not ready. Try again."}));
  // Before the close, a navigation followed by state() made linking available again. After it the
  // same steps must not.
  f.window.navigate();
  EXPECT_EQ(session->state()["available"], false);
}

TEST(NativeMediaHandoffSessionTest, ARedemptionThatStraddlesANavigationIsRefused) {
  Fixture f;
  std::promise<void> importing;
  std::promise<void> finish;
  auto finished = finish.get_future().share();
  // This test needs its own broker, as the fixture's importer returns at once. This one signals
  // that the import has begun and then blocks, which holds consume() open in the middle. The
  // promise can be set once, so one import is all it supports.
  NativeMediaHandoffBroker broker(
      f.trust, {.platform = "linux", .managed_copy_importer = [&](const std::vector<fs::path>& paths) {
                  importing.set_value();
                  finished.wait();
                  return std::vector<Json>{{{"path", paths[0].string()}, {"source_kind", "imported"}}};
                }});
  auto session = std::make_shared<NativeMediaHandoffSession>(broker, f.attach());
  session->bind(f.window);
  session->state();
  const auto a = f.file("a.png");
  // Unlike the plain drop of the first test, this offer is redeemed through the importer.
  const Json offer = broker.capture_paths({a.string()}, "drop", true, broker.document_generation());
  auto redemption = std::async(std::launch::async, [&] { return outcome([&] { session->consume(offer["token"]); }); });
  // Waiting here puts the navigation inside the running redemption. A navigation before consume()
  // would give the "not ready" message instead.
  importing.get_future().wait();
  f.window.navigate();
  // The import now succeeds, yet the caller gets an error, so the document is checked again after
  // the import and not just before it.
  finish.set_value();
  EXPECT_EQ(redemption.get(), (Outcome{"NativeMediaHandoffError", "The native media document changed. Try again."}));
}

TEST(NativeMediaHandoffSessionTest, SettlementWaitsBoundedForTheDocument) {
  Fixture f;
  auto session = std::make_shared<NativeMediaHandoffSession>(
      f.broker, f.attach(), HandoffSessionTimings{.document_wait_seconds = 0.2, .join_wait_seconds = 0.2});
  // The second argument turns settlement on: state() then waits for the document to finish loading
  // before it attaches.
  session->bind(f.window, true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(session->state()["available"], false);  // no load within the wait
  // The wait is 200 ms and the test asks for 150, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  EXPECT_EQ(f.attaches.load(), 0);

  f.window.navigate();
  auto waiting = std::async(std::launch::async, [&] { return session->state(); });
  // Gives the other thread time to enter its wait. If it starts late it finds the load already
  // done and answers the same, so the result does not hang on this sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.window.finish_load();
  EXPECT_EQ(waiting.get()["available"], true);

  // A load that no navigation announced leaves the document unknown until
  // the next navigation.
  f.window.finish_load();
  EXPECT_EQ(session->state()["available"], false);
  f.window.navigate();
  f.window.finish_load();
  EXPECT_EQ(session->state()["available"], true);

  ScriptedWindow late;
  // Set by hand, so the window looks as if its first load had finished before any session was
  // bound. Settlement could not have observed that load and bind() refuses.
  late.loaded = true;
  auto other = std::make_shared<NativeMediaHandoffSession>(f.broker, f.attach());
  EXPECT_EQ(outcome([&] { other->bind(late, true); }),
            (Outcome{"RuntimeError", "Native media settlement must be bound before the first load."}));
}

TEST(NativeMediaHandoffSessionTest, AJoiningCallerWaitsBoundedAndFailedAttachmentsAreUnavailable) {
  Fixture f;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  // An attachment that stops halfway: it reports its entry, then blocks until released. A second
  // entry would throw, as the promise can be set once, so the joining caller must not start an
  // attachment of its own.
  HandoffAttachFunction stuck = [&](HandoffWindow& window, NativeMediaHandoffBroker& broker, std::int64_t generation) {
    entered.set_value();
    released.wait();
    return f.attach()(window, broker, generation);
  };
  auto session = std::make_shared<NativeMediaHandoffSession>(
      f.broker, stuck, HandoffSessionTimings{.document_wait_seconds = 0.2, .join_wait_seconds = 0.2});
  session->bind(f.window);
  auto leader = std::async(std::launch::async, [&] { return session->state(); });
  // Makes sure the async call leads the attachment, so that the state() call below is the one that
  // joins.
  entered.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(session->state()["available"], false);
  // A loose bound, 30 s against a join wait of 0.2 s, so a slow machine does not fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The joiner gave up, but the leader's attachment carries on and still becomes available.
  release.set_value();
  EXPECT_EQ(leader.get()["available"], true);

  Fixture g;
  g.window.listener_answer = "yes";
  auto failing = std::make_shared<NativeMediaHandoffSession>(g.broker, g.attach());
  failing->bind(g.window);
  EXPECT_EQ(failing->state()["available"], false);
  // Called directly, the attachment throws. Through the session the same failure comes out as
  // available being false.
  EXPECT_EQ(outcome([&] {
              attach_native_media_handoff(g.window, g.broker,
                                          {.clipboard_reader = [] { return std::vector<std::string>(); }});
            }),
            (Outcome{"NativeMediaHandoffError", "Native media listeners are not ready."}));
}

TEST(NativeMediaHandoffSessionTest, TheCopyCommandPublishesAtMostEightAtOnce) {
  Fixture f;
  const auto a = f.file("a.png");
  // Publications are collected here instead of run, so the test decides when each pending one
  // completes.
  std::vector<std::function<void()>> scheduled;
  std::vector<std::string> clipboard = {a.string()};
  bool failing = false;
  auto command = std::make_shared<NativeCopyPasteCommand>(
      f.window, f.broker,
      CopyPasteCommandOptions{.clipboard_reader =
                                  [&] {
                                    if (failing) throw RuntimeError("no display");
                                    return clipboard;
                                  },
                              .schedule = [&](std::function<void()> job) { scheduled.push_back(std::move(job)); },
                              .wall_milliseconds = [] { return std::int64_t{1'700'000'000'123}; }});
  // Each call queues one publication and none of them runs, so the limit of eight is reached
  // exactly.
  for (int i = 0; i < MAX_PENDING_COPY_PUBLICATIONS; ++i) EXPECT_TRUE((*command)());
  EXPECT_TRUE((*command)());  // taken, nothing scheduled
  EXPECT_EQ(scheduled.size(), 8u);
  scheduled[0]();
  // The first job to run publishes its own offer and then the error for the ninth request, hence
  // two events from one job.
  ASSERT_EQ(f.window.events.size(), 2u);
  EXPECT_EQ(f.window.events[0]["detail"]["issued_at_ms"], 1'700'000'000'123);
  EXPECT_EQ(f.window.events[0]["detail"]["offer"]["intent"], "managed-copy");
  EXPECT_EQ(f.window.events[0]["event"], MEDIA_COPY_COMMAND_EVENT);
  EXPECT_EQ(f.window.events[1]["detail"],
            (Json{{"error", "Kiv is still copying clipboard media. Try the last paste again."}}));
  // Starts at 1 because job 0 has run. This drains the pending publications so that the calls
  // below are not turned away by the limit.
  for (std::size_t i = 1; i < scheduled.size(); ++i) scheduled[i]();

  clipboard.clear();
  EXPECT_FALSE((*command)());  // the ordinary paste runs
  failing = true;
  // A reader that throws is treated differently from an empty clipboard: the command is taken and
  // a job is queued to tell the page of the failure.
  EXPECT_TRUE((*command)());
  scheduled.back()();
  EXPECT_EQ(f.window.events.back()["detail"],
            (Json{{"error", "Kiv could not copy the clipboard media. Try again or use Choose File."}}));
  const auto count = f.window.events.size();
  command->close();
  // The reader would still throw, yet a closed command declines the paste and publishes nothing.
  EXPECT_FALSE((*command)());
  EXPECT_EQ(f.window.events.size(), count);
}

}  // namespace tessary::desktop::native_media_handoff_session_test
