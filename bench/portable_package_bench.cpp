// Portable packages against the bare library work they come down to, timed in
// alternation in the same run on a real disk ($TESSARY_BENCH_DISK_DIR,
// default /var/tmp), page cache warm for both:
// - `write_package` of 1 GiB of mixed media (incompressible video-like
//   files, compressible pixel records, many small images) against libzip
//   writing the same entries at level 6 after an OpenSSL SHA-256 pass over
//   each file (goal 1.15x);
// - `read_package` of that package into an empty asset folder against libzip
//   extracting every entry to a file with SHA-256 on the way (1.15x; ours
//   also syncs each imported file, the bare extraction does not);
// - sealing then unlocking 1 GiB against one scrypt and EVP AES-256-GCM over
//   the same bytes, 1 MiB pieces in and out (1.05x);
// - `rewrite_embedded` of a 200 MB PNG against copying the file in 1 MiB
//   pieces (1.2x), and of a large MP4 against its remux and two stream hashes
//   run one after the other (1.05x).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zip.h>

#include "bench_support.hpp"
#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "image_io/workflow_metadata.hpp"
#include "packages/portable_import.hpp"
#include "packages/portable_media_rewrite.hpp"
#include "packages/portable_package.hpp"
#include "packages/protected_package.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "media/video_workflow_comment.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = tessary::packages;
namespace core = tessary::core;
using core::Json;

constexpr std::size_t MIB = std::size_t{1} << 20;

// Everything the benchmarks write goes under this one folder and stays there until the end of
// main, so a later benchmark can reuse files made by an earlier one.
fs::path folder() { return tessary::bench::work_folder(tessary::bench::disk_root(), "portable_package"); }

// Deterministic bytes: random-looking (`noise`) or pixel-like ramps.
void write_file(const fs::path& path, std::size_t size, bool noise, std::uint64_t seed) {
  const core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  std::string piece(MIB, '\0');
  // The shifts below would keep a zero state at zero for good. Adding 1 prevents that for seed 0,
  // which the first media file gets: its state starts at 1.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  // Counts whole pieces, while the write below cuts the last one to what is left: a size of 1.5
  // MiB would be written as 1 MiB and then 0.5 MiB.
  for (std::size_t done = 0; done < size; done += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // For pixel-like data the ramp number fills all eight bytes, and the mask 0x0303 adds 0 to 3
      // to each of the two lowest. At i = 80 the number is 10, so the bytes are 0x0A with up to
      // 0x0D in the low two. The ramp ends at 250, so 250 + 3 still fits in a byte and nothing
      // carries over.
      const std::uint64_t value = noise ? state : ((i / 8) % 251) * 0x0101010101010101ULL + (state & 0x0303);
      std::memcpy(piece.data() + i, &value, 8);
    }
    core::write_all(fd.get(), piece.data(), std::min(piece.size(), size - done));
  }
}

// The files on disk, a workflow that refers to each of them by path, and their summed size, which
// the benchmarks pass on as the bytes handled per turn.
struct Media {
  std::vector<fs::path> files;
  Json workflow;
  std::uint64_t bytes = 0;
};

// Writes the files on the first call and returns the same set afterwards. Benchmarks call it
// before starting their pair, so that the writing is not timed.
const Media& media() {
  static const Media built = [] {
    Media m;
    const fs::path dir = folder() / "media";
    fs::create_directories(dir);
    const auto add = [&](const std::string& name, std::size_t size, bool noise) {
      // The number of files so far serves as the seed, so each file gets its own content. This
      // matters to the bare writer, which names entries by digest: two equal files with the same
      // extension would ask for the same entry name.
      write_file(dir / name, size, noise, m.files.size());
      m.files.push_back(dir / name);
      m.bytes += size;
    };
    // The three loops add 600, 200 and 200 MiB, 1000 MiB in all.
    for (int i = 0; i < 6; ++i) add("clip" + std::to_string(i) + ".mp4", 100 * MIB, true);
    for (int i = 0; i < 2; ++i) add("record" + std::to_string(i) + ".npy", 100 * MIB, false);
    // Even-numbered images are noise and odd-numbered ones ramps, so half of the small files
    // compress well and half hardly at all.
    for (int i = 0; i < 200; ++i) add("image" + std::to_string(i) + ".png", 1 * MIB, i % 2 == 0);
    Json nodes = Json::array();
    for (std::size_t i = 0; i < m.files.size(); ++i)
      nodes.push_back({{"id", std::to_string(i)}, {"params", {{"path", m.files[i].string()}}}});
    // Each node carries the absolute path of one file in params.path, which is how the package
    // writer is pointed at the media.
    m.workflow = {{"nodes", nodes}};
    return m;
  }();
  return built;
}

