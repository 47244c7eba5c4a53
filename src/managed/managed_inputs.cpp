/*
 * Turns source images and videos into files named by their SHA-256 in a folder of the cache, and
 * answers with a JSON manifest that describes them. Both image overloads reduce their request to
 * FieldEntry values, let check_fields judge the list before anything is decoded, load the pixels
 * and hand over to encode_and_publish, all under one process-wide lock. A video is copied byte for
 * byte while it is hashed, then probed and published, without that lock. read_prepared_input later
 * finds a file by digest and content type and hashes it again before it gives out the path.
 */
#include "managed/managed_inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_numbers.hpp"
#include "core/json_text.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "managed/operation_bindings.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"
#include "media/video_container.hpp"
#include "media/video_tool_lookup.hpp"
#include "providers/provider_input_encoders.hpp"

namespace tessary::managed {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::size_t COPY_CHUNK = 1u << 20;
constexpr std::string_view IMAGE_TEMPORARY_PREFIX = "prepare-";
// This text begins with the image prefix, so a sweep for image temporaries also matches the names
// of video ones, while a video sweep matches only its own.
constexpr std::string_view VIDEO_TEMPORARY_PREFIX = "prepare-video-";

constexpr std::string_view PREPARED_UNAVAILABLE = "The prepared input is unavailable. Prepare it again before quoting.";
constexpr std::string_view PREPARED_CHANGED = "The prepared input changed. Prepare it again before quoting.";
constexpr std::string_view VIDEO_CHANGED = "The video changed during preparation.";
constexpr std::string_view NOT_READABLE_VIDEO = "The video input is not a readable video file.";
constexpr std::string_view VIDEO_NOT_APPROVED = "The video input source is not approved on this computer.";

// Every image preparation of the process, from its first check to its last
// rename.
std::mutex& preparation_lock() {
  // A function-local static is constructed on first use, and the language makes that construction
  // thread-safe, so the lock does not depend on static initialisation order.
  static std::mutex lock;
  return lock;
}

struct MediaType {
  std::string_view content_type;
  std::string_view extension;
  std::string_view magic_format;  // the image format its bytes must show; empty for videos
};

// The extension is part of the path of a prepared file, so changing one makes files prepared
// earlier impossible to find. An empty magic_format is what marks a row as video, both in
// is_image_type and in read_prepared_input.
constexpr MediaType MEDIA_TYPES[] = {
    {"image/png", ".png", "PNG"}, {"image/jpeg", ".jpg", "JPEG"},  {"image/webp", ".webp", "WEBP"},
    {"video/mp4", ".mp4", ""},    {"video/quicktime", ".mov", ""},
};

// The comparison is exact: another case such as "image/PNG", or added parameters, finds nothing
// and gives null.
const MediaType* media_type(std::string_view content_type) {
  for (const MediaType& type : MEDIA_TYPES) {
    if (type.content_type == content_type) return &type;
  }
  return nullptr;
}

bool is_image_type(std::string_view content_type) {
  const MediaType* type = media_type(content_type);
  return type != nullptr && !type->magic_format.empty();
}

// The image format the first bytes of a file announce, "" for none of ours.
std::string_view magic_format(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "PNG";
  if (head.starts_with("\xff\xd8\xff")) return "JPEG";
  // The four bytes between "RIFF" and "WEBP" hold a length and are skipped. The size test must
  // come first, because substr throws when its start lies past the end of the view.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "WEBP";
  return "";
}

// Reads `fd` in 1 MiB chunks to its end, but never more than `most` bytes,
// handing each chunk to `take`; answers how many bytes were read.
std::int64_t read_at_most(int fd, std::int64_t most, const fs::path& what,
                          const std::function<void(const char* data, std::size_t size)>& take) {
  std::vector<char> buffer(COPY_CHUNK);
  std::int64_t total = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the end of the file or
  // the bound. Callers pass one byte more than they expect, which lets the returned total reveal a
  // file that has grown. A bound of zero or less reads nothing.
  while (total < most) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(COPY_CHUNK, most - total));
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      // A signal interrupted the call before any data arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      raise_os_error(errno, "read", what.string());
    }
    if (got == 0) break;
    take(buffer.data(), static_cast<std::size_t>(got));
    total += got;
  }
  return total;
}

// ---------------------------------------------------------------------------
// The prepared folder

// The prepared folder, made when missing; never a link.
fs::path prepared_folder(const fs::path& cache) {
  const fs::path folder = cache / PREPARED_INPUT_FOLDER;
  if (core::is_symlink_entry(folder)) throw ValueError("Unsafe prepared input path.");
  core::create_private_directories(folder);
  // The second look catches a link that took the folder's place between the first check and the
  // creation.
  if (core::is_symlink_entry(folder)) throw ValueError("Unsafe prepared input path.");
  return folder;
}

// Makes `temporary` (filled, still open) the file `target`: read-only,
// closed and renamed in.
void publish(core::TemporaryFile& temporary, const fs::path& target) {
  // The rights are changed through the open descriptor before the rename, so the file does not
  // appear under its final name while still writable. commit() comes last, so a failure in an
  // earlier step leaves the temporary uncommitted.
  core::restrict_file_to_owner(temporary.fd.get(), {}, {.writable = false});
  temporary.fd.close();
  core::rename_file(temporary.path, target);
  temporary.commit();
}

