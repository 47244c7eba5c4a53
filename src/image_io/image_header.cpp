/*
 * Recognises an image by its first bytes and reports its size, sample depth, alpha, colour mode,
 * frame count and ICC profile without decoding the picture. The entry points, taking an open file,
 * a path or bytes in memory, meet in one route: a 64-byte prefix selects a format reader, which
 * goes back to the same ImageFile for what it needs and fills an ImageHeader. Readers without a
 * colour mode of their own leave it empty, and the last step derives it from the alpha flag, so
 * alpha must be settled before a reader returns. An unknown signature gives no header; a known one
 * with damaged contents raises RuntimeError.
 */
#include "image_io/image_header.hpp"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "core/error.hpp"
#include "image_io/internal/image_codec_io.hpp"
#include "image_io/internal/image_file.hpp"
#include "image_io/internal/image_header_reader.hpp"

namespace tessary::image_io {

namespace {

// ---------------------------------------------------------------------------
// Small byte helpers over a header prefix.

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
// The casts come before the shifts because a plain byte promotes to signed int, and a first byte
// of 0x80 or more would then be shifted into the sign bit. Bytes 00 00 02 80 give 640.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t le16(const unsigned char* p) { return (std::uint32_t(p[1]) << 8) | p[0]; }
// The same value with the byte order reversed: 80 02 00 00 gives 640. Callers that need a signed
// field cast the result to int32 themselves.
std::uint32_t le32(const unsigned char* p) {
  return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}
// Unsigned access keeps bytes from 0x80 up from turning negative in the arithmetic above. The
// pointer borrows from the string and must not outlive it.
const unsigned char* bytes_of(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Being noreturn, this lets the readers use it as a guard: the code after a check may rely on the
// condition, and a function may end with this call instead of a return.
[[noreturn]] void header_error(std::string_view format, std::string_view detail) {
  throw RuntimeError(fmt::format("The {} header of this file cannot be read: {}.", format, detail));
}

// Sets the three fields the formats have in common; the rest keep the defaults of ImageHeader
// until a reader changes them. The sizes are 64-bit so that unsigned 32-bit sizes fit without
// turning negative.
ImageHeader make_header(const char* format, std::int64_t width, std::int64_t height) {
  ImageHeader header;
  header.format = format;
  header.width = width;
  header.height = height;
  return header;
}

// ---------------------------------------------------------------------------
// PNG, through libpng. Errors leave by longjmp, so the function that calls
// setjmp holds nothing with a destructor; everything lives in the job.

struct PngJob {
  // Borrowed from png_header, whose argument outlives the job.
  const ImageFile* file = nullptr;
  // Position of the next byte libpng will ask for; it moves only after a complete read.
  std::uint64_t offset = 0;
  // Stays empty when libpng could not even create its structures, which png_header then reports as
  // running out of memory.
  char message[256] = "";
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  // One for a still image; an acTL chunk replaces it with the announced count.
  std::uint32_t frames = 1;
  bool transparency = false;
  // Owned copy of the profile, kept in the job so that a jump out of run_png cannot skip its
  // destructor.
  std::optional<std::string> icc;
};

// The read callback of libpng, which expects exactly `length` bytes or an error. A short read
// therefore ends in png_error, which does not return, and the offset stays where it was.
void png_read_bytes(png_structp png, png_bytep data, std::size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  const long long got = job->file->read_at(job->offset, data, length);
  if (got != static_cast<long long>(length)) png_error(png, got < 0 ? "read failure" : "file is truncated");
  job->offset += length;
  // Called after the offset has moved, so the check gets the position just behind the bytes it
  // inspects.
  check_png_chunk_header(png, data, length, job->offset, job->file->size());
}

// libpng does not allow its error handler to return. The text is copied into the job first, cut to
// the buffer size, because the jump abandons the frames in between.
void png_fail(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message);
  png_longjmp(png, 1);
}

// Keeps libpng from printing warnings to stderr, including the benign errors that run_png turns
// into warnings.
void png_ignore_warning(png_structp, png_const_charp) {}

// Counts the frames an animated PNG announces; every other unknown chunk is
// skipped.
int png_chunk(png_structp png, png_unknown_chunkp chunk) {
  // The size test guards the four-byte read: an acTL chunk holds the frame count followed by the
  // play count, eight bytes in all.
  auto* job = static_cast<PngJob*>(png_get_user_chunk_ptr(png));
  if (std::memcmp(chunk->name, "acTL", 4) == 0 && chunk->size >= 8) job->frames = be32(chunk->data);
  // A positive value tells libpng that the chunk has been dealt with, so it is not stored; a
  // negative one would be an error.
  return 1;
}

// Returns false on failure, with the reason in job->message if libpng gave one. Each way out
// destroys the libpng structures; what the caller needs has been copied into the job by then.
bool run_png(PngJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, png_fail, png_ignore_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Errors raised below come back here a second time with a nonzero value. `png` and `info` are
  // set before this point and not changed by the reads after it, so they are still valid for the
  // clean-up.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // The job serves as the I/O pointer here, as the error pointer above and as the chunk pointer
  // below, so the three callbacks share one state.
  png_set_read_fn(png, job, png_read_bytes);
  // The pixel limit is ours to enforce with our own message.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // Lets libpng carry on after errors it regards as harmless, so a small flaw in an auxiliary
  // chunk does not hide the image size.
  png_set_benign_errors(png, 1);
  // Turns off the comparison of an embedded profile with the sRGB profiles libpng knows.
  png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
  limit_png_reader(png, /*keep_profile=*/true);
  // libpng takes chunk names as five-byte entries, four letters and a zero, and the count passed
  // below is in entries, not bytes.
  static const png_byte animation_chunk[] = {'a', 'c', 'T', 'L', '\0'};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, animation_chunk, 1);
  png_set_read_user_chunk_fn(png, job, png_chunk);
  // Reads the chunks up to the start of the image data and stops there, so no pixels are
  // decompressed. The limits and callbacks above must be in place before this call.
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &job->width, &job->height, &job->bit_depth, &job->color_type, &interlace, nullptr, nullptr);
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  // The profile returned here belongs to `info`, so it is copied before the structures are
  // destroyed.
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_length) != 0 && profile != nullptr) {
    job->icc.emplace(reinterpret_cast<const char*>(profile), profile_length);
  }
  job->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Turns the outcome of run_png into a header, or into an exception. The throw happens here,
