// account_requests.hpp — the request shapes of the account and managed
// routes, and how their account failures answer.
//
// Account and managed bodies are checked against exact key sets before
// anything is sent to the account service, so a body the web interface did
// not mean to send (a stray key, a missing one) never reaches it. Their text
// values are read loosely: a missing, null, false or empty value is the empty
// text (which the service refuses where it matters), anything else its text
// form. Pure; any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "server/http_message.hpp"

namespace tessary::server::internal {

// Whether `body` is an object holding every key of `required` and nothing
// outside `required` and `optional`.
bool has_managed_keys(const core::Json& body, std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> optional = {});

// APIError 422 "managed_invalid_request" "The managed request shape is
// invalid." unless `has_managed_keys`.
void require_managed_body(const core::Json& body, std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional = {});

// The member `key` as text: its text form when it is truthy, else "".
std::string request_text(const core::Json& body, std::string_view key);

// `call`'s answer as 200 JSON; a `KivAccountError` it raises answers
// through `kiv_account_failure`.
HttpResponse account_answer(const std::function<core::Json()>& call);

}  // namespace tessary::server::internal
