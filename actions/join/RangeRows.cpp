/*
 * Stores rows in order as parts, which are either byte chunks it owns or column arrays kept alive
 * by a shared owner. reset comes first, as it sets the types and chunk size that append relies on.
 * Chunks carry no index of their values: pointChunk, pointAll and pointRows find each one again by
 * walking the lengths.
 */
#include "actions/join/RangeRows.h"

#include <algorithm>
#include <cstring>

#include "host/api/ColumnValue.h"

namespace kestrilo {
void RangeRows::reset(const char* types, int columns, std::size_t chunkBytes) {
  types_ = types;
  columns_ = columns;
  chunkBytes_ = chunkBytes;
  chunks_.clear();
  parts_.clear();
  lengths_.assign(static_cast<std::size_t>(columns), 0);
  values_.assign(static_cast<std::size_t>(columns), nullptr);
  rows_ = 0;
  bytes_ = 0;
}

void RangeRows::clear() {
  if (chunks_.size() > 1) chunks_.resize(1);
  parts_.clear();
  if (!chunks_.empty()) {
    chunks_[0].used = 0;
    chunks_[0].rows = 0;
    // The kept chunk needs a part again, or roomFor would open a new one; with 0 rows it adds
    // nothing to a walk.
    parts_.push_back(Part{0, nullptr, 0, nullptr});
  }
  rows_ = 0;
  bytes_ = 0;
}

// The last chunk while it is the last part and has room; else a new one.
RangeRows::Chunk& RangeRows::roomFor(std::size_t bytes) {
  const bool lastIsChunk = !parts_.empty() && parts_.back().chunk >= 0;
  // After a held part a new chunk starts even if the last one has room, since rows added there
  // would come before the held ones. With 1000-byte chunks, a 150-byte row after 900 used bytes
  // also opens one, and a 3000-byte row gets a chunk of its own size.
  if (!lastIsChunk || chunks_.back().used + bytes > chunks_.back().capacity) {
    Chunk chunk;
    chunk.capacity = std::max(chunkBytes_, bytes);
    chunk.data.reset(new char[chunk.capacity]);  // not zero-filled: every byte is written
    chunks_.push_back(std::move(chunk));
    parts_.push_back(Part{static_cast<int>(chunks_.size() - 1), nullptr, 0, nullptr});
  }
  return chunks_.back();
}

const char* RangeRows::append(char* const* cols, int column) {
  std::size_t bytes = 0;
  // The whole row is measured first, so that roomFor can place it unbroken in one chunk.
  for (int c = 0; c < columns_; ++c) {
    const char* v = cols[c] ? cols[c] : nullValueFor(types_[c]);
    const int length = types_[c] == 'K' ? 4 : types_[c] == 'F' ? 8 : encodedTextLength(v);
    values_[c] = v;
    lengths_[c] = length;
    bytes += static_cast<std::size_t>(length);
  }
  Chunk& chunk = roomFor(bytes);
  char* out = chunk.data.get() + chunk.used;
  const char* kept = out;
  // Values that lie back to back (the columns of one input row) go over in one copy.
  for (int c = 0; c < columns_;) {
    const char* from = values_[c];
    std::size_t span = static_cast<std::size_t>(lengths_[c]);
    int end = c + 1;
    for (; end < columns_ && values_[end] == from + span; ++end)
      span += static_cast<std::size_t>(lengths_[end]);
    // With a 'K' value at 100 and an 'F' value at 104, the span is 12 bytes, and a `column` naming
    // the second gives out + 4.
    if (column >= c && column < end) kept = out + (values_[column] - from);
    copyValueBytes(out, from, span);
    out += span;
    c = end;
  }
  chunk.used += bytes;
  ++chunk.rows;
  ++rows_;
  bytes_ += bytes;
  return kept;
}

const char* RangeRows::appendRaw(const char* data, std::size_t bytes, int rows) {
  if (rows <= 0) return nullptr;
  Chunk chunk;
  chunk.capacity = std::max<std::size_t>(bytes, 1);
  chunk.data.reset(new char[chunk.capacity]);  // not zero-filled: every byte is written
  std::memcpy(chunk.data.get(), data, bytes);
  chunk.used = bytes;
  chunk.rows = rows;
  const char* copy = chunk.data.get();
  chunks_.push_back(std::move(chunk));
  parts_.push_back(Part{static_cast<int>(chunks_.size() - 1), nullptr, 0, nullptr});
  rows_ += rows;
  bytes_ += bytes;
  return copy;
}

void RangeRows::hold(std::shared_ptr<const void> owner, char* const* columns, int rows,
                     std::size_t bytes) {
  parts_.push_back(Part{-1, columns, rows, std::move(owner)});
  rows_ += rows;
  bytes_ += bytes;
}

std::vector<RangeRows::Chunk> RangeRows::takeChunks() {
  std::vector<Chunk> out;
  // The memory moves with its chunk, so pointers to the values stay good while the receiver keeps
  // the chunks.
  out.swap(chunks_);
  parts_.clear();
  rows_ = 0;
  bytes_ = 0;
  return out;
}

void RangeRows::pointChunk(std::size_t chunk, std::vector<char*>* out) const {
  const Chunk& c = chunks_[chunk];
  pointRows(c.data.get(), c.rows, types_, columns_, out);
}

void RangeRows::pointAll(std::vector<char*>* out) const {
  out->resize(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_));
  char** to = out->data();
  for (const Part& part : parts_) {
    if (part.chunk < 0) {
      // Held rows already have their pointers, so these are copied as they are, rows times columns
      // of them.
      const std::size_t n = static_cast<std::size_t>(part.rows) * columns_;
      std::memcpy(to, part.columns, n * sizeof(char*));
      to += n;
      continue;
    }
    const Chunk& c = chunks_[part.chunk];
    const char* at = c.data.get();
    for (int r = 0; r < c.rows; ++r)
      for (int col = 0; col < columns_; ++col) {
        *to++ = const_cast<char*>(at);
        at += types_[col] == 'K' ? 4 : types_[col] == 'F' ? 8 : encodedTextLength(at);
      }
  }
}

void RangeRows::pointRows(const char* data, int rows, const char* types, int columns,
                          std::vector<char*>* out) {
  out->resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
  char* at = const_cast<char*>(data);
  char** to = out->data();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      *to++ = at;
      // The type or the value itself tells where the next one begins: with types 'K' and 'F', row
      // 0 has its values at 0 and 4, and row 1 starts at 12.
      at += types[c] == 'K' ? 4 : types[c] == 'F' ? 8 : encodedTextLength(at);
    }
}

}  // namespace kestrilo
