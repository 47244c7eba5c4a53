// The account and managed routes over HTTP against the calls they wrap,
// side by side in one run, with the service's data root on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp) and the account service's TLS
// fake on loopback:
// - GET /api/kiv-account/balance against a bare cpp-httplib route calling
//   `KivAccountClient::balance` (goal 1.05x);
// - POST /api/kiv-account/managed/uploads of a 32 MiB prepared input against
//   `authorize_upload` of the same file with its digest (goal 1.05x);
// - the same route uploading a stored 24-megapixel 16-bit record (written as
//   a PNG each round) against OpenCV's PNG encode of those pixels plus
//   `authorize_upload` (goal 1.15x);
// - POST /api/kiv-account/managed/inputs/prepare of a 24-megapixel JPEG
//   against `prepare_managed_inputs` called directly (goal 1.05x);
// - POST /api/image/expand-source-copy of a 6000 x 4000 16-bit PNG to
//   3000 x 2000 against its decode, OpenCV's area resize and
//   `ImageStore::persist` (goal 1.1x).
// Each pair takes turns at going first; prints each ratio beside its goal.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "account/kiv_account_client.hpp"
#include "bench_support.hpp"
#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "managed/managed_inputs.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/image_descriptors.hpp"
#include "sources/source_trust_store.hpp"
#include "support/fake_account_service.hpp"
#include "support/loopback_client.hpp"
#include "support/managed_resources.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using core::Json;

// Measures what the HTTP service adds to the work beneath it, by sending a request to a running
// application and making the equivalent direct call in the same round. One Fixture holds the
// application, a fake account service and a second plain HTTP server, and the benchmarks share it.
// The application and the direct calls use separate account clients with their own sign-ins, but
// reach the same fake. Benchmarks put their files in place and authorise source paths before the
// timed loop, and main builds the fixture before any benchmark runs.
constexpr const char* RUN = "1f8fad5b-d9cb-469f-a165-70867728950e";

// Answers with the caller's request_id, taken from the query string if present there and otherwise
// from the JSON body. If neither has one, the answer carries an empty id. The two common fields
// are set last, so they replace fields of the same name in extra.
void echo(const httplib::Request& q, httplib::Response& r, Json extra) {
  std::string request_id = q.get_param_value("request_id");
  if (request_id.empty() && !q.body.empty()) request_id = core::parse_json(q.body).value("request_id", "");
  extra["schema_version"] = 1;
  extra["request_id"] = request_id;
  r.set_content(core::to_compact_json(extra), "application/json");
}

// A smooth 16-bit BGRA picture (compresses as photographs do not, so its PNG
// stays within the upload limit).
image_io::PixelArray smooth_deep_picture(int width, int height) {
  // PixelArray takes the height first, the reverse of this function's own parameters.
  image_io::PixelArray pixels(height, width, 16);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint16_t*>(pixels.row(y));
    for (int x = 0; x < width; ++x) {
      // The factors keep a 6000 x 4000 picture within 16 bits: the last row and column give 3999 *
      // 16 + (5999 >> 9) = 63984 + 11 = 63995. From 4096 rows on, y * 16 would pass 65535 and
      // wrap, putting a hard edge into the gradient.
      row[x * 4 + 0] = static_cast<std::uint16_t>(y * 16 + (x >> 9));
      row[x * 4 + 1] = static_cast<std::uint16_t>(y * 8);
      row[x * 4 + 2] = static_cast<std::uint16_t>(y * 4 + (x >> 10));
      // Fully opaque, which agrees with the has_alpha = false given when this picture is stored.
      row[x * 4 + 3] = 65535;
    }
  }
  return pixels;
}

