/*
 * Converts image, reference-collection and 3D-model results to and from tagged core::Value
 * records, flattens mixed reference input into one list of images, and fingerprints source files
 * by resolved path, size and modification time. Each to_value writes a record under its TYPE_NAME,
 * and the matching from_value reads it back through RecordReader, which checks the type name first
 * and then the type of each requested field. The field names are the contract between the two, so
 * a rename on one side makes the other fall back to defaults or throw. Fingerprint digests are
 * remembered in a table per thread.
 */
#include "image_io/image_result.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/canonical.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/outside_file.hpp"
#include "core/text_table.hpp"
#include "core/value_shapes.hpp"
#include "image_io/source_fingerprints.hpp"

namespace tessary::image_io {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REFERENCES_MESSAGE = "References input must be images or a Reference collection";

core::Value record(std::string_view type_name, core::Pairs fields) {
  return core::Value(core::Record{std::string(type_name), std::move(fields)});
}

core::Value path_value(const fs::path& path) { return core::Value(core::Path{path.string()}); }

// Absence is written as an explicit null, which the optional readers turn back into nullopt, so an
// unset field survives the round trip.
template <typename T, typename F>
core::Value optional_value(const std::optional<T>& value, F convert) {
  return value ? convert(*value) : core::Value(nullptr);
}

// Field access on a record of one declared type; a missing field reads as
// null so that optional fields fall back to their defaults.
class RecordReader {
 public:
  // The reader keeps a pointer to the record, not a copy, so the value must outlive it. The type
  // name has to match in full; the short form serves the error messages.
  RecordReader(const core::Value& value, std::string_view type_name) {
    const core::Record* found = value.get_if<core::Record>();
    if (found == nullptr || found->type_name != type_name) {
      throw TypeError(std::string("Expected a ") + short_name(type_name) + " record");
    }
    record_ = found;
    type_ = short_name(type_name);
  }

  // The first match wins, so a later duplicate of a name is ignored. The static null gives an
  // absent field something to return a reference to, which also makes it indistinguishable from a
  // field stored as null.
  const core::Value& operator[](std::string_view name) const {
    static const core::Value null;
    for (const auto& member : record_->fields) {
      if (member.first == name) return member.second;
    }
    return null;
  }

  // Being [[noreturn]], this can end a function such as path without a return statement after it.
  [[noreturn]] void wrong(std::string_view field) const {
    throw TypeError(type_ + " field " + std::string(field) + " has the wrong type");
  }

  // There is no fallback here: an absent or null field throws, so a caller that accepts absence
  // goes through optional_path. Plain text is taken as well as a core::Path.
  fs::path path(std::string_view field) const {
    const core::Value& value = (*this)[field];
    if (const auto* p = value.get_if<core::Path>()) return fs::path(p->text);
    if (value.is_text()) return fs::path(value.as_text());
    wrong(field);
  }
  std::optional<fs::path> optional_path(std::string_view field) const {
    if ((*this)[field].is_null()) return std::nullopt;
    return path(field);
  }
  // The fallback replaces null, not emptiness: with the fallback "srgb" an absent field reads as
  // "srgb", while a stored "" stays "".
  std::string text(std::string_view field, std::string fallback = {}) const {
    const core::Value& value = (*this)[field];
    if (value.is_null()) return fallback;
    if (!value.is_text()) wrong(field);
    return value.as_text();
  }
  std::optional<std::string> optional_text(std::string_view field) const {
    if ((*this)[field].is_null()) return std::nullopt;
    return text(field);
  }
  std::int64_t integer(std::string_view field, std::int64_t fallback = 0) const {
    const core::Value& value = (*this)[field];
    if (value.is_null()) return fallback;
    if (!value.is_int()) wrong(field);
    return value.as_int();
  }
  std::optional<std::int64_t> optional_integer(std::string_view field) const {
    if ((*this)[field].is_null()) return std::nullopt;
    return integer(field);
  }
  bool boolean(std::string_view field, bool fallback = false) const {
    const core::Value& value = (*this)[field];
    if (value.is_null()) return fallback;
    if (!value.is_bool()) wrong(field);
    return value.as_bool();
  }

 private:
  // Keeps what follows the last dot, so "x.y.Thing" becomes "Thing"; a name without a dot is
  // returned whole.
  static std::string short_name(std::string_view type_name) {
    const auto dot = type_name.rfind('.');
    return std::string(dot == std::string_view::npos ? type_name : type_name.substr(dot + 1));
  }

