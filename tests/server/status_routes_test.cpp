// The status routes on the real service: the interface page, the health
// report, the Local Upscale capability, the update notice (with a stand-in
// feed) and completion notifications.

#include "server/routes/status_routes.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/release_identity.hpp"
#include "server/application_factory.hpp"
#include "server/completion_notifications.hpp"
#include "server/http_server.hpp"
#include "server/update_notice.hpp"
#include "storage/frontend_fingerprint.hpp"
#include "support/app_on_loopback.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Base address given to the checkers. The feed is asked for at this address plus
// /releases/latest.json, and a notice counts only if its page is exactly this address plus
// /download. The TLS fakes are set up for the same host name, so the two must change together.
constexpr const char* SITE = "https://kiv.example";

// Keeps the body as raw text so a test can compare it exactly. json() parses it anew on each call
// and suits only answers that hold JSON.
struct StatusAnswer {
  int status = 0;
  std::string body;
  std::string cache_control;
  Json json() const { return core::parse_json(body); }
};

// What the fake notifier counts and how it behaves. The fields are atomic because the notifier
// runs while the service handles a request, while the test reads and sets them from its own
// thread.
struct Notifications {
  std::atomic<int> calls{0};
  std::atomic<bool> shown{true};
  std::atomic<bool> raise{false};
};

// A service whose resource folder is a copy of the packaged one, so a test
// can add the interface page and bundle.
// Built before the service, whose options capture them.
struct ServiceDoubles {
  std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>();
  // Filled in by the options callback while AppOnLoopback is being built. As a member of
  // StatusService it would be initialised only after that and lose the value again.
  std::shared_ptr<UpdateNoticeChecker> checker;
};

// The order of the bases matters: bases are built in the order written, so the doubles exist by
// the time the AppOnLoopback constructor takes the callback that uses them.
class StatusService : public ServiceDoubles, public test::AppOnLoopback {
 public:
  // With neither a fetch nor a client the site stays empty and the update checker asks nothing,
  // which suits the tests that are not about updates. Without a notifier the option is left as it
  // was.
  explicit StatusService(FeedFetch fetch = {}, bool with_notifier = true,
                         std::shared_ptr<const net::HttpClient> client = nullptr)
      : AppOnLoopback("status-routes", [&](AppOptions& options) {
          // A local path, since the member of the same name is not yet initialised while the base
          // class is being built.
          const fs::path resources = dir.path() / "resources";
          fs::create_directories(resources);
          // The tests delete index.html and rewrite main.js, so they must work on a copy and leave
          // the source tree as it is.
          fs::copy(fs::path(tessary::test::source_root()) / "web", resources / "web", fs::copy_options::recursive);
          options.resource_root = resources;
          // The site is chosen before fetch is moved from, because designated initialisers run in
          // the order written. Moving the .fetch line above it would test an emptied function.
          options.update_notice =
              std::make_shared<UpdateNoticeChecker>(UpdateNoticeOptions{.site = fetch || client ? SITE : "",
                                                                        .current_version = "1.58.4",
                                                                        .fetch = std::move(fetch),
                                                                        .client = client});
          checker = options.update_notice;
          if (with_notifier) {
            // Holds its own share of the doubles rather than a pointer to the fixture. The call is
            // counted before the throw, so failed attempts count too. It returns true only for the
            // exact title and message, so a "delivered" answer also proves the wording.
            options.notifier = [n = notifications](const std::string& title, const std::string& message) {
              ++n->calls;
              if (n->raise) throw RuntimeError("bus gone");
              return title == "Kiv" && message == "Render complete" && n->shown.load();
            };
          }
        }) {}

