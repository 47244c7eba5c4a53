/*
 * Stacks the request layers from the inside out: each added layer wraps those before it, so
 * swapping two calls changes which one sees a request or an exception first.
 */
#include "server/service_layers.hpp"

#include "core/assert.hpp"

namespace tessary::server {

void install_service_layers(Application& application, ServiceLayerOptions options) {
  TESSARY_ASSERT(options.session != nullptr, "the service layers need the launch session");
  const bool packaged = options.session->packaged();
  application.add_layer(exception_layer());
  application.add_layer(request_diagnostics_layer(std::move(options.journal)));
  application.add_layer(LocalOnlyMiddleware(options.session).layer());
  application.add_layer(unexpected_error_layer(UnexpectedErrorOptions{packaged, std::move(options.report_hook)}));
}

}  // namespace tessary::server
