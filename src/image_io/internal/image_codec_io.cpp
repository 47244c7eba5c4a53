#include "image_io/internal/image_codec_io.hpp"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include "core/error.hpp"

namespace tessary::image_io {

namespace {

tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* source = static_cast<TiffSource*>(handle);
  if (size < 0) return -1;
  const long long got = source->file->read_at(source->position, buffer, static_cast<std::size_t>(size));
  if (got < 0) return -1;
  source->position += static_cast<std::uint64_t>(got);
  return static_cast<tmsize_t>(got);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  switch (whence) {
    case SEEK_SET: source->position = offset; break;
    case SEEK_CUR:
      source->position += offset;  // wraps for negative offsets, as intended
      break;
    case SEEK_END: source->position = source->file->size() + offset; break;
    default: return static_cast<toff_t>(-1);
  }
  return source->position;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->file->size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user_data, const char* module, const char* format, va_list arguments) {
  auto* source = static_cast<TiffSource*>(user_data);
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  if (source->error.empty()) source->error = module != nullptr ? fmt::format("{}: {}", module, text) : text;
  return 1;  // handled: nothing reaches the process-wide handler or stderr
}

int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

int gif_input(GifFileType* gif, GifByteType* out, int count) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  if (count <= 0) return 0;
  const long long got = source->file->read_at(source->offset, out, static_cast<std::size_t>(count));
  if (got < 0) return 0;
  source->offset += static_cast<std::uint64_t>(got);
  return static_cast<int>(got);
}

std::int64_t heif_position(void* user_data) { return static_cast<HeifSource*>(user_data)->position; }

int heif_read(void* data, std::size_t size, void* user_data) {
  auto* source = static_cast<HeifSource*>(user_data);
  if (source->position < 0) return 1;
  const long long got = source->file->read_at(static_cast<std::uint64_t>(source->position), data, size);
  if (got != static_cast<long long>(size)) return 1;
  source->position += got;
  return 0;
}

int heif_seek(std::int64_t position, void* user_data) {
  static_cast<HeifSource*>(user_data)->position = position;
  return 0;
}

heif_reader_grow_status heif_wait(std::int64_t target_size, void* user_data) {
  const auto size = static_cast<std::int64_t>(static_cast<HeifSource*>(user_data)->file->size());
  return target_size <= size ? heif_reader_grow_status_size_reached : heif_reader_grow_status_size_beyond_eof;
}

// libheif keeps a pointer to the table for the life of the context.
const heif_reader HEIF_READER = {1, heif_position, heif_read, heif_seek, heif_wait};

// ---------------------------------------------------------------------------
// PNG and JPEG straight into the canonical array.
//
// Both libraries report errors by longjmp. Every step that may jump is a
// function that calls setjmp itself and holds nothing with a destructor; the
// library state, the input buffer and the target array live in a job object
// owned by the caller, whose destructor releases the library state on every
// way out (success, refusal or an exception thrown between the steps).

// Input is read in pieces of this size: few system calls, little memory.
constexpr std::size_t INPUT_CHUNK = std::size_t(1) << 17;

struct PngDecodeJob {
  const ImageFile* file = nullptr;
  std::uint64_t offset = 0;  // file position of the next fill
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t buffered = 0;  // bytes in the buffer
  std::size_t consumed = 0;  // ... of which libpng has taken this many
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end_info = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int passes = 1;
  bool alpha = false;
  png_size_t row_bytes = 0;
  png_byte channels = 0;
  PixelArray* target = nullptr;
  // Told how many rows from the top are final, as they become so; never
  // raises (it runs between the library's frames).
  const std::function<void(int)>* rows_done = nullptr;

  PngDecodeJob() = default;
  PngDecodeJob(const PngDecodeJob&) = delete;
  PngDecodeJob& operator=(const PngDecodeJob&) = delete;
  ~PngDecodeJob() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, &end_info);
  }
};

void png_input(png_structp png, png_bytep data, std::size_t length) {
  auto* job = static_cast<PngDecodeJob*>(png_get_io_ptr(png));
  const png_bytep start = data;
  const std::size_t wanted = length;
  while (length > 0) {
    if (job->consumed == job->buffered) {
      const bool direct = length >= INPUT_CHUNK;
      const std::size_t ask = direct ? length : INPUT_CHUNK;
      const long long got = job->file->read_at(job->offset, direct ? data : job->buffer.get(), ask);
      if (got < 0) png_error(png, "read failure");
      if (got == 0 || (direct && static_cast<std::size_t>(got) != length)) png_error(png, "file is truncated");
      job->offset += static_cast<std::uint64_t>(got);
      if (direct) return;  // pixel data: never a chunk header
      job->buffered = static_cast<std::size_t>(got);
      job->consumed = 0;
    }
    const std::size_t take = std::min(length, job->buffered - job->consumed);
    std::memcpy(data, job->buffer.get() + job->consumed, take);
    job->consumed += take;
    data += take;
    length -= take;
  }
  check_png_chunk_header(png, start, wanted, job->offset - (job->buffered - job->consumed), job->file->size());
}

