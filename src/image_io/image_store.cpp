#include "image_io/image_store.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "core/digest.hpp"
#include "core/durability_batch.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/outside_file.hpp"
#include "core/parallel_items.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/source_metadata_cache.hpp"

namespace tessary::image_io {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SOURCE_CHANGED =
    "The source image changed after this run started. Run the workflow again to use the updated file.";
// ICC profiles are a few kilobytes, rarely a few megabytes.
constexpr std::size_t MAX_ICC_BYTES = 64u * 1024u * 1024u;
// Hashing block: large enough that the per-call cost of the hash vanishes,
// small enough that the alpha scan leaves it in cache for the hash.
constexpr std::size_t HASH_BLOCK_BYTES = std::size_t{1} << 20;

// A result at least this large is written while it is hashed.
constexpr std::size_t OVERLAP_BYTES = std::size_t{8} << 20;

// The NPY samples of an image at least this large are written in blocks of
// this size, each handed to the disk as soon as it is written.
constexpr std::size_t WRITEBACK_BLOCK_BYTES = std::size_t{8} << 20;

[[noreturn]] void source_changed() { throw RuntimeError(std::string(SOURCE_CHANGED)); }

// The records of the sources any store of this process decoded, by images
// folder and source fingerprint (path, size and modification time), so that
// a later run meeting the same unchanged file reads its record instead of
// decoding and hashing the file again. Each entry also names the file's
// device, inode and change time, which no one can set back: a file rewritten
// or renamed over the path with its old size and time is decoded again. The
// oldest entries go first.
constexpr std::size_t REMEMBERED_SOURCES = 4096;

class DecodedSources {
 public:
  std::optional<ImageResult> find(const fs::path& root, const std::string& fingerprint, const core::FileVersion& file) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key(root, fingerprint));
    if (found == entries_.end() || !(found->second.file == file)) return std::nullopt;
    return found->second.stored;
  }
  void remember(const fs::path& root, const std::string& fingerprint, const core::FileVersion& file,
                const ImageResult& stored) {
    std::lock_guard lock(mutex_);
    std::string name = key(root, fingerprint);
    if (!entries_.insert_or_assign(name, Entry{stored, file}).second) return;
    order_.push_back(std::move(name));
    while (order_.size() > REMEMBERED_SOURCES) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  void forget(const fs::path& root, const std::string& fingerprint) {
    std::lock_guard lock(mutex_);
    entries_.erase(key(root, fingerprint));  // its place in `order_` goes when it comes first
  }

 private:
  struct Entry {
    ImageResult stored;
    core::FileVersion file;
  };
  static std::string key(const fs::path& root, const std::string& fingerprint) {
    return root.string() + '\0' + fingerprint;
  }
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;
};

DecodedSources& decoded_sources() {
  static DecodedSources* sources = new DecodedSources();  // never destroyed: stores may outlive static teardown
  return *sources;
}

// write_npy_bgra's bytes, with the disk write of each block started as soon
// as it is in the page cache (sync_file_range is a hint; the store's sync,
// at publication or at the commit of a run's durability batch, remains what
// makes the file durable).
void write_npy_with_writeback(int fd, const PixelArray& pixels, int bit_depth) {
  if constexpr (std::endian::native != std::endian::little) {
    write_npy_bgra(fd, pixels.data(), pixels.height(), pixels.width(), bit_depth);
  } else {
    const std::string preamble = npy_bgra_preamble(pixels.height(), pixels.width(), bit_depth);
    core::write_all(fd, preamble);
    const std::size_t total = pixels.size_bytes();
    std::uint64_t offset = preamble.size();
    for (std::size_t done = 0; done < total;) {
      const std::size_t block = std::min(WRITEBACK_BLOCK_BYTES, total - done);
      core::write_all(fd, pixels.data() + done, block);
      ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(block), SYNC_FILE_RANGE_WRITE);
      done += block;
      offset += block;
    }
  }
}

// True when every alpha sample in `bytes` (a whole number of pixels, starting
// at a pixel) is fully opaque. An AND over 64-bit words leaves the alpha bytes
// at 0xff exactly when every alpha sample was full; the loop vectorises.
bool alpha_all_full(const std::uint8_t* bytes, std::size_t size, int bit_depth) {
  std::uint64_t acc = ~std::uint64_t{0};
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    acc &= word;
  }
  unsigned char lanes[8];
  std::memcpy(lanes, &acc, 8);
  if (bit_depth == 16) {
    // One pixel per word; alpha is the last sample, whose two bytes are both
    // 0xff only for 65535, in either byte order.
    return lanes[6] == 0xff && lanes[7] == 0xff;
  }
  bool full = lanes[3] == 0xff && lanes[7] == 0xff;
  if (i < size) full = full && bytes[i + 3] == 0xff;  // an odd pixel left over
  return full;
}

