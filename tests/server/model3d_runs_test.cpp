// Generate 3D and the 3D Viewer end to end on the real service: fal's
// queue, storage and media host answer from an HTTPS fake under the real
// host names (AppOptions::endpoints), the key in the service's environment.
// A confirmed run uploads, submits once, downloads the model into the 3D
// store, shows and exports it and spends the price once; a cancel before
// fal has the request sends and spends nothing; an answer without a model
// fails the item with its spend kept; the viewer hands on a captured frame.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/digest.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/fal_3d_fake.hpp"
#include "support/fal_cancelled_run.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/paid_jobs_over_http.hpp"
#include "support/paid_node_support.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace model3d_runs_test {

namespace fs = std::filesystem;
using core::Json;
using test::graph_edge;
using test::graph_node;

// The default is an explicit empty array because a default-built Json is null, which would send
// "edges": null.
Json graph_of(const Json& nodes, const Json& edges = Json::array()) {
  return Json{{"schema_version", 1}, {"id", "wf-3d"}, {"name", "Models"}, {"nodes", nodes}, {"edges", edges}};
}

// Keeps one entry per frame: a frame without a kind adds an empty text, so positions still match
// those in `frames`.
std::vector<std::string> kinds(const std::vector<test::Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& frame : frames) out.push_back(frame.data.value("kind", ""));
  return out;
}

// Each test gets its own fake, service and folders, so spend totals, submissions and exports start
// from nothing and can be compared with absolute numbers.
class Model3dRuns : public ::testing::Test {
 protected:
  // The body runs after every member is built, so the key and the output folder are set on a
  // service that already exists.
  Model3dRuns()
      : environment({"FAL_KEY"}),
        authority(dir.path()),
        fal(authority),
        service("model3d-runs", [this](AppOptions& options) { options.endpoints = fal.fake.endpoints(); }) {
    environment.set("FAL_KEY", std::string(test::CanaryKey::VALUE));
    // The same folder exported_models() looks in; the two have to stay in step.
    service.app->state().config_store->patch(Json{{"default_output_dir", (service.dir.path() / "exports").string()}});
  }

  // Runs the graph up to `target`, confirmed, and follows it to its end.
  std::vector<test::Frame> run(const Json& graph, const std::string& target) {
    auto frames = jobs.run_to(graph, target);
    // Each call overwrites the price, so a test must compare an earlier run's price before it
    // starts another run.
    price = jobs.admitted_usd;
    return frames;
  }

  // The price the last run was admitted at.
  double price = -1;

  // A solid image of 24 rows by 32 columns, so 32 wide and 24 high, feeds the generator. The ids
  // "src" and "gen" are what the tests name as run targets.
  Json generation(const std::string& model = "trellis-2") {
    const std::string source = jobs.fixture("chair.png", cv::Mat(24, 32, CV_8UC3, cv::Scalar(30, 60, 90)));
    return graph_of(Json::array({graph_node("src", "image_source", {{"path", source}}),
                                 graph_node("gen", "generate_3d", {{"model", model}})}),
                    Json::array({graph_edge("src", "gen", "image", "image")}));
  }

  std::vector<fs::path> exported_models() {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, and a run that exported nothing may never
    // have created it.
    if (!fs::exists(service.dir.path() / "exports")) return out;
    for (const auto& entry : fs::directory_iterator(service.dir.path() / "exports")) {
      // Looks at the top level only and matches the extension in lower case exactly.
      if (entry.path().extension() == ".glb") out.push_back(entry.path());
    }
    return out;
  }

  // Members are built in the order they are declared, whatever the constructor's list says. The
  // authority needs the folder's path, the fake needs the authority, the service needs the fake's
  // endpoints, and the jobs need the service. Destruction runs the other way, so the service goes
  // before the fake it talks to.
  test::ScopedEnvironment environment;
  test::TempDir dir{"model3d-runs-ca"};
  test::TestAuthority authority;
  test::Fal3dFake fal;
  test::AppOnLoopback service;
  test::PaidJobs jobs{service};
};

