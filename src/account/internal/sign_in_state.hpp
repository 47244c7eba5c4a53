// sign_in_state.hpp — what the account client keeps of the sign-in flows
// between calls: the registration flow, the e-mail sign-in challenges and
// the website's cookies. Guarded by the client's `sign_in_lock_` (cookies
// and challenge look-ups also by its state lock).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "account/kiv_account_client.hpp"
#include "core/json_text.hpp"

namespace tessary::account {

struct DeviceAuthorizationState {
  core::Json authorization;  // as `begin` answered it
  double expires_at = 0;
  bool approval_attempted = false;
  bool approved = false;
  double next_attempt_at = 0;
};

struct RegistrationFlow {
  std::string email;
  std::string session_digest;
  bool account_created = true;
  std::optional<DeviceAuthorizationState> authorization;
  std::optional<core::Json> result;
  std::optional<std::string> credential_digest;
};

struct SignInChallenge {
  std::string device_code;
  std::string user_code;
  std::string email;
  double expires_at = 0;
  double interval = 5;
  double next_poll_at = 0;
  bool approved = false;
  std::optional<core::Json> result;
};

struct WebsiteCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

// The verification origin `given` (empty: `website_origin`), checked: an
// origin of the website, or in review mode an http origin on 127.0.0.1 with
// an explicit port. ValueError otherwise.
std::string checked_verification_origin(const std::string& given, const std::string& website_origin, bool review_mode);

}  // namespace tessary::account

namespace tessary::account {
struct KivAccountClient::SignInState {
  std::optional<RegistrationFlow> registration;
  std::map<std::string, SignInChallenge> challenges;
  std::vector<WebsiteCookie> cookies;
};
}  // namespace tessary::account
