/*
 * Loads the contract files that ship with the interface and checks that the real data has the
 * members and types its readers rely on. Unlike a fixture with its own folder, it reads the
 * installed `web` folder, so a bad edit to a shipped file fails here.
 */
#include "storage/interface_contracts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/storage_locations.hpp"

namespace tessary::storage {
namespace {

// The contract files shipped in the interface folder are complete and agree
// with their side files.
TEST(InterfaceContracts, PackagedFilesAreUsable) {
  EXPECT_EQ(interface_data_folder(), resource_root() / "web");
  ASSERT_NO_THROW(load_interface_contracts());
  for (const char* extension : {".png", ".jpg", ".jpeg", ".webp", ".tif", ".tiff", ".heic"}) {
    EXPECT_TRUE(IMAGE_EXTENSIONS().contains(extension)) << extension;
  }

  const core::Json& registry = image_model_registry();
  EXPECT_TRUE(registry.at("version").is_number_integer());
  EXPECT_TRUE(registry.at("models").is_object());
  EXPECT_TRUE(registry.at("video_models").is_object());
  const core::Json& openai = openai_image_personal_key_compatibility();
  for (const char* member :
       {"output_format", "transparent_output_formats", "saved_size_choices", "legacy_fallback_size_count", "num_images",
        "extended_quality_settings_model", "standard_quality_settings_model", "background_settings_model"}) {
    EXPECT_TRUE(openai.contains(member)) << member;
  }
  // Both bounds must convert to integers; equal bounds pass, so a range with a single choice is
  // valid.
  EXPECT_LE(openai.at("num_images").at("minimum").get<int>(), openai.at("num_images").at("maximum").get<int>());

  const std::string& crop = interface_contracts().tile_crop_constraint();
  const std::string& role = interface_contracts().tile_reference_role_constraint();
  EXPECT_FALSE(crop.empty());
  EXPECT_FALSE(role.empty());
  // The tile name `photo_T002` brings in the shipped wording, and the prompt is trimmed. `photo`
  // is no tile, so its prompt comes back with both spaces.
  EXPECT_EQ(tile_preserving_prompt(" sharpen ", "photo_T002"), crop + "\n\nsharpen");
  EXPECT_EQ(tile_editor_role_prompt(" sharpen ", "photo_T002", 1), "sharpen\n\n" + role);
  EXPECT_EQ(tile_preserving_prompt(" sharpen ", "photo"), " sharpen ");
}

}  // namespace
}  // namespace tessary::storage