// outside the function that calls setjmp.
ImageHeader png_header(const ImageFile& file) {
  PngJob job;
  job.file = &file;
  if (!run_png(&job)) header_error("PNG", job.message[0] ? job.message : "out of memory");
  ImageHeader header = make_header("PNG", job.width, job.height);
  // Depths of 1, 2 and 4 bits count as 8.
  header.bit_depth = job.bit_depth == 16 ? 16 : 8;
  // Covers a real alpha channel only. Transparency given by a tRNS chunk, as in a palette image,
  // is reported separately through transparency_entry.
  header.has_alpha = (job.color_type & PNG_COLOR_MASK_ALPHA) != 0;
  header.multiple_frames = job.frames > 1;
  header.icc_profile = std::move(job.icc);
  header.transparency_entry = job.transparency;
  switch (job.color_type) {
    // Grey with 2, 4 or 8 bits is "L"; only 1 and 16 bits have modes of their own.
    case PNG_COLOR_TYPE_GRAY: header.color_mode = job.bit_depth == 16 ? "I;16" : job.bit_depth == 1 ? "1" : "L"; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: header.color_mode = "LA"; break;
    case PNG_COLOR_TYPE_PALETTE: header.color_mode = "P"; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: header.color_mode = "RGBA"; break;
    default: header.color_mode = "RGB"; break;
  }
  return header;
}

// ---------------------------------------------------------------------------
// JPEG, through libjpeg-turbo with a source that reads the open file.

struct JpegHeaderJob {
  // Kept here rather than on the stack of the function that calls setjmp, so
  // nothing it changes is lost when an error jumps back.
  jpeg_decompress_struct info{};
  // Must live as long as `info`, which keeps a pointer to it.
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  // JMSG_LENGTH_MAX is the size format_message expects of its buffer.
  char message[JMSG_LENGTH_MAX] = "";
  JpegFileSource source;
  const ImageFile* file = nullptr;
};

// The callbacks receive only the libjpeg object, so the way back to the job is client_data, set in
// run_jpeg.
JpegHeaderJob* jpeg_header_job(j_common_ptr info) { return static_cast<JpegHeaderJob*>(info->client_data); }

// libjpeg requires error_exit not to return. The message is formatted before the jump, while the
// error state is still intact.
void jpeg_fail(j_common_ptr info) {
  JpegHeaderJob* job = jpeg_header_job(info);
  (*info->err->format_message)(info, job->message);
  std::longjmp(job->jump, 1);
}

// Replaces the default output_message, which prints to stderr.
void jpeg_header_quiet(j_common_ptr) {}

// Plain values without destructors, owned by jpeg_header, so that what run_jpeg stores survives
// both a jump and the destruction of the decompressor.
struct JpegResult {
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  JOCTET* icc = nullptr;  // malloc'ed by libjpeg
  unsigned int icc_length = 0;
  J_COLOR_SPACE color_space = JCS_UNKNOWN;
  int components = 0;
};

