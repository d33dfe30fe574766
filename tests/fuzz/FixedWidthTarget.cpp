// ReadSquareFiles' fixed-width definitions on arbitrary text (the bytes up to the first line
// break, the first byte choosing the text encoding) and records decoded with the layout (the
// bytes after it, the last record cut short as at the end of a file), field by field as the
// action decodes them.

#include <QString>
#include <vector>

#include "actions/files/FixedWidthLayout.h"
#include "actions/files/FixedWidthText.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

namespace kestrilo_fuzz {

namespace {

using kestrilo::files::FieldKind;
using kestrilo::files::FixedWidthLayout;
using kestrilo::files::TextEncoding;

void decodeRecord(const FixedWidthLayout& layout, TextEncoding encoding,
                  const unsigned char* record, int available) {
  std::vector<char16_t> units;
  char slot[8];
  for (const auto& f : layout.fields) {
    if (f.start > layout.recordLength || f.width < 0 || f.start + f.width > layout.recordLength)
      fuzzFailure(QString("field '%1' at %2, %3 bytes, outside a record of %4")
                      .arg(f.text)
                      .arg(f.start)
                      .arg(f.width)
                      .arg(layout.recordLength));
    const int n = std::min(f.width, available - f.start);
    if (f.kind == FieldKind::kNumber) {
      if (n == f.width) f.read(record + f.start, slot);
      continue;
    }
    if (f.start >= available) continue;
    // Room for the bytes there are: a packed field cut short is null, so n bytes is enough.
    units.assign(2 * static_cast<std::size_t>(n) + 2, 0);
    bool problem = false;
    int count;
    if (f.kind == FieldKind::kText)
      count = kestrilo::files::decodeText(encoding, record + f.start, n, units.data(), &problem);
    else if (f.kind == FieldKind::kPacked)
      count = kestrilo::files::decodePacked(record + f.start, f.width, n == f.width, units.data(),
                                            &problem);
    else
      count = kestrilo::files::decodeZoned(record + f.start, n, units.data(), &problem);
    if (count > 2 * n + 2)
      fuzzFailure(
          QString("field '%1' of %2 bytes decoded to %3 code units").arg(f.text).arg(n).arg(count));
  }
}

}  // namespace

int fixedWidth(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  static const TextEncoding kEncodings[] = {TextEncoding::kCodePage1252, TextEncoding::kUtf8,
                                            TextEncoding::kEbcdic037};
  const TextEncoding encoding = kEncodings[in.byte() % 3];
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
  const auto* records = reinterpret_cast<const unsigned char*>(rest) + definitionBytes;
  std::size_t left = in.restSize() - definitionBytes;
  if (left > 0) ++records, --left;  // the line break
  // A huge layout still decodes one record, cut short by the end of the input.
  while (left > 0) {
    const std::size_t take =
        std::min<std::size_t>(left, static_cast<std::size_t>(layout.recordLength));
    std::vector<unsigned char> record(records, records + take);
    decodeRecord(layout, encoding, record.data(), static_cast<int>(take));
    records += take;
    left -= take;
  }
  endOfInput();
  return 0;
}

}  // namespace kestrilo_fuzz
