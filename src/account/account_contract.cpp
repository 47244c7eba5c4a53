/*
 * Takes the account id out of an access token and checks the form of such ids. The middle segment
 * is turned from base64url into padded base64, decoded and parsed as JSON, and its claim is
 * returned only if is_account_uuid accepts it. Input that fails a step yields nothing.
 */
#include "account/account_contract.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::account {

namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_account_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!lower_hex(c)) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit; index 19 opens the fourth and
  // holds the variant. The length test above keeps both in range.
  return text[14] >= '1' && text[14] <= '5' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

std::optional<std::string> summary_token_account_id(std::string_view token) {
  // Exactly two dots means both finds below succeed, so neither position can be npos.
  if (token.size() > MAX_TOKEN_CHARACTERS || std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  std::string segment(token.substr(first + 1, second - first - 1));
  for (char& c : segment) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/') {
      return std::nullopt;  // not base64url
    }
  }
  while (segment.size() % 4 != 0) segment.push_back('=');
  // The loop above restores the padding: a segment of 10 characters gets two '=' and becomes 12.
  const auto decoded = core::base64_decode_strict(segment);
  if (!decoded) return std::nullopt;
  try {
    const core::Json claims = core::parse_json(*decoded);
    if (!claims.is_object()) return std::nullopt;
    const auto id = claims.find("account_id");
    if (id == claims.end() || !id->is_string() || !is_account_uuid(id->get_ref<const std::string&>())) {
      return std::nullopt;
    }
    return id->get<std::string>();
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace tessary::account
