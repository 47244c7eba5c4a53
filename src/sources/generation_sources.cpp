#include "sources/generation_sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/parallel_items.hpp"
#include "core/path_rules.hpp"
#include "image_io/image_store.hpp"
#include "image_io/source_fingerprints.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::sources {
namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* FIELDS[] = {"result", "before_result"};

bool is_set(const Json& descriptor, const char* key) {
  const auto* it = core::find_member(descriptor, key);
  return it != nullptr && !it->is_null();
}

bool is_source_backed(const Json& value) {
  return value.is_object() && is_set(value, "source_size") && is_set(value, "source_mtime_ns");
}

bool is_lower_hex_digest(const Json& value) {
  return value.is_string() && storage::is_valid_digest(value.get_ref<const std::string&>());
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> sha256_of(const fs::path& path) {
  try {
    return storage::sha256_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Source {
  std::string path;
  std::string name;
  const Json* descriptor;  // the first one seen, in the workflow
};

}  // namespace

Json consolidated_generation(const Json& descriptor, const fs::path& portable_assets) {
  if (!descriptor.is_object() || is_set(descriptor, "source_size") || is_set(descriptor, "source_mtime_ns")) {
    return descriptor;
  }
  const auto digest_it = descriptor.find("content_sha256");
  const auto path_it = descriptor.find("path");
  if (digest_it == descriptor.end() || !is_lower_hex_digest(*digest_it) || path_it == descriptor.end() ||
      !path_it->is_string()) {
    return descriptor;
  }
  const std::string& digest = digest_it->get_ref<const std::string&>();
  const std::string& recorded = path_it->get_ref<const std::string&>();
  const fs::path shard = fs::path(digest.substr(0, 2)) / digest.substr(2, 2) / (digest + ".npy");
  const std::string record_tail = (fs::path("cache") / "images" / shard).string();
  if (recorded.size() < record_tail.size() || !recorded.ends_with(record_tail)) return descriptor;
  try {
    const fs::path root = core::resolve_path(portable_assets);
    const fs::path candidate = root / PROFILE_IMPORTS_FOLDER / shard;
    if (is_link(recorded) || is_link(candidate)) return descriptor;
    const fs::path resolved = core::resolve_existing_path(candidate);
    if (!core::is_path_within(resolved, root)) return descriptor;
    const auto mine = sha256_of(resolved);
    const auto theirs = sha256_of(recorded);
    if (!mine || !theirs || *mine != *theirs) return descriptor;
    Json copy = descriptor;
    copy["path"] = candidate.string();
    return copy;
  } catch (const Error&) {
    return descriptor;
  }
}

Json refresh_generation_sources(Json workflow, const GenerationSourceRefresh& refresh) {
  // The workflow is the caller's own: it is refreshed where it lies, so an
  // unchanged workflow costs no copy at all.
  if (!workflow.is_object()) return workflow;
  const auto nodes_it = workflow.find("nodes");
  if (nodes_it == workflow.end() || !nodes_it->is_array()) return workflow;
  Json& nodes = *nodes_it;

  // Every source-backed descriptor, found first: a workflow names each file
  // many times over, and all its distinct files are authorised in one call.
  // Descriptors are held by address: nothing is added to or removed from
  // their containers until the workflow is returned.
  struct Candidate {
    std::size_t node;
    Json* value;
    bool result;       // the entry's "result" (whose digest the selection names)
    std::size_t path;  // into `paths`
  };
  std::vector<Candidate> candidates;
  std::vector<std::string_view> paths;  // views into the workflow's own texts
  std::unordered_map<std::string_view, std::size_t> path_index;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    Json& node = nodes[n];
    if (!node.is_object()) continue;
    const auto generations = node.find("generations");
    if (generations == node.end() || !generations->is_array()) continue;
    for (Json& entry : *generations) {
      if (!entry.is_object()) continue;
      for (const char* field : FIELDS) {
        const auto value = entry.find(field);
        if (value == entry.end()) continue;
        if (value->is_object() && refresh.portable_assets)
          *value = consolidated_generation(*value, *refresh.portable_assets);
        if (!is_source_backed(*value)) continue;
        const auto path = value->find("path");
        if (path == value->end() || !path->is_string()) continue;
        const std::string_view text = path->get_ref<const std::string&>();
        const auto [it, added] = path_index.try_emplace(text, paths.size());
        if (added) paths.push_back(text);
        candidates.push_back(Candidate{n, &*value, field == FIELDS[0], it->second});
      }
    }
  }
  if (candidates.empty()) return workflow;
  const std::vector<bool> authorized = refresh.authorized(std::vector<std::string>(paths.begin(), paths.end()));
  if (authorized.size() != paths.size())
    throw RuntimeError("The source authorisation answered another number of paths");

  // A source is a path and a name; the names of one path are few, so they
  // are kept in a short list per path.
  std::vector<std::vector<std::pair<std::string_view, std::size_t>>> names_of(paths.size());
  std::vector<Source> sources;
  // The descriptors that may be refreshed, each with its source.
  std::vector<std::pair<const Candidate*, std::size_t>> eligible;
  eligible.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    if (!authorized[candidate.path]) continue;
    const Json& value = *candidate.value;
    const auto name = value.find("name");
    const std::string_view name_text =
        name != value.end() && name->is_string() ? std::string_view(name->get_ref<const std::string&>()) : "";
    auto& names = names_of[candidate.path];
    const auto known =
        std::find_if(names.begin(), names.end(), [&](const auto& each) { return each.first == name_text; });
    std::size_t source = 0;
    if (known != names.end()) {
      source = known->second;
    } else {
      source = sources.size();
      names.emplace_back(name_text, source);
      sources.push_back(Source{std::string(paths[candidate.path]), std::string(name_text), &value});
    }
    eligible.emplace_back(&candidate, source);
  }
  if (sources.empty()) return workflow;

  // Every file is fingerprinted here, each folder resolved once. A file whose
  // saved facts (or the metadata cache's) still hold is referenced here too:
  // that is a few microseconds, less than starting a thread. Only the files
  // whose headers must be read again go to the workers.
  std::vector<std::optional<image_io::ImageResult>> referenced(sources.size());
  std::vector<std::optional<image_io::SourceFingerprint>> prints(sources.size());
  std::vector<std::size_t> unknown;
  image_io::SourceFingerprints fingerprints;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    try {
      prints[i] = fingerprints.of(sources[i].path);
      if (refresh.store.knows_facts(*prints[i], sources[i].descriptor)) {
        referenced[i] = refresh.store.reference(*prints[i], sources[i].name, sources[i].descriptor);
      } else {
        unknown.push_back(i);
      }
    } catch (const OSError&) {
    } catch (const ValueError&) {
    }
  }
  // The processor count is read from the system: only when there are
  // headers to read.
  if (!unknown.empty()) {
    const unsigned processors = std::thread::hardware_concurrency();
    const std::size_t workers = std::min(
        {MAX_GENERATION_SOURCE_WORKERS, static_cast<std::size_t>(processors == 0 ? 4 : processors), unknown.size()});
    core::run_items(unknown.size(), workers, [&](std::size_t k) {
      const std::size_t i = unknown[k];
      try {
        referenced[i] = refresh.store.reference(*prints[i], sources[i].name, sources[i].descriptor);
      } catch (const OSError&) {
      } catch (const ValueError&) {
      }
    });
  }
  std::vector<std::optional<Json>> refreshed(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!referenced[i]) continue;
    try {
      refreshed[i] = refresh.describe(*referenced[i]);
    } catch (const OSError&) {
    } catch (const ValueError&) {
    }
  }

  std::size_t next = 0;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    std::map<std::string, std::string> moved;  // old result digest -> new
    for (; next < eligible.size() && eligible[next].first->node == n; ++next) {
      const auto& [candidate, source] = eligible[next];
      // Each descriptor was source-backed when found and is written only here.
      Json& value = *candidate->value;
      if (!refreshed[source]) continue;
      // A file unchanged since the save describes itself as saved: nothing
      // to copy, and no selection to move.
      if (value == *refreshed[source]) continue;
      const Json old_digest = value.value("content_sha256", Json());
      value = *refreshed[source];
      if (candidate->result && old_digest.is_string() && value.contains("content_sha256") &&
          value["content_sha256"].is_string()) {
        moved[old_digest.get<std::string>()] = value["content_sha256"].get<std::string>();
      }
    }
    Json& node = nodes[n];
    if (!node.is_object()) continue;
    const auto identity = node.find("generation_identity");
    if (identity == node.end() || !identity->is_string()) continue;
    if (const auto it = moved.find(identity->get<std::string>()); it != moved.end()) *identity = it->second;
  }
  return workflow;
}

}  // namespace tessary::sources
