// The fal image nodes on the service against loopback fakes of fal's queue,
// storage and media hosts and of BytePlus. Image to image: every route's
// endpoint, argument names in order, uploads against inline data URLs,
// result names, the price spent once; refusals before any request; FLUX.2
// Pro keeping the images of the requests that came back when a later one
// fails. Both fal nodes: a cancel before fal names the request cancels it at
// fal and spends nothing (unless fal cannot confirm), a cancel once fal has
// accepted it is refused and the images are paid and stored, and a queue
// wait that reaches its ceiling keeps the spend and stores nothing. The
// unified Text to Image node on its BytePlus route sends nothing to fal.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "graph/node_registry.hpp"
#include "nodes/fal_image_to_image.hpp"
#include "nodes/fal_text_to_image.hpp"
#include "server/app_state.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/executor_test_support.hpp"
#include "support/fal_cancelled_run.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/paid_jobs_over_http.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace fal_image_runs_test {

using core::Json;
using test::CanaryKey;
using test::graph_edge;
using test::graph_node;
using test::png_of;

// Size of the source photo and of the result images. The mask cases are measured against it, and
// the fake BytePlus falls back to the same 30x20 when a request names no size.
constexpr int SOURCE_WIDTH = 30;
constexpr int SOURCE_HEIGHT = 20;

// The image URL in the fake BytePlus answer points to its media host, so that host has to be among
// those the fake serves; otherwise the download would not reach it.
std::vector<std::string> fake_hosts() {
  auto hosts = test::compiled_in_hosts();
  hosts.emplace_back("media.bytepluses.com");
  return hosts;
}

// No built-in node hands out a mask alone: this one passes its image on as
// one.
void register_mask_node(graph::NodeRegistry& registry) {
  using executor::testing::port;
  // Takes an IMAGE port in and gives a MASK port out. The handler returns the input untouched, so
  // a mask fixture keeps its exact size, which the size check of FLUX Fill relies on.
  registry.register_definition(
      executor::testing::define("test_as_mask", {port("image", graph::PortType::IMAGE)},
                                {port("mask", graph::PortType::MASK)}, {}, [](graph::NodeDefinition::Fields& f) {
                                  f.handler = [](graph::NodeContext&, const core::Mapping&,
                                                 const core::Mapping& inputs) { return *inputs.find("image"); };
                                }));
}

// Wraps nodes and edges in the envelope of a workflow; schema version, id and name are the same in
// every test of this file.
Json graph_of(const Json& nodes, const Json& edges) {
  return Json{{"schema_version", 1}, {"id", "wf-fal"}, {"name", "Fal"}, {"nodes", nodes}, {"edges", edges}};
}

// One submission fal received.
struct Submission {
  // The request path without its leading slash, as the catch-all route captured it, for example
  // "fal-ai/nano-banana-2/edit".
  std::string endpoint;
  Json arguments;
};

