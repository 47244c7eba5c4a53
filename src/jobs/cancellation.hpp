// cancellation.hpp — the errors that mean "the work was cancelled".
//
// Cancellation is cooperative: the job queue only sets a flag, and the work
// stops by raising an error at a safe point. Two errors do that: the job
// queue's `JobCancelledError` (raised by a job's own cancellation check) and
// the executor's `ExecutionCancelled` (executor/executor_errors.hpp, raised
// when the run has no job of its own to ask). Both derive from `Cancellation`, so the job queue and every
// other caller treat either as a cancel — not a failure — with one
// `catch (const Cancellation&)` placed before the general handlers.
//
// `Cancellation` is a plain marker, not an exception type of its own: each
// cancelling error keeps exactly one `tessary::Error` base, so handlers that
// catch `Error` or `RuntimeError` still see it.
#pragma once

#include <string>

#include "core/error.hpp"

namespace tessary::jobs {

class Cancellation {
 public:
  virtual ~Cancellation() = default;

 protected:
  Cancellation() = default;
  Cancellation(const Cancellation&) = default;
  Cancellation& operator=(const Cancellation&) = default;
};

class JobCancelledError : public RuntimeError, public Cancellation {
 public:
  JobCancelledError() : RuntimeError("Job was cancelled") {}
  explicit JobCancelledError(const std::string& message) : RuntimeError(message) {}
  const char* kind() const noexcept override { return "JobCancelledError"; }
};

}  // namespace tessary::jobs