bool same_file_state(const struct stat& info, const SourceFingerprint& fingerprint) {
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(core::file_version(info).device) == fingerprint.device &&
         static_cast<std::uint64_t>(core::file_version(info).inode) == fingerprint.inode &&
         static_cast<std::int64_t>(info.st_size) == fingerprint.size && mtime_ns == fingerprint.mtime_ns;
}

// Opens the source a decode is about to read and checks that it is still
// the fingerprinted file. The descriptor is held across the decode: the
// file's state before and after tells whether the bytes decoded are the ones
// the fingerprint names (confirm_unchanged).
core::UniqueFd open_unchanged(const SourceFingerprint& fingerprint) {
  core::UniqueFd held = core::open_file(fingerprint.path, O_RDONLY);
  struct stat before {};
  if (::fstat(held.get(), &before) != 0) raise_os_error(errno, fingerprint.path.string(), fingerprint.path.string());
  if (!same_file_state(before, fingerprint)) source_changed();
  return held;
}

// After the decode: the open file must be unchanged, and the path must still
// name it (a file renamed over the source during the decode is what the
// decoder read). Returns the file's identity.
core::FileVersion confirm_unchanged(int held, const SourceFingerprint& fingerprint) {
  struct stat after {};
  if (::fstat(held, &after) != 0) raise_os_error(errno, fingerprint.path.string(), fingerprint.path.string());
  struct stat named {};
  if (!same_file_state(after, fingerprint) || ::stat(fingerprint.path.c_str(), &named) != 0 ||
      !same_file_state(named, fingerprint)) {
    source_changed();
  }
  return core::file_version(named);
}

// Facts from a saved descriptor, when it describes the file as it is now.
std::optional<SourceImageMetadata> descriptor_facts(const core::Json* metadata, const SourceFingerprint& fingerprint) {
  if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
  const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const auto found = metadata->find(key);
    if (found == metadata->end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
  };
  const auto identity = metadata->find("content_sha256");
  if (identity == metadata->end() || !identity->is_string() ||
      identity->get_ref<const std::string&>() != fingerprint.digest || integer("source_size") != fingerprint.size ||
      integer("source_mtime_ns") != fingerprint.mtime_ns) {
    return std::nullopt;
  }
  const auto flag = [&](const char* key, bool fallback) {
    const auto found = metadata->find(key);
    return found == metadata->end() ? fallback : core::truth_value(*found);
  };
  SourceImageMetadata facts;
  facts.width = integer("width").value_or(0);
  facts.height = integer("height").value_or(0);
  const auto depth = integer("bit_depth").value_or(8);
  facts.bit_depth = depth == 16 ? 16 : 8;
  facts.has_alpha = flag("has_alpha", false);
  facts.uses_alpha = flag("uses_alpha", facts.has_alpha);
  return facts;
}

// Keeps a cv::Mat's samples alive inside a PixelArray that views them.
PixelArray view_of(const cv::Mat& mat, int bit_depth) {
  auto owner = std::make_shared<cv::Mat>(mat);
  return PixelArray(mat.rows, mat.cols, bit_depth, const_cast<std::uint8_t*>(owner->ptr<std::uint8_t>()),
                    std::shared_ptr<void>(owner, owner.get()));
}

}  // namespace

std::optional<std::string> normalize_provider_format(const std::optional<std::string>& format) {
  if (!format) return std::nullopt;
  std::string text = core::strip_text(*format);
  // Only ASCII names survive, so an ASCII lower-casing is enough (and never
  // fails on malformed UTF-8).
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (text == "jpeg") text = "jpg";
  if (text == "jpg" || text == "png" || text == "tiff" || text == "webp") return text;
  return std::nullopt;
}

PixelDigest compute_pixel_digest(const PixelArray& pixels, std::string_view space,
                                 const std::optional<std::string>& icc,
                                 const std::optional<std::string>& provider_format, bool lossless, bool scan_alpha) {
  core::Sha256 hash;
  std::string prefix = pixels.bit_depth() == 16 ? "uint16|" : "uint8|";
  prefix += std::to_string(pixels.height());
  prefix += ',';
  prefix += std::to_string(pixels.width());
  prefix += ",4|";
  prefix += space;
  prefix += '|';
  hash.update(prefix);
  if (icc) hash.update(*icc);
  prefix.assign("|");
  if (provider_format) prefix += *provider_format;
  prefix += '|';
  prefix += lossless ? "lossless" : "ordinary";
  prefix += '|';
  hash.update(prefix);

  PixelDigest result;
  bool scanning = scan_alpha;
  const std::uint8_t* data = pixels.data();
  const std::size_t total = pixels.size_bytes();
  constexpr bool swap = std::endian::native == std::endian::big;
  std::vector<std::uint8_t> swapped(swap && pixels.bit_depth() == 16 ? HASH_BLOCK_BYTES : 0);
  for (std::size_t offset = 0; offset < total; offset += HASH_BLOCK_BYTES) {
    const std::size_t size = std::min(HASH_BLOCK_BYTES, total - offset);
    if (scanning && !alpha_all_full(data + offset, size, pixels.bit_depth())) {
      result.alpha_below_full = true;
      scanning = false;
    }
    if (!swapped.empty()) {
      // 16-bit samples are hashed little-endian whatever the host.
      for (std::size_t i = 0; i < size; i += 2) {
        swapped[i] = data[offset + i + 1];
        swapped[i + 1] = data[offset + i];
      }
      hash.update(swapped.data(), size);
    } else {
      hash.update(data + offset, size);
    }
  }
  result.key = hash.hex_digest();
  return result;
}

