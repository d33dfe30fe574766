#pragma once
// A brute-force model of the time-window engine for tests: every window of every event is
// found from its definition and aggregated afresh from the stored events (two-pass formulas,
// no state carried between rows), so that the engine's incremental updates, rebuilds and
// storage growth are checked against something that has none of them.

#include <cstdint>
#include <vector>

#include "actions/aggregate/window/WindowPlan.h"

namespace window_model {

struct Event {
  int partition = 0;
  double time = 0.0;
  double weight = 1.0;
  std::vector<double> values;  // the null double for absent values
  std::vector<std::uint32_t> flags;
};

struct Row {
  std::vector<double> current;
  std::vector<double> results;  // [variable][window][op], only selected ops, in op order
  std::vector<double> counts;   // per window
  std::vector<std::uint32_t> targets;
};

std::vector<Row> expectedRows(const kestrilo::WindowPlan& plan, const std::vector<Event>& events);

}  // namespace window_model
