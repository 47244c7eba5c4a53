#include "server/internal/account_requests.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "server/account_failure.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"

namespace tessary::server::internal {

bool has_managed_keys(const core::Json& body, std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> optional) {
  if (!body.is_object()) return false;
  for (const std::string_view key : required) {
    if (!body.contains(key)) return false;
  }
  const auto listed = [&](const std::string& key) {
    return std::find(required.begin(), required.end(), key) != required.end() ||
           std::find(optional.begin(), optional.end(), key) != optional.end();
  };
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!listed(it.key())) return false;
  }
  return true;
}

void require_managed_body(const core::Json& body, std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional) {
  if (!has_managed_keys(body, required, optional)) {
    throw APIError(422, "managed_invalid_request", "The managed request shape is invalid.");
  }
}

std::string request_text(const core::Json& body, std::string_view key) {
  const core::Json* value = core::find_member(body, key);
  if (value == nullptr || !core::truth_value(*value)) return {};
  return core::text_form(*value);
}

HttpResponse account_answer(const std::function<core::Json()>& call) {
  return answer_failures_by<diagnostics::KivAccountError>(
      &kiv_account_failure, [&] { return json_response(200, core::to_compact_json(call())); });
}

}  // namespace tessary::server::internal
