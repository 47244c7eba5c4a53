// The account client's managed transfers and exchanges against bare libcurl
// doing the same work, side by side in the same run, from one HTTPS fake of
// the account service on loopback under its real host names:
// - `download_managed_output` of 256 MiB (streamed GET, SHA-256 while
//   writing through the hashing writer, the sync, the length and digest
//   checks, the rename) against a bare libcurl GET written to a file on the
//   same disk with SHA-256 on the way; goal 1.1x;
// - `authorize_upload` of 32 MiB (the file's SHA-256, the authorization, the
//   bare PUT, the completion and its checks) against the file's SHA-256 and a
//   bare libcurl PUT of it; goal 1.15x;
// - `quote` (its JSON exchange, request id and echo checks) against a bare
//   libcurl POST of the same body and a parse of the reply; goal 1.3x.
// Prints each ratio beside its goal.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "bare_curl_post.hpp"
#include "bench_support.hpp"
#include "core/digest.hpp"
#include "download_pairs.hpp"
#include "support/fake_account_service.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::core::Json;
using namespace tessary;

// The same run id goes into both sides' download requests and into the upload authorization; the
// fake's handlers never look at it, so each run gets the same canned bytes.
constexpr const char* RUN = "1f8fad5b-d9cb-469f-a165-70867728950e";

// Answers with the caller's own request id, since the client checks that echo. The id is taken
// from the query string if it is there, else from the JSON body, and stays empty when neither
// holds one. `extra` is a copy, so both envelope fields can be written into it, replacing any of
// the same name.
void echo(const httplib::Request& q, httplib::Response& r, Json extra) {
  std::string request_id = q.get_param_value("request_id");
  if (request_id.empty() && !q.body.empty()) request_id = core::parse_json(q.body).value("request_id", "");
  extra["schema_version"] = 1;
  extra["request_id"] = request_id;
  r.set_content(core::to_compact_json(extra), "application/json");
}

// Member order matters: members are initialised as declared, so `output` must stand before
// `output_digest`, which is computed from it. The handlers capture `this`, so the object must keep
// its address while the service runs; the static in `fixture()` ensures that.
struct Fixture {
  Fixture()
      : dir("bench-account"),
        authority(dir.path()),
        service(authority),
        output(bench::incompressible_bytes(std::size_t{256} << 20)),
        output_digest(test::digest_header_of(output)),
        input(bench::incompressible_bytes(std::size_t{32} << 20)) {
    // The refresh secret has to be in the store before the client first asks for access. That
    // first call is made here in the setup, outside the timed turns.
    store->set(account::KIV_ACCOUNT_REFRESH_SECRET, service.sign_in().second);
    client = std::make_unique<account::KivAccountClient>(account::KivAccountClientOptions{
        .enabled = true, .secret_store = store, .endpoints = service.endpoints(), .fingerprint = std::string("bench")});
    (void)client->access();
    input_file = dir.path() / "input.png";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(input_file, std::ios::binary) << input;
    service.handle(
        "/v1/managed/runs/output", [this](const std::string&, const httplib::Request&, httplib::Response& r) {
          r.set_header("Digest", output_digest);
          // httplib calls the provider again with the next offset until the whole length is sent.
          // With at most 1 MiB written per call, 256 MiB takes 256 calls, straight from memory
          // without a second copy of the whole body.
          r.set_content_provider(output.size(), "image/png",
                                 [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   sink.write(output.data() + offset, std::min<std::size_t>(length, 1 << 20));
                                   return true;
                                 });
        });
    service.handle("/v1/managed/quotes", [](const std::string&, const httplib::Request& q, httplib::Response& r) {
      echo(q, r, Json{{"quote_id", "q-1"}, {"credits", "12"}});
    });
    service.handle("/v1/managed/uploads/authorize", [](const std::string&, const httplib::Request& q,
                                                       httplib::Response& r) {
      // The URL names the blob store's host, so the client's PUT goes to a different host name
      // than its JSON calls.
      echo(q, r,
           Json{{"upload_url", std::string("https://") + test::BLOB_STORE_HOST + "/in/object"}, {"upload_id", "u"}});
    });
    service.handle("PUT", [this](const std::string&, const httplib::Request& q, httplib::Response& r) {
      // Each PUT overwrites this, so the completion reports the size of the latest one.
      last_put_size = q.body.size();
      r.status = 201;
    });
    service.handle(
        "/v1/managed/uploads/complete", [this](const std::string&, const httplib::Request& q, httplib::Response& r) {
          // The byte count is what the fake received, 33,554,432 for a full upload, while the
          // digest is the one computed in the setup. The fake therefore spends no time hashing the
          // body during a timed upload.
          echo(q, r, Json{{"sha256", input_sha}, {"byte_count", last_put_size.load()}, {"content_type", "image/png"}});
        });
    // Set after the handler that returns it is registered, which works because the handler reads
    // the member when a request arrives; it must be set before the first upload.
    input_sha = core::sha256_hex(input);
  }

