#include "video/internal/capture_module.hpp"

#include "core/program_module.hpp"

namespace tessary::video::internal {

std::unique_ptr<CaptureSource> open_ffmpeg_capture(const std::filesystem::path& path) {
  static core::ProgramModule module(CAPTURE_MODULE_FILE, CAPTURE_MODULE_ENTRY);
  return module.table<CaptureModule>("Video frames cannot be read here").open(path.string());
}

}  // namespace tessary::video::internal
