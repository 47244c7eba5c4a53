/*
 * Checks the gate in front of the local API, from its configuration to the browser session. A
 * packaged configuration needs an exact loopback host with a port and a long enough secret; a
 * launch session built from it trades that secret once for a token, which later requests carry in
 * a cookie, and also judges request origins. A development configuration has no expected host,
 * accepts requests without a cookie or origin, and refuses claims. The last tests cover the secret
 * generator and the bootstrap page.
 */
#include "server/local_api_security.hpp"

#include <gtest/gtest.h>

namespace tessary::server {
namespace {

// At six bits a character, 43 characters carry 258 bits and 42 carry 252, so this is the shortest
// length that reaches 256. The table below tries 42 for the refusal.
const std::string kApiSecret(43, 's');

std::string message_of_packaged(const std::string& host, const std::string& secret) {
  try {
    LocalApiSecurityConfig::packaged(host, secret);
  } catch (const LocalApiSecurityError& error) {
    return error.message();
  }
  return "accepted";
}

TEST(LocalApiSecurityConfig, PackagedNeedsAnExactLoopbackHostAndEnoughEntropy) {
  const std::string bad_host = "Packaged Kiv requires an exact 127.0.0.1 host and port.";
  struct Case {
    std::string host, secret, outcome;
  };
  // The host is matched as exact text: spaces are not trimmed, a name is no substitute for the
  // address, and the port must be 1 to 65535 without a leading zero.
  const Case cases[] = {
      {"127.0.0.1:18757", kApiSecret, "accepted"},
      {"127.0.0.1:65535", kApiSecret, "accepted"},
      {" 127.0.0.1:18757", kApiSecret, bad_host},
      {"127.0.0.1:18757 ", kApiSecret, bad_host},
      {"127.0.0.1:0", kApiSecret, bad_host},
      {"127.0.0.1:65536", kApiSecret, bad_host},
      {"127.0.0.1:", kApiSecret, bad_host},
      {"127.0.0.1", kApiSecret, bad_host},
      {"localhost:18757", kApiSecret, bad_host},
      {"LOCALHOST:18757", kApiSecret, bad_host},
      {"127.0.0.1:018757", kApiSecret, bad_host},
      {"127.0.0.1:18757", std::string(42, 's'), "Packaged Kiv requires at least 256 bits of launch entropy."},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of_packaged(c.host, c.secret), c.outcome) << c.host;
  const auto config = LocalApiSecurityConfig::packaged("127.0.0.1:18757", kApiSecret);
  EXPECT_EQ(config.mode, "packaged");
  EXPECT_EQ(LocalApiSecurityConfig::development().mode, "development");
  EXPECT_FALSE(LocalApiSecurityConfig::development().expected_host);
}

TEST(LocalApiLaunchSession, RefusesUnknownModesAndIncompletePackagedConfigurations) {
  try {
    // Building the struct directly skips the checks in packaged(), so the session constructor has
    // to refuse bad values itself.
    LocalApiLaunchSession session(LocalApiSecurityConfig{"open", {}, {}});
    ADD_FAILURE();
  } catch (const LocalApiSecurityError& error) {
    EXPECT_EQ(error.message(), "Unknown Kiv local API security mode.");
  }
  try {
    LocalApiLaunchSession session(LocalApiSecurityConfig{"packaged", "127.0.0.1:1", {}});
    ADD_FAILURE();
  } catch (const LocalApiSecurityError& error) {
    EXPECT_EQ(error.message(), "Packaged Kiv requires a host and launch secret.");
  }
}

TEST(LocalApiLaunchSession, TheSecretWorksOnce) {
  LocalApiLaunchSession session(LocalApiSecurityConfig::packaged("127.0.0.1:18757", kApiSecret));
  EXPECT_TRUE(session.packaged());
  EXPECT_EQ(session.expected_origin(), "http://127.0.0.1:18757");
  // Turns a claim into text for comparison. It drops the token, so the claim that must succeed is
  // made directly below.
  const auto message_of_claim = [&](const std::optional<std::string>& secret) {
    try {
      session.claim(secret);
      return std::string("claimed");
    } catch (const LocalApiSecurityError& error) {
      return error.message();
    }
  };
  // These failures come before the good claim and must not use up the secret.
  EXPECT_EQ(message_of_claim(std::nullopt), "The Kiv launch secret is invalid.");
  EXPECT_EQ(message_of_claim(kApiSecret + "x"), "The Kiv launch secret is invalid.");
  const std::string token = session.claim(kApiSecret);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(message_of_claim(kApiSecret), "The Kiv launch secret is invalid.");
  EXPECT_EQ(message_of_claim(""), "The Kiv launch secret has already been used.");
  EXPECT_TRUE(session.authenticated("kiv_launch_session=" + token));
  EXPECT_FALSE(session.authenticated(std::nullopt));
  EXPECT_FALSE(session.authenticated(""));
  // A repeated cookie name is refused even though the first value is the right token.
  EXPECT_FALSE(session.authenticated("kiv_launch_session=" + token + "; kiv_launch_session=other"));
}

TEST(LocalApiLaunchSession, DevelopmentModeAcceptsEverythingButAClaim) {
  LocalApiLaunchSession session(LocalApiSecurityConfig::development());
  EXPECT_FALSE(session.packaged());
  EXPECT_FALSE(session.expected_origin());
  EXPECT_TRUE(session.authenticated(std::nullopt));
  EXPECT_TRUE(session.accepts_origin("POST", std::nullopt));
  EXPECT_THROW(session.claim(std::string("x")), LocalApiSecurityError);
}

TEST(LocalApiLaunchSession, OriginChecks) {
  LocalApiLaunchSession session(LocalApiSecurityConfig::packaged("127.0.0.1:18757", kApiSecret));
  struct Case {
    std::string method;
    std::optional<std::string> origin;
    bool accepted;
  };
  // A missing origin passes for GET, HEAD and OPTIONS, with the method's letter case ignored, but
  // not for POST or DELETE. A foreign origin fails even on GET. Outer spaces, one trailing slash
  // and the case of the scheme are tolerated; a path, query mark, fragment mark or user part is
  // not.
  const Case cases[] = {
      {"GET", std::nullopt, true},
      {"head", std::nullopt, true},
      {"OPTIONS", std::nullopt, true},
      {"POST", std::nullopt, false},
      {"DELETE", std::nullopt, false},
      {"POST", "http://127.0.0.1:18757", true},
      {"POST", " http://127.0.0.1:18757/ ", true},
      {"POST", "HTTP://127.0.0.1:18757", true},
      {"POST", "http://127.0.0.1:18757/app", false},
      {"POST", "http://127.0.0.1:18757?", false},
      {"POST", "http://127.0.0.1:18757#", false},
      {"POST", "http://127.0.0.1", false},
      {"POST", "http://127.0.0.1:x", false},
      {"POST", "http://localhost:18757", false},
      {"POST", "null", false},
      {"GET", "http://evil.example", false},
      {"POST", "http://a:b@127.0.0.1:18757", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session.accepts_origin(c.method, c.origin), c.accepted) << c.method << " " << c.origin.value_or("<none>");
  }
}

TEST(LaunchSecret, IsFortyThreeUrlSafeCharactersAndNeverRepeats) {
  const auto a = make_launch_secret();
  const auto b = make_launch_secret();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
}

TEST(BootstrapPage, CarriesTheNonceOnBothScripts) {
  const auto page = bootstrap_page("0123abcd");
  std::size_t count = 0;
  // The search resumes one character past the previous hit, so the loop counts occurrences; a page
  // without the nonce gives 0.
  for (auto at = page.find("nonce=\"0123abcd\""); at != std::string::npos; at = page.find("nonce=\"0123abcd\"", at + 1))
    ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_NE(page.find("kiv-startup-theme-v1"), std::string::npos);
  EXPECT_NE(page.find("role=\"alert\" hidden"), std::string::npos);
  EXPECT_NE(page.find("Kiv could not establish its private local session. Close and reopen Kiv."), std::string::npos);
}

}  // namespace
}  // namespace tessary::server
