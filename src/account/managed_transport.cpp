// The managed-run operations of the account client.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>

#include <nlohmann/json.hpp>

#include "account/internal/account_support.hpp"
#include "account/kiv_account_client.hpp"
#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_rules.hpp"
#include "core/text_rules.hpp"
#include "storage/hashing_writer.hpp"

namespace tessary::account {

namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* MANAGED_INVALID = "Kiv managed services returned an invalid response";
constexpr double LONG_TIMEOUT = 110.0;
constexpr std::size_t BLOCK = std::size_t{1} << 20;
constexpr std::size_t MAX_ERROR_BODY = std::size_t{1} << 20;
// 2 MiB, far below the general output limit, because text is also loaded into memory and returned
// inside the result.
constexpr std::uint64_t MAX_TEXT_BYTES = 2'097'152;
// Downloads and uploads have no overall limit (a slow line is no failure);
// the bound below only keeps a trickle from holding a thread for ever.
constexpr double TRANSFER_BOUND = 6 * 3600.0;
// Seconds a transfer may go without progress, as opposed to `TRANSFER_BOUND`, which covers its
// whole length.
constexpr double DOWNLOAD_INACTIVITY = 8.0;
constexpr double UPLOAD_INACTIVITY = 65.0;

[[noreturn]] void invalid(const char* message) { throw KivAccountError("account_service_invalid", message); }

bool is_integer_one(const Json& value) { return value.is_number_integer() && value.get<std::int64_t>() == 1; }

// A missing key, a value that is no string and a different string all count as no echo. The
// comparison is exact, letter case included.
bool echoes(const Json& reply, const char* key, const std::string& expected) {
  const auto* it = core::find_member(reply, key);
  return it != nullptr && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A reply's byte count: an integer, or decimal digits as text.
std::optional<std::uint64_t> byte_count_of(const Json& value) {
  // The JSON library holds non-negative integers it parses as unsigned, so this branch takes the
  // usual case; the signed one below is left for values built in code and for negatives, which are
  // refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // Nineteen digits are at most 9999999999999999999, which is below the 64-bit maximum of
  // 18446744073709551615, so `stoull` cannot overflow. Signs, spaces and an empty text are refused
  // here because `stoull` would skip or throw on them.
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(text);
}

// A parse failure and a reply that is no object end in the same error, with the message of the
// caller's operation. It returns only when it has an object.
Json parsed_object(const std::string& body, const char* message) {
  try {
    Json reply = core::parse_json(body, core::JsonLimits{.max_bytes = std::size_t{16} << 20, .max_depth = 64});
    if (reply.is_object()) return reply;
  } catch (const Error&) {
  }
  invalid(message);
}

// Accepts `target_audio`, `reference_audio_0` to `reference_audio_2` and `condition_0` to
// `condition_11`. The number must be in its plain form: `condition_7` passes, `condition_07` and
// `condition_12` do not.
bool is_audio_field(std::string_view name) {
  if (name == "target_audio") return true;
  if (name.size() == 17 && name.starts_with("reference_audio_") && name[16] >= '0' && name[16] <= '2') return true;
  if (name.starts_with("condition_")) {
    const std::string_view digits = name.substr(10);
    if (digits.size() == 1) return digits[0] >= '0' && digits[0] <= '9';
    return digits == "10" || digits == "11";
  }
  return false;
}

// For text that becomes part of a file name: a separator or a dot name could lead out of the
// destination folder, and a NUL would cut the name short.
bool single_name_component(const std::string& text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
         text.find('\\') == std::string::npos && text.find('\0') == std::string::npos;
}

// Drops parameters and outer blanks, so "text/plain; charset=utf-8" gives "text/plain". Letter
// case is kept, and a missing header gives an empty string that matches no managed type.
std::string media_type_of(const std::optional<std::string>& header) {
  std::string value = header.value_or("");
  value = value.substr(0, value.find(';'));
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && space(value.back())) value.pop_back();
  std::size_t start = 0;
  while (start < value.size() && space(value[start])) ++start;
  return value.substr(start);
}

std::string lower_trimmed(std::string_view text) {
  std::string value = core::ascii_lower(text);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  std::size_t start = 0;
  while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
  return value.substr(start);
}

// Expects lowercase hex: "4f" becomes the single byte 4 * 16 + 15 = 79. It turns a hex digest back
// into the raw bytes that the Digest header encodes.
std::string bytes_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

KivAccountError mismatch(const char* message) { return KivAccountError("managed_output_hash_mismatch", message); }
KivAccountError delivery_invalid(const char* message) { return KivAccountError("managed_delivery_invalid", message); }

}  // namespace

