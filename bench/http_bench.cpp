// http_bench — the service as shipped against the bare HTTP library.
//
// Serves GET /api/session/ready on loopback from:
// - a bare cpp-httplib server with TCP_NODELAY answering the same bytes (the
//   anchor);
// - the whole application (`create_app`, its real operational journal
//   writing `events.jsonl`, its HttpServer) with its data root on a real disk
//   folder ($TESSARY_BENCH_DISK_DIR, default /var/tmp), and the same with its
//   data root on /dev/shm;
// - the service chain alone (the layers and router of the application, with
//   a journal that records nothing), which tells the journal's share apart.
// The bare server and the service on disk run in turns (bare, service,
// service, bare, ...: three turns each), once on an otherwise idle program
// and once while one spinning process per core loads the whole machine, so
// both sides of a pair meet the same load; the ratio is the sum of the
// service's rates over the sum of the bare server's. Each timed load is
// `wrk -t2 -c16 -d<seconds>s` after a one-second warm-up of that server.
//
// Then the service chain with the qualification's request trace installed
// against the same chain without it, in turns (three each; goal: the
// untraced rate at most 1.05 times the traced one).
//
// Then the journal alone, on each root: 16 threads record 20,000 requests
// each through `OperationalDiagnostics::request` (after a warm-up round),
// and the program prints the wall time per call in the recording thread and
// the process's CPU time per recorded request (the writer thread's included)
// until everything is in the file. Usage: bench_http [seconds] (default 5);
// bench_http <seconds> trace runs the request trace's pair alone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include "qualification/request_trace.hpp"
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

double service_rate(bench::BenchService& service, int seconds, const char* label) {
  const double rate = warm_rate(service.port(), seconds);
  std::printf("%-34s %8.0f requests/s  (journal files: %ju bytes)\n", label, rate, journal_bytes(service.data_root()));
  return rate;
}

// One process per core spinning at the normal priority, until it goes.
class CoreLoad {
 public:
  CoreLoad() {
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~CoreLoad() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  CoreLoad(const CoreLoad&) = delete;
  CoreLoad& operator=(const CoreLoad&) = delete;

 private:
  std::vector<pid_t> children_;
};

// The bare server and the service on disk in turns, the order swapped every
// turn; the service's summed rate over the bare server's.
double pair_in_turns(int bare_port, bench::BenchService& service, int seconds, const char* condition) {
  constexpr int TURNS = 3;
  double bare = 0, ours = 0;
  for (int turn = 0; turn < TURNS; ++turn) {
    const bool bare_first = turn % 2 == 0;
    const double first = warm_rate(bare_first ? bare_port : service.port(), seconds);
    const double second = warm_rate(bare_first ? service.port() : bare_port, seconds);
    bare += bare_first ? first : second;
    ours += bare_first ? second : first;
  }
  std::printf("%-34s bare %8.0f  service on disk %8.0f requests/s  ratio %.2f (goal >= 0.90)%s\n", condition,
              bare / TURNS, ours / TURNS, bare > 0 ? ours / bare : 0.0,
              bare > 0 && ours / bare >= 0.9 ? "" : "  BELOW GOAL");
  return bare > 0 ? ours / bare : 0.0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void journal_cost(const std::filesystem::path& parent, const char* label) {
  constexpr int THREADS = 16;
  constexpr int PER_THREAD = 20'000;
  const std::filesystem::path folder = parent / ("tessary-journal-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  {
    diagnostics::OperationalDiagnostics journal(folder);
    const std::string request_id(32, 'a');
    const auto round = [&](int per_thread) {
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < per_thread; ++i) journal.request(request_id, "/api/session/ready", "GET", 200, 0.05);
        });
      }
      for (auto& thread : threads) thread.join();
      journal.flush();
    };
    round(PER_THREAD / 10);
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    round(PER_THREAD);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const double cpu = cpu_seconds() - cpu_before;
    const double calls = static_cast<double>(THREADS) * PER_THREAD;
    std::printf("journal alone, %-18s %6.2f us wall per call per thread, %6.2f us CPU per request\n", label,
                wall * 1e6 * THREADS / calls, cpu * 1e6 / calls);
  }
  std::filesystem::remove_all(folder);
}

