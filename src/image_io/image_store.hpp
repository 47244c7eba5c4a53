// image_store.hpp — the content-addressed store of image pixels.
//
// Every stored image is a record of up to three write-once artifacts in a
// CacheStore, all named by the image's pixel digest:
// - key.npy  the canonical BGRA array (npy_format.hpp), uncompressed so that
//            storing and loading cost little more than the file I/O itself;
// - key.json its metadata {"space", "bit_depth", "has_alpha", "uses_alpha",
//            "width", "height", "provider_format", "lossless"}, written with
//            a blank after every comma and colon and non-ASCII escaped;
// - key.icc  the ICC profile, only when there is a non-empty one.
// The pixel digest covers the sample type, the shape, the colour space, the
// profile, the provider format, the lossless flag and the samples (16-bit ones
// little-endian), so equal pixels with equal meaning are stored once. Pixels
// are hashed once, when they are persisted; handles carry the digest from then
// on.
//
// Source files enter as source-backed handles (`reference`): a fingerprint and
// a header read, no pixel decode. The first use of the pixels (`materialize`,
// `load`, `load_icc`, `shared_pixels`) decodes the file, checks that the file
// decoded is still the one that was referenced, persists the pixels and
// memoises the stored handle for the life of this store object (one per run),
// so a source is decoded at most once per run. The process remembers which
// record each decoded source (by fingerprint: path, size, modification
// time) became in each images folder, so a later run meeting the same
// unchanged file reads that record while it is whole instead of decoding
// and hashing the file again. The store also keeps the
// samples it decoded, read-only, for the run's later readers (an encoder, a
// preview), up to HELD_PIXEL_BYTES, the most recent decodes first; those
// readers then neither read the record back nor decode the file again.
//
// A record is written only when it is new. A decoded source's digest is taken
// first, and a source whose record exists already is not written at all. A
// large result (`persist`) is written to a temporary file while a second
// thread takes its digest, and that file is dropped unsynced when the record
// exists already; either way an existing record is never written again.
//
// Threads: all methods may be called from any thread. The memo and the
// optional source metadata cache are guarded by the store; two threads that
// materialise one source at the same moment may both decode it, and the
// write-once publication makes both end with the same record. Several stores,
// in several processes, may share one folder: loads hold the CacheStore's read
// lease while they open an artifact, so a purge never removes a record in the
// middle of a load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "image_io/image_decode.hpp"
#include "image_io/image_result.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/pixel_array.hpp"
#include "storage/cache_store.hpp"

namespace cv {
class Mat;
}

namespace tessary::image_io {

class SourceImageMetadataCache;

// How many bytes of decoded samples a store keeps for its run's later readers.
inline constexpr std::size_t HELD_PIXEL_BYTES = std::size_t{256} << 20;

// What `persist` records besides the pixels.
struct PersistOptions {
  std::string space = "srgb";
  std::optional<std::string> icc{};  // an empty profile counts as none
  bool has_alpha = true;
  std::string name{};
  std::optional<std::string> provider_format{};  // normalised (see below)
  bool lossless = false;
};

// Trimmed and lower-cased; "jpeg" becomes "jpg"; anything but "jpg", "png",
// "tiff" or "webp" becomes absent (so "tif" and "gif" do).
std::optional<std::string> normalize_provider_format(const std::optional<std::string>& format);

// The digest of a canonical BGRA array with its meaning, and whether any alpha
// sample is below full opacity (computed in the same pass over the samples).
struct PixelDigest {
  std::string key;  // 64 lowercase hex
  bool alpha_below_full = false;
};

// Hashes the samples in large blocks straight from the buffer. `provider_format`
// must already be normalised. `scan_alpha` false skips the alpha scan.
PixelDigest compute_pixel_digest(const PixelArray& pixels, std::string_view space,
                                 const std::optional<std::string>& icc,
                                 const std::optional<std::string>& provider_format, bool lossless,
                                 bool scan_alpha = true);

// The pixels of a stored image as `ImageStore::stored_pixels` hands them
// out: exactly one of the two is set. The record keeps its file open.
struct StoredPixels {
  std::shared_ptr<const PixelArray> held;
  std::shared_ptr<const NpyBgraReader> record;
};

class ImageStore {
 public:
  // Decodes a source file; `read_source` unless a caller substitutes its own
  // (tests use this to change a file in the middle of a decode).
  using SourceDecoder = std::function<DecodedSource(const std::filesystem::path&)>;