// Both kinds of preparation run this just before they create their own temporaries, to clear what
// earlier runs left behind.
void sweep(const fs::path& folder, std::string_view prefix) {
  core::remove_stale_temporaries(folder, {.prefix = std::string(prefix), .suffix = ""},
                                 core::StaleTemporaryRule::owner_ended);
}

// ---------------------------------------------------------------------------
// Field rules

// One requested input as the field rules see it.
struct FieldEntry {
  // When this is false the other members keep their defaults and say nothing about the input.
  bool is_object = true;
  bool known_keys = true;
  std::optional<std::string> field = {};  // none when not text
  std::string content_type = {};
};

// Answers false for an entry that is no object or has no text field, so the order rules can ask
// about any entry before the descriptors themselves have been checked.
bool named(const FieldEntry& entry, std::string_view field) {
  return entry.is_object && entry.field && *entry.field == field;
}
bool is_reference(const FieldEntry& entry) {
  // Only the prefix is tested. A field such as "reference_image_x" therefore counts as a reference
  // and is then refused by the order check.
  return entry.is_object && entry.field && entry.field->starts_with("reference_image_");
}
std::string reference_field(std::size_t index) { return "reference_image_" + std::to_string(index); }

// From `start` to `end`, the entries are reference_image_0, _1, ... in order.
bool references_in_order(const std::vector<FieldEntry>& entries, std::size_t start, std::size_t end) {
  // Numbering starts at zero wherever the run begins: with `start` 1, entries[1] must be
  // reference_image_0. An empty range counts as in order.
  for (std::size_t k = start; k < end; ++k) {
    if (!named(entries[k], reference_field(k - start))) return false;
  }
  return true;
}

struct FieldLayout {
  // The last entry is a mask that comes with references (or alone with the
  // source): prepared apart and turned into an edit mask.
  bool masked_references = false;
  // A mask is present: the source and mask are shrunk together.
  bool aligned = false;
};

// Checks the list against the operation's rules, before anything is decoded.
FieldLayout check_fields(const std::vector<FieldEntry>& entries, const ManagedPreparation& rules) {
  // The order of the checks decides which message a bad list gets: first the rules themselves,
  // then the length, the order of the fields, each entry, and last the mask. A
  // video_reference_limit of zero means the operation has no video reference rules; another value
  // needs references to be allowed.
  const std::int64_t video_limit = rules.video_reference_limit;
  if (video_limit < 0 || video_limit > 30 || (video_limit != 0 && !rules.allow_references)) {
    throw ValueError("Invalid provider reference constraint.");
  }
  if (rules.image_reference_limit < 1 || rules.image_reference_limit > 16) {
    throw ValueError("Invalid provider image reference constraint.");
  }
  // Without references two inputs are the most, as in source and mask or start and end image. An
  // image reference limit of 16 with a mask allowed beside the references gives 17. Under a video
  // limit, a start_image takes up one of the places.
  const std::int64_t most = (video_limit != 0         ? video_limit
                             : rules.allow_references ? rules.image_reference_limit
                                                      : 2) +
                            (rules.allow_mask_with_references ? 1 : 0);
  if (entries.empty() || static_cast<std::int64_t>(entries.size()) > most) {
    throw ValueError("Invalid provider input list.");
  }

  FieldLayout layout;
  // `ordered` counts the entries before such a trailing mask, so the reference checks below do not
  // trip over it. Reading the last entry relies on the empty list having been refused above.
  layout.masked_references = rules.allow_mask_with_references && named(entries.back(), "mask");
  const std::size_t ordered = entries.size() - (layout.masked_references ? 1 : 0);

  std::set<std::string> allowed{"source_image", "start_image"};
  if (rules.allow_mask) allowed.insert("mask");
  if (rules.allow_references) {
    // A required source image uses up one place of the image limit: with a limit of 4, the names
    // reference_image_0 to reference_image_2 are allowed.
    const std::int64_t count = video_limit != 0                  ? video_limit
                               : rules.references_require_source ? rules.image_reference_limit - 1
                                                                 : rules.image_reference_limit;
    for (std::int64_t i = 0; i < count; ++i) allowed.insert(reference_field(static_cast<std::size_t>(i)));
  }

  if (video_limit != 0) {
    // A video reference list may open with a start_image, but at least one reference must follow
    // it.
    const std::size_t start = ordered > 0 && named(entries[0], "start_image") ? 1 : 0;
    if (start >= ordered || !references_in_order(entries, start, ordered)) {
      throw ValueError("Invalid provider video reference order.");
    }
  }

  // An end image is accepted in one shape only: exactly a start_image followed by an end_image.
  // The name joins the allowed set only after that shape has been confirmed.
  if (std::any_of(entries.begin(), entries.end(), [](const FieldEntry& e) { return named(e, "end_image"); })) {
    if (!rules.allow_end_image || entries.size() != 2 || !named(entries[0], "start_image") ||
        !named(entries[1], "end_image")) {
      throw ValueError("Invalid provider end frame order.");
    }
    allowed.insert("end_image");
  }

  // Once any reference appears, everything before the trailing mask must fit the pattern: an
  // optional start_image under a video limit, a source_image where one is required, and otherwise
  // references from the first entry on.
  if (std::any_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(ordered), is_reference)) {
    bool in_order = entries[0].is_object;
    std::size_t start = 0;
    if (video_limit != 0) {
      start = named(entries[0], "start_image") ? 1 : 0;
    } else if (rules.references_require_source) {
      in_order = in_order && named(entries[0], "source_image");
      start = 1;
    }
    if (!in_order || !references_in_order(entries, start, ordered)) {
      throw ValueError("Invalid provider reference order.");
    }
  }

  std::set<std::string> seen;
  for (const FieldEntry& entry : entries) {
    if (!entry.is_object || !entry.known_keys) throw ValueError("Invalid provider input descriptor.");
    // Asked before the general field check, so a mask on such an operation gets this specific
    // message.
    if (rules.allow_references && !rules.allow_mask_with_references && named(entry, "mask")) {
      throw ValueError("A mask is not supported with reference images on this operation.");
    }
    // insert reports whether the name was new, so a field given twice is refused with the same
    // message as an unknown one.
    if (!entry.field || !allowed.contains(*entry.field) || !seen.insert(*entry.field).second) {
      throw ValueError("Invalid provider input field.");
    }
    // This holds for operations with video references too: the inputs checked here are images, and
    // a source video goes through prepare_managed_video_input.
    if (!is_image_type(entry.content_type)) throw ValueError("Unsupported provider input content type.");
  }

  layout.aligned = seen.contains("mask");
  if (layout.aligned) {
    // With references the source must be first and the mask is already known to be last; otherwise
    // the list must be exactly source_image and mask. encode_and_publish pairs the first and last
    // input on the strength of this.
    const bool accompanied = layout.masked_references ? named(entries.front(), "source_image")
                                                      : entries.size() == 2 && named(entries[0], "source_image") &&
                                                            named(entries[1], "mask");
    if (!accompanied) throw ValueError("A mask must accompany its source image.");
  }
  return layout;
}

