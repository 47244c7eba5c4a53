#include "models/model_hub.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"
#include "net/http_client.hpp"
#include "storage/hashing_writer.hpp"

namespace tessary::models {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_PIECE = std::size_t{1} << 20;
// Bytes past the pinned size still counted, so a longer file is reported
// with its length; anything longer ends the download.
constexpr std::uint64_t OVERSIZE_SLACK = std::uint64_t{1} << 20;
const core::TemporaryNamePattern INCOMPLETE{.prefix = ".", .suffix = ".incomplete"};

[[noreturn]] void size_mismatch(const std::string& name, std::uint64_t expected, const std::string& actual) {
  throw RuntimeError(fmt::format("Model artifact size mismatch for {}: expected {}, got {}", name, expected, actual));
}

[[noreturn]] void checksum_mismatch(const std::string& name) {
  throw RuntimeError(fmt::format("Model artifact checksum mismatch for {}", name));
}

// Size then digest of the regular file at `resolved`.
void check_contents(const fs::path& resolved, std::uint64_t size, std::string_view sha256) {
  const std::string name = resolved.filename().string();
  core::UniqueFd fd = core::open_file(resolved, O_RDONLY);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw OSError("Could not read the model file", errno, resolved.string());
  if (static_cast<std::uint64_t>(status.st_size) != size) size_mismatch(name, size, std::to_string(status.st_size));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  core::Sha256 digest;
  std::vector<char> buffer(READ_PIECE);
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw OSError("Could not read the model file", errno, resolved.string());
    }
    if (got == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(got));
  }
  const std::string expected = core::ascii_lower(sha256);
  if (digest.hex_digest() != expected) checksum_mismatch(name);
}

fs::path resolved_strictly(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error)
    throw FileNotFoundError("The model file is missing: " + path.filename().string(), error.value(), path.string());
  return resolved;
}

// Points `link` at `target` (a relative path), replacing what is there.
void place_link(const fs::path& target, const fs::path& link) {
  const fs::path temporary =
      link.parent_path() / ("." + link.filename().string() + "." + core::temporary_name_unique_part() + ".link");
  std::error_code error;
  fs::create_symlink(target, temporary, error);
  if (error) throw OSError("Could not link a model file", error.value(), link.string());
  try {
    core::rename_file(temporary, link);
  } catch (...) {
    core::remove_file_quietly(temporary);
    throw;
  }
}

bool is_loopback_http(const std::string& origin) {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  std::string_view rest = std::string_view(origin).substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with('[')) return net::Endpoints::is_loopback_host(rest.substr(0, rest.find(']') + 1));
  return net::Endpoints::is_loopback_host(rest.substr(0, rest.find(':')));
}

}  // namespace

std::string repository_folder_name(std::string_view model_id) {
  std::string name = "models--";
  for (char c : model_id) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return name;
}

std::shared_ptr<const net::HttpClient> model_hub_http_client(const net::Endpoints& endpoints) {
  net::Endpoints hub = endpoints;
  if (is_loopback_http(hub.origins.model_hub) || is_loopback_http(hub.origins.github_media))
    hub.allow_loopback_http = true;
  return std::make_shared<const net::HttpClient>(std::move(hub));
}

ModelHub::ModelHub(ModelHubOptions options) : options_(std::move(options)) {
  if (!options_.client) options_.client = model_hub_http_client(net::Endpoints::compiled_in());
}

