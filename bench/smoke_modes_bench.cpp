// bench_smoke_modes — what the launcher's smoke modes cost beside a plain
// launch on the same smoke root, measured side by side in one run.
//
// Each kind is timed in turn, `runs` times, from the spawn to the child's
// end (wall time), on one smoke root on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
//   - launch (the anchor): `tessary --port 0 --no-window` with only
//     KIV_SMOKE_ROOT set, stopped (SIGTERM) once its Open line arrived and
//     waited for;
//   - persistence: KIV_SMOKE_TEST=persistence, until it exits; its median
//     against the launch's is the persistence ratio (goal: at most 1.2);
//   - checks: bench_node_checks_bare, the node checks called in-process on a
//     started application, the time of the call alone;
//   - nodes: KIV_SMOKE_TEST=nodes, until it exits; its median against the
//     launch's plus the checks' is the nodes ratio (goal: at most 1.1).
// The medians, the ratios and the load average are printed.
//
// Usage: bench_smoke_modes [runs]   (default 7)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "launched_child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary::bench;

const std::string PROGRAM = TESSARY_PROGRAM;
const std::string BARE_CHECKS = TESSARY_BARE_CHECKS;

// The wall time from the spawn to the end of a run that ends by itself.
double run_to_exit(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  const Clock::time_point start = Clock::now();
  Child child = spawn(arguments, environment);
  finish(child, false);
  return milliseconds(Clock::now() - start);
}

double launch_until_ready_then_stop(const fs::path& root) {
  const Clock::time_point start = Clock::now();
  Child child = spawn({PROGRAM, "--port", "0", "--no-window"}, {"KIV_SMOKE_ROOT=" + root.string(), "KIV_SMOKE_TEST="});
  const std::optional<std::string> line = first_line(child.out);
  finish(child, true);
  if (!line || !line->starts_with("Open http://127.0.0.1:"))
    throw std::runtime_error("the launch printed no Open line");
  return milliseconds(Clock::now() - start);
}

double smoke_run(const fs::path& root, const std::string& mode) {
  const fs::path report = root.parent_path() / "receipts" / "smoke.json";
  fs::create_directories(report.parent_path());
  return run_to_exit({PROGRAM, "--port", "0"}, {"KIV_SMOKE_TEST=" + mode, "KIV_SMOKE_ROOT=" + root.string(),
                                                "KIV_SMOKE_REPORT=" + report.string()});
}

double bare_checks(const fs::path& data_root) {
  Child child = spawn({BARE_CHECKS, data_root.string()});
  const std::optional<std::string> line = first_line(child.out);
  finish(child, false);
  if (!line) throw std::runtime_error("the bare checks printed no time");
  return std::stod(*line);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path work = disk_root() / ("bench-smoke-modes-" + std::to_string(::getpid()));
  const fs::path root = work / "root";
  fs::create_directories(root);
  std::vector<double> launches, persistence, checks, nodes;
  try {
    // One warm-up of each, so the first timed runs do not pay the profile's creation.
    launch_until_ready_then_stop(root);
    smoke_run(root, "nodes");
    for (int i = 0; i < runs; ++i) {
      launches.push_back(launch_until_ready_then_stop(root));
      persistence.push_back(smoke_run(root, "persistence"));
      checks.push_back(bare_checks(root / "Tessary Data"));
      nodes.push_back(smoke_run(root, "nodes"));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_smoke_modes: %s\n", error.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);
  const double launch = median(launches);
  const double persist = median(persistence);
  const double check = median(checks);
  const double node = median(nodes);
  std::printf("runs %d, %s\n", runs, load_average().c_str());
  std::printf("launch on the smoke root, ready then stopped  %9.1f ms (anchor)\n", launch);
  std::printf("persistence run, exec to exit                 %9.1f ms  ratio %.3f (goal <= 1.2)\n", persist,
              persist / launch);
  std::printf("node checks called bare                       %9.1f ms\n", check);
  std::printf(
      "nodes run, exec to exit                       %9.1f ms  ratio %.3f against launch + checks (goal <= 1.1)\n",
      node, node / (launch + check));
  return 0;
}