// ---------------------------------------------------------------------------
// Encoding and publication

// One input, decoded and ready to encode.
struct LoadedInput {
  std::string field = {};
  providers::DecodedInput decoded = {};
  std::optional<std::string> original = {};  // the file's own bytes, offered unchanged
  std::string profile_chunk = {};            // empty without a profile
  bool lossless = false;
  // Set only for the field "mask", from its saved result. It tells edit_mask to read the alpha
  // channel instead of the brightness.
  bool mask_uses_alpha = false;
};

// byte_limit applies to a single file, aggregate_byte_limit to their sum. Without the latter, only
// a list with a mask gets a joint budget.
struct ByteLimits {
  std::int64_t byte_limit = providers::PROVIDER_INPUT_BYTES;
  std::optional<std::int64_t> aggregate_byte_limit;
};

// The views point into the `original` texts of the inputs, so the inputs must outlive the result.
// An input without its own bytes keeps an empty place, so positions match the images.
std::vector<std::optional<std::string_view>> originals_of(const std::vector<const LoadedInput*>& inputs) {
  std::vector<std::optional<std::string_view>> out;
  for (const LoadedInput* input : inputs) {
    out.push_back(input->original ? std::optional<std::string_view>(*input->original) : std::nullopt);
  }
  return out;
}

std::vector<providers::PreparedImage> encode(const std::vector<const LoadedInput*>& inputs,
                                             providers::PrepareOptions options) {
  std::vector<cv::Mat> images;
  // Copying a cv::Mat copies its header and shares the pixels, so this list costs little and must
  // not be written through.
  for (const LoadedInput* input : inputs) images.push_back(input->decoded.pixels);
  // These two members are set here for every call, whatever the caller put in the options.
  options.adaptive = true;
  options.original_contents = originals_of(inputs);
  return providers::prepare_provider_images(images, options);
}

