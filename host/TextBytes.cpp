/*
 * Converts text between QString and encoded column values, keeping null apart from empty in both
 * directions. Encoded results go into the caller's buffer or into a RowBuffer.
 */
#include "host/api/TextBytes.h"

#include <cstring>

#include "host/api/ColumnValue.h"
#include "host/api/RowBuffer.h"

using namespace kestrilo;

int bytesFromQString(char* out, const QString& text) {
  if (text.isNull()) {
    out[0] = static_cast<char>(kNullU);
    return 1;
  }
  return writeText(out, reinterpret_cast<const char16_t*>(text.utf16()), text.size());
}

char* bytesFromQString(RowBuffer* arena, const QString& text) {
  // Null takes no arena space: the shared constant itself is returned, so callers must not write
  // through the result.
  if (text.isNull()) return const_cast<char*>(kNullUValue);
  char* out = arena->alloc(encodedTextSize(text.size()));
  bytesFromQString(out, text);
  return out;
}

char* bytesFrombytes(RowBuffer* arena, const char* value) {
  int len = encodedTextLength(value);
  char* out = arena->alloc(len);
  std::memcpy(out, value, len);
  return out;
}

QString qStringFromBytes(const char* value) {
  int length;
  const char* units = textUnits(value, &length);
  // A negative length stands for null.
  if (length < 0) return QString();
  if (length == 0) return QString("");
  QString s(length, Qt::Uninitialized);
  std::memcpy(s.data(), units, 2 * static_cast<std::size_t>(length));
  return s;
}