  // Each request gets a client of its own, so no connection state passes from one request to the
  // next. The path may carry a query string.
  StatusAnswer get(const std::string& path) {
    auto client = test::loopback_client(port);
    const test::HttpAnswer answer = test::answer_of(client.Get(path));
    return {answer.status, answer.body, answer.header("Cache-Control")};
  }
  // Takes raw text so that malformed and empty bodies can be sent, still labelled as JSON.
  // notify() goes through here with a well-formed body.
  StatusAnswer post_text(const std::string& path, const std::string& body) {
    auto client = test::loopback_client(port);
    const test::HttpAnswer answer = test::answer_of(client.Post(path, body, "application/json"));
    return {answer.status, answer.body, answer.header("Cache-Control")};
  }
  StatusAnswer notify(const Json& body) {
    return post_text("/api/completion-notification", core::to_compact_json(body));
  }
  void set_notify_on_finish(bool on) {
    // Starts from a default configuration, not the saved one, so any other setting a test saved
    // earlier is replaced. The running service is expected to follow the change without a restart.
    app->state().config_store->save(
        settings::TessaryConfig().with_changes([&](settings::SettingValues& v) { v.notify_on_finish = on; }));
  }

  fs::path resources = dir.path() / "resources";
};

// One running service answers 503 and then 200 once the file is written, so the page has to be
// looked up at request time and not remembered from start-up.
TEST(StatusRoutes, IndexPageIsServedUncachedOrUnavailable) {
  StatusService service;
  // The packaged folder's own page aside, there is none to serve.
  fs::remove(service.resources / "web" / "index.html");
  const StatusAnswer missing = service.get("/");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.json()["code"], "interface_unavailable");
  EXPECT_EQ(missing.json()["detail"], "The browser interface is unavailable");

  test::spit(service.resources / "web" / "index.html", "<!doctype html><title>Kiv</title>");
  const StatusAnswer page = service.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>Kiv</title>");
  EXPECT_EQ(page.cache_control, "no-store");
}

// The bundle ends with a line naming the fingerprint of the sources it was built from, and the
// report compares that with the sources as they are now. The test forges such a bundle, then edits
// a source to make the two differ.
TEST(StatusRoutes, HealthReportKeysInOrderAndTheBundleCheck) {
  StatusService service;
  const fs::path web = service.resources / "web";
  test::spit(web / "main.js", "export const a = 1;");
  // Taken after main.js is written and before the bundle is. The report must later give this same
  // value, so adding app.bundle.js to the folder must not change the fingerprint.
  const std::string source = storage::frontend_source_fingerprint(web);
  test::spit(web / "app.bundle.js", "bundle();\n//# tessarySource=" + source + "\n");

  StatusAnswer answer = service.get("/api/health");
  ASSERT_EQ(answer.status, 200);
  Json report = answer.json();
  // Comparing a list of names checks their order as well as their presence. "status" stands before
  // "queue", so a JSON type that sorts its keys would fail here.
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"application_id", "application_version", "build_id", "process_id", "status",
                                            "queue", "schema_version", "project_root", "source_hash", "bundle_hash",
                                            "bundle_matches_source", "video"}));
  EXPECT_EQ(report["application_id"], "kiv-development");
  EXPECT_EQ(report["application_version"], std::string(core::APP_VERSION));
  // The service runs inside the test process, so both have the same process id.
  EXPECT_EQ(report["process_id"], static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(report["status"], "ready");
  EXPECT_EQ(report["queue"], "managed_lanes");
  EXPECT_EQ(report["schema_version"], 1);
  EXPECT_TRUE(fs::path(report["project_root"].get<std::string>()).is_absolute());
  EXPECT_EQ(report["source_hash"], source);
  EXPECT_EQ(report["bundle_matches_source"], true);
  EXPECT_TRUE(report["video"].contains("available"));

  // An edited source no longer matches the bundle built before it.
  test::spit(web / "main.js", "export const a = 2;");
  report = service.get("/api/health?refresh=true").json();
  EXPECT_EQ(report["bundle_matches_source"], false);
  // The bundle's hash comes from the line written into it, so it keeps the old fingerprint while
  // source_hash follows the edit.
  EXPECT_EQ(report["bundle_hash"], source);

  // A value that is not a boolean is refused, not taken as false.
  EXPECT_EQ(service.get("/api/health?refresh=maybe").status, 422);

  // After a clean shutdown the service reports itself starting again.
  service.shutdown_app();
  // The HTTP side still answers after the application has shut down; only the reported status
  // changes.
  EXPECT_EQ(service.get("/api/health").json()["status"], "starting");
}

