// The direct provider nodes (OpenAI, Gemini, Magnific, the SAM 3 mask and the
// Text Agent on each of its routes) run end to end on the service against
// HTTPS fakes: the price spent once (at the submission, or at completion where
// no submission is reported), results stored and published, a malformed
// answer failing the item, and the key only in its own header to its own host.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/byte_encoding.hpp"
#include "image_io/opencv_codecs.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/paid_jobs_over_http.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace direct_runs_test {

using core::Json;
using test::CanaryKey;
using test::graph_edge;
using test::graph_node;
using test::png_of;

// The id and name are fixed, so the graphs built in one test differ only in their nodes and edges.
Json graph_of(const Json& nodes, const Json& edges) {
  return Json{{"schema_version", 1}, {"id", "wf-direct"}, {"name", "Direct"}, {"nodes", nodes}, {"edges", edges}};
}

// The node "n" of a case, fed by a Prompt node with `prompt` and an Image
// Source of `source`, each when not empty.
Json node_graph(const Json& node, const std::string& prompt, const std::string& source) {
  // Helper nodes are added after "n". A prompt without a source, for example, gives the nodes n
  // and p and the single edge from p into n's "prompt" socket.
  Json nodes = Json::array({node});
  Json edges = Json::array();
  if (!prompt.empty()) {
    nodes.push_back(graph_node("p", "prompt", {{"text", prompt}}));
    edges.push_back(graph_edge("p", "n", "prompt", "text"));
  }
  if (!source.empty()) {
    nodes.push_back(graph_node("src", "image_source", {{"path", source}}));
    edges.push_back(graph_edge("src", "n", "image", "image"));
  }
  return graph_of(nodes, edges);
}

// Where each provider's key may go, and in which header.
struct KeyPlace {
  // key_leaks compares the host exactly and the header name without regard to case, and both must
  // match within one entry.
  std::string host, header;
};
// fal has two entries because its queue and its storage service are separate hosts. The hosts that
// only take uploads or serve files, such as cdn.provider.test and media.provider.test, are left
// out, so a key sent to one of them counts as a leak.
const std::vector<KeyPlace> KEY_PLACES = {
    {"api.openai.com", "Authorization"},        {"generativelanguage.googleapis.com", "x-goog-api-key"},
    {"api.magnific.com", "x-magnific-api-key"}, {"api.anthropic.com", "x-api-key"},
    {"queue.fal.run", "Authorization"},         {"rest.alpha.fal.ai", "Authorization"}};
// The constructor passes the same six names to its ScopedEnvironment, so a new variable belongs in
// both lists.
const std::vector<const char*> KEY_VARIABLES = {"OPENAI_API_KEY",    "GEMINI_API_KEY", "MAGNIFIC_API_KEY",
                                                "ANTHROPIC_API_KEY", "FAL_KEY",        "KREA_API_KEY"};