// ---- ImageStore -----------------------------------------------------------

// A record written on a thread of its own; the store joins the thread. Its
// samples are either decoded already or still arriving: the same thread
// then decodes them first, and readers take the rows as they come.
class ImageStore::Writer final : public PendingRecord, public ArrivingPixels {
 public:
  // Pixels decoded already, or (`arriving`) the array a decode fills.
  Writer(std::shared_ptr<const PixelArray> pixels, std::optional<std::string> icc, bool arriving = false)
      : first_(pixels),
        pixels_(std::move(pixels)),
        icc_(std::move(icc)),
        rows_(arriving ? 0 : first_->height()),
        decoded_(!arriving) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { join(); }

  ImageResult wait() const override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_; });
    if (failure_) std::rethrow_exception(failure_);
    return *stored_;
  }
  std::shared_ptr<const PixelArray> arriving() const override { return first_; }
  void wait_rows(int count) const override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return rows_ >= count || decoded_; });
    if (decode_failure_) std::rethrow_exception(decode_failure_);
    if (replaced_) throw PixelsReplaced();
  }
  std::shared_ptr<const PixelArray> whole() const override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return decoded_; });
    if (decode_failure_) std::rethrow_exception(decode_failure_);
    return pixels_;
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  void start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Rows [0, rows) of the arriving array are final.
  void rows_arrived(int rows) noexcept {
    std::lock_guard lock(mutex_);
    rows_ = rows;
    changed_.notify_all();
  }
  // The decode ended: with the arriving array, with `replacement` when the
  // array was given up for another decode, or with `failure`.
  void decode_ended(std::shared_ptr<const PixelArray> replacement, std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    if (replacement) {
      pixels_ = std::move(replacement);
      replaced_ = true;
    }
    if (failure) {
      decode_failure_ = std::move(failure);
      replaced_ = true;
    }
    decoded_ = true;
    changed_.notify_all();
  }
  void finish(std::optional<ImageResult> stored, std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    // A decode that never told its end failed with the record.
    if (!decoded_) {
      decode_failure_ = failure;
      replaced_ = true;
      decoded_ = true;
    }
    stored_ = std::move(stored);
    failure_ = std::move(failure);
    finished_ = true;
    changed_.notify_all();
  }
  const std::optional<std::string>& icc() const noexcept { return icc_; }

 private:
  const std::shared_ptr<const PixelArray> first_;
  std::shared_ptr<const PixelArray> pixels_;
  const std::optional<std::string> icc_;  // the decode's profile, none when empty
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int rows_ = 0;
  bool decoded_ = false;
  bool replaced_ = false;
  std::exception_ptr decode_failure_;
  bool finished_ = false;
  std::optional<ImageResult> stored_;
  std::exception_ptr failure_;
  std::thread thread_;
};

ImageStore::ImageStore(const fs::path& root, const std::optional<fs::path>& metadata_cache_path, SourceDecoder decoder)
    : store_(root),
      custom_decoder_(static_cast<bool>(decoder)),
      decoder_(decoder ? std::move(decoder) : SourceDecoder(&read_source)) {
  if (metadata_cache_path) metadata_cache_ = std::make_unique<SourceImageMetadataCache>(*metadata_cache_path);
}

ImageStore::~ImageStore() {
  // Readers wait for their records, so a writer left here is one whose
  // reader failed first; its thread uses this store until it ends.
  for (const auto& writer : writers_) writer->join();
}

ImageResult ImageStore::reference(const fs::path& path, std::string_view name, const core::Json* metadata) const {
  return reference(source_fingerprint(path), name, metadata);
}

std::optional<SourceImageMetadata> ImageStore::known_facts(const SourceFingerprint& fingerprint,
                                                           const core::Json* metadata) const {
  std::optional<SourceImageMetadata> facts = descriptor_facts(metadata, fingerprint);
  if (!facts && metadata_cache_) {
    std::lock_guard lock(metadata_mutex_);
    facts = metadata_cache_->get(fingerprint.digest);
  }
  return facts;
}

