#pragma once
// TimeAggregateFeed: turns the rows of TimeAggregate's pin 0 into events of the time-window
// engine, and tells partitions apart.
//
// Per row, in this order: the variables (last to first), the event time, the weight, the key,
// the targets (last to first). Numbers are read from 'K' and 'F' values directly and from
// texts with the host's colAsDouble; its success flag decides before the null test, because
// the host answers the null double for a text that is not a number too.
//   - variable: null stays null; a failed conversion stops the run when cbAction is 0
//     ("ERROR: cannot convert '%1' to a number.") and is null otherwise;
//   - time: must be a number (not null, not NaN), else "ERROR: cannot convert Elapsed Time
//     '%1' to a number." (a null time cannot be placed in any window);
//   - weight: the same, "ERROR: cannot convert Weight '%1' to a number.";
//   - target: a failed conversion stops the run when cbAction is 0 ("ERROR: cannot convert
//     target '%1' to a number.") and counts as 0 otherwise; flagged when neither null nor 0.
// %1 is the value as text. The key is kept as text; the partition value is compared as text
// (PartitionValue.h) and handed out as text for the output.
//
// Lifetime: borrows the action; the first row given to start() is used before pin 0 is read.

#include <QString>
#include <string>
#include <vector>

#include "actions/aggregate/window/TimeWindowEngine.h"
#include "host/api/ActionItem.h"

namespace kestrilo {

struct FeedColumns {
  std::vector<int> variables;
  int time = -1;
  int weight = -1;     // -1: every event weighs 1
  int key = -1;        // -1: no key
  int partition = -1;  // -1: one partition
  std::vector<int> targets;
  bool lenient = false;  // cbAction non-zero
};

class TimeAggregateFeed : public EventFeed {
 public:
  TimeAggregateFeed() = default;
  TimeAggregateFeed(const TimeAggregateFeed&) = delete;
  TimeAggregateFeed& operator=(const TimeAggregateFeed&) = delete;

  void start(ActionItem* action, const FeedColumns& columns, OneRow* first);
  void release();

  Read read(const Slot& slot) override;
  void startPartition() override;

  // The current partition's value as an encoded text (the U null without a partition column).
  const char* partitionText() const { return currentText_.data(); }

 private:
  bool number(OneRow* row, int column, double* out) const;
  Read failed(const char* templ, OneRow* row, int column);

  ActionItem* action_ = nullptr;
  FeedColumns columns_;
  OneRow* first_ = nullptr;
  std::vector<char> types_;  // meta-type per input column
  std::vector<char> current_, pending_;
  std::string currentText_, pendingText_;
  bool started_ = false;
};

}  // namespace kestrilo