bool run_jpeg(JpegHeaderJob* job, JpegResult* result) {
  jpeg_decompress_struct& info = job->info;
  // The error manager must be attached before jpeg_create_decompress, which already reports its
  // problems through it.
  info.err = jpeg_std_error(&job->errors);
  job->errors.error_exit = jpeg_fail;
  job->errors.output_message = jpeg_header_quiet;
  info.client_data = job;
  jpeg_create_decompress(&info);
  // An error in the calls below returns here; the destroy call frees what libjpeg had allocated so
  // far.
  if (setjmp(job->jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  attach_jpeg_file_source(info, job->source, *job->file, 16384, /*strict=*/false);
  // Without this call libjpeg drops the APP2 segments that carry the ICC profile. It must come
  // before jpeg_read_header, and the limit of 0xFFFF keeps even a segment of full length whole.
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  result->width = info.image_width;
  result->height = info.image_height;
  result->color_space = info.jpeg_color_space;
  result->components = info.num_components;
  // Joins the profile from its numbered APP2 segments. A missing or inconsistent set returns false
  // and counts as no profile, not as an error.
  if (!jpeg_read_icc_profile(&info, &result->icc, &result->icc_length)) {
    result->icc = nullptr;
    result->icc_length = 0;
  }
  jpeg_destroy_decompress(&info);
  return true;
}

// Takes over the malloc'ed profile from run_jpeg: it is copied into the header and then released
// with free, not delete.
ImageHeader jpeg_header(const ImageFile& file) {
  auto job = std::make_unique<JpegHeaderJob>();
  job->file = &file;
  JpegResult result;
  if (!run_jpeg(job.get(), &result)) header_error("JPEG", job->message);
  ImageHeader header = make_header("JPEG", result.width, result.height);
  if (result.icc != nullptr) {
    header.icc_profile.emplace(reinterpret_cast<const char*>(result.icc), result.icc_length);
    std::free(result.icc);
  }
  // YCCK is CMYK stored in a transformed form, so both report the same mode. Other files are told
  // apart by component count alone: one is grey, otherwise colour.
  if (result.color_space == JCS_CMYK || result.color_space == JCS_YCCK) {
    header.color_mode = "CMYK";
  } else {
    header.color_mode = result.components == 1 ? "L" : "RGB";
  }
  return header;
}

// ---------------------------------------------------------------------------
// GIF, through giflib. The size is the logical screen, enlarged to hold the
// first frame when that frame reaches beyond it; frames are counted only as
// far as a second one.

ImageHeader gif_header(const ImageFile& file) {
  // Declared before the handle so that it is destroyed after it; the handle reads through this
  // source.
  GifSource source{&file, 0};
  GifHandle gif = open_gif(source, "The GIF header of this file cannot be read");
  std::int64_t width = gif->SWidth;
  std::int64_t height = gif->SHeight;
  int frames = 0;
  bool transparent = false;
  // Ends at the second frame, at an unreadable record or at the end record. Damage behind the
  // first frame therefore does not fail the call; the file just counts as having one frame.
  while (frames < 2) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) break;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) break;
      ++frames;
      if (frames == 1) {
        // A 100-pixel screen with a first frame at left 20 and width 90 gives max(100, 110) = 110.
        // The sum is made in 64 bits.
        width = std::max<std::int64_t>(width, std::int64_t(gif->Image.Left) + gif->Image.Width);
        height = std::max<std::int64_t>(height, std::int64_t(gif->Image.Top) + gif->Image.Height);
      }
      int code_size = 0;
      GifByteType* block = nullptr;
      // The compressed data has to be walked block by block to reach the next record. The blocks
      // are discarded without being decompressed, and a null block marks their end.
      if (DGifGetCode(gif.get(), &code_size, &block) == GIF_ERROR) break;
      bool broken = false;
      while (block != nullptr) {
        if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) {
          broken = true;
          break;
        }
      }
      if (broken) break;
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* extension = nullptr;
      if (DGifGetExtension(gif.get(), &code, &extension) == GIF_ERROR) break;
      // A graphic control block before the first frame: its first data byte
      // holds the transparent-index flag.
      if (code == GRAPHICS_EXT_FUNC_CODE && frames == 0 && extension != nullptr && extension[0] >= 1 &&
          (extension[1] & 0x01) != 0) {
        // Only blocks before the first frame get here, since a later one describes a later frame.
        transparent = true;
      }
      bool broken = false;
      // The remaining sub-blocks must be read as well, or the next record type would be taken from
      // the middle of this extension.
      while (extension != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &extension) == GIF_ERROR) {
          broken = true;
          break;
        }
      }
      if (broken) break;
    } else {
      break;
    }
  }
  // A file that broke off before a first frame could be read ends here as well.
  if (frames == 0) header_error("GIF", "no image in the file");
  ImageHeader header = make_header("GIF", width, height);
  header.multiple_frames = frames > 1;
  header.color_mode = "P";
  header.transparency_entry = transparent;
  return header;
}

// ---------------------------------------------------------------------------
// WebP, through the demuxer (which needs the whole container in memory).

// A RIFF container holds at most 4 GiB.
constexpr std::uint64_t WEBP_HEADER_FILE_LIMIT = (std::uint64_t(1) << 32) + 8;

