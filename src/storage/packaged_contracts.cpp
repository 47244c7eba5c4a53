/*
 * Loads contract files from one folder, checks their shape and keeps the accepted values for the
 * prompt functions and other callers. Each getter first looks in its cache slot, then reads and
 * validates outside the lock, and stores only a value that passed every check. A throw therefore
 * leaves the slot empty for another try. The two prompt functions at the end test the image name
 * before they touch a contract.
 */
#include "storage/packaged_contracts.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"

namespace tessary::storage {

namespace {

constexpr std::size_t MAX_DIGEST_FILE_BYTES = 4096;

// For contracts without a recorded digest: the SHA-256 is still computed, then dropped with the
// temporary.
core::Json read_contract_document(const std::filesystem::path& file) { return read_contract_file(file).parse(); }

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The member as text when the prompt contract has schema version 1.
std::optional<std::string> contract_text(const core::Json& contract, const char* member) {
  // Another schema version gives the same empty result as a missing member, so callers raise one
  // error for both.
  if (core::integer_member(contract, "schema_version") != 1) return std::nullopt;
  const std::string* text = core::text_member(contract, member);
  if (text == nullptr) return std::nullopt;
  return *text;
}

// ".png" passes; "png" lacks the dot, "." is too short and ".PNG" differs from its lowercase form.
bool is_extension_text(const core::Json& item) {
  if (!item.is_string()) return false;
  const std::string& text = item.get_ref<const std::string&>();
  return text.size() >= 2 && text.front() == '.' && text == core::to_lower(text);
}

}  // namespace

core::Json ContractFile::parse() const { return core::parse_json(bytes); }

ContractFile read_contract_file(const std::filesystem::path& file, std::size_t max_bytes) {
  ContractFile read;
  read.bytes = core::read_file(file, core::Links::follow, max_bytes);
  read.sha256 = core::sha256_hex(read.bytes);
  return read;
}

// Tries every "T" or "t" until one fits. In "photo_T01_t004" the "t" at 3 follows "o", the "T" at
// 6 has only two digits, and the "t" at 10 has three digits that end the name, so the result is
// true.
bool is_tile_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != 'T' && name[i] != 't') continue;
    if (i > 0 && name[i - 1] != '_') continue;
    std::size_t end = i + 1;
    while (end < name.size() && is_ascii_digit(name[end])) ++end;
    if (end - (i + 1) >= 3 && (end == name.size() || name[end] == '_')) return true;
  }
  return false;
}

// Each slot is set at most once and never replaced, so references to its
// value stay valid after the lock is dropped.
struct PackagedContracts::Cache {
  // Guards the slots only and is not recursive, so no getter may be called while it is held.
  std::mutex mutex;
  std::optional<std::string> crop_constraint;
  std::optional<std::string> role_constraint;
  std::optional<ExtensionSet> extensions;
  std::optional<core::Json> registry;
  std::optional<core::Json> openai_compatibility;

  // Stores `value` unless another thread stored one first; returns the kept one.
  template <typename T>
  const T& keep(std::optional<T>& slot, T value) {
    std::lock_guard lock(mutex);
    if (!slot) slot.emplace(std::move(value));
    return *slot;
  }
  // Null means nothing is stored yet and the caller has to load the file.
  template <typename T>
  const T* kept(const std::optional<T>& slot) {
    std::lock_guard lock(mutex);
    return slot ? &*slot : nullptr;
  }
};

PackagedContracts::PackagedContracts(std::filesystem::path folder)
    : folder_(std::move(folder)), cache_(std::make_unique<Cache>()) {}

// Defined here because the unique_ptr needs the complete Cache to delete it, and the header only
// declares that type.
PackagedContracts::~PackagedContracts() = default;

const std::string& PackagedContracts::tile_crop_constraint() {
  if (const std::string* kept = cache_->kept(cache_->crop_constraint)) return *kept;
  const core::Json contract = read_contract_document(folder_ / IMAGE_EDIT_PROMPT_CONTRACT_FILE);
  std::optional<std::string> text = contract_text(contract, "tile_crop_constraint");
  if (!text) throw RuntimeError("Image edit prompt contract is unavailable");
  return cache_->keep(cache_->crop_constraint, std::move(*text));
}

