#include "image_io/image_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"
#include "exports/export_publication.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "image_io/workflow_metadata.hpp"

namespace tessary::image_io {

namespace fs = std::filesystem;

namespace {

void create_parent_folders(const fs::path& destination) {
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) raise_os_error(error.value(), folder.string());
}

fs::path folder_of(const fs::path& destination) {
  const fs::path folder = destination.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// An 8-bit copy of a 16-bit array: each sample keeps its high byte.
PixelArray reduce_to_8_bits(const PixelArray& pixels) {
  PixelArray reduced(pixels.height(), pixels.width(), 8);
  const std::size_t count = static_cast<std::size_t>(pixels.width()) * static_cast<std::size_t>(pixels.height()) * 4;
  const std::uint16_t* in = pixels.data16();
  std::uint8_t* out = reduced.data();
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(in[i] >> 8);
  return reduced;
}

CodecImage from_mat(cv::Mat rgba) {
  if (!rgba.isContinuous()) rgba = rgba.clone();
  auto holder = std::make_shared<cv::Mat>(std::move(rgba));
  CodecImage image;
  image.width = holder->cols;
  image.height = holder->rows;
  image.bit_depth = 8;
  image.order = holder->channels() == 3 ? SampleOrder::rgb : SampleOrder::rgba;
  image.data = holder->ptr<std::uint8_t>();
  image.owner = std::move(holder);
  return image;
}

// The display form of `bgra`, reduced with area interpolation when the preview
// size differs from the image's.
CodecImage proxy_pixels(const PixelArray& bgra, std::int64_t max_edge, std::optional<std::int64_t> pixel_budget,
                        std::optional<std::int64_t> non_square_max_edge) {
  if (bgra.bit_depth() == 8) {
    // 8-bit samples need no conversion, only reordering, which the encoders
    // do row by row; and area averaging treats every channel alike, so the
    // samples are shrunk as they are, without a display copy of the whole
    // array first. `bgra` outlives the preview's encode.
    const PreviewSize size =
        preview_dimensions(bgra.width(), bgra.height(), pixel_budget, max_edge, non_square_max_edge);
    if (size.width == bgra.width() && size.height == bgra.height()) return CodecImage::view(bgra);
    // Shrunk into a pixel array, whose memory a recently released one may
    // lend with its pages already in place.
    auto reduced = std::make_shared<PixelArray>(static_cast<int>(size.height), static_cast<int>(size.width), 8);
    cv::Mat resized = mat_view(*reduced);
    cv::resize(mat_view(bgra), resized, resized.size(), 0, 0, cv::INTER_AREA);
    CodecImage image;
    if (resized.data == reduced->data()) {
      image = CodecImage::view(*reduced);
      image.owner = std::move(reduced);
    } else {
      image = from_mat(std::move(resized));  // OpenCV chose memory of its own
    }
    image.order = SampleOrder::bgra;
    return image;
  }
  CodecImage display = to_display_rgb(bgra);
  const PreviewSize size =
      preview_dimensions(display.width, display.height, pixel_budget, max_edge, non_square_max_edge);
  if (size.width == display.width && size.height == display.height) return display;
  const cv::Mat source(display.height, display.width, CV_8UC4, const_cast<std::uint8_t*>(display.data));
  cv::Mat resized;
  cv::resize(source, resized, cv::Size(static_cast<int>(size.width), static_cast<int>(size.height)), 0, 0,
             cv::INTER_AREA);
  return from_mat(std::move(resized));
}

bool is_codec_export_format(std::string_view format) {
  return format == "png" || format == "tiff" || format == "tif" || format == "webp" || format == "jpg" ||
         format == "jpeg";
}

bool carries_xmp(std::string_view format) {
  return format == "jpg" || format == "jpeg" || format == "webp" || format == "tiff" || format == "tif";
}

// Encodes with OpenCV, which picks the encoder from `extension`. False when
// OpenCV has no encoder for it or the encoder fails.
bool encode_with_opencv(const PixelArray& bgra, const std::string& extension, int fd,
                        const std::function<void(const std::uint8_t*, std::size_t)>& written) {
  std::vector<std::uint8_t> bytes;
  try {
    if (!image_io::imencode(extension, mat_view(bgra), bytes)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  if (written && !bytes.empty()) written(bytes.data(), bytes.size());
  core::write_all(fd, bytes.data(), bytes.size());
  return true;
}

[[maybe_unused]] std::uint64_t descriptor_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "stat export");
  return static_cast<std::uint64_t>(info.st_size);
}

// Starts the disk write of what an encoder has written, a block at a time,
// so that the sync that makes the file durable finds little left to write
// (sync_file_range only starts the write; the sync remains what makes the
// file durable). Shown each piece before it is written, it starts the pieces
// before it, which are in the file by then; encoders write from the start
// of the file in order.
class EarlyWriteback {
 public:
  explicit EarlyWriteback(int fd) : fd_(fd) {}
  void before_write(std::size_t count) {
    if (seen_ - started_ >= BLOCK_BYTES) {
      ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(seen_ - started_), SYNC_FILE_RANGE_WRITE);
      started_ = seen_;
    }
    seen_ += count;
  }

 private:
  static constexpr std::uint64_t BLOCK_BYTES = std::uint64_t{1} << 20;
  int fd_;
  std::uint64_t seen_ = 0;
  std::uint64_t started_ = 0;
};

// The digest of the bytes an encoder writes, taken as they pass.
struct WrittenDigest {
  core::Sha256 hash;
  std::uint64_t size = 0;

