// node_context_fwd.hpp — the name of the per-item context that node handlers
// receive.
//
// A node handler is called with a `NodeContext` (progress, log lines, events,
// cancellation checks and the run's stores). The executor library defines that
// type; node definitions only need to name it in the handler signature, so this
// header declares it without defining it and the graph library never depends on
// the executor. Handlers always take it by reference; the executor owns it for the
// duration of one item.
#pragma once

namespace tessary::executor {
class NodeContext;
}  // namespace tessary::executor

namespace tessary::graph {
using NodeContext = executor::NodeContext;
}  // namespace tessary::graph
