/*
 * Encodes a CodecImage as a PNG on a file descriptor, compressing bands of rows in parallel yet
 * producing one continuous zlib stream. write_png validates, writes the leading chunks and cuts
 * the image into Bands; compress_band turns each into a raw deflate segment with its Adler-32, on
 * BandWorkers threads or on the calling thread. Only the calling thread writes, taking bands in
 * index order, because the joined segments and the combined checksum are valid in that order
 * alone. Workers share the read-only RowLayout and the band vector, which must not be resized
 * while they run.
 */
#include "image_io/internal/png_encoder.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <zlib.h>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::image_io {

namespace {

constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
// Filtered bytes per band: large enough that priming and flushing cost
// nothing measurable, small enough to keep every worker busy.
constexpr std::size_t BAND_BYTES = 1 << 20;
// Deflate matches reach back at most 32 KiB, so this much earlier data is all a band needs as its
// dictionary.
constexpr std::size_t DEFLATE_WINDOW = 32768;
constexpr unsigned MAX_WORKERS = 8;

// PNG integers and zlib's Adler-32 are stored most significant byte first: 258 is appended as 0,
// 0, 1, 2.
void append_be32(std::string& out, std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  out.append(bytes, 4);
}

bool host_is_little_endian() noexcept {
  const std::uint16_t probe = 1;
  std::uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// What every band needs to know about the image.
struct RowLayout {
  const CodecImage* image = nullptr;
  std::size_t row_bytes = 0;    // bytes of one unfiltered row
  std::size_t pixel_bytes = 0;  // bytes of one pixel (the filter distance)
  bool swap_red_blue = false;
  bool swap_bytes = false;  // 16-bit samples must become big-endian
  int level = Z_DEFAULT_COMPRESSION;
  const std::function<void()>* check_cancelled = nullptr;  // asked before each band
};

void check_cancelled(const RowLayout& layout) {
  // A missing pointer and an empty function both mean that nothing can cancel; otherwise a throw
  // from the callback is what ends the encoding.
  if (layout.check_cancelled != nullptr && *layout.check_cancelled) (*layout.check_cancelled)();
}

// Row `y` in PNG sample order: R, G, B(, A), 16-bit samples big-endian.
void png_row(const RowLayout& layout, int y, std::uint8_t* out) {
  const CodecImage& image = *layout.image;
  const std::uint8_t* in = image.row(y);
  if (!layout.swap_red_blue && !layout.swap_bytes) {
    std::memcpy(out, in, layout.row_bytes);
    return;
  }
  const std::size_t pixels = static_cast<std::size_t>(image.width);
  const int channels = image.channels();
  // swap_bytes is false for 8-bit samples, so reaching this branch means red and blue must be
  // exchanged.
  if (image.bit_depth == 8) {
    for (std::size_t x = 0; x < pixels; ++x) {
      const std::uint8_t* p = in + x * channels;
      std::uint8_t* q = out + x * channels;
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      if (channels == 4) q[3] = p[3];
    }
    return;
  }
  for (std::size_t x = 0; x < pixels; ++x) {
    for (int c = 0; c < channels; ++c) {
      // Colours 0, 1, 2 come from 2, 1, 0 and alpha stays at 3. Without swap_red_blue the channels
      // keep their places and only the bytes within a sample change.
      const int source = layout.swap_red_blue && c < 3 ? 2 - c : c;
      std::uint16_t sample;
      std::memcpy(&sample, in + (x * channels + source) * 2, 2);
      if (layout.swap_bytes) sample = static_cast<std::uint16_t>((sample >> 8) | (sample << 8));
      std::memcpy(out + (x * channels + c) * 2, &sample, 2);
    }
  }
}

// Picks whichever of left (a), above (b) and upper left (c) lies closest to a + b - c. With a=100,
// b=50, c=60 the estimate is 90, the distances are 10, 40 and 30, and a wins. Ties go to a, then
// b; the decoder breaks them the same way, so another order would corrupt the row.
inline std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Takes the byte as a signed difference and returns its size: 3 costs 3, 255 (-1) costs 1, 128
// costs 128.
inline std::uint64_t cost(std::uint8_t value) { return value < 128 ? value : 256u - value; }

// Reusable buffers of one band's filtering.
struct FilterScratch {
  // Indexed by PNG filter type, so the winning index doubles as the filter byte.
  std::vector<std::uint8_t> candidates[5];
  explicit FilterScratch(std::size_t row_bytes) {
    for (auto& buffer : candidates) buffer.resize(row_bytes);
  }
};

// Filters `raw` against `previous` (all zeros for the first row) with the
// filter of the smallest sum of absolute values; writes the filter byte and
// the filtered row to `out` (row_bytes + 1 bytes).
void filter_row(const std::uint8_t* raw, const std::uint8_t* previous, std::size_t length, std::size_t bpp,
                FilterScratch& scratch, std::uint8_t* out) {
  std::uint8_t* none = scratch.candidates[0].data();
  std::uint8_t* sub = scratch.candidates[1].data();
  std::uint8_t* up = scratch.candidates[2].data();
  std::uint8_t* average = scratch.candidates[3].data();
  std::uint8_t* paeth_row = scratch.candidates[4].data();
  std::uint64_t sums[5] = {0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < length; ++i) {
    const int x = raw[i];
    // Neighbours outside the image count as zero, as the decoder assumes too.
    const int a = i >= bpp ? raw[i - bpp] : 0;
    const int b = previous != nullptr ? previous[i] : 0;
    const int c = previous != nullptr && i >= bpp ? previous[i - bpp] : 0;
    none[i] = static_cast<std::uint8_t>(x);
    // Differences wrap modulo 256 and the decoder's addition wraps back: 5 - 10 is stored as 251
    // and costs 5.
    sub[i] = static_cast<std::uint8_t>(x - a);
    up[i] = static_cast<std::uint8_t>(x - b);
    average[i] = static_cast<std::uint8_t>(x - ((a + b) >> 1));
    paeth_row[i] = static_cast<std::uint8_t>(x - paeth(a, b, c));
    sums[0] += cost(none[i]);
    sums[1] += cost(sub[i]);
    sums[2] += cost(up[i]);
    sums[3] += cost(average[i]);
    sums[4] += cost(paeth_row[i]);
  }
  int best = 0;
  for (int k = 1; k < 5; ++k) {
    // The strict comparison lets the lowest type win a tie, so a row of zeros gets filter 0. The
    // choice depends only on the two rows, which compress_band relies on when it filters the same
    // rows a second time.
    if (sums[k] < sums[best]) best = k;
  }
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, scratch.candidates[best].data(), length);
}

// Feeds bytes to deflate and appends what it produces to `out`.
void deflate_into(z_stream& stream, const std::uint8_t* data, std::size_t size, int flush, std::string& out) {
  std::uint8_t buffer[1 << 16];
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  for (;;) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    const int status = deflate(&stream, flush);
    // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the previous
    // pass filled the buffer exactly.
    if (status == Z_STREAM_ERROR) throw RuntimeError("PNG encoding failed: deflate error.");
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
    // Finishing is complete only at Z_STREAM_END. In the other modes a full buffer may mean more
    // output is pending, so the loop runs until deflate leaves room in it.
    if (flush == Z_FINISH) {
      if (status == Z_STREAM_END) break;
    } else if (stream.avail_in == 0 && stream.avail_out != 0) {
      break;
    }
  }
}

