// Side by side, in alternating rounds (so a machine busy with other work
// slows both alike), each figure the sum over its rounds:
// - 1,000 `/bin/true` children run through the media process owner
//   (`run_media_process`: standard input on /dev/null, output and errors
//   captured through pipes, the child registered and released) against a bare
//   posix_spawn / waitpid loop with the same pipes read to their end;
// - `render_clip` of a 10 s 1080p30 source with audio into a cache folder on
//   a real disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp), each round a miss,
//   against its own argument list run directly (spawned and waited for,
//   writing a plain file);
// - a render-cache hit of that clip (its key, the file found, the file
//   hashed) against OpenSSL's SHA-256 of the same file read in 1 MiB chunks.
//
//   build/bench/bench_media_processes [render rounds]   (default 3)
//
// Prints ratio = ours / reference with the load average beside it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_support.hpp"
#include "media/clip_render.hpp"
#include "media/media_probe.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tessary;

using bench::load_average;
using bench::timed;

void drain_to_end(int fd) {
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

// The plain way: the same three streams, the two output pipes read to their
// end, the child waited for.
int bare_run(const std::vector<std::string>& argv, bool capture) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (capture && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  if (capture) {
    ::close(out[1]);
    ::close(err[1]);
    drain_to_end(out[0]);
    drain_to_end(err[0]);
    ::close(out[0]);
    ::close(err[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string openssl_sha256(const fs::path& path) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

void print_ratio(const char* what, double ours, double reference) {
  std::printf("%-44s ours %9.3f s  reference %9.3f s  ratio %.3f  (%s)\n", what, ours, reference, ours / reference,
              load_average().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int render_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  // 1,000 short children, in rounds of 100.
  {
    double ours = 0;
    double reference = 0;
    const std::vector<std::string> command{"/bin/true"};
    for (int i = 0; i < 20; ++i) {  // warm both paths
      media::run_media_process(command);
      bare_run(command, true);
    }
    for (int round = 0; round < 10; ++round) {
      ours += timed([&] {
        for (int i = 0; i < 100; ++i) media::run_media_process(command);
      });
      reference += timed([&] {
        for (int i = 0; i < 100; ++i) bare_run(command, true);
      });
    }
    print_ratio("1,000 children through the owner", ours, reference);
  }

  const fs::path folder = bench::work_folder(bench::disk_root(), "tessary-media-bench");
  const fs::path ffmpeg = media::resolve_tool("ffmpeg");
  const fs::path source = folder / "source.mp4";
  std::printf("making a 10 s 1080p30 source with audio...\n");
  std::fflush(stdout);
  media::run_media_process_checked(bench::source_clip_command(ffmpeg, source));
  const media::Clip clip = media::source_clip(media::probe_source(source, media::resolve_tool("ffprobe")), "take");
  const fs::path cache = folder / "renders";
  const auto no_cancel = [] {};

  // Render misses against the command run directly.
  {
    media::render_key(clip, ffmpeg);  // the tool's version read, once per process
    double ours = 0;
    double reference = 0;
    for (int round = 0; round < render_rounds; ++round) {
      fs::remove_all(cache);
      ours += timed([&] { media::render_clip(clip, cache, ffmpeg, no_cancel); });
      const fs::path direct = folder / "direct.mp4";
      const auto command = media::render_command(clip, {}, ffmpeg, direct);
      reference += timed([&] { bare_run(command, false); });
      fs::remove(direct);
    }
    print_ratio("render_clip, 10 s 1080p30 with audio", ours, reference);
  }

  // Cache hits against hashing the file.
  {
    const media::VideoArtifact artifact = media::render_clip(clip, cache, ffmpeg, no_cancel);
    double ours = 0;
    double reference = 0;
    for (int round = 0; round < 50; ++round) {
      ours += timed([&] { media::render_clip(clip, cache, ffmpeg, no_cancel); });
      reference += timed([&] {
        if (openssl_sha256(artifact.path).empty()) std::abort();
      });
    }
    print_ratio("render_clip cache hit vs SHA-256 of the file", ours, reference);
    std::printf("(the render is %.1f MB)\n", static_cast<double>(fs::file_size(artifact.path)) / 1e6);
  }
  bench::remove_work_folders();
  return 0;
}