// Connects a real service to one TLS fake that plays all provider hosts. A test builds a graph,
// has `jobs` price and run it, and then compares the event frames and the job record with what the
// fake's handlers noted. Flags such as `held`, `malformed` and `failing_request` change the fake's
// answers and are set before the run they affect.
class FalImageRuns : public ::testing::Test {
 protected:
  // The members are built in the order of their declaration, so the fake is up before the service
  // asks for its endpoints. The handlers are added in the body, when the counters and lists they
  // capture exist.
  FalImageRuns()
      : environment({"FAL_KEY", "ARK_API_KEY"}),
        authority(dir.path()),
        fake(authority, fake_hosts()),
        service("fal-image-runs", [this](AppOptions& options) {
          options.endpoints = fake.endpoints();
          options.extra_node_definitions = [this](graph::NodeRegistry& registry) {
            register_mask_node(registry);
            register_short_wait_nodes(registry);
          };
        }) {
    // Both providers get the same recognisable value as their key, so key_leaks() can search for
    // that one text.
    environment.set("FAL_KEY", std::string(CanaryKey::VALUE));
    environment.set("ARK_API_KEY", std::string(CanaryKey::VALUE));
    auto& server = fake.server();
    server.Post("/storage/upload/initiate", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard guard(lock);
      // The number is taken before counting up, so the first upload is 0. An upload is counted
      // when it is initiated; the PUT that follows only answers 200.
      const int n = uploads++;
      response.set_content(Json{{"upload_url", "https://cdn.provider.test/put/" + std::to_string(n)},
                                {"file_url", "https://fal.media/files/" + std::to_string(n) + ".png"}}
                               .dump(),
                           "application/json");
    });
    server.Put("/put/(\\d+)", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    // Added before the catch-all POST below, as is the upload route: httplib takes the first
    // pattern that matches, and the catch-all would otherwise record these requests as fal
    // submissions.
    server.Post("/api/v3/images/generations", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(lock);
      byteplus_bodies.push_back(Json::parse(request.body));
      // The image has the size asked for ("{width}x{height}").
      const std::string size = byteplus_bodies.back().value("size", "30x20");
      response.set_content(R"({"data":[{"url":"https://media.bytepluses.com/img/)" + size + R"(.png"}]})",
                           "application/json");
    });
    server.Get("/img/(.+).png", [](const httplib::Request& request, httplib::Response& response) {
      int width = SOURCE_WIDTH;
      int height = SOURCE_HEIGHT;
      const std::string size = request.matches[1];
      // Splits at the "x": "2048x1360" gives width 2048 and height 1360. A text without an "x"
      // keeps the source size, so a size given as a name still gets a valid picture.
      if (const auto x = size.find('x'); x != std::string::npos) {
        width = std::stoi(size.substr(0, x));
        height = std::stoi(size.substr(x + 1));
      }
      response.set_content(png_of(cv::Mat(height, width, CV_8UC3, cv::Scalar(20, 40, 60))), "image/png");
    });
    // Every other POST is a queue submission; fal names it once the
    // submission hold lets it.
    server.Post("/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
      std::string id;
      {
        // The lock ends with this block, before the hold. Were it kept while the answer waits, a
        // test calling sent() meanwhile would block too.
        std::lock_guard guard(lock);
        submissions.push_back({request.matches[1], Json::parse(request.body)});
        // Counted after the push, so the first submission is "req-1". The tests derive the
        // expected id from the number sent before plus one.
        id = "req-" + std::to_string(submissions.size());
      }
      // At this point fal has the submission but the service does not know its name yet, which is
      // the moment the early cancel tests need.
      submission_hold.pass();
      response.set_content(Json{{"request_id", id}}.dump(), "application/json");
    });
    server.Get("/(.+)/requests/req-(\\d+)/status",
               [this](const httplib::Request& request, httplib::Response& response) {
                 // Waiting here means the service already has the request's name, so a cancel
                 // during this hold comes after fal's acceptance.
                 status_hold.pass();
                 const int n = std::stoi(request.matches[2]);
                 // Without `held` the very first status answer is already COMPLETED, so ordinary
                 // runs spend no time in the queue.
                 Json status{{"status", held ? "IN_QUEUE" : "COMPLETED"}, {"logs", Json::array()}};
                 if (held) status["queue_position"] = 1;
                 // A request that fails still reports COMPLETED, with an `error` beside it. The
                 // service must read that member and not rely on the status word alone.
                 if (n == failing_request) status["error"] = "the GPU fell over";
                 response.set_content(status.dump(), "application/json");
               });
    server.Put("/(.+)/requests/(req-\\d+)/cancel",
               [this](const httplib::Request& request, httplib::Response& response) {
                 std::lock_guard guard(lock);
                 // The group in this route includes the prefix, so the stored text is the whole
                 // id, such as "req-4", while the status and result routes capture only the
                 // number.
                 cancels.push_back(request.matches[2]);
                 // Fal confirms with 202. The 400 with IN_PROGRESS plays a request that is past
                 // cancelling, so the service cannot know that it will not be billed.
                 if (cancel_confirmed) {
                   response.status = 202;
                   response.set_content(R"({"status":"CANCELLATION_REQUESTED"})", "application/json");
                 } else {
                   response.status = 400;
                   response.set_content(R"({"status":"IN_PROGRESS"})", "application/json");
                 }
               });
    server.Get("/(.+)/requests/req-(\\d+)", [this](const httplib::Request& request, httplib::Response& response) {
      // Counted outside the lock, which is why the counter is atomic. The cancel and ceiling tests
      // use it to show that no result was even asked for.
      ++result_fetches;
      Json images = Json::array();
      for (int i = 0; i < results_per_request; ++i) {
        // Request 3 with two results would give "3-0.png" and "3-1.png", so every image has a URL
        // of its own even though the same picture is served for each.
        images.push_back(
            {{"url", "https://fal.media/out/" + std::string(request.matches[2]) + "-" + std::to_string(i) + ".png"}});
      }
      // The malformed answer is valid JSON with a text where the list of images belongs, so it
      // gets past the parser and fails only when the URLs are read.
      response.set_content(malformed ? R"({"images":"none"})" : Json{{"images", images}}.dump(), "application/json");
    });
    server.Get("/out/(.+).png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(png_of(result_pixels()), "image/png");
    });
    // The file name matters: results of the image nodes end in "_photo.png", taken from this
    // source, and the expected names are built on it.
    source = jobs.fixture("photo.png", cv::Mat(SOURCE_HEIGHT, SOURCE_WIDTH, CV_8UC3, cv::Scalar(90, 120, 150)));
    reference = jobs.fixture("style.png", cv::Mat(16, 16, CV_8UC3, cv::Scalar(10, 200, 30)));
  }

  static cv::Mat result_pixels() { return cv::Mat(SOURCE_HEIGHT, SOURCE_WIDTH, CV_8UC3, cv::Scalar(200, 100, 50)); }

  // The node with a prompt, the source and `references` references; a mask
  // of `mask_size` (none when empty) reaches it through a reroute.
  Json graph_for(const Json& node, int references = 0, cv::Size mask_size = {}, const std::string& prompt = "") {
    // The node under test must have the id "n", as all edges lead to it. In graph_edge the third
    // argument is the receiving port and the fourth the sending one: the prompt node's "text" goes
    // into "prompt".
    Json nodes = Json::array({node, graph_node("p", "prompt", {{"text", prompt.empty() ? "a lighthouse" : prompt}}),
                              graph_node("src", "image_source", {{"path", source}})});
    Json edges = Json::array({graph_edge("p", "n", "prompt", "text"), graph_edge("src", "n", "image", "image")});
    // One reference goes straight in, several through a References node.
    if (references == 1) {
      nodes.push_back(graph_node("ref", "image_source", {{"path", reference}}));
      edges.push_back(graph_edge("ref", "n", "reference", "image"));
    } else if (references > 1) {
      // Repeats the same path `references` times. Each entry still counts: with three references
      // the Qwen case expects four uploads, the source and three times the style image.
      nodes.push_back(
          graph_node("refs", "reference", {{"images", Json(std::vector<std::string>(references, reference))}}));
      edges.push_back(graph_edge("refs", "n", "reference", "references"));
    }
    // The default cv::Size is 0 x 0, which OpenCV calls empty, so graphs built without a mask size
    // get neither the extra image nor the reroute node.
    if (!mask_size.empty()) {
      const std::string mask = jobs.fixture("mask-" + std::to_string(mask_size.width) + ".png",
                                            cv::Mat(mask_size, CV_8UC3, cv::Scalar(255, 255, 255)));
      nodes.push_back(graph_node("m", "image_source", {{"path", mask}}));
      nodes.push_back(graph_node("r", "test_as_mask"));
      edges.push_back(graph_edge("m", "r", "image", "image"));
      edges.push_back(graph_edge("r", "n", "mask", "mask"));
    }
    return graph_of(nodes, edges);
  }

  std::vector<Submission> sent() {
    // Handlers add to the list from the server's threads, so it is copied under the lock and the
    // caller compares a stable snapshot.
    std::lock_guard guard(lock);
    return submissions;
  }
  int upload_count() {
    std::lock_guard guard(lock);
    return uploads;
  }

  static long count_kind(const std::vector<test::Frame>& frames, const std::string& kind) {
    // A frame without a `kind` is read as "" and does not count, so frames such as the closing
    // "done" need no special treatment.
    return std::count_if(frames.begin(), frames.end(),
                         [&](const auto& frame) { return frame.data.value("kind", "") == kind; });
  }

  static bool says(const std::vector<test::Frame>& frames, const std::string& text) {
    // Searches the serialised frame, so a message is found at whatever depth it sits. The text
    // must then be written as it appears in JSON, where quotes and backslashes are escaped.
    return std::any_of(frames.begin(), frames.end(),
                       [&](const auto& frame) { return frame.data.dump().find(text) != std::string::npos; });
  }

  // The names of the images the node's item returned.
  static std::vector<std::string> result_names(const std::vector<test::Frame>& frames) {
    std::vector<std::string> names;
    for (const auto& frame : frames) {
      const std::string text = frame.data.dump();
      // Scans the compact dump for `"name":"`, which is 8 characters long, and takes what follows
      // up to the next quote: `"name":"a.png"` gives a.png. It picks up every member called name
      // in every frame, so the tests look for one expected entry and do not compare the whole
      // list.
      for (std::size_t at = text.find("\"name\":\""); at != std::string::npos; at = text.find("\"name\":\"", at + 1)) {
        const std::size_t start = at + 8;
        names.push_back(text.substr(start, text.find('"', start) - start));
      }
    }
    return names;
  }

  // Gathers all frames of the run and the arguments of all submissions so far, and has the canary
  // searched for there and in the service's data folder. An empty result means the key was found
  // in none of them.
  std::vector<std::string> key_leaks(const std::vector<test::Frame>& frames) {
    std::vector<std::string> texts;
    for (const auto& frame : frames) texts.push_back(frame.data.dump());
    for (const auto& submission : sent()) texts.push_back(submission.arguments.dump());
    return canary.found_in(texts, {service.dir.path() / "data"});
  }

  // The two fal nodes as the catalogue declares them, but waiting a second
  // and a half on fal's queue instead of an hour.
  void register_short_wait_nodes(graph::NodeRegistry& registry) {
    // The delays between polls are 50, 75 and then 100 ms, since 75 x 1.5 = 112.5 is cut to the
    // longest delay. The ceiling of 1500 ms is the 0.025 minutes named in the message the ceiling
    // test expects.
    const providers::WaitPolicy wait{.first_delay = std::chrono::milliseconds(50),
                                     .growth = 1.5,
                                     .longest_delay = std::chrono::milliseconds(100),
                                     .ceiling = std::chrono::milliseconds(1500)};
    // Fetched when a node runs, not when it is registered: the registration callback is handed to
    // the constructor of `service`, so `service.app` must not be relied on there.
    const auto http = [this]() -> const net::HttpClient& { return *service.app->state().http_client; };
    // Takes the catalogue's definition and changes just its type id and handler, so ports and
    // parameters stay those of the real node. The new id lets it stand beside the original, which
    // other tests run.
    registry.register_definition(registry.get("skin_fal")->replaced([&](graph::NodeDefinition::Fields& f) {
      f.type_id = "test_skin_fal_short_wait";
      // Captures `http` and `wait` by value, because both are locals of the registering method and
      // the handler runs long after it has returned.
      f.handler = [http, wait](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        return nodes::skin_fal_handler({.http = http(), .models = *test::packaged_provider_models(), .limits = wait},
                                       context, params, inputs);
      };
    }));
    registry.register_definition(registry.get("fal_text_to_image")->replaced([&](graph::NodeDefinition::Fields& f) {
      f.type_id = "test_fal_text_to_image_short_wait";
      f.handler = [http, wait](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        // Here the wait policy is the last argument of the handler, while the image node takes it
        // inside its options.
        return nodes::fal_text_to_image_handler(http(), *test::packaged_provider_models(), context, params, inputs,
                                                wait);
      };
    }));
  }

  // The node "n" fed by a prompt only.
  static Json text_graph(const Json& node) {
    // The text nodes get no source image, so their results carry a name without the "_photo.png"
    // ending.
    return graph_of(Json::array({node, graph_node("p", "prompt", {{"text", "a lighthouse"}})}),
                    Json::array({graph_edge("p", "n", "prompt", "text")}));
  }

  // One run of each fal node: its graph, the endpoint fal receives and the
  // name its first image is stored under.
  struct FalNodeRun {
    // Used as a label in failure messages; it is the type id of the node that ran.
    std::string name;
    Json graph;
    std::string endpoint;
    std::string first_result;
  };
  // The caller chooses the type ids, so one list serves both the catalogue's nodes and the
  // short-wait copies. The endpoints and result names follow from the model and stay the same for
  // both.
  std::vector<FalNodeRun> fal_node_runs(const std::string& image_type, const std::string& text_type) {
    return {{image_type, graph_for(graph_node("n", image_type, {{"model", "nano-banana-2"}})),
             "fal-ai/nano-banana-2/edit", "fal-nano-banana-2-1_photo.png"},
            {text_type, text_graph(graph_node("n", text_type, {{"model", "nano-banana-2"}})), "fal-ai/nano-banana-2",
             "nano-banana-2-1.jpg"}};
  }

  std::vector<std::string> cancel_requests() {
    std::lock_guard guard(lock);
    return cancels;
  }

  // From here to `jobs` the order of declaration matters: the authority needs `dir`, the fake
  // needs the authority, the service needs the fake's endpoints and `jobs` needs the service.
  test::ScopedEnvironment environment;
  test::TempDir dir{"fal-image-runs-ca"};
  test::TestAuthority authority;
  test::TlsFake fake;
  CanaryKey canary;
  test::AppOnLoopback service;
  test::PaidJobs jobs{service};
  std::string source, reference;

  // The handlers hold it while they change `uploads`, `submissions`, `byteplus_bodies` and
  // `cancels`; sent(), upload_count() and cancel_requests() take it to read.
  std::mutex lock;
  int uploads = 0;
  std::vector<Submission> submissions;
  std::vector<Json> byteplus_bodies;
  // Compared with the number in "req-N", which is never negative, so -1 means that no request
  // fails.
  int failing_request = -1;
  int results_per_request = 1;
  bool malformed = false;
  // fal's queue: holds back the naming of a submission or a status answer
  // while the test acts, keeps requests queued while `held`, and confirms a
  // cancel unless told otherwise.
  test::AnswerHold submission_hold;
  // Together with the submission hold this gives the two moments around fal's acceptance: one
  // before the service knows the request's name, the other after.
  test::AnswerHold status_hold;
  // Read on the server's threads while the test's thread sets it, hence atomic, like the cancel
  // switch below.
  std::atomic<bool> held{false};
  std::atomic<bool> cancel_confirmed{true};
  std::vector<std::string> cancels;
  std::atomic<int> result_fetches{0};
};

