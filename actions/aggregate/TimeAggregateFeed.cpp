/*
 * Converts input rows into event records for the time-window engine and reports where one
 * partition gives way to the next. The handover has two stages: read() parks a new partition's
 * value in the pending buffers and returns kNewPartition, and startPartition() makes it current.
 * Until that second call, partitionText() still answers with the old partition, so results
 * belonging to it keep the right label.
 */
#include "actions/aggregate/TimeAggregateFeed.h"

#include <cmath>

#include "actions/aggregate/PartitionValue.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/TextBytes.h"

namespace kestrilo {

namespace {

// The value as an encoded text: texts as they are, numbers in the host's text form.
void encodeText(OneRow* row, int column, char type, std::string* out) {
  const char* v = row->colPtr(column);
  if (type != 'K' && type != 'F') {
    out->assign(v, v + encodedTextLength(v));
    return;
  }
  QString text = row->col(column);
  out->resize(encodedTextSize(static_cast<int>(text.size())));
  out->resize(bytesFromQString(out->data(), text));
}

}  // namespace

// The column types are taken once, from the first row, and used for every later row. A cleared
// started_ makes the first read report a new partition.
void TimeAggregateFeed::start(ActionItem* action, const FeedColumns& columns, OneRow* first) {
  action_ = action;
  columns_ = columns;
  first_ = first;
  started_ = false;
  types_.clear();
  for (int i = 0; i < first->count(); ++i) types_.push_back(first->getMetaType(i));
  currentText_.assign(1, static_cast<char>(kNullU));
}

void TimeAggregateFeed::release() {
  first_ = nullptr;
  std::vector<char>().swap(current_);
  std::vector<char>().swap(pending_);
  std::string().swap(currentText_);
  std::string().swap(pendingText_);
}

// False when the value is not a number; nulls convert to the null double.
bool TimeAggregateFeed::number(OneRow* row, int column, double* out) const {
  const char* v = row->colPtr(column);
  switch (types_[column]) {
    case 'K': {
      std::uint32_t k = readK(v);
      *out = k == kNullK ? nullF() : static_cast<double>(k);
      return true;
    }
    case 'F':
      *out = readF(v);
      return true;
    default: {
      // A null cell succeeds with the null double, while unreadable text returns false, so callers
      // can tell the two apart.
      if (isNullU(v)) {
        *out = nullF();
        return true;
      }
      bool ok = false;
      *out = row->colAsDouble(column, &ok);
      return ok;
    }
  }
}

EventFeed::Read TimeAggregateFeed::failed(const char* templ, OneRow* row, int column) {
  abortWithError(action_, QString(templ).arg(row->col(column)));
  return Read::kFailed;
}

EventFeed::Read TimeAggregateFeed::read(const Slot& slot) {
  OneRow* row = first_;
  if (row)
    first_ = nullptr;
  else
    row = action_->getNextRowFromInPin(0);
  if (!row) return Read::kEnd;
  double x;
  for (int v = static_cast<int>(columns_.variables.size()) - 1; v >= 0; --v) {
    if (!number(row, columns_.variables[v], &x)) {
      if (!columns_.lenient)
        return failed("ERROR: cannot convert '%1' to a number.", row, columns_.variables[v]);
      x = nullF();
    }
    // Slot 0 of the record is the time, slot 1 the weight, and variables follow from slot 2 in the
    // order of columns_.variables.
    slot.record[2 + v] = x;
  }
  if (!number(row, columns_.time, &x) || std::isnan(x))
    return failed("ERROR: cannot convert Elapsed Time '%1' to a number.", row, columns_.time);
  slot.record[0] = x;
  if (columns_.weight >= 0) {
    if (!number(row, columns_.weight, &x) || std::isnan(x))
      return failed("ERROR: cannot convert Weight '%1' to a number.", row, columns_.weight);
    slot.record[1] = x;
  }
  if (slot.key) encodeText(row, columns_.key, types_[columns_.key], slot.key);
  for (int k = static_cast<int>(columns_.targets.size()) - 1; k >= 0; --k) {
    if (!number(row, columns_.targets[k], &x)) {
      if (!columns_.lenient)
        return failed("ERROR: cannot convert target '%1' to a number.", row, columns_.targets[k]);
      x = 0.0;
    }
    // For example 2.5 and -1 give 1, while 0 and null give 0.
    slot.flags[k] = !isNullF(reinterpret_cast<const char*>(&x)) && x != 0.0 ? 1 : 0;
  }
  if (columns_.partition < 0) return started_ ? Read::kEvent : Read::kNewPartition;
  const char* part = row->colPtr(columns_.partition);
  const char type = types_[columns_.partition];
  // start() does not clear current_, so it is compared only once a partition has started.
  if (started_ && samePartitionValue(type, part, current_)) return Read::kEvent;
  keepPartitionValue(type, part, &pending_);
  encodeText(row, columns_.partition, type, &pendingText_);
  return Read::kNewPartition;
}

void TimeAggregateFeed::startPartition() {
  started_ = true;
  if (columns_.partition < 0) return;
  // Swapping hands the old buffers back for the next pending value.
  current_.swap(pending_);
  currentText_.swap(pendingText_);
}

}  // namespace kestrilo
