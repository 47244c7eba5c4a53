/*
 * Moves a former per-user folder into the current layout in two steps that share only the file
 * helpers, then lets older workflows be read through the resulting index. The scaffold step copies
 * the settings, presets and workflow files the data root lacks. The asset step then walks the
 * workflows in the data root, so it finds those copies only if the scaffold ran first. It collects
 * old-to-new mappings in one in-memory index while copying inputs and exporting pixel files, and
 * saves that index just before the marker. Remapping later loads the saved index and translates
 * paths without copying anything.
 */
#include "sources/legacy_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_rules.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "exports/asset_index.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_result.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/workflow_metadata.hpp"
#include "settings/settings_document.hpp"

namespace tessary::sources {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Workflows are read with the JSON reader's nesting limit, far below this; a
// deeper value handed in is refused rather than walked (or copied) level by
// level on the stack.
constexpr int MAX_WALK_DEPTH = 512;

[[noreturn]] void refuse_depth() { throw ValueError("The workflow is nested too deeply"); }
// 1 << 20 is 1 MiB; the limit serves both the upload name records and the migration marker.
constexpr std::size_t MAX_NAME_RECORD_BYTES = 1 << 20;
constexpr std::size_t MAX_WORKFLOW_FILE_BYTES = 64u << 20;
constexpr std::size_t MAX_ICC_BYTES = 16u << 20;
constexpr std::array<std::string_view, 6> EMBEDDING_SUFFIXES = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp"};

// Looks at the entry itself, so a link to a regular file gives false, whereas is_existing_file
// below follows the link and gives true. A missing or unreadable entry gives false in both instead
// of throwing.
bool is_regular_entry(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

bool is_existing_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The returned pointer refers to the string inside `mapping`, so it must not be used after that
// member is assigned or the mapping is replaced. A missing key, a value that is not a string and
// an empty string all give null.
const std::string* nonempty_text(const Json& mapping, const char* key) {
  const auto* found = core::find_member(mapping, key);
  if (found == nullptr || !found->is_string() || found->get_ref<const std::string&>().empty()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// Only the presence of the four keys counts. Their values may still be null or of another type,
// which is why migrate_generation checks the digest's type again.
bool is_image_descriptor(const Json& mapping) {
  return mapping.contains("width") && mapping.contains("height") && mapping.contains("bit_depth") &&
         mapping.contains("content_sha256");
}

// Runs of characters other than letters, digits, ".", "_" and "-" become one
// "_"; "." and "_" go from both ends; at most 120 characters and
// LEGACY_NAME_BYTES bytes remain.
std::string safe_name(std::string_view text) {
  // For example, "..my photo (1).png" first becomes "..my_photo_1_.png" and, once its ends are
  // trimmed, "my_photo_1_.png". An underscore already in the text ends a run, so "a _b" keeps both
  // and gives "a__b".
  std::string replaced;
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = core::next_code_point(text, i, c);
    if (core::is_alnum(c) || c == U'.' || c == U'_' || c == U'-') {
      replaced.append(text.substr(i, length));
      in_run = false;
    } else if (!in_run) {
      replaced += '_';
      in_run = true;
    }
    i += length;
  }
  const std::size_t begin = replaced.find_first_not_of("._");
  // Text made up of nothing but dots, underscores and replaced characters leaves an empty name;
  // both callers then put a fallback in its place.
  if (begin == std::string::npos) return {};
  replaced = replaced.substr(begin, replaced.find_last_not_of("._") - begin + 1);
  replaced = core::cut_code_points(replaced, LEGACY_SAFE_NAME_CHARACTERS);
  // The byte limit matters for non-Latin names: 120 letters of three bytes each take 360 bytes, of
  // which 66 whole letters (198 bytes) fit in 200.
  return std::string(core::cut_utf8_bytes(replaced, LEGACY_NAME_BYTES));
}

// `name` cut to LEGACY_NAME_BYTES on a UTF-8 boundary (a file's own name may
// be longer than the names made here).
std::string fitted(std::string name) { return std::string(core::cut_utf8_bytes(name, LEGACY_NAME_BYTES)); }

// Copies the whole of `source` to `target`, in the kernel where it can.
// The embedded temporaries a killed migration left beside its copies.
void sweep_copy_temporaries(const fs::path& folder) {
  // Copy names depend on digests and original file names, so the pattern accepts a temporary
  // beside any file name. The rule limits removal to temporaries whose writer has ended, leaving a
  // copy still in progress alone.
  core::TemporaryNamePattern pattern;
  pattern.beside_any_file = true;
  core::remove_stale_temporaries(folder, pattern, core::StaleTemporaryRule::owner_ended);
}

void write_json_document(const fs::path& target, const Json& value, const std::string& temp_prefix) {
  core::AtomicWriteOptions options;
  options.temp_prefix = temp_prefix;
  options.temp_suffix = ".tmp";
  core::write_file_atomic(target, core::to_indented_json(core::sorted_members(value), {.trailing_newline = true}),
                          options);
}

// Holds the state of one asset run. The two walking methods fill the index and the counters in
// memory, and finish() must come last because it alone saves the index and marks the step as done.
// An exception before that leaves the files already written in place but no marker, so the next
// start runs the step again.
class AssetMigration {
 public:
  // Both legacy folders are resolved here because the containment checks compare them with
  // resolved file paths; an unresolved folder reached through a link would match nothing.
  AssetMigration(const storage::TessaryPaths& paths, const fs::path& legacy, fs::path output)
      : paths_(paths),
        uploads_(core::resolve_path(legacy / "uploads")),
        images_(core::resolve_path(legacy / "cache" / "images")),
        output_(std::move(output)),
        index_(exports::load_asset_index(paths.asset_index)) {}

  // Step 5: the saved workflows.
  void rewrite_saved_workflows() {
    std::error_code error;
    if (!fs::is_directory(paths_.graphs, error)) return;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(paths_.graphs, error)) {
      if (entry.path().extension() == ".json" && is_existing_file(entry.path())) files.push_back(entry.path());
    }
    // The list is complete before any file is rewritten, so new files in the folder cannot disturb
    // the listing. Sorting also fixes which workflow comes first, and that one gives its name to
    // the export of a generation that several workflows share.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      Json workflow;
      try {
        workflow = core::parse_json(core::read_file(file, core::Links::follow, MAX_WORKFLOW_FILE_BYTES));
      } catch (const Error&) {
        continue;  // unreadable or not JSON: not ours to touch
      }
      if (!workflow.is_object()) continue;
      // The second argument stays the whole, unchanged workflow at every level of the recursion,
      // because each exported generation embeds it. Those exports therefore still carry legacy
      // paths, which remap_legacy_workflow_paths translates when they are read.
      const Json rewritten = rewrite(workflow, workflow, 0);
      // A workflow that names nothing legacy keeps its file exactly as it is, including its
      // formatting and modification time.
      if (core::json_equal(rewritten, workflow)) continue;
      write_json_document(file, rewritten, "." + file.stem().string() + ".");
      ++report_.rewritten_graphs;
    }
  }

  // Step 6: inputs named by workflows embedded in the export folder's files.
  void migrate_embedded_inputs() {
    std::error_code error;
    if (!fs::is_directory(output_, error)) return;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(output_, error)) {
      const std::string suffix = entry.path().extension().string();
      if (std::find(EMBEDDING_SUFFIXES.begin(), EMBEDDING_SUFFIXES.end(), suffix) != EMBEDDING_SUFFIXES.end() &&
          is_existing_file(entry.path())) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    // The exported files themselves are not modified. Their inputs are copied and entered in the
    // index, which is enough for their embedded workflows to be remapped later.
    for (const fs::path& file : files) {
      std::optional<Json> workflow;
      try {
        workflow = image_io::read_workflow_metadata(file);
      } catch (const std::exception&) {
        continue;  // unreadable, too large or damaged metadata
      }
      if (workflow) migrate_named_inputs(*workflow, 0);
    }
  }

  void finish() {
    // The index goes first because the marker makes later starts skip the step. If saving the
    // index throws, no marker is written and the mappings can be built again.
    exports::save_asset_index(paths_.asset_index, index_);
    write_json_document(paths_.root / MIGRATION_MARKER_NAME, Json{{"assets_version", MIGRATION_VERSION}},
                        "storage-migration.");
  }

  const MigrationReport& report() const { return report_; }

 private:
  std::optional<fs::path> legacy_upload(const std::string& text) const {
    // Resolving first means that ".." parts and links are judged by where they really lead. The
    // resolved form is also the key under which migrate_input records the file.
    const fs::path resolved = core::resolve_path(core::expand_user(text));
    if (!core::is_path_strictly_within(resolved, uploads_) || !is_existing_file(resolved)) return std::nullopt;
    return resolved;
  }

  Json rewrite(const Json& value, const Json& workflow, int depth) {
    // The outermost value has depth 0, so depth 512 is still accepted and 513 throws, which ends
    // the whole asset run.
    if (depth > MAX_WALK_DEPTH) refuse_depth();
    if (value.is_array()) {
      Json out = Json::array();
      for (const Json& item : value) out.push_back(rewrite(item, workflow, depth + 1));
      return out;
    }
    if (!value.is_object()) return value;
    Json mapping = value;
    // The uploads folder is tried first. A path into the image cache counts only when it names an
    // existing ".npy" file and its object is a full descriptor; any other path stays as it was.
    if (const std::string* path = nonempty_text(mapping, "path")) {
      if (const std::optional<fs::path> upload = legacy_upload(*path)) {
        const auto [copy, created] = migrate_input(*upload);
        mapping["path"] = copy.string();
        if (created) ++report_.migrated_imports;
      } else {
        const fs::path resolved = core::resolve_path(core::expand_user(*path));
        if (core::is_path_strictly_within(resolved, images_) && resolved.extension() == ".npy" &&
            is_existing_file(resolved) && is_image_descriptor(mapping)) {
          auto [descriptor, created] = migrate_generation(mapping, resolved, workflow);
          // This replaces the object that `path` points into, so `path` must not be read from here
          // on.
          mapping = std::move(descriptor);
          if (created) ++report_.migrated_generations;
        }
      }
    }
    // The members are walked after the object's own path has been replaced, so descriptors nested
    // inside a migrated one are migrated too.
    Json out = Json::object();
    for (auto it = mapping.begin(); it != mapping.end(); ++it) out[it.key()] = rewrite(it.value(), workflow, depth + 1);
    return out;
  }

  void migrate_named_inputs(const Json& value, int depth) {
    // Too deep a branch is passed over here rather than refused: this walk builds no new document,
    // and one odd exported file should not stop the migration.
    if (depth > MAX_WALK_DEPTH) return;
    if (value.is_array()) {
      for (const Json& item : value) migrate_named_inputs(item, depth + 1);
      return;
    }
    if (!value.is_object()) return;
    if (const std::string* path = nonempty_text(value, "path")) {
      if (const std::optional<fs::path> upload = legacy_upload(*path)) {
        if (migrate_input(*upload).second) ++report_.migrated_imports;
      }
    }
    for (const Json& member : value) migrate_named_inputs(member, depth + 1);
  }

  // The existing file an index entry names, if any.
  static std::optional<fs::path> entry_file(const Json& map, const std::string& key) {
    const auto* found = core::find_member(map, key);
    if (found == nullptr) return std::nullopt;
    // An index value is either the path itself or an object with a "path" member, and both forms
    // are accepted. An entry whose file has since disappeared counts as absent, so the caller
    // makes the file again.
    const Json* target = &*found;
    if (found->is_object()) {
      const auto path = found->find("path");
      if (path == found->end()) return std::nullopt;
      target = &*path;
    }
    if (!target->is_string()) return std::nullopt;
    const fs::path file(target->get<std::string>());
    if (!is_existing_file(file)) return std::nullopt;
    return core::resolve_path(file);
  }

  std::string display_name(const fs::path& file) const {
    // An upload such as "ab12.png" may have a record "ab12.json" beside it that holds the name the
    // user knew. The comparison with `file` keeps an upload that is itself a ".json" file from
    // being read as its own record.
    fs::path record = file;
    record.replace_extension(".json");
    if (record != file && is_existing_file(record)) {
      try {
        const Json parsed = core::parse_json(core::read_file(record, core::Links::follow, MAX_NAME_RECORD_BYTES));
        if (parsed.is_object()) {
          if (const std::string* original = nonempty_text(parsed, "original_filename")) {
            std::string last = core::last_path_component(*original);
            if (!last.empty()) return last;
          }
        }
      } catch (const Error&) {
        // a damaged record names nothing
      }
    }
    return file.filename().string();
  }

  std::pair<fs::path, bool> migrate_input(const fs::path& file) {
    const std::string key = file.string();
    Json& by_path = index_["by_legacy_path"];
    // A known upload returns before anything is hashed, so several workflows can name the same
    // file at little cost, and it is counted as an import once at most.
    if (std::optional<fs::path> existing = entry_file(by_path, key)) return {*existing, false};
    std::string name = safe_name(display_name(file));
    if (name.empty()) name = file.filename().string();
    const std::string digest = core::digest_file(file).sha256;
    // The digest comes first so that cutting the end cannot remove it. Its ten characters and the
    // underscore take 11 of the 200 bytes, leaving 189 for the name.
    const fs::path destination = paths_.legacy_imports / fitted(digest.substr(0, 10) + "_" + name);
    bool created = false;
    // An entry already under this name is taken as the copy. This is how a run that ended before
    // saving its index picks up its earlier copies.
    if (!core::entry_exists(destination)) {
      verified_copy(file, destination, digest);
      created = true;
    }
    const fs::path resolved = core::resolve_path(destination);
    // The entry is written even when no copy was made, so an index that lacks it is filled in
    // again.
    by_path[key] = Json{{"path", resolved.string()}, {"kind", "legacy_import"}, {"content_sha256", digest}};
    return {resolved, created};
  }

  static Json pointing_at(Json descriptor, const fs::path& file) {
    const image_io::SourceFingerprint print = image_io::source_fingerprint(file);
    descriptor["path"] = print.path.string();
    descriptor["content_sha256"] = print.digest;
    // The ICC profile is cleared because the export carries it inside the PNG, and the old path
    // would lead back into the legacy folder.
    descriptor["icc_path"] = nullptr;
    descriptor["source_size"] = print.size;
    descriptor["source_mtime_ns"] = print.mtime_ns;
    return descriptor;
  }

  std::pair<Json, bool> migrate_generation(const Json& descriptor, const fs::path& npy, const Json& workflow) {
    // The key is the digest stored in the descriptor, not one computed from the pixels, because
    // remapping has only that stored value to search by. The const lookup is valid because the
    // caller has checked that the member exists.
    const Json& digest_value = descriptor["content_sha256"];
    const std::string digest =
        digest_value.is_string() ? digest_value.get<std::string>() : core::text_form(digest_value);
    Json& by_hash = index_["by_content_hash"];
    if (std::optional<fs::path> existing = entry_file(by_hash, digest))
      return {pointing_at(descriptor, *existing), false};

    check_pixel_shape(npy);
    const image_io::PixelArray pixels = image_io::read_npy_bgra(npy);
    core::create_missing_directories(output_);
    std::string workflow_name = "workflow";
    if (const std::string* name = nonempty_text(workflow, "name")) {
      const std::string safe = safe_name(*name);
      if (!safe.empty()) workflow_name = safe;
    }
    const fs::path destination = output_ / fitted(workflow_name + "_saved_generation_" + digest.substr(0, 12) + ".png");
    std::optional<std::string> icc;
    // A profile that is named but no longer exists does not stop the migration; the pixels are
    // then exported without one.
    if (const std::string* icc_path = nonempty_text(descriptor, "icc_path"); icc_path && is_existing_file(*icc_path)) {
      icc = core::read_file(*icc_path, core::Links::follow, MAX_ICC_BYTES);
    }
    image_io::ExportOptions export_options;
    export_options.image_format = "png";
    export_options.icc = icc;
    export_options.workflow = &workflow;
    // The returned path, not `destination`, is used from here on for the check, the descriptor and
    // the index.
    const fs::path written = image_io::write_export(pixels, destination, export_options);
    // This has to come before the index is touched: on a mismatch it throws, and no entry may name
    // a file that was removed.
    check_read_back(written, pixels, npy);

    Json updated = pointing_at(descriptor, written);
    const Json entry{
        {"path", updated["path"]}, {"kind", "saved_generation"}, {"source_fingerprint", updated["content_sha256"]}};
    // One entry is stored under two keys, so a workflow can be matched by its former path or, when
    // it names another path, by its content digest.
    by_hash[digest] = entry;
    index_["by_legacy_path"][npy.string()] = entry;
    return {std::move(updated), true};
  }

  static void check_pixel_shape(const fs::path& npy) {
    // Reads the header alone, so a wrong shape is reported before the pixels are loaded. A shape
    // of (1080, 1920, 4) passes, while (1080, 1920) and (1080, 1920, 3) throw.
    const core::UniqueFd fd = core::open_file(npy, O_RDONLY);
    std::string head(4096, '\0');
    const ssize_t got = ::pread(fd.get(), head.data(), head.size(), 0);
    if (got < 0) raise_os_error(errno, "read " + npy.string());
    // A file shorter than 4096 bytes leaves zero padding at the end, which must not reach the
    // parser as header text.
    head.resize(static_cast<std::size_t>(got));
    const image_io::NpyHeader header = image_io::parse_npy_header(head);
    if (header.shape.size() != 3 || header.shape[2] != 4) {
      throw RuntimeError("Saved generation has an invalid pixel shape: " + npy.string());
    }
  }

  static void check_read_back(const fs::path& written, const image_io::PixelArray& pixels, const fs::path& npy) {
    bool same = false;
    try {
      const image_io::DecodedSource back = image_io::read_source(written);
      // The order matters: depth, width and height are compared first, so memcmp runs only when
      // both buffers describe an image of the same size.
      same = back.pixels.bit_depth() == pixels.bit_depth() && back.pixels.width() == pixels.width() &&
             back.pixels.height() == pixels.height() &&
             std::memcmp(back.pixels.data(), pixels.data(), pixels.size_bytes()) == 0;
    } catch (const Error&) {
      same = false;
    }
    if (!same) {
      // The differing export is deleted before the throw, so it does not stay in the user's export
      // folder looking like a good result.
      core::remove_file_quietly(written);
      throw RuntimeError("Saved generation migration changed pixels: " + npy.string());
    }
  }

  // Kept by reference, so the paths given to the constructor must outlive this object.
  const storage::TessaryPaths& paths_;
  fs::path uploads_;
  fs::path images_;
  fs::path output_;
  // Maps resolved legacy paths ("by_legacy_path") and stored digests ("by_content_hash") to the
  // new files. Changes stay in memory until finish().
  Json index_;
  MigrationReport report_;
};

// Whether the legacy folder holds anything the asset step moves. A folder
// that cannot be listed counts as holding something.
bool has_legacy_candidates(const fs::path& legacy) {
  // `pixels` selects the rule for a folder: the image cache counts only ".npy" files, while
  // uploads count any regular file that is neither hidden nor a ".json" name record.
  struct Source {
    fs::path folder;
    bool pixels;
  };
  for (const Source& source : {Source{legacy / "uploads", false}, Source{legacy / "cache" / "images", true}}) {
    std::error_code error;
    if (!fs::is_directory(source.folder, error)) continue;
    fs::recursive_directory_iterator it(source.folder, error);
    if (error) return true;
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) return true;
      const fs::path& path = it->path();
      if (!is_regular_entry(path)) continue;
      const std::string name = path.filename().string();
      const std::string suffix = core::ascii_lower(path.extension().string());
      if (source.pixels ? suffix == ".npy" : (!name.starts_with(".") && suffix != ".json")) return true;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check can run. Without this second check an unreadable subfolder would pass for an empty
    // one.
    if (error) return true;
  }
  return false;
}

}  // namespace

