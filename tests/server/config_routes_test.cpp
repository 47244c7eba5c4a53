// The settings and provider-key routes over the whole service in its
// packaged security mode.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/route_table.hpp"

namespace tessary::server::config_routes_test {
namespace {

using core::Json;
using test::PackagedAppOnLoopback;
using test::RouteRequest;

// Goes through a Json value, so text that does not parse cannot be sent this way; the "{" row
// further down builds its RouteRequest by hand.
RouteRequest post(const std::string& path, const Json& body) { return {"POST", path, core::to_compact_json(body)}; }

TEST(ConfigRoutes, EveryRouteNeedsTheLaunchCookieAndChangesNeedTheOrigin) {
  PackagedAppOnLoopback service("config-guard");
  test::expect_guarded(service, {
                                    {"GET", "/api/config"},
                                    post("/api/config", Json{{"notify_sound", false}}),
                                    post("/api/config/unlock-provider-keys", Json::object()),
                                    post("/api/config/lock-provider-keys", Json::object()),
                                });
  // The guarded list posted notify_sound false. Reading true here shows that none of those
  // attempts changed the setting.
  EXPECT_EQ(service.get("/api/config").body["notify_sound"], true);
}

TEST(ConfigRoutes, AnswersThePublicSettingsWithTheStorageFactsUncached) {
  PackagedAppOnLoopback service("config-public");
  // send() keeps the raw text and headers, which the Cache-Control check needs; get() hands back a
  // parsed body.
  const test::HttpAnswer answer = service.send({"GET", "/api/config"});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  const Json body = core::parse_json(answer.body);
  EXPECT_EQ(body["provider_keys_revealed"], false);
  EXPECT_EQ(body["revealed_provider_keys"], Json::array());
  EXPECT_EQ(body["tessary_data_dir"], (service.dir.path() / "data").string());
  EXPECT_TRUE(body["temporary_data_dir"].is_string());
  // Only the presence of these members is checked, so their values may differ from run to run.
  for (const char* member :
       {"scaffold", "assets", "removed_stale_work_bytes", "removed_orphaned_compositor_preview_bytes"}) {
    EXPECT_TRUE(body["storage_migration"].contains(member)) << member;
  }
  EXPECT_EQ(body["kiv_account"]["review_mode"], false);
  EXPECT_TRUE(body["kiv_account"].contains("connected"));
  EXPECT_EQ(body["openai_api_key_source"], "none");
}

TEST(ConfigRoutes, ChangesAreCheckedAndTheErrorReportChoiceIsLeftAlone) {
  PackagedAppOnLoopback service("config-patch");
  const auto config_file = service.dir.path() / "data" / "config.json";
  // All rows share one service, so the checks after the table cover their combined effect. The
  // first row answers 200 and still must not create config.json. The rows that mix notify_sound
  // false with a bad field show that a refused change is dropped whole, its valid part included.
  run_route_table(
      service,
      {
          {"only the error report choice", post("/api/config", Json{{"automatic_error_reports", true}}), 200},
          {"unknown settings, sorted", post("/api/config", Json{{"zeta", 1}, {"alpha", 2}, {"notify_sound", false}}),
           422, "invalid_config", "Unknown config fields: alpha, zeta"},
          {"a value out of range", post("/api/config", Json{{"ui_scale_percent", 500}, {"notify_sound", false}}), 422,
           "invalid_config"},
          {"a value of the wrong type", post("/api/config", Json{{"ui_scale_percent", "big"}}), 422, "invalid_config"},
          {"not an object", {"POST", "/api/config", "[]"}, 422, "invalid_request"},
          {"not JSON", {"POST", "/api/config", "{"}, 422},
      });
  // None of those wrote the file or changed a setting.
  EXPECT_FALSE(std::filesystem::exists(config_file));
  Json settings = service.get("/api/config").body;
  EXPECT_EQ(settings["automatic_error_reports"], false);
  EXPECT_EQ(settings["notify_sound"], true);

  // The same error report choice, now beside a setting that may change: the request succeeds,
  // notify_sound is stored, and automatic_error_reports still reads false.
  const test::HttpAnswer changed =
      service.send(post("/api/config", Json{{"notify_sound", false}, {"automatic_error_reports", true}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.header("Cache-Control"), "no-store");
  settings = core::parse_json(changed.body);
  EXPECT_EQ(settings["notify_sound"], false);
  EXPECT_EQ(settings["automatic_error_reports"], false);
  EXPECT_TRUE(settings.contains("kiv_account"));
}

TEST(ConfigRoutes, TwoChangesAtOnceAreBothKept) {
  PackagedAppOnLoopback service("config-concurrent");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Flipping the value each round means that from round 1 on both settings must change. If one
    // save wrote back settings it had read before the other save, the other key would still hold
    // the previous round's value and the comparison below would fail.
    const bool value = round % 2 == 0;
    std::vector<std::thread> threads;
    // Each status is written by one thread and read after the joins, so plain ints are enough.
    int first = 0;
    int second = 0;
    threads.emplace_back([&] { first = service.post("/api/config", Json{{"notify_sound", value}}).status; });
    threads.emplace_back([&] { second = service.post("/api/config", Json{{"preserve_icc", value}}).status; });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(first, 200);
    EXPECT_EQ(second, 200);
    const Json settings = service.get("/api/config").body;
    EXPECT_EQ(settings["notify_sound"], value);
    EXPECT_EQ(settings["preserve_icc"], value);
  }
}

// Saves replace the settings file by a rename; reads racing them answer the
// old or the new settings, never a failure.
TEST(ConfigRoutes, ReadsRacingChangesNeverFail) {
  PackagedAppOnLoopback service("config-race");
  std::atomic<bool> stop{false};
  std::atomic<int> failed_changes{0};
  std::atomic<int> failed_reads{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // The writer number is captured by value because the loop variable changes and ends while the
    // thread runs; the flags and counters outlive the joins and are shared by reference.
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        // The writers touch different settings. The second cycles through 100 to 149, values the
        // route is expected to accept, so any status other than 200 counts as a failure.
        const Json change = w == 0 ? Json{{"notify_sound", i % 2 == 0}} : Json{{"ui_scale_percent", 100 + i % 50}};
        if (service.post("/api/config", change).status != 200) ++failed_changes;
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 400; ++i) {
        const test::HttpAnswer answer = service.send({"GET", "/api/config"});
        if (answer.status != 200) {
          ++failed_reads;
          ADD_FAILURE() << answer.status << " " << answer.body;
        }
      }
    });
  }
  // The readers have a fixed number of rounds and the writers run until told to stop. Joining the
  // readers first keeps changes coming during all 1600 reads; joining the writers before setting
  // stop would hang.
  for (auto& reader : readers) reader.join();
  stop = true;
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failed_reads.load(), 0);
  EXPECT_EQ(failed_changes.load(), 0);
}

