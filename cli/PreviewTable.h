#pragma once
// How `kestrilo preview` prints the rows it kept.
//
// Aligned table: a line of column names, a line of meta-types, a rule, then one line per row;
// numbers ('K', 'F') right-aligned, texts left-aligned, columns two spaces apart. A null value
// reads null; a text is shown as it is unless it could be misread (the empty text, "null",
// a text with a quote, a control character or blanks at either end): then it is quoted, with
// quotes doubled and control characters escaped (\n, \t, \r, \u0001). Cells wider than 48
// characters are cut with "…".
//
// CSV: exactly what WriteCSV would write for these rows (header line, null as an empty field,
// the empty text as "").

#include <QByteArray>
#include <QString>

#include "host/Status.h"

struct RowSample;

// REQUIRES: sample.meta set.
QString alignedTable(const RowSample& sample);
Status csvText(const RowSample& sample, QByteArray* out);