  const core::Record* record_ = nullptr;
  std::string type_;
};

bool has_type(const core::Value& value, std::string_view type_name) noexcept {
  const core::Record* found = value.get_if<core::Record>();
  return found != nullptr && found->type_name == type_name;
}

// Walks depth first, so images come out in reading order with nested sequences and collections
// flattened in place: [a, [b, null], c] gives a, b, c. Nulls add nothing, repeats are kept, and a
// value that is not an image, collection, list or tuple throws.
void append_references(const core::Value& value, std::vector<ImageResult>& out, std::size_t depth) {
  // Bounds the recursion. The outermost value has depth 0, so a value at exactly MAX_VALUE_DEPTH
  // is still accepted and the next level down throws.
  if (depth > core::MAX_VALUE_DEPTH) throw TypeError(std::string(REFERENCES_MESSAGE));
  if (value.is_null()) return;
  if (has_type(value, ImageResult::TYPE_NAME)) {
    out.push_back(ImageResult::from_value(value));
    return;
  }
  if (has_type(value, ReferenceCollection::TYPE_NAME)) {
    // The decoded collection is a local, so its images can be moved into the result instead of
    // copied.
    auto collection = ReferenceCollection::from_value(value);
    out.insert(out.end(), std::make_move_iterator(collection.items.begin()),
               std::make_move_iterator(collection.items.end()));
    return;
  }
  const std::vector<core::Value>* items = nullptr;
  if (const auto* list = value.get_if<core::List>()) items = list;
  if (const auto* tuple = value.get_if<core::Tuple>()) items = &tuple->items;
  if (items == nullptr) throw TypeError(std::string(REFERENCES_MESSAGE));
  for (const core::Value& item : *items) append_references(item, out, depth + 1);
}

}  // namespace

// ---- ImageResult ----------------------------------------------------------

core::Value ImageResult::to_value() const {
  const auto text = [](const std::string& s) { return core::Value(s); };
  const auto integer = [](std::int64_t i) { return core::Value(i); };
  // These names must match the ones from_value reads. The content_sha256 field is also what
  // referenced_image_hashes looks for in a record, so renaming it would hide the image from that
  // walk.
  return record(TYPE_NAME, {{"path", path_value(path)},
                            {"content_sha256", core::Value(content_sha256)},
                            {"width", core::Value(width)},
                            {"height", core::Value(height)},
                            {"bit_depth", core::Value(bit_depth)},
                            {"space", core::Value(space)},
                            {"has_alpha", core::Value(has_alpha)},
                            {"uses_alpha", core::Value(uses_alpha)},
                            {"icc_path", optional_value(icc_path, path_value)},
                            {"name", core::Value(name)},
                            {"provider_format", optional_value(provider_format, text)},
                            {"lossless", core::Value(lossless)},
                            {"source_size", optional_value(source_size, integer)},
                            {"source_mtime_ns", optional_value(source_mtime_ns, integer)}});
}

ImageResult ImageResult::from_value(const core::Value& value) {
  const RecordReader r(value, TYPE_NAME);
  ImageResult image;
  // The path is the one field that must be present. A record holding nothing else reads as a 0 by
  // 0 image of 8 bits in "srgb", with an empty digest.
  image.path = r.path("path");
  image.content_sha256 = r.text("content_sha256");
  image.width = r.integer("width");
  image.height = r.integer("height");
  image.bit_depth = r.integer("bit_depth", 8);
  image.space = r.text("space", "srgb");
  image.has_alpha = r.boolean("has_alpha");
  image.uses_alpha = r.boolean("uses_alpha");
  image.icc_path = r.optional_path("icc_path");
  image.name = r.text("name");
  image.provider_format = r.optional_text("provider_format");
  image.lossless = r.boolean("lossless");
  image.source_size = r.optional_integer("source_size");
  image.source_mtime_ns = r.optional_integer("source_mtime_ns");
  return image;
}

bool is_image_result(const core::Value& value) noexcept { return has_type(value, ImageResult::TYPE_NAME); }

// ---- ReferenceCollection --------------------------------------------------

core::Value ReferenceCollection::to_value() const {
  core::Tuple images;
  images.items.reserve(items.size());
  for (const auto& item : items) images.items.push_back(item.to_value());
  return record(TYPE_NAME, {{"items", core::Value(std::move(images))}, {"name", core::Value(name)}});
}

ReferenceCollection ReferenceCollection::from_value(const core::Value& value) {
  const RecordReader r(value, TYPE_NAME);
  ReferenceCollection collection;
  const core::Value& items = r["items"];
  const std::vector<core::Value>* sequence = nullptr;
  if (const auto* tuple = items.get_if<core::Tuple>()) sequence = &tuple->items;
  if (const auto* list = items.get_if<core::List>()) sequence = list;
  // Null or absent items give an empty collection; another value that is neither tuple nor list is
  // an error.
  if (sequence == nullptr && !items.is_null()) r.wrong("items");
  if (sequence != nullptr) {
    collection.items.reserve(sequence->size());
    for (const core::Value& item : *sequence) {
      // Stricter than append_references: a null entry or a nested sequence is refused. Testing
      // before decoding makes the error name this collection's items field.
      if (!is_image_result(item)) r.wrong("items");
      collection.items.push_back(ImageResult::from_value(item));
    }
  }
  collection.name = r.text("name", "references");
  return collection;
}

