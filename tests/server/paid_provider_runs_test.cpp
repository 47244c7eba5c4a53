// Paid provider nodes run end to end on the real service, their providers
// served by HTTPS fakes under the real host names (AppOptions::endpoints) and
// the keys in the service's environment: a confirmed /api/run submits once,
// the job's events carry the progress and the stored results, the job's
// spend and the session total are the price exactly once, a cancel after
// fal accepted the request does not stop it, a malformed answer fails the
// item with its spend kept, and the key travels only in its own header.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_io/opencv_codecs.hpp"
#include "server/app_state.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/paid_jobs_over_http.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace paid_runs_test {

using core::Json;
using test::CanaryKey;
using test::graph_edge;
using test::graph_node;

// The bytes go into a std::string by length, as PNG data holds zero bytes and httplib takes its
// body as a string. The check is an EXPECT because an ASSERT returns without a value and cannot be
// used in a function that returns one.
std::string png_of(const cv::Mat& pixels) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(tessary::image_io::imencode(".png", pixels, bytes));
  return std::string(bytes.begin(), bytes.end());
}

// Every graph gets the same id and name, so two graphs run on one service differ only in their
// nodes and edges.
Json graph_of(const Json& nodes, const Json& edges) {
  return Json{{"schema_version", 1}, {"id", "wf-paid"}, {"name", "Paid"}, {"nodes", nodes}, {"edges", edges}};
}

// The providers: Recraft, the fal queue (answering at once unless held) and
// the media host.
class Providers {
 public:
  // The handlers that answer from members capture `this` and read them at the time of the request.
  // A test can therefore change `recraft_answer`, `held` or `generated` between two calls, and the
  // next request sees the new value. It also means the object must stay where it was built.
  explicit Providers(const test::TestAuthority& authority) : fake(authority) {
    auto& server = fake.server();
    for (const char* path : {"/v1/images/generations", "/v1/images/imageToImage"}) {
      server.Post(path, [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(recraft_answer, "application/json");
      });
    }
    // The pattern takes any number, so both addresses in `recraft_answer`, 1.png and 2.png, end
    // here and get the same picture, 12 wide and 8 high.
    server.Get("/result/(\\d+)\\.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(png_of(cv::Mat(8, 12, CV_8UC3, cv::Scalar(10, 20, 30))), "image/png");
    });
    server.Post("/fal-ai/bria/expand", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"request_id":"req-e2e"})", "application/json");
    });
    // The poll count tells a test that the service holds a request id and is waiting in the queue.
    // While `held` is true the answer stays IN_QUEUE; the first poll after it turns false gets
    // COMPLETED.
    server.Get("/fal-ai/bria/requests/req-e2e/status", [this](const httplib::Request&, httplib::Response& response) {
      ++polls;
      response.set_content(held ? R"({"status":"IN_QUEUE","queue_position":1})" : R"({"status":"COMPLETED"})",
                           "application/json");
    });
    server.Get("/fal-ai/bria/requests/req-e2e", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"images":[{"url":"https://fal.media/generated.png"}]})", "application/json");
    });
    // A cancel is refused with 400, as by a provider that has already begun. The count lets a test
    // require that no cancel was sent in the first place.
    server.Put("/fal-ai/bria/requests/req-e2e/cancel", [this](const httplib::Request&, httplib::Response& response) {
      ++cancels;
      response.status = 400;
      response.set_content(R"({"status":"IN_PROGRESS"})", "application/json");
    });
    server.Post("/fal-ai/nano-banana-2", [this](const httplib::Request& request, httplib::Response& response) {
      nano_arguments = request.body;
      response.set_content(R"({"request_id":"req-nano"})", "application/json");
    });
    server.Get("/fal-ai/nano-banana-2/requests/req-nano/status",
               [](const httplib::Request&, httplib::Response& response) {
                 response.set_content(R"({"status":"COMPLETED"})", "application/json");
               });
    // Both entries name the same address, so one fake picture serves for two results; a node that
    // asked for two images must still store two.
    server.Get("/fal-ai/nano-banana-2/requests/req-nano", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          R"({"images":[{"url":"https://fal.media/generated.png"},{"url":"https://fal.media/generated.png"}]})",
          "application/json");
    });
    server.Get("/generated.png", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(png_of(generated), "image/png");
    });
  }

  // Counts on one list taken from the recorder, by method and exact path. Status polls are GET and
  // a cancel is PUT, so neither raises the number of submissions.
  std::size_t posts_to(std::string_view path) const {
    const auto requests = fake.recorder.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
      return request.method == "POST" && request.path == path;
    }));
  }

  test::TlsFake fake;
  std::string recraft_answer =
      R"({"data":[{"url":"https://media.provider.test/result/1.png"},{"url":"https://media.provider.test/result/2.png"}]})";
  // Mat takes rows first, so this is 85 wide and 48 high, with 8 bits and no alpha. 48 * 16 / 9 is
  // 85.33, cut here to 85, while the expand test wants 86 columns in 16 bits with alpha: the
  // provider's picture cannot pass as the result unchanged.
  cv::Mat generated = cv::Mat(48, 85, CV_8UC3, cv::Scalar(40, 80, 120));
  std::string nano_arguments;
  // These are atomic because the fake's server threads and the test's threads use them at the same
  // time.
  std::atomic<bool> held{false};
  std::atomic<int> polls{0};
  std::atomic<int> cancels{0};
};

