#pragma once
// Column names given as rows: the actions that take more columns from an input pin read
// every row of it at their first step, each row naming one column in its column 0.

#include <QStringList>

class ActionItem;

namespace kestrilo {

// Appends the text of column 0 of every row of `pin` (col: a null value gives a null text).
// Sets activityState to 10 before each row, as a step that drains a pin does. True when the
// run stopped meanwhile (another instance's error): the caller's step returns true.
bool readNamesFromPin(ActionItem* action, int pin, QStringList* names);

}  // namespace kestrilo
