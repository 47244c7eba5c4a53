// krea_fake.hpp — Krea's API on an HTTPS fake: assets (upload and DELETE),
// the Enhance and Krea 2 generation endpoints, job polls from a script and
// the result image on a media host.
//
// Every answer can be scripted; what the fake saw (uploads, bodies, deleted
// ids, polls) is kept for the test to read once the call under test has
// returned. Handlers run on the fake's threads, one at a time under a lock.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/json_text.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"

namespace tessary::test {

// One scripted answer.
struct KreaAnswer {
  int status = 200;
  std::string body;
};

inline std::string krea_job(const std::string& status, const std::string& extra = "") {
  return R"({"job_id":"j","status":")" + status + "\"" + extra + "}";
}

inline const std::string KREA_RESULT_URL = "https://media.provider.test/krea-result.png";
inline const std::string KREA_DONE = krea_job("completed", R"(,"result":{"urls":[")" + KREA_RESULT_URL + R"("]})");

class KreaFake {
 public:
  explicit KreaFake(TlsFake& fake) {
    auto& server = fake.server();
    server.Post("/assets", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(lock_);
      const int n = static_cast<int>(uploads.size()) + 1;
      Upload upload;
      for (const auto& [name, file] : request.files) {
        if (name == "file") upload = {file.filename, file.content_type, file.content, {}};
      }
      if (const auto found = request.files.find("description"); found != request.files.end()) {
        upload.description = found->second.content;
      }
      uploads.push_back(upload);
      if (on_upload) on_upload(n);
      if (n == failing_upload) {
        response.status = 500;
        response.set_content(R"({"message":"storage unavailable"})", "application/json");
        return;
      }
      const std::string id = asset_id ? asset_id(n) : "asset-" + std::to_string(n);
      response.set_content(
          core::to_compact_json(core::Json{{"id", id}, {"image_url", "https://krea.test/a/" + std::to_string(n)}}),
          "application/json");
    });
    server.Delete("/assets/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(lock_);
      deleted.push_back(request.matches[1]);
      response.status = 204;
    });
    server.Post("/generate/enhance/krea/enhance", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(lock_);
      enhance_bodies.push_back(request.body);
      answer(response, enhance_answer);
    });
    server.Post("/generate/image/krea/krea-2/([^/]+)",
                [this](const httplib::Request& request, httplib::Response& response) {
                  std::lock_guard guard(lock_);
                  suffixes.push_back(request.matches[1]);
                  generate_bodies.push_back(request.body);
                  answer(response, generate_answer);
                });
    server.Get("/jobs/([^/]+)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(lock_);
      polled.push_back(request.matches[1]);
      KreaAnswer next = polls.empty() ? KreaAnswer{200, KREA_DONE} : polls.front();
      if (!polls.empty()) polls.pop_front();
      answer(response, next);
    });
    server.Get("/krea-result.png", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard guard(lock_);
      answer(response, result);
    });
  }

  struct Upload {
    std::string filename, content_type, content, description;
  };

  // The scripts; set before the call they shape.
  int failing_upload = 0;                    // the upload (from 1) answered 500
  std::function<std::string(int)> asset_id;  // the id of upload n
  KreaAnswer enhance_answer{200, R"({"job_id":"job-1"})"};
  KreaAnswer generate_answer{200, R"({"job_id":"job-2"})"};
  std::deque<KreaAnswer> polls;  // then completed
  KreaAnswer result{200, png_of(cv::Mat(24, 32, CV_8UC3, cv::Scalar(40, 80, 120)))};
  std::function<void(int)> on_upload;  // called (under the lock) before upload n is answered

  // The generations seen, while a call may be running.
  std::size_t generations() const {
    std::lock_guard guard(lock_);
    return generate_bodies.size();
  }

  // What the fake saw.
  std::vector<Upload> uploads;
  std::vector<std::string> deleted, enhance_bodies, generate_bodies, suffixes, polled;

 private:
  static void answer(httplib::Response& response, const KreaAnswer& scripted) {
    response.status = scripted.status;
    response.set_content(scripted.body, scripted.body.starts_with("\x89PNG") ? "image/png" : "application/json");
  }

  mutable std::mutex lock_;
};

}  // namespace tessary::test
