// The reviewed plan checks of a managed run against the same work without
// them, each pair measured in alternation in the same run on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - BM_RunWithPlan: POST /api/run of a 24-megapixel source into a paid node
//   with a matching `execution_plan`, followed to its terminal event, against
//   the same graph posted without a plan. The client sets TCP_NODELAY. Goal:
//   ratio at most 1.05.
// - BM_SourceVideoCheck: `validate_canonical_execution_assets` of a plan
//   whose source video is a whole ~1 GB MP4 (hashed in full) against
//   OpenSSL's EVP SHA-256 of the same file. Goal: ratio at most 1.05.
// - BM_RenderedClipCheck: the same check of a trimmed clip of that file,
//   rendered once before the timing (the render cache answers, nothing is
//   rendered again), against EVP SHA-256 of the rendered file. Goal: ratio at
//   most 1.1.
// The MP4 is written once by ffmpeg (lavfi test pattern with noise, lossless
// H.264, so the bitrate stays high) to the disk folder and reused when
// present. The load average is printed beside the figures.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "bench_support.hpp"
#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/fraction.hpp"
#include "core/json_text.hpp"
#include "image_io/image_store.hpp"
#include "managed/operation_bindings.hpp"
#include "managed/reviewed_plan_assets.hpp"
#include "media/clip.hpp"
#include "media/clip_render.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "service_bench_support.hpp"
#include "support/executor_test_support.hpp"
#include "support/reviewed_plan_fixtures.hpp"
#include "support/test_locations.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using core::Json;
using core::Mapping;
using core::Value;
using executor::testing::define;
using executor::testing::port;
using graph::PortType;

const fs::path& folder() { return bench::work_folder(bench::disk_root(), "tessary-reviewed-plans"); }

std::string evp_sha256_of(const fs::path& path) {
  const core::UniqueFd file = core::open_file(path, O_RDONLY);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1u << 20);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) std::abort();
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// ---------------------------------------------------------------- over HTTP

image_io::PixelArray picture() { return bench::test_picture(6000, 4000); }

// The 24-megapixel source persisted once into the service's store; every run
// after the first hands out the same stored image.
void register_plan_nodes(graph::NodeRegistry& registry) {
  registry.register_definition(
      define("bench_plan_picture", {}, {port("image", PortType::IMAGE)}, {}, [](graph::NodeDefinition::Fields& f) {
        f.cacheable = false;
        f.handler = [](graph::NodeContext& context, const Mapping&, const Mapping&) {
          static std::once_flag once;
          static Value stored;
          std::call_once(once, [&] {
            stored =
                context.services().image_store.persist(picture(), {.has_alpha = false, .name = "photo"}).to_value();
          });
          return stored;
        };
      }));
  registry.register_definition(test::paid_image_node("bench_plan_paid"));
}

// The packaged data files with a megapixel-priced operation bound to the
// paid node.
fs::path plan_resources() {
  const fs::path resources = folder() / "resources";
  fs::create_directories(resources);
  fs::copy(fs::path(test::source_root()) / "web", resources / "web", fs::copy_options::recursive);
  const Json operations{{"mp_edit", test::megapixel_operation("bench_plan_paid")}};
  core::write_file_atomic(resources / managed::OPERATION_BINDINGS_DOCUMENT,
                          core::to_compact_json(Json{{"schema_version", 1}, {"operations", operations}}));
  return resources;
}

