/*
 * Drains a pin into a list of names, testing for a stopped run before the null row because either
 * can end the loop.
 */
#include "actions/aggregate/NamesFromPin.h"

#include "host/api/ActionFailure.h"
#include "host/api/ActionItem.h"

namespace kestrilo {

bool readNamesFromPin(ActionItem* action, int pin, QStringList* names) {
  for (;;) {
    action->activityState = 10;
    OneRow* row = action->getNextRowFromInPin(pin);
    if (runStopped(action)) return true;
    if (!row) return false;
    names->append(row->count() > 0 ? row->col(0) : QString());
  }
}

}  // namespace kestrilo
