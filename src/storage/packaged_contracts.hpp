// packaged_contracts.hpp — data files the service shares with the web
// interface, and the tile rule of image edits.
//
// A few definitions must read the same on both sides of the local API: the
// sentences that tile edits add to prompts, the importable still-image
// extensions and the image model settings registry. They ship as JSON files in
// the interface data folder (`web` under the resource root), and this service
// reads the very same files instead of keeping copies of its own.
//
// `PackagedContracts` reads one such folder. Each file is read on first use
// and the result is kept for the life of the object; a failed read is not
// kept, so the next use tries again (a digest mismatch of the registry is
// therefore raised on every use until the files agree). The registry is only
// accepted when the SHA-256 of its exact bytes equals the text of its side
// file, so an edited registry never goes unnoticed.
//
// The process-wide instance bound to the running program's resource root is
// in interface_contracts.hpp; this header takes the folder as a value so
// that tools and tests can point it anywhere.
//
// All methods may be called from any thread. Two threads may both read a file
// on first use; the first result stored stays in use, and references handed
// out stay valid for the life of the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"

namespace tessary::storage {

inline constexpr std::string_view IMAGE_EDIT_PROMPT_CONTRACT_FILE = "image_edit_prompt_contract.json";
inline constexpr std::string_view IMAGE_IMPORT_FORMATS_FILE = "image_import_formats.json";
inline constexpr std::string_view IMAGE_MODEL_REGISTRY_FILE = "image_model_registry.json";
inline constexpr std::string_view IMAGE_MODEL_REGISTRY_DIGEST_FILE = "image_model_registry.sha256";

// Contract files are small documents; anything larger is not one of ours.
inline constexpr std::size_t MAX_CONTRACT_BYTES = 16u * 1024u * 1024u;

// One contract file as read, the single way every packaged contract (these,
// the diagnostics contract) is loaded: the exact bytes, their SHA-256 (for
// contracts checked against a recorded digest) and the parsed document.
struct ContractFile {
  std::string bytes;
  std::string sha256;  // 64 lowercase hex digits over `bytes`
  // The document, through the one JSON reader (size and depth limits, fixed
  // messages); raises its ValueError for text that is not JSON.
  core::Json parse() const;
};

// Reads `file` whole, refusing more than `max_bytes`; raises the file's
// OSError kind when it cannot be read.
ContractFile read_contract_file(const std::filesystem::path& file, std::size_t max_bytes = MAX_CONTRACT_BYTES);

// Lowercase extensions with their leading dot (".png").
using ExtensionSet = std::set<std::string, std::less<>>;

// True when the name carries a tile part: "T" or "t" and three or more ASCII
// digits, with the start of the name or "_" before it and "_" or the end after
// it (T001, photo_T004, x_t123_b; not photo_T01, photoT001, photo_T001x).
bool is_tile_name(std::string_view image_name) noexcept;

class PackagedContracts {
 public:
  explicit PackagedContracts(std::filesystem::path folder);
  PackagedContracts(const PackagedContracts&) = delete;
  PackagedContracts& operator=(const PackagedContracts&) = delete;
  ~PackagedContracts();

  const std::filesystem::path& folder() const noexcept { return folder_; }

  // The sentence that tells an image model to edit a tile without changing
  // its framing. RuntimeError "Image edit prompt contract is unavailable" when
  // the contract's "schema_version" is not 1 or the member is not text; a
  // missing or unreadable file raises its file or parse error.
  const std::string& tile_crop_constraint();
  // The sentence on how the reference images relate to the tile; RuntimeError
  // "Image edit reference role contract is unavailable" likewise.
  const std::string& tile_reference_role_constraint();

  // The importable still-image extensions. ValueError "Image import formats
  // contract is malformed" unless the file is an object whose "extensions" is
  // a list of lowercase texts that start with "." and have something after it.
  const ExtensionSet& image_extensions();

  // The parsed registry, after its digest check. RuntimeError "Image model
  // registry projection digest mismatch" when the SHA-256 of the registry
  // bytes differs from the side file's text (white space around it ignored,
  // compared exactly, so an upper-case digest is a mismatch); ValueError
  // "Image model registry must be a JSON object" for any other document.
  const core::Json& image_model_registry();
  // The registry's "provider_compatibility"."openai_image" object; KeyError
  // naming the missing member.
  const core::Json& openai_image_personal_key_compatibility();

 private:
  struct Cache;
  std::filesystem::path folder_;
  std::unique_ptr<Cache> cache_;
};

// The prompt of a tile edit: unchanged (not even trimmed) when the image name
// is not a tile name; otherwise the crop constraint, two line feeds and the
// trimmed prompt, or the constraint alone when the trimmed prompt is empty.
std::string tile_preserving_prompt(PackagedContracts& contracts, std::string_view prompt, std::string_view image_name);

// Unchanged unless the image name is a tile name and `reference_count` is at
// least 1; then the trimmed prompt, two line feeds and the reference-role
// constraint, or the constraint alone when the trimmed prompt is empty.
std::string tile_editor_role_prompt(PackagedContracts& contracts, std::string_view prompt, std::string_view image_name,
                                    std::int64_t reference_count);

}  // namespace tessary::storage