Json MigrationReport::to_public() const {
  return Json{{"version", MIGRATION_VERSION},         {"copied_config", copied_config},
              {"copied_presets", copied_presets},     {"copied_graphs", copied_graphs},
              {"migrated_imports", migrated_imports}, {"migrated_generations", migrated_generations},
              {"rewritten_graphs", rewritten_graphs}};
}

fs::path default_legacy_folder() { return core::home_directory() / LEGACY_FOLDER_NAME; }

std::optional<fs::path> usable_legacy_folder(const storage::TessaryPaths& paths,
                                             const std::optional<fs::path>& legacy) {
  const fs::path folder = core::resolve_path(core::expand_user(legacy ? *legacy : default_legacy_folder()));
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  // Both sides are resolved, so the same folder reached through a link is recognised. Migrating it
  // would make source and destination one tree.
  if (folder == core::resolve_path(paths.root)) return std::nullopt;
  return folder;
}

void verified_copy(const fs::path& source, const fs::path& destination,
                   const std::optional<std::string>& source_sha256) {
  const fs::path folder = destination.parent_path();
  core::create_missing_directories(folder, 0700);
  const core::UniqueFd input = core::open_file(source, O_RDONLY);
  struct stat info {};
  // The facts come from the open descriptor, so they describe the same file whose bytes are copied
  // even if the path is replaced meanwhile.
  if (::fstat(input.get(), &info) != 0) raise_os_error(errno, "stat " + source.string());
  core::TemporaryFile temporary =
      core::create_temporary_file(folder, "." + destination.filename().string() + ".", ".tmp");
  core::copy_descriptor_contents(input.get(), temporary.fd.get(), source.string());
  const std::array<timespec, 2> times = {info.st_atim, info.st_mtim};
  // The times are set after the contents because writing would move the modification time again.
  if (::futimens(temporary.fd.get(), times.data()) != 0) raise_os_error(errno, "set times " + destination.string());
  // The mask drops the file type bits, so a mode of 0100644 becomes 0644. The final call below
  // then narrows the permissions to the owner.
  if (::fchmod(temporary.fd.get(), info.st_mode & 07777) != 0) raise_os_error(errno, "chmod " + destination.string());
  // The copy as the disk gives it back, through a descriptor of its own.
  const core::UniqueFd written = core::open_file(temporary.path, O_RDONLY | O_NOFOLLOW);
  const core::FileDigest copied = core::digest_descriptor(written.get(), temporary.path.string());
  const std::string original =
      source_sha256 ? *source_sha256 : core::digest_descriptor(input.get(), source.string()).sha256;
  if (copied.sha256 != original) {
    throw RuntimeError("Migration copy verification failed: " + source.string());
  }
  // Renaming within one folder puts the finished file in place in a single step. The temporary is
  // committed only afterwards, so a failed rename still leaves it to be cleaned up.
  core::rename_file(temporary.path, destination);
  temporary.commit();
  core::restrict_file_to_owner(destination);
}