TEST_F(Model3dRuns, AGeneratedModelIsStoredShownExportedAndPaidOnce) {
  const auto frames = run(generation(), "gen");
  EXPECT_DOUBLE_EQ(price, 0.30);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().event, "done") << frames.back().data.dump();
  const auto seen = kinds(frames);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "submitted"), 1);
  std::vector<double> fractions;
  for (const auto& frame : frames) {
    // A progress frame without a fraction gives -1, which matches none of the wanted values.
    if (frame.data.value("kind", "") == "progress") fractions.push_back(frame.data["data"].value("fraction", -1.0));
  }
  // Only these three steps must appear; others between them are allowed. The comparison is exact,
  // so a changed step value fails here.
  for (const double wanted : {0.08, 0.88, 1.0}) {
    EXPECT_NE(std::find(fractions.begin(), fractions.end(), wanted), fractions.end()) << wanted;
  }
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  // The job record and the session total are kept apart. Both must equal the admitted price, which
  // also rules out a second charge in this fresh service.
  EXPECT_DOUBLE_EQ(service.app->state().jobs.load()->session_spend_usd(), price);
  ASSERT_EQ(fal.submitted.size(), 1u);
  EXPECT_EQ(fal.submitted[0].endpoint, "fal-ai/trellis-2");
  EXPECT_EQ(fal.uploads.load(), 1);

  const std::string digest = core::sha256_hex(fal.model);
  // The store splits the digest into two folder levels: a digest starting "abcd" lies at
  // ab/cd/abcd….glb.
  const fs::path stored = service.app->state().paths->cache / "model3d" / "providers" / digest.substr(0, 2) /
                          digest.substr(2, 2) / (digest + ".glb");
  EXPECT_EQ(test::slurp(stored), fal.model);
  bool previewed = false;
  // Every preview with a model must carry the digest, and at least one such preview must exist.
  for (const auto& frame : frames) {
    if (frame.event == "node_preview" && frame.data["data"].contains("model_3d")) {
      EXPECT_EQ(frame.data["data"]["model_3d"]["content_sha256"], digest);
      previewed = true;
    }
  }
  EXPECT_TRUE(previewed);
  const auto exported = exported_models();
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(test::slurp(exported[0]), fal.model);
  EXPECT_TRUE(fs::is_empty(service.app->state().paths->work) || !fs::exists(service.app->state().paths->work));

  // The viewer takes the saved model replayed from the 3D store and hands
  // on the frame the interface captured.
  const fs::path frame = service.app->state().paths->images / "captured-frame.png";
  test::spit(frame, test::png_of(cv::Mat(6, 6, CV_8UC3, cv::Scalar(5, 6, 7))));
  // The saved node carries the stored path and its digest, so this graph needs no generate_3d
  // node. Only the viewer's parameters differ between the two runs below.
  const auto viewer = [&](const Json& params) {
    return graph_of(Json::array({graph_node("saved", "session_model3d",
                                            {{"result", {{"path", stored.string()}, {"content_sha256", digest}}}}),
                                 graph_node("view", "model3d_viewer", params)}),
                    Json::array({graph_edge("saved", "view", "model", "model")}));
  };
  const auto viewed = run(viewer({{"captured_frame_path", frame.string()}}), "view");
  ASSERT_FALSE(viewed.empty());
  EXPECT_EQ(viewed.back().event, "done") << viewed.back().data.dump();
  EXPECT_EQ(viewed.back().data["data"]["result"]["nodes"]["view"]["outputs"]["image"]["count"], 1)
      << viewed.back().data.dump();
  // The same graph without a captured frame. The message is searched in the whole last frame, so
  // the test does not depend on which field holds it.
  const auto refused = run(viewer(Json::object()), "view");
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused.back().data.dump().find("Capture the current frame before using the image output."),
            std::string::npos)
      << refused.back().data.dump();
}

TEST_F(Model3dRuns, ACancelBeforeFalHasTheRequestSendsAndSpendsNothing) {
  // The cancel is tied to the fake's upload hold, which comes before the submission. This local
  // hides the fixture's run(), so `price` is not updated in this test.
  const auto run = test::run_cancelled_at(fal.upload_hold, service, jobs, generation(), "gen");
  const auto& frames = run.frames;
  EXPECT_EQ(run.cancelled(), true) << run.cancel.body.dump();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "cancelled") << frames.back().data.dump();
  EXPECT_TRUE(fal.submitted.empty());
  // A record without spend_usd counts as zero here, since a run cancelled this early need not have
  // written one.
  EXPECT_DOUBLE_EQ(jobs.record().value("spend_usd", 0.0), 0.0);
  EXPECT_TRUE(exported_models().empty());
}

TEST_F(Model3dRuns, ACompletionWithoutAModelFailsWithItsSpendKept) {
  // The answer names a file but gives no address to fetch it from. It has to be set before the run
  // starts.
  fal.result = R"({"model_mesh":{"file_name":"model.glb"}})";
  const auto frames = run(generation("sam-3d"), "gen");
  EXPECT_DOUBLE_EQ(price, 0.02);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().event, "done");
  EXPECT_NE(frames.back().data.dump().find("FAL completed without a downloadable GLB model"), std::string::npos)
      << frames.back().data.dump();
  // The fake completed the request, so the price stays spent although the item failed.
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  EXPECT_TRUE(exported_models().empty());
  // The failure comes from the answer itself, before a download is tried.
  EXPECT_EQ(fal.model_gets.load(), 0);
}

}  // namespace model3d_runs_test
}  // namespace tessary::server
