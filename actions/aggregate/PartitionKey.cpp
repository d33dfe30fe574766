/*
 * Splits grouped input into runs by comparing each row's key with one kept copy, which is replaced
 * only when a new run begins. reset() must come before the first startsPartition(), as it sets the
 * type used to read the encoded bytes. The two free functions check an action's key column and
 * whether it may run in parallel.
 */
#include "actions/aggregate/PartitionKey.h"

#include <cstring>

#include "actions/aggregate/PartitionValue.h"
#include "host/api/ActionFailure.h"
#include "host/api/ActionItem.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/api/OneRow.h"

namespace kestrilo {

void PartitionKey::reset(char metaType, Equality equality) {
  type_ = metaType;
  equality_ = equality;
  kept_.clear();
}

void PartitionKey::release() {
  kept_.clear();
  kept_.shrink_to_fit();
}

// Reads kept_ without a size test, so the caller must make sure a value is kept, as
// startsPartition() does.
bool PartitionKey::sameAsKept(const char* value) const {
  if (equality_ == Equality::kText && type_ != 'K' && type_ != 'F') {
    // col reads the null text and the empty text alike, as an empty QString.
    const bool blank = textLength(value) <= 0;
    const bool keptBlank = textLength(kept_.data()) <= 0;
    // Once either side is blank, they match only if both are; the comparison below would tell null
    // from empty.
    if (blank || keptBlank) return blank && keptBlank;
  }
  return samePartitionValue(type_, value, kept_);
}

bool PartitionKey::startsPartition(const char* value) {
  if (!kept_.empty() && sameAsKept(value)) return false;
  keepPartitionValue(type_, value, &kept_);
  return true;
}

bool resolveGroupedKey(ActionItem* action, const OneRow& first, const QString& key, char checkSort,
                       int* index) {
  *index = -1;
  if (key.isEmpty()) return false;
  const int column = first.getIndexOfColumn(key);
  if (column < 0)
    return abortWithError(action, QString("ERROR: column '%1' not found.\n").arg(key));
  const std::vector<SortInfos>& sorts = first.sortInfos();
  if (!sorts.empty() && sorts[0].column == column) {
    const char type = sorts[0].sortType;
    // The zero type is tested apart because strchr also finds the string's terminating zero.
    if (checkSort && (type == 0 || !std::strchr("09AZID", type)))
      return abortWithError(action, "ERROR: unsupported sort-type.");
  } else if (checkSort) {
    return abortWithError(
        action,
        QString("ERROR: the input table on pin 0 is not sorted on column '%1'.\n").arg(key));
  }
  *index = column;
  return false;
}

bool allowsParallelOnKey(ActionItem* action, const QString& partitionColumn, const QString& key,
                         char allowMultithread, const char* name) {
  // Without the empty test, an empty key would match an empty partition column.
  if (allowMultithread || (!key.isEmpty() && partitionColumn == key)) return true;
  MainUI::addLog(1, QString("Error in '%1': Please select the column '%2' as partition-column to "
                            "be able to run '%1' in parallel.")
                        .arg(QString::fromLatin1(name), key));
  action->hasError = 1;
  return false;
}

}  // namespace kestrilo
