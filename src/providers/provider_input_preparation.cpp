/*
 * Turns pixel arrays into encoded copies that fit a byte limit, and hands such a copy of a file on
 * disk to an upload callback. Arguments are checked first; then each image, or an aligned source
 * with its masks, goes through rounds that encode candidates, pick the shortest and compare it
 * with the limits. While the result is too large, the next round works on pixels shrunk again from
 * the untouched inputs. The upload path either sends the file's own bytes or decodes it, runs the
 * same preparation and inserts the colour profile chunk afterwards. No state outlives a call.
 */
#include "providers/provider_input_preparation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "image_io/container_metadata.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "providers/provider_input_encoders.hpp"

namespace tessary::providers {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PNG_TYPE = "image/png";
constexpr std::string_view JPEG_TYPE = "image/jpeg";
constexpr std::string_view WEBP_TYPE = "image/webp";
// Counts the full-size round too, so at most 23 shrinks follow it.
constexpr int MAX_ROUNDS = 24;
constexpr std::int64_t MIN_BYTE_LIMIT = 128;
constexpr std::int64_t LEVEL_9_MAX_PIXELS = 262'144;
constexpr std::int64_t WEBP_MAX_PIXELS = 4'000'000;
// The 8-byte signature and the 25-byte header chunk open every PNG.
constexpr std::size_t PNG_PROFILE_OFFSET = 33;
constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

// elemSize covers all channels and sample bytes, so 16-bit BGRA counts 8 bytes a pixel and reaches
// the streaming threshold at 16,777,216 pixels.
std::int64_t array_bytes(const cv::Mat& pixels) {
  return static_cast<std::int64_t>(pixels.total()) * static_cast<std::int64_t>(pixels.elemSize());
}
std::int64_t pixel_count(const cv::Mat& pixels) { return static_cast<std::int64_t>(pixels.total()); }

bool allows(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// A BGRA array whose alpha is full everywhere (an 8-bit array is asked).
bool alpha_all_full(const cv::Mat& pixels) {
  // Three-channel arrays answer false as well, so a caller that wants "no alpha in use" has to
  // test the channel count separately.
  if (pixels.channels() != 4) return false;
  cv::Mat alpha;
  cv::extractChannel(pixels, alpha, 3);
  // The minimum decides: a single 8-bit alpha sample of 254 is enough to answer false. minMaxLoc
  // needs one channel when it works on a whole array, hence the extracted plane.
  double lowest = 0;
  cv::minMaxLoc(alpha, &lowest);
  return lowest >= (pixels.depth() == CV_16U ? 65535.0 : 255.0);
}

// The encoders' view of an 8-bit BGR or BGRA array (contiguous rows).
image_io::CodecImage codec_view(const cv::Mat& pixels) {
  // The image below is given no row stride, so rows with padding between them must be packed
  // first.
  cv::Mat contiguous = pixels.isContinuous() ? pixels : pixels.clone();
  // Copying a cv::Mat shares its buffer by reference count, so a buffer that the Mat owns, such as
  // the clone, stays alive as long as the image holds `owner`.
  auto holder = std::make_shared<cv::Mat>(contiguous);
  image_io::CodecImage image;
  image.width = contiguous.cols;
  image.height = contiguous.rows;
  image.bit_depth = 8;
  image.order = contiguous.channels() == 4 ? image_io::SampleOrder::bgra : image_io::SampleOrder::bgr;
  // Must be read before the holder is moved away below, which leaves the pointer null.
  image.data = holder->data;
  image.owner = std::move(holder);
  return image;
}

// Wraps the bytes without copying them and turns an OpenCV exception into an empty array, which
// same_samples then finds unequal to any real image.
cv::Mat opencv_decode(std::string_view bytes, int flags) {
  try {
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
    return image_io::imdecode(buffer, flags);
  } catch (const cv::Exception&) {
    return {};
  }
}

// The type comparison covers depth and channel count, so BGR and BGRA never match, even with the
// same colours. Rows are compared one by one because either array may have padding after each row,
// which must not count.
bool same_samples(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  const std::size_t row = static_cast<std::size_t>(a.cols) * a.elemSize();
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), row) != 0) return false;
  }
  return true;
}

