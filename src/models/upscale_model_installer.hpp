// upscale_model_installer.hpp — installs one catalogue Upscale model at a
// time into "<models root>/upscayl/<id>/", on a thread of its own.
//
// Only the two pinned files of a model are fetched, only over HTTPS from the
// trusted model hosts, with every redirect checked before it is followed;
// each file must have its exact size and SHA-256. Files are written into a
// private staging folder ".install-<id>-<random>" in the managed folder,
// verified again from the disk, and published with one rename that never
// replaces anything. An existing model folder is verified and accepted, or
// left exactly as it is. Folders are opened without following links and
// compared by (device, inode) at every step, so a link or an exchanged folder
// anywhere on the way fails the job instead of redirecting a write.
//
// The public operations take no path and no address from a request; each
// answers a copy of one state record (`snapshot`), whose members keep this
// order: status, job_id, model_id, label, progress_bytes, total_bytes, error,
// model_dir, cancel_requested.
//
// Threads: any thread may call the public operations; one lock guards the
// state, and it is never held across a network read or a file read. The
// worker thread ("kiv-upscale-set"; diagnostics name it in full,
// INSTALLER_THREAD_NAME) shares ownership of everything it touches, so a
// worker that outlives `close`'s wait (or the installer) never reaches freed
// memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "models/upscale_distribution.hpp"

namespace tessary::net {
class HttpClient;
}  // namespace tessary::net

namespace tessary::models {

inline constexpr std::string_view INSTALLER_THREAD_NAME = "kiv-upscale-model-setup";
inline constexpr std::string_view MODEL_SETUP_USER_AGENT = "Kiv-Local-Model-Setup/1";
inline constexpr std::size_t INSTALLER_CHUNK_BYTES = 65'536;
inline constexpr std::uint64_t MAX_MODEL_ARTIFACT_BYTES = 2'147'483'648ULL;
inline constexpr int MAX_MODEL_REDIRECTS = 10;

// A refusal of a public operation, with its code (default "invalid_model").
class InstallerValidationError : public ValueError {
 public:
  InstallerValidationError(std::string code, const std::string& message)
      : ValueError(message), code_(std::move(code)) {}
  const char* kind() const noexcept override { return "InstallerValidationError"; }
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// Another model is being installed ("setup_busy").
class InstallerBusyError : public RuntimeError {
 public:
  InstallerBusyError() : RuntimeError("Another local Upscale model is being installed.") {}
  const char* kind() const noexcept override { return "InstallerBusyError"; }
  std::string code() const { return "setup_busy"; }
};

// The hosts model files come from (the compiled-in endpoints' model source
// hosts).
std::set<std::string> TRUSTED_MODEL_HOSTS();

// An open download: its headers and final address when known, and its body
// in pieces.
class ModelDownload {
 public:
  virtual ~ModelDownload() = default;
  // At most `max_bytes`; empty at the end.
  virtual std::string read(std::size_t max_bytes) = 0;
  // The first header of that name (any letter case), when the transport knows
  // headers.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // The address that answered, when the transport tells it.
  virtual std::optional<std::string> final_url() const = 0;
  virtual void close() noexcept = 0;
};

// Opens `url` with a time-out in seconds. A failure to connect or an error
// status raises (TimeoutError for a network time-out).
using ModelTransport = std::function<std::unique_ptr<ModelDownload>(const std::string& url, double timeout_seconds)>;

struct InstallerOptions {
  // Absent: the HTTPS opener over `client` (no proxy, redirects checked by
  // hand, identity encoding).
  ModelTransport transport = {};
  // The opener's client; absent: one over the compiled-in endpoints.
  std::shared_ptr<const net::HttpClient> client = {};
  // Absent: TRUSTED_MODEL_HOSTS().
  std::optional<std::set<std::string>> allowed_hosts = std::nullopt;
  double request_timeout_seconds = 10.0;
  double job_deadline_seconds = 900.0;
  // Absent: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock = {};
  // Catalogue ids whose files are not pinned yet: `start` of one is refused
  // ("invalid_manifest").
  std::vector<std::string> unpinned_models = {};
};

// What an installer is built from for a packaged manifest: the catalogue of
// its pinned models (id → entry) and the ids of those not pinned yet.
struct InstallerCatalogue {
  core::Json catalogue = core::Json::object();
  std::vector<std::string> unpinned;
};
InstallerCatalogue installer_catalogue(const UpscaleManifest& manifest);

class UpscaleModelInstaller {
 public:
  // `catalogue` maps a model id to {"id"?, "label"?, "artifacts": [two
  // {"filename", "size", "sha256", "url"}]}. InstallerValidationError
  // ("unsafe_model_path", "invalid_manifest", "invalid_source",
  // "invalid_timeout") for a models root that is a link or a catalogue or
  // time limit that is not sound.
  UpscaleModelInstaller(const std::filesystem::path& models_root, const core::Json& catalogue,
                        InstallerOptions options = {});
  // Closes the installer (see `close`).
  virtual ~UpscaleModelInstaller();
  UpscaleModelInstaller(const UpscaleModelInstaller&) = delete;
  UpscaleModelInstaller& operator=(const UpscaleModelInstaller&) = delete;

  // An installer that could not be built for its folder: it answers `idle`
  // and refuses every start with `refusal`.
  static std::shared_ptr<UpscaleModelInstaller> refusing(const InstallerValidationError& refusal);

  core::Json snapshot() const;
  // Starts installing `model` (any JSON value; only catalogue ids pass), or
  // answers the running job of the same model.
  core::Json start(const core::Json& model);
  core::Json cancel(const std::string& job_id);
  // No job starts afterwards; a running job is cancelled unless it has
  // published, and its thread is awaited for at most the request time-out
  // plus 1 s. Never throws (stand-ins may).
  virtual void close();

  // Makes the managed folder through the install's guards and answers it.
  std::filesystem::path models_folder();
  const std::filesystem::path& managed_root() const noexcept;

  struct Shared;

 protected:
  // For stand-ins: an empty catalogue and no folder.
  UpscaleModelInstaller();

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessary::models
