// The FCPXML export of a 10,000-leaf timeline against writing its bytes.
//
// Side by side, in alternating rounds (so a machine busy with other work
// slows both alike), each figure the sum over its rounds, all files on a real
// disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - ours: Video FCPXML Export of a clip joining 10,000 trims of 100 sources
//   (the plan flattened, the document written, the file written, synced and
//   moved into the export folder, the event emitted);
// - reference: the same bytes written into a new file and synced.
// A second line times the document built from the decoded clip and written
// the same way, which leaves out reading the clip record on the node's input
// (Clip::from_value, shared by every video node).
//
//   build/bench/bench_interchange [rounds]   (default 5)
//
// Prints ratio = ours / reference (goal: at most 1.5) with the load average.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/file_primitives.hpp"
#include "media/clip.hpp"
#include "settings/config_store.hpp"
#include "support/graph_run_support.hpp"
#include "video/interchange.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using core::Rational;

constexpr int SOURCES = 100;
constexpr int LEAVES = 10'000;

media::Clip timeline() {
  std::vector<media::Clip> sources;
  for (int s = 0; s < SOURCES; ++s) {
    char digit[3];
    std::snprintf(digit, sizeof digit, "%02x", s);
    sources.push_back(
        media::source_clip(media::MediaSource({.path = "/Volumes/Footage/Day 1/A0" + std::to_string(s) + "_C001.mov",
                                               .content_sha256 = std::string(62, 'c') + digit,
                                               .video_time_base = Rational(1, 30000),
                                               .duration_ticks = 600 * 30000,
                                               .width = 3840,
                                               .height = 2160,
                                               .fps = Rational(30000, 1001),
                                               .audio_stream_index = 1,
                                               .display_rotation = 0,
                                               .container_format = "mov,mp4,m4a,3gp,3g2,mj2",
                                               .video_codec = "prores",
                                               .audio_codec = "pcm_s24le"})));
  }
  std::vector<media::Clip> pieces;
  pieces.reserve(LEAVES);
  for (int i = 0; i < LEAVES; ++i) {
    const Rational start(1001 * (i % 500), 3000);
    pieces.push_back(media::trim_clip(sources[i % SOURCES], start, start + Rational(2002 + i % 7, 1000)));
  }
  return media::concat_clips(pieces, "Assembly");
}

void report(const char* label, double ours, double reference, double goal) {
  const double ratio = ours / reference;
  std::printf("%-52s %9.2f ms vs %9.2f ms  ratio %.3f (goal <= %.2f)%s  [%s]\n", label, ours * 1e3, reference * 1e3,
              ratio, goal, ratio <= goal ? "" : "  ABOVE GOAL", bench::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path folder = bench::work_folder(bench::disk_root(), "bench-interchange");
  executor::testing::TestServices stores;
  stores.settings.patch(core::Json{{"default_output_dir", (folder / "exports").string()}});
  executor::testing::RecordingContext run(stores.services(true));
  const media::Clip clip = timeline();
  core::Mapping inputs;
  inputs.set("video", clip.to_value());
  core::Mapping params;
  params.set("on_existing", core::Value("overwrite"));
  const auto ours = [&] {
    executor::NodeContext::Setup setup;
    setup.job_context = &run;
    setup.item = executor::EventItem{.node_id = "fcpxml", .index = 0, .count = 1};
    executor::NodeContext context(std::move(setup));
    video::video_fcpxml_export_handler(context, params, inputs);
  };
  const std::string bytes = video::fcpxml_bytes(clip);
  const fs::path plain = folder / "plain.fcpxml";
  const auto reference = [&] {
    const core::UniqueFd file = core::open_file(plain, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    core::write_all(file.get(), bytes);
    core::fsync_descriptor(file.get());
  };
  // The document built from the clip in hand and written the way the node
  // writes it: what the export adds once its input clip is decoded.
  const fs::path document = folder / "document.fcpxml";
  const auto document_only = [&] {
    const std::string built = video::fcpxml_bytes(clip);
    const core::UniqueFd file = core::open_file(document, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    core::write_all(file.get(), built);
    core::fsync_descriptor(file.get());
  };
  ours();  // the folder and its lock file exist from here on, as for every later export
  double ours_seconds = 0;
  double document_seconds = 0;
  double reference_seconds = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) reference_seconds += bench::timed(reference);
    ours_seconds += bench::timed(ours);
    document_seconds += bench::timed(document_only);
    if (round % 2 == 1) reference_seconds += bench::timed(reference);
  }
  std::printf("FCPXML of %d leaves: %zu bytes\n", LEAVES, bytes.size());
  report("FCPXML export node of 10,000 leaves / write and sync", ours_seconds, reference_seconds, 1.5);
  report("  its document built and written / write and sync", document_seconds, reference_seconds, 1.5);
  bench::remove_work_folders();
  return 0;
}