class PaidRuns : public ::testing::Test {
 protected:
  // The member initialisers run in the order of declaration: the authority needs the folder, the
  // providers need the authority, and the service asks the providers for their endpoints while it
  // is being built. The keys are set in the body, after the service exists, so a run depends on
  // their being looked up later than that.
  PaidRuns()
      : environment({"RECRAFT_API_KEY", "FAL_KEY"}),
        authority(dir.path()),
        providers(authority),
        service("paid-runs", [this](AppOptions& options) { options.endpoints = providers.fake.endpoints(); }) {
    environment.set("RECRAFT_API_KEY", std::string(CanaryKey::VALUE));
    environment.set("FAL_KEY", std::string(CanaryKey::VALUE));
    // Published results go to the test's own folder.
    service.app->state().config_store->patch(Json{{"default_output_dir", (service.dir.path() / "exports").string()}});
  }

  // The one file the run published for the user.
  cv::Mat published() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(service.dir.path() / "exports")) {
      if (entry.path().extension() == ".png") files.push_back(entry.path());
    }
    // A wrong count is reported but does not stop the function: several files give the first one
    // found, and none gives an empty Mat, so front() is not called on an empty list.
    EXPECT_EQ(files.size(), 1u);
    // IMREAD_UNCHANGED keeps the 16-bit depth and the alpha channel. The default mode would turn
    // the file into 8-bit colour, and the expand test could not compare it with its source.
    return files.empty() ? cv::Mat() : tessary::image_io::imread(files.front().string(), cv::IMREAD_UNCHANGED);
  }

  // Every place the key showed outside its own header.
  std::vector<std::string> key_leaks(const std::vector<test::Frame>& frames) {
    // Gathers the places from three sides: the texts of the events and of the job record, the
    // service's data folder, and the requests the fakes recorded. An empty list is the good
    // result, and the entries are worded so that a failing test can print them.
    std::vector<std::string> texts;
    for (const auto& frame : frames) texts.push_back(frame.data.dump());
    texts.push_back(jobs.record().dump());
    std::vector<std::string> places = canary.found_in(texts, {service.dir.path() / "data"});
    for (const auto& request : providers.fake.recorder.requests()) {
      if (request.body.find(CanaryKey::VALUE) != std::string::npos) places.push_back("body of " + request.path);
      for (const auto& [name, value] : request.headers) {
        // The header name is compared exactly, so the key under any other spelling counts as a
        // place too.
        if (value.find(CanaryKey::VALUE) != std::string::npos && name != "Authorization") {
          places.push_back("header " + name);
        }
        // This check looks at the host and not at the value: an Authorization header sent to a
        // media host, such as the one serving generated.png, is reported whatever it holds.
        if (name == "Authorization" &&
            !(request.host == "external.api.recraft.ai" || request.host == "queue.fal.run")) {
          places.push_back("key sent to " + request.host);
        }
      }
    }
    return places;
  }

  // Keeps one entry per frame, an empty string where a frame has no kind, so counts and positions
  // match the frames. The data must be a JSON object, since value() throws on anything else.
  static std::vector<std::string> kinds(const std::vector<test::Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& frame : frames) out.push_back(frame.data.value("kind", ""));
    return out;
  }

  // The order of these members matters. Each is built from those above it, and they are destroyed
  // in reverse: the service goes before the providers it calls, and the environment goes last.
  test::ScopedEnvironment environment;
  test::TempDir dir{"paid-runs-ca"};
  test::TestAuthority authority;
  Providers providers;
  CanaryKey canary;
  test::AppOnLoopback service;
  test::PaidJobs jobs{service};
};

