// route_services.hpp — what the routes use of the running application.
//
// Each route family (server/routes/<family>_routes.*) declares a small struct
// of references holding only the stores its routes use, and a function
// building it from the application state. Its register function asks the
// application's `RouteServicesSlot` for a slot of that struct (`family`);
// start-up publishes every family's services at once, when every store
// exists, and a handler asks its slot once per request (`running` or
// `accepting_work`) and uses the references without further checks. A
// family never reads `AppState` itself.
//
// Every builder checks its stores with `required_service`, so a store one
// lacks fails start-up (`RouteServicesSlot::check`, then `publish`) instead
// of a request. Two services may legitimately be absent while the service
// runs, and say so: the job queue (built last, dropped by a clean shutdown)
// and the optional error reports (absent when their store could not be
// built).
//
// Before start-up completed a request gets the one refusal its family has
// always answered: the graph routes (the node schema, validation, estimates
// and every admitting route) say the service is not accepting work, the
// others that it is not running (both 503).
//
// Ownership: published services keep the application state they refer to
// alive for as long as a request holds them.
//
// Threads: `check` and `publish` run on the start-up thread, `family` while
// the routes are registered; request threads read the slots at any time.
// The stores named by the families lock for themselves.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"

namespace tessary::server {

// The store `store` points at; RuntimeError "The routes need the <name>,
// which start-up did not build" when it is null. Every services builder
// checks its stores with it, so a missing one fails start-up.
[[noreturn]] void raise_missing_service(std::string_view name);
template <typename Pointer>
auto& required_service(const Pointer& store, std::string_view name) {
  if (!store) raise_missing_service(name);
  return *store;
}

// The two refusals of a request that came before start-up completed (503
// "service_unavailable" "The service is not running", and 503
// "service_stopping" "The service is not accepting work").
[[noreturn]] void raise_service_not_running();
[[noreturn]] void raise_service_not_accepting_work();

// One route family's services: built once when start-up publishes, then
// asked once per request.
template <class Services>
class FamilyServicesSlot {
 public:
  using Builder = Services (*)(AppState&);
  explicit FamilyServicesSlot(Builder build) : build_(build) {}

  void publish(std::shared_ptr<AppState> state) {
    auto held = std::make_shared<const Held>(Held{state, build_(*state)});
    services_.store(std::shared_ptr<const Services>(held, &held->services));
  }
  std::shared_ptr<const Services> find() const noexcept { return services_.load(); }
  std::shared_ptr<const Services> running() const {
    auto services = find();
    if (!services) raise_service_not_running();
    return services;
  }
  std::shared_ptr<const Services> accepting_work() const {
    auto services = find();
    if (!services) raise_service_not_accepting_work();
    return services;
  }

 private:
  struct Held {
    std::shared_ptr<AppState> state;  // keeps the referenced stores alive
    Services services;
  };
  Builder build_;
  std::atomic<std::shared_ptr<const Services>> services_;
};

template <class Services>
using FamilyServicesSource = std::shared_ptr<const FamilyServicesSlot<Services>>;

class RouteServicesSlot {
 public:
  // Builds every family's services over `state` and drops them: RuntimeError
  // naming the first store a family needs and the state lacks.
  void check(AppState& state) const;

  // Builds every family's services over `state` (a RuntimeError as `check`)
  // and publishes them; they keep `state` alive.
  void publish(std::shared_ptr<AppState> state);

  // A slot for one route family's services, published with the others (at
  // once, when they already are). Asked while the routes are registered.
  template <class Services>
  FamilyServicesSource<Services> family(Services (*build)(AppState&)) const {
    auto slot = std::make_shared<FamilyServicesSlot<Services>>(build);
    std::shared_ptr<AppState> published;
    {
      std::lock_guard lock(families_mutex_);
      families_.push_back(Family{
          .check = [build](AppState& state) { static_cast<void>(build(state)); },
          .publish = [slot](const std::shared_ptr<AppState>& state) { slot->publish(state); },
      });
      published = state_;
    }
    if (published) slot->publish(std::move(published));
    return slot;
  }

  // The published state, or null before start-up completed.
  std::shared_ptr<const AppState> find() const noexcept { return published_.load(); }

 private:
  struct Family {
    std::function<void(AppState&)> check;
    std::function<void(const std::shared_ptr<AppState>&)> publish;
  };
  std::vector<Family> families() const;

  std::atomic<std::shared_ptr<const AppState>> published_;
  mutable std::mutex families_mutex_;
  mutable std::vector<Family> families_;
  mutable std::shared_ptr<AppState> state_;
};

using RouteServicesSource = std::shared_ptr<const RouteServicesSlot>;

}  // namespace tessary::server
