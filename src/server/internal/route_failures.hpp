// route_failures.hpp — what the routes share: registering a JSON route over
// the published services, a request-level image runtime over them, and
// turning the errors a step may expectedly raise into the route's own coded
// answer.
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
#include "executor/image_runtime.hpp"
#include "exports/export_provenance.hpp"
#include "server/api_error.hpp"
#include "server/request_body.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"
#include "settings/config_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server::internal {

// Registers POST `path`: a JSON object body handed to `handle` with the
// running services (503 "service_unavailable" before start-up completed),
// its answer sent as 200.
inline void post_json_route(Router& router, const char* path, RouteServicesSource services,
                            core::Json (*handle)(const RouteServices&, const core::Json&)) {
  router.post(path, [services = std::move(services), handle](HttpRequest& request) {
    const core::Json body = json_object_body(request);
    return json_response(200, core::to_compact_json(handle(*services->running(), body)));
  });
}

// A runtime for one request, without a job, over the application's stores.
// The stores outlive the request (the published services hold the state),
// so the runtime refers to them without sharing their ownership.
inline executor::ImageRuntime request_runtime(const RouteServices& services, executor::ImageRuntimeOptions options) {
  options.config_store = std::shared_ptr<settings::ConfigStore>(std::shared_ptr<void>(), &services.config_store);
  options.export_provenance =
      std::shared_ptr<exports::ExportProvenanceStore>(std::shared_ptr<void>(), &services.export_provenance);
  return executor::ImageRuntime(services.paths, std::move(options));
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
