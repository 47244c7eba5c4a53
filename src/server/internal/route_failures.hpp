// route_failures.hpp — turning the errors a route step may expectedly raise
// into the route's own answer, in one place for every route.
//
// A step names the error kinds it answers for (`ExpectedFailures`); any other
// error (a KeyError from a programming slip, an allocation failure) still
// reaches the last-resort layer as the unexpected error it is. An answer a
// step raises itself (APIError, HTTPError, RequestValidationError) always
// passes through unchanged, although each of them is also a RuntimeError or
// a ValueError.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace tessary::server::internal {

// Error kinds a step answers for; combined with `|`.
enum class ExpectedFailures : unsigned {
  file = 1,        // OSError and its kinds
  value = 2,       // ValueError
  type = 4,        // TypeError
  runtime = 8,     // RuntimeError (media tool failures included)
  key = 16,        // KeyError (an unknown job, token or type)
  any_error = 32,  // every kind of the system's errors
  // Every exception at all, for steps whose every failure means the same to
  // the user (a file that cannot be decoded, whatever the decoder raised).
  any_exception = 64,
  file_and_value = file | value,
  file_type_and_value = file | type | value,
  file_runtime_type_and_value = file | runtime | type | value,
};

constexpr ExpectedFailures operator|(ExpectedFailures a, ExpectedFailures b) {
  return static_cast<ExpectedFailures>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// How an expected failure is answered.
struct FailureAnswer {
  int status = 422;
  // The APIError's code; empty: a plain HTTPError {"detail": message}.
  std::string_view code = {};
  ExpectedFailures expected = ExpectedFailures::file_and_value;
  // The message; empty: `prefix` followed by the error's own message (for a
  // std::system_error, its code's message: its own names the paths). An
  // OSError of a full disk always answers the disk-full sentence instead.
  std::string_view message = {};
  std::string_view prefix = {};
};

// Whether `error` is of a kind in `expected`.
bool is_expected_failure(const std::exception& error, ExpectedFailures expected) noexcept;

// Raises the answer to `error` (which must be expected).
[[noreturn]] void raise_failure_answer(const FailureAnswer& answer, const std::exception& error);

// One row of a family's failure table: the errors it answers and how.
struct FailureRow {
  // Usually `is_failure<Kind>`.
  bool (*matches)(const std::exception& error);
  FailureAnswer answer;
};

template <typename Kind>
bool is_failure(const std::exception& error) {
  return dynamic_cast<const Kind*>(&error) != nullptr;
}

// Raises the answer of the first row of `table` matching `error`; returns
// when none does, or when `error` is an answer a step raised itself.
void raise_table_answer(std::span<const FailureRow> table, const std::exception& error);

// Raises APIError(status, code, message).
[[noreturn]] void raise_coded_failure(int status, const std::string& code, const std::string& message);

// Runs `step`; an expected failure raises its answer instead.
template <typename Step>
auto answer_failures_as(const FailureAnswer& answer, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& error) {
    if (!is_expected_failure(error, answer.expected)) throw;
    raise_failure_answer(answer, error);
  }
}

// Runs `step`; the first row of `table` matching an error it raises answers
// it, so a table lists the narrower kinds before the kinds they derive from.
template <typename Step>
auto answer_failures_from(std::span<const FailureRow> table, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& error) {
    raise_table_answer(table, error);
    throw;
  }
}

// Runs `step`; a `Failure` it raises (one subsystem's own error kind, which
// the kinds above cannot name) raises `answer` instead.
template <typename Failure, typename Step>
auto answer_failures_of(const FailureAnswer& answer, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const Failure& error) {
    if (!is_expected_failure(error, ExpectedFailures::any_exception)) throw;
    raise_failure_answer(answer, error);
  }
}

// Runs `step`; a `Failure` it raises is answered by what `answer(error)`
// returns, for a subsystem whose errors already say their own answer (an
// account error's code and status).
template <typename Failure, typename Answer, typename Step>
auto answer_failures_by(Answer&& answer, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const Failure& error) {
    throw answer(error);
  }
}

// Runs `step`; a `Failure` it raises, which carries its own `code()` and
// `message()`, is answered with `status` and them.
template <typename Failure, typename Step>
auto answer_coded_failures_of(int status, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const Failure& error) {
    raise_coded_failure(status, error.code(), error.message());
  }
}

}  // namespace tessary::server::internal
