// random_ids.hpp — unguessable names and identifiers.
//
// Every random identifier the system hands out (job ids, occurrence ids,
// session ids, provenance tokens, temporary file names) is drawn here from
// OpenSSL's cryptographic generator, never from rand() or std::random_device.
// A generator failure raises RuntimeError "The system random generator
// failed". Any thread may call these functions.
#pragma once

#include <cstddef>
#include <string>

namespace tessary::core {

// Random lowercase hex text of 2 * `bytes` characters.
std::string random_hex(std::size_t bytes);

// A random (version 4) UUID as 32 lowercase hex digits, without hyphens.
std::string random_uuid4_hex();

// A random (version 4) UUID in its usual text form:
// 8-4-4-4-12 lowercase hex digits separated by hyphens.
std::string random_uuid4_text();

}  // namespace tessary::core