void BM_RunWithPlan(benchmark::State& state) {
  const fs::path resources = plan_resources();
  std::string digest;
  {
    image_io::ImageStore store(folder() / "digests");
    digest = store.persist(picture(), {.has_alpha = false, .name = "photo"}).content_sha256;
  }
  bench::BenchService service("reviewed-plans", register_plan_nodes, {}, folder(),
                              [&](server::AppOptions& options) { options.resource_root = resources; });
  httplib::Client poster("127.0.0.1", service.port());
  httplib::Client reader("127.0.0.1", service.port());
  for (httplib::Client* client : {&poster, &reader}) {
    client->set_tcp_nodelay(true);
    client->set_read_timeout(60, 0);
    client->set_connection_timeout(60, 0);
  }
  const httplib::Headers headers{{"x-tessary-stop-at", "p"}, {"x-tessary-paid-confirmed", "true"}};
  const Json graph = test::picture_into_paid_graph("bench_plan_picture", "bench_plan_paid");
  // Priced by the source's megapixels: 6000 x 4000.
  const Json plan = test::megapixel_plan("bench_plan_paid", digest, "24");
  const std::string with_plan = core::to_compact_json(Json{{"graph", graph}, {"execution_plan", plan}});
  const std::string without_plan = core::to_compact_json(Json{{"graph", graph}});
  const auto run = [&](const std::string& body) {
    if (bench::run_request_to_end(poster, reader, body, headers) != "done") std::abort();
  };
  run(without_plan);  // the source is persisted once, outside the timing
  run(with_plan);
  bench::PairTimer timer;
  for (auto _ : state)
    timer.alternate(
        state, [&] { run(with_plan); }, [&] { run(without_plan); });
  timer.report(state);
}
BENCHMARK(BM_RunWithPlan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// ------------------------------------------------------- source video check

constexpr int SECONDS = 24;

// About 1 GB of 720p H.264 at 30 frames per second; made once, kept in the
// disk folder (outside this run's work folder) for the next run.
const fs::path& source_video() {
  static const fs::path path = [] {
    const fs::path out = bench::disk_root() / "tessary-plan-source-1g.mp4";
    if (fs::exists(out)) return out;
    const fs::path part = out.string() + ".part";
    media::run_media_process_checked({media::resolve_tool("ffmpeg").string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(SECONDS), "-vf",
                                      "noise=alls=60:allf=t+u", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
                                      "-f", "mp4", part.string()});
    fs::rename(part, out);
    return out;
  }();
  return path;
}

media::Clip clip_of(const fs::path& file, const std::string& digest) {
  media::MediaSource::Fields fields;
  fields.path = file;
  fields.content_sha256 = digest;
  fields.video_time_base = core::Rational(1, 15360);
  fields.duration_ticks = std::int64_t{SECONDS} * 15360;
  fields.width = 1280;
  fields.height = 720;
  fields.fps = core::Rational(30);
  return media::source_clip(media::MediaSource(fields), "clip");
}

std::shared_ptr<managed::OperationBindings> video_bindings() {
  const fs::path resources = folder() / "video-resources";
  const Json binding{
      {"schema_version", 1}, {"input_shape", "source_video_and_upscale_settings"}, {"bindings", Json::array()}};
  fs::create_directories((resources / managed::OPERATION_BINDINGS_DOCUMENT).parent_path());
  core::write_file_atomic(
      resources / managed::OPERATION_BINDINGS_DOCUMENT,
      core::to_compact_json(Json{{"schema_version", 1}, {"operations", Json{{"upscale", binding}}}}));
  return std::make_shared<managed::OperationBindings>(resources);
}

Json video_plan(const fs::path& file, const std::string& digest) {
  return Json{{"node_type", "video_fal_upscale"},
              {"operation", {{"id", "upscale"}, {"schema_version", 1}}},
              {"input_assets", Json::array({{{"field_name", "source_video"},
                                             {"content_type", "video/mp4"},
                                             {"content_sha256", digest},
                                             {"source_path", file.string()},
                                             {"byte_size", static_cast<std::int64_t>(fs::file_size(file))}}})},
              {"provider_inputs", {{"prompt", "p"}, {"source_video", {{"asset_ref", "source_video"}}}}}};
}

struct VideoCheck {
  std::shared_ptr<managed::OperationBindings> bindings = video_bindings();
  fs::path ffmpeg = media::resolve_tool("ffmpeg");
  fs::path cache = folder() / "renders";
  managed::PlanClipRenderer render = [this](const media::Clip& clip) {
    return media::render_clip(clip, cache, ffmpeg, {});
  };

  void check(const Json& plan, const media::Clip& clip) const {
    Mapping inputs;
    inputs.set("video", clip.to_value());
    const graph::ReviewedPlanRole role{};
    managed::validate_canonical_execution_assets(*bindings, plan, inputs, {.role = role, .source_video = true}, render);
  }
};

const std::string& source_digest() {
  static const std::string digest = evp_sha256_of(source_video());
  return digest;
}

void BM_SourceVideoCheck(benchmark::State& state) {
  const VideoCheck checker;
  const media::Clip clip = clip_of(source_video(), source_digest());
  const Json plan = video_plan(source_video(), source_digest());
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { checker.check(plan, clip); },
        [&] {
          if (evp_sha256_of(source_video()) != source_digest()) std::abort();
        });
  }
  timer.report(state, static_cast<double>(fs::file_size(source_video())));
}
BENCHMARK(BM_SourceVideoCheck)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_RenderedClipCheck(benchmark::State& state) {
  const VideoCheck checker;
  const media::Clip trimmed =
      media::trim_clip(clip_of(source_video(), source_digest()), core::Rational(2), core::Rational(6));
  const media::VideoArtifact rendered = checker.render(trimmed);  // the render the review made
  const fs::file_time_type written = fs::last_write_time(rendered.path);
  const Json plan = video_plan(rendered.path, rendered.content_sha256);
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { checker.check(plan, trimmed); },
        [&] {
          if (evp_sha256_of(rendered.path) != rendered.content_sha256) std::abort();
        });
  }
  if (fs::last_write_time(rendered.path) != written) std::abort();  // rendered again
  timer.report(state, static_cast<double>(fs::file_size(rendered.path)));
  std::printf("trimmed clip rendered once: %.1f MB\n", static_cast<double>(fs::file_size(rendered.path)) / 1e6);
}
BENCHMARK(BM_RenderedClipCheck)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_RunWithPlan", "/api/run 24 MP with plan / without", 1.05);
  bench::print_pair_ratio(reporter, "BM_SourceVideoCheck", "1 GB source video check / EVP SHA-256", 1.05);
  bench::print_pair_ratio(reporter, "BM_RenderedClipCheck", "rendered clip check / EVP SHA-256 of it", 1.1);
  benchmark::Shutdown();
  bench::remove_work_folders();
  return 0;
}
