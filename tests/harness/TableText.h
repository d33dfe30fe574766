#pragma once
// Tables written as text, for action tests.
//
// Header: "name:T,name:T,... sort=name:S,name:S" with T one of K F U and S a sort type
// ('0' '9' 'A' 'Z' 'I' 'D'); the sort part is optional.
// Row: fields separated by commas, one per column:
//   \N              the null of the column's meta-type
//   "..."           quoted: the text between the quotes, "" for one quote; the only way to
//                   write a text holding a comma, a quote, or a text that reads \N
//   K               unsigned decimal 0..4294967295
//   F               a decimal number, nan (the default quiet NaN), inf, -inf, or 0x and 16 hex
//                   digits for an exact bit pattern (other NaNs)
//   U               the text as written; an empty field is the empty text
// Texts are UTF-8 in the source. formatValue writes values back in the same form: the empty
// text as "", NaNs other than the default one in the 0x form.

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "host/api/MetaInfo.h"

namespace harness {

// Parses a header into *meta; false and *error on a bad header.
bool parseHeader(const QString& header, RowMeta* meta, QString* error);
// Writes a description back as a header: "a:K,b:U sort=a:0".
QString formatHeader(const RowMeta& meta);

// Splits a row into its fields; `quoted` tells which fields were quoted. False on an
// unterminated quote.
bool splitRow(const QString& row, QStringList* fields, std::vector<bool>* quoted, QString* error);
// Encodes one field for meta-type `type` into *out (appending). False and *error when the
// field does not fit the type.
bool encodeField(char type, const QString& field, bool quoted, std::string* out, QString* error);
// Encodes a whole row: the concatenated values and their start offsets.
bool encodeRow(const RowMeta& meta, const QString& row, std::string* values,
               std::vector<int>* offsets, QString* error);

QString formatValue(char type, const char* value);
// The row in text form, fields joined by commas.
QString formatRow(const RowMeta& meta, const std::vector<std::string>& values);
// Re-writes a row text in the canonical form formatValue gives (1.50 becomes 1.5); the text
// unchanged when it does not parse.
QString canonicalRow(const RowMeta& meta, const QString& row);

}  // namespace harness
