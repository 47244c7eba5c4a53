/*
 * Derives a hash that identifies this computer. `machine_id_hash` takes the caller's fingerprint
 * or asks `machine_fingerprint`, which tries the files in order and then falls back to system
 * calls; the fixed prefix and that value are hashed together.
 */
#include "account/device_identity.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core/digest.hpp"

namespace tessary::account {

namespace {

std::string trimmed_ascii(const std::string& text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  // For text that is all space, `begin` has reached `end`, so the result is empty and the caller
  // moves on to the next file.
  return text.substr(begin, end - begin);
}

// The file's first 4 KiB: a machine id is 33 bytes, anything longer is not one
// worth reading whole.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eof and fail, which is normal here; only `bad` means a
  // real read error.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::string machine_fingerprint(const FingerprintSources& sources) {
  for (const auto& path : sources.machine_id_files) {
    const auto text = read_small_file(path);
    if (!text) continue;
    std::string value = trimmed_ascii(*text);
    if (!value.empty()) return value;
  }
  // One byte is held back from a zeroed buffer, so even a truncated name stays terminated.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  struct utsname names {};
  const std::string machine = ::uname(&names) == 0 ? names.machine : "";
  return std::string(host) + ":" + machine;
}

std::string machine_id_hash(const std::optional<std::string>& fingerprint) {
  const std::string value = fingerprint && !fingerprint->empty() ? *fingerprint : machine_fingerprint();
  core::Sha256 digest;
  digest.update(DEVICE_IDENTITY_PREFIX);
  digest.update(value);
  return digest.hex_digest();
}

}  // namespace tessary::account