void png_refuse(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// Reads the header and sets the transformations that give B, G, R, A rows.
// The libpng defaults that decide which files are refused (size limits, CRC
// and benign-error handling) are left as they are, so that the files refused
// are the ones OpenCV's decoder refuses. The limits of limit_png_reader only
// skip chunks no decoder uses, and a chunk running past the end of the file
// fails as it would once read (the caller checks a file for such chunks
// before OpenCV sees it).
bool png_open(PngDecodeJob* job) {
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_refuse, png_quiet);
  if (job->png == nullptr) return false;
  job->info = png_create_info_struct(job->png);
  job->end_info = png_create_info_struct(job->png);
  if (job->info == nullptr || job->end_info == nullptr) return false;
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_structp png = job->png;
  png_set_read_fn(png, job, png_input);
  limit_png_reader(png, /*keep_profile=*/false);
  png_read_info(png, job->info);
  png_get_IHDR(png, job->info, &job->width, &job->height, &job->bit_depth, &job->color_type, nullptr, nullptr, nullptr);
  int transparent_entries = 0;
  png_get_tRNS(png, job->info, nullptr, &transparent_entries, nullptr);
  const int type = job->color_type;
  job->alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 ||
               ((type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_PALETTE) && transparent_entries > 0);
  if (job->bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  if (job->alpha) {
    png_set_tRNS_to_alpha(png);
  } else {
    png_set_strip_alpha(png);
  }
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((type & PNG_COLOR_MASK_COLOR) == 0) {
    if (job->bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  png_set_bgr(png);
  png_set_filler(png, job->bit_depth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  job->passes = png_set_interlace_handling(png);
  png_read_update_info(png, job->info);
  job->row_bytes = png_get_rowbytes(png, job->info);
  job->channels = png_get_channels(png, job->info);
  return true;
}

bool png_run(PngDecodeJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  // Rows are final only in the last pass of an interlaced image.
  const bool telling = job->rows_done != nullptr && job->passes == 1;
  for (int pass = 0; pass < job->passes; ++pass) {
    for (png_uint_32 y = 0; y < job->height; ++y) {
      png_read_row(job->png, job->target->row(static_cast<int>(y)), nullptr);
      if (telling && ((y + 1) % 16 == 0 || y + 1 == job->height)) (*job->rows_done)(static_cast<int>(y + 1));
    }
  }
  // The chunks after the pixels are read as well: a file cut short after its
  // last pixel data is refused, as OpenCV refuses it.
  png_read_end(job->png, job->end_info);
  return true;
}

struct JpegDecodeJob {
  // Kept here rather than on the stack of the functions that call setjmp, so
  // nothing they change is lost when an error jumps back.
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  JpegFileSource source;
  const ImageFile* file = nullptr;
  bool cmyk = false;
  bool keep_exif = false;    // keep the first EXIF segment, for the orientation
  std::vector<JOCTET> exif;  // that segment, when found
  PixelArray* target = nullptr;
  std::vector<JOCTET> cmyk_row;
  // As for PNG: told how many rows from the top are decoded.
  const std::function<void(int)>* rows_done = nullptr;

  JpegDecodeJob() = default;
  JpegDecodeJob(const JpegDecodeJob&) = delete;
  JpegDecodeJob& operator=(const JpegDecodeJob&) = delete;
  // Safe on a state that was never created: libjpeg releases only what its
  // memory manager holds.
  ~JpegDecodeJob() { jpeg_destroy_decompress(&info); }
};

JpegDecodeJob* jpeg_decode_job(j_common_ptr info) { return static_cast<JpegDecodeJob*>(info->client_data); }

void jpeg_refuse(j_common_ptr info) { std::longjmp(jpeg_decode_job(info)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

// One byte of the current segment from the data source, which refills
// itself (our file source never suspends; at the end of the file it hands
// out an end-of-image marker, as libjpeg's own readers see it).
JOCTET next_segment_byte(j_decompress_ptr info) {
  jpeg_source_mgr* source = info->src;
  if (source->bytes_in_buffer == 0 && !source->fill_input_buffer(info)) ERREXIT(info, JERR_CANT_SUSPEND);
  --source->bytes_in_buffer;
  return *source->next_input_byte++;
}

// Reads an APP1 segment: the first that holds EXIF (its signature and at
// least a TIFF header) is kept for the orientation; the others (XMP packets
// and the like, up to 64 KiB each) are skipped without being kept.
boolean keep_first_exif(j_decompress_ptr info) {
  JpegDecodeJob* job = jpeg_decode_job(reinterpret_cast<j_common_ptr>(info));
  const unsigned high = next_segment_byte(info);
  const long length = static_cast<long>((high << 8) | next_segment_byte(info)) - 2;
  if (length <= 0) return TRUE;
  constexpr long SIGNATURE = 6;
  if (!job->exif.empty() || length < 14) {
    info->src->skip_input_data(info, length);
    return TRUE;
  }
  JOCTET signature[SIGNATURE];
  for (JOCTET& byte : signature) byte = next_segment_byte(info);
  if (std::memcmp(signature, "Exif\0\0", SIGNATURE) != 0) {
    info->src->skip_input_data(info, length - SIGNATURE);
    return TRUE;
  }
  job->exif.assign(signature, signature + SIGNATURE);
  job->exif.reserve(static_cast<std::size_t>(length));
  for (long i = SIGNATURE; i < length; ++i) job->exif.push_back(next_segment_byte(info));
  return TRUE;
}

bool jpeg_open(JpegDecodeJob* job) {
  jpeg_decompress_struct& info = job->info;
  info.err = jpeg_std_error(&job->errors);
  job->errors.error_exit = jpeg_refuse;
  job->errors.output_message = jpeg_quiet;
  info.client_data = job;  // kept by jpeg_create_decompress
  if (setjmp(job->jump)) return false;
  jpeg_create_decompress(&info);
  attach_jpeg_file_source(info, job->source, *job->file, INPUT_CHUNK, /*strict=*/true);
  if (job->keep_exif) jpeg_set_marker_processor(&info, JPEG_APP0 + 1, keep_first_exif);
  jpeg_read_header(&info, TRUE);
  return true;
}

// Sets the smallest scale in eighths whose upright size `large_enough`
// accepts (8/8 when none is); false on a libjpeg error.
bool jpeg_choose_scale(JpegDecodeJob* job, bool turned, const std::function<bool(int, int)>& large_enough) {
  jpeg_decompress_struct& info = job->info;
  if (setjmp(job->jump)) return false;
  info.scale_denom = 8;
  for (unsigned eighths = 1; eighths <= 8; ++eighths) {
    info.scale_num = eighths;
    jpeg_calc_output_dimensions(&info);
    const int width = static_cast<int>(info.output_width);
    const int height = static_cast<int>(info.output_height);
    if (eighths == 8 || (turned ? large_enough(height, width) : large_enough(width, height))) break;
  }
  return true;
}

std::uint32_t exif_number(const JOCTET* at, int bytes, bool big_endian) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= std::uint32_t(at[big_endian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
  }
  return value;
}

// The Orientation tag (1-8) of the first EXIF segment's first image
// directory, as OpenCV reads it; 1 when there is none or it is out of range.
// Every offset is checked against the segment before it is read.
int jpeg_exif_orientation(const std::vector<JOCTET>& segment) {
  if (segment.empty()) return 1;
  const JOCTET* tiff = segment.data() + 6;
  const std::size_t size = segment.size() - 6;
  const bool big_endian = tiff[0] == 'M' && tiff[1] == 'M';
  if (!big_endian && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
  const std::uint32_t directory = exif_number(tiff + 4, 4, big_endian);
  if (directory > size || size - directory < 2) return 1;
  const std::uint32_t entries = exif_number(tiff + directory, 2, big_endian);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + std::size_t(i) * 12;
    if (entry + 12 > size) return 1;
    if (exif_number(tiff + entry, 2, big_endian) != 0x0112) continue;
    // A SHORT held in the entry's value field.
    if (exif_number(tiff + entry + 2, 2, big_endian) != 3) return 1;
    const std::uint32_t value = exif_number(tiff + entry + 8, 2, big_endian);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// OpenCV's CMYK to BGR formula, so that these files keep their colours.
void cmyk_to_bgra(const JOCTET* cmyk, std::uint8_t* bgra, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x, cmyk += 4, bgra += 4) {
    const int k = cmyk[3];
    bgra[0] = static_cast<std::uint8_t>(k - (((255 - cmyk[2]) * k) >> 8));
    bgra[1] = static_cast<std::uint8_t>(k - (((255 - cmyk[1]) * k) >> 8));
    bgra[2] = static_cast<std::uint8_t>(k - (((255 - cmyk[0]) * k) >> 8));
    bgra[3] = 255;
  }
}

bool jpeg_run(JpegDecodeJob* job) {
  jpeg_decompress_struct& info = job->info;
  if (setjmp(job->jump)) return false;
  jpeg_start_decompress(&info);
  PixelArray& target = *job->target;
  if (info.output_width != static_cast<JDIMENSION>(target.width()) ||
      info.output_height != static_cast<JDIMENSION>(target.height()) || info.output_components != 4) {
    return false;
  }
  while (info.output_scanline < info.output_height) {
    const JDIMENSION y = info.output_scanline;
    if (job->cmyk) {
      JSAMPROW row = job->cmyk_row.data();
      if (jpeg_read_scanlines(&info, &row, 1) != 1) return false;
      cmyk_to_bgra(job->cmyk_row.data(), target.row(static_cast<int>(y)), info.output_width);
      continue;
    }
    JSAMPROW rows[16];
    const JDIMENSION count = std::min<JDIMENSION>(16, info.output_height - y);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = target.row(static_cast<int>(y + i));
    if (jpeg_read_scanlines(&info, rows, count) == 0) return false;
    if (job->rows_done != nullptr) (*job->rows_done)(static_cast<int>(info.output_scanline));
  }
  // jpeg_finish_decompress is left out: it only reads what follows the last
  // scan, and OpenCV keeps an image whose trailing data is damaged.
  return true;
}

// Decodes `bands` into `targets` (one array of each band's size); false on a
// libjpeg error.
bool jpeg_run_bands(JpegDecodeJob* job, const std::vector<std::pair<int, int>>& bands,
                    std::vector<PixelArray>& targets) {
  jpeg_decompress_struct& info = job->info;
  if (setjmp(job->jump)) return false;
  jpeg_start_decompress(&info);
  if (info.output_components != 4) return false;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const auto [first, count] = bands[b];
    const auto start = static_cast<JDIMENSION>(first);
    if (start < info.output_scanline || start + static_cast<JDIMENSION>(count) > info.output_height) return false;
    if (start > info.output_scanline) {
      const JDIMENSION gap = start - info.output_scanline;
      if (jpeg_skip_scanlines(&info, gap) != gap) return false;
    }
    PixelArray& target = targets[b];
    for (int y = 0; y < count;) {
      JSAMPROW rows[16];
      const int batch = std::min(16, count - y);
      for (int i = 0; i < batch; ++i) rows[i] = target.row(y + i);
      const JDIMENSION got = jpeg_read_scanlines(&info, rows, static_cast<JDIMENSION>(batch));
      if (got == 0) return false;
      y += static_cast<int>(got);
    }
  }
  // The rest of the image is not needed.
  jpeg_abort_decompress(&info);
  return true;
}

// ---------------------------------------------------------------------------
// TIFF with unassociated alpha, through libtiff's strip and tile interface,
// which hands back the samples as stored (in native byte order).

// Where each stored sample (R, G, B, A) goes in a canonical pixel.
constexpr int CANONICAL_CHANNEL[4] = {2, 1, 0, 3};

// Contiguous R, G, B, A pixels turned into B, G, R, A where they lie.
template <typename Sample>
void swap_red_blue(std::uint8_t* data, std::size_t pixels) {
  auto* samples = reinterpret_cast<Sample*>(data);
  for (std::size_t i = 0; i < pixels; ++i, samples += 4) std::swap(samples[0], samples[2]);
}

// Copies `rows` x `columns` decoded pixels, whose rows lie `stride` bytes
// apart, into the target at (top, left): all four samples of contiguous
// pixels when `plane` is negative, else the one sample of that plane.
template <typename Sample>
void place_samples(const std::uint8_t* decoded, std::size_t stride, PixelArray& target, std::uint32_t top,
                   std::uint32_t left, std::uint32_t rows, std::uint32_t columns, int plane) {
  for (std::uint32_t r = 0; r < rows; ++r) {
    const auto* in = reinterpret_cast<const Sample*>(decoded + stride * r);
    Sample* out = reinterpret_cast<Sample*>(target.row(static_cast<int>(top + r))) + std::size_t(4) * left;
    if (plane < 0) {
      for (std::uint32_t x = 0; x < columns; ++x, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = in[3];
      }
    } else {
      const int channel = CANONICAL_CHANNEL[plane];
      for (std::uint32_t x = 0; x < columns; ++x) out[std::size_t(4) * x + channel] = in[x];
    }
  }
}

struct TiffPixelLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 8;
  bool separate = false;                                                                      // one plane per sample
  std::size_t unit_bytes() const { return (separate ? 1 : 4) * std::size_t(bit_depth / 8); }  // per pixel
};

void place_decoded(const std::uint8_t* decoded, std::size_t stride, PixelArray& target, const TiffPixelLayout& layout,
                   std::uint32_t top, std::uint32_t left, std::uint32_t rows, std::uint32_t columns, int plane) {
  if (layout.bit_depth == 16) {
    place_samples<std::uint16_t>(decoded, stride, target, top, left, rows, columns, layout.separate ? plane : -1);
  } else {
    place_samples<std::uint8_t>(decoded, stride, target, top, left, rows, columns, layout.separate ? plane : -1);
  }
}

bool read_tiff_strips(TIFF* tiff, const TiffPixelLayout& layout, PixelArray& target) {
  std::uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::min(rows_per_strip, layout.height);
  const std::size_t row_bytes = std::size_t(layout.width) * layout.unit_bytes();
  if (rows_per_strip == 0 || TIFFScanlineSize64(tiff) != row_bytes) return false;
  // Contiguous pixels are decoded straight into the target and reordered
  // there; separate planes go through one strip's worth of samples. A strip
  // is used only once libtiff has decoded all of it, so the buffer is not
  // cleared first (for a file that fails early, its pages are never touched).
  std::unique_ptr<std::uint8_t[]> buffer;
  if (layout.separate) {
    buffer = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(rows_per_strip) * row_bytes);
  }
  const int planes = layout.separate ? 4 : 1;
  for (int plane = 0; plane < planes; ++plane) {
    for (std::uint32_t top = 0; top < layout.height; top += rows_per_strip) {
      const std::uint32_t rows = std::min(rows_per_strip, layout.height - top);
      const std::uint32_t strip = TIFFComputeStrip(tiff, top, static_cast<std::uint16_t>(plane));
      if (strip >= TIFFNumberOfStrips(tiff)) return false;
      const auto wanted = static_cast<tmsize_t>(std::size_t(rows) * row_bytes);
      std::uint8_t* into = layout.separate ? buffer.get() : target.row(static_cast<int>(top));
      if (TIFFReadEncodedStrip(tiff, strip, into, wanted) != wanted) return false;
      if (layout.separate) {
        place_decoded(into, row_bytes, target, layout, top, 0, rows, layout.width, plane);
      } else if (layout.bit_depth == 16) {
        swap_red_blue<std::uint16_t>(into, std::size_t(rows) * layout.width);
      } else {
        swap_red_blue<std::uint8_t>(into, std::size_t(rows) * layout.width);
      }
    }
  }
  return true;
}

bool read_tiff_tiles(TIFF* tiff, const TiffPixelLayout& layout, PixelArray& target) {
  std::uint32_t tile_width = 0, tile_height = 0;
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
  const std::size_t stride = std::size_t(tile_width) * layout.unit_bytes();
  const std::uint64_t tile_bytes = std::uint64_t(stride) * tile_height;
  if (tile_width == 0 || tile_height == 0 || tile_bytes > TIFF_TILE_BYTES_LIMIT ||
      static_cast<std::uint64_t>(TIFFTileSize64(tiff)) != tile_bytes) {
    return false;
  }
  // Used only once a whole tile is decoded into it, as for strips.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(tile_bytes));
  const int planes = layout.separate ? 4 : 1;
  for (int plane = 0; plane < planes; ++plane) {
    for (std::uint32_t top = 0; top < layout.height; top += tile_height) {
      for (std::uint32_t left = 0; left < layout.width; left += tile_width) {
        const std::uint32_t tile = TIFFComputeTile(tiff, left, top, 0, static_cast<std::uint16_t>(plane));
        if (tile >= TIFFNumberOfTiles(tiff)) return false;
        const auto wanted = static_cast<tmsize_t>(tile_bytes);
        if (TIFFReadEncodedTile(tiff, tile, buffer.get(), wanted) != wanted) return false;
        place_decoded(buffer.get(), stride, target, layout, top, left, std::min(tile_height, layout.height - top),
                      std::min(tile_width, layout.width - left), plane);
      }
    }
  }
  return true;
}

// The strips or tiles of the image, as the directory declares them, lie
// within the file. Checked before any buffer is sized by the directory, so a
// small file declaring large stored data goes to the other decoders, like any
// file this one cannot read, without this one allocating for it.
bool stored_data_within(TIFF* tiff, std::uint64_t file_size) {
  const std::uint32_t count = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  for (std::uint32_t i = 0; i < count; ++i) {
    int error = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, i, &error);
    if (error != 0) return false;
    const std::uint64_t bytes = TIFFGetStrileByteCountWithErr(tiff, i, &error);
    if (error != 0 || bytes > file_size || offset > file_size - bytes) return false;
  }
  return true;
}

}  // namespace

void ensure_heif_ready() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

TiffHandle open_tiff(TiffSource& source) {
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, &source);
  // "m": read through the callbacks, never through a memory map.
  return TiffHandle(TIFFClientOpenExt(source.file->path().c_str(), "rm", &source, tiff_read, tiff_write, tiff_seek,
                                      tiff_close, tiff_size, tiff_map, tiff_unmap, options.get()));
}

GifHandle open_gif(GifSource& source, const char* what) {
  int error = 0;
  GifHandle gif(DGifOpen(&source, gif_input, &error));
  if (!gif) {
    const char* text = GifErrorString(error);
    throw RuntimeError(fmt::format("{}: {}.", what, text != nullptr ? text : "unknown error"));
  }
  return gif;
}

std::pair<HeifContext, HeifHandle> open_heif(HeifSource& source, const std::string& what) {
  ensure_heif_ready();
  HeifContext context(heif_context_alloc());
  if (!context) throw RuntimeError(what + ": out of memory.");
  heif_error error = heif_context_read_from_reader(context.get(), &HEIF_READER, &source, nullptr);
  if (error.code != heif_error_Ok) throw RuntimeError(fmt::format("{}: {}.", what, error.message));
  heif_image_handle* handle = nullptr;
  error = heif_context_get_primary_image_handle(context.get(), &handle);
  if (error.code != heif_error_Ok) throw RuntimeError(fmt::format("{}: {}.", what, error.message));
  return {std::move(context), HeifHandle(handle)};
}

namespace {

// The chunks no reader here uses, iCCP last so that a reader keeping the
// profile passes one entry fewer.
constexpr png_byte PNG_UNUSED_CHUNKS[] = {
    'e', 'X', 'I', 'f', '\0', 'i', 'T', 'X', 't', '\0', 'p', 'C', 'A', 'L', '\0', 's', 'C', 'A', 'L', '\0',
    's', 'P', 'L', 'T', '\0', 't', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0', 'i', 'C', 'C', 'P', '\0',
};
constexpr int PNG_UNUSED_CHUNK_COUNT = static_cast<int>(sizeof PNG_UNUSED_CHUNKS / 5);

bool is_png_pixel_data(const unsigned char* type) {
  return std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "fdAT", 4) == 0;
}

std::uint32_t png_be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A chunk other than pixel data whose data (at `data_offset`) and CRC run
// past the end of the file.
bool png_chunk_past_end(const unsigned char* type, std::uint32_t length, std::uint64_t data_offset,
                        std::uint64_t file_size) {
  return !is_png_pixel_data(type) && (data_offset > file_size || std::uint64_t(length) + 4 > file_size - data_offset);
}

}  // namespace