// GoogleTest builds a fresh fixture for each test, so recorded requests, stored bodies and session
// spend start anew each time. The constructor starts the service with its endpoints pointed at the
// fake, then registers one canned answer per provider route. A test runs graphs through `jobs` and
// afterwards checks the event frames, the job record and what the fake received.
class DirectRuns : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, whatever the order here: the service's
  // options call fake.endpoints(), so the fake must already exist by then.
  DirectRuns()
      : environment(
            {"OPENAI_API_KEY", "GEMINI_API_KEY", "MAGNIFIC_API_KEY", "ANTHROPIC_API_KEY", "FAL_KEY", "KREA_API_KEY"}),
        authority(dir.path()),
        fake(authority),
        service("direct-runs", [this](AppOptions& options) { options.endpoints = fake.endpoints(); }) {
    // All six variables hold the same canary value, so a leak is recognised by the host and header
    // it appears in, not by which provider's key it was. The service has already been constructed
    // when they are set.
    for (const char* name : KEY_VARIABLES) {
      environment.set(name, std::string(CanaryKey::VALUE));
    }
    // Exports go beside the "data" directory that key_leaks scans, within the service's own
    // directory.
    service.app->state().config_store->patch(Json{{"default_output_dir", (service.dir.path() / "exports").string()}});
    // cv::Mat takes rows first, so this picture is 12 wide and 8 high. The handlers capture the
    // encoded string by value because they outlive this local.
    const std::string png = core::base64_encode(png_of(cv::Mat(8, 12, CV_8UC3, cv::Scalar(10, 20, 30))));
    auto& server = fake.server();
    // One pattern serves both image routes. The answer holds a single image whatever number the
    // node asked for, which is one reason the tests check for a minimum of artifacts.
    server.Post("/v1/images/(generations|edits)", [this, png](const httplib::Request&, httplib::Response& response) {
      // openai_answer is read at each request, so a test can change it after construction. The
      // content type stays JSON and no error status is set, so a replaced answer can fail only
      // through its content.
      response.set_content(openai_answer.empty() ? R"({"data":[{"b64_json":")" + png + R"("}]})" : openai_answer,
                           "application/json");
    });
    // One answer for the image and the text models: an image part and a text part.
    server.Post("/v1beta/models/(.+)", [this, png](const httplib::Request& request, httplib::Response& response) {
      remember(request);
      response.set_content(R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":")" +
                               png + R"("}},{"text":"gemini says"}]}}]})",
                           "application/json");
    });
    server.Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
      remember(request);
      response.set_content(R"({"output_text":"openai says"})", "application/json");
    });
    server.Post("/v1/messages", [this](const httplib::Request& request, httplib::Response& response) {
      remember(request);
      response.set_content(R"({"content":[{"type":"text","text":"anthropic says"}]})", "application/json");
    });
    // fal: storage for the SAM 3 source, the queue answering at once, the masks.
    server.Post("/storage/upload/initiate", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"upload_url":"https://cdn.provider.test/put","file_url":"https://fal.media/src.png"})",
                           "application/json");
    });
    server.Put("/put", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    // The three submissions share the request id "req-d", so the status and result routes below
    // need only that one id.
    for (const char* endpoint : {"/fal-ai/sam-3/image", "/openrouter/router", "/openrouter/router/vision"}) {
      server.Post(endpoint, [this](const httplib::Request& request, httplib::Response& response) {
        remember(request);
        response.set_content(R"({"request_id":"req-d"})", "application/json");
      });
    }
    // The pattern takes exactly two path segments before "requests". A submission to
    // /fal-ai/sam-3/image is therefore polled at /fal-ai/sam-3/requests/req-d/status, and the
    // vision endpoint shares the polling path of /openrouter/router. COMPLETED on the first poll
    // spares the tests any waiting.
    server.Get("/([^/]+/[^/]+)/requests/req-d/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    server.Get("/fal-ai/sam-3/requests/req-d", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"masks":[{"url":"https://fal.media/m1.png"},{"url":"https://fal.media/m2.png"}],
                               "scores":[0.9,0.4]})",
                           "application/json");
    });
    server.Get("/openrouter/router/requests/req-d", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"output":"fal says"})", "application/json");
    });
    // Serves both m1.png and m2.png. Each mask is 15 by 10 for a source of 30 by 20, so the node
    // receives masks at half the size of its image.
    server.Get("/m(\\d)\\.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(png_of(cv::Mat(10, 15, CV_8UC1, cv::Scalar(200))), "image/png");
    });
    server.Post("/v1beta/interactions", [png](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"output_image":{"data":")" + png + R"("}})", "application/json");
    });
    // Magnific's work is a task: this answer gives only the id, the GET below reports it finished
    // with a link, and the image is then fetched from a third address on another host.
    server.Post("/v1/ai/image-upscaler", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"data":{"task_id":"t-1"}})", "application/json");
    });
    server.Get("/v1/ai/image-upscaler/t-1", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"data":{"status":"COMPLETED","generated":["https://media.provider.test/up.png"]}})",
                           "application/json");
    });
    // 60 by 40 is twice the 30 by 20 fixture in each direction, as an upscaled result would be.
    server.Get("/up.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(png_of(cv::Mat(40, 60, CV_8UC3, cv::Scalar(1, 2, 3))), "image/png");
    });
  }

  // Keeps the body of a provider request (the recorder sees requests
  // before their bodies are read).
  void remember(const httplib::Request& request) {
    // Handlers run on the fake server's threads while the test thread may be reading, hence the
    // lock. A later request to the same path replaces the earlier body.
    std::lock_guard guard(bodies_lock);
    bodies[request.path] = request.body;
  }
  // The body of the last POST to exactly `path`, or null.
  Json last_body_to(const std::string& path) {
    // Bodies remain from one run to the next within a test, so a non-null result alone does not
    // show that the latest run sent it.
    std::lock_guard guard(bodies_lock);
    const auto found = bodies.find(path);
    return found == bodies.end() ? Json() : core::parse_json(found->second);
  }

  // Matches by prefix, so "/openrouter/router" also counts posts to "/openrouter/router/vision".
  // The count covers the whole test so far; callers wanting one run's share subtract an earlier
  // count.
  std::size_t posts_to(std::string_view prefix) const {
    const auto requests = fake.recorder.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
      return request.method == "POST" && request.path.starts_with(prefix);
    }));
  }

  // Every place the key showed outside its own header to its own host.
  std::vector<std::string> key_leaks(const std::vector<test::Frame>& frames) {
    std::vector<std::string> texts;
    for (const auto& frame : frames) texts.push_back(frame.data.dump());
    texts.push_back(jobs.record().dump());
    // The texts are what a client can see, the event frames and the job record. The data directory
    // is searched as well, so a key written to disk is found too.
    std::vector<std::string> places = canary.found_in(texts, {service.dir.path() / "data"});
    for (const auto& request : fake.recorder.requests()) {
      if (request.body.find(CanaryKey::VALUE) != std::string::npos) places.push_back("body of " + request.path);
      for (const auto& [name, value] : request.headers) {
        // A substring search also finds a key that follows a scheme word in the header value.
        if (value.find(CanaryKey::VALUE) == std::string::npos) continue;
        // Host and header must match as a pair. x-api-key to api.anthropic.com is the key's own
        // place, but Authorization to that same host is reported, although both words occur in the
        // table.
        const bool own = std::any_of(KEY_PLACES.begin(), KEY_PLACES.end(), [&](const KeyPlace& place) {
          return place.host == request.host && strcasecmp(place.header.c_str(), name.c_str()) == 0;
        });
        if (!own) places.push_back("header " + name + " to " + request.host);
      }
    }
    return places;
  }

  // A frame without "kind" reads as the empty string and is not counted. The frame's data must be
  // a JSON object, because value() throws on any other type.
  static long count_kind(const std::vector<test::Frame>& frames, const std::string& kind) {
    return std::count_if(frames.begin(), frames.end(),
                         [&](const auto& frame) { return frame.data.value("kind", "") == kind; });
  }

  // The order of these members matters: the authority uses the directory, the fake uses the
  // authority, the service takes its endpoints from the fake, and `jobs` drives the service.
  // Destruction runs in reverse, so the service goes away before the fake it talks to.
  test::ScopedEnvironment environment;
  test::TempDir dir{"direct-runs-ca"};
  test::TestAuthority authority;
  test::TlsFake fake;
  CanaryKey canary;
  test::AppOnLoopback service;
  test::PaidJobs jobs{service};
  // Empty selects the normal one-image answer; any other text is sent as it stands.
  std::string openai_answer;
  // Guards `bodies`, which the handlers write and last_body_to reads.
  std::mutex bodies_lock;
  std::map<std::string, std::string> bodies;
};

