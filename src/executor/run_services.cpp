/*
 * Passes provider observations straight to the observer on the calling thread, or drops them.
 */
#include "executor/run_services.hpp"

#include <nlohmann/json.hpp>

namespace tessary::executor {

void RunServices::observe_provider(std::string_view event, const core::Json& details) const {
  if (provider_observer) provider_observer(event, details);
}

}  // namespace tessary::executor
