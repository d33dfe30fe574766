/*
 * Tests a whole-number setting against a range and, outside it, aborts the run with the box type,
 * setting, value and rule.
 */
#include "actions/aggregate/SettingLimits.h"

#include "host/api/ActionFailure.h"
#include "host/api/ActionItem.h"

namespace kestrilo {

bool settingOutOfRange(ActionItem* action, const char* name, long long value, long long minimum,
                       long long maximum, const QString& rule) {
  // Both bounds are allowed: with minimum 1, 1 passes and 0 aborts.
  if (value >= minimum && value <= maximum) return false;
  return abortWithError(action, QString("ERROR in '%1': the setting %2='%3' is not allowed: %4.\n")
                                    .arg(QString::fromLatin1(action->getTypeName()),
                                         QString::fromLatin1(name), QString::number(value), rule));
}

}  // namespace kestrilo
