/*
 * Installs one Upscale model at a time into the `upscayl` folder below a models root, on a worker
 * thread. `start` records a job in `Shared` and launches `run_job`; `Job::install` then checks a
 * folder that already exists, or downloads both files into a hidden staging folder, reads them
 * back and renames that folder into place. Callers follow the job through JSON snapshots of the
 * state guarded by `lock`. Cancellation is a flag the worker polls, and publishing holds the same
 * lock as `cancel`, so a cancel request takes effect before publication or not at all. The worker
 * shares ownership of the state and can therefore outlive the installer.
 */
#include "models/upscale_model_installer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/logging.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "net/http_client.hpp"
#include "storage/hashing_writer.hpp"

namespace tessary::models {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

// The short thread name Linux allows (15 bytes).
constexpr const char* WORKER_THREAD_LABEL = "kiv-upscale-set";

// `accept_existing` compares failure codes with this one to let path failures through unchanged,
// so a new guard on folders or links should fail with it too.
constexpr std::string_view UNSAFE = "unsafe_model_path";
constexpr std::string_view MANIFEST = "invalid_manifest";
constexpr std::string_view SOURCE_MESSAGE = "Model source must use a trusted HTTPS host.";
// Also raised while checking a folder that was already installed, but there `accept_existing`
// replaces it with a message about the existing folder.
constexpr std::string_view DOWNLOADED_SIZE_MESSAGE = "The downloaded model file has an unexpected size.";
constexpr std::string_view HASH_MESSAGE = "The downloaded model file failed SHA256 verification.";
constexpr std::string_view LAYOUT_CHANGED_MESSAGE = "The managed model directory changed during setup.";
constexpr std::string_view UNPINNED_MESSAGE = "Model files require an exact size and SHA256.";

}  // namespace

// The parts of a job the installer's shared state names.
namespace installer_parts {

// A failed step of a job: it ends the job with its code and message and never
// leaves the worker.
struct InstallFailure {
  // Copied into the snapshot's `error` object for callers to branch on; `message` is the sentence
  // shown beside it.
  std::string code;
  std::string message;
};
// A job's cancel flag was found set.
struct InstallCancelled {};

// Filled by `validate_catalogue`, so later code may rely on `size` being between 1 and
// MAX_MODEL_ARTIFACT_BYTES and on `sha256` being 64 lower-case hex digits, which lets digests be
// compared as plain text.
struct Artifact {
  std::string filename;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
};

// `validate_catalogue` guarantees two artifacts, one `.param` and one `.bin` in either order.
// `total` indexes both without a check and depends on that.
struct Model {
  std::string id;
  std::string label;
  std::vector<Artifact> artifacts;
  std::uint64_t total() const { return artifacts[0].size + artifacts[1].size; }
};

// The identities of both folders as they were when the job began. Paths can be pointed elsewhere
// while a download runs, so `check_layout` compares the folders found later with these.
struct Layout {
  core::FileVersion root;
  core::FileVersion managed;
};

}  // namespace installer_parts

using namespace installer_parts;