  std::function<void(const std::uint8_t*, std::size_t)> observer() {
    return [this](const std::uint8_t* data, std::size_t count) {
      hash.update(data, count);
      size += count;
    };
  }
};

}  // namespace

CodecImage to_display_rgb(const PixelArray& bgra) {
  const std::size_t pixels = static_cast<std::size_t>(bgra.width()) * static_cast<std::size_t>(bgra.height());
  std::vector<std::uint8_t> rgba(pixels * 4);
  std::uint8_t* out = rgba.data();
  if (bgra.bit_depth() == 16) {
    const std::uint16_t* in = bgra.data16();
    for (std::size_t i = 0; i < pixels; ++i) {
      out[4 * i + 0] = static_cast<std::uint8_t>(in[4 * i + 2] >> 8);
      out[4 * i + 1] = static_cast<std::uint8_t>(in[4 * i + 1] >> 8);
      out[4 * i + 2] = static_cast<std::uint8_t>(in[4 * i + 0] >> 8);
      out[4 * i + 3] = static_cast<std::uint8_t>(in[4 * i + 3] >> 8);
    }
  } else {
    const std::uint8_t* in = bgra.data();
    for (std::size_t i = 0; i < pixels; ++i) {
      out[4 * i + 0] = in[4 * i + 2];
      out[4 * i + 1] = in[4 * i + 1];
      out[4 * i + 2] = in[4 * i + 0];
      out[4 * i + 3] = in[4 * i + 3];
    }
  }
  return CodecImage::owning(bgra.width(), bgra.height(), 8, SampleOrder::rgba, std::move(rgba));
}

PreviewSize preview_dimensions(std::int64_t width, std::int64_t height, std::optional<std::int64_t> pixel_budget,
                               std::int64_t max_edge, std::optional<std::int64_t> non_square_max_edge) {
  const std::int64_t w = std::max<std::int64_t>(width, 1);
  const std::int64_t h = std::max<std::int64_t>(height, 1);
  double scale = 1.0;
  const double pixels = static_cast<double>(w) * static_cast<double>(h);
  if (w == h && pixel_budget && *pixel_budget > 0 && pixels > static_cast<double>(*pixel_budget)) {
    scale = std::sqrt(static_cast<double>(*pixel_budget) / pixels);
  }
  double limit = static_cast<double>(max_edge);
  if (w != h && non_square_max_edge && *non_square_max_edge > 0) {
    limit = static_cast<double>(std::min(max_edge, *non_square_max_edge));
  }
  const double long_edge = static_cast<double>(std::max(w, h));
  if (long_edge * scale > limit) scale = std::min(scale, limit / long_edge);
  if (scale >= 1.0) return PreviewSize{w, h};
  const auto side = [&](std::int64_t length) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(static_cast<double>(length) * scale)));
  };
  return PreviewSize{side(w), side(h)};
}

fs::path write_image_atomic(const CodecImage& image, const fs::path& destination, std::string_view image_format,
                            const SaveOptions& save_options) {
  if (!codec_format_name(image_format)) throw ValueError("Unsupported image format: " + std::string(image_format));
  create_parent_folders(destination);
  const fs::path folder = folder_of(destination);
  const std::string extension = destination.extension().string();
  core::TemporaryFile temporary = core::create_temporary_file(folder, "." + destination.filename().string() + ".",
                                                              extension.empty() ? ".tmp" : extension);
  EarlyWriteback writeback(temporary.fd.get());
  SaveOptions save = save_options;
  save.written = [&writeback, &given = save_options.written](const std::uint8_t* data, std::size_t count) {
    if (given) given(data, count);
    writeback.before_write(count);
  };
  encode_image(image, image_format, save, temporary.fd.get());
  core::fsync_descriptor(temporary.fd.get());
  core::restrict_file_to_owner(temporary.fd.get());
  temporary.fd.close();
  core::rename_file(temporary.path, destination);
  temporary.commit();
  core::restrict_file_to_owner(destination);
  return destination;
}

