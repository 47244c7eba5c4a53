// saved_workflow_deliveries.hpp — what a workflow save tells the managed
// delivery inbox.
//
// Once a workflow is saved, the inbox retires that workflow's deliveries
// whose every output the saved nodes now hold. The save is on disk by then,
// so an inbox that cannot be read or written never fails it: the failure is
// logged and nothing retires (the items wait for the next save). The workflow
// save route calls this after every successful save, under the storage sweep
// lock it holds for the save; any thread may call it.
#pragma once

#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::managed {
class ManagedDeliveryInbox;
}  // namespace tessary::managed

namespace tessary::server {

// The run ids retired; none when the inbox failed.
std::vector<std::string> retire_saved_deliveries(managed::ManagedDeliveryInbox& inbox, const std::string& workflow_id,
                                                 const core::Json& nodes) noexcept;

}  // namespace tessary::server
