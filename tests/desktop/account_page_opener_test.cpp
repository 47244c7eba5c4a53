// The account pages the page may open: only the two exact forms on the
// website's own host, each refusal with its message, and the browser asked
// only for an address that passed.
#include "desktop/account_page_opener.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::desktop::account_page_opener_test {

using core::Json;

TEST(AccountPageOpener, OpensOnlyTheExactAccountPages) {
  const std::string site = "https://kiv.example";
  const std::string back = "returnTo=%2Faccount%2Fdevice%3Fuser_code%3DABCD-EFGH";
  struct Case {
    std::string address;
    std::string origin;
    test::Outcome expected;
  };
  const test::Outcome opened{};
  const test::Outcome page{"ValueError", "Invalid Kiv account page"};
  const test::Outcome parameters{"ValueError", "Invalid Kiv account parameters"};
  const test::Outcome plan{"ValueError", "Invalid Kiv account plan"};
  const test::Outcome return_to{"ValueError", "Invalid Kiv account return"};
  const std::vector<Case> cases = {
      {site + "/account/create?" + back + "&plan=starter", site, opened},
      {site + "/account/create?" + back, site, opened},
      {site + "/account/sign-in?" + back, site, opened},
      {site + "/account/sign-in?returnTo=/account/device?user_code=2345-6789", site, opened},
      {site + "/account/create?" + back + "&plan=pro", site, plan},
      {site + "/account/create?" + back + "&plan=", site, plan},
      {site + "/account/create?" + back + "&" + back, site, parameters},
      {site + "/account/sign-in?" + back + "&plan=starter", site, parameters},
      {site + "/account/create?" + back + "&other=1", site, parameters},
      {site + "/account/create?" + back + "#top", site, page},
      {site + "/account/create?returnTo=%2Faccount%2Fdevice%3Fuser_code%3DABCD-EFGI", site, return_to},
      {site + "/account/create?returnTo=%2Faccount%2Fdevice%3Fuser_code%3D2345-678I", site, return_to},
      {site + "/account/create?returnTo=%2Faccount%2Fdevice%3Fuser_code%3DABCD-EFG", site, return_to},
      {site + "/account/create?returnTo=%2Faccount%2Fdevice%3Fuser_code%3DABCD-EFGHX", site, return_to},
      {site + "/account/create?returnTo=%2Faccount%2Fdevice%3Fuser_code%3Dabcd-efgh", site, return_to},
      {site + "/account/create", site, return_to},
      {site + "/account/create/?" + back, site, page},
      {site + "/account/delete?" + back, site, page},
      {"https://kiv.example:8443/account/create?" + back, site, page},
      {"https://user@kiv.example/account/create?" + back, site, page},
      {"https://kiv.example.evil/account/create?" + back, site, page},
      {"http://kiv.example/account/create?" + back, site, page},
      {"https://kiv.example", site, page},
      {site + "/account/create?" + back, "", page},
      {site + "/account/create?" + back, "http://kiv.example", page},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    const test::Outcome outcome = test::outcome_of([&] {
      EXPECT_EQ(open_account_page(c.address, c.origin,
                                  [&](const std::string& address) {
                                    asked.push_back(address);
                                    return true;
                                  }),
                Json::parse(R"({"opened": true})"));
    });
    EXPECT_EQ(outcome, c.expected) << c.address;
    // The browser gets the unchanged address, and only when it passed.
    EXPECT_EQ(asked, c.expected == opened ? std::vector<std::string>{c.address} : std::vector<std::string>{})
        << c.address;
  }
  EXPECT_EQ(test::outcome_of([&] { open_account_page(Json(12), site, [](const std::string&) { return true; }); }),
            page);
  EXPECT_EQ(test::outcome_of([&] {
              open_account_page(site + "/account/sign-in?" + back, site, [](const std::string&) { return false; });
            }),
            (test::Outcome{"RuntimeError", "Could not open the default browser"}));
}

// The system's default handler opens the address: a stand-in browser named
// the https handler in the user's mimeapps.list records what it was given.
// In a child process, whose GIO reads the stand-in's folders afresh.
TEST(AccountPageOpener, TheDefaultBrowserGetsTheAddress) {
  test::TempDir home;
  const std::filesystem::path data = home.path() / "data";
  const std::filesystem::path config = home.path() / "config";
  const std::filesystem::path opened = home.path() / "opened.txt";
  const std::filesystem::path browser = home.path() / "browser.sh";
  test::spit(browser, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".part' && mv '" + opened.string() +
                          ".part' '" + opened.string() + "'\n");
  ASSERT_EQ(::chmod(browser.c_str(), 0755), 0);
  test::spit_with_parents(data / "applications" / "stand-in-browser.desktop",
                          "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" + browser.string() +
                              " %u\nMimeType=x-scheme-handler/https;\n");
  test::spit_with_parents(config / "mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n");
  const std::string address =
      "https://kiv.example/account/sign-in?returnTo=%2Faccount%2Fdevice%3Fuser_code%3DABCD-EFGH";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    try {
      open_account_page(address, "https://kiv.example");
    } catch (...) {
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(test::slurp(opened), address);
}

}  // namespace tessary::desktop::account_page_opener_test
