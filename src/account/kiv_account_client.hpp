// kiv_account_client.hpp — the one client of the product's account service.
//
// The account service is an HTTPS JSON API under /v1/ (device sessions, the
// account summary, balance and prices, diagnostics, managed runs). The process
// holds one `KivAccountClient` (`AppState::kiv_account_client`), shared by the
// account routes, the optional reports' delivery thread and the managed
// routes.
//
// Credentials: a short-lived access token lives only in memory; the
// long-lived refresh token lives only in the secret store, under
// "kiv_account_refresh_token". A token leaves this object only in an
// `Authorization` header (or the refresh request's body, and the keyring): it
// is never logged, never part of an error message or URL, never returned.
// Without a refresh token the computer is not connected; an access token is
// made by `refresh` when first needed, and a 401 is the only sign that it
// expired.
//
// Every failure is a `diagnostics::KivAccountError` with a fixed message: a
// transport failure ("offline", "account_service_timeout", with the failure
// class in the diagnostic), an error reply (the service's code when it is a
// plain snake_case word, its request id, its allow-listed diagnostic and
// validated incident) or a refused reply ("account_service_invalid"). With no
// account origin in this build every call is "account_service_not_released"
// and nothing is sent.
//
// Refresh: one at a time in the process (`refresh_lock_`) and, through the
// lock file, one at a time among processes that share the data folder and
// keyring, so a refresh token is spent once. The lock file is waited for at
// most `refresh_lock_wait` (a holder that stopped cannot hold every other
// process); callers that met a 401 with the same old token share the one
// refresh that follows (`coalesced_refresh_token`). A reply that arrives after
// the session changed (another refresh, a disconnect, another account) is
// dropped with "account_session_changed".
//
// Locks, in this order: `sign_in_lock_`, `refresh_lock_`, the refresh lock
// file, `lock_` (the state: access token, completed refresh, every
// read-compare of the stored refresh token). No request is sent while `lock_`
// is held, and nothing takes the first two while holding it. All three are
// recursive. Any thread may call any method.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Whole: requests hold optional JSON bodies and take JSON defaults.
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "diagnostics/account_diagnostics.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "settings/secret_store.hpp"

