/*
 * Carries a managed run from its quote to the acknowledged delivery: each handler checks the shape
 * of the request, makes one call on the account client and returns the JSON through
 * account_answer. The POST routes share one helper that reads the body and the path's run id. An
 * upload first settles on one local file: a prepared copy, a saved result written as a PNG, or a
 * path the trust store approves. Failure answers are wrapped around the narrow step they describe,
 * so account errors keep their own answer. The PNG folder in the cache outlives a request, and its
 * content-based names let a repeated upload reuse a file.
 */
#include "server/routes/managed_run_routes.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "core/digest.hpp"
#include "core/path_rules.hpp"
#include "executor/image_runtime.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "managed/expanded_media_inputs.hpp"
#include "managed/managed_inputs.hpp"
#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"
#include "server/internal/account_requests.hpp"
#include "server/internal/json_routes.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::server {

namespace fs = std::filesystem;

namespace managed_run_routes {

using core::Json;
using internal::ExpectedFailures;
using internal::FailureAnswer;
using internal::request_text;
using internal::require_managed_body;
using Services = ManagedRunRouteServices;

// The folder of the cache root that holds saved results written as PNG for
// an upload.
constexpr const char* MATERIALISED_FOLDER = "managed-input";

// The family's failure table.
constexpr FailureAnswer INVALID_QUOTE{.code = "managed_invalid_request",
                                      .expected = ExpectedFailures::any_exception,
                                      .message = "The managed quote request is invalid."};
// Taking any exception is fine here, because the wrapped step does nothing but read a prepared
// copy back: whatever fails, that copy cannot be used.
constexpr FailureAnswer PREPARED_UNAVAILABLE{.code = "managed_input_unavailable",
                                             .expected = ExpectedFailures::any_exception,
                                             .message = "The prepared input is unavailable or changed."};
constexpr FailureAnswer RESULT_NOT_PREPARED{.code = "source_unavailable",
                                            .expected = ExpectedFailures::any_exception,
                                            .message = "The managed image input could not be prepared."};
// Narrowed to file failures, unlike the three answers above. The wrapped step also talks to the
// account service, and an account error has to reach the outer account_answer as itself.
constexpr FailureAnswer OUTPUT_NOT_SAVED{.status = 503,
                                         .code = "managed_output_not_saved",
                                         .expected = ExpectedFailures::file,
                                         .message = "The managed result could not be saved on this computer."};
// Limited to file failures for the same reason: it surrounds the call that authorizes the upload,
// not just local file work.
constexpr FailureAnswer SOURCE_UNAVAILABLE{.code = "source_unavailable",
                                           .expected = ExpectedFailures::file,
                                           .message = "The managed input source is unavailable."};

// Serves both an empty path and one the trust store turns down. It does not return, so callers may
// go on as if their test had passed.
[[noreturn]] void refuse_source() {
  throw APIError(422, "source_not_approved", "The managed input source is not approved on this computer.");
}

[[noreturn]] void refuse_shape() {
  throw APIError(422, "managed_invalid_request", "The managed request shape is invalid.");
}

// The quote's schema version: a whole JSON number (null gives 0); text,
// booleans and fractions cannot be one.
std::int64_t schema_version_of(const Json& value) {
  // The ValueError is meant for the quote route, which runs this inside INVALID_QUOTE. A body with
  // 2 passes, one with 2.0 does not, since the JSON library keeps the latter as a floating-point
  // number.
  if (value.is_null()) return 0;
  if (!value.is_number_integer()) throw ValueError("not a whole number");
  return value.get<std::int64_t>();
}

// Null stands for no parameters and becomes `{}`; a list or a text is refused rather than sent on.
// As with schema_version_of, the caller has to turn the ValueError into an answer.
Json object_or_empty(const Json& value) {
  if (value.is_null()) return Json::object();
  if (!value.is_object()) throw ValueError("not an object");
  return value;
}

// A saved node result as a PNG the upload can send: pixels only (no profile,
// no workflow), named by a digest computed here — the record's own key for a
// stored record, the decoded pixels' digest for a source file — so neither a
// request's claim nor a path in it chooses the name. Written to a temporary
// and renamed, so a name always holds a complete file of its content.
fs::path materialised_png(const Services& services, const image_io::ImageResult& image,
                          const settings::TessaryConfig& config) {
  // This test stands before the wrapper below, which takes any exception and could otherwise turn
  // the "source_not_approved" refusal into "source_unavailable". It also comes before the file is
  // opened. A stored record is not source-backed and skips it.
  if (image.is_source_backed() && !services.source_trust.is_authorized(image.path, services.paths, config)) {
    refuse_source();
  }
  return internal::answer_failures_as(RESULT_NOT_PREPARED, [&] {
    const fs::path folder = services.paths.cache / MATERIALISED_FOLDER;
    // The digest becomes a file name, so both kinds of image pass this test. A stored record whose
    // file stem is no digest stops here and is answered as RESULT_NOT_PREPARED.
    const auto target_of = [&](const std::string& digest) {
      if (!storage::is_valid_digest(digest)) throw ValueError("The saved result has no content key");
      return folder / (digest + ".png");
    };
    // `symlink_status` does not follow links, so a link lying under the target name does not count
    // as a finished file. A missing file or an error gives another type, and so false.
    const auto existing = [](const fs::path& target) {
      std::error_code error;
      return fs::symlink_status(target, error).type() == fs::file_type::regular;
    };
    std::shared_ptr<const image_io::PixelArray> pixels;
    fs::path target;
    if (image.is_source_backed()) {
      // A source file has no stored key, so it must be decoded before its name is known. A second
      // upload of the same pixels saves the PNG encoding, not the decoding.
      pixels = std::make_shared<const image_io::PixelArray>(image_io::read_source(image.path).pixels);
      core::Sha256 digest;
      // Width, height and bit depth go in ahead of the samples, because equal bytes can be
      // different images: 2x8 and 4x4 pixels take the same space. Changing this text would give
      // each source file a new name and leave the PNGs already written unused.
      digest.update("managed-input-pixels:" + std::to_string(pixels->width()) + "x" + std::to_string(pixels->height()) +
                    "x" + std::to_string(pixels->bit_depth()) + ":");
      digest.update(pixels->data(), pixels->size_bytes());
      target = target_of(digest.hex_digest());
      if (existing(target)) return target;
    } else {
      // The name of a stored record is known from its path alone, so a hit returns before a
      // runtime is built or any pixels are loaded.
      target = target_of(image.path.stem().string());
      if (existing(target)) return target;
      // The runtime ends with this block. The shared pointer in `pixels` keeps the samples alive
      // for the write at the end.
      executor::ImageRuntime runtime = internal::request_runtime(services, {.allow_side_effects = false});
      // The store's own samples, read only: no copy of a large record.
      pixels = runtime.services()->image_store.shared_pixels(image);
    }
    // Has to come before `create_directories`, which is content with a link to an existing folder;
    // the PNG would then be written wherever that link points.
    if (fs::symlink_status(folder).type() == fs::file_type::symlink) throw ValueError("Unsafe managed input folder");
    fs::create_directories(folder);
    return image_io::write_png_atomic(image_io::CodecImage::view(*pixels), target);
  });
}

Json upload(const Services& services, const Json& body) {
  // The first five keys must be present and the last two may be. `source_path` is therefore needed
  // in the body even when a prepared copy or a saved result is sent in its place.
  require_managed_body(body, {"run_id", "field_name", "source_path", "content_type", "idempotency_key"},
                       {"source_result", "prepared_sha256"});
  const auto config = services.config_store.load();
  std::string content_type = request_text(body, "content_type");
  const std::string prepared = request_text(body, "prepared_sha256");
  std::optional<std::string> expected;
  fs::path file;
  // The order of the branches decides when a request names several inputs: a prepared digest wins
  // over `source_result`, which wins over `source_path`. With both a digest and a path given, the
  // path is not looked at.
  if (!prepared.empty()) {
    file = internal::answer_failures_as(PREPARED_UNAVAILABLE, [&] {
      return content_type == "audio/wav"
                 ? managed::read_expanded_prepared_media(services.managed_inputs, services.paths.cache, prepared,
                                                         content_type)
                 : services.managed_inputs.read_prepared_input(services.paths.cache, prepared, content_type);
    });
    // Only this branch has a digest to hold the file to; the other two hand the client an empty
    // optional.
    expected = prepared;
  } else if (const Json* result = core::object_member(body, "source_result")) {
    file = materialised_png(services, image_from_descriptor(*result, services.paths), config);
    // The file just made is a PNG whatever type the request named, so the request's type is
    // replaced before it reaches the client.
    content_type = "image/png";
  } else {
    const std::string source = request_text(body, "source_path");
    if (source.empty()) refuse_source();
    // Expanded before the trust test, so the path that is approved is the very path that is sent.
    file = core::expand_user(fs::path(source));
    if (!services.source_trust.is_authorized(file, services.paths, config)) refuse_source();
  }
  // The chosen file may still vanish or become unreadable after its check. Such a file failure is
  // answered here, while account errors pass through to the wrapper around the route.
  return internal::answer_failures_as(SOURCE_UNAVAILABLE, [&] {
    return services.kiv_account_client.authorize_upload(
        request_text(body, "run_id"), request_text(body, "idempotency_key"), request_text(body, "field_name"),
        content_type, file, std::nullopt, expected);
  });
}

// The required query value `name` (the request-shape failure when absent).
std::string required_query(const HttpRequest& request, const char* name) {
  // The creation route calls this before it enters account_answer, so a missing value is reported
  // as a request-shape failure and the account client is not used.
  auto value = query_value(request.query, name);
  if (!value) {
    throw RequestValidationError({ValidationIssue{.loc = {"query", name}, .msg = "Field required", .type = "missing"}});
  }
  return std::move(*value);
}

using BodyStep = Json (*)(const Services&, const Json& body, const std::string& run_id);

void register_routes(Router& router, const FamilyServicesSource<ManagedRunRouteServices>& services) {
  // POST routes with a JSON object body; `run_id` is the path's, or empty.
  const auto post = [&](const char* path, BodyStep step) {
    // `step` is copied into the handler because `post` and its arguments are gone when a request
    // arrives. It is a plain function pointer, which is why the lambdas given to `post` below
    // cannot capture anything.
    router.post(path, [services, step](HttpRequest& request) {
      const auto running = services->running();
      // Read outside account_answer, so a body that is no JSON object keeps the general
      // request-shape failure.
      const Json body = json_object_body(request);
      const auto found = request.path_params.find("run_id");
      const std::string run_id = found == request.path_params.end() ? std::string() : found->second;
      return internal::account_answer([&] { return step(*running, body, run_id); });
    });
  };
  post("/api/kiv-account/managed/quote", [](const Services& s, const Json& body, const std::string&) {
    // Must run before any `body[...]`: the body is const here, and `[]` on a const JSON object is
    // undefined for a missing key. The same holds for the steps below.
    require_managed_body(body, {"operation_id", "billable_parameters", "operation_schema_version"});
    // Only the two conversions are inside INVALID_QUOTE. The call to the client stays outside, as
    // an answer that takes any exception would also hide account errors.
    const auto [version, parameters] = internal::answer_failures_as(INVALID_QUOTE, [&] {
      return std::pair(schema_version_of(body["operation_schema_version"]),
                       object_or_empty(body["billable_parameters"]));
    });
    return s.kiv_account_client.quote(request_text(body, "operation_id"), version, parameters);
  });
  post("/api/kiv-account/managed/runs", [](const Services& s, const Json& body, const std::string&) {
    require_managed_body(body, {"quote_id", "idempotency_key"});
    return s.kiv_account_client.create_managed_run(request_text(body, "quote_id"),
                                                   request_text(body, "idempotency_key"));
  });
  router.get("/api/kiv-account/managed/runs/creation", [services](HttpRequest& request) {
    const auto running = services->running();
    const std::string quote_id = required_query(request, "quote_id");
    const std::string idempotency_key = required_query(request, "idempotency_key");
    return internal::account_answer(
        [&] { return running->kiv_account_client.inspect_managed_creation(quote_id, idempotency_key); });
  });
  post("/api/kiv-account/managed/runs/abandon-creation", [](const Services& s, const Json& body, const std::string&) {
    require_managed_body(body, {"quote_id", "idempotency_key"});
    return s.kiv_account_client.abandon_managed_creation(request_text(body, "quote_id"),
                                                         request_text(body, "idempotency_key"));
  });
  post("/api/kiv-account/managed/uploads",
       [](const Services& s, const Json& body, const std::string&) { return upload(s, body); });
  post("/api/kiv-account/managed/runs/input", [](const Services& s, const Json& body, const std::string&) {
    require_managed_body(body, {"run_id", "manifest", "idempotency_key"});
    const Json& manifest = body["manifest"];
    // A null manifest is accepted and sent as `{}`; a list, a text or a number is refused before
    // the client is called.
    if (!manifest.is_null() && !manifest.is_object()) refuse_shape();
    return s.kiv_account_client.submit_managed_input(request_text(body, "run_id"),
                                                     request_text(body, "idempotency_key"),
                                                     manifest.is_null() ? Json::object() : manifest);
  });
  router.get("/api/kiv-account/managed/runs/{run_id}", [services](HttpRequest& request) {
    const auto running = services->running();
    const std::string& run_id = request.path_params.at("run_id");
    return internal::account_answer([&] { return running->kiv_account_client.read_managed_run(run_id); });
  });
  post("/api/kiv-account/managed/runs/{run_id}/progress",
       [](const Services& s, const Json& body, const std::string& run_id) {
         // With no permitted keys the body has to be exactly `{}`; any member refuses the request.
         require_managed_body(body, {});
         return s.kiv_account_client.advance_managed_run(run_id);
       });
  post("/api/kiv-account/managed/runs/{run_id}/cancel",
       [](const Services& s, const Json& body, const std::string& run_id) {
         require_managed_body(body, {"idempotency_key"});
         return s.kiv_account_client.cancel_managed_run(run_id, request_text(body, "idempotency_key"));
       });
  post("/api/kiv-account/managed/runs/{run_id}/download", [](const Services& s, const Json& body,
                                                             const std::string& run_id) {
    require_managed_body(body, {"content_type"}, {"output_index"});
    // An absent index and an explicit null both become null here, and null is sent as 0 below. The
    // `contains` test is needed because the key is optional and the body const.
    const Json index = body.contains("output_index") ? body["output_index"] : Json();
    if (!index.is_null() && !index.is_number_integer()) refuse_shape();
    // A disk that refuses the file leaves none under its final name; it
    // says so, never that the request failed unexpectedly.
    return internal::answer_failures_as(OUTPUT_NOT_SAVED, [&] {
      return s.kiv_account_client.download_managed_output(
          run_id, request_text(body, "content_type"), s.paths.images / "managed", index.is_null() ? Json(0) : index);
    });
  });
  post("/api/kiv-account/managed/runs/{run_id}/acknowledge",
       [](const Services& s, const Json& body, const std::string& run_id) {
         require_managed_body(body, {"idempotency_key"});
         return s.kiv_account_client.acknowledge_managed_delivery(run_id, request_text(body, "idempotency_key"));
       });
}

}  // namespace managed_run_routes

// Handlers use these services one by one, but the bundle is also handed whole to request_runtime
// when a stored result has to be decoded.
ManagedRunRouteServices managed_run_route_services_of(AppState& state) {
  return {
      .kiv_account_client = required_service(state.kiv_account_client, "account client"),
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .export_provenance = required_service(state.export_provenance, "export provenance store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .managed_inputs = required_service(state.managed_inputs, "managed inputs"),
  };
}

void register_managed_run_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  managed_run_routes::register_routes(router, route_services_slot.family(&managed_run_route_services_of));
}

}  // namespace tessary::server