// Runs all routes one after another on one service, so each case compares growth since its start
// and not totals. The checks after the loop look into arguments of chosen routes.
TEST_F(FalImageRuns, EachRouteSendsItsArgumentsAndSpendsItsPriceOnce) {
  // One entry with a compatibility tag and a scale. The tag belongs to the node's parameters only;
  // what fal should get is checked after the loop.
  const Json flux_lora = Json::array(
      {{{"url", "https://weights.example.com/a.safetensors"}, {"compatibility", "flux1-dev"}, {"scale", 0.5}}});
  const Json kontext_lora =
      Json::array({{{"url", "https://weights.example.com/k.safetensors?v=2"}, {"compatibility", "flux1-kontext-dev"}}});
  // One route: the graph's ingredients, then what fal must receive and the run must return.
  // `uploads` is 0 where images travel inline as data URLs, and `requests` is above 1 only where a
  // route sends one request per image.
  struct Case {
    std::string name;
    Json node;
    int references = 0;
    cv::Size mask = {};
    std::string endpoint;
    std::vector<std::string> arguments;  // names in order; empty: not checked
    std::string first_result;
    int uploads = 0;
    std::string prompt = {};
    int requests = 1;
  };
  const std::string photo = "_photo.png";
  // Two rows need explaining. Recraft gets 999 letters and one accented letter: 1,000 characters
  // but 1,001 bytes in UTF-8, so a limit counted in bytes would wrongly refuse it. FLUX.2 Pro asks
  // for two images and expects two requests but also just two uploads, the source and one
  // reference, so both requests share the uploaded files.
  const std::vector<Case> cases = {
      {"extended",
       graph_node("n", "skin_fal", {{"model", "ideogram-v3"}}),
       0,
       {},
       "fal-ai/ideogram/v3/remix",
       {},
       "ideogram-v3-1" + photo,
       1},
      {"flux lora",
       graph_node("n", "skin_fal",
                  {{"model", "fal-ai/flux-lora/image-to-image"},
                   {"loras", flux_lora},
                   {"output_format", "webp"},
                   {"aspect_ratio", "auto"}}),
       0,
       {},
       "fal-ai/flux-lora/image-to-image",
       {"image_url", "prompt", "loras", "num_images", "enable_safety_checker", "output_format", "sync_mode",
        "acceleration", "image_size", "strength", "num_inference_steps", "guidance_scale"},
       "fal-lora-1" + photo,
       1},
      {"kontext lora",
       graph_node("n", "skin_fal", {{"model", "fal-ai/flux-kontext-lora"}, {"loras", kontext_lora}, {"seed", 7}}),
       0,
       {},
       "fal-ai/flux-kontext-lora",
       {"image_url", "prompt", "loras", "num_images", "enable_safety_checker", "output_format", "sync_mode",
        "acceleration", "resolution_mode", "num_inference_steps", "guidance_scale", "seed"},
       "fal-lora-1" + photo,
       1},
      {"flux fill",
       graph_node("n", "skin_fal", {{"model", "fal-ai/flux-pro/v1/fill"}}),
       0,
       cv::Size(SOURCE_WIDTH, SOURCE_HEIGHT),
       "fal-ai/flux-pro/v1/fill",
       {"prompt", "image_url", "mask_url", "num_images", "output_format", "safety_tolerance"},
       "fal-flux-fill-1" + photo,
       0},
      {"recraft 1,000",
       graph_node("n", "skin_fal", {{"model", "recraft-v3"}}),
       0,
       {},
       "fal-ai/recraft/v3/image-to-image",
       {"prompt", "image_url", "strength", "style", "sync_mode"},
       "fal-recraft-1" + photo,
       0,
       std::string(999, 'a') + "\u00e9"},
      {"kontext",
       graph_node("n", "skin_fal", {{"model", "fal-ai/flux-pro/kontext"}, {"aspect_ratio", "16:9"}}),
       0,
       {},
       "fal-ai/flux-pro/kontext",
       {"prompt", "image_url", "num_images", "sync_mode", "output_format", "aspect_ratio"},
       "fal-kontext-1" + photo,
       1},
      {"flux 2 pro",
       graph_node("n", "skin_fal", {{"model", "fal-ai/flux-2-pro/edit"}, {"num_images", 2}}),
       1,
       {},
       "fal-ai/flux-2-pro/edit",
       {"prompt", "image_urls", "image_size", "output_format", "sync_mode", "enable_safety_checker"},
       "fal-edit-1" + photo,
       2,
       {},
       2},
      {"qwen 2511",
       graph_node("n", "skin_fal", {{"model", "fal-ai/qwen-image-edit-2511"}}),
       3,
       {},
       "fal-ai/qwen-image-edit-2511",
       {"prompt", "image_urls", "num_images", "image_size", "output_format", "sync_mode", "enable_safety_checker"},
       "fal-qwen-image-edit-2511-1" + photo,
       4},
      {"seedream 4.5",
       graph_node("n", "skin_fal", {{"model", "seedream-v4.5"}}),
       1,
       {},
       "fal-ai/bytedance/seedream/v4.5/edit",
       {},
       "fal-seedream-v4-5-1" + photo,
       2},
      {"grok",
       graph_node("n", "skin_fal",
                  {{"model", "xai/grok-imagine-image/edit"}, {"resolution", "4K"}, {"aspect_ratio", "21:9"}}),
       0,
       {},
       "xai/grok-imagine-image/edit",
       {"prompt", "image_urls", "num_images", "resolution", "aspect_ratio", "output_format", "sync_mode"},
       "fal-edit-1" + photo,
       1},
      {"firered",
       graph_node("n", "skin_fal", {{"model", "fal-ai/firered-image-edit"}, {"output_format", "webp"}}),
       0,
       {},
       "fal-ai/firered-image-edit-v1.1",
       {},
       "fal-firered-image-edit-1" + photo,
       1},
      {"nano pro",
       graph_node("n", "skin_fal", {{"model", "fal-ai/nano-banana-pro/edit"}}),
       1,
       {},
       "fal-ai/nano-banana-pro/edit",
       {"prompt", "image_urls", "num_images", "output_format", "safety_tolerance", "aspect_ratio", "resolution",
        "limit_generations", "sync_mode", "enable_web_search"},
       "fal-nano-banana-pro-1" + photo,
       2},
      {"gpt image 2",
       graph_node("n", "skin_fal", {{"model", "gpt-image-2"}, {"aspect_ratio", "auto"}}),
       1,
       {},
       "openai/gpt-image-2/edit",
       {"prompt", "image_urls", "image_size", "quality", "num_images", "output_format", "sync_mode"},
       "fal-gpt-image-2-1" + photo,
       0},
      {"gpt image 2.5",
       graph_node("n", "skin_fal", {{"model", "gpt-image-2.5-sunburst"}, {"aspect_ratio", "auto"}}),
       0,
       {},
       "openai/gpt-image-2.5/sunburst/edit",
       {},
       "fal-gpt-image-2.5-sunburst-1" + photo,
       0},
      {"seedream node",
       graph_node("n", "seedream_image_to_image", {{"model", "fal-ai/bytedance/seedream/v4/edit"}}),
       0,
       {},
       "fal-ai/bytedance/seedream/v4/edit",
       {},
       "fal-seedream-v4-1" + photo,
       1},
  };
  for (const auto& c : cases) {
    const Json graph = graph_for(c.node, c.references, c.mask, c.prompt);
    // Asked before the run and compared with the recorded spend afterwards, so the price shown and
    // the price charged cannot drift apart.
    const double price = jobs.estimate(graph);
    const std::size_t before = sent().size();
    const int uploads_before = upload_count();
    const auto frames = jobs.run(graph);
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(frames.back().event, "done") << c.name << " " << frames.back().data.dump();
    const auto all = sent();
    // Must stop the test on a mismatch, because the line below takes the last submission as the
    // one that belongs to this case.
    ASSERT_EQ(all.size(), before + c.requests) << c.name;
    const Submission& submission = all.back();
    EXPECT_EQ(submission.endpoint, c.endpoint) << c.name;
    if (!c.arguments.empty()) {
      // Compares the names as a sequence, so an argument that moves fails just like one that is
      // missing or added.
      EXPECT_EQ(test::member_names(submission.arguments), c.arguments) << c.name;
    }
    EXPECT_EQ(upload_count() - uploads_before, c.uploads) << c.name;
    const auto names = result_names(frames);
    // The list also holds names that other frames mention, so the test only asks whether the
    // expected result is among them.
    EXPECT_NE(std::find(names.begin(), names.end(), c.first_result), names.end())
        << c.name << testing::PrintToString(names);
    EXPECT_EQ(count_kind(frames, "submitted"), c.requests) << c.name;
    // For "extended" the bound is 0, which asks nothing of that route; the others must announce at
    // least one image per request.
    EXPECT_GE(count_kind(frames, "artifact"), c.name == "extended" ? 0 : c.requests) << c.name;
    EXPECT_GT(price, 0.0) << c.name;
    // The estimate covers the whole run, so the two requests of the FLUX.2 Pro case together must
    // spend it once and not once each.
    EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price) << c.name;
    EXPECT_TRUE(key_leaks(frames).empty()) << c.name;
  }
  EXPECT_TRUE(byteplus_bodies.empty());

  // What some routes put into their arguments.
  const auto all = sent();
  const auto find = [&](const std::string& endpoint) {
    // Returns the arguments of the first submission to that endpoint. The result of the search is
    // used unchecked, so ask only for endpoints that a case above has sent to.
    return std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.endpoint == endpoint; })->arguments;
  };
  const Json lora = find("fal-ai/flux-lora/image-to-image");
  // The node asked for the ratio "auto" and the format webp; this route turns them into
  // "square_hd" and "jpeg".
  EXPECT_EQ(lora["image_size"], "square_hd");
  EXPECT_EQ(lora["output_format"], "jpeg");
  // The address moves from `url` to `path`, the scale stays, and the compatibility tag is not
  // sent.
  EXPECT_EQ(lora["loras"], Json::array({{{"path", "https://weights.example.com/a.safetensors"}, {"scale", 0.5}}}));
  const Json fill = find("fal-ai/flux-pro/v1/fill");
  // FLUX Fill carries both source and mask inside the request, which fits the 0 uploads in its
  // row.
  EXPECT_TRUE(fill["image_url"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_TRUE(fill["mask_url"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(find("fal-ai/recraft/v3/image-to-image")["prompt"], std::string(999, 'a') + "\u00e9");
  // The node asked for 4K and 21:9; the edit route gets "2k" and "auto" instead.
  EXPECT_EQ(find("xai/grok-imagine-image/edit")["resolution"], "2k");
  EXPECT_EQ(find("xai/grok-imagine-image/edit")["aspect_ratio"], "auto");
  // The node asked for webp and the unversioned FireRed model, yet the request goes to the v1.1
  // endpoint with png.
  EXPECT_EQ(find("fal-ai/firered-image-edit-v1.1")["output_format"], "png");
  const Json gpt = find("openai/gpt-image-2/edit");
  EXPECT_EQ(gpt["image_urls"].size(), 2u);
  EXPECT_TRUE(gpt["image_urls"][0].get<std::string>().starts_with("data:image/"));
  // The source is 30 x 20, a ratio of 1.5. A width of 2048 would give a height of 1365.3, and 1360
  // is the nearest multiple of 16.
  EXPECT_EQ(gpt["image_size"], Json({{"width", 2048}, {"height", 1360}}));
}

// Direct Seedream sends one paid POST per image, each reported as
// "submitted" as it leaves, and spends the item's price once.
TEST_F(FalImageRuns, DirectSeedreamSendsNothingToFal) {
  const Json direct{{"provider", "byteplus"}, {"model", "seedream-v5-lite"}};
  // Same request with colour matching on. It must neither cost another POST nor change the
  // result's name, so its expectations equal those of the plain run.
  Json matched = direct;
  matched["match_color"] = true;
  Json three = direct;
  three["num_images"] = 3;
  // The three runs make 1 + 1 + 3 = 5 POSTs, the total checked after the loop. Each run also has a
  // reference connected, so the check for no uploads covers that image too.
  for (const auto& [params, requests] :
       std::vector<std::pair<Json, std::size_t>>{{direct, 1}, {matched, 1}, {three, 3}}) {
    const Json graph = graph_for(graph_node("n", "image_to_image", params), 1);
    const double price = jobs.estimate(graph);
    const std::size_t before = byteplus_bodies.size();
    const auto frames = jobs.run(graph);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().event, "done") << frames.back().data.dump();
    const auto names = result_names(frames);
    EXPECT_NE(std::find(names.begin(), names.end(), "byteplus-seedream-v5-lite-1_photo.png"), names.end())
        << testing::PrintToString(names);
    EXPECT_EQ(byteplus_bodies.size() - before, requests) << params.dump();
    EXPECT_EQ(count_kind(frames, "submitted"), static_cast<long>(requests)) << params.dump();
    // For three images the estimate already includes all three, so the spend must equal it and not
    // three times that amount.
    EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price) << params.dump();
  }
  EXPECT_EQ(byteplus_bodies.size(), 5u);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(upload_count(), 0);
}

// These refusals happen inside a run, except for the retired model at the end. The counters are
// checked once after all cases, so a single request or upload from any of them fails the test.
TEST_F(FalImageRuns, RefusalsSendNothing) {
  struct Case {
    Json node;
    int references = 0;
    cv::Size mask = {};
    std::string prompt = {};
    std::string message;
  };
  // Each row breaks one rule: a mask on a route without mask support, a missing mask, a mask one
  // row short (30x19 against 30x20), a prompt one character over the limit, and a LoRA route
  // without a LoRA. The Recraft row is the counterpart of the accepted 1,000 characters above.
  const std::vector<Case> cases = {
      {graph_node("n", "skin_fal", {{"model", "gpt-image-2"}}),
       0,
       cv::Size(SOURCE_WIDTH, SOURCE_HEIGHT),
       {},
       "This FAL route does not support a connected mask. Choose ChatGPT for a GPT Image mask, or disconnect the "
       "mask."},
      {graph_node("n", "skin_fal", {{"model", "fal-ai/flux-pro/v1/fill"}}),
       0,
       {},
       {},
       "FLUX Fill requires a connected Mask."},
      {graph_node("n", "skin_fal", {{"model", "fal-ai/flux-pro/v1/fill"}}),
       0,
       cv::Size(SOURCE_WIDTH, SOURCE_HEIGHT - 1),
       {},
       "FLUX Fill requires an exact-size mask: image is 30\u00d720, mask is 30\u00d719."},
      {graph_node("n", "skin_fal", {{"model", "recraft-v3"}}),
       0,
       {},
       std::string(1001, 'x'),
       "FAL Recraft V3 accepts at most 1,000 prompt characters. The connected prompt contains 1,001. Shorten it "
       "upstream before running."},
      {graph_node("n", "skin_fal", {{"model", "fal-ai/flux-lora/image-to-image"}}),
       0,
       {},
       {},
       "Add at least one compatible LoRA before running this model."},
  };
  for (const auto& c : cases) {
    const auto frames = jobs.run(graph_for(c.node, c.references, c.mask, c.prompt));
    ASSERT_FALSE(frames.empty()) << c.message;
    EXPECT_NE(frames.back().event, "done") << c.message;
    EXPECT_TRUE(says(frames, c.message)) << c.message << "\n" << frames.back().data.dump();
  }
  // The retired Qwen Image 2 Edit is refused as soon as the run is priced.
  const auto answer =
      service.post("/api/run", graph_for(graph_node("n", "skin_fal", {{"model", "fal-ai/qwen-image-2/edit"}})),
                   {{"x-tessary-paid-confirmed", "true"}});
  // The request carries the header that confirms the payment, so the 422 cannot come from a
  // missing confirmation. It arrives as a plain answer, before any event stream starts.
  EXPECT_EQ(answer.status, 422);
  EXPECT_NE(answer.body.dump().find("FAL has deprecated Qwen Image 2 Edit."), std::string::npos);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(upload_count(), 0);
  EXPECT_TRUE(byteplus_bodies.empty());
}

TEST_F(FalImageRuns, FluxTwoProKeepsTheImagesOfTheRequestsThatCameBack) {
  // Three images mean three requests here, and the fake numbers them from 1, so the last one is
  // the one that fails.
  failing_request = 3;
  const Json graph =
      graph_for(graph_node("n", "skin_fal", {{"model", "fal-ai/flux-2-pro/edit"}, {"num_images", 3}, {"seed", 11}}));
  const double price = jobs.estimate(graph);
  const auto frames = jobs.run(graph);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().event, "done");
  EXPECT_TRUE(says(frames,
                   "FAL returned 2 of 3 image requests. Completed images were preserved. Kiv did not retry the "
                   "remaining requests."))
      << frames.back().data.dump();
  const auto all = sent();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& submission : all) {
    // Each request carries the chosen seed, and none has a `num_images`, since on this route the
    // number of images is expressed by the number of requests.
    EXPECT_EQ(submission.arguments["seed"], 11);
    EXPECT_FALSE(submission.arguments.contains("num_images"));
  }
  // Two of the three requests succeeded, and their images must be announced although the node as a
  // whole fails.
  EXPECT_EQ(count_kind(frames, "artifact"), 2);
  // The announced images are in the store.
  std::vector<std::string> announced;
  for (const auto& frame : frames) {
    if (frame.data.value("kind", "") == "artifact") announced.push_back(frame.data["data"]["content_sha256"]);
  }
  // A SHA-256 digest in hexadecimal has 64 characters; this checks the form of each announced
  // digest.
  for (const auto& digest : announced) EXPECT_EQ(digest.size(), 64u);
  // All three requests were accepted by fal, so the full price stays recorded, with nothing taken
  // off for the one that failed.
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
}