namespace tessary::account {

using diagnostics::KivAccountError;

inline constexpr std::string_view KIV_ACCOUNT_REFRESH_SECRET = "kiv_account_refresh_token";
inline constexpr std::uint64_t MANAGED_INPUT_BYTES = 33'554'432;
inline constexpr std::uint64_t MANAGED_OUTPUT_BYTES = 268'435'456;
// Blob upload and its completion: the whole exchange, and connecting.
inline constexpr double MANAGED_UPLOAD_TIMEOUT_SECONDS = 65.0;
inline constexpr double MANAGED_UPLOAD_CONNECT_SECONDS = 5.0;

struct ManagedContentType {
  std::string_view media_type;
  std::string_view suffix;
};
inline constexpr ManagedContentType MANAGED_CONTENT_TYPES[] = {
    {"image/png", ".png"},       {"image/jpeg", ".jpg"},        {"image/webp", ".webp"}, {"video/mp4", ".mp4"},
    {"video/quicktime", ".mov"}, {"model/gltf-binary", ".glb"}, {"text/plain", ".txt"},
};
// The suffix of a managed media type, or nothing.
std::optional<std::string_view> managed_suffix(std::string_view media_type);
// How many outputs a run of the operation may deliver.
std::size_t managed_output_limit(std::string_view operation_id);

struct KivAccountClientOptions {
  bool enabled = false;
  // Where the refresh token lives; none: secure storage is unavailable.
  std::shared_ptr<settings::SecretStore> secret_store = {};
  // The service's addresses, contract values and the transport's trust
  // store; `account.origin` empty: not configured in this build.
  net::Endpoints endpoints = net::Endpoints::compiled_in();
  // The HTTP session; none: one built from `endpoints`.
  std::shared_ptr<const net::HttpClient> client = {};
  // This computer's identifier as the platform stores it; none: read it.
  std::optional<std::string> fingerprint = {};
  std::optional<std::string> initial_access_token = {};
  bool review_mode = false;
  // The cross-process refresh lock; none: refreshes coordinate in-process only.
  std::optional<std::filesystem::path> refresh_lock_path = {};
  std::chrono::milliseconds refresh_lock_wait{15'000};
  // Where users approve devices: scheme, host and a non-default port; empty:
  // the website's origin. Checked at construction.
  std::string verification_origin = {};
  // Monotonic seconds for the sign-in flows' expiries and intervals; none:
  // the steady clock.
  std::function<double()> monotonic = {};
  // The default exchange: the whole of it, and connecting.
  double timeout_seconds = 8.0;
  double connect_timeout_seconds = 5.0;
  // The website's start of an e-mail sign-in, which sends the e-mail before
  // it answers: the whole exchange.
  double sign_in_start_timeout_seconds = 30.0;
};

// One request to the account service.
struct AccountRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string path;
  std::vector<net::HttpHeader> headers = {};
  // Sent as "Authorization: Bearer <token>", as a secret header.
  std::optional<std::string> bearer = std::nullopt;
  // POST: the JSON body (an empty object when none).
  std::optional<core::Json> body = std::nullopt;
  // GET: query parameters, in order.
  std::vector<std::pair<std::string, std::string>> query = {};
  double timeout_seconds = 0;          // 0: the client's default
  double connect_timeout_seconds = 0;  // 0: the client's default
};

struct AccountReply {
  int status = 0;
  std::vector<net::HttpHeader> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// Price-formula formats the browser may ask for, in rank order, and the one
// replies without formulas have.
inline constexpr std::string_view SUPPORTED_PRICE_PROJECTIONS[] = {"component-formula-v1", "component-formula-v2",
                                                                   "component-formula-v3"};
inline constexpr std::string_view LEGACY_PRICE_PROJECTION = "legacy-v1";
inline constexpr std::string_view PRICE_PROJECTION_HEADER = "X-Kiv-Price-Projection";

// {"X-Kiv-Price-Projection": value} / {"price_projection": value} for a
// supported value, else empty: an unsupported value is never forwarded.
core::Json price_projection_headers(const std::optional<std::string>& value);
core::Json price_projection_options(const std::optional<std::string>& value);
// `payload`, with "price_projection" when one was negotiated, after checking
// that it carries only what was asked for (`echoed`: the reply's header);
// ValueError "The account price projection was not confirmed" otherwise.
core::Json verified_price_projection(const std::optional<std::string>& echoed, const core::Json& payload,
                                     const std::optional<std::string>& requested);

// What the device start and the e-mail sign-in start send as the platform
// ("Linux", the system's name) and the device label (this computer's host
// name, or "Kiv device" without one).
std::string sign_in_platform();
std::string sign_in_device_label();

class KivAccountClient final : public diagnostics::DiagnosticsAccountClient {
 public:
  explicit KivAccountClient(KivAccountClientOptions options);
  ~KivAccountClient() override;
  KivAccountClient(const KivAccountClient&) = delete;
  KivAccountClient& operator=(const KivAccountClient&) = delete;

  // {"enabled", "connected", "secure_storage_available"}, and "review_mode"
  // true in review mode.
  core::Json public_view();
  // Whether a refresh token is stored (a store that fails to answer: no).
  bool connected();
  // Spends the stored refresh token for new credentials; the new access token.
  std::string refresh();
  // Signs this computer out: locally always, at the service when it answers.
  void disconnect();
  // Ends every waiting and later request of this client (shutdown).
  void stop();
  // "kiv-native-" and a hyphenated random UUID4.
  static std::string new_request_id();

  const std::string& machine_hash() const noexcept { return machine_hash_; }
  bool enabled() const noexcept { return options_.enabled; }
  bool review_mode() const noexcept { return options_.review_mode; }

  // -- The optional reports' account (never refreshes, never waits on the
  // refresh lock).
  std::optional<std::string> diagnostics_account_id() const noexcept override;
  core::Json diagnostics_capabilities() override;
  core::Json send_optional_diagnostic(const std::string& account_id, const core::Json& body) override;

