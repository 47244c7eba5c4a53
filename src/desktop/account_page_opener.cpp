/*
 * Tests an address against a narrow pattern and only then hands it, unchanged, to a browser
 * opener. The address is cut into scheme, host, path and query, and its pairs are form-decoded
 * into a map that refuses unknown and repeated keys. The decoded return target then has to pass an
 * exact test of its own. A failed check leaves by exception, so the opener is reached only after
 * all of them.
 */
#include "desktop/account_page_opener.hpp"

#include <map>
#include <optional>

#include <gio/gio.h>

#include "core/error.hpp"

namespace tessary::desktop {

namespace {

constexpr std::string_view CREATE_PATH = "/account/create";
constexpr std::string_view SIGN_IN_PATH = "/account/sign-in";
constexpr std::string_view DEVICE_RETURN = "/account/device?user_code=";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a broken escape stays as it is.
std::string form_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the "/" character. Decoding happens once: "%2541"
      // becomes "%41" and stays so.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool user_code_character(char c) { return (c >= '2' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O'); }

bool device_return(std::string_view value) {
  if (!value.starts_with(DEVICE_RETURN)) return false;
  const std::string_view code = value.substr(DEVICE_RETURN.size());
  // The fixed length also rules out anything after the code. "ABCD-2345" passes, while "ABCD-1234"
  // fails at the digit 1.
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 4 && !user_code_character(code[i])) return false;
  }
  return true;
}

}  // namespace

bool open_in_default_browser(const std::string& address) {
  GError* error = nullptr;
  const gboolean opened = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return opened != FALSE;
}

core::Json open_account_page(const core::Json& address_value, std::string_view website_origin,
                             const BrowserOpener& opener) {
  const auto refuse_page = [] { throw ValueError("Invalid Kiv account page"); };
  constexpr std::string_view SCHEME = "https://";
  // The type test has to come before `get_ref`, which would otherwise raise the JSON library's own
  // error for a value that is not a string.
  if (!address_value.is_string() || !website_origin.starts_with(SCHEME)) refuse_page();
  const std::string& address = address_value.get_ref<const std::string&>();
  const std::string_view host = website_origin.substr(SCHEME.size());
  if (host.empty() || !std::string_view(address).starts_with(SCHEME) || address.find('#') != std::string::npos) {
    refuse_page();
  }
  const std::string_view rest = std::string_view(address).substr(SCHEME.size());
  const std::size_t path_at = rest.find('/');
  // Everything before the first "/" must equal the host, so a port, a user part or a "?" placed
  // there makes the comparison fail. An origin ending in "/" could never match, as this part holds
  // no slash.
  if (path_at == std::string_view::npos || rest.substr(0, path_at) != host) refuse_page();
  const std::size_t query_at = rest.find('?', path_at);
  // Compared without decoding, so a path that spells a letter as an escape is refused.
  const std::string_view path =
      rest.substr(path_at, query_at == std::string_view::npos ? query_at : query_at - path_at);
  const bool create = path == CREATE_PATH;
  if (!create && path != SIGN_IN_PATH) refuse_page();

  std::map<std::string, std::string, std::less<>> query;
  if (query_at != std::string_view::npos) {
    std::string_view pairs = rest.substr(query_at + 1);
    // An empty pair, as in "a&&b", is skipped. The last pair is the one with no "&" after it.
    while (true) {
      const std::size_t end = pairs.find('&');
      const std::string_view pair = pairs.substr(0, end);
      if (!pair.empty()) {
        const std::size_t equals = pair.find('=');
        // The key is decoded before it is compared, so "return%54o" counts as `returnTo` and
        // cannot slip past the duplicate test. Only the first "=" splits the pair; the one inside
        // the return target stays in the value, escaped or not.
        std::string key = form_decoded(pair.substr(0, equals));
        std::string value = equals == std::string_view::npos ? std::string() : form_decoded(pair.substr(equals + 1));
        const bool allowed = key == "returnTo" || (create && key == "plan");
        // `emplace` reports false for a key already present, which turns a repeated key into a
        // refusal instead of letting one value win.
        if (!allowed || !query.emplace(std::move(key), std::move(value)).second) {
          throw ValueError("Invalid Kiv account parameters");
        }
      }
      if (end == std::string_view::npos) break;
      pairs.remove_prefix(end + 1);
    }
  }
  // The plan may be missing, but once given it must match: "plan=" with no value is refused too.
  if (const auto plan = query.find("plan"); plan != query.end() && plan->second != "starter") {
    throw ValueError("Invalid Kiv account plan");
  }
  const auto back = query.find("returnTo");
  if (back == query.end() || !device_return(back->second)) throw ValueError("Invalid Kiv account return");
  if (!opener || !opener(address)) throw RuntimeError("Could not open the default browser");
  return {{"opened", true}};
}

}  // namespace tessary::desktop
