#pragma once
// RowObserver: sees the rows an instance makes ready on an output pin, on the instance's own
// thread, before the engine copies them; rows handed on as raw blocks are shown one by one. For
// tests that must see what an action produced even when the run stops before the rows travel
// on, and for the first rows of each edge in the run report (RunOptions::observerFor).

#include <cstdint>
#include <limits>

class OneRow;

class RowObserver {
 public:
  virtual ~RowObserver() = default;
  // `row` and its values are valid only during the call.
  virtual void rowMadeReady(int pin, const OneRow& row) = 0;
  // How many of the instance's rows of `pin` to show; asked once, before the run. Past them,
  // the pin's rows cost the observer nothing.
  virtual std::uint64_t rowsWanted(int /*pin*/) const {
    return std::numeric_limits<std::uint64_t>::max();
  }
};
