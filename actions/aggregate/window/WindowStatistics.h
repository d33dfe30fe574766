#pragma once
// Weighted moments and regressions over a set of terms that are added and later removed,
// as a window slides. Both follow West's weighted form of Welford's update, which stays
// accurate where sums of squares would cancel.
//
// Only finite terms enter; the caller keeps track of the others (an infinity or a NaN in a
// window makes its deviation and slope NaN, and the state must not keep it after the term has
// left). When the last term leaves, the state returns to zero exactly, so no rounding from
// earlier terms survives an empty window. Plain value types, not thread-safe.

#include <cmath>
#include <cstdint>

namespace kestrilo {

// Running mean and second moment of values x with weights w.
struct WeightedMoments {
  std::int64_t terms = 0;
  double weight = 0.0;
  double mean = 0.0;
  double m2 = 0.0;
  double churn = 0.0;  // sum of |w| x^2 over every add and remove: the scale of the residue

  void clear() { *this = WeightedMoments(); }
  void add(double x, double w) {
    ++terms;
    churn += std::fabs(w) * x * x;
    weight += w;
    if (weight == 0.0) return;  // zero-weight terms move nothing (and must not divide by 0)
    double d = (x - mean) * w;
    mean += d / weight;
    m2 += (x - mean) * d;
  }
  void remove(double x, double w) {
    if (--terms == 0) {
      clear();
      return;
    }
    churn += std::fabs(w) * x * x;
    double rest = weight - w;
    if (rest == 0.0) {
      weight = mean = m2 = 0.0;
      return;
    }
    double d = (x - mean) * w;
    mean -= d / rest;
    m2 -= (x - mean) * d;
    weight = rest;
  }
  // Second moment; 0 where it is within the rounding residue that the adds and removes since
  // the last clear may leave (where the values left are all equal, it is nothing else).
  double secondMoment() const { return m2 > 1e-13 * churn ? m2 : 0.0; }
};

// Weighted least-squares fit of values x against times t.
struct WeightedRegression {
  std::int64_t terms = 0;
  double weight = 0.0;
  double meanTime = 0.0;
  double meanValue = 0.0;
  double sxx = 0.0;
  double sxy = 0.0;

  void clear() { *this = WeightedRegression(); }
  void add(double t, double x, double w) {
    ++terms;
    double total = weight + w;
    if (total == 0.0) {
      weight = total;
      return;
    }
    double dv = x - meanValue;
    meanValue += dv * w / total;
    double dt = t - meanTime;
    meanTime += dt * w / total;
    sxx += w * (t - meanTime) * dt;
    sxy += w * (weight / total) * dt * dv;
    weight = total;
  }
  void remove(double t, double x, double w) {
    if (--terms == 0) {
      clear();
      return;
    }
    double rest = weight - w;
    if (rest == 0.0) {
      weight = meanTime = meanValue = sxx = sxy = 0.0;
      return;
    }
    double dv = x - meanValue;
    meanValue -= dv * w / rest;
    double dt = t - meanTime;
    meanTime -= dt * w / rest;
    sxx -= w * (t - meanTime) * dt;
    sxy -= w * (weight / rest) * dt * dv;
    weight = rest;
  }
};

}  // namespace kestrilo
