#pragma once
// OutputWidth: the widest output row a reshaping action describes. Flatten (categories times
// transposed columns) and Split (pieces of a first row, or a fixed count) take their width
// from data or settings; beyond this limit they stop the run with a message naming the box and
// what made the row so wide, instead of describing millions of columns.

#include <QString>

namespace kestrilo {

inline constexpr long long kMaxOutputColumns = 1LL << 20;

// "ERROR in 'BOX': WHY make N output columns, more than 1048576.\n"
inline QString tooManyColumnsMessage(const char* box, const QString& why, long long columns) {
  return QString("ERROR in '%1': %2 make %3 output columns, more than %4.\n")
      .arg(box, why)
      .arg(columns)
      .arg(kMaxOutputColumns);
}

}  // namespace kestrilo
