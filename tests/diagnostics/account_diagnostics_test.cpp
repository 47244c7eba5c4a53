/*
 * Pins how a disabled account client behaves: it has no account id, answers capabilities with
 * enabled false, and refuses a send by throwing account_not_connected, so the caller learns that
 * nothing was sent.
 */
#include "diagnostics/account_diagnostics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::diagnostics {
namespace {

using core::Json;

TEST(DisabledAccount, FailsClosed) {
  DisabledDiagnosticsAccount account;
  EXPECT_FALSE(account.diagnostics_account_id().has_value());
  EXPECT_EQ(account.diagnostics_capabilities(), (Json{{"enabled", false}}));
  try {
    account.send_optional_diagnostic("0f8fad5b-d9cb-469f-a165-70867728950e", Json::object());
    FAIL();
  } catch (const KivAccountError& error) {
    EXPECT_EQ(error.code(), "account_not_connected");
    EXPECT_STREQ(error.what(), "Diagnostic account changed");
  }
}

}  // namespace
}  // namespace tessary::diagnostics