  // Opens (creating) the CacheStore on `root` and, when given, the source
  // metadata cache file.
  explicit ImageStore(const std::filesystem::path& root,
                      const std::optional<std::filesystem::path>& metadata_cache_path = std::nullopt,
                      SourceDecoder decoder = {});
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  const storage::CacheStore& store() const noexcept { return store_; }

  // A source-backed handle of the file at `path`, without decoding pixels.
  // `metadata` is a saved image descriptor whose width, height, bit depth and
  // alpha flags are reused when its "content_sha256", "source_size" and
  // "source_mtime_ns" match the file as it is now; otherwise the facts come
  // from the metadata cache or the file header. A header that cannot be read
  // leaves width and height 0 (the decode fails later). FileNotFoundError for
  // a missing file; ValueError for one that is not a regular file.
  ImageResult reference(const std::filesystem::path& path, std::string_view name = {},
                        const nlohmann::ordered_json* metadata = nullptr) const;

  // Stores the pixels (write-once per artifact) and returns the stored handle,
  // which carries this call's has_alpha and name even when the record existed.
  ImageResult persist(const PixelArray& pixels, const PersistOptions& options = {}) const;
  // The same for an OpenCV array: ValueError "Images must be stored as BGRA
  // arrays" unless it is two-dimensional with four channels, then "Images must
  // be uint8 or uint16" unless its samples are. A non-contiguous array is
  // copied once.
  ImageResult persist(const cv::Mat& bgra, const PersistOptions& options = {}) const;

  // A stored handle: stored handles unchanged; a source-backed one decoded
  // and persisted on first use. RuntimeError "The source image changed after
  // this run started. Run the workflow again to use the updated file." when
  // the file differs from the handle, before or during the decode; the
  // decoder's errors otherwise.
  ImageResult materialize(const ImageResult& image) const;

  // The handle's pixels (materialising it first), the caller's own copy.
  PixelArray load(const ImageResult& image) const;
  // The same for readers that only read: the samples this store holds from
  // its decode of the source when it still does, else read from the record.
  std::shared_ptr<const PixelArray> shared_pixels(const ImageResult& image) const;
  // The same for a reader that takes the rows once, in order (an encoder):
  // the held samples when the store has them, else the record, open and
  // checked, to be read a band of rows at a time without a copy of the whole
  // array.
  StoredPixels stored_pixels(const ImageResult& image) const;
  // The pixels of a source this store has already decoded in this run (held,
  // else read from its record), without decoding or storing anything; null
  // when it has not decoded that source.
  std::shared_ptr<const PixelArray> decoded_pixels(const ImageResult& image) const;
  // The handle's ICC profile bytes, or nothing (materialising it first).
  std::optional<std::string> load_icc(const ImageResult& image) const;

  // Writes the metadata cache's pending entries, when the store has one.
  void flush_source_metadata_cache() const;

 private:
  // Whether a large array is written to a temporary file while it is hashed
  // (results, rarely stored before) or only once its digest names a record
  // that does not exist yet (decoded sources, often stored by an earlier run).
  enum class Overlap { write_while_hashing, hash_first };
  ImageResult persist_samples(const PixelArray& pixels, const PersistOptions& options, Overlap overlap) const;
  ImageResult decode_and_persist(const ImageResult& image, const SourceFingerprint& fingerprint) const;
  // The record a store of this process made of the same unchanged source,
  // named for `image`, when all its artifacts are still in this store.
  std::optional<ImageResult> remembered_record(const ImageResult& image, const SourceFingerprint& fingerprint) const;
  PixelArray read_record(const ImageResult& stored) const;
  void hold(const std::string& key, std::shared_ptr<const PixelArray> pixels) const;
  std::shared_ptr<const PixelArray> held(const std::string& key) const;

  storage::CacheStore store_;
  SourceDecoder decoder_;
  mutable std::mutex memo_mutex_;
  mutable std::unordered_map<std::string, ImageResult> memo_;  // fingerprint digest -> stored handle
  // Decoded samples by record key, the most recent last, and their bytes.
  mutable std::deque<std::pair<std::string, std::shared_ptr<const PixelArray>>> held_;
  mutable std::size_t held_bytes_ = 0;
  mutable std::mutex metadata_mutex_;
  std::unique_ptr<SourceImageMetadataCache> metadata_cache_;
};

}  // namespace tessary::image_io