std::optional<fs::path> ModelHub::cached_snapshot(const ModelPin& pin) const {
  if (!pin.complete()) return std::nullopt;
  const fs::path repo = options_.hub_folder / repository_folder_name(pin.model_id);
  std::string ref;
  try {
    ref = core::read_file(repo / "refs" / "main", core::Links::refuse, 64);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (ref != pin.revision) return std::nullopt;
  const fs::path folder = repo / "snapshots" / pin.revision;
  for (const auto& file : pin.files) {
    std::error_code error;
    if (!fs::is_regular_file(folder / file.name, error)) return std::nullopt;
  }
  return folder;
}

ModelSnapshot ModelHub::snapshot(const ModelPin& pin, const ModelProgressSink& progress,
                                 const CancellationCheck& check_cancelled) const {
  if (!pin.complete()) {
    throw RuntimeError(
        fmt::format("The local model {} has no pinned revision, size and digest in this build.", pin.model_id));
  }
  if (auto cached = cached_snapshot(pin)) return {.folder = *cached, .verified = {}, .downloaded = false};
  report_progress(progress, {.completed = 0,
                             .total = 1,
                             .message = "Preparing first download for " + pin.model_id,
                             .phase = std::string(MODEL_DOWNLOAD_PHASE),
                             .indeterminate = true});
  const fs::path repo = options_.hub_folder / repository_folder_name(pin.model_id);
  const fs::path folder = repo / "snapshots" / pin.revision;
  core::create_private_directories(repo / "blobs");
  core::create_private_directories(folder);
  core::create_private_directories(repo / "refs");
  core::remove_stale_temporaries(repo / "blobs", INCOMPLETE, core::StaleTemporaryRule::owner_ended);
  ModelDownloadProgress reporter(progress, pin.model_id, options_.clock);
  ModelSnapshot result{.folder = folder, .verified = {}, .downloaded = true};
  std::vector<const PinnedFile*> missing;
  std::uint64_t missing_bytes = 0;
  for (const auto& file : pin.files) {
    std::error_code error;
    const fs::path link = folder / file.name;
    const auto status = fs::status(link, error);
    if (!error && fs::is_regular_file(status) && fs::file_size(link, error) == *file.size && !error) continue;
    missing.push_back(&file);
    missing_bytes += *file.size;
  }
  reporter.starting(missing_bytes);
  // The run's own check first, then the hub's: either ends the download,
  // and the partial file goes with it.
  const std::function<void()> cancelled = [&] {
    if (check_cancelled) check_cancelled();
    if (options_.check_cancelled) options_.check_cancelled();
  };
  for (const PinnedFile* file : missing) {
    download_file(pin, *file, repo, reporter, cancelled);
    result.verified.insert(file->name);
  }
  // Written last, and like the blobs not synced: a ref a crash kept without
  // its files only leads to a check that fetches them again.
  core::write_file_atomic(repo / "refs" / "main", pin.revision,
                          {.durable = false, .temp_prefix = {}, .temp_suffix = ".tmp", .platform = {}});
  return result;
}

void ModelHub::download_file(const ModelPin& pin, const PinnedFile& file, const fs::path& repo,
                             ModelDownloadProgress& reporter, const std::function<void()>& check_cancelled) const {
  check_cancelled();
  const std::uint64_t size = *file.size;
  core::TemporaryFile temporary = core::create_temporary_file(repo / "blobs", ".", ".incomplete");
  // Written and hashed on the writer's own threads while the next bytes arrive.
  storage::HashingFileWriter contents(temporary.fd.get());
  std::uint64_t received = 0;
  net::GetOptions get;
  get.headers = {{"User-Agent", "Kiv-Local-Models/1"}};
  get.inactivity_timeout_seconds = options_.inactivity_timeout_seconds;
  get.max_bytes = static_cast<std::size_t>(size + OVERSIZE_SLACK);
  get.follow_redirects = true;
  get.check_cancelled = check_cancelled;
  get.on_body = [&](std::string_view piece) {
    const std::uint64_t room = received < size ? size - received : 0;
    const std::string_view kept =
        piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size())));
    contents.append(kept);
    received += piece.size();
    reporter.update(file.name, received, size);
  };
  const net::Origins& origins = options_.client->endpoints().origins;
  const std::string url =
      pin.source == ModelSource::github_media
          ? origins.github_media + "/media/" + pin.model_id + "/" + pin.revision + "/" + file.repository_path()
          : origins.model_hub + "/" + pin.model_id + "/resolve/" + pin.revision + "/" + file.repository_path();
  net::HttpResponse response;
  try {
    response = options_.client->get(url, get);
  } catch (const net::ResponseTooLargeError&) {
    size_mismatch(file.sha256, size, "more than " + std::to_string(size + OVERSIZE_SLACK));
  }
  if (response.status != 200) {
    throw ModelHubError(
        fmt::format("The model {} answered {} for {} of {}.", pin.source == ModelSource::github_media ? "host" : "hub",
                    response.status, file.name, pin.model_id),
        response.status);
  }
  const std::string digest = contents.finish();
  if (received != size) size_mismatch(file.sha256, size, std::to_string(received));
  if (digest != file.sha256) checksum_mismatch(file.sha256);
  // Not synced: every file is checked against its pin before each process
  // first uses it, so a blob a crash left torn is removed and fetched again.
  temporary.fd.close();
  const fs::path blob = repo / "blobs" / file.sha256;
  core::rename_file(temporary.path, blob);
  temporary.commit();
  place_link(fs::path("..") / ".." / "blobs" / file.sha256, repo / "snapshots" / pin.revision / file.name);
}

fs::path verify_pinned_file(const fs::path& snapshot, const PinnedFile& file) {
  const fs::path link = snapshot / file.name;
  const fs::path resolved = resolved_strictly(link);
  try {
    check_contents(resolved, file.size.value_or(0), file.sha256);
  } catch (const RuntimeError&) {
    // A bad file is never trusted again: the next call fetches it anew. Only
    // a blob of the cache itself goes; a link planted to point elsewhere is
    // removed without touching what it points at.
    std::error_code error;
    const fs::path blobs = fs::canonical(snapshot / ".." / ".." / "blobs", error);
    if (!error && resolved.parent_path() == blobs) core::remove_file_quietly(resolved);
    core::remove_file_quietly(link);
    throw;
  }
  return resolved;
}

fs::path verify_model_artifact(const fs::path& path, std::uint64_t size, std::string_view sha256) {
  const std::string name = path.filename().string();
  if (name != "model.safetensors") throw RuntimeError("Refusing unexpected model artifact: " + name);
  const fs::path resolved = resolved_strictly(path);
  check_contents(resolved, size, sha256);
  return resolved;
}

}  // namespace tessary::models
