// review_environment.hpp — the managed-review test mode, checked before any
// service is built.
//
// Review mode runs the account client against a local review service. It is
// switched on only through the process environment, and only with a
// dedicated profile, so that a review can never touch a user's real data or
// the user's keyring entries. `check_review_environment` runs in `main`
// before any application exists (and before any thread starts); every
// refusal is a RuntimeError whose message names what is wrong.
//
// The dedicated profile on this system is "$XDG_DATA_HOME/Kiv API Review/
// Tessary Data" (XDG_DATA_HOME else ~/.local/share), or a folder directly
// inside /tmp whose name begins "kiv-managed-review-".
//
// Everything here reads the environment map it is given; nothing is cached.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "settings/secret_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

// The keyring service name of the review profile's secrets.
inline constexpr std::string_view REVIEW_SECRET_SERVICE = "com.quillane.tessary.kiv-api-review";

struct ReviewEnvironment {
  // The review profile (resolved), or nothing outside review mode.
  std::optional<std::filesystem::path> data_root;
  // Whether workflows stay in the user's canonical library.
  bool shared_library = false;
};

// The process environment as a map (the variables this file reads and the
// ones the profile defaults need).
storage::EnvironmentMap process_environment();

// The dedicated review profile for `home` and the environment.
std::filesystem::path dedicated_review_profile(const std::filesystem::path& home,
                                               const storage::EnvironmentMap& environment);

// The entry checks, in order; RuntimeError with the check's sentence.
ReviewEnvironment check_review_environment(const storage::EnvironmentMap& environment,
                                           std::optional<std::filesystem::path> home = {});

// Whether review mode is on for a service with (or without) a data root:
// KIV_MANAGED_REVIEW is "1", a data root is given or
// KIV_MANAGED_REVIEW_ACCOUNT_ONLY is "1", and KIV_MANAGED_REVIEW_ORIGIN is
// exactly "http://127.0.0.1:" and a port of 2 to 5 digits.
bool review_mode_on(const storage::EnvironmentMap& environment, bool has_data_root);

// Fixed placeholder tokens the local review service accepts; nothing of a
// review account ever reaches the keyring.
inline constexpr std::string_view REVIEW_PLACEHOLDER_ACCESS_TOKEN = "kiv-review-placeholder-access";
inline constexpr std::string_view REVIEW_PLACEHOLDER_REFRESH_TOKEN = "kiv-review-placeholder-refresh";

// Whether KIV_MANAGED_REVIEW_CONNECTED is "1".
bool review_connected(const storage::EnvironmentMap& environment);

// The review account's secrets, in memory only: one value for every name.
// `get` answers it whatever the name, `set` replaces it, `delete_secret`
// clears it. Any thread may call it.
class EphemeralReviewSecrets final : public settings::SecretStore {
 public:
  // Starts with the placeholder refresh token when `connected`.
  explicit EphemeralReviewSecrets(bool connected);
  std::optional<std::string> get(std::string_view name) override;
  void set(std::string_view name, std::string_view value) override;
  void delete_secret(std::string_view name) override;
  bool available() override { return true; }

 private:
  std::mutex mutex_;
  std::optional<std::string> value_;
};

}  // namespace tessary::server