fs::path write_png_atomic(const CodecImage& image, const fs::path& destination, const SaveOptions& save_options) {
  return write_image_atomic(image, destination, "png", save_options);
}

fs::path write_proxy_png(const PixelArray& bgra, const fs::path& destination, std::int64_t max_edge) {
  const CodecImage pixels = proxy_pixels(bgra, max_edge, std::nullopt, std::nullopt);
  SaveOptions options;
  options.png_compression_level = 1;
  fs::path target = destination;
  target.replace_extension(".png");
  return write_image_atomic(pixels, target, "png", options);
}

fs::path write_proxy_image(const PixelArray& bgra, const fs::path& destination, bool has_alpha,
                           const ProxyOptions& proxy) {
  const CodecImage pixels = proxy_pixels(bgra, proxy.max_edge, proxy.pixel_budget, proxy.non_square_max_edge);
  SaveOptions options;
  fs::path target = destination;
  if (has_alpha) {
    options.png_compression_level = 1;
    target.replace_extension(".png");
    return write_image_atomic(pixels, target, "png", options);
  }
  options.jpeg_quality = std::clamp(proxy.jpeg_quality, 1, 95);
  options.jpeg_chroma_444 = true;
  target.replace_extension(".jpg");
  return write_image_atomic(pixels, target, "jpeg", options);
}

namespace {

bool is_jpeg_name(std::string_view format) { return format == "jpg" || format == "jpeg"; }

// The export of `image` in the lower-case `format`: `whole` is the same
// pixels as an array, for the formats written by OpenCV; it may be null when
// the format goes through the codec libraries.
fs::path write_codec_export(const CodecImage& image, const PixelArray* whole, const std::string& format,
                            const fs::path& destination, const ExportOptions& options) {
  create_parent_folders(destination);
  const bool to_jpeg = is_jpeg_name(format);
  const bool eight_bit_codec = image.bit_depth == 8 && is_codec_export_format(format);
  const bool verifiable = is_codec_export_format(format);

  // Everything that can refuse the workflow does so before a file exists.
  std::optional<std::string> text;
  std::optional<std::string> xmp;
  if (options.workflow != nullptr) {
    if (!eight_bit_codec && format != "png") throw ValueError(std::string(SIXTEEN_BIT_WORKFLOW_EXPORT_MESSAGE));
    text = workflow_text(*options.workflow);
    if (carries_xmp(format)) xmp = build_workflow_xmp(*text);
  }
  const std::optional<std::string> icc =
      options.icc && !options.icc->empty() ? options.icc : std::optional<std::string>();

  const auto check_cancelled = [&] {
    if (options.check_cancelled) options.check_cancelled();
  };
  check_cancelled();

  const fs::path folder = folder_of(destination);
  const std::string extension = destination.extension().string();
  exports::remove_stale_export_temporaries(folder);
  core::TemporaryFile temporary = core::create_temporary_file(folder, "." + destination.stem().string() + ".",
                                                              extension.empty() ? "." + format : extension);

  std::optional<WrittenDigest> written;
  std::function<void(const std::uint8_t*, std::size_t)> digest_observer;
  if (options.digest != nullptr) digest_observer = written.emplace().observer();
  EarlyWriteback writeback(temporary.fd.get());
  const std::function<void(const std::uint8_t*, std::size_t)> observer = [&](const std::uint8_t* data,
                                                                             std::size_t count) {
    if (digest_observer) digest_observer(data, count);
    writeback.before_write(count);
  };
  if (eight_bit_codec || (format == "png" || format == "tiff" || format == "tif")) {
    SaveOptions save;
    save.icc_profile = icc;
    save.xmp = xmp;
    if (to_jpeg) save.jpeg_quality = std::clamp(options.quality, 1, 100);
    if (format == "png" && text) {
      // 8-bit files carry the text before the image data, 16-bit ones after it.
      auto& chunks = image.bit_depth == 8 ? save.png_chunks_before_data : save.png_chunks_after_data;
      chunks.push_back(workflow_png_text_chunk(*text));
    }
    if (format == "png" && image.bit_depth == 16) save.png_icc_profile_name = SIXTEEN_BIT_PNG_PROFILE_NAME;
    save.check_cancelled = options.check_cancelled;
    save.written = observer;
    encode_image(image, format, save, temporary.fd.get());
  } else {
    TESSARY_ASSERT(whole != nullptr, "formats OpenCV writes take the whole array");
    if (!encode_with_opencv(*whole, extension.empty() ? "." + format : extension, temporary.fd.get(), observer)) {
      throw OSError("Could not write export: " + destination.string());
    }
  }
  if (written) {
    options.digest->size = written->size;
    options.digest->sha256 = written->hash.hex_digest();
    TESSARY_ASSERT(descriptor_size(temporary.fd.get()) == written->size,
                   "every byte an encoder writes passes its observer");
  }
  core::fsync_descriptor(temporary.fd.get());
  temporary.fd.close();

  if (text && verifiable) {
    bool same = false;
    try {
      const std::optional<core::Json> read_back = read_workflow_metadata(temporary.path, true, std::nullopt);
      same = read_back && workflow_text(*read_back) == *text;
    } catch (const Error&) {
      same = false;
    }
    if (!same) throw RuntimeError(std::string(WORKFLOW_VERIFICATION_FAILED_MESSAGE));
  }

  check_cancelled();

  fs::path final_path;
  const PlaceExport place = [&] {
    if (options.rename_on_existing) {
      final_path = exports::publish_new_export(temporary.path, destination);
    } else {
      core::rename_file(temporary.path, destination);
      final_path = destination;
    }
    temporary.commit();
    core::restrict_file_to_owner(final_path);
    core::sync_directory_if_supported(folder);
    return final_path;
  };
  if (options.publish) {
    options.publish(place);
  } else {
    place();
  }
  TESSARY_ASSERT(!final_path.empty(), "a publication gate runs the step it is given or raises");
  return final_path;
}

}  // namespace

