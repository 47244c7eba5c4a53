// Local Upscale in the real service, with the suite's stand-in engine: the
// readiness report as models appear, a run (alpha kept, size, a cancel) and
// the refusal of a run without models.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "models/upscale_model_installer.hpp"
#include "server/application_factory.hpp"
#include "server/image_descriptors.hpp"
#include "settings/config_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/model_host_fake.hpp"
#include "support/test_support.hpp"
#include "support/upscale_fixtures.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::graph_edge;
using test::graph_node;

const fs::path FAKE_ENGINE = TESSARY_FAKE_UPSCAYL;

// A service whose settings name the stand-in engine and an external models
// folder that starts empty.
struct UpscaleService {
  test::AppOnLoopback service{"local-upscale"};
  fs::path models = service.dir.path() / "external-models";

  UpscaleService() {
    fs::create_directories(models);
    service.app->state().config_store->patch(
        Json{{"upscayl_binary", FAKE_ENGINE.string()}, {"upscayl_models_dir", models.string()}});
  }

  std::string picture(const std::string& name) {
    // 8 × 6, alpha rising to the right.
    cv::Mat bgra(6, 8, CV_8UC4);
    for (int y = 0; y < bgra.rows; ++y) {
      for (int x = 0; x < bgra.cols; ++x) bgra.at<cv::Vec4b>(y, x) = cv::Vec4b(200, 100, 50, 30 * x);
    }
    const fs::path path = service.dir.path() / name;
    const image_io::PixelArray pixels = image_io::to_bgra(bgra);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    image_io::encode_image(image_io::CodecImage::view(pixels), "png", {}, fd);
    ::close(fd);
    service.app->state().source_trust->authorize({path});
    return path.string();
  }

  Json graph_nodes(const std::string& path, const std::string& scale = "2") {
    return Json::array({graph_node("src", "image_source", {{"path", path}}),
                        graph_node("u", "upscale", {{"model", "upscayl-lite-4x"}, {"scale", scale}})});
  }
  Json edges() const { return Json::array({graph_edge("src", "u")}); }
};

TEST(LocalUpscaleService, TheReportFollowsTheModelsFolder) {
  UpscaleService s;
  Json report = s.service.get("/api/local-upscale/capability").body;
  EXPECT_EQ(report["status"], "unavailable");
  EXPECT_EQ(report["error_code"], "upscayl_models_missing");
  EXPECT_EQ(report["engine_available"], true);
  EXPECT_EQ(report["binary"], FAKE_ENGINE.string());
  EXPECT_EQ(report["restart_required_models"], Json::array());

  test::write_model_pair(s.models, "upscayl-lite-4x");
  test::write_model_pair(s.models, "my-custom-4x");
  test::write_model_pair(s.models, ".hidden-4x");  // hidden: never offered
  report = s.service.get("/api/local-upscale/capability").body;
  EXPECT_EQ(report["status"], "ready");
  EXPECT_EQ(report["available"], true);
  EXPECT_EQ(report["models"], Json::array({"my-custom-4x", "upscayl-lite-4x"}));
  EXPECT_EQ(report["models_dir"], s.models.string());
  EXPECT_EQ(report["default_model"], "upscayl-lite-4x");
  // The node's menu was built at start-up: the new custom model needs a restart.
  EXPECT_EQ(report["restart_required_models"], Json::array({"my-custom-4x"}));
  ASSERT_EQ(report["download_models"].size(), 4U);
  EXPECT_EQ(report["download_models"][0]["id"], "upscayl-lite-4x");
}

