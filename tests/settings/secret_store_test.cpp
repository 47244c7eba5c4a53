// These tests talk to a real Secret Service. CTest runs them through
// tests/settings/with_secret_service.sh, which starts a private D-Bus session
// with its own unlocked GNOME Keyring; run by hand, use the same script.
//
// A keyring call that never returns (a daemon that hangs, a prompt nobody
// answers) must fail the test with its name rather than hold the run: every
// test runs under a `Watchdog`, and child processes are waited for with a
// deadline.
#include "settings/secret_store.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "settings/config_store.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tessary::settings {
namespace {

constexpr const char* NO_BUS_CHILD = "TESSARY_TEST_NO_BUS_CHILD";

// How long one test may wait on the keyring in all; generous for a loaded
// machine (a call normally takes milliseconds).
constexpr std::chrono::seconds TEST_BUDGET{90};

// Ends the program with the running test's name when the test outlives its
// budget: a keyring call cannot be interrupted, so failing it in place is not
// possible, and waiting on would only hand the hang to the test driver.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds budget) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "a test";
    thread_ = std::thread([this, budget, name = std::move(name)] {
      std::unique_lock lock(mutex_);
      if (done_.wait_for(lock, budget, [this] { return finished_; })) return;
      std::fprintf(stderr, "%s did not finish within %lld s: a keyring call is stuck\n", name.c_str(),
                   static_cast<long long>(budget.count()));
      std::fflush(stderr);
      std::_Exit(1);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// The child's exit status, or nothing when it is still running at the
// deadline (it is then killed and reaped).
std::optional<int> wait_for_child(pid_t child, std::chrono::seconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return std::nullopt;
}

// Refuses to run against anything but the private keyring of the wrapper
// script, so a developer's own keyring is never written to.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TESSARY_PRIVATE_SECRET_SERVICE"), nullptr)
        << "run this program through tests/settings/with_secret_service.sh";
  }

  Watchdog watchdog_{TEST_BUDGET};
};

TEST_F(SecretServiceTest, StoresReadsAndDeletes) {
  SecretServiceStore store;
  EXPECT_EQ(store.service(), "com.quillane.tessary");
  ASSERT_TRUE(store.available());

  EXPECT_EQ(store.get("openai_api_key"), std::nullopt);
  store.set("openai_api_key", "sk-first");
  EXPECT_EQ(store.get("openai_api_key"), "sk-first");
  store.set("openai_api_key", "sk-second \u00e9\u2603");  // replaces, any UTF-8 text
  EXPECT_EQ(store.get_fresh("openai_api_key"), "sk-second \u00e9\u2603");

  // A second store object has its own cache and reads the keyring itself.
  SecretServiceStore other;
  EXPECT_EQ(other.get("openai_api_key"), "sk-second \u00e9\u2603");

  store.delete_secret("openai_api_key");
  EXPECT_EQ(store.get("openai_api_key"), std::nullopt);
  EXPECT_EQ(other.get_fresh("openai_api_key"), std::nullopt);
  store.delete_secret("openai_api_key");  // deleting a missing value is fine
  store.delete_secret("never_stored");
}

TEST_F(SecretServiceTest, CacheHidesOutsideChangesUntilFreshRead) {
  SecretServiceStore ours;
  SecretServiceStore outside;  // stands for another process
  ours.set("fal_api_key", "fal-1");
  EXPECT_EQ(outside.get("fal_api_key"), "fal-1");

  outside.delete_secret("fal_api_key");
  EXPECT_EQ(ours.get("fal_api_key"), "fal-1");  // still cached
  EXPECT_EQ(ours.get_fresh("fal_api_key"), std::nullopt);
  EXPECT_EQ(ours.get("fal_api_key"), std::nullopt);  // the fresh answer was cached

  // An absent answer is cached too.
  EXPECT_EQ(ours.get("krea_api_key"), std::nullopt);
  outside.set("krea_api_key", "krea-1");
  EXPECT_EQ(ours.get("krea_api_key"), std::nullopt);
  EXPECT_EQ(ours.get_fresh("krea_api_key"), "krea-1");
}

TEST_F(SecretServiceTest, ServicesKeepSeparateEntries) {
  SecretServiceStore user(DEFAULT_SECRET_SERVICE);
  SecretServiceStore review(REVIEW_SECRET_SERVICE);
  user.set(KIV_ACCOUNT_REFRESH_TOKEN, "user-token");
  EXPECT_EQ(review.get(KIV_ACCOUNT_REFRESH_TOKEN), std::nullopt);
  review.set(KIV_ACCOUNT_REFRESH_TOKEN, "review-token");
  EXPECT_EQ(SecretServiceStore(DEFAULT_SECRET_SERVICE).get(KIV_ACCOUNT_REFRESH_TOKEN), "user-token");
  review.delete_secret(KIV_ACCOUNT_REFRESH_TOKEN);
  EXPECT_EQ(SecretServiceStore(DEFAULT_SECRET_SERVICE).get(KIV_ACCOUNT_REFRESH_TOKEN), "user-token");
}

TEST_F(SecretServiceTest, RefusesValuesThatWouldNotReadBack) {
  SecretServiceStore store;
  EXPECT_THROW(store.set("gemini_api_key", std::string("ab\0cd", 5)), ValueError);
  EXPECT_THROW(store.set("gemini_api_key", "\xFF\xFE"), ValueError);
  EXPECT_EQ(store.get_fresh("gemini_api_key"), std::nullopt);
}

TEST_F(SecretServiceTest, SharedBetweenThreads) {
  auto store = default_secret_store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      const std::string name = "thread_key_" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string value = "value-" + std::to_string(t) + "-" + std::to_string(i);
        store->set(name, value);
        EXPECT_EQ(store->get(name), value);
        EXPECT_EQ(store->get_fresh(name), value);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// The settings store keeps provider keys in the keyring and moves a key an
// old config.json holds into it.
TEST_F(SecretServiceTest, SettingsStoreKeepsKeysInTheKeyring) {
  const test::TempDir folder("keyring-config");
  const std::filesystem::path path = folder / "config.json";
  core::write_file_atomic(path, R"({"anthropic_api_key": "sk-ant-old", "wire_style": "curve"})");

  ConfigStore::Options options;
  options.environment = Environment{};
  options.secret_store = default_secret_store();
  ConfigStore config_store(path, options);
  EXPECT_TRUE(config_store.secure_storage_available());
  config_store.save(config_store.load());
  config_store.patch(core::parse_json(R"({"magnific_api_key": "mag-new"})"));

  const std::string text = core::read_file(path);
  EXPECT_EQ(text.find("api_key"), std::string::npos);
  EXPECT_EQ(text.find("sk-ant-old"), std::string::npos);
  SecretServiceStore fresh;
  EXPECT_EQ(fresh.get("anthropic_api_key"), "sk-ant-old");
  EXPECT_EQ(fresh.get("magnific_api_key"), "mag-new");
  EXPECT_EQ(ConfigStore(path, options).load()->magnific_api_key, "mag-new");
}

// Without a reachable session bus the store is unavailable: reads answer
// absent (a strict read raises) and changes fail with a clear message. GLib keeps one session bus per
// process, so the checks run in a fresh copy of this program whose bus address
// leads nowhere.
void check_unavailable_store() {
  SecretServiceStore store;
  EXPECT_FALSE(store.available());
  EXPECT_EQ(store.get("openai_api_key"), std::nullopt);
  EXPECT_EQ(store.get_fresh("openai_api_key"), std::nullopt);
  // A caller that must tell "absent" from "could not look" is told.
  EXPECT_THROW(store.read_fresh("kiv_account_refresh_token"), RuntimeError);
  try {
    store.set("openai_api_key", "sk-x");
    ADD_FAILURE() << "set succeeded without a Secret Service";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), SECRET_STORE_UNAVAILABLE_MESSAGE);
  }
  EXPECT_THROW(store.delete_secret("openai_api_key"), RuntimeError);
}

TEST(SecretServiceUnavailable, WithoutSessionBus) {
  const Watchdog watchdog(TEST_BUDGET);
  if (std::getenv(NO_BUS_CHILD) != nullptr) {
    check_unavailable_store();
    return;
  }
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || text.rfind("DISPLAY=", 0) == 0) continue;
    variables.push_back(text);
  }
  const auto scratch = std::filesystem::temp_directory_path() / ("no-bus-" + std::to_string(::getpid()));
  variables.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch / "missing-bus").string());
  variables.push_back(std::string(NO_BUS_CHILD) + "=1");
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SecretServiceUnavailable.WithoutSessionBus";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  const std::optional<int> ended = wait_for_child(child, TEST_BUDGET / 2);
  ASSERT_TRUE(ended) << "the checks without a session bus did not finish";
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks without a session bus failed (see the output above)";
}

}  // namespace
}  // namespace tessary::settings
