#pragma once
// RowObserver: sees every row an instance makes ready on an output pin, on the instance's own
// thread, before the engine copies it; rows handed on as raw blocks are shown one by one. For
// tests that must see what an action produced even when the run stops before the rows travel
// on (RunOptions::observerFor).

class OneRow;

class RowObserver {
 public:
  virtual ~RowObserver() = default;
  // `row` and its values are valid only during the call.
  virtual void rowMadeReady(int pin, const OneRow& row) = 0;
};
