// error_context.hpp — the content-free context of a caught error.
//
// When a job or a request fails, the optional error reports may say which
// kinds of error were involved and where in the application's own code they
// were raised, but never what the error said. `automatic_exception_context`
// turns a caught error into exactly that:
//   {"causes": [{"type", "code"}...] (at most 4),
//    "frames": [{"path", "line", "column": 0}...] (at most 8)}
// plus, when the chain holds an execution-shape error whose validation
// category the contract lists, the facts "category" ("validation"), "code"
// ("invalid_request"), "validation_category" and "operation". It has the
// shape of the corresponding report members, so a producer spreads it into a
// raw report. It reads only kind names, codes, the two validation facts and
// source locations; it never turns an error into text and never throws (an
// internal failure gives the empty context).
//
// The chain of an error is its `std::nested_exception` links (the error that
// was being handled when it was raised, as `std::throw_with_nested` records
// it), followed for at most 4 errors and never through the same error twice.
//
// Errors that carry more than a kind derive from `ErrorDiagnostics` besides
// their `tessary::Error` base: a code from the contract's closed list (the
// account client's errors), the validation facts (execution-shape errors) and
// the source locations the error was raised at. A frame is kept only for a
// file inside the application's source tree ("src/"), written relative to it
// with "/" separators and without extension ("jobs/job_queue"), and only
// when the contract lists that path.
//
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "diagnostics/report_contract.hpp"

namespace tessary::diagnostics {

// One call site: the compiler's file name and the line.
struct TraceFrame {
  const char* file = "";
  std::uint_least32_t line = 0;
};

// Mix-in for errors with diagnostic details. The default constructor records
// its caller as the raise site, so an error class that wants its real throw
// site takes `std::source_location where = std::source_location::current()`
// in its own constructor and passes it on.
class ErrorDiagnostics {
 public:
  static constexpr std::size_t MAX_TRACE_FRAMES = 8;

  explicit ErrorDiagnostics(std::source_location raised_at = std::source_location::current()) noexcept;
  ErrorDiagnostics(const ErrorDiagnostics&) noexcept = default;
  ErrorDiagnostics& operator=(const ErrorDiagnostics&) noexcept = default;
  virtual ~ErrorDiagnostics() = default;

  // The error's own snake_case code, when it has one.
  virtual std::optional<std::string> diagnostic_code() const { return std::nullopt; }
  // Execution-shape errors: the validation category ("input_shape",
  // "quote_binding", ...) and the operation (the node type), when set.
  virtual std::optional<std::string> diagnostic_validation_category() const { return std::nullopt; }
  virtual std::optional<std::string> diagnostic_operation() const { return std::nullopt; }

  // Call sites from the outermost to the raise site (at most 8; the outermost
  // are dropped first).
  std::size_t trace_frame_count() const noexcept { return count_; }
  const TraceFrame& trace_frame(std::size_t index) const noexcept { return frames_[index]; }
  // Records a caller that passed the error on (rethrowing it). A frame's file
  // text must live as long as the program (the compiler's file names do).
  void add_outer_frame(std::source_location where) noexcept;
  void add_outer_frame(TraceFrame frame) noexcept;

 private:
  std::array<TraceFrame, MAX_TRACE_FRAMES> frames_{};
  std::size_t count_ = 0;
};

// The application's source root as the compiler names files (absolute, or
// relative to the build folder when the build rewrites paths).
std::string_view application_source_root() noexcept;

// `file` relative to `root` with "/" separators and its extension removed, or
// nothing when `file` lies outside `root` (compared after lexical
// normalisation of both).
std::optional<std::string> relative_source_path(std::string_view file, std::string_view root);

core::Json automatic_exception_context(std::exception_ptr error, const DiagnosticContract& contract) noexcept;
// The same with the installed packaged contract.
core::Json automatic_exception_context(std::exception_ptr error) noexcept;

}  // namespace tessary::diagnostics
