// seedance_fake.hpp — BytePlus ModelArk's Seedance task API and its media
// host for the Seedance tests, on one HTTPS fake under the real host names.
//
// A task creation records its body and answers `created`; each lookup
// answers the next of `polls` (the last one again and again), a `drop` one
// closing the connection mid-answer; the media host serves `video` at
// SEEDANCE_VIDEO_URL. Every request is recorded by the fake.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "support/provider_fakes.hpp"

namespace tessary::test {

inline constexpr const char* SEEDANCE_TASK = "cgt-20260101-abc";
inline constexpr const char* SEEDANCE_VIDEO_URL = "https://media.bytepluses.com/v/clip.mp4?X-Signature=s";

// A lookup answer of task `id` in `status`; a success carries the video's
// address and a usage.
inline std::string seedance_task_answer(const std::string& status, const std::string& id = SEEDANCE_TASK) {
  nlohmann::ordered_json answer = {{"id", id}, {"status", status}};
  if (core::to_lower(status) == "succeeded") {
    answer["content"] = {{"video_url", SEEDANCE_VIDEO_URL}};
    answer["usage"] = {{"completion_tokens", 40}, {"total_tokens", 100}};
  }
  return answer.dump();
}

// One answer of the task lookup.
struct SeedancePoll {
  int status = 200;
  std::string body;
  bool drop = false;  // the connection closes before the body
};

class SeedanceFake {
 public:
  SeedanceFake(const TestAuthority& authority, std::string video_bytes)
      : fake(authority, hosts()), video(std::move(video_bytes)) {
    auto& server = fake.server();
    server.Post("/api/v3/contents/generations/tasks", [this](const httplib::Request& request, httplib::Response& out) {
      std::lock_guard guard(lock);
      bodies.push_back(request.body);
      out.set_content(created, "application/json");
    });
    server.Get("/api/v3/contents/generations/tasks/([^/]+)", [this](const httplib::Request&, httplib::Response& out) {
      SeedancePoll next;
      {
        std::lock_guard guard(lock);
        ++lookups;
        next = polls.front();
        if (polls.size() > 1) polls.pop_front();
      }
      if (next.drop) {
        out.set_content_provider(100, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
      }
      out.status = next.status;
      out.set_content(next.body, "application/json");
    });
    server.Get("/v/clip.mp4",
               [this](const httplib::Request&, httplib::Response& out) { out.set_content(video, "video/mp4"); });
  }

  static std::vector<std::string> hosts() {
    auto all = compiled_in_hosts();
    all.emplace_back("media.bytepluses.com");
    return all;
  }

  net::Endpoints endpoints() const { return fake.endpoints(); }

  std::size_t posts() {
    std::lock_guard guard(lock);
    return bodies.size();
  }
  int lookup_count() {
    std::lock_guard guard(lock);
    return lookups;
  }
  void answer_polls(std::deque<SeedancePoll> answers) {
    std::lock_guard guard(lock);
    polls = std::move(answers);
  }
  // The body of the last task created (null before any).
  core::Json last_body() {
    std::lock_guard guard(lock);
    return bodies.empty() ? core::Json() : core::parse_json(bodies.back());
  }

  TlsFake fake;
  std::string video;
  std::mutex lock;
  std::vector<std::string> bodies;
  std::string created = nlohmann::ordered_json{{"id", SEEDANCE_TASK}}.dump();
  std::deque<SeedancePoll> polls{{200, seedance_task_answer("queued")},
                                 {200, seedance_task_answer("running")},
                                 {200, seedance_task_answer("succeeded")}};
  int lookups = 0;
};

}  // namespace tessary::test