// The mask an image edit expects: white, transparent where the mask marks.
providers::PreparedImage edit_mask(const providers::PreparedImage& mask, bool uses_alpha, std::int64_t limit) {
  const std::string& bytes = mask.content();
  cv::Mat decoded;
  try {
    // The matrix is a header over the existing bytes, without a copy. The const_cast is there
    // because the constructor takes a plain pointer; decoding only reads from it.
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
    decoded = image_io::imdecode(encoded, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    // An exception and an undecodable picture both end as an empty matrix, so the check below
    // handles them alike.
    decoded.release();
  }
  if (decoded.empty() || (decoded.depth() != CV_8U && decoded.depth() != CV_16U)) {
    throw ValueError("The edit mask could not be decoded.");
  }
  cv::Mat eight(decoded.size(), CV_MAKETYPE(CV_8U, decoded.channels()));
  if (decoded.depth() == CV_16U) {
    // Whole-number division, as 16-bit samples are narrowed everywhere else.
    for (int y = 0; y < decoded.rows; ++y) {
      const auto* from = decoded.ptr<std::uint16_t>(y);
      auto* to = eight.ptr<std::uint8_t>(y);
      const std::size_t count = static_cast<std::size_t>(decoded.cols) * decoded.channels();
      // 65535 / 257 is exactly 255 and 32896 / 257 is 128, so the full 16-bit range maps onto
      // 0..255.
      for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<std::uint8_t>(from[i] / 257);
    }
  } else {
    eight = decoded;
  }
  cv::Mat grey;
  // Reduces the mask to one channel. Alpha is used only when the mask asks for it and the picture
  // has it: a three-channel picture is read by brightness either way, and a single channel is
  // taken as it is.
  switch (eight.channels()) {
    case 4:
      if (uses_alpha) {
        cv::extractChannel(eight, grey, 3);
      } else {
        cv::cvtColor(eight, grey, cv::COLOR_BGRA2GRAY);
      }
      break;
    case 3: cv::cvtColor(eight, grey, cv::COLOR_BGR2GRAY); break;
    case 2: cv::extractChannel(eight, grey, uses_alpha ? 1 : 0); break;
    default: grey = eight;
  }
  cv::Mat alpha;
  // Inverts the mask: a fully marked 255 becomes alpha 0, an unmarked 0 becomes 255, and a soft
  // edge of 200 becomes 55.
  cv::subtract(cv::Scalar(255), grey, alpha);
  const cv::Mat white(grey.size(), CV_8U, cv::Scalar(255));
  cv::Mat picture;
  cv::merge(std::vector<cv::Mat>{white, white, white, alpha}, picture);
  std::vector<std::uint8_t> png;
  bool encoded = false;
  try {
    encoded = image_io::imencode(".png", picture, png);
  } catch (const cv::Exception&) {
    encoded = false;
  }
  // The picture has been encoded anew, so the size limit met by the incoming mask says nothing
  // about these bytes and must be checked again.
  if (!encoded || static_cast<std::int64_t>(png.size()) > limit) {
    throw ValueError("The OpenAI edit mask exceeds the input limit.");
  }
  // The sizes are carried over from the incoming mask, so the manifest still shows whether it was
  // shrunk.
  return providers::PreparedImage(std::string(png.begin(), png.end()), mask.width(), mask.height(),
                                  mask.original_width(), mask.original_height(), "image/png");
}

// Encodes, checks and publishes the inputs (in the order of `inputs`), and
// answers for them. The caller holds the preparation lock.
Json encode_and_publish(const std::vector<LoadedInput>& inputs, const FieldLayout& layout, const ByteLimits& limits,
                        const fs::path& cache) {
  // The profile chunks are inserted after encoding, so their sizes must be known beforehand and
  // kept out of the budgets handed to the encoder.
  std::size_t largest_chunk = 0;
  std::int64_t all_chunks = 0;
  bool any_profile = false;
  bool any_lossless = false;
  for (const LoadedInput& input : inputs) {
    largest_chunk = std::max(largest_chunk, input.profile_chunk.size());
    all_chunks += static_cast<std::int64_t>(input.profile_chunk.size());
    any_profile = any_profile || !input.profile_chunk.empty();
    any_lossless = any_lossless || input.lossless;
  }
  // Room for the largest chunk is reserved in each file. With a limit of 1,000,000 bytes and a
  // largest chunk of 3,000, the encoder gets 997,000, so inserting any of the chunks stays within
  // the limit.
  const std::int64_t per_file = limits.byte_limit - static_cast<std::int64_t>(largest_chunk);
  const std::optional<std::int64_t> budget =
      limits.aggregate_byte_limit ? limits.aggregate_byte_limit
                                  : (layout.aligned ? std::optional<std::int64_t>(limits.byte_limit) : std::nullopt);
  const std::vector<std::string> png_only{"image/png"};
  const std::vector<std::string> png_or_jpeg{"image/png", "image/jpeg"};

  std::vector<providers::PreparedImage> prepared;
  // With a trailing mask, the source and mask are encoded as an aligned pair, the references in
  // between apart from them, and the mask is then rebuilt as an edit mask.
  if (layout.masked_references) {
    const std::vector<const LoadedInput*> pair{&inputs.front(), &inputs.back()};
    std::vector<const LoadedInput*> references;
    bool reference_lossless = false;
    // The bounds skip the first input (the source) and the last (the mask). With only those two,
    // the list of references stays empty.
    for (std::size_t i = 1; i + 1 < inputs.size(); ++i) {
      references.push_back(&inputs[i]);
      reference_lossless = reference_lossless || inputs[i].lossless;
    }
    // Only PNG is allowed for the pair. The joint budget covers these two files alone; the
    // references are counted when the total is checked further down.
    auto both = encode(pair, {.byte_limit = per_file,
                              .aligned = true,
                              .allowed_types = png_only,
                              .original_contents = std::nullopt,
                              .aggregate_byte_limit = budget});
    prepared.push_back(std::move(both[0]));
    if (!references.empty()) {
      // JPEG is allowed only when no input has a profile and no reference is marked lossless. A
      // profile anywhere, even on the source, forces PNG for these as well.
      auto each = encode(references, {.byte_limit = per_file,
                                      .aligned = false,
                                      .allowed_types = any_profile || reference_lossless ? png_only : png_or_jpeg,
                                      .original_contents = std::nullopt,
                                      .aggregate_byte_limit = std::nullopt});
      for (auto& one : each) prepared.push_back(std::move(one));
    }
    // The mask goes in last, so that `prepared` has the order of `inputs` again; the loops below
    // pair them by index. Its limit leaves room for its own chunk only.
    prepared.push_back(edit_mask(both[1], inputs.back().mask_uses_alpha,
                                 limits.byte_limit - static_cast<std::int64_t>(inputs.back().profile_chunk.size())));
  } else {
    std::vector<const LoadedInput*> all;
    for (const LoadedInput& input : inputs) all.push_back(&input);
    // Here all inputs share one budget, so the sum of the chunks is taken off it. A profile, a
    // lossless input or a mask restricts the whole list to PNG.
    prepared = encode(
        all, {.byte_limit = per_file,
              .aligned = layout.aligned,
              .allowed_types = any_profile || any_lossless || layout.aligned ? png_only : png_or_jpeg,
              .original_contents = std::nullopt,
              .aggregate_byte_limit = budget ? std::optional<std::int64_t>(*budget - all_chunks) : std::nullopt});
  }

  std::int64_t total = 0;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const std::string& chunk = inputs[i].profile_chunk;
    if (!chunk.empty()) {
      // Our profile chunk directly after the header chunk, before any other.
      TESSARY_ASSERT(prepared[i].content_type() == "image/png", "a profile travels only in a PNG");
      std::string content = prepared[i].content();
      // A PNG opens with an 8-byte signature and a 25-byte IHDR chunk (length 4, type 4, data 13,
      // checksum 4), so offset 33 is where the next chunk begins. A colour profile has to precede
      // the palette and the image data.
      content.insert(33, chunk);
      const providers::PreparedImage& was = prepared[i];
      // `was` refers to the element being replaced. The new value is complete before the
      // assignment takes place, so reading the old sizes here is in order.
      prepared[i] = providers::PreparedImage(std::move(content), was.width(), was.height(), was.original_width(),
                                             was.original_height(), "image/png");
    }
    total += static_cast<std::int64_t>(prepared[i].content().size());
  }
  // Checked with the chunks included and before the first file is written, so a refused list
  // publishes nothing.
  if (limits.aggregate_byte_limit && total > *limits.aggregate_byte_limit) {
    throw ValueError("The provider inputs exceed the manifest byte limit.");
  }

  const fs::path folder = prepared_folder(cache);
  sweep(folder, IMAGE_TEMPORARY_PREFIX);
  Json uploads = Json::array();
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const providers::PreparedImage& copy = prepared[i];
    // The name follows from the content, so preparing the same picture again leads to the same
    // path, and the rename replaces the earlier copy.
    const fs::path target = prepared_input_path(cache, copy.sha256(), copy.content_type());
    core::TemporaryFile temporary = core::create_temporary_file(folder, IMAGE_TEMPORARY_PREFIX, "");
    core::write_all(temporary.fd.get(), copy.content());
    publish(temporary, target);
    // source_path is left empty on purpose of the format: a prepared file is found again by its
    // digest and content type, not by where it came from.
    uploads.push_back(Json::object({{"field_name", inputs[i].field},
                                    {"source_path", ""},
                                    {"content_type", copy.content_type()},
                                    {"prepared_sha256", copy.sha256()},
                                    {"byte_count", copy.content().size()},
                                    {"width", copy.width()},
                                    {"height", copy.height()},
                                    {"original_width", copy.original_width()},
                                    {"original_height", copy.original_height()},
                                    {"resized", copy.resized()}}));
  }
  // Without an aggregate limit the manifest repeats byte_limit in its place, unlike the video
  // manifest, which then holds null.
  return Json::object({{"preparation_version", providers::PREPARATION_VERSION},
                       {"byte_limit", limits.byte_limit},
                       {"aggregate_byte_limit", limits.aggregate_byte_limit.value_or(limits.byte_limit)},
                       {"uploads", std::move(uploads)}});
}

