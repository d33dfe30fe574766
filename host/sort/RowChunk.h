#pragma once
// RowChunk: rows copied into one buffer in input order, then sorted.
//
// Filling (one thread): rows are appended as raw rows (host/sort/RawRowLayout.h). sort() then
// builds the normalized entry of every row (host/sort/KeyNormalizer.h), sorts the entries,
// orders groups of equal key bytes by the keys' tail, then copies the rows into a new buffer
// in sorted order and keeps each row's length in its entry (in place of its index): reading
// the rows in order (the merges) is then one sequential pass over the entries and one over
// the rows, instead of a cache miss per row. From then on the chunk is read-only.
//
// Memory (mapped, in huge pages where the system gives them): the capacity is reserved, but
// only the bytes written are touched. Per row, at most rowOverhead(words) bytes besides its
// values while it is sorted, 8 * words after; the sort holds the values twice until the copy
// is made.
// Thread safety: filled and sorted by one thread at a time; after sort(), readable by many.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/Status.h"
#include "host/sort/KeyNormalizer.h"
#include "host/sort/RawRowLayout.h"

namespace kestrilo::sort {

class RowChunk {
 public:
  // Null when the buffer cannot be allocated.
  static std::unique_ptr<RowChunk> create(std::size_t capacity, std::uint32_t sequence);
  ~RowChunk();
  RowChunk(const RowChunk&) = delete;
  RowChunk& operator=(const RowChunk&) = delete;

  // Bytes a row costs besides its values, at most, for entries of `words` words.
  static std::size_t rowOverhead(int words) { return 4 + 16 * static_cast<std::size_t>(words); }

  std::uint32_t sequence() const { return sequence_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t bytes() const { return used_; }
  std::size_t rows() const { return sorted_ ? rowCount_ : starts_.size(); }

  // Room for `length` more bytes of values. Appending returns where the row's bytes go.
  // REQUIRES: before sort(); bytes() + length <= capacity().
  char* appendRow(std::size_t length) {
    starts_.push_back(static_cast<std::uint32_t>(used_));
    char* at = data_ + used_;
    used_ += length;
    return at;
  }
  // Appends rows whose values lie back to back from `bytes`, row r starting at rowStart[r]
  // (offsets from `bytes`), `length` bytes in all.
  void appendRows(const char* bytes, std::size_t length, const std::uint32_t* rowStart,
                  std::size_t rows);

  // Sorts the rows. Fails only when memory runs out.
  Status sort(const KeyNormalizer& keys, const RawRowLayout& layout);

  // --- after sort(), by position i in the sorted order: the rows lie back to back from data()
  const std::uint64_t* entry(std::size_t i) const { return entries_.get() + i * words_; }
  std::size_t rowLength(std::size_t i) const {
    return static_cast<std::uint32_t>(entry(i)[words_ - 1]);
  }
  const char* data() const { return data_; }

 private:
  RowChunk(char* data, std::size_t mapped, std::size_t capacity, std::uint32_t sequence);
  void orderTies(const KeyNormalizer& keys, const RawRowLayout& layout);
  bool reorderRows();
  // Before the reorder: the row of sorted position i, in input order in the buffer.
  const char* inputRow(std::size_t i) const;
  std::size_t inputRowLength(std::size_t i) const;

  // Huge pages: rows read in sorted order are scattered over the chunk, and small pages would
  // cost a TLB miss per row.
  char* data_;
  std::size_t mapped_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::uint32_t sequence_;
  std::vector<std::uint32_t> starts_;  // per row in input order, until sorted
  bool sorted_ = false;
  int words_ = 1;
  std::size_t rowCount_ = 0;
  std::unique_ptr<std::uint64_t[]> entries_;  // sorted
};

}  // namespace kestrilo::sort
