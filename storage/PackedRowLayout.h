#pragma once
// PackedRowLayout: which columns of a pin's rows are kept, and how they are packed into one
// contiguous record and pointed at again without a copy.
//
// Record grammar (no header, no length, no padding, no alignment):
//   record  := kValue* fValue* uValue*   ; each group in packing order
//   kValue  := byte{4}                   ; the encoded 'K' value as it is
//   fValue  := byte{8}                   ; the encoded 'F' value as it is
//   uValue  := prefix unit{n-1}          ; the encoded 'U' value as it is; null is 0x80 alone
// Every meta-type other than 'K' and 'F' packs as 'U'. The record's end is found only by
// walking its 'U' values. Row digests hash these bytes, so the layout must not change.
//
// Lifetime: built at an action's first step from the first row of a pin; every later row of
// that pin must keep the meta-types it was built from (not checked again).
// Thread safety: once built, a layout is only read; threads may pack and unpack with one
// layout at the same time, or each take a copy with copyLayout.

#include <QStringList>
#include <QVector>
#include <cstdint>
#include <memory>

class OneRow;

namespace kestrilo {

class PackedRowLayout {
 public:
  PackedRowLayout() = default;
  ~PackedRowLayout() = default;
  PackedRowLayout(const PackedRowLayout&) = delete;
  PackedRowLayout& operator=(const PackedRowLayout&) = delete;

  // Every column, ascending; unpack fills the source positions.
  void initAll(const OneRow& row);
  // The listed columns in list order (repeats are packed twice); unpack fills the sources.
  // Every index must name a column of `row`.
  void initFromIndexes(const OneRow& row, const QVector<int>& indexes);
  // Every column but `leftOut` (an index naming no column leaves out nothing), ascending;
  // unpack fills the ranks 0, 1, ... of the kept columns. `kept`, when given, is resized to
  // the kept count and receives the source index at each rank.
  void initAllBut(const OneRow& row, int leftOut, QVector<int>* kept = nullptr);
  // The named columns in list order; unpack fills the places of the names in the list.
  // `indexes`, when given, receives the resolved indexes in name order. An unknown name logs
  // "cannot find column '%1'" (level 1) and returns true; the layout is then unusable.
  bool initFromNames(const OneRow& row, const QStringList& names, QVector<int>* indexes = nullptr);
  // Replaces this layout by a deep copy of `other`.
  void copyLayout(const PackedRowLayout& other);
  // Frees the index lists; the layout may be built again.
  void release();

  int columnCount() const { return countK_ + countF_ + countU_; }
  int countK() const { return countK_; }
  int countF() const { return countF_; }
  int countU() const { return countU_; }
  std::int32_t fixedSize() const { return fixedSize_; }

  // Bytes that pack writes for this row.
  std::int32_t packedSize(const OneRow& row) const;
  std::int32_t packedSize(char* const* cols) const;
  // Writes the record at `dest` (which holds packedSize bytes) and returns its end.
  char* pack(const OneRow& row, char* dest) const;
  char* pack(char* const* cols, char* dest) const;
  // As pack; also stores each packed value's address at its source index in `cols`.
  char* packAndRebind(const OneRow& row, char** cols, char* dest) const;
  // As pack; `slots` (columnCount entries) receives the packed values' addresses: the 'K'
  // group, then 'F', then 'U', each group from its last packed value to its first.
  char* packAndCollect(const OneRow& row, char** slots, char* dest) const;
  // Points `cols` at the values of `record`, each at its target position; returns the end of
  // the record. The pointers live as long as the record's memory.
  const char* unpack(char** cols, const char* record) const;

 private:
  // Sources of the 'K', 'F', 'U' groups in packing order, then (when targets differ) the
  // targets in the same order.
  void allocate(int countK, int countF, int countU, bool separateTargets);
  const std::int32_t* sources() const { return lists_.get(); }
  const std::int32_t* targets() const { return targets_; }

  std::unique_ptr<std::int32_t[]> lists_;
  std::int32_t* targets_ = nullptr;
  int countK_ = 0;
  int countF_ = 0;
  int countU_ = 0;
  std::int32_t fixedSize_ = 0;
};

}  // namespace kestrilo
