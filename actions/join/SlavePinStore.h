#pragma once
// SlavePinStore: one slave pin of MultiJoin, held for the run: the stored columns of every
// row packed into large blocks (SlaveRecordStore), and one SlaveHashMap per key column.
//
// Stored row: a PackedRecord (storage/PackedRowLayout.h) of the stored columns, listed key
// columns first and then the others in ascending column index. So every 'K' or 'F' value
// lies at a fixed offset of the record and every text behind a fixed number of texts, the
// text keys first among them (locate, valueIn).
// A row larger than a block gets a block of its own.
//
// Lifecycle: addKey* and prepare from the pin's first row, at the first step; append for
// every row of the pin; build once; then only const members, from any number of threads.

#include <QString>
#include <QVector>
#include <cstdint>
#include <memory>
#include <vector>

#include "actions/join/SlaveHashMap.h"
#include "actions/join/SlaveRecordStore.h"
#include "host/api/ColumnValue.h"
#include "storage/PackedRowLayout.h"

class OneRow;

namespace kestrilo {

class SlavePinStore {
 public:
  // Where a stored column's value lies in a record: at `offset`, or, for a text, behind
  // `textsBefore` texts that start there.
  struct Location {
    std::uint32_t offset = 0;
    int textsBefore = 0;
  };
  struct KeyColumn {
    int column = -1;  // on the slave pin
    char type = 'U';
    Location location;
    SlaveHashMap map;
  };

  SlavePinStore(int pin, const OneRow& first);
  SlavePinStore(const SlavePinStore&) = delete;
  SlavePinStore& operator=(const SlavePinStore&) = delete;

  // Registers a key column (once per column); returns its index among the pin's keys.
  int addKey(int column);
  // Fixes the stored columns: the keys, then `others` (ascending, keys among them skipped).
  // `first` is the pin's first row; `blockBytes` the size of the record blocks.
  void prepare(const OneRow& first, const std::vector<int>& others, std::uint32_t blockBytes);

  // Packs a row and stages its keys. False when no memory is left.
  bool append(const OneRow& row);

  enum class Build { kOk, kDuplicate, kNoMemory };
  struct Duplicate {
    int key = -1;                 // index among the pin's keys
    const char* value = nullptr;  // the repeated key, as encoded in the record
  };
  // Fills the maps. With `forbidDuplicates` a key met twice in one key column ends the build;
  // *duplicate names the repetition that comes first in reading order.
  Build build(bool forbidDuplicates, Duplicate* duplicate);

  int pin() const { return pin_; }
  int columnCount() const { return columnCount_; }
  const std::vector<int>& storedColumns() const { return stored_; }
  const KeyColumn& key(int i) const { return keys_[i]; }
  int keyCount() const { return static_cast<int>(keys_.size()); }
  const PackedRowLayout& layout() const { return layout_; }
  std::uint64_t rowCount() const { return rows_; }

  const char* record(std::uint32_t ref) const { return records_->at(ref); }
  // The location of a stored column in every record. REQUIRES: prepare, the column stored.
  Location locate(int column) const { return locations_[column]; }
  static const char* valueIn(const char* record, Location at) {
    const char* p = record + at.offset;
    for (int t = 0; t < at.textsBefore; ++t) p += encodedTextLength(p);
    return p;
  }
  // The encoded key value `k` of a record.
  const char* keyIn(const char* record, const KeyColumn& k) const {
    return valueIn(record, k.location);
  }
  // Bytes the records and the built maps take from the system.
  std::uint64_t memoryBytes() const;

 private:
  int pin_;
  int columnCount_;
  std::vector<char> types_;  // meta-type of every column of the pin
  std::vector<KeyColumn> keys_;
  std::vector<int> stored_;
  std::vector<Location> locations_;  // by column of the pin
  PackedRowLayout layout_;
  std::unique_ptr<SlaveRecordStore> records_;
  std::uint64_t rows_ = 0;
};

}  // namespace kestrilo
