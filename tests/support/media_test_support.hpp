// media_test_support.hpp — a double of the video and 3D media services, and
// small clips and 3D models to publish with it.
//
// `FakeMediaServices` does what the real services promise without ffmpeg:
// a "render" is a small file beginning with an MP4 "ftyp" box, named by the
// clip's digest and written once; a poster is a few bytes named by the
// artifact's digest; a stream copy with the workflow embedded is the
// source's bytes followed by a marker line and the workflow's compact JSON
// (`embedded_workflow` reads it back, and so does `read_video_workflow`); an
// audio analysis is a two-point envelope; a GLB check accepts a file inside the
// cache's `model3d` folder whose SHA-256 is the recorded one. It counts its
// calls and can be told to fail the stream copy.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/fraction.hpp"
#include "core/json_text.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"
#include "server/media_services.hpp"

namespace tessary::test {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline constexpr std::string_view EMBEDDED_WORKFLOW_MARKER = "\nKIV-TEST-WORKFLOW:";

class FakeMediaServices final : public server::MediaServices {
 public:
  std::atomic<int> renders{0};
  std::atomic<int> posters{0};
  std::atomic<int> copies{0};
  std::atomic<int> model_checks{0};
  std::atomic<int> workflow_reads{0};
  std::atomic<int> analyses{0};
  std::atomic<bool> fail_copy{false};
  // "qt  " gives a QuickTime render.
  std::string brand = "isom";

  server::VideoArtifact render_clip(const media::Clip& clip, const std::filesystem::path& cache_folder,
                                    const server::CancelCheck& check_cancelled) override {
    check_cancelled();
    ++renders;
    const std::filesystem::path path = cache_folder / (clip.content_sha256() + ".mp4");
    if (!std::filesystem::exists(path)) {
      write_bytes(path, std::string("\0\0\0\x18"
                                    "ftyp",
                                    8) +
                            brand + "render of " + clip.item_id());
    }
    return server::VideoArtifact{.path = path,
                                 .content_sha256 = core::sha256_hex(read_bytes(path)),
                                 .width = clip.width(),
                                 .height = clip.height(),
                                 .duration_seconds = clip.duration_seconds(),
                                 .has_audio = false};
  }

  std::filesystem::path render_video_poster(const server::VideoArtifact& artifact,
                                            const std::filesystem::path& cache_folder,
                                            const server::CancelCheck& check_cancelled) override {
    check_cancelled();
    ++posters;
    const std::filesystem::path path = cache_folder / (artifact.content_sha256 + ".jpg");
    if (!std::filesystem::exists(path)) write_bytes(path, "poster of " + artifact.content_sha256);
    return path;
  }

  void write_video_with_workflow(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 const core::Json& workflow, const server::CancelCheck& check_cancelled) override {
    check_cancelled();
    ++copies;
    if (fail_copy) throw OSError("the stream copy failed");
    write_bytes(destination,
                read_bytes(source) + std::string(EMBEDDED_WORKFLOW_MARKER) + core::to_compact_json(workflow));
  }

  std::optional<core::Json> read_video_workflow(const std::filesystem::path& video, server::PrivateKeys private_keys,
                                                const std::filesystem::path&) override {
    ++workflow_reads;
    auto workflow = embedded_workflow(video);
    if (workflow && private_keys == server::PrivateKeys::drop) workflow->erase("_kiv_export_provenance");
    return workflow;
  }

  // A two-point envelope whose signature names the clip and the rate.
  core::Json video_audio_rms_analysis(const media::Clip& clip, const std::filesystem::path&, std::int64_t sample_rate,
                                      const server::CancelCheck& check_cancelled) override {
    check_cancelled();
    ++analyses;
    const double duration = clip.duration_seconds().convert_to<double>();
    const core::Json waveform =
        core::Json::array({core::Json::array({0.0, -96.0}), core::Json::array({duration, -20.0})});
    return core::Json{{"schema", 3},
                      {"signature", core::sha256_hex(clip.content_sha256() + "|" + std::to_string(sample_rate))},
                      {"duration", duration},
                      {"sample_rate", sample_rate},
                      {"waveform", waveform},
                      {"points", waveform},
                      {"recommended_threshold_db", -40.0}};
  }

  image_io::Model3DResult validated_model_result(const image_io::Model3DResult& model,
                                                 const std::filesystem::path& cache_folder,
                                                 std::int64_t maximum_bytes) override {
    ++model_checks;
    const std::filesystem::path root = std::filesystem::weakly_canonical(cache_folder / "model3d");
    const std::filesystem::path file = std::filesystem::weakly_canonical(model.path);
    const auto relative = file.lexically_relative(root);
    if (relative.empty() || relative.native().starts_with("..")) {
      throw ValueError("The 3D artifact path is not trusted.");
    }
    const std::string bytes = read_bytes(file);
    if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > maximum_bytes ||
        core::sha256_hex(bytes) != model.content_sha256) {
      throw ValueError("The 3D artifact integrity check failed.");
    }
    image_io::Model3DResult fresh = model;
    fresh.path = file;
    fresh.format = "glb";
    fresh.byte_size = static_cast<std::int64_t>(bytes.size());
    if (fresh.name.empty()) fresh.name = file.filename().string();
    return fresh;
  }

  // The workflow a fake stream copy embedded, or nothing.
  static std::optional<core::Json> embedded_workflow(const std::filesystem::path& video) {
    const std::string bytes = read_bytes(video);
    const auto at = bytes.find(EMBEDDED_WORKFLOW_MARKER);
    if (at == std::string::npos) return std::nullopt;
    return core::parse_json(bytes.substr(at + EMBEDDED_WORKFLOW_MARKER.size()));
  }
};

// A one-source clip of `seconds` at 1 tick per 1/1000 s over a file that
// need not exist, with `metadata`.
inline media::Clip test_clip(const std::string& name, std::int64_t width = 64, std::int64_t height = 36,
                             std::int64_t milliseconds = 2500, core::FrozenDict metadata = {}) {
  media::MediaSource::Fields fields;
  fields.path = std::filesystem::path("/nonexistent/source") / (name + ".mp4");
  fields.content_sha256 = core::sha256_hex(name);
  fields.video_time_base = core::Rational(1, 1000);
  fields.duration_ticks = milliseconds;
  fields.width = width;
  fields.height = height;
  fields.fps = core::Rational(25);
  return media::source_clip(media::MediaSource(fields), name, std::move(metadata));
}

// A GLB-like file stored in the cache's `model3d` folder and its record.
inline image_io::Model3DResult test_model(const std::filesystem::path& cache_folder, const std::string& name,
                                          const std::string& bytes = "glTF test model") {
  const std::string digest = core::sha256_hex(bytes);
  const std::filesystem::path path = cache_folder / "model3d" / (digest + ".glb");
  write_bytes(path, bytes);
  image_io::Model3DResult model;
  model.path = path;
  model.content_sha256 = digest;
  model.name = name;
  model.provider = "Test";
  model.model = "mesh-1";
  model.format = "glb";
  model.byte_size = static_cast<std::int64_t>(bytes.size());
  return model;
}

}  // namespace tessary::test
