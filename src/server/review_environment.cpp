/*
 * Decides from an environment map whether managed review may run and where its data lives, and
 * keeps the review's secret in memory. The variables are read into a map once, and the checks work
 * on that map alone. The entry check throws on a contradictory combination, while the later
 * question of whether review mode is on is answered with a plain false. A data folder is resolved
 * before it is compared, so both sides of the comparison have the same form.
 */
#include "server/review_environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/error.hpp"

extern char** environ;

namespace tessary::server {

namespace fs = std::filesystem;

namespace {

// An unset variable and one set to nothing both come back as an empty string, so the checks below
// treat them alike.
std::string value_of(const storage::EnvironmentMap& environment, std::string_view name) {
  const auto found = environment.find(std::string(name));
  return found == environment.end() ? std::string() : found->second;
}

bool zero_or_one(const std::string& value) { return value.empty() || value == "0" || value == "1"; }

// The folder need not exist yet: weakly_canonical follows links in the part that does and
// normalises the rest. If that fails, the path is only made absolute and cleaned of "." and ".."
// without following links.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(fs::absolute(path), error);
  return error ? fs::absolute(path).lexically_normal() : result;
}

// Expects a resolved path. The size test demands at least one character after the prefix, and the
// parent must be /tmp itself, so /tmp/kiv-managed-review-a passes while
// /tmp/x/kiv-managed-review-a does not.
bool is_review_temporary_folder(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return folder.parent_path() == fs::path("/tmp") && name.size() > std::string_view("kiv-managed-review-").size() &&
         name.starts_with("kiv-managed-review-");
}

}  // namespace

storage::EnvironmentMap process_environment() {
  storage::EnvironmentMap result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The split is at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return result;
}

fs::path dedicated_review_profile(const fs::path& home, const storage::EnvironmentMap& environment) {
  std::string data_home = value_of(environment, "XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored in favour of the home folder; otherwise the profile would
  // depend on the working directory.
  const fs::path base =
      (!data_home.empty() && fs::path(data_home).is_absolute()) ? fs::path(data_home) : home / ".local" / "share";
  return resolved(base / "Kiv API Review" / "Tessary Data");
}

ReviewEnvironment check_review_environment(const storage::EnvironmentMap& environment, std::optional<fs::path> home) {
  const bool review = value_of(environment, "KIV_MANAGED_REVIEW") == "1";
  // The root is read only in review mode, so outside it a leftover value is ignored and
  // `data_root` stays empty. Further down, a set `data_root` therefore implies review mode.
  const std::string raw_root = review ? value_of(environment, "KIV_MANAGED_REVIEW_DATA_ROOT") : std::string();
  const std::string account_only = value_of(environment, "KIV_MANAGED_REVIEW_ACCOUNT_ONLY");
  if (!zero_or_one(account_only)) {
    throw RuntimeError("Managed review account-only mode must be exactly zero or one");
  }
  ReviewEnvironment result;
  if (!raw_root.empty()) {
    if (!home) {
      const std::string from_environment = value_of(environment, "HOME");
      home = from_environment.empty() ? fs::path("/") : fs::path(from_environment);
    }
    const fs::path root = resolved(raw_root);
    if (root != dedicated_review_profile(*home, environment) && !is_review_temporary_folder(root)) {
      throw RuntimeError("Managed review data must use the dedicated Kiv API Review profile");
    }
    result.data_root = root;
  }
  // Review mode needs exactly one of the two: an isolated data root or account-only mode. Both
  // together, neither, or account-only without review mode is refused.
  if (account_only == "1") {
    if (!review) throw RuntimeError("Managed review account-only mode requires managed review mode");
    if (result.data_root) throw RuntimeError("Managed review account-only mode cannot use isolated Tessary Data");
  } else if (review && !result.data_root) {
    throw RuntimeError("Managed review mode requires isolated Tessary Data or account-only mode");
  }
  const std::string shared = value_of(environment, "KIV_MANAGED_REVIEW_SHARED_LIBRARY");
  if (!zero_or_one(shared)) throw RuntimeError("Managed review shared Library must be exactly zero or one");
  if (shared == "1" && !result.data_root) {
    throw RuntimeError("A shared canonical Library requires the managed review profile");
  }
  result.shared_library = shared == "1";
  return result;
}

bool review_mode_on(const storage::EnvironmentMap& environment, bool has_data_root) {
  if (value_of(environment, "KIV_MANAGED_REVIEW") != "1") return false;
  if (!has_data_root && value_of(environment, "KIV_MANAGED_REVIEW_ACCOUNT_ONLY") != "1") return false;
  const std::string origin = value_of(environment, "KIV_MANAGED_REVIEW_ORIGIN");
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!origin.starts_with(prefix)) return false;
  const std::string port = origin.substr(prefix.size());
  // The length and digit tests leave no room for a path or slash: "8080" passes, while "8080/" has
  // an allowed length but fails on its last character.
  if (port.size() < 2 || port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool review_connected(const storage::EnvironmentMap& environment) {
  return value_of(environment, "KIV_MANAGED_REVIEW_CONNECTED") == "1";
}

EphemeralReviewSecrets::EphemeralReviewSecrets(bool connected) {
  // Without a connection the value stays unset, so `get` answers nothing until `set` is called.
  if (connected) value_ = std::string(REVIEW_PLACEHOLDER_REFRESH_TOKEN);
}

std::optional<std::string> EphemeralReviewSecrets::get(std::string_view) {
  std::lock_guard lock(mutex_);
  return value_;
}

void EphemeralReviewSecrets::set(std::string_view, std::string_view value) {
  std::lock_guard lock(mutex_);
  value_ = std::string(value);
}

void EphemeralReviewSecrets::delete_secret(std::string_view) {
  std::lock_guard lock(mutex_);
  value_.reset();
}

}  // namespace tessary::server
