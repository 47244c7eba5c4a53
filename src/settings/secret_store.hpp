// secret_store.hpp — credentials kept in the desktop's credential store.
//
// Provider keys and the account's refresh credential never go into the
// settings file: they live in the user's login keyring, reached through the
// freedesktop Secret Service (GNOME Keyring, KWallet and others implement it).
// `SecretStore` is the one interface the whole system uses for that; the
// settings store keeps the eight provider keys in it and the account client
// its refresh credential ("kiv_account_refresh_token").
//
// `SecretServiceStore` keeps one keyring item per name, in the default
// collection, with the attributes service = the store's service text and
// account = the name, so that entries of separate profiles ("com.quillane.
// tessary" and the review profile's service) never mix.
//
// Caching: `get` answers from a per-store cache once a name has been read
// (an absent answer included), so the many settings loads of a request cost
// no D-Bus call; `get_fresh` always asks the keyring and refreshes the cache;
// `set` and `delete_secret` update the cache after the keyring accepted the
// change. A change made outside this process reaches `get` only through
// `get_fresh` or a restart.
//
// Availability: with no Secret Service reachable (no session bus, or nothing
// owning org.freedesktop.secrets) the store is "unavailable": reads answer
// absent, and `set` and `delete_secret` raise RuntimeError with
// `SECRET_STORE_UNAVAILABLE_MESSAGE`. A failed probe is repeated at most every
// `AVAILABILITY_RETRY`; a successful one is kept.
//
// Threads: one store is shared by every thread. The cache is guarded by the
// store's own mutex; keyring calls are made without holding it, so two threads
// missing the cache for one name may both ask the keyring and cache the same
// answer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::settings {

// The service text of the normal user profile's entries.
inline constexpr std::string_view DEFAULT_SECRET_SERVICE = "com.quillane.tessary";
// The separate service of the managed-review mode on an isolated data folder.
inline constexpr std::string_view REVIEW_SECRET_SERVICE = "com.quillane.tessary.kiv-api-review";
// The account client's entry name.
inline constexpr std::string_view KIV_ACCOUNT_REFRESH_TOKEN = "kiv_account_refresh_token";

inline constexpr std::string_view SECRET_STORE_UNAVAILABLE_MESSAGE =
    "Secure key storage is unavailable: no Secret Service keyring (such as GNOME Keyring) is running";

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored text, or absent. May answer from a cache.
  virtual std::optional<std::string> get(std::string_view name) = 0;
  // Asks the credential store itself, bypassing any cache.
  virtual std::optional<std::string> get_fresh(std::string_view name) { return get(name); }
  // As `get_fresh`, but a store that cannot be read raises RuntimeError
  // instead of answering absent: for callers to whom "no value" and "could
  // not look" lead to different actions (the account client must not take a
  // locked keyring for a signed-out account).
  virtual std::optional<std::string> read_fresh(std::string_view name) { return get_fresh(name); }
  // Stores or replaces a value; RuntimeError when the credential store refuses.
  virtual void set(std::string_view name, std::string_view value) = 0;
  // Removes a value; a missing value is no error.
  virtual void delete_secret(std::string_view name) = 0;
  // True when values can be stored securely right now.
  virtual bool available() = 0;
};

class SecretServiceStore final : public SecretStore {
 public:
  static constexpr std::chrono::seconds AVAILABILITY_RETRY{30};

  explicit SecretServiceStore(std::string_view service = DEFAULT_SECRET_SERVICE);

  std::optional<std::string> get(std::string_view name) override;
  std::optional<std::string> get_fresh(std::string_view name) override;
  std::optional<std::string> read_fresh(std::string_view name) override;
  // Values must be valid UTF-8 without NUL characters (ValueError otherwise),
  // so that they read back exactly as given.
  void set(std::string_view name, std::string_view value) override;
  void delete_secret(std::string_view name) override;
  bool available() override;

  const std::string& service() const noexcept { return service_; }

 private:
  void remember(std::string_view name, std::optional<std::string> value);

  const std::string service_;
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> cache_;
  std::optional<bool> available_;
  std::chrono::steady_clock::time_point probed_at_{};
};

// The credential store of the running desktop for `service`. Creating it
// touches no credential and no D-Bus connection.
std::shared_ptr<SecretStore> default_secret_store(std::string_view service = DEFAULT_SECRET_SERVICE);

}  // namespace tessary::settings