TEST_F(PaidRuns, RecraftTextToImageSubmitsOnceAndSpendsThePriceOnce) {
  const Json graph = graph_of(Json::array({graph_node("p", "prompt", {{"text", "a lighthouse"}}),
                                           graph_node("gen", "recraft_text_to_image", {{"num_images", 2}})}),
                              Json::array({graph_edge("p", "gen", "prompt", "text")}));
  // The price is asked of the service for the same graph before the run, so the test needs no
  // figure of its own and stays right when a price changes.
  const double price = jobs.estimate(graph);
  // With a price of zero the comparisons below would also hold for a run that recorded no spend.
  EXPECT_GT(price, 0.0);
  const auto frames = jobs.run(graph);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done") << frames.back().data.dump();
  const auto seen = kinds(frames);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "submitted"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "artifact"), 4);  // stored twice, then published twice
  // Two images were asked for, yet one POST is expected: the number travels inside the request,
  // and a second submission would be paid for again.
  EXPECT_EQ(providers.posts_to("/v1/images/generations"), 1u);
  const Json done = jobs.record();
  EXPECT_DOUBLE_EQ(done["spend_usd"].get<double>(), price);
  // The job record and the session total are kept apart, so both are checked. Nothing else ran on
  // this fresh service, so here the two are equal.
  EXPECT_DOUBLE_EQ(service.app->state().jobs.load()->session_spend_usd(), price);
  EXPECT_EQ(frames.back().data["data"]["result"]["nodes"]["gen"]["outputs"]["image"]["count"], 2);
  // The second call of key_leaks runs only when the check fails, as gtest evaluates the streamed
  // message only then.
  EXPECT_TRUE(key_leaks(frames).empty()) << testing::PrintToString(key_leaks(frames));
}

// Unlike Recraft, which answers with the images at once, this path goes through a queue: submit,
// ask for the status, fetch the result, then download each image. The single submission is checked
// across all these steps.
TEST_F(PaidRuns, FalTextToImageSubmitsOnceAndStoresEveryImage) {
  const Json graph =
      graph_of(Json::array({graph_node("p", "prompt", {{"text", "a lighthouse"}}),
                            graph_node("gen", "fal_text_to_image", {{"model", "nano-banana-2"}, {"num_images", 2}})}),
               Json::array({graph_edge("p", "gen", "prompt", "text")}));
  const double price = jobs.estimate(graph);
  EXPECT_GT(price, 0.0);
  const auto frames = jobs.run(graph);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done") << frames.back().data.dump();
  const auto seen = kinds(frames);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "submitted"), 1);
  EXPECT_EQ(providers.posts_to("/fal-ai/nano-banana-2"), 1u);
  // The text reaches the provider through the edge from the prompt node, so this also shows that
  // the node's input was resolved before the request was sent.
  EXPECT_EQ(Json::parse(providers.nano_arguments)["prompt"], "a lighthouse");
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  EXPECT_EQ(frames.back().data["data"]["result"]["nodes"]["gen"]["outputs"]["image"]["count"], 2);
  EXPECT_TRUE(key_leaks(frames).empty()) << testing::PrintToString(key_leaks(frames));
}