// A candidate encoding: the bytes, or for an over-limit streamed PNG only
// the length it would have had (never returned).
struct Candidate {
  // Points at one of the constants above, so it stays valid however long the candidate lives.
  std::string_view type;
  std::optional<std::string> bytes;
  std::uint64_t length = 0;
};

Candidate with_bytes(std::string_view type, std::string bytes) {
  // Taken before the move, because the braces below are evaluated from left to right and the
  // string would already be emptied when its size was asked.
  const std::uint64_t length = bytes.size();
  return {type, std::move(bytes), length};
}

// OpenCV's PNG writer at `level` (its default settings for nothing).
std::optional<std::string> opencv_png(const cv::Mat& pixels, std::optional<int> level) {
  std::vector<int> parameters;
  if (level) parameters = {cv::IMWRITE_PNG_COMPRESSION, *level};
  std::vector<std::uint8_t> encoded;
  try {
    if (!image_io::imencode(".png", pixels, encoded, parameters)) return std::nullopt;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  return std::string(encoded.begin(), encoded.end());
}

// For the PNG that a round depends on: failure ends the preparation, while a failed level 9
// attempt in `candidates` just drops out.
Candidate required_png(const cv::Mat& pixels, std::optional<int> level) {
  std::optional<std::string> png = opencv_png(pixels, level);
  if (!png) throw ValueError("The provider input could not be encoded.");
  return with_bytes(PNG_TYPE, std::move(*png));
}

// What one preparation call decided once for all its images.
struct Plan {
  std::int64_t byte_limit = PROVIDER_INPUT_BYTES;
  bool adaptive = false;
  // prepare_group takes its plan by value and may strike JPEG from this list, so the change stays
  // within one group.
  std::vector<std::string> allowed;
};

// The quality-90 4:4:4 JPEG, when the screen lets it stand in for the pixels.
std::optional<Candidate> screened_jpeg(const cv::Mat& pixels) {
  std::string jpeg;
  try {
    image_io::SaveOptions options;
    options.jpeg_quality = 90;
    options.jpeg_chroma_444 = true;
    options.jpeg_optimize_coding = true;
    jpeg = image_io::encode_image_bytes(codec_view(pixels), "jpeg", options);
  } catch (const Error&) {
    return std::nullopt;
  }
  // Only the rows of the screen's windows are decoded: runs of overlapping
  // windows make one band each.
  const std::vector<cv::Rect> windows = jpeg_screen_windows(pixels.size());
  // Each pair is a first row and a row count. Windows come sorted by top, so comparing with the
  // last band is enough. Windows of 256 rows at tops 0 and 200 give max(256, 200 + 256 - 0) = 456
  // rows, band (0, 456); one at top 600 lies beyond row 456 and opens a new band.
  std::vector<std::pair<int, int>> bands;
  for (const cv::Rect& window : windows) {
    if (!bands.empty() && window.y <= bands.back().first + bands.back().second) {
      bands.back().second = std::max(bands.back().second, window.y + window.height - bands.back().first);
    } else if (bands.empty() || window.y > bands.back().first) {
      bands.emplace_back(window.y, window.height);
    }
  }
  std::optional<std::vector<image_io::PixelArray>> decoded;
  try {
    decoded = image_io::decode_jpeg_row_bands(jpeg, pixels.cols, pixels.rows, bands);
  } catch (const Error&) {
    decoded.reset();
  }
  if (!decoded) return std::nullopt;
  // Each window lies wholly inside one band, and a band's row 0 is image row `first`: a window at
  // 650 in a band from 600 starts at local row 50. The result is a view into `decoded`, which must
  // outlive the comparison.
  const auto decoded_window = [&](const cv::Rect& window) {
    for (std::size_t b = 0; b < bands.size(); ++b) {
      if (window.y >= bands[b].first && window.y + window.height <= bands[b].first + bands[b].second) {
        const cv::Mat band = image_io::mat_view((*decoded)[b]);
        return band(cv::Rect(window.x, window.y - bands[b].first, window.width, window.height));
      }
    }
    return cv::Mat();
  };
  if (!jpeg_windows_are_close(pixels, windows, decoded_window)) return std::nullopt;
  return with_bytes(JPEG_TYPE, std::move(jpeg));
}

// The user's own file, when it may go out unchanged.
std::optional<Candidate> original_file(const cv::Mat& pixels, std::string_view bytes, const Plan& plan) {
  std::optional<image_io::ImageHeader> header;
  try {
    header = image_io::read_image_header_from_bytes(bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!header) return std::nullopt;
  // Stands outside the try block on purpose of control flow: a header that declares too many
  // pixels ends the whole preparation with a ValueError, before any decoding, instead of merely
  // dropping this candidate.
  validate_dimensions(header->width, header->height);
  if (header->width != pixels.cols || header->height != pixels.rows) return std::nullopt;
  std::string_view type;
  if (header->format == "PNG") {
    type = PNG_TYPE;
  } else if (header->format == "JPEG") {
    type = JPEG_TYPE;
  } else if (header->format == "WEBP") {
    type = WEBP_TYPE;
  } else {
    return std::nullopt;
  }
  // In adaptive mode the user's own JPEG is not offered; a JPEG then comes from screened_jpeg
  // alone.
  if (!allows(plan.allowed, type) || (type == JPEG_TYPE && plan.adaptive)) return std::nullopt;
  const auto screen = image_io::screen_container_metadata(bytes);
  if (!screen || !screen->only_pixels(/*allow_profile=*/false)) return std::nullopt;
  // IMREAD_UNCHANGED keeps alpha and 16-bit samples; the default flags would give 8-bit BGR and
  // make such files look different from their pixels.
  const cv::Mat decoded = opencv_decode(bytes, cv::IMREAD_UNCHANGED);
  bool equal = same_samples(decoded, pixels);
  // A file without alpha may have been expanded to BGRA by the caller. With full alpha nothing is
  // lost by leaving it out, so the colours alone are compared.
  if (!equal && pixels.channels() == 4 && decoded.channels() == 3 && alpha_all_full(pixels)) {
    cv::Mat colour;
    cv::cvtColor(pixels, colour, cv::COLOR_BGRA2BGR);
    equal = same_samples(decoded, colour);
  }
  if (!equal) return std::nullopt;
  return with_bytes(type, std::string(bytes));
}

// Exact lossless WebP, kept only when it decodes back to the same array.
std::optional<Candidate> lossless_webp(const cv::Mat& pixels) {
  std::string webp;
  try {
    image_io::SaveOptions options;
    options.webp_lossless = true;
    // Keeps the colours under fully transparent pixels, which WebP may otherwise change even in
    // lossless mode; the sample comparison below would then reject the result.
    options.webp_exact = true;
    options.webp_method = 0;
    webp = image_io::encode_image_bytes(codec_view(pixels), "webp", options);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!same_samples(opencv_decode(webp, cv::IMREAD_UNCHANGED), pixels)) return std::nullopt;
  return with_bytes(WEBP_TYPE, std::move(webp));
}

// Gathers the encodings that one array may go out as at its present size. The list may come back
// empty, for example for 16-bit pixels when only WebP is allowed, and the caller has to handle
// that.
std::vector<Candidate> candidates(const cv::Mat& pixels, bool mask, std::optional<std::string_view> original,
                                  const Plan& plan) {
  std::vector<Candidate> list;
  const bool eight_bit = pixels.depth() == CV_8U;
  const bool in_memory = array_bytes(pixels) <= STREAM_PNG_THRESHOLD_BYTES;
  // Masks, 16-bit samples, grey images and alpha that is in use are kept away from the lossy
  // encoder here.
  if (plan.adaptive && !mask && eight_bit && allows(plan.allowed, JPEG_TYPE) &&
      (pixels.channels() == 3 || alpha_all_full(pixels))) {
    if (auto jpeg = screened_jpeg(pixels)) {
      list.push_back(std::move(*jpeg));
      // An accepted JPEG ends the search: it is not weighed against the lossless candidates, even
      // if one of them would be shorter.
      return list;
    }
  }
  if (original) {
    if (auto file = original_file(pixels, *original, plan)) list.push_back(std::move(*file));
  }
  if (allows(plan.allowed, PNG_TYPE)) {
    if (!in_memory) {
      // Over the limit this may bring back a length without bytes. That length still serves
      // prepare_group in working out how far to shrink.
      image_io::BoundedPng png = bounded_png(pixels, static_cast<std::uint64_t>(plan.byte_limit));
      list.push_back({PNG_TYPE, std::move(png.bytes), png.length});
    } else {
      list.push_back(required_png(pixels, plan.adaptive ? std::optional<int>(3) : std::nullopt));
    }
    // Level 9 is slow, so it is tried on small arrays: 512 x 512 is exactly the 262,144 pixels
    // allowed, 512 x 513 is over.
    if (in_memory && pixel_count(pixels) <= LEVEL_9_MAX_PIXELS) {
      if (auto png = opencv_png(pixels, 9)) list.push_back(with_bytes(PNG_TYPE, std::move(*png)));
    }
  }
  if (plan.adaptive && eight_bit && pixel_count(pixels) <= WEBP_MAX_PIXELS && allows(plan.allowed, WEBP_TYPE) &&
      (pixels.channels() == 3 || pixels.channels() == 4)) {
    if (auto webp = lossless_webp(pixels)) list.push_back(std::move(*webp));
  }
  return list;
}

// The foreground of a mask: alpha above 0 when it has four channels and
// uses its alpha, else any non-zero colour (or grey) sample.
cv::Mat foreground(const cv::Mat& mask, bool by_alpha) {
  cv::Mat out;
  if (by_alpha) {
    cv::Mat alpha;
    cv::extractChannel(mask, alpha, 3);
    return alpha > 0;
  }
  if (mask.channels() == 1) return mask != 0;
  std::vector<cv::Mat> planes;
  cv::split(mask, planes);
  out = planes[0] != 0;
  // Stops before a fourth channel: this branch is reached with alpha that is full everywhere,
  // which would turn every pixel into foreground.
  for (int c = 1; c < std::min(3, mask.channels()); ++c) out |= planes[static_cast<std::size_t>(c)] != 0;
  return out;
}

// The shrunk mask, scaled back with nearest-neighbour, must still cover
// every foreground pixel of the input.
void check_mask_survives(const cv::Mat& input, const cv::Mat& shrunk) {
  // Decided once from the input and used for both masks. Shrinking may drop the few pixels whose
  // alpha is not full, and the shrunk mask judged by itself would then be read by colour instead.
  const bool by_alpha = input.channels() == 4 && !alpha_all_full(input);
  cv::Mat restored;
  cv::resize(shrunk, restored, input.size(), 0, 0, cv::INTER_NEAREST);
  // Only lost pixels count; foreground that grows is accepted. Shrinking 4 columns to 2 samples
  // columns 0 and 2, so a mark in column 1 alone disappears and is refused, while one in column 0
  // comes back as columns 0 and 1.
  const cv::Mat lost = foreground(input, by_alpha) & ~foreground(restored, by_alpha);
  if (cv::countNonZero(lost) > 0) {
    throw ValueError("The edit mask cannot be resized safely within the input limit.");
  }
}

// One image, or an aligned source with its masks.
std::vector<PreparedImage> prepare_group(const std::vector<cv::Mat>& inputs,
                                         const std::vector<std::optional<std::string_view>>& originals, Plan plan,
                                         bool aligned, std::optional<std::int64_t> aggregate) {
  // One profiled file bars JPEG for the whole group. If JPEG was the sole allowed type, no
  // candidate remains and the first round throws. An original whose header cannot be read does not
  // count as profiled.
  if (plan.adaptive && allows(plan.allowed, JPEG_TYPE)) {
    // A file that carried a colour profile never becomes a JPEG.
    for (const auto& original : originals) {
      if (!original) continue;
      try {
        const auto header = image_io::read_image_header_from_bytes(*original);
        if (header && header->icc_profile) {
          std::erase(plan.allowed, std::string(JPEG_TYPE));
          break;
        }
      } catch (const Error&) {
      }
    }
  }
  // The sum of the encoded sizes is held to this budget (0: none).
  const std::int64_t budget = aggregate ? *aggregate : aligned ? plan.byte_limit : 0;
  const bool all_in_memory = std::all_of(inputs.begin(), inputs.end(), [](const cv::Mat& pixels) {
    return array_bytes(pixels) <= STREAM_PNG_THRESHOLD_BYTES;
  });
  const cv::Size input_size = inputs.front().size();
  cv::Size size = input_size;
  // Copies of cv::Mat share pixels with the inputs; this is harmless because later rounds replace
  // the entries rather than write into them.
  std::vector<cv::Mat> working = inputs;
  for (int round = 1; round <= MAX_ROUNDS; ++round) {
    std::vector<Candidate> chosen;
    for (std::size_t i = 0; i < working.size(); ++i) {
      std::vector<Candidate> list;
      if (!plan.adaptive && round == 1 && allows(plan.allowed, PNG_TYPE) &&
          array_bytes(working[i]) <= STREAM_PNG_THRESHOLD_BYTES) {
        list.push_back(required_png(working[i], std::nullopt));
      } else {
        // The user's file is offered in round 1 alone, since its pixels would no longer match a
        // shrunk array. In an aligned group every image after the first is a mask.
        list = candidates(working[i], aligned && i > 0, round == 1 ? originals[i] : std::nullopt, plan);
      }
      if (list.empty()) throw ValueError("The provider input could not be encoded safely.");
      std::size_t best = 0;
      for (std::size_t k = 1; k < list.size(); ++k) {
        // Strictly shorter, so on a tie the earlier candidate wins: the user's own file comes
        // before a PNG of equal length.
        if (list[k].length < list[best].length) best = k;
      }
      chosen.push_back(std::move(list[best]));
    }
    std::uint64_t largest = 0;
    std::uint64_t sum = 0;
    for (const Candidate& candidate : chosen) {
      largest = std::max(largest, candidate.length);
      sum += candidate.length;
    }
    // How many times the result exceeds the tighter limit. With a limit and budget of 100, two
    // images of 80 and 70 give 0.8 by the largest but 1.5 by the sum, so the group must shrink.
    double ratio = static_cast<double>(largest) / static_cast<double>(plan.byte_limit);
    if (budget > 0) ratio = std::max(ratio, static_cast<double>(sum) / static_cast<double>(budget));
    if (ratio <= 1.0) {
      std::vector<PreparedImage> prepared;
      for (std::size_t i = 0; i < chosen.size(); ++i) {
        // A ratio of at most 1 puts each length within the byte limit, the same limit bounded_png
        // was given, so a length without bytes cannot get this far.
        TESSARY_ASSERT(chosen[i].bytes.has_value(), "a candidate within the limit has its bytes");
        prepared.emplace_back(std::move(*chosen[i].bytes), working[i].cols, working[i].rows, inputs[i].cols,
                              inputs[i].rows, std::string(chosen[i].type));
      }
      return prepared;
    }
    if (!plan.adaptive && round == 1 && all_in_memory) continue;  // round 2 adds the smaller PNG levels
    // Encoded size goes roughly with area, so sides shrink by the square root of the excess, with
    // 5% to spare. At 4 times the limit the factor is 0.95 x 0.5 = 0.475 and a side of 4001
    // becomes 1900. At 1.05 times it would be about 0.927, so the cap of 0.9 applies and progress
    // stays steady.
    const double factor = std::min(0.9, 0.95 * std::sqrt(1.0 / ratio));
    cv::Size next(std::max(1, static_cast<int>(size.width * factor)),
                  std::max(1, static_cast<int>(size.height * factor)));
    if (aligned) {
      // Even sides stay even, so a mask made at half or quarter size still
      // lines up.
      if (next.width > 1 && input_size.width % 2 == 0) next.width -= next.width % 2;
      if (next.height > 1 && input_size.height % 2 == 0) next.height -= next.height % 2;
    }
    // A factor of at most 0.9, rounded down, shortens any side above 1, so an unchanged size means
    // 1 x 1 and nothing is left to shrink.
    if (next == size) break;
    chosen.clear();
    working.clear();
    // Starts from the inputs rather than the previous round's arrays, so resampling losses do not
    // add up.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (aligned && i > 0) {
        cv::Mat shrunk;
        // Nearest-neighbour copies existing mask values; area averaging would invent values
        // between them along the edges.
        cv::resize(inputs[i], shrunk, next, 0, 0, cv::INTER_NEAREST);
        check_mask_survives(inputs[i], shrunk);
        working.push_back(std::move(shrunk));
      } else {
        working.push_back(resize_source(inputs[i], next.width, next.height));
      }
    }
    size = next;
  }
  // Reached when the rounds run out or when even 1 x 1 does not fit.
  throw ValueError("The image could not be prepared within the provider input limit.");
}

