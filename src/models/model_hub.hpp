// model_hub.hpp — our client of the model hub: pinned files fetched once into
// the hub cache of the models folder, and checked before they are used.
//
// Layout under the hub cache (`<models>/huggingface/hub`), per repository
// `<org>/<name>`:
//   models--<org>--<name>/blobs/<sha256>              the files' bytes
//   models--<org>--<name>/snapshots/<revision>/<file> relative links to them
//   models--<org>--<name>/refs/main                   the revision, once whole
// A pin whose source is GitHub's large-file host is fetched from
// `<github media>/media/<org>/<name>/<revision>/<path>` instead, into the
// same layout (the file under its plain name).
// A snapshot counts as present (`cached_snapshot`, no network) only when its
// ref names the pinned revision and every pinned file's link reaches a
// regular file. A download fetches each missing file from
// `<origin>/<org>/<name>/resolve/<revision>/<path>` (redirects followed)
// into a temporary beside the blobs that names its writer, hashing it as it
// arrives; only a file of the pinned size and digest becomes a blob, and the
// ref is written last, so an interrupted download is never taken for a
// cached one and leaves nothing a later call trusts.
//
// `verify_pinned_file` hashes a present file against its pin in 1 MiB reads;
// a file that fails is removed with its link, so the next call downloads it
// again (and fails the same way while the hub serves the same bytes).
//
// The hub client shares no state between calls; the caller keeps two calls
// for one repository apart (the runtime's load lock per model). Two
// processes may download the same file at once: each writes its own
// temporary and the renames are atomic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "models/model_pins.hpp"
#include "models/model_progress.hpp"
#include "net/endpoints.hpp"

namespace tessary::net {
class HttpClient;
}  // namespace tessary::net

namespace tessary::models {

// The hub answered with a status other than 200; the status is kept.
class ModelHubError : public RuntimeError {
 public:
  ModelHubError(const std::string& message, int status) : RuntimeError(message), status_(status) {}
  const char* kind() const noexcept override { return "ModelHubError"; }
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// `models--<org>--<name>`.
std::string repository_folder_name(std::string_view model_id);

// The client the hub is reached with: `endpoints` as given, with plain HTTP
// allowed when (and only when) the hub's or the media host's origin is a loopback http://
// address (a local mirror; every file is checked against its pin anyway).
std::shared_ptr<const net::HttpClient> model_hub_http_client(const net::Endpoints& endpoints);

struct ModelHubOptions {
  std::filesystem::path hub_folder;  // <models>/huggingface/hub
  std::shared_ptr<const net::HttpClient> client;
  MonotonicClock clock = {};
  double inactivity_timeout_seconds = 60.0;
  // Asked between and during downloads; what it throws ends the download.
  std::function<void()> check_cancelled = {};
};

// A snapshot folder and the files this call fetched and checked already.
struct ModelSnapshot {
  std::filesystem::path folder;
  std::set<std::string> verified;
  bool downloaded = false;
};

class ModelHub {
 public:
  explicit ModelHub(ModelHubOptions options);

  // The snapshot folder of `pin` when it is whole in the cache; never
  // reaches the network.
  std::optional<std::filesystem::path> cached_snapshot(const ModelPin& pin) const;

  // The snapshot folder of `pin`, downloading what is missing: reports
  // (0, 1, "Preparing first download for <id>", indeterminate, phase
  // "model_download"), then (0, bytes to fetch, "Downloading <id> (<size>)"),
  // then the files' bytes. RuntimeError when the pin is
  // not complete; ModelHubError for an answer other than 200; the
  // transport's errors unchanged; the size and checksum messages of
  // `verify_pinned_file` for a file that is not what its pin says.
  //
  // `check_cancelled` (like the options' own) is asked before each file and
  // while its bytes arrive; what it throws ends the download, removes the
  // partial file and propagates, and the next call downloads again.
  ModelSnapshot snapshot(const ModelPin& pin, const ModelProgressSink& progress,
                         const CancellationCheck& check_cancelled = {}) const;

 private:
  void download_file(const ModelPin& pin, const PinnedFile& file, const std::filesystem::path& repo,
                     ModelDownloadProgress& reporter, const std::function<void()>& check_cancelled) const;

  ModelHubOptions options_;
};

// Checks the present file `snapshot`/`file.name` against its pin and
// answers the resolved path. RuntimeError "Model artifact size mismatch for
// <blob>: expected <size>, got <actual>" or "Model artifact checksum
// mismatch for <blob>" (after removing the blob and the link), OSError when
// it cannot be read.
std::filesystem::path verify_pinned_file(const std::filesystem::path& snapshot, const PinnedFile& file);

// The subject-mask weights check: the name must be "model.safetensors"
// (RuntimeError "Refusing unexpected model artifact: <name>"), then size and
// digest as above (a failing file is left where it is). Answers the resolved
// path.
std::filesystem::path verify_model_artifact(const std::filesystem::path& path, std::uint64_t size,
                                            std::string_view sha256);

}  // namespace tessary::models