// An operation not named here gets 6. `download_managed_output` relies on that floor when it lets
// indexes 0 to 5 through without a lookup, and on 9 being the largest limit when it refuses an
// index above 8, so a new limit must be matched there.
std::size_t managed_output_limit(std::string_view operation_id) {
  if (operation_id == "fal_minimax_image_01_text_v1") return 9;
  if (operation_id == "fal_ideogram_4_5_text_v1") return 8;
  return 6;
}

Json KivAccountClient::managed_json(const std::string& path, const Json& payload, double timeout_seconds,
                                    double connect_timeout_seconds) {
  const auto id = payload.is_object() ? payload.find("request_id") : payload.end();
  // The id is checked before a token is fetched or anything is sent, since the reply can only be
  // matched to the request by its echo. An empty id or one over 120 bytes is refused.
  if (!payload.is_object() || id == payload.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > 120) {
    throw KivAccountError("account_service_invalid", "Kiv account response omitted request_id");
  }
  const std::string request_id = id->get<std::string>();
  AccountRequest sent{.method = "POST",
                      .path = path,
                      .headers = {{"Cache-Control", "no-store"}},
                      .bearer = access(),
                      .body = payload,
                      .timeout_seconds = timeout_seconds,
                      .connect_timeout_seconds = connect_timeout_seconds};
  AccountReply reply = request(sent);
  // A 401 is answered with one refresh and one repeat of the same request, so the request id and
  // any idempotency key in the body are unchanged. A second 401 falls through to the status check
  // and is raised as an error.
  if (reply.status == 401) {
    sent.bearer = refresh();
    reply = request(sent);
  }
  if (reply.status != 200) throw error_of(reply, sent);
  // A body that is no JSON at all is a parse failure of its own kind.
  const Json body = core::parse_json(reply.body, core::JsonLimits{.max_bytes = std::size_t{16} << 20, .max_depth = 64});
  // `contains` and the short-circuit come first because `body` is const, and reading a missing key
  // of a const JSON object with `[]` is undefined.
  if (!body.is_object() || !body.contains("schema_version") || !is_integer_one(body["schema_version"]) ||
      !echoes(body, "request_id", request_id)) {
    invalid(MANAGED_INVALID);
  }
  return body;
}

// Wraps the fields of one operation in the common envelope and hands it to `managed_json`, which
// checks the echoed id and the schema version.
Json KivAccountClient::managed_post(const std::string& path, Json payload, const std::optional<std::string>& request_id,
                                    double timeout_seconds, double connect_timeout_seconds) {
  Json body = Json::object();
  body["schema_version"] = 1;
  body["request_id"] = request_id.value_or(new_request_id());
  // The payload is copied last, so a `schema_version` or `request_id` inside it would replace the
  // envelope's value. The payloads built in this class carry neither; keep it that way when adding
  // one.
  for (auto it = payload.begin(); it != payload.end(); ++it) body[it.key()] = it.value();
  return managed_json(path, body, timeout_seconds, connect_timeout_seconds);
}

// The GET counterpart of `managed_json`, with the same single repeat after a 401. It checks the
// status only: schema, request id and run id are left to the caller.
Json KivAccountClient::managed_query(const std::string& path, std::vector<std::pair<std::string, std::string>> query) {
  AccountRequest sent{.method = "GET",
                      .path = path,
                      .headers = {{"Cache-Control", "no-store"}},
                      .bearer = access(),
                      .query = std::move(query)};
  AccountReply reply = request(sent);
  if (reply.status == 401) {
    sent.bearer = refresh();
    reply = request(sent);
  }
  if (reply.status != 200) throw error_of(reply, sent);
  // The result is a JSON string holding the raw body, not the parsed reply, so callers take it out
  // with `get<std::string>()` and pass it to `parsed_object`.
  return Json(reply.body);  // parsed by the caller, whose message names the check
}

