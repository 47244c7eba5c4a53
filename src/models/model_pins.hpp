// model_pins.hpp — which files of which model repositories the local models
// load, pinned by revision, exact size and SHA-256.
//
// The pins are one packaged document (`web/local-model-pins.json`), read
// once by the runtime: for each subject-mask quality, depth size and the
// line-art generator, the hub repository, the revision (40 hex digits) and
// every file the loader reads with its byte count and digest. Nothing else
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
  std::string name;                   // a plain file name of the repository
  std::optional<std::uint64_t> size;  // absent: not filled in yet
  std::string sha256;                 // 64 lowercase hex digits; empty: not filled in yet
};

struct ModelPin {
  std::string model_id;  // "<org>/<name>"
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
};

// The pins of a document's text. ValueError "The local model pins cannot be
// used: <reason>." for anything malformed (an id that is not "<org>/<name>"
// of plain characters, a revision or digest that is not lowercase hex of its
// length, a file name with a path in it, a resolution that is not a multiple
// of 32 in 32..4096, a missing entry or file).
ModelPins parse_model_pins(std::string_view text);
// The pins of the document at `path`; OSError when it cannot be read.
ModelPins read_model_pins(const std::filesystem::path& path);
// The packaged document: <resources>/web/local-model-pins.json.
std::filesystem::path packaged_model_pins_path();

}  // namespace tessary::models