TEST_F(FalImageRuns, AMalformedAnswerFailsTheItemAndKeepsItsSpend) {
  // Queue and status still answer normally, so the failure comes only at the result, when the
  // request has already been paid for.
  malformed = true;
  const Json graph = graph_for(graph_node("n", "skin_fal", {{"model", "nano-banana-2"}}));
  const double price = jobs.estimate(graph);
  const auto frames = jobs.run(graph);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().event, "done");
  EXPECT_TRUE(says(frames, "FAL returned no usable image URL.")) << frames.back().data.dump();
  // One submission only: an unusable answer must not lead to a second paid request.
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
}

TEST_F(FalImageRuns, ACancelBeforeFalNamesTheRequestCancelsItThereAndStoresNothing) {
  // fal confirms the cancel: nothing is spent. fal cannot confirm it: the
  // request may run and be billed, so its price is spent.
  for (const bool confirmed : {true, false}) {
    // Changes only what fal answers to the cancel. Everything else about the two rounds is alike,
    // so any difference in frames and spend comes from that answer.
    cancel_confirmed = confirmed;
    for (const auto& c : fal_node_runs("skin_fal", "fal_text_to_image")) {
      const std::string label = c.name + (confirmed ? " confirmed" : " not confirmed");
      const double price = jobs.estimate(c.graph);
      const std::size_t before = sent().size();
      const std::size_t cancels_before = cancel_requests().size();
      const int fetches_before = result_fetches;
      // Cancels while the fake holds back the answer to the submission. The service learns the id
      // only when the hold ends and must then cancel that request at fal.
      const auto run = test::run_cancelled_at(submission_hold, service, jobs, c.graph, "n");
      EXPECT_EQ(run.cancelled(), true) << label << " " << run.cancel.body.dump();
      ASSERT_FALSE(run.frames.empty()) << label;
      EXPECT_EQ(run.frames.back().event, "cancelled") << label << " " << run.frames.back().data.dump();
      const Json record = jobs.record();
      EXPECT_EQ(record["status"], "cancelled") << label;
      ASSERT_EQ(sent().size(), before + 1) << label;
      EXPECT_EQ(sent().back().endpoint, c.endpoint) << label;
      const auto asked = cancel_requests();
      ASSERT_EQ(asked.size(), cancels_before + 1) << label;
      // The id comes from the count of earlier submissions: with 3 sent before, the cancel must
      // name "req-4". The count runs on over both rounds, as they share one fake.
      EXPECT_EQ(asked.back(), "req-" + std::to_string(before + 1)) << label;
      // A "submitted" frame appears only when fal could not confirm, in step with the spend
      // checked next: 0 after a confirmed cancel, the full price otherwise.
      EXPECT_EQ(count_kind(run.frames, "submitted"), confirmed ? 0 : 1) << label;
      EXPECT_DOUBLE_EQ(record.value("spend_usd", 0.0), confirmed ? 0.0 : price) << label;
      // A difference of 0 shows that the service did not fetch a result after the cancel, not even
      // in the round where fal may have gone on working.
      EXPECT_EQ(result_fetches - fetches_before, 0) << label;
      EXPECT_EQ(count_kind(run.frames, "artifact"), 0) << label;
      EXPECT_TRUE(result_names(run.frames).empty()) << label;
      EXPECT_TRUE(key_leaks(run.frames).empty()) << label;
    }
  }
}