namespace {

// For steps inside a job. `InstallFailure` does not derive from `std::exception`, so code that
// calls such a step outside `run_job` must catch it by its own type, as `models_folder` does.
[[noreturn]] void fail(std::string_view code, std::string_view message) {
  throw InstallFailure{std::string(code), std::string(message)};
}

// Written out by range instead of using `std::isalnum`, whose answer depends on the locale and
// which is undefined for negative `char` values.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The identifier becomes a folder name and the stem of two file names. Without dots and slashes it
// cannot name another folder, and because the first character is a letter or digit it cannot
// collide with a staging folder, whose name starts with ".install-".
bool safe_model_id(const std::string& id) {
  if (id.empty() || id.size() > 96 || !ascii_alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

// Takes either letter case; `validate_catalogue` lowers the digest before storing it.
bool hex_digest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Whether `url` is a model source address: https, a trusted host, no
// credentials, port 443 or none, no fragment, a path, and no control
// character or backslash anywhere.
bool allowed_source(const std::string& url, const std::set<std::string>& hosts) {
  // '#' begins a fragment even when nothing follows it; the parser forgets
  // an empty one, so it is refused on the text itself.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 32 || c == '\\' || c == '#'; })) {
    return false;
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  if (authority_end == std::string::npos || url[authority_end] != '/') return false;  // no path
  net::UrlParts parts;
  try {
    parts = net::parse_url(url);
  } catch (const Error&) {
    return false;
  }
  // The host must equal a listed one: a subdomain of a listed host does not match unless it is
  // listed itself.
  return parts.scheme == "https" && hosts.count(parts.host) != 0 && !parts.has_user && !parts.has_password &&
         (parts.port.empty() || parts.port == "443") && !parts.has_fragment;
}

// Used for addresses met during a job: the one requested, each redirect target and the final one.
// The exception carries its own code, which `run_job` copies into the job's error.
void validate_url(const std::string& url, const std::set<std::string>& hosts) {
  if (!allowed_source(url, hosts)) throw InstallerValidationError("invalid_source", std::string(SOURCE_MESSAGE));
}

[[noreturn]] void refuse_manifest(std::string_view message, std::string_view code = MANIFEST) {
  throw InstallerValidationError(std::string(code), std::string(message));
}

// Turns the catalogue into typed models or throws at the first entry that breaks a rule, so no
// partial list is returned. An empty object passes and gives no models, after which `start`
// refuses any identifier as unsupported.
std::vector<Model> validate_catalogue(const Json& catalogue, const std::set<std::string>& hosts) {
  if (!catalogue.is_object()) refuse_manifest("A fixed model manifest is required.");
  std::vector<Model> models;
  for (const auto& [id, entry] : catalogue.items()) {
    if (!safe_model_id(id) || !entry.is_object()) {
      refuse_manifest("The model manifest contains an unsafe model identifier.");
    }
    // The inner "id" is optional, but when present it must be a string equal to the key.
    if (entry.contains("id") && !(entry["id"].is_string() && entry["id"].get<std::string>() == id)) {
      refuse_manifest("The model manifest identifier does not match its key.");
    }
    const Json* artifacts = entry.contains("artifacts") ? &entry["artifacts"] : nullptr;
    if (artifacts == nullptr || !artifacts->is_array() || artifacts->size() != 2) {
      refuse_manifest("Each model requires exactly two pinned files.");
    }
    Model model{.id = id, .label = id, .artifacts = {}};
    // A label that is absent or not a string is no error: the identifier is shown instead.
    if (entry.contains("label") && entry["label"].is_string()) model.label = entry["label"].get<std::string>();
    for (const Json& artifact : *artifacts) {
      if (!artifact.is_object()) refuse_manifest("Each model file must be pinned.");
      const Json filename = artifact.value("filename", Json());
      // The file name must be the identifier plus one of two endings. For the key "abc" that means
      // "abc.param" or "abc.bin", so an entry cannot choose a path of its own.
      if (!filename.is_string() || (filename != id + ".param" && filename != id + ".bin")) {
        refuse_manifest("Model filenames must match the fixed model identifier.");
      }
      const Json size = artifact.value("size", Json());
      const Json sha = artifact.value("sha256", Json());
      // A size written as a fraction or in exponent form, such as 1e3, is parsed as a
      // floating-point number and refused here.
      const bool whole = size.is_number_integer() && !size.is_boolean();
      // The JSON library keeps signed and unsigned integers apart, so each is read in its own
      // type. The test for a positive value comes first and stops the expression: -5 is refused
      // before the cast could turn it into a huge unsigned number. The upper limit itself is
      // allowed.
      const bool in_range =
          whole && (size.is_number_unsigned() ? size.get<std::uint64_t>() > 0 : size.get<std::int64_t>() > 0) &&
          (size.is_number_unsigned()
               ? size.get<std::uint64_t>()
               : static_cast<std::uint64_t>(size.get<std::int64_t>())) <= MAX_MODEL_ARTIFACT_BYTES;
      if (!in_range || !sha.is_string() || !hex_digest(sha.get<std::string>())) refuse_manifest(UNPINNED_MESSAGE);
      const Json url = artifact.value("url", Json());
      if (!url.is_string()) refuse_manifest("Model files require a trusted HTTPS source.");
      if (!allowed_source(url.get<std::string>(), hosts)) refuse_manifest(SOURCE_MESSAGE, "invalid_source");
      model.artifacts.push_back(Artifact{.filename = filename.get<std::string>(),
                                         .url = url.get<std::string>(),
                                         .size = size.is_number_unsigned()
                                                     ? size.get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(size.get<std::int64_t>()),
                                         .sha256 = core::ascii_lower(sha.get<std::string>())});
    }
    // Catches what the checks on single files cannot: two ".param" entries each have a permitted
    // name and count as two files, but the set then holds one name and differs from the expected
    // pair.
    const std::set<std::string> names{model.artifacts[0].filename, model.artifacts[1].filename};
    if (names != std::set<std::string>{id + ".param", id + ".bin"}) {
      refuse_manifest("Each model requires its parameter and weight files.");
    }
    models.push_back(std::move(model));
  }
  return models;
}

// -- Guards on folders and files

// A folder is trusted when its path is its own resolved form and it is a
// real folder (links not followed); its identity is (device, inode).
core::FileVersion trusted_directory(const fs::path& path) {
  // `realpath` allocates the result, so it is freed before the possible throw below. It gives null
  // for a path that does not exist, which therefore fails here as well. The comparison is between
  // path texts, so `path` must be absolute and already in resolved form.
  char* real = ::realpath(path.c_str(), nullptr);
  const bool same = real != nullptr && fs::path(real) == path;
  std::free(real);
  if (!same) fail(UNSAFE, "The managed model path changed or contains a symbolic link.");
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    fail(UNSAFE, "The managed model path must be a real directory.");
  }
  return core::file_version(info);
}

// Opens the folder itself without following a link, checked against
// `expected`.
core::UniqueFd open_directory(const fs::path& path, const core::FileVersion& expected,
                              std::string_view changed_message) {
  // An absent folder or one that cannot be opened is reported as a system error, while a folder of
  // another identity is an UNSAFE failure. The distinction matters in `accept_existing`, which
  // treats the two differently.
  core::OutsideFile folder = core::open_outside_file(path, {.directory = true});
  if (folder.status == core::OutsideFileStatus::unavailable ||
      (folder.status == core::OutsideFileStatus::missing && folder.error_number == ENOENT)) {
    raise_os_error(folder.error_number, "open", path.string());
  }
  // A link, anything but a folder, or another folder than the one checked.
  if (!folder || !folder.version.same_file(expected)) fail(UNSAFE, changed_message);
  return std::move(folder.fd);
}

// Opens `name` inside the trusted folder `parent`, relative to a handle of
// it, never following a link.
core::UniqueFd open_in(const fs::path& parent, const std::string& name, int flags, mode_t mode = 0600) {
  // The identity is taken from the path and compared with the opened handle, and the name is then
  // looked up through that handle. If the path is swapped afterwards, the file still comes from
  // the folder that was checked. O_NOFOLLOW covers the last component, here the file itself.
  const core::FileVersion identity = trusted_directory(parent);
  const core::UniqueFd folder = open_directory(parent, identity, "The model directory changed during setup.");
  core::UniqueFd fd(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) raise_os_error(errno, "open", (parent / name).string());
  return fd;
}

void make_private_folder(const fs::path& path) {
  // An entry that already exists is accepted whatever its kind, so callers must follow with
  // `trusted_directory`, which refuses a plain file or a link. The mode applies to folders created
  // here; an existing one keeps its own.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(errno, "mkdir", path.string());
}

// The default transport's answer: a stream of the service's HTTP client.
class StreamDownload final : public ModelDownload {
 public:
  explicit StreamDownload(std::unique_ptr<net::HttpStream> stream) : stream_(std::move(stream)) {}
  std::string read(std::size_t max_bytes) override { return stream_->read(max_bytes); }
  std::optional<std::string> header(std::string_view name) const override { return stream_->header(name); }
  std::optional<std::string> final_url() const override { return stream_->url(); }
  void close() noexcept override { stream_->close(); }

 private:
  std::unique_ptr<net::HttpStream> stream_;
};

// Closes the answer on each way out of `download`, thrown errors included. It must be declared
// after the owning pointer: locals are destroyed in reverse order, so the close runs while the
// object still exists.
struct DownloadCloser {
  ModelDownload* download;
  ~DownloadCloser() {
    if (download != nullptr) download->close();
  }
};

}  // namespace

// Builds a new set from the default endpoints on each call. It is used when the options give no
// host list; a given list replaces it and is not merged with it.
std::set<std::string> TRUSTED_MODEL_HOSTS() {
  const net::Endpoints endpoints;
  return {endpoints.model_source_hosts.begin(), endpoints.model_source_hosts.end()};
}

// Splits the manifest by whether a model's files have both a size and a digest, and writes the
// pinned ones in the JSON shape `validate_catalogue` reads.
InstallerCatalogue installer_catalogue(const UpscaleManifest& manifest) {
  InstallerCatalogue out;
  for (const CatalogueModel& model : manifest.models) {
    // `all_of` is true for an empty list, so a model without files counts as pinned here and is
    // left for `validate_catalogue` to refuse for not having two files.
    const bool pinned = std::all_of(model.artifacts.begin(), model.artifacts.end(),
                                    [](const ModelArtifact& a) { return a.size.has_value() && !a.sha256.empty(); });
    if (!pinned) {
      out.unpinned.push_back(model.id);
      continue;
    }
    Json artifacts = Json::array();
    for (const ModelArtifact& artifact : model.artifacts) {
      Json entry = Json::object();
      entry["filename"] = artifact.filename;
      entry["size"] = *artifact.size;
      entry["sha256"] = artifact.sha256;
      entry["url"] = artifact.url;
      artifacts.push_back(std::move(entry));
    }
    Json entry = Json::object();
    entry["id"] = model.id;
    entry["label"] = model.label;
    entry["artifacts"] = std::move(artifacts);
    out.catalogue[model.id] = std::move(entry);
  }
  return out;
}

// -- The shared state

struct UpscaleModelInstaller::Shared : std::enable_shared_from_this<Shared> {
  // The fields from here down to `client` are set while the installer is built and not changed
  // afterwards, which is why the worker and `managed_root` read them without the lock. A field
  // that changes later belongs in the guarded group below.
  fs::path root;
  fs::path managed;
  std::set<std::string> hosts;
  std::vector<Model> models;
  std::vector<std::string> unpinned;
  // Why no job can start here (the folder or catalogue was refused).
  std::optional<InstallFailure> refusal;
  // Seconds for one request. `close` also derives from it how long it waits for the worker: the
  // default 10 gives 11 seconds.
  double request_timeout = 10.0;
  double job_deadline = 900.0;
  std::function<Clock::time_point()> clock;
  ModelTransport transport;
  std::shared_ptr<const net::HttpClient> client;

