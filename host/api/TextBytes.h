#pragma once
// Conversions between QString and encoded U-values (host/api/ColumnValue.h).

#include <QString>

class RowBuffer;

// REQUIRES for the encoders: text.size() <= kestrilo::kMaxTextUnits (2^28 - 2).
// Encodes `text` into `arena` and returns the value; a null QString gives the U null.
char* bytesFromQString(RowBuffer* arena, const QString& text);
// Encodes into `out`, which must hold kestrilo::encodedTextSize(text.size()) bytes; returns
// the bytes written.
int bytesFromQString(char* out, const QString& text);
// Copies an encoded U-value into `arena`.
char* bytesFrombytes(RowBuffer* arena, const char* value);
// Decodes a U-value; the null text gives a null QString, the empty text an empty one.
QString qStringFromBytes(const char* value);