std::optional<ImageResult> ImageStore::reference_if_known(const SourceFingerprint& fingerprint, std::string_view name,
                                                          const core::Json* metadata) const {
  std::optional<SourceImageMetadata> facts = known_facts(fingerprint, metadata);
  if (!facts) return std::nullopt;
  return source_handle(fingerprint, name, facts);
}

ImageResult ImageStore::reference(const SourceFingerprint& fingerprint, std::string_view name,
                                  const core::Json* metadata) const {
  std::optional<SourceImageMetadata> facts = known_facts(fingerprint, metadata);
  if (!facts) {
    try {
      const SourceHeaderFacts header = header_facts(fingerprint.path, fingerprint.size, fingerprint.mtime_ns);
      if (!header.needs_pixels) {
        facts = header.metadata;
      } else {
        try {
          facts = facts_from_decode(fingerprint, header.metadata);
        } catch (const std::exception&) {
          // A file the source decoder refuses (an animation, say) is read as
          // it always was, for its facts alone.
          facts = source_image_metadata(fingerprint.path, fingerprint.size, fingerprint.mtime_ns);
        }
      }
    } catch (const std::exception&) {
      // An unreadable header or an image above the limit still gets a handle;
      // its decode reports the problem when the pixels are needed.
    }
  }
  return source_handle(fingerprint, name, facts);
}

ImageResult ImageStore::source_handle(const SourceFingerprint& fingerprint, std::string_view name,
                                      const std::optional<SourceImageMetadata>& facts) const {
  const SourceImageMetadata values = facts.value_or(SourceImageMetadata{});
  if (metadata_cache_ && values.width > 0 && values.height > 0) {
    std::lock_guard lock(metadata_mutex_);
    metadata_cache_->remember(fingerprint.digest, values);
  }

  ImageResult image;
  image.path = fingerprint.path;
  image.content_sha256 = fingerprint.digest;
  image.width = values.width;
  image.height = values.height;
  image.bit_depth = values.bit_depth;
  image.space = "srgb";
  image.has_alpha = values.has_alpha;
  image.uses_alpha = values.uses_alpha;
  image.name = name.empty() ? fingerprint.path.filename().string() : std::string(name);
  image.source_size = fingerprint.size;
  image.source_mtime_ns = fingerprint.mtime_ns;
  return image;
}

ImageResult ImageStore::persist(const PixelArray& pixels, const PersistOptions& options) const {
  return persist_samples(pixels, options, Overlap::write_while_hashing);
}

ImageResult ImageStore::persist(const cv::Mat& bgra, const PersistOptions& options) const {
  if (bgra.dims != 2 || bgra.channels() != 4) throw ValueError("Images must be stored as BGRA arrays");
  if (bgra.depth() != CV_8U && bgra.depth() != CV_16U) throw ValueError("Images must be uint8 or uint16");
  const int bit_depth = bgra.depth() == CV_16U ? 16 : 8;
  if (bgra.isContinuous()) return persist_samples(view_of(bgra, bit_depth), options, Overlap::write_while_hashing);
  return persist_samples(view_of(bgra.clone(), bit_depth), options, Overlap::write_while_hashing);
}