void limit_png_reader(png_structp png, bool keep_profile) {
  png_set_chunk_malloc_max(png, MAX_METADATA_CHUNK_BYTES);
  png_set_chunk_cache_max(png, MAX_KEPT_PNG_CHUNKS);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, PNG_UNUSED_CHUNKS,
                              keep_profile ? PNG_UNUSED_CHUNK_COUNT - 1 : PNG_UNUSED_CHUNK_COUNT);
}

void check_png_chunk_header(png_structp png, png_const_bytep data, std::size_t length, std::uint64_t end_offset,
                            std::uint64_t file_size) {
  if (length != 8 || (png_get_io_state(png) & PNG_IO_MASK_LOC) != PNG_IO_CHUNK_HDR) return;
  if (png_chunk_past_end(data + 4, png_be32(data), end_offset, file_size)) png_error(png, "file is truncated");
}

bool png_chunk_lengths_fit(const ImageFile& file) {
  const std::uint64_t size = file.size();
  std::uint64_t offset = 8;  // past the signature
  unsigned char header[8];
  while (offset <= size && size - offset >= 8) {
    if (file.read_at(offset, header, 8) != 8) return true;  // the decoder reports the read failure
    const std::uint32_t length = png_be32(header);
    if (png_chunk_past_end(header + 4, length, offset + 8, size)) return false;
    if (!is_png_pixel_data(header + 4) && length > MAX_METADATA_CHUNK_BYTES) return false;
    if (std::memcmp(header + 4, "IEND", 4) == 0) break;
    offset += std::uint64_t(length) + 12;
  }
  return true;
}

