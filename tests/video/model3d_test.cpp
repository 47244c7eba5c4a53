// The 3D models of a run: the re-check of a stored model, the 3D Viewer's
// messages, the download of a generated model from fal's media host (the
// reviewed address, redirects, head checks, blocks, retries, the store) and
// the Generate 3D handler per model against fal fakes on loopback: the
// endpoint, the argument bytes, the uploads in order, and every refusal
// before anything is sent.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/digest.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "media/glb_validation.hpp"
#include "support/fal_3d_fake.hpp"
#include "support/glb_fixtures.hpp"
#include "support/paid_node_support.hpp"
#include "support/test_support.hpp"
#include "video/fal_3d_node.hpp"
#include "video/model3d_download.hpp"
#include "video/model3d_nodes.hpp"

namespace tessary::video {
namespace model3d_test {

namespace fs = std::filesystem;
using core::Json;

// Files left in a folder (recursively), links and all.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) out.push_back(entry.path());
  }
  return out;
}

// One clock, 300 times faster, paces fal's queue (polls a few milliseconds
// apart, a ceiling of two real minutes) and the download's retries (its
// 120 s window passes in 0.4 s).
providers::JobClock quick_clock() { return providers::JobClock::scaled(300); }
providers::WaitPolicy quick_wait() {
  return {.first_delay = std::chrono::milliseconds(1500),
          .growth = 1.5,
          .longest_delay = std::chrono::seconds(6),
          .ceiling = std::chrono::hours(10)};
}

class Model3dTest : public ::testing::Test {
 protected:
  Model3dTest() : dir("model3d"), authority(dir.path()), fal(authority), http(fal.fake.endpoints()) {
    environment.set("FAL_KEY", std::string(test::CanaryKey::VALUE));
  }

  const fs::path& cache() { return run.stores.paths.cache; }
  fs::path providers_store() { return cache() / "model3d" / "providers"; }

  image_io::Model3DResult download(const std::string& url, const providers::JobClock& clock) {
    executor::NodeContext context = run.context();
    return download_model(context, http, url, "trellis-2", clock);
  }
  test::Outcome download_outcome(const std::string& url = "https://v3.fal.media/files/model.glb") {
    return test::outcome_of([&] { download(url, quick_clock()); });
  }

  image_io::ImageResult image(int shade) {
    return run.stored(cv::Mat(6, 8, CV_8UC4, cv::Scalar(shade, shade, shade, 255)), "view.png", false);
  }

  image_io::Model3DResult generate(const core::Mapping& params, const core::Mapping& inputs) {
    executor::NodeContext context = run.context();
    return image_io::Model3DResult::from_value(fal_3d_handler(http, quick_wait(), quick_clock(), context, params, inputs));
  }

  test::TempDir dir;
  test::TestAuthority authority;
  test::Fal3dFake fal;
  net::HttpClient http;
  test::ScopedEnvironment environment{{"FAL_KEY"}};
  test::PaidNodeRun run;
};

// ---- the stored model and the viewer ----------------------------------------

