// The idle service's resident memory after a burst of parallel work: the
// real program (`tessary`, over a fresh data root on a real disk) answers
// four rounds of twenty parallel compositor previews, each a new 1024 x 1024
// draft of colour boxes with shadows, text and paint; its resident set is
// read from /proc before the burst and once it is idle again. Three starts
// side by side in one run:
// - as shipped: the heap's arenas capped and freed memory returned after
//   large work (core/heap_memory.hpp);
// - no cap: MALLOC_ARENA_MAX=64 (glibc's own cap on 8 cores), memory still
//   returned;
// - neither: no cap and TESSARY_HEAP_RETURN=off, the heap as glibc keeps it.
// The idle figure as shipped should stay near the one-at-a-time figure (about
// twice the figure before the burst), far below the uncapped one; the burst's
// time shows what the cap costs the previews.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"

namespace {

using namespace tessary;
using core::Json;
namespace fs = std::filesystem;

constexpr int PARALLEL = 20;
constexpr int ROUNDS = 4;

struct Start {
  const char* label;
  std::vector<std::pair<const char*, const char*>> environment;
};

// A child running the program, stopped and reaped when this ends.
class RunningService {
 public:
  RunningService(const fs::path& program, const fs::path& data_root, const Start& start) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      for (const auto& [name, value] : start.environment) ::setenv(name, value, 1);
      ::execl(program.c_str(), program.c_str(), "--no-window", "--port", "0", "--development", "--data-root",
              data_root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // "Open http://127.0.0.1:<port>/session/bootstrap#<secret>"
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const auto colon = line.find("127.0.0.1:");
    if (colon == std::string::npos) throw std::runtime_error("the service did not start: " + line);
    port_ = std::stoi(line.substr(colon + 10));
  }
  ~RunningService() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

  // VmRSS in MB.
  double resident_mb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A draft no other request of the run asks for: its colours name it.
Json draft(int round, int index) {
  const int shade = (round * PARALLEL + index) % 250;
  Json strokes = Json::array();
  for (int s = 0; s < 40; ++s) {
    Json points = Json::array();
    for (int p = 0; p < 50; ++p) points.push_back(Json::array({0.02 * p, 0.025 * s + 0.001 * index, 1}));
    strokes.push_back({{"color", "#ff8800"}, {"size", 0.01}, {"hardness", 0.5}, {"points", points}});
  }
  Json layers = Json::array();
  for (int i = 0; i < 4; ++i) {
    layers.push_back({{"layer_id", "box" + std::to_string(i)},
                      {"kind", "color"},
                      {"fill", {{"color", "#3366" + std::string(i % 2 ? "cc" : "99") + "ff"}}},
                      {"effects", {{"shadow_enabled", true}, {"shadow_blur", 0.02}, {"glow_enabled", i == 0}}},
                      {"x", 0.2 + 0.2 * i},
                      {"scale", 0.3}});
  }
  layers.push_back({{"layer_id", "title"},
                    {"kind", "text"},
                    {"text", {{"content", "Round " + std::to_string(round) + " draft " + std::to_string(index)}}}});
  layers.push_back({{"layer_id", "paint"}, {"kind", "paint"}, {"paint", {{"strokes", strokes}}}});
  return {{"version", 6},
          {"canvas", {{"width", 1024}, {"height", 1024}, {"background", Json::array({shade, 20, 40, 255})}}},
          {"layers", layers},
          {"sources", Json::object()}};
}

std::string session_of(int index) {
  char text[40];
  std::snprintf(text, sizeof text, "0b8e4c1e-5d7a-4f3b-9c2d-%012d", index);
  return text;
}

struct Figures {
  double before = 0, after = 0, burst_seconds = 0;
  int failures = 0;
};

Figures measure(const fs::path& program, const Start& start) {
  const fs::path root = bench::disk_root() / ("tessary-idle-memory-" + std::to_string(::getpid()));
  fs::remove_all(root);
  Figures figures;
  {
    RunningService service(program, root, start);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    figures.before = service.resident_mb();
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < ROUNDS; ++round) {
      std::vector<std::thread> clients;
      std::vector<int> statuses(PARALLEL, 0);
      for (int i = 0; i < PARALLEL; ++i) {
        clients.emplace_back([&, i] {
          httplib::Client client("127.0.0.1", service.port());
          client.set_read_timeout(std::chrono::seconds(600));
          const Json body = {{"state", draft(round, i)}, {"session_id", session_of(i)}};
          auto answer = client.Post("/api/compositor/preview", core::to_compact_json(body), "application/json");
          statuses[static_cast<std::size_t>(i)] = answer ? answer->status : 0;
        });
      }
      for (auto& client : clients) client.join();
      for (const int status : statuses) figures.failures += status == 200 ? 0 : 1;
    }
    figures.burst_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Idle: nothing runs; what the heap keeps now, it keeps.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    figures.after = service.resident_mb();
  }
  fs::remove_all(root);
  return figures;
}

}  // namespace

int main() {
  const fs::path program = TESSARY_PROGRAM;
  const Start starts[] = {
      {"as shipped (capped, returned)", {}},
      {"no cap (MALLOC_ARENA_MAX=64)", {{"MALLOC_ARENA_MAX", "64"}}},
      {"neither (no cap, nothing returned)", {{"MALLOC_ARENA_MAX", "64"}, {"TESSARY_HEAP_RETURN", "off"}}},
  };
  std::printf("%d rounds of %d parallel 1024 x 1024 compositor previews, data root under %s\n", ROUNDS, PARALLEL,
              bench::disk_root().c_str());
  for (const Start& start : starts) {
    const Figures f = measure(program, start);
    std::printf("%-38s resident before %7.1f MB, idle after %7.1f MB, burst %6.2f s%s\n", start.label, f.before,
                f.after, f.burst_seconds, f.failures ? "  (some previews failed)" : "");
    std::fflush(stdout);
  }
  return 0;
}
