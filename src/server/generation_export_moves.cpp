/*
 * Keeps move records in a queue ordered by age, found by a linear search over tokens.
 */
#include "server/generation_export_moves.hpp"

#include <algorithm>
#include <utility>

namespace tessary::server {

void GenerationExportMoves::remember(std::string token, GenerationExportMoveRecord record) {
  // A repeated token replaces its old record and becomes the newest, so a token has at most one
  // entry.
  std::erase_if(entries_, [&](const Entry& entry) { return entry.token == token; });
  entries_.push_back(Entry{std::move(token), std::move(record)});
  while (entries_.size() > capacity_) entries_.pop_front();
}

std::optional<GenerationExportMoveRecord> GenerationExportMoves::take(std::string_view token) {
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.token == token; });
  if (found == entries_.end()) return std::nullopt;
  // Moved out first, because erasing destroys the entry.
  GenerationExportMoveRecord record = std::move(found->record);
  entries_.erase(found);
  return record;
}

}  // namespace tessary::server
