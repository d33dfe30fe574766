/*
 * Finds the intervals that cover a point or overlap a range, and the points that lie inside a
 * range. IntervalIndex cuts the number line at every bound and stores, for each segment between
 * two cuts, the list of intervals covering it; a lookup finds the segment and reads its list.
 * PointIndex sorts its values and scans from the lower limit. Entries are added first, then built,
 * then looked up. Lookups append positions in adding order, not the refs passed to add.
 */
#include "actions/join/IntervalIndex.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "host/api/SortUtilities.h"

namespace kestrilo {

namespace {

// The sentinels give ordinary values a segment even outside all intervals, and leave two
// boundaries when no interval was added.
constexpr double kLowSentinel = -1e300;
constexpr double kHighSentinel = 1e300;

template <class T>
std::uint64_t bytesOf(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

// Modes 1 to 4 report one interval per lookup, chosen by beats; any other value becomes 0, which
// reports all.
IntervalIndex::IntervalIndex(int outputMode)
    : select_(outputMode >= 1 && outputMode <= 4 ? outputMode : 0) {}

// An interval is known by its position in these parallel arrays. build expects lower < upper, as
// each interval takes at least the segment that starts at its lower bound.
void IntervalIndex::add(double lower, double upper, std::uint32_t ref) {
  lower_.push_back(lower);
  upper_.push_back(upper);
  ref_.push_back(ref);
}

// Gives the last boundary not above x, or -1 below all of them. With boundaries -1e300, 2, 5,
// 1e300, both 2 and 4 give 1, and 5 gives 2: a segment includes its start but not its end.
std::int64_t IntervalIndex::searchAll(double x) const {
  const auto it = std::upper_bound(boundaries_.begin(), boundaries_.end(), x);
  return (it - boundaries_.begin()) - 1;
}

std::int64_t IntervalIndex::segmentOf(double x) const {
  const double at = (x - directoryLow_) * bucketsPerUnit_;
  // The negated test also sends NaN to the full search, and an empty directory sends every x
  // there.
  if (!(at >= 0) || at >= static_cast<double>(directory_.size())) return searchAll(x);
  const auto bucket = static_cast<std::size_t>(at);
  const std::size_t lo = directory_[bucket];
  // directory_ holds the segment of each bucket's left edge, so the answer lies between this entry
  // and the next one, inclusive.
  const std::size_t end =
      bucket + 1 < directory_.size() ? directory_[bucket + 1] + 1 : boundaries_.size();
  // Rounding may have put x one bucket off: then the plain search decides.
  if (boundaries_[lo] > x || (end < boundaries_.size() && boundaries_[end] <= x))
    return searchAll(x);
  const auto first = boundaries_.begin();
  return (std::upper_bound(first + static_cast<std::ptrdiff_t>(lo),
                           first + static_cast<std::ptrdiff_t>(end), x) -
          first) -
         1;
}

// One bucket per one or two boundaries, over the range of the intervals' bounds.
void IntervalIndex::buildDirectory() {
  directory_.clear();
  if (lower_.empty()) return;
  // The range leaves out the sentinels, which would stretch the buckets so far that ordinary
  // values shared one.
  const double low = *std::min_element(lower_.begin(), lower_.end());
  const double high = *std::max_element(upper_.begin(), upper_.end());
  const double width = high - low;
  // Takes the largest power of two not above the number of boundaries, up to 2^24: 1000 boundaries
  // give 512 buckets.
  std::size_t buckets = 1;
  while (2 * buckets <= boundaries_.size() && buckets < (std::size_t{1} << 24)) buckets *= 2;
  // Without a usable width the directory stays empty and segmentOf searches all boundaries.
  if (!(width > 0) || !std::isfinite(width)) return;
  directoryLow_ = low;
  bucketsPerUnit_ = static_cast<double>(buckets) / width;
  if (!std::isfinite(bucketsPerUnit_)) return;
  directory_.resize(buckets);
  for (std::size_t b = 0; b < buckets; ++b)
    directory_[b] = static_cast<std::uint32_t>(
        searchAll(directoryLow_ + static_cast<double>(b) / bucketsPerUnit_));
}

// The comparisons are strict, so on a tie the interval already held stays; within a segment's list
// that is the one added first.
bool IntervalIndex::beats(std::uint32_t a, std::uint32_t b) const {
  switch (select_) {
    case 1:
      return lower_[a] < lower_[b];
    case 2:
      return lower_[a] > lower_[b];
    case 3:
      return upper_[a] < upper_[b];
    default:
      return upper_[a] > upper_[b];
  }
}

bool IntervalIndex::build(bool overlapLookups) {
  try {
    const std::size_t n = lower_.size();
    boundaries_.clear();
    boundaries_.reserve(2 * n + 2);
    boundaries_.push_back(kLowSentinel);
    boundaries_.push_back(kHighSentinel);
    boundaries_.insert(boundaries_.end(), lower_.begin(), lower_.end());
    boundaries_.insert(boundaries_.end(), upper_.begin(), upper_.end());
    // A count too large for the int that sortDouble takes is handled like lack of memory.
    if (boundaries_.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      throw std::bad_alloc();
    sortDouble(boundaries_.data(), static_cast<int>(boundaries_.size()));
    boundaries_.erase(std::unique(boundaries_.begin(), boundaries_.end(),
                                  [](double a, double b) { return a == b; }),
                      boundaries_.end());
    boundaries_.shrink_to_fit();
    const std::size_t c = boundaries_.size();
    directory_.clear();  // segmentOf searches every boundary until the directory is built

    // First covered segment and end boundary of every interval; the counts by differences.
    std::vector<std::uint32_t> first(n), end(n);
    // Each interval adds 1 at its first segment and takes 1 off at its end. For [1,5) and [3,7)
    // the boundaries are -1e300, 1, 3, 5, 7, 1e300; the running sums are 0, 1, 2, 1, 0, 0 and
    // offsets_ becomes 0, 0, 1, 3, 4, 4, 4.
    std::vector<std::int64_t> delta(c + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t s = segmentOf(lower_[i]);
      // The upper bound is a boundary after the lower one: gallop, then halve.
      std::size_t lo = static_cast<std::size_t>(s) + 1, step = 1;
      while (lo + step < c && boundaries_[lo + step] <= upper_[i]) step *= 2;
      // The boundary at lo + step may be left out of the search: if all earlier ones are below the
      // upper bound, lower_bound returns top itself.
      const auto top = boundaries_.begin() + static_cast<std::ptrdiff_t>(std::min(lo + step, c));
      const std::size_t e = static_cast<std::size_t>(
          std::lower_bound(boundaries_.begin() + static_cast<std::ptrdiff_t>(lo), top, upper_[i]) -
          boundaries_.begin());
      first[i] = static_cast<std::uint32_t>(s);
      end[i] = static_cast<std::uint32_t>(e);
      ++delta[s];
      --delta[e];
    }
    offsets_.assign(c + 1, 0);
    std::uint64_t total = 0;
    std::int64_t covering = 0;
    for (std::size_t seg = 0; seg < c; ++seg) {
      offsets_[seg] = static_cast<std::uint32_t>(total);
      covering += delta[seg];
      total += static_cast<std::uint64_t>(covering);
      // Offsets are 32 bits wide, so a larger total must fail here instead of wrapping.
      if (total > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    }
    offsets_[c] = static_cast<std::uint32_t>(total);
    std::vector<std::int64_t>().swap(delta);

    // Second pass in adding order, so that every list keeps that order.
    lists_.assign(total, 0);
    // fill holds the next free place of each list, while offsets_ keeps the starts.
    std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      for (std::uint32_t seg = first[i]; seg < end[i]; ++seg)
        lists_[fill[seg]++] = static_cast<std::uint32_t>(i);

    // Must run before the bounds are freed below, since it takes its range from them.
    buildDirectory();
    if (select_ != 0)
      for (std::size_t seg = 0; seg < c; ++seg) {
        std::uint32_t* list = lists_.data() + offsets_[seg];
        const std::uint32_t count = offsets_[seg + 1] - offsets_[seg];
        std::uint32_t best = 0;
        for (std::uint32_t j = 1; j < count; ++j)
          if (beats(list[j], list[best])) best = j;
        // Lookups with a selection read only the front of each list, so the order of the rest no
        // longer matters.
        if (best != 0) std::swap(list[0], list[best]);
      }
    // After the build only findOverlapping still needs the bounds, to compare the winners of
    // different segments; that use requires overlapLookups to be true.
    if (select_ == 0 || !overlapLookups) {
      std::vector<double>().swap(lower_);
      std::vector<double>().swap(upper_);
    }
    return true;
  } catch (const std::bad_alloc&) {
    // With no boundaries left, segmentOf gives -1 and lookups find nothing.
    std::vector<double>().swap(boundaries_);
    std::vector<std::uint32_t>().swap(offsets_);
    std::vector<std::uint32_t>().swap(lists_);
    std::vector<std::uint32_t>().swap(directory_);
    return false;
  }
}

void IntervalIndex::findPoint(double x, std::vector<std::uint32_t>* out) const {
  const std::int64_t seg = segmentOf(x);
  if (seg < 0) return;
  const std::uint32_t* begin = lists_.data() + offsets_[seg];
  const std::uint32_t* end = lists_.data() + offsets_[seg + 1];
  if (begin == end) return;
  if (select_ != 0) end = begin + 1;
  out->insert(out->end(), begin, end);
}

void IntervalIndex::findOverlapping(double low, double high, std::vector<std::uint32_t>* out,
                                    std::vector<std::uint8_t>* marks) const {
  if (!(low < high)) return;  // an empty or reversed interval overlaps nothing
  const std::int64_t top = segmentOf(high);
  if (top < 0) return;
  // When high is itself a boundary, the segment starting there is left out: a range ending at 3
  // does not meet [3,7).
  const std::int64_t last = high > boundaries_[top] ? top : top - 1;
  const std::int64_t start = std::max<std::int64_t>(segmentOf(low), 0);
  if (select_ != 0) {
    bool found = false;
    std::uint32_t best = 0;
    for (std::int64_t seg = start; seg <= last; ++seg) {
      if (offsets_[seg] == offsets_[seg + 1]) continue;
      const std::uint32_t candidate = lists_[offsets_[seg]];
      if (!found || beats(candidate, best)) best = candidate;
      found = true;
    }
    if (found) out->push_back(best);
    return;
  }
  const std::size_t before = out->size();
  // marks needs one zero byte per added interval. It keeps an interval that spans several segments
  // from being reported twice.
  std::uint8_t* mark = marks->data();
  for (std::int64_t seg = start; seg <= last; ++seg)
    for (std::uint32_t j = offsets_[seg]; j < offsets_[seg + 1]; ++j) {
      const std::uint32_t interval = lists_[j];
      if (mark[interval]) continue;
      mark[interval] = 1;
      out->push_back(interval);
    }
  // Clears only the marks set by this call, so the cost follows the number of results.
  for (std::size_t k = before; k < out->size(); ++k) mark[(*out)[k]] = 0;
}

std::uint64_t IntervalIndex::memoryBytes() const {
  return bytesOf(lower_) + bytesOf(upper_) + bytesOf(ref_) + bytesOf(boundaries_) +
         bytesOf(offsets_) + bytesOf(lists_) + bytesOf(directory_);
}

void PointIndex::add(double value, std::uint32_t ref) {
  values_.push_back(value);
  ref_.push_back(ref);
}

bool PointIndex::build() {
  try {
    if (values_.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      throw std::bad_alloc();
    order_.resize(values_.size());
    // Sorted along with the values, so order_[k] is the adding position of the k-th smallest
    // value.
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int>(i);
    sortDoubleInt(values_.data(), order_.data(), static_cast<int>(values_.size()));
    return true;
  } catch (const std::bad_alloc&) {
    std::vector<int>().swap(order_);
    values_.clear();
    return false;
  }
}

// Needs the sorted values of build. low is included and high is not: for values 1, 3, 5 the range
// 1 to 5 gives the first two, in rising order.
void PointIndex::findInside(double low, double high, std::vector<std::uint32_t>* out) const {
  if (values_.empty() || low > values_.back()) return;
  auto it = std::lower_bound(values_.begin(), values_.end(), low);
  for (; it != values_.end() && *it < high; ++it)
    out->push_back(static_cast<std::uint32_t>(order_[it - values_.begin()]));
}

std::uint64_t PointIndex::memoryBytes() const {
  return bytesOf(values_) + bytesOf(ref_) + bytesOf(order_);
}

}  // namespace kestrilo