  // Guarded by `lock`.
  mutable std::mutex lock;
  std::condition_variable worker_done;
  bool closed = false;
  // Set under the lock once the model folder is in place and checked. From then on a cancel
  // request changes nothing, so a finished installation is not reported as cancelled.
  bool committed = false;
  // True from just before the thread is created until `run_job` has stored its outcome; `close`
  // waits on this and not on `status`.
  bool worker_running = false;
  std::thread worker;
  // A new flag for each job, so a request meant for an old job cannot stop the next one. It is
  // atomic because `Job::check` reads it without the lock.
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  // Goes from "idle" to "downloading" and perhaps "verifying", then to "ready", "failed" or
  // "cancelled". A final status stays until the next `start`.
  std::string status = "idle";
  std::optional<std::string> job_id;
  std::optional<std::string> model_id;
  std::optional<std::string> label;
  std::uint64_t progress_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<InstallFailure> error;
  std::optional<std::string> model_dir;
  bool cancel_requested = false;

  // The pointer leads into `models`, which does not change after construction, so a job may keep
  // it as long as it also keeps `Shared` alive.
  const Model* find(const std::string& id) const {
    for (const Model& model : models) {
      if (model.id == id) return &model;
    }
    return nullptr;
  }

  // The caller must hold `lock`. Every key is present in each snapshot, with null for a value that
  // does not exist yet.
  Json snapshot_locked() const {
    const auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(); };
    Json out = Json::object();
    out["status"] = status;
    out["job_id"] = text_or_null(job_id);
    out["model_id"] = text_or_null(model_id);
    out["label"] = text_or_null(label);
    out["progress_bytes"] = progress_bytes;
    out["total_bytes"] = total_bytes;
    if (error) {
      Json failure = Json::object();
      failure["code"] = error->code;
      failure["message"] = error->message;
      out["error"] = std::move(failure);
    } else {
      out["error"] = nullptr;
    }
    out["model_dir"] = text_or_null(model_dir);
    out["cancel_requested"] = cancel_requested;
    return out;
  }

