/*
 * Turns column names into column indexes, and rows into the bytes a digest reads.
 * selectFingerprintColumns resolves the element's names and those gathered by readPinNames against
 * the first row, and DigestRecord::build sorts the resulting indexes by type. After that,
 * capacity() sizes a buffer for a row and write() fills it, both relying on the groups build()
 * left.
 */
#include "actions/text/FingerprintColumns.h"

#include <cstring>

#include "host/api/ActionFailure.h"
#include "host/api/ActionItem.h"
#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"

using namespace kestrilo;

bool readPinNames(ActionItem* owner, int pin, QStringList* names) {
  for (OneRow* row = owner->getNextRowFromInPin(pin); row; row = owner->getNextRowFromInPin(pin)) {
    owner->activityState = 10;
    if (runStopped(owner)) return true;
    if (row->count() < 1) continue;
    const QString name = row->col(0).trimmed();
    if (!name.isEmpty()) names->append(name);
  }
  // A null row ends the loop too, so the stop is tested once more.
  return runStopped(owner);
}

bool selectFingerprintColumns(ActionItem* owner, const OneRow& first, const QStringList& list,
                              const QStringList& pinNames, bool minusMode, bool noError,
                              const SelectionMessages& messages, std::vector<int>* selection) {
  std::vector<char> taken(first.count(), 0);
  selection->clear();
  auto take = [&](const QString& name) {
    const int column = first.getIndexOfColumn(name);
    if (column < 0) {
      if (!noError) {
        abortWithError(owner, messages.missing.arg(name));
        return false;
      }
      logWarning(owner, messages.missingWarning.arg(name));
      return true;
    }
    if (taken[column]) return true;
    taken[column] = 1;
    if (!minusMode) selection->push_back(column);
    return true;
  };
  // With columns a, b, c, d, the list d, b and the pin name a, this selects 1, 3, 0; with
  // minusMode it selects 2.
  for (int i = list.size() - 1; i >= 0; --i)
    if (!take(list[i])) return false;
  for (const QString& name : pinNames)
    if (!take(name)) return false;
  if (minusMode)
    for (int c = 0; c < first.count(); ++c)
      if (!taken[c]) selection->push_back(c);
  if (selection->empty()) {
    abortWithError(owner, messages.empty);
    return false;
  }
  return true;
}

void DigestRecord::build(const OneRow& first, const std::vector<int>& selection) {
  k_.clear();
  f_.clear();
  u_.clear();
  for (int c : selection) {
    const char type = first.getMetaType(c);
    (type == 'K' ? k_ : type == 'F' ? f_ : u_).push_back(c);
  }
}

// One K, one F and texts of 3 and 5 encoded bytes give 4 + 8 + 1 + 4 + 6 = 23; write() then uses
// 21 bytes with the zero byte and 20 without.
int DigestRecord::capacity(const OneRow& row) const {
  int bytes = 4 * static_cast<int>(k_.size()) + 8 * static_cast<int>(f_.size()) + 1;
  for (int c : u_) bytes += encodedTextLength(row.colPtr(c)) + 1;
  return bytes;
}

char* DigestRecord::write(const OneRow& row, char* dest, bool zeroAfterTexts) const {
  for (int c : k_) {
    std::memcpy(dest, row.colPtr(c), 4);
    dest += 4;
  }
  for (int c : f_) {
    std::memcpy(dest, row.colPtr(c), 8);
    dest += 8;
  }
  for (std::size_t i = 0; i < u_.size(); ++i) {
    const char* value = row.colPtr(u_[i]);
    const int length = encodedTextLength(value);
    std::memcpy(dest, value, length);
    dest += length;
    if (zeroAfterTexts && i + 1 < u_.size()) *dest++ = 0;
  }
  return dest;
}
