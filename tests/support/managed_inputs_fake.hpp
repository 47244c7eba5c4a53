// managed_inputs_fake.hpp — a working managed input preparation for the
// batch-one plan tests and benchmark.
//
// `ManagedInputsFake` does what the account subsystem's preparation does for
// the batch-one checks: under one process-wide lock it encodes adaptive PNG
// or JPEG transport copies with `prepare_provider_images` and writes each
// atomically as "<cache>/provider-input-v1/<sha256><extension>"; it reads a
// copy back only after its name, kind, size, digest and format checks; and
// it decodes local files with the image store's decoder. It counts what it
// was asked (decodes per path, preparations, the last options and uploads) so
// tests can see that nothing is decoded twice and nothing is written after a
// refusal.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/pixel_convert.hpp"
#include "providers/batch_one_plans.hpp"

namespace tessary::test {

// Stands in for managed input preparation using real encoding and real files. Preparing and
// reading back share no memory: the link is the file name, built from a copy's digest and content
// type, so a digest and type reported by one call are what the other needs to find the file.
// Decoding is separate and hands out pixels together with their owner. The overrides are const, so
// what they record lives in mutable members behind a per-instance mutex, which the accessors also
// take.
class ManagedInputsFake final : public providers::ManagedInputPreparation {
 public:
  static constexpr std::int64_t LARGEST_PREPARED_INPUT = 64LL * 1024 * 1024;

