#include "video/internal/export_delivery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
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

namespace {

// Large enough that a copy is a few system calls, small enough that the
// disk starts on the first part while the rest is copied.
constexpr std::size_t COPY_CHUNK_BYTES = std::size_t{4} << 20;

}  // namespace

fs::path export_folder(const executor::NodeContext& context, std::string_view configured) {
  std::string fallback = context.services().settings.load()->default_output_dir;
  if (core::strip_text(fallback).empty()) fallback = std::string(settings::DEFAULT_OUTPUT_DIR);
  return exports::resolve_export_root(configured, fallback);
}

void copy_into_export(const fs::path& source, int target_fd) {
  const core::UniqueFd from = core::open_file(source, O_RDONLY | O_NOFOLLOW);
  off_t written = 0;
  for (;;) {
    const ssize_t copied = ::copy_file_range(from.get(), nullptr, target_fd, nullptr, COPY_CHUNK_BYTES, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0 && written == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      // Another file system, or one without in-kernel copies.
      core::copy_descriptor_contents(from.get(), target_fd, source.string());
      return;
    }
    if (copied < 0) raise_os_error(errno, "copy", source.string());
    if (copied == 0) return;
    // The chunk goes towards the disk while the next one is copied, so the
    // sync before publication has little left to wait for.
    (void)::sync_file_range(target_fd, written, copied, SYNC_FILE_RANGE_WRITE);
    written += copied;
  }
}

core::TemporaryFile export_temporary(const ExportPlace& place, std::string_view extension) {
  fs::create_directories(place.folder);
  exports::remove_stale_export_temporaries(place.folder);
  return core::create_temporary_file(place.folder, "." + place.requested.stem().string() + ".", extension);
}

fs::path publish_export(executor::NodeContext& context, const ExportPlace& place, core::TemporaryFile& temporary) {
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
    context.emit("artifact", artifact);
  });
  return final_path;
}

}  // namespace tessary::video::internal