// `operation_schema_version` describes the operation being priced and is separate from the
// envelope's own `schema_version`, which `managed_post` sets to 1.
Json KivAccountClient::quote(const std::string& operation_id, std::int64_t operation_schema_version,
                             const Json& billable_parameters, const std::optional<std::string>& request_id) {
  return managed_post("/v1/managed/quotes",
                      Json{{"operation_id", operation_id},
                           {"operation_schema_version", operation_schema_version},
                           {"billable_parameters", billable_parameters}},
                      request_id);
}

Json KivAccountClient::create_managed_run(const std::string& quote_id, const std::string& idempotency_key,
                                          const std::optional<std::string>& request_id) {
  return managed_post("/v1/managed/runs", Json{{"quote_id", quote_id}, {"idempotency_key", idempotency_key}},
                      request_id);
}

Json KivAccountClient::inspect_managed_creation(const std::string& quote_id, const std::string& idempotency_key,
                                                const std::optional<std::string>& request_id) {
  // The id is fixed here, not inside a helper, because the same value is needed again below to
  // check the echo.
  const std::string id = request_id.value_or(new_request_id());
  const Json reply = parsed_object(
      managed_query(
          "/v1/managed/runs/creation",
          {{"schema_version", "1"}, {"request_id", id}, {"quote_id", quote_id}, {"idempotency_key", idempotency_key}})
          .get<std::string>(),
      "Kiv managed services returned an invalid creation lookup");
  // Only a literal true counts as confirmation; a missing flag, false or any other value does not.
  const bool none = reply.contains("no_run_confirmed") && reply["no_run_confirmed"] == true;
  const bool run = reply.contains("run") && reply["run"].is_object();
  // `none == run` refuses both contradictions: a reply that confirms no run yet carries one, and a
  // reply that says neither. Exactly one of the two must hold, so a caller never takes an unclear
  // answer for proof that no run exists.
  if (!reply.contains("schema_version") || !is_integer_one(reply["schema_version"]) ||
      !echoes(reply, "request_id", id) || none == run) {
    invalid("Kiv managed services returned an invalid creation lookup");
  }
  return reply;
}

Json KivAccountClient::abandon_managed_creation(const std::string& quote_id, const std::string& idempotency_key,
                                                const std::optional<std::string>& request_id) {
  const Json reply = managed_post("/v1/managed/runs/abandon-creation",
                                  Json{{"quote_id", quote_id}, {"idempotency_key", idempotency_key}}, request_id);
  const bool cleared = reply.contains("cleared") && reply["cleared"] == true;
  const bool run = reply.contains("run") && reply["run"].is_object();
  // As in the creation lookup, exactly one outcome is accepted: the creation was cleared, or a run
  // already exists and is returned. Schema and request id were already checked on the way through
  // `managed_post`.
  if (cleared == run) invalid("Kiv managed services returned an invalid clearance result");
  return reply;
}

Json KivAccountClient::read_managed_run(const std::string& run_id, const std::optional<std::string>& request_id) {
  const std::string id = request_id.value_or(new_request_id());
  const Json reply = parsed_object(
      managed_query("/v1/managed/runs/read", {{"schema_version", "1"}, {"request_id", id}, {"run_id", run_id}})
          .get<std::string>(),
      "Kiv managed services returned an invalid run");
  // The run id must be echoed as well as the request id, so the state of another run cannot be
  // taken for this one. The download relies on this when it judges a body by the run's descriptor.
  if (!reply.contains("schema_version") || !is_integer_one(reply["schema_version"]) ||
      !echoes(reply, "request_id", id) || !echoes(reply, "run_id", run_id)) {
    invalid("Kiv managed services returned an invalid run");
  }
  return reply;
}