// The file's own bytes when it holds at most `limit` of them.
std::optional<std::string> original_bytes(const fs::path& path, std::int64_t limit) {
  // Also keeps a negative limit from turning into a huge unsigned size in the call below.
  if (limit < 1) return std::nullopt;
  try {
    return core::read_file(path, core::Links::follow, static_cast<std::size_t>(limit));
  } catch (const ValueError&) {
    return std::nullopt;  // larger than the limit
  }
}

// A missing member and one of another type both read as empty text, which the callers treat as not
// given.
std::string descriptor_text(const Json& object, std::string_view key) {
  const Json* value = core::find_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Only a JSON true counts; a null `result`, a missing member and other values answer false.
bool marked(const Json* result, std::string_view key) {
  const Json* value = result != nullptr ? core::find_member(*result, key) : nullptr;
  return value != nullptr && *value == true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths and headers

fs::path prepared_input_path(const fs::path& cache, std::string_view digest, std::string_view content_type) {
  // Exactly 64 lowercase hex digits are accepted, so the digest cannot bring a separator or a
  // parent step into the path. Uppercase is refused too, which keeps one spelling per file.
  if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    throw ValueError("Invalid prepared input identity.");
  }
  const MediaType* type = media_type(content_type);
  if (type == nullptr) throw ValueError("Unsupported prepared input format.");
  const fs::path folder = cache / PREPARED_INPUT_FOLDER;
  const fs::path file = folder / (std::string(digest) + std::string(type->extension));
  if (core::is_symlink_entry(folder) || core::is_symlink_entry(file)) throw ValueError("Unsafe prepared input path.");
  return file;
}

void validate_source_dimensions(const fs::path& path) {
  std::optional<image_io::ImageHeader> header;
  try {
    header = image_io::read_image_header(path);
  } catch (const OSError&) {
    throw;
  } catch (const Error&) {
    header.reset();
  }
  if (!header) throw ValueError("The provider input is not a readable image.");
  // Works from the header alone, so source_pixels can refuse excessive dimensions before it
  // decodes a single pixel.
  providers::validate_dimensions(header->width, header->height);
  if (header->multiple_frames) throw ValueError("Animated images are not supported as provider inputs.");
}

// ---------------------------------------------------------------------------
// ManagedInputs

ManagedInputs::ManagedInputs(std::shared_ptr<const OperationBindings> bindings, ToolLookup ffprobe)
    : bindings_(std::move(bindings)), ffprobe_(std::move(ffprobe)) {
  TESSARY_ASSERT(bindings_ != nullptr, "the operation bindings are given");
  // The default is a lookup, not a result: it runs each time a video is measured, not when the
  // object is built.
  if (!ffprobe_) ffprobe_ = [] { return media::resolve_tool("ffprobe"); };
}

ManagedInputs::~ManagedInputs() = default;

providers::DecodedInput ManagedInputs::source_pixels(const fs::path& path) const {
  validate_source_dimensions(path);
  // The decoded source is held by a shared pointer because the matrix below is a view of its
  // pixels. `owner` keeps that memory alive for as long as the DecodedInput exists.
  auto source = std::make_shared<image_io::DecodedSource>(image_io::read_source(path));
  return providers::DecodedInput{
      .pixels = image_io::mat_view(source->pixels), .icc_profile = source->icc_profile, .owner = source};
}

Json ManagedInputs::prepare_managed_inputs(const Json& descriptors, const ManagedPreparation& request) const {
  TESSARY_ASSERT(request.render_result && request.authorize_source, "both source functions are given");
  const std::lock_guard<std::mutex> held(preparation_lock());
  if (!descriptors.is_array()) throw ValueError("Invalid provider input list.");
  std::vector<FieldEntry> entries;
  // This pass only records the shape of each descriptor and refuses nothing, so that check_fields
  // decides which message comes first.
  for (const Json& descriptor : descriptors) {
    FieldEntry entry{.is_object = descriptor.is_object()};
    if (entry.is_object) {
      for (const auto& [key, value] : descriptor.items()) {
        entry.known_keys = entry.known_keys && (key == "field_name" || key == "source_path" || key == "content_type" ||
                                                key == "source_result");
      }
      if (const Json* field = core::find_member(descriptor, "field_name"); field != nullptr && field->is_string()) {
        entry.field = field->get<std::string>();
      }
      entry.content_type = descriptor_text(descriptor, "content_type");
    }
    entries.push_back(std::move(entry));
  }
  const FieldLayout layout = check_fields(entries, request);

  std::vector<LoadedInput> inputs;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const Json& descriptor = descriptors[i];
    // The field is present here, because check_fields refuses an entry without one.
    LoadedInput input{.field = *entries[i].field};
    const Json* result = core::find_member(descriptor, "source_result");
    // A source_result that is no object, null for instance, counts as absent, and the input falls
    // back to its source_path.
    if (result != nullptr && !result->is_object()) result = nullptr;
    if (input.field == "mask") input.mask_uses_alpha = marked(result, "uses_alpha");
    // A saved result is rendered by the caller's function; its source_path is then not read, and
    // there are no file bytes to offer unchanged.
    if (result != nullptr) {
      input.decoded = request.render_result(*result);
    } else {
      const std::string text = descriptor_text(descriptor, "source_path");
      const std::string expanded = text.empty() ? std::string() : core::expand_user(text).string();
      // The test sees the path after expansion of the home directory, the same text that is opened
      // next. An empty path is refused without asking.
      if (expanded.empty() || !request.authorize_source(expanded)) {
        throw ValueError("The provider input source is not approved on this computer.");
      }
      input.decoded = source_pixels(expanded);
      // Offers the encoder the file as it stands; a file above the per-file limit simply goes
      // without.
      input.original = original_bytes(expanded, request.byte_limit);
    }
    input.profile_chunk = providers::png_profile_chunk(input.decoded.icc_profile.value_or(std::string()));
    input.lossless = marked(result, "lossless");
    inputs.push_back(std::move(input));
  }
  return encode_and_publish(inputs, layout, {request.byte_limit, request.aggregate_byte_limit}, request.cache);
}

