/*
 * Finds the values of a raw row: the constructor works out the constant offsets once, and the
 * methods walk the encoded lengths only where these end.
 */
#include "host/sort/RawRowLayout.h"

namespace kestrilo::sort {

RawRowLayout::RawRowLayout(std::vector<char> types) : types_(std::move(types)) {
  int offset = 0;
  fixedOffset_.push_back(0);
  for (char t : types_) {
    if (t != 'K' && t != 'F') break;
    offset += t == 'K' ? 4 : 8;
    // Holds one offset more than there are fixed columns: K, F, U gives 0, 4, 12, and 12 is where
    // walking starts.
    fixedOffset_.push_back(offset);
    ++fixedPrefix_;
  }
}

std::size_t RawRowLayout::columns(const char* row, const char** out) const {
  const char* v = row;
  const int n = columnCount();
  for (int i = 0; i < n; ++i) {
    out[i] = v;
    v += encodedLength(types_[i], v);
  }
  return static_cast<std::size_t>(v - row);
}

std::size_t RawRowLayout::rowLength(const char* row) const {
  const int n = columnCount();
  if (fixedPrefix_ == n) return static_cast<std::size_t>(fixedOffset_[n]);
  const char* v = row + fixedOffset_[fixedPrefix_];
  for (int i = fixedPrefix_; i < n; ++i) v += encodedLength(types_[i], v);
  return static_cast<std::size_t>(v - row);
}

}  // namespace kestrilo::sort
