// event_frames.hpp — reading a job's server-sent event stream back.
//
// `parse_event_frames` splits the text of a "text/event-stream" answer into
// its frames: the "id", the "event" name and the parsed "data" object of
// each, in order. Incomplete trailing text is ignored.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessary::test {

struct EventFrame {
  std::string id;
  std::string event;
  core::Json data;
};

inline std::vector<EventFrame> parse_event_frames(const std::string& text) {
  std::vector<EventFrame> frames;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find("\n\n", start);
    if (end == std::string::npos) break;
    const std::string block = text.substr(start, end - start);
    start = end + 2;
    EventFrame frame;
    std::size_t line_start = 0;
    while (line_start <= block.size()) {
      auto line_end = block.find('\n', line_start);
      if (line_end == std::string::npos) line_end = block.size();
      const std::string line = block.substr(line_start, line_end - line_start);
      if (line.starts_with("id: ")) frame.id = line.substr(4);
      if (line.starts_with("event: ")) frame.event = line.substr(7);
      if (line.starts_with("data: ")) frame.data = core::parse_json(line.substr(6));
      line_start = line_end + 1;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace tessary::test
