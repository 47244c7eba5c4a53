/*
 * Wraps the handling of a request with an id, a timer and a journal record. The layer stamps the
 * id on the request, looks up the journal, runs the rest of the chain and then reports either the
 * returned status or a 500 for an exception, which it rethrows unchanged. Routes pass through
 * journal_route first, so a template with unexpected characters is not written as it stands.
 */
#include "server/request_diagnostics.hpp"

#include <chrono>

#include "core/error.hpp"
#include "core/random_ids.hpp"
#include "diagnostics/diagnostics_journal.hpp"

namespace tessary::server {

namespace {

bool route_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '{' || c == '}' || c == '-';
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

OperationalRequestJournal::OperationalRequestJournal(std::shared_ptr<diagnostics::OperationalDiagnostics> diagnostics)
    : diagnostics_(std::move(diagnostics)) {}

void OperationalRequestJournal::request(std::string_view request_id, std::string_view route, std::string_view method,
                                        std::int64_t status, double duration_ms, std::string_view error_type) noexcept {
  if (diagnostics_) diagnostics_->request(request_id, route, method, status, duration_ms, error_type);
}

std::string journal_route(std::string_view route_template) {
  // An overlong template is replaced, not cut: "/api/proxy/{token}" is kept whole, while "/a b"
  // becomes "unmatched" because of its blank.
  if (route_template.empty() || route_template.size() > 160 || route_template.front() != '/') return "unmatched";
  for (const char c : route_template) {
    if (!route_character(c)) return "unmatched";
  }
  return std::string(route_template);
}

Layer request_diagnostics_layer(JournalLookup journal_lookup) {
  return [journal_lookup = std::move(journal_lookup)](HttpRequest& request, const Handler& next) -> HttpResponse {
    request.diagnostic_request_id = core::random_uuid4_hex();
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<RequestJournal> journal;
    // A lookup that throws counts as having no journal, so the request is still served. The shared
    // pointer keeps the journal alive until the record is made.
    try {
      if (journal_lookup) journal = journal_lookup();
    } catch (...) {
      journal.reset();
    }
    HttpResponse response;
    try {
      response = next(request);
    } catch (const std::exception& error) {
      if (journal) {
        // The template is read only after next has run, since the inner layers receive the request
        // by reference and may fill it in.
        journal->request(request.diagnostic_request_id, journal_route(request.route_template), request.method, 500,
                         milliseconds_since(start), error_kind_of(error));
      }
      throw;
    } catch (...) {
      if (journal) {
        journal->request(request.diagnostic_request_id, journal_route(request.route_template), request.method, 500,
                         milliseconds_since(start), "RuntimeError");
      }
      throw;
    }
    if (journal) {
      journal->request(request.diagnostic_request_id, journal_route(request.route_template), request.method,
                       response.status, milliseconds_since(start), {});
    }
    // Reached only by returned answers; after an exception the id remains on the request for the
    // outer layers.
    response.set_header(std::string(REQUEST_ID_HEADER), request.diagnostic_request_id);
    return response;
  };
}

}  // namespace tessary::server
