#pragma once
// RowSortCheck: verifies that successive rows follow a declared sort, in the exact order of
// compareInSortOrder (host/api/SortOrder.h), so that rows it accepts are rows the sorted merges
// accept. Later sort entries are checked only within runs of equal earlier ones.
//
// Keeps a copy of the previous row's sort columns; the rows checked need not outlive the
// call. Not thread-safe: one reader owns it.

#include <vector>

#include "host/Status.h"
#include "host/api/MetaInfo.h"

namespace kestrilo::csv {

class RowSortCheck {
 public:
  RowSortCheck() = default;
  RowSortCheck(const RowSortCheck&) = delete;
  RowSortCheck& operator=(const RowSortCheck&) = delete;

  // Fails for a column outside the row or an order the column's meta-type cannot have.
  Status init(const std::vector<MetaInfo>& metas, const std::vector<SortInfos>& sorts);
  bool active() const { return !sorts_.empty(); }

  // -1 when `values` (one pointer per column) continue the order; otherwise the index in the
  // sort list of the entry that the row breaks. The first row always continues it.
  int check(const char* const* values);

 private:
  struct Key {
    int column;
    char metaType;
    SortType order;
    int (*compare)(const char*, const char*);
    std::vector<char> previous;
  };
  std::vector<Key> sorts_;
  bool havePrevious_ = false;
};

}  // namespace kestrilo::csv
