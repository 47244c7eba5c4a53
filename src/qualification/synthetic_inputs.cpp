/*
 * Fills a buffer with one repeated pixel and passes it to the image encoder to get PNG or JPEG
 * bytes; a separate function puts bytes into a newly created file.
 */
#include "qualification/synthetic_inputs.hpp"

#include <fcntl.h>

#include <vector>

#include "core/file_primitives.hpp"
#include "image_io/image_encode.hpp"

namespace tessary::qualification {

namespace {

// `N` is both the channel count and the stride through the buffer.
template <std::size_t N>
std::string flat_image(int width, int height, const std::array<std::uint8_t, N>& sample, std::string_view format,
                       const image_io::SaveOptions& options) {
  std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * N);
  // A 2 by 1 RGBA image has 8 samples, so `at` takes 0 and 4.
  for (std::size_t at = 0; at < samples.size(); at += N) {
    for (std::size_t channel = 0; channel < N; ++channel) samples[at + channel] = sample[channel];
  }
  // Only 4 channels select RGBA; every other `N` is labelled RGB, so pass 3 or 4.
  const auto order = N == 4 ? image_io::SampleOrder::rgba : image_io::SampleOrder::rgb;
  return image_io::encode_image_bytes(image_io::CodecImage::owning(width, height, 8, order, std::move(samples)), format,
                                      options);
}

}  // namespace

std::string flat_png(int width, int height, std::array<std::uint8_t, 4> rgba) {
  return flat_image(width, height, rgba, "png", {});
}

std::string flat_jpeg(int width, int height, std::array<std::uint8_t, 3> rgb, int quality) {
  image_io::SaveOptions options;
  options.jpeg_quality = quality;
  return flat_image(width, height, rgb, "jpeg", options);
}

void create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  core::UniqueFd file = core::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  // Access is narrowed while the file is still empty, before the first byte goes in.
  core::restrict_file_to_owner(file.get());
  core::write_all(file.get(), bytes);
  core::fsync_descriptor(file.get());
  file.close();
}

}  // namespace tessary::qualification