Json ManagedInputs::prepare_managed_inputs(const std::vector<providers::ManagedUpload>& uploads,
                                           const providers::ManagedInputOptions& options) const {
  const std::lock_guard<std::mutex> held(preparation_lock());
  std::vector<FieldEntry> entries;
  for (const providers::ManagedUpload& upload : uploads) {
    TESSARY_ASSERT(upload.decoded != nullptr, "every upload carries its pixels");
    entries.push_back(FieldEntry{.field = upload.field_name, .content_type = upload.content_type});
  }
  // The same rules as for JSON descriptors, applied to the options of a caller that has already
  // decoded its pixels.
  const FieldLayout layout = check_fields(entries, {.allow_references = options.allow_references,
                                                    .allow_end_image = options.allow_end_image,
                                                    .allow_mask = options.allow_mask,
                                                    .allow_mask_with_references = options.allow_mask_with_references,
                                                    .image_reference_limit = options.image_reference_limit,
                                                    .references_require_source = options.references_require_source});
  std::vector<LoadedInput> inputs;
  for (const providers::ManagedUpload& upload : uploads) {
    // No original bytes, lossless mark or alpha flag are set on this route, so the inputs are
    // encoded from their pixels and a mask is read by its brightness.
    LoadedInput input{.field = upload.field_name, .decoded = *upload.decoded};
    input.profile_chunk = providers::png_profile_chunk(input.decoded.icc_profile.value_or(std::string()));
    inputs.push_back(std::move(input));
  }
  return encode_and_publish(inputs, layout, {options.byte_limit, options.aggregate_byte_limit}, options.cache);
}

