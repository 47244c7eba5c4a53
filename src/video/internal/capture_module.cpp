#include "video/internal/capture_module.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/program_module.hpp"

namespace tessary::video::internal {

std::unique_ptr<CaptureSource> open_ffmpeg_capture(const std::filesystem::path& path) {
  static core::ProgramModule module(kCaptureModuleFile, kCaptureModuleEntry);
  const core::ModuleEntry& opened = module.entry();
  const CaptureModule* table =
      opened.address != nullptr ? reinterpret_cast<CaptureModuleEntry>(opened.address)() : nullptr;
  if (table == nullptr) {
    throw RuntimeError(
        fmt::format("Video frames cannot be read here: the video reader module {} could not be "
                    "loaded ({}).",
                    module.path().string(), opened.address != nullptr ? "its entry answered nothing" : opened.failure));
  }
  return table->open(path.string());
}

}  // namespace tessary::video::internal
