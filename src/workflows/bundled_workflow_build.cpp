// bundled_workflow_build.cpp — packaging one workflow for the catalogue.
#include "workflows/bundled_workflow_build.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_rules.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "exports/portable_media.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/npy_format.hpp"
#include "workflows/bundled_workflow_catalog.hpp"
#include "workflows/graph_library.hpp"
#include "workflows/internal/json_texts.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

constexpr std::size_t SOURCE_LIMIT = 256u * 1024u * 1024u;
constexpr std::size_t COPY_CHUNK = 1u << 20;
// Counts the dot. The extension is appended to a digest to form the asset's name, so an overlong
// one is dropped entirely.
constexpr std::size_t EXTENSION_LIMIT = 16;

// Members that only mean something on the author's machine or account.
constexpr std::array<std::string_view, 9> LOCAL_MEMBERS = {
    "run_id",           "account_id",         "preview_url",        "managed_run_id",     "managed_delivery",
    "prompt_signature", "before_preview_url", "managed_generation", "generation_identity"};

[[noreturn]] void refuse_build(const std::string& message) { throw BundledWorkflowError(message); }

// Whether a non-empty text `path` member lies anywhere inside `value`.
bool holds_path(const Json& value) {
  // An explicit stack instead of recursion, so nesting depth does not use up the call stack. The
  // walk stops at the first path found.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      const auto path = current->find("path");
      if (path != current->end() && path->is_string() && !path->get_ref<const std::string&>().empty()) return true;
    }
    if (current->is_structured())
      for (const Json& child : *current) pending.push_back(&child);
  }
  return false;
}

// Keeps only the selected generation of every node whose history names a
// file: `generation_index` when it is a valid index, else the last one.
void prune_image_history(Json& graph) {
  for (Json& node : graph["nodes"]) {
    if (!node.is_object()) continue;
    const auto generations = node.find("generations");
    if (generations == node.end() || !generations->is_array() || generations->empty()) continue;
    // A history that names no file is left whole, since dropping its generations would save no
    // assets.
    if (std::none_of(generations->begin(), generations->end(), [](const Json& each) { return holds_path(each); }))
      continue;
    // With four generations, an index of 1 keeps the second one, while -1, 7 or a non-integer
    // falls back to the last, at index 3.
    std::size_t selected = generations->size() - 1;
    const auto index = node.find("generation_index");
    if (index != node.end() && index->is_number_integer()) {
      const std::int64_t wanted = index->get<std::int64_t>();
      if (wanted >= 0 && static_cast<std::size_t>(wanted) < generations->size())
        selected = static_cast<std::size_t>(wanted);
    }
    // The chosen generation is moved into a new array first, because it lives inside the array
    // that is about to be replaced.
    Json kept = Json::array({std::move((*generations)[selected])});
    *generations = std::move(kept);
    // The kept generation is now the only one, so an old index such as 2 would point past the end.
    node["generation_index"] = 0;
  }
}

// Removes every local member at any depth (explicit stack: a deep document
// cannot exhaust the call stack).
void remove_local_members(Json& graph) {
  std::vector<Json*> pending{&graph};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    // Members are erased before pointers to the children are pushed, so the stack never holds a
    // pointer to an erased member.
    if (value->is_object())
      for (const std::string_view member : LOCAL_MEMBERS) value->erase(std::string(member));
    if (value->is_structured())
      for (Json& child : *value) pending.push_back(&child);
  }
}

std::string lower_extension(const fs::path& path) {
  std::string extension = core::ascii_lower(path.extension().string());
  return extension.size() <= EXTENSION_LIMIT ? extension : std::string();
}

void write_built_document(const fs::path& path, std::string_view text) {
  core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  core::write_all(fd.get(), text);
}

// The packaged assets of one build, written into `<work>/<id>/assets`.
class AssetWriter {
 public:
  // The folder must already exist when add() is called, because temporary files are created in it
  // and then renamed within it.
  AssetWriter(fs::path folder, std::string id) : folder_(std::move(folder)), id_(std::move(id)) {}

