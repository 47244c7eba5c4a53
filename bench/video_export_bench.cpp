// Side by side, in alternating rounds (so a machine busy with other work
// slows both alike), each figure the sum over its rounds, all files on a real
// disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - Video Input -> Video Export of a 10 s 1080p30 clip with audio, posted to
//   POST /api/run of the real service and followed to its terminal event,
//   against its two ffmpeg commands (the render, then the export encode) run
//   directly. Each round links a fresh copy of the source, so the run
//   renders as well;
// - Video Input -> Compress Export (two passes, 5 MB target) the same way,
//   against its three commands (render, pass 1, pass 2);
// - `write_video_with_workflow` of a 1 MB workflow onto a ~500 MB MP4
//   against a plain `-c copy` remux of the same file;
// - `read_video_workflow` of that file against one plain ffprobe of its
//   container tags.
//
// - the same Video Input -> Video Export graph run again (nothing changed:
//   the render and the encode are the earlier run's, and a new file is
//   written), against a plain copy of the file the first run wrote to a new
//   file on the same disk, and that copy made durable; the same for two
//   Video Inputs -> Concat -> Video Export. These print medians of the
//   rounds (a copy takes milliseconds, so one slow round would skew a sum).
//
// Every run is timed from its POST to the arrival of its terminal event on
// the job's event stream, the moment an interface shows it ended.
//
//   build/bench/bench_video_export [rounds] [rerun]   (default 3 rounds;
//   "rerun" runs the two re-run pairs alone)
//
// Prints ratio = ours / reference with the load average beside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "sources/source_trust_store.hpp"
#include "media/clip_render.hpp"
#include "media/encoder_policy.hpp"
#include "media/media_probe.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "server/app_state.hpp"
#include "service_bench_support.hpp"
#include "settings/config_store.hpp"
#include "support/loopback_client.hpp"
#include "video/export_nodes.hpp"
#include "video/video_export.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core_json = tessary::core::Json;
using namespace tessary;

using bench::load_average;
using bench::timed;

void run(const std::vector<std::string>& argv) { media::run_media_process_checked(argv); }

void report(const char* name, double ours, double reference, double goal) {
  std::printf("%-62s ours %8.3f s  reference %8.3f s  ratio %.3f (goal <= %.2f)  %s\n", name, ours, reference,
              ours / reference, goal, load_average().c_str());
  std::fflush(stdout);
}

// Posts the graph and follows its events to the terminal one; stops the
// benchmark when the run does not end "done".
void run_to_end(int port, const core_json& graph, bool targeted = false) {
  auto poster = test::loopback_client(port);
  // A manual-only node runs when the run is aimed at it.
  if (targeted) poster.set_default_headers({{"x-tessary-stop-at", "out"}});
  auto reader = test::loopback_client(port);
  // Ended when the terminal event arrives, as an interface following the
  // stream shows it, not when the stream closes afterwards.
  if (bench::run_to_end(poster, reader, graph, bench::FollowUntil::terminal_event) != "done") std::exit(1);
}

core_json node(const std::string& id, const std::string& type, const core_json& params) {
  return core_json{{"id", id}, {"type", type}, {"params", params}};
}

core_json graph_of(const fs::path& source, const std::string& type, const core_json& params) {
  return core_json{
      {"schema_version", 1},
      {"id", "wf"},
      {"name", "Bench"},
      {"nodes", core_json::array({node("in", "video_input", {{"path", source.string()}}), node("out", type, params)})},
      {"edges",
       core_json::array(
           {{{"id", "e"}, {"source", "in"}, {"source_port", "video"}, {"target", "out"}, {"target_port", "video"}}})}};
}