Json KivAccountClient::advance_managed_run(const std::string& run_id, const std::optional<std::string>& request_id) {
  // Progress may take up to 110 seconds in all, but connecting is still held to 5, so an
  // unreachable service is noticed early.
  const Json reply = managed_post("/v1/managed/runs/progress", Json{{"run_id", run_id}}, request_id, LONG_TIMEOUT, 5.0);
  if (!echoes(reply, "run_id", run_id)) invalid("Kiv managed services returned an invalid run");
  return reply;
}

// The manifest is passed on as given, without a local check. It shares the long time limit of
// `advance_managed_run`.
Json KivAccountClient::submit_managed_input(const std::string& run_id, const std::string& idempotency_key,
                                            const Json& manifest, const std::optional<std::string>& request_id) {
  return managed_post("/v1/managed/runs/input",
                      Json{{"run_id", run_id}, {"idempotency_key", idempotency_key}, {"manifest", manifest}},
                      request_id, LONG_TIMEOUT, 5.0);
}

Json KivAccountClient::cancel_managed_run(const std::string& run_id, const std::string& idempotency_key,
                                          const std::optional<std::string>& request_id) {
  return managed_post("/v1/managed/runs/cancel", Json{{"run_id", run_id}, {"idempotency_key", idempotency_key}},
                      request_id);
}

// `download_managed_output` does not call this; the caller acknowledges separately, once it has
// the output where it wants it.
Json KivAccountClient::acknowledge_managed_delivery(const std::string& run_id, const std::string& idempotency_key,
                                                    const std::optional<std::string>& request_id) {
  return managed_post("/v1/managed/runs/acknowledge-delivery",
                      Json{{"run_id", run_id}, {"idempotency_key", idempotency_key}}, request_id);
}

bool KivAccountClient::trusted_upload_url(const std::string& url) const {
  const auto& service = options_.endpoints.account;
  try {
    const net::UrlParts parts = net::parse_url(url);
    // HTTPS, no user name or password in the address, and port 443 whether written out or implied.
    // These hold for both kinds of host below.
    if (parts.scheme != "https" || parts.has_credentials() || (!parts.port.empty() && parts.port != "443"))
      return false;
    const std::string& suffix = service.blob_host_suffix;
    // The suffix must begin with a dot and the host must be longer than it. With ".store",
    // "a.store" matches while "mystore" and ".store" itself do not. An empty or one-character
    // suffix switches this way off.
    if (suffix.size() > 1 && suffix.front() == '.' && parts.host.size() > suffix.size() &&
        parts.host.ends_with(suffix)) {
      return true;
    }
    if (service.blob_upload_host.empty() || parts.host != service.blob_upload_host) return false;
    // The raw path, as given: the parser may have normalised it.
    const std::size_t scheme_end = url.find("://");
    const std::size_t path_start = url.find('/', scheme_end + 3);
    if (path_start == std::string::npos) return false;
    // With neither a query nor a fragment the search gives `npos`; the subtraction is then still
    // larger than the rest of the text, and `substr` stops at its end.
    const std::string raw = url.substr(path_start, url.find_first_of("?#", path_start) - path_start);
    return raw == "/api/blob/" && !parts.has_fragment;
  } catch (const Error&) {
    // An address that cannot be parsed is an ordinary no, so callers need no error handling of
    // their own.
    return false;
  }
}