// The bytes of `path` when the file holds at most `limit` bytes.
std::optional<std::string> read_within(const fs::path& path, std::int64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is asked for, so a longer file shows itself without being read
  // whole: with a limit of 128, getting 129 bytes means refusal. This also catches a file that
  // grew after its size was checked.
  std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (static_cast<std::int64_t>(bytes.size()) > limit) return std::nullopt;
  return bytes;
}

std::string upload_copy(const ProviderFileUpload& upload_file, const fs::path& work_folder, std::string_view suffix,
                        std::string_view bytes) {
  core::TemporaryFile copy = core::create_temporary_file(work_folder, "kiv-provider-input-", suffix);
  core::write_all(copy.fd.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Closed before the path is handed over. The callback must be done with the file when it
  // returns, because the copy is deleted right after.
  copy.fd.close();
  return upload_file(copy.path);  // the copy removes itself on every way out
}

}  // namespace

PreparedImage::PreparedImage(std::string content, int width, int height, int original_width, int original_height,
                             std::string content_type)
    : content_(std::move(content)),
      width_(width),
      height_(height),
      original_width_(original_width),
      original_height_(original_height),
      content_type_(std::move(content_type)),
      sha256_(core::sha256_hex(content_)) {}

void validate_dimensions(std::int64_t width, std::int64_t height) {
  // Bounding each side first keeps the product within 64 bits: at most 64,000,000 squared, about
  // 4.1e15. 8000 x 8000 is just accepted.
  if (width < 1 || height < 1 || width > MAX_INPUT_PIXELS || height > MAX_INPUT_PIXELS ||
      width * height > MAX_INPUT_PIXELS) {
    throw ValueError("The image exceeds the safe decoded-pixel limit.");
  }
}