  // The token of the source file `text` names (packaged once per file).
  std::string add(const std::string& text) {
    // lstat does not follow a link in the last component, so a source that is itself a link is
    // refused. Links in parent folders are resolved by canonical() below.
    const fs::path expanded = core::expand_user(fs::path(text));
    struct stat info {};
    if (::lstat(expanded.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      refuse_build("Bundled workflow source is unavailable: " + text);
    std::error_code error;
    const fs::path resolved = fs::canonical(expanded, error);
    if (error) refuse_build("Bundled workflow source is unavailable: " + text);
    // The canonical path is the key, so two spellings of one file, such as "/a/b.png" and
    // "/a/./b.png", share one token and are read once.
    if (const auto known = by_file_.find(resolved.string()); known != by_file_.end()) return known->second;
    // Pixel records are converted to PNG; every other file is copied byte for byte.
    const std::string name =
        lower_extension(resolved) == ".npy" ? add_pixel_record(resolved, text) : add_file(resolved, text);
    // This must be the same string that publish() uses as the key in `records_`, or the graph
    // would hold tokens with no record.
    std::string token = std::string(BUNDLED_ASSET_SCHEME) + id_ + "/" + name;
    by_file_[resolved.string()] = token;
    return token;
  }

  const Json& records() const { return records_; }

 private:
  // The bytes written are the bytes hashed, so the name always matches the
  // copy even when the source changes during the build.
  std::string add_file(const fs::path& resolved, const std::string& text) {
    core::UniqueFd source = std::move(core::open_outside_file(resolved).fd);
    if (!source) refuse_build("Bundled workflow source is unavailable: " + text);
    core::TemporaryFile copy = core::create_temporary_file(folder_, ".asset.", ".tmp");
    core::Sha256 hash;
    std::vector<char> buffer(COPY_CHUNK);
    std::int64_t size = 0;
    while (true) {
      const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
      // A read interrupted by a signal is repeated; any other failure ends the build.
      if (got < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, "Could not read a bundled workflow source", resolved.string());
      }
      if (got == 0) break;
      hash.update(buffer.data(), static_cast<std::size_t>(got));
      core::write_all(copy.fd.get(), buffer.data(), static_cast<std::size_t>(got));
      size += got;
    }
    // The size is the sum of the bytes read, so it describes the copy and not what the file system
    // reports for the source. Equal contents with different extensions give two assets, because
    // the extension is part of the name.
    return publish(std::move(copy), hash.hex_digest() + lower_extension(resolved), size);
  }

  std::string add_pixel_record(const fs::path& resolved, const std::string& text) {
    image_io::PixelArray pixels;
    try {
      pixels = image_io::read_npy_bgra(resolved);
    } catch (const Error&) {
      refuse_build("Bundled workflow cache image is invalid: " + text);
    }
    image_io::SaveOptions options;
    // A colour profile is looked for beside the record under the same stem: "a.npy" pairs with
    // "a.icc". If that is absent or not a regular file, the PNG is encoded without a profile from
    // here.
    fs::path icc = resolved;
    icc.replace_extension(".icc");
    struct stat info {};
    if (::lstat(icc.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      options.icc_profile = core::read_file(icc, core::Links::refuse, 16u * 1024u * 1024u);
    }
    std::string png;
    try {
      png = image_io::encode_image_bytes(image_io::CodecImage::view(pixels), "PNG", options);
    } catch (const Error&) {
      refuse_build("Bundled workflow cache image could not be converted: " + text);
    }
    // The pixels are released once the PNG bytes exist, so both are not held in memory during the
    // write. It must stay after the encoding, which reads them.
    pixels = {};
    core::TemporaryFile copy = core::create_temporary_file(folder_, ".asset.", ".tmp");
    core::write_all(copy.fd.get(), png);
    // Digest and size are taken from the PNG, not from the .npy source, so they describe the
    // packaged file.
    return publish(std::move(copy), core::sha256_hex(png) + ".png", static_cast<std::int64_t>(png.size()));
  }

  // Names the written copy; a file of that name (the same bytes) is kept.
  std::string publish(core::TemporaryFile copy, const std::string& name, std::int64_t size) {
    copy.fd.close();
    // The mode is set before the rename, so the asset has its final permissions as soon as it
    // appears under its final name.
    if (::fchmodat(AT_FDCWD, copy.path.c_str(), 0644, 0) != 0)
      raise_os_error(errno, "Could not package a bundled workflow asset", copy.path.string());
    // A name published earlier in this build already has its record, so the second copy is neither
    // renamed nor committed.
    if (!names_.count(name)) {
      if (!core::rename_no_replace(copy.path, folder_ / name)) core::remove_file_quietly(copy.path);
      copy.commit();
      names_.insert(name);
      // The name starts with the SHA-256 in hex, which is 64 characters long, so the first 64
      // characters are the digest without the extension.
      records_[std::string(BUNDLED_ASSET_SCHEME) + id_ + "/" + name] = {
          {"path", id_ + "/assets/" + name}, {"sha256", name.substr(0, 64)}, {"size", size}};
    }
    return name;
  }

  fs::path folder_;
  std::string id_;
  std::map<std::string, std::string> by_file_;  // resolved source -> token
  std::set<std::string> names_;
  // Starts as an object so that a workflow without media gets `{}` in its entry and not null.
  Json records_ = Json::object();
};

// Only a missing or non-text member takes the fallback; an empty text is returned as it is.
std::string text_or(const Json& graph, const char* name, std::string fallback) {
  const auto* found = core::find_member(graph, name);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

// A private folder removed with everything in it unless released.
struct WorkFolder {
  fs::path path;
  // Set once the folder has been renamed to its destination, so the destructor no longer acts on
  // the old path.
  bool released = false;
  ~WorkFolder() {
    if (released || path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

// Members are sorted so that equal documents give equal text, whatever order they were built in.
// This matters because `build` hashes the text of the graph.
std::string bundled_document_text(const Json& value, bool ascii) {
  core::IndentedJsonOptions options;
  options.escaping = ascii ? core::JsonEscaping::ascii : core::JsonEscaping::utf8;
  options.trailing_newline = true;
  return core::to_indented_json(core::sorted_members(value), options);
}

// Everything is written to a private folder next to the destination and published by one rename,
// so a failure before that leaves nothing at the destination. The answer is the manifest entry,
// which author_saved_workflow then adapts to its revision folder.
Json build(const fs::path& source, const fs::path& destination, const std::string& workflow_id,
           const BundledBuildOptions& options) {
  struct stat info {};
  if (::lstat(destination.c_str(), &info) == 0) refuse_build("Bundled workflow destination already exists");
  // Checked before the id becomes a folder name and part of every token.
  if (!is_graph_id(workflow_id)) refuse_build("Bundled workflow id is invalid");
  Json graph;
  try {
    graph = core::parse_json(core::read_file(source, core::Links::follow, SOURCE_LIMIT), {SOURCE_LIMIT, 200});
  } catch (const Error&) {
    refuse_build("Source workflow is invalid");
  }
  if (!graph.is_object() || !graph.contains("nodes") || !graph["nodes"].is_array() || !graph.contains("edges") ||
      !graph["edges"].is_array())
    refuse_build("Source workflow is invalid");
  // Pruning must come before the media paths are collected, or files of dropped generations would
  // be packaged too.
  if (!options.keep_image_history) prune_image_history(graph);

  // Made absolute first because a bare name such as "result" has an empty parent path. Working in
  // the destination's own parent lets the last step be a plain rename.
  const fs::path parent = fs::absolute(destination).parent_path();
  std::string pattern = (parent / "kiv-bundled-workflow.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) raise_os_error(errno, "Could not create a temporary folder", pattern);
  WorkFolder work{fs::path(pattern)};
  const fs::path assets_folder = work.path / workflow_id / "assets";
  fs::create_directories(assets_folder);

  AssetWriter assets(assets_folder, workflow_id);
  std::map<std::string, std::string> tokens;  // source text -> token
  // One text can occur many times in a graph; it is packaged once, and replace_equal_texts below
  // swaps in its token.
  for (const std::string& text : exports::media_paths(graph)) {
    if (text.empty() || tokens.count(text)) continue;
    tokens[text] = assets.add(text);
  }
  internal::replace_equal_texts(graph, tokens);
  remove_local_members(graph);

  // The same string is written and hashed, so `graph_sha256` matches the bytes of graph.json
  // exactly. Any edit to the graph must therefore happen above this line.
  const std::string graph_text = bundled_document_text(graph, false);
  write_built_document(work.path / workflow_id / "graph.json", graph_text);
  Json entry = {{"id", workflow_id},
                {"version", 1},
                {"name", text_or(graph, "name", workflow_id)},
                {"saved_at", text_or(graph, "saved_at", "")},
                {"node_count", static_cast<std::int64_t>(graph["nodes"].size())},
                {"edge_count", static_cast<std::int64_t>(graph["edges"].size())},
                {"first_run", options.first_run},
                {"graph", workflow_id + "/graph.json"},
                {"graph_sha256", core::sha256_hex(graph_text)},
                {"assets", assets.records()}};
  write_built_document(work.path / "manifest.json",
                       bundled_document_text({{"format", BUNDLED_WORKFLOW_FORMAT}, {"workflows", {entry}}}, false));
  // mkdtemp creates its folder with mode 0700, which the rename would carry over to the
  // destination; others could then not open the package.
  for (const fs::path& folder : {work.path, work.path / workflow_id, assets_folder})
    if (::chmod(folder.c_str(), 0755) != 0)
      raise_os_error(errno, "Could not package a bundled workflow", folder.string());
  // Repeats the check made at the start, because the destination may have appeared while the
  // assets were being written.
  if (!core::rename_no_replace(work.path, destination)) refuse_build("Bundled workflow destination already exists");
  work.released = true;
  return entry;
}

Json build_report(const Json& entry) {
  std::int64_t bytes = 0;
  // Each record is one stored file, so media with the same packaged name counts once: two records
  // of 10 and 20 bytes report 30, however many nodes use them.
  for (const Json& record : entry["assets"]) bytes += record["size"].get<std::int64_t>();
  return core::sorted_members(Json{{"assets", static_cast<std::int64_t>(entry["assets"].size())},
                                   {"asset_bytes", bytes},
                                   {"edges", entry["edge_count"]},
                                   {"id", entry["id"]},
                                   {"name", entry["name"]},
                                   {"nodes", entry["node_count"]}});
}

}  // namespace tessary::workflows