TEST_F(Model3dTest, StoredModelsAreRecheckedAndTheViewerAsksForWhatIsMissing) {
  const std::string bytes = test::valid_glb();
  const std::string digest = core::sha256_hex(bytes);
  const fs::path stored = cache() / "model3d" / "providers" / (digest + ".glb");
  test::spit_with_parents(stored, bytes);
  fs::create_symlink(stored, cache() / "model3d" / "link.glb");
  const fs::path frame = run.stores.paths.images / "frame.png";
  test::spit_with_parents(frame, test::png_of(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3))));
  test::spit(dir.path() / "outside.png", test::png_of(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3))));

  image_io::Model3DResult model;
  model.path = stored;
  model.content_sha256 = " " + core::ascii_upper(digest) + " ";
  model.provider = "FAL";
  const image_io::Model3DResult checked = validated_model_result(model, cache(), media::MAX_GLB_BYTES);
  EXPECT_EQ(checked.content_sha256, digest);
  EXPECT_EQ(checked.name, digest + ".glb");
  EXPECT_EQ(checked.byte_size, static_cast<std::int64_t>(bytes.size()));
  image_io::Model3DResult linked = model;
  linked.path = cache() / "model3d" / "link.glb";
  image_io::Model3DResult nameless = model;
  nameless.content_sha256 = "";

  const auto params = [](const Json& values) {
    return core::value_from_json(values.is_null() ? Json::object() : values).as_mapping();
  };
  const auto connected = [](const image_io::Model3DResult& m) {
    core::Mapping inputs;
    inputs.set("model", m.to_value());
    return inputs;
  };
  const struct {
    const char* name;
    core::Mapping params;
    core::Mapping inputs;
    std::string message;
  } cases[] = {
      {"nothing connected or loaded", params({{"model_sha256", ""}}), {}, std::string(VIEWER_NO_MODEL_MESSAGE)},
      {"loaded with another digest",
       params({{"model_path", stored.string()}, {"model_sha256", std::string(64, 'a')}}),
       {},
       std::string(VIEWER_NO_MODEL_MESSAGE)},
      {"connected through a link", params({}), connected(linked), std::string(VIEWER_MODEL_UNAVAILABLE_MESSAGE)},
      {"connected without a digest", params({}), connected(nameless), std::string(VIEWER_MODEL_UNAVAILABLE_MESSAGE)},
      {"no frame", params({{"captured_frame_path", "  "}}), connected(model), std::string(VIEWER_NO_FRAME_MESSAGE)},
      {"a frame outside the profile", params({{"captured_frame_path", (dir.path() / "outside.png").string()}}),
       connected(model), std::string(VIEWER_FRAME_UNAVAILABLE_MESSAGE)},
      {"a frame that is gone", params({{"captured_frame_path", (run.stores.paths.images / "gone.png").string()}}),
       connected(model), std::string(VIEWER_FRAME_UNAVAILABLE_MESSAGE)},
      {"loaded by path with a frame",
       params({{"model_path", stored.string()}, {"model_sha256", digest}, {"captured_frame_path", frame.string()}}),
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    executor::NodeContext context = run.context();
    core::Value out;
    EXPECT_EQ(test::outcome_of([&] { out = viewer_handler(context, c.params, c.inputs); }).message, c.message);
    if (c.message.empty()) {
      const image_io::ImageResult image = image_io::ImageResult::from_value(out);
      EXPECT_EQ(image.path, fs::canonical(frame));
      EXPECT_EQ(image.name, "frame.png");
    }
  }
}

// ---- the download -----------------------------------------------------------