ImageHeader webp_header(const ImageFile& file) {
  // The demuxer keeps pointers into these bytes instead of a copy. `data` is declared first and so
  // is destroyed after it.
  const std::string data = file.read_all(WEBP_HEADER_FILE_LIMIT);
  WebPData input{bytes_of(data), data.size()};
  std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demuxer(WebPDemux(&input), WebPDemuxDelete);
  if (!demuxer) header_error("WEBP", "the container is damaged or truncated");
  WebPBitstreamFeatures features{};
  // Asks the bitstream for the alpha flag; size and frame count come from the demuxer.
  if (WebPGetFeatures(input.bytes, input.size, &features) != VP8_STATUS_OK) {
    header_error("WEBP", "the bitstream header is damaged");
  }
  // The canvas is the size of the whole picture; single frames of an animation may be smaller.
  ImageHeader header = make_header("WEBP", WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH),
                                   WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT));
  header.has_alpha = features.has_alpha != 0;
  header.multiple_frames = WebPDemuxGetI(demuxer.get(), WEBP_FF_FRAME_COUNT) > 1;
  WebPChunkIterator chunk{};
  // Chunk numbers start at 1, so this is the first ICCP chunk. Its bytes point into `data` and are
  // copied into the header.
  if (WebPDemuxGetChunk(demuxer.get(), "ICCP", 1, &chunk)) {
    header.icc_profile.emplace(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  return header;
}

// ---------------------------------------------------------------------------
// TIFF, through libtiff reading the open file (never mapped).

ImageHeader tiff_header(const ImageFile& file) {
  // Holds the file and the last error text for the handle, so it is declared first and outlives
  // it.
  TiffSource source;
  source.file = &file;
  TiffHandle tiff = open_tiff(source);
  // An empty error text means that libtiff refused the file without giving a reason, so a general
  // one is used.
  if (!tiff) header_error("TIFF", source.error.empty() ? "not a readable TIFF file" : source.error);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height)) {
    header_error("TIFF", "the image size is missing");
  }
  ImageHeader header = make_header("TIFF", width, height);
  std::uint16_t bits = 0;
  // Anything above 8 bits, such as 12 or 32, counts as 16.
  if (TIFFGetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits)) header.bit_depth = bits > 8 ? 16 : 8;
  std::uint16_t samples = 1;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  std::uint16_t extra_count = 0;
  std::uint16_t* extra_types = nullptr;
  // The array belongs to libtiff and must not be freed. Extra samples of an unspecified type do
  // not count as alpha.
  if (TIFFGetField(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types)) {
    for (std::uint16_t i = 0; i < extra_count; ++i) {
      if (extra_types[i] == EXTRASAMPLE_ASSOCALPHA || extra_types[i] == EXTRASAMPLE_UNASSALPHA) {
        header.has_alpha = true;
      }
    }
  } else {
    // Without ExtraSamples, a sample beyond the colour channels is taken as alpha.
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    // Grey needs a second sample and RGB a fourth. CMYK also has four samples, but they are all
    // colour, so it gets no alpha here.
    header.has_alpha = (grey && samples >= 2) || (photometric == PHOTOMETRIC_RGB && samples >= 4);
  }
  std::uint32_t profile_length = 0;
  void* profile = nullptr;
  // libtiff owns the returned profile; the header takes a copy.
  if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &profile_length, &profile) && profile != nullptr) {
    header.icc_profile.emplace(static_cast<const char*>(profile), profile_length);
  }
  // Walks the chain of directories without leaving the current one, so the photometric value read
  // next still belongs to the first image.
  header.multiple_frames = TIFFNumberOfDirectories(tiff.get()) > 1;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      header.color_mode = header.has_alpha ? "LA" : bits == 1 ? "1" : bits == 16 ? "I;16" : "L";
      break;
    case PHOTOMETRIC_PALETTE: header.color_mode = "P"; break;
    case PHOTOMETRIC_SEPARATED: header.color_mode = "CMYK"; break;
    default: header.color_mode = header.has_alpha ? "RGBA" : "RGB"; break;
  }
  return header;
}

// ---------------------------------------------------------------------------
// BMP: the file header and the start of the information header.

ImageHeader bmp_header(const ImageFile& file) {
  // 128 bytes cover the fields read here, including an alpha mask that ends at byte 70.
  const std::string prefix = file.read_prefix(128);
  const unsigned char* p = bytes_of(prefix);
  // 26 bytes are the 14-byte file header plus the smallest information header of 12 bytes. Later
  // fields have length checks of their own.
  if (prefix.size() < 26) header_error("BMP", "the file is truncated");
  const std::uint32_t info_size = le32(p + 14);
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t bits = 0;
  std::uint32_t compression = 0;
  // The 12-byte header stores width and height as unsigned 16-bit values; the longer ones use
  // signed 32-bit values, which moves the bit count from offset 24 to 28.
  if (info_size == 12) {
    width = le16(p + 18);
    height = le16(p + 20);
    bits = le16(p + 24);
  } else if (info_size >= 16 && info_size <= 124 && prefix.size() >= 30) {
    width = static_cast<std::int32_t>(le32(p + 18));
    height = static_cast<std::int32_t>(le32(p + 22));
    bits = le16(p + 28);
    // Shorter headers have no compression field; it then stays 0, meaning uncompressed.
    if (info_size >= 20 && prefix.size() >= 34) compression = le32(p + 30);
  } else {
    header_error("BMP", "unsupported information header");
  }
  // A negative height is valid and means that the rows are stored from the top down, so only zero
  // is refused. A negative width has no such meaning.
  if (width <= 0 || height == 0) header_error("BMP", "the image size is invalid");
  // The sign is removed in 64 bits, where even the lowest 32-bit value has a positive counterpart.
  ImageHeader header = make_header("BMP", width, height < 0 ? -height : height);
  constexpr std::uint32_t BITFIELDS = 3;
  constexpr std::uint32_t ALPHA_BITFIELDS = 6;
  if (bits == 32 && (compression == BITFIELDS || compression == ALPHA_BITFIELDS)) {
    std::size_t alpha_mask_at = 0;
    // From 56 bytes on, the header itself holds the alpha mask, 52 bytes in. A 40-byte header with
    // compression 6 is followed by the masks, with alpha after three colour masks: 14 + 40 + 12 =
    // 66, the same place as 14 + 52.
    if (info_size >= 56) {
      alpha_mask_at = 14 + 52;
    } else if (compression == ALPHA_BITFIELDS) {
      alpha_mask_at = 14 + info_size + 12;
    }
    // Alpha needs a nonzero mask that lies inside the bytes read. A 32-bit file without one counts
    // as opaque.
    header.has_alpha = alpha_mask_at != 0 && prefix.size() >= alpha_mask_at + 4 && le32(p + alpha_mask_at) != 0;
  }
  header.color_mode = bits == 1 ? "1" : bits <= 8 ? "P" : header.has_alpha ? "RGBA" : "RGB";
  return header;
}

