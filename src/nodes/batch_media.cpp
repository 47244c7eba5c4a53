/*
 * Builds the two output lists of the batch node from its saved parameters and whatever is wired
 * in. Saved entries are first reduced to items that carry a path, wired images and clips are
 * appended as items of the same shape, and exclusions and order are then applied by item key. Only
 * after that does `batch_outputs` turn each item into a value, passing wired ones through as they
 * are and reading files for the others. The presence of a node context separates a run from an
 * estimate there. Video probes are shared by the whole process, while resolved folders are
 * remembered for a single call.
 */
#include "nodes/batch_media.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/error.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_store.hpp"
#include "media/clip.hpp"
#include "media/media_probe.hpp"
#include "media/video_tool_lookup.hpp"
#include "nodes/node_builder.hpp"
#include "nodes/source_paths.hpp"
#include "storage/interface_contracts.hpp"

namespace tessary::nodes {

namespace fs = std::filesystem;
using core::Mapping;
using core::Value;

namespace {

// The static is built on the first call, which C++ makes thread-safe, and is then shared by
// estimates, runs and the two counters at the end.
media::RememberedProbes& remembered_probes() {
  static media::RememberedProbes probes(256);
  return probes;
}

// A member's text, empty when it is absent or not text; valid while `item` is.
std::string_view member_text(const Value& item, std::string_view key) {
  const Value* value = core::mapping_entry(item, key);
  return value != nullptr && value->is_text() ? std::string_view(value->as_text()) : std::string_view();
}

// An item's key: its non-empty "id", else its "path".
std::string item_key(const Value& item) {
  // This key is what `excluded_ids` and `item_order` are matched against, so an entry saved as
  // plain text is excluded or ordered by its path.
  const std::string_view id = member_text(item, "id");
  return std::string(id.empty() ? member_text(item, "path") : id);
}

std::vector<Value> list_of(const Value* value) {
  // Lets a parameter hold nothing, one value or a list: null gives no items, "a" gives one and
  // ["a", "b"] gives two.
  if (value == nullptr || value->is_null()) return {};
  if (const auto* items = core::list_items(*value)) return *items;
  return {*value};
}

std::string nth_key(const Mapping& params, std::string_view name, std::size_t index) {
  const Value* keys = params.find(name);
  const auto* items = keys != nullptr ? core::list_items(*keys) : nullptr;
  // Every way of lacking a key, be it no list, a list that is too short or an entry that is not
  // text, gives an empty string, which tells the caller to make up its own key.
  if (items == nullptr || index >= items->size() || !(*items)[index].is_text()) return {};
  return (*items)[index].as_text();
}

std::set<std::string, std::less<>> text_set(const Mapping& params, std::string_view name) {
  std::set<std::string, std::less<>> out;
  for (const auto& value : list_of(params.find(name))) {
    if (value.is_text()) out.insert(value.as_text());
  }
  return out;
}

// Fingerprints the files of one call. A folder of many files resolves its
// folder once: a file that is not itself a link then resolves to the
// resolved folder joined with its name, which is what resolving the whole
// path gives, for one lstat(2) instead of a walk over every component.
class Fingerprints {
 public:
  image_io::SourceFingerprint of(const std::string& path) {
    // For "/media/a/b.png" the last slash is at 8, so the parent is "/media/a" and the name
    // "b.png". If that folder resolves to "/disk/a", the result is "/disk/a/b.png".
    const std::size_t slash = path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
    struct stat info {};
    // The order matters: the path is known to be non-empty before `front()` reads it, and `info`
    // is read only after `lstat` has filled it. A trailing slash gives an empty name and so takes
    // the full resolution.
    if (path.empty() || path.front() != '/' || name.empty() || name == "." || name == ".." ||
        ::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) {
      // Links, odd names and every failure take the full resolution, which
      // also raises the right error.
      return image_io::source_fingerprint(path);
    }
    // For "/a.png" the slash is at 0 and the part before it would be empty, so the root is spelled
    // out.
    const std::string_view parent = slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
    auto found = folders_.find(parent);
    // The transparent comparator lets the lookup use the view directly; a string is built only for
    // a folder not seen before.
    if (found == folders_.end()) {
      found = folders_.emplace(std::string(parent), core::resolve_existing_path(std::string(parent)).string()).first;
    }
    image_io::SourceFingerprint fingerprint;
    std::string resolved = found->second;
    // A resolved root already ends in a slash, and a second one would change the path text that
    // goes into the digest.
    if (resolved.back() != '/') resolved += '/';
    resolved += name;
    fingerprint.path = std::move(resolved);
    if (!S_ISREG(info.st_mode)) {
      throw ValueError("Image source is not a regular file: " + fingerprint.path.string());
    }
    fingerprint.size = static_cast<std::int64_t>(info.st_size);
    // Seconds are widened to 64 bits before the multiplication: 5 s and 250 ns become 5000000250.
    fingerprint.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    fingerprint.device = static_cast<std::uint64_t>(core::file_version(info).device);
    fingerprint.inode = static_cast<std::uint64_t>(core::file_version(info).inode);
    fingerprint.digest = image_io::source_fingerprint_digest(fingerprint.path, fingerprint.size, fingerprint.mtime_ns);
    return fingerprint;
  }

