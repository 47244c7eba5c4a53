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
#include "image_io/image_descriptor.hpp"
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

// The path a stored result takes in the profile imports, when it has a
// byte-identical copy there; nothing otherwise.
std::optional<std::string> consolidated_path(const Json& descriptor, const fs::path& portable_assets) {
  if (!descriptor.is_object() || is_set(descriptor, "source_size") || is_set(descriptor, "source_mtime_ns")) {
    return std::nullopt;
  }
  const auto digest_it = descriptor.find("content_sha256");
  const auto path_it = descriptor.find("path");
  if (digest_it == descriptor.end() || !is_lower_hex_digest(*digest_it) || path_it == descriptor.end() ||
      !path_it->is_string()) {
    return std::nullopt;
  }
  const std::string& digest = digest_it->get_ref<const std::string&>();
  const std::string& recorded = path_it->get_ref<const std::string&>();
  const fs::path shard = fs::path(digest.substr(0, 2)) / digest.substr(2, 2) / (digest + ".npy");
  const std::string record_tail = (fs::path("cache") / "images" / shard).string();
  if (recorded.size() < record_tail.size() || !recorded.ends_with(record_tail)) return std::nullopt;
  try {
    const fs::path root = core::resolve_path(portable_assets);
    const fs::path candidate = root / PROFILE_IMPORTS_FOLDER / shard;
    if (is_link(recorded) || is_link(candidate)) return std::nullopt;
    const fs::path resolved = core::resolve_existing_path(candidate);
    if (!core::is_path_within(resolved, root)) return std::nullopt;
    const auto mine = sha256_of(resolved);
    const auto theirs = sha256_of(recorded);
    if (!mine || !theirs || *mine != *theirs) return std::nullopt;
    return candidate.string();
  } catch (const Error&) {
    return std::nullopt;
  }
}

// What a refresh reads of a descriptor, found in one pass over its members
// (a descriptor has some fifteen, and each lookup by name walks them).
struct SourceFields {
  const std::string* path = nullptr;  // a text "path"
  std::string_view name;              // a text "name", else empty
  bool size_set = false;              // "source_size" present and not null
  bool mtime_set = false;             // "source_mtime_ns" present and not null
};

SourceFields source_fields(const Json& descriptor) {
  SourceFields fields;
  bool path_seen = false;
  bool name_seen = false;
  bool size_seen = false;
  bool mtime_seen = false;
  // The first member of a name is the one a lookup would find. Names are
  // told apart by their length first: most members are none of these.
  for (const auto& [key, value] : descriptor.get_ref<const Json::object_t&>()) {
    const std::string_view name(key);
    if (name.size() == 4) {
      if (name == "path" && !path_seen) {
        path_seen = true;
        if (value.is_string()) fields.path = &value.get_ref<const std::string&>();
      } else if (name == "name" && !name_seen) {
        name_seen = true;
        if (value.is_string()) fields.name = value.get_ref<const std::string&>();
      }
    } else if (name.size() == 11) {
      if (name == "source_size" && !size_seen) {
        size_seen = true;
        fields.size_set = !value.is_null();
      }
    } else if (name.size() == 15) {
      if (name == "source_mtime_ns" && !mtime_seen) {
        mtime_seen = true;
        fields.mtime_set = !value.is_null();
      }
    }
  }
  return fields;
}

// One file under one name: referenced once for every descriptor naming it.
struct Source {
  std::size_t path;        // into the distinct paths
  std::string_view name;   // a view into the workflow's own text
  const Json* descriptor;  // the first one seen, in the workflow
};

}  // namespace

Json consolidated_generation(const Json& descriptor, const fs::path& portable_assets) {
  auto path = consolidated_path(descriptor, portable_assets);
  if (!path) return descriptor;
  Json copy = descriptor;
  copy["path"] = std::move(*path);
  return copy;
}