// A missing engine is reported as ordinary data with an error code. Lists with nothing in them
// stay empty arrays, while the folder that does not exist is null, and callers can rely on that
// difference.
TEST(StatusRoutes, LocalUpscaleCapabilityWithoutAnEngine) {
  StatusService service;
  const Json report = service.get("/api/local-upscale/capability").json();
  EXPECT_EQ(report["available"], false);
  EXPECT_EQ(report["status"], "unavailable");
  EXPECT_EQ(report["error_code"], "upscayl_binary_missing");
  EXPECT_EQ(report["models"], Json::array());
  // The Upscale node offers the built-in model names, none of them installed.
  EXPECT_EQ(report["registered_models"],
            Json::array({"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x", "upscayl-standard-4x"}));
  EXPECT_EQ(report["restart_required_models"], Json::array());
  // Nothing installed anywhere: no folder to name, no engine.
  EXPECT_EQ(report["models_dir"], nullptr);
  EXPECT_EQ(report["engine_available"], false);
}

// A version is exactly three dotted numbers without leading zeros, signs, prefixes or spaces. They
// compare as numbers: 1.58.10 is newer than 1.58.4 and 1.9.9 is older, though comparing them as
// text would give the opposite both times.
TEST(UpdateNotice, ReleaseVersionsAndNotices) {
  EXPECT_EQ(release_version("1.58.10"), (ReleaseVersion{1, 58, 10}));
  for (const char* bad : {"1.58", "1.58.04", "1.58.4.1", "v1.58.4", "1..4", "1.58.4 ", "", "01.2.3", "1.2.-3"}) {
    EXPECT_FALSE(release_version(bad)) << bad;
  }
  const std::string page = std::string(SITE) + "/download";
  struct Case {
    const char* name;
    Json feed;
    Json expected;
  };
  // The one answer for every feed that yields no notice, whether it is malformed, not newer or
  // names another page. No reason is given.
  const Json quiet = {{"available", false}};
  // Running version 1.58.4 against release 1.58.10: a minimum of 1.59.0 exceeds the release
  // itself, so it is dropped but the notice stays. A minimum of 1.58.5 is above the running
  // version, giving below_minimum_supported true, and 1.58.4 is just met, giving false.
  const std::vector<Case> cases = {
      {"newer by number",
       {{"version", "1.58.10"}, {"download_page_url", page}},
       {{"available", true}, {"version", "1.58.10"}, {"download_page_url", page}}},
      {"same", {{"version", "1.58.4"}, {"download_page_url", page}}, quiet},
      {"leading zero", {{"version", "1.58.04"}, {"download_page_url", page}}, quiet},
      {"older", {{"version", "1.9.9"}, {"download_page_url", page}}, quiet},
      {"page off by one character", {{"version", "2.0.0"}, {"download_page_url", page + "s"}}, quiet},
      {"not an object", Json::array({"2.0.0"}), quiet},
      {"minimum above the release is ignored",
       {{"version", "1.58.10"}, {"download_page_url", page}, {"minimum_supported_version", "1.59.0"}},
       {{"available", true}, {"version", "1.58.10"}, {"download_page_url", page}}},
      {"minimum above the running version",
       {{"version", "1.58.10"}, {"download_page_url", page}, {"minimum_supported_version", "1.58.5"}},
       {{"available", true},
        {"version", "1.58.10"},
        {"download_page_url", page},
        {"minimum_supported_version", "1.58.5"},
        {"below_minimum_supported", true}}},
      {"minimum met",
       {{"version", "1.58.10"}, {"download_page_url", page}, {"minimum_supported_version", "1.58.4"}},
       {{"available", true},
        {"version", "1.58.10"},
        {"download_page_url", page},
        {"minimum_supported_version", "1.58.4"},
        {"below_minimum_supported", false}}},
  };
  for (const auto& c : cases) {
    // Comparing the compact text checks the order of the keys too and makes a failure easy to
    // read.
    EXPECT_EQ(core::to_compact_json(notice_for_release(c.feed, "1.58.4", page)), core::to_compact_json(c.expected))
        << c.name;
  }
}