fs::path write_export(const PixelArray& bgra, const fs::path& destination, const ExportOptions& options) {
  validate_supported_image_size(bgra.width(), bgra.height());
  if (bgra.empty()) throw ValueError("Cannot export an empty image");
  const std::string format = core::ascii_lower(options.image_format);
  if ((is_jpeg_name(format) || format == "webp") && bgra.bit_depth() == 16) {
    const PixelArray reduced = reduce_to_8_bits(bgra);
    return write_codec_export(CodecImage::view(reduced), &reduced, format, destination, options);
  }
  return write_codec_export(CodecImage::view(bgra), &bgra, format, destination, options);
}

fs::path write_export(const ArrivingPixels& pixels, const fs::path& destination, const ExportOptions& options) {
  const std::string format = core::ascii_lower(options.image_format);
  const std::shared_ptr<const PixelArray> arriving = pixels.arriving();
  // JPEG takes 8-bit rows a band at a time, PNG rows of either depth in
  // bands on its threads: both as the rows arrive.
  const bool to_jpeg = is_jpeg_name(format) && arriving->bit_depth() == 8;
  if (to_jpeg || format == "png") {
    validate_supported_image_size(arriving->width(), arriving->height());
    if (arriving->empty()) throw ValueError("Cannot export an empty image");
    CodecImage image = CodecImage::view(*arriving);
    if (to_jpeg) {
      image.data = nullptr;
      image.read_rows = [&pixels, &arriving](int first, int count, std::uint8_t* into) {
        pixels.wait_rows(first + count);
        std::memcpy(into, arriving->row(first), arriving->row_bytes() * static_cast<std::size_t>(count));
      };
    } else {
      image.wait_rows = [&pixels](int end) { pixels.wait_rows(end); };
    }
    // The file is published only once the whole decode is known to be the
    // one whose rows were encoded.
    ExportOptions confirmed = options;
    confirmed.publish = [&pixels, &arriving, &options](const PlaceExport& place) {
      if (pixels.whole() != arriving) throw PixelsReplaced();
      if (options.publish) {
        options.publish(place);
      } else {
        place();
      }
    };
    try {
      return write_codec_export(image, nullptr, format, destination, confirmed);
    } catch (const PixelsReplaced&) {
      // The decode started over another way: so does the encode, below.
    }
  }
  return write_export(*pixels.whole(), destination, options);
}

fs::path write_export(const NpyBgraReader& record, const fs::path& destination, const ExportOptions& options) {
  const std::string format = core::ascii_lower(options.image_format);
  // Only the JPEG encoder takes its rows in bands; the others take the whole
  // array, the record's pages mapped rather than copied.
  if (!is_jpeg_name(format) || record.bit_depth() != 8) return write_export(record.map_all(), destination, options);
  validate_supported_image_size(record.width(), record.height());
  if (record.width() == 0 || record.height() == 0) throw ValueError("Cannot export an empty image");
  CodecImage image;
  image.width = record.width();
  image.height = record.height();
  image.bit_depth = 8;
  image.order = SampleOrder::bgra;
  image.read_rows = [&record](int first, int count, std::uint8_t* into) { record.read_rows(first, count, into); };
  return write_codec_export(image, nullptr, format, destination, options);
}

}  // namespace tessary::image_io