TEST(ConfigRoutes, AKeyFromTheEnvironmentIsMaskedAndNeverAnswered) {
  const std::string key = "sk-environment-0123456789abcdef";
  ::setenv("OPENAI_API_KEY", key.c_str(), 1);
  // Removes the variable on every way out, including an early return from ASSERT_EQ, so later
  // tests in the process do not see the key. Declared before the service, it is destroyed after
  // it.
  struct Unset {
    ~Unset() { ::unsetenv("OPENAI_API_KEY"); }
  } unset;
  PackagedAppOnLoopback service("config-env-key");
  for (const RouteRequest& request :
       {RouteRequest{"GET", "/api/config"}, post("/api/config", Json{{"notify_sound", false}})}) {
    const test::HttpAnswer answer = service.send(request);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The raw text is searched, so the key would be found under any member name.
    EXPECT_EQ(answer.body.find(key), std::string::npos);
    const Json body = core::parse_json(answer.body);
    EXPECT_EQ(body["openai_api_key_source"], "environment");
    EXPECT_EQ(body["openai_api_key_configured"], true);
    // Eight bullets stand for a 31-character key, so the mask does not give its length away.
    EXPECT_EQ(body["openai_api_key_masked"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_FALSE(body.contains("openai_api_key"));
  }
}

TEST(ConfigRoutes, ProviderKeysCannotBeRevealedOnThisSystem) {
  PackagedAppOnLoopback service("config-reveal");
  // The store's missing reveal state is said before the key named is looked at.
  std::vector<test::RouteCase> cases;
  // The bodies run from none at all to a padded key name, and each must get the same answer. The
  // empty string stands for a request without a body and becomes nullopt below.
  for (const std::string& body :
       {std::string(), std::string("{}"), std::string(R"({"secret":"nonsense"})"), std::string(R"({"secret":5})"),
        std::string(R"({"secret":""})"), std::string(R"({"secret":" openai_api_key "})")}) {
    const std::optional<std::string> sent = body.empty() ? std::nullopt : std::optional(body);
    cases.push_back({"unlock " + body,
                     {"POST", "/api/config/unlock-provider-keys", sent},
                     409,
                     "provider_key_unlock_unavailable",
                     "System credential unlock is unavailable"});
    cases.push_back({"lock " + body,
                     {"POST", "/api/config/lock-provider-keys", sent},
                     409,
                     "provider_key_lock_unavailable",
                     "System credential lock is unavailable"});
  }
  // Six bodies on two routes make twelve cases.
  run_route_table(service, cases);
}

}  // namespace
}  // namespace tessary::server::config_routes_test
