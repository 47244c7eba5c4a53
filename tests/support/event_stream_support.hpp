// event_stream_support.hpp — reading a job's server-sent event stream as a
// browser does.
//
// `parse_frames` splits stream text into frames ("id: ...\nevent: ...\ndata:
// ...\n\n"); `follow_job` reads GET /api/jobs/{id}/events on a loopback port
// until the service ends the stream (each read waits CLIENT_TIMEOUT).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/loopback_client.hpp"

namespace tessary::test {

struct Frame {
  std::string id;
  std::string event;
  core::Json data;  // the event's public object {sequence, kind, data, created_at}
};

inline std::vector<Frame> parse_frames(const std::string& text) {
  std::vector<Frame> frames;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find("\n\n", start);
    if (end == std::string::npos) break;
    const std::string block = text.substr(start, end - start);
    start = end + 2;
    Frame frame;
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

// Every frame of the job's stream, read until the service ends it.
inline std::vector<Frame> follow_job(int port, const std::string& job_id) {
  auto client = loopback_client(port);
  std::string text;
  auto result = client.Get("/api/jobs/" + job_id + "/events", [&](const char* data, std::size_t size) {
    text.append(data, size);
    return true;
  });
  if (!result) {
    ADD_FAILURE() << "the job's stream gave no answer: " << httplib::to_string(result.error());
    return {};
  }
  EXPECT_EQ(result->status, 200) << result->body;
  if (result->status != 200) return {};
  return parse_frames(text);
}

// The frames of one event kind.
inline std::vector<Frame> frames_named(const std::vector<Frame>& frames, const std::string& event) {
  std::vector<Frame> found;
  for (const auto& frame : frames) {
    if (frame.event == event) found.push_back(frame);
  }
  return found;
}

}  // namespace tessary::test