// A checker keeps its first result, failures included: the second check() must give the same
// answer without another request. A fetch that failed is therefore not retried by the same
// checker.
TEST(UpdateNotice, OneFetchPerCheckerWhateverItAnswered) {
  const std::string good =
      core::to_compact_json(Json{{"version", "1.60.0"}, {"download_page_url", std::string(SITE) + "/download"}});
  struct Case {
    const char* name;
    // Empty when the fetch itself failed, as opposed to a body that arrived but is unusable.
    std::optional<std::string> body;
    bool available;
  };
  // Trailing spaces are valid around JSON, so the padded feed still parses and only its size can
  // decide the result.
  std::string padded_16384 = good;
  padded_16384.append(16384 - good.size(), ' ');
  const std::vector<Case> cases = {
      {"a notice", good, true},
      {"16,384 bytes", padded_16384, true},
      {"16,385 bytes", padded_16384 + " ", false},
      {"bad JSON", std::string("{\"version\":"), false},
      {"network failure", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::vector<FeedRequest> requests;
    // This fake ignores the requested limit and hands over the whole body, so the 16,385-byte case
    // exercises the checker's own size check.
    UpdateNoticeChecker checker({.site = SITE, .current_version = "1.58.4", .fetch = [&](const FeedRequest& r) {
                                   requests.push_back(r);
                                   return c.body;
                                 }});
    EXPECT_EQ(checker.check()["available"], c.available) << c.name;
    EXPECT_EQ(checker.check()["available"], c.available) << c.name;
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].url, std::string(SITE) + "/releases/latest.json");
    EXPECT_EQ(requests[0].accept, "application/json");
    EXPECT_EQ(requests[0].user_agent, "Kiv/" + std::string(core::APP_VERSION));
    // One byte more than is allowed, so that a feed of exactly the maximum size can be told from a
    // longer one that was cut off.
    EXPECT_EQ(requests[0].limit, MAX_FEED_BYTES + 1);
  }
  // Without a website address nothing is asked.
  int fetched = 0;
  // The fetch would return a good notice, so only the empty site can explain the quiet answer.
  UpdateNoticeChecker unconfigured({.site = "", .current_version = "1.58.4", .fetch = [&](const FeedRequest&) {
                                      ++fetched;
                                      return std::optional<std::string>(good);
                                    }});
  EXPECT_EQ(unconfigured.check()["available"], false);
  EXPECT_EQ(fetched, 0);
}

TEST(UpdateNotice, TheFetchSpeaksOnlyHttps) {
  // A plain-HTTP server that would answer a notice: the fetch never asks it.
  httplib::Server plain;
  std::atomic<int> hits{0};
  plain.Get("/releases/latest.json", [&](const httplib::Request&, httplib::Response& response) {
    ++hits;
    response.set_content("{}", "application/json");
  });
  // The port is bound before the serving thread starts, so its number is known and the URLs can be
  // built from it.
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { plain.listen_after_bind(); });
  while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto body = fetch_feed_https({.url = "http://127.0.0.1:" + std::to_string(port) + "/releases/latest.json",
                                      .accept = "application/json",
                                      .user_agent = "Kiv/test"});
  EXPECT_FALSE(body);
  // An https request to a plain server fails its handshake quietly.
  EXPECT_FALSE(fetch_feed_https({.url = "https://127.0.0.1:" + std::to_string(port) + "/releases/latest.json",
                                 .accept = "application/json",
                                 .user_agent = "Kiv/test"}));
  // listen_after_bind() returns only once the server is stopped, so joining first would wait
  // forever.
  plain.stop();
  serving.join();
  // The empty result alone would not show that no request was sent, since "{}" is no notice
  // either; the hit count does.
  EXPECT_EQ(hits, 0);
}

