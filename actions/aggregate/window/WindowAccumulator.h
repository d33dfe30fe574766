#pragma once
// WindowAccumulator: the aggregates of one variable over one sliding window, kept up to date
// as events enter (add) and leave (remove) the window, with results that depend only on the
// events the window holds now.
//
// Values are the ring's stored doubles; the null double (all bits set) is "no value". The
// time-weighted part counts intervals: adding event q counts the interval from q - 1 to q
// (the value carried at q - 1, for the time between them, times the weight of q - 1);
// removing r takes off the interval from r to r + 1. A window of events lo..hi thus holds
// the values of lo..hi and the intervals between them.
//
// Results (writeResults), with C the total weight of the non-null values:
//   countNN C; countNNW the time-weighted total; min/max over the values that are numbers
//   (the default NaN when all are NaNs, null when none is set); first/last the values at lo
//   and hi as stored; sum; mean sum / C (0 when C <= 0); stdDev sqrt(m2 / (C - 1)) for C > 1,
//   else null; and, null when the window holds fewer than two events, sumW, meanW (0 when the
//   time-weighted total is <= 0), stdDevW and slope (null unless the weighted spread of the
//   times exceeds 1e-10; with all its values at one time there is none). A deviation is
//   exactly 0 when the smallest and largest value are equal. A window holding an infinity or a NaN
//   gives for sums what a fresh sum would give, and NaN for the deviations and the slope.

#include <cstdint>

#include "actions/aggregate/window/EventRing.h"
#include "actions/aggregate/window/ExtremumQueue.h"
#include "actions/aggregate/window/SlidingSum.h"
#include "actions/aggregate/window/WindowPlan.h"
#include "actions/aggregate/window/WindowStatistics.h"

namespace kestrilo {

class WindowAccumulator {
 public:
  // `carried`: index of the variable's carried value in the ring, -1 without time weighting.
  void configure(unsigned ops, int variable, int carried);

  void init(const EventRing& ring, std::int64_t p);
  void add(const EventRing& ring, std::int64_t q);
  void remove(const EventRing& ring, std::int64_t r);
  // Ends a slide whose window now holds lo..hi.
  void settle(const EventRing& ring, std::int64_t lo, std::int64_t hi);
  // True when the state keeps moments or regressions, whose removals leave rounding residue
  // that grows with every removal (sums are compensated and do not need it).
  bool drifts() const { return wantMoments_ || wantTimeMoments_ || wantSlope_; }

  // Writes the selected results, or nulls when the window is not covered.
  void writeResults(const EventRing& ring, std::int64_t lo, std::int64_t hi, bool covered);
  const double* cell(WindowOp op) const { return &cells_[op]; }

 private:
  void addValue(const EventRing& ring, std::int64_t q);
  void addInterval(double y, double span);
  void removeInterval(double y, double span);

  unsigned ops_ = 0;
  int variable_ = 0;
  int carried_ = -1;
  bool wantCount_ = false, wantSum_ = false, wantMin_ = false, wantMax_ = false;
  bool wantMoments_ = false, wantTimeCount_ = false, wantTimeSum_ = false;
  bool wantTimeMoments_ = false, wantSlope_ = false;
  bool keepMin_ = false, keepMax_ = false;  // also for stdDev: equal extremes mean exactly 0

  SlidingSum weights_;      // C
  SlidingSum sums_;         // S
  SlidingSum timeWeights_;  // CW
  SlidingSum timeSums_;     // SW
  std::int64_t numbers_ = 0, nans_ = 0;
  ExtremumQueue minimum_{false};
  ExtremumQueue maximum_{true};
  std::int64_t nonFinite_ = 0, timeNonFinite_ = 0;
  WeightedMoments moments_;
  WeightedMoments timeMoments_;
  WeightedRegression regression_;  // finite values
  WeightedRegression spread_;      // times of every non-null value (value part unused)
  // Oldest and newest events with a non-null value (slope): equal times mean no spread.
  std::int64_t oldestValued_ = 0, newestValued_ = -1;
  double cells_[kOpCount] = {};
};

}  // namespace kestrilo