  test::TempDir dir;
  test::TestAuthority authority;
  test::FakeAccountService service;
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  std::unique_ptr<account::KivAccountClient> client;
  std::string output;
  std::string output_digest;
  std::string input;
  std::string input_sha;
  fs::path input_file;
  // Atomic because the PUT and the completion may be handled on different server threads.
  std::atomic<std::size_t> last_put_size{0};
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

struct HashingFile {
  std::FILE* file;
  core::Sha256 hash;
};

// libcurl compares the returned byte count with what it handed over and fails the transfer if they
// differ. A short `fwrite`, as on a full disk, thus ends in the caller's abort instead of a time
// for a partial file.
std::size_t write_and_hash(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<HashingFile*>(user);
  out->hash.update(data, size * count);
  return std::fwrite(data, size, count, out->file) * size;
}

// CONNECT_TO redirects the connection while the URL keeps the real host name for TLS, and the test
// authority's certificate lets verification pass. NOPROXY keeps proxy settings in the environment
// out of it. libcurl doesn't copy `connect_to`: the caller frees it after the transfer, and cleans
// up the handle too.
CURL* bare_handle(const Fixture& f, const std::string& url, curl_slist* connect_to) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, f.authority.pem_file().c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  return curl;
}

void BM_ManagedDownloadVsBareCurl(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir.path() / "managed";
  const fs::path reference_file = f.dir.path() / "reference.png";
  const std::string url = std::string("https://") + test::ACCOUNT_HOST + "/v1/managed/runs/output?run_id=" + RUN;
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { (void)f.client->download_managed_output(RUN, "image/png", out, 0); },
        [&] {
          // A new handle each round has no open connection to reuse, so the reference pays for
          // connecting and the TLS handshake every time.
          curl_slist* connect_to = bench::bare_connect_to(f.service.endpoints());
          CURL* curl = bare_handle(f, url, connect_to);
          HashingFile sink{std::fopen(reference_file.c_str(), "wb"), {}};
          curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_and_hash);
          curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
          const std::string bearer = "Authorization: Bearer " + f.client->access();
          curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
          curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
          if (curl_easy_perform(curl) != CURLE_OK) std::abort();
          // Closing inside the turn counts the flush of stdio's buffer, but nothing here forces
          // the data to disk.
          std::fclose(sink.file);
          benchmark::DoNotOptimize(sink.hash.hex_digest());
          curl_slist_free_all(headers);
          curl_slist_free_all(connect_to);
          curl_easy_cleanup(curl);
        });
    // Both results are deleted outside the timed callables, so each round writes new files and the
    // removal isn't measured.
    fs::remove(reference_file);
    fs::remove_all(out);
  }
  timer.report(state, static_cast<double>(f.output.size()));
}

// `fread` returns items, which equal bytes because libcurl passes a size of 1. Returning 0 ends
// the upload.
std::size_t read_file(char* buffer, std::size_t size, std::size_t count, void* user) {
  return std::fread(buffer, size, count, static_cast<std::FILE*>(user));
}