// ---------------------------------------------------------------------------
// Videos

std::pair<std::int64_t, std::int64_t> ManagedInputs::video_size(const fs::path& file, std::string_view declared_type,
                                                                const std::string& digest) const {
  // The declared type must match the leading evidence in the file before ffprobe is started at
  // all.
  if (media::sniff_video_content_type(file) != declared_type) {
    throw ValueError("The video content type does not match its bytes.");
  }
  const fs::path ffprobe = ffprobe_();
  // The time limit is an absolute point, tested by the callback handed to run_capture below, so it
  // covers the whole run and does not restart with each piece of output.
  const auto deadline = std::chrono::steady_clock::now() + media::PROBE_TIMEOUT;
  // An Error from running ffprobe, parsing its answer or reading the streams becomes one message.
  // Looking up the tool happens outside the block, so its failure keeps its own. The "file:"
  // prefix makes ffprobe take the rest as a path, even when it contains a colon.
  try {
    // Only a local MP4/QuickTime file: no other protocol or demuxer may be
    // reached from what the file says (references, playlists, images).
    const auto [output, errors] =
        media::run_capture({ffprobe.string(), "-v", "error", "-protocol_whitelist", "file,pipe", "-format_whitelist",
                            "mov", "-print_format", "json", "-show_streams", "-show_format", "file:" + file.string()},
                           [deadline] {
                             if (std::chrono::steady_clock::now() > deadline)
                               throw RuntimeError("ffprobe did not answer in time");
                           });
    const media::MediaSource source = media::source_from_probe(core::parse_json(output), file, digest);
    return {source.width(), source.height()};
  } catch (const Error&) {
    throw ValueError(std::string(NOT_READABLE_VIDEO));
  }
}