 private:
  std::map<std::string, std::string, std::less<>> folders_;
};

// An image handle of a file without a run: its fingerprint and header, named
// by the file name. A header that cannot be read leaves the size 0; the
// decode reports the problem when the pixels are needed.
image_io::ImageResult planned_image(const std::string& path, Fingerprints& fingerprints) {
  // This stands outside the `try`, so a file that cannot be fingerprinted still fails the
  // estimate, while an unreadable header does not.
  const image_io::SourceFingerprint fingerprint = fingerprints.of(path);
  image_io::SourceImageMetadata facts;
  try {
    facts = image_io::source_image_metadata(fingerprint.path, fingerprint.size, fingerprint.mtime_ns);
  } catch (const std::exception&) {
  }
  image_io::ImageResult image;
  image.path = fingerprint.path;
  // The digest of the fingerprint stands here, not a hash of the pixels. On the direct path above
  // it is made from the resolved path, size and modification time.
  image.content_sha256 = fingerprint.digest;
  image.width = facts.width;
  image.height = facts.height;
  image.bit_depth = facts.bit_depth;
  image.has_alpha = facts.has_alpha;
  image.uses_alpha = facts.uses_alpha;
  const std::string& resolved = fingerprint.path.native();
  // The name comes from the resolved path, so a link is named after its target.
  image.name = resolved.substr(resolved.rfind('/') + 1);
  image.source_size = fingerprint.size;
  image.source_mtime_ns = fingerprint.mtime_ns;
  return image;
}

}  // namespace

// The handler and the estimator both end in `batch_outputs`. The estimator needs a lambda because
// a default argument is not part of a function's type, so the null context has to be supplied by a
// real call.
graph::NodeDefinitionPtr batch_media_definition() {
  return NodeBuilder("batch_media", "Folder Input (Batch Media)", "IO")
      .behavior(Behavior::REDUCE)
      .help("Send each selected image or video to its own run. Link a live folder or add media files.")
      .inputs({Port("image", PortType::IMAGE, "Images").optional().many().accepts_many().collect_many(),
               Port("video", PortType::VIDEO, "Videos").optional().many().accepts_many().collect_many()})
      .outputs({Port("image", PortType::IMAGE, "Images").many(), Port("video", PortType::VIDEO, "Videos").many()})
      .params({Param::text("folder_name", "Folder", "").hidden(),
               Param::text("folder_source", "Live Folder", "").hidden(),
               Param::boolean("load_subfolders", "Load Subfolders", false).hidden(),
               Param::select("media_type", "Media Type", "image", {"image", "video", "all"}).hidden(),
               Param::json("images", "Media", core::List()).hidden(),
               Param::json("excluded_ids", "Excluded Items", core::List()).hidden(),
               Param::json("item_order", "Item Order", core::List()).hidden(),
               Param::json("connected_image_keys", "Connected Image Keys", core::List()).hidden(),
               Param::json("connected_video_keys", "Connected Video Keys", core::List()).hidden(),
               Param::integer("thumbnails_per_row", "Thumbnails per Row", 4).range(2, 6).slider()})
      .handler(batch_media_handler)
      .set(&NodeFields::asset_hasher, media_asset_hashes)
      .set(&NodeFields::plan_estimator,
           [](const Mapping& params, const Mapping& inputs) { return batch_outputs(params, inputs); })
      .set(&NodeFields::source_only, true)
      .set(&NodeFields::collects_media_batch, true)
      .build();
}

std::vector<Value> inventory(const Mapping& params) {
  std::vector<Value> out;
  for (const auto& entry : list_of(params.find("images"))) {
    if (entry.is_text()) {
      Mapping item;
      item.set("path", entry);
      out.emplace_back(std::move(item));
    } else if (core::is_mapping_value(entry) && !member_text(entry, "path").empty()) {
      // The object is kept whole, so a saved "id", "kind" or "name" is still there for the later
      // steps.
      out.push_back(entry);
    }
  }
  return out;
}

std::string item_kind(const Value& item) {
  const std::string_view kind = member_text(item, "kind");
  // A saved kind wins over the extension and is not checked here; `batch_outputs` skips values
  // other than "image" and "video".
  if (!kind.empty()) return std::string(kind);
  const std::string_view path = member_text(item, "path");
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // The last extension of the file name; a name that starts with its only
  // dot has none.
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  // "/m/Clip.MP4" gives ".mp4". "/m/.png" and "/my.dir/file" give nothing, the first because the
  // dot directly follows the slash, the second because the dot lies before it.
  const std::string extension = has_extension ? core::ascii_lower(path.substr(dot)) : std::string();
  if (storage::IMAGE_EXTENSIONS().contains(extension)) return "image";
  if (storage::VIDEO_EXTENSIONS().contains(extension)) return "video";
  return {};
}

std::vector<Value> selected_items(const Mapping& params, const Mapping& inputs) {
  std::vector<Value> items;
  const Value* folder = inputs.find("folder");
  // A folder value replaces the saved inventory only if it has "items"; wired images and clips are
  // added in either case.
  if (folder != nullptr && core::mapping_entry(*folder, "items") != nullptr) {
    items = list_of(core::mapping_entry(*folder, "items"));
  } else {
    items = inventory(params);
  }
  const auto connected_images = image_io::normalize_references(inputs.find("image") ? *inputs.find("image") : Value());
  for (std::size_t i = 0; i < connected_images.size(); ++i) {
    const auto& image = connected_images[i];
    // Keys pair with images by position. With one key and two images, the second gets "connected:"
    // and its path, so the same file wired twice without keys shares one key and is excluded as
    // one.
    std::string id = nth_key(params, "connected_image_keys", i);
    if (id.empty()) id = "connected:" + image.path.string();
    Mapping item;
    item.set("id", Value(id));
    item.set("path", Value(image.path.string()));
    item.set("kind", Value("image"));
    item.set("name", Value(image.name.empty() ? image.path.filename().string() : image.name));
    // Carrying the finished value makes `batch_outputs` pass it on without opening the file again.
    item.set("image", image.to_value());
    items.emplace_back(std::move(item));
  }
  const auto clips = list_of(inputs.find("video"));
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const media::Clip clip = media::Clip::from_value(clips[i]);
    std::string id = nth_key(params, "connected_video_keys", i);
    if (id.empty()) id = "connected:" + clip.item_id();
    Mapping item;
    // A clip item has no "path", so this id is the only key it can be excluded or ordered by.
    item.set("id", Value(id));
    item.set("kind", Value("video"));
    item.set("name", Value(clip.name()));
    item.set("clip", clips[i]);
    items.emplace_back(std::move(item));
  }

