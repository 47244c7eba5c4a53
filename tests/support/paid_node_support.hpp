// paid_node_support.hpp — what the tests of paid provider handlers share: a
// node context over a recording run whose paid submissions are counted, the
// kinds of the events it saw, images stored in the run's store, and small
// encoders for the fakes' answers.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/json_text.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "net/http_client.hpp"
#include "support/graph_run_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::test {

inline std::string png_of(const cv::Mat& pixels) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(tessary::image_io::imencode(".png", pixels, bytes));
  return std::string(bytes.begin(), bytes.end());
}

// The member names of a JSON object, in order.
inline std::vector<std::string> member_names(const core::Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// A recording run with its stores; every context it makes counts paid
// submissions in `spends` and finds the local tools through `resolve_tool`.
struct PaidNodeRun {
  executor::NodeContext context() {
    executor::NodeContext::Setup setup;
    setup.job_context = &run;
    setup.emitter = [this](const executor::ExecutionEvent& event) { executor::forward_event(event, &run, {}); };
    setup.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1};
    setup.on_paid_submission = [this](executor::NodeContext::Submission) { ++spends; };
    setup.resolve_tool = resolve_tool;
    return executor::NodeContext(std::move(setup));
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& [kind, fields] : run.events()) out.push_back(kind);
    return out;
  }

  // The fractions of the "progress" events, in order.
  std::vector<double> progress_fractions() const {
    std::vector<double> out;
    for (const auto& [kind, fields] : run.events()) {
      if (kind == "progress") out.push_back(fields.value("fraction", -1.0));
    }
    return out;
  }

  long count_of(const std::string& kind) const {
    const auto all = kinds();
    return std::count(all.begin(), all.end(), kind);
  }

  image_io::ImageResult stored(const cv::Mat& pixels, const std::string& name, bool has_alpha) {
    return stores.image_store.persist(pixels, {.space = "srgb", .has_alpha = has_alpha, .name = name});
  }

  executor::testing::TestServices stores;
  executor::testing::RecordingContext run{stores.services()};
  int spends = 0;
  // How the contexts find ffmpeg and ffprobe; none by default.
  executor::ToolResolver resolve_tool = {};
};

// An HTTPS fake reached under the compiled-in host names, the client that
// reaches it, and the provider key variables a test sets (to the canary).
struct FakeProviders {
  explicit FakeProviders(std::string_view prefix) : dir(prefix), authority(dir.path()), fake(authority) {}

  TempDir dir;
  TestAuthority authority;
  TlsFake fake;
  net::HttpClient http{fake.endpoints()};
  ScopedEnvironment environment;
  CanaryKey canary;
};

}  // namespace tessary::test
