#pragma once
// IntervalIndex and PointIndex: the static structures IntervalJoin finds slave rows in, built
// once from every interval (or point) of pin 1, then only read.
//
// Every interval is half-open, lower <= v < upper. Entries are numbered from 0 in the order
// they were added, each with the 32-bit reference of its stored row.
//
// IntervalIndex: the sorted distinct bounds with the sentinels -1e300 and 1e300 cut the line
// into segments (segment i from boundary i to boundary i + 1; the last one is covered by no
// interval). Each segment has the list of the intervals covering it, in the order they were
// added; with a selecting output mode (1 smallest lower bound, 2 largest lower bound,
// 3 smallest upper bound, 4 largest upper bound) the list's selected interval (the first of
// the extreme ones) is exchanged with its first element.
//   boundaries := f64{c}                 ; ascending, distinct
//   offsets    := u32{c + 1}             ; the list of segment i is lists[offsets[i], offsets[i+1])
//   lists      := u32{total}             ; interval numbers; total = the sum of the covered
//                                        ; segments of every interval
//   directory  := u32{m}                 ; m buckets of equal width over the bounds' range:
//                                        ; the segment of each bucket's start
// A point's segment is searched only among the boundaries of its bucket (binary search over
// all of them outside the range, or where rounding puts a point in a neighbouring bucket).
// PointIndex: the points ascending with their entry numbers (equal points in adding order).
//
// Thread safety: add and build on one thread; after build the finds are const and may run
// on any number of threads, each interval find with a mark array of its own (marks()).
// Memory: a failed allocation makes build() return false; nothing is left half built.

#include <cstdint>
#include <vector>

namespace kestrilo {

class IntervalIndex {
 public:
  // `outputMode` 1 to 4 selects one interval per find; any other value reports every match.
  explicit IntervalIndex(int outputMode);
  IntervalIndex(const IntervalIndex&) = delete;
  IntervalIndex& operator=(const IntervalIndex&) = delete;

  // REQUIRES: lower < upper, both finite; before build.
  void add(double lower, double upper, std::uint32_t ref);
  std::uint32_t size() const { return static_cast<std::uint32_t>(ref_.size()); }
  // False when memory runs out (the index then finds nothing). The bounds of the intervals
  // are kept only for `overlapLookups` in a selecting mode (findOverlapping compares them).
  bool build(bool overlapLookups);

  // Join mode 0: the intervals containing `x` (the selected one only, in a selecting mode),
  // appended to `out` as entry numbers.
  void findPoint(double x, std::vector<std::uint32_t>* out) const;
  // Join mode 1: the intervals overlapping [low, high), each once, in the order of the
  // segments and their lists (the single extreme one in a selecting mode); nothing when
  // low >= high. `marks` holds size() bytes, all 0, and is left so.
  void findOverlapping(double low, double high, std::vector<std::uint32_t>* out,
                       std::vector<std::uint8_t>* marks) const;

  std::uint32_t ref(std::uint32_t entry) const { return ref_[entry]; }
  std::uint64_t memoryBytes() const;

 private:
  // The last boundary not greater than x, -1 when x is below every boundary.
  std::int64_t segmentOf(double x) const;
  std::int64_t searchAll(double x) const;
  void buildDirectory();
  // True when interval a is strictly more extreme than b under the output mode.
  bool beats(std::uint32_t a, std::uint32_t b) const;

  int select_;  // 0: every match
  std::vector<double> lower_;
  std::vector<double> upper_;
  std::vector<std::uint32_t> ref_;
  std::vector<double> boundaries_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> lists_;
  std::vector<std::uint32_t> directory_;
  double directoryLow_ = 0;
  double bucketsPerUnit_ = 0;
};

class PointIndex {
 public:
  PointIndex() = default;
  PointIndex(const PointIndex&) = delete;
  PointIndex& operator=(const PointIndex&) = delete;

  // REQUIRES: a finite value; before build.
  void add(double value, std::uint32_t ref);
  std::uint32_t size() const { return static_cast<std::uint32_t>(values_.size()); }
  bool build();
  // Join mode 2: the points p with low <= p < high, ascending, appended as entry numbers.
  void findInside(double low, double high, std::vector<std::uint32_t>* out) const;

  std::uint32_t ref(std::uint32_t entry) const { return ref_[entry]; }
  std::uint64_t memoryBytes() const;

 private:
  std::vector<double> values_;
  std::vector<std::uint32_t> ref_;
  std::vector<int> order_;  // entry numbers, in the order of values_ once built
};

}  // namespace kestrilo
