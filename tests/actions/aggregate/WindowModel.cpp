/*
 * Computes the rows the engine should yield by scanning the stored events afresh for each of them.
 * expectedRows cuts the events into partitions, prepares for each variable the values carried
 * forward over nulls, then finds the bounds of each window and hands them to aggregate, which
 * appends the selected results. Targets are found by a separate scan forward from the row's event.
 * Event times must not decrease within a partition, since these scans stop at the first event past
 * a limit.
 */
#include "tests/actions/aggregate/WindowModel.h"

#include <bit>
#include <cmath>
#include <limits>

#include "host/api/ColumnValue.h"

using kestrilo::nullF;

namespace window_model {

namespace {

bool isNull(double v) {
  return std::bit_cast<std::uint64_t>(v) == kestrilo::kNullFBits;
}

// Both ends are inclusive and lo never passes hi, so a window holds at least one event. Span below
// excludes its end instead.
struct Bounds {
  std::size_t lo, hi;
  bool covered;
};

struct Span {
  std::size_t begin;  // first event of the partition
  std::size_t end;    // one past its last
};

// Aggregates of one variable over events lo..hi (indexes into `events`).
void aggregate(unsigned ops, int v, const std::vector<Event>& events,
               const std::vector<double>& carried, std::size_t lo, std::size_t hi, bool covered,
               std::vector<double>* out) {
  const double null = nullF();
  // An uncovered window still appends a null for each selected op, so the layout stays the same
  // for every row. The calls at the end must follow op order.
  auto put = [&](kestrilo::WindowOp op, double value) {
    if (ops & kestrilo::opBit(op)) out->push_back(covered ? value : null);
  };
  double c = 0, s = 0, cw = 0, sw = 0;
  bool anyNumber = false, anyNaN = false;
  double mn = 0, mx = 0;
  for (std::size_t j = lo; j <= hi; ++j) {
    double x = events[j].values[v], w = events[j].weight;
    if (isNull(x)) continue;
    // The count is a sum of weights: two non-null events weighing 0.5 and 2 give 2.5.
    c += w;
    s += w * x;
    // A NaN stays out of minimum and maximum but has already entered the sum. Only a window with
    // NaNs and no number reports NaN as its minimum.
    if (std::isnan(x)) {
      anyNaN = true;
    } else if (!anyNumber) {
      anyNumber = true;
      mn = mx = x;
    } else {
      if (x < mn) mn = x;
      if (x > mx) mx = x;
    }
  }
  double mean = c != 0 ? s / c : 0;
  double m2 = 0;
  for (std::size_t j = lo; j <= hi; ++j) {
    double x = events[j].values[v];
    if (!isNull(x)) m2 += events[j].weight * (x - mean) * (x - mean);
  }
  // Each value holds from its event to the next, so the last event adds no time. Values 1 and 2 at
  // times 0 and 10 with weight 1 give cw = 10 and sw = 10, and the 2 has no effect.
  for (std::size_t j = lo; j < hi; ++j) {
    // Null only before the partition's first value. At a null event the earlier value goes on,
    // even one from before the window.
    double y = carried[j];
    if (isNull(y)) continue;
    double span = (events[j + 1].time - events[j].time) * events[j].weight;
    cw += span;
    sw += span * y;
  }
  double meanW = cw != 0 ? sw / cw : 0;
  double m2w = 0;
  for (std::size_t j = lo; j < hi; ++j) {
    double y = carried[j];
    if (isNull(y)) continue;
    double span = (events[j + 1].time - events[j].time) * events[j].weight;
    m2w += span * (y - meanW) * (y - meanW);
  }
  // Slope: weighted least squares over the non-null values.
  double wt = 0, st = 0, sv = 0;
  for (std::size_t j = lo; j <= hi; ++j) {
    double x = events[j].values[v];
    if (isNull(x)) continue;
    wt += events[j].weight;
    st += events[j].weight * events[j].time;
    sv += events[j].weight * x;
  }
  double sxx = 0, sxy = 0;
  // Times 0, 10, 20 with values 1, 2, 4 and weight 1 have mean time 10, sxx = 200 and sxy = 30, so
  // the slope is 0.15.
  if (wt != 0) {
    double mt = st / wt, mv = sv / wt;
    for (std::size_t j = lo; j <= hi; ++j) {
      double x = events[j].values[v];
      if (isNull(x)) continue;
      sxx += events[j].weight * (events[j].time - mt) * (events[j].time - mt);
      sxy += events[j].weight * (events[j].time - mt) * (x - mv);
    }
  }
  const bool spans = hi > lo;
  put(kestrilo::kOpCountNN, c);
  put(kestrilo::kOpCountNNW, cw);
  put(kestrilo::kOpMin, anyNumber ? mn : anyNaN ? kestrilo::defaultNaN() : null);
  put(kestrilo::kOpMax, anyNumber ? mx : anyNaN ? kestrilo::defaultNaN() : null);
  put(kestrilo::kOpFirst, events[lo].values[v]);
  put(kestrilo::kOpLast, events[hi].values[v]);
  put(kestrilo::kOpSum, s);
  put(kestrilo::kOpSumW, spans ? sw : null);
  put(kestrilo::kOpMean, c > 0 ? s / c : 0.0);
  put(kestrilo::kOpMeanW, spans ? (cw > 0 ? sw / cw : 0.0) : null);
  // The divisor is the weight sum less 1, so the limit applies to weight and not to events: a
  // single number of weight 2 gives 0, one of weight 1 gives null.
  put(kestrilo::kOpStdDev, c > 1 ? std::sqrt(m2 / (c - 1)) : null);
  put(kestrilo::kOpStdDevW, spans && cw > 1 ? std::sqrt(m2w / (cw - 1)) : null);
  // Events that all share one time have sxx = 0 and no slope.
  put(kestrilo::kOpSlope, spans && sxx > 1e-10 ? sxy / sxx : null);
}

}  // namespace

std::vector<Row> expectedRows(const kestrilo::WindowPlan& plan, const std::vector<Event>& events) {
  std::vector<Row> rows;
  const int variables = static_cast<int>(plan.variableOps.size());
  // Partitions are runs of equal partition numbers.
  std::vector<Span> spans;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // A partition number that comes back after another one opens a new span and inherits nothing
    // from its earlier run.
    if (i == 0 || events[i].partition != events[i - 1].partition) spans.push_back({i, i});
    spans.back().end = i + 1;
  }
  for (const Span& span : spans) {
    // Values carried over time: the last non-null value of the partition so far.
    std::vector<std::vector<double>> carried(variables,
                                             std::vector<double>(events.size(), nullF()));
    for (int v = 0; v < variables; ++v) {
      double last = nullF();
      for (std::size_t j = span.begin; j < span.end; ++j) {
        if (!isNull(events[j].values[v])) last = events[j].values[v];
        carried[v][j] = last;
      }
    }
    for (std::size_t i = span.begin; i < span.end; ++i) {
      const double t = events[i].time;
      Row row;
      row.current = events[i].values;
      std::vector<Bounds> windows;
      for (const kestrilo::TimeWindow& w : plan.windows) {
        // Finds the first event at or after t - start, at most the current one. With start 0 and
        // equal times, this is the first event of the group and not the current one.
        std::size_t hi = span.begin;
        while (hi < i && events[hi].time < t - w.start) ++hi;
        // Drops events at or before t - end but stops at hi, so the window is never empty.
        std::size_t lo = span.begin;
        while (lo < hi && events[lo].time <= t - w.end) ++lo;
        // Cover is the time between the first and last event held, not the nominal length of the
        // window.
        bool covered = events[hi].time - events[lo].time >= w.minCover;
        row.counts.push_back(covered ? double(hi - lo + 1) : nullF());
        windows.push_back({lo, hi, covered});
      }
      for (int v = 0; v < variables; ++v)
        for (const Bounds& b : windows)
          aggregate(plan.variableOps[v], v, events, carried[v], b.lo, b.hi, b.covered,
                    &row.results);
      const bool countCurrent = !plan.excludeCurrentFromTarget && plan.undefinedSpan == 0;
      for (int k = 0; k < plan.targets; ++k) {
        bool here = events[i].flags[k] != 0, after = false, soon = false;
        // Starts at the next event, so a later event with the same time counts as lying ahead. The
        // horizon itself is included.
        for (std::size_t j = i + 1; j < span.end && events[j].time <= t + plan.horizon; ++j) {
          if (!events[j].flags[k]) continue;
          after = true;
          // With t = 10, horizon 8 and undefined span 3, a flag at 12 makes the target null, one
          // at 13 or 18 makes it 1, and one at 19 is out of reach.
          if (events[j].time < t + plan.undefinedSpan) soon = true;
        }
        std::uint32_t s;
        if (countCurrent)
          s = here || after ? 1 : 0;
        else if (here || soon)
          s = kestrilo::kNullK;
        else
          s = after ? 1 : 0;
        row.targets.push_back(s);
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace window_model
