// The local model nodes in the real service with the real model runtime:
// the models come from a fake hub on loopback on the first run, the results
// are stored and the progress reaches the job's events; a second run sends
// nothing to the hub.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "models/local_model_runtime.hpp"
#include "models/local_model_storage.hpp"
#include "models/model_hub.hpp"
#include "models/model_pins.hpp"
#include "models/model_progress.hpp"
#include "server/application_factory.hpp"
#include "server/image_descriptors.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/local_model_weights.hpp"
#include "support/model_hub_fake.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::graph_edge;
using test::graph_node;

// The runtime's models, served by the fake hub and pinned to what it serves.
models::ModelPins served_pins(test::FakeModelHub& hub) {
  models::ModelPins pins = models::read_model_pins(models::packaged_model_pins_path());
  // A constant depth that is not 0, so the map's normalisation meets the
  // resize's round-off.
  test::serve_local_models(hub, pins, {.depth_value = 3.7F});
  return pins;
}

std::string png_file(test::AppOnLoopback& service, const std::string& name, const cv::Mat& bgra) {
  const fs::path path = service.dir.path() / name;
  const image_io::PixelArray pixels = image_io::to_bgra(bgra);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  image_io::encode_image(image_io::CodecImage::view(pixels), "png", {}, fd);
  ::close(fd);
  service.app->state().source_trust->authorize({path});
  return path.string();
}

cv::Mat stored_pixels(test::AppOnLoopback& service, const test::GraphRun& run, const std::string& node_id) {
  const auto found = run.previews.find(node_id);
  if (found == run.previews.end()) {
    ADD_FAILURE() << "no preview of " << node_id;
    return {};
  }
  const auto& paths = *service.app->state().paths;
  const image_io::ImageResult image = image_from_descriptor(found->second.at("result"), paths);
  return image_io::mat_view(image_io::ImageStore(paths.images).load(image)).clone();
}

bool has_phase(const test::GraphRun& run, const std::string& node, const std::string& phase) {
  const auto found = run.phases.find(node);
  return found != run.phases.end() &&
         std::find(found->second.begin(), found->second.end(), phase) != found->second.end();
}