// Returns one path per text, in the same order, without checking that the file exists. This works
// because the workflow already holds absolute paths.
const lib::MediaResolver IDENTITY = [](const std::vector<std::string>& texts) {
  std::vector<std::optional<fs::path>> out;
  for (const auto& t : texts) out.emplace_back(fs::path(t));
  return out;
};

std::string sha_of(const fs::path& file) {
  const core::UniqueFd fd = core::open_file(file, O_RDONLY);
  core::Sha256 sha;
  std::string piece(MIB, '\0');
  for (ssize_t got; (got = ::read(fd.get(), piece.data(), piece.size())) > 0;) sha.update(piece.data(), got);
  return sha.hex_digest();
}

void bare_libzip_write(const fs::path& target) {
  int error = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const fs::path& file : media().files) {
    // Naming the entry takes a full read of the file for its digest. libzip reads the file a
    // second time when the archive is closed, so the bare side hashes and compresses in two
    // separate passes.
    const std::string name = "assets/" + sha_of(file) + file.extension().string();
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // Only records the method and level for this entry; the compression itself happens in
    // zip_close.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  }
  // Has to stay alive until zip_close returns: the buffer source is created with a last argument
  // of 0, so libzip neither copies nor frees these bytes.
  const std::string manifest = core::to_compact_json(media().workflow);
  zip_file_add(archive, "graphs/000000.json", zip_source_buffer(archive, manifest.data(), manifest.size(), 0),
               ZIP_FL_ENC_UTF_8);
  // Nearly all the work of this function takes place here. A failure aborts the run, so an archive
  // that could not be written doesn't end up as a timing.
  if (zip_close(archive) != 0) std::abort();
}

void bare_libzip_extract(const fs::path& package, const fs::path& into) {
  fs::create_directories(into);
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
  std::string piece(MIB, '\0');
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_file_t* entry = zip_fopen_index(archive, i, 0);
    // Output files are named by entry index, 0, 1, 2 and so on, so the folders inside the package
    // need not be created.
    const core::UniqueFd out = core::open_file(into / std::to_string(i), O_WRONLY | O_CREAT | O_TRUNC);
    core::Sha256 sha;
    // zip_fread gives 0 at the end of the entry and a negative value on error; both end the loop.
    for (zip_int64_t got; (got = zip_fread(entry, piece.data(), piece.size())) > 0;) {
      sha.update(piece.data(), static_cast<std::size_t>(got));
      core::write_all(out.get(), piece.data(), static_cast<std::size_t>(got));
    }
    // The digest is compared with nothing. Handing it over here keeps the compiler from dropping
    // the hashing that the comparison is meant to include.
    benchmark::DoNotOptimize(sha.hex_digest());
    zip_fclose(entry);
  }
  // The archive was opened for reading, so there is nothing to write back and it can be dropped
  // without a close.
  zip_discard(archive);
}

lib::PackageOptions export_options() {
  lib::PackageOptions options;
  options.work_folder = folder() / "work";
  return options;
}

void BM_WritePackageVsBareLibzip(benchmark::State& state) {
  const Media& m = media();
  // Both targets stay on disk afterwards; ours.kiv is the input of the extraction benchmark below.
  tessary::bench::alternate_pair(
      state,
      [&] { lib::write_package("workflow", {m.workflow}, IDENTITY, folder() / "ours.kiv", {}, export_options()); },
      [&] { bare_libzip_write(folder() / "bare.zip"); }, static_cast<double>(m.bytes));
}
BENCHMARK(BM_WritePackageVsBareLibzip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

void BM_ReadPackageVsBareExtraction(benchmark::State& state) {
  const Media& m = media();
  // The package is missing when a benchmark filter skips the writing benchmark. It is then made
  // here, outside the timed pair.
  if (!fs::exists(folder() / "ours.kiv"))
    lib::write_package("workflow", {m.workflow}, IDENTITY, folder() / "ours.kiv", {}, export_options());
  lib::ImportOptions options;
  options.asset_root = folder() / "imported";
  options.work_folder = folder() / "work";
  options.resolver = IDENTITY;
  tessary::bench::alternate_pair(
      state,
      [&] {
        // Clears the previous turn's result, so that each read imports every asset afresh. The
        // bare side deletes its own folder in the same place, so both callables include a removal.
        fs::remove_all(options.asset_root);
        benchmark::DoNotOptimize(lib::read_package(folder() / "ours.kiv", options));
      },
      [&] {
        fs::remove_all(folder() / "extracted");
        bare_libzip_extract(folder() / "ours.kiv", folder() / "extracted");
      },
      static_cast<double>(m.bytes));
}
BENCHMARK(BM_ReadPackageVsBareExtraction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// Encrypts or decrypts one file with a key derived from a fixed password and salt. As the nonce is
// fixed as well, the decrypting call arrives at the same key stream without anything but the
// encrypted bytes being stored in the file.
void bare_gcm(const fs::path& in, const fs::path& out, bool encrypt) {
  unsigned char salt[16] = {1};
  unsigned char key[32];
  // These parameters need about 128 * 32768 * 8 = 33,554,432 bytes of working memory, which is
  // within the 67,108,864 allowed by the limit argument. Raising the cost without raising the
  // limit would make the derivation fail.
  EVP_PBE_scrypt("pw", 2, salt, 16, 32768, 8, 1, 67108864, key, 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char nonce[12] = {2};
  // No nonce length is set because 12 bytes is OpenSSL's default for GCM.
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, encrypt ? 1 : 0);
  const core::UniqueFd from = core::open_file(in, O_RDONLY);
  const core::UniqueFd to = core::open_file(out, O_WRONLY | O_CREAT | O_TRUNC);
  std::string piece(MIB, '\0');
  std::string sealed(MIB + 32, '\0');
  int produced = 0;
  for (ssize_t got; (got = ::read(from.get(), piece.data(), piece.size())) > 0;) {
    // GCM works as a stream, so each call yields as many bytes as it was given and a short last
    // piece needs no padding.
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &produced,
                     reinterpret_cast<unsigned char*>(piece.data()), static_cast<int>(got));
    core::write_all(to.get(), sealed.data(), static_cast<std::size_t>(produced));
  }
  // Finishes the tag but produces no further ciphertext, so there is nothing to write and the
  // output stays as long as the input. The decrypting pass has no stored tag to hand over and
  // leaves the call out.
  if (encrypt) EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &produced);
  // Brings the flush to disk into the bare time, rather than leaving the data in the page cache
  // when the call returns.
  core::fsync_descriptor(to.get());
  EVP_CIPHER_CTX_free(ctx);
}

