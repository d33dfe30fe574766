#pragma once
// RawRowLayout: where the values of a raw row lie (a row's values back to back, in column order,
// as host/api/ColumnValue.h encodes them: the rows of RowBlock and of row-file blocks).
//
// Columns that only fixed-width values ('K' 4 bytes, 'F' 8 bytes) precede sit at a constant
// offset; the others are found by walking the text prefixes before them.
// Thread safety: const after construction; shared by the sorter's threads.

#include <cstddef>
#include <vector>

#include "host/api/ColumnValue.h"

namespace kestrilo::sort {

class RawRowLayout {
 public:
  RawRowLayout() = default;
  explicit RawRowLayout(std::vector<char> types);

  int columnCount() const { return static_cast<int>(types_.size()); }
  const std::vector<char>& types() const { return types_; }

  // The value of column `c` in the row starting at `row`.
  const char* column(const char* row, int c) const {
    if (c < fixedPrefix_) return row + fixedOffset_[c];
    const char* v = row + fixedOffset_[fixedPrefix_];
    for (int i = fixedPrefix_; i < c; ++i) v += encodedLength(types_[i], v);
    return v;
  }
  // Points out[0..columnCount) at the values of the row; returns the row's length in bytes.
  std::size_t columns(const char* row, const char** out) const;
  std::size_t rowLength(const char* row) const;

 private:
  std::vector<char> types_;
  std::vector<int> fixedOffset_;  // offsets of columns 0..fixedPrefix_
  int fixedPrefix_ = 0;           // the columns before the first text
};

}  // namespace kestrilo::sort
