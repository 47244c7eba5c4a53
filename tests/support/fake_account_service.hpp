// fake_account_service.hpp — the product's account service, website and
// managed upload blob store on loopback, for the account client's tests.
//
// One `TlsFake` serves all of them under their own host names (connect-to
// sends each to 127.0.0.1), so the client checks the real names against the
// throw-away authority. `endpoints()` also carries the account contract's
// values (origins, blob hosts, the refresh-token prefix) that a release build
// compiles in.
//
// Sessions rotate as the real service's do: each refresh spends its refresh
// token and answers a new pair; a spent refresh token presented again ends
// its whole family (every token of that sign-in stops working), so a client
// that spends one twice signs itself out. `sign_in` makes a family directly.
//
// `script(path, reply)` queues replies a path gives before its normal
// behaviour (status, body, headers, a delay, gzip); `handle` and
// `handle_open` give a path its behaviour (with and without an access
// token); `hold` keeps an answer
// back while the test acts. Every request is recorded (`recorder`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/random_ids.hpp"
#include "diagnostics/account_diagnostics.hpp"
#include "net/endpoints.hpp"
#include "settings/secret_store.hpp"
#include "support/provider_fakes.hpp"

namespace tessary::test {

inline constexpr const char* ACCOUNT_HOST = "account.kiv.test";
inline constexpr const char* WEBSITE_HOST = "www.kiv.test";
inline constexpr const char* BLOB_HOST_SUFFIX = ".blob.kiv.test";
inline constexpr const char* BLOB_UPLOAD_HOST = "uploads.kiv.test";
inline constexpr const char* BLOB_STORE_HOST = "store1.blob.kiv.test";
inline constexpr const char* REFRESH_PREFIX = "kivrt1_";
inline constexpr const char* DEVICE_CODE_PREFIX = "kivdc1_";

// An access token of the service's form naming `account_id`.
inline std::string fake_access_token(const std::string& account_id, const std::string& serial = core::random_hex(8)) {
  core::Json claims = core::Json::object();
  claims["account_id"] = account_id;
  claims["serial"] = serial;
  std::string payload = core::base64_encode(core::to_compact_json(claims));
  for (char& c : payload) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  return "eyJhbGciOiJub25lIn0." + payload + ".c2ln";
}

// The `Digest` header value of `bytes`: "sha-256=" and the base64 of its
// 32-byte SHA-256.
inline std::string digest_header_of(const std::string& bytes) {
  const std::string hex = core::sha256_hex(bytes);
  std::string raw;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return "sha-256=" + core::base64_encode(raw);
}

inline std::string gzip(const std::string& bytes) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Held back this long, or until the fake ends, whichever comes first.
  std::chrono::milliseconds delay{0};
  bool gzip_body = false;
};

class FakeAccountService {
 public:
  static constexpr const char* ACCOUNT_A = "0f8fad5b-d9cb-469f-a165-70867728950e";
  static constexpr const char* ACCOUNT_B = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

  explicit FakeAccountService(const TestAuthority& authority)
      : fake_(authority, {ACCOUNT_HOST, WEBSITE_HOST, BLOB_UPLOAD_HOST, BLOB_STORE_HOST}) {
    auto& server = fake_.server();
    server.Post("/v1/device-sessions/refresh", [this](const httplib::Request& q, httplib::Response& r) {
      if (scripted(q, r)) return;
      refresh(q, r);
    });
    server.Post("/v1/device-sessions/disconnect", [this](const httplib::Request& q, httplib::Response& r) {
      if (scripted(q, r)) return;
      std::lock_guard guard(lock_);
      if (const auto family = family_of_access(q)) ended_families_.insert(*family);
      r.set_content("{}", "application/json");
    });
    // Every other path: scripted replies, then an authenticated handler.
    const auto routed = [this](const httplib::Request& q, httplib::Response& r) {
      if (scripted(q, r)) return;
      std::function<void(const httplib::Request&, httplib::Response&)> open;
      {
        std::lock_guard guard(lock_);
        const auto it = open_handlers_.find(q.path);
        if (it != open_handlers_.end()) open = it->second;
      }
      if (open) {
        open(q, r);
        return;
      }
      std::optional<std::string> account;
      {
        std::lock_guard guard(lock_);
        const auto family = family_of_access(q);
        const bool expired = expired_access_.count(q.get_header_value("Authorization")) > 0;
        if (family && !expired && !ended_families_.count(*family)) account = family_accounts_[*family];
      }
      if (!account) {
        r.status = 401;
        r.set_content(R"({"error":"access_token_invalid","request_id":"svc-req-401"})", "application/json");
        return;
      }
      std::function<void(const std::string&, const httplib::Request&, httplib::Response&)> handler;
      {
        std::lock_guard guard(lock_);
        const auto it = handlers_.find(q.path);
        if (it != handlers_.end()) handler = it->second;
      }
      if (handler) {
        handler(*account, q, r);
      } else {
        r.set_content(core::to_compact_json(core::Json{{"account_id", *account}}), "application/json");
      }
    };
    server.Get(".*", routed);
    server.Post(".*", routed);
    server.Put(".*", [this](const httplib::Request& q, httplib::Response& r) {
      if (scripted(q, r)) return;
      std::function<void(const std::string&, const httplib::Request&, httplib::Response&)> handler;
      {
        std::lock_guard guard(lock_);
        const auto it = handlers_.find("PUT");
        if (it != handlers_.end()) handler = it->second;
      }
      if (handler) {
        handler("", q, r);
      } else {
        r.status = 201;
      }
    });
  }

