// What a start of the program maps before main: none of the libraries that
// only some work needs (they are in modules opened at first use, or reached
// through the build's stand-ins that load them at their first call), and the
// BLAS OpenCV's core library names resolves to the build's forwarding
// library, so OpenBLAS is not mapped either.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::desktop::launch_libraries_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The loader's own list of what it maps for the program before main.
std::string libraries_before_main() {
  const std::string command = std::string("LD_TRACE_LOADED_OBJECTS=1 '") + TESSARY_PROGRAM + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
  ::pclose(pipe);
  return text;
}

// Libraries only some work needs, each named for its whole tree: in modules
// opened at first use, or loaded at their first call.
constexpr const char* LOADED_LATER[] = {"libopencv_imgcodecs.so",
                                        "libopencv_videoio.so",
                                        "libopencv_dnn.so",
                                        "libopencv_objdetect.so",
                                        "libopencv_video.so",
                                        "libgdal.so",
                                        "libgstreamer-1.0.so",
                                        "libprotobuf.so",
                                        "libtorch",
                                        "libopenblas.so",
                                        "libwebkit2gtk-4.1.so",
                                        "libgtk-3.so",
                                        "libheif.so",
                                        "libx265.so",
                                        "libcurl.so",
                                        "libgnutls.so",
                                        "libkrb5.so",
                                        "libcairo.so",
                                        "libpango-1.0.so",
                                        "libpangocairo-1.0.so",
                                        "libharfbuzz.so",
                                        "libfribidi.so",
                                        "libfontconfig.so",
                                       
                                        "libnotify.so",
                                        "libgdk_pixbuf-2.0.so",
                                        "libsecret-1.so",
                                        "libgcrypt.so",
                                        "libzip.so",
                                        "libbz2.so",
                                        "libtiff.so",
                                        "libgif.so",
                                        "libwebp.so",
                                        "libopencv_features2d.so",
                                        "libopencv_calib3d.so",
                                        "libopencv_flann.so",
                                        "libopencv_photo.so"};

TEST(LaunchLibraries, OnlySomeWorksLibrariesWaitForTheirFirstUse) {
  const std::string mapped = libraries_before_main();
  ASSERT_THAT(mapped, HasSubstr("libopencv_core.so"));
  for (const char* later : LOADED_LATER) {
    EXPECT_THAT(mapped, Not(HasSubstr(later))) << later;
  }
}

TEST(LaunchLibraries, OpenCvsBlasIsTheForwardingLibrary) {
  const std::string mapped = libraries_before_main();
  const fs::path program_folder = fs::path(TESSARY_PROGRAM).parent_path();
  // Both names are one file, listed once under the name asked for first.
  int forwarded = 0;
  std::istringstream lines(mapped);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("libblas.so.3") == std::string::npos && line.find("liblapack.so.3") == std::string::npos) continue;
    EXPECT_THAT(line, HasSubstr("/lazy_blas/lib"));
    ++forwarded;
  }
  EXPECT_GE(forwarded, 1);
  for (const char* module : {"libtessary_image_codecs.so", "libtessary_video_capture.so", "libtessary_vision.so",
                             "libtessary_features.so", "libtessary_local_networks.so", "libtessary_window.so"}) {
    EXPECT_TRUE(fs::is_regular_file(program_folder / module)) << module;
  }
}

}  // namespace
}  // namespace tessary::desktop::launch_libraries_test
