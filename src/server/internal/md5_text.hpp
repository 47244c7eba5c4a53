// md5_text.hpp — the MD5 digest of a text as 32 lowercase hex digits, which
// names cached preview files after their inputs (a name, not a security
// boundary: the inputs are the service's own).
#pragma once

#include <string>
#include <string_view>

namespace tessary::server::internal {

// RuntimeError "MD5 is unavailable" when OpenSSL offers no MD5.
std::string md5_hex(std::string_view text);

}  // namespace tessary::server::internal
