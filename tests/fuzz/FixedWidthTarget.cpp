// ReadSquareFiles' fixed-width definitions on arbitrary text (the bytes up to the first line
// break, the first byte choosing the text encoding and how many columns are output), and
// records decoded with the layout by the action's decoder (the bytes after it, the last
// record cut short as at the end of a file). Each value must lie inside the bytes the decoder
// says it wrote, and those within its stated maximum.

#include <QString>
#include <vector>

#include "actions/files/FixedWidthLayout.h"
#include "actions/files/FixedWidthRecord.h"
#include "actions/files/FixedWidthText.h"
#include "host/api/ColumnValue.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

namespace kestrilo_fuzz {

namespace {

using kestrilo::files::FieldKind;
using kestrilo::files::FixedWidthLayout;
using kestrilo::files::FixedWidthRecordDecoder;
using kestrilo::files::TextEncoding;

// Layouts whose records need more value bytes than this are parsed but not decoded (the
// decoder's work does not depend on the widths; the memory does).
constexpr std::size_t kMaxDecodedBytes = 1 << 22;

void checkRecord(const FixedWidthLayout& layout, const FixedWidthRecordDecoder& decoder,
                 const char* out, std::size_t written, const char* const* cols) {
  if (written > decoder.maxValueBytes())
    fuzzFailure(QString("a record decoded to %1 bytes, more than the %2 announced")
                    .arg(written)
                    .arg(decoder.maxValueBytes()));
  for (int i = 0; i < decoder.columns(); ++i) {
    const char type = layout.fields[i].metaType;
    const char* v = cols[i];
    if (v == kestrilo::kNullUValue && type == 'U') continue;
    if (v < out || v >= out + written)
      fuzzFailure(QString("column %1 ('%2') points outside the record's values")
                      .arg(i)
                      .arg(layout.fields[i].text));
    const std::size_t length = static_cast<std::size_t>(kestrilo::encodedLength(type, v));
    if (length > static_cast<std::size_t>(out + written - v))
      fuzzFailure(QString("column %1 ('%2'): a value of %3 bytes past the end of the values")
                      .arg(i)
                      .arg(layout.fields[i].text)
                      .arg(length));
  }
}

}  // namespace

int fixedWidth(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t options = in.byte();
  static const TextEncoding kEncodings[] = {TextEncoding::kCodePage1252, TextEncoding::kUtf8,
                                            TextEncoding::kEbcdic037};
  static const bool loaded = [] {
    QString error;
    return kestrilo::files::loadCodePages(&error);
  }();
  if (!loaded) fuzzFailure("the code pages do not load");
  const auto* rest = reinterpret_cast<const char*>(in.rest());
  std::size_t definitionBytes = 0;
  while (definitionBytes < in.restSize() && rest[definitionBytes] != '\n') ++definitionBytes;
  const QString definitions = QString::fromLatin1(rest, static_cast<int>(definitionBytes));
  FixedWidthLayout layout;
  int bad = -1;
  if (!kestrilo::files::parseLayout(definitions, &layout, &bad) || layout.recordLength <= 0) {
    endOfInput();
    return 0;
  }
  // All columns, or all but the last (dropLastColumn).
  const int columns = static_cast<int>(layout.fields.size()) - ((options & 4) ? 1 : 0);
  FixedWidthRecordDecoder decoder(layout, columns);
  decoder.setEncoding(kEncodings[options % 3]);
  if (decoder.maxValueBytes() > kMaxDecodedBytes) {
    endOfInput();
    return 0;
  }
  std::vector<char> out(decoder.maxValueBytes() + 1);
  std::vector<const char*> cols(static_cast<std::size_t>(std::max(columns, 1)));
  const auto* records = reinterpret_cast<const unsigned char*>(rest) + definitionBytes;
  std::size_t left = in.restSize() - definitionBytes;
  if (left > 0) ++records, --left;  // the line break
  kestrilo::files::RecordProblems problems;
  while (left > 0) {
    const std::size_t take =
        std::min<std::size_t>(left, static_cast<std::size_t>(layout.recordLength));
    // A copy of exactly the record's bytes: a read past them is seen.
    std::vector<unsigned char> record(records, records + take);
    const std::size_t written =
        decoder.decode(record.data(), static_cast<int>(take), out.data(), cols.data(), &problems);
    checkRecord(layout, decoder, out.data(), written, cols.data());
    records += take;
    left -= take;
  }
  endOfInput();
  return 0;
}

}  // namespace kestrilo_fuzz
