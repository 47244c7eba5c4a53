#include "video/internal/export_delivery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/outside_file.hpp"
#include "core/text_rules.hpp"
#include "core/value.hpp"
#include "executor/run_services.hpp"
#include "exports/export_naming.hpp"
#include "exports/export_publication.hpp"
#include "settings/config_store.hpp"
#include "settings/export_folder.hpp"
#include "settings/settings_document.hpp"

namespace tessary::video::internal {

namespace fs = std::filesystem;

fs::path export_folder(const executor::NodeContext& context, std::string_view configured) {
  std::string fallback = context.services().settings.load()->default_output_dir;
  if (core::strip_text(fallback).empty()) fallback = std::string(settings::DEFAULT_OUTPUT_DIR);
  return exports::resolve_export_root(configured, fallback);
}

void copy_into_export(const fs::path& source, int target_fd) {
  const core::UniqueFd from = std::move(core::require_outside_file(source).fd);
  // Each piece goes towards the disk while the next one is copied, so the
  // sync before publication has little left to wait for.
  core::copy_descriptor_contents(from.get(), target_fd, source.string(), [&](std::uint64_t before, std::size_t piece) {
    (void)::sync_file_range(target_fd, static_cast<off_t>(before), static_cast<off_t>(piece), SYNC_FILE_RANGE_WRITE);
  });
}

core::TemporaryFile export_temporary(const ExportPlace& place, std::string_view extension) {
  fs::create_directories(place.folder);
  exports::remove_stale_export_temporaries(place.folder);
  return core::create_temporary_file(place.folder, "." + place.requested.stem().string() + ".", extension);
}

fs::path publish_export(executor::NodeContext& context, const ExportPlace& place, core::TemporaryFile& temporary,
                        std::string_view content_sha256) {
  if (temporary.fd) {
    core::fsync_descriptor(temporary.fd.get());
    core::restrict_file_to_owner(temporary.fd.get());
    temporary.fd.close();
  } else {
    {
      const core::UniqueFd written = core::open_file(temporary.path, O_RDONLY | O_NOFOLLOW);
      core::fsync_descriptor(written.get());
    }
    core::restrict_file_to_owner(temporary.path);
  }
  fs::path final_path;
  context.publish([&] {
    if (place.overwrite) {
      core::rename_file(temporary.path, place.requested);
      final_path = place.requested;
      core::sync_directory_if_supported(place.folder);
    } else {
      // Syncs the folder itself once the name is taken.
      final_path = exports::publish_new_export(temporary.path, place.requested);
    }
    temporary.commit();
    context.record_exported_file(final_path);
    core::Mapping event;
    event.set("path", core::Value(final_path.string()));
    event.set("message", core::Value("Exported " + final_path.filename().string()));
    context.emit("exported", event);
    // The written file is the job's artifact, counted in its records as
    // every exported image is.
    core::Mapping artifact;
    artifact.set("path", core::Value(final_path.string()));
    artifact.set("name", core::Value(final_path.filename().string()));
    artifact.set("content_sha256", core::Value(std::string(content_sha256)));
    context.emit("artifact", artifact);
  });
  return final_path;
}

}  // namespace tessary::video::internal
