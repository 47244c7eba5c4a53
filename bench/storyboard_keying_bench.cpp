// storyboard_keying_bench — keying a Storyboard node (its asset hashes)
// whose four shots play 500 MB videos, on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp). The videos are sparse files
// with a distinct 1 MiB head: the hashing reads every byte all the same.
//
// Keying again (the digests remembered for these file versions) beside a
// plain stat(2) of the four videos. Goal: at most 2. Measured for linked
// shots (whose posters the Compositor's hashes look at too) and for wired
// ones (kind "input": the videos only).
//
// First keying (each video given a new modification time first, so nothing
// is remembered) beside OpenSSL's SHA-256 of the four files read in 1 MiB
// blocks. Printed for information.
//
// Each round runs both sides, taking turns at going first; the printed
// figures are medians over the rounds. Usage:
//   bench_storyboard_keying [rounds]   (default 5)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "bench_support.hpp"
#include "core/value_json.hpp"
#include "creative/compositor_state.hpp"
#include "nodes/storyboard_node.hpp"

namespace fs = std::filesystem;
using namespace tessary;
using core::Json;

namespace {

constexpr std::int64_t VIDEO_BYTES = 500LL * 1000 * 1000;
constexpr int SHOTS = 4;
constexpr int REPEATS = 2000;  // keyings per timed side when nothing is hashed

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void make_video(const fs::path& file, std::uint32_t seed) {
  std::vector<char> head(1 << 20);
  std::mt19937 random(seed);
  for (char& c : head) c = static_cast<char>(random());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  fs::resize_file(file, VIDEO_BYTES);
}

// A new version of every file: the remembered digests no longer apply.
void touch(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
}

void sha256_files(const std::vector<fs::path>& files) {
  std::vector<unsigned char> block(1 << 20);
  for (const fs::path& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    ssize_t got = 0;
    while ((got = ::read(fd, block.data(), block.size())) > 0) EVP_DigestUpdate(context, block.data(), got);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    ::close(fd);
  }
}

void stat_files(const std::vector<fs::path>& files) {
  struct stat info {};
  for (const fs::path& file : files) {
    if (::stat(file.c_str(), &info) != 0) std::exit(1);
  }
}

core::Mapping params_for(const fs::path& root, const std::vector<fs::path>& videos, const std::string& kind) {
  Json frames = Json::array();
  Json sources = Json::object();
  for (int i = 0; i < SHOTS; ++i) {
    const std::string id = "shot-" + std::to_string(i + 1);
    frames.push_back({{"frame_id", id}, {"title", "Shot"}, {"duration", 2.5}});
    const fs::path poster = root / (id + ".jpg");
    std::ofstream(poster) << "poster " << i;
    sources["storyboard.board." + id + ".image"] = {
        {"kind", kind},
        {"path", poster.string()},
        {"video", {{"path", videos[i].string()}, {"poster_path", poster.string()}, {"duration", 10.0}}}};
  }
  Json state =
      creative::CompositorState::from_dict(
          {{"version", 5},
           {"canvas", {{"width", 1920}, {"height", 1080}}},
           {"layers",
            Json::array({Json{{"layer_id", "board"}, {"kind", "storyboard"}, {"storyboard", {{"frames", frames}}}}})}})
          .to_dict();
  state["sources"] = sources;
  state["text_inputs"] = Json::object();
  return core::value_from_json(Json{{"state", state}}).as_mapping();
}

struct Figures {
  std::vector<double> ours, anchor, ratios;
  void add(double mine, double theirs) {
    ours.push_back(mine);
    anchor.push_back(theirs);
    ratios.push_back(mine / theirs);
  }
  void print(const char* label, const char* unit, double scale, double goal) const {
    const double ratio = median(ratios);
    std::printf("%-58s ours %9.3f %s  anchor %9.3f %s  ratio %.2fx", label, median(ours) * scale, unit,
                median(anchor) * scale, unit, ratio);
    if (goal > 0) std::printf(" (goal at most %.2fx)%s", goal, ratio <= goal ? "" : "  ABOVE GOAL");
    std::printf("\n");
  }
};

// Times `ours` and `anchor` in turns, the anchor first on odd rounds.
template <typename Ours, typename Anchor>
void pair(Figures& figures, int round, Ours&& ours, Anchor&& anchor) {
  double mine = 0.0, theirs = 0.0;
  if (round % 2 == 1) theirs = bench::timed(anchor);
  mine = bench::timed(ours);
  if (round % 2 == 0) theirs = bench::timed(anchor);
  figures.add(mine, theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path root = bench::work_folder(bench::disk_root(), "tessary-storyboard-keying");
  std::vector<fs::path> videos;
  for (int i = 0; i < SHOTS; ++i) {
    videos.push_back(root / ("shot-" + std::to_string(i + 1) + ".mp4"));
    make_video(videos.back(), 7u + static_cast<std::uint32_t>(i));
  }

  for (const char* kind : {"linked", "input"}) {
    const core::Mapping params = params_for(root, videos, kind);
    Figures first, again;
    for (int round = 0; round < rounds; ++round) {
      pair(
          first, round,
          [&] {
            touch(videos);
            nodes::storyboard_asset_hashes(params, {});
          },
          [&] { sha256_files(videos); });
      nodes::storyboard_asset_hashes(params, {});
      pair(
          again, round,
          [&] {
            for (int k = 0; k < REPEATS; ++k) nodes::storyboard_asset_hashes(params, {});
          },
          [&] {
            for (int k = 0; k < REPEATS; ++k) stat_files(videos);
          });
    }
    const std::string label = std::string(kind) + " shots: ";
    first.print((label + "first keying vs SHA-256 of the files").c_str(), "s ", 1.0, 0.0);
    again.print((label + "keying again vs stat of the files").c_str(), "us", 1e6 / REPEATS, 2.0);
  }
  std::printf("%d rounds, 4 x 500 MB on %s; %s\n", rounds, bench::disk_root().c_str(), bench::load_average().c_str());
  bench::remove_work_folders();
  return 0;
}
