#pragma once
// RangeRows: rows of one pin kept past the pin's next read: the key ranges of Join's parallel
// path (read on other threads), the master rows the in-memory lookups read ahead.
//
// The rows are parts in order, each either copied or held:
//  - copied rows are raw rows: the encoded values of a row back to back
//    (host/api/ColumnValue.h), row after row, in the pin's column order, in chunks that never
//    move once written:
//      chunk := row{rows}        ; at most `chunkBytes` bytes, or one row alone when larger
//      row   := value{columns}   ; 'K' 4 bytes, 'F' 8 bytes, every other meta-type a U-value
//  - held rows are the engine's own rows of a run (BlockIO::RowRun), kept valid by the run's
//    owner, which the part holds: nothing is copied.
// A pointer to a kept value stays valid until reset, clear or destruction.
//
// Thread safety: one thread fills the rows; after that any number of threads may read them.

#include <cstddef>
#include <memory>
#include <vector>

namespace kestrilo {

class RangeRows {
 public:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t used = 0;
    std::size_t capacity = 0;
    int rows = 0;
  };
  // One part: chunk `chunk` of chunks(), or (chunk < 0) `rows` held rows whose column arrays
  // start at `columns` (rows * columns() pointers, row after row).
  struct Part {
    int chunk = -1;
    char* const* columns = nullptr;
    int rows = 0;
    std::shared_ptr<const void> owner;
  };

  // Forgets every row. `types` (one meta-type per column) must outlive the rows.
  // REQUIRES: columns > 0, chunkBytes > 0.
  void reset(const char* types, int columns, std::size_t chunkBytes);

  // Forgets every row but keeps the first chunk's memory for the next ones.
  void clear();

  // Copies one row; a null column pointer stands for the null of its meta-type. Returns the
  // copy of column `column`'s value. Throws std::bad_alloc when no memory is left.
  const char* append(char* const* cols, int column);
  // Copies `rows` raw rows of `bytes` bytes, as one chunk of their own; returns the copy.
  const char* appendRaw(const char* data, std::size_t bytes, int rows);
  // Keeps `rows` rows of a run in place (`columns`: their column arrays; `bytes`: the bytes of
  // their values), holding `owner`, which keeps them valid. REQUIRES: owner, rows > 0.
  void hold(std::shared_ptr<const void> owner, char* const* columns, int rows, std::size_t bytes);

  int rows() const { return rows_; }
  std::size_t bytes() const { return bytes_; }
  int columns() const { return columns_; }
  const char* types() const { return types_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }
  // Every part, in row order.
  const std::vector<Part>& parts() const { return parts_; }
  // Moves the chunks out (for a hand-over); the rows are forgotten, the settings kept.
  // REQUIRES: no held rows.
  std::vector<Chunk> takeChunks();

  // Points `out` (resized to rows * columns) at the values of chunk `chunk`'s rows, row after
  // row, as a block's pointer arrays.
  void pointChunk(std::size_t chunk, std::vector<char*>* out) const;
  // The same over every part, row after row.
  void pointAll(std::vector<char*>* out) const;
  // The same over raw rows of the given meta-types.
  static void pointRows(const char* data, int rows, const char* types, int columns,
                        std::vector<char*>* out);

 private:
  Chunk& roomFor(std::size_t bytes);

  const char* types_ = nullptr;
  int columns_ = 0;
  std::size_t chunkBytes_ = 0;
  std::vector<Chunk> chunks_;
  std::vector<Part> parts_;
  std::vector<int> lengths_;
  std::vector<const char*> values_;  // of the row being appended
  int rows_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace kestrilo
