#pragma once
// PinRuns: an input pin read a run of rows at a time, with a cursor into the current run. A
// run is what the engine's block interface gives (BlockIO::nextRun: the rest of its current
// block, values back to back), or one row as getNextRowFromInPin gives it where the engine
// has no runs for the pin. A run's rows stay valid until the next read of the pin, so a
// caller that keeps rows keeps them (keepRows: held with the run's owner where the engine
// gives one, else copied) before it reads on.
//
// Thread safety: the box's own thread.

#include <cstddef>
#include <memory>

#include "actions/join/RangeRows.h"

class ActionItem;
class OneRow;

namespace kestrilo {

class PinRuns {
 public:
  // Starts at `current`, the row the pin gave last (null: the pin has ended).
  void start(ActionItem* box, int pin, OneRow* current);
  // Reads the next run; false at the end of the pin.
  bool next();

  int rows() const { return rows_; }
  int width() const { return width_; }
  bool ended() const { return ended_; }
  // Rows of the current run before `position` are consumed.
  int position = 0;
  bool hasRow() const { return position < rows_; }

  char* const* row(int r) const {
    return columns_ + static_cast<std::size_t>(r) * static_cast<std::size_t>(width_);
  }
  const char* value(int r, int column) const { return row(r)[column]; }
  // Bytes of row r's values under `types`; of rows [from, to).
  std::size_t rowBytes(int r, const char* types) const;
  std::size_t bytesBetween(int from, int to, const char* types) const;
  // The first row at or after `from` that starts at least `offset` bytes after row `from`
  // (rows() when none does).
  int rowAtOffset(int from, std::size_t offset, const char* types) const;
  // Keeps rows [from, to) of the run in `into`: held in place when the run has an owner, else
  // copied. Returns the kept last row's value of `column`. REQUIRES: from < to.
  const char* keepRows(int from, int to, RangeRows* into, int column, const char* types) const;

 private:
  ActionItem* box_ = nullptr;
  int pin_ = 0;
  char* const* columns_ = nullptr;
  int rows_ = 0;
  int width_ = 0;
  bool ended_ = true;
  const char* bytes_ = nullptr;  // the run's values back to back; null for a lone row
  const char* end_ = nullptr;
  std::shared_ptr<const void> owner_;  // keeps the run valid past the next read; may be null
};

}  // namespace kestrilo
