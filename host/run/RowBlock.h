#pragma once
// RowBlock: rows that an output pin hands to its consumers, many at a time.
//
// In memory, `data` holds the encoded values of the rows back to back and `columns` holds,
// per row, `columnCount` pointers into `data` (row r's array starts at r * columnCount).
// An adopted block (adoptRows) holds more rows than kMaxRows when its file block does.
// A block may also point into other blocks, which it keeps alive (`bases`): a view holds only
// the pointer arrays of rows of its bases (the rows of one instance of a parallel consumer),
// and a block of rows with columns added holds the added values in `data` and points into
// its base for the others. Its values are then not back to back (contiguous() false).
// One producer thread fills a block; once handed on it is frozen and shared read-only
// (through shared_ptr) by every consumer of the pin.
//
// Spill record (a block written to a spill file), little-endian:
//   record  := header data offsets
//   header  := rows:u32 columns:u32 dataBytes:u64
//   data    := byte{dataBytes}
//   offsets := u32{rows * columns}   ; each pointer as its offset from the start of data
// Offsets make a record relocatable: reading it back rebuilds the pointers. A block that
// points into bases is written with its rows' values copied back to back, row after row.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/MetaInfo.h"

class RowBlockPool;

class RowBlock {
 public:
  // REQUIRES: capacity > 0.
  RowBlock(std::size_t capacity, int columnCount, std::shared_ptr<const RowMeta> meta);
  // A frozen block over rows already laid out in `data` (see adoptRows).
  RowBlock(std::unique_ptr<char[]> data, std::size_t bytes, int columnCount,
           std::shared_ptr<const RowMeta> meta);
  RowBlock(const RowBlock&) = delete;
  RowBlock& operator=(const RowBlock&) = delete;
  ~RowBlock();

  // Copies one row whose column values have the given encoded lengths (sum `bytes`).
  // REQUIRES: fits(bytes).
  void appendRow(char* const* cols, const int* lengths, std::size_t bytes) {
    if (pointers_ + columnCount_ > pointerCapacity_) growPointers(pointers_ + columnCount_);
    char* out = data_.get() + used_;
    char** ptrs = columns_.get() + pointers_;
    pointers_ += columnCount_;
    for (int i = 0; i < columnCount_; ++i) {
      // Fixed sizes let the compiler inline the copies of numbers.
      switch (lengths[i]) {
        case 4:
          std::memcpy(out, cols[i], 4);
          break;
        case 8:
          std::memcpy(out, cols[i], 8);
          break;
        default:
          copyValue(out, cols[i], static_cast<std::size_t>(lengths[i]));
      }
      ptrs[i] = out;
      out += lengths[i];
    }
    used_ += bytes;
    ++rows_;
  }
  // appendRow in one pass over the columns, reading lengths from the meta-types ('K', 'F',
  // else text); a null column pointer stands for the null of its type. False, with the block
  // unchanged, when the row does not fit.
  [[gnu::always_inline]] bool tryAppendRow(char* const* cols, const char* types) {
    if (rows_ >= kMaxRows) return false;
    const std::size_t pointerBytes = sizeof(char*) * columnCount_ * (rows_ + 1);
    if (pointerBytes > capacity_) return false;
    const std::size_t room = capacity_ - pointerBytes;
    if (pointers_ + columnCount_ > pointerCapacity_) growPointers(pointers_ + columnCount_);
    char* base = data_.get();
    char** ptrs = columns_.get() + pointers_;
    std::size_t pos = used_;
    for (int i = 0; i < columnCount_; ++i) {
      const char* v = cols[i] ? cols[i] : kestrilo::nullValueFor(types[i]);
      std::size_t length;
      switch (types[i]) {
        case 'K':
          length = 4;
          if (pos + 4 > room) return false;
          std::memcpy(base + pos, v, 4);
          break;
        case 'F':
          length = 8;
          if (pos + 8 > room) return false;
          std::memcpy(base + pos, v, 8);
          break;
        default:
          length = static_cast<std::size_t>(kestrilo::encodedTextLength(v));
          if (pos + length > room) return false;
          copyValue(base + pos, v, length);
      }
      ptrs[i] = base + pos;
      pos += length;
    }
    pointers_ += columnCount_;
    used_ = pos;
    ++rows_;
    return true;
  }
  // --- a row encoded in place (a parser that writes straight into the block)
  // Where the next row's values go when it takes at most `maxBytes` bytes (writes past the
  // row's own bytes included): data() + dataBytes(); null when a row of that size might not
  // fit. The row is added by commitRow.
  char* rowSpace(std::size_t maxBytes) {
    if (rows_ >= kMaxRows) return nullptr;
    const std::size_t pointerBytes = sizeof(char*) * columnCount_ * (rows_ + 1);
    if (pointerBytes > capacity_ || used_ + maxBytes > capacity_ - pointerBytes) return nullptr;
    return data_.get() + used_;
  }
  // Adds the row whose `bytes` bytes of values were written at rowSpace(), `cols` pointing
  // into them. REQUIRES: rowSpace(m) was not null for some m >= bytes.
  void commitRow(char* const* cols, std::size_t bytes) {
    if (pointers_ + columnCount_ > pointerCapacity_) growPointers(pointers_ + columnCount_);
    std::memcpy(columns_.get() + pointers_, cols, sizeof(char*) * columnCount_);
    pointers_ += columnCount_;
    used_ += bytes;
    ++rows_;
  }
  // Room for the pointers of `rows` rows without growing.
  void reserveRows(std::size_t rows) {
    const std::size_t pointers = rows * static_cast<std::size_t>(columnCount_);
    if (pointers > pointerCapacity_) growPointers(pointers);
  }
  // Describes a block made before its pin's description was known. REQUIRES: not handed on.
  void setMeta(std::shared_ptr<const RowMeta> meta) { meta_ = std::move(meta); }