  // While this holds, `start` refuses a different model, which is what keeps two jobs from writing
  // the shared state at once.
  bool active_locked() const { return status == "downloading" || status == "verifying"; }

  // Asks the running job to stop unless it has published.
  void request_cancel_locked() {
    // `status` stays as it is here. Callers first see `cancel_requested`, and "cancelled" follows
    // when the worker reaches its next check.
    if (active_locked() && !committed && cancel_flag) {
      cancel_flag->store(true);
      cancel_requested = true;
    }
  }

  // Creates whatever is missing of the root and the managed folder and returns their identities.
  // It may run repeatedly, since existing folders are accepted after their check.
  Layout ensure_layout() const {
    std::vector<fs::path> missing;
    fs::path existing = root;
    while (true) {
      struct stat info {};
      // `lstat` does not follow links, so a link that leads nowhere counts as existing and is
      // refused by `trusted_directory` after the loop instead of being created over.
      if (::lstat(existing.c_str(), &info) == 0) break;
      if (errno != ENOENT) raise_os_error(errno, "stat", existing.string());
      missing.push_back(existing);
      if (existing.parent_path() == existing) break;
      existing = existing.parent_path();
    }
    (void)trusted_directory(existing);
    // The list was collected from the deepest folder upwards, so it is walked backwards. With root
    // "/a/b/c" and only "/a" present it holds "/a/b/c", "/a/b"; "/a/b" is created first. Each
    // level is checked before the next is made inside it.
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
      if (core::resolve_path(*folder) != *folder) fail(UNSAFE, "The managed model path contains a symbolic link.");
      make_private_folder(*folder);
      (void)trusted_directory(*folder);
    }
    Layout layout;
    layout.root = trusted_directory(root);
    make_private_folder(managed);
    layout.managed = trusted_directory(managed);
    return layout;
  }

  void check_layout(const Layout& layout) const {
    if (!trusted_directory(root).same_file(layout.root) || !trusted_directory(managed).same_file(layout.managed)) {
      fail(UNSAFE, LAYOUT_CHANGED_MESSAGE);
    }
  }
};

namespace {

using Shared = UpscaleModelInstaller::Shared;

// One job as its worker sees it.
struct Job {
  // Shared ownership lets a worker that `close` has detached finish its work after the installer
  // is destroyed.
  std::shared_ptr<Shared> shared;
  std::string id;
  const Model* model = nullptr;
  std::shared_ptr<std::atomic<bool>> cancel;
  Clock::time_point deadline;

  // Called between steps and around each read, so a stop takes effect after at most one blocking
  // call. Cancellation is tested first and wins when the deadline has passed too. It takes no lock
  // and may therefore be called while `lock` is held.
  void check() const {
    if (cancel->load()) throw InstallCancelled{};
    if (shared->clock() >= deadline) fail("download_timeout", "Model setup exceeded its time limit. Retry setup.");
  }

  // Kept at a millisecond or more, so that a deadline passing between a check and this call does
  // not hand a zero or negative timeout to the network code.
  double time_left() const {
    return std::max(0.001, std::chrono::duration<double>(deadline - shared->clock()).count());
  }

  template <typename Change>
  void update(Change change) const {
    // Takes `lock`, which is not recursive, so it must not be called from a block that already
    // holds it. The publishing steps set `committed` directly for that reason. A change from a job
    // that is no longer the current one is dropped.
    std::lock_guard guard(shared->lock);
    if (shared->job_id == id) change(*shared);
  }

  // The model file at `path`, opened once it is known to be a regular file
  // (no link) of the pinned size.
  core::UniqueFd open_checked(const fs::path& path, const Artifact& artifact) const {
    check();
    struct stat link_info {};
    if ((::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) || core::resolve_path(path) != path) {
      fail(UNSAFE, "Model files cannot be symbolic links.");
    }
    core::UniqueFd fd = open_in(path.parent_path(), path.filename().string(), O_RDONLY);
    struct stat info {};
    // Kind and size are read from the open handle, so they describe the very file whose contents
    // are read next, even if the name is changed meanwhile.
    if (::fstat(fd.get(), &info) != 0) raise_os_error(errno, "stat", path.string());
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != artifact.size) {
      fail("size_mismatch", DOWNLOADED_SIZE_MESSAGE);
    }
    return fd;
  }

