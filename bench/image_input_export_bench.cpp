// A picture exported over HTTP against libvips doing the same load and save
// in this process. For a 4096 x 4096 source in JPEG and in PNG, exported to
// JPEG at quality 97 and to PNG, in alternating rounds (who goes first
// changes every round, so a busy machine slows both alike), each figure the
// sum over its rounds, all files on a real disk ($TESSARY_BENCH_DISK_DIR,
// default /var/tmp):
// - a new source: every round exports a picture the service has never seen
//   (one pixel differs from the last round's, so its record is new too),
//   posted as Image Input -> Export to POST /api/run of the real service and
//   followed to its terminal event; against `vips_image_new_from_file` and
//   `vips_jpegsave` / `vips_pngsave` of the same file (goal: at most 1.5);
// - a stored source: the last round's picture exported again under a new
//   name, so its pixels come from the image store; against one encode, the
//   same libvips save from the picture already decoded in memory (goal: at
//   most 1.2).
// Settings: JPEG quality 97 with 4:2:0 chroma (libjpeg's default, which ours
// uses; libvips would turn subsampling off above quality 90 on its own), PNG
// at libvips' and zlib's default compression. Our export also embeds the
// workflow, reads it back and syncs the file; libvips does neither. libvips'
// operation cache is off, so each of its loads decodes the file.
// Beside each wall time, the CPU time of the same run (all threads of this
// process: the service runs in it), for figures taken on a busy machine.
//
//   build/bench/bench_image_input_export [rounds [source format [target]]]
//   (default 4 rounds of every pair; formats "jpg" or "png")
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "bench_support.hpp"
#include "image_io/image_export.hpp"
#include "server/app_state.hpp"
#include "service_bench_support.hpp"
#include "sources/source_trust_store.hpp"
#include "support/loopback_client.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::core::Json;
using namespace tessary;

constexpr int SIDE = 4096;

// libvips' save of `image` in `format`, with the settings above.
void vips_save(VipsImage* image, const fs::path& destination, const std::string& format) {
  const int failed = format == "jpg" ? vips_jpegsave(image, destination.c_str(), "Q", 97, "subsample_mode",
                                                     VIPS_FOREIGN_SUBSAMPLE_ON, nullptr)
                                     : vips_pngsave(image, destination.c_str(), nullptr);
  if (failed != 0) {
    std::fprintf(stderr, "libvips could not save %s: %s\n", destination.c_str(), vips_error_buffer());
    std::exit(1);
  }
}

// libvips loading the file and saving it, as a user's converter would.
void vips_convert(const fs::path& source, const fs::path& destination, const std::string& format) {
  VipsImage* image = vips_image_new_from_file(source.c_str(), nullptr);
  if (image == nullptr) {
    std::fprintf(stderr, "libvips could not open %s: %s\n", source.c_str(), vips_error_buffer());
    std::exit(1);
  }
  vips_save(image, destination, format);
  g_object_unref(image);
}

// The picture of round `round`: the test picture with one pixel set from
// the round, so every round's pixels (and record) are new.
image_io::PixelArray round_picture(int round) {
  static const image_io::PixelArray base = bench::test_picture(SIDE);
  image_io::PixelArray pixels = base.clone();
  std::uint8_t* pixel = pixels.row(round % SIDE);
  pixel[0] = static_cast<std::uint8_t>(pixel[0] ^ 0x55);
  pixel[1] = static_cast<std::uint8_t>(pixel[1] ^ 0x33);
  return pixels;
}