// Runs each node in turn on one service and compares the spend in its job record with the estimate
// taken beforehand. The session total must then equal the sum of those prices.
TEST_F(DirectRuns, EachNodeSpendsItsPriceOnce) {
  const std::string source = jobs.fixture("photo.png", cv::Mat(20, 30, CV_8UC3, cv::Scalar(90, 120, 150)));
  struct Case {
    std::string name;
    Json node;
    // These say which helper nodes feed the node: a Prompt, an Image Source or both.
    bool prompted, sourced;
    std::string posted;
    // The exact number of "submitted" events. 0 marks the routes that report no submission, whose
    // price is recorded at completion instead.
    long submitted;
    // Setting this to 0 switches the check off in effect, since a count cannot be lower. The mask
    // and text agent cases do so.
    long artifacts = 1;  // at least
  };
  // Two images still mean one "submitted" event for the OpenAI nodes. The text agent without a
  // provider setting is expected on OpenAI's /v1/responses.
  const std::vector<Case> cases = {
      {"openai text", graph_node("n", "openai_text_to_image", {{"num_images", 2}}), true, false,
       "/v1/images/generations", 1},
      {"openai edit", graph_node("n", "skin_openai", {{"num_images", 2}}), true, true, "/v1/images/edits", 1},
      {"unified openai edit", graph_node("n", "image_to_image", {{"provider", "openai"}, {"model", "gpt-image-2"}}),
       true, true, "/v1/images/edits", 1},
      {"gemini text", graph_node("n", "gemini_text_to_image", {{"num_images", 2}}), true, false, "/v1beta/models/", 0},
      {"gemini edit", graph_node("n", "skin_gemini"), true, true, "/v1beta/interactions", 1},
      {"magnific", graph_node("n", "magnific_upscale"), false, true, "/v1/ai/image-upscaler", 1},
      {"sam 3", graph_node("n", "fal_sam3_mask"), true, true, "/fal-ai/sam-3/image", 1, 0},
      {"text agent openai", graph_node("n", "text_agent"), true, false, "/v1/responses", 0, 0},
      {"text agent gemini", graph_node("n", "text_agent", {{"provider", "gemini"}}), true, false,
       "/v1beta/models/gemini-3.6-flash:generateContent", 0, 0},
      {"text agent anthropic", graph_node("n", "text_agent", {{"provider", "anthropic"}}), true, false, "/v1/messages",
       0, 0},
      {"text agent fal", graph_node("n", "text_agent", {{"provider", "fal"}}), true, false, "/openrouter/router", 1, 0},
  };
  double session = 0;
  for (const auto& c : cases) {
    const Json graph =
        node_graph(c.node, c.prompted ? "a lighthouse " + c.name : std::string(), c.sourced ? source : std::string());
    const double price = jobs.estimate(graph);
    // Earlier cases may have posted to the same path, as the two edit cases on /v1/images/edits
    // do, so only the increase belongs to this run.
    const std::size_t before = posts_to(c.posted);
    const auto frames = jobs.run(graph);
    // The next line calls back(), which is undefined on an empty vector, so the test must stop
    // here.
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(frames.back().event, "done") << c.name << " " << frames.back().data.dump();
    EXPECT_EQ(count_kind(frames, "submitted"), c.submitted) << c.name;
    EXPECT_GE(count_kind(frames, "artifact"), c.artifacts) << c.name;
    EXPECT_GE(posts_to(c.posted) - before, 1u) << c.name;
    // Without a positive price the spend check below could pass as 0 equal to 0.
    EXPECT_GT(price, 0.0) << c.name;
    // The record covers this run alone, not the session. A price booked at both submission and
    // completion would show here as twice the estimate.
    EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price) << c.name;
    session += price;
    EXPECT_TRUE(key_leaks(frames).empty()) << c.name << testing::PrintToString(key_leaks(frames));
    // A result named after its source takes the source's stem, once.
    std::string texts;
    for (const auto& frame : frames) texts += frame.data.dump();
    EXPECT_EQ(texts.find(".png.png"), std::string::npos) << c.name;
    if (c.name == "magnific") {
      // The quotes make this match a whole JSON string: "photo.png" has lost its extension before
      // the prefix and the new one were added.
      EXPECT_NE(texts.find("\"magnific-photo.png\""), std::string::npos) << texts;
    }
  }
  // The estimates are rounded to whole micro-dollars.
  EXPECT_NEAR(service.app->state().jobs.load()->session_spend_usd(), session, 1e-5);
}