// Rows [first_row, end_row) and their compressed result. A worker fills compressed, adler and
// length without a lock; setting ready under the BandWorkers mutex publishes them. adler starts at
// 1, the Adler-32 of no bytes, and length counts filtered bytes, as adler32_combine expects.
struct Band {
  int first_row = 0;
  int end_row = 0;
  std::string compressed;
  uLong adler = 1;
  uLong length = 0;
  bool ready = false;
  std::exception_ptr error;
};

// Filters and deflates one band into a raw deflate segment: a sync flush
// ends every band but the last, which finishes the stream.
void compress_band(const RowLayout& layout, Band& band, bool last) {
  check_cancelled(layout);
  // Must come before any row is read; end_row also covers the priming rows, which lie above this
  // band. Several workers may be in this callback at once.
  if (layout.image->wait_rows) layout.image->wait_rows(band.end_row);
  const std::size_t row_bytes = layout.row_bytes;
  z_stream stream{};
  // Window bits of -15 give raw deflate with a 32 KiB window and no header or checksum, so
  // segments can be joined; write_png adds those once for the whole stream.
  if (deflateInit2(&stream, layout.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw RuntimeError("PNG encoding failed: out of memory.");
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
  FilterScratch scratch(row_bytes);
  std::vector<std::uint8_t> previous(row_bytes);
  std::vector<std::uint8_t> current(row_bytes);
  std::vector<std::uint8_t> filtered(row_bytes + 1);
  bool has_previous = false;

  if (band.first_row > 0) {
    // The tail of the rows before this band, filtered exactly as the band
    // before filters them, primes the window.
    const int needed = static_cast<int>((DEFLATE_WINDOW + row_bytes) / (row_bytes + 1));
    // needed is 32768 / (row_bytes + 1) rounded up. For 4000-byte rows that is 36768 / 4001 = 9
    // rows, or 36009 bytes, of which the last 32768 are kept below.
    const int start = std::max(0, band.first_row - needed);
    std::string window;
    if (start > 0) {
      // Row `start` is filtered against the row above it, so that raw row is needed although it
      // never enters the window.
      png_row(layout, start - 1, previous.data());
      has_previous = true;
    }
    for (int y = start; y < band.first_row; ++y) {
      png_row(layout, y, current.data());
      filter_row(current.data(), has_previous ? previous.data() : nullptr, row_bytes, layout.pixel_bytes, scratch,
                 filtered.data());
      window.append(reinterpret_cast<const char*>(filtered.data()), filtered.size());
      std::swap(previous, current);
      has_previous = true;
    }
    const std::size_t keep = std::min(window.size(), DEFLATE_WINDOW);
    // The decoder holds these bytes in its window when it reaches this segment, so matches may
    // point into them. If they differed from what the band before emitted, those matches would
    // decode to wrong pixels.
    deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(window.data() + window.size() - keep),
                         static_cast<uInt>(keep));
  }

  band.compressed.reserve(static_cast<std::size_t>(band.end_row - band.first_row) * (row_bytes + 1) / 2);
  for (int y = band.first_row; y < band.end_row; ++y) {
    png_row(layout, y, current.data());
    filter_row(current.data(), has_previous ? previous.data() : nullptr, row_bytes, layout.pixel_bytes, scratch,
               filtered.data());
    // The checksum covers what the stream inflates to, filter bytes included. Priming rows are
    // left out because they belong to the band before.
    band.adler = adler32(band.adler, filtered.data(), static_cast<uInt>(filtered.size()));
    band.length += filtered.size();
    deflate_into(stream, filtered.data(), filtered.size(), Z_NO_FLUSH, band.compressed);
    std::swap(previous, current);
    has_previous = true;
  }
  // A sync flush ends on a byte boundary without marking a final block, so the next segment can
  // follow directly.
  deflate_into(stream, nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH, band.compressed);
}

// The two bytes that open a zlib stream, with the level hint of `level`.
std::string zlib_header(int level) {
  const int effective = level < 0 ? 6 : level;
  const int hint = effective < 2 ? 0 : effective < 6 ? 1 : effective == 6 ? 2 : 3;
  const int cmf = 0x78;  // deflate, 32 KiB window
  int flg = hint << 6;
  // Makes the two bytes, read as one big-endian number, divisible by 31. At level 6 flg starts at
  // 128, 30720 + 128 leaves 3, and adding 28 gives 156: the bytes 78 9C.
  flg += 31 - ((cmf * 256 + flg) % 31);
  return std::string{static_cast<char>(cmf), static_cast<char>(flg)};
}

// Buffers small pieces and writes large ones straight through.
class ChunkWriter {
 public:
  // Keeps a reference to `written`, which must outlive the writer. Destruction does not flush, so
  // the owner has to call flush after the last chunk.
  ChunkWriter(int fd, const std::function<void(const std::uint8_t*, std::size_t)>& written)
      : fd_(fd), written_(written) {}

  void raw(std::string_view bytes) {
    pending_.append(bytes);
    if (pending_.size() >= BAND_BYTES) flush();
  }

  // One chunk whose data is the concatenation of `parts`.
  void chunk(std::string_view type, std::initializer_list<std::string_view> parts) {
    std::size_t length = 0;
    // The CRC covers the type and the data but not the length field.
    std::uint32_t crc = core::crc32_update(0, type);
    for (const auto part : parts) {
      length += part.size();
      crc = core::crc32_update(crc, part);
    }
    if (length > 0x7FFFFFFF) throw ValueError("PNG chunks can hold at most 2 GiB");
    std::string header;
    append_be32(header, static_cast<std::uint32_t>(length));
    header.append(type);
    raw(header);
    for (const auto part : parts) {
      if (part.size() >= BAND_BYTES) {
        // Pending bytes come earlier in the file, so they go out first; the large part is then
        // written without being copied.
        flush();
        write(part);
      } else {
        raw(part);
      }
    }
    std::string trailer;
    append_be32(trailer, crc);
    raw(trailer);
  }

  void flush() {
    write(pending_);
    pending_.clear();
  }

 private:
  void write(std::string_view bytes) {
    // The callback sees bytes before they are written, so it may have seen some whose write then
    // fails.
    if (written_ && !bytes.empty()) written_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    core::write_all(fd_, bytes);
  }

  int fd_;
  const std::function<void(const std::uint8_t*, std::size_t)>& written_;
  std::string pending_;
};

std::string ihdr_data(const CodecImage& image) {
  std::string data;
  append_be32(data, static_cast<std::uint32_t>(image.width));
  append_be32(data, static_cast<std::uint32_t>(image.height));
  data.push_back(static_cast<char>(image.bit_depth));
  data.push_back(static_cast<char>(image.channels() == 4 ? 6 : 2));  // RGBA or RGB
  data.append(std::string_view("\0\0\0", 3));                        // deflate, adaptive filtering, no interlace
  return data;
}

void set_thread_name() noexcept { pthread_setname_np(pthread_self(), "png-deflate"); }

// Runs the bands on worker threads; joins them on every path out.
class BandWorkers {
 public:
  BandWorkers(const RowLayout& layout, std::vector<Band>& bands, unsigned count) : layout_(layout), bands_(bands) {
    threads_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
      // The destructor does not run when the constructor throws, and destroying a joinable
      // std::thread terminates the process, so threads already started are joined here.
      stop_and_join();
      throw;
    }
  }
  ~BandWorkers() { stop_and_join(); }
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;

  // Waits until band `index` is compressed; rethrows its failure.
  Band& wait(std::size_t index) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return bands_[index].ready; });
    if (bands_[index].error) std::rethrow_exception(bands_[index].error);
    return bands_[index];
  }

 private:
  void run() {
    set_thread_name();
    for (;;) {
      // Checked between bands only: a band already being compressed is finished before its thread
      // ends.
      if (stopped_.load()) return;
      const std::size_t index = next_.fetch_add(1);
      if (index >= bands_.size()) return;
      Band& band = bands_[index];
      std::exception_ptr error;
      try {
        compress_band(layout_, band, index + 1 == bands_.size());
      } catch (...) {
        // An exception leaving a thread would terminate the process, so it travels to wait() in
        // the band. A failed band is marked ready as well, or wait() would block for ever.
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        band.error = error;
        band.ready = true;
      }
      done_.notify_all();
    }
  }

  void stop_and_join() noexcept {
    stopped_.store(true);
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

  const RowLayout& layout_;
  std::vector<Band>& bands_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable done_;
};

}  // namespace

