// http_bench — the cost of our layers over the bare HTTP library.
//
// Serves GET /api/session/ready twice on loopback: through the whole service
// chain (unexpected-error layer, local-only guard, request diagnostics with a
// journal, exception layer, router) and from a bare cpp-httplib server with
// TCP_NODELAY answering the same bytes. Each is loaded with
// `wrk -t2 -c16 -d<seconds>s`; the program prints both rates and their ratio
// (ours / bare). Usage: bench_http [seconds] (default 5).
#include <httplib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "server/http_server.hpp"
#include "server/local_api_security.hpp"
#include "server/request_diagnostics.hpp"
#include "server/service_layers.hpp"

namespace {

class NullJournal final : public tessary::server::RequestJournal {
 public:
  void request(std::string_view, std::string_view, std::string_view, std::int64_t, double,
               std::string_view) noexcept override {}
};

double requests_per_second(int port, int seconds) {
  const std::string command = "wrk -t2 -c16 -d" + std::to_string(seconds) + "s -H 'Host: 127.0.0.1:" +
                              std::to_string(port) + "' http://127.0.0.1:" + std::to_string(port) +
                              "/api/session/ready 2>&1";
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

}  // namespace

int main(int argc, char** argv) {
  using namespace tessary::server;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  Application application;
  auto session = std::make_shared<LocalApiLaunchSession>(LocalApiSecurityConfig::development());
  register_session_routes(application.router(), session);
  auto journal = std::make_shared<NullJournal>();
  install_service_layers(application, ServiceLayerOptions{session, [journal] { return journal; }, {}});
  HttpServer ours(application.handler());
  const int our_port = ours.bind(0);
  ours.start();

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

  const double bare_rate = requests_per_second(bare_port, seconds);
  const double our_rate = requests_per_second(our_port, seconds);
  std::printf("bare cpp-httplib: %.0f requests/s\n", bare_rate);
  std::printf("service chain:    %.0f requests/s\n", our_rate);
  std::printf("ratio (service / bare): %.2f\n", bare_rate > 0 ? our_rate / bare_rate : 0.0);

  bare.stop();
  bare_thread.join();
  ours.stop();
  return bare_rate > 0 && our_rate > 0 ? 0 : 1;
}