  // -- Account reads. Each refreshes once on a 401; a summary asked for one
  // session is never returned after that session changed.
  core::Json summary(bool compact = false, bool account_only = false,
                     const std::optional<std::string>& price_projection = std::nullopt);
  core::Json balance();
  core::Json prices(const std::optional<std::string>& price_projection = std::nullopt);

  // -- Managed runs. Each takes the caller's request id or makes one, sends
  // `schema_version` 1 and checks the reply echoes them; a 401 costs one
  // refresh and one retry (never for the blob upload itself).
  core::Json quote(const std::string& operation_id, std::int64_t operation_schema_version,
                   const core::Json& billable_parameters, const std::optional<std::string>& request_id = {});
  core::Json create_managed_run(const std::string& quote_id, const std::string& idempotency_key,
                                const std::optional<std::string>& request_id = {});
  core::Json inspect_managed_creation(const std::string& quote_id, const std::string& idempotency_key,
                                      const std::optional<std::string>& request_id = {});
  core::Json abandon_managed_creation(const std::string& quote_id, const std::string& idempotency_key,
                                      const std::optional<std::string>& request_id = {});
  core::Json read_managed_run(const std::string& run_id, const std::optional<std::string>& request_id = {});
  core::Json advance_managed_run(const std::string& run_id, const std::optional<std::string>& request_id = {});
  // Authorizes, PUTs the file to the blob store the service names (only a
  // trusted one), completes; the completion reply with "byte_count" and
  // "expires_at". `expected_sha256` marks a prepared input, read whole and
  // checked before anything is sent.
  core::Json authorize_upload(const std::string& run_id, const std::string& idempotency_key,
                              const std::string& field_name, const std::string& content_type,
                              const std::filesystem::path& source, const std::optional<std::string>& request_id = {},
                              const std::optional<std::string>& expected_sha256 = {});
  core::Json submit_managed_input(const std::string& run_id, const std::string& idempotency_key,
                                  const core::Json& manifest, const std::optional<std::string>& request_id = {});
  core::Json cancel_managed_run(const std::string& run_id, const std::string& idempotency_key,
                                const std::optional<std::string>& request_id = {});
  core::Json acknowledge_managed_delivery(const std::string& run_id, const std::string& idempotency_key,
                                          const std::optional<std::string>& request_id = {});
  // Streams output `output_index` of the run into `destination` as
  // "managed-<run_id>[-<index + 1>]<suffix>", only after its type, length and
  // digests were checked; {"path", "content_type", "byte_count", "sha256"}
  // and "text" for text. A failed download leaves no file behind.
  core::Json download_managed_output(const std::string& run_id, const std::string& content_type,
                                     const std::filesystem::path& destination, const core::Json& output_index = 0,
                                     const std::optional<std::string>& request_id = {});
  // One managed JSON exchange: POST `payload` with the bearer token.
  core::Json managed_json(const std::string& path, const core::Json& payload, double timeout_seconds = 0,
                          double connect_timeout_seconds = 0);
  // Whether `url` is an upload address of the trusted blob store.
  bool trusted_upload_url(const std::string& url) const;

  // -- Signing in (account_sign_in.cpp). Three ways end in the service's
  // device authorization: the device code approved in a browser, a
  // registration verified by an e-mailed code, and an e-mailed sign-in code.
  // Website requests carry the website's customer session cookie, kept in
  // memory only; a password is forwarded to the website and nowhere else.