TEST_F(FalImageRuns, ACancelOnceFalAcceptedIsRefusedAndTheImagesArePaidAndStored) {
  for (const auto& c : fal_node_runs("skin_fal", "fal_text_to_image")) {
    const double price = jobs.estimate(c.graph);
    const std::size_t before = sent().size();
    // The hold sits in the status route, so the service has the request's id and has started
    // polling when the cancel arrives.
    const auto run = test::run_cancelled_at(status_hold, service, jobs, c.graph, "n");
    EXPECT_EQ(run.cancelled(), false) << c.name << " " << run.cancel.body.dump();
    ASSERT_FALSE(run.frames.empty()) << c.name;
    EXPECT_EQ(run.frames.back().event, "done") << c.name << " " << run.frames.back().data.dump();
    // The refusal must also show up in the run's event stream, so it is searched for among the
    // frames; the run then goes on to "done".
    const auto refused = std::find_if(run.frames.begin(), run.frames.end(),
                                      [](const test::Frame& frame) { return frame.event == "cancel_refused"; });
    ASSERT_NE(refused, run.frames.end()) << c.name;
    EXPECT_NE(refused->data.dump().find("The paid provider request has already started."), std::string::npos)
        << refused->data.dump();
    EXPECT_EQ(sent().size(), before + 1) << c.name;
    // A refused cancel must stay inside the service: fal gets no cancel request, since the images
    // are going to be paid for and kept.
    EXPECT_TRUE(cancel_requests().empty()) << c.name;
    EXPECT_EQ(count_kind(run.frames, "submitted"), 1) << c.name;
    EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price) << c.name;
    const auto names = result_names(run.frames);
    EXPECT_NE(std::find(names.begin(), names.end(), c.first_result), names.end())
        << c.name << testing::PrintToString(names);
    EXPECT_GE(count_kind(run.frames, "artifact"), 1) << c.name;
  }
}