// Reads the same file as the crop constraint but fills its own slot, so one sentence can be
// available while the other still fails.
const std::string& PackagedContracts::tile_reference_role_constraint() {
  if (const std::string* kept = cache_->kept(cache_->role_constraint)) return *kept;
  const core::Json contract = read_contract_document(folder_ / IMAGE_EDIT_PROMPT_CONTRACT_FILE);
  std::optional<std::string> text = contract_text(contract, "tile_reference_role_constraint");
  if (!text) throw RuntimeError("Image edit reference role contract is unavailable");
  return cache_->keep(cache_->role_constraint, std::move(*text));
}

const ExtensionSet& PackagedContracts::image_extensions() {
  if (const ExtensionSet* kept = cache_->kept(cache_->extensions)) return *kept;
  const core::Json formats = read_contract_document(folder_ / IMAGE_IMPORT_FORMATS_FILE);
  // Points into `formats`, which must outlive the loop below.
  const core::Json* list = nullptr;
  if (formats.is_object()) {
    const auto found = formats.find("extensions");
    if (found != formats.end() && found->is_array()) list = &*found;
  }
  if (list == nullptr) throw ValueError("Image import formats contract is malformed");
  ExtensionSet extensions;
  for (const core::Json& item : *list) {
    // One bad item rejects the whole list, so a partial set is never kept. Duplicates merge in the
    // set, and an empty list is accepted as an empty set.
    if (!is_extension_text(item)) throw ValueError("Image import formats contract is malformed");
    extensions.insert(item.get<std::string>());
  }
  return cache_->keep(cache_->extensions, std::move(extensions));
}

const core::Json& PackagedContracts::image_model_registry() {
  if (const core::Json* kept = cache_->kept(cache_->registry)) return *kept;
  const ContractFile file = read_contract_file(folder_ / IMAGE_MODEL_REGISTRY_FILE);
  // Stripping lets the side file end with a line feed without causing a mismatch.
  const std::string expected = core::strip_text(
      core::read_file(folder_ / IMAGE_MODEL_REGISTRY_DIGEST_FILE, core::Links::follow, MAX_DIGEST_FILE_BYTES));
  // Compared before parsing, so a registry that is both altered and malformed reports the
  // mismatch.
  if (file.sha256 != expected) throw RuntimeError("Image model registry projection digest mismatch");
  core::Json registry = file.parse();
  if (!registry.is_object()) throw ValueError("Image model registry must be a JSON object");
  return cache_->keep(cache_->registry, std::move(registry));
}

const core::Json& PackagedContracts::openai_image_personal_key_compatibility() {
  if (const core::Json* kept = cache_->kept(cache_->openai_compatibility)) return *kept;
  // Brings in the digest and object checks, and their errors, which is why `find` can be used on
  // the result directly.
  const core::Json& registry = image_model_registry();
  const auto compatibility = registry.find("provider_compatibility");
  if (compatibility == registry.end() || !compatibility->is_object()) throw KeyError("provider_compatibility");
  const auto openai = compatibility->find("openai_image");
  if (openai == compatibility->end()) throw KeyError("openai_image");
  // Stores a copy of the member, separate from the registry's slot.
  return cache_->keep(cache_->openai_compatibility, core::Json(*openai));
}

std::string tile_preserving_prompt(PackagedContracts& contracts, std::string_view prompt, std::string_view image_name) {
  // Returning before the contract is read lets other images work even when the contract file is
  // missing.
  if (!is_tile_name(image_name)) return std::string(prompt);
  const std::string& constraint = contracts.tile_crop_constraint();
  const std::string trimmed = core::strip_text(prompt);
  if (trimmed.empty()) return constraint;
  return constraint + "\n\n" + trimmed;
}

std::string tile_editor_role_prompt(PackagedContracts& contracts, std::string_view prompt, std::string_view image_name,
                                    std::int64_t reference_count) {
  if (reference_count < 1 || !is_tile_name(image_name)) return std::string(prompt);
  const std::string& constraint = contracts.tile_reference_role_constraint();
  const std::string trimmed = core::strip_text(prompt);
  if (trimmed.empty()) return constraint;
  // The constraint follows the prompt here, whereas the crop constraint goes before it: "sharpen"
  // for "photo_T004" with 2 references gives "sharpen", a blank line, then the constraint.
  return trimmed + "\n\n" + constraint;
}

}  // namespace tessary::storage
