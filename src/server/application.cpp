/*
 * Keeps the layers in a vector, innermost first, and folds them around the router's dispatch into
 * one callable.
 */
#include "server/application.hpp"

#include <memory>

#include "core/assert.hpp"

namespace tessary::server {

void Application::add_layer(Layer layer) {
  TESSARY_ASSERT(layer, "a layer is a callable");
  layers_.push_back(std::move(layer));
}

void Application::add_layer_inside_outermost(Layer layer) {
  TESSARY_ASSERT(layer, "a layer is a callable");
  const auto at = layers_.empty() ? layers_.end() : layers_.end() - 1;
  layers_.insert(at, std::move(layer));
}

Handler Application::handler() const {
  const Router* router = &router_;
  Handler inner = [router](HttpRequest& request) { return router->dispatch(request); };
  for (const auto& layer : layers_) {
    // Moves the chain built so far behind a shared pointer, so copies of the composed handler
    // share it instead of copying it.
    auto next = std::make_shared<Handler>(std::move(inner));
    inner = [layer, next](HttpRequest& request) { return layer(request, *next); };
  }
  return inner;
}

}  // namespace tessary::server
