// application.hpp — the layers and the router one service answers with.
//
// A `Layer` wraps everything inside it: it gets the request and the `next`
// handler (the inner layers and finally the router) and returns the answer,
// or lets an exception pass outwards. Layers added later sit further out, so
// the factory adds them innermost first. The application is assembled on one
// thread before the server starts; `handler()` then composes the chain once
// and the composed handler may be called from any number of threads.
#pragma once

#include <functional>
#include <vector>

#include "server/http_message.hpp"
#include "server/router.hpp"

namespace tessary::server {

using Handler = std::function<HttpResponse(HttpRequest&)>;
using Layer = std::function<HttpResponse(HttpRequest&, const Handler& next)>;

class Application {
 public:
  Router& router() noexcept { return router_; }
  const Router& router() const noexcept { return router_; }
  void add_layer(Layer layer);
  // Adds `layer` just inside the outermost layer (the last-resort error
  // layer), outside every other: an observer that must see what the inner
  // layers refuse. With no layer yet it becomes the only one.
  void add_layer_inside_outermost(Layer layer);
  // The composed chain: the outermost layer first, the router last. The
  // application must outlive the handler.
  Handler handler() const;

 private:
  Router router_;
  std::vector<Layer> layers_;  // innermost first
};

}  // namespace tessary::server
