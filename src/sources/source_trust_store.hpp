// source_trust_store.hpp — which of the user's own files the service may read.
//
// The application reads media straight from the user's disks: a linked image
// keeps its path in the workflow. A file may be read when, after "~" is
// expanded and every link followed, it is a regular file that
//   - lies inside one of the application's folders (the data root, the
//     library root, the transient root, the default export folder, the
//     program's resource folder), or
//   - holds a live short-lived grant whose file identity (device, inode,
//     owner, mode, status-change time) still matches, or
//   - is in the persistent set of linked sources, `linked-sources.json`
//     ({"version": 1, "paths": [portable paths, unique, sorted]}, indented by
//     2, owner-only).
// Folders are never authorised. "/", the home folder and the folders holding
// it are never roots, whichever location or setting names them. Paths are
// shown to the user in portable form ("~/..." inside the home folder).
//
// A graph names the files its handlers read in several ways: "path" members
// (node parameters, image descriptors, reference items), members whose name
// ends in "_path" (an alpha or rough-mask file) and lists of path strings (a
// References or folder inventory under "images", "paths" or a name ending in
// "_paths"), "sourcePath" and the fifth element of a pose extraction (every
// media slot a portable package rewrites). `graph_source_paths` collects all of them, so a file cannot slip
// past the check by the name of the parameter that carries it.
//
// One store per process. The grant map and the cached persistent set have
// their own locks (never held together); persistent approvals are serialised
// by a third, so two approvals at the same moment never drop each other's
// additions. Any thread may call any operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "graph/graph_payload.hpp"
#include "settings/settings_document.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::sources {

inline constexpr std::int64_t LINKED_SOURCE_VERSION = 1;
inline constexpr double TRANSIENT_SOURCE_TTL_SECONDS = 300.0;
// Name of the start-up approval marker after the list's stem.
inline constexpr std::string_view SAVED_GRAPHS_APPROVED_SUFFIX = ".saved-workflows-approved";

struct TransientSourceGrant {
  double expires_at = 0.0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t owner = 0;
  std::uint64_t mode = 0;
  // The status-change time at the grant: a file replaced at the same path
  // has a new one even when the file system hands it the old inode.
  std::int64_t changed_ns = 0;
};

struct SourceAuthorizationStatus {
  std::optional<std::filesystem::path> resolved;
  bool exists = false;
  bool authorized = false;
  // The size and modification time (nanoseconds) the one `lstat` of the
  // resolved file found, when it is a regular file.
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> modified_ns;
};

// The resolved path written relative to the home folder ("~", "~/a/b.png")
// when it lies inside it, else absolute. Never requires the path to exist.
std::string portable_path(const std::filesystem::path& path);

// Every file path a JSON value names, depth first in key order, repeats kept
// (see the header comment). Walks with an explicit stack.
std::vector<std::string> graph_source_paths(const core::Json& value);
// The same paths, in the same order, as those of the graph's public form
// (`to_public_dict`), read from the typed graph without building that form.
// Raises what building the form would raise for a value that is not JSON.
std::vector<std::string> graph_source_paths(const graph::GraphPayload& graph);

class SourceTrustStore {
 public:
  using Clock = std::function<double()>;

  // Reads nothing yet. `clock` defaults to the monotonic clock in seconds.
  explicit SourceTrustStore(std::filesystem::path path, Clock clock = {},
                            double transient_ttl_seconds = TRANSIENT_SOURCE_TTL_SECONDS);

  const std::filesystem::path& path() const noexcept { return path_; }

  // Persistent approval of each path (links approved as their targets);
  // the portable forms in argument order. All or nothing: a missing path
  // raises its OSError kind, anything but a regular file ValueError "Linked
  // source is not a regular file: <path>". Rewrites the list only when the
  // set grew.
  std::vector<std::string> authorize(const std::vector<std::filesystem::path>& paths);
  // Short-lived grants bound to each file's identity; all or nothing.
  // ValueError "Transient source is not a regular file: <path>" for links and
  // anything but regular files.
  std::vector<std::string> authorize_transient(const std::vector<std::filesystem::path>& paths);
  void revoke_transient(const std::vector<std::filesystem::path>& paths);
  // Approves every existing regular file the "*.json" workflows directly in
  // `graphs` name, read by the workflow library's rules (no links, FIFOs or
  // folders, the size limit); unreadable documents are skipped. One rewrite
  // at most.
  void authorize_saved_graphs(const std::filesystem::path& graphs);
  // The start-up approval, once per data root: it runs only while the marker
  // beside the list (`saved_graphs_marker`) is absent and leaves it behind, so
  // a workflow arriving later (from a package, an image, another program)
  // approves nothing by being saved. True when it ran. A failure to write the
  // marker propagates (the approval itself has been made).
  bool authorize_saved_graphs_once(const std::filesystem::path& graphs);
  std::filesystem::path saved_graphs_marker() const;

  // One status pass over all candidates.
  std::vector<SourceAuthorizationStatus> statuses(const std::vector<std::string>& candidates,
                                                  const storage::TessaryPaths& paths,
                                                  const settings::TessaryConfig& config);
  std::vector<std::optional<std::filesystem::path>> resolve_authorized_many(const std::vector<std::string>& candidates,
                                                                            const storage::TessaryPaths& paths,
                                                                            const settings::TessaryConfig& config);
  bool is_authorized(const std::filesystem::path& candidate, const storage::TessaryPaths& paths,
                     const settings::TessaryConfig& config);

  // The persistent set as resolved path strings (re-read when the file
  // changed). The set is shared and never changes: a later approval makes a
  // new one.
  std::shared_ptr<const std::set<std::string>> linked_sources();

 private:
  struct Cached {
    std::vector<std::int64_t> identity;
    std::shared_ptr<const std::set<std::string>> paths;
  };
  void write_list(const std::set<std::string>& members);

  std::filesystem::path path_;
  Clock clock_;
  double ttl_;
  std::mutex transient_lock_;
  std::map<std::string, TransientSourceGrant> grants_;
  std::mutex persistent_lock_;
  std::optional<Cached> cached_;
  std::mutex approval_lock_;
};

// The display paths of every file the graph names that exists but is not
// authorised, first-seen order, no repeats.
std::vector<std::string> untrusted_graph_sources(const graph::GraphPayload& graph, const storage::TessaryPaths& paths,
                                                 const settings::TessaryConfig& config, SourceTrustStore& store);

}  // namespace tessary::sources
