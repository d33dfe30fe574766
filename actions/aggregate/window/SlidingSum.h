#pragma once
// SlidingSum: a sum of terms that are added and later removed again, as a window slides.
//
// A plain running double that once meets an infinity or a NaN keeps it forever (inf - inf is
// NaN), although the term that brought it has left the window long ago. Here finite terms go
// into a compensated sum (Neumaier's), so that removing a term gives back what the sum was
// before it to within an ulp or so; infinities and NaNs are only counted. value() is what a
// fresh sum of the terms now held would give: NaN while a NaN, or both infinities, are held,
// the held infinity's sign while one kind is held, else the finite sum.
//
// Not thread-safe; a plain value type.

#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrilo {

class SlidingSum {
 public:
  void clear() { *this = SlidingSum(); }

  void add(double term) {
    if (std::isfinite(term)) {
      accumulate(term);
    } else if (std::isnan(term)) {
      ++nans_;
    } else if (term > 0) {
      ++positiveInfinities_;
    } else {
      ++negativeInfinities_;
    }
  }

  void remove(double term) {
    if (std::isfinite(term)) {
      accumulate(-term);
    } else if (std::isnan(term)) {
      --nans_;
    } else if (term > 0) {
      --positiveInfinities_;
    } else {
      --negativeInfinities_;
    }
  }

  // True while an infinity or a NaN is held.
  bool holdsNonFinite() const { return nans_ + positiveInfinities_ + negativeInfinities_ != 0; }

  double value() const {
    if (nans_ != 0 || (positiveInfinities_ != 0 && negativeInfinities_ != 0))
      return std::numeric_limits<double>::quiet_NaN();
    if (positiveInfinities_ != 0) return std::numeric_limits<double>::infinity();
    if (negativeInfinities_ != 0) return -std::numeric_limits<double>::infinity();
    return sum_ + compensation_;
  }

 private:
  void accumulate(double term) {
    double t = sum_ + term;
    // Finite terms can still overflow together; the compensation is then meaningless.
    if (!std::isfinite(t)) {
      sum_ = t;
      compensation_ = 0.0;
      return;
    }
    if (std::fabs(sum_) >= std::fabs(term))
      compensation_ += (sum_ - t) + term;
    else
      compensation_ += (term - t) + sum_;
    sum_ = t;
  }

  double sum_ = 0.0;
  double compensation_ = 0.0;
  std::int64_t nans_ = 0;
  std::int64_t positiveInfinities_ = 0;
  std::int64_t negativeInfinities_ = 0;
};

}  // namespace kestrilo
