// The storage acceptance's page requests in a real page: a window on a
// virtual display POSTs to a stand-in service from its own origin and hands
// back every status with its parsed answer, within its bounds.
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "qualification/storage_preservation_check.hpp"
#include "support/owned_page_window.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using core::Json;

// A JSON text of exactly `size` bytes: a string padded with spaces.
std::string json_of_size(std::size_t size) { return "\"x\"" + std::string(size - 3, ' '); }

TEST(StoragePageRequest, ThePagePostsFromItsOriginAndAnswersEveryStatusWithinItsBounds) {
  httplib::Server server;
  server.Get("/",
             [](const httplib::Request&, httplib::Response& r) { r.set_content("<!doctype html><p>", "text/html"); });
  Json received;
  server.Post("/api/storage/plan", [&](const httplib::Request& request, httplib::Response& r) {
    received = Json::parse(request.body);
    r.status = 409;
    r.set_content(R"({"code": "storage_ownership_unavailable"})", "application/json");
  });
  server.Post("/api/image/specs", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(json_of_size(qualification::MAX_STORAGE_ANSWER_BYTES), "application/json");
  });
  server.Post("/api/export-result", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(json_of_size(qualification::MAX_STORAGE_ANSWER_BYTES + 1), "application/json");
  });
  server.Post("/api/workflow/from-image",
              [](const httplib::Request&, httplib::Response& r) { r.set_content("not json", "application/json"); });
  server.Post("/api/generation/export/remove",
              [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/api/generation/export/restore"); });
  server.Post("/api/generation/export/restore", [](const httplib::Request&, httplib::Response& r) {
    // Past the page's 5 s abort.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    r.set_content("{}", "application/json");
  });

  std::vector<test::Outcome> outcomes;
  Json plan;
  Json specs;
  test::with_owned_page(server, [&](OwnedWindowPointer& page, const std::string&) {
    const qualification::PagePost post =
        qualification::page_post_through([&](const std::string& body, const Json& arguments, Clock::time_point until) {
          return page.evaluate_async(body, arguments, until);
        });
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const Json categories = {{"categories", {"unused_images"}}, {"age_days", 0}, {"text", "é"}};
    outcomes.push_back(test::outcome_of([&] {
      plan = qualification::storage_api(post, "/api/storage/plan", categories, deadline, 409,
                                        "storage_ownership_unavailable");
    }));
    outcomes.push_back(test::outcome_of(
        [&] { specs = qualification::storage_api(post, "/api/image/specs", Json::object(), deadline); }));
    for (const char* path : {"/api/export-result", "/api/workflow/from-image", "/api/generation/export/remove",
                             "/api/generation/export/restore"}) {
      outcomes.push_back(test::outcome_of([&] { qualification::storage_api(post, path, Json::object(), deadline); }));
    }
  });

  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_EQ(outcomes[0], test::Outcome{});
  EXPECT_EQ(plan, (Json{{"code", "storage_ownership_unavailable"}}));
  EXPECT_EQ(nlohmann::json::parse(received.dump()),
            nlohmann::json::parse(R"({"categories": ["unused_images"], "age_days": 0, "text": "é"})"));
  // An answer of exactly the bound is read whole; one byte more, a body that
  // is not JSON, a redirect and an answer past the abort never complete.
  EXPECT_EQ(outcomes[1], test::Outcome{});
  EXPECT_EQ(specs, "x");
  for (std::size_t index = 2; index < outcomes.size(); ++index) {
    EXPECT_EQ(outcomes[index], (test::Outcome{"RuntimeError", "Storage acceptance page request did not complete"}))
        << index;
  }
}

}  // namespace
}  // namespace tessary::desktop
