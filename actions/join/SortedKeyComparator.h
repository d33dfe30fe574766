#pragma once
// SortedKeyComparator: the sort checks and the key comparison of the sorted merges (Join,
// JoinInput). The merges never sort: they trust the sort their inputs declare, check it once,
// then compare keys in the order the declared sort type ('0', '9', 'A' or 'Z') defines.
//
// Use, at the first step of the merging action:
//   checkMasterKey(firstMasterRow, keyName)            false on success
//   checkSlaveKey(firstSlaveRow, keyName, "Pin 1")     key column on that pin, -1 on failure
//   selectComparison(joinMode)                          false on success
// then, per master row, isNewKey(masterKey) / keepKey(masterKey), and compareKeys(left, slaveKey).
//
// Failures: each check logs its message at level 1 (MainUI::addLog) and reports failure; it
// does not touch the action. The caller sets hasError = 1, writes kRunAborted into
// runContext->runState and returns true from its step.
//
// Kept key: keepKey copies the master key (converted where the comparison needs it: a text's
// number under '0' in the modes other than 2, 4, 10; an integer's decimal text under 'A'), so it
// stays valid after the host releases the master row, until the next keepKey, checkMasterKey
// or release. In mode 2 under '0' a text key is not kept: that mode compares the current master
// key directly.
//
// Thread safety: one comparator per action instance, used by one thread at a time.

#include <QString>
#include <cstdint>
#include <memory>

#include "host/api/MetaInfo.h"

class OneRow;
class RowBuffer;

class SortedKeyComparator {
 public:
  using Comparison = int (*)(const char* left, const char* right);

  SortedKeyComparator();
  ~SortedKeyComparator();
  SortedKeyComparator(const SortedKeyComparator&) = delete;
  SortedKeyComparator& operator=(const SortedKeyComparator&) = delete;

  // Resolves the pin-0 key, requires the first declared sort to be on it with type '0', '9',
  // 'A' or 'Z', records the sort and meta-type and forgets any kept key. True on failure.
  bool checkMasterKey(const OneRow& firstRow, const QString& keyName);
  // REQUIRES: checkMasterKey succeeded. `pinLabel` is "Pin <n>". Returns the key column, or -1.
  int checkSlaveKey(const OneRow& firstRow, const QString& keyName, const QString& pinLabel);
  // REQUIRES: checkMasterKey succeeded. Chooses the comparison for the join mode. True on failure.
  bool selectComparison(int joinMode);

  // REQUIRES: selectComparison succeeded; `masterKey` an encoded value of the key meta-type.
  void keepKey(const char* masterKey);
  // The kept key, null before the first keepKey (and always in mode 2 under '0' for texts).
  const char* keptKey() const { return kept_; }
  // Forgets the kept key: the next master key starts a new group.
  void forgetKey() { kept_ = nullptr; }
  // Negative, zero or positive: `left` before, equal to or after `right` in the declared sort.
  // `left` is keptKey() or a current master key; `right` a key of the key meta-type (a slave's
  // or a master's). A null `left` (nothing kept yet) is different from everything (negative).
  int compareKeys(const char* left, const char* right) const {
    if (left == nullptr) return -1;
    return left == kept_ ? keptComparison_(left, right) : directComparison_(left, right);
  }
  // A master row starts a new key group; the first master row of a run always does.
  bool isNewKey(const char* masterKey) const { return compareKeys(kept_, masterKey) != 0; }

  // Frees the text area and forgets the kept key (endCompute).
  void release();
  // Takes the checked key, sort and chosen comparison of `other`, with no key kept: a second
  // comparator that compares as `other` does (the parallel path of Join gives one to each
  // thread).
  void configureLike(const SortedKeyComparator& other);

  int keyColumn() const { return keyColumn_; }
  SortType sortType() const { return sortType_; }
  char metaType() const { return metaType_; }

 private:
  enum class KeptForm { kNone, kInteger, kDouble, kText, kNumberOfText, kDecimalText };

  int keyColumn_ = -1;
  SortType sortType_ = '\0';
  char metaType_ = '\0';
  KeptForm form_ = KeptForm::kNone;
  Comparison keptComparison_ = nullptr;    // left in its kept form
  Comparison directComparison_ = nullptr;  // left a master key as the row holds it
  const char* kept_ = nullptr;
  char keptInteger_[4] = {};
  char keptDouble_[8] = {};
  char keptDecimal_[24] = {};  // an encoded U-value of at most 10 digits
  std::unique_ptr<RowBuffer> keptText_;
};