Json KivAccountClient::authorize_upload(const std::string& run_id, const std::string& idempotency_key,
                                        const std::string& field_name, const std::string& content_type,
                                        const fs::path& source, const std::optional<std::string>& request_id,
                                        const std::optional<std::string>& expected_sha256) {
  // 1-2. The file and the limits.
  std::error_code error;
  // Links are resolved once, and the size check, the hashing and the upload all use the resolved
  // path, so a link changed in between does not switch files.
  const fs::path resolved = fs::canonical(source, error);
  if (error) throw FileNotFoundError("The managed input file could not be read.", error.value());
  const auto file_size = fs::file_size(resolved, error);
  if (error) throw FileNotFoundError("The managed input file could not be read.", error.value());
  const bool prepared_audio = content_type == "audio/wav" && expected_sha256 && is_audio_field(field_name);
  // Allowed sizes are 1 to 33554432 bytes. WAV is not in the managed type table, so it passes only
  // as a prepared input, with an expected digest and an audio field name.
  if (file_size < 1 || file_size > MANAGED_INPUT_BYTES || (!managed_suffix(content_type) && !prepared_audio)) {
    throw KivAccountError("managed_input_too_large", "Managed input is outside the reviewed limits");
  }
  // 3. The bytes' digest: a prepared input is read whole and must be the one reviewed.
  std::optional<std::string> bytes;
  std::string digest;
  std::uint64_t size = file_size;
  {
    std::ifstream in(resolved, std::ios::binary);
    if (!in) throw FileNotFoundError("The managed input file could not be read.", errno);
    if (expected_sha256) {
      // The buffer is one byte larger than the limit, so a file that grew after the size check
      // fills it and is refused below instead of being cut to a passing length.
      std::string read(MANAGED_INPUT_BYTES + 1, '\0');
      in.read(read.data(), static_cast<std::streamsize>(read.size()));
      // A file shorter than the buffer sets the end and fail flags, which is the normal case; only
      // `bad` means a real read error.
      if (in.bad()) throw OSError("The managed input file could not be read.");
      read.resize(static_cast<std::size_t>(in.gcount()));
      size = read.size();
      digest = core::sha256_hex(read);
      if (size < 1 || size > MANAGED_INPUT_BYTES || digest != *expected_sha256) {
        throw KivAccountError("managed_input_unavailable", "The prepared input changed before upload");
      }
      // The checked bytes themselves are kept for sending, so a later change to the file cannot
      // alter what is uploaded.
      bytes = std::move(read);
    } else {
      core::Sha256 hasher;
      std::string block(BLOCK, '\0');
      while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.bad()) throw OSError("The managed input file could not be read.");
        // The last block is usually short and ends the loop, yet its `gcount` bytes still have to
        // be hashed. Only the digest is kept here; the upload reads the file again.
        hasher.update(block.data(), static_cast<std::size_t>(in.gcount()));
      }
      digest = hasher.hex_digest();
    }
  }
  // 4-5. The service names where the bytes go, and only its blob store is trusted.
  const Json authority = managed_post("/v1/managed/uploads/authorize",
                                      Json{{"run_id", run_id},
                                           {"idempotency_key", idempotency_key},
                                           {"field_name", field_name},
                                           {"content_type", content_type},
                                           {"byte_count", size},
                                           {"sha256", digest}},
                                      request_id);
  const auto url = authority.find("upload_url");
  if (url == authority.end() || !url->is_string() || url->get_ref<const std::string&>().empty() ||
      url->get_ref<const std::string&>().size() > 4096 || !trusted_upload_url(url->get<std::string>())) {
    invalid("Kiv managed services returned an unsafe upload authority");
  }
  // Checked before the transfer, because without this id the upload could not be completed
  // afterwards.
  const auto upload_id = authority.find("upload_id");
  if (upload_id == authority.end() || !upload_id->is_string() || upload_id->get_ref<const std::string&>().empty()) {
    throw KivAccountError("account_service_invalid", "Kiv account response omitted upload_id");
  }
  // 6. One PUT with exactly its type and length, no credential.
  net::HttpResponse put;
  try {
    net::SendOptions options{.content_type = content_type,
                             .connect_timeout_seconds = MANAGED_UPLOAD_CONNECT_SECONDS,
                             .timeout_seconds = TRANSFER_BOUND,
                             .inactivity_timeout_seconds = UPLOAD_INACTIVITY,
                             .bare_headers = true,
                             .max_bytes = MAX_ERROR_BODY};
    if (bytes) {
      options.body = std::move(*bytes);
    } else {
      // The file is read a second time here. If it changed since it was hashed, the completion
      // check below compares the service's count and digest with the ones authorized.
      options.body_file = resolved;
    }
    // Sent once, with no retry and no refresh: a 401 here comes from the blob store and says
    // nothing about the account token.
    put = current_client()->put(url->get<std::string>(), options);
  } catch (const KivAccountError&) {
    throw;
  } catch (const OSError&) {
    // The local file went or could not be read: not a connection failure.
    throw;
  } catch (const std::exception& failure) {
    throw transport_error(failure, "upload_transfer", Json(run_id));
  }
  // The blob store's reply body is not passed on; the caller gets a fixed message.
  if (put.status != 200 && put.status != 201) {
    throw KivAccountError("managed_input_unavailable", "Kiv could not upload managed input");
  }
  // 7-8. The service confirms what it received.
  Json completion;
  try {
    // This is a second exchange with its own new request id, as the caller's id was used for the
    // authorization.
    completion = managed_post("/v1/managed/uploads/complete", Json{{"upload_id", *upload_id}}, std::nullopt,
                              MANAGED_UPLOAD_TIMEOUT_SECONDS, MANAGED_UPLOAD_CONNECT_SECONDS);
  } catch (KivAccountError& failure) {
    // The error is caught by non-const reference, so the bare `throw` passes on the same object
    // with the run and the phase added.
    failure.add_diagnostic(Json{{"managed_run_id", run_id}, {"request_phase", "upload_completion"}});
    throw;
  }
  const auto counted = completion.contains("byte_count") ? byte_count_of(completion["byte_count"]) : std::nullopt;
  // A missing or malformed count is an empty optional, which is unequal to every size, so it is
  // refused like a wrong one.
  if (!echoes(completion, "sha256", digest) || counted != size || !echoes(completion, "content_type", content_type)) {
    invalid("Kiv managed upload verification differed");
  }
  // The service may send the count as text, such as "1024"; callers always get the integer.
  completion["byte_count"] = size;
  // The expiry is the one from the authorization reply, and null when that had none.
  completion["expires_at"] = authority.contains("expires_at") ? authority["expires_at"] : Json(nullptr);
  return completion;
}

