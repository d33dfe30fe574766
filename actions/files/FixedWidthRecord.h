#pragma once
// FixedWidthRecord: ReadSquareFiles' decoding of one record into the engine's encoded values
// (host/api/ColumnValue.h), shared by the sequential read and the decoding workers
// (actions/files/FixedWidthPipeline.h), so that both give the same bytes.
//
// Per output column, in definition order: a number reads its bytes into a K or F value
// (null when the record is cut before its last byte); a text, packed or zoned field is
// converted (actions/files/FixedWidthText.h) into a U value, null when the record ends before
// the field starts or the conversion gives null.
//
// Thread safety: decode() is const and may run on several threads at once.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "actions/files/FixedWidthLayout.h"
#include "actions/files/FixedWidthText.h"

namespace kestrilo::files {

// Conversion problems of the fields decoded: how many, and where the first one is.
struct RecordProblems {
  int count = 0;
  int column = -1;  // output column of the first
  int offset = 0;   // its field's offset in the record
};

class FixedWidthRecordDecoder {
 public:
  // REQUIRES: outputColumns <= layout.fields.size(); the code pages are loaded.
  FixedWidthRecordDecoder(const FixedWidthLayout& layout, int outputColumns);

  void setEncoding(TextEncoding encoding) { encoding_ = encoding; }
  TextEncoding encoding() const { return encoding_; }
  int columns() const { return static_cast<int>(fields_.size()); }
  // The most bytes decode() writes for one record.
  std::size_t maxValueBytes() const { return maxValueBytes_; }

  // Decodes the first `available` bytes of a record (fewer than its length only for the
  // last record of a file): values written at `out` (room for maxValueBytes()), one pointer
  // per output column in cols (into out, or at a shared null value). Returns the bytes
  // written; problems are added to *problems.
  std::size_t decode(const unsigned char* record, int available, char* out, const char** cols,
                     RecordProblems* problems) const;

 private:
  struct Field {
    FieldDefinition definition;
    int room = 0;  // bytes kept for a text value's prefix (its longest)
  };
  std::vector<Field> fields_;
  TextEncoding encoding_ = TextEncoding::kCodePage1252;
  std::size_t maxValueBytes_ = 0;
};

}  // namespace kestrilo::files