std::optional<DirectDecode> decode_png_bgra(const ImageFile& file) {
  PngDecodeJob job;
  job.file = &file;
  job.buffer = std::make_unique_for_overwrite<unsigned char[]>(INPUT_CHUNK);
  if (!png_open(&job)) return std::nullopt;
  validate_supported_image_size(job.width, job.height);
  const int depth = job.bit_depth == 16 ? 16 : 8;
  if (job.width > static_cast<png_uint_32>(INT32_MAX) || job.height > static_cast<png_uint_32>(INT32_MAX) ||
      job.channels != 4 || job.row_bytes != std::size_t(job.width) * 4 * (depth / 8)) {
    return std::nullopt;
  }
  DirectDecode out;
  out.pixels = PixelArray(static_cast<int>(job.height), static_cast<int>(job.width), depth);
  out.had_alpha = job.alpha;
  job.target = &out.pixels;
  if (!png_run(&job)) return std::nullopt;
  return out;
}

std::optional<DirectDecode> decode_jpeg_bgra(const ImageFile& file) {
  auto job = std::make_unique<JpegDecodeJob>();
  job->file = &file;
  if (!jpeg_open(job.get())) return std::nullopt;
  jpeg_decompress_struct& info = job->info;
  validate_supported_image_size(info.image_width, info.image_height);
  if (info.image_width > static_cast<JDIMENSION>(INT32_MAX) || info.image_height > static_cast<JDIMENSION>(INT32_MAX)) {
    return std::nullopt;
  }
  // Four components are CMYK or YCCK, which libjpeg gives as CMYK; everything
  // else (grey, YCbCr, RGB) it converts to B, G, R and an opaque alpha itself.
  job->cmyk = info.num_components == 4;
  info.out_color_space = job->cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  if (job->cmyk) job->cmyk_row.resize(std::size_t(info.image_width) * 4);
  DirectDecode out;
  out.pixels = PixelArray(static_cast<int>(info.image_height), static_cast<int>(info.image_width), 8);
  job->target = &out.pixels;
  if (!jpeg_run(job.get())) return std::nullopt;
  return out;
}