  // The account contract values a release build compiles in, for this fake.
  static net::AccountService contract() {
    return net::AccountService{.origin = std::string("https://") + ACCOUNT_HOST,
                               .website_origin = std::string("https://") + WEBSITE_HOST,
                               .blob_host_suffix = BLOB_HOST_SUFFIX,
                               .blob_upload_host = BLOB_UPLOAD_HOST,
                               .refresh_token_prefix = REFRESH_PREFIX,
                               .device_code_prefix = DEVICE_CODE_PREFIX};
  }
  // Endpoints of a release build whose account service is this fake.
  net::Endpoints endpoints() const {
    net::Endpoints endpoints = fake_.endpoints();
    endpoints.account = contract();
    return endpoints;
  }
  int port() const { return fake_.port(); }
  // A delayed reply still held back is sent now, so the server's stop does
  // not wait it out.
  ~FakeAccountService() {
    {
      std::lock_guard guard(lock_);
      ended_ = true;
    }
    ending_.notify_all();
  }

  // A new sign-in of `account_id`: its first access and refresh tokens.
  std::pair<std::string, std::string> sign_in(const std::string& account_id = ACCOUNT_A) {
    std::lock_guard guard(lock_);
    const std::string family = core::random_hex(8);
    family_accounts_[family] = account_id;
    return issue(family);
  }

  // Queued replies of `path`, given before its normal behaviour.
  void script(const std::string& path, ScriptedReply reply) {
    std::lock_guard guard(lock_);
    scripts_[path].push_back(std::move(reply));
  }
  // The behaviour of an authenticated path ("PUT": every upload).
  void handle(const std::string& path,
              std::function<void(const std::string& account, const httplib::Request&, httplib::Response&)> handler) {
    std::lock_guard guard(lock_);
    handlers_[path] = std::move(handler);
  }
  // The behaviour of a path that needs no access token (device
  // authorizations, the website's customer endpoints).
  void handle_open(const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    std::lock_guard guard(lock_);
    open_handlers_[path] = std::move(handler);
  }
  // Every access token issued so far stops working (401), as when they
  // expire; refresh tokens stay good.
  void expire_access_tokens() {
    std::lock_guard guard(lock_);
    for (const auto& [token, family] : access_families_) expired_access_.insert("Bearer " + token);
  }
  // Refresh answers name this account instead of the family's.
  void answer_refresh_for(const std::string& account_id) {
    std::lock_guard guard(lock_);
    refresh_account_override_ = account_id;
  }

  // Whether the family of `refresh_token` has ended (spent twice, signed out).
  bool family_ended(const std::string& refresh_token) {
    std::lock_guard guard(lock_);
    const auto it = refresh_families_.find(refresh_token);
    return it == refresh_families_.end() || ended_families_.count(it->second.family) > 0;
  }
  int refreshes() const { return refreshes_.load(); }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& seen : fake_.recorder.requests()) n += seen.path == path ? 1 : 0;
    return n;
  }
  std::vector<RecordedRequest> requests() const { return fake_.recorder.requests(); }

  AnswerHold refresh_hold;

 private:
  struct RefreshToken {
    std::string family;
    bool spent = false;
  };

  std::pair<std::string, std::string> issue(const std::string& family) {
    const std::string access = fake_access_token(family_accounts_[family]);
    const std::string refresh_token = std::string(REFRESH_PREFIX) + core::random_hex(16);
    access_families_[access] = family;
    refresh_families_[refresh_token] = RefreshToken{.family = family};
    return {access, refresh_token};
  }

  std::optional<std::string> family_of_access(const httplib::Request& q) {
    const std::string header = q.get_header_value("Authorization");
    if (!header.starts_with("Bearer ")) return std::nullopt;
    const auto it = access_families_.find(header.substr(7));
    if (it == access_families_.end()) return std::nullopt;
    return it->second;
  }

  bool scripted(const httplib::Request& q, httplib::Response& r) {
    std::optional<ScriptedReply> reply;
    {
      std::lock_guard guard(lock_);
      auto& queue = scripts_[q.path];
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (!reply) return false;
    if (reply->delay.count() > 0) {
      std::unique_lock guard(lock_);
      ending_.wait_for(guard, reply->delay, [this] { return ended_; });
    }
    r.status = reply->status;
    for (const auto& [name, value] : reply->headers) r.set_header(name, value);
    if (reply->gzip_body) {
      r.set_header("Content-Encoding", "gzip");
      r.set_content(gzip(reply->body), reply->content_type);
    } else {
      r.set_content(reply->body, reply->content_type);
    }
    return true;
  }

  void refresh(const httplib::Request& q, httplib::Response& r) {
    ++refreshes_;
    refresh_hold.pass();
    std::lock_guard guard(lock_);
    std::string token;
    try {
      token = core::parse_json(q.body).at("refresh_token").get<std::string>();
    } catch (...) {
      r.status = 400;
      r.set_content(R"({"error":"invalid_request"})", "application/json");
      return;
    }
    const auto it = refresh_families_.find(token);
    if (it == refresh_families_.end() || ended_families_.count(it->second.family) > 0) {
      r.status = 401;
      r.set_content(R"({"error":"refresh_token_invalid","request_id":"svc-refresh-1"})", "application/json");
      return;
    }
    if (it->second.spent) {
      // Reuse of a spent token: the whole sign-in ends.
      ended_families_.insert(it->second.family);
      r.status = 401;
      r.set_content(R"({"error":"refresh_token_reused","request_id":"svc-refresh-2"})", "application/json");
      return;
    }
    it->second.spent = true;
    const std::string family = it->second.family;
    if (refresh_account_override_) family_accounts_[family] = *refresh_account_override_;
    const auto [access, refresh_token] = issue(family);
    r.set_content(core::to_compact_json(core::Json{{"access_token", access}, {"refresh_token", refresh_token}}),
                  "application/json");
  }

  // Declared before the server, so a reply still waiting when it stops finds
  // them alive.
  std::mutex lock_;
  std::condition_variable ending_;
  bool ended_ = false;
  TlsFake fake_;
  std::map<std::string, std::string> family_accounts_;
  std::map<std::string, std::string> access_families_;
  std::map<std::string, RefreshToken> refresh_families_;
  std::set<std::string> ended_families_;
  std::set<std::string> expired_access_;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::map<std::string, std::function<void(const std::string&, const httplib::Request&, httplib::Response&)>> handlers_;
  std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> open_handlers_;
  std::optional<std::string> refresh_account_override_;
  std::atomic<int> refreshes_{0};
};

