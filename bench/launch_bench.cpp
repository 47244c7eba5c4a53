// bench_launch — how long the program takes to start, beside a bare
// cpp-httplib program started to its first answer.
//
// Three starts are timed, in turn, `runs` times each, from the spawn:
//   - the bare program (bench_launch_bare_http): until its first HTTP answer;
//   - `tessary --version`: until it has exited;
//   - a launch (`tessary --no-window --port 0 --data-root <fresh folder>`): until its
//     "Open http://..." line arrives, after which it is stopped.
// Medians are printed with the CPU time each child used (user + system, the
// launch's up to its stop), the ratios against the bare program, and the
// number of shared libraries each program maps before main (the loader's own
// list, LD_TRACE_LOADED_OBJECTS, without the vDSO). The launches keep their
// profiles on a real disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp).
//
// Usage: bench_launch [--program PATH] [runs]
//   --program  the program to measure (default: the one built beside this
//              build, so another build's copy can be measured side by side)
//   runs       starts of each kind (default 15)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "launched_child.hpp"

namespace {

namespace fs = std::filesystem;

using namespace tessary::bench;

// GET / on the loopback port; true once the first bytes of an answer came.
bool answered(int port) {
  const int socket = send_loopback_get(port, "/");
  bool ok = socket >= 0;
  char buffer[256];
  ok = ok && ::read(socket, buffer, sizeof buffer) > 0;
  ::close(socket);
  return ok;
}

struct Sample {
  double wall = 0;
  double cpu = 0;
};

Sample time_bare(const std::string& bare) {
  const Clock::time_point start = Clock::now();
  Child child = spawn({bare});
  const std::optional<std::string> line = first_line(child.out);
  if (!line || !answered(std::stoi(*line))) {
    finish(child, true);
    throw std::runtime_error("the bare program did not answer");
  }
  const Clock::time_point end = Clock::now();
  return {milliseconds(end - start), finish(child, true)};
}

Sample time_version(const std::string& program) {
  const Clock::time_point start = Clock::now();
  Child child = spawn({program, "--version"});
  const double cpu = finish(child, false);
  return {milliseconds(Clock::now() - start), cpu};
}

Sample time_launch(const std::string& program, const fs::path& profile) {
  fs::remove_all(profile);
  fs::create_directories(profile);
  const Clock::time_point start = Clock::now();
  Child child = spawn({program, "--no-window", "--port", "0", "--data-root", profile.string()});
  const std::optional<std::string> line = first_line(child.out);
  const Clock::time_point end = Clock::now();
  const double cpu = finish(child, true);
  if (!line || !line->starts_with("Open http://127.0.0.1:"))
    throw std::runtime_error("the launch printed no Open line");
  return {milliseconds(end - start), cpu};
}

// Shared libraries the loader maps for `program` before its main.
int libraries_before_main(const std::string& program) {
  Child child = spawn({program}, {"LD_TRACE_LOADED_OBJECTS=1"});
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(child.out, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  finish(child, false);
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find("linux-vdso") == std::string::npos && line.find_first_not_of(" \t") != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = TESSARY_PROGRAM;
  int runs = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--program" && i + 1 < argc) {
      program = fs::absolute(argv[++i]).string();
    } else {
      runs = std::max(1, std::atoi(argument.c_str()));
    }
  }
  const std::string bare = TESSARY_BARE_HTTP;
  const fs::path work = disk_root() / ("bench_launch-" + std::to_string(::getpid()));
  fs::create_directories(work);

  std::printf("program: %s\nload average before: %s\n", program.c_str(), load_average().c_str());
  std::vector<double> bare_wall, bare_cpu, version_wall, version_cpu, launch_wall, launch_cpu;
  try {
    // A start of each first, untimed, so every timed one finds the files in
    // the page cache.
    time_bare(bare);
    time_version(program);
    time_launch(program, work / "warm-up");
    for (int run = 0; run < runs; ++run) {
      const Sample b = time_bare(bare);
      const Sample v = time_version(program);
      const Sample l = time_launch(program, work / ("profile-" + std::to_string(run)));
      bare_wall.push_back(b.wall);
      bare_cpu.push_back(b.cpu);
      version_wall.push_back(v.wall);
      version_cpu.push_back(v.cpu);
      launch_wall.push_back(l.wall);
      launch_cpu.push_back(l.cpu);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_launch: %s\n", error.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);

  const double reference = median(bare_wall);
  std::printf("load average after: %s\nruns: %d each, medians\n\n", load_average().c_str(), runs);
  std::printf("%-44s %9s %9s %7s %10s\n", "start", "wall ms", "CPU ms", "ratio", "libraries");
  std::printf("%-44s %9.1f %9.1f %7.2f %10d\n", "bare cpp-httplib program, to its first answer", reference,
              median(bare_cpu), 1.0, libraries_before_main(bare));
  const int libraries = libraries_before_main(program);
  std::printf("%-44s %9.1f %9.1f %7.2f %10d\n", "tessary --version, to its exit", median(version_wall),
              median(version_cpu), median(version_wall) / reference, libraries);
  std::printf("%-44s %9.1f %9.1f %7.2f %10d\n", "tessary launch, to its \"Open\" line", median(launch_wall),
              median(launch_cpu), median(launch_wall) / reference, libraries);
  std::printf("\n(CPU of a launch: from its start to its stop after the \"Open\" line)\n");
  return 0;
}