  // `open_checked`, then the contents read back against the pinned digest.
  void verify_file(const fs::path& path, const Artifact& artifact) const {
    const core::UniqueFd fd = open_checked(path, artifact);
    core::Sha256 digest;
    std::string buffer(INSTALLER_CHUNK_BYTES + 1, '\0');
    std::uint64_t count = 0;
    while (true) {
      // Asks for one byte beyond the pinned size to notice a file that has grown. With size 10 and
      // 10 bytes counted it asks for 1: getting nothing means the end, getting a byte makes the
      // count 11 and fails.
      const std::uint64_t want = std::min<std::uint64_t>(INSTALLER_CHUNK_BYTES, artifact.size - count + 1);
      check();
      const ssize_t got = ::read(fd.get(), buffer.data(), static_cast<std::size_t>(want));
      if (got < 0) {
        // An interrupted read goes back through `check`, so a signal does not end the job but a
        // cancellation is still noticed.
        if (errno == EINTR) continue;
        raise_os_error(errno, "read", path.string());
      }
      if (got == 0) break;
      count += static_cast<std::uint64_t>(got);
      if (count > artifact.size) fail("size_mismatch", DOWNLOADED_SIZE_MESSAGE);
      digest.update(buffer.data(), static_cast<std::size_t>(got));
    }
    // Reached with fewer bytes when the file was shortened after its size was checked.
    if (count != artifact.size) fail("size_mismatch", DOWNLOADED_SIZE_MESSAGE);
    if (digest.hex_digest() != artifact.sha256) fail("hash_mismatch", HASH_MESSAGE);
  }

  // Fetches one file into the staging folder. Address, stated length and encoding are checked
  // before the file is created, and the size and digest of what arrived before the file is flushed
  // to disk.
  void download(const ModelTransport& transport, const Layout& layout, const fs::path& stage,
                const core::FileVersion& stage_id, const Artifact& artifact) const {
    check();
    // The request gets the smaller of its own limit and what the job has left: with a 10-second
    // limit and 3 seconds to go, it gets 3.
    const std::unique_ptr<ModelDownload> response =
        transport(artifact.url, std::min(shared->request_timeout, time_left()));
    if (!response) throw ConnectionError("The model source gave no answer.");
    const DownloadCloser closer{response.get()};
    check();
    // Opening the connection may have taken long, so the folders are compared again before
    // anything is written.
    shared->check_layout(layout);
    if (!trusted_directory(stage).same_file(stage_id)) fail(UNSAFE, "The staging directory changed during setup.");
    if (const auto final_url = response->final_url()) validate_url(*final_url, shared->hosts);
    // The header is optional. It is compared as text, so a very long number cannot overflow: "007"
    // becomes "7", and "000" keeps its last zero and becomes "0".
    if (const auto length = response->header("Content-Length")) {
      const bool digits =
          !length->empty() && std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; });
      const std::string expected = std::to_string(artifact.size);
      // Leading zeros still state the same number.
      const std::string_view stated =
          digits ? std::string_view(*length).substr(std::min(length->find_first_not_of('0'), length->size() - 1))
                 : std::string_view();
      if (!digits || stated != expected) fail("size_mismatch", "The model source reported an unexpected size.");
    }
    // An absent header counts as identity. Encoded content would have another length and digest
    // than the pinned file.
    if (core::ascii_lower(response->header("Content-Encoding").value_or("identity")) != "identity") {
      fail("invalid_response", "The model source returned an unsupported encoding.");
    }
    // O_EXCL makes this fail if the name already exists in the staging folder, so the file written
    // is one created here.
    const core::UniqueFd file = open_in(stage, artifact.filename, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Written and hashed on the writer's own threads while the next piece is
    // read from the connection.
    storage::HashingFileWriter contents(file.get());
    std::uint64_t total = 0;
    while (true) {
      check();
      // One byte more than is still expected, as in `verify_file`, so that a source sending too
      // much is caught without reading the surplus.
      const std::uint64_t want = std::min<std::uint64_t>(INSTALLER_CHUNK_BYTES, artifact.size - total + 1);
      const std::string piece = response->read(static_cast<std::size_t>(want));
      check();
      // The transport may be supplied through the options, so its promise to respect the limit is
      // tested here.
      if (piece.size() > want) fail("invalid_response", "The model source returned an invalid download stream.");
      if (piece.empty()) break;
      total += piece.size();
      if (total > artifact.size) fail("size_mismatch", DOWNLOADED_SIZE_MESSAGE);
      // Comes after the size test, so bytes beyond the pinned size are not passed to the writer or
      // counted as progress.
      contents.append(piece);
      update([n = piece.size()](Shared& state) { state.progress_bytes += n; });
    }
    if (total != artifact.size) fail("size_mismatch", DOWNLOADED_SIZE_MESSAGE);
    if (contents.finish() != artifact.sha256) fail("hash_mismatch", HASH_MESSAGE);
    // Done before the folder is renamed into place, so that a published name does not refer to
    // contents still waiting to be written.
    core::fsync_descriptor(file.get());
  }

  // Checks a model folder that is already there and never alters it. Nothing is downloaded, so the
  // progress stays at zero until `run_job` sets it to the total.
  fs::path accept_existing(const Layout& layout, const fs::path& target) const {
    update([](Shared& state) { state.status = "verifying"; });
    try {
      (void)trusted_directory(target);
      for (const Artifact& artifact : model->artifacts) {
        shared->check_layout(layout);
        verify_file(target / artifact.filename, artifact);
      }
    } catch (const InstallFailure& failure) {
      // A timeout says nothing about the folder's contents, and a path failure has its own
      // message, so both pass unchanged. Other failures become one statement about the existing
      // folder. The text must match the code used in `check`.
      if (failure.code == "download_timeout" || failure.code == UNSAFE) throw;
      fail("existing_model_invalid",
           "The existing model folder is incomplete or differs from the pinned model. It was preserved.");
    } catch (const OSError&) {
      fail("existing_model_invalid", "The existing model folder could not be verified. It was preserved.");
    }
    // The lock is taken before the last check so that a cancel request cannot arrive between that
    // check and `committed`.
    std::lock_guard guard(shared->lock);
    check();
    shared->check_layout(layout);
    if (shared->job_id == id) shared->committed = true;
    return target;
  }

  // Returns the folder holding the verified model, or throws. An existing entry of the model's
  // name, whatever its kind, is checked and not replaced.
  fs::path install(const ModelTransport& transport) const {
    check();
    const Layout layout = shared->ensure_layout();
    const fs::path target = shared->managed / model->id;
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) return accept_existing(layout, target);
    if (errno != ENOENT) raise_os_error(errno, "stat", target.string());

    // The random part keeps a staging folder left by an interrupted run from blocking this one.
    // Staging inside the managed folder keeps the later rename within one directory.
    const std::string stage_name = ".install-" + model->id + "-" + core::random_hex(8);
    const fs::path stage = shared->managed / stage_name;
    {
      const core::UniqueFd managed = open_directory(shared->managed, layout.managed, LAYOUT_CHANGED_MESSAGE);
      if (::mkdirat(managed.get(), stage_name.c_str(), 0700) != 0) raise_os_error(errno, "mkdir", stage.string());
    }
    // Removes the staging folder on each way out. After a successful rename its old name no longer
    // exists, so the removal finds nothing. It is declared before the lock guard below and
    // therefore runs after the lock is released; errors are ignored because a destructor must not
    // throw.
    struct StageRemover {
      fs::path stage;
      ~StageRemover() {
        std::error_code ignored;
        fs::remove_all(stage, ignored);
      }
    } remover{stage};
    const core::FileVersion stage_id = trusted_directory(stage);
    for (const Artifact& artifact : model->artifacts) {
      shared->check_layout(layout);
      if (!trusted_directory(stage).same_file(stage_id)) fail(UNSAFE, "The staging directory changed during setup.");
      download(transport, layout, stage, stage_id, artifact);
    }
    update([](Shared& state) { state.status = "verifying"; });
    // Reads the files back from disk, since the digest taken during the download covered the bytes
    // received and not what the file now holds.
    for (const Artifact& artifact : model->artifacts) verify_file(stage / artifact.filename, artifact);

    // Held until the job counts as published. A `cancel` that gets the lock first is seen by the
    // check below; one that comes later finds `committed` set. Snapshots wait during this stretch,
    // so lengthy work belongs above it.
    std::lock_guard guard(shared->lock);
    check();
    shared->check_layout(layout);
    if (!trusted_directory(stage).same_file(stage_id)) fail(UNSAFE, "The staging directory changed during setup.");
    const core::UniqueFd managed = open_directory(shared->managed, layout.managed, LAYOUT_CHANGED_MESSAGE);
    // The staging folder is flushed before the rename and the managed folder after it, so its file
    // entries reach the disk before the name that makes them visible.
    core::fsync_descriptor(open_directory(stage, stage_id, "The staging directory changed during setup.").get());
    // The name is taken only if nothing holds it, whatever appeared meanwhile
    // (an empty folder included).
    if (!core::rename_no_replace_at(managed.get(), stage_name, managed.get(), model->id)) {
      fail("existing_model_invalid", "A model folder appeared during setup. It was preserved.");
    }
    core::fsync_descriptor(managed.get());
    // A rename keeps a folder's identity, so the published folder must still be the one that was
    // staged.
    if (!trusted_directory(target).same_file(stage_id)) fail(UNSAFE, "The published model directory changed during setup.");
    if (shared->job_id == id) shared->committed = true;
    return target;
  }
};

