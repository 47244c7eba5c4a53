/*
 * Hands the saved nodes to the inbox and turns any exception into a logged warning and an empty
 * list; the function is noexcept, so one that escaped would end the process.
 */
#include "server/saved_workflow_deliveries.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "managed/managed_delivery_inbox.hpp"

namespace tessary::server {

std::vector<std::string> retire_saved_deliveries(managed::ManagedDeliveryInbox& inbox, const std::string& workflow_id,
                                                 const core::Json& nodes) noexcept {
  try {
    return inbox.complete_persisted(workflow_id, nodes);
  } catch (const std::exception& error) {
    core::log_warning(std::string("Saved deliveries stay in the inbox: ") + error.what());
  } catch (...) {
    core::log_warning("Saved deliveries stay in the inbox after an unknown failure");
  }
  return {};
}

}  // namespace tessary::server