TEST_F(Model3dTest, ReviewedAddressesAreHttpsOnFalsMediaHostOnly) {
  const struct {
    std::string url;
    std::string reviewed;  // empty: refused
  } cases[] = {
      {" https://v3.fal.media/files/a.glb?sig=1#part ", "https://v3.fal.media/files/a.glb?sig=1"},
      {"HTTPS://V3.FAL.MEDIA", "https://v3.fal.media/"},
      {"https://v3.fal.media:443/a.glb", "https://v3.fal.media/a.glb"},
      {"https://v3.fal.media:8443/a.glb", ""},
      {"https://user:pass@v3.fal.media/a.glb", ""},
      {"https://user@v3.fal.media/a.glb", ""},
      {"http://v3.fal.media/a.glb", ""},
      {"https://fal.media/a.glb", ""},
      {"https://v3.fal.media.evil.test/a.glb", ""},
      {"https://v3.fal.media:port/a.glb", ""},
      {"/files/a.glb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string reviewed;
    const test::Outcome outcome = test::outcome_of([&] { reviewed = reviewed_fal_artifact_url(http, c.url); });
    if (c.reviewed.empty()) {
      EXPECT_EQ(outcome, (test::Outcome{"ValueError", std::string(ARTIFACT_ORIGIN_MESSAGE)}));
    } else {
      EXPECT_EQ(reviewed, c.reviewed) << outcome;
    }
  }
  // A declared length is ASCII digits and nothing else.
  EXPECT_EQ(content_length_value("1500000001"), 1'500'000'001u);
  EXPECT_EQ(content_length_value("99999999999999999999999"), std::numeric_limits<std::uint64_t>::max());
  for (const char* refused : {"", "+12", "-1", "1_000", " 12", "12 ", "1e3", "0x10", "١٢"}) {
    EXPECT_FALSE(content_length_value(refused)) << refused;
  }
}

TEST_F(Model3dTest, ADownloadLandsInTheStoreOnceAndLeavesNothingInTheWorkFolder) {
  fal.content_type = "Model/GLTF-Binary; charset=binary";
  const image_io::Model3DResult model = download("https://v3.fal.media/files/model.glb", quick_clock());
  const std::string digest = core::sha256_hex(fal.model);
  EXPECT_EQ(model.path,
            fs::canonical(providers_store()) / digest.substr(0, 2) / digest.substr(2, 2) / (digest + ".glb"));
  EXPECT_EQ(test::slurp(model.path), fal.model);
  EXPECT_EQ(model.content_sha256, digest);
  EXPECT_EQ(model.name, "trellis-2.glb");
  EXPECT_EQ(model.provider, "FAL");
  EXPECT_EQ(model.model, "trellis-2");
  EXPECT_EQ(model.byte_size, static_cast<std::int64_t>(fal.model.size()));
  EXPECT_EQ(fs::status(model.path).permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_TRUE(files_in(run.stores.work_dir).empty());
  // The same model again keeps the first copy.
  EXPECT_EQ(download("https://v3.fal.media/files/model.glb", quick_clock()).path, model.path);
  EXPECT_TRUE(files_in(run.stores.work_dir).empty());
  // A stored copy damaged since is read again and refused, never handed on.
  fs::permissions(model.path, fs::perms::owner_write, fs::perm_options::add);
  std::string damaged = fal.model;
  damaged.back() ^= 1;
  test::spit(model.path, damaged);
  EXPECT_EQ(download_outcome().message, std::string(media::GLB_INTEGRITY_MESSAGE));
  EXPECT_TRUE(files_in(run.stores.work_dir).empty());
  for (const auto& request : fal.requests("GET", "v3.fal.media")) EXPECT_FALSE(request.has_header("Authorization"));
}

TEST_F(Model3dTest, EveryRefusedDownloadStoresNothingAndLeavesNoTemporary) {
  const auto redirects = [](int count, std::string last) {
    return [count, last](const httplib::Request& request, httplib::Response& response) {
      const int hop = request.has_param("hop") ? std::stoi(request.get_param_value("hop")) : 0;
      response.status = 302;
      response.set_header("Location", hop + 1 < count ? "/files/model.glb?hop=" + std::to_string(hop + 1) : last);
    };
  };
  const std::string model = test::valid_glb();
  const struct {
    const char* name;
    std::function<void(const httplib::Request&, httplib::Response&)> on_model;
    std::string message;
    int gets;  // of /files/model.glb
  } cases[] = {
      {"text/html", [](const httplib::Request&, httplib::Response& r) { r.set_content("<html></html>", "text/html"); },
       std::string(ARTIFACT_TYPE_MESSAGE), 1},
      {"no content type", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", ""); },
       std::string(ARTIFACT_TYPE_MESSAGE), 1},
      {"a redirect to port 8443", redirects(1, "https://v3.fal.media:8443/files/model.glb"),
       std::string(ARTIFACT_ORIGIN_MESSAGE), 1},
      {"a redirect to another host", redirects(1, "https://fal.media/files/model.glb"),
       std::string(ARTIFACT_ORIGIN_MESSAGE), 1},
      {"a redirect without a target", [](const httplib::Request&, httplib::Response& r) { r.status = 302; },
       std::string(ARTIFACT_REDIRECT_MESSAGE), 1},
      {"a fourth redirect", redirects(4, "/files/model.glb?hop=9"), std::string(ARTIFACT_REDIRECT_MESSAGE), 4},
      {"404", [](const httplib::Request&, httplib::Response& r) { r.status = 404; },
       "FAL 3D download failed (HTTP 404).", 1},
      {"a declared length past the limit",
       [](const httplib::Request&, httplib::Response& r) {
         r.set_content_provider(
             1'500'000'001, "model/gltf-binary",
             [](std::size_t, std::size_t, httplib::DataSink& sink) { return sink.write("glTF", 4); });
       },
       std::string(ARTIFACT_TOO_LARGE_MESSAGE), 1},
      {"a declared length of zero",
       [](const httplib::Request&, httplib::Response& r) { r.set_content("", "model/gltf-binary"); },
       std::string(ARTIFACT_TOO_LARGE_MESSAGE), 1},
      {"zero bytes",
       [](const httplib::Request&, httplib::Response& r) {
         r.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
           sink.done();
           return true;
         });
       },
       std::string(ARTIFACT_INCOMPLETE_MESSAGE), 1},
      {"not a GLB",
       [](const httplib::Request&, httplib::Response& r) {
         r.set_content(std::string(64, 'x'), "application/octet-stream");
       },
       std::string(media::GLB_UNSUPPORTED_MESSAGE), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fal.on_model = c.on_model;
    fal.model_gets = 0;
    const auto before = fal.fake.recorder.count();
    EXPECT_EQ(download_outcome().message, c.message);
    EXPECT_EQ(fal.model_gets.load(), c.gets);
    for (const auto& request : fal.fake.recorder.requests()) EXPECT_NE(request.host, "fal.media");
    EXPECT_EQ(fal.fake.recorder.count() - before, static_cast<std::size_t>(c.gets));
    EXPECT_TRUE(files_in(run.stores.work_dir).empty());
    EXPECT_TRUE(files_in(providers_store()).empty() ||
                std::none_of(files_in(providers_store()).begin(), files_in(providers_store()).end(),
                             [](const fs::path& p) { return p.extension() == ".glb"; }));
  }
  // Three redirects are followed.
  fal.on_model = [&](const httplib::Request& request, httplib::Response& response) {
    if (request.has_param("hop") && request.get_param_value("hop") == "3") {
      response.set_content(model, "model/gltf-binary");
      return;
    }
    redirects(3, "/files/model.glb?hop=3")(request, response);
  };
  fal.model_gets = 0;
  EXPECT_EQ(download_outcome().message, "");
  EXPECT_EQ(fal.model_gets.load(), 4);
}

TEST_F(Model3dTest, ADownloadStopsBetweenBlocksWhenTheRunIsCancelled) {
  std::atomic<int> blocks{0};
  fal.on_model = [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("model/gltf-binary", [&](std::size_t, httplib::DataSink& sink) {
      const std::string block(1 << 20, 'x');
      if (++blocks == 2) run.run.cancel_flag = true;
      if (blocks > 64) {
        sink.done();
        return true;
      }
      return sink.write(block.data(), block.size());
    });
  };
  const test::Outcome outcome = download_outcome();
  EXPECT_EQ(outcome.kind, "ExecutionCancelled") << outcome;
  EXPECT_LT(blocks.load(), 64);
  EXPECT_TRUE(files_in(run.stores.work_dir).empty());
}

TEST_F(Model3dTest, AFileThatRefusesTheBytesEndsTheDownloadAtOnce) {
  // A full disk is not a lost connection: one GET, the disk's error, nothing
  // stored and no temporary left.
  fal.on_model = [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(std::size_t{4} << 20, 'g'), "model/gltf-binary");
  };
  const test::Outcome outcome = test::outcome_with_file_size_limit(
      std::size_t{256} << 10, [&] { download("https://v3.fal.media/files/model.glb", quick_clock()); });
  EXPECT_EQ(outcome.kind, "OSError") << outcome;
  EXPECT_EQ(fal.model_gets.load(), 1);
  EXPECT_TRUE(files_in(run.stores.work_dir).empty());
  EXPECT_TRUE(files_in(providers_store()).empty());
}

TEST_F(Model3dTest, ALostDownloadIsRetriedForFreeThenNamedWithoutItsQuery) {
  fal.on_model = [](const httplib::Request&, httplib::Response& response) { response.status = 503; };
  const test::Outcome outcome = download_outcome("https://v3.fal.media/files/model.glb?sig=secret-token");
  EXPECT_EQ(outcome.message,
            "FAL 3D download failed (HTTP 503). The generated model at v3.fal.media/files/model.glb could not be "
            "fetched; nothing was resubmitted.");
  EXPECT_GT(fal.model_gets.load(), 2);
  EXPECT_TRUE(files_in(run.stores.work_dir).empty());

  // A failure that passes is forgotten.
  fal.model_gets = 0;
  fal.on_model = [this](const httplib::Request&, httplib::Response& response) {
    if (fal.model_gets < 3) {
      response.status = 502;
      return;
    }
    response.set_content(fal.model, "model/gltf-binary");
  };
  EXPECT_EQ(download_outcome().message, "");
  EXPECT_EQ(fal.model_gets.load(), 3);
}

// ---- the Generate 3D handler ---------------------------------------------------

TEST_F(Model3dTest, EachModelSendsItsArgumentsToItsEndpointWithItsImagesInOrder) {
  const auto views = [this](int count) {
    core::List list;
    for (int i = 0; i < count; ++i) list.push_back(image(20 + i).to_value());
    return core::Value(std::move(list));
  };
  const struct {
    const char* model;
    int references;
    bool with_image;
    std::string endpoint;
    int uploads;
    std::string arguments;  // with uploads numbered from 1
  } cases[] = {
      {"rodin-v2", 0, false, "fal-ai/hyper3d/rodin/v2", 0,
       R"({"prompt":"a chair","input_image_urls":[],"use_original_alpha":true,"geometry_file_format":"glb",)"
       R"("material":"All","quality_mesh_option":"500K Triangle","TAPose":false,"addons":"","preview_render":true})"},
      {"hunyuan3d-v3.1-pro", 9, true, "fal-ai/hunyuan-3d/v3.1/pro/image-to-3d", 8,
       R"({"input_image_url":"U1","enable_pbr":true,"generate_type":"Normal","back_image_url":"U2",)"
       R"("left_image_url":"U3","right_image_url":"U4","top_image_url":"U5","bottom_image_url":"U6",)"
       R"("left_front_image_url":"U7","right_front_image_url":"U8"})"},
      {"meshy-6", 0, true, "fal-ai/meshy/v6/image-to-3d", 1,
       R"({"image_url":"U1","model_type":"standard","topology":"triangle","target_polycount":30000,)"
       R"("symmetry_mode":"auto","enable_pbr":true,"should_remesh":true,"should_texture":true})"},
      {"meshy-6", 1, true, "fal-ai/meshy/v6/multi-image-to-3d", 2,
       R"({"image_urls":["U1","U2"],"topology":"triangle","target_polycount":30000,)"
       R"("symmetry_mode":"auto","enable_pbr":true,"should_remesh":true,"should_texture":true})"},
      {"trellis-2", 0, true, "fal-ai/trellis-2", 1,
       R"({"image_url":"U1","resolution":"1024","ss_guidance_strength":7.5,"ss_sampling_steps":12,)"
       R"("shape_slat_guidance_strength":7.5,"shape_slat_sampling_steps":12,"tex_slat_guidance_strength":1.0,)"
       R"("tex_slat_sampling_steps":12,"decimation_target":500000,"texture_size":"2048","remesh":true})"},
      {"trellis-2", 2, true, "fal-ai/trellis-2", 3,
       R"({"image_urls":["U1","U2","U3"],"resolution":"1024","ss_guidance_strength":7.5,"ss_sampling_steps":12,)"
       R"("shape_slat_guidance_strength":7.5,"shape_slat_sampling_steps":12,"tex_slat_guidance_strength":1.0,)"
       R"("tex_slat_sampling_steps":12,"decimation_target":500000,"texture_size":"2048","remesh":true})"},
      {"tripo-h3.1", 3, true, "tripo3d/h3.1/image-to-3d", 1,
       R"({"image_url":"U1","texture":true,"pbr":true,"texture_quality":"standard","geometry_quality":"standard",)"
       R"("quad":false})"},
      {"hunyuan3d-v3.1-rapid", 0, true, "fal-ai/hunyuan-3d/v3.1/rapid/image-to-3d", 1,
       R"({"input_image_url":"U1","enable_pbr":true,"enable_geometry":false})"},
      {"sam-3d", 0, true, "fal-ai/sam-3/3d-objects", 1,
       R"({"image_url":"U1","prompt":"a chair","seed":-1,"export_textured_glb":true})"},
  };
  fal.result = R"({"model_mesh":{"url":"https://v3.fal.media/files/model.glb"},)"
               R"("model_glb":{"url":"https://v3.fal.media/files/model.glb"}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " with " + std::to_string(c.references) + " references");
    fal.uploads = 0;
    fal.submitted.clear();
    const auto puts_before = fal.requests("PUT", "cdn.provider.test").size();
    core::Mapping params;
    params.set("model", core::Value(c.model));
    params.set("prompt", core::Value("  a chair "));
    core::Mapping inputs;
    if (c.with_image) inputs.set("image", image(10).to_value());
    if (c.references > 0) inputs.set("references", views(c.references));
    const image_io::Model3DResult model = generate(params, inputs);
    EXPECT_EQ(model.provider, "FAL");
    EXPECT_EQ(model.model, c.model);
    ASSERT_EQ(fal.submitted.size(), 1u);
    EXPECT_EQ(fal.submitted[0].endpoint, c.endpoint);
    std::string expected = c.arguments;
    for (int i = c.uploads; i >= 1; --i) {
      const std::string mark = "U" + std::to_string(i);
      for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark)) {
        expected.replace(at, mark.size(), "https://v3.fal.media/files/in-" + std::to_string(i) + ".png");
      }
    }
    EXPECT_EQ(fal.submitted[0].body, expected);
    EXPECT_EQ(fal.uploads.load(), c.uploads);
    EXPECT_EQ(fal.requests("PUT", "cdn.provider.test").size() - puts_before, static_cast<std::size_t>(c.uploads));
  }
  // Stored records went out as PNG copies kept under the 3D inputs folder.
  EXPECT_FALSE(files_in(cache() / "model3d" / "inputs").empty());
  EXPECT_TRUE(files_in(run.stores.work_dir).empty());
}

