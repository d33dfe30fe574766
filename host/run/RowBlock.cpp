/*
 * Builds row blocks, recycles their memory and turns them into spill records and back. A block is
 * a value buffer plus an array of pointers, one per value; the factories differ in where the
 * values live: in a recycled buffer, in an adopted one, or in base blocks held through shared
 * pointers. Whether a block has bases also decides how it is written: by plain copy of its buffer,
 * or value by value. A pooled block returns its memory from its destructor, and the pool's mutex
 * guards the two free lists this shares with make.
 */
#include "host/run/RowBlock.h"

#include <algorithm>
#include <cstring>

RowBlock::RowBlock(std::size_t capacity, int columnCount, std::shared_ptr<const RowMeta> meta)
    : data_(new char[capacity]),
      capacity_(capacity),
      columnCount_(columnCount),
      meta_(std::move(meta)) {}

// The members are still intact here, so the pool can move the buffers out. Holding pool_ keeps the
// pool alive until its last block is gone, and makes no cycle because the pool stores bare arrays,
// not blocks.
RowBlock::~RowBlock() {
  if (pool_) pool_->giveBack(this);
}

std::shared_ptr<RowBlock> RowBlockPool::make(int columnCount, std::shared_ptr<const RowMeta> meta,
                                             std::size_t rows) {
  std::unique_ptr<char[]> data;
  Pointers pointers{nullptr, 0};
  {
    // Only the free lists need the lock; allocation waits until it is released, so threads don't
    // queue behind it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!data_.empty()) {
      data = std::move(data_.back());
      data_.pop_back();
    }
    if (!pointers_.empty()) {
      pointers = std::move(pointers_.back());
      pointers_.pop_back();
    }
  }
  if (!data) data.reset(new char[capacity_]);
  auto block = std::make_shared<RowBlock>(std::move(data), capacity_, columnCount, std::move(meta));
  // The constructor used here marks the whole buffer as filled, which suits adopted rows; a block
  // still to be filled must start at 0.
  block->used_ = 0;
  block->columns_ = std::move(pointers.array);
  block->pointerCapacity_ = pointers.capacity;
  // Must follow the installing of the recycled array: reserveRows compares with pointerCapacity_
  // and would otherwise allocate a new array each time.
  block->reserveRows(rows);
  block->pool_ = shared_from_this();
  return block;
}

// With a pool capacity of 1000, a request for 600 gets a pooled block of 1000, while 1500 gets its
// own block whose pool_ stays null, so its memory is simply freed.
std::shared_ptr<RowBlock> RowBlockPool::makeFor(std::size_t capacity, int columnCount,
                                                std::shared_ptr<const RowMeta> meta,
                                                std::size_t rows) {
  if (capacity <= capacity_) return make(columnCount, std::move(meta), rows);
  auto block = std::make_shared<RowBlock>(capacity, columnCount, std::move(meta));
  block->reserveRows(rows);
  return block;
}

// Called from the block's destructor. Buffers and pointer arrays are limited separately, and
// whatever isn't moved out here is freed with the block. Pointer arrays may have grown to
// different sizes, so each is stored with its capacity.
void RowBlockPool::giveBack(RowBlock* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (block->data_ && block->capacity_ == capacity_ && data_.size() < limit_)
    data_.push_back(std::move(block->data_));
  if (block->columns_ && pointers_.size() < limit_)
    pointers_.push_back(Pointers{std::move(block->columns_), block->pointerCapacity_});
}

// A block returned whole counts twice, once for its buffer and once for its pointer array.
std::size_t RowBlockPool::kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_.size() + pointers_.size();
}

RowBlock::RowBlock(std::unique_ptr<char[]> data, std::size_t bytes, int columnCount,
                   std::shared_ptr<const RowMeta> meta)
    : data_(std::move(data)),
      capacity_(bytes),
      used_(bytes),
      columnCount_(columnCount),
      meta_(std::move(meta)) {}

