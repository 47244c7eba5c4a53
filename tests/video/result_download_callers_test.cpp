// One table of download faults run against every caller that takes in a
// provider's result over HTTPS: the image results (every provider's image
// download, the edit clients' and BytePlus Seedream's), fal's videos and 3D
// models. Each caller declares what it allows (a host rule, how many
// redirects, its cap); the table says what each fault must then do: a
// redirect to a foreign host, a fifth redirect, 503 then 200, 429 then 200, a
// body past its cap.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_io/opencv_codecs.hpp"
#include "net/http_client.hpp"
#include "provider_frame/byteplus_seedream.hpp"
#include "providers/byteplus_provider.hpp"
#include "providers/cloud_edit_clients.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "support/glb_fixtures.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"
#include "video/fal_video_download.hpp"
#include "video/model3d_download.hpp"

namespace tessary::video {
namespace result_download_callers_test {

namespace fs = std::filesystem;

constexpr const char* OUTPUT_HOST = "ark-output.bytepluses.com";

std::vector<std::string> hosts() {
  std::vector<std::string> all = test::compiled_in_hosts();
  all.emplace_back(OUTPUT_HOST);
  return all;
}

std::string png_bytes() {
  std::vector<unsigned char> encoded;
  tessary::image_io::imencode(".png", cv::Mat(6, 8, CV_8UC3, cv::Scalar(10, 20, 30)), encoded);
  return std::string(encoded.begin(), encoded.end());
}

// A caller: where it fetches from, what it allows, and one run that throws
// when it refuses.
struct Caller {
  const char* name;
  std::string host;
  bool host_rule;     // a redirect to another host is refused
  int max_redirects;  // redirects followed
  std::uint64_t cap;  // body bytes accepted
  std::string body;
  std::string content_type;
  std::function<void(const std::string& url)> run;
};

// A fault: what the media host answers to the n-th request (from 1) and
// whether each caller then succeeds.
struct Fault {
  const char* name;
  std::function<void(int n, const Caller&, const httplib::Request&, httplib::Response&)> answer;
  std::function<bool(const Caller&)> succeeds;
};

class ResultDownloadCallersTest : public ::testing::Test {
 protected:
  ResultDownloadCallersTest()
      : dir("result-callers"), authority(dir.path()), fake(authority, hosts()), http(fake.endpoints()) {
    fake.server().Get("/media/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
      const int n = ++requests;
      if (request.get_header_value("Host").starts_with("fal.media")) ++foreign;
      answer(n, *current, request, response);
    });
  }

  test::TempDir dir;
  test::TestAuthority authority;
  test::TlsFake fake;
  net::HttpClient http;
  test::PaidNodeRun run;
  std::atomic<int> requests{0};
  std::atomic<int> foreign{0};
  const Caller* current = nullptr;
  std::function<void(int, const Caller&, const httplib::Request&, httplib::Response&)> answer;
};

void serve(const Caller& caller, httplib::Response& response) {
  response.set_content(caller.body, caller.content_type);
}

// Redirects until `count` redirects were sent, then serves.
void redirect_chain(int n, int count, const Caller& caller, httplib::Response& response) {
  if (n > count) return serve(caller, response);
  response.status = 302;
  response.set_header("Location", "https://" + caller.host + "/media/hop-" + std::to_string(n));
}

TEST_F(ResultDownloadCallersTest, EveryCallerMeetsEveryFaultAsItsRulesSay) {
  // Retries paced as the handlers pace them, on a clock 300 times faster.
  const providers::JobClock clock = providers::JobClock::scaled(300);
  const std::vector<Caller> callers = {
      {"provider image result", "media.provider.test", false, net::MAX_REDIRECTS, providers::RESULT_DOWNLOAD_BYTES,
       png_bytes(), "image/png",
       [&](const std::string& url) { (void)providers::download_result_bytes(http, url, "FAL"); }},
      {"edit client result", "media.provider.test", false, net::MAX_REDIRECTS, providers::RESULT_DOWNLOAD_BYTES,
       png_bytes(), "image/png",
       [&](const std::string& url) {
         const net::HttpResponse answer = providers::edit_result_download(http, url);
         if (answer.status >= 400) throw RuntimeError("HTTP " + std::to_string(answer.status));
       }},
      {"BytePlus Seedream image", OUTPUT_HOST, true, 0, providers::BYTEPLUS_MAX_RESULT_IMAGE_BYTES, png_bytes(),
       "image/png",
       [&](const std::string& url) { (void)provider_frame::byteplus_download_image(http, url, "8x6", "png"); }},
      {"fal video", "v3.fal.media", true, FAL_VIDEO_MAX_REDIRECTS, FAL_VIDEO_MAX_BYTES, "video bytes", "video/mp4",
       [&](const std::string& url) {
         executor::NodeContext context = run.context();
         (void)download_fal_video(context, http, url, clock);
       }},
      {"fal 3D model", "v3.fal.media", true, MAX_MODEL_REDIRECTS, MAX_DOWNLOADED_MODEL_BYTES, test::valid_glb(),
       "model/gltf-binary",
       [&](const std::string& url) {
         executor::NodeContext context = run.context();
         (void)download_model(context, http, url, "trellis-2", clock);
       }},
  };
  const std::vector<Fault> faults = {
      {"a plain answer", [](int, const Caller& c, const httplib::Request&, httplib::Response& r) { serve(c, r); },
       [](const Caller&) { return true; }},
      {"a redirect to a foreign host",
       [](int n, const Caller& c, const httplib::Request&, httplib::Response& r) {
         if (n > 1) return serve(c, r);
         r.status = 302;
         r.set_header("Location", "https://fal.media/media/elsewhere");
       },
       [](const Caller& c) { return !c.host_rule && c.max_redirects > 0; }},
      {"a fifth redirect",
       [](int n, const Caller& c, const httplib::Request&, httplib::Response& r) { redirect_chain(n, 5, c, r); },
       [](const Caller& c) { return c.max_redirects >= 5; }},
      {"503 then 200",
       [](int n, const Caller& c, const httplib::Request&, httplib::Response& r) {
         if (n == 1) {
           r.status = 503;
           return;
         }
         serve(c, r);
       },
       [](const Caller&) { return true; }},
      {"429 then 200",
       [](int n, const Caller& c, const httplib::Request&, httplib::Response& r) {
         if (n == 1) {
           r.status = 429;
           return;
         }
         serve(c, r);
       },
       [](const Caller&) { return true; }},
      {"a body past its cap",
       [](int, const Caller& c, const httplib::Request&, httplib::Response& r) {
         r.set_content_provider(c.cap + 1, c.content_type,
                                [](std::size_t, std::size_t, httplib::DataSink& sink) { return sink.write("x", 1); });
       },
       [](const Caller&) { return false; }},
  };
  for (const Caller& caller : callers) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(caller.name) + ", " + fault.name);
      current = &caller;
      answer = fault.answer;
      requests = 0;
      foreign = 0;
      const test::Outcome outcome = test::outcome_of([&] { caller.run("https://" + caller.host + "/media/result"); });
      EXPECT_EQ(outcome.kind.empty(), fault.succeeds(caller)) << outcome.kind << ": " << outcome.message;
      // A host rule refuses the foreign hop before anything is asked of it.
      if (caller.host_rule) {
        EXPECT_EQ(foreign.load(), 0);
      }
    }
  }
}

}  // namespace result_download_callers_test
}  // namespace tessary::video
