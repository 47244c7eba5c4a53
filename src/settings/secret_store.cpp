/*
 * Keeps named credentials in the desktop keyring through libsecret's blocking calls, behind an
 * in-memory cache. A read that misses the cache passes through the variant that turns errors into
 * absence to the one that throws, which checks that the keyring is reachable, looks the item up
 * and records the answer. Writes and removals make the same check and update the cache only after
 * the keyring call succeeds. One mutex guards the cache and the last probe result.
 */
#include "settings/secret_store.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/logging.hpp"

namespace tessary::settings {

namespace {

// With these flags libsecret matches the schema name as well as the attributes, so changing any of
// them would leave items already saved unfindable.
const SecretSchema& credential_schema() {
  static const SecretSchema schema = [] {
    // Zeroing the struct leaves the entry after the two attributes without a name, which marks the
    // end of the list for libsecret.
    SecretSchema s{};
    s.name = "com.quillane.tessary.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// Owns a GError and frees it on every path.
struct ErrorHolder {
  // Must start null, as GLib expects of an error slot; copying is disabled because two holders
  // would free the same GError.
  GError* error = nullptr;
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  const char* message() const {
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
  }
};

// Keyring failures are logged without any value; the message comes from the
// D-Bus layer and names only the operation that failed.
void log_failure(std::string_view what, const ErrorHolder& holder) {
  core::log_warning(fmt::format("secret store: {}: {}", what, holder.message()));
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string_view service) : service_(service) {}

bool SecretServiceStore::available() {
  {
    std::lock_guard lock(mutex_);
    // A successful probe is kept for good, a failed one only while younger than 30 seconds: after
    // a failure at second 0, a call at second 29 still gets false and one at second 30 probes
    // again.
    if (available_.has_value() && (*available_ || std::chrono::steady_clock::now() - probed_at_ < AVAILABILITY_RETRY)) {
      return *available_;
    }
  }
  // Opening a session makes the bus start the keyring when it is activatable
  // and fails when nothing provides the Secret Service.
  ErrorHolder holder;
  SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &holder.error);
  const bool reachable = secret_service != nullptr;
  if (secret_service != nullptr) g_object_unref(secret_service);
  std::lock_guard lock(mutex_);
  available_ = reachable;
  probed_at_ = std::chrono::steady_clock::now();
  return reachable;
}

// Takes the mutex itself, so callers must not hold it. An absent value is stored as an entry too,
// which separates a name known to be missing from one never read.
void SecretServiceStore::remember(std::string_view name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  cache_.insert_or_assign(std::string(name), std::move(value));
}

std::optional<std::string> SecretServiceStore::get(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(name); it != cache_.end()) return it->second;
  }
  return get_fresh(name);
}

// A failure gives absent but leaves the cache alone, so `get` can still return an earlier value
// for that name.
std::optional<std::string> SecretServiceStore::get_fresh(std::string_view name) {
  try {
    return read_fresh(name);
  } catch (const RuntimeError&) {
    return std::nullopt;
  }
}

std::optional<std::string> SecretServiceStore::read_fresh(std::string_view name) {
  if (!available()) throw RuntimeError(std::string(SECRET_STORE_UNAVAILABLE_MESSAGE));
  const std::string account(name);
  ErrorHolder holder;
  gchar* password = secret_password_lookup_sync(&credential_schema(), nullptr, &holder.error, "service",
                                                service_.c_str(), "account", account.c_str(), nullptr);
  if (holder.error != nullptr) {
    // A failed read is not remembered: the next read asks again.
    log_failure("reading a credential failed", holder);
    if (password != nullptr) secret_password_free(password);
    throw RuntimeError("Secret Service could not read the credential");
  }
  std::optional<std::string> value;
  if (password != nullptr) {
    // An empty item counts as absent, matching what `set` caches for empty text.
    if (password[0] != '\0') value = std::string(password);
    secret_password_free(password);
  }
  remember(name, value);
  return value;
}

void SecretServiceStore::set(std::string_view name, std::string_view value) {
  // The value is passed on as a C string, so "ab", NUL, "cd" would be saved as just "ab".
  if (value.find('\0') != std::string_view::npos || !core::is_valid_utf8(value)) {
    throw ValueError("Secret values must be UTF-8 text without NUL characters");
  }
  if (!available()) throw RuntimeError(std::string(SECRET_STORE_UNAVAILABLE_MESSAGE));
  const std::string account(name);
  const std::string text(value);
  const std::string label = "Kiv: " + account;
  ErrorHolder holder;
  const gboolean stored =
      secret_password_store_sync(&credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                 &holder.error, "service", service_.c_str(), "account", account.c_str(), nullptr);
  // Throwing here skips `remember`, so a refused save leaves the previous cached answer in place.
  if (!stored || holder.error != nullptr) {
    if (holder.error != nullptr) log_failure("saving a credential failed", holder);
    throw RuntimeError("Secret Service could not save the provider key");
  }
  // An empty value reads back as absent.
  remember(name, text.empty() ? std::nullopt : std::optional<std::string>(text));
}

void SecretServiceStore::delete_secret(std::string_view name) {
  if (!available()) throw RuntimeError(std::string(SECRET_STORE_UNAVAILABLE_MESSAGE));
  const std::string account(name);
  ErrorHolder holder;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(&credential_schema(), nullptr, &holder.error, "service", service_.c_str(), "account",
                             account.c_str(), nullptr);
  if (holder.error != nullptr) {
    log_failure("removing a credential failed", holder);
    throw RuntimeError("Secret Service could not remove the provider key");
  }
  remember(name, std::nullopt);
}

// Each call makes a store with its own cache: a value set through one is not seen by `get` on
// another that has already cached that name.
std::shared_ptr<SecretStore> default_secret_store(std::string_view service) {
  return std::make_shared<SecretServiceStore>(service);
}

}  // namespace tessary::settings