// The service chain alone (no journal), with or without the request trace,
// serving on a port of its own while it lives.
class ChainServer {
 public:
  explicit ChainServer(bool traced) {
    session_ = std::make_shared<server::LocalApiLaunchSession>(server::LocalApiSecurityConfig::development());
    server::register_session_routes(application_.router(), session_);
    auto journal = std::make_shared<NullJournal>();
    server::install_service_layers(application_,
                                   server::ServiceLayerOptions{session_, [journal] { return journal; }, {}});
    if (traced) application_.add_layer_inside_outermost(trace_->layer());
    server_ = std::make_unique<server::HttpServer>(application_.handler());
    port_ = server_->bind(0);
    server_->start();
  }
  ~ChainServer() { server_->stop(); }
  int port() const { return port_; }
  std::size_t traced() const { return trace_->size(); }

 private:
  server::Application application_;
  std::shared_ptr<server::LocalApiLaunchSession> session_;
  std::shared_ptr<qualification::FixtureRequestTrace> trace_ = std::make_shared<qualification::FixtureRequestTrace>();
  std::unique_ptr<server::HttpServer> server_;
  int port_ = 0;
};

void trace_in_turns(int seconds) {
  constexpr int TURNS = 3;
  const ChainServer plain(false);
  const ChainServer traced(true);
  double without = 0, with = 0;
  for (int turn = 0; turn < TURNS; ++turn) {
    const bool plain_first = turn % 2 == 0;
    const double first = warm_rate(plain_first ? plain.port() : traced.port(), seconds);
    const double second = warm_rate(plain_first ? traced.port() : plain.port(), seconds);
    without += plain_first ? first : second;
    with += plain_first ? second : first;
  }
  std::printf("%-34s without %8.0f  with trace %8.0f requests/s  ratio %.3f (goal <= 1.05; %zu entries)\n",
              "chain, request trace in turns:", without / TURNS, with / TURNS, with > 0 ? without / with : 0.0,
              traced.traced());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // "bench_http <seconds> trace": the request trace's pair alone.
  if (argc > 2 && std::string_view(argv[2]) == "trace") {
    trace_in_turns(seconds);
    return 0;
  }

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

  double shm = 0, idle_ratio = 0, loaded_ratio = 0;
  {
    bench::BenchService on_shm(
        "http", [](graph::NodeRegistry&) {}, {}, "/dev/shm");
    shm = service_rate(on_shm, seconds, "service, data root on /dev/shm");
  }
  {
    bench::BenchService on_disk(
        "http", [](graph::NodeRegistry&) {}, {}, disk_root());
    idle_ratio = pair_in_turns(bare_port, on_disk, seconds, "in turns, idle:");
    {
      const CoreLoad load;
      loaded_ratio = pair_in_turns(bare_port, on_disk, seconds, "in turns, every core loaded:");
    }
    std::printf("journal files of the service on disk: %ju bytes (root %s)\n", journal_bytes(on_disk.data_root()),
                disk_root().c_str());
  }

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
  trace_in_turns(seconds);

  const double bare_after = warm_rate(bare_port, seconds);
  std::printf("%-34s %8.0f requests/s\n", "bare cpp-httplib (last)", bare_after);
  bare.stop();
  bare_thread.join();

  const auto ratio = [&](double rate) { return bare_after > 0 ? rate / bare_after : 0.0; };
  std::printf(
      "ratio over bare:  disk idle %.2f   disk loaded %.2f   /dev/shm %.2f   chain alone %.2f "
      "(the last two over the last bare run)\n",
      idle_ratio, loaded_ratio, ratio(shm), ratio(chain));
  journal_cost(disk_root(), "data on disk:");
  journal_cost("/dev/shm", "data on /dev/shm:");
  return idle_ratio > 0 && loaded_ratio > 0 && shm > 0 ? 0 : 1;
}