core_json concat_graph(const fs::path& first, const fs::path& second, const std::string& filename) {
  const auto edge = [](const std::string& id, const std::string& from, const std::string& to, const std::string& port) {
    return core_json{{"id", id}, {"source", from}, {"source_port", "video"}, {"target", to}, {"target_port", port}};
  };
  return core_json{{"schema_version", 1},
                   {"id", "wf"},
                   {"name", "Bench"},
                   {"nodes", core_json::array({node("a", "video_input", {{"path", first.string()}}),
                                               node("b", "video_input", {{"path", second.string()}}),
                                               node("cat", "video_concat", core_json::object()),
                                               node("out", "video_export", {{"filename", filename}})})},
                   {"edges", core_json::array({edge("e1", "a", "cat", "video::0"), edge("e2", "b", "cat", "video::1"),
                                               edge("e3", "cat", "out", "video")})}};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A run of `graph_for(stem)` again and again, each round beside a plain
// copy of the file the first (untimed) run wrote to a new file on the same
// disk (what a user would do instead: copy the earlier export); who goes
// first alternates. Printed beside it: that copy made durable (fsync), as
// every export is before it appears. Medians over the rounds.
void rerun_against_copy(const char* label, int port, const fs::path& exports, const fs::path& scratch, int rounds,
                        const std::string& stem, const std::function<core_json(const std::string&)>& graph_for) {
  const double first = timed([&] { run_to_end(port, graph_for(stem)); });
  const fs::path written = exports / (stem + ".mp4");
  if (!fs::exists(written)) {
    std::fprintf(stderr, "the run wrote no %s\n", written.c_str());
    std::exit(1);
  }
  const fs::path copied = scratch / "copy.mp4";
  std::vector<double> ours, plain_copies, durable_copies, ratios, durable_ratios;
  for (int round = 0; round <= rounds; ++round) {
    const auto run_again = [&] { return timed([&] { run_to_end(port, graph_for(stem)); }); };
    const auto copy = [&] {
      return timed([&] { fs::copy_file(written, copied, fs::copy_options::overwrite_existing); });
    };
    const auto sync = [&] {
      return timed([&] {
        const int fd = ::open(copied.c_str(), O_WRONLY);
        if (fd < 0 || ::fsync(fd) != 0) std::exit(1);
        ::close(fd);
      });
    };
    double run = 0, plain = 0, synced = 0;
    if (round % 2 == 0) {
      plain = copy();
      synced = plain + sync();
      run = run_again();
    } else {
      run = run_again();
      plain = copy();
      synced = plain + sync();
    }
    fs::remove(copied);
    if (round == 0) continue;  // the warm-up round
    ours.push_back(run);
    plain_copies.push_back(plain);
    durable_copies.push_back(synced);
    ratios.push_back(run / plain);
    durable_ratios.push_back(run / synced);
  }
  std::printf("%-62s ours %7.1f ms  plain copy %6.1f ms  ratio %.2f (goal <= 2.00)  %s\n", label,
              median(ours) * 1e3, median(plain_copies) * 1e3, median(ratios), load_average().c_str());
  std::printf("  (output %.1f MB; a copy made durable %.1f ms, ours / durable %.2f; the first run, which encoded "
              "it: %.3f s; medians of %zu rounds)\n",
              static_cast<double>(fs::file_size(written)) / 1e6, median(durable_copies) * 1e3, median(durable_ratios),
              first, ours.size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const bool reruns_only = argc > 2 && std::string_view(argv[2]) == "rerun";
  const char* disk = std::getenv("TESSARY_BENCH_DISK_DIR");
  const fs::path root =
      fs::path(disk != nullptr ? disk : "/var/tmp") / ("tessary-video-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sources");
  fs::create_directories(root / "reference");
  const fs::path ffmpeg = media::resolve_tool("ffmpeg");
  const fs::path ffprobe = media::resolve_tool("ffprobe");

  // The 10 s 1080p30 source with a tone.
  const fs::path source = root / "sources" / "source.mp4";
  run(bench::source_clip_command(ffmpeg, source));

  {
    bench::BenchService service("video-export", {}, {}, root);
    server::AppState& state = service.app().state();
    const fs::path exports = root / "exports";
    fs::create_directories(exports);
    state.config_store->patch(core_json{{"default_output_dir", exports.string()}});

    const media::EncoderProfile profile = media::encoder_profile(ffmpeg);
    double ours_export = 0, reference_export = 0, ours_compress = 0, reference_compress = 0;
    for (int round = 0; round <= (reruns_only ? -1 : rounds); ++round) {
      // A fresh copy: a new clip, so the run renders too.
      const fs::path linked = root / "sources" / ("linked-" + std::to_string(round) + ".mp4");
      fs::copy_file(source, linked);
      state.source_trust->authorize({linked});
      const double run_export = timed([&] {
        run_to_end(service.port(), graph_of(linked, "video_export", {{"filename", "e" + std::to_string(round)}}));
      });
      const fs::path linked_again = root / "sources" / ("again-" + std::to_string(round) + ".mp4");
      fs::copy_file(source, linked_again);
      state.source_trust->authorize({linked_again});
      const double run_compress = timed([&] {
        run_to_end(service.port(),
                   graph_of(linked_again, "video_compress_export",
                            {{"filename", "c" + std::to_string(round)}, {"target_size_mb", 5}, {"codec", "h264"}}),
                   true);
      });
      for (const char* made : {"e", "c"}) {
        if (!fs::exists(exports / (made + std::to_string(round) + ".mp4"))) {
          std::fprintf(stderr, "the run wrote no %s%d.mp4\n", made, round);
          return 1;
        }
      }

      // The same commands, run directly.
      const media::Clip clip = media::source_clip(media::probe_source(linked, ffprobe), "linked");
      const fs::path rendered = root / "reference" / "render.mp4";
      const fs::path out = root / "reference" / "export.mp4";
      const fs::path base = root / "reference" / "passlog";
      const double direct_export = timed([&] {
        run(media::render_command(clip, {}, ffmpeg, rendered));
        run(video::video_export_command(ffmpeg, profile, video::ExportEncoding{}, rendered, out));
      });
      const double direct_compress = timed([&] {
        run(media::render_command(clip, {}, ffmpeg, rendered));
        video::CompressSettings settings;
        settings.target_size_mb = 5;
        settings.codec = "h264";
        for (const auto& command : video::compress_commands(ffmpeg, profile, settings, rendered, 10.0, base, out)) {
          run(command);
        }
      });
      fs::remove(rendered);
      fs::remove(out);
      if (round == 0) continue;  // the warm-up round
      ours_export += run_export;
      reference_export += direct_export;
      ours_compress += run_compress;
      reference_compress += direct_compress;
    }
    if (!reruns_only) {
      report("Video Input -> Export over HTTP / its two ffmpeg commands", ours_export, reference_export, 1.05);
      report("Video Input -> Compress Export (two-pass) / its three commands", ours_compress, reference_compress,
             1.03);
    }

    // The re-runs: the same sources every round.
    const fs::path again = root / "sources" / "again.mp4";
    const fs::path other = root / "sources" / "other.mp4";
    fs::copy_file(source, again);
    run(bench::source_clip_command(ffmpeg, other, "1280x720", 5));
    state.source_trust->authorize({again, other});
    rerun_against_copy("Video Input -> Export run again / plain copy of its output", service.port(), exports,
                       root / "reference", rounds, "again", [&](const std::string& name) {
                         return graph_of(again, "video_export", {{"filename", name}});
                       });
    rerun_against_copy("Video Input x2 -> Concat -> Export run again / plain copy", service.port(), exports,
                       root / "reference", rounds, "joined",
                       [&](const std::string& name) { return concat_graph(again, other, name); });
  }

  if (reruns_only) {
    fs::remove_all(root);
    return 0;
  }
  // ~500 MB of incompressible lossless video.
  const fs::path big = root / "sources" / "big.mp4";
  run({ffmpeg.string(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=5", "-vf",
       "noise=alls=100:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", big.string()});
  std::mt19937 random(11);
  std::string noise;
  while (noise.size() < 1'000'000) noise.push_back(static_cast<char>('a' + random() % 26));
  const core_json workflow = {{"name", "Bench"}, {"nodes", core_json::array({{{"id", "n1"}, {"note", noise}}})}};
  std::printf("remux source: %.1f MB\n", static_cast<double>(fs::file_size(big)) / 1e6);

  double ours_write = 0, reference_write = 0, ours_read = 0, reference_read = 0;
  const fs::path written = root / "reference" / "with-workflow.mp4";
  const fs::path copied = root / "reference" / "copied.mp4";
  for (int round = 0; round <= rounds; ++round) {
    const double write = timed([&] { video::write_video_with_workflow(big, written, workflow, ffmpeg, [] {}); });
    const double copy = timed([&] {
      run({ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y", "-i", big.string(), "-map", "0", "-c", "copy",
           "-movflags", "+faststart", copied.string()});
    });
    double read = 0, probe = 0;
    for (int i = 0; i < 10; ++i) {
      read += timed([&] {
        if (!video::read_video_workflow(written, ffprobe, true)) std::exit(1);
      });
      probe += timed([&] {
        run({ffprobe.string(), "-v", "error", "-show_entries", "format_tags=comment", "-of", "json", written.string()});
      });
    }
    if (round == 0) continue;
    ours_write += write;
    reference_write += copy;
    ours_read += read;
    reference_read += probe;
  }
  report("write_video_with_workflow (1 MB workflow) / plain -c copy remux", ours_write, reference_write, 1.03);
  report("read_video_workflow / one plain ffprobe of the tags", ours_read, reference_read, 1.2);
  fs::remove_all(root);
  return 0;
}
