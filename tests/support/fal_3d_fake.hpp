// fal_3d_fake.hpp — fal's queue, storage and media host for the 3D and
// video generation tests, on one HTTPS fake under the real host names.
//
// Uploads answer "https://v3.fal.media/files/in-<n>.png" in order (after
// `upload_hold` lets them); every
// endpoint given (the 3D ones unless others are) accepts request "req-3d",
// completes at once (unless `held`) and answers `result`; the media host
// serves `model` at `/files/model.glb` with `content_type`, unless
// `on_model` answers instead, and anything under `/media/` through
// `on_media`. Every request is recorded by the fake.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/glb_fixtures.hpp"
#include "support/provider_fakes.hpp"

namespace tessary::test {

inline const std::vector<std::string>& fal_3d_endpoints() {
  static const std::vector<std::string> endpoints{"fal-ai/hyper3d/rodin/v2",
                                                  "fal-ai/trellis-2",
                                                  "fal-ai/meshy/v6/image-to-3d",
                                                  "fal-ai/meshy/v6/multi-image-to-3d",
                                                  "fal-ai/hunyuan-3d/v3.1/pro/image-to-3d",
                                                  "fal-ai/hunyuan-3d/v3.1/rapid/image-to-3d",
                                                  "fal-ai/sam-3/3d-objects",
                                                  "tripo3d/h3.1/image-to-3d"};
  return endpoints;
}

class Fal3dFake {
 public:
  explicit Fal3dFake(const TestAuthority& authority, const std::vector<std::string>& endpoints = fal_3d_endpoints())
      : fake(authority) {
    auto& server = fake.server();
    server.Post("/storage/upload/initiate", [this](const httplib::Request&, httplib::Response& response) {
      upload_hold.pass();
      const int n = ++uploads;
      response.set_content(nlohmann::json{{"upload_url", "https://cdn.provider.test/put/" + std::to_string(n)},
                                          {"file_url", "https://v3.fal.media/files/in-" + std::to_string(n) + ".png"}}
                               .dump(),
                           "application/json");
    });
    server.Put("/put/(\\d+)", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    for (const auto& endpoint : endpoints) {
      server.Post("/" + endpoint, [this, endpoint](const httplib::Request& request, httplib::Response& response) {
        {
          std::lock_guard guard(lock);
          submitted.push_back({endpoint, request.body});
        }
        response.set_content(R"({"request_id":"req-3d"})", "application/json");
      });
      const std::string app = endpoint.substr(0, endpoint.find('/', endpoint.find('/') + 1));
      server.Get("/" + app + "/requests/req-3d/status", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(held ? R"({"status":"IN_QUEUE","queue_position":1})" : R"({"status":"COMPLETED"})",
                             "application/json");
      });
      server.Get("/" + app + "/requests/req-3d", [this](const httplib::Request&, httplib::Response& response) {
        std::lock_guard guard(lock);
        response.set_content(result, "application/json");
      });
      server.Put("/" + app + "/requests/req-3d/cancel", [](const httplib::Request&, httplib::Response& response) {
        response.status = 202;
        response.set_content(R"({"status":"CANCELLATION_REQUESTED"})", "application/json");
      });
    }
    server.Get("/files/model.glb", [this](const httplib::Request& request, httplib::Response& response) {
      ++model_gets;
      if (on_model) {
        on_model(request, response);
        return;
      }
      std::lock_guard guard(lock);
      response.set_content(model, content_type);
    });
    server.Get("/media/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
      ++media_gets;
      if (on_media) {
        on_media(request, response);
      } else {
        response.status = 404;
      }
    });
  }

  // The requests the fake saw of `method` to `host`, in order.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view host = {}) const {
    std::vector<RecordedRequest> out;
    for (auto& request : fake.recorder.requests()) {
      if (request.method == method && (host.empty() || request.host.starts_with(host))) out.push_back(request);
    }
    return out;
  }

  struct Submission {
    std::string endpoint;
    std::string body;
  };

  TlsFake fake;
  std::mutex lock;
  std::vector<Submission> submitted;
  std::string result = R"({"model_mesh":{"url":"https://v3.fal.media/files/model.glb"}})";
  std::string model = valid_glb();
  std::string content_type = "model/gltf-binary";
  std::function<void(const httplib::Request&, httplib::Response&)> on_model;
  std::function<void(const httplib::Request&, httplib::Response&)> on_media;
  std::atomic<bool> held{false};
  AnswerHold upload_hold;
  std::atomic<int> uploads{0};
  std::atomic<int> model_gets{0};
  std::atomic<int> media_gets{0};
};

}  // namespace tessary::test
