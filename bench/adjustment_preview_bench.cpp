// The colour-adjustment preview of a 6000 x 4000 stored image over HTTP (the
// shipped service, its image store on a real disk) against the same steps
// done bare in this process, in alternating turns:
// - first call: every round asks for an image the cache no longer holds (five
//   records in rotation, four cache entries), against mapping the record
//   with mmap, OpenCV's area reduction, the colour correction and OpenCV's
//   PNG encoder at level 1 with Base64 (goal: at most 1.1);
// - later calls: the same image again with other controls, against the
//   colour correction and the encoding alone on pixels already reduced
//   (goal: at most 1.2).
// The colour correction is the one core every colour tool calls, on both
// sides; what differs is everything around it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "core/byte_encoding.hpp"
#include "core/json_text.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "imaging/color_adjustment.hpp"
#include "server/app_state.hpp"
#include "server/image_descriptors.hpp"
#include "service_bench_support.hpp"
#include "support/loopback_client.hpp"

namespace {

using namespace tessary;
using core::Json;
namespace fs = std::filesystem;

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;
constexpr int IMAGES = 5;

struct Fixture {
  std::unique_ptr<bench::BenchService> service;
  std::vector<image_io::ImageResult> images;
  std::vector<Json> descriptors;

  Fixture() {
    service = std::make_unique<bench::BenchService>("adjustment-preview", nullptr, server::HttpServerOptions{},
                                                    bench::disk_root());
    const image_io::ImageStore store(service->app().state().paths->images);
    image_io::PixelArray pixels = bench::test_picture(WIDTH, HEIGHT);
    for (int i = 0; i < IMAGES; ++i) {
      pixels.row(0)[0] = static_cast<std::uint8_t>(i);  // a record of its own
      images.push_back(store.persist(pixels));
      descriptors.push_back(server::image_descriptor(images.back()));
    }
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

core::Mapping correction(double exposure) {
  core::Mapping params;
  params.set("exposure", exposure);
  params.set("contrast", 0.2);
  params.set("saturation", 0.3);
  return params;
}

// The bare steps after the reduction: the correction, OpenCV's PNG at level
// 1 and Base64.
std::string adjust_and_encode(const image_io::PixelArray& reduced, double exposure) {
  const image_io::PixelArray adjusted =
      imaging::apply_color_adjustment(reduced, "color_correction", correction(exposure));
  const cv::Mat view(adjusted.height(), adjusted.width(), CV_8UC4, const_cast<std::uint8_t*>(adjusted.data()));
  std::vector<std::uint8_t> png;
  cv::imencode(".png", view, png, {cv::IMWRITE_PNG_COMPRESSION, 1});
  return "data:image/png;base64," +
         core::base64_encode(std::string_view(reinterpret_cast<char*>(png.data()), png.size()));
}

// The record mapped and reduced by OpenCV's area averaging to 640 x 427.
image_io::PixelArray map_and_reduce(const fs::path& record) {
  const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  ::fstat(fd, &info);
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  const std::size_t samples = static_cast<std::size_t>(WIDTH) * HEIGHT * 4;
  const auto* data = static_cast<const std::uint8_t*>(mapped) + (static_cast<std::size_t>(info.st_size) - samples);
  const cv::Mat whole(HEIGHT, WIDTH, CV_8UC4, const_cast<std::uint8_t*>(data));
  image_io::PixelArray reduced(427, 640, 8);
  cv::Mat into(427, 640, CV_8UC4, reduced.data());
  cv::resize(whole, into, into.size(), 0, 0, cv::INTER_AREA);
  ::munmap(mapped, static_cast<std::size_t>(info.st_size));
  return reduced;
}

void post_preview(httplib::Client& client, const Json& descriptor, double exposure) {
  const Json body{{"result", descriptor}, {"params", {{"exposure", exposure}, {"contrast", 0.2}, {"saturation", 0.3}}}};
  const auto answer =
      client.Post("/api/image/color-adjustment-preview", core::to_compact_json(body), "application/json");
  if (!answer || answer->status != 200) {
    std::fprintf(stderr, "preview failed: %s\n", answer ? answer->body.c_str() : "no answer");
    std::abort();
  }
  benchmark::DoNotOptimize(answer->body.size());
}

void BM_FirstCall(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = test::loopback_client(f.service->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do: the body never waits for the headers' ACK
  int next = 0;
  bench::PairTimer timer;
  for (auto _ : state) {
    const int i = next++ % IMAGES;
    timer.alternate(
        state, [&] { post_preview(client, f.descriptors[i], 0.5); },
        [&] { benchmark::DoNotOptimize(adjust_and_encode(map_and_reduce(f.images[i].path), 0.5)); });
  }
  timer.report(state);
}
BENCHMARK(BM_FirstCall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_LaterCalls(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = test::loopback_client(f.service->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);                 // as browsers do: the body never waits for the headers' ACK
  post_preview(client, f.descriptors[0], 0.0);  // now cached
  const image_io::PixelArray reduced = map_and_reduce(f.images[0].path);
  double exposure = 0;
  bench::PairTimer timer;
  for (auto _ : state) {
    exposure = exposure > 4 ? -4 : exposure + 0.25;
    timer.alternate(
        state, [&] { post_preview(client, f.descriptors[0], exposure); },
        [&] { benchmark::DoNotOptimize(adjust_and_encode(reduced, exposure)); });
  }
  timer.report(state);
}
BENCHMARK(BM_LaterCalls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

// What bounds the later calls: our PNG encoder at level 1 against OpenCV's
// on the same reduced, adjusted picture.
void BM_EncodeOnly(benchmark::State& state) {
  Fixture& f = fixture();
  const image_io::PixelArray adjusted =
      imaging::apply_color_adjustment(map_and_reduce(f.images[0].path), "color_correction", correction(0.5));
  const cv::Mat view(adjusted.height(), adjusted.width(), CV_8UC4, const_cast<std::uint8_t*>(adjusted.data()));
  image_io::SaveOptions options;
  options.png_compression_level = 1;
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state,
        [&] {
          benchmark::DoNotOptimize(image_io::encode_image_bytes(image_io::CodecImage::view(adjusted), "png", options));
        },
        [&] {
          std::vector<std::uint8_t> png;
          cv::imencode(".png", view, png, {cv::IMWRITE_PNG_COMPRESSION, 1});
          benchmark::DoNotOptimize(png.size());
        });
  }
  timer.report(state);
}
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("colour preview of a %d x %d stored image (%s)\n", WIDTH, HEIGHT, bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_FirstCall", "first call vs map + reduce + adjust + encode", 1.1);
  bench::print_pair_ratio(reporter, "BM_LaterCalls", "later calls vs adjust + encode", 1.2);
  bench::print_pair_ratio(reporter, "BM_EncodeOnly", "  of which: our PNG level 1 vs OpenCV's", 1.2);
  return 0;
}