  // Starts a device authorization: {"status": "pending", "device_code",
  // "user_code", "verification_uri", "verification_uri_complete",
  // "expires_in", "interval"}.
  core::Json begin(std::string_view platform, std::string_view device_label);
  // {"status": "pending"}, {"status": "expired"} or {"status": "connected",
  // "account"} (the credentials then kept).
  core::Json poll(const std::string& device_code);
  core::Json register_native(const std::string& display_name, const std::string& email, const std::string& password,
                             bool accept_policy);
  // The connected poll result and "account_created".
  core::Json verify_native(const std::string& email, const std::string& code);
  // {"challenge_id", "status", "email_link_available", "interval", "expires_in"}.
  core::Json start_native_sign_in(const std::string& email, std::string_view platform, std::string_view device_label);
  core::Json complete_native_sign_in(const std::string& challenge_id, const std::string& code);
  core::Json poll_native_sign_in(const std::string& challenge_id);
  // One POST of `payload` to the website; its reply object.
  core::Json website_request(const std::string& path, const core::Json& payload);
  const std::string& verification_origin() const noexcept { return verification_origin_; }

  // -- What the account operations are built from.

  // The enabled requirement, then one exchange; the reply whatever its status.
  AccountReply request(const AccountRequest& request);
  // The error of a non-success reply to `sent`.
  KivAccountError error_of(const AccountReply& reply, const AccountRequest& sent) const;
  // The current access token, refreshing when there is none.
  std::string access();
  // Checks and stores {"access_token", "refresh_token"} of a reply.
  void accept_credentials(const core::Json& reply);
  // The new access token of the refresh that already replaced `token` on
  // `session`, when it is still the current one.
  std::optional<std::string> coalesced_refresh_token(const std::optional<std::string>& token, std::uint64_t session);
  // Raises "account_session_changed" unless `token` and `session` are still
  // current (and `refresh_token`, when given, is still the stored one).
  void require_summary_provenance(const std::optional<std::string>& token, std::uint64_t session,
                                  const std::optional<std::string>& refresh_token = std::nullopt);
  // The current HTTP session's id: replies are bound to the session they were
  // asked on.
  std::uint64_t session_id();
  // Replaces the HTTP session (a new id); replies of the old one are dropped.
  void replace_session(std::shared_ptr<const net::HttpClient> client);

  // The enabled requirement alone.
  void require_enabled() const;

 private:
  struct RefreshContext {
    std::optional<std::string> token;
    std::uint64_t session = 0;
    std::string refresh_token;
  };
  struct CompletedRefresh {
    std::optional<std::string> old_token;
    std::uint64_t session = 0;
    std::string new_token;
    std::string new_refresh_token;
  };

  struct SignInState;

  std::string refresh_with(const std::optional<RefreshContext>& context);
  double now() const;
  void drop_sign_in_state();
  core::Json poll_challenge(const std::string& challenge_id, bool forced);
  core::Json registration_poll(const std::string& device_code);
  std::optional<std::string> credential_digest();
  std::optional<std::string> session_cookie(bool& conflicting);
  void clear_cookies();
  core::Json read_summary(std::string token, std::uint64_t session, std::string refresh_token,
                          const std::vector<net::HttpHeader>& headers, const std::optional<std::string>& projection);
  core::Json managed_query(const std::string& path, std::vector<std::pair<std::string, std::string>> query);
  core::Json managed_post(const std::string& path, core::Json payload, const std::optional<std::string>& request_id,
                          double timeout_seconds = 0, double connect_timeout_seconds = 0);
  std::string refresh_credential(const std::optional<RefreshContext>& context);
  void session_check(const std::optional<std::string>& token, std::uint64_t session, const std::string& spent);
  std::optional<std::string> fresh_refresh_token();
  std::shared_ptr<const net::HttpClient> current_client();
  std::string url_of(const AccountRequest& request) const;

  KivAccountClientOptions options_;
  std::string machine_hash_;
  std::string verification_origin_;

  mutable std::recursive_mutex sign_in_lock_;
  mutable std::recursive_mutex refresh_lock_;
  mutable std::recursive_mutex lock_;
  std::shared_ptr<const net::HttpClient> client_;
  std::uint64_t session_ = 1;
  std::optional<std::string> access_token_;
  std::optional<CompletedRefresh> completed_refresh_;
  // The registration flow, the e-mail sign-in challenges and the website's
  // cookies (under `sign_in_lock_`, the cookies also under `lock_`).
  std::unique_ptr<SignInState> sign_in_;
};

}  // namespace tessary::account
