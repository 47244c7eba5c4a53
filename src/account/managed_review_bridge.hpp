// managed_review_bridge.hpp — the managed run history and its review
// visibility, read through the account client.
//
// The review screens page through the account's managed runs and hide or
// show a run in that history without ever holding a credential: the bridge
// uses the client's own transport (bearer token, one refresh on a 401,
// sanitised errors) and refuses any reply that breaks the page's rules, so
// paging can never loop and a summary for another run is never shown.
//
// Refused arguments are ValueErrors ("Invalid review visibility request",
// "Invalid History cursor"); everything else is a `KivAccountError`, an
// invalid reply "account_service_invalid" "Kiv recovery services returned an
// invalid response". A bridge is made per request and holds only the client.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessary::account {

class KivAccountClient;

// Most runs one history page may hold.
inline constexpr std::size_t MANAGED_HISTORY_PAGE_RUNS = 50;

// A run id or history cursor: 8-4-4-4-12 hex digits of either case.
bool is_managed_run_uuid(std::string_view text);

class ManagedReviewBridge {
 public:
  explicit ManagedReviewBridge(KivAccountClient& client) : client_(client) {}

  // Hides or shows the run; the service's run summary.
  core::Json visibility(const std::string& run_id, const core::Json& hidden, const std::string& request_id);
  // One page of the account's runs, from `cursor` (empty: the first page).
  core::Json history(const std::string& cursor = {});

 private:
  KivAccountClient& client_;
};

}  // namespace tessary::account