bool is_reference_collection(const core::Value& value) noexcept {
  return has_type(value, ReferenceCollection::TYPE_NAME);
}

// ---- Model3DResult --------------------------------------------------------

core::Value Model3DResult::to_value() const {
  return record(TYPE_NAME, {{"path", path_value(path)},
                            {"content_sha256", core::Value(content_sha256)},
                            {"name", core::Value(name)},
                            {"provider", core::Value(provider)},
                            {"model", core::Value(model)},
                            {"format", core::Value(format)},
                            {"byte_size", core::Value(byte_size)}});
}

Model3DResult Model3DResult::from_value(const core::Value& value) {
  const RecordReader r(value, TYPE_NAME);
  Model3DResult model;
  // As with images, a missing path throws, while the other fields have defaults.
  model.path = r.path("path");
  model.content_sha256 = r.text("content_sha256");
  model.name = r.text("name");
  model.provider = r.text("provider");
  model.model = r.text("model");
  model.format = r.text("format", "glb");
  model.byte_size = r.integer("byte_size");
  return model;
}

bool is_model3d_result(const core::Value& value) noexcept { return has_type(value, Model3DResult::TYPE_NAME); }

// ---- references and fingerprints ------------------------------------------

std::vector<ImageResult> normalize_references(const core::Value& value) {
  std::vector<ImageResult> out;
  // The list is local, so a throw partway through discards the images gathered so far. A null
  // input gives an empty list.
  append_references(value, out, 0);
  return out;
}

namespace {

// The last digest of each resolved path on this thread, with the size and time
// it was taken for: keying comes back to the same unchanged files over and
// over, and the table costs far less than SHA-256. The digest is a pure
// function of the three, so an entry either answers exactly or is replaced.
struct RememberedFingerprint {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string digest;
};
constexpr std::size_t REMEMBERED_FINGERPRINTS = 512;

std::string fingerprint_text_digest(std::string_view resolved, std::int64_t size, std::int64_t mtime_ns) {
  std::string text;
  // Two 64-bit decimals take at most 20 characters each, sign included, and the separators 2, so
  // 42 fit within the 48 without regrowth.
  text.reserve(resolved.size() + 48);
  text += resolved;
  // A NUL cannot occur in a POSIX path, so it keeps the parts apart: without separators, size 12
  // with time 3 and size 1 with time 23 would both end in "123".
  text += '\0';
  text += std::to_string(size);
  text += '\0';
  text += std::to_string(mtime_ns);
  return core::sha256_hex(text);
}

}  // namespace

std::string source_fingerprint_digest(std::string_view resolved, std::int64_t size, std::int64_t mtime_ns) {
  // One table per thread needs no lock; the cost is that each thread computes a digest for itself
  // the first time.
  thread_local core::TextTable<RememberedFingerprint> remembered;
  const auto found = remembered.find(resolved);
  if (found != remembered.end() && found->second.size == size && found->second.mtime_ns == mtime_ns) {
    return found->second.digest;
  }
  std::string digest = fingerprint_text_digest(resolved, size, mtime_ns);
  if (found != remembered.end()) {
    // Overwriting in place keeps one entry per path, so a file that changes repeatedly does not
    // fill the table.
    found->second = {size, mtime_ns, digest};
  } else {
    // A full table is emptied outright instead of evicting single entries: the 513th distinct path
    // clears it and becomes its sole entry. Dropped digests are simply computed again. Here found
    // is already end(), so clearing loses no iterator still in use.
    if (remembered.size() >= REMEMBERED_FINGERPRINTS) remembered.clear();
    remembered.emplace(std::string(resolved), RememberedFingerprint{size, mtime_ns, digest});
  }
  return digest;
}

SourceFingerprint source_fingerprint(const fs::path& path) {
  // With a null buffer realpath allocates the result with malloc, hence the std::free deleter.
  // Resolving symbolic links first lets different links to one file share a fingerprint.
  std::unique_ptr<char, decltype(&std::free)> resolved_text(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved_text) raise_os_error(errno, path.string(), path.string());
  fs::path resolved(resolved_text.get());
  struct stat info {};
  // The resolved path is examined, not the one passed in, so the size and time belong to the same
  // name that enters the digest.
  if (::stat(resolved_text.get(), &info) != 0) raise_os_error(errno, resolved.string(), resolved.string());
  // Directories, pipes and devices are refused here, before a fingerprint is built from their size
  // and time.
  if (!S_ISREG(info.st_mode)) throw ValueError("Image source is not a regular file: " + resolved.string());
  return source_fingerprint_of(std::move(resolved), info);
}

bool is_reference_collection_value(const core::Value& value) noexcept {
  return core::is_record_of(value, ReferenceCollection::TYPE_NAME);
}

}  // namespace tessary::image_io
