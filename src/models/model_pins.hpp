// model_pins.hpp — which files of which model repositories the local models
// load, pinned by revision, exact size and SHA-256.
//
// The pins are one packaged document (`web/local-model-pins.json`), read
// once by the runtime: for each subject-mask quality, depth size, the
// line-art generator and the face detector, the repository, the revision
// (40 hex digits) and every file the loader reads with its byte count and
// digest. Every model comes from the model hub except those whose "source"
// is "github_media": GitHub's large-file host, which serves a file by its
// path in the repository ("path", default the file's name). Nothing else
// of a repository is ever fetched, and every file is checked against its pin
// before it is used, which is what lets a user point the hub at a mirror.
// A model whose pins are not all filled in is refused before anything is
// downloaded.
//
// Plain values; read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::models {

struct PinnedFile {
  std::string name;                   // a plain file name: its name in the cache
  std::optional<std::uint64_t> size;  // absent: not filled in yet
  std::string sha256;                 // 64 lowercase hex digits; empty: not filled in yet
  std::string path = {};              // its path in the repository; empty: `name`

  const std::string& repository_path() const noexcept { return path.empty() ? name : path; }
};

// Where a repository's files are fetched from.
enum class ModelSource {
  model_hub,     // <hub>/<org>/<name>/resolve/<revision>/<path>
  github_media,  // <github media>/media/<org>/<name>/<revision>/<path>
};

struct ModelPin {
  std::string model_id;  // "<org>/<name>"
  ModelSource source = ModelSource::model_hub;
  std::string revision;  // 40 lowercase hex digits; empty: not filled in yet
  std::vector<PinnedFile> files;
  // Subject masks only: the square side the network works at, and its
  // backbone ("fast" or "high").
  int resolution = 0;
  std::string architecture;

  // Whether the revision and every file's size and digest are filled in.
  bool complete() const noexcept;
  // The pinned file of that name, or nullptr.
  const PinnedFile* file(std::string_view name) const noexcept;
};

struct ModelPins {
  std::array<ModelPin, 3> subject;  // fast, high, ultra
  std::array<ModelPin, 3> depth;    // small, base, large
  ModelPin lineart;
  ModelPin face;  // the YuNet face detector
};

// The pins of a document's text. ValueError "The local model pins cannot be
// used: <reason>." for anything malformed (an id that is not "<org>/<name>"
// of plain characters, a revision or digest that is not lowercase hex of its
// length, a file name with a path in it, a resolution that is not a multiple
// of 32 in 32..4096, a missing entry or file, an unknown source, a repository
// path with an empty, "." or ".." part).
ModelPins parse_model_pins(std::string_view text);
// The pins of the document at `path`; OSError when it cannot be read.
ModelPins read_model_pins(const std::filesystem::path& path);
// The packaged document: <resources>/web/local-model-pins.json.
std::filesystem::path packaged_model_pins_path();

}  // namespace tessary::models
