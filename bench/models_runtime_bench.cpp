// The local model runtime as the image nodes call it, each against the bare
// part it cannot avoid, measured side by side in the same run:
// - subject_mask (fast, 1024) of a 4000 x 3000 picture, model loaded, against
//   the network's forward pass on its prepared 1024 x 1024 tensor;
// - lineart_map at 1024 of the same picture against the generator's forward
//   pass on its 1024 x 768 tensor;
// - depth_map (small, 518) of the same picture against the network's forward
//   pass at the processor's working size;
// - a first download of a 256 MiB file from the fake hub on loopback (with its
//   redirect) into the hub cache on a real disk, against bare libcurl fetching
//   the same address into a file;
// - the check of a 177 MB weights file against OpenSSL's SHA-256 of it in
//   the same 1 MiB reads.
// Prints each ratio with the thread count and the load average.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <curl/curl.h>
#include <opencv2/core.hpp>
#include <openssl/evp.h>

#include "bench_support.hpp"
#include "core/file_primitives.hpp"
#include "models/depth_processor.hpp"
#include "models/internal/birefnet.hpp"
#include "models/internal/depth_anything_v2.hpp"
#include "models/internal/lineart_generator.hpp"
#include "models/internal/torch_weights.hpp"
#include "models/local_model_runtime.hpp"
#include "models/local_model_storage.hpp"
#include "models/model_hub.hpp"
#include "support/local_model_weights.hpp"
#include "support/model_hub_fake.hpp"

namespace {

using namespace tessary;
namespace fs = std::filesystem;

// Each benchmark times one runtime operation and its bare counterpart inside the same loop through
// a PairTimer, so both sides see the same machine load. The three inference cases share a single
// Served instance, whose runtime has its models loaded before any timing, and build a second copy
// of the network from the cached snapshot to act as the reference. The download and verification
// cases prepare their own bytes in a work folder on disk instead. At the end main looks up the
// recorded counters by benchmark name and prints the ratios beside their targets.
constexpr const char* SUBJECT_ID = "ZhengPeng7/BiRefNet_lite";
constexpr const char* DEPTH_ID = "depth-anything/Depth-Anything-V2-Small-hf";
constexpr const char* LINEART_ID = "lllyasviel/Annotators";

// The fake hub and a runtime whose three models it serves, loaded once.
struct Served {
  // Declaration order matters here: the constructor body fills this hub and hands its endpoints to
  // the runtime, and since members are destroyed in reverse, the runtime goes away before the hub
  // it was pointed at.
  test::LoopbackModelHub fake;
  fs::path root = bench::work_folder(bench::disk_root(), "tessary-models-runtime-bench");
  models::ModelPins pins = models::read_model_pins(models::packaged_model_pins_path());
  std::unique_ptr<models::LocalModelRuntime> runtime;