// A secret store in memory for the account client's tests: `fail_reads` and
// `fail_writes` make it behave like a locked or broken keyring.
class MemorySecretStore final : public settings::SecretStore {
 public:
  std::optional<std::string> get(std::string_view name) override {
    std::lock_guard guard(lock_);
    if (fail_reads) throw RuntimeError("The keyring is locked");
    const auto it = values_.find(std::string(name));
    return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> read_fresh(std::string_view name) override { return get(name); }
  void set(std::string_view name, std::string_view value) override {
    std::lock_guard guard(lock_);
    if (fail_writes) throw RuntimeError("The keyring refused the value");
    values_[std::string(name)] = std::string(value);
  }
  void delete_secret(std::string_view name) override {
    std::lock_guard guard(lock_);
    if (fail_writes) throw RuntimeError("The keyring refused the change");
    values_.erase(std::string(name));
  }
  bool available() override { return reachable; }

  // Whether the store says it can keep values now (it keeps them either way).
  std::atomic<bool> reachable{true};
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_writes{false};

 private:
  std::mutex lock_;
  std::map<std::string, std::string> values_;
};

// An incident receipt of the service for `run_id` that passes every check
// (its report rebuilt from the customer texts and the diagnostic, its digest).
inline core::Json valid_incident_receipt(const std::string& run_id) {
  core::Json diagnostic = core::Json::object();
  diagnostic["code"] = "local_save_failed";
  diagnostic["stage"] = "delivery";
  diagnostic["message"] = "Kiv could not save this result on this computer.";
  diagnostic["app_version"] = "1.4.20";
  diagnostic["managed_run_id"] = run_id;
  core::Json snapshot = core::Json::object();
  snapshot["customer"] = {{"template_id", "request_held"},
                          {"headline", "This request didn't finish. Your credits are safe."},
                          {"detail", "Your credits are held, not charged. Kiv is checking what happened."}};
  snapshot["diagnostic"] = diagnostic;
  snapshot["schema_version"] = 1;
  snapshot["financial_facts"] = {{"credit_status", "reserved"},     {"quoted_credits", "12"},
                                 {"settled_credits", nullptr},      {"released_credits", "0"},
                                 {"return_deadline_at", nullptr},   {"provider_dispatched", true},
                                 {"usable_result_available", false}};
  std::string report = snapshot["customer"]["headline"].get<std::string>() + "\n" +
                       snapshot["customer"]["detail"].get<std::string>() + "\n\nRequest details";
  for (auto it = diagnostic.begin(); it != diagnostic.end(); ++it) {
    report += "\n" + it.key() + ": " + (it->is_string() ? it->get<std::string>() : it->dump());
  }
  core::Json receipt = core::Json::object();
  receipt["snapshot"] = snapshot;
  receipt["incident_id"] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  receipt["received_at"] = "2026-12-16T05:00:00Z";
  receipt["report"] = report;
  receipt["report_digest"] = core::sha256_hex(report);
  return receipt;
}

// Runs `call` and answers the account error it raised (failing the test
// when it raised none).
inline diagnostics::KivAccountError account_failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const diagnostics::KivAccountError& error) {
    return error;
  }
  ADD_FAILURE() << "no account error was raised";
  return diagnostics::KivAccountError("none", "none");
}

}  // namespace tessary::test
