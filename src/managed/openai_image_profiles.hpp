// openai_image_profiles.hpp — the OpenAI image profiles of managed runs and
// the pricing tiers of OpenAI image plans.
//
// Managed OpenAI image operations come in two generations. The v1
// operations (ids "openai_..._v1") fix their sizes, qualities and fidelities
// here. The later ones are bound to a profile of the packaged document
// "web/openai_image_execution_profiles.json", which says per operation which
// model and profile it uses and per profile which aspects, resolutions,
// sizes, formats, qualities, image counts and backgrounds it allows. The
// document is accepted only when the SHA-256 of its exact bytes equals the
// text of its ".sha256" side file (compared exactly: an upper-case digest
// is a mismatch), and a profile is used only when it agrees with the image
// model registry, the operation bindings and the node types that may carry
// out the operation (their `reviewed_plan` role, never a list of ids here).
//
// The document is read on first use and kept for the life of the object; a
// failed read is not kept, so the next use reads again. Document, registry
// and binding failures raise; a profile or plan that does not fit answers
// nothing, so the plan check refuses it.
//
// Any thread may call; concurrent first uses may each read the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "managed/internal/loaded_once.hpp"
#include "providers/gpt_image_size.hpp"

namespace tessary::graph {
class NodeRegistry;
}  // namespace tessary::graph

namespace tessary::storage {
class PackagedContracts;
}  // namespace tessary::storage

namespace tessary::managed {

class OperationBindings;

inline constexpr std::string_view OPENAI_IMAGE_PROFILES_DOCUMENT = "web/openai_image_execution_profiles.json";
inline constexpr std::string_view OPENAI_IMAGE_PROFILES_DIGEST = "web/openai_image_execution_profiles.sha256";

// True when `list` is a non-empty list of texts, each in `reference` (a list
// of texts), at strictly increasing positions of it (no repeats, same
// order).
bool is_ordered_subset(const core::Json& list, const core::Json& reference);

class OpenAiImageProfiles {
 public:
  // `contracts` gives the image model registry (its digest checked),
  // `bindings` the operation bindings, `registry` the node types; all must
  // outlive this object.
  OpenAiImageProfiles(std::filesystem::path resource_root, storage::PackagedContracts& contracts,
                      const OperationBindings& bindings, const graph::NodeRegistry& registry);
  ~OpenAiImageProfiles();

  // The operation's entry with its profile under "profile", or nothing when
  // the operation has no valid profile for this schema version (an integer,
  // booleans and floats never match), model (compared lower-cased) and
  // editing flag. RuntimeError "OpenAI image profile projection digest
  // mismatch", ValueError "OpenAI image profile resource is unavailable",
  // the files' own errors, and the registry's and bindings' failures.
  std::optional<core::Json> native_openai_image_profile(std::string_view operation_id,
                                                        const core::Json& operation_schema_version,
                                                        std::optional<std::string> model = std::nullopt,
                                                        std::optional<bool> editing = std::nullopt) const;

  // The pricing tier of an OpenAI image plan, recomputed from the node's
  // parameters; nothing when the plan's `creative_settings` (in
  // `provider_inputs`) or the parameters do not fit the operation. v1
  // operations use the fixed lists; the others their profile (raising as
  // `native_openai_image_profile` does).
  std::optional<std::string> native_openai_image_plan_tier(std::string_view operation_id, const core::Mapping& params,
                                                           const core::Json& provider_inputs, bool editing,
                                                           std::int64_t input_count,
                                                           std::optional<providers::PixelSize> source,
                                                           const core::Json& operation_schema_version) const;

  struct Document;

 private:
  std::shared_ptr<const Document> document() const;
  std::shared_ptr<const Document> load() const;

  std::filesystem::path root_;
  storage::PackagedContracts& contracts_;
  const OperationBindings& bindings_;
  const graph::NodeRegistry& registry_;
  internal::LoadedOnce<Document> loaded_;
};

}  // namespace tessary::managed