DirectRowDecode::DirectRowDecode() = default;
DirectRowDecode::~DirectRowDecode() = default;

std::unique_ptr<DirectRowDecode> DirectRowDecode::open(const ImageFile& file, std::string_view format) {
  std::unique_ptr<DirectRowDecode> out(new DirectRowDecode());
  if (format == "PNG") {
    auto job = std::make_shared<PngDecodeJob>();
    job->file = &file;
    job->buffer = std::make_unique_for_overwrite<unsigned char[]>(INPUT_CHUNK);
    if (!png_open(job.get()) || job->passes != 1) return nullptr;
    validate_supported_image_size(job->width, job->height);
    const int depth = job->bit_depth == 16 ? 16 : 8;
    if (job->width > static_cast<png_uint_32>(INT32_MAX) || job->height > static_cast<png_uint_32>(INT32_MAX) ||
        job->channels != 4 || job->row_bytes != std::size_t(job->width) * 4 * (depth / 8)) {
      return nullptr;
    }
    out->pixels_ = std::make_shared<PixelArray>(static_cast<int>(job->height), static_cast<int>(job->width), depth);
    out->had_alpha_ = job->alpha;
    job->target = out->pixels_.get();
    out->run_ = [job](const std::function<void(int)>& rows_done) {
      job->rows_done = &rows_done;
      return png_run(job.get());
    };
    return out;
  }
  if (format != "JPEG") return nullptr;
  auto job = std::make_shared<JpegDecodeJob>();
  job->file = &file;
  if (!jpeg_open(job.get())) return nullptr;
  jpeg_decompress_struct& info = job->info;
  validate_supported_image_size(info.image_width, info.image_height);
  // CMYK rows pass through a conversion of their own; those files stay with
  // the whole decode.
  if (info.image_width > static_cast<JDIMENSION>(INT32_MAX) || info.image_height > static_cast<JDIMENSION>(INT32_MAX) ||
      info.num_components == 4) {
    return nullptr;
  }
  info.out_color_space = JCS_EXT_BGRA;
  out->pixels_ =
      std::make_shared<PixelArray>(static_cast<int>(info.image_height), static_cast<int>(info.image_width), 8);
  job->target = out->pixels_.get();
  out->run_ = [job](const std::function<void(int)>& rows_done) {
    job->rows_done = &rows_done;
    return jpeg_run(job.get());
  };
  return out;
}

