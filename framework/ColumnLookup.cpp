/*
 * Resolves a column name to the first column of that name not yet claimed in the caller's flags,
 * claims it and returns its index. When none is left, the number of claimed matches passed over
 * tells which occurrence was wanted, and the message built from it is logged before -1 is
 * returned.
 */
#include "framework/ColumnLookup.h"

#include "host/api/MainUI.h"
#include "host/api/OneRow.h"

QString missingColumnOccurrenceMessage(const QString& name, int occurrence, int pinTag) {
  QString text = QString("An error occurred while initializing the Action '%1':\nThe column '")
                     .arg(pinTag != 0 ? "Append" : "SelectColumns") +
                 name + "'";
  if (occurrence == 2)
    text += "(second occurrence)";
  else if (occurrence == 3)
    text += "(third occurrence)";
  else if (occurrence >= 4)
    text += QString("(%1th occurrence)").arg(occurrence);
  text += QString(" is missing on input pin %1.\n").arg(pinTag != 0 ? pinTag - 1 : 0);
  return text;
}

int findColumnOccurrence(const OneRow& row, const QString& name, std::vector<char>* used,
                         int pinTag) {
  const std::vector<QString>& names = row.meta().names;
  const int count = row.meta().columnCount();
  if (static_cast<int>(used->size()) < count) used->resize(count, 0);
  int found = 0;
  for (int i = 0; i < count; ++i) {
    if (names[i] != name) continue;
    if (!(*used)[i]) {
      (*used)[i] = 1;
      return i;
    }
    // With two columns 'x' both claimed, found ends at 2 and the message says third occurrence.
    ++found;
  }
  MainUI::addLog(1, missingColumnOccurrenceMessage(name, found + 1, pinTag));
  return -1;
}
