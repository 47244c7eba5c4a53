// account_contract.hpp — what the account client reads from an access token.
//
// An access token is three dot-separated segments whose middle one is a
// base64url JSON object; its `account_id` claim names the account.
// `summary_token_account_id` reads that claim without verifying the token:
// the service authenticates every call itself, and the local id only binds
// replies and diagnostics to an account. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::account {

inline constexpr std::size_t MAX_TOKEN_CHARACTERS = 16384;

// The account id (a lowercase UUID) of `token`, or nothing for anything that
// is not a token of that form.
std::optional<std::string> summary_token_account_id(std::string_view token);

// Whether `text` is a lowercase UUID: 8-4-4-4-12 hex digits, version 1 to 5,
// variant 8, 9, a or b.
bool is_account_uuid(std::string_view text);

}  // namespace tessary::account