TEST_F(DirectRuns, AMalformedOpenAiAnswerFailsTheItemAndKeepsItsSpend) {
  // Has to be set before the run, since the handler reads it when the request arrives.
  openai_answer = "<html>oops</html>";
  const Json graph = graph_of(
      Json::array({graph_node("p", "prompt", {{"text", "a harbour"}}), graph_node("n", "openai_text_to_image")}),
      Json::array({graph_edge("p", "n", "prompt", "text")}));
  const double price = jobs.estimate(graph);
  const auto frames = jobs.run(graph);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().event, "done");
  // Searches all the frames, because the message need not be in the last one.
  const bool said = std::any_of(frames.begin(), frames.end(), [](const auto& frame) {
    return frame.data.dump().find("OpenAI returned no generated images.") != std::string::npos;
  });
  EXPECT_TRUE(said);
  // The request reached the provider and was answered, so the full price stays on the record
  // although the item failed. Compare the unreachable cases below, where it is zero.
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  EXPECT_TRUE(key_leaks(frames).empty()) << testing::PrintToString(key_leaks(frames));
}

// Every connected image reaches the model, in socket order, on each route:
// one on the plain socket, two on numbered sockets; the fal route switches to
// its vision endpoint.
TEST_F(DirectRuns, TheTextAgentSendsEveryConnectedImageInOrder) {
  // OpenCV orders channels blue, green, red, so (0, 0, 255) is red and (255, 0, 0) is blue.
  const std::string red = jobs.fixture("red.png", cv::Mat(6, 8, CV_8UC3, cv::Scalar(0, 0, 255)));
  const std::string blue = jobs.fixture("blue.png", cv::Mat(6, 8, CV_8UC3, cv::Scalar(255, 0, 0)));
  // The data of each image block the route's body carries, in order.
  const auto sent_images = [](const std::string& provider, const Json& body) {
    std::vector<std::string> data;
    // Keeps what follows the 8 characters of ";base64,": "data:image/png;base64,AAAA" becomes
    // "AAAA". It expects a data URL that contains this marker.
    const auto strip = [](const std::string& url) { return url.substr(url.find(";base64,") + 8); };
    if (provider == "anthropic") {
      // The is_object test comes first because value() throws on anything else, such as content
      // given as a plain string. Anthropic's data is bare base64, so it needs no strip.
      for (const auto& block : body["messages"][0]["content"]) {
        if (block.is_object() && block.value("type", "") == "image") data.push_back(block["source"]["data"]);
      }
    } else if (provider == "fal") {
      // A body without image_urls gives an empty list, which then fails the size check with the
      // body printed instead of throwing here.
      for (const auto& url : body.value("image_urls", Json::array())) data.push_back(strip(url));
    } else if (provider == "openai") {
      for (const auto& entry : body["input"][0]["content"]) {
        if (entry.is_object() && entry.value("type", "") == "input_image") data.push_back(strip(entry["image_url"]));
      }
    } else {
      for (const auto& part : body["contents"][0]["parts"]) {
        if (part.contains("inlineData")) data.push_back(part["inlineData"]["data"]);
      }
    }
    return data;
  };
  // Decodes an image and returns its top left pixel, which is enough to identify a picture of one
  // colour.
  const auto pixel = [](const std::string& base64) {
    const std::string bytes = core::base64_decode_lenient(base64);
    // The Mat only wraps the bytes as a single row without copying them, so `bytes` must live
    // until decoding ends. IMREAD_COLOR yields the three 8-bit channels that at<cv::Vec3b> needs.
    const cv::Mat decoded = tessary::image_io::imdecode(
        cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, (void*)bytes.data()), cv::IMREAD_COLOR);
    // An image that cannot be decoded comes back as black, 255 away from either expected colour,
    // so the comparison fails cleanly.
    return decoded.empty() ? cv::Vec3b() : decoded.at<cv::Vec3b>(0, 0);
  };
  struct Route {
    std::string provider, path;
  };
  // last_body_to looks up these paths exactly, so they must be complete, including the Gemini
  // model name.
  const std::vector<Route> routes = {{"anthropic", "/v1/messages"},
                                     {"fal", "/openrouter/router/vision"},
                                     {"openai", "/v1/responses"},
                                     {"gemini", "/v1beta/models/gemini-3.6-flash:generateContent"}};
  for (const auto& route : routes) {
    for (const std::vector<std::string>& sockets :
         {std::vector<std::string>{"image"}, std::vector<std::string>{"image::1", "image::2"}}) {
      // The name, for example "fal with 2", goes into the prompt and so marks the body that
      // belongs to this run.
      const std::string name = route.provider + " with " + std::to_string(sockets.size());
      Json nodes = Json::array({graph_node("n", "text_agent", {{"provider", route.provider}}),
                                graph_node("p", "prompt", {{"text", "describe " + name}})});
      Json edges = Json::array({graph_edge("p", "n", "prompt", "text")});
      const std::vector<std::string> paths = {red, blue};
      // `paths` has two entries, so a longer socket list would need more fixtures.
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        const std::string id = "src" + std::to_string(i);
        nodes.push_back(graph_node(id, "image_source", {{"path", paths[i]}}));
        // The third argument is the socket on "n". Red goes to the first socket and blue to the
        // second, which fixes the order expected below.
        edges.push_back(graph_edge(id, "n", sockets[i], "image"));
      }
      const auto frames = jobs.run(graph_of(nodes, edges));
      ASSERT_FALSE(frames.empty()) << name;
      EXPECT_EQ(frames.back().event, "done") << name << " " << frames.back().data.dump();
      const Json body = last_body_to(route.path);
      ASSERT_FALSE(body.is_null()) << name;
      // Confirms that the stored body comes from this run and not from an earlier one on the same
      // path.
      EXPECT_NE(body.dump().find("describe " + name), std::string::npos) << name;
      const std::vector<std::string> images = sent_images(route.provider, body);
      // Stops the test on a mismatch, because images[0] is read next.
      ASSERT_EQ(images.size(), sockets.size()) << name << " " << body.dump().substr(0, 300);
      // Red first, then blue (the copies may be JPEG: near, not exact).
      EXPECT_LT(cv::norm(cv::Vec3d(pixel(images[0])) - cv::Vec3d(0, 0, 255)), 8.0) << name;
      if (images.size() == 2) {
        // Subtracting as doubles keeps negative differences, which 8-bit channels would clamp to
        // zero. If the two images were swapped the distance would be about 361, far beyond the
        // limit of 8.
        EXPECT_LT(cv::norm(cv::Vec3d(pixel(images[1])) - cv::Vec3d(255, 0, 0)), 8.0) << name;
      }
    }
  }
  // One post for the single image and one for the pair: even one image selects the vision
  // endpoint.
  EXPECT_EQ(posts_to("/openrouter/router/vision"), 2u);
}