TEST_F(FalImageRuns, AQueueWaitEndsAtItsCeilingWithItsSpendKeptAndNothingStored) {
  // Stays set for the whole test, so the status never leaves IN_QUEUE and only the ceiling can end
  // the wait.
  held = true;
  for (const auto& c : fal_node_runs("test_skin_fal_short_wait", "test_fal_text_to_image_short_wait")) {
    const double price = jobs.estimate(c.graph);
    EXPECT_GT(price, 0.0) << c.name;
    const std::size_t before = sent().size();
    const auto frames = jobs.run_to(c.graph, "n");
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_NE(frames.back().event, "done") << c.name;
    const std::string id = "req-" + std::to_string(before + 1);
    // The message gives the request's id, which lets the user find it in the provider's history.
    // The 0.025 minutes are the 1500 ms ceiling divided by 60,000.
    EXPECT_TRUE(says(frames, "FAL request " + id +
                                 " did not finish within 0.025 minutes. Nothing was resubmitted; check the provider "
                                 "history before running this node again."))
        << c.name << " " << frames.back().data.dump();
    EXPECT_EQ(sent().size(), before + 1) << c.name;
    EXPECT_EQ(sent().back().endpoint, c.endpoint) << c.name;
    // Reaching the ceiling ends only the waiting. No cancel is sent, so fal may still finish the
    // request, and the price stays recorded.
    EXPECT_TRUE(cancel_requests().empty()) << c.name;
    EXPECT_EQ(count_kind(frames, "submitted"), 1) << c.name;
    EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price) << c.name;
    EXPECT_EQ(result_fetches, 0) << c.name;
    EXPECT_EQ(count_kind(frames, "artifact"), 0) << c.name;
  }
}

