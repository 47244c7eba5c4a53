// Side by side, in alternating rounds (so a machine busy with other work
// slows both alike), each figure the sum over its rounds:
// - `run_upscayl` of a 2048 x 2048 image at scale 2 through the suite's
//   stand-in engine (the input written, the engine run through the media
//   process owner and watched every 50 ms, the output read, the private
//   folder removed) against the same three steps done directly: the same
//   PNG write, the engine spawned and waited for, the output read;
// - `capability_report` with an engine and an external folder of 200 model
//   pairs on a real disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp) against
//   one `list_models` of that folder.
//
//   build/bench/bench_upscale [upscale rounds]   (default 5)
//
// Prints ratio = ours / reference with the load average beside it.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "models/upscale_capability.hpp"
#include "models/upscale_engine.hpp"
#include "models/upscale_models.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tessary;

using bench::load_average;
using bench::timed;

void write_pair(const fs::path& folder, const std::string& name) {
  std::ofstream(folder / (name + ".param")) << "7767517\n";
  std::ofstream(folder / (name + ".bin")) << std::string(64, 'b');
}

// The direct way: write, spawn and wait, read.
cv::Mat direct_upscale(const cv::Mat& image, const fs::path& folder, const fs::path& models) {
  fs::create_directories(folder);
  const fs::path input = folder / "input.png";
  const fs::path output = folder / "output.png";
  cv::imwrite(input.string(), image, {cv::IMWRITE_PNG_COMPRESSION, 1});
  const std::vector<std::string> args = {
      TESSARY_FAKE_UPSCAYL, "-i", input.string(), "-o", output.string(), "-n", "upscayl-lite-4x", "-s", "2", "-m",
      models.string()};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  cv::Mat out = cv::imread(output.string(), cv::IMREAD_COLOR);
  fs::remove_all(folder);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path root = bench::work_folder(bench::disk_root(), "bench-upscale");
  const fs::path models = root / "models";
  fs::create_directories(models);
  write_pair(models, "upscayl-lite-4x");

  cv::Mat image(2048, 2048, CV_8UC3);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(image, image, cv::Size(0, 0), 3);  // compressible like a photograph
  double ours = 0;
  double direct = 0;
  for (int round = 0; round < rounds; ++round) {
    ours += timed([&] {
      const cv::Mat out = models::run_upscayl({.bgr = image,
                                               .model = "upscayl-lite-4x",
                                               .scale = 2,
                                               .engine = fs::path(TESSARY_FAKE_UPSCAYL),
                                               .models_dir = models,
                                               .check_cancelled = [] {}},
                                              {.temporary_root = root});
      if (out.cols != 4096) std::abort();
    });
    direct += timed([&] {
      if (direct_upscale(image, root / "direct", models).cols != 4096) std::abort();
    });
  }
  std::printf("upscale 2048x2048 x2 through the engine: ours %.3f s, direct %.3f s over %d rounds, ratio %.3f (%s)\n",
              ours, direct, rounds, ours / direct, load_average().c_str());

  const fs::path external = root / "external";
  fs::create_directories(external);
  for (int i = 0; i < 200; ++i) write_pair(external, "model-" + std::to_string(1000 + i));
  const models::UpscaleSettings settings{.upscayl_binary = std::string(TESSARY_FAKE_UPSCAYL),
                                         .upscayl_models_dir = external.string()};
  double report = 0;
  double listing = 0;
  const int report_rounds = 200;
  for (int round = 0; round < report_rounds; ++round) {
    report += timed([&] {
      const auto answer = models::capability_report(settings, std::nullopt, {.models_root = root / "profile-models"});
      if (answer["models"].size() != 200) std::abort();
    });
    listing += timed([&] {
      if (models::list_models(external).size() != 200) std::abort();
    });
  }
  std::printf(
      "capability_report, 200 external pairs: ours %.3f ms, one list_models %.3f ms per call, ratio %.3f (%s)\n",
      report * 1000 / report_rounds, listing * 1000 / report_rounds, report / listing, load_average().c_str());
  bench::remove_work_folders();
  return 0;
}