// Finds each value by walking the bytes once, since a value's start is known only from the lengths
// before it. For types "KF" the pointers land at 0, 4, 12, 16 and so on.
std::shared_ptr<RowBlock> RowBlock::adoptRows(std::unique_ptr<char[]> data, std::size_t bytes,
                                              int rows, const char* types, int columnCount,
                                              std::shared_ptr<const RowMeta> meta) {
  auto block = std::make_shared<RowBlock>(std::move(data), bytes, columnCount, std::move(meta));
  const std::size_t pointers = static_cast<std::size_t>(rows) * columnCount;
  block->growPointers(pointers);
  char* p = block->data_.get();
  char** out = block->columns_.get();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columnCount; ++c) {
      *out++ = p;
      switch (types[c]) {
        case 'K':
          p += 4;
          break;
        case 'F':
          p += 8;
          break;
        default: {
          // A first byte of 0x80 is the null, one byte long. 0x83 (131) gives 1 + 2 * 2 = 5 bytes:
          // the prefix and two 2-byte units. Below 0x80 the length needs the full decoder.
          const auto b0 = static_cast<unsigned char>(*p);
          // One-byte prefixes (short texts and the null) decide the length at once.
          p += b0 == 0x80  ? 1
               : b0 & 0x80 ? 1 + 2 * std::size_t{b0 - 129u}
                           : static_cast<std::size_t>(kestrilo::encodedTextLength(p));
        }
      }
    }
  block->pointers_ = pointers;
  block->rows_ = rows;
  return block;
}

// At least doubles, so that adding rows one at a time costs few copies: needing 300 with room for
// 256 gives 512. Only the pointers in use are copied. The old array is freed, so results of row()
// taken earlier dangle.
void RowBlock::growPointers(std::size_t needed) {
  std::size_t capacity = std::max<std::size_t>({needed, 2 * pointerCapacity_, 256});
  std::unique_ptr<char*[]> next(new char*[capacity]);
  if (pointers_) std::memcpy(next.get(), columns_.get(), sizeof(char*) * pointers_);
  columns_ = std::move(next);
  pointerCapacity_ = capacity;
}

// Interleaves the two sources: with 2 base columns and 1 added, the array reads base, base, added
// for each row. The base pointers are copied as they are, hence the base must be held by the
// block.
std::shared_ptr<RowBlock> RowBlock::withAppended(char* const* rows, int rowCount, int baseColumns,
                                                 std::shared_ptr<const void> base,
                                                 std::unique_ptr<char[]> data, std::size_t bytes,
                                                 const char* addedTypes, int added,
                                                 std::shared_ptr<const RowMeta> meta) {
  const int columns = baseColumns + added;
  auto block = std::make_shared<RowBlock>(std::move(data), bytes, columns, std::move(meta));
  block->addBase(std::move(base));
  block->growPointers(static_cast<std::size_t>(rowCount) * columns);
  char** out = block->columns_.get();
  char* value = block->data_.get();
  for (int r = 0; r < rowCount; ++r) {
    std::memcpy(out, rows + static_cast<std::size_t>(r) * baseColumns, sizeof(char*) * baseColumns);
    out += baseColumns;
    for (int c = 0; c < added; ++c) {
      *out++ = value;
      value += kestrilo::encodedLength(addedTypes[c], value);
    }
  }
  block->pointers_ = static_cast<std::size_t>(rowCount) * columns;
  block->rows_ = rowCount;
  return block;
}

std::shared_ptr<RowBlock> RowBlock::view(int columnCount, std::size_t rows,
                                         std::shared_ptr<const RowMeta> meta) {
  auto block =
      std::make_shared<RowBlock>(std::unique_ptr<char[]>(), 0, columnCount, std::move(meta));
  // growPointers allocates 256 pointers even for 0, so an empty view skips it.
  if (rows > 0) block->growPointers(rows * static_cast<std::size_t>(columnCount));
  return block;
}

void RowBlock::absorb(const RowBlock& other) {
  const std::size_t pointers = other.pointers_;
  if (pointers_ + pointers > pointerCapacity_) growPointers(pointers_ + pointers);
  std::memcpy(columns_.get() + pointers_, other.columns_.get(), sizeof(char*) * pointers);
  pointers_ += pointers;
  rows_ += other.rows_;
  viewBytes_ += other.viewBytes_;
  // Views cut from the same block usually arrive one after another, so comparing with the last
  // base avoids most repeats. A repeat that slips through only holds one more reference.
  for (const auto& base : other.bases_)
    if (bases_.empty() || bases_.back() != base) bases_.push_back(base);
}

