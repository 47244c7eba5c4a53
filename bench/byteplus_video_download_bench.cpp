// A BytePlus result video streamed into the provider video store
// (`byteplus_download_video`: the result-host check, the capped GET, SHA-256
// while writing in 1 MiB pieces, publication under the digest) against bare
// libcurl writing the same 256,000,000 bytes to a file on the same disk, side
// by side in the same run, from one HTTPS fake on loopback under a BytePlus
// media host name. Prints the ratio and the 1.1x goal.
#include "download_pairs.hpp"
#include "providers/byteplus_provider.hpp"
#include "provider_frame/byteplus_requests.hpp"

namespace {

using tessary::bench::DownloadFixture;

DownloadFixture& fixture() {
  static DownloadFixture instance("bench-byteplus-video", "media.bytepluses.com", "/video.mp4",
                                  tessary::bench::incompressible_bytes(tessary::providers::BYTEPLUS_MAX_VIDEO_BYTES));
  return instance;
}

void download_pairs(benchmark::State& state, bool batched) {
  tessary::bench::download_pairs(state, fixture(), "https://media.bytepluses.com/video.mp4", batched,
                                 [](DownloadFixture& f, const std::string& url) {
                                   return tessary::provider_frame::byteplus_download_video(f.run.context(), f.client, url);
                                 });
}
void BM_DownloadVideoVsBareCurl(benchmark::State& state) { download_pairs(state, false); }
void BM_DownloadVideoInRunVsBareCurl(benchmark::State& state) { download_pairs(state, true); }
BENCHMARK(BM_DownloadVideoVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_DownloadVideoInRunVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  (void)fixture();
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  tessary::bench::print_download_ratios(reporter,
                                        {{"BM_DownloadVideoVsBareCurl", "byteplus_download_video 256 MB"},
                                         {"BM_DownloadVideoInRunVsBareCurl", "  the same within a run's batch"}});
  return 0;
}
