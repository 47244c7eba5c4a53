// account_page_opener.hpp — opening an account page of the product's website
// in the default browser, for the page's `open_kiv_account_page`.
//
// The page may only open the two account pages the sign-in flow needs, and
// only in their exact form: "https://<website host>/account/create" with a
// `returnTo` and optionally `plan=starter`, or ".../account/sign-in" with a
// `returnTo`; the host exactly the website's (no port, no user part), no
// fragment, every key once, and `returnTo` (URL-decoded) exactly
// "/account/device?user_code=" and a device user code (two groups of four
// of the digits 2 to 9 and the capital letters but I and O, joined by "-").
// Without a website origin in this build every address is refused. Refusals
// are ValueErrors with the user-facing message; a browser that cannot be
// started is a RuntimeError. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessary::desktop {

// Opens `address` in the default browser; false when that failed.
using BrowserOpener = std::function<bool(const std::string& address)>;

// The system's default handler for the address (GIO).
bool open_in_default_browser(const std::string& address);

// {"opened": true}. `website_origin` is "https://host" (empty: none).
core::Json open_account_page(const core::Json& address, std::string_view website_origin,
                             const BrowserOpener& opener = open_in_default_browser);

}  // namespace tessary::desktop