  Served() {
    // The hub has to hold the models before the load calls below ask for them. The resolution of
    // 1024 and the depth side of 518 match the sizes the benchmarks later use for their reference
    // tensors.
    test::serve_local_models(fake.hub, pins, {.half = false, .subject_resolution = 1024, .depth_side = 518});
    runtime = std::make_unique<models::LocalModelRuntime>(
        models::LocalModelRuntimeOptions{.models_root = root, .pins = pins, .endpoints = fake.endpoints()});
    // Loading all three here keeps downloading and weight loading out of the timed calls.
    runtime->load_subject(models::SubjectQuality::fast);
    runtime->load_depth(models::DepthModelSize::small);
    runtime->load_lineart();
  }
  // The path is composed, not searched for, so it is valid only once the runtime has stored that
  // repository under the test revision.
  fs::path snapshot(const std::string& id) const {
    return models::hub_cache_folder(root) / models::repository_folder_name(id) / "snapshots" / test::TEST_REVISION;
  }
  // Built on the first call, which each inference benchmark makes ahead of its loop. A run
  // filtered down to the download or verification case never pays for the models.
  static Served& get() {
    static Served served;
    return served;
  }
};

cv::Mat picture() {
  // cv::Mat takes rows first, so this is 4000 wide and 3000 high. The upper bound of randu is
  // exclusive, which gives byte values 0 to 255.
  cv::Mat bgr(3000, 4000, CV_8UC3);
  cv::randu(bgr, 0, 256);
  return bgr;
}

void BM_SubjectMask4000x3000(benchmark::State& state) {
  Served& served = Served::get();
  // The reference needs a network of its own because the runtime is used only through its public
  // calls. It reads the same weights file from the cache.
  auto network = models::birefnet::build_birefnet("fast", models::birefnet::BiRefNetConfig{});
  models::load_strict(*network, models::read_safetensors(served.snapshot(SUBJECT_ID) / "model.safetensors"), "bench");
  // Evaluation mode switches off training behaviour such as dropout and batch statistics, which
  // would change the work being measured.
  network->eval();
  const cv::Mat bgr = picture();
  // Made once outside the loop, so the reference pays for no resizing or normalising; whatever
  // subject_mask does beyond the network shows up in the ratio.
  const at::Tensor prepared = at::randn({1, 3, 1024, 1024});
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] { benchmark::DoNotOptimize(served.runtime->subject_mask(bgr, {}, models::SubjectQuality::fast)); });
    timer.reference([&] {
      // The guard is scoped and applies to the current thread, so it is taken inside the timed
      // lambda; without it the forward pass would also do autograd bookkeeping.
      c10::InferenceMode inference;
      // Only the last output becomes the mask; the sigmoid maps it into 0 to 1.
      benchmark::DoNotOptimize(network->forward(prepared).back().sigmoid());
    });
  }
  timer.report(state);
}
BENCHMARK(BM_SubjectMask4000x3000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Lineart1024(benchmark::State& state) {
  Served& served = Served::get();
  auto generator = models::load_lineart_generator(served.snapshot(LINEART_ID) / "sk_model.pth");
  const cv::Mat bgr = picture();
  // The size comes back width first while the tensor below wants height before width. For 4000 x
  // 3000 bounded to 1024 the height is 3000 * 1024 / 4000 = 768.
  const auto [width, height] = models::bounded_lineart_size(bgr.cols, bgr.rows, 1024);
  const at::Tensor prepared = at::rand({1, 3, height, width});
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] { benchmark::DoNotOptimize(served.runtime->lineart_map(bgr, {}, 1024)); });
    timer.reference([&] {
      c10::InferenceMode inference;
      benchmark::DoNotOptimize(generator->forward(prepared));
    });
  }
  timer.report(state);
}
BENCHMARK(BM_Lineart1024)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DepthSmall518(benchmark::State& state) {
  Served& served = Served::get();
  auto network = models::load_depth_anything(served.snapshot(DEPTH_ID));
  const cv::Mat bgr = picture();
  // Asking the processor for the size, with the same trailing 0 that depth_map gets below, keeps
  // the reference tensor in step with the configuration the hub serves.
  const cv::Size working =
      models::DepthProcessor::from_config(test::depth_processor_config(518)).working_size(bgr.size(), 0);
  const at::Tensor prepared = at::randn({1, 3, working.height, working.width});
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] { benchmark::DoNotOptimize(served.runtime->depth_map(bgr, {}, models::DepthModelSize::small, 0)); });
    timer.reference([&] {
      c10::InferenceMode inference;
      benchmark::DoNotOptimize(network->forward(prepared));
    });
  }
  timer.report(state);
  state.counters["working_width"] = working.width;
}
BENCHMARK(BM_DepthSmall518)->Unit(benchmark::kMillisecond)->Iterations(3);

// libcurl takes any return value other than the number of bytes offered as a failed write and ends
// the transfer. The user pointer is the address of the descriptor, not the descriptor itself.
std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* user) {
  core::write_all(*static_cast<int*>(user), data, size * count);
  return size * count;
}