void write_png(const CodecImage& image, const SaveOptions& options, int fd) {
  if (image.width < 1 || image.height < 1 || image.data == nullptr) throw ValueError("Cannot encode an empty image");
  if (image.bit_depth != 8 && image.bit_depth != 16) throw ValueError("PNG images must have 8-bit or 16-bit samples");
  const int level = options.png_compression_level;
  if (level < -1 || level > 9) throw ValueError("PNG compression levels run from 0 to 9");

  RowLayout layout;
  layout.image = &image;
  layout.row_bytes = image.row_bytes();
  // 16-bit RGBA gives 4 * 2 = 8, so filters compare a byte with the same byte of the pixel to the
  // left.
  layout.pixel_bytes = static_cast<std::size_t>(image.channels()) * (image.bit_depth / 8);
  layout.swap_red_blue = image.order == SampleOrder::bgra || image.order == SampleOrder::bgr;
  layout.swap_bytes = image.bit_depth == 16 && host_is_little_endian();
  layout.level = level;
  layout.check_cancelled = &options.check_cancelled;

  std::string iccp;
  if (options.icc_profile && !options.icc_profile->empty()) {
    const std::string& name = options.png_icc_profile_name;
    if (name.empty() || name.size() > 79) throw ValueError("A PNG profile name must have 1 to 79 characters");
    iccp = name;
    iccp.push_back('\0');
    iccp.push_back('\0');  // compression method 0: zlib
    iccp.append(core::zlib_compress(*options.icc_profile, Z_DEFAULT_COMPRESSION));
  }
  // Checked before the first write, so a bad type leaves the descriptor untouched.
  for (const auto* chunks : {&options.png_chunks_before_data, &options.png_chunks_after_data}) {
    for (const PngChunk& chunk : *chunks) {
      if (chunk.type.size() != 4) throw ValueError("PNG chunk types have four letters");
    }
  }

  // 4000-byte rows give 1048576 / 4001 = 262 rows per band, so 1000 rows make four bands, the last
  // of 214. A row longer than BAND_BYTES still gets a band of its own.
  const int rows_per_band = static_cast<int>(std::max<std::size_t>(1, BAND_BYTES / (layout.row_bytes + 1)));
  std::vector<Band> bands;
  for (int first = 0; first < image.height; first += rows_per_band) {
    Band band;
    band.first_row = first;
    band.end_row = std::min(image.height, first + rows_per_band);
    bands.push_back(std::move(band));
  }

  ChunkWriter writer(fd, options.written);
  writer.raw(PNG_SIGNATURE);
  writer.chunk("IHDR", {ihdr_data(image)});
  if (!iccp.empty()) writer.chunk("iCCP", {iccp});
  for (const PngChunk& chunk : options.png_chunks_before_data) writer.chunk(chunk.type, {chunk.data});

  const std::string header = zlib_header(level);
  uLong adler = 1;
  const auto emit = [&](std::size_t index, Band& band) {
    // Extends the checksum of all earlier bands by this one without rereading the data, so emit
    // must be called in index order.
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
    std::string trailer;
    if (index + 1 == bands.size()) append_be32(trailer, static_cast<std::uint32_t>(adler));
    // The zlib header opens the first IDAT and the checksum closes the last; a single band carries
    // both.
    writer.chunk("IDAT", {index == 0 ? std::string_view(header) : std::string_view(), band.compressed, trailer});
    // Swapping with an empty string frees the memory, which clear() would keep.
    std::string().swap(band.compressed);
  };

  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = std::min<unsigned>({hardware, MAX_WORKERS, static_cast<unsigned>(bands.size())});
  if (workers <= 1) {
    for (std::size_t i = 0; i < bands.size(); ++i) {
      compress_band(layout, bands[i], i + 1 == bands.size());
      emit(i, bands[i]);
    }
  } else {
    // Declared after layout and bands, so its destructor joins the threads before either goes
    // away, also when the loop below throws.
    BandWorkers pool(layout, bands, workers);
    for (std::size_t i = 0; i < bands.size(); ++i) {
      check_cancelled(layout);  // a cancel stops the bands in flight too (the pool stops as it goes)
      emit(i, pool.wait(i));
    }
  }

  for (const PngChunk& chunk : options.png_chunks_after_data) writer.chunk(chunk.type, {chunk.data});
  writer.chunk("IEND", {});
  writer.flush();
}

}  // namespace tessary::image_io