// Wall and CPU seconds (every thread of this process, the service's
// included) of a run of one side.
struct Spent {
  double wall = 0;
  double cpu = 0;
  Spent& operator+=(const Spent& other) {
    wall += other.wall;
    cpu += other.cpu;
    return *this;
  }
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename Action>
Spent spent(Action&& action) {
  const double cpu = process_cpu_seconds();
  Spent out;
  out.wall = bench::timed(std::forward<Action>(action));
  out.cpu = process_cpu_seconds() - cpu;
  return out;
}

struct Sums {
  Spent ours_new, vips_new, ours_stored, vips_stored;
};

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // libvips keeps the images its loads made and hands the same one to a
  // later load of the same file: the decode made for the stored-source
  // anchor would then stand in for the new-source anchor's load, which
  // would not decode at all.
  vips_cache_set_max(0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const fs::path parent = bench::disk_root();
  bench::BenchService service("image-input-export", {}, {}, parent);
  const fs::path files = service.data_root().parent_path() / "files";
  fs::create_directories(files / "sources");
  fs::create_directories(files / "ours");
  fs::create_directories(files / "vips");
  auto poster = test::loopback_client(service.port());
  auto reader = test::loopback_client(service.port());
  for (auto* client : {&poster, &reader}) {
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
  }
  int made = 0;
  const auto run = [&](const fs::path& source, const std::string& format) {
    const std::string name = "run-" + std::to_string(++made);
    if (bench::run_to_end(poster, reader, bench::image_export_graph(source, files / "ours", name, format)) != "done")
      std::exit(1);
    const fs::path written = files / "ours" / (name + "." + format);
    if (!fs::exists(written)) {
      std::fprintf(stderr, "the run wrote no %s\n", written.c_str());
      std::exit(1);
    }
    fs::remove(written);
  };

  std::printf("Image Input -> Export over HTTP (4096^2, data on %s) against libvips in-process\n", parent.c_str());
  const std::string only_source = argc > 2 ? argv[2] : "";
  const std::string only_target = argc > 3 ? argv[3] : "";
  for (const std::string source_format : {"jpg", "png"}) {
    for (const std::string target : {"jpg", "png"}) {
      if ((!only_source.empty() && only_source != source_format) || (!only_target.empty() && only_target != target)) {
        continue;
      }
      Sums sums;
      for (int round = 0; round <= rounds; ++round) {
        // A new file with new pixels, written before anything is timed.
        const fs::path source = files / "sources" / ("source-" + std::to_string(made) + "." + source_format);
        image_io::write_export(round_picture(made), source,
                               image_io::ExportOptions{.image_format = source_format, .quality = 95});
        service.app().state().source_trust->authorize({source});
        const fs::path vips_out = files / "vips" / ("out." + target);
        VipsImage* decoded = nullptr;
        {
          VipsImage* opened = vips_image_new_from_file(source.c_str(), nullptr);
          if (opened == nullptr) return 1;
          decoded = vips_image_copy_memory(opened);
          g_object_unref(opened);
          if (decoded == nullptr) return 1;
        }
        const bool vips_first = round % 2 == 0;
        Spent ours_new, vips_new;
        if (vips_first) vips_new = spent([&] { vips_convert(source, vips_out, target); });
        ours_new = spent([&] { run(source, target); });
        if (!vips_first) vips_new = spent([&] { vips_convert(source, vips_out, target); });
        Spent ours_stored, vips_stored;
        if (vips_first) vips_stored = spent([&] { vips_save(decoded, vips_out, target); });
        ours_stored = spent([&] { run(source, target); });
        if (!vips_first) vips_stored = spent([&] { vips_save(decoded, vips_out, target); });
        g_object_unref(decoded);
        fs::remove(source);
        if (round == 0) continue;  // the warm-up round
        sums.ours_new += ours_new;
        sums.vips_new += vips_new;
        sums.ours_stored += ours_stored;
        sums.vips_stored += vips_stored;
      }
      const std::string from = source_format == "jpg" ? "JPEG" : "PNG";
      const std::string to = target == "jpg" ? "JPEG q97" : "PNG";
      std::printf(
          "  %-4s -> %-8s new source:    ours %8.1f ms  libvips load+save %8.1f ms  ratio %.2f (goal <= 1.50)  %s\n",
          from.c_str(), to.c_str(), sums.ours_new.wall / rounds * 1e3, sums.vips_new.wall / rounds * 1e3,
          sums.ours_new.wall / sums.vips_new.wall, bench::load_average().c_str());
      std::printf("  %-4s -> %-8s new source CPU:    ours %8.1f ms  libvips %8.1f ms  ratio %.2f\n", from.c_str(),
                  to.c_str(), sums.ours_new.cpu / rounds * 1e3, sums.vips_new.cpu / rounds * 1e3,
                  sums.ours_new.cpu / sums.vips_new.cpu);
      std::printf(
          "  %-4s -> %-8s stored source: ours %8.1f ms  libvips save alone %8.1f ms  ratio %.2f (goal <= 1.20)  %s\n",
          from.c_str(), to.c_str(), sums.ours_stored.wall / rounds * 1e3, sums.vips_stored.wall / rounds * 1e3,
          sums.ours_stored.wall / sums.vips_stored.wall, bench::load_average().c_str());
      std::printf("  %-4s -> %-8s stored source CPU: ours %8.1f ms  libvips %8.1f ms  ratio %.2f\n", from.c_str(),
                  to.c_str(), sums.ours_stored.cpu / rounds * 1e3, sums.vips_stored.cpu / rounds * 1e3,
                  sums.ours_stored.cpu / sums.vips_stored.cpu);
      std::fflush(stdout);
    }
  }
  vips_shutdown();
  return 0;
}