void BM_Download256MiB(benchmark::State& state) {
  test::LoopbackModelHub fake;
  std::string bytes(std::size_t{256} << 20, '\0');
  // Marks one byte in each 4096-byte block with the block number modulo 256: offset 4096 gets 1,
  // and offset 1,048,576, block 256, wraps to 0.
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  // The pin must be taken before the next statement, which moves the bytes into the hub and leaves
  // the string unusable as a source.
  const auto pin = test::pin_of("bench/large", {{"model.safetensors", bytes}});
  fake.hub.put("bench/large", "model.safetensors", std::move(bytes));
  const fs::path root = bench::work_folder(bench::disk_root(), "tessary-models-download-bench");
  const std::string url =
      fake.endpoints().origins.model_hub + "/bench/large/resolve/" + test::TEST_REVISION + "/model.safetensors";
  bench::PairTimer timer;
  for (auto _ : state) {
    // Emptying the cache outside the timing makes each round a first download; otherwise later
    // rounds could find the file already there.
    std::filesystem::remove_all(models::hub_cache_folder(root));
    timer.ours([&] {
      // Hub and client are created inside the timing, just as the reference creates its curl
      // handle inside its own.
      models::ModelHub hub(
          {.hub_folder = models::hub_cache_folder(root), .client = models::model_hub_http_client(fake.endpoints())});
      benchmark::DoNotOptimize(hub.snapshot(pin, {}));
    });
    const fs::path plain = root / "plain.bin";
    timer.reference([&] {
      int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      CURL* curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      // The hub answers this address with a redirect, so without following it curl would save the
      // redirect's body and not the file.
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      // The asterisk turns proxies off for every host, so proxy variables in the environment
      // cannot divert the loopback request.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_to_file);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
      // Aborting keeps a failed transfer from being recorded as a fast reference.
      if (curl_easy_perform(curl) != CURLE_OK) std::abort();
      curl_easy_cleanup(curl);
      ::close(fd);
    });
    std::filesystem::remove(plain);
  }
  timer.report(state, 256.0 * (1 << 20));
}
BENCHMARK(BM_Download256MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Verify177MB(benchmark::State& state) {
  const fs::path folder = bench::work_folder(bench::disk_root(), "tessary-models-verify-bench");
  std::string bytes(177'000'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 512) bytes[i] = static_cast<char>(i * 31);
  const fs::path file = folder / "model.safetensors";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string digest = core::sha256_hex(bytes);
  bench::PairTimer timer;
  // Allocated once and reused, so the reference's timing holds no buffer allocation.
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    timer.ours([&] { benchmark::DoNotOptimize(models::verify_model_artifact(file, bytes.size(), digest)); });
    timer.reference([&] {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      EVP_MD_CTX* context = EVP_MD_CTX_new();
      EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
      ssize_t got = 0;
      while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(context, buffer.data(), got);
      unsigned char out[32];
      unsigned int length = 0;
      EVP_DigestFinal_ex(context, out, &length);
      EVP_MD_CTX_free(context);
      ::close(fd);
      // The digest is not compared with the pin; this only keeps the hashing from being optimised
      // away.
      benchmark::DoNotOptimize(out);
    });
  }
  timer.report(state, static_cast<double>(bytes.size()));
}
BENCHMARK(BM_Verify177MB)->Unit(benchmark::kMillisecond)->Iterations(10);

// The first field of /proc/loadavg is the one-minute average. If the file cannot be opened the
// result stays 0.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  const bool ran = tessary::bench::run_benchmarks(&argc, argv, reporter);
  // Runs before the check of ran, so the folders are removed even when the benchmarks did not run.
  tessary::bench::remove_work_folders();
  if (!ran) return 1;
  std::printf("threads %d, load average %.2f\n", at::get_num_threads(), load_average());
  // The names must agree with the functions registered above. Targets are only printed: a ratio
  // above its target leaves the exit status at 0.
  const struct {
    const char* name;
    const char* text;
    double target;
  } lines[] = {
      {"BM_SubjectMask4000x3000", "subject_mask fast 1024 of 4000 x 3000 / its forward pass", 1.1},
      {"BM_Lineart1024", "lineart_map 1024 of 4000 x 3000 / its forward pass", 1.1},
      {"BM_DepthSmall518", "depth_map small 518 of 4000 x 3000 / its forward pass", 1.1},
      {"BM_Download256MiB", "256 MiB first download from the fake hub / bare libcurl into a file", 1.1},
      {"BM_Verify177MB", "checking 177 MB against its pin / OpenSSL SHA-256 of it", 1.05},
  };
  for (const auto& line : lines) {
    // A benchmark with no recorded counters, for example one filtered out, is skipped without a
    // line.
    if (const auto* counters = reporter.counters(line.name)) {
      std::printf("%s: %.3fx (%.1f ms / %.1f ms, target <= %.2fx)\n", line.text, counters->at("ratio"),
                  counters->at("ours_ms"), counters->at("reference_ms"), line.target);
    }
  }
  return 0;
}
