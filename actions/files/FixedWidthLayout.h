#pragma once
// FixedWidthLayout: the record layout of ReadSquareFiles, parsed from its definition list.
//
// Grammar of the list (comma-separated, numbered from 0):
//   definition := N                    a text field of N bytes (N a positive integer)
//               | code [order]         a binary number; order 'B' or 'L' (either case) reads
//                                      it big-endian, anything else little-endian
//               | ('B' | 'Z') [count]  a packed (B) or zoned (Z) decimal of count digits
//   code       := D (8-byte double) | F (4-byte float) | I (signed 32) | U (unsigned 32)
//               | L (signed 64) | S (signed 16)        -- all read as 'F'
//               | K (signed 32 bits kept) | H (unsigned 16)  -- read as 'K'
// Letters may be lower case. A packed field of n digits takes (n + 1) / 2 bytes, a zoned
// field n bytes; a missing or non-numeric count is 0. Each field starts where the previous
// one ends; the record length is the sum of all widths, at most kMaxRecordBytes.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace kestrilo::files {

enum class FieldKind : char { kText, kNumber, kPacked, kZoned };

// Reads a number of `width` bytes into an 8-byte slot: a double ('F') or a u32 ('K').
using NumberReader = void (*)(const unsigned char* bytes, char* slot);

struct FieldDefinition {
  FieldKind kind = FieldKind::kText;
  int start = 0;
  int width = 0;
  char metaType = 'U';          // 'F' or 'K' for numbers, 'U' otherwise
  NumberReader read = nullptr;  // numbers only
  QString text;                 // as written, for messages
};

struct FixedWidthLayout {
  std::vector<FieldDefinition> fields;
  int recordLength = 0;
  bool allText = true;  // every definition is a plain width
};

// Records longer than this are refused: the action holds a record, and twice its width in
// code units, in memory.
inline constexpr int kMaxRecordBytes = 1 << 24;

// Parses `definitions` into *layout; false with *badIndex set to the first definition that
// is not one of the forms above, or (*tooLong set, when given) the first one that takes the
// record past kMaxRecordBytes.
bool parseLayout(const QString& definitions, FixedWidthLayout* layout, int* badIndex,
                 bool* tooLong = nullptr);

}  // namespace kestrilo::files
