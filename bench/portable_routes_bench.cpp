// portable_routes_bench — the Library package routes of the whole service
// against the package code they wrap, measured in turns in one run on a real
// disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - export: `POST /api/portable/library/export` of a Library whose output
//   folder holds one incompressible image of <MiB> (default 1024), read to
//   the end by a client here, against `write_package` of the same contents
//   to a file plus a bare cpp-httplib route sending that file to the same
//   client (goal 1.1x);
// - import: `POST /api/portable/library/import` of that package (streamed
//   from disk over loopback, read, the output copied into the output
//   folder) against `read_package` of the file (goal 1.15x).
// The imported assets and outputs are removed between turns so each turn
// does the same work. Usage: bench_portable_routes [MiB] [turns] (default
// 1024 MiB, 2 turns).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "disk_root.hpp"
#include "form_upload.hpp"
#include "packages/portable_import.hpp"
#include "packages/portable_package.hpp"
#include "service_bench_support.hpp"
#include "settings/config_store.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using Clock = std::chrono::steady_clock;
using core::Json;

// Uses the steady clock, so a change of the system time during a long turn cannot distort the
// result.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_noise(const fs::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block(1 << 20, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  // Writes whole blocks of 1 MiB, so a size in between would be rounded up. The caller passes a
  // multiple of 1 MiB. The state runs on from block to block, so the blocks differ and the package
  // cannot shrink them.
  for (std::uint64_t written = 0; written < bytes; written += block.size()) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(block.data() + i, &state, 8);
    }
    // A short write, as on a full disk, ends the program with status 2 before anything has been
    // measured.
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::exit(2);
  }
  ::fsync(fd);
  ::close(fd);
}

// Reads a whole answer body and drops it; the status.
int download(int port, const std::string& method, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  // Allows up to ten minutes without data, so that a slow answer to a large export is not cut off.
  client.set_read_timeout(std::chrono::seconds(600));
  httplib::Request request;
  request.method = method;
  request.path = path;
  if (method == "POST") {
    request.headers.emplace("Content-Type", "application/json");
    request.body = "{}";
  }
  // Returning true asks for more. Taking the body piece by piece keeps a package of a gigabyte or
  // more out of this process's memory.
  request.content_receiver = [](const char*, std::size_t, std::uint64_t, std::uint64_t) { return true; };
  const auto result = client.send(request);
  // A transport failure gives 0, so callers that compare with 200 treat it like any other failed
  // request.
  return result ? result->status : 0;
}

// Leaves through _Exit, which runs no exit handlers or static destructors; the server threads may
// still be running at this point. The bench folder stays on disk.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::_Exit(1);
}