// Measures all values first, because the offsets go after the data and the output is resized just
// once. The record has the same layout as appendRecord's, so fromRecord reads it back as a block
// without bases.
void RowBlock::appendCopiedRecord(std::vector<char>* out) const {
  const std::size_t start = out->size();
  const std::size_t pointers = pointers_;
  std::vector<std::uint32_t> lengths(pointers);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < pointers; ++i) {
    // Pointers run row by row, so the remainder is the column: with 3 columns, pointer 7 is column
    // 1 of row 2.
    const char type = meta_->metas[i % columnCount_].type;
    lengths[i] = static_cast<std::uint32_t>(kestrilo::encodedLength(type, columns_[i]));
    bytes += lengths[i];
  }
  const auto rows = static_cast<std::uint32_t>(rows_);
  const auto cols = static_cast<std::uint32_t>(columnCount_);
  out->resize(start + kHeaderBytes + bytes + 4 * pointers);
  char* p = out->data() + start;
  std::memcpy(p, &rows, 4);
  std::memcpy(p + 4, &cols, 4);
  std::memcpy(p + 8, &bytes, 8);
  char* data = p + kHeaderBytes;
  char* offsets = data + bytes;
  // Running position of the next value: lengths 4, 8, 4 give offsets 0, 4, 12.
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < pointers; ++i) {
    std::memcpy(data + at, columns_[i], lengths[i]);
    std::memcpy(offsets + 4 * i, &at, 4);
    at += lengths[i];
  }
}

void RowBlock::appendRecord(std::vector<char>* out) const {
  if (!bases_.empty()) {
    appendCopiedRecord(out);
    return;
  }
  std::uint32_t rows = static_cast<std::uint32_t>(rows_);
  std::uint32_t cols = static_cast<std::uint32_t>(columnCount_);
  std::uint64_t bytes = used_;
  std::size_t start = out->size();
  std::size_t pointers = pointers_;
  out->resize(start + kHeaderBytes + used_ + 4 * pointers);
  char* p = out->data() + start;
  std::memcpy(p, &rows, 4);
  std::memcpy(p + 4, &cols, 4);
  std::memcpy(p + 8, &bytes, 8);
  p += kHeaderBytes;
  if (used_) std::memcpy(p, data_.get(), used_);
  p += used_;
  for (std::size_t i = 0; i < pointers; ++i) {
    // Valid only because a block without bases has every pointer inside its own buffer; blocks
    // with bases left above.
    std::uint32_t offset = static_cast<std::uint32_t>(columns_[i] - data_.get());
    std::memcpy(p + 4 * i, &offset, 4);
  }
}

std::unique_ptr<RowBlock> RowBlock::fromRecord(const char* record, std::size_t size,
                                               std::shared_ptr<const RowMeta> meta) {
  if (size < kHeaderBytes) return nullptr;
  std::uint32_t rows, cols;
  std::uint64_t bytes;
  std::memcpy(&rows, record, 4);
  std::memcpy(&cols, record + 4, 4);
  std::memcpy(&bytes, record + 8, 8);
  std::uint64_t pointers = static_cast<std::uint64_t>(rows) * cols;
  if (bytes > size || kHeaderBytes + bytes + 4 * pointers != size) return nullptr;
  // The constructor requires a capacity above 0, so a record without value bytes still gets one
  // byte.
  auto block =
      std::make_unique<RowBlock>(bytes ? bytes : 1, static_cast<int>(cols), std::move(meta));
  const char* data = record + kHeaderBytes;
  if (bytes) std::memcpy(block->data_.get(), data, bytes);
  block->used_ = bytes;
  block->rows_ = static_cast<int>(rows);
  block->growPointers(pointers);
  block->pointers_ = pointers;
  const char* offsets = data + bytes;
  for (std::uint64_t i = 0; i < pointers; ++i) {
    std::uint32_t offset;
    std::memcpy(&offset, offsets + 4 * i, 4);
    // A value takes at least one byte, so an offset equal to the data size is already outside.
    if (offset >= bytes) return nullptr;
    block->columns_[i] = block->data_.get() + offset;
  }
  return block;
}
