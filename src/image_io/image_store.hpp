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
// A source whose header shows an alpha band is decoded by `reference` to
// learn whether any pixel is translucent; the store keeps that decode (within
// the same byte bound) for the first materialisation of the same unchanged
// file, which then stores it instead of decoding the file a second time.
// An encoder that asks for a source's pixels (`stored_pixels`) before the
// source is stored receives the decoded samples at once, and the record is
// written on a thread of the store while the encoder reads them; the
// encoder waits for the record before it publishes what it made, so a record
// that cannot be stored still fails it. The decoded-source listener hears
// of each such source once its samples are whole and its file proved
// unchanged, so that other work on them (a preview) starts while the record
// is written.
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
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/outside_file.hpp"
#include "image_io/arriving_pixels.hpp"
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

// A record the store is writing on a thread of its own while a reader reads
// the samples it holds.
class PendingRecord {
 public:
  // Waits for the record: its stored handle, or what storing it raised.
  virtual ImageResult wait() const = 0;

 protected:
  ~PendingRecord() = default;
};

// The pixels of a stored image as `ImageStore::stored_pixels` hands them
// out: exactly one of `held`, `record` and `arriving` is set. The record
// keeps its file open; `arriving` is a source still being decoded, whose
// rows come top first.
struct StoredPixels {
  std::shared_ptr<const PixelArray> held = nullptr;
  std::shared_ptr<const NpyBgraReader> record = nullptr;
  std::shared_ptr<const ArrivingPixels> arriving = nullptr;
  // Set when the store decoded the source for this reader and still writes
  // its record. A reader waits for it before it publishes anything made of
  // the samples, so that a record that cannot be stored fails it, and before
  // it leaves.
  std::shared_ptr<const PendingRecord> stored = nullptr;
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
  // The same for a file fingerprinted already (`SourceFingerprints` of many).
  ImageResult reference(const SourceFingerprint& fingerprint, std::string_view name = {},
                        const nlohmann::ordered_json* metadata = nullptr) const;
  // `reference` of the fingerprinted file when it finds the facts without
  // reading the file (in `metadata` or in the metadata cache); nothing when
  // the file's header must be read.
  std::optional<ImageResult> reference_if_known(const SourceFingerprint& fingerprint, std::string_view name = {},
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
  // array. A source decoded for this call comes back at once, its record
  // still being written (`StoredPixels::stored`): held, or, for a PNG or
  // JPEG whose rows its decoder finishes in order, arriving, the decode
  // running beside the reader on the record's thread.
  StoredPixels stored_pixels(const ImageResult& image) const;
  // The pixels of a source this store has already decoded in this run (held,
  // else read from its record), without decoding or storing anything; null
  // when it has not decoded that source.
  std::shared_ptr<const PixelArray> decoded_pixels(const ImageResult& image) const;
  // The handle's ICC profile bytes, or nothing (materialising it first; a
  // source whose record is still being written answers from its decode).
  std::optional<std::string> load_icc(const ImageResult& image) const;

  // Writes the metadata cache's pending entries, when the store has one.
  void flush_source_metadata_cache() const;

  // Told, on a thread of the store, of each source this store decoded for a
  // reader (`stored_pixels`) once its samples are whole and the file proved
  // unchanged across the decode, before or while its record is written:
  // `decoded_pixels` of that handle then answers at once, without decoding.
  // Lets a caller start work on the samples (a preview) while the record is
  // still being written. The listener must return quickly (work of its own
  // runs on a thread of its own) and never raise; it may be called from
  // several threads at once. Null: nobody is told. Replaces the one set
  // before; a call already under way may still end after that.
  using DecodedSourceListener = std::function<void(const ImageResult& source)>;
  void set_decoded_source_listener(DecodedSourceListener listener);

 private:
  // A record written on a thread of its own (image_store.cpp).
  class Writer;
  // Whether a large array is written to a temporary file while it is hashed
  // (results, rarely stored before), the same with its samples sent towards
  // the disk as they are written (a source decoded beside an encoder that
  // waits for its record: the waiting costs more than a copy dropped when
  // the record turns out to exist), or only once its digest names a record
  // that does not exist yet (other decoded sources, often stored by an
  // earlier run).
  enum class Overlap { write_while_hashing, write_eagerly_while_hashing, hash_first };
  ImageResult persist_samples(const PixelArray& pixels, const PersistOptions& options, Overlap overlap) const;
  // A source decoded while the file it names stayed the fingerprinted one,
  // and that file's identity after the decode.
  struct CheckedDecode {
    DecodedSource decoded;
    core::FileVersion file;
  };
  CheckedDecode decode_unchanged(const SourceFingerprint& fingerprint) const;
  // The decode `reference` kept of this unchanged file, taken out of the
  // store, or else a new one.
  CheckedDecode take_or_decode(const SourceFingerprint& fingerprint) const;
  // The facts of a source whose alpha only its pixels tell, from a decode the
  // store keeps for its materialisation.
  SourceImageMetadata facts_from_decode(const SourceFingerprint& fingerprint, const SourceImageMetadata& header) const;
  // The facts `reference` finds without reading the file.
  std::optional<SourceImageMetadata> known_facts(const SourceFingerprint& fingerprint,
                                                 const nlohmann::ordered_json* metadata) const;
  // The handle of a fingerprinted file with these facts, remembered in the
  // metadata cache.
  ImageResult source_handle(const SourceFingerprint& fingerprint, std::string_view name,
                            const std::optional<SourceImageMetadata>& facts) const;
  // What `persist` records of a decoded source; moves its profile out.
  PersistOptions source_options(const ImageResult& image, const SourceFingerprint& fingerprint,
                                DecodedSource& decoded) const;
  // Stores a checked decode, holds its samples and remembers its record.
  ImageResult persist_decoded(const std::shared_ptr<const PixelArray>& pixels, const PersistOptions& options,
                              const core::FileVersion& file, const SourceFingerprint& fingerprint,
                              Overlap overlap = Overlap::hash_first) const;
  // `materialize` up to its decode: the stored handle when the store knows
  // it (or is writing it: then waits), else the fresh fingerprint of the
  // unchanged source.
  std::variant<ImageResult, SourceFingerprint> known_or_fingerprint(const ImageResult& image) const;
  // The samples of a source decoded for a reader, its record written beside.
  StoredPixels decode_beside_record(const ImageResult& image, const SourceFingerprint& fingerprint) const;
  // The same with the decode itself beside the reader, for the files whose
  // rows arrive in order; empty for the others.
  std::optional<StoredPixels> stream_beside_record(const ImageResult& image,
                                                   const SourceFingerprint& fingerprint) const;
  // Registers `writer` as the record being written for `key` and runs
  // `produce`, which stores it, on the writer's thread (here when no thread
  // can be had). When another reader got there first nothing starts, and the
  // answer is that reader's writer, or null once its record is stored.
  std::shared_ptr<Writer> write_beside(const std::string& key, const std::shared_ptr<Writer>& writer,
                                       std::function<ImageResult()> produce) const;
  // The decode `reference` kept of this unchanged file, taken out of the
  // store.
  std::optional<CheckedDecode> take_kept(const SourceFingerprint& fingerprint) const;
  // The held samples of a stored handle, else its record opened.
  StoredPixels pixels_of(const ImageResult& stored) const;
  // Keeps a decode `reference` made, within HELD_PIXEL_BYTES.
  void keep(const std::string& fingerprint, CheckedDecode checked) const;
  // The record a store of this process made of the same unchanged source,
  // named for `image`, when all its artifacts are still in this store.
  std::optional<ImageResult> remembered_record(const ImageResult& image, const SourceFingerprint& fingerprint) const;
  PixelArray read_record(const ImageResult& stored) const;
  void hold(const std::string& key, std::shared_ptr<const PixelArray> pixels) const;
  std::shared_ptr<const PixelArray> held(const std::string& key) const;
  // Tells the listener, when one is set, that `source` is decoded whole.
  void tell_decoded(const ImageResult& source) const;

  storage::CacheStore store_;
  // Whether a caller substituted the decoder: sources then take the whole
  // decode, through it, never the row decode.
  const bool custom_decoder_;
  SourceDecoder decoder_;
  mutable std::mutex memo_mutex_;
  mutable std::unordered_map<std::string, ImageResult> memo_;  // fingerprint digest -> stored handle
  // Decoded samples by record key, the most recent last, and their bytes.
  mutable std::deque<std::pair<std::string, std::shared_ptr<const PixelArray>>> held_;
  mutable std::size_t held_bytes_ = 0;
  // Decodes `reference` made, by fingerprint digest, the oldest first, and
  // their bytes; bounded by HELD_PIXEL_BYTES.
  mutable std::deque<std::pair<std::string, CheckedDecode>> kept_;
  mutable std::size_t kept_bytes_ = 0;
  // Records being written beside their readers, by fingerprint digest; each
  // owns its writer thread, joined once it is done and by the destructor.
  mutable std::unordered_map<std::string, std::shared_ptr<Writer>> pending_;
  mutable std::vector<std::shared_ptr<Writer>> writers_;
  // Guarded by memo_mutex_; copied out before it is called.
  std::shared_ptr<const DecodedSourceListener> decoded_listener_;
  mutable std::mutex metadata_mutex_;
  std::unique_ptr<SourceImageMetadataCache> metadata_cache_;
};

}  // namespace tessary::image_io
