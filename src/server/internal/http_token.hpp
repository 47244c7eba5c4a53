// http_token.hpp — the HTTP token rule, for the server's own parsers.
//
// A token is one or more visible ASCII characters other than the separators:
// header field names and cookie names must be tokens. Pure and thread-safe.
#pragma once

#include <algorithm>
#include <string_view>

namespace tessary::server::internal {

inline bool is_http_token(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

}  // namespace tessary::server::internal