// A provider that was never reached (the connection refused, as with no
// network) fails the item saying that nothing was sent or charged, never that
// the provider may have the paid request; nothing is spent.
TEST_F(DirectRuns, AnUnreachableProviderSaysNothingWasSentOrCharged) {
  const test::RefusingPort refusing;
  // A second service is pointed at the refusing port, while the fixture's own service and fake
  // stay idle. The fixture has already set the keys, so a missing key is not what stops these
  // runs.
  test::AppOnLoopback offline("direct-offline",
                              [&](AppOptions& options) { options.endpoints = refusing.endpoints(authority); });
  test::PaidJobs offline_jobs{offline};
  for (const std::string provider : {"anthropic", "fal", "openai"}) {
    const Json graph = graph_of(Json::array({graph_node("n", "text_agent", {{"provider", provider}}),
                                             graph_node("p", "prompt", {{"text", "a harbour"}})}),
                                Json::array({graph_edge("p", "n", "prompt", "text")}));
    const auto frames = offline_jobs.run(graph);
    ASSERT_FALSE(frames.empty()) << provider;
    EXPECT_NE(frames.back().event, "done") << provider;
    std::string said;
    // Joins all the frames so the checks do not depend on which event carries the message.
    for (const auto& frame : frames) said += frame.data.dump();
    EXPECT_NE(said.find("could not be reached while submitting"), std::string::npos) << provider << said;
    EXPECT_NE(said.find("Nothing was sent, so the provider neither received nor charged this request."),
              std::string::npos)
        << provider;
    // This wording belongs to the uncertain case, where a request may have arrived. It would
    // contradict the sentence checked just above.
    EXPECT_EQ(said.find("may already have received"), std::string::npos) << provider;
    EXPECT_EQ(said.find("Tessary"), std::string::npos) << provider;
    EXPECT_EQ(offline_jobs.record()["spend_usd"].get<double>(), 0.0) << provider;
  }
}