void BM_ManagedUploadVsBareCurl(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string url = std::string("https://") + test::BLOB_STORE_HOST + "/in/object";
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { (void)f.client->authorize_upload(RUN, "idem", "image", "image/png", f.input_file); },
        [&] {
          // The file's digest, then the bytes sent.
          core::Sha256 hash;
          {
            std::ifstream in(f.input_file, std::ios::binary);
            std::string block(1 << 20, '\0');
            // `gcount` gives the bytes really read. For 32 MiB, 32 full blocks are followed by a
            // read of 0 bytes that sets the end state and stops the loop.
            while (in) {
              in.read(block.data(), static_cast<std::streamsize>(block.size()));
              hash.update(block.data(), static_cast<std::size_t>(in.gcount()));
            }
          }
          benchmark::DoNotOptimize(hash.hex_digest());
          curl_slist* connect_to = bench::bare_connect_to(f.service.endpoints());
          CURL* curl = bare_handle(f, url, connect_to);
          std::FILE* file = std::fopen(f.input_file.c_str(), "rb");
          curl_slist* headers = curl_slist_append(nullptr, "Content-Type: image/png");
          // The empty value removes the `Expect: 100-continue` header, which could otherwise make
          // libcurl wait for an interim reply before sending the body.
          headers = curl_slist_append(headers, "Expect:");
          curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
          curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
          curl_easy_setopt(curl, CURLOPT_READFUNCTION, &read_file);
          curl_easy_setopt(curl, CURLOPT_READDATA, file);
          // A known size lets libcurl send a Content-Length. The `_LARGE` option reads a
          // `curl_off_t`, so the cast must stay.
          curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(f.input.size()));
          std::string body;
          curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &bench::bare_append);
          curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
          if (curl_easy_perform(curl) != CURLE_OK) std::abort();
          std::fclose(file);
          curl_slist_free_all(headers);
          curl_slist_free_all(connect_to);
          curl_easy_cleanup(curl);
        });
  }
  timer.report(state, static_cast<double>(f.input.size()));
}

void BM_QuoteVsBareCurl(benchmark::State& state) {
  Fixture& f = fixture();
  const Json billable = {{"num_images", "1"}, {"resolution", "1024x1024"}, {"quality", "high"}};
  const std::string url = std::string("https://") + test::ACCOUNT_HOST + "/v1/managed/quotes";
  bench::PairTimer timer;
  for (auto _ : state) {
    // Body and bearer line are built before the timed turns, with a new request id each round;
    // `quote` makes its own request inside its turn.
    const std::string body = core::to_compact_json(Json{{"schema_version", 1},
                                                        {"request_id", account::KivAccountClient::new_request_id()},
                                                        {"operation_id", "fal_flux_v1"},
                                                        {"operation_schema_version", 1},
                                                        {"billable_parameters", billable}});
    const std::string bearer = "Authorization: Bearer " + f.client->access();
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(f.client->quote("fal_flux_v1", 1, billable)); },
        [&] {
          const std::string reply = bench::bare_curl_exchange(
              f.service.endpoints(),
              bench::BareRequest{.url = url, .headers = {bearer, "Cache-Control: no-store"}, .json = &body});
          benchmark::DoNotOptimize(nlohmann::ordered_json::parse(reply));
        });
  }
  timer.report(state);
}

// The iteration counts are fixed because each round is costly: one download round moves 512 MiB
// over both sides, so six move 3 GiB.
BENCHMARK(BM_ManagedDownloadVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_ManagedUploadVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_QuoteVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace

// The fixture is built first, so generating 288 MiB of test data falls outside the benchmarks. The
// names in the table must match the registered functions; one that has no counters, for instance
// because a filter left it out, is skipped. A ratio of 1.12 against 1.10 is marked, one equal to
// its goal is not, and the exit code stays 0 either way.
int main(int argc, char** argv) {
  (void)fixture();
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  for (const auto& [name, label, goal] : {std::tuple{"BM_ManagedDownloadVsBareCurl", "managed download 256 MiB", 1.10},
                                          std::tuple{"BM_ManagedUploadVsBareCurl", "managed upload 32 MiB", 1.15},
                                          std::tuple{"BM_QuoteVsBareCurl", "managed quote", 1.30}}) {
    if (const auto* c = reporter.counters(name)) {
      const double ratio = c->at("ratio");
      std::printf("%-28s %8.2f ms vs %8.2f ms  ratio %.2f (goal <= %.2f)%s\n", label, c->at("ours_ms"),
                  c->at("reference_ms"), ratio, goal, ratio <= goal ? "" : "  ABOVE GOAL");
    }
  }
  return 0;
}