bool legacy_assets_migrated(const storage::TessaryPaths& paths) {
  const fs::path marker = paths.root / MIGRATION_MARKER_NAME;
  if (!is_regular_entry(marker)) return false;
  try {
    // A marker that is damaged, unreadable or of another version, such as 1 or 3, counts as not
    // migrated. The step then runs again and reuses the files it finds.
    const Json value = core::parse_json(core::read_file(marker, core::Links::refuse, MAX_NAME_RECORD_BYTES));
    const auto version = value.is_object() ? value.find("assets_version") : value.end();
    return value.is_object() && version != value.end() && version->is_number_integer() &&
           version->get<std::int64_t>() == MIGRATION_VERSION;
  } catch (const Error&) {
    return false;
  }
}

MigrationReport migrate_legacy_scaffold(const storage::TessaryPaths& paths, const std::optional<fs::path>& legacy) {
  MigrationReport report;
  const std::optional<fs::path> folder = usable_legacy_folder(paths, legacy);
  if (!folder) return report;
  for (auto [name, target, copied] : {std::tuple{"config.json", paths.config, &report.copied_config},
                                      std::tuple{"presets.json", paths.presets, &report.copied_presets}}) {
    const fs::path source = *folder / name;
    // Whatever already has the target's name wins, so settings in the data root are never
    // overwritten by older ones.
    if (!core::entry_exists(target) && is_existing_file(source)) {
      verified_copy(source, target);
      *copied = true;
    }
  }
  // Created even when the legacy folder has no workflows.
  core::create_missing_directories(paths.graphs, 0700);
  std::vector<fs::path> graphs;
  std::error_code error;
  if (fs::is_directory(*folder / "graphs", error)) {
    for (const auto& entry : fs::directory_iterator(*folder / "graphs", error)) {
      if (entry.path().extension() == ".json" && is_existing_file(entry.path())) graphs.push_back(entry.path());
    }
  }
  std::sort(graphs.begin(), graphs.end());
  for (const fs::path& graph : graphs) {
    const fs::path target = paths.graphs / graph.filename();
    if (core::entry_exists(target)) continue;
    verified_copy(graph, target);
    ++report.copied_graphs;
  }
  return report;
}