TEST(LocalUpscaleService, RunsTheEngineKeepingAlphaAndRefusesWithoutModels) {
  UpscaleService s;
  const std::string path = s.picture("alpha.png");
  // No model anywhere: a run aimed at the node is refused before anything is
  // queued; a whole-graph run leaves the node out and says why.
  const Json graph = {
      {"schema_version", 1}, {"id", "wf"}, {"name", "Graph"}, {"nodes", s.graph_nodes(path)}, {"edges", s.edges()}};
  const test::JsonAnswer refused = s.service.post("/api/run", Json{{"graph", graph}}, {{"X-Tessary-Stop-At", "u"}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["code"], "capability_unavailable") << refused.body.dump();
  EXPECT_EQ(refused.body["error_code"], "upscayl_models_missing") << refused.body.dump();
  EXPECT_EQ(s.service.queued(), 0U);
  // The whole graph, with an export below the Upscale node.
  Json whole = graph;
  whole["nodes"].push_back(graph_node("out", "export", {{"format", "png"}}));
  whole["edges"].push_back(graph_edge("u", "out"));
  const test::JsonAnswer lenient = s.service.post("/api/run", Json{{"graph", whole}});
  ASSERT_EQ(lenient.status, 200);
  EXPECT_EQ(lenient.body["capability_warnings"][0]["error_code"], "upscayl_models_missing");
  const std::string why = lenient.body["capability_warnings"][0]["message"].get<std::string>();
  ASSERT_FALSE(why.empty());
  // Nobody unchecked the node: its event, the export's skip and the job's
  // terminal record say it could not run here, and why.
  std::map<std::string, std::string> completed;
  Json ended;
  for (const test::Frame& frame : test::follow_job(s.service.port, lenient.body["job_id"].get<std::string>())) {
    if (!frame.data.is_object()) continue;
    const std::string kind = frame.data.value("kind", "");
    const Json& data = frame.data["data"];
    if (kind == "node_completed") completed[data.value("node_id", "")] = data.value("message", "");
    if (kind == "done" || kind == "partial" || kind == "failed") ended = frame.data;
  }
  EXPECT_EQ(completed["u"], why);
  EXPECT_EQ(completed["out"], "Skipped: upstream Upscale (u) could not run: " + why);
  const Json& not_run = ended["data"]["result"]["not_run"];
  ASSERT_EQ(not_run.size(), 2U) << ended.dump();
  EXPECT_EQ(not_run[0]["node_id"], "u");
  EXPECT_EQ(not_run[0]["reason"], "unavailable");
  EXPECT_EQ(not_run[0]["message"], why);
  EXPECT_EQ(not_run[1]["node_id"], "out");
  EXPECT_EQ(not_run[1]["reason"], "skipped");
  EXPECT_EQ(not_run[1]["blocked_by"], "u");
  EXPECT_EQ(ended.dump().find("unchecked"), std::string::npos) << ended.dump();

  test::write_model_pair(s.models, "upscayl-lite-4x");
  const fs::path record = s.service.dir.path() / "engine-arguments";
  test::script_fake_engine(s.models, {"record=" + record.string()});
  const test::GraphRun run = test::run_graph_over_http(s.service.port, s.graph_nodes(path, "3"), s.edges());
  ASSERT_EQ(run.http_status, 200) << run.answer.dump();
  EXPECT_EQ(run.status, "done") << (run.failures.empty() ? "" : run.failures.begin()->second);
  ASSERT_TRUE(run.previews.contains("u"));
  const image_io::ImageResult image =
      image_from_descriptor(run.previews.at("u").at("result"), *s.service.app->state().paths);
  const cv::Mat pixels =
      image_io::mat_view(image_io::ImageStore(s.service.app->state().paths->images).load(image)).clone();
  ASSERT_EQ(pixels.size(), cv::Size(24, 18));
  ASSERT_EQ(pixels.channels(), 4);
  EXPECT_EQ(pixels.at<cv::Vec4b>(0, 0)[3], 0);
  EXPECT_EQ(pixels.at<cv::Vec4b>(9, 23)[3], 210);
  EXPECT_EQ(pixels.at<cv::Vec4b>(9, 23)[0], 200);
  EXPECT_NE(test::slurp(record).find("\n-s\n3\n"), std::string::npos);
  // The job reported its progress through both nodes.
  std::vector<Json> progress;
  for (const test::Frame& frame : test::follow_job(s.service.port, run.answer["job_id"].get<std::string>())) {
    if (frame.data.is_object() && frame.data.value("kind", "") == "progress") progress.push_back(frame.data["data"]);
  }
  ASSERT_EQ(progress.size(), 2U);
  EXPECT_EQ(progress[1]["completed"], 2);
  EXPECT_EQ(progress[1]["fraction"], 1.0);
}

TEST(LocalUpscaleService, ACancelStopsTheRunningEngine) {
  UpscaleService s;
  test::write_model_pair(s.models, "upscayl-lite-4x");
  const fs::path pid_file = s.service.dir.path() / "engine-pid";
  test::script_fake_engine(s.models, {"sleep_ms=60000", "pid_file=" + pid_file.string()});
  const Json graph = {{"schema_version", 1},
                      {"id", "wf"},
                      {"name", "Graph"},
                      {"nodes", s.graph_nodes(s.picture("slow.png"))},
                      {"edges", s.edges()}};
  const test::JsonAnswer started = s.service.post("/api/run", Json{{"graph", graph}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  const std::string job_id = started.body["job_id"].get<std::string>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (test::slurp(pid_file).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t pid = std::stoi(test::slurp(pid_file));
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(s.service.post("/api/jobs/" + job_id + "/cancel", Json::object()).status, 200);
  std::string last;
  for (const test::Frame& frame : test::follow_job(s.service.port, job_id)) {
    if (frame.data.is_object()) last = frame.data.value("kind", "");
  }
  EXPECT_EQ(last, "cancelled");
  // Stopped well before its minute was up, and gone.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(30));
  EXPECT_NE(::kill(pid, 0), 0);
}

// The setup routes. A test catalogue of small models whose downloads wait at
// a gate the test opens.
struct SetupGate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::string param = std::string(100, 'p');
  std::string bin = std::string(300, 'b');

  void release() {
    {
      std::lock_guard guard(lock);
      open = true;
    }
    opened.notify_all();
  }

  // Two models of the same bytes: "test-4x" and "other-4x".
  Json catalogue() const {
    Json catalogue = Json::object();
    for (const std::string id : {"test-4x", "other-4x"}) {
      Json artifacts = Json::array();
      for (const auto& [suffix, bytes] : {std::pair{".param", &param}, std::pair{".bin", &bin}}) {
        artifacts.push_back({{"filename", id + suffix},
                             {"size", bytes->size()},
                             {"sha256", core::sha256_hex(*bytes)},
                             {"url", "https://raw.githubusercontent.com/m/" + id + suffix}});
      }
      catalogue[id] = {{"label", id}, {"artifacts", artifacts}};
    }
    return catalogue;
  }
};

struct GatedDownload final : models::ModelDownload {
  explicit GatedDownload(std::string bytes) : body(std::move(bytes)) {}
  std::string read(std::size_t max_bytes) override {
    std::string piece = body.substr(at, max_bytes);
    at += piece.size();
    return piece;
  }
  std::optional<std::string> header(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> final_url() const override { return std::nullopt; }
  void close() noexcept override {}
  std::string body;
  std::size_t at = 0;
};

std::shared_ptr<models::UpscaleModelInstaller> gated_installer(const fs::path& root,
                                                               const std::shared_ptr<SetupGate>& gate) {
  models::InstallerOptions options;
  options.request_timeout_seconds = 1.0;
  options.transport = [gate](const std::string& url, double) -> std::unique_ptr<models::ModelDownload> {
    std::unique_lock guard(gate->lock);
    gate->opened.wait_for(guard, std::chrono::seconds(60), [&] { return gate->open; });
    return std::make_unique<GatedDownload>(url.ends_with(".bin") ? gate->bin : gate->param);
  };
  return std::make_shared<models::UpscaleModelInstaller>(root, gate->catalogue(), std::move(options));
}

test::JsonAnswer post_text(int port, const std::string& path, const std::string& body) {
  auto client = test::loopback_client(port);
  return test::json_answer(client.Post(path, body, "application/json"));
}

TEST(LocalUpscaleSetupRoutes, BodiesAndTheEngineComeBeforeThePackagedCatalogue) {
  // The model hosts answer from loopback: every file is missing there.
  test::TempDir authority_dir{"upscale-setup-ca"};
  const test::TestAuthority authority{authority_dir.path()};
  test::ScriptedModelHost host{authority};
  test::AppOnLoopback service{"upscale-setup", [&](AppOptions& options) { options.endpoints = host.endpoints(); }};
  // Without an engine every start is refused, whatever the model.
  for (const Json& model : {Json("upscayl-lite-4x"), Json("not-a-model")}) {
    const auto answer = service.post("/api/local-upscale/setup", {{"model", model}});
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body["code"], "upscayl_binary_missing");
    EXPECT_EQ(answer.body["detail"], "Kiv's local Upscale helper is unavailable. Check its path in Settings.");
  }
  service.app->state().config_store->patch(Json{{"upscayl_binary", FAKE_ENGINE.string()}});
  for (const std::string body : {R"({"model":5})", R"({})", R"({"model":"upscayl-lite-4x","x":1})", "[]", "nope"}) {
    const auto answer = post_text(service.port, "/api/local-upscale/setup", body);
    EXPECT_EQ(answer.status, 422) << body;
    EXPECT_EQ(answer.body["code"], "invalid_upscale_model") << body;
    EXPECT_EQ(answer.body["detail"], "Choose a model offered by Kiv.") << body;
  }
  auto answer = service.post("/api/local-upscale/setup", {{"model", "not-a-model"}});
  EXPECT_EQ(answer.body["code"], "invalid_model");
  answer = service.post("/api/local-upscale/setup/0123abc/cancel", Json::object());
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body["code"], "job_not_found");
  EXPECT_EQ(service.get("/api/local-upscale/setup").body["status"], "idle");

  // The open route: only {} passes, and no folder is made otherwise; this
  // computer cannot reveal folders, so even {} answers 422 once the folder
  // is ready.
  const fs::path managed = service.app->state().paths->models / "upscayl";
  answer = service.post("/api/local-upscale/models/open", {{"x", 1}});
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body["code"], "upscale_folder_unavailable");
  EXPECT_EQ(answer.body["detail"], "Kiv could not open the models folder. Check your custom installation paths.");
  EXPECT_FALSE(fs::exists(managed));
  answer = service.post("/api/local-upscale/models/open", Json::object());
  EXPECT_EQ(answer.body["code"], "upscale_folder_unavailable");
  EXPECT_TRUE(fs::is_directory(managed));

  // The packaged catalogue is pinned: its model's setup starts and asks the
  // pinned address, which the host here does not have.
  answer = service.post("/api/local-upscale/setup", {{"model", "upscayl-lite-4x"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["status"], "downloading");
  EXPECT_EQ(answer.body["total_bytes"], 5019 + 2435272);
  Json snapshot = service.get("/api/local-upscale/setup").body;
  for (int i = 0; i < 6000 && snapshot["status"] == "downloading"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    snapshot = service.get("/api/local-upscale/setup").body;
  }
  EXPECT_EQ(snapshot["status"], "failed");
  EXPECT_EQ(snapshot["error"]["code"], "download_failed");
  ASSERT_FALSE(host.requests().empty());
  EXPECT_EQ(host.requests()[0].path,
            "/upscayl/upscayl/a00d55fee90e0f9435d5eaa86e76700df8199af8/resources/models/upscayl-lite-4x.param");
}

TEST(LocalUpscaleSetupRoutes, OneJobPerModelCancelsAndAShutdownWithinBudget) {
  auto gate = std::make_shared<SetupGate>();
  std::vector<fs::path> opened;
  test::TempDir roots{"upscale-setup-roots"};
  test::AppOnLoopback service{"upscale-setup-jobs", [&](AppOptions& options) {
                                options.upscale_installer = gated_installer(roots.path() / "models", gate);
                                options.open_folder = [&opened](const fs::path& folder) { opened.push_back(folder); };
                              }};
  service.app->state().config_store->patch(Json{{"upscayl_binary", FAKE_ENGINE.string()}});
  EXPECT_EQ(service.post("/api/local-upscale/models/open", Json::object()).body, Json({{"opened", true}}));
  EXPECT_EQ(opened, std::vector<fs::path>{roots.path() / "models" / "upscayl"});

  const auto first = service.post("/api/local-upscale/setup", {{"model", "test-4x"}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["status"], "downloading");
  EXPECT_EQ(service.post("/api/local-upscale/setup", {{"model", "test-4x"}}).body["job_id"], first.body["job_id"]);
  EXPECT_EQ(service.get("/api/local-upscale/setup").body["job_id"], first.body["job_id"]);

  // Shutting down while the download waits keeps the installer's budget
  // (its time-out plus a second); the job's thread is left to end alone.
  const auto before = std::chrono::steady_clock::now();
  service.shutdown_app();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(service.app->state().upscale_model_installer->snapshot()["cancel_requested"], true);
  gate->release();
}

TEST(LocalUpscaleSetupRoutes, AnotherModelWhileOneInstallsIsBusyAndACancelEndsTheJob) {
  auto gate = std::make_shared<SetupGate>();
  test::TempDir roots{"upscale-setup-busy"};
  test::AppOnLoopback service{"upscale-setup-busy", [&](AppOptions& options) {
                                options.upscale_installer = gated_installer(roots.path() / "models", gate);
                              }};
  service.app->state().config_store->patch(Json{{"upscayl_binary", FAKE_ENGINE.string()}});
  const auto first = service.post("/api/local-upscale/setup", {{"model", "test-4x"}});
  ASSERT_EQ(first.status, 200);
  const auto busy = service.post("/api/local-upscale/setup", {{"model", "other-4x"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["code"], "setup_busy");
  EXPECT_EQ(busy.body["detail"], "Another local Upscale model is being installed.");
  const std::string job = first.body["job_id"].get<std::string>();
  const auto cancelled = service.post("/api/local-upscale/setup/" + job + "/cancel", Json::object());
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["cancel_requested"], true);
  gate->release();
  Json snapshot = service.get("/api/local-upscale/setup").body;
  for (int i = 0; i < 6000 && snapshot["status"] == "downloading"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    snapshot = service.get("/api/local-upscale/setup").body;
  }
  EXPECT_EQ(snapshot["status"], "cancelled");
}

}  // namespace
}  // namespace tessary::server