bool DirectRowDecode::run(const std::function<void(int)>& rows_done) { return run_(rows_done); }

std::optional<DirectDecode> decode_jpeg_bgra_reduced(const ImageFile& file,
                                                     const std::function<bool(int, int)>& large_enough) {
  auto job = std::make_unique<JpegDecodeJob>();
  job->file = &file;
  job->keep_exif = true;
  if (!jpeg_open(job.get())) return std::nullopt;
  jpeg_decompress_struct& info = job->info;
  validate_supported_image_size(info.image_width, info.image_height);
  if (info.image_width > static_cast<JDIMENSION>(INT32_MAX) || info.image_height > static_cast<JDIMENSION>(INT32_MAX)) {
    return std::nullopt;
  }
  DirectDecode out;
  out.orientation = jpeg_exif_orientation(job->exif);
  const bool turned = out.orientation >= 5;
  job->cmyk = info.num_components == 4;
  info.out_color_space = job->cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  if (!jpeg_choose_scale(job.get(), turned, large_enough)) return std::nullopt;
  if (job->cmyk) job->cmyk_row.resize(std::size_t(info.output_width) * 4);
  out.pixels = PixelArray(static_cast<int>(info.output_height), static_cast<int>(info.output_width), 8);
  job->target = &out.pixels;
  if (!jpeg_run(job.get())) return std::nullopt;
  return out;
}