void clear_folder(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    // Entries of a folder without write permission cannot be deleted, so the owner gets full
    // rights first. A folder is changed before the iterator steps into it, which opens up its
    // contents as well. Errors are ignored, and a missing folder counts as already cleared.
    fs::permissions(entry.path(), fs::perms::owner_all, error);
  }
  fs::remove_all(folder, error);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int turns = argc > 2 ? std::atoi(argv[2]) : 2;
  // The process id keeps two runs on the same disk apart.
  const fs::path root = bench::disk_root() / ("kiv-portable-routes-bench-" + std::to_string(::getpid()));
  const fs::path outputs = root / "outputs";
  const fs::path bare = root / "bare";
  fs::create_directories(outputs);
  fs::create_directories(bare);
  write_noise(outputs / "render.png", mebibytes << 20);

  // Held in an optional so that the service can be shut down explicitly at the end, before its
  // files are deleted.
  std::optional<bench::BenchService> service;
  service.emplace("portable-routes-bench", std::function<void(graph::NodeRegistry&)>{}, server::HttpServerOptions{},
                  root);
  const int port = service->port();
  server::AppState& state = service->app().state();
  // Makes the folder with render.png the service's output folder, so that the export route picks
  // up the image and the import route copies into the same place.
  state.config_store->patch(Json{{"default_output_dir", outputs.string()}});
  // A graph without nodes or edges adds next to nothing to the package, leaving the image to
  // decide the times.
  state.library->save(workflows::parsed_workflow(
      Json{{"schema_version", 1}, {"name", "Bench"}, {"nodes", Json::array()}, {"edges", Json::array()}}));

  // The bare route: the written package sent as it is on disk.
  httplib::Server bare_server;
  bare_server.Get("/package", [&](const httplib::Request&, httplib::Response& res) {
    const fs::path file = bare / "anchor.kiv";
    const auto size = fs::file_size(file);
    // The descriptor is shared by the two callbacks below and closed by the second, which httplib
    // calls when the response is over.
    auto fd = std::make_shared<int>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    res.set_content_provider(
        size, "application/octet-stream",
        [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // httplib calls this again with a growing offset until the announced size is sent, so
          // one call may deliver less than was asked for. Each piece is at most 1 MiB, and
          // returning false breaks off the response.
          std::string piece(std::min<std::size_t>(length, 1 << 20), '\0');
          const ssize_t got = ::pread(*fd, piece.data(), piece.size(), static_cast<off_t>(offset));
          if (got <= 0) return false;
          return sink.write(piece.data(), static_cast<std::size_t>(got));
        },
        [fd](bool) { ::close(*fd); });
  });
  // Binding comes before the thread starts, so the port is known here and the listening thread has
  // just to accept connections.
  const int bare_port = bare_server.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare_server.listen_after_bind(); });
  while (!bare_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const packages::MediaResolver identity = [](const std::vector<std::string>& texts) {
    std::vector<std::optional<fs::path>> paths;
    for (const auto& text : texts) paths.emplace_back(fs::path(text));
    return paths;
  };
  packages::PackageOptions package_options;
  package_options.intent = "handoff";
  // The catalogue here and the artifacts passed to write_package come from the running service, so
  // that the direct call packs the same contents as the route.
  package_options.asset_catalog = state.reusable_assets->export_payload();
  package_options.portable_assets_root = bare / "assets";
  package_options.work_folder = bare / "work";
  fs::create_directories(bare / "work");

  double bare_export = 0, ours_export = 0, bare_import = 0, ours_import = 0;
  const fs::path package = root / "library.kiv";
  for (int turn = 0; turn < turns; ++turn) {
    for (int side = 0; side < 2; ++side) {
      // Swaps the order each turn: in turn 0 the bare side goes first, in turn 1 ours does. Warm
      // caches and slow drift then don't favour one side, provided the number of turns is even.
      const bool bare_side = (side == 0) == (turn % 2 == 0);
      if (bare_side) {
        const auto start = Clock::now();
        // The bare time covers writing the package to disk and then sending it, as the route also
        // has to do both jobs for its client.
        packages::write_package("library", state.library->artifacts(), identity, bare / "anchor.kiv",
                                {outputs / "render.png"}, package_options);
        if (download(bare_port, "GET", "/package") != 200) fail("the bare download");
        bare_export += seconds_since(start);
        // Outside the timed part. The first package is kept for the import loop below, and the
        // original is removed so that each turn writes the file anew.
        if (!fs::exists(package)) fs::copy_file(bare / "anchor.kiv", package);
        fs::remove(bare / "anchor.kiv");
      } else {
        const auto start = Clock::now();
        if (download(port, "POST", "/api/portable/library/export?confirm_large=true") != 200) fail("the export");
        ours_export += seconds_since(start);
      }
    }
  }
  for (int turn = 0; turn < turns; ++turn) {
    for (int side = 0; side < 2; ++side) {
      const bool bare_side = (side == 0) == (turn % 2 == 0);
      if (bare_side) {
        packages::ImportOptions import_options;
        import_options.asset_root = bare / "imported-assets";
        import_options.resolver = identity;
        import_options.expected_kind = "library";
        import_options.work_folder = bare / "work";
        // The folder is created before the clock starts, so the time covers read_package alone.
        fs::create_directories(import_options.asset_root);
        const auto start = Clock::now();
        const auto imported = packages::read_package(package, import_options);
        bare_import += seconds_since(start);
        // Checked after the time is taken. A package without outputs would mean that the image was
        // not carried along, and the comparison would then be of nearly empty work.
        if (imported.library_outputs.empty()) fail("read_package");
        clear_folder(import_options.asset_root);
      } else {
        const auto start = Clock::now();
        if (bench::post_file_as_form(port, "/api/portable/library/import", package, "library.kiv").status != 200) {
          fail("the import");
        }
        ours_import += seconds_since(start);
        // Everything from here to the end of the turn is untimed clean-up, so that the next import
        // finds no assets to reuse.
        clear_folder(state.paths->portable_assets);
        for (const auto& entry : fs::directory_iterator(outputs)) {
          // Removes the copies the import made, but keeps render.png, the original that the
          // exports were made from.
          if (entry.path().filename() != "render.png") fs::remove(entry.path());
        }
      }
    }
  }
  std::printf("Library package of one %llu MiB image, %d turns each\n", static_cast<unsigned long long>(mebibytes),
              turns);
  std::printf("  export: write_package + bare route %.3f s, POST /api/portable/library/export %.3f s\n", bare_export,
              ours_export);
  // Times are summed over all turns before dividing, so longer turns weigh more. With 10 s for the
  // bare side and 11 s for the route the ratio is 1.100, just at the goal.
  std::printf("  export ratio: %.3f (goal at most 1.10)\n", ours_export / bare_export);
  std::printf("  import: read_package %.3f s, POST /api/portable/library/import %.3f s\n", bare_import, ours_import);
  std::printf("  import ratio: %.3f (goal at most 1.15)\n", ours_import / bare_import);

  // The thread sits in listen_after_bind until the server is stopped, so joining it first would
  // wait for ever.
  bare_server.stop();
  bare_thread.join();
  // These two folders get their permissions opened up first, because the remove_all at the end
  // throws on anything it cannot delete.
  clear_folder(outputs);
  clear_folder(bare);
  // The service works inside root, so it has to be gone before that folder is deleted.
  service.reset();
  fs::remove_all(root);
  return 0;
}