TEST_F(Model3dTest, RefusalsComeBeforeAnyUploadOrRequest) {
  const auto with = [](std::initializer_list<std::pair<const char*, core::Value>> entries) {
    core::Mapping mapping;
    for (const auto& [key, value] : entries) mapping.set(key, value);
    return mapping;
  };
  const core::Value picture = image(40).to_value();
  const struct {
    const char* name;
    core::Mapping params;
    core::Mapping inputs;
    bool key;
    test::Outcome outcome;
  } cases[] = {
      {"unknown model",
       with({{"model", core::Value("rodin-v9")}}),
       with({{"image", picture}}),
       true,
       {"ValueError", "Unsupported FAL 3D model: rodin-v9"}},
      {"rodin without image or prompt",
       with({{"prompt", core::Value("   ")}}),
       {},
       true,
       {"ValueError", "Rodin requires an Image or Prompt input"}},
      {"trellis without an image",
       with({{"model", core::Value("trellis-2")}, {"prompt", core::Value("x")}}),
       with({{"references", core::Value(core::List{picture})}}),
       true,
       {"ValueError", "trellis-2 requires an Image input"}},
      {"tripo quality",
       with({{"model", core::Value("tripo-h3.1")}, {"tripo_geometry_quality", core::Value("ultra")}}),
       with({{"image", picture}}),
       true,
       {"ValueError", "Tripo quality must be standard or detailed."}},
      {"no key",
       with({{"model", core::Value("sam-3d")}}),
       with({{"image", picture}}),
       false,
       {"ValueError", "FAL API key is missing. Add it in Settings."}},
      {"a file the profile does not hold",
       with({{"model", core::Value("sam-3d")}}),
       with({{"image", core::Value((dir.path() / "private.png").string())}}),
       true,
       {"ValueError", "The provider input source is not approved on this computer."}},
      {"not an image",
       with({{"model", core::Value("sam-3d")}}),
       with({{"image", core::Value(std::int64_t{3})}}),
       true,
       {"TypeError", "3D generation inputs must be images"}},
  };
  test::spit(dir.path() / "private.png", test::png_of(cv::Mat(4, 4, CV_8UC3, cv::Scalar(9, 9, 9))));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key) {
      environment.set("FAL_KEY", std::string(test::CanaryKey::VALUE));
    } else {
      ::unsetenv("FAL_KEY");
    }
    EXPECT_EQ(test::outcome_of([&] { generate(c.params, c.inputs); }), c.outcome);
    EXPECT_EQ(fal.fake.recorder.count(), 0u);
    EXPECT_EQ(run.spends, 0);
  }
}

TEST_F(Model3dTest, AnAnswerWithoutAModelFailsAfterTheSpendAndTheProgressIsInOrder) {
  core::Mapping params;
  params.set("model", core::Value("tripo-h3.1"));
  core::Mapping inputs;
  inputs.set("image", image(50).to_value());
  fal.result = R"({"model_urls":{"glb":{"url":"https://v3.fal.media/files/model.glb"}}})";
  generate(params, inputs);
  const std::vector<double> fractions = run.progress_fractions();
  ASSERT_GE(fractions.size(), 3u);
  EXPECT_EQ(fractions.front(), 0.08);
  EXPECT_EQ(fractions[fractions.size() - 2], 0.88);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(run.count_of("submitted"), 1);

  // Meshy's answer names its model elsewhere; one without any fails.
  fal.result = R"({"model_mesh":{"url":"ftp://v3.fal.media/files/model.glb"},"model":{"url":5}})";
  params.set("model", core::Value("meshy-6"));
  EXPECT_EQ(test::outcome_of([&] { generate(params, inputs); }),
            (test::Outcome{"RuntimeError", "FAL completed without a downloadable GLB model"}));
  EXPECT_EQ(run.count_of("submitted"), 2);
}

}  // namespace model3d_test
}  // namespace tessary::video