  static void copyValue(char* to, const char* from, std::size_t n) {
    kestrilo::copyValueBytes(to, from, n);
  }
  // Pointer arrays count against the capacity too, and a block holds at most kMaxRows rows.
  bool fits(std::size_t bytes) const {
    return rows_ < kMaxRows &&
           used_ + bytes + sizeof(char*) * columnCount_ * (rows_ + 1) <= capacity_;
  }
  // Capacity a block needs for one row of `bytes` value bytes.
  static std::size_t capacityFor(std::size_t bytes, int columnCount) {
    return bytes + sizeof(char*) * columnCount;
  }
  static constexpr int kMaxRows = 65536;
  bool empty() const { return rows_ == 0; }

  int rowCount() const { return rows_; }
  int columnCount() const { return columnCount_; }
  char** row(int r) { return columns_.get() + static_cast<std::size_t>(r) * columnCount_; }
  std::size_t dataBytes() const { return used_; }
  std::size_t capacity() const { return capacity_; }
  // The pin description the rows were encoded under.
  const std::shared_ptr<const RowMeta>& meta() const { return meta_; }

  // --- rows of other blocks
  // A block of `columnCount` columns with room for the pointers of `rows` rows and no values
  // of its own: rows are added with appendPointers, their values live in its bases.
  static std::shared_ptr<RowBlock> view(int columnCount, std::size_t rows,
                                        std::shared_ptr<const RowMeta> meta);
  // Keeps `base` alive as long as this block: its rows may point into it.
  void addBase(std::shared_ptr<const void> base) { bases_.push_back(std::move(base)); }
  // The `rowCount` rows at `rows` (`baseColumns` pointers each, into memory `base` keeps
  // alive), each followed by `added` values: those of every row back to back in `data`, row
  // after row, as encoded for `addedTypes`. Copies no value. REQUIRES: the added values are
  // well formed and end inside `bytes`.
  static std::shared_ptr<RowBlock> withAppended(char* const* rows, int rowCount, int baseColumns,
                                                std::shared_ptr<const void> base,
                                                std::unique_ptr<char[]> data, std::size_t bytes,
                                                const char* addedTypes, int added,
                                                std::shared_ptr<const RowMeta> meta);
  // Adds a row whose columnCount values stay where `row` points (into a base).
  void appendPointers(char* const* row) {
    if (pointers_ + columnCount_ > pointerCapacity_) growPointers(pointers_ + columnCount_);
    std::memcpy(columns_.get() + pointers_, row, sizeof(char*) * columnCount_);
    pointers_ += columnCount_;
    ++rows_;
  }
  // The values of the rows lie back to back in data(), row after row.
  bool contiguous() const { return bases_.empty(); }
  // A view: rows of its bases only, no values of its own.
  bool isView() const { return !data_ && !bases_.empty(); }
  // About the bytes of its bases' values that a view's rows hold (what sizes its hand-over).
  std::size_t viewBytes() const { return viewBytes_; }
  void setViewBytes(std::size_t bytes) { viewBytes_ = bytes; }
  // Takes the rows and the bases of `other`, a view of as many columns, after its own rows.
  void absorb(const RowBlock& other);

