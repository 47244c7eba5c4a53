/*
 * Packs workflow graphs, the media they refer to and, for a library, an asset catalogue into one
 * ZIP, sealed with a password when one is given. The graphs are first cut down to the export
 * intent, so media that only a dropped generation names is not collected. The media texts that
 * remain are resolved to files, workflows embedded in those files are searched for further media,
 * and each text then gets a portable reference built from its number. `Discovered` holds that
 * numbering and `Prepared` carries it to the archive writer, which looks assets up by index. Files
 * with an embedded workflow are rewritten into a temporary folder that has to outlive the archive
 * step. The size estimate runs only the discovery stages, and the plain asset listing runs only
 * the direct part of them.
 */
#include "packages/portable_package.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "exports/portable_media.hpp"
#include "packages/internal/package_files.hpp"
#include "packages/internal/zip_writer.hpp"
#include "packages/protected_package.hpp"

namespace tessary::packages {

namespace fs = std::filesystem;
using core::Json;
using internal::ZipMethod;
using internal::ZipWriter;

namespace {

// Media is read in pieces of 1 << 20 = 1,048,576 bytes, so memory use does not grow with the size
// of a file.
constexpr std::size_t EXPORT_PIECE = std::size_t{1} << 20;
constexpr std::string_view TOO_MANY_MEDIA = "This workflow references too many media assets";
constexpr std::string_view PACKAGE_TOO_LARGE = "Kiv package exceeds the 8 GB safety limit";
constexpr std::string_view UNAVAILABLE_REASON = "unavailable_at_export";

// The last component of a path text, backslashes counting as separators.
std::string last_component(std::string_view text) {
  // A text without a separator is returned whole, and one that ends in a separator gives an empty
  // string: `a\b/c.png` gives `c.png`, `a/` gives nothing. Both callers supply a fallback name for
  // the empty case.
  const std::size_t cut = text.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

// Pads to at least six digits so that names sort in numeric order: 42 becomes `000042`. A longer
// number is kept whole, because the subtraction is done only below six digits and so cannot wrap
// around.
std::string six_digits(std::size_t index) {
  std::string digits = std::to_string(index);
  return std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
}

// The name an unavailable input travels under.
std::string unavailable_input_name(std::string_view text) {
  std::string name;
  for (const char c : last_component(text)) {
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would compare as
    // negative and be dropped along with the control characters.
    if (static_cast<unsigned char>(c) >= 32) name.push_back(c);
  }
  name = core::cut_code_points(name, 255);
  // The name becomes the last part of a slash-separated reference, so an empty part or a dot part
  // is replaced by a fixed name.
  if (name.empty() || name == "." || name == "..") return "Unavailable media";
  return name;
}

// Builds the readable tail of an asset reference from the text as the workflow wrote it, not from
// the resolved file. The file's own name is used only when nothing is left, for example for a text
// that ends in a separator.
std::string asset_name(std::string_view text, const fs::path& file) {
  std::string name;
  for (const char c : last_component(text)) {
    if (c != '\0') name.push_back(c);
  }
  return name.empty() ? file.filename().string() : name;
}

// The entry extension of a media file: its extension in lower case, cut to
// 16 bytes including the dot.
std::string entry_extension(const fs::path& file) {
  // `photo.PNG` gives `.png`. Lower-casing lets files with equal bytes and extensions that differ
  // only in case share one archive entry, since the entry name is the hash plus this extension.
  std::string ext = core::ascii_lower(file.extension().string());
  if (ext.size() > 16) ext = std::string(core::cut_utf8_bytes(ext, 16));
  return ext;
}

// Distinct texts in first-seen order.
void add_distinct(std::vector<std::string>& out, std::set<std::string, std::less<>>& seen, std::string text) {
  // The insert copies the text into the set, so it can still be moved into the list afterwards. A
  // duplicate leaves the list as it was, which keeps the positions of earlier texts stable.
  if (seen.insert(text).second) out.push_back(std::move(text));
}

// An unresolved path and a failed file check both count as "not usable"; the error_code overload
// keeps the check from throwing. Symbolic links are followed, so a link to a regular file passes.
bool is_regular_media(const std::optional<fs::path>& path) {
  std::error_code error;
  return path && fs::is_regular_file(*path, error);
}

// What discovery found, numbered in discovery order.
struct Discovered {
  // `asset_texts` and `asset_files` run in parallel, and the shared index is the asset's number in
  // references, in `embedded` and in `Prepared`. Entries are only appended, so a number stays
  // valid once given out.
  std::vector<std::string> asset_texts;
  std::vector<fs::path> asset_files;
  // Also a parallel pair. These are numbered after the assets, so their final numbers are known
  // only when discovery has ended.
  std::vector<std::string> unavailable_texts;
  std::vector<std::string> unavailable_names;
  // Holds the texts of assets and unavailable inputs alike. It keeps one text from getting two
  // numbers and ends the search when embedded workflows name each other's files.
  std::set<std::string, std::less<>> known;
  std::map<std::size_t, Json> embedded;  // asset index -> its embedded workflow
  std::size_t extra_first = 0;           // index of the first extra path
  std::size_t extra_count = 0;

  std::size_t add_asset(std::string text, fs::path file) {
    // Has to come before the move on the next line, which leaves `text` without its content.
    known.insert(text);
    asset_texts.push_back(std::move(text));
    asset_files.push_back(std::move(file));
    return asset_files.size() - 1;
  }
  void add_unavailable(std::string text, std::string name) {
    known.insert(text);
    unavailable_texts.push_back(std::move(text));
    unavailable_names.push_back(std::move(name));
  }
  void check_count() const {
    if (asset_texts.size() + unavailable_texts.size() > MAX_ENTRIES)
      throw PortablePackageError(std::string(TOO_MANY_MEDIA));
  }
};

// The direct media of the sources and the extra paths, resolved and checked.
Discovered direct_assets(const std::vector<Json>& sources, const MediaResolver& resolver,
                         const std::vector<fs::path>& extra_paths) {
  // Any problem here stops the export, because these are inputs the user's own graphs, catalogue
  // or extra paths name directly. Media found later inside embedded workflows is treated more
  // leniently and may travel as unavailable.
  std::vector<std::string> texts;
  std::set<std::string, std::less<>> seen;
  for (const Json& source : sources) {
    for (std::string& text : exports::media_paths(source)) add_distinct(texts, seen, std::move(text));
  }
  // Texts from the sources come first and new extra paths are appended, so this count is also the
  // index of the first extra. With 5 source texts and 2 new extras, the extras are assets 5 and 6.
  const std::size_t slot_count = texts.size();
  for (const fs::path& extra : extra_paths) add_distinct(texts, seen, extra.string());
  if (texts.size() > MAX_ENTRIES) throw PortablePackageError(std::string(TOO_MANY_MEDIA));
  for (const std::string& text : texts) {
    // Checked before the resolver is called, since such a text is a placeholder for an input that
    // was already lost and does not name a file.
    if (text.starts_with(exports::UNAVAILABLE_REFERENCE_PREFIX)) {
      const std::string name = exports::unavailable_name(text);
      throw PortablePackageError("Cannot include " + name +
                                 ": this input was unavailable in an older embedded workflow. Reconnect it before "
                                 "exporting");
    }
  }
  const std::vector<std::optional<fs::path>> resolved =
      texts.empty() ? std::vector<std::optional<fs::path>>{} : resolver(texts);
  // Answers are matched to texts by position, so a shorter list would make the loop below read
  // past its end.
  if (resolved.size() != texts.size()) throw RuntimeError("The media resolver answered for another number of paths");
  Discovered found;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!is_regular_media(resolved[i])) {
      std::error_code error;
      const std::string name = core::last_path_component(texts[i]);
      // Only picks the more helpful message: a folder needs different advice from a missing file.
      // Both cases refuse the export.
      if (fs::is_directory(fs::path(texts[i]), error)) {
        throw PortablePackageError("Cannot include " + name +
                                   ": linked folders cannot travel inside an Kiv package. Select individual media "
                                   "files before exporting");
      }
      throw PortablePackageError("Cannot include " + name +
                                 ": the referenced file is missing or is not approved on this computer. Reconnect "
                                 "it before exporting");
    }
    found.add_asset(texts[i], *resolved[i]);
  }
  found.extra_first = std::min(slot_count, texts.size());
  found.extra_count = texts.size() - found.extra_first;
  return found;
}

// Adds the media that embedded workflows name, examining each asset file once.
void embedded_assets(Discovered& found, const MediaResolver& resolver, const PackageOptions& options) {
  // A work list of asset indices, taken from the back. Newly found assets are pushed onto it, so
  // nesting of any depth is followed without recursion. With two direct assets, number 1 is
  // examined before number 0, and what it names gets the next numbers.
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < found.asset_files.size(); ++i) waiting.push_back(i);
  std::size_t examined = 0;
  while (!waiting.empty()) {
    const std::size_t index = waiting.back();
    waiting.pop_back();
    // Bounds the work as well as the result: reading embedded workflows stops once more files than
    // the entry limit have been taken from the list.
    if (++examined > MAX_ENTRIES) throw PortablePackageError(std::string(TOO_MANY_MEDIA));
    // This reference points into a vector that `add_asset` may reallocate further down, so it must
    // not be used after the resolver step.
    const fs::path& file = found.asset_files[index];
    std::optional<Json> embedded;
    try {
      embedded = read_embedded(file, options.portable_assets_root, options.tools);
    } catch (const std::exception& error) {
      throw PortablePackageError("Cannot prepare " + file.filename().string() + ": " + error.what());
    }
    if (!embedded) continue;
    std::vector<std::string> candidates;
    std::set<std::string, std::less<>> seen;
    for (std::string& text : exports::media_paths(*embedded)) {
      // `known` covers earlier files and `seen` covers this one. Candidates enter `known` only
      // after they are resolved, so both checks are needed.
      if (found.known.contains(text) || seen.contains(text)) continue;
      // Unlike in a direct source, an input already marked unavailable is accepted here. It is
      // recorded under its old name and later gets a fresh reference for this package.
      if (text.starts_with(exports::UNAVAILABLE_REFERENCE_PREFIX)) {
        std::string name = exports::unavailable_name(text);
        found.add_unavailable(std::move(text), std::move(name));
        continue;
      }
      if (text.starts_with(exports::ASSET_REFERENCE_PREFIX))
        throw PortablePackageError("An embedded workflow contains an unresolved portable media reference");
      add_distinct(candidates, seen, std::move(text));
    }
    // Stored even when it names no new media, because its references to known media still have to
    // be rewritten. The move has to come after the loop that reads its paths.
    found.embedded.emplace(index, std::move(*embedded));
    if (!candidates.empty()) {
      const std::vector<std::optional<fs::path>> resolved = resolver(candidates);
      if (resolved.size() != candidates.size())
        throw RuntimeError("The media resolver answered for another number of paths");
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        // A file that resolves joins the assets and is queued for its own search. One that does
        // not becomes an unavailable input instead of ending the export, as the graphs being
        // exported do not name it directly.
        if (is_regular_media(resolved[i])) {
          waiting.push_back(found.add_asset(candidates[i], *resolved[i]));
        } else {
          found.add_unavailable(candidates[i], unavailable_input_name(candidates[i]));
        }
      }
    }
    found.check_count();
  }
}