// Member order matters here. work, authority and service are built in the order they are declared,
// each from the one before, and http is declared after app so that it is destroyed first, while
// the handler it was given still has its application.
struct Fixture {
  Fixture()
      : work(bench::work_folder(bench::disk_root(), "tessary-managed-routes-bench")),
        authority(work),
        service(authority) {
    // The resource files are written before create_app is handed their folder.
    fs::create_directories(work / "resources");
    Json binding = test::limited_binding("prompt_source_and_priced_megapixels");
    // 32 MiB for one file and 64 MiB for the manifest, replacing what limited_binding set.
    binding["maximum_input_asset_bytes"] = 33'554'432;
    binding["maximum_input_manifest_bytes"] = 67'108'864;
    test::write_managed_resources(work / "resources", Json{{"bench_source_v1", binding}});
    // The refresh secret goes into the store before the application starts, so it starts out
    // signed in to the fake.
    secrets->set(account::KIV_ACCOUNT_REFRESH_SECRET, service.sign_in().second);
    server::AppOptions options;
    options.data_root = work / "data";
    options.diagnostics_scope = "development";
    options.resource_root = work / "resources";
    options.environment = storage::EnvironmentMap{};
    options.endpoints = service.endpoints();
    options.account_secret_store = secrets;
    app = server::create_app(std::move(options));
    app->startup();
    http = std::make_unique<server::HttpServer>(app->handler());
    // Port 0 asks the system for a free port. The number is kept because local() needs it to reach
    // the service.
    port = http->bind(0);
    http->start();
    // The anchor's own client, over the same fake, signed in the same way.
    anchor_secrets->set(account::KIV_ACCOUNT_REFRESH_SECRET, service.sign_in().second);
    // The access() call after this makes the client obtain its access once during set-up, outside
    // the timed calls.
    client = std::make_unique<account::KivAccountClient>(
        account::KivAccountClientOptions{.enabled = true,
                                         .secret_store = anchor_secrets,
                                         .endpoints = service.endpoints(),
                                         .fingerprint = std::string("bench")});
    (void)client->access();
    serve_account();
    // Does the same client call and JSON writing as a minimal route would, so the difference
    // between the pair is what the service puts around them.
    bare.Get("/balance", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(core::to_compact_json(client->balance()), "application/json");
    });
    bare_port = bare.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, so it needs its own thread. The wait
    // that follows makes sure that later requests, and the stop() in the destructor, find the
    // server running.
    bare_thread = std::thread([this] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Fixture() {
    // The stop has to come before the join, since it is what makes the listening thread return.
    // The HTTP server is then stopped before the application whose handler it calls.
    bare.stop();
    if (bare_thread.joinable()) bare_thread.join();
    http->stop();
    app->shutdown();
  }

  // Plays the account service's side of an upload in three steps: authorize hands out an address
  // in the blob store, the PUT to it records what arrived, and complete reports that record back.
  // The balance is a fixed answer.
  void serve_account() {
    service.handle("/v1/account/balance", [](const std::string&, const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"credits":"1200","currency":"credits","held_credits":"0"})", "application/json");
    });
    service.handle("/v1/managed/uploads/authorize", [](const std::string&, const httplib::Request& q,
                                                       httplib::Response& r) {
      echo(q, r,
           Json{{"upload_url", std::string("https://") + test::BLOB_STORE_HOST + "/in/object"}, {"upload_id", "u"}});
    });
    // Registered under the method name instead of a path. It hashes the body it received, so
    // complete answers from the actual bytes, and that cost falls on both sides of a pair alike.
    service.handle("PUT", [this](const std::string&, const httplib::Request& q, httplib::Response& r) {
      // The PUT and the complete call are separate requests that may run on different server
      // threads, so the recorded values are shared under this lock.
      std::lock_guard guard(lock);
      put_sha = core::sha256_hex(q.body);
      put_size = q.body.size();
      put_type = q.get_header_value("Content-Type");
      r.status = 201;
    });
    service.handle("/v1/managed/uploads/complete",
                   [this](const std::string&, const httplib::Request& q, httplib::Response& r) {
                     std::lock_guard guard(lock);
                     // Reports the latest PUT, whichever upload it belonged to. This works because
                     // the benchmarks send one upload at a time; parallel uploads would mix up
                     // their records.
                     echo(q, r, Json{{"sha256", put_sha}, {"byte_count", put_size}, {"content_type", put_type}});
                   });
  }

  // Keep-alive leaves connection set-up out of all but the first request, and TCP_NODELAY keeps
  // small packets from waiting for an acknowledgement, which could outweigh a short route's own
  // time.
  httplib::Client local() {
    auto c = test::loopback_client(port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    return c;
  }
  // Stops the whole run on any answer but 200, because a quick refusal would otherwise be timed as
  // a fast success. A request that got no answer is printed with status 0.
  Json post(httplib::Client& c, const std::string& path, const Json& body) {
    const auto result = c.Post(path, core::to_compact_json(body), "application/json");
    if (!result || result->status != 200) {
      std::fprintf(stderr, "%s answered %d %s\n", path.c_str(), result ? result->status : 0,
                   result ? result->body.substr(0, 300).c_str() : "");
      std::abort();
    }
    return core::parse_json(result->body);
  }
  // Gives the benchmarks the application's own paths, trust store and managed inputs, so that
  // set-up and direct calls work on the same objects as the routes.
  server::AppState& state() { return app->state(); }

  fs::path work;
  test::TestAuthority authority;
  test::FakeAccountService service;
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<test::MemorySecretStore> anchor_secrets = std::make_shared<test::MemorySecretStore>();
  std::unique_ptr<server::TessaryApp> app;
  std::unique_ptr<server::HttpServer> http;
  int port = 0;
  std::unique_ptr<account::KivAccountClient> client;
  httplib::Server bare;
  int bare_port = 0;
  std::thread bare_thread;
  // Guards the three put_ fields below.
  std::mutex lock;
  std::string put_sha;
  std::size_t put_size = 0;
  std::string put_type;
};