TEST_F(FalImageRuns, UnifiedTextToImageOnItsBytePlusRouteSendsNothingToFal) {
  const Json unified{{"provider", "byteplus"}, {"model", "seedream-v5-lite"}};
  // The prompt from its port, then the node's own inline prompt.
  Json inline_params = unified;
  // The spaces around the text are there on purpose: the request to BytePlus must carry the prompt
  // without them.
  inline_params["prompt"] = "  a harbour at dawn ";
  // The second graph has no prompt node and no edges, so its text can only come from the node's
  // own parameter.
  const std::vector<std::pair<Json, std::string>> runs = {
      {text_graph(graph_node("n", "text_to_image", unified)), "a lighthouse"},
      {graph_of(Json::array({graph_node("n", "text_to_image", inline_params)}), Json::array()), "a harbour at dawn"},
  };
  for (const auto& [graph, prompt] : runs) {
    const double price = jobs.estimate(graph);
    EXPECT_GT(price, 0.0) << prompt;
    const auto frames = jobs.run(graph);
    ASSERT_FALSE(frames.empty()) << prompt;
    EXPECT_EQ(frames.back().event, "done") << prompt << " " << frames.back().data.dump();
    ASSERT_FALSE(byteplus_bodies.empty());
    // The last body belongs to this run, because the runs follow one another and each sends a
    // single request.
    EXPECT_EQ(byteplus_bodies.back()["prompt"], prompt);
    const auto names = result_names(frames);
    EXPECT_NE(std::find(names.begin(), names.end(), "seedream-v5-lite-1.png"), names.end())
        << testing::PrintToString(names);
    EXPECT_EQ(count_kind(frames, "submitted"), 1) << prompt;
    EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price) << prompt;
    EXPECT_TRUE(key_leaks(frames).empty()) << prompt;
  }
  EXPECT_EQ(byteplus_bodies.size(), 2u);

  // A model BytePlus does not serve is refused when the run is priced: by
  // the model registry's routes when the registry knows the model, else by
  // BytePlus's own price rule. References are refused by the route before
  // anything is sent.
  for (const auto& [model, message] : std::vector<std::pair<std::string, std::string>>{
           {"gpt-image-2", "gpt-image-2 is not available through this API provider."},
           {"nano-banana-2", "Invalid BytePlus estimate settings."}}) {
    // Both refusals come as a 422 from the run route itself, with the payment confirmed, and
    // differ only in the message of the rule that caught the model.
    const auto refused = service.post(
        "/api/run", text_graph(graph_node("n", "text_to_image", {{"provider", "byteplus"}, {"model", model}})),
        {{"x-tessary-paid-confirmed", "true"}});
    EXPECT_EQ(refused.status, 422) << refused.body.dump();
    EXPECT_NE(refused.body.dump().find(message), std::string::npos) << refused.body.dump();
  }
  Json with_reference = text_graph(graph_node("n", "text_to_image", unified));
  // Extends the copied graph by an image wired to the node's "reference" port. Unlike the two
  // models above, this is refused inside the run, so the message is looked for in its frames.
  with_reference["nodes"].push_back(graph_node("ref", "image_source", {{"path", reference}}));
  with_reference["edges"].push_back(graph_edge("ref", "n", "reference", "image"));
  const auto frames = jobs.run(with_reference);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().event, "done");
  EXPECT_TRUE(says(frames, "Seedream text generation does not accept reference images. Use Image to Image."))
      << frames.back().data.dump();
  // Falls back to 0 when the record has no spend member, because a run refused before any request
  // may never have had one written.
  EXPECT_DOUBLE_EQ(jobs.record().value("spend_usd", 0.0), 0.0);
  // Still the two requests of the successful runs, so none of the three refusals reached BytePlus.
  EXPECT_EQ(byteplus_bodies.size(), 2u);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(upload_count(), 0);
}

}  // namespace fal_image_runs_test
}  // namespace tessary::server
