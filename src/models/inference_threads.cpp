#include "models/inference_threads.hpp"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/file_primitives.hpp"
#include "models/internal/network_module.hpp"

namespace tessary::models {

namespace {

std::once_flag chosen_once;
InferenceThreads chosen;

struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The "cpuN" lines of a /proc/stat text: user, nice, system, idle, iowait,
// irq, softirq and steal ticks (guest time is already counted in user).
std::unordered_map<int, CpuTicks> per_cpu_ticks(std::string_view text) {
  std::unordered_map<int, CpuTicks> ticks;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    int cpu = 0;
    auto [at, error] = std::from_chars(line.data(), line.data() + line.size(), cpu);
    if (error != std::errc()) continue;
    CpuTicks counts;
    bool whole = true;
    for (int field = 0; field < 8; ++field) {
      while (at < line.data() + line.size() && *at == ' ') ++at;
      std::uint64_t value = 0;
      auto [next, field_error] = std::from_chars(at, line.data() + line.size(), value);
      if (field_error != std::errc()) {
        whole = field >= 4;  // very old kernels end the line after idle
        break;
      }
      at = next;
      counts.total += value;
      if (field != 3 && field != 4) counts.busy += value;
    }
    if (whole) ticks[cpu] = counts;
  }
  return ticks;
}

// "" where it cannot be read, which gives no figure.
std::string read_proc_stat() {
  try {
    return core::read_file("/proc/stat");
  } catch (const std::exception&) {
    return {};
  }
}

// The CPUs this process may run on (taskset, cgroup cpusets), or none when
// the mask cannot be read.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace

int physical_cores_among(const std::filesystem::path& cpu_root, const std::vector<int>& cpus) {
  // Hardware threads of one core share a siblings list: one list, one core.
  std::set<std::string> cores;
  for (const int cpu : cpus) {
    std::ifstream in(cpu_root / ("cpu" + std::to_string(cpu)) / "topology" / "thread_siblings_list");
    std::string siblings;
    if (!std::getline(in, siblings) || siblings.empty()) return static_cast<int>(cpus.size());
    cores.insert(siblings);
  }
  return static_cast<int>(cores.size());
}

double busy_cores_between(std::string_view stat_before, std::string_view stat_after,
                          const std::vector<int>& allowed) {
  const auto before = per_cpu_ticks(stat_before);
  const auto after = per_cpu_ticks(stat_after);
  double busy = 0;
  for (const int cpu : allowed) {
    const auto first = before.find(cpu);
    const auto second = after.find(cpu);
    if (first == before.end() || second == after.end()) return std::numeric_limits<double>::quiet_NaN();
    if (second->second.total <= first->second.total || second->second.busy < first->second.busy) continue;
    busy += static_cast<double>(second->second.busy - first->second.busy) /
            static_cast<double>(second->second.total - first->second.total);
  }
  return busy;
}

InferenceThreads inference_threads_for(int requested, int default_threads, int cores, double load) noexcept {
  // One product on one thread: the bands of rows spread it over the team.
  if (requested > 0) return {.intra_op = requested, .blas = 1};
  int threads = std::max(1, default_threads);
  if (cores > 0 && std::isfinite(load) && load > 0) {
    // To the nearest core: a few ticks of a daemon do not take a core away.
    const double idle = static_cast<double>(cores) - std::round(load);
    threads = std::clamp(static_cast<int>(idle), 1, threads);
  }
  return {.intra_op = threads, .blas = 1};
}

void apply_inference_threads(const InferenceThreads& threads) { network_module().apply_threads(threads, false); }

InferenceThreads configure_inference_threads(int requested) {
  // Opened first: without the module nothing is chosen, and the call throws.
  const LocalNetworkModule& module = network_module();
  std::call_once(chosen_once, [&] {
    // The machine's load average counts work on CPUs this process may not
    // use (a build pinned to other cores would leave it one thread on four
    // idle cores), so the CPUs it may use are watched for a moment instead.
    const int online = std::max(1, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
    const std::vector<int> cpus = allowed_cpus();
    const int cores = cpus.empty() ? online : static_cast<int>(cpus.size());
    double load = std::numeric_limits<double>::quiet_NaN();
    if (requested <= 0 && !cpus.empty()) {
      const std::string before = read_proc_stat();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      load = busy_cores_between(before, read_proc_stat(), cpus);
    }
    if (requested <= 0 && !std::isfinite(load)) {
      double average[1] = {0};
      if (::getloadavg(average, 1) == 1) load = average[0] * cores / online;
    }
    // One team thread per physical core the process may use. libtorch's own
    // default counts the machine's cores its own way (half of them on some
    // machines without hardware threads); it stands where OMP_NUM_THREADS
    // chooses it.
    const int default_threads = std::getenv("OMP_NUM_THREADS") != nullptr || cpus.empty()
                                    ? module.default_intra_op_threads()
                                    : physical_cores_among("/sys/devices/system/cpu", cpus);
    chosen = inference_threads_for(requested, default_threads, cores, load);
    module.apply_threads(chosen, true);
  });
  return chosen;
}

}  // namespace tessary::models