// Built on the first call and kept until the program exits, so the benchmarks share one running
// service and its data folder.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Starts from a complete request and lets extra add or replace fields. Passing prepared_sha256,
// for example, adds a sixth field and leaves the empty source_path as it is. The run id and
// idempotency key are those the direct client calls use.
Json upload_body(const Json& extra) {
  Json body = {{"run_id", RUN},
               {"field_name", "source_image"},
               {"source_path", ""},
               {"content_type", "image/png"},
               {"idempotency_key", "idem-1"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

void BM_BalanceRouteVsBareRoute(benchmark::State& state) {
  Fixture& f = fixture();
  auto ours = f.local();
  // Set up like local(), so that both sides of the pair have the same connection behaviour.
  httplib::Client theirs("127.0.0.1", f.bare_port);
  theirs.set_keep_alive(true);
  theirs.set_tcp_nodelay(true);
  // What the service takes for a route that does nothing, for the record.
  double floor_seconds = bench::timed([&] {
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(ours.Get("/api/health")->body);
  });
  // Mean of the 20 requests in milliseconds: 0.004 seconds in total would give 0.2.
  state.counters["health_ms"] = floor_seconds / 20 * 1e3;
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(ours.Get("/api/kiv-account/balance")->body); },
        [&] { benchmark::DoNotOptimize(theirs.Get("/balance")->body); });
  }
  timer.report(state);
}

void BM_PreparedUploadRouteVsClient(benchmark::State& state) {
  Fixture& f = fixture();
  // A 32 MiB PNG (stored uncompressed) as a prepared transport copy.
  const image_io::PixelArray noise = bench::test_picture(2800, 2800);
  std::vector<unsigned char> png;
  // Compression level 0 stores the pixels as they are, so the file size follows from the picture:
  // 2800 * 2800 * 4 = 31,360,000 bytes plus a little PNG framing, below the 33,554,432 set in the
  // fixture.
  cv::imencode(".png", image_io::mat_view(noise), png, {cv::IMWRITE_PNG_COMPRESSION, 0});
  const std::string bytes(png.begin(), png.end());
  const std::string digest = core::sha256_hex(bytes);
  // The copy is named after its own digest inside the application's cache. The request carries
  // just the digest, so the folder, the name and the bytes have to agree for the route to find it.
  const fs::path prepared = f.state().paths->cache / managed::PREPARED_INPUT_FOLDER / (digest + ".png");
  fs::create_directories(prepared.parent_path());
  std::ofstream(prepared, std::ios::binary) << bytes;
  auto ours = f.local();
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state,
        [&] {
          f.post(ours, "/api/kiv-account/managed/uploads", upload_body({{"prepared_sha256", digest}}));
        },
        [&] {
          // Sends the very file the route finds, with the digest already worked out above, so
          // neither side of the comparison includes a PNG encode.
          benchmark::DoNotOptimize(
              f.client->authorize_upload(RUN, "idem-1", "source_image", "image/png", prepared, std::nullopt, digest));
        });
  }
  // The byte count is passed along so the report can relate the time to the amount of data.
  timer.report(state, static_cast<double>(bytes.size()));
}

void BM_StoredRecordUploadVsEncodeAndClient(benchmark::State& state) {
  Fixture& f = fixture();
  // Opened on the application's own image folder, so the record stored here is one the route can
  // find from its descriptor.
  image_io::ImageStore store(f.state().paths->images);
  const image_io::PixelArray deep = smooth_deep_picture(6000, 4000);
  const image_io::ImageResult record = store.persist(deep, {.has_alpha = false, .name = "deep"});
  const Json descriptor = server::image_descriptor(record);
  const fs::path materialised = f.state().paths->cache / "managed-input" / (record.content_sha256 + ".png");
  const fs::path anchor_file = f.work / "anchor.png";
  auto ours = f.local();
  bench::PairTimer timer;
  for (auto _ : state) {
    // Removes the PNG the route wrote in the round before. If it stayed, the route could reuse it
    // and the encode would drop out of our side while the direct side still paid for it.
    fs::remove(materialised);
    timer.alternate(
        state,
        [&] {
          f.post(ours, "/api/kiv-account/managed/uploads", upload_body({{"source_result", descriptor}}));
        },
        [&] {
          std::vector<unsigned char> png;
          cv::imencode(".png", image_io::mat_view(deep), png);
          // The stream is a temporary, so it is closed and flushed at the end of this statement,
          // before authorize_upload opens the file.
          std::ofstream(anchor_file, std::ios::binary)
              .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
          benchmark::DoNotOptimize(f.client->authorize_upload(RUN, "idem-1", "source_image", "image/png", anchor_file));
        });
  }
  timer.report(state);
}

