// Two processes sharing one data folder and one keyring refresh the same
// account session at the same time: the lock file lets one spend the stored
// refresh token at a time, so neither spends a token the other already spent
// (which would end the session for both). Runs inside a private D-Bus session
// with its own keyring (with_secret_service.sh).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/kiv_account_client.hpp"
#include "settings/secret_store.hpp"
#include "support/fake_account_service.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tessary::account {
namespace {

constexpr const char* CHILD = "TESSARY_ACCOUNT_REFRESH_CHILD";
constexpr const char* PORT = "TESSARY_ACCOUNT_FAKE_PORT";
constexpr const char* AUTHORITY = "TESSARY_ACCOUNT_FAKE_CA";
constexpr const char* LOCK = "TESSARY_ACCOUNT_REFRESH_LOCK";
constexpr std::string_view SERVICE = "com.quillane.tessary.account-test";
constexpr int ROUNDS = 8;

// One of the two processes: refreshes `ROUNDS` times through the shared
// keyring and lock file; the test fails when any refresh fails.
TEST(KeyringRefresh, Child) {
  if (std::getenv(CHILD) == nullptr) GTEST_SKIP() << "run by TwoProcessesRefreshingShareOneSession";
  net::Endpoints endpoints;
  endpoints.ca_file = std::getenv(AUTHORITY);
  endpoints.connect_to = {{.host = test::ACCOUNT_HOST, .to_port = std::atoi(std::getenv(PORT))}};
  endpoints.account = test::FakeAccountService::contract();
  KivAccountClient client(
      KivAccountClientOptions{.enabled = true,
                              .secret_store = std::make_shared<settings::SecretServiceStore>(SERVICE),
                              .endpoints = endpoints,
                              .fingerprint = std::string("m"),
                              .refresh_lock_path = std::filesystem::path(std::getenv(LOCK))});
  for (int round = 0; round < ROUNDS; ++round) {
    try {
      (void)client.refresh();
    } catch (const KivAccountError& error) {
      FAIL() << "round " << round << ": " << error.code();
    }
  }
}

TEST(KeyringRefresh, TwoProcessesRefreshingShareOneSession) {
  if (std::getenv(CHILD) != nullptr) GTEST_SKIP();
  const test::TempDir dir;
  const test::TestAuthority authority(dir.path());
  test::FakeAccountService service(authority);
  settings::SecretServiceStore store(SERVICE);
  ASSERT_TRUE(store.available()) << "no Secret Service in this session";
  store.set(KIV_ACCOUNT_REFRESH_SECRET, service.sign_in().second);

  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  variables.push_back(std::string(CHILD) + "=1");
  variables.push_back(std::string(PORT) + "=" + std::to_string(service.port()));
  variables.push_back(std::string(AUTHORITY) + "=" + authority.pem_file().string());
  variables.push_back(std::string(LOCK) + "=" + (dir.path() / ".kiv-account-refresh.lock").string());
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KeyringRefresh.Child";
  char* argv[] = {program.data(), filter.data(), nullptr};
  std::vector<pid_t> children(2);
  for (auto& child : children)
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a process failed to refresh (see the output above)";
  }
  EXPECT_EQ(service.refreshes(), 2 * ROUNDS);
  // The session lives on: the stored token is the latest and still good.
  const auto latest = store.get_fresh(KIV_ACCOUNT_REFRESH_SECRET);
  ASSERT_TRUE(latest);
  EXPECT_FALSE(service.family_ended(*latest));
  store.delete_secret(KIV_ACCOUNT_REFRESH_SECRET);
}

}  // namespace
}  // namespace tessary::account
