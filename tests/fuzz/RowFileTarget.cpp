// The row-file reader on arbitrary bytes: read to its end row by row or a block at a time,
// with the read-ahead thread or without, skipping damaged blocks or stopping at them. Every
// value it gives is walked, so that a row pointing outside its block is seen.

#include <cstring>
#include <memory>

#include "host/api/CItemHDReader.h"
#include "host/api/ColumnValue.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

namespace kestrilo_fuzz {

namespace {

// Touches every byte of every value of a row (a sanitizer sees a read outside the block).
std::uint64_t walkRow(const RowMeta& meta, char* const* columns) {
  std::uint64_t sum = 0;
  for (int i = 0; i < meta.columnCount(); ++i) {
    const char* v = columns[i];
    const int n = kestrilo::encodedLength(meta.metas[i].type, v);
    for (int k = 0; k < n; ++k) sum += static_cast<unsigned char>(v[k]);
  }
  return sum;
}

// The rows of a block taken whole must be well formed: their values end exactly at its end.
void checkRawRows(const RowMeta& meta, const char* block, std::size_t bytes, std::uint32_t rows) {
  std::size_t at = 0;
  for (std::uint32_t r = 0; r < rows; ++r)
    for (int i = 0; i < meta.columnCount(); ++i) {
      const char type = meta.metas[i].type;
      std::size_t n = type == 'K' ? 4 : type == 'F' ? 8 : 0;
      if (n == 0) {
        // The prefix itself must lie inside the block: up to the first byte with its top bit
        // set, four bytes at most.
        std::size_t prefix = 1;
        while (prefix < 4 && at + prefix <= bytes &&
               (static_cast<unsigned char>(block[at + prefix - 1]) & 0x80) == 0)
          ++prefix;
        if (prefix > bytes - at)
          fuzzFailure(QString("row %1 column %2: a text prefix past the block").arg(r).arg(i));
        n = static_cast<std::size_t>(kestrilo::encodedTextLength(block + at));
      }
      if (n > bytes - at)
        fuzzFailure(QString("row %1 column %2: a value past the end of a block of %3 bytes")
                        .arg(r)
                        .arg(i)
                        .arg(bytes));
      at += n;
    }
  if (at != bytes)
    fuzzFailure(QString("%1 rows end at byte %2 of a block of %3").arg(rows).arg(at).arg(bytes));
}

}  // namespace

int rowFile(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t options = in.byte();
  const QString path = scratchFile("input.rows", in.rest(), in.restSize());
  PinOutMetaData meta;
  CItemHDReader reader(&meta);
  const int buffers = (options & 1) ? 2 : 1;
  const bool skip = (options & 2) != 0;
  const bool blocks = (options & 4) != 0;
  int status = reader.init(nullptr, path, -1, buffers, false, skip);
  volatile std::uint64_t sink = 0;
  if (!kestrilo::rowfile::isFatalRowFileStatus(status)) {
    for (;;) {
      if (blocks && reader.rowsRead() > 0) {
        std::unique_ptr<char[]> block;
        std::size_t bytes = 0;
        std::uint32_t rows = 0;
        if (!reader.takeBlock(&block, &bytes, &rows)) break;
        checkRawRows(meta, block.get(), bytes, rows);
        continue;
      }
      OneRow* row = reader.readFromHD();
      if (!row) break;
      if (row->count() != meta.columnCount())
        fuzzFailure(QString("a row of %1 columns from a file of %2")
                        .arg(row->count())
                        .arg(meta.columnCount()));
      sink = sink + walkRow(meta, row->columns());
    }
  }
  reader.closeHD();
  endOfInput();
  return 0;
}

}  // namespace kestrilo_fuzz
