/*
 * Turns one raw record into encoded column values laid end to end in the caller's buffer. The
 * constructor works out each field's prefix room and the worst-case size of a record once, so
 * decode() writes without checking the space left. decode() walks the fields in order, starts each
 * stored value right after the previous one and changes no member.
 */
#include "actions/files/FixedWidthRecord.h"

#include <algorithm>
#include <cstring>

#include "host/api/ColumnValue.h"

namespace kestrilo::files {

FixedWidthRecordDecoder::FixedWidthRecordDecoder(const FixedWidthLayout& layout,
                                                 int outputColumns) {
  for (int i = 0; i < outputColumns; ++i) {
    Field f;
    f.definition = layout.fields[i];
    if (f.definition.kind == FieldKind::kNumber) {
      maxValueBytes_ += f.definition.metaType == 'K' ? 4 : 8;
    } else {
      // Sized for the worst case: a packed field of width 3 counts as 6 units, so 12 bytes plus
      // the longest prefix.
      const int units = maxUnits(f.definition.kind, f.definition.width);
      f.room = textPrefixSize(static_cast<std::uint32_t>(units) + 1);
      maxValueBytes_ += static_cast<std::size_t>(f.room) + 2 * static_cast<std::size_t>(units);
    }
    fields_.push_back(std::move(f));
  }
}

std::size_t FixedWidthRecordDecoder::decode(const unsigned char* record, int available, char* out,
                                            const char** cols, RecordProblems* problems) const {
  char* p = out;
  const int n = static_cast<int>(fields_.size());
  for (int i = 0; i < n; ++i) {
    const FieldDefinition& f = fields_[i].definition;
    // Negative when the record ends before the field: with 10 bytes available and a start of 12 it
    // is -2. A number then becomes null, and other kinds must leave before converting.
    const int have = std::min(f.width, available - f.start);
    if (f.kind == FieldKind::kNumber) {
      const int size = f.metaType == 'K' ? 4 : 8;
      if (have == f.width)
        f.read(record + f.start, p);
      else
        std::memset(p, 0xFF, static_cast<std::size_t>(size));  // the null K or F value
      cols[i] = p;
      p += size;
      continue;
    }
    if (f.start >= available) {
      cols[i] = kNullUValue;
      continue;
    }
    const int room = fields_[i].room;
    char* units = p + room;
    bool problem = false;
    int count;
    if (f.kind == FieldKind::kText)
      count = decodeText(encoding_, record + f.start, have, units, &problem);
    else if (f.kind == FieldKind::kPacked)
      count = decodePacked(record + f.start, f.width, have == f.width, units, &problem);
    else
      count = decodeZoned(record + f.start, have, units, &problem);
    // The count is tested before it grows, so column and offset stay those of the first problem,
    // even over several records sharing one RecordProblems.
    if (problem && problems->count++ == 0) {
      problems->column = i;
      problems->offset = f.start;
    }
    if (count < 0) {
      cols[i] = kNullUValue;
      continue;
    }
    const int prefix = textPrefixSize(static_cast<std::uint32_t>(count) + 1);
    if (prefix < room) std::memmove(p + prefix, units, 2 * static_cast<std::size_t>(count));
    writeTextPrefix(p, static_cast<std::uint32_t>(count) + 1);
    cols[i] = p;
    p += prefix + 2 * count;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace kestrilo::files
