#pragma once
// PartitionKey: the partition column's value of the current run of rows, and the test that
// tells when a row starts the next run. A partition is a run of consecutive rows with equal
// values: a value that comes back later starts a new partition.
//
// Values are compared as encoded bytes, never as texts built per row, with the equality of the
// host's texts:
//   kHashText  equal exactly when their colForHash texts are equal (samePartitionValue of
//              PartitionValue.h): every NaN that is not null alike, 0 apart from -0, a null
//              apart from every value (the empty text included);
//   kText      equal exactly when their col texts are equal as QStrings: as kHashText, except
//              that the null text and the empty text are equal (both read as an empty QString).
//
// Also the first-step check shared by the actions that need their input grouped on a key.
//
// Thread safety: one instance per action instance.

#include <QString>
#include <vector>

class ActionItem;
class OneRow;

namespace kestrilo {

class PartitionKey {
 public:
  enum class Equality { kHashText, kText };

  PartitionKey() = default;
  PartitionKey(const PartitionKey&) = delete;
  PartitionKey& operator=(const PartitionKey&) = delete;

  // Forgets the kept value: the next row starts a partition. `metaType` is the column's.
  void reset(char metaType, Equality equality = Equality::kHashText);
  // True when `value` starts a partition (nothing kept yet, or a value unequal to the kept
  // one); the value is then kept (copied).
  bool startsPartition(const char* value);
  // Releases the kept copy.
  void release();

 private:
  bool sameAsKept(const char* value) const;

  char type_ = 'U';
  Equality equality_ = Equality::kHashText;
  std::vector<char> kept_;  // encoded value; empty: nothing kept
};

// Resolves `key` on the first row of pin 0 and checks, with `checkSort`, that the row's first
// declared sort entry names it with a sort type of '0', '9', 'A', 'Z', 'I' or 'D'. Sets *index
// (-1 for an empty key) and returns false; after "ERROR: column '%1' not found.\n", "ERROR:
// unsupported sort-type." or "ERROR: the input table on pin 0 is not sorted on column
// '%1'.\n" (the run aborted) returns true.
bool resolveGroupedKey(ActionItem* action, const OneRow& first, const QString& key, char checkSort,
                       int* index);

// The parallel rule of those actions: yes with allowMultithread (the user vouches that every
// instance sees whole partitions) or when the engine partitions on the key itself; never on
// an empty key, whose one partition no split keeps whole. Otherwise "Error in 'NAME': Please
// select the column 'KEY' as partition-column to be able to run 'NAME' in parallel." is
// logged (level 1) and hasError set; the run state is left to the engine.
bool allowsParallelOnKey(ActionItem* action, const QString& partitionColumn, const QString& key,
                         char allowMultithread, const char* name);

}  // namespace kestrilo