// No fetch is given, only a client whose endpoints lead to the local TLS fake, so the route, the
// checker and the real transport run together. The fake is declared before the service and so
// outlives it.
TEST(StatusRoutes, UpdateNoticeRouteAsksOnceOverTheRealTransport) {
  test::TempDir dir{"update-feed"};
  test::TestAuthority authority(dir.path());
  test::TlsFake site(authority, {"kiv.example"});
  site.server().Get("/releases/latest.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        core::to_compact_json(Json{{"version", "1.58.10"}, {"download_page_url", std::string(SITE) + "/download"}}),
        "application/json");
  });
  StatusService service({}, true, std::make_shared<const net::HttpClient>(site.endpoints()));
  EXPECT_EQ(site.recorder.count(), 0u);  // never at start-up
  EXPECT_EQ(service.get("/api/update-notice").json()["version"], "1.58.10");
  EXPECT_EQ(service.get("/api/update-notice").json()["available"], true);
  // Both requests above reach the one checker the service holds, so the second is answered from
  // the first result.
  ASSERT_EQ(site.recorder.count(), 1u);
  const auto request = site.recorder.requests()[0];
  EXPECT_EQ(request.host, "kiv.example");
  EXPECT_EQ(request.target, "/releases/latest.json");
}

TEST(UpdateNotice, TheRealFetchIsQuietOnEverythingButAGoodFeed) {
  test::TempDir dir{"update-feed"};
  test::TestAuthority authority(dir.path());
  test::TlsFake site(authority, {"kiv.example"});
  const std::string good =
      core::to_compact_json(Json{{"version", "1.58.10"}, {"download_page_url", std::string(SITE) + "/download"}});
  std::string padded = good;
  padded.append(16384 - good.size(), ' ');
  // The handler reads these three by reference, and the loop sets them before each check, so one
  // server can play every case.
  std::string answer;
  int status = 200;
  std::string location;
  site.server().Get("/releases/latest.json", [&](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    if (!location.empty()) response.set_header("Location", location);
    response.set_content(answer, "application/json");
  });
  // Serves a valid notice, so a fetch that followed the redirect would report an update and fail
  // the case.
  site.server().Get("/elsewhere.json", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(good, "application/json");
  });
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string location;
    bool available;
  };
  const std::vector<Case> cases = {
      {"a notice", good, 200, "", true},
      {"16,384 bytes", padded, 200, "", true},
      {"16,385 bytes", padded + " ", 200, "", false},
      {"a megabyte", std::string(1 << 20, ' '), 200, "", false},
      {"an error status", good, 500, "", false},
      {"a redirect", "", 302, std::string(SITE) + "/elsewhere.json", false},
  };
  const auto client = std::make_shared<const net::HttpClient>(site.endpoints());
  for (const auto& c : cases) {
    answer = c.body;
    status = c.status;
    location = c.location;
    // A new checker for every case, because each one fetches only once and would otherwise repeat
    // the first case's answer. The empty fetch leaves the request to the client.
    UpdateNoticeChecker checker({.site = SITE, .current_version = "1.58.4", .fetch = {}, .client = client});
    EXPECT_EQ(checker.check()["available"], c.available) << c.name;
  }
  // The redirect was never followed.
  for (const auto& request : site.recorder.requests()) EXPECT_EQ(request.path, "/releases/latest.json");
}

