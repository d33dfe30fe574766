#pragma once
// ColumnLookup: finding columns by name when a name may occur several times on a row.
//
// findColumnOccurrence gives repeated lookups of one name successive columns of that name: the
// k-th lookup of "x" in a series takes the k-th column named "x". A series shares one
// `used` vector (one flag per column of the row, all 0 at its start; resized when shorter).
//
// `pinTag` names the box and pin in the message: 0 for SelectColumns and input pin 0, p + 1
// for Append's input pin p. When no unused column of the name is left, the function logs at
// level 1 (MainUI::addLog)
//   "An error occurred while initializing the Action 'SelectColumns':\nThe column 'x'(second
//    occurrence) is missing on input pin 0.\n"
// ("Append" and pin p for a non-zero tag; "(second occurrence)", "(third occurrence)",
// "(4th occurrence)", ... when the name was found already used k - 1 >= 1 times) and returns
// -1. Stopping the run is the caller's part (host/api/ActionFailure.h, abortLoggedRun).

#include <QString>
#include <vector>

class OneRow;

int findColumnOccurrence(const OneRow& row, const QString& name, std::vector<char>* used,
                         int pinTag);

// The message above, for the `occurrence`-th lookup (1 for the first) of `name`.
QString missingColumnOccurrenceMessage(const QString& name, int occurrence, int pinTag);
