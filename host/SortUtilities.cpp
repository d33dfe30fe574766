#include "host/SortUtilities.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

struct DoubleLess {
  bool operator()(double a, double b) const {
    bool nanA = std::isnan(a);
    bool nanB = std::isnan(b);
    if (nanA || nanB) {
      if (nanA != nanB) return nanB;
      return std::bit_cast<std::uint64_t>(a) < std::bit_cast<std::uint64_t>(b);
    }
    if (a < b) return true;
    if (b < a) return false;
    return std::signbit(a) && !std::signbit(b);
  }
};

template <typename Key, typename Less>
void sortPairs(Key* keys, int* along, int count, Less less) {
  if (count <= 1) return;
  std::vector<std::pair<Key, int>> pairs(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) pairs[i] = {keys[i], along[i]};
  std::sort(pairs.begin(), pairs.end(), [less](const auto& x, const auto& y) {
    if (less(x.first, y.first)) return true;
    if (less(y.first, x.first)) return false;
    return x.second < y.second;
  });
  for (int i = 0; i < count; ++i) {
    keys[i] = pairs[i].first;
    along[i] = pairs[i].second;
  }
}

}  // namespace

void sortInt(int* values, int count) {
  if (count > 1) std::sort(values, values + count);
}

void sortIntInt(int* keys, int* along, int count) {
  sortPairs(keys, along, count, std::less<int>());
}

void sortDouble(double* values, int count) {
  if (count > 1) std::sort(values, values + count, DoubleLess());
}

void sortDoubleInt(double* keys, int* along, int count) {
  sortPairs(keys, along, count, DoubleLess());
}
