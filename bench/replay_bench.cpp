// replay_bench — `POST /api/replay/recording/mov` with quality "standard" of
// an MP4 recording of about <MB> (default 500) against the bare
// `ffmpeg -c copy` remux it comes down to, in turns in one run on a real
// disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp). Ours streams the
// recording in from disk over loopback, converts it and streams the movie
// back to a client here that drops it; the anchor runs ffmpeg with the same
// stream copy and fast start on the file already on disk. Goal: 1.05x.
// Usage: bench_replay [MB] [turns] (default 500 MB, 2 turns).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "disk_root.hpp"
#include "form_upload.hpp"
#include "service_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 500;
  const int turns = argc > 2 ? std::atoi(argv[2]) : 2;
  const fs::path root = bench::disk_root() / ("kiv-replay-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path source = root / "recording.mp4";
  // Lossless 720p noise (about 1.4 MB a frame, so the size asked for is
  // reached) and a tone.
  const int frames = std::max(1, megabytes * 10 / 14);
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i \"nullsrc=s=1280x720:r=30,geq=lum='random(1)*255':cb=128:cr=128\" "
      "-f lavfi -i sine -frames:v " +
      std::to_string(frames) + " -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p -c:a aac -shortest '" +
      source.string() + "'";
  if (std::system(make.c_str()) != 0) return 1;

  std::optional<bench::BenchService> service;
  service.emplace("replay-bench", std::function<void(graph::NodeRegistry&)>{}, server::HttpServerOptions{}, root);
  const int port = service->port();

  const std::string bare = "ffmpeg -hide_banner -loglevel error -y -i '" + source.string() +
                           "' -map 0:v:0 -map '0:a?' -c copy -movflags +faststart '" + (root / "bare.mov").string() +
                           "'";
  double bare_seconds = 0;
  double ours_seconds = 0;
  std::uint64_t movie_bytes = 0;
  for (int turn = 0; turn < turns; ++turn) {
    for (int side = 0; side < 2; ++side) {
      const auto start = Clock::now();
      if ((side == 0) == (turn % 2 == 0)) {
        if (std::system(bare.c_str()) != 0) return 1;
        bare_seconds += seconds_since(start);
        fs::remove(root / "bare.mov");
      } else {
        const bench::FormAnswer answer = bench::post_file_as_form(port, "/api/replay/recording/mov", source,
                                                                  "recording.mp4", {{"quality", "standard"}});
        ours_seconds += seconds_since(start);
        if (answer.status != 200) return 1;
        movie_bytes = answer.bytes;
      }
    }
  }
  std::printf("Replay standard of a %.0f MB MP4, %d turns each\n", static_cast<double>(fs::file_size(source)) / 1e6,
              turns);
  std::printf("  ffmpeg -c copy: %.3f s; POST /api/replay/recording/mov: %.3f s (answer %.0f MB)\n", bare_seconds,
              ours_seconds, static_cast<double>(movie_bytes) / 1e6);
  std::printf("  ratio: %.3f (goal at most 1.05)\n", ours_seconds / bare_seconds);
  fs::remove(source);
  service.reset();
  fs::remove_all(root);
  return 0;
}
