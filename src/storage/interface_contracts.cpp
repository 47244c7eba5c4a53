/*
 * Gives the process one shared set of contracts for the "web" folder and forwards the free
 * functions to it, apart from the video extensions, which are fixed in the code.
 */
#include "storage/interface_contracts.hpp"

#include "storage/storage_locations.hpp"

namespace tessary::storage {

std::filesystem::path interface_data_folder() { return resource_root() / "web"; }

storage::PackagedContracts& interface_contracts() {
  // Built on the first call, which C++ makes safe between threads. The folder is settled then, but
  // no contract file is read until a getter asks for it.
  static storage::PackagedContracts contracts(interface_data_folder());
  return contracts;
}

void load_interface_contracts() { (void)interface_contracts().image_extensions(); }

const storage::ExtensionSet& IMAGE_EXTENSIONS() { return interface_contracts().image_extensions(); }

const storage::ExtensionSet& VIDEO_EXTENSIONS() {
  static const storage::ExtensionSet extensions{".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};
  return extensions;
}

std::string tile_preserving_prompt(std::string_view prompt, std::string_view image_name) {
  // The added first argument selects the overload that takes the contracts, so this does not call
  // itself.
  return storage::tile_preserving_prompt(interface_contracts(), prompt, image_name);
}

std::string tile_editor_role_prompt(std::string_view prompt, std::string_view image_name,
                                    std::int64_t reference_count) {
  return storage::tile_editor_role_prompt(interface_contracts(), prompt, image_name, reference_count);
}

const core::Json& image_model_registry() { return interface_contracts().image_model_registry(); }

const core::Json& openai_image_personal_key_compatibility() {
  return interface_contracts().openai_image_personal_key_compatibility();
}

}  // namespace tessary::storage