// The full result of preparation. When `prepare` gets no media folder, `package_id`, `references`,
// `asset_references`, `unavailable` and `rewritten` stay empty, so such a value suits an estimate
// but not `write_archive`.
struct Prepared {
  std::string package_id;
  std::string kind;
  std::string intent;
  bool include_compare = true;
  std::vector<Json> workflows;  // projected
  std::optional<Json> catalog;
  Discovered found;
  // Covers both assets and unavailable inputs, so one lookup table serves graphs, catalogue and
  // embedded workflows. Discovery keeps the texts distinct, so no emplace meets an existing key.
  std::map<std::string, std::string, std::less<>> references;  // media text -> reference
  std::vector<std::string> asset_references;                   // by asset index
  Json unavailable = Json::object();
  std::map<std::size_t, fs::path> rewritten;  // asset index -> its rewritten copy
};

std::vector<Json> metadata_sources(const std::vector<Json>& workflows, const std::optional<Json>& catalog) {
  std::vector<Json> sources = workflows;
  if (catalog) sources.push_back(*catalog);
  return sources;
}

Prepared prepare(std::string_view kind, const std::vector<Json>& workflows, const MediaResolver& resolver,
                 const std::vector<fs::path>& extra_paths, const PackageOptions& options,
                 const std::optional<fs::path>& media_folder) {
  if (kind != "library" && kind != "workflow") throw PortablePackageError("Unknown Kiv package kind");
  Prepared p;
  p.kind = kind;
  p.intent = normalize_export_intent(options.intent);
  p.include_compare = include_compare_for_intent(p.intent, options.include_compare_images);
  // Projection has to precede discovery: media named only by a generation that is dropped here is
  // neither required to exist nor packed.
  p.workflows = project_graphs(workflows, p.intent, p.include_compare, options.freezes_checkpoint);
  p.catalog = options.asset_catalog;
  p.found = direct_assets(metadata_sources(p.workflows, p.catalog), resolver, extra_paths);
  embedded_assets(p.found, resolver, options);
  // Without a folder there is nowhere to put rewritten media, so the discovery result is returned
  // as it is. The estimate uses this path.
  if (!media_folder) return p;

  p.package_id = core::random_uuid4_hex();
  const Discovered& found = p.found;
  for (std::size_t i = 0; i < found.asset_texts.size(); ++i) {
    // A reference is prefix, package id, number and name, so asset 3 called `a.png` ends in
    // `/000003/a.png`. The number keeps two assets with the same file name apart.
    std::string reference = std::string(exports::ASSET_REFERENCE_PREFIX) + p.package_id + "/" + six_digits(i) + "/" +
                            asset_name(found.asset_texts[i], found.asset_files[i]);
    p.references.emplace(found.asset_texts[i], reference);
    p.asset_references.push_back(std::move(reference));
  }
  for (std::size_t j = 0; j < found.unavailable_texts.size(); ++j) {
    const std::string reference = std::string(exports::UNAVAILABLE_REFERENCE_PREFIX) + p.package_id + "/" +
                                  six_digits(found.asset_texts.size() + j) + "/" + found.unavailable_names[j];
    p.references.emplace(found.unavailable_texts[j], reference);
    p.unavailable[reference] = Json{{"reason", UNAVAILABLE_REASON}};
  }
  exports::validate_unavailable(p.unavailable, p.package_id);

  // Counts the rewritten files rather than using the asset index: embedded workflows in assets 2
  // and 5 give copies numbered `000000` and `000001`. The original extension is kept on the copy.
  std::size_t position = 0;
  for (const auto& [index, embedded] : found.embedded) {
    const fs::path& source = found.asset_files[index];
    const fs::path copy = *media_folder / (six_digits(position++) + entry_extension(source));
    try {
      // Needs the complete reference table, because an embedded workflow may name an asset that
      // was numbered after its own file. The result goes to the copy, and `source` serves as the
      // input.
      rewrite_embedded(source, copy, exports::portable_copy(embedded, p.references, p.package_id), options.tools);
    } catch (const std::exception& error) {
      throw PortablePackageError("Cannot prepare " + source.filename().string() +
                                 " without changing its media: " + error.what());
    }
    p.rewritten.emplace(index, copy);
  }
  return p;
}

