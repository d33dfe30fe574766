#pragma once
// LookupRun: the master rows that a lookup action (InMemoryJoin, FilterOnKey) reads ahead, a
// run at a time, so that the keys of the run are looked up together (KeyIndex's many-key walk)
// and their cache misses overlap.
//
// A row from the engine lives only until the next read of its pin, so the rows of a run are
// copied (RangeRows); their columns stay valid until the next read(). The rows come out in
// input order.
//
// Thread safety: one instance per action instance, used by its thread.

#include <vector>

#include "actions/join/RangeRows.h"

class ActionItem;

namespace kestrilo {

class LookupRun {
 public:
  static constexpr int kRows = 64;

  // Reads the next rows of pin 0 of `action`, at most kRows. False when pin 0 had none left,
  // and when no memory was left for the copies: then `action` has stopped the run with
  // `noMemory` as its error.
  bool read(ActionItem& action, const char* noMemory);
  int count() const { return count_; }
  // The column pointers of row i of the run.
  char* const* row(int i) const {
    return pointers_.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(columns_);
  }
  // The values of column `column` of every row of the run, in order.
  const char* const* values(int column);

 private:
  bool readRows(ActionItem& action);

  RangeRows rows_;
  std::vector<char> types_;
  std::vector<char*> pointers_;
  std::vector<const char*> values_;
  int columns_ = 0;
  int count_ = 0;
};

}  // namespace kestrilo
