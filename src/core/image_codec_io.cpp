/*
 * Lets libtiff, giflib and libheif read through the program's own file objects by way of
 * callbacks. Each source holds a file and its own read position, and every read names its offset
 * explicitly. The open functions hand the library a pointer to the source, so the source must stay
 * in place for as long as the returned handle is used. Failures surface in two ways: open_tiff
 * returns an empty handle and tiff_error leaves the message in the source, while open_gif and
 * open_heif throw RuntimeError.
 */
#include "core/image_codec_io.hpp"

#include <cstdarg>
#include <cstdio>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/image_header.hpp"

namespace tessary::core {

namespace {

// Advances by what was actually read, so a short read near the end of the file leaves the position
// right behind the last byte delivered.
tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* source = static_cast<TiffSource*>(handle);
  if (size < 0) return -1;
  const long long got = source->file->read_at(source->position, buffer, static_cast<std::size_t>(size));
  if (got < 0) return -1;
  source->position += static_cast<std::uint64_t>(got);
  return static_cast<tmsize_t>(got);
}

// The handles are for reading only, so any attempt to write reports failure.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }

// Does not compare the new position with the file size; a seek past the end succeeds and the next
// read decides.
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  switch (whence) {
    case SEEK_SET:
      source->position = offset;
      break;
    case SEEK_CUR:
      // Moving by -20 from 100 arrives as 2^64 - 20, and the unsigned sum is 80.
      source->position += offset;  // wraps for negative offsets, as intended
      break;
    case SEEK_END:
      source->position = source->file->size() + offset;
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  return source->position;
}

// Closing the TIFF handle leaves the file itself untouched.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->file->size(); }
// Zero tells libtiff that no mapping exists, so it keeps to tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user_data, const char* module, const char* format, va_list arguments) {
  auto* source = static_cast<TiffSource*>(user_data);
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  // Keeps the first message only, since later ones are often consequences of it. Messages longer
  // than 511 characters are cut.
  if (source->error.empty()) source->error = module != nullptr ? fmt::format("{}: {}", module, text) : text;
  return 1;  // handled: nothing reaches the process-wide handler or stderr
}

// Reports the warning as handled, which drops it.
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// giflib compares the returned count with the one it asked for, so a failed read is reported as
// zero bytes rather than as a negative number.
int gif_input(GifFileType* gif, GifByteType* out, int count) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  if (count <= 0) return 0;
  const long long got = source->file->read_at(source->offset, out, static_cast<std::size_t>(count));
  if (got < 0) return 0;
  source->offset += static_cast<std::uint64_t>(got);
  return static_cast<int>(got);
}

std::int64_t heif_position(void* user_data) { return static_cast<HeifSource*>(user_data)->position; }

// All or nothing: a short read counts as failure and leaves the position where it was. Zero means
// success to libheif.
int heif_read(void* data, std::size_t size, void* user_data) {
  auto* source = static_cast<HeifSource*>(user_data);
  if (source->position < 0) return 1;
  const long long got = source->file->read_at(static_cast<std::uint64_t>(source->position), data, size);
  if (got != static_cast<long long>(size)) return 1;
  source->position += got;
  return 0;
}

// Accepts any position; a negative one is refused by the next heif_read.
int heif_seek(std::int64_t position, void* user_data) {
  static_cast<HeifSource*>(user_data)->position = position;
  return 0;
}

// The file is taken as complete, so the answer comes at once. With 1000 bytes, a target of 1000 is
// reached and 1001 lies beyond the end.
heif_reader_grow_status heif_wait(std::int64_t target_size, void* user_data) {
  const auto size = static_cast<std::int64_t>(static_cast<HeifSource*>(user_data)->file->size());
  return target_size <= size ? heif_reader_grow_status_size_reached : heif_reader_grow_status_size_beyond_eof;
}

// libheif keeps a pointer to the table for the life of the context.
const heif_reader HEIF_READER = {1, heif_position, heif_read, heif_seek, heif_wait};

}  // namespace

TiffHandle open_tiff(TiffSource& source) {
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                      TIFFOpenOptionsFree);
  // In this case no handler has run, so the source's error text is unchanged.
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, &source);
  // "m": read through the callbacks, never through a memory map.
  return TiffHandle(TIFFClientOpenExt(source.file->path().c_str(), "rm", &source, tiff_read, tiff_write,
                                      tiff_seek, tiff_close, tiff_size, tiff_map, tiff_unmap, options.get()));
}

GifHandle open_gif(GifSource& source, const char* what) {
  int error = 0;
  GifHandle gif(DGifOpen(&source, gif_input, &error));
  if (!gif) {
    // giflib has no text for codes it does not know and returns null for them.
    const char* text = GifErrorString(error);
    throw RuntimeError(fmt::format("{}: {}.", what, text != nullptr ? text : "unknown error"));
  }
  return gif;
}

// The context comes first in the pair because members are destroyed in reverse order: the image
// handle is released before its context. On a throw, the local context frees itself.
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

}  // namespace tessary::core
