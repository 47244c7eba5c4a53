/*
 * Holds the refusals shared by the route families and publishes the services of all families in
 * one pass at start-up.
 */
#include "server/route_services.hpp"

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"

namespace tessary::server {

void raise_missing_service(std::string_view name) {
  throw RuntimeError("The routes need the " + std::string(name) + ", which start-up did not build");
}

void raise_service_not_running() { throw APIError(503, "service_unavailable", "The service is not running"); }

void raise_service_not_accepting_work() {
  throw APIError(503, "service_stopping", "The service is not accepting work");
}

// Returns a copy, so the builders run without the lock held.
std::vector<RouteServicesSlot::Family> RouteServicesSlot::families() const {
  std::lock_guard lock(families_mutex_);
  return families_;
}

void RouteServicesSlot::check(AppState& state) const {
  for (const Family& family : families()) family.check(state);
}

void RouteServicesSlot::publish(std::shared_ptr<AppState> state) {
  // Every family builds before any publishes, so a store one lacks fails
  // start-up before any route answers.
  check(*state);
  std::vector<Family> published;
  {
    // Setting the state and copying the list under one lock means a family registering meanwhile
    // is either in the copy or sees the state and publishes itself.
    std::lock_guard lock(families_mutex_);
    state_ = state;
    published = families_;
  }
  for (const Family& family : published) family.publish(state);
  // Stored last, so `find` answers non-null only once the copied families have their services.
  published_.store(std::move(state));
}

}  // namespace tessary::server