// The HTTPS opener of one job: no proxy, the setup's headers, redirects
// checked (job, then source) before they are followed, each read at most what
// one network read brought.
ModelTransport https_opener(const Job& job) {
  // `job` is captured by reference, so the opener must not outlive it. `run_job` keeps the opener
  // in a local variable while the thread's own pointer keeps the job alive.
  return [&job](const std::string& url, double timeout_seconds) -> std::unique_ptr<ModelDownload> {
    const auto& hosts = job.shared->hosts;
    validate_url(url, hosts);
    net::StreamOptions options{
        .headers = {{"User-Agent", std::string(MODEL_SETUP_USER_AGENT)}, {"Accept-Encoding", "identity"}},
        .connect_timeout_seconds = timeout_seconds,
        .inactivity_timeout_seconds = timeout_seconds,
        // A backstop only: the job's checks end it at its deadline first.
        .total_timeout_seconds = job.time_left() + 1.0,
        .direct = true,
        .max_redirects = MAX_MODEL_REDIRECTS,
        .on_redirect =
            [&job, &hosts](const std::string& target) {
              job.check();
              validate_url(target, hosts);
              return job.time_left() + 1.0;
            },
        .check_cancelled = [&job] { job.check(); },
    };
    auto stream = job.shared->client->open(url, options);
    const int status = stream->status();
    // Any 2xx status passes; a partial or empty answer is then caught by the size checks in
    // `download`.
    if (status < 200 || status > 299) {
      stream->close();
      // The status number reaches only the log: `run_job` shows callers the general
      // "download_failed" message for this error.
      throw ConnectionError(fmt::format("The model source answered HTTP {}.", status));
    }
    return std::make_unique<StreamDownload>(std::move(stream));
  };
}