std::optional<std::vector<PixelArray>> decode_jpeg_bgra_bands(const ImageFile& file, int width, int height,
                                                              const std::vector<std::pair<int, int>>& bands) {
  auto job = std::make_unique<JpegDecodeJob>();
  job->file = &file;
  if (!jpeg_open(job.get())) return std::nullopt;
  jpeg_decompress_struct& info = job->info;
  if (info.image_width != static_cast<JDIMENSION>(width) || info.image_height != static_cast<JDIMENSION>(height) ||
      info.num_components == 4) {
    return std::nullopt;
  }
  info.out_color_space = JCS_EXT_BGRA;
  std::vector<PixelArray> targets;
  for (const auto& [first, count] : bands) {
    if (first < 0 || count < 1) return std::nullopt;
    targets.emplace_back(count, width, 8);
  }
  if (!jpeg_run_bands(job.get(), bands, targets)) return std::nullopt;
  return targets;
}

std::optional<DirectDecode> decode_tiff_unassociated_bgra(const ImageFile& file) {
  TiffSource source;
  source.file = &file;
  TiffHandle handle = open_tiff(source);
  if (!handle) return std::nullopt;
  TIFF* tiff = handle.get();
  std::uint16_t extra_count = 0;
  std::uint16_t* extra_types = nullptr;
  if (!TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types) || extra_count != 1 ||
      extra_types[0] != EXTRASAMPLE_UNASSALPHA) {
    return std::nullopt;
  }
  std::uint32_t width = 0, height = 0;
  std::uint16_t photometric = 0;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) ||
      !TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) {
    return std::nullopt;
  }
  std::uint16_t samples = 1, bits = 1, sample_format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE, orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sample_format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
  if (photometric != PHOTOMETRIC_RGB || samples != 4 || (bits != 8 && bits != 16) ||
      sample_format != SAMPLEFORMAT_UINT || (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE) ||
      !TIFFIsCODECConfigured(compression)) {
    return std::nullopt;
  }
  validate_supported_image_size(width, height);
  if (width == 0 || height == 0 || width > static_cast<std::uint32_t>(INT32_MAX) ||
      height > static_cast<std::uint32_t>(INT32_MAX)) {
    return std::nullopt;
  }
  if (!stored_data_within(tiff, file.size())) return std::nullopt;
  const TiffPixelLayout layout{width, height, bits, planar == PLANARCONFIG_SEPARATE};
  DirectDecode out;
  out.pixels = PixelArray(static_cast<int>(height), static_cast<int>(width), bits);
  out.had_alpha = true;
  out.orientation = orientation >= 2 && orientation <= 8 ? orientation : 1;
  const bool read =
      TIFFIsTiled(tiff) ? read_tiff_tiles(tiff, layout, out.pixels) : read_tiff_strips(tiff, layout, out.pixels);
  if (!read) return std::nullopt;
  return out;
}

