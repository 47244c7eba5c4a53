// native_media_handoff_broker.hpp — single-use grants for the files the user
// drops or pastes on a window.
//
// The page never learns where a dropped or pasted file lives. The window
// layer sees the gesture with its native paths and hands them here; the
// broker records each file's identity (one `realpath` and one `lstat`: path,
// device, inode, size, modification and status-change times, mode) in a
// grant under a random token and answers an offer that holds the token and
// each file's name, kind and size, never a path. The page redeems the token
// once through the script bridge (`consume`): the files must still be the
// ones recorded, and are then either approved as linked sources in the
// source trust store ("link-original") or copied into the uploads store by
// the managed-copy importer ("managed-copy").
//
// A paste of image bytes without files (a screenshot on the clipboard) is a
// grant of clipboard images: the page announced name and size of each, and
// redeems the grant with their bytes in strict Base64, which are checked by
// their magic bytes and a full decode before the importer publishes them.
//
// Grants live 8 s on the monotonic clock, 16 at most (the oldest goes), 64
// files each; a grant is used up by its first redemption whatever its
// outcome. `discard_pending` (the window's document changed) revokes them all
// and advances the document generation; a capture made for an earlier
// generation is refused, so an offer never reaches another document.
//
// Every refusal is a `NativeMediaHandoffError` whose message is shown to the
// user. One mutex guards the grants and the generation; file checks, the
// importer and source approval run outside it. Any thread may call any
// operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/outside_file.hpp"

namespace tessary::sources {
class SourceTrustStore;
}  // namespace tessary::sources

namespace tessary::desktop {

inline constexpr std::string_view NATIVE_MEDIA_HANDOFF_EVENT = "kiv:native-media-handoff";
inline constexpr double NATIVE_MEDIA_HANDOFF_TTL_SECONDS = 8.0;
inline constexpr std::size_t MAX_NATIVE_MEDIA_HANDOFF_FILES = 64;
inline constexpr std::size_t MAX_NATIVE_MEDIA_HANDOFF_GRANTS = 16;
// Characters of Base64 text in one clipboard pixel payload.
inline constexpr std::size_t MAX_PIXEL_ENCODED_BYTES = 8'388'608;
inline constexpr std::size_t MAX_HANDOFF_TOKEN_LENGTH = 256;
inline constexpr std::size_t MAX_CLIPBOARD_IMAGE_NAME_LENGTH = 1024;

class NativeMediaHandoffError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "NativeMediaHandoffError"; }
};

// Copies local files into the uploads store: one object per path, in order,
// each with a non-empty "path", "source_kind": "imported" and optionally
// "name" and "size_bytes".
using ManagedCopyImporter = std::function<std::vector<core::Json>(const std::vector<std::filesystem::path>&)>;
// The file paths on the native clipboard, in clipboard order (empty: none).
using ClipboardReader = std::function<std::vector<std::string>()>;

// Whether the broker works on a platform: Linux, macOS and Windows.
bool handoff_platform_available(std::string_view platform);
// The managed-copy modifier held at the moment of the call. On Linux the
// modifier comes with the gesture itself (the event's `altKey`), so this is
// false there.
bool native_managed_copy_modifier_active(std::string_view platform);

struct NativeMediaHandoffOptions {
  // Empty: the running system's ("linux").
  std::string platform{};
  // Seconds; empty: the monotonic clock.
  std::function<double()> monotonic{};
  // Empty: 32 random bytes in URL-safe Base64 without padding.
  std::function<std::string()> token_factory{};
  double token_ttl_seconds = NATIVE_MEDIA_HANDOFF_TTL_SECONDS;   // at least 1
  std::size_t maximum_grants = MAX_NATIVE_MEDIA_HANDOFF_GRANTS;  // at least 1
  ManagedCopyImporter managed_copy_importer{};
};

class NativeMediaHandoffBroker {
 public:
  explicit NativeMediaHandoffBroker(sources::SourceTrustStore& source_trust, NativeMediaHandoffOptions options = {});

  bool available() const noexcept { return available_; }
  const std::string& platform() const noexcept { return platform_; }
  // {available, platform, default_intent: "link-original", managed_copy_modifier}.
  core::Json state() const;

  // An offer for the files of one gesture ("drop" or "paste"), in order,
  // repeats dropped. `expected_generation`: the document the gesture belongs
  // to.
  core::Json capture_paths(const std::vector<std::string>& paths, std::string_view origin, bool managed_copy,
                           std::optional<std::int64_t> expected_generation = std::nullopt);
  // A trusted drop event: {isTrusted, altKey, dataTransfer: {files: [{<native
  // path key>: path, ...}]}} (the key is NATIVE_FILE_PATH_KEY of
  // page_contract.hpp).
  core::Json capture_drop_event(const core::Json& event,
                                std::optional<std::int64_t> expected_generation = std::nullopt);
  // A trusted paste event: the clipboard's files when it holds any, else the
  // images the page announced in clipboardData.files.
  core::Json capture_paste_event(const core::Json& event, const ClipboardReader& clipboard_reader,
                                 bool managed_copy_override = false,
                                 std::optional<std::int64_t> expected_generation = std::nullopt);
  // Redeems a token once (see the header comment).
  core::Json consume(const core::Json& token, const std::optional<core::Json>& pixel_data = std::nullopt);
  // Revokes every grant and advances the document generation.
  void discard_pending();
  std::int64_t document_generation() const;

  struct FileIdentity {
    std::filesystem::path path;  // fully resolved
    std::string name;
    std::string media_kind;
    std::int64_t size = 0;
    // Device, inode, size, modification and status-change times.
    core::FileVersion version;
    std::uint32_t mode = 0;
  };
  struct ClipboardPixels {
    std::string name;
    std::int64_t size = 0;
  };

 private:
  struct Grant {
    std::string token;
    std::string origin;
    std::string intent;
    double expires_at = 0.0;
    std::vector<FileIdentity> files;
    std::vector<ClipboardPixels> pixels;
    bool clipboard_pixels = false;
  };
  core::Json register_grant(Grant grant, std::optional<std::int64_t> expected_generation);
  core::Json offer_of(const Grant& grant) const;

  sources::SourceTrustStore& source_trust_;
  std::string platform_;
  bool available_;
  std::function<double()> monotonic_;
  std::function<std::string()> token_factory_;
  double ttl_;
  std::size_t maximum_grants_;
  ManagedCopyImporter importer_;

  mutable std::mutex lock_;
  std::list<Grant> grants_;  // oldest first
  std::unordered_map<std::string, std::list<Grant>::iterator> by_token_;
  std::int64_t generation_ = 0;
};

// The payload of a clipboard-image redemption, normalised to [{name,
// data_base64}]; ValueError with the user-facing message otherwise.
core::Json validate_pixel_payload(const core::Json& value);
// Checks and publishes clipboard image bytes against the grant's announced
// images; the importer's entries. ValueError and the image library's errors
// on refusal.
std::vector<core::Json> publish_clipboard_pixels(const std::vector<NativeMediaHandoffBroker::ClipboardPixels>& files,
                                                 const core::Json& payload, const ManagedCopyImporter& importer);

}  // namespace tessary::desktop
