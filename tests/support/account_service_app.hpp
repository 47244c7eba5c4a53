// account_service_app.hpp — the whole service on loopback with its account
// client talking to the account service's fake over TLS (the normal profile:
// the fake's endpoints, a refresh token in a keyring of the test's).
//
// `signed_in` false leaves the keyring empty (no account connected);
// `configure` adjusts the options further. `sent` counts the requests the
// fake saw, so a test can say that a refused request sent nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <strings.h>

#include "account/kiv_account_client.hpp"
#include "support/app_on_loopback.hpp"
#include "support/fake_account_service.hpp"
#include "support/json_http.hpp"
#include "support/loopback_client.hpp"

namespace tessary::test {

class AccountServiceApp {
 public:
  explicit AccountServiceApp(std::string_view prefix, bool signed_in = true,
                             const std::function<void(server::AppOptions&)>& configure = {}) {
    if (signed_in) secrets->set(account::KIV_ACCOUNT_REFRESH_SECRET, fake.sign_in().second);
    app = std::make_unique<AppOnLoopback>(prefix, [&](server::AppOptions& options) {
      options.endpoints = fake.endpoints();
      options.account_secret_store = secrets;
      if (configure) configure(options);
    });
  }

  JsonAnswer post(const std::string& path, const core::Json& body) { return app->post(path, body); }
  JsonAnswer get(const std::string& path, const httplib::Headers& headers = {}) {
    auto client = loopback_client(app->port);
    return json_answer(client.Get(path, headers));
  }
  // Requests the account service, the website and the blob store saw.
  std::size_t sent() const { return fake.requests().size(); }
  // The last request the fake saw on `path`, if any.
  std::optional<RecordedRequest> last(const std::string& path) const {
    std::optional<RecordedRequest> found;
    for (const auto& seen : fake.requests()) {
      if (seen.path == path) found = seen;
    }
    return found;
  }

  TempDir certificates{"account-app-ca"};
  TestAuthority authority{certificates.path()};
  FakeAccountService fake{authority};
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::unique_ptr<AppOnLoopback> app;
};

// The value of header `name` in a recorded request, or "".
inline std::string recorded_header(const RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
  }
  return {};
}

}  // namespace tessary::test