  // Takes `bytes` bytes of raw rows (the values of `rows` rows back to back, as encoded for
  // `types`) and points the rows into them, without copying a value. REQUIRES: every value
  // is well formed and ends inside the bytes (a checked row-file block); columnCount > 0.
  static std::shared_ptr<RowBlock> adoptRows(std::unique_ptr<char[]> data, std::size_t bytes,
                                             int rows, const char* types, int columnCount,
                                             std::shared_ptr<const RowMeta> meta);
  // The values of every row, back to back in row order.
  const char* data() const { return data_.get(); }

  // Serialises the block as one spill record.
  void appendRecord(std::vector<char>* out) const;
  // Rebuilds a block from a record; null when the record is malformed.
  static std::unique_ptr<RowBlock> fromRecord(const char* record, std::size_t size,
                                              std::shared_ptr<const RowMeta> meta);
  static constexpr std::size_t kHeaderBytes = 16;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  int columnCount_;
  int rows_ = 0;
  std::unique_ptr<char*[]> columns_;
  std::size_t pointers_ = 0;  // in use
  std::size_t pointerCapacity_ = 0;
  void growPointers(std::size_t needed);
  // appendRecord of a block that points into bases.
  void appendCopiedRecord(std::vector<char>* out) const;
  std::shared_ptr<const RowMeta> meta_;
  std::vector<std::shared_ptr<const void>> bases_;
  std::size_t viewBytes_ = 0;
  std::shared_ptr<RowBlockPool> pool_;  // takes the memory back, when the block came from one
  friend class RowBlockPool;
};

// RowBlockPool: the memory of blocks of one capacity kept for reuse, so that a source that
// fills block after block (ReadCSV's parsers) writes into pages it has written before instead
// of fresh ones the kernel must map and clear. A block the pool made gives its values' bytes
// and its pointer array back when its last holder lets go; the pool keeps at most `limit` of
// each and frees the others. Thread safety: make() and the release of its blocks may run on
// any thread at the same time.
class RowBlockPool : public std::enable_shared_from_this<RowBlockPool> {
 public:
  // REQUIRES: capacity > 0; the pool is held by a shared_ptr.
  RowBlockPool(std::size_t capacity, std::size_t limit) : capacity_(capacity), limit_(limit) {}
  // An empty block of the pool's capacity with room for the pointers of `rows` rows.
  std::shared_ptr<RowBlock> make(int columnCount, std::shared_ptr<const RowMeta> meta,
                                 std::size_t rows);
  // As make when `capacity` fits the pool's; else a block of its own of that capacity, which
  // the pool does not keep.
  std::shared_ptr<RowBlock> makeFor(std::size_t capacity, int columnCount,
                                    std::shared_ptr<const RowMeta> meta, std::size_t rows);
  std::size_t capacity() const { return capacity_; }
  // The memory kept for reuse now: value buffers and pointer arrays.
  std::size_t kept() const;

 private:
  friend class RowBlock;
  void giveBack(RowBlock* block);

  const std::size_t capacity_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> data_;
  struct Pointers {
    std::unique_ptr<char*[]> array;
    std::size_t capacity;
  };
  std::vector<Pointers> pointers_;
};