TEST_F(PaidRuns, RecraftImageToImageAndAMalformedAnswer) {
  const std::string source = jobs.fixture("photo.png", cv::Mat(20, 30, CV_8UC3, cv::Scalar(90, 120, 150)));
  const Json graph = graph_of(
      Json::array({graph_node("src", "image_source", {{"path", source}}), graph_node("p", "prompt", {{"text", "dusk"}}),
                   graph_node("edit", "recraft_image_to_image")}),
      Json::array({graph_edge("src", "edit", "image", "image"), graph_edge("p", "edit", "prompt", "text")}));
  const double price = jobs.estimate(graph);
  auto frames = jobs.run(graph);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done") << frames.back().data.dump();
  EXPECT_EQ(providers.posts_to("/v1/images/imageToImage"), 1u);
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);

  // The provider took the request and answered nonsense: the item fails and
  // its spend stays on record.
  providers.recraft_answer = "<html>oops</html>";
  const Json other = graph_of(Json::array({graph_node("p", "prompt", {{"text", "a different prompt"}}),
                                           graph_node("gen", "recraft_text_to_image")}),
                              Json::array({graph_edge("p", "gen", "prompt", "text")}));
  const double other_price = jobs.estimate(other);
  frames = jobs.run(other);
  ASSERT_FALSE(frames.empty());
  // Any closing event other than "done" will do; what matters is that the run does not pass as a
  // success.
  EXPECT_NE(frames.back().event, "done");
  // The message is searched in the whole text of each frame, so the test does not depend on which
  // event or field carries it.
  bool said = false;
  for (const auto& frame : frames) {
    said = said || frame.data.dump().find("Recraft returned no image collection.") != std::string::npos;
  }
  EXPECT_TRUE(said);
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), other_price);
  // The record just checked holds the failed job's price alone, while the session total adds the
  // first job's: price + other_price. A failure that gave its spend back would leave the total at
  // `price`.
  EXPECT_DOUBLE_EQ(service.app->state().jobs.load()->session_spend_usd(), price + other_price);
  EXPECT_TRUE(key_leaks(frames).empty()) << testing::PrintToString(key_leaks(frames));
}

