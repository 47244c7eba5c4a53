// request_diagnostics.hpp — a request id for every request the guard lets
// through, and one journal record per request.
//
// The layer makes a random request id (32 lowercase hex digits), keeps it on
// the request as `diagnostic_request_id`, runs the inner layers and the
// route, and then records the request: its id, the matched route template (or
// "unmatched"), the method, the status, the elapsed milliseconds and, when
// the inner layers raised, status 500 and the error's kind. A raised error
// continues outwards to the unexpected-error layer; a returned answer gets
// the header "X-Kiv-Request-ID". Path parameter values are never recorded.
//
// The journal is looked up per request, because it does not exist until the
// service's start-up has built it; a request served before then is answered
// but not journaled. Journals must not throw; the layer keeps no state of its
// own, so any thread may run it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/application.hpp"

namespace tessary::diagnostics {
class OperationalDiagnostics;
}

namespace tessary::server {

inline constexpr std::string_view REQUEST_ID_HEADER = "X-Kiv-Request-ID";

class RequestJournal {
 public:
  virtual ~RequestJournal() = default;
  virtual void request(std::string_view request_id, std::string_view route, std::string_view method,
                       std::int64_t status, double duration_ms, std::string_view error_type) noexcept = 0;
};

// Records through `OperationalDiagnostics::request`.
class OperationalRequestJournal final : public RequestJournal {
 public:
  explicit OperationalRequestJournal(std::shared_ptr<diagnostics::OperationalDiagnostics> diagnostics);
  void request(std::string_view request_id, std::string_view route, std::string_view method, std::int64_t status,
               double duration_ms, std::string_view error_type) noexcept override;

 private:
  std::shared_ptr<diagnostics::OperationalDiagnostics> diagnostics_;
};

using JournalLookup = std::function<std::shared_ptr<RequestJournal>()>;

// The route as journaled: the template when it starts with "/" and holds 1 to
// 160 characters of letters, digits and "_./{}-", else "unmatched".
std::string journal_route(std::string_view route_template);

Layer request_diagnostics_layer(JournalLookup journal);

}  // namespace tessary::server
