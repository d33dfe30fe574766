#pragma once
// LookupRun: the master rows that a lookup action (InMemoryJoin, FilterOnKey) reads ahead, a
// run at a time, so that the keys of the run are looked up together (KeyIndex's many-key walk)
// and their cache misses overlap.
//
// Where the engine gives runs of rows (BlockIO::nextRun: the rest of its current block), a
// run is a window of kRows rows of the engine's run, read in place; otherwise each row is
// copied (RangeRows), since a row lives only until the next read of its pin. Either way the
// rows' columns stay valid until the next read(), and rows come out in input order.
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
    return rows_at_ + static_cast<std::size_t>(i) * static_cast<std::size_t>(columns_);
  }
  // The values of column `column` of every row of the run, in order.
  const char* const* values(int column);

 private:
  bool readRows(ActionItem& action);
  bool readFromRuns(ActionItem& action);

  RangeRows rows_;
  std::vector<char> types_;
  std::vector<char*> pointers_;
  std::vector<const char*> values_;
  char* const* rows_at_ = nullptr;  // the current rows' column arrays
  int columns_ = 0;
  int count_ = 0;
  // The engine's current run, when it gives runs: its rows after `runNext` are still unread.
  char* const* run_ = nullptr;
  int runRows_ = 0;
  int runNext_ = 0;
};

}  // namespace kestrilo
