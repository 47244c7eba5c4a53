// managed_3d_settings.hpp — the canonical settings and billable settings of
// managed 3D generations.
//
// Which settings a 3D model takes, and how each is checked, is data: the
// packaged contract "web/managed_3d_settings_contract.json" maps each model
// id to its rules, an object from settings key to rule in the order the keys
// are produced. A rule is tried as text (the prompt, `text` with
// `maximum_bytes`), then as a boolean (its `default` is one), then as a
// choice (`choices`, compared as text), and otherwise as a number
// (`minimum`, `maximum`, `integer`); `param` names the node parameter when
// it differs from the key and `mapping` replaces a text value it lists. The
// contract is read on first use and kept for the life of the object; a
// failed read is not kept.
//
// The billable settings the account service prices follow the model: a
// `pricing_tier` for the models with price tiers, `output_count` "1" for the
// others; both are decimal texts.
//
// Every refusal is a ValueError with the fixed message quoted below. Any
// thread may call; concurrent first uses may each read the file.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "managed/internal/loaded_once.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::managed {

inline constexpr std::string_view MANAGED_3D_SETTINGS_CONTRACT = "web/managed_3d_settings_contract.json";

class Managed3dSettings {
 public:
  // Reads `<resource_root>/web/managed_3d_settings_contract.json` when first
  // asked.
  explicit Managed3dSettings(std::filesystem::path resource_root);
  ~Managed3dSettings();

  // The settings of `model` from the node's parameters and its inputs by
  // port (the `prompt` input first). ValueErrors "3D settings model is
  // unavailable", "3D prompt is invalid", "3D boolean is invalid", "3D
  // choice is invalid", "3D number is invalid", "Smart topology accepts at
  // most 15000 polygons", "Tripo quad output is not GLB"; "3D settings
  // contract is unavailable" for a contract that is no object of rule
  // objects, and the file's own errors.
  core::Json native_3d_settings(std::string_view model, const core::Mapping& params,
                                const core::Mapping& inputs) const;

  struct Contract;

 private:
  std::shared_ptr<const Contract> contract() const;
  std::shared_ptr<const Contract> load() const;

  std::filesystem::path file_;
  internal::LoadedOnce<Contract> loaded_;
};

// The billable settings of a model's settings. ValueError "3D billable
// settings are invalid" for a trellis-2 resolution outside 512, 1024, 1536.
core::Json native_3d_billable_settings(std::string_view model, const core::Json& settings);
// For operations that accept reference images: meshy-6 is priced by
// whether it textures.
core::Json native_3d_multi_billable_settings(std::string_view model, const core::Json& settings);
// For single-image operations: meshy-6 is priced by texturing only on its
// own image-to-3D operation.
core::Json native_3d_single_billable_settings(std::string_view model, const core::Json& settings,
                                              std::string_view operation_id);

}  // namespace tessary::managed
