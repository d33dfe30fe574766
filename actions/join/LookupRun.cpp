/*
 * Fetches the next rows of pin 0 and leaves rows_at_ and columns_ describing them, so that row()
 * and values() work alike whether the rows lie in the engine's run or in copies. An engine run is
 * used up window by window before nextRun is asked for another. The copying path sets up its
 * column types once, from the first row it meets.
 */
#include "actions/join/LookupRun.h"

#include <algorithm>
#include <new>

#include "actions/join/SlaveKeyLoader.h"
#include "host/api/ActionItem.h"
#include "host/api/BlockIO.h"

namespace kestrilo {

bool LookupRun::read(ActionItem& action, const char* noMemory) {
  try {
    return readRows(action);
  } catch (const std::bad_alloc&) {
    // Rows already appended before the failure are not reported.
    count_ = 0;
    failLookup(&action, noMemory);
    return false;
  }
}

bool LookupRun::readFromRuns(ActionItem& action) {
  if (runNext_ == runRows_) {
    BlockIO::RowRun run;
    if (!action.blockIO()->nextRun(0, &run)) {
      run_ = nullptr;
      runRows_ = runNext_ = 0;
      return false;
    }
    run_ = run.columns;
    runRows_ = run.rows;
    runNext_ = 0;
    columns_ = run.columnCount;
  }
  // A run of 150 rows gives windows of 64, 64 and 22.
  count_ = std::min(kRows, runRows_ - runNext_);
  rows_at_ = run_ + static_cast<std::size_t>(runNext_) * static_cast<std::size_t>(columns_);
  runNext_ += count_;
  return true;
}

bool LookupRun::readRows(ActionItem& action) {
  count_ = 0;
  if (BlockIO* io = action.blockIO(); io && io->givesRuns(0)) return readFromRuns(action);
  rows_.clear();
  while (count_ < kRows) {
    OneRow* row = action.getNextRowFromInPin(0);
    if (!row) break;
    if (types_.empty()) {
      columns_ = row->count();
      for (int c = 0; c < columns_; ++c) types_.push_back(row->getMetaType(c));
      if (columns_ == 0) types_.push_back('U');  // marks the run as set up
      rows_.reset(types_.data(), columns_, 16384);
    }
    rows_.append(row->columns(), 0);
    ++count_;
  }
  rows_.pointAll(&pointers_);
  rows_at_ = pointers_.data();
  return count_ > 0;
}

const char* const* LookupRun::values(int column) {
  // The array is reused: the next call overwrites it.
  values_.resize(static_cast<std::size_t>(count_));
  for (int i = 0; i < count_; ++i) values_[i] = row(i)[column];
  return values_.data();
}

}  // namespace kestrilo