void BM_PrepareRouteVsDirect(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path jpeg = f.work / "photo-24mp.jpg";
  image_io::write_export(bench::test_picture(6000, 4000), jpeg, {.image_format = "jpeg", .quality = 90});
  // The route and the direct call both check the path against this trust store, so it has to be
  // authorised before the first round.
  f.state().source_trust->authorize({jpeg});
  const Json uploads =
      Json::array({{{"field_name", "source_image"}, {"source_path", jpeg.string()}, {"content_type", "image/jpeg"}}});
  // Loaded once, outside the timing, and captured by reference in the callback below.
  const auto config = f.state().config_store->load();
  // Both sides prepare into the application's cache, which is not emptied between rounds. The
  // descriptors name a file and not a stored result, so render_result is not expected to run, and
  // it aborts if it does.
  managed::ManagedPreparation direct{.cache = f.state().paths->cache,
                                     .render_result = [](const Json&) -> providers::DecodedInput { std::abort(); },
                                     .authorize_source =
                                         [&](const std::string& path) {
                                           return f.state().source_trust->is_authorized(path, *f.state().paths, config);
                                         }};
  auto ours = f.local();
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state,
        [&] {
          f.post(ours, "/api/kiv-account/managed/inputs/prepare", {{"uploads", uploads}});
        },
        [&] { benchmark::DoNotOptimize(f.state().managed_inputs->prepare_managed_inputs(uploads, direct)); });
  }
  timer.report(state);
}

void BM_SourceCopyRouteVsDecodeResizePersist(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path source = f.work / "deep-24mp.png";
  // The picture is a temporary that the view refers to. It lives until the end of this full
  // statement, which covers the write; keeping the view in a variable would leave it dangling.
  image_io::write_png_atomic(image_io::CodecImage::view(smooth_deep_picture(6000, 4000)), source);
  f.state().source_trust->authorize({source});
  // A store of its own keeps the direct side's results out of the application's image folder.
  image_io::ImageStore anchor_store(f.work / "anchor-store");
  auto ours = f.local();
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state,
        [&] {
          f.post(ours, "/api/image/expand-source-copy", {{"path", source.string()}, {"width", 3000}, {"height", 2000}});
        },
        [&] {
          image_io::DecodedSource decoded = image_io::read_source(source);
          cv::Mat reduced;
          // Halves both sides, so area interpolation averages blocks of 2 x 2 pixels. cv::Size
          // takes the width first.
          cv::resize(image_io::mat_view(decoded.pixels), reduced, cv::Size(3000, 2000), 0, 0, cv::INTER_AREA);
          // Carries over the colour space, ICC profile and alpha flag from the decode, so the
          // stored result describes the same kind of picture as its source.
          benchmark::DoNotOptimize(anchor_store.persist(reduced, {.space = decoded.color_space,
                                                                  .icc = decoded.icc_profile,
                                                                  .has_alpha = decoded.had_alpha,
                                                                  .name = "image-expand-source-copy",
                                                                  .lossless = true}));
        });
  }
  timer.report(state);
}

// Fixed iteration counts make the library run each body once, without trial runs to find a count,
// so the costly set-up is not repeated. Manual time makes it use the times the timer hands over
// and not the whole loop, which also holds the untimed steps.
BENCHMARK(BM_BalanceRouteVsBareRoute)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);
BENCHMARK(BM_PreparedUploadRouteVsClient)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_StoredRecordUploadVsEncodeAndClient)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PrepareRouteVsDirect)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_SourceCopyRouteVsDecodeResizePersist)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

// Calling fixture() first keeps the start-up of the servers and the sign-ins out of the first
// benchmark. The names given to print_pair_ratio are those of the functions registered above, so
// renaming one means changing both.
int main(int argc, char** argv) {
  (void)fixture();
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("%s\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_BalanceRouteVsBareRoute", "GET balance route vs bare route", 1.05);
  bench::print_pair_ratio(reporter, "BM_PreparedUploadRouteVsClient", "prepared 32 MiB upload vs client", 1.05);
  bench::print_pair_ratio(reporter, "BM_StoredRecordUploadVsEncodeAndClient", "24 MP 16-bit record vs encode+upload",
                          1.15);
  bench::print_pair_ratio(reporter, "BM_PrepareRouteVsDirect", "prepare 24 MP JPEG vs direct", 1.05);
  bench::print_pair_ratio(reporter, "BM_SourceCopyRouteVsDecodeResizePersist", "source copy vs decode+resize+persist",
                          1.10);
  return 0;
}