MigrationReport migrate_legacy_assets(const storage::TessaryPaths& paths, const settings::TessaryConfig& config,
                                      const std::optional<fs::path>& legacy, AssetMigrationOptions options) {
  const std::optional<fs::path> folder = usable_legacy_folder(paths, legacy);
  if (!folder) return {};
  // `force` passes over the marker only; a rescan still returns early when there is no usable
  // folder or nothing to move.
  if (!options.force && legacy_assets_migrated(paths)) return {};
  if (!has_legacy_candidates(*folder)) return {};
  const fs::path output = core::resolve_path(core::expand_user(config->default_output_dir));
  // Runs before any copy of this run exists, clearing leftovers in the imports folder only.
  sweep_copy_temporaries(paths.legacy_imports);
  AssetMigration migration(paths, *folder, output);
  migration.rewrite_saved_workflows();
  migration.migrate_embedded_inputs();
  migration.finish();
  return migration.report();
}

namespace {

Json remapped(const Json& value, const Json& index, int depth) {
  if (depth > MAX_WALK_DEPTH) refuse_depth();
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(remapped(item, index, depth + 1));
    return out;
  }
  if (!value.is_object()) return value;
  Json mapping = Json::object();
  // The members are remapped first, but the lookups below read the untouched `value`, so they see
  // the path and digest as the workflow was saved.
  for (auto it = value.begin(); it != value.end(); ++it) mapping[it.key()] = remapped(it.value(), index, depth + 1);
  const std::string* path = nonempty_text(value, "path");
  if (path == nullptr) return mapping;
  const Json* entry = nullptr;
  // A const lookup cannot add a missing key, so the loaded index must already hold both maps.
  const Json& by_path = index["by_legacy_path"];
  // The path is resolved in the same way as when the entry was recorded, or the text would not
  // match. The legacy file itself need not exist any more.
  const auto by_former = by_path.find(core::resolve_path(core::expand_user(*path)).string());
  if (by_former != by_path.end()) entry = &*by_former;
  if (entry == nullptr) {
    if (const std::string* digest = nonempty_text(value, "content_sha256")) {
      const Json& by_hash = index["by_content_hash"];
      const auto found = by_hash.find(*digest);
      if (found != by_hash.end()) entry = &*found;
    }
  }
  if (entry == nullptr) return mapping;
  const Json* target = entry->is_object() && entry->contains("path") ? &(*entry)["path"] : entry;
  // If the new file has been moved or deleted, the object keeps its old path instead of naming
  // something that is not there.
  if (!target->is_string() || !is_existing_file(target->get<std::string>())) return mapping;
  const fs::path file = core::resolve_path(target->get<std::string>());
  mapping["path"] = file.string();
  // A plain input needs only the new path. A descriptor also needs a new digest, size and time,
  // since its old ones describe the legacy file.
  if (is_image_descriptor(value)) {
    const image_io::SourceFingerprint print = image_io::source_fingerprint(file);
    mapping["content_sha256"] = print.digest;
    mapping["source_size"] = print.size;
    mapping["source_mtime_ns"] = print.mtime_ns;
    mapping["icc_path"] = nullptr;
  }
  return mapping;
}

}  // namespace

Json remap_legacy_workflow_paths(const Json& workflow, const storage::TessaryPaths& paths) {
  // The index is loaded afresh on each call, so a migration finished in the meantime is taken into
  // account.
  return remapped(workflow, exports::load_asset_index(paths.asset_index), 0);
}

}  // namespace tessary::sources