  core::Json prepare_managed_inputs(const std::vector<providers::ManagedUpload>& uploads,
                                    const providers::ManagedInputOptions& options) const override {
    // A function-local static is shared by every instance, so two fakes on one cache folder can't
    // interleave the existence check and the write below. The order is this lock first, then
    // `mutex_`; the other methods take only `mutex_`, so they don't wait for an encoding.
    static std::mutex lock;
    const std::lock_guard<std::mutex> held(lock);
    std::vector<cv::Mat> images;
    for (const auto& upload : uploads) {
      if (upload.content_type != "image/png" && upload.content_type != "image/jpeg" &&
          upload.content_type != "image/webp") {
        throw ValueError("Unsupported provider input content type.");
      }
      images.push_back(upload.decoded->pixels);
    }
    // Checks the limit the caller passes: 1 and 16 are accepted, 0 and 17 throw.
    if (options.image_reference_limit < 1 || options.image_reference_limit > 16) {
      throw ValueError("Invalid provider input list.");
    }
    {
      // Recorded after the refusals above, so a refused type or limit leaves the count and the
      // last options as they were. A failure in the encoding below still counts as a preparation.
      const std::lock_guard<std::mutex> own(mutex_);
      ++preparations_;
      last_options_ = options;
      last_channels_.clear();
      for (const auto& upload : uploads) last_channels_.push_back(upload.decoded->pixels.channels());
    }
    // WebP is accepted as an upload but is not among the types allowed for the copy.
    providers::PrepareOptions prepare{.byte_limit = options.byte_limit,
                                      .adaptive = true,
                                      .allowed_types = {"image/png", "image/jpeg"},
                                      .original_contents = std::nullopt,
                                      .aggregate_byte_limit = options.aggregate_byte_limit};
    const auto prepared = providers::prepare_provider_images(images, prepare);
    const std::filesystem::path folder = options.cache / "provider-input-v1";
    core::create_private_directories(folder);
    core::Json out =
        core::Json::object({{"preparation_version", 1},
                            {"byte_limit", options.byte_limit},
                            {"aggregate_byte_limit",
                             options.aggregate_byte_limit ? core::Json(*options.aggregate_byte_limit) : core::Json()},
                            {"uploads", core::Json::array()}});
    // `prepared[i]` is paired with `uploads[i]` by position, so the results must keep the order of
    // `images`.
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      const auto& copy = prepared[i];
      const std::filesystem::path target = folder / (copy.sha256() + extension(copy.content_type()));
      // The name is the content's digest, so an existing file is kept without being read again.
      // Two identical uploads share one file but still get an entry each.
      if (!std::filesystem::exists(target)) core::write_file_atomic(target, copy.content());
      out["uploads"].push_back(core::Json::object({{"field_name", uploads[i].field_name},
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
    return out;
  }

  std::filesystem::path read_prepared_input(const std::filesystem::path& cache, std::string_view digest,
                                            std::string_view content_type) const override {
    const std::string unavailable = "The prepared input is unavailable. Prepare it again before quoting.";
    // Exactly 64 lowercase hex digits: no slash or dot can get into the path built below, and
    // uppercase digests are refused.
    const bool hex = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!hex || (content_type != "image/png" && content_type != "image/jpeg" && content_type != "image/webp")) {
      throw ValueError(unavailable);
    }
    const std::filesystem::path path =
        cache / "provider-input-v1" / (std::string(digest) + extension(std::string(content_type)));
    struct stat info {};
    // `lstat` doesn't follow a final symbolic link, so a link fails the regular-file test even
    // when its target is a good copy. Missing, empty and oversized files get the same message.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
        info.st_size > LARGEST_PREPARED_INPUT) {
      throw ValueError(unavailable);
    }
    // The link refusal and the size limit are passed again because the file can change between
    // `lstat` and this read.
    const std::string bytes = core::read_file(path, core::Links::refuse, LARGEST_PREPARED_INPUT);
    const auto header = image_io::read_image_header_from_bytes(bytes);
    const std::string wanted = content_type == "image/png" ? "PNG" : content_type == "image/jpeg" ? "JPEG" : "WEBP";
    // The digest alone doesn't prove the type: PNG bytes stored under their own digest as ".jpg"
    // match the hash but fail the format comparison.
    if (core::sha256_hex(bytes) != digest || !header || header->format != wanted) {
      throw ValueError("The prepared input changed. Prepare it again before quoting.");
    }
    return path;
  }

  providers::DecodedInput source_pixels(const std::filesystem::path& path) const override {
    {
      // Counted before the checks, so a refused or unreadable file counts too. The inner scope
      // releases the mutex before the slow decoding.
      const std::lock_guard<std::mutex> own(mutex_);
      ++decodes_[path.string()];
    }
    const auto header = image_io::read_image_header(path);
    // Checked on the header, before any pixels are decoded: 8000 x 8000 is exactly 64,000,000 and
    // passes, 8001 x 8000 throws. Without a readable header both checks are skipped and
    // `read_source` decides.
    if (header && header->width * header->height > 64'000'000) {
      throw ValueError("The image exceeds the safe decoded-pixel limit.");
    }
    if (header && header->multiple_frames) throw ValueError("Animated images are not supported as provider inputs.");
    // Held by a shared pointer so that `owner` keeps the decoded source alive for as long as the
    // returned `pixels` refer to it.
    auto source = std::make_shared<image_io::DecodedSource>(image_io::read_source(path));
    return providers::DecodedInput{
        .pixels = image_io::mat_view(source->pixels), .icc_profile = source->icc_profile, .owner = source};
  }

  int decodes(const std::filesystem::path& path) const {
    const std::lock_guard<std::mutex> own(mutex_);
    // Looks up the path as spelled, so "a/./b.png" and "a/b.png" are counted apart. Using `find`
    // avoids adding an entry for a path that was never decoded.
    const auto found = decodes_.find(path.string());
    return found == decodes_.end() ? 0 : found->second;
  }
  int preparations() const {
    const std::lock_guard<std::mutex> own(mutex_);
    return preparations_;
  }
  providers::ManagedInputOptions last_options() const {
    const std::lock_guard<std::mutex> own(mutex_);
    return last_options_;
  }
  // The channels of each upload's pixels at the last preparation.
  std::vector<int> last_channels() const {
    const std::lock_guard<std::mutex> own(mutex_);
    return last_channels_;
  }

 private:
  // Used for both writing and reading, so a change applies to both names. Anything other than PNG
  // or JPEG becomes ".webp"; callers must settle the type first.
  static std::string extension(const std::string& content_type) {
    return content_type == "image/png" ? ".png" : content_type == "image/jpeg" ? ".jpg" : ".webp";
  }

  // Guards the four members below.
  mutable std::mutex mutex_;
  mutable std::map<std::string, int> decodes_;
  mutable int preparations_ = 0;
  mutable providers::ManagedInputOptions last_options_;
  mutable std::vector<int> last_channels_;
};

}  // namespace tessary::test