// The thread's body. An exception leaving a thread ends the program, so every outcome of the
// installation is turned into a status and an error here, gathered in local variables and stored
// in one step under the lock.
void run_job(const Job& job) {
  ::pthread_setname_np(::pthread_self(), WORKER_THREAD_LABEL);
  std::string status;
  std::optional<InstallFailure> error;
  std::optional<std::string> folder;
  try {
    // A transport from the options replaces the HTTPS opener entirely, including its check of the
    // address before the request; `download` still checks the final address if the transport gives
    // one.
    const ModelTransport transport = job.shared->transport ? job.shared->transport : https_opener(job);
    folder = job.install(transport).string();
    status = "ready";
  } catch (const InstallCancelled&) {
    status = "cancelled";
  } catch (const InstallFailure& failure) {
    status = "failed";
    error = failure;
  } catch (const InstallerValidationError& refusal) {
    status = "failed";
    // An address refused during the job, for example a redirect to an unlisted host, keeps its own
    // code, such as "invalid_source".
    error = InstallFailure{refusal.code(), refusal.message()};
  } catch (const TimeoutError&) {
    status = "failed";
    error = InstallFailure{"download_timeout", "Model setup timed out. Retry setup."};
  } catch (const std::exception& unexpected) {
    status = "failed";
    error = InstallFailure{"download_failed", "Model setup could not finish. Retry setup."};
    // The details go to the log, while the caller sees a general sentence.
    core::log_warning(fmt::format("{}: {}", INSTALLER_THREAD_NAME, unexpected.what()));
  } catch (...) {
    status = "failed";
    error = InstallFailure{"download_failed", "Model setup could not finish. Retry setup."};
  }
  Shared& shared = *job.shared;
  std::lock_guard guard(shared.lock);
  if (shared.job_id == job.id) {
    // A cancelled job can also end through an error, for instance when a read fails at the same
    // moment. The request then wins, and the error is dropped, unless the model was already
    // published.
    if (job.cancel->load() && !shared.committed) {
      status = "cancelled";
      error.reset();
      folder.reset();
    }
    shared.status = status;
    shared.error = error;
    shared.model_dir = status == "ready" ? folder : std::nullopt;
    // Needed for a folder accepted without a download, whose progress would otherwise remain at
    // zero.
    if (status == "ready") shared.progress_bytes = shared.total_bytes;
  }
  // Stored under the same lock as the outcome, so whoever sees the worker as finished also sees
  // its final status.
  shared.worker_running = false;
  shared.worker_done.notify_all();
}

}  // namespace

// -- The installer

UpscaleModelInstaller::UpscaleModelInstaller() : shared_(std::make_shared<Shared>()) {
  // Builds a closed installer with no models; `refusing` reopens it with the reason to give.
  shared_->closed = true;
  shared_->clock = [] { return Clock::now(); };
}