TEST_F(PaidRuns, ImageExpandKeepsA16BitAlphaSourceAndIsNotStoppedOnceAccepted) {
  cv::Mat source(48, 64, CV_16UC4);
  // The upper bound of randu is exclusive, so 65536 lets 65535 occur. Random values in all four
  // channels make a detour through 8 bits, or any change to the colour under a low alpha, show up
  // in the comparison at the end.
  cv::randu(source, cv::Scalar::all(0), cv::Scalar::all(65536));
  const std::string path = jobs.fixture("deep.png", source);
  const Json graph = graph_of(Json::array({graph_node("src", "image_source", {{"path", path}}),
                                           graph_node("expand", "image_expand", {{"aspect_ratio", "16:9"}})}),
                              Json::array({graph_edge("src", "expand", "image", "image")}));
  const double price = jobs.estimate(graph);
  // Here the price is checked as a figure, not just against the service's own estimate.
  EXPECT_DOUBLE_EQ(price, 0.04);

  // The request is held in fal's queue; the job is cancelled once fal has it.
  providers.held = true;
  // `jobs.job_id` is a plain string written by the test's thread. The canceller may read it only
  // once this flag is set, and it also waits for a first poll, which shows that fal has accepted
  // the request.
  std::atomic<bool> id_known{false};
  std::thread canceller([&] {
    while (providers.polls < 1 || !id_known) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)service.post("/api/jobs/" + jobs.job_id + "/cancel", Json::object());
    // The request stays queued for a while after the cancel, so the service has time to act on it
    // while the provider still reports waiting. Then the hold ends and the next poll can complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    providers.held = false;
  });
  // The run is posted here and not through jobs.run, because the canceller needs the job's id
  // while the job is still going.
  const test::JsonAnswer answer = service.post("/api/run", graph, {{"x-tessary-paid-confirmed", "true"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  jobs.job_id = answer.body["job_id"].get<std::string>();
  // Must come after the id is stored: this write is what makes the string ready for the other
  // thread.
  id_known = true;
  const auto frames = test::follow_job(service.port, jobs.job_id);
  // The thread uses `jobs` and `providers` by reference. Joining it also makes certain that `held`
  // is false again, without which the second run would wait in the queue.
  canceller.join();
  const Json done = jobs.record();
  EXPECT_DOUBLE_EQ(done["spend_usd"].get<double>(), price) << done.dump();
  // The service received a cancel but sent none on to fal, kept the full price and submitted once:
  // what the provider has accepted is paid for, so it is waited for.
  EXPECT_EQ(providers.cancels, 0);
  EXPECT_EQ(providers.posts_to("/fal-ai/bria/expand"), 1u);
  const auto seen = kinds(frames);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "submitted"), 1);
  EXPECT_TRUE(key_leaks(frames).empty()) << testing::PrintToString(key_leaks(frames));

  // Run again without the cancel: the source rectangle of the result is the
  // stored source, bit for bit.
  const Json graph2 =
      graph_of(Json::array({graph_node("src", "image_source", {{"path", path}}),
                            graph_node("expand", "image_expand", {{"aspect_ratio", "16:9"}, {"anchor", "left"}})}),
               Json::array({graph_edge("src", "expand", "image", "image")}));
  // published() wants a single PNG in this folder, so whatever the first run put there has to go.
  // The next run must make the folder again.
  std::filesystem::remove_all(service.dir.path() / "exports");
  const auto again = jobs.run(graph2);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().event, "done") << again.back().data.dump();
  std::string texts;
  for (const auto& frame : again) texts += frame.data.dump();
  // The published name is made from the node and the source file's name. The source's own
  // extension must not be kept in front of the new one, which would give "deep.png.png".
  EXPECT_NE(texts.find("\"image-expand-deep.png\""), std::string::npos) << texts;
  EXPECT_EQ(texts.find(".png.png"), std::string::npos) << texts;
  const cv::Mat expanded = published();
  ASSERT_EQ(expanded.type(), CV_16UC4);
  // 48 rows at 16:9 need 85.33 columns, and the canvas takes 86. With the source anchored left in
  // columns 0 to 63, columns 64 to 85 are the new area.
  ASSERT_EQ(expanded.cols, 86);
  // NORM_INF is the largest difference of any single sample, so 0 means that every channel of
  // every source pixel, alpha included, came back unchanged.
  EXPECT_EQ(cv::norm(expanded(cv::Rect(0, 0, 64, 48)), source, cv::NORM_INF), 0.0);
  // Row 10, column 80 lies in the new area. The provider's picture has no alpha, so the result
  // must be fully opaque there on the 16-bit scale: 65535, not 255.
  EXPECT_EQ(expanded.at<cv::Vec4w>(10, 80)[3], 65535);
}

