#pragma once
// WindowPlan: what the time-window engine computes, fixed before its first event.
//
// Windows are spans of time before the current event: a window (start a, end b), 0 <= a < b,
// holds, for the event at time t, the events from the first one with time > t - b to the first
// one with time >= t - a (with a = 0 normally the current event itself). A window is covered
// when its newest and oldest events lie at least minCover apart; an uncovered window gives
// nulls.
//
// Each variable selects operators (WindowOp bits); the results of one variable in one window
// are computed for the selected ones only. Targets ask whether a flagged event follows the
// current one within the horizon (a time span after it); see TimeWindowEngine.h.

#include <cstdint>
#include <vector>

namespace kestrilo {

// Operators in the order of a variable's result columns within one window.
enum WindowOp : int {
  kOpCountNN,   // total weight of the non-null values
  kOpCountNNW,  // time covered by non-null values, each interval times its weight
  kOpMin,
  kOpMax,
  kOpFirst,  // value of the oldest event (as stored, null included)
  kOpLast,   // value of the newest event
  kOpSum,    // weighted sum
  kOpSumW,   // time-weighted sum
  kOpMean,
  kOpMeanW,
  kOpStdDev,
  kOpStdDevW,
  kOpSlope,  // least-squares slope of the value against the event time
  kOpCount
};

inline constexpr unsigned opBit(WindowOp op) {
  return 1u << op;
}
// Operators that need the value carried over time between events.
inline constexpr unsigned kTimeWeightedOps =
    opBit(kOpCountNNW) | opBit(kOpSumW) | opBit(kOpMeanW) | opBit(kOpStdDevW);

struct TimeWindow {
  double start = 0.0;
  double end = 0.0;
  double minCover = 0.0;
};

struct WindowPlan {
  std::vector<TimeWindow> windows;
  std::vector<unsigned> variableOps;  // one mask of opBit()s per variable
  bool hasKey = false;
  int targets = 0;
  double horizon = 0.0;        // H, > 0 when there are targets
  double undefinedSpan = 0.0;  // U >= 0
  bool excludeCurrentFromTarget = true;
};

}  // namespace kestrilo
