// graph_run_over_http.hpp — one graph run through a real service: POST
// /api/run, then the job's event stream read to its end, gathered per node
// (the node previews, the first item failure, the warnings, the progress
// phases).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/event_stream_support.hpp"
#include "support/loopback_client.hpp"

namespace tessary::test {

struct GraphRun {
  int http_status = 0;
  core::Json answer;                                         // the run route's body
  std::string status;                                        // the job's terminal event kind
  core::Json terminal;                                       // the job's terminal event
  std::map<std::string, core::Json> previews;                // node id -> its node_preview data
  std::map<std::string, std::string> failures;               // node id -> the first item failure's message
  std::map<std::string, std::vector<std::string>> warnings;  // node id -> node_warning messages
  std::map<std::string, std::vector<std::string>> phases;    // node id -> its node_progress phases, in order
};

inline core::Json graph_node(const std::string& id, const std::string& type,
                             const core::Json& params = core::Json::object()) {
  return core::Json{{"id", id}, {"type", type}, {"params", params}};
}

inline core::Json graph_edge(const std::string& source, const std::string& target,
                             const std::string& target_port = "image", const std::string& source_port = "image") {
  return core::Json{{"id", source + "-" + target + "-" + target_port},
                    {"source", source},
                    {"source_port", source_port},
                    {"target", target},
                    {"target_port", target_port}};
}

// A saved-graph document of `nodes` and `edges`.
inline core::Json graph_document(const core::Json& nodes, const core::Json& edges = core::Json::array(),
                                 const std::string& id = "wf", const std::string& name = "Graph") {
  return core::Json{{"schema_version", 1}, {"id", id}, {"name", name}, {"nodes", nodes}, {"edges", edges}};
}

inline GraphRun run_graph_over_http(int port, const core::Json& nodes, const core::Json& edges = core::Json::array()) {
  const core::Json graph = graph_document(nodes, edges);
  auto client = loopback_client(port);
  GraphRun run;
  auto answer = client.Post("/api/run", core::to_compact_json(core::Json{{"graph", graph}}), "application/json");
  if (!answer) {
    ADD_FAILURE() << "the run route gave no answer: " << httplib::to_string(answer.error());
    return run;
  }
  run.http_status = answer->status;
  run.answer = core::parse_json(answer->body);
  if (answer->status != 200) return run;
  const std::string job_id = run.answer.at("job_id").get<std::string>();
  for (const Frame& event : follow_job(port, job_id)) {
    if (event.data.is_null()) continue;
    const core::Json& frame = event.data;
    const std::string kind = frame.value("kind", "");
    const core::Json& data = frame["data"];
    const core::Json* id = data.is_object() && data.contains("node_id") ? &data["node_id"] : nullptr;
    const std::string node_id = id != nullptr && id->is_string() ? id->get<std::string>() : "";
    const auto text_of = [](const core::Json& object, const char* key) {
      return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                                   : std::string();
    };
    if (kind == "node_preview") run.previews[node_id] = data;
    if (kind == "node_progress" && !text_of(data, "phase").empty())
      run.phases[node_id].push_back(text_of(data, "phase"));
    if (kind == "item_failed") run.failures.emplace(node_id, text_of(data, "message"));
    if (kind == "node_warning") {
      const std::string message = text_of(frame, "message");
      run.warnings[node_id].push_back(message.empty() ? text_of(data, "message") : message);
    }
    if (kind == "done" || kind == "failed" || kind == "partial" || kind == "cancelled") {
      run.status = kind;
      run.terminal = frame;
    }
  }
  return run;
}

}  // namespace tessary::test