ImageResult ImageStore::persist_samples(const PixelArray& pixels, const PersistOptions& options,
                                        Overlap overlap) const {
  const std::optional<std::string> provider = normalize_provider_format(options.provider_format);
  std::optional<std::string> icc;
  if (options.icc && !options.icc->empty()) icc = options.icc;
  const int bit_depth = pixels.bit_depth() == 16 ? 16 : 8;
  const auto digest_of_pixels = [&] {
    return compute_pixel_digest(pixels, options.space, icc, provider, options.lossless, options.has_alpha);
  };
  // `early_writeback`: the samples start towards the disk block by block as
  // they are written, so the sync that makes them durable finds little left.
  const auto write_samples = [&](const fs::path& temporary, bool early_writeback) {
    core::UniqueFd fd = core::open_file(temporary, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    if (early_writeback && pixels.size_bytes() >= WRITEBACK_BLOCK_BYTES) {
      write_npy_with_writeback(fd.get(), pixels, bit_depth);
    } else {
      write_npy_bgra(fd.get(), pixels.data(), pixels.height(), pixels.width(), bit_depth);
    }
    fd.close();
  };

  PixelDigest digest;
  fs::path npy;
  if (overlap != Overlap::hash_first && pixels.size_bytes() >= OVERLAP_BYTES) {
    // A large result: its samples are written to a temporary file while a
    // second thread hashes them, and the file is published under the digest,
    // or dropped unsynced when that record exists already. Unless written
    // eagerly, nothing is sent towards the disk before the digest is known,
    // so a dropped copy usually never reaches it, and the writer is not held
    // up by a busy disk while the hash still runs; the sync at publication
    // writes a new one.
    npy = store_
              .write_keyed(".npy",
                           [&](const fs::path& temporary) {
                             core::run_items(2, 2, [&](std::size_t item) {
                               if (item == 0) {
                                 digest = digest_of_pixels();
                               } else {
                                 write_samples(temporary, overlap == Overlap::write_eagerly_while_hashing);
                               }
                             });
                             return digest.key;
                           })
              .path;
  } else {
    // The digest names the record and comes first: pixels whose record
    // exists already (the same source decoded again in a later run) are not
    // written at all.
    digest = digest_of_pixels();
    npy = store_.write(digest.key, ".npy", [&](const fs::path& temporary) { write_samples(temporary, true); });
  }
  const std::string& key = digest.key;
  const bool uses_alpha = options.has_alpha && digest.alpha_below_full;

  core::Json meta = core::Json::object();
  meta["space"] = options.space;
  meta["bit_depth"] = bit_depth;
  meta["has_alpha"] = options.has_alpha;
  meta["uses_alpha"] = uses_alpha;
  meta["width"] = pixels.width();
  meta["height"] = pixels.height();
  meta["provider_format"] = provider ? core::Json(*provider) : core::Json(nullptr);
  meta["lossless"] = options.lossless;
  store_.put_bytes(key, ".json", core::to_spaced_json(meta));

  std::optional<fs::path> icc_path;
  if (icc) icc_path = store_.put_bytes(key, ".icc", *icc);

  ImageResult image;
  image.path = npy;
  image.content_sha256 = key;
  image.width = pixels.width();
  image.height = pixels.height();
  image.bit_depth = bit_depth;
  image.space = options.space;
  image.has_alpha = options.has_alpha;
  image.uses_alpha = uses_alpha;
  image.icc_path = std::move(icc_path);
  image.name = options.name;
  image.provider_format = provider;
  image.lossless = options.lossless;
  return image;
}

std::variant<ImageResult, SourceFingerprint> ImageStore::known_or_fingerprint(const ImageResult& image) const {
  std::shared_ptr<Writer> writing;
  {
    std::lock_guard lock(memo_mutex_);
    if (const auto found = memo_.find(image.content_sha256); found != memo_.end()) return found->second;
    if (const auto found = pending_.find(image.content_sha256); found != pending_.end()) writing = found->second;
  }
  if (writing) return writing->wait();
  SourceFingerprint fingerprint = source_fingerprint(image.path);
  if (fingerprint.size != *image.source_size || fingerprint.mtime_ns != *image.source_mtime_ns ||
      fingerprint.digest != image.content_sha256) {
    source_changed();
  }
  if (std::optional<ImageResult> remembered = remembered_record(image, fingerprint)) {
    std::lock_guard lock(memo_mutex_);
    return memo_.try_emplace(image.content_sha256, std::move(*remembered)).first->second;
  }
  return fingerprint;
}

ImageResult ImageStore::materialize(const ImageResult& image) const {
  if (!image.is_source_backed()) return image;
  std::variant<ImageResult, SourceFingerprint> known = known_or_fingerprint(image);
  if (auto* stored = std::get_if<ImageResult>(&known)) return std::move(*stored);
  const SourceFingerprint& fingerprint = std::get<SourceFingerprint>(known);
  CheckedDecode checked = take_or_decode(fingerprint);
  const PersistOptions options = source_options(image, fingerprint, checked.decoded);
  auto pixels = std::make_shared<const PixelArray>(std::move(checked.decoded.pixels));
  ImageResult stored = persist_decoded(pixels, options, checked.file, fingerprint);
  std::lock_guard lock(memo_mutex_);
  // A thread that got here first keeps its entry; both name the same record.
  return memo_.try_emplace(image.content_sha256, std::move(stored)).first->second;
}

ImageStore::CheckedDecode ImageStore::decode_unchanged(const SourceFingerprint& fingerprint) const {
  const core::UniqueFd held = open_unchanged(fingerprint);
  CheckedDecode checked;
  checked.decoded = decoder_(fingerprint.path);
  checked.file = confirm_unchanged(held.get(), fingerprint);
  return checked;
}

std::optional<ImageStore::CheckedDecode> ImageStore::take_kept(const SourceFingerprint& fingerprint) const {
  std::optional<CheckedDecode> kept;
  {
    std::lock_guard lock(memo_mutex_);
    for (auto entry = kept_.begin(); entry != kept_.end(); ++entry) {
      if (entry->first != fingerprint.digest) continue;
      kept_bytes_ -= entry->second.decoded.pixels.size_bytes();
      kept.emplace(std::move(entry->second));
      kept_.erase(entry);
      break;
    }
  }
  if (!kept) return std::nullopt;
  // The file must still be the one decoded: same fingerprint, and the same
  // inode and change time, which no one can set back.
  struct stat info {};
  if (::stat(fingerprint.path.c_str(), &info) == 0 && same_file_state(info, fingerprint) &&
      core::file_version(info) == kept->file) {
    return kept;
  }
  return std::nullopt;
}

ImageStore::CheckedDecode ImageStore::take_or_decode(const SourceFingerprint& fingerprint) const {
  if (std::optional<CheckedDecode> kept = take_kept(fingerprint)) return std::move(*kept);
  return decode_unchanged(fingerprint);
}

SourceImageMetadata ImageStore::facts_from_decode(const SourceFingerprint& fingerprint,
                                                  const SourceImageMetadata& header) const {
  CheckedDecode checked = decode_unchanged(fingerprint);
  const SourceImageMetadata facts = facts_from_pixels(fingerprint.path, fingerprint.size, fingerprint.mtime_ns, header,
                                                      checked.decoded.pixels, checked.decoded.had_alpha);
  keep(fingerprint.digest, std::move(checked));
  return facts;
}

void ImageStore::keep(const std::string& fingerprint, CheckedDecode checked) const {
  const std::size_t bytes = checked.decoded.pixels.size_bytes();
  if (bytes > HELD_PIXEL_BYTES) return;
  std::lock_guard lock(memo_mutex_);
  for (auto entry = kept_.begin(); entry != kept_.end(); ++entry) {
    if (entry->first != fingerprint) continue;
    kept_bytes_ -= entry->second.decoded.pixels.size_bytes();
    kept_.erase(entry);
    break;
  }
  while (!kept_.empty() && kept_bytes_ + bytes > HELD_PIXEL_BYTES) {
    kept_bytes_ -= kept_.front().second.decoded.pixels.size_bytes();
    kept_.pop_front();
  }
  kept_.emplace_back(fingerprint, std::move(checked));
  kept_bytes_ += bytes;
}

PersistOptions ImageStore::source_options(const ImageResult& image, const SourceFingerprint& fingerprint,
                                          DecodedSource& decoded) const {
  PersistOptions options;
  options.space = decoded.color_space;
  options.icc = std::move(decoded.icc_profile);
  options.has_alpha = decoded.had_alpha;
  options.name = image.name.empty() ? fingerprint.path.filename().string() : image.name;
  return options;
}

ImageResult ImageStore::persist_decoded(const std::shared_ptr<const PixelArray>& pixels, const PersistOptions& options,
                                        const core::FileVersion& file, const SourceFingerprint& fingerprint,
                                        Overlap overlap) const {
  ImageResult stored = persist_samples(*pixels, options, overlap);
  hold(stored.content_sha256, pixels);
  decoded_sources().remember(store_.root(), fingerprint.digest, file, stored);
  return stored;
}

std::shared_ptr<ImageStore::Writer> ImageStore::write_beside(const std::string& key,
                                                             const std::shared_ptr<Writer>& writer,
                                                             std::function<ImageResult()> produce) const {
  const auto work = [this, writer = writer.get(), key, produce = std::move(produce)] {
    std::optional<ImageResult> stored;
    std::exception_ptr failure;
    try {
      stored = produce();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(memo_mutex_);
      if (stored) memo_.try_emplace(key, *stored);
      pending_.erase(key);
    }
    writer->finish(std::move(stored), std::move(failure));
  };
  std::vector<std::shared_ptr<Writer>> done;
  bool threaded = false;
  {
    std::lock_guard lock(memo_mutex_);
    // Another reader of the same source got here first: its record stands
    // for both.
    if (memo_.contains(key)) return nullptr;
    if (const auto found = pending_.find(key); found != pending_.end()) return found->second;
    std::erase_if(writers_, [&](const std::shared_ptr<Writer>& finished) {
      if (!finished->finished()) return false;
      done.push_back(finished);
      return true;
    });
    // The record joins the durability batch of the reader's thread, whose
    // owner commits it only after the reader waited for the record.
    core::DurabilityBatch* batch = core::current_durability_batch();
    try {
      writer->start([work, batch] {
        ::pthread_setname_np(::pthread_self(), "kiv-store-write");
        const core::DurabilityBatchScope durability(batch);
        work();
      });
      threaded = true;
      // Registered before the thread can end: its end takes this lock.
      pending_.emplace(key, writer);
      writers_.push_back(writer);
    } catch (const std::system_error&) {
      // No thread to spare: the record is written here instead, below.
    }
  }
  for (const auto& finished : done) finished->join();
  if (!threaded) work();
  return writer;
}

StoredPixels ImageStore::decode_beside_record(const ImageResult& image, const SourceFingerprint& fingerprint) const {
  std::optional<CheckedDecode> kept = take_kept(fingerprint);
  if (!kept && !custom_decoder_) {
    if (std::optional<StoredPixels> streamed = stream_beside_record(image, fingerprint)) return std::move(*streamed);
  }
  CheckedDecode checked = kept ? std::move(*kept) : decode_unchanged(fingerprint);
  PersistOptions options = source_options(image, fingerprint, checked.decoded);
  auto pixels = std::make_shared<const PixelArray>(std::move(checked.decoded.pixels));
  std::optional<std::string> icc;
  if (options.icc && !options.icc->empty()) icc = options.icc;
  auto writer = std::make_shared<Writer>(pixels, std::move(icc));
  std::shared_ptr<Writer> standing =
      write_beside(image.content_sha256, writer, [this, pixels, options, file = checked.file, fingerprint] {
        return persist_decoded(pixels, options, file, fingerprint, Overlap::write_eagerly_while_hashing);
      });
  tell_decoded(image);
  return StoredPixels{.held = pixels, .stored = std::move(standing)};
}

std::optional<StoredPixels> ImageStore::stream_beside_record(const ImageResult& image,
                                                             const SourceFingerprint& fingerprint) const {
  auto held = std::make_shared<const core::UniqueFd>(open_unchanged(fingerprint));
  std::shared_ptr<SourceRowDecode> decode = SourceRowDecode::open(fingerprint.path);
  if (!decode) return std::nullopt;
  DecodedSource facts;
  facts.icc_profile = decode->icc_profile();
  facts.had_alpha = decode->had_alpha();
  PersistOptions options = source_options(image, fingerprint, facts);
  std::optional<std::string> icc;
  if (options.icc && !options.icc->empty()) icc = options.icc;
  auto writer = std::make_shared<Writer>(decode->pixels(), std::move(icc), /*arriving=*/true);
  // The decode runs on the record's thread, handing its rows to the reader
  // as they come; a decode the library gives up part way is made again as
  // read_source makes it, and the reader starts over from that one. The
  // record is written once the source proved unchanged across the decode.
  std::shared_ptr<Writer> standing = write_beside(
      image.content_sha256, writer, [this, writer = writer.get(), decode, held, options, fingerprint, image]() mutable {
        std::shared_ptr<const PixelArray> pixels = decode->pixels();
        const std::function<void(int)> told = [writer](int rows) { writer->rows_arrived(rows); };
        if (decode->run(told)) {
          writer->decode_ended(nullptr, nullptr);
        } else {
          try {
            DecodedSource again = decoder_(fingerprint.path);
            options.space = again.color_space;
            options.icc = std::move(again.icc_profile);
            options.has_alpha = again.had_alpha;
            pixels = std::make_shared<const PixelArray>(std::move(again.pixels));
          } catch (...) {
            writer->decode_ended(nullptr, std::current_exception());
            throw;
          }
          writer->decode_ended(pixels, nullptr);
        }
        decode.reset();  // closes the file the library read
        const core::FileVersion file = confirm_unchanged(held->get(), fingerprint);
        tell_decoded(image);
        return persist_decoded(pixels, options, file, fingerprint, Overlap::write_eagerly_while_hashing);
      });
  if (!standing) return pixels_of(materialize(image));
  return StoredPixels{.arriving = standing, .stored = standing};
}

std::optional<ImageResult> ImageStore::remembered_record(const ImageResult& image,
                                                         const SourceFingerprint& fingerprint) const {
  struct stat info {};
  if (::stat(fingerprint.path.c_str(), &info) != 0) return std::nullopt;
  std::optional<ImageResult> stored =
      decoded_sources().find(store_.root(), fingerprint.digest, core::file_version(info));
  if (!stored || !same_file_state(info, fingerprint)) return std::nullopt;
  // A record removed since (a purge, a cleanup, a run whose results were
  // dropped) is decoded and stored again.
  const bool whole = store_.lookup(stored->content_sha256, ".npy") && store_.lookup(stored->content_sha256, ".json") &&
                     (!stored->icc_path || store_.lookup(stored->content_sha256, ".icc"));
  if (!whole) {
    decoded_sources().forget(store_.root(), fingerprint.digest);
    return std::nullopt;
  }
  stored->name = image.name.empty() ? fingerprint.path.filename().string() : image.name;
  return stored;
}

void ImageStore::hold(const std::string& key, std::shared_ptr<const PixelArray> pixels) const {
  const std::size_t bytes = pixels->size_bytes();
  if (bytes > HELD_PIXEL_BYTES) return;
  std::lock_guard lock(memo_mutex_);
  for (const auto& [held_key, held_pixels] : held_) {
    if (held_key == key) return;  // another thread decoded the same source
  }
  while (!held_.empty() && held_bytes_ + bytes > HELD_PIXEL_BYTES) {
    held_bytes_ -= held_.front().second->size_bytes();
    held_.pop_front();
  }
  held_.emplace_back(key, std::move(pixels));
  held_bytes_ += bytes;
}

void ImageStore::set_decoded_source_listener(DecodedSourceListener listener) {
  auto shared = listener ? std::make_shared<const DecodedSourceListener>(std::move(listener)) : nullptr;
  std::lock_guard lock(memo_mutex_);
  decoded_listener_ = std::move(shared);
}

void ImageStore::tell_decoded(const ImageResult& source) const {
  std::shared_ptr<const DecodedSourceListener> listener;
  {
    std::lock_guard lock(memo_mutex_);
    listener = decoded_listener_;
  }
  if (listener) (*listener)(source);
}

std::shared_ptr<const PixelArray> ImageStore::held(const std::string& key) const {
  std::lock_guard lock(memo_mutex_);
  for (const auto& [held_key, pixels] : held_) {
    if (held_key == key) return pixels;
  }
  return nullptr;
}

std::shared_ptr<const PixelArray> ImageStore::shared_pixels(const ImageResult& image) const {
  const ImageResult stored = materialize(image);
  if (auto pixels = held(stored.content_sha256)) return pixels;
  return std::make_shared<const PixelArray>(read_record(stored));
}

std::shared_ptr<const PixelArray> ImageStore::decoded_pixels(const ImageResult& image) const {
  if (!image.is_source_backed()) return nullptr;
  std::optional<ImageResult> stored;
  std::shared_ptr<Writer> pending;
  {
    std::lock_guard lock(memo_mutex_);
    const auto found = memo_.find(image.content_sha256);
    if (found == memo_.end()) {
      const auto writing = pending_.find(image.content_sha256);
      if (writing == pending_.end()) return nullptr;
      pending = writing->second;
    } else {
      stored = found->second;
    }
  }
  // Waited for outside the lock, which the writer takes when it ends.
  if (pending) return pending->whole();
  if (auto pixels = held(stored->content_sha256)) return pixels;
  return std::make_shared<const PixelArray>(read_record(*stored));
}

StoredPixels ImageStore::stored_pixels(const ImageResult& image) const {
  if (!image.is_source_backed()) return pixels_of(image);
  std::variant<ImageResult, SourceFingerprint> known = known_or_fingerprint(image);
  if (const auto* stored = std::get_if<ImageResult>(&known)) return pixels_of(*stored);
  return decode_beside_record(image, std::get<SourceFingerprint>(known));
}

StoredPixels ImageStore::pixels_of(const ImageResult& stored) const {
  if (auto pixels = held(stored.content_sha256)) return StoredPixels{.held = std::move(pixels), .record = nullptr};
  storage::CacheStore::ReadLease lease = store_.read_lease();
  // The reader and the descriptor it reads live and die together.
  struct OpenRecord {
    core::UniqueFd fd;
    NpyBgraReader reader;
  };
  core::UniqueFd fd = core::open_file(stored.path, O_RDONLY | O_NOFOLLOW);
  lease.release();  // as in read_record: the open descriptor keeps the bytes
  const int descriptor = fd.get();
  auto record = std::make_shared<const OpenRecord>(OpenRecord{std::move(fd), NpyBgraReader(descriptor)});
  return StoredPixels{.held = nullptr, .record = std::shared_ptr<const NpyBgraReader>(record, &record->reader)};
}

PixelArray ImageStore::load(const ImageResult& image) const { return read_record(materialize(image)); }

PixelArray ImageStore::read_record(const ImageResult& stored) const {
  storage::CacheStore::ReadLease lease = store_.read_lease();
  core::UniqueFd fd = core::open_file(stored.path, O_RDONLY | O_NOFOLLOW);
  // Artifacts never change in place: once open, the descriptor keeps these
  // bytes even if a purge unlinks the name, so the lease can end here.
  lease.release();
  return read_npy_bgra(fd.get());
}

std::optional<std::string> ImageStore::load_icc(const ImageResult& image) const {
  if (image.is_source_backed()) {
    std::lock_guard lock(memo_mutex_);
    // The profile the record being written will hold, without waiting.
    if (const auto writing = pending_.find(image.content_sha256); writing != pending_.end()) {
      return writing->second->icc();
    }
  }
  const ImageResult stored = materialize(image);
  if (!stored.icc_path) return std::nullopt;
  storage::CacheStore::ReadLease lease = store_.read_lease();
  std::string bytes = core::read_file(*stored.icc_path, core::Links::refuse, MAX_ICC_BYTES);
  lease.release();
  return bytes;
}

void ImageStore::flush_source_metadata_cache() const {
  if (!metadata_cache_) return;
  std::lock_guard lock(metadata_mutex_);
  metadata_cache_->flush();
}

}  // namespace tessary::image_io
