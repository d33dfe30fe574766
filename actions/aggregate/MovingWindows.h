#pragma once
// MovingWindows: the values of the last rows of a partition, one double per selected column,
// and the weighted total of each column over a row's window.
//
// Rows are numbered from 0 in the partition. The window of row k is the rows
// k - delay - nRows + 1 to k - delay that exist; the ring keeps nRows + delay rows (row k in
// slot k mod (nRows + delay)). Weights: the newest row of the window 1, the one before it
// decay, then decay^2, ... A value whose 64 bits are the F null's is null: it has no weight
// and adds nothing.
//
// Totals are exact: the sum of the terms weight x value (each term a double) is the double
// nearest to their exact sum, and so is the sum of the weights; infinities and NaNs give what
// adding the terms from the newest row back would give (a NaN: the newest NaN, quieted; +inf
// and -inf: the default NaN). With decay 1 the terms are the values themselves, and every
// column keeps a running exact sum that the window slides along (one addition and one
// subtraction per row, whatever nRows); with another decay a row's total is computed from
// its window's rows.
//
// Thread safety: none; one per action instance.

#include <cstdint>
#include <memory>
#include <vector>

#include "actions/aggregate/ExactSum.h"

namespace kestrilo {

class MovingWindows {
 public:
  struct Total {
    double sum = 0.0;     // of weight x value over the values that are not null
    double weight = 0.0;  // of their weights
    bool allNull = true;  // the window holds no value that is not null (or no row)
  };

  MovingWindows() = default;
  MovingWindows(const MovingWindows&) = delete;
  MovingWindows& operator=(const MovingWindows&) = delete;

  // Sizes the ring for `columns` values per row; false when the memory is not there.
  // REQUIRES: nRows >= 1, delay >= 0.
  bool allocate(int columns, long long nRows, long long delay, double decay);
  void release();

  // Empties every window: the next row is row 0 of a partition.
  void startPartition();
  // Where the next row's values go, one per column; call push() once they are written.
  double* nextSlot();
  void push();

  // For the last row pushed: its window holds a row, or all nRows rows.
  bool windowHasRows() const { return rows_ > delay_; }
  bool windowFull() const { return rows_ >= nRows_ + delay_; }
  // The total of column c over the window of the last row pushed.
  Total total(int c);

 private:
  // What the sliding sum of one column needs besides its exact sum of finite values: the
  // rows (numbers in the partition) where its last NaN and infinities entered the window.
  struct Sliding {
    ExactSum finite;
    long long nulls = 0;
    long long lastNaN = -1;
    long long lastPlusInf = -1;
    long long lastMinusInf = -1;
    std::uint64_t nanBits = 0;
  };
  void enter(int c, double value, long long row);
  void leave(int c, double value);
  Total slidingTotal(int c);
  Total recomputedTotal(int c);

  int columns_ = 0;
  long long nRows_ = 1;
  long long delay_ = 0;
  long long slots_ = 1;
  double decay_ = 1.0;
  bool sliding_ = true;
  std::unique_ptr<double[]> ring_;
  std::vector<Sliding> columnsState_;
  ExactSum scratch_;  // recomputed totals
  ExactSum scratchWeight_;
  long long rows_ = 0;  // rows pushed in the partition
  long long slot_ = 0;  // slot of the next row
};

}  // namespace kestrilo
