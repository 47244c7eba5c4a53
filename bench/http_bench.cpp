// http_bench — the service as shipped against the bare HTTP library.
//
// Serves GET /api/session/ready on loopback from:
// - a bare cpp-httplib server with TCP_NODELAY answering the same bytes (the
//   anchor), measured before and after the others, and its mean used;
// - the whole application (`create_app`, its real operational journal
//   writing `events.jsonl`, its HttpServer) with its data root on a real disk
//   folder ($TESSARY_BENCH_DISK_DIR, default /var/tmp);
// - the same with its data root on /dev/shm;
// - the service chain alone (the layers and router of the application, with
//   a journal that records nothing), which tells the journal's share apart.
// Each server is warmed up with a one-second load before it is timed, then
// loaded with `wrk -t2 -c16 -d<seconds>s`; the program prints every rate and
// each over the bare anchor.
//
// Then the journal alone, on each root: 16 threads record 20,000 requests
// each through `OperationalDiagnostics::request` (after a warm-up round),
// and the program prints the wall time per call in the recording thread and
// the process's CPU time per recorded request (the writer thread's included)
// until everything is in the file. Usage: bench_http [seconds] (default 5).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "diagnostics/diagnostics_journal.hpp"
#include "server/http_server.hpp"
#include "server/local_api_security.hpp"
#include "server/request_diagnostics.hpp"
#include "server/service_layers.hpp"
#include "service_bench_support.hpp"

namespace {

using namespace tessary;

class NullJournal final : public server::RequestJournal {
 public:
  void request(std::string_view, std::string_view, std::string_view, std::int64_t, double,
               std::string_view) noexcept override {}
};

double requests_per_second(int port, int seconds) {
  const std::string command = "wrk -t2 -c16 -d" + std::to_string(seconds) +
                              "s -H 'Host: 127.0.0.1:" + std::to_string(port) +
                              "' http://127.0.0.1:" + std::to_string(port) + "/api/session/ready 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, pipe)) {
    std::sscanf(line, "Requests/sec: %lf", &rate);
  }
  ::pclose(pipe);
  return rate;
}

// A one-second load first, so that no server is timed while its threads,
// connections and files are still being set up.
double warm_rate(int port, int seconds) {
  requests_per_second(port, 1);
  return requests_per_second(port, seconds);
}

std::filesystem::path disk_root() {
  if (const char* dir = std::getenv("TESSARY_BENCH_DISK_DIR"); dir != nullptr && *dir != '\0') return dir;
  return "/var/tmp";
}

// The bytes the journal wrote during a run, to show the load reached it.
std::uintmax_t journal_bytes(const std::filesystem::path& data_root) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_root, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("events.jsonl")) total += entry.file_size(error);
  }
  return total;
}

double service_rate(const std::filesystem::path& root, int seconds, const char* label) {
  bench::BenchService service(
      "http", [](graph::NodeRegistry&) {}, {}, root);
  const double rate = warm_rate(service.port(), seconds);
  std::printf("%-34s %8.0f requests/s  (journal files: %ju bytes, root %s)\n", label, rate,
              journal_bytes(service.data_root()), root.c_str());
  return rate;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void journal_cost(const std::filesystem::path& parent, const char* label) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 20'000;
  const std::filesystem::path folder = parent / ("tessary-journal-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  {
    diagnostics::OperationalDiagnostics journal(folder);
    const std::string request_id(32, 'a');
    const auto round = [&](int per_thread) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < per_thread; ++i) journal.request(request_id, "/api/session/ready", "GET", 200, 0.05);
        });
      }
      for (auto& thread : threads) thread.join();
      journal.flush();
    };
    round(kPerThread / 10);
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    round(kPerThread);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const double cpu = cpu_seconds() - cpu_before;
    const double calls = static_cast<double>(kThreads) * kPerThread;
    std::printf("journal alone, %-18s %6.2f us wall per call per thread, %6.2f us CPU per request\n", label,
                wall * 1e6 * kThreads / calls, cpu * 1e6 / calls);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  httplib::Server bare;
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(1000);  // the same keep-alive as ours, so only the layers differ
  bare.set_keep_alive_timeout(2);
  bare.new_task_queue = [] { return new httplib::ThreadPool(64); };
  bare.Get("/api/session/ready", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ready"})", "application/json");
  });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });

  const double bare_before = warm_rate(bare_port, seconds);
  std::printf("%-34s %8.0f requests/s\n", "bare cpp-httplib (before)", bare_before);

  const double shm = service_rate("/dev/shm", seconds, "service, data root on /dev/shm");
  const double disk = service_rate(disk_root(), seconds, "service, data root on disk");

  double chain = 0;
  {
    server::Application application;
    auto session = std::make_shared<server::LocalApiLaunchSession>(server::LocalApiSecurityConfig::development());
    server::register_session_routes(application.router(), session);
    auto journal = std::make_shared<NullJournal>();
    server::install_service_layers(application,
                                   server::ServiceLayerOptions{session, [journal] { return journal; }, {}});
    server::HttpServer ours(application.handler());
    const int port = ours.bind(0);
    ours.start();
    chain = warm_rate(port, seconds);
    ours.stop();
  }
  std::printf("%-34s %8.0f requests/s\n", "service chain, no journal", chain);

  const double bare_after = warm_rate(bare_port, seconds);
  std::printf("%-34s %8.0f requests/s\n", "bare cpp-httplib (after)", bare_after);
  bare.stop();
  bare_thread.join();

  const double anchor = (bare_before + bare_after) / 2;
  const auto ratio = [&](double rate) { return anchor > 0 ? rate / anchor : 0.0; };
  std::printf("ratio over bare (mean of both):    disk %.2f   /dev/shm %.2f   chain alone %.2f\n", ratio(disk),
              ratio(shm), ratio(chain));
  journal_cost(disk_root(), "data on disk:");
  journal_cost("/dev/shm", "data on /dev/shm:");
  return anchor > 0 && disk > 0 && shm > 0 ? 0 : 1;
}