Json ManagedInputs::prepare_managed_video_input(const Json& descriptors, const VideoPreparation& request) const {
  TESSARY_ASSERT(request.authorize_source != nullptr, "the source test is given");
  if (!descriptors.is_array() || descriptors.size() != 1 || !descriptors[0].is_object()) {
    throw ValueError("A single video input is required.");
  }
  const Json& descriptor = descriptors[0];
  // An unknown key refuses the request instead of being ignored, as it does for images.
  for (const auto& [key, value] : descriptor.items()) {
    if (key != "field_name" && key != "source_path" && key != "content_type" && key != "source_result") {
      throw ValueError("The video input descriptor is invalid.");
    }
  }
  if (descriptor_text(descriptor, "field_name") != "source_video")
    throw ValueError("The video input descriptor is invalid.");
  const std::string content_type = descriptor_text(descriptor, "content_type");
  if (content_type != "video/mp4" && content_type != "video/quicktime") {
    throw ValueError("The video input content type is unsupported.");
  }

  const Json* result = core::find_member(descriptor, "source_result");
  if (result != nullptr && !result->is_object()) result = nullptr;
  const std::string given = descriptor_text(descriptor, "source_path");
  const std::string saved = result != nullptr ? descriptor_text(*result, "path") : std::string();
  // The two paths are compared as written, before expansion, so two spellings of the same file
  // count as different. When only one is given, that one is used.
  if (!given.empty() && !saved.empty() && given != saved) {
    throw ValueError("The selected video path does not match its saved result.");
  }
  const std::string text = given.empty() ? saved : given;
  const fs::path expanded = text.empty() ? fs::path() : core::expand_user(text);
  // Asked here for the path as named and again below for the path as resolved, because a linked
  // directory on the way may lead outside the approved place.
  if (text.empty() || !request.authorize_source(expanded.string())) throw ValueError(std::string(VIDEO_NOT_APPROVED));
  // Must look at the name before it is resolved, since resolving would follow the link and hide
  // it.
  if (core::is_symlink_entry(expanded)) throw ValueError("The video input source is a symlink.");
  const fs::path resolved = core::resolve_existing_path(expanded);
  if (!request.authorize_source(resolved.string())) throw ValueError(std::string(VIDEO_NOT_APPROVED));

  // One descriptor for every read: the name may be swapped, the file we
  // hold may not.
  const core::OutsideFile source = core::open_outside_file(resolved);
  core::raise_open_failure(source, resolved);
  if (!source) throw ValueError(std::string(NOT_READABLE_VIDEO));
  // One video is also the whole request, so the smaller of the two limits applies.
  const std::int64_t limit = std::min(request.byte_limit, request.aggregate_byte_limit.value_or(request.byte_limit));
  // The size belongs to the opened file and is what the copy is measured against. An empty file is
  // refused with the same message as one that is too large.
  const std::int64_t size = source.version.size;
  if (size <= 0 || size > limit) throw ValueError("The video exceeds the reviewed input limit.");

  const fs::path folder = prepared_folder(request.cache);
  sweep(folder, VIDEO_TEMPORARY_PREFIX);
  core::TemporaryFile copy = core::create_temporary_file(folder, VIDEO_TEMPORARY_PREFIX, "");
  core::Sha256 read_digest;
  // One byte past the size seen is enough to know the file grew.
  const std::int64_t copied = read_at_most(source.fd.get(), size + 1, resolved, [&](const char* data, std::size_t got) {
    core::write_all(copy.fd.get(), data, got);
    read_digest.update(data, got);
  });
  // A file that shrank gives fewer bytes than `size`, and one that grew gives one more. The
  // unchanged test covers a file rewritten at the same length or replaced under its name.
  if (!core::unchanged(source, resolved) || copied != size) throw ValueError(std::string(VIDEO_CHANGED));
  const std::string digest = read_digest.hex_digest();
  // Reads the copy back from disk, so the digest that will name the file describes what was stored
  // and not merely what passed through memory.
  const core::FileDigest written = core::digest_file(copy.path);
  if (written.sha256 != digest || static_cast<std::int64_t>(written.size) != size) {
    throw ValueError(std::string(VIDEO_CHANGED));
  }
  if (result != nullptr) {
    // A saved result may carry the digest it was selected with. A missing or null one is skipped;
    // anything else must equal the digest just computed.
    if (const Json* expected = core::find_member(*result, "content_sha256");
        expected != nullptr && !expected->is_null() && *expected != digest) {
      throw ValueError("The saved video changed after it was selected.");
    }
  }
  // Measures the copy, not the source, so the reported size belongs to the bytes that get
  // published. It runs before publish, so a video that cannot be read does not reach its final
  // name.
  const auto [width, height] = video_size(copy.path, content_type, digest);
  publish(copy, prepared_input_path(request.cache, digest, content_type));

  // The video is stored unchanged, so the original size equals the prepared one and nothing was
  // resized.
  Json upload = Json::object({{"field_name", "source_video"},
                              {"source_path", ""},
                              {"content_type", content_type},
                              {"prepared_sha256", digest},
                              {"byte_count", size},
                              {"width", width},
                              {"height", height},
                              {"original_width", width},
                              {"original_height", height},
                              {"resized", false}});
  return Json::object(
      {{"preparation_version", providers::PREPARATION_VERSION},
       {"byte_limit", request.byte_limit},
       {"aggregate_byte_limit", request.aggregate_byte_limit ? Json(*request.aggregate_byte_limit) : Json()},
       {"uploads", Json::array({std::move(upload)})}});
}

// ---------------------------------------------------------------------------
// Read-back

fs::path ManagedInputs::read_prepared_input(const fs::path& cache, std::string_view digest,
                                            std::string_view content_type) const {
  const fs::path path = prepared_input_path(cache, digest, content_type);
  // The bound comes from the operation bindings, because the caller names only a digest and a
  // type, not the operation the file was prepared for.
  const std::int64_t limit = bindings_->maximum_prepared_input_bytes();
  const core::OutsideFile opened = core::open_outside_file(path);
  // A missing file, an empty one and one above the bound all get the same request to prepare
  // again.
  if (!opened || opened.version.size < 1 || opened.version.size > limit) {
    throw ValueError(std::string(PREPARED_UNAVAILABLE));
  }
  const core::UniqueFd& file = opened.fd;
  core::Sha256 hash;
  std::string head;
  const std::int64_t total = read_at_most(file.get(), limit + 1, path, [&](const char* data, std::size_t got) {
    // Collects the first 16 bytes, across several reads if the first one is short; magic_format
    // needs at most 12.
    if (head.size() < 16) head.append(data, std::min<std::size_t>(got, 16 - head.size()));
    hash.update(data, got);
  });
  // More than `limit` bytes means the file grew after it was opened. The digest is compared with
  // the one in the file's name, so altered content is noticed even at the same length.
  if (total > limit || hash.hex_digest() != digest) throw ValueError(std::string(PREPARED_CHANGED));
  const MediaType* type = media_type(content_type);
  // The type is found here, because prepared_input_path has already refused an unknown one.
  if (type->magic_format.empty()) {
    // Called for its checks: it throws when the type does not match or the video cannot be read,
    // and the size it returns is not needed.
    video_size(path, content_type, std::string(digest));
  } else if (magic_format(head) != type->magic_format) {
    throw ValueError("The prepared input content type does not match its bytes.");
  }
  return path;
}

}  // namespace tessary::managed
