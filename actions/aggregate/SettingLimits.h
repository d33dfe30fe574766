#pragma once
// The ranges of whole-number settings that an action's steps rely on but that the element
// may hold outside them (a window of no row, a negative count, ...). The actions check them
// at their first step, before they read a row, so that such a run stops at once instead of
// giving output that means nothing.

#include <QString>

class ActionItem;

namespace kestrilo {

// True (the run aborted) when `value` is outside [minimum, maximum], after the error
// "ERROR in 'TYPE': the setting NAME='VALUE' is not allowed: RULE.\n" with TYPE the box type.
bool settingOutOfRange(ActionItem* action, const char* name, long long value, long long minimum,
                       long long maximum, const QString& rule);

}  // namespace kestrilo
