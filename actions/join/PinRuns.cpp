/*
 * Gives a pin to its caller in runs of rows, from the engine's block interface or one row at a
 * time. After start, each call of next replaces the run that row, rowBytes, rowAtOffset and
 * keepRows work on. Whether bytes_ is set decides between subtracting pointers and summing value
 * lengths.
 */
#include "actions/join/PinRuns.h"

#include "host/api/ActionItem.h"
#include "host/api/BlockIO.h"
#include "host/api/ColumnValue.h"

namespace kestrilo {

namespace {
std::size_t valueBytes(char type, const char* v) {
  if (!v) v = nullValueFor(type);
  return type == 'K' ? 4 : type == 'F' ? 8 : static_cast<std::size_t>(encodedTextLength(v));
}
}  // namespace

// The row at hand counts as a run of one, with neither bytes_ nor an owner, so it is measured
// value by value and keepRows copies it.
void PinRuns::start(ActionItem* box, int pin, OneRow* current) {
  box_ = box;
  pin_ = pin;
  position = 0;
  ended_ = current == nullptr;
  columns_ = current ? current->columns() : nullptr;
  rows_ = current ? 1 : 0;
  width_ = current ? current->count() : 0;
  bytes_ = end_ = nullptr;
  owner_.reset();
}

bool PinRuns::next() {
  position = 0;
  rows_ = 0;
  bytes_ = end_ = nullptr;
  // The old run is let go before the pin is read again; rows held through keepRows have their own
  // share of the owner.
  owner_.reset();
  if (ended_) return false;
  BlockIO* io = box_->blockIO();
  if (io && io->givesRuns(pin_)) {
    BlockIO::RowRun run;
    if (!io->nextRun(pin_, &run)) {
      ended_ = true;
      columns_ = nullptr;
      return false;
    }
    columns_ = run.columns;
    rows_ = run.rows;
    width_ = run.columnCount;
    bytes_ = run.bytes;
    end_ = run.bytes + run.byteCount;
    owner_ = std::move(run.owner);
    return true;
  }
  OneRow* row = box_->getNextRowFromInPin(pin_);
  if (!row) {
    ended_ = true;
    columns_ = nullptr;
    return false;
  }
  columns_ = row->columns();
  width_ = row->count();
  rows_ = 1;
  return true;
}

std::size_t PinRuns::rowBytes(int r, const char* types) const {
  // The next row's first value marks where this row ends; the last row ends at end_.
  if (bytes_) return static_cast<std::size_t>((r + 1 < rows_ ? row(r + 1)[0] : end_) - row(r)[0]);
  std::size_t bytes = 0;
  char* const* cols = row(r);
  for (int c = 0; c < width_; ++c) bytes += valueBytes(types[c], cols[c]);
  return bytes;
}

std::size_t PinRuns::bytesBetween(int from, int to, const char* types) const {
  if (from >= to) return 0;
  if (bytes_) return static_cast<std::size_t>((to < rows_ ? row(to)[0] : end_) - row(from)[0]);
  std::size_t bytes = 0;
  for (int r = from; r < to; ++r) bytes += rowBytes(r, types);
  return bytes;
}

// `from` must be a row of the run, since its first pointer is read. With three rows of 10 bytes
// and `from` 0, offset 15 gives row 2 and offset 25 gives 3.
int PinRuns::rowAtOffset(int from, std::size_t offset, const char* types) const {
  if (!bytes_) {
    std::size_t bytes = 0;
    int r = from;
    for (; r < rows_ && bytes < offset; ++r) bytes += rowBytes(r, types);
    return r;
  }
  // Row starts grow with the row: a binary search over them.
  const char* start = row(from)[0];
  int low = from;
  int high = rows_;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (static_cast<std::size_t>(row(mid)[0] - start) >= offset)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

const char* PinRuns::keepRows(int from, int to, RangeRows* into, int column,
                              const char* types) const {
  if (owner_) {
    into->hold(owner_, row(from), to - from, bytesBetween(from, to, types));
    return value(to - 1, column);
  }
  if (bytes_) {
    // Values back to back: one copy of the segment.
    const char* first = row(from)[0];
    const char* last = to < rows_ ? row(to)[0] : end_;
    const char* copy = into->appendRaw(first, static_cast<std::size_t>(last - first), to - from);
    // A value 30 bytes into the segment is 30 bytes into the copy.
    return copy + (value(to - 1, column) - first);
  }
  const char* kept = nullptr;
  for (int r = from; r < to; ++r) kept = into->append(row(r), column);
  return kept;
}

}  // namespace kestrilo