TEST(LocalModelRuns, FirstRunDownloadsStoresAndReportsAndTheSecondSendsNothing) {
  test::LoopbackModelHub fake;
  test::TempDir models_root("local-model-runs-models");
  const models::ModelPins pins = served_pins(fake.hub);
  test::AppOnLoopback service("local-model-runs", [&](AppOptions& options) {
    options.event_stream_heartbeat_seconds = 1.0;
    options.local_models = std::make_shared<models::LocalModelRuntime>(models::LocalModelRuntimeOptions{
        .models_root = models_root.path(), .pins = pins, .endpoints = fake.endpoints(), .intra_op_threads = 2});
  });
  cv::Mat picture(48, 64, CV_8UC4, cv::Scalar(40, 90, 160, 255));
  cv::rectangle(picture, cv::Rect(20, 12, 24, 20), cv::Scalar(200, 210, 30, 255), cv::FILLED);
  const std::string source = png_file(service, "picture.png", picture);
  cv::Mat rough(48, 64, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  cv::rectangle(rough, cv::Rect(24, 16, 12, 10), cv::Scalar(255, 255, 255, 255), cv::FILLED);
  const std::string rough_path = png_file(service, "rough.png", rough);

  const Json nodes = Json::array({
      graph_node("src", "image_source", {{"path", source}}),
      graph_node("select", "sectional_mask",
                 {{"selection_mode", "Guided"}, {"model_quality", "fast"}, {"rough_mask_path", rough_path}}),
      graph_node("depth", "depth_extractor", {{"quality", "small"}, {"resolution", "0"}}),
      graph_node("lines", "outline_extractor", {{"method", "lineart"}, {"resolution", "512"}}),
  });
  const Json edges = Json::array({graph_edge("src", "select"), graph_edge("src", "depth"), graph_edge("src", "lines")});
  const test::GraphRun first = test::run_graph_over_http(service.port, nodes, edges);
  ASSERT_EQ(first.status, "done") << first.answer.dump() << " " << testing::PrintToString(first.failures);

  // Stored results at the source's size: constant depth is black, zero
  // line art is grey 127, the selection keeps the guided area.
  const cv::Mat depth = stored_pixels(service, first, "depth");
  ASSERT_EQ(depth.size(), cv::Size(64, 48));
  cv::Mat depth_grey;
  cv::extractChannel(depth, depth_grey, 0);
  EXPECT_EQ(cv::countNonZero(depth_grey), 0);
  const cv::Mat lines = stored_pixels(service, first, "lines");
  EXPECT_EQ(lines.at<cv::Vec4b>(20, 30)[0], 127);
  const cv::Mat selection = stored_pixels(service, first, "select");
  EXPECT_EQ(selection.size(), cv::Size(64, 48));
  EXPECT_GT(selection.at<cv::Vec4b>(21, 30)[0], 0);

  EXPECT_TRUE(has_phase(first, "select", "Preparing first download for ZhengPeng7/BiRefNet_lite"));
  EXPECT_TRUE(has_phase(first, "select", "Selecting at Fast quality on CPU"));
  EXPECT_TRUE(has_phase(first, "depth", "Loading depth-anything/Depth-Anything-V2-Small-hf"));
  EXPECT_TRUE(has_phase(first, "depth", "Depth map complete"));
  EXPECT_TRUE(has_phase(first, "lines", "Preparing first download for lllyasviel/Annotators"));
  EXPECT_TRUE(has_phase(first, "lines", "Lineart extraction complete"));
  const int requests = fake.hub.requests.load();
  EXPECT_EQ(requests, 5);

  // The same graph again, and the same pictures through another graph (the
  // models are loaded): nothing goes to the hub.
  const test::GraphRun second = test::run_graph_over_http(service.port, nodes, edges);
  ASSERT_EQ(second.status, "done") << second.answer.dump();
  Json inverted = nodes;
  inverted[2]["params"]["invert"] = true;
  const test::GraphRun third = test::run_graph_over_http(service.port, inverted, edges);
  ASSERT_EQ(third.status, "done") << third.answer.dump();
  EXPECT_EQ(fake.hub.requests.load(), requests);
}

// The job's node_progress frames of `node` that name a phase.
struct ProgressFrame {
  std::int64_t completed;
  std::int64_t total;
  std::string phase;
};
std::vector<ProgressFrame> node_progress(const std::vector<test::Frame>& frames, const std::string& node) {
  std::vector<ProgressFrame> out;
  for (const test::Frame& frame : frames) {
    if (!frame.data.is_object() || frame.data.value("kind", "") != "node_progress") continue;
    const Json& data = frame.data["data"];
    if (data.value("node_id", "") != node || data.value("phase", "").empty()) continue;
    out.push_back(
        {data.value("completed", std::int64_t{-1}), data.value("total", std::int64_t{-1}), data.value("phase", "")});
  }
  return out;
}

std::string job_status(const std::vector<test::Frame>& frames) {
  std::string status;
  for (const test::Frame& frame : frames) {
    if (!frame.data.is_object()) continue;
    const std::string kind = frame.data.value("kind", "");
    if (kind == "done" || kind == "failed" || kind == "partial" || kind == "cancelled") status = kind;
  }
  return status;
}

TEST(LocalModelRuns, FirstUseAnnouncesItsDownloadACancelStopsItAndTheNextRunFetchesWhatIsMissing) {
  test::LoopbackModelHub fake;
  test::TempDir models_root("local-model-cancel-models");
  models::ModelPins pins = models::read_model_pins(models::packaged_model_pins_path());
  test::serve_local_models(fake.hub, pins, {.subject = false, .lineart = false});
  const models::ModelPin& depth = pins.depth[0];
  // The weights wait at the hub until the test lets them go.
  auto gate = std::make_shared<test::HubGate>();
  fake.hub.change(depth.model_id, "model.safetensors", [&](auto& file) { file.gate = gate; });
  test::AppOnLoopback service("local-model-cancel", [&](AppOptions& options) {
    options.event_stream_heartbeat_seconds = 1.0;
    options.local_models = std::make_shared<models::LocalModelRuntime>(models::LocalModelRuntimeOptions{
        .models_root = models_root.path(), .pins = pins, .endpoints = fake.endpoints(), .intra_op_threads = 2});
  });
  const std::string source = png_file(service, "picture.png", cv::Mat(48, 64, CV_8UC4, cv::Scalar(1, 2, 3, 255)));
  // At the model's own working size: the download is what is watched here,
  // not a pass at the node's default of 1036.
  const Json nodes = Json::array({graph_node("src", "image_source", {{"path", source}}),
                                  graph_node("depth", "depth_extractor", {{"quality", "small"}, {"resolution", "0"}})});
  const Json edges = Json::array({graph_edge("src", "depth")});
  const Json graph = test::graph_document(nodes, edges);

  auto client = test::loopback_client(service.port);
  auto started = client.Post("/api/run", core::to_compact_json(Json{{"graph", graph}}), "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const std::string job = core::parse_json(started->body).at("job_id").get<std::string>();
  while (!gate->reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const fs::path repo = models::hub_cache_folder(models_root.path()) / models::repository_folder_name(depth.model_id);
  EXPECT_EQ(test::names_like(repo / "blobs", ".", ".incomplete").size(), 1u);  // the weights' partial file
  EXPECT_EQ(service.post("/api/jobs/" + job + "/cancel", Json::object()).status, 200);
  const std::vector<test::Frame> cancelled = test::follow_job(service.port, job);
  gate->open = true;
  EXPECT_EQ(job_status(cancelled), "cancelled");
  // The partial file went with the download, and no ref claims the snapshot.
  EXPECT_TRUE(test::names_like(repo / "blobs", ".", ".incomplete").empty());
  EXPECT_FALSE(fs::exists(repo / "refs" / "main"));

  // Before the first byte the job says what comes and how large it is; then
  // the bytes of each file.
  std::uint64_t all_bytes = 0;
  for (const auto& file : depth.files) all_bytes += *file.size;
  const std::vector<ProgressFrame> first = node_progress(cancelled, "depth");
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0].phase, "Preparing first download for " + depth.model_id);
  EXPECT_EQ(first[1].phase, "Downloading " + depth.model_id + " (" + models::download_size_text(all_bytes) + ")");
  EXPECT_EQ(first[1].completed, 0);
  EXPECT_EQ(first[1].total, static_cast<std::int64_t>(all_bytes));
  const auto config_whole = std::find_if(first.begin(), first.end(), [&](const ProgressFrame& frame) {
    return frame.phase == "Downloading " + depth.model_id + ": config.json";
  });
  ASSERT_NE(config_whole, first.end());
  EXPECT_EQ(config_whole->total, static_cast<std::int64_t>(*depth.file("config.json")->size));

  // The next run fetches what is missing (the weights, announced alone)
  // and completes.
  const int weights_before = fake.hub.blob_requests.load();
  const test::GraphRun again = test::run_graph_over_http(service.port, nodes, edges);
  ASSERT_EQ(again.status, "done") << again.answer.dump() << " " << testing::PrintToString(again.failures);
  EXPECT_EQ(fake.hub.blob_requests.load(), weights_before + 1);
  const std::uint64_t weights = *depth.file("model.safetensors")->size;
  EXPECT_TRUE(
      has_phase(again, "depth", "Downloading " + depth.model_id + " (" + models::download_size_text(weights) + ")"));
  EXPECT_TRUE(has_phase(again, "depth", "Depth map complete"));
  EXPECT_EQ(test::slurp(repo / "refs" / "main"), depth.revision);
}

// The status the queue gives `job` within `seconds`, once it is `wanted`;
// else the last one seen.
std::string status_within(test::AppOnLoopback& service, const std::string& job, const std::string& wanted,
                          int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string status;
  for (;;) {
    status = service.app->state().jobs.load()->get(job).value("status", "");
    if (status == wanted || std::chrono::steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Two services of one process share the local model runtime (as every
// service of the desktop program does): while a job of the first holds the
// depth model's first download, a job of the second waits for that load,
// and its cancel ends it at once, long before the download could finish.
TEST(LocalModelRuns, AJobWaitingForAnotherJobsModelLoadIsCancelledAtOnce) {
  test::LoopbackModelHub fake;
  test::TempDir models_root("local-model-wait-models");
  models::ModelPins pins = models::read_model_pins(models::packaged_model_pins_path());
  test::serve_local_models(fake.hub, pins, {.subject = false, .lineart = false});
  auto gate = std::make_shared<test::HubGate>();
  fake.hub.change(pins.depth[0].model_id, "model.safetensors", [&](auto& file) { file.gate = gate; });
  const auto runtime = std::make_shared<models::LocalModelRuntime>(models::LocalModelRuntimeOptions{
      .models_root = models_root.path(), .pins = pins, .endpoints = fake.endpoints(), .intra_op_threads = 2});
  const auto configure = [&](AppOptions& options) {
    options.event_stream_heartbeat_seconds = 1.0;
    options.local_models = runtime;
  };
  test::AppOnLoopback first("local-model-wait-first", configure);
  test::AppOnLoopback second("local-model-wait-second", configure);
  const auto start = [](test::AppOnLoopback& service, const cv::Scalar& colour) {
    const std::string source = png_file(service, "picture.png", cv::Mat(48, 64, CV_8UC4, colour));
    const Json nodes =
        Json::array({graph_node("src", "image_source", {{"path", source}}),
                     graph_node("depth", "depth_extractor", {{"quality", "small"}, {"resolution", "0"}})});
    const Json graph = test::graph_document(nodes, Json::array({graph_edge("src", "depth")}));
    const test::JsonAnswer started = service.post("/api/run", Json{{"graph", graph}});
    EXPECT_EQ(started.status, 200) << started.body.dump();
    return started.body.value("job_id", "");
  };
  const std::string holder = start(first, cv::Scalar(1, 2, 3, 255));
  while (!gate->reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string waiter = start(second, cv::Scalar(9, 8, 7, 255));
  ASSERT_EQ(status_within(second, waiter, "running", 60), "running");
  // Time for its handler to reach the model and wait for the first load.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(second.post("/api/jobs/" + waiter + "/cancel", Json::object()).status, 200);
  EXPECT_EQ(status_within(second, waiter, "cancelled", 30), "cancelled");
  EXPECT_EQ(first.app->state().jobs.load()->get(holder).value("status", ""), "running");

  // The first download then completes its run, and the model is loaded once.
  gate->open = true;
  EXPECT_EQ(job_status(test::follow_job(first.port, holder)), "done");
  EXPECT_TRUE(runtime->depth_loaded(models::DepthModelSize::small));
}

}  // namespace
}  // namespace tessary::server
