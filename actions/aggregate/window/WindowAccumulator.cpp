/*
 * Keeps one variable's window aggregates up to date by adding and removing single events, so a
 * slide costs only what enters or leaves. configure turns the operator mask into flags that say
 * which partial states are maintained, and init starts a window of one event. After that, add and
 * remove move the edges, settle prunes what remove leaves behind, and writeResults derives the
 * cells. Moments and regressions take finite terms only, so counters beside them record how many
 * other terms the window holds.
 */
#include "actions/aggregate/window/WindowAccumulator.h"

#include <cmath>
#include <limits>

#include "host/api/ColumnValue.h"

namespace kestrilo {

namespace {

bool isNull(double v) {
  // Compares bits because the null double is itself a NaN: == would be false even between two
  // nulls, and isnan would also catch ordinary NaNs.
  return std::bit_cast<std::uint64_t>(v) == kNullFBits;
}

bool has(unsigned ops, WindowOp op) {
  return (ops & opBit(op)) != 0;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void WindowAccumulator::configure(unsigned ops, int variable, int carried) {
  ops_ = ops;
  variable_ = variable;
  carried_ = carried;
  // The mean and the deviation divide by C, so C is kept for them even when its own cell is not
  // selected.
  wantCount_ = has(ops, kOpCountNN) || has(ops, kOpMean) || has(ops, kOpStdDev);
  wantSum_ = has(ops, kOpSum) || has(ops, kOpMean);
  wantMin_ = has(ops, kOpMin);
  wantMax_ = has(ops, kOpMax);
  wantMoments_ = has(ops, kOpStdDev);
  wantTimeCount_ = has(ops, kOpCountNNW) || has(ops, kOpMeanW) || has(ops, kOpStdDevW);
  wantTimeSum_ = has(ops, kOpSumW) || has(ops, kOpMeanW);
  wantTimeMoments_ = has(ops, kOpStdDevW);
  wantSlope_ = has(ops, kOpSlope);
  keepMin_ = wantMin_ || wantMoments_;
  keepMax_ = wantMax_ || wantMoments_;
  // Cells of operators that are not selected keep this null, since writeResults writes selected
  // ones only.
  for (double& c : cells_) c = nullF();
}

void WindowAccumulator::init(const EventRing& ring, std::int64_t p) {
  weights_.clear();
  sums_.clear();
  timeWeights_.clear();
  timeSums_.clear();
  numbers_ = nans_ = 0;
  minimum_.clear();
  maximum_.clear();
  nonFinite_ = timeNonFinite_ = 0;
  moments_.clear();
  timeMoments_.clear();
  regression_.clear();
  spread_.clear();
  oldestValued_ = p;
  newestValued_ = -1;
  // addValue rather than add: a window of one event holds no interval, and the one before p lies
  // outside it.
  addValue(ring, p);
}

void WindowAccumulator::addValue(const EventRing& ring, std::int64_t q) {
  double x = ring.value(q, variable_);
  if (isNull(x)) return;
  newestValued_ = q;
  double w = ring.weight(q);
  // A NaN is a value, not a null, so its weight counts in C: a NaN of weight 2 raises C by 2 and
  // nans_ by 1.
  if (wantCount_) weights_.add(w);
  if (wantSum_) sums_.add(w * x);
  if (std::isnan(x)) {
    ++nans_;
  } else {
    ++numbers_;
    if (keepMin_) minimum_.push(q, x);
    if (keepMax_) maximum_.push(q, x);
  }
  if (!wantMoments_ && !wantSlope_) return;
  bool finite = std::isfinite(x) && std::isfinite(w);
  if (!finite) ++nonFinite_;
  if (wantMoments_ && finite) moments_.add(x, w);
  if (wantSlope_) {
    double t = ring.time(q);
    if (finite) regression_.add(t, x, w);
    // Takes the time even when the value is a NaN or an infinity, so that such a window can still
    // show a spread and yield NaN instead of null.
    if (std::isfinite(w)) spread_.add(t, 0.0, w);
  }
}

void WindowAccumulator::add(const EventRing& ring, std::int64_t q) {
  addValue(ring, q);
  if (carried_ < 0) return;
  double y = ring.carried(q - 1, carried_);
  if (isNull(y)) return;
  // With times 10 and 13, weight 2 at q - 1 and carried value 5, the span is 6 and the
  // time-weighted sum grows by 30.
  addInterval(y, (ring.time(q) - ring.time(q - 1)) * ring.weight(q - 1));
}

void WindowAccumulator::addInterval(double y, double span) {
  if (wantTimeCount_) timeWeights_.add(span);
  if (wantTimeSum_) timeSums_.add(span * y);
  if (!wantTimeMoments_) return;
  if (std::isfinite(y) && std::isfinite(span))
    timeMoments_.add(y, span);
  else
    ++timeNonFinite_;
}

// Must make the same finite test as addInterval, or a term would leave a state it never entered.
void WindowAccumulator::removeInterval(double y, double span) {
  if (wantTimeCount_) timeWeights_.remove(span);
  if (wantTimeSum_) timeSums_.remove(span * y);
  if (!wantTimeMoments_) return;
  if (std::isfinite(y) && std::isfinite(span))
    timeMoments_.remove(y, span);
  else
    --timeNonFinite_;
}

// Reads event r + 1 for the interval, so r must not be the newest loaded event. The extremum
// queues are left alone here and still hold r until settle.
void WindowAccumulator::remove(const EventRing& ring, std::int64_t r) {
  double x = ring.value(r, variable_);
  if (!isNull(x)) {
    double w = ring.weight(r);
    if (wantCount_) weights_.remove(w);
    if (wantSum_) sums_.remove(w * x);
    if (std::isnan(x))
      --nans_;
    else
      --numbers_;
    if (wantMoments_ || wantSlope_) {
      bool finite = std::isfinite(x) && std::isfinite(w);
      if (!finite) --nonFinite_;
      if (wantMoments_ && finite) moments_.remove(x, w);
      if (wantSlope_) {
        double t = ring.time(r);
        if (finite) regression_.remove(t, x, w);
        if (std::isfinite(w)) spread_.remove(t, 0.0, w);
      }
    }
  }
  if (carried_ < 0) return;
  double y = ring.carried(r, carried_);
  if (isNull(y)) return;
  removeInterval(y, (ring.time(r + 1) - ring.time(r)) * ring.weight(r));
}

// Has to run after the removals and before writeResults, which would otherwise read extremes of
// events that have left. When no value remains, oldestValued_ ends at hi + 1, beyond
// newestValued_, and the slope becomes null.
void WindowAccumulator::settle(const EventRing& ring, std::int64_t lo, std::int64_t hi) {
  if (keepMin_) minimum_.dropBefore(lo);
  if (keepMax_) maximum_.dropBefore(lo);
  if (!wantSlope_) return;
  if (oldestValued_ < lo) oldestValued_ = lo;
  while (oldestValued_ <= hi && isNull(ring.value(oldestValued_, variable_))) ++oldestValued_;
}

void WindowAccumulator::writeResults(const EventRing& ring, std::int64_t lo, std::int64_t hi,
                                     bool covered) {
  const double null = nullF();
  if (!covered) {
    for (int op = 0; op < kOpCount; ++op)
      if (ops_ & (1u << op)) cells_[op] = null;
    return;
  }
  double c = weights_.value();
  if (has(ops_, kOpCountNN)) cells_[kOpCountNN] = c;
  if (has(ops_, kOpCountNNW)) cells_[kOpCountNNW] = timeWeights_.value();
  if (wantMin_) cells_[kOpMin] = numbers_ > 0 ? minimum_.front() : nans_ > 0 ? defaultNaN() : null;
  if (wantMax_) cells_[kOpMax] = numbers_ > 0 ? maximum_.front() : nans_ > 0 ? defaultNaN() : null;
  if (has(ops_, kOpFirst)) cells_[kOpFirst] = ring.value(lo, variable_);
  if (has(ops_, kOpLast)) cells_[kOpLast] = ring.value(hi, variable_);
  if (has(ops_, kOpSum)) cells_[kOpSum] = sums_.value();
  if (has(ops_, kOpMean)) cells_[kOpMean] = c > 0 ? sums_.value() / c : 0.0;
  if (wantMoments_) {
    double s = null;
    if (c > 1) {
      // Tested before the equal extremes: two infinities are equal too, but their deviation is
      // NaN. For finite values 2 and 4 of weight 1, C is 2 and m2 is 2, giving sqrt(2 / 1).
      if (nonFinite_ > 0)
        s = kNaN;
      else if (numbers_ > 0 && minimum_.front() == maximum_.front())
        s = 0.0;
      else
        s = std::sqrt(moments_.secondMoment() / (c - 1));
    }
    cells_[kOpStdDev] = s;
  }
  bool spans = hi > lo;
  double cw = timeWeights_.value();
  if (has(ops_, kOpSumW)) cells_[kOpSumW] = spans ? timeSums_.value() : null;
  if (has(ops_, kOpMeanW))
    cells_[kOpMeanW] = spans ? (cw > 0 ? timeSums_.value() / cw : 0.0) : null;
  if (wantTimeMoments_) {
    double s = null;
    if (spans && cw > 1)
      s = timeNonFinite_ > 0 ? kNaN : std::sqrt(timeMoments_.secondMoment() / (cw - 1));
    cells_[kOpStdDevW] = s;
  }
  if (wantSlope_) {
    double s = null;
    // newestValued_ is not moved back by removals, so it may lie before lo. The times are compared
    // exactly because rounding residue in sxx could suggest a spread where there is none.
    bool spread = newestValued_ >= lo && oldestValued_ <= newestValued_ &&
                  ring.time(oldestValued_) != ring.time(newestValued_) && spread_.sxx > 1e-10;
    if (spans && spread) s = nonFinite_ > 0 ? kNaN : regression_.sxy / regression_.sxx;
    cells_[kOpSlope] = s;
  }
}

}  // namespace kestrilo