std::vector<PreparedImage> prepare_provider_images(const std::vector<cv::Mat>& images, const PrepareOptions& options) {
  if (options.byte_limit < MIN_BYTE_LIMIT) throw ValueError("Invalid provider input byte limit.");
  if (options.aggregate_byte_limit && *options.aggregate_byte_limit < MIN_BYTE_LIMIT) {
    throw ValueError("Invalid provider aggregate byte limit.");
  }
  // Comes after the limit checks, so invalid limits are refused even when there is nothing to
  // prepare.
  if (images.empty()) return {};
  if (options.allowed_types.empty() ||
      !std::all_of(options.allowed_types.begin(), options.allowed_types.end(), [](const std::string& type) {
        return type == PNG_TYPE || type == JPEG_TYPE || type == WEBP_TYPE;
      })) {
    throw ValueError("Invalid provider input formats.");
  }
  if (options.original_contents && options.original_contents->size() != images.size()) {
    throw ValueError("Invalid original input list.");
  }
  for (const cv::Mat& pixels : images) {
    if ((pixels.depth() != CV_8U && pixels.depth() != CV_16U) || pixels.dims > 2) {
      throw ValueError("Provider input must contain uint8 or uint16 image pixels.");
    }
    if (pixels.channels() != 1 && pixels.channels() != 3 && pixels.channels() != 4) {
      throw ValueError("Unsupported provider image channels.");
    }
    // Also turns away an empty cv::Mat, which passes the depth and channel tests above but has
    // zero sides.
    validate_dimensions(pixels.cols, pixels.rows);
  }
  if (options.aligned) {
    for (const cv::Mat& pixels : images) {
      if (pixels.size() != images.front().size()) {
        throw ValueError("The mask and source image must have matching dimensions.");
      }
    }
  }
  const Plan plan{.byte_limit = options.byte_limit, .adaptive = options.adaptive, .allowed = options.allowed_types};
  const auto original_of = [&options](std::size_t i) -> std::optional<std::string_view> {
    return options.original_contents ? (*options.original_contents)[i] : std::nullopt;
  };
  // Here the aggregate limit goes into the rounds, so the images are shrunk until their sum fits.
  if (options.aligned || images.size() == 1) {
    std::vector<std::optional<std::string_view>> originals;
    for (std::size_t i = 0; i < images.size(); ++i) originals.push_back(original_of(i));
    return prepare_group(images, originals, plan, options.aligned, options.aggregate_byte_limit);
  }
  std::vector<PreparedImage> prepared;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Independent images are fitted to the byte limit alone. The aggregate is checked afterwards
    // and causes no further shrinking: three copies of 9 MB under an aggregate of 25 MB end in the
    // error below.
    std::vector<PreparedImage> one = prepare_group({images[i]}, {original_of(i)}, plan, false, std::nullopt);
    total += one.front().content().size();
    prepared.push_back(std::move(one.front()));
  }
  if (options.aggregate_byte_limit && total > static_cast<std::uint64_t>(*options.aggregate_byte_limit)) {
    throw ValueError("The prepared provider inputs exceed the aggregate byte limit.");
  }
  return prepared;
}