Json KivAccountClient::download_managed_output(const std::string& run_id, const std::string& content_type,
                                               const fs::path& destination, const Json& output_index,
                                               const std::optional<std::string>& request_id) {
  // 1-2. What may be asked for.
  const auto suffix = managed_suffix(content_type);
  if (!suffix) throw delivery_invalid("Managed output type is unsupported");
  // The integer test comes first because the index arrives as JSON, so text, null and 1.0 are
  // refused. Eight is the last index of the largest limit, nine outputs.
  if (!output_index.is_number_integer() || output_index.get<std::int64_t>() < 0 ||
      output_index.get<std::int64_t>() > 8) {
    throw delivery_invalid("Managed output index is invalid");
  }
  const auto index = static_cast<std::size_t>(output_index.get<std::int64_t>());
  // The run id becomes part of the file name below, so it must be a single name component.
  if (!single_name_component(run_id)) throw delivery_invalid("Managed output index is not authorized for this run");
  // Every operation may have indexes 0 to 5, so only 6 to 8 cost an extra read of the run.
  if (index > 5) {
    const Json run = read_managed_run(run_id);
    const Json operation = run.contains("operation_id") ? run["operation_id"] : Json();
    // A run without a readable operation id gets the default limit of 6, which refuses every index
    // that reaches this point. Index 8 passes under a limit of 9 and fails under one of 8.
    const std::size_t limit = managed_output_limit(operation.is_string() ? operation.get<std::string>() : "");
    const Json deliveries = run.contains("deliveries") ? run["deliveries"] : Json();
    // A list longer than the operation allows is refused whole, even when the wanted output is in
    // it with the right type.
    const bool listed = deliveries.is_array() && deliveries.size() <= limit &&
                        std::any_of(deliveries.begin(), deliveries.end(), [&](const Json& item) {
                          return item.is_object() && item.contains("output_index") &&
                                 item["output_index"].is_number_integer() &&
                                 item["output_index"].get<std::int64_t>() == static_cast<std::int64_t>(index) &&
                                 echoes(item, "content_type", content_type);
                        });
    if (index >= limit || !run.contains("operation_schema_version") ||
        !is_integer_one(run["operation_schema_version"]) || !listed) {
      throw delivery_invalid("Managed output index is not authorized for this run");
    }
  }
  std::error_code error;
  // 3. A temporary file that names this process, so one a killed download
  // left is swept by the next.
  fs::create_directories(destination);
  const core::TemporaryNamePattern pattern{.prefix = ".kiv-managed-", .suffix = ".part"};
  core::remove_stale_temporaries(destination, pattern, core::StaleTemporaryRule::owner_ended);
  // Created inside the destination folder so that the final move is a rename within one folder,
  // and the finished name never shows a partial file.
  core::TemporaryFile part = core::create_temporary_file(destination, pattern.prefix, pattern.suffix);

  // 4. Up to two streamed requests.
  const std::string id = request_id.value_or(new_request_id());
  // No bearer is set here: the token goes into the headers of each attempt. This request is kept
  // for building the address and for describing an error reply.
  AccountRequest sent{.method = "GET",
                      .path = "/v1/managed/runs/output",
                      .query = {{"schema_version", "1"},
                                {"request_id", id},
                                {"run_id", run_id},
                                {"expected_content_type", content_type},
                                {"output_index", std::to_string(index)}}};
  std::unique_ptr<net::HttpStream> stream;
  std::string token = access();
  for (int attempt = 0;; ++attempt) {
    // The stream is opened directly on the HTTP client, not through `request`, so the enabled
    // check has to be made here, before each attempt.
    require_enabled();
    try {
      // Identity encoding is asked for so that the declared length and the digest describe the
      // very bytes that are written to disk.
      stream = current_client()->open(
          url_of(sent),
          net::StreamOptions{.headers = {{"Authorization", "Bearer " + token}, {"Cache-Control", "no-store"}},
                             .connect_timeout_seconds = options_.connect_timeout_seconds,
                             .inactivity_timeout_seconds = DOWNLOAD_INACTIVITY,
                             .total_timeout_seconds = TRANSFER_BOUND,
                             .direct = true,
                             .accept_encoding = "identity"});
    } catch (const std::exception& failure) {
      throw transport_error(failure, "account_request", Json(run_id));
    }
    // Only the first 401 leads to a refresh. The second leaves the loop with its stream open and
    // is raised by the status check below.
    if (stream->status() == 401 && attempt == 0) {
      stream->close();
      token = refresh();
      continue;
    }
    break;
  }
  try {
    if (stream->status() != 200) {
      std::string body;
      // Reading stops once 1 MiB has been gathered, so a huge error reply cannot fill memory.
      for (std::string piece; !(piece = stream->read(BLOCK)).empty() && body.size() < MAX_ERROR_BODY;) body += piece;
      throw error_of(AccountReply{.status = stream->status(), .headers = stream->headers(), .body = body}, sent);
    }
    // 5. The body, checked as it arrives.
    if (media_type_of(stream->header("content-type")) != content_type) throw mismatch("Managed output type differed");
    const bool encoded = lower_trimmed(stream->header("content-encoding").value_or("identity")) != "identity";
    std::optional<std::uint64_t> declared;
    // The header goes in as text, so anything but up to 19 digits counts as no declared length and
    // sends the check to the run's descriptor.
    if (const auto length = stream->header("content-length")) declared = byte_count_of(Json(*length));
    // A missing header becomes an empty string, which can never equal the computed value, so a
    // reply without a digest is refused.
    const std::string digest_header = stream->header("digest").value_or("");
    storage::HashingFileWriter writer(part.fd.get());
    for (;;) {
      std::string piece = stream->read(BLOCK);
      if (piece.empty()) break;
      // Tested before the piece is written, so the temporary file never grows past 268435456
      // bytes, whatever length was declared.
      if (writer.size() + piece.size() > MANAGED_OUTPUT_BYTES)
        throw mismatch("Managed output exceeded the reviewed limit");
      writer.append(piece);
    }
    const std::uint64_t size = writer.size();
    const std::string digest = writer.finish();
    // 6. On disk before it is judged.
    core::fsync_descriptor(part.fd.get());
    // 7. An encoded or unmeasured body is judged by the run's own descriptor.
    std::optional<std::uint64_t> expected = encoded ? std::nullopt : declared;
    // The declared length of an encoded body counts encoded bytes, so it is dropped and the
    // descriptor's count takes its place.
    if (encoded || !declared) {
      const Json run = read_managed_run(run_id);
      Json descriptor;
      // A `deliveries` array decides alone: when it lacks this index, the descriptor stays null
      // and is refused below. The single `delivery` is used only without such an array, and then
      // only for index 0.
      if (run.contains("deliveries") && run["deliveries"].is_array()) {
        for (const Json& item : run["deliveries"]) {
          if (item.is_object() && item.contains("output_index") && item["output_index"].is_number_integer() &&
              item["output_index"].get<std::int64_t>() == static_cast<std::int64_t>(index)) {
            descriptor = item;
            break;
          }
        }
      } else if (index == 0 && run.contains("delivery")) {
        descriptor = run["delivery"];
      }
      if (!descriptor.is_object() || !echoes(descriptor, "content_type", content_type)) {
        throw mismatch("Managed output descriptor differed");
      }
      expected = descriptor.contains("byte_count") ? byte_count_of(descriptor["byte_count"]) : std::nullopt;
      if (!expected) throw mismatch("Managed output descriptor length was invalid");
      // The descriptor holds the digest as hex, so it is compared directly with the one computed
      // while writing. The header check below still applies afterwards.
      if (!echoes(descriptor, "sha256", digest)) throw mismatch("Managed output descriptor integrity differed");
    }
    // 8-9. Length and the reply's own digest.
    if (size < 1 || size != *expected) throw mismatch("Managed output length differed");
    // The header carries Base64 of the 32 raw digest bytes, not of the 64 hex characters, hence
    // the conversion back. The comparison is exact, prefix included.
    const std::string expected_digest = "sha-256=" + core::base64_encode(bytes_of_hex(digest));
    if (digest_header != expected_digest) throw mismatch("Managed output integrity differed");
    // 10. Into place.
    const std::string name =
        "managed-" + run_id + (index == 0 ? std::string() : "-" + std::to_string(index + 1)) + std::string(*suffix);
    // For a PNG of run R, index 0 gives "managed-R.png" and index 2 gives "managed-R-3.png":
    // people count from one, the service from zero.
    const fs::path target = destination / name;
    core::rename_file(part.path, target);
    // Comes after the rename, so a rename that throws still leaves the temporary file to its owner
    // for cleanup.
    part.commit();
    Json result = Json::object();
    result["path"] = target.string();
    result["content_type"] = content_type;
    result["byte_count"] = size;
    result["sha256"] = digest;
    // 11. Text is returned too, within its own limit.
    if (content_type == "text/plain") {
      std::ifstream in(target, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!core::is_valid_utf8(text)) {
        // The file already has its final name and is no longer covered by `part`, so a refused
        // text must be removed by hand. The error-code form does not throw, so the mismatch is
        // what the caller sees.
        fs::remove(target, error);
        throw mismatch("Managed text output was not valid UTF-8");
      }
      if (text.empty() || text.size() > MAX_TEXT_BYTES) {
        fs::remove(target, error);
        throw mismatch("Managed text output exceeded the reviewed limit");
      }
      result["text"] = text;
    }
    return result;
  } catch (const KivAccountError&) {
    throw;
  } catch (const net::ResponseTooLargeError&) {
    // The transport's own size limit is reported just like the limit checked in the read loop.
    throw mismatch("Managed output exceeded the reviewed limit");
  } catch (const ConnectionError& failure) {
    // Failures while the body is being read are given the same form as those while opening the
    // stream. Errors not listed here, such as a failed local write, pass through unchanged.
    throw transport_error(failure, "account_request", Json(run_id));
  } catch (const TimeoutError& failure) {
    throw transport_error(failure, "account_request", Json(run_id));
  } catch (const net::SSLError& failure) {
    throw transport_error(failure, "account_request", Json(run_id));
  }
}

}  // namespace tessary::account