UpscaleModelInstaller::UpscaleModelInstaller(const fs::path& models_root, const Json& catalogue,
                                             InstallerOptions options)
    : shared_(std::make_shared<Shared>()) {
  Shared& shared = *shared_;
  const fs::path expanded = core::expand_user(models_root);
  struct stat info {};
  // Tested before the path is resolved, because resolving would replace the link with its target
  // and hide it. This concerns the last component; links further up are resolved, which gives the
  // form `trusted_directory` requires.
  if (::lstat(expanded.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    throw InstallerValidationError(std::string(UNSAFE), "The managed model root cannot be a symbolic link.");
  }
  shared.root = core::resolve_path(expanded);
  shared.managed = shared.root / "upscayl";
  // Must be set before the catalogue is checked, since its addresses are compared with these
  // hosts.
  shared.hosts = options.allowed_hosts ? *options.allowed_hosts : TRUSTED_MODEL_HOSTS();
  shared.models = validate_catalogue(catalogue, shared.hosts);
  // NaN fails the finite test, and so does infinity, which could not be turned into a deadline.
  const auto sound = [](double seconds) { return std::isfinite(seconds) && seconds > 0; };
  if (!sound(options.request_timeout_seconds) || !sound(options.job_deadline_seconds)) {
    throw InstallerValidationError("invalid_timeout", "Setup time limits must be positive and finite.");
  }
  shared.request_timeout = options.request_timeout_seconds;
  shared.job_deadline = options.job_deadline_seconds;
  shared.clock = options.clock ? std::move(options.clock) : [] { return Clock::now(); };
  shared.transport = std::move(options.transport);
  shared.client = options.client ? std::move(options.client) : std::make_shared<const net::HttpClient>();
  shared.unpinned = std::move(options.unpinned_models);
}

// Gives an installer whose snapshot works and reads "idle", while `start` and `models_folder`
// throw the stored refusal.
std::shared_ptr<UpscaleModelInstaller> UpscaleModelInstaller::refusing(const InstallerValidationError& refusal) {
  std::shared_ptr<UpscaleModelInstaller> installer(new UpscaleModelInstaller());
  installer->shared_->closed = false;
  installer->shared_->refusal = InstallFailure{refusal.code(), refusal.message()};
  return installer;
}

UpscaleModelInstaller::~UpscaleModelInstaller() {
  // An exception must not leave a destructor. The qualified name states that this class's own
  // `close` runs. After an earlier `close` there is no thread left to join, so it returns quickly.
  try {
    UpscaleModelInstaller::close();
  } catch (...) {
  }
}

const fs::path& UpscaleModelInstaller::managed_root() const noexcept { return shared_->managed; }

Json UpscaleModelInstaller::snapshot() const {
  std::lock_guard guard(shared_->lock);
  return shared_->snapshot_locked();
}

// Starts a job and returns its first snapshot without waiting for the download. Asking again for
// the model already being installed returns that job's snapshot, and asking for another one
// meanwhile is refused as busy.
Json UpscaleModelInstaller::start(const Json& model) {
  Shared& shared = *shared_;
  std::thread finished;
  Json answer;
  {
    std::lock_guard guard(shared.lock);
    if (shared.closed) throw InstallerValidationError("installer_closed", "Model setup is closed.");
    if (shared.refusal) throw InstallerValidationError(shared.refusal->code, shared.refusal->message);
    // A value that is not a string leaves the pointer null and ends as "invalid_model" below.
    const std::string* id = model.is_string() ? model.get_ptr<const std::string*>() : nullptr;
    // Looked up before the supported models, so a known model lacking a size or digest gets that
    // reason instead of being called unsupported.
    if (id != nullptr && std::find(shared.unpinned.begin(), shared.unpinned.end(), *id) != shared.unpinned.end()) {
      throw InstallerValidationError(std::string(MANIFEST), std::string(UNPINNED_MESSAGE));
    }
    const Model* entry = id != nullptr ? shared.find(*id) : nullptr;
    if (entry == nullptr) throw InstallerValidationError("invalid_model", "Choose a supported local Upscale model.");
    if (shared.active_locked()) {
      if (shared.model_id == entry->id) return shared.snapshot_locked();
      throw InstallerBusyError();
    }
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    shared.cancel_flag = cancel;
    shared.committed = false;
    shared.status = "downloading";
    shared.job_id = core::random_uuid4_hex();
    shared.model_id = entry->id;
    shared.label = entry->label;
    shared.progress_bytes = 0;
    shared.total_bytes = entry->total();
    shared.error.reset();
    shared.model_dir.reset();
    shared.cancel_requested = false;
    // The previous worker has stored its outcome; it only has to return.
    finished = std::move(shared.worker);
    // Capped because the clock counts in integers: in nanoseconds, 1e9 seconds is 1e18 and fits a
    // signed 64-bit number, while 1e10 seconds would not.
    const auto deadline_span = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(shared.job_deadline, 1.0e9)));
    auto job = std::make_shared<Job>(Job{.shared = shared_,
                                         .id = *shared.job_id,
                                         .model = entry,
                                         .cancel = std::move(cancel),
                                         .deadline = shared.clock() + deadline_span});
    // Set before the thread exists. The worker needs the lock to clear it, so it cannot do so
    // before this call is finished.
    shared.worker_running = true;
    try {
      shared.worker = std::thread([job] { run_job(*job); });
    } catch (...) {
      shared.worker_running = false;
      shared.status = "failed";
      shared.error = InstallFailure{"download_failed", "Model setup could not finish. Retry setup."};
      throw;
    }
    // Still under the lock, so the new worker cannot have changed anything: the answer shows
    // "downloading" and zero bytes.
    answer = shared.snapshot_locked();
  }
  // Joined after the lock is released, so other callers do not wait for the old thread to return.
  if (finished.joinable()) finished.join();
  return answer;
}

Json UpscaleModelInstaller::cancel(const std::string& job_id) {
  std::lock_guard guard(shared_->lock);
  // The last job's identifier stays valid after it ends, so a late cancel returns the final
  // snapshot and changes nothing. Before the first job there is no identifier, and any request is
  // refused.
  if (job_id.empty() || shared_->job_id != job_id) {
    throw InstallerValidationError("job_not_found", "This model setup job was not found.");
  }
  shared_->request_cancel_locked();
  return shared_->snapshot_locked();
}

void UpscaleModelInstaller::close() {
  Shared& shared = *shared_;
  std::unique_lock guard(shared.lock);
  // Set before waiting, so that no new job can start while the lock is given up during the wait.
  shared.closed = true;
  shared.request_cancel_locked();
  const auto budget = std::chrono::duration<double>(shared.request_timeout + 1.0);
  const bool finished = shared.worker_done.wait_for(guard, budget, [&shared] { return !shared.worker_running; });
  // Moved out under the lock, so of two concurrent calls one gets the thread to join and the other
  // finds nothing.
  std::thread worker = std::move(shared.worker);
  guard.unlock();
  if (!worker.joinable()) return;
  if (finished) {
    worker.join();
  } else {
    // It shares the state it touches, so it may finish on its own.
    core::log_warning(fmt::format("{} did not stop within {} s.", INSTALLER_THREAD_NAME, budget.count()));
    worker.detach();
  }
}

// Creates the folders if needed, so calling it can change the disk. It turns a job-style failure
// into the exception callers of the installer expect; system errors pass through as they are.
fs::path UpscaleModelInstaller::models_folder() {
  if (shared_->refusal) throw InstallerValidationError(shared_->refusal->code, shared_->refusal->message);
  try {
    (void)shared_->ensure_layout();
  } catch (const InstallFailure& failure) {
    throw InstallerValidationError(failure.code, failure.message);
  }
  return shared_->managed;
}

}  // namespace tessary::models