  const auto excluded = text_set(params, "excluded_ids");
  std::map<std::string, std::size_t, std::less<>> position;
  for (const auto& key : list_of(params.find("item_order"))) {
    // The size is read before the insertion, so ranks start at 0. A repeated key keeps its first
    // rank and leaves no gap: ["b", "a", "b"] gives b 0 and a 1.
    if (key.is_text()) position.emplace(key.as_text(), position.size());
  }
  std::vector<Value> kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    if (!excluded.contains(item_key(item))) kept.push_back(std::move(item));
  }
  if (!position.empty()) {
    // Unlisted items share the rank just past the last listed one. With order ["c", "a"], the
    // items a, b, c, d become c, a, b, d; a plain sort could swap b and d.
    std::stable_sort(kept.begin(), kept.end(), [&](const Value& a, const Value& b) {
      const auto at = position.find(item_key(a));
      const auto bt = position.find(item_key(b));
      const std::size_t pa = at == position.end() ? position.size() : at->second;
      const std::size_t pb = bt == position.end() ? position.size() : bt->second;
      return pa < pb;
    });
  }
  return kept;
}

core::Value batch_outputs(const Mapping& params, const Mapping& inputs, graph::NodeContext* context) {
  core::List images;
  core::List videos;
  // Filled at the first video file and reused for the rest, so a batch without video files does
  // not look the tool up.
  std::optional<fs::path> ffprobe;
  Fingerprints fingerprints;
  for (const auto& item : selected_items(params, inputs)) {
    if (const Value* image = core::mapping_entry(item, "image")) {
      images.push_back(*image);
      continue;
    }
    if (const Value* clip = core::mapping_entry(item, "clip")) {
      videos.push_back(*clip);
      continue;
    }
    const std::string kind = item_kind(item);
    if (kind == "image") {
      std::string text(member_text(item, "path"));
      if (text.starts_with('~')) text = core::expand_user(fs::path(text)).string();
      if (context == nullptr) {
        images.push_back(planned_image(text, fingerprints).to_value());
        continue;
      }
      const fs::path file(text);
      std::string name(member_text(item, "name"));
      if (name.empty()) name = file.filename().string();
      images.push_back(context->services().image_store.reference(file, name).to_value());
    } else if (kind == "video") {
      const fs::path file = core::expand_user(fs::path(std::string(member_text(item, "path"))));
      // The same lookup in a run and in an estimate: the run's is the one the
      // service injects, which is the media library's.
      if (!ffprobe) ffprobe = context != nullptr ? context->tool("ffprobe") : media::resolve_tool("ffprobe");
      // Left empty in an estimate, which has no run to cancel.
      std::function<void()> check;
      if (context != nullptr) check = [context] { context->check_cancelled(); };
      const media::MediaSource source = remembered_probes().probe(file, *ffprobe, check);
      videos.push_back(media::source_clip(source).to_value());
    }
  }
  // Both keys are set even when a list is empty. Each list keeps the selected order, but how
  // images and videos were interleaved is lost.
  Mapping out;
  out.set("image", Value(std::move(images)));
  out.set("video", Value(std::move(videos)));
  return Value(std::move(out));
}

std::vector<std::string> media_asset_hashes(const Mapping& params, const Mapping& inputs) {
  if (const Value* folder = inputs.find("folder"); folder != nullptr && !folder->is_null()) return {};
  std::vector<fs::path> files;
  // Reads the inventory rather than `selected_items`, so changing the order or the exclusions does
  // not change this list.
  for (const auto& item : inventory(params)) files.push_back(user_file_path(member_text(item, "path")));
  return source_fingerprints(files);
}

core::Value batch_media_handler(graph::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  return batch_outputs(params, inputs, &context);
}

// Wired clips and images do not pass through the probe memory, so these two figures concern video
// files alone.
std::size_t batch_media_probes_run() { return remembered_probes().probes_run(); }
std::size_t batch_media_probes_remembered() { return remembered_probes().size(); }

}  // namespace tessary::nodes