void BM_SealAndUnlockVsBareGcm(benchmark::State& state) {
  const fs::path plain = folder() / "plain-1g.bin";
  // Made once, ahead of the timing, and reused. Both sides read this same 1 GiB of noise.
  if (!fs::exists(plain)) write_file(plain, 1024 * MIB, true, 99);
  tessary::bench::alternate_pair(
      state,
      [&] {
        {
          // The inner block closes both descriptors before sealed.kiv is opened again for
          // unlocking.
          const core::UniqueFd in = core::open_file(plain, O_RDONLY);
          const core::UniqueFd out = core::open_file(folder() / "sealed.kiv", O_WRONLY | O_CREAT | O_TRUNC);
          lib::seal_package(in.get(), out.get(), "pw");
        }
        const core::UniqueFd in = core::open_file(folder() / "sealed.kiv", O_RDONLY);
        const core::UniqueFd out = core::open_file(folder() / "unsealed.bin", O_RDWR | O_CREAT | O_TRUNC);
        lib::unlock_package(in.get(), out.get(), std::string("pw"));
      },
      [&] {
        // Each call derives its key anew, so the bare side runs scrypt twice per turn, once for
        // each direction.
        bare_gcm(plain, folder() / "bare-sealed.bin", true);
        bare_gcm(folder() / "bare-sealed.bin", folder() / "bare-unsealed.bin", false);
      },
      1024.0 * MIB);
}
BENCHMARK(BM_SealAndUnlockVsBareGcm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void copy_in_pieces(const fs::path& from_path, const fs::path& to_path) {
  const core::UniqueFd from = core::open_file(from_path, O_RDONLY);
  const core::UniqueFd to = core::open_file(to_path, O_WRONLY | O_CREAT | O_TRUNC);
  std::string piece(MIB, '\0');
  for (ssize_t got; (got = ::read(from.get(), piece.data(), piece.size())) > 0;)
    core::write_all(to.get(), piece.data(), static_cast<std::size_t>(got));
}

void BM_RewritePngVsCopy(benchmark::State& state) {
  const fs::path png = folder() / "big.png";
  if (!fs::exists(png)) {
    const Json workflow = {{"nodes", Json::array({{{"id", "1"}, {"params", {{"path", "/home/me/a.png"}}}}})}};
    std::string head("\x89PNG\r\n\x1a\n", 8);
    // An image header is 13 bytes long by the PNG standard. The values are filler, and the image
    // data below is no valid compressed stream, so the file is a PNG by its chunk structure alone
    // and cannot be decoded as a picture.
    head += tessary::image_io::serialize_png_chunk({"IHDR", std::string(13, '\1')});
    // The workflow text goes before the image data, so the chunk to be replaced sits near the
    // start, with about 200 MB of chunks following it.
    head += tessary::image_io::serialize_png_chunk(
        tessary::image_io::workflow_png_text_chunk(tessary::image_io::workflow_text(workflow)));
    const core::UniqueFd fd = core::open_file(png, O_WRONLY | O_CREAT | O_TRUNC);
    core::write_all(fd.get(), head);
    std::string data(MIB, '\0');
    for (int i = 0; i < 200; ++i) {
      // Adding i makes the chunks differ from each other, and j >> 9 changes the pattern every 512
      // bytes. For i = 0 and j = 600 this is 18600 ^ 1 = 18601, cut down to the low byte 0xA9.
      for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((j * 31 + i) ^ (j >> 9));
      core::write_all(fd.get(), tessary::image_io::serialize_png_chunk({"IDAT", data}));
    }
    core::write_all(fd.get(), tessary::image_io::serialize_png_chunk({"IEND", ""}));
  }
  const Json replacement = {{"nodes", Json::array({{{"id", "1"}, {"params", {{"path", "kiv-asset:x"}}}}})}};
  // Both sides write to files of their own and take big.png as the source, so it is built once for
  // all turns.
  tessary::bench::alternate_pair(
      state, [&] { lib::rewrite_embedded(png, folder() / "rewritten.png", replacement); },
      [&] { copy_in_pieces(png, folder() / "copied.png"); }, static_cast<double>(fs::file_size(png)));
}
BENCHMARK(BM_RewritePngVsCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

void BM_RewriteMp4VsBareRemux(benchmark::State& state) {
  const fs::path ffmpeg = tessary::media::resolve_tool("ffmpeg");
  const fs::path mp4 = folder() / "big.mp4";
  if (!fs::exists(mp4)) {
    const Json workflow = {{"nodes", Json::array()}};
    // Twenty seconds at 30 frames a second are 600 full HD frames. Quantiser 0 keeps them lossless
    // and therefore large, and the ultrafast preset shortens the encoding. The workflow travels in
    // the comment tag, the part the rewrite has to replace.
    tessary::media::run_media_process_checked(
        {ffmpeg.string(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=20",
         "-f", "lavfi", "-i", "sine=duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-c:a", "aac",
         "-metadata", "comment=" + tessary::media::video_workflow_comment(workflow), "-movflags",
         "+use_metadata_tags", mp4.string()});
  }
  const Json replacement = {{"nodes", Json::array({{{"id", "1"}}})}};
  // Hashes every stream as stored: with stream copy the packets go to the hash without being
  // decoded, so the cost is reading and SHA-256.
  const auto hash = [&](const fs::path& file) {
    tessary::media::run_media_process_checked({ffmpeg.string(), "-v", "error", "-i", file.string(), "-map", "0", "-c",
                                               "copy", "-f", "streamhash", "-hash", "sha256", "-"});
  };
  tessary::bench::alternate_pair(
      state, [&] { lib::rewrite_embedded(mp4, folder() / "000000.mp4", replacement); },
      [&] {
        // Copies all streams into a new container. The faststart flag moves the index to the
        // front, which takes ffmpeg a second pass over the output.
        tessary::media::run_media_process_checked({ffmpeg.string(), "-v", "error", "-y", "-i", mp4.string(), "-map",
                                                   "0", "-c", "copy", "-movflags", "+faststart",
                                                   (folder() / "bare.mp4").string()});
        // The hashes run one after the other and after the remux, since the second one needs the
        // finished bare.mp4.
        hash(mp4);
        hash(folder() / "bare.mp4");
      },
      static_cast<double>(fs::file_size(mp4)));
  // The size depends on what the encoder makes of the test picture, so it is reported beside the
  // times, in units of 10^6 bytes.
  state.counters["source_MB"] = static_cast<double>(fs::file_size(mp4)) / 1e6;
}
BENCHMARK(BM_RewriteMp4VsBareRemux)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  // Printed beside the ratios because other work on the machine can distort timings that depend on
  // disk and processor.
  std::printf("\n%s\n", tessary::bench::load_average().c_str());
  // The quoted name has to match the registered function; the last argument is the goal for our
  // time divided by the bare time.
  tessary::bench::print_pair_ratio(reporter, "BM_WritePackageVsBareLibzip", "write_package / libzip + SHA-256", 1.15);
  tessary::bench::print_pair_ratio(reporter, "BM_ReadPackageVsBareExtraction", "read_package / libzip extraction",
                                   1.15);
  tessary::bench::print_pair_ratio(reporter, "BM_SealAndUnlockVsBareGcm", "seal + unlock / scrypt + bare GCM", 1.05);
  tessary::bench::print_pair_ratio(reporter, "BM_RewritePngVsCopy", "rewrite 200 MB PNG / copy", 1.2);
  tessary::bench::print_pair_ratio(reporter, "BM_RewriteMp4VsBareRemux", "rewrite MP4 / remux + two stream hashes",
                                   1.05);
  benchmark::Shutdown();
  // Has to come after all benchmarks have run, as they share files such as ours.kiv in these
  // folders.
  tessary::bench::remove_work_folders();
  return 0;
}
