// service_bench_support.hpp — the whole local service on a loopback port for
// the benchmarks of its routes: the application with its real queue, worker
// and executor over a fresh profile, plus the node types a benchmark adds.
//
// The profile lives in a fresh folder under the given parent folder, else
// under $TESSARY_BENCH_DIR (default: /dev/shm when present, else the temporary
// folder), and is removed at the end.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "support/test_locations.hpp"

namespace tessary::bench {

inline std::filesystem::path bench_root() {
  if (const char* dir = std::getenv("TESSARY_BENCH_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// Epoch seconds, the clock of the job events' `created_at`.
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class BenchService {
 public:
  // `configure` may change the application's options last.
  explicit BenchService(const std::string& name, std::function<void(graph::NodeRegistry&)> node_types,
                        server::HttpServerOptions http = {}, const std::filesystem::path& parent = {},
                        const std::function<void(server::AppOptions&)>& configure = {})
      : folder_((parent.empty() ? bench_root() : parent) / ("tessary-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(folder_);
    server::AppOptions options;
    options.data_root = folder_ / "data";
    options.diagnostics_scope = "development";
    options.resource_root = std::filesystem::path(tessary::test::source_root());
    options.environment = storage::EnvironmentMap{};
    options.extra_node_definitions = std::move(node_types);
    if (configure) configure(options);
    app_ = server::create_app(std::move(options));
    app_->startup();
    server_ = std::make_unique<server::HttpServer>(app_->handler(), std::move(http));
    port_ = server_->bind(0);
    server_->start();
  }
  ~BenchService() {
    server_->stop();
    app_->shutdown();
    std::filesystem::remove_all(folder_);
  }
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  int port() const noexcept { return port_; }
  std::filesystem::path data_root() const { return folder_ / "data"; }
  server::TessaryApp& app() noexcept { return *app_; }
  server::HttpServer& http() noexcept { return *server_; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<server::TessaryApp> app_;
  std::unique_ptr<server::HttpServer> server_;
  int port_ = 0;
};

// How long a client follows a run's event stream.
enum class FollowUntil {
  stream_end,      // until the service closes the stream after the terminal event
  terminal_event,  // until the whole terminal frame has arrived: when an interface shows the run ended
};

// Posts the run request `body` with `headers` and follows its events to the
// terminal one; answers that event's kind ("" when the run was not admitted
// or the stream broke off).
inline std::string run_request_to_end(httplib::Client& poster, httplib::Client& reader, const std::string& body,
                                      const httplib::Headers& headers = {},
                                      FollowUntil until = FollowUntil::stream_end) {
  auto answer = poster.Post("/api/run", headers, body, "application/json");
  if (!answer || answer->status != 200) {
    std::fprintf(stderr, "the run was not admitted: %s\n", answer ? answer->body.c_str() : "no answer");
    return "";
  }
  const std::string job_id = core::parse_json(answer->body).at("job_id").get<std::string>();
  std::string text;
  std::string kind;
  std::size_t terminal_at = std::string::npos;
  reader.Get("/api/jobs/" + job_id + "/events", [&](const char* data, std::size_t size) {
    const std::size_t from = text.size() > 16 ? text.size() - 16 : 0;
    text.append(data, size);
    for (const char* terminal : {"done", "failed", "partial", "cancelled"}) {
      const std::size_t at = text.find(std::string("\nevent: ") + terminal + "\n", from);
      if (at == std::string::npos) continue;
      kind = terminal;
      terminal_at = at;
    }
    // A frame ends with a blank line.
    const bool whole = terminal_at != std::string::npos && text.find("\n\n", terminal_at + 1) != std::string::npos;
    return !(until == FollowUntil::terminal_event && whole);
  });
  if (kind != "done") std::fprintf(stderr, "the run ended %s: %s\n", kind.c_str(), text.c_str());
  return kind;
}

// Posts the graph alone (see run_request_to_end).
inline std::string run_to_end(httplib::Client& poster, httplib::Client& reader, const core::Json& graph,
                              FollowUntil until = FollowUntil::stream_end) {
  return run_request_to_end(poster, reader, core::to_compact_json(core::Json{{"graph", graph}}), {}, until);
}

// Image Input (the file at `source`) into Export, writing `name` in `format`
// (JPEG at quality 97) into `folder`, replacing a file there.
inline core::Json image_export_graph(const std::filesystem::path& source, const std::filesystem::path& folder,
                                     const std::string& name, const std::string& format = "jpg") {
  core::Json input{{"id", "in"}, {"type", "image_source"}, {"params", {{"path", source.string()}}}};
  core::Json output{{"id", "out"},
                    {"type", "export"},
                    {"params",
                     {{"output_dir", folder.string()},
                      {"filename_pattern", name},
                      {"format", format},
                      {"quality", 97},
                      {"on_existing", "overwrite"}}}};
  core::Json edge{
      {"id", "e1"}, {"source", "in"}, {"source_port", "image"}, {"target", "out"}, {"target_port", "image"}};
  return core::Json{{"schema_version", 1},
                    {"id", "bench-export"},
                    {"name", "Export"},
                    {"nodes", core::Json::array({std::move(input), std::move(output)})},
                    {"edges", core::Json::array({std::move(edge)})},
                    {"settings", core::Json::object()}};
}

}  // namespace tessary::bench