Json refresh_generation_sources(Json workflow, const GenerationSourceRefresh& refresh) {
  // The workflow is the caller's own: it is refreshed where it lies, so an
  // unchanged workflow costs no copy at all.
  if (!workflow.is_object()) return workflow;
  const auto nodes_it = workflow.find("nodes");
  if (nodes_it == workflow.end() || !nodes_it->is_array()) return workflow;
  Json& nodes = *nodes_it;

  // Every source-backed descriptor, found first with its source: a workflow
  // names each file many times over, and all its distinct files are
  // authorised in one call. Descriptors are held by address: nothing is
  // added to or removed from their containers until the workflow is
  // returned, and the texts viewed here stay where they are.
  struct Candidate {
    std::size_t node;
    Json* value;
    bool result;  // the entry's "result" (whose digest the selection names)
    std::size_t source;
    // Equal to its source's first descriptor, so refreshed as that one is:
    // found here, while the descriptor is read anyway, a workflow's many
    // copies of one descriptor are each read once.
    bool as_first;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string_view> paths;
  std::unordered_map<std::string_view, std::size_t> path_index;
  // The sources of each path: its names are few, so a short list each.
  std::vector<std::vector<std::size_t>> sources_of;
  std::vector<Source> sources;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    Json& node = nodes[n];
    if (!node.is_object()) continue;
    const auto generations = node.find("generations");
    if (generations == node.end() || !generations->is_array()) continue;
    for (Json& entry : *generations) {
      if (!entry.is_object()) continue;
      for (const char* field : FIELDS) {
        const auto value = entry.find(field);
        if (value == entry.end() || !value->is_object()) continue;
        if (refresh.portable_assets) {
          if (auto path = consolidated_path(*value, *refresh.portable_assets)) (*value)["path"] = std::move(*path);
        }
        const SourceFields fields = source_fields(*value);
        if (!fields.size_set || !fields.mtime_set || fields.path == nullptr) continue;
        const auto [it, added] = path_index.try_emplace(*fields.path, paths.size());
        if (added) {
          paths.push_back(*fields.path);
          sources_of.emplace_back();
        }
        auto& named = sources_of[it->second];
        const auto known = std::find_if(named.begin(), named.end(),
                                        [&](std::size_t each) { return sources[each].name == fields.name; });
        std::size_t source = 0;
        bool as_first = true;
        if (known != named.end()) {
          source = *known;
          as_first = *sources[source].descriptor == *value;
        } else {
          source = sources.size();
          named.push_back(source);
          sources.push_back(Source{it->second, fields.name, &*value});
        }
        candidates.push_back(Candidate{n, &*value, field == FIELDS[0], source, as_first});
      }
    }
  }
  if (candidates.empty()) return workflow;
  const std::vector<bool> authorized = refresh.authorized(std::vector<std::string>(paths.begin(), paths.end()));
  if (authorized.size() != paths.size())
    throw RuntimeError("The source authorisation answered another number of paths");

  // Every authorised file is fingerprinted here, each folder resolved once.
  // A file whose saved facts (or the metadata cache's) still hold is
  // referenced here too: that is a few microseconds, less than starting a
  // thread. Only the files whose headers must be read again go to the
  // workers.
  std::vector<std::optional<image_io::ImageResult>> referenced(sources.size());
  std::vector<std::optional<image_io::SourceFingerprint>> prints(sources.size());
  std::vector<std::size_t> unknown;
  image_io::SourceFingerprints fingerprints;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!authorized[sources[i].path]) continue;
    try {
      prints[i] = fingerprints.of(fs::path(paths[sources[i].path]));
      referenced[i] = refresh.store.reference_if_known(*prints[i], sources[i].name, sources[i].descriptor);
      if (!referenced[i]) unknown.push_back(i);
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
  // Whether each source's first descriptor describes its file as it is now:
  // mostly so, and then no descriptor of that source is made at all.
  std::vector<bool> first_unchanged(sources.size(), false);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (referenced[i]) first_unchanged[i] = image_io::is_image_descriptor_of(*sources[i].descriptor, *referenced[i]);
  }
  // The descriptor of each source, made for the first one that differs.
  std::vector<std::optional<Json>> refreshed(sources.size());

  std::size_t next = 0;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    std::map<std::string, std::string> moved;  // old result digest -> new
    for (; next < candidates.size() && candidates[next].node == n; ++next) {
      const Candidate& candidate = candidates[next];
      const std::optional<image_io::ImageResult>& image = referenced[candidate.source];
      if (!image) continue;
      // Each descriptor was source-backed when found and is written only
      // here, after every source's first descriptor was compared.
      Json& value = *candidate.value;
      // A file unchanged since the save describes itself as saved: nothing
      // to copy, and no selection to move.
      if (candidate.as_first ? first_unchanged[candidate.source] : image_io::is_image_descriptor_of(value, *image)) {
        continue;
      }
      std::optional<Json>& fresh = refreshed[candidate.source];
      if (!fresh) fresh = image_io::image_descriptor(*image);
      const Json old_digest = value.value("content_sha256", Json());
      value = *fresh;
      if (candidate.result && old_digest.is_string() && value.contains("content_sha256") &&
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
