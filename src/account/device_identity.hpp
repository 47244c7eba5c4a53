// device_identity.hpp — a stable, non-personal identity of this computer.
//
// The account service recognises a computer by `machine_id_hash`: the
// SHA-256 of a fixed 20-byte prefix and the system's own machine identifier
// (`machine_fingerprint`). The raw identifier never leaves the computer, and
// the prefix keeps this hash apart from any other use of the same identifier.
// The prefix must never change: a changed hash is a new computer to the
// service.
//
// The fingerprint never fails: /etc/machine-id, else /var/lib/dbus/machine-id
// (the first readable, non-empty one, trimmed), else the network name, ":"
// and the machine architecture. Any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::account {

// 19 printable ASCII characters and a terminating zero byte.
inline constexpr std::string_view DEVICE_IDENTITY_PREFIX{"kiv-device-identity\0", 20};

// Where the fingerprint is read from; tests replace the files.
struct FingerprintSources {
  std::vector<std::filesystem::path> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
};

std::string machine_fingerprint(const FingerprintSources& sources = {});

// 64 lowercase hex digits; an absent or empty fingerprint means this
// computer's own.
std::string machine_id_hash(const std::optional<std::string>& fingerprint = std::nullopt);

}  // namespace tessary::account
