// A 200 MB fal result video streamed into the provider video store
// (`download_fal_video`: the reviewed address on fal's media host, the
// capped GET, SHA-256 while writing in 1 MiB blocks, publication under the
// digest) against bare libcurl writing the same bytes to a file on the same
// disk, side by side in the same run, from one HTTPS fake on loopback under
// fal's media host name. Prints the ratio and the 1.1x goal.
#include "download_pairs.hpp"
#include "video/fal_video_download.hpp"

namespace {

using tessary::bench::DownloadFixture;

DownloadFixture& fixture() {
  static DownloadFixture instance("bench-fal-video", "v3.fal.media", "/files/result.mp4",
                                  tessary::bench::incompressible_bytes(200'000'000));
  return instance;
}

void download_pairs(benchmark::State& state, bool batched) {
  tessary::bench::download_pairs(state, fixture(), "https://v3.fal.media/files/result.mp4", batched,
                                 [](DownloadFixture& f, const std::string& url) {
                                   return tessary::video::download_fal_video(f.run.context(), f.client, url);
                                 });
}
void BM_FalVideoVsBareCurl(benchmark::State& state) { download_pairs(state, false); }
void BM_FalVideoInRunVsBareCurl(benchmark::State& state) { download_pairs(state, true); }
BENCHMARK(BM_FalVideoVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_FalVideoInRunVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  (void)fixture();
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  tessary::bench::print_download_ratios(reporter, {{"BM_FalVideoVsBareCurl", "fal video download 200 MB"},
                                                   {"BM_FalVideoInRunVsBareCurl", "  the same within a run's batch"}});
  return 0;
}
