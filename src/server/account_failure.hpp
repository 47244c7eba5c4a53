// account_failure.hpp — how an account service failure answers a request.
//
// Every route that calls the account client answers its `KivAccountError`
// through `kiv_account_failure`: the error's own code, a fixed message and
// status chosen by that code, and only the allow-listed public facts of its
// diagnostic as extra body fields (`service_request_id` from the error's
// request id, `incident` only when the receipt validates for the run the
// diagnostic names). Nothing the service sent as free text reaches the
// browser. Pure; any thread.
#pragma once

#include "diagnostics/account_diagnostics.hpp"
#include "server/api_error.hpp"

namespace tessary::server {

APIError kiv_account_failure(const diagnostics::KivAccountError& error);

}  // namespace tessary::server