TEST_F(PaidRuns, ShuttingDownEndsAQueueWaitAtOnce) {
  const std::string path = jobs.fixture("small.png", cv::Mat(10, 10, CV_8UC3, cv::Scalar(1, 2, 3)));
  const Json graph = graph_of(Json::array({graph_node("src", "image_source", {{"path", path}}),
                                           graph_node("expand", "image_expand", {{"aspect_ratio", "16:9"}})}),
                              Json::array({graph_edge("src", "expand", "image", "image")}));
  // The hold is not lifted in this test, so the job cannot end by completing; only the shutdown
  // can end the wait.
  providers.held = true;
  const test::JsonAnswer answer = service.post("/api/run", graph, {{"x-tessary-paid-confirmed", "true"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  jobs.job_id = answer.body["job_id"].get<std::string>();
  while (providers.polls < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // fal has the request and would keep it queued for an hour; the service
  // stops without waiting for it, and nothing is sent again.
  const auto start = std::chrono::steady_clock::now();
  service.shutdown_app();
  // The limit is wide enough for a slow machine and still far below the wait in the queue. The
  // steady clock keeps a change of the system time out of the measure.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(providers.posts_to("/fal-ai/bria/expand"), 1u);
  EXPECT_EQ(providers.cancels, 0);
}

// Each paid item of a confirmed run leaves one line in the spending ledger;
// a ledger that cannot write costs the run nothing but a log line.
TEST_F(PaidRuns, EachPaidItemIsOneLedgerLineAndALedgerFailureOnlyLogs) {
  // Three nodes give two lines: the prompt node costs nothing, and the fal node is one item
  // although it makes two images.
  const Json graph =
      graph_of(Json::array({graph_node("p", "prompt", {{"text", "a lighthouse"}}),
                            graph_node("gen", "fal_text_to_image", {{"model", "nano-banana-2"}, {"num_images", 2}}),
                            graph_node("rec", "recraft_text_to_image")}),
               Json::array({graph_edge("p", "gen", "prompt", "text"), graph_edge("p", "rec", "prompt", "text")}));
  const double price = jobs.estimate(graph);
  auto frames = jobs.run(graph);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done") << frames.back().data.dump();
  const std::filesystem::path ledger = service.app->state().paths->spending;
  std::vector<Json> lines;
  // The lines are read from whatever files the folder holds, in no fixed order, so the checks
  // below compare a set of providers and a sum. A line that is not valid JSON throws and fails the
  // test.
  for (const auto& entry : std::filesystem::directory_iterator(ledger)) {
    std::istringstream text(test::slurp(entry.path()));
    for (std::string line; std::getline(text, line);) lines.push_back(Json::parse(line));
  }
  ASSERT_EQ(lines.size(), 2u);
  std::set<std::string> providers_seen;
  double spent = 0.0;
  for (const Json& line : lines) {
    providers_seen.insert(line["provider"].get<std::string>());
    spent += line["amount_usd"].get<double>();
    // The graph is named "Paid" but was run without being saved, and the ledger writes this fixed
    // name for it. The schema version is the ledger line's own, not the graph's 1.
    EXPECT_EQ(line["workflow_name"], "Unsaved Workflow");
    EXPECT_EQ(line["schema_version"], 3);
  }
  EXPECT_EQ(providers_seen, (std::set<std::string>{"FAL", "Recraft"}));
  // The two amounts are added as doubles in an order that may vary, so the sum may differ from the
  // price in its last bits.
  EXPECT_NEAR(spent, price, 1e-9);

  // The ledger's folder is gone and a file holds its name.
  std::filesystem::remove_all(ledger);
  // A plain file at the folder's path makes the write fail for any user. Taking away permissions
  // would not stop a test run as root.
  test::spit(ledger, "not a folder");
  const Json other = graph_of(Json::array({graph_node("p", "prompt", {{"text", "a different prompt"}}),
                                           graph_node("rec", "recraft_text_to_image")}),
                              Json::array({graph_edge("p", "rec", "prompt", "text")}));
  frames = jobs.run(other);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done") << frames.back().data.dump();
  std::string texts;
  for (const auto& frame : frames) texts += frame.data.dump();
  EXPECT_NE(texts.find("Spending Check could not record this estimate: "), std::string::npos) << texts;
  // The run has ended well and the log line is there; the job's own record still has to hold its
  // spend, so it does not depend on the ledger.
  EXPECT_GT(jobs.record()["spend_usd"].get<double>(), 0.0);
}

}  // namespace paid_runs_test
}  // namespace tessary::server