std::string upload_prepared_provider_file(const ProviderFileUpload& upload_file, const fs::path& source,
                                          const fs::path& work_folder, std::int64_t byte_limit) {
  const std::optional<image_io::ImageHeader> header = image_io::read_image_header(source);
  if (header) {
    // Done on the header, so oversized images are refused before their pixels are decoded.
    validate_dimensions(header->width, header->height);
    if (header->multiple_frames) throw ValueError("Animated images are not supported as provider inputs.");
  }
  std::optional<std::string> original;
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(source, size_error);
  // The sign test comes first because a negative limit cast to unsigned would become huge and let
  // any size through.
  if (!size_error && byte_limit >= 0 && size <= static_cast<std::uintmax_t>(byte_limit)) {
    original = read_within(source, byte_limit);
  }
  // An empty profile counts as none, so the image may still become a JPEG.
  const bool has_profile = header && header->icc_profile && !header->icc_profile->empty();
  if (has_profile && original) {
    // The file goes up as it is only when nothing but pixels and the colour
    // profile is in it.
    const auto screen = image_io::screen_container_metadata(*original);
    if (screen && screen->only_pixels(/*allow_profile=*/true)) {
      const std::string_view suffix = screen->format == "PNG" ? ".png" : screen->format == "JPEG" ? ".jpg" : ".webp";
      return upload_copy(upload_file, work_folder, suffix, *original);
    }
  }
  image_io::DecodedSource decoded = image_io::read_source(source);
  // Throws for a profile that is not RGB. Files sent unchanged above have already returned and do
  // not meet this check.
  const std::string chunk = png_profile_chunk(has_profile ? *header->icc_profile : std::string());
  PrepareOptions options;
  // Reserves room for the chunk inserted later: with a limit of 16,777,216 and a chunk of 600
  // bytes, the image may take 16,776,616. If fewer than 128 bytes remain, the preparation refuses
  // the limit.
  options.byte_limit = byte_limit - static_cast<std::int64_t>(chunk.size());
  options.adaptive = true;
  options.allowed_types = has_profile ? std::vector<std::string>{std::string(PNG_TYPE)}
                                      : std::vector<std::string>{std::string(PNG_TYPE), std::string(JPEG_TYPE)};
  // A view into `original`, which therefore has to stay alive and unchanged until the preparation
  // returns.
  options.original_contents = std::vector<std::optional<std::string_view>>{
      original ? std::optional<std::string_view>(*original) : std::nullopt};
  std::vector<PreparedImage> prepared = prepare_provider_images({image_io::mat_view(decoded.pixels)}, options);
  std::string content = prepared.front().content();
  if (!chunk.empty()) {
    // The type of the first chunk sits at byte 12, after the 8-byte signature and the 4-byte chunk
    // length.
    TESSARY_ASSERT(content.compare(0, PNG_SIGNATURE.size(), PNG_SIGNATURE) == 0 && content.compare(12, 4, "IHDR") == 0,
                   "a profile travels only in a PNG");
    // PNG requires iCCP to come before the palette and image data; directly after the header chunk
    // meets that in any PNG.
    content.insert(PNG_PROFILE_OFFSET, chunk);
  }
  // WebP is not among the types allowed above, so anything but a JPEG is a PNG.
  const bool jpeg = prepared.front().content_type() == JPEG_TYPE;
  return upload_copy(upload_file, work_folder, jpeg ? ".jpg" : ".png", content);
}

}  // namespace tessary::providers
