// generation_export_moves.hpp — the removed generations' exports this process
// moved aside, by the token the interface keeps to undo the move.
//
// A record holds where the file went and its name before the move. At most
// `capacity` records are kept, the oldest dropped first; a restart forgets
// them all (the files stay in "Removed Generations"). Taking a record forgets
// it, so a token undoes its move once.
//
// Threads: not locked itself; callers hold the application's
// `generation_export_move_lock`, which also serialises the moves.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::server {

struct GenerationExportMoveRecord {
  std::filesystem::path destination;
  std::string original_name;
};

class GenerationExportMoves {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 256;
  explicit GenerationExportMoves(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}

  void remember(std::string token, GenerationExportMoveRecord record);
  std::optional<GenerationExportMoveRecord> take(std::string_view token);

 private:
  struct Entry {
    std::string token;
    GenerationExportMoveRecord record;
  };
  std::size_t capacity_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace tessary::server