// The limit applies to the canonical text that is stored, not to the JSON value in memory. The
// caller supplies the message so the user learns which part is too big.
std::string metadata_text(const Json& value, std::string_view oversized) {
  std::string text = core::to_canonical_json(value);
  if (text.size() > MAX_METADATA_BYTES) throw PortablePackageError(std::string(oversized));
  return text;
}

Json entry_record(const std::string& path, const internal::ZipEntryResult& result) {
  return Json{{"path", path}, {"sha256", result.sha256}, {"size", result.size}};
}

[[noreturn]] void refuse_unapproved(const fs::path& file) {
  throw PortablePackageError("Cannot include " + file.filename().string() +
                             ": the referenced file is missing or is not approved on this computer. Reconnect it "
                             "before exporting");
}

// Works on the open descriptor, not the path, so the check and the later reads concern the same
// file even if the path is replaced meanwhile. Anything but a regular file is refused.
core::FileVersion state_of(int fd, const fs::path& file) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "Cannot examine a media file", file.string());
  if (!S_ISREG(info.st_mode)) refuse_unapproved(file);
  return core::file_version(info);
}

// Streams the file into the open entry through `piece`; false when it
// changed meanwhile.
bool stream_file(ZipWriter& zip, int fd, const core::FileVersion& before, const fs::path& file, std::string& piece) {
  // The buffer belongs to the caller and is resized only on first use, so later files reuse the
  // same allocation.
  if (piece.size() != EXPORT_PIECE) piece.resize(EXPORT_PIECE);
  std::uint64_t total = 0;
  for (off_t offset = 0;;) {
    // Reading at an explicit offset leaves the descriptor's position alone, so `add_media` can
    // stream the same descriptor a second time without seeking back.
    const ssize_t got = ::pread(fd, piece.data(), piece.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raise_os_error(errno, "Cannot read a media file", file.string());
    if (got == 0) break;
    offset += got;
    total += static_cast<std::uint64_t>(got);
    // Stops as soon as the file proves longer than it was at the start; otherwise a file that
    // keeps growing could be read without end.
    if (total > static_cast<std::uint64_t>(before.size)) return false;
    zip.write(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  // The length check catches a file that shrank. The second state check catches a change that kept
  // the length, as far as the recorded file version shows it.
  return total == static_cast<std::uint64_t>(before.size) && state_of(fd, file) == before;
}

// Wraps the ZIP writer with the package's own rules: limits on entry count and total unpacked
// size, and one entry per distinct media content. Each add returns the path, hash and size record
// that the manifest lists.
class ArchiveBuilder {
 public:
  ArchiveBuilder(int fd, std::uint64_t max_bytes, std::string_view too_large)
      : zip_(fd, max_bytes, [message = std::string(too_large)] { throw PortablePackageError(message); }) {}

  Json add_text(const std::string& name, const std::string& text) {
    // Limits are checked before the text is written, as its size is already known. For media this
    // has to wait until the content has been streamed.
    count_entry(text.size());
    return entry_record(name, zip_.add(name, text));
  }

  // The entry of a media file, written once per content.
  Json add_media(const fs::path& file, const std::string& extension, const std::string& display_name) {
    core::OutsideFile opened = core::open_outside_file(file, {.links = core::Links::follow});
    core::raise_open_failure(opened, file);
    if (!opened) refuse_unapproved(file);
    const core::UniqueFd fd = std::move(opened.fd);
    const core::FileVersion before = state_of(fd.get(), file);
    const std::string changed = "Cannot include " + display_name + ": the file changed while it was exported";
    // Tested on the size before reading, so an oversized file is refused without compressing it
    // first.
    if (static_cast<std::uint64_t>(before.size) > MAX_ENTRY_BYTES) {
      throw PortablePackageError("Cannot include " + display_name + ": a file in a Kiv package may hold at most 2 GB");
    }
    // The entry name contains the hash of the content, which is known only after streaming, but
    // its length is fixed: 7 for `assets/`, 64 for the hex SHA-256, plus the extension. With
    // `.png` that is 75. A change to the name format must change this sum too.
    const std::size_t name_length = 7 + 64 + extension.size();
    zip_.begin_entry(name_length, ZipMethod::deflated);
    if (!stream_file(zip_, fd.get(), before, file, piece_)) throw PortablePackageError(changed);
    const internal::ZipEntryResult deflated = zip_.end_data();
    const std::string name = "assets/" + deflated.sha256 + extension;
    // Equal bytes with an equal extension share one entry, and the copy just written is dropped.
    // This returns before `count_entry`, so a duplicate uses up neither limit. Equal bytes under
    // another extension get their own entry.
    if (const auto existing = entries_.find(name); existing != entries_.end()) {
      zip_.drop_entry();
      return existing->second;
    }
    // An entry that expands too far would look like a bomb to the reader, and
    // a pixel record that does not shrink is better stored: both go plain.
    const std::uint64_t compressed = std::max<std::uint64_t>(deflated.compressed, 1);
    const bool bomb_like = deflated.size > RATIO_CHECKED_BYTES && deflated.size > MAX_COMPRESSION_RATIO * compressed;
    const bool incompressible_record = extension == ".npy" && deflated.compressed >= deflated.size;
    if (bomb_like || incompressible_record) {
      zip_.drop_entry();
      zip_.begin_entry(name_length, ZipMethod::stored);
      // The second pass must produce the same hash, since the entry name and the record both come
      // from the first pass. `end_data` runs only if the streaming succeeded.
      if (!stream_file(zip_, fd.get(), before, file, piece_) || zip_.end_data().sha256 != deflated.sha256)
        throw PortablePackageError(changed);
    }
    // Counted once, after the choice between deflated and stored, and before the entry is kept
    // under its final name.
    count_entry(deflated.size);
    zip_.keep_entry(name);
    Json record = entry_record(name, deflated);
    entries_.emplace(name, record);
    return record;
  }

  std::uint64_t close() { return zip_.close(); }

 private:
  void count_entry(std::uint64_t size) {
    if (zip_.entry_count() + 1 > MAX_ENTRIES) throw PortablePackageError("Kiv package contains too many entries");
    // Adds up unpacked sizes, which is a separate limit from the archive length handed to the ZIP
    // writer. A very compressible package can therefore reach this one first.
    uncompressed_ += size;
    if (uncompressed_ > MAX_PACKAGE_BYTES) throw PortablePackageError(std::string(PACKAGE_TOO_LARGE));
  }

  ZipWriter zip_;
  std::string piece_;  // one read buffer for every file
  // Entry name to record, for media only. It is what lets a repeated file return the earlier
  // record.
  std::map<std::string, Json> entries_;
  std::uint64_t uncompressed_ = 0;
};

Json empty_catalog() { return Json{{"version", 2}, {"migrations", Json::object()}, {"assets", Json::array()}}; }

// Writes the package ZIP of `p` into `fd`; returns its length.
std::uint64_t write_archive(const Prepared& p, int fd, std::uint64_t max_bytes, std::string_view too_large) {
  // Expects a `Prepared` made with a media folder whose files still exist, because rewritten
  // copies are read here. The manifest goes in last, as it lists the hash and size of the entries
  // before it.
  ArchiveBuilder archive(fd, max_bytes, too_large);
  Json graphs = Json::array();
  for (std::size_t i = 0; i < p.workflows.size(); ++i) {
    const std::string text = metadata_text(exports::portable_copy(p.workflows[i], p.references),
                                           "Kiv package workflow metadata is oversized");
    graphs.push_back(archive.add_text("graphs/" + six_digits(i) + ".json", text));
  }
  Json assets = Json::object();
  for (std::size_t i = 0; i < p.found.asset_files.size(); ++i) {
    const fs::path& original = p.found.asset_files[i];
    const auto rewritten = p.rewritten.find(i);
    // The bytes come from the rewritten copy when there is one, while the extension and the name
    // shown in errors come from the original. The copy has only a generated number for a name,
    // which would tell the user nothing.
    const fs::path& file = rewritten == p.rewritten.end() ? original : rewritten->second;
    assets[p.asset_references[i]] = archive.add_media(file, entry_extension(original), original.filename().string());
  }
  Json catalog = nullptr;
  if (p.kind == "library") {
    // A library gets a catalogue entry even if none was supplied, using the empty one. For a
    // workflow package the manifest field stays null.
    const std::string text = metadata_text(exports::portable_copy(p.catalog.value_or(empty_catalog()), p.references),
                                           "Kiv package Asset catalogue is oversized");
    catalog = archive.add_text("asset-catalog.json", text);
  }
  Json outputs = Json::array();
  // Library outputs are the references of the extra paths. They form one continuous range, because
  // assets found in embedded workflows are numbered after them.
  if (p.kind == "library") {
    for (std::size_t i = 0; i < p.found.extra_count; ++i)
      outputs.push_back(p.asset_references[p.found.extra_first + i]);
  }
  const Json manifest{{"format", PACKAGE_FORMAT},
                      {"version", FORMAT_VERSION},
                      {"package_id", p.package_id},
                      {"kind", p.kind},
                      {"graphs", std::move(graphs)},
                      {"assets", std::move(assets)},
                      {"unavailable_embedded_media", p.unavailable},
                      {"asset_catalog", std::move(catalog)},
                      {"library_outputs", std::move(outputs)},
                      {"export_intent", p.intent},
                      {"include_compare_images", p.include_compare}};
  archive.add_text("manifest.json", metadata_text(manifest, "Kiv package manifest is oversized"));
  return archive.close();
}

// A private folder for the rewritten media, removed with everything in it.
class MediaFolder {
 public:
  explicit MediaFolder(const fs::path& work_folder) {
    // Checked first, since an empty path would otherwise place the temporary folder relative to
    // the current directory.
    if (work_folder.empty()) throw ValueError("A Kiv package needs a work folder");
    core::create_private_directories(work_folder);
    path_ = work_folder / ("kiv-portable-media-" + core::temporary_name_unique_part());
    // mkdir fails if the name already exists, so the folder is new and the destructor's recursive
    // removal cannot take someone else's files. Mode 0700 limits access to the owner.
    if (::mkdir(path_.c_str(), 0700) != 0) raise_os_error(errno, "Cannot create a work folder", path_.string());
  }
  ~MediaFolder() {
    // Errors are swallowed because the destructor may run while another exception is unwinding,
    // where a second throw would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, possibly while the other object still
  // needed it.
  MediaFolder(const MediaFolder&) = delete;
  MediaFolder& operator=(const MediaFolder&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

void check_kind_and_password(std::string_view kind, const PackageOptions& options) {
  // Runs ahead of discovery and file creation, so a bad password or kind is reported before any
  // lengthy work.
  if (options.password) check_package_password(options.password);
  if (kind != "library" && kind != "workflow") throw PortablePackageError("Unknown Kiv package kind");
}

std::uint64_t package_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "Cannot examine the Kiv package");
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

// Null, an empty string and blank text mean `full_archive`. Other JSON types are turned into text
// and then have to match a known intent like a string does; ` PROJECT ` is compared as `project`.
std::string normalize_export_intent(const Json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (!value.is_null()) {
    text = core::to_compact_json(value);
  }
  text = core::ascii_lower(core::strip_text(text));
  if (text.empty()) return "full_archive";
  if (std::find(EXPORT_INTENTS.begin(), EXPORT_INTENTS.end(), text) == EXPORT_INTENTS.end())
    throw PortablePackageError("Unknown Kiv export intent");
  return text;
}

// The caller's wish counts only for intents other than these two: `project` drops generations
// altogether, and `full_archive` leaves the graph unchanged, so the manifest has to say true.
bool include_compare_for_intent(std::string_view intent, bool requested) {
  if (intent == "project") return false;
  if (intent == "full_archive") return true;
  return requested;
}

namespace {

constexpr std::array<std::string_view, 4> GENERATION_KEYS = {"generations", "generation_index", "generation_identity",
                                                             "selected_batch_id"};

// Accepts an index as an integer, a float or numeric text, and gives nothing for other types. The
// caller does the range check.
std::optional<std::int64_t> index_value(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // `d == d` is false for NaN, and the bounds keep the cast inside the 64-bit range, where it is
    // defined. Fractions are cut off, so 2.9 gives 2.
    if (d == d && d > -9e18 && d < 9e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = core::strip_text(value.get<std::string>());
    std::int64_t parsed = 0;
    const char* end = text.data() + text.size();
    // `from_chars` does not accept a leading plus, so it is skipped by hand. The whole text has to
    // be consumed: `+3` gives 3, while `3x` and a lone `+` give nothing.
    const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(begin, end, parsed);
    if (ec == std::errc() && ptr == end && begin != end) return parsed;
  }
  return std::nullopt;
}

// Changes the node in place. For `project` it removes all generation data; for the other intent
// that reaches it, it keeps just the selected generation and makes the index and batch id agree
// with it.
void project_node(Json& node, std::string_view intent, bool include_compare, const CheckpointRole& freezes_checkpoint) {
  if (intent == "project") {
    for (const std::string_view key : GENERATION_KEYS) node.erase(std::string(key));
    if (const auto ui = node.find("ui"); ui != node.end() && ui->is_object()) {
      ui->erase("text_outputs");
      ui->erase("video_preview");
    }
    const auto kind = node.find("type");
    const auto params = node.find("params");
    // An empty role callback is tested first, since calling an empty std::function throws. For
    // node types the callback accepts, the checkpoint is replaced by an empty object rather than
    // removed.
    if (freezes_checkpoint && kind != node.end() && kind->is_string() && params != node.end() && params->is_object() &&
        freezes_checkpoint(kind->get_ref<const std::string&>()))
      (*params)["checkpoint"] = Json::object();
    return;
  }
  const auto generations = node.find("generations");
  // With no generation to keep, the index, identity and batch keys would refer to nothing, so they
  // go as well.
  if (generations == node.end() || !generations->is_array() || generations->empty()) {
    for (const std::string_view key : GENERATION_KEYS) node.erase(std::string(key));
    return;
  }
  const auto count = static_cast<std::int64_t>(generations->size());
  // The last generation is the default. With 3 generations an index of 1 selects the second, while
  // a missing index, 3 or -1 falls back to index 2.
  std::int64_t selected = count - 1;
  if (const auto index = node.find("generation_index"); index != node.end()) {
    const std::optional<std::int64_t> value = index_value(*index);
    if (value && *value >= 0 && *value < count) selected = *value;
  }
  // A copy is needed here, because the array it comes from is overwritten a few lines below.
  Json generation = (*generations)[static_cast<std::size_t>(selected)];
  if (!include_compare && generation.is_object()) generation.erase("before_result");
  // Has to be read before the generation is moved into the new array, which empties the local
  // value.
  Json batch = generation.is_object() && generation.contains("batch_id") ? generation["batch_id"] : Json();
  *generations = Json::array({std::move(generation)});
  // The array now has a single element, so the old index would point past its end.
  node["generation_index"] = 0;
  std::string batch_text;
  if (batch.is_string()) {
    batch_text = batch.get<std::string>();
  } else if (!batch.is_null()) {
    batch_text = core::to_compact_json(batch);
  }
  if (batch_text.empty()) {
    node.erase("selected_batch_id");
  } else {
    node["selected_batch_id"] = batch_text;
  }
}

}  // namespace

Json project_graph(const Json& workflow, std::string_view intent, bool include_compare_images,
                   const CheckpointRole& freezes_checkpoint) {
  // Works on a copy, so the caller's workflow stays as it was. `full_archive` and values without
  // the expected shape come back unchanged instead of raising an error.
  Json copy = workflow;
  if (intent == "full_archive" || !copy.is_object()) return copy;
  const auto nodes = copy.find("nodes");
  if (nodes == copy.end() || !nodes->is_array()) return copy;
  for (Json& node : *nodes) {
    if (node.is_object()) project_node(node, intent, include_compare_images, freezes_checkpoint);
  }
  return copy;
}

std::vector<Json> project_graphs(const std::vector<Json>& workflows, std::string_view intent,
                                 bool include_compare_images, const CheckpointRole& freezes_checkpoint) {
  std::vector<Json> out;
  out.reserve(workflows.size());
  for (const Json& workflow : workflows)
    out.push_back(project_graph(workflow, intent, include_compare_images, freezes_checkpoint));
  return out;
}

std::vector<std::pair<std::string, fs::path>> collect_assets(const std::vector<Json>& sources,
                                                             const MediaResolver& resolver,
                                                             const std::vector<fs::path>& extra_paths) {
  // Does the direct stage only: workflows embedded in the media are not opened, but missing files
  // and folders raise the same errors as in an export.
  Discovered found = direct_assets(sources, resolver, extra_paths);
  std::vector<std::pair<std::string, fs::path>> out;
  for (std::size_t i = 0; i < found.asset_texts.size(); ++i)
    out.emplace_back(std::move(found.asset_texts[i]), std::move(found.asset_files[i]));
  return out;
}

std::uint64_t estimate_package_bytes(const std::vector<Json>& workflows, const MediaResolver& resolver,
                                     const std::vector<fs::path>& extra_paths, const PackageOptions& options) {
  // Discovery only validates and records the kind, so `workflow` serves here for any package. No
  // media folder is passed, so nothing is rewritten and the original file sizes are counted.
  const Prepared p = prepare("workflow", workflows, resolver, extra_paths, options, std::nullopt);
  std::uint64_t total = 0;
  std::set<fs::path> counted;
  for (const fs::path& file : p.found.asset_files) {
    // Different texts can resolve to one file, so counting goes by resolved path.
    if (!counted.insert(file).second) continue;
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // A file whose size cannot be read is left out of the sum, as this is an estimate; the export
    // itself would report it.
    if (!error) total += size;
  }
  for (const Json& workflow : p.workflows) total += core::to_canonical_json(workflow).size();
  total += core::to_canonical_json(options.asset_catalog.value_or(Json::object())).size();
  return total;
}

void write_package_to(std::string_view kind, const std::vector<Json>& workflows, const MediaResolver& resolver,
                      int fd, const std::vector<fs::path>& extra_paths, const PackageOptions& options) {
  check_kind_and_password(kind, options);
  // Declared before `p` and alive until the function ends, because `p` holds paths to rewritten
  // files in this folder.
  const MediaFolder media(options.work_folder);
  const Prepared p = prepare(kind, workflows, resolver, extra_paths, options, media.path());
  if (!options.password) {
    write_archive(p, fd, MAX_PACKAGE_BYTES, PACKAGE_TOO_LARGE);
  } else {
    // The unsealed ZIP goes to an anonymous file, so only the sealed form reaches `fd`.
    const core::UniqueFd zip = internal::anonymous_file(options.work_folder);
    write_archive(p, zip.get(), MAX_PACKAGE_BYTES, PACKAGE_TOO_LARGE);
    seal_package(zip.get(), fd, *options.password);
    // The limit in `write_archive` covered the plain ZIP. The sealed file has a limit of its own
    // and can be measured only after sealing.
    if (package_file_size(fd) > MAX_PROTECTED_PACKAGE_BYTES) throw PortablePackageError(std::string(PACKAGE_TOO_LARGE));
  }
  core::fsync_descriptor(fd);
}

fs::path write_package(std::string_view kind, const std::vector<Json>& workflows, const MediaResolver& resolver,
                       const fs::path& target, const std::vector<fs::path>& extra_paths,
                       const PackageOptions& options) {
  check_kind_and_password(kind, options);
  // A bare file name has an empty parent path, which stands for the current directory.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  core::remove_stale_temporaries(folder, {"." + target.filename().string() + ".", ".part"},
                                 core::StaleTemporaryRule::owner_ended);
  // Created in the target's own folder so the later rename stays within one file system and
  // replaces the target in a single step.
  core::TemporaryFile part = core::create_temporary_file(folder, "." + target.filename().string() + ".", ".part");
  // Includes the fsync, so the content is flushed before the target name points to it.
  write_package_to(kind, workflows, resolver, part.fd.get(), extra_paths, options);
  part.fd.close();
  core::rename_file(part.path, target);
  // Comes only after the rename has succeeded; a failure earlier leaves the part file uncommitted.
  part.commit();
  // Syncing the file does not cover its directory entry, so the folder is synced too for the new
  // name to survive a crash.
  core::sync_directory_if_supported(folder);
  return target;
}

std::string build_package(std::string_view kind, const std::vector<Json>& workflows, const MediaResolver& resolver,
                          const PackageOptions& options) {
  check_kind_and_password(kind, options);
  constexpr std::string_view TOO_LARGE_IN_MEMORY =
      "This Kiv package is too large to make in memory; export it to a file instead";
  if (options.password) {
    // Constructing this creates the work folder if needed, and the parent of its path is that work
    // folder, where the build folder is made next.
    const MediaFolder build(options.work_folder);
    const fs::path folder = build.path().parent_path() / ("kiv-protected-build-" + core::temporary_name_unique_part());
    if (::mkdir(folder.c_str(), 0700) != 0) raise_os_error(errno, "Cannot create a work folder", folder.string());
    // Removes the build folder on every way out, including exceptions. The returned string is read
    // before this destructor runs.
    struct RemoveFolder {
      fs::path path;
      ~RemoveFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } remove{folder};
    const fs::path written = write_package(kind, workflows, resolver, folder / "package.kiv", {}, options);
    // Checked on the file size, before the content is loaded into memory.
    if (fs::file_size(written) > MAX_IN_MEMORY_PACKAGE_BYTES)
      throw PortablePackageError(std::string(TOO_LARGE_IN_MEMORY));
    return core::read_file(written, core::Links::refuse);
  }
  const MediaFolder media(options.work_folder);
  const Prepared p = prepare(kind, workflows, resolver, {}, options, media.path());
  const core::UniqueFd memory(::memfd_create("kiv-package", MFD_CLOEXEC));
  if (!memory) raise_os_error(errno, "Cannot make a Kiv package in memory");
  // The smaller in-memory limit is applied while writing, so an oversized package stops early
  // instead of filling memory first.
  const std::uint64_t length = write_archive(p, memory.get(), MAX_IN_MEMORY_PACKAGE_BYTES, TOO_LARGE_IN_MEMORY);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(memory.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // Reaching the end before `length` bytes leaves errno without meaning, so EIO is reported
    // instead. Treating 0 as an error also keeps the loop from running forever.
    if (got <= 0) raise_os_error(got < 0 ? errno : EIO, "Cannot read the Kiv package back");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace tessary::packages
