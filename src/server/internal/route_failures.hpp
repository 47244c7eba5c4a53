// route_failures.hpp — what the export and media inspection routes share:
// the running application's state, and turning the errors a step may
// expectedly raise into the route's own coded answer.
//
// A route step names the error kinds it answers for; any other error (a
// KeyError from a programming slip, an allocation failure) still reaches the
// last-resort layer as the unexpected error it is. An APIError raised inside
// a step always passes through unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/api_error.hpp"
#include "server/application_factory.hpp"
#include "server/request_body.hpp"
#include "server/router.hpp"

namespace tessary::server::internal {

// The state of a started application; 503 "service_unavailable" while the
// stores the routes read are not built.
inline std::shared_ptr<AppState> running_state(const std::function<std::shared_ptr<AppState>()>& state) {
  auto current = state ? state() : nullptr;
  if (!current || !current->paths || !current->config_store || !current->source_trust || !current->proxies ||
      !current->export_provenance || !current->worker_services) {
    throw APIError(503, "service_unavailable", "The service is not running");
  }
  return current;
}

// Registers POST `path`: a JSON object body handed to `handle` with the
// running state, its answer sent as 200.
inline void post_json_route(Router& router, const char* path, std::function<std::shared_ptr<AppState>()> state,
                            core::Json (*handle)(AppState&, const core::Json&)) {
  router.post(path, [state = std::move(state), handle](HttpRequest& request) {
    const core::Json body = json_object_body(request);
    return json_response(200, core::to_compact_json(handle(*running_state(state), body)));
  });
}

// Whether `path` is an existing folder (links followed).
inline bool is_existing_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

enum class ExpectedFailures {
  file_and_value,               // OSError and ValueError
  file_runtime_type_and_value,  // also RuntimeError (media tool failures included) and TypeError
};

// Runs `step`; an expected failure answers 422 `code` with `message`, or
// with the error's own message when `message` is empty.
template <typename Step>
auto answer_failures_as(std::string_view code, ExpectedFailures expected, Step&& step, std::string_view message = {})
    -> decltype(step()) {
  auto refuse = [&](const Error& error) -> APIError {
    return APIError(422, std::string(code), message.empty() ? std::string(error.what()) : std::string(message));
  };
  try {
    return step();
  } catch (const APIError&) {
    throw;
  } catch (const OSError& error) {
    throw refuse(error);
  } catch (const ValueError& error) {
    throw refuse(error);
  } catch (const RuntimeError& error) {
    if (expected == ExpectedFailures::file_and_value) throw;
    throw refuse(error);
  } catch (const TypeError& error) {
    if (expected == ExpectedFailures::file_and_value) throw;
    throw refuse(error);
  }
}

}  // namespace tessary::server::internal
