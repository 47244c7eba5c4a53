/*
 * Lays out the folders and first settings a smoke run works in, then copies the packaged plug-ins
 * over them. Folders are handled from the outside in, so a path that is not a folder is refused
 * before anything is written under it. A repeated run keeps the existing settings but refreshes
 * the plug-ins.
 */
#include "qualification/smoke_profile.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "core/error.hpp"
#include "settings/config_store.hpp"
#include "settings/settings_document.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::qualification {

namespace fs = std::filesystem;

namespace {

// Creates `folder` when missing; anything else than a folder under that
// name (a link to one included) is refused.
void require_folder(const fs::path& folder) {
  // lstat examines the name itself, so a link to a folder fails the S_ISDIR test.
  struct stat status {};
  if (::lstat(folder.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) throw ValueError("Kiv's smoke-test root must be a folder.");
    return;
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) raise_os_error(error.value(), "create " + folder.string(), folder.string());
}

void merge_plugins(const fs::path& packaged, const fs::path& target) {
  std::error_code error;
  // Returns before the target is created when the source is missing or a link.
  if (!fs::is_directory(fs::symlink_status(packaged, error))) return;
  require_folder(target);
  // Same-named files are replaced; files found only in the target stay.
  fs::copy(packaged, target,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::skip_symlinks, error);
  if (error) raise_os_error(error.value(), "copy the packaged plug-ins into " + target.string(), target.string());
}

}  // namespace

fs::path smoke_support_root(const fs::path& root) {
  // With the working folder /tmp, "run" gives /tmp/run/Desktop Support.
  return fs::absolute(root).lexically_normal() / std::string(SMOKE_SUPPORT_FOLDER);
}

fs::path prepare_smoke_profile(const fs::path& root, const fs::path& packaged_plugins) {
  const fs::path smoke_root = fs::absolute(root).lexically_normal();
  require_folder(smoke_root);
  const fs::path data_root = smoke_root / std::string(storage::TESSARY_DATA_LABEL);
  require_folder(data_root);

  const fs::path config = data_root / "config.json";
  struct stat status {};
  // Any existing entry, even a dangling link, skips the save.
  if (::lstat(config.c_str(), &status) != 0) {
    settings::ConfigStore store(config);
    store.save(settings::TessaryConfig().with_changes([&](settings::SettingValues& values) {
      values.default_output_dir = (smoke_root / "Exports").string();
      values.notify_on_finish = false;
      values.notify_sound = false;
    }));
  }
  merge_plugins(packaged_plugins, data_root / "plugins");
  return data_root;
}

}  // namespace tessary::qualification