namespace {

JpegFileSource& jpeg_file_source(j_decompress_ptr info) { return *reinterpret_cast<JpegFileSource*>(info->src); }

void jpeg_file_source_start(j_decompress_ptr) {}
void jpeg_file_source_end(j_decompress_ptr) {}

boolean jpeg_file_source_fill(j_decompress_ptr info) {
  JpegFileSource& source = jpeg_file_source(info);
  const long long got = source.file->read_at(source.offset, source.buffer.data(), source.buffer.size());
  if (got < 0 && source.strict) ERREXIT(info, JERR_FILE_READ);
  if (got <= 0) {
    if (source.strict) WARNMS(info, JWRN_JPEG_EOF);
    source.buffer[0] = 0xFF;
    source.buffer[1] = JPEG_EOI;
    source.manager.next_input_byte = source.buffer.data();
    source.manager.bytes_in_buffer = 2;
    return TRUE;
  }
  source.offset += static_cast<std::uint64_t>(got);
  source.manager.next_input_byte = source.buffer.data();
  source.manager.bytes_in_buffer = static_cast<std::size_t>(got);
  return TRUE;
}

void jpeg_file_source_skip(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  JpegFileSource& source = jpeg_file_source(info);
  const auto wanted = static_cast<std::size_t>(count);
  if (wanted <= source.manager.bytes_in_buffer) {
    source.manager.next_input_byte += wanted;
    source.manager.bytes_in_buffer -= wanted;
    return;
  }
  source.offset += wanted - source.manager.bytes_in_buffer;
  source.manager.bytes_in_buffer = 0;
}

}  // namespace

void attach_jpeg_file_source(jpeg_decompress_struct& info, JpegFileSource& source, const ImageFile& file,
                             std::size_t chunk, bool strict) {
  source.file = &file;
  source.offset = 0;
  source.strict = strict;
  source.buffer.assign(std::max<std::size_t>(chunk, 2), 0);
  source.manager.init_source = jpeg_file_source_start;
  source.manager.fill_input_buffer = jpeg_file_source_fill;
  source.manager.skip_input_data = jpeg_file_source_skip;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = jpeg_file_source_end;
  source.manager.bytes_in_buffer = 0;
  source.manager.next_input_byte = nullptr;
  info.src = &source.manager;
}

}  // namespace tessary::image_io
