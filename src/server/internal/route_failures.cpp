/*
 * Decides whether a caught exception is one a route expects, and turns it into the HTTP error to
 * throw. The expected kinds are bit flags tested against the exception's dynamic type; a table of
 * rows can pick the answer instead, the first matching row winning.
 */
#include "server/internal/route_failures.hpp"

#include <string>
#include <system_error>

#include "core/disk_full.hpp"
#include "core/error.hpp"
#include "server/api_error.hpp"

namespace tessary::server::internal {

namespace {

bool has(ExpectedFailures expected, ExpectedFailures kind) {
  return (static_cast<unsigned>(expected) & static_cast<unsigned>(kind)) != 0;
}

template <typename Kind>
bool is(const std::exception& error) {
  return dynamic_cast<const Kind*>(&error) != nullptr;
}

}  // namespace

bool is_expected_failure(const std::exception& error, ExpectedFailures expected) noexcept {
  // Tested before the flags, so an error that is already an HTTP answer keeps its own status even
  // under `any_exception`.
  if (is<APIError>(error) || is<HTTPError>(error) || is<RequestValidationError>(error)) return false;
  if (has(expected, ExpectedFailures::any_exception)) return true;
  // Standard library exceptions stop here; only `any_exception` accepts them.
  if (!is<Error>(error)) return false;
  return has(expected, ExpectedFailures::any_error) || (has(expected, ExpectedFailures::file) && is<OSError>(error)) ||
         (has(expected, ExpectedFailures::value) && is<ValueError>(error)) ||
         (has(expected, ExpectedFailures::type) && is<TypeError>(error)) ||
         (has(expected, ExpectedFailures::runtime) && is<RuntimeError>(error)) ||
         (has(expected, ExpectedFailures::key) && is<KeyError>(error));
}

void raise_failure_answer(const FailureAnswer& answer, const std::exception& error) {
  // A full disk is said as such, whatever the step's own wording: "Unable to
  // read this video" would send the user after the wrong cause.
  const auto* os_error = dynamic_cast<const OSError*>(&error);
  const bool disk_full = os_error != nullptr && is_disk_full_error(os_error->error_number());
  const auto* system_error = dynamic_cast<const std::system_error*>(&error);
  // what() of a system_error may also carry the text given by its thrower, so only the code's own
  // message is used.
  const std::string own = system_error != nullptr ? system_error->code().message() : std::string(error.what());
  // A fixed message hides the error's own text; the prefix is used only when that message is
  // empty.
  const std::string message = disk_full                ? std::string(DISK_FULL_MESSAGE)
                              : answer.message.empty() ? std::string(answer.prefix) + own
                                                       : std::string(answer.message);
  if (answer.code.empty()) throw HTTPError(answer.status, message);
  throw APIError(answer.status, std::string(answer.code), message);
}

void raise_table_answer(std::span<const FailureRow> table, const std::exception& error) {
  // Returns normally when the error is already an answer or no row matches, so the caller must
  // handle that case.
  if (!is_expected_failure(error, ExpectedFailures::any_exception)) return;
  for (const FailureRow& row : table) {
    if (row.matches(error)) raise_failure_answer(row.answer, error);
  }
}

void raise_coded_failure(int status, const std::string& code, const std::string& message) {
  throw APIError(status, code, message);
}

}  // namespace tessary::server::internal
