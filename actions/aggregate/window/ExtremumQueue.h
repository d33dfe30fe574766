#pragma once
// ExtremumQueue: the minimum (or maximum) of a window that slides forward over positions.
//
// It keeps the positions of the window's candidates in increasing order of position, their
// values increasing (for the minimum) from the front: a value that a later, smaller one
// outlives can never be the answer again. Of equal values the oldest is the answer (so 0
// before -0 stays 0), as when the window's values are compared in their order. Each position enters
// and leaves once, so a slide costs O(1) amortised, whatever the window's length and the order of
// its values.
//
// NaNs are never candidates: the minimum of a window is that of its values that are numbers;
// the caller tells a window that holds only NaNs from an empty one by its own counts.
//
// Memory: at most one entry per position in the window; the ring doubles when full and is
// never shrunk during a run. Not thread-safe.

#include <cstdint>
#include <vector>

namespace kestrilo {

class ExtremumQueue {
 public:
  // `maximum` false: smallest value first; true: largest.
  explicit ExtremumQueue(bool maximum = false) : maximum_(maximum) {}

  void clear() { head_ = size_ = 0; }
  bool empty() const { return size_ == 0; }

  // Position `p` (greater than every position pushed before) with its value, not a NaN.
  void push(std::int64_t p, double value) {
    while (size_ > 0 && !outlives(back().value, value)) --size_;
    if (size_ == ring_.size()) grow();
    ring_[(head_ + size_) & (ring_.size() - 1)] = Entry{p, value};
    ++size_;
  }

  // Forgets every position below `lo`.
  void dropBefore(std::int64_t lo) {
    while (size_ > 0 && ring_[head_].position < lo) {
      head_ = (head_ + 1) & (ring_.size() - 1);
      --size_;
    }
  }

  // REQUIRES: !empty().
  double front() const { return ring_[head_].value; }

  std::size_t capacity() const { return ring_.size(); }

 private:
  struct Entry {
    std::int64_t position;
    double value;
  };

  // An older candidate stays unless the newer value is strictly better.
  bool outlives(double older, double newer) const {
    return maximum_ ? !(newer > older) : !(newer < older);
  }
  const Entry& back() const { return ring_[(head_ + size_ - 1) & (ring_.size() - 1)]; }

  void grow() {
    std::vector<Entry> next(ring_.empty() ? 16 : ring_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) next[i] = ring_[(head_ + i) & (ring_.size() - 1)];
    ring_.swap(next);
    head_ = 0;
  }

  bool maximum_;
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kestrilo