// A run id is a string of 1 to 128 letters, digits and a few marks such as "-", "_", ":" and ".";
// a slash or a space is refused. A body that is not an object or not JSON gets the same 422 answer
// as a bad id.
TEST(CompletionNotification, RunIdsAreCheckedBeforeAnything) {
  StatusService service;
  const std::string invalid = R"({"code":"invalid_notification_run"})";
  const std::vector<std::string> bad_bodies = {
      R"({"run_id": "a/b"})", core::to_compact_json(Json{{"run_id", std::string(129, 'a')}}),
      R"({"run_id": ""})",    R"({"run_id": 7})",
      R"({"run_id": "a b"})", R"(["a"])",
      "not json at all",      "",
  };
  for (const auto& body : bad_bodies) {
    const StatusAnswer answer = service.post_text("/api/completion-notification", body);
    EXPECT_EQ(answer.status, 422) << body;
    EXPECT_EQ(answer.body, invalid) << body;
  }
  // None of the refused requests may get as far as the notifier.
  EXPECT_EQ(service.notifications->calls, 0);

  // Unicode letters and digits count by code point: 128 "é" are fine.
  std::string accented;
  // Each of these characters takes two bytes, so the id is 256 bytes long but 128 characters. A
  // limit counted in bytes would refuse it; one more character makes 129 and is refused below.
  for (int i = 0; i < 128; ++i) accented += "\xc3\xa9";
  for (const auto& id : {accented, std::string("run-1_a:b.c"), std::string("\xd9\xa3\xe4\xb8\xad")}) {
    // The ids all differ, since a repeated one would answer "already_notified".
    EXPECT_EQ(service.notify({{"run_id", id}}).json()["status"], "delivered") << id;
  }
  EXPECT_EQ(service.notify({{"run_id", accented + "\xc3\xa9"}}).status, 422);
}

TEST(CompletionNotification, OncePerRunAndHonestAboutDelivery) {
  StatusService service;
  EXPECT_EQ(service.notify({{"run_id", "r1"}}).json()["status"], "delivered");
  EXPECT_EQ(service.notify({{"run_id", "r1"}}).json()["status"], "already_notified");
  EXPECT_EQ(service.notifications->calls, 1);

  service.set_notify_on_finish(false);
  // A run turned away by the setting is not remembered, so the same r2 can still be delivered once
  // notifications are on again.
  EXPECT_EQ(service.notify({{"run_id", "r2"}}).json()["status"], "disabled");
  service.set_notify_on_finish(true);
  EXPECT_EQ(service.notify({{"run_id", "r2"}}).json()["status"], "delivered");

  // Nothing shown (no notification service) and a raising notifier are both
  // "unavailable", and neither is tried again.
  const std::string not_delivered =
      "The result was saved, but the completion notification could not be delivered. Check notification "
      "permissions for Kiv.";
  service.notifications->shown = false;
  Json answer = service.notify({{"run_id", "r3"}}).json();
  EXPECT_EQ(answer["status"], "unavailable");
  EXPECT_EQ(answer["message"], not_delivered);
  EXPECT_EQ(service.notify({{"run_id", "r3"}}).json()["status"], "already_notified");
  service.notifications->raise = true;
  // The exception must not escape as a server error: the caller gets the same message as when
  // nothing was shown.
  EXPECT_EQ(service.notify({{"run_id", "r4"}}).json()["message"], not_delivered);
}

TEST(CompletionNotification, WithoutANotifierAndPastTheMemory) {
  // Having no notifier at all has its own message, distinct from the one for a notification that
  // was tried and not delivered.
  StatusService service({}, /*with_notifier=*/false);
  const Json answer = service.notify({{"run_id", "r1"}}).json();
  EXPECT_EQ(answer["status"], "unavailable");
  EXPECT_EQ(answer["message"], "Completion notifications are unavailable in this session.");

  int shown = 0;
  // Drives the class directly, without HTTP or settings, so that thousands of runs stay quick.
  CompletionNotifications notifications([] { return true; },
                                        [&](const std::string&, const std::string&) {
                                          ++shown;
                                          return true;
                                        });
  // Runs 0 to 2048 make 2049 dispatches, one more than are remembered, so run-0 drops out.
  for (int i = 0; i <= 2048; ++i) notifications.dispatch("run-" + std::to_string(i));
  // The oldest of 2049 is forgotten; the newest are remembered.
  EXPECT_EQ(notifications.dispatch("run-0")["status"], "delivered");
  EXPECT_EQ(notifications.dispatch("run-2048")["status"], "already_notified");
  // The 2049 runs of the loop plus run-0 shown again make 2050; the repeated run-2048 adds
  // nothing.
  EXPECT_EQ(shown, 2050);
}

}  // namespace
}  // namespace tessary::server