// Nothing sent is nothing spent: a node that reports its paid submission
// reports it only as its request leaves, so one whose provider was never
// reached records no spend, emits no "submitted" and says that nothing was
// sent.
TEST_F(DirectRuns, APaidRequestThatNeverLeftRecordsNoSpendAndSaysNothingWasSent) {
  const test::RefusingPort refusing;
  test::AppOnLoopback offline("direct-unsent",
                              [&](AppOptions& options) { options.endpoints = refusing.endpoints(authority); });
  test::PaidJobs offline_jobs{offline};
  // Made through offline_jobs, because that is the service that will read the file.
  const std::string source = offline_jobs.fixture("photo.png", cv::Mat(20, 30, CV_8UC3, cv::Scalar(90, 120, 150)));
  struct Case {
    std::string name;
    Json node;
    bool prompted, sourced;
  };
  // The first four nodes are ones that report a submission when the provider answers, so here they
  // show that the report waits for the request to leave.
  const std::vector<Case> cases = {
      {"openai text", graph_node("n", "openai_text_to_image", {{"num_images", 2}}), true, false},
      {"openai edit", graph_node("n", "skin_openai", {{"num_images", 2}}), true, true},
      {"gemini edit", graph_node("n", "skin_gemini"), true, true},
      {"magnific", graph_node("n", "magnific_upscale"), false, true},
      // Spent only on completion: its failure still says nothing was sent.
      {"krea enhance", graph_node("n", "skin_krea"), false, true},
  };
  for (const auto& c : cases) {
    const Json graph =
        node_graph(c.node, c.prompted ? "a harbour " + c.name : std::string(), c.sourced ? source : std::string());
    // The estimate needs no provider and is above zero, so the zero spend below means that nothing
    // was booked, not that the node is free.
    EXPECT_GT(offline_jobs.estimate(graph), 0.0) << c.name;
    const auto frames = offline_jobs.run(graph);
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_NE(frames.back().event, "done") << c.name;
    std::string said;
    for (const auto& frame : frames) said += frame.data.dump();
    EXPECT_NE(said.find("Nothing was sent, so the provider neither received nor charged this request."),
              std::string::npos)
        << c.name << said;
    EXPECT_EQ(said.find("may already have received"), std::string::npos) << c.name;
    // A "submitted" event here would mean that the payment was reported before the connection was
    // made.
    EXPECT_EQ(count_kind(frames, "submitted"), 0) << c.name;
    EXPECT_EQ(offline_jobs.record()["spend_usd"].get<double>(), 0.0) << c.name;
  }
  // Exact equality works here, unlike the tolerance in the first test, because no rounded amounts
  // were added up.
  EXPECT_EQ(offline.app->state().jobs.load()->session_spend_usd(), 0.0);
}

}  // namespace direct_runs_test
}  // namespace tessary::server