// ---------------------------------------------------------------------------
// The PNM family: PBM/PGM/PPM (P1-P6), PAM (P7) and PFM (PF, Pf).

class HeaderText {
 public:
  explicit HeaderText(std::string text) : text_(std::move(text)) {}

  // The next whitespace-separated token, skipping "#" comments; empty at the end.
  std::string token() {
    // Loops because comments and white space may alternate several times before a token starts.
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
      } else {
        break;
      }
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !std::strchr(" \t\n\r\v\f#", text_[pos_])) ++pos_;
    // A token also ends at "#", so "640#width" gives 640 and the comment is skipped by the next
    // call.
    return text_.substr(start, pos_ - start);
  }

  // The next line without its end; nothing once the text runs out.
  std::optional<std::string> line() {
    // A last line without a line feed is not returned, and the position stays where it is, so a
    // header cut off in mid-line counts as ended.
    const std::size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) return std::nullopt;
    std::string out = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }

  // Stops at the end of the text, so a short file leaves the reader empty instead of out of range.
  void skip(std::size_t count) { pos_ = std::min(text_.size(), pos_ + count); }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// A decimal count of at most 10 digits, or -1.
std::int64_t parse_count(const std::string& token) {
  // Ten digits hold any unsigned 32-bit size and cannot overflow the 64-bit value. Signs,
  // fractions and empty tokens give -1, which callers treat as invalid.
  if (token.empty() || token.size() > 10) return -1;
  std::int64_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Text headers are parsed from this many leading bytes; fields that lie wholly beyond them count
// as missing.
constexpr std::size_t TEXT_HEADER_LIMIT = 65536;

// `kind` is the second signature character. It decides the layout: two plain numbers for PFM,
// keyed lines for PAM, and numbers with a maximum sample value for the rest.
ImageHeader pnm_header(const ImageFile& file, char kind) {
  HeaderText text(file.read_prefix(TEXT_HEADER_LIMIT));
  text.skip(2);
  if (kind == 'f' || kind == 'F') {
    const std::int64_t width = parse_count(text.token());
    const std::int64_t height = parse_count(text.token());
    if (width < 0 || height < 0) header_error("PFM", "the image size is invalid");
    ImageHeader header = make_header("PFM", width, height);
    // The samples are floating point; bit_depth knows only 8 and 16 here, and 16 stands for
    // anything deeper than 8.
    header.bit_depth = 16;
    return header;
  }
  if (kind == '7') {
    // -1 marks a key not seen yet, so a missing key and an unreadable number fail the same check
    // below.
    std::int64_t width = -1, height = -1, depth = -1, maxval = -1;
    bool alpha_tuple = false;
    bool ended = false;
    // Drops the rest of the "P7" line, so that the loop starts at the first keyed line.
    text.line();
    while (auto line = text.line()) {
      HeaderText words(*line);
      const std::string key = words.token();
      // Blank lines and comment lines have no token.
      if (key.empty()) continue;
      if (key == "ENDHDR") {
        ended = true;
        break;
      }
      const std::string value = words.token();
      if (key == "WIDTH")
        width = parse_count(value);
      else if (key == "HEIGHT")
        height = parse_count(value);
      else if (key == "DEPTH")
        depth = parse_count(value);
      else if (key == "MAXVAL")
        maxval = parse_count(value);
      else if (key == "TUPLTYPE" && value.size() > 6 && value.ends_with("_ALPHA"))
        alpha_tuple = true;
    }
    // Without ENDHDR the loop may have stopped at the end of the prefix, so the values found so
    // far are not used.
    if (!ended || width < 0 || height < 0 || depth < 1 || maxval < 1 || maxval > 65535) {
      header_error("PAM", "the header is incomplete or invalid");
    }
    ImageHeader header = make_header("PAM", width, height);
    header.bit_depth = maxval > 255 ? 16 : 8;
    // Two or four channels mean grey or colour plus alpha even when no TUPLTYPE line says so.
    header.has_alpha = alpha_tuple || depth == 2 || depth == 4;
    return header;
  }
  const std::int64_t width = parse_count(text.token());
  const std::int64_t height = parse_count(text.token());
  if (width < 0 || height < 0) header_error("PPM", "the image size is invalid");
  ImageHeader header = make_header("PPM", width, height);
  // Kinds 1 and 4 are bitmaps without a maximum value; the next token would already be pixel data.
  if (kind != '1' && kind != '4') {
    const std::int64_t maxval = parse_count(text.token());
    if (maxval < 1 || maxval > 65535) header_error("PPM", "the maximum sample value is invalid");
    // A maximum of 255 still fits in one byte per sample; 256 needs two.
    header.bit_depth = maxval > 255 ? 16 : 8;
  }
  return header;
}

// ---------------------------------------------------------------------------
// Radiance HDR: text lines up to an empty one, then "-Y <height> +X <width>".

ImageHeader hdr_header(const ImageFile& file) {
  HeaderText text(file.read_prefix(TEXT_HEADER_LIMIT));
  // Drops the signature line; the loop then passes over the header lines up to the empty one.
  text.line();
  for (;;) {
    auto line = text.line();
    if (!line) header_error("HDR", "the header is incomplete");
    if (line->empty()) break;
  }
  const std::string first_axis = text.token();
  const std::int64_t first = parse_count(text.token());
  const std::string second_axis = text.token();
  const std::int64_t second = parse_count(text.token());
  if (first_axis.size() != 2 || second_axis.size() != 2 || first < 0 || second < 0) {
    header_error("HDR", "the resolution line is invalid");
  }
  // The signs give only the direction of the axes, so the letter alone decides. "-Y 600 +X 800"
  // gives rows first, height 600 and width 800; with X first the two numbers swap roles.
  const bool rows_first = first_axis[1] == 'Y';
  ImageHeader header = make_header("HDR", rows_first ? second : first, rows_first ? first : second);
  header.bit_depth = 16;
  return header;
}

// ---------------------------------------------------------------------------
// Sun raster: a 32-byte big-endian header.

ImageHeader sun_header(const ImageFile& file) {
  // Asks for the complete header although only the width at offset 4 and the height at offset 8
  // are used, so a truncated header is refused.
  const std::string prefix = file.read_prefix(32);
  if (prefix.size() < 32) header_error("SUN", "the file is truncated");
  return make_header("SUN", be32(bytes_of(prefix) + 4), be32(bytes_of(prefix) + 8));
}

// ---------------------------------------------------------------------------
// JPEG 2000: the JP2 box structure (ihdr, colr) or a bare codestream (SIZ).

struct Box {
  std::uint64_t start = 0;   // contents
  std::uint64_t length = 0;  // of the contents
  std::uint32_t type = 0;
};

// The box at `offset` within [offset, end), or nothing at the end.
std::optional<Box> next_box(const ImageFile& file, std::uint64_t offset, std::uint64_t end) {
  // Fewer than eight bytes cannot hold a box header and count as the end, not as damage.
  if (offset + 8 > end) return std::nullopt;
  unsigned char head[16];
  if (file.read_at(offset, head, 8) != 8) header_error("JPEG2000", "a box is truncated");
  std::uint64_t size = be32(head);
  std::uint64_t header_length = 8;
  // Size 1 announces a 64-bit length after the type; size 0 means that the box runs to the end of
  // its container.
  if (size == 1) {
    if (file.read_at(offset + 8, head + 8, 8) != 8) header_error("JPEG2000", "a box is truncated");
    size = (std::uint64_t(be32(head + 8)) << 32) | be32(head + 12);
    header_length = 16;
  } else if (size == 0) {
    size = end - offset;
  }
  // Comparing with the space left avoids adding a 64-bit size that could overflow. The lower bound
  // makes each box at least as long as its own header, so the loops that step from box to box move
  // forward.
  if (size < header_length || size > end - offset) header_error("JPEG2000", "a box length is invalid");
  // The size in the file includes the header: a box of size 22 at offset 100 has its contents at
  // 108 with length 14.
  return Box{offset + header_length, size - header_length, be32(head + 4)};
}

// The five-character array is four letters and the closing zero. "ihdr" becomes 0x69686472, the
// value be32 reads from those bytes in a file.
constexpr std::uint32_t fourcc(const char (&text)[5]) {
  return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
         (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

// Works on the signature prefix alone. The fixed part of the SIZ segment ends at byte 42, followed
// by three bytes for each component.
ImageHeader j2k_codestream_header(const std::string& prefix) {
  const unsigned char* p = bytes_of(prefix);
  if (prefix.size() < 42) header_error("JPEG2000", "the codestream header is truncated");
  const std::uint32_t x_size = be32(p + 8), y_size = be32(p + 12);
  const std::uint32_t x_offset = be32(p + 16), y_offset = be32(p + 20);
  const std::uint32_t components = be16(p + 40);
  // Rules out a wrap in the unsigned subtractions below. The image is the grid minus its offset:
  // 1000 with offset 200 gives 800.
  if (x_offset >= x_size || y_offset >= y_size || components == 0) {
    header_error("JPEG2000", "the image size is invalid");
  }
  ImageHeader header = make_header("JPEG2000", x_size - x_offset, y_size - y_offset);
  for (std::uint32_t i = 0; i < components && 42 + 3 * i < prefix.size(); ++i) {
    // The low seven bits hold the depth minus one and the top bit marks signed samples: 0x0B means
    // 12 bits and is reported as 16. The loop stops at the end of the prefix, which in 64 bytes
    // leaves room for eight components.
    if ((p[42 + 3 * i] & 0x7F) + 1 > 8) header.bit_depth = 16;
  }
  header.has_alpha = components == 2 || components == 4;
  return header;
}

// Walks the top-level boxes until the header box jp2h and returns from inside it. Reaching the
// codestream or the end of the file first is an error.
ImageHeader jp2_header(const ImageFile& file) {
  const std::uint64_t end = file.size();
  std::uint64_t offset = 0;
  while (auto box = next_box(file, offset, end)) {
    if (box->type == fourcc("jp2c")) break;
    if (box->type == fourcc("jp2h")) {
      std::optional<ImageHeader> header;
      std::optional<std::string> profile;
      // Child boxes are bounded by their parent, so a false child length cannot reach into the
      // boxes behind it.
      const std::uint64_t inner_end = box->start + box->length;
      std::uint64_t inner = box->start;
      while (auto child = next_box(file, inner, inner_end)) {
        if (child->type == fourcc("ihdr") && child->length >= 14) {
          unsigned char ihdr[14];
          if (file.read_at(child->start, ihdr, 14) != 14) header_error("JPEG2000", "the image header is truncated");
          // The box stores the height before the width, hence the swapped offsets.
          header = make_header("JPEG2000", be32(ihdr + 4), be32(ihdr));
          const std::uint32_t components = be16(ihdr + 8);
          const unsigned bits = ihdr[10];
          // The same depth-minus-one coding as in the codestream. 255 says that depths differ
          // between components and is reported as 8.
          header->bit_depth = bits != 255 && (bits & 0x7F) + 1 > 8 ? 16 : 8;
          header->has_alpha = components == 2 || components == 4;
        } else if (child->type == fourcc("colr") && child->length > 3 && child->length <= MAX_METADATA_CHUNK_BYTES &&
                   !profile) {
          std::string contents(static_cast<std::size_t>(child->length), '\0');
          if (file.read_at(child->start, contents.data(), contents.size()) != static_cast<long long>(contents.size())) {
            header_error("JPEG2000", "the colour box is truncated");
          }
          // Methods 2 and 3 carry an ICC profile after three bytes of method, precedence and
          // approximation. Other methods leave `profile` empty, so a later colour box can still
          // supply it.
          if (contents[0] == 2 || contents[0] == 3) profile = contents.substr(3);
        }
        inner = child->start + child->length;
      }
      // The child boxes are read to the end first, because the colour box may come before or after
      // the image header.
      if (!header) header_error("JPEG2000", "the image header box is missing");
      header->icc_profile = std::move(profile);
      return *header;
    }
    offset = box->start + box->length;
  }
  header_error("JPEG2000", "the image header box is missing");
}

// ---------------------------------------------------------------------------
// OpenEXR: the attributes of the first header (dataWindow, channels).

ImageHeader exr_header(const ImageFile& file) {
  // The attributes have no fixed order or total size, so they are parsed from up to 1 MiB.
  // Attributes that run past it make the header count as truncated.
  const std::string prefix = file.read_prefix(1u << 20);
  const unsigned char* p = bytes_of(prefix);
  if (prefix.size() < 8) header_error("EXR", "the file is truncated");
  constexpr unsigned char MULTIPART_FLAG = 0x10;  // bit 12 of the version field
  // The version field is little-endian after four signature bytes, so its bits 8 to 15 are in byte
  // 5 and bit 12 is 0x10 there.
  const bool multipart = (p[5] & MULTIPART_FLAG) != 0;
  std::size_t pos = 8;
  // Reads a zero-terminated name of at most 255 bytes and moves `at` behind the zero.
  auto text_at = [&](std::size_t& at) -> std::string {
    const std::size_t zero = prefix.find('\0', at);
    if (zero == std::string::npos || zero - at > 255) header_error("EXR", "an attribute name is invalid");
    std::string out = prefix.substr(at, zero - at);
    at = zero + 1;
    return out;
  };
  std::optional<ImageHeader> header;
  bool alpha = false;
  for (;;) {
    const std::string name = text_at(pos);
    // An empty name ends the header. In a multipart file that is the end of the first part, so the
    // reported size is that of the first part.
    if (name.empty()) break;
    const std::string type = text_at(pos);
    if (pos + 4 > prefix.size()) header_error("EXR", "the header is truncated");
    const std::uint32_t size = le32(p + pos);
    pos += 4;
    // `pos` is within the prefix here, so the subtraction cannot wrap, and the attribute readers
    // below may access `size` bytes.
    if (size > prefix.size() - pos) header_error("EXR", "the header is truncated");
    if (name == "dataWindow" && type == "box2i" && size == 16) {
      const auto x_min = static_cast<std::int32_t>(le32(p + pos)), y_min = static_cast<std::int32_t>(le32(p + pos + 4));
      const auto x_max = static_cast<std::int32_t>(le32(p + pos + 8)),
                 y_max = static_cast<std::int32_t>(le32(p + pos + 12));
      if (x_max < x_min || y_max < y_min) header_error("EXR", "the data window is invalid");
      // Both corners belong to the image, hence the + 1: 0 to 1919 is 1920 wide. Widening first
      // keeps corners far apart from overflowing 32 bits.
      header = make_header("EXR", std::int64_t(x_max) - x_min + 1, std::int64_t(y_max) - y_min + 1);
    } else if (name == "channels" && type == "chlist") {
      std::size_t at = pos;
      const std::size_t end = pos + size;
      while (at < end && prefix[at] != '\0') {
        const std::size_t zero = prefix.find('\0', at);
        if (zero == std::string::npos || zero >= end) break;
        const std::string channel = prefix.substr(at, zero - at);
        // Layered files prefix the channel with its layer, as in "diffuse.A".
        if (channel == "A" || channel.ends_with(".A")) alpha = true;
        // Behind the zero of the name, each entry has 16 bytes of pixel type, flags and sampling.
        at = zero + 1 + 16;
      }
    }
    pos += size;
  }
  if (!header) header_error("EXR", "the data window is missing");
  header->bit_depth = 16;
  header->has_alpha = alpha;
  header->multiple_frames = multipart;
  return *header;
}

// ---------------------------------------------------------------------------
// HEIF, HEIC and AVIF, through libheif reading the open file.

ImageHeader heif_header(const ImageFile& file, const char* format) {
  // Must outlive the context and handle opened from it, so it is declared before them.
  HeifSource source{&file, 0};
  auto [context, handle] = open_heif(source, fmt::format("The {} header of this file cannot be read", format));
  ImageHeader header =
      make_header(format, heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
  // libheif returns -1 when the depth is unknown, which falls to 8.
  header.bit_depth = heif_image_handle_get_luma_bits_per_pixel(handle.get()) > 8 ? 16 : 8;
  header.has_alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  header.multiple_frames = heif_context_get_number_of_top_level_images(context.get()) > 1;
  const heif_color_profile_type profile_type = heif_image_handle_get_color_profile_type(handle.get());
  // These two types hold ICC data. A colour description made of code numbers has no profile bytes
  // and is left out.
  if (profile_type == heif_color_profile_type_prof || profile_type == heif_color_profile_type_rICC) {
    std::string profile(heif_image_handle_get_raw_color_profile_size(handle.get()), '\0');
    const heif_error error = heif_image_handle_get_raw_color_profile(handle.get(), profile.data());
    if (error.code != heif_error_Ok) header_error(format, error.message);
    header.icc_profile = std::move(profile);
  }
  return header;
}

// Compares by length, so signatures may contain zero bytes. Such literals need an explicit length
// at the call, because a string_view made from a plain literal ends at the first zero.
bool starts_with(const std::string& prefix, std::string_view signature) {
  return prefix.size() >= signature.size() && std::memcmp(prefix.data(), signature.data(), signature.size()) == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Once a signature matches, its reader decides alone: it returns a header or throws, and no other
// format is tried. Nothing is returned only when no signature fits.
std::optional<ImageHeader> header_by_signature(const ImageFile& file) {
  const std::string prefix = file.read_prefix(64);
  const auto* p = bytes_of(prefix);
  if (starts_with(prefix, "\x89PNG\r\n\x1a\n")) return png_header(file);
  if (starts_with(prefix, "\xff\xd8\xff")) return jpeg_header(file);
  if (starts_with(prefix, "GIF87a") || starts_with(prefix, "GIF89a")) return gif_header(file);
  // RIFF is a general container, so the form type at offset 8 must name WEBP too.
  if (prefix.size() >= 12 && starts_with(prefix, "RIFF") && prefix.compare(8, 4, "WEBP") == 0) {
    return webp_header(file);
  }
  if (starts_with(prefix, std::string_view("II*\0", 4)) || starts_with(prefix, std::string_view("MM\0*", 4)) ||
      starts_with(prefix, std::string_view("II+\0", 4)) || starts_with(prefix, std::string_view("MM\0+", 4))) {
    return tiff_header(file);
  }
  if (starts_with(prefix, "BM")) return bmp_header(file);
  // Two characters are a weak signature; requiring white space behind them keeps ordinary text
  // that begins with "P5" from being taken for an image.
  if (prefix.size() >= 3 && prefix[0] == 'P' && is_space(prefix[2]) &&
      ((prefix[1] >= '1' && prefix[1] <= '7') || prefix[1] == 'F' || prefix[1] == 'f')) {
    return pnm_header(file, prefix[1]);
  }
  if (starts_with(prefix, "#?RADIANCE") || starts_with(prefix, "#?RGBE")) return hdr_header(file);
  if (starts_with(prefix, "\x59\xa6\x6a\x95")) return sun_header(file);
  if (starts_with(prefix, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12))) return jp2_header(file);
  if (starts_with(prefix, "\xff\x4f\xff\x51")) return j2k_codestream_header(prefix);
  if (starts_with(prefix, "\x76\x2f\x31\x01")) return exr_header(file);
  // Comes last because it asks libheif instead of comparing a fixed signature; it needs the first
  // 12 bytes.
  if (prefix.size() >= 12 && heif_check_filetype(p, static_cast<int>(prefix.size())) == heif_filetype_yes_supported) {
    const heif_brand brand = heif_main_brand(p, static_cast<int>(prefix.size()));
    // The main brand only selects the format name; avif marks still images and avis sequences.
    return heif_header(file, brand == heif_avif || brand == heif_avis ? "AVIF" : "HEIF");
  }
  return std::nullopt;
}

}  // namespace

// Callers must tell two outcomes apart: an empty result for an unrecognised format and an
// exception for a recognised file with an unreadable header.
std::optional<ImageHeader> read_image_header(const ImageFile& file) {
  std::optional<ImageHeader> header = header_by_signature(file);
  // Formats without a colour model of their own read as colour, with or
  // without alpha.
  if (header && header->color_mode.empty()) header->color_mode = header->has_alpha ? "RGBA" : "RGB";
  return header;
}

// The file is open only for the duration of this call.
std::optional<ImageHeader> read_image_header(const std::filesystem::path& path) {
  const ImageFile file(path);
  return read_image_header(file);
}

// Runs the same readers over bytes in memory; the second argument is a label used in place of a
// path.
std::optional<ImageHeader> read_image_header_from_bytes(std::string_view bytes) {
  const ImageFile file(bytes, "image in memory");
  return read_image_header(file);
}

}  // namespace tessary::image_io
