// The reference of bench_launch: the least a program serving HTTP on the
// loopback with cpp-httplib does before its first answer. It binds any free
// port, prints the port on stdout and answers every GET of "/".
#include <cstdio>

#include <httplib.h>

int main() {
  httplib::Server server;
  server.Get("/",
             [](const httplib::Request&, httplib::Response& response) { response.set_content("ready", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
