// provider_input_preparation.hpp — the bounded, immutable transport copy of
// an image that goes to a cloud provider.
//
// `prepare_provider_images` encodes each input in a format the caller
// accepts and within a byte limit, shrinking the pixels only when no
// encoding fits. In adaptive mode a quality-90 4:4:4 JPEG is sent when the
// closeness screen finds it indistinguishable; otherwise the shortest of the
// lossless candidates (PNG at two levels, exact lossless WebP, or the user's
// own file when it holds the same pixels and nothing else). Masks, alpha and
// samples above 8 bits never pass through a lossy encoding, and the only
// metadata a copy ever carries is the colour profile chunk this module
// writes: a user's file goes out unchanged only when the container screen
// (image_io/container_metadata.hpp) finds nothing in it but pixels.
//
// `upload_prepared_provider_file` does the same for a file on disk and hands
// a temporary copy to the caller's upload operation (the fal client's file
// upload), removing it whatever happens.
//
// Pixel arrays are cv::Mat of 8-bit or 16-bit samples: one grey channel, or
// three (BGR) or four (BGRA) channels. Nothing here keeps state; any thread
// may prepare inputs, and several at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tessary::providers {

// The default byte limit of one prepared image (16 MiB).
inline constexpr std::int64_t PROVIDER_INPUT_BYTES = 16'777'216;
// The largest accepted width x height of an input.
inline constexpr std::int64_t MAX_INPUT_PIXELS = 64'000'000;
// The version of these rules; callers that store prepared copies make it part
// of the copies' identity.
inline constexpr int PREPARATION_VERSION = 1;
// Arrays larger than this (height x width x channels x bytes per sample) are
// never handed whole to an in-memory encoder.
inline constexpr std::int64_t STREAM_PNG_THRESHOLD_BYTES = 134'217'728;

// One transport copy. Immutable.
class PreparedImage {
 public:
  PreparedImage(std::string content, int width, int height, int original_width, int original_height,
                std::string content_type);

  // The encoded file.
  const std::string& content() const noexcept { return content_; }
  // The encoded image's size and the input's.
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  int original_width() const noexcept { return original_width_; }
  int original_height() const noexcept { return original_height_; }
  // "image/png", "image/jpeg" or "image/webp".
  const std::string& content_type() const noexcept { return content_type_; }
  // Lowercase hex SHA-256 of the content (callers name the copy by it).
  const std::string& sha256() const noexcept { return sha256_; }
  // The encoded size differs from the input's.
  bool resized() const noexcept { return width_ != original_width_ || height_ != original_height_; }

 private:
  std::string content_;
  int width_;
  int height_;
  int original_width_;
  int original_height_;
  std::string content_type_;
  std::string sha256_;
};

// ValueError "The image exceeds the safe decoded-pixel limit." unless both
// sides are at least 1 and width x height is at most MAX_INPUT_PIXELS.
void validate_dimensions(std::int64_t width, std::int64_t height);

struct PrepareOptions {
  // The most bytes one prepared image may have (at least 128).
  std::int64_t byte_limit = PROVIDER_INPUT_BYTES;
  // The first image is a source and the others masks of its size: all are
  // shrunk together and share one budget (the aggregate limit, else the
  // byte limit).
  bool aligned = false;
  // Allows the screened JPEG, lossless WebP and the compact PNG levels;
  // without it a PNG at OpenCV's default settings is tried first.
  bool adaptive = false;
  // A non-empty subset of "image/png", "image/jpeg", "image/webp".
  std::vector<std::string> allowed_types = {"image/png"};
  // Per image, the bytes of the file it was decoded from (the caller keeps
  // them alive), or nothing: a byte-identical, metadata-free original may go
  // out unchanged.
  std::optional<std::vector<std::optional<std::string_view>>> original_contents;
  // An upper bound on the sum of all encoded sizes (at least 128).
  std::optional<std::int64_t> aggregate_byte_limit;
};

// One transport copy per image, in order. Every refusal is a ValueError
// with a fixed message (invalid limits, formats or original list, pixels
// that are not 8/16-bit images of 1, 3 or 4 channels, the pixel limit,
// mismatched aligned sizes, an edit mask that would lose pixels, nothing
// fitting the limit); nothing is partly returned.
std::vector<PreparedImage> prepare_provider_images(const std::vector<cv::Mat>& images,
                                                   const PrepareOptions& options = {});

// Sends a local file to a provider's file store and returns what it answers
// (the uploaded file's URL).
using ProviderFileUpload = std::function<std::string(const std::filesystem::path& file)>;

// Uploads a transport copy of the image file `source` through `upload_file`:
// the file's own bytes when it is a one-frame PNG, JPEG or WebP within the
// byte limit whose only metadata is an ICC profile, else the image prepared
// in adaptive mode (PNG only when it has a profile, which then travels as our
// iCCP chunk right after the header chunk; PNG or JPEG otherwise). The copy
// is a temporary file "kiv-provider-input-*" in `work_folder`, removed on
// every path; what `upload_file` raises passes through unchanged. ValueError
// "Animated images are not supported as provider inputs." for more than one
// frame, and the preparation's and decoder's errors.
std::string upload_prepared_provider_file(const ProviderFileUpload& upload_file, const std::filesystem::path& source,
                                          const std::filesystem::path& work_folder,
                                          std::int64_t byte_limit = PROVIDER_INPUT_BYTES);

}  // namespace tessary::providers
