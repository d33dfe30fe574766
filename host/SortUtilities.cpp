/*
 * Sorts int and double arrays in place, alone or with an int array that is reordered alongside its
 * keys. The paired sorts copy keys and companions into a vector of pairs, sort that and write both
 * arrays back. Doubles are first split into numbers and NaNs, and each part is sorted with its own
 * comparator. Ties are settled down to the companion or the bits, so the result does not depend on
 * the input order.
 */
#include "host/api/SortUtilities.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

std::uint64_t bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

// Numbers only: equal values ordered -0.0 first, so the result is fully determined.
struct NumberLess {
  bool operator()(double a, double b) const {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  }
};

// Orders NaNs, which < cannot, by their bits as unsigned integers: 0x7FF8000000000000 comes before
// 0xFFF8000000000000, whose sign bit is set.
struct NaNLess {
  bool operator()(double a, double b) const { return bits(a) < bits(b); }
};

template <typename Key>
struct PairLess {
  bool operator()(const std::pair<Key, int>& x, const std::pair<Key, int>& y) const {
    return x.first < y.first || (x.first == y.first && x.second < y.second);
  }
};

// Key order first, then the companion; Less orders keys.
template <typename Less>
struct PairLessBy {
  bool operator()(const std::pair<double, int>& x, const std::pair<double, int>& y) const {
    Less less;
    if (less(x.first, y.first)) return true;
    if (less(y.first, x.first)) return false;
    // Neither key comes first, so the companion decides: (2.0, 3) goes before (2.0, 7).
    return x.second < y.second;
  }
};

}  // namespace

void sortInt(int* values, int count) {
  if (count > 1) std::sort(values, values + count);
}

void sortIntInt(int* keys, int* along, int count) {
  if (count <= 1) return;
  std::vector<std::pair<int, int>> pairs(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) pairs[i] = {keys[i], along[i]};
  std::sort(pairs.begin(), pairs.end(), PairLess<int>());
  for (int i = 0; i < count; ++i) {
    keys[i] = pairs[i].first;
    along[i] = pairs[i].second;
  }
}

// NaNs are moved behind the numbers first, so that the main sort compares plain numbers.
void sortDouble(double* values, int count) {
  if (count <= 1) return;
  double* nans = std::partition(values, values + count, [](double d) { return !std::isnan(d); });
  std::sort(values, nans, NumberLess());
  std::sort(nans, values + count, NaNLess());
}

void sortDoubleInt(double* keys, int* along, int count) {
  if (count <= 1) return;
  std::vector<std::pair<double, int>> pairs(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) pairs[i] = {keys[i], along[i]};
  // Whole pairs move, so a NaN key keeps its companion.
  auto nans = std::partition(pairs.begin(), pairs.end(),
                             [](const auto& p) { return !std::isnan(p.first); });
  std::sort(pairs.begin(), nans, PairLessBy<NumberLess>());
  std::sort(nans, pairs.end(), PairLessBy<NaNLess>());
  for (int i = 0; i < count; ++i) {
    keys[i] = pairs[i].first;
    along[i] = pairs[i].second;
  }
}
