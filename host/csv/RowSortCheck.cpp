/*
 * Checks rows one at a time against a declared sort by comparing each with a stored copy of the
 * last accepted row's sort values. init() resets the state and builds the key list that check()
 * walks, so it has to run first; with no sorts, each row passes.
 */
#include "host/csv/RowSortCheck.h"

#include "host/api/ColumnValue.h"
#include "host/api/SortOrder.h"

namespace kestrilo::csv {

Status RowSortCheck::init(const std::vector<MetaInfo>& metas, const std::vector<SortInfos>& sorts) {
  sorts_.clear();
  havePrevious_ = false;
  for (const SortInfos& s : sorts) {
    if (s.column < 0 || s.column >= static_cast<int>(metas.size()))
      return Status::error(QString("sort column %1 does not exist").arg(s.column));
    char type = metas[s.column].type;
    if (!isSupportedSort(type, s.sortType))
      return Status::error(QString("the order '%1' cannot apply to a column of meta-type '%2'")
                               .arg(QChar(s.sortType))
                               .arg(QChar(type)));
    sorts_.push_back(Key{s.column, type, s.sortType, sortOrderFunction(type, s.sortType), {}});
  }
  return Status::ok();
}

int RowSortCheck::check(const char* const* values) {
  if (sorts_.empty()) return -1;
  int broken = -1;
  if (havePrevious_) {
    for (std::size_t i = 0; i < sorts_.size(); ++i) {
      const Key& k = sorts_[i];
      int c = k.compare(k.previous.data(), values[k.column]);
      // With sorts on columns 0 and 1, row (1, 9) followed by (2, 3) stops here at the first key.
      if (c < 0) break;  // a new run of the earlier keys: later keys start over
      if (c > 0) {
        broken = static_cast<int>(i);
        break;
      }
    }
  }
  // A breaking row leaves the stored values untouched, so the next one is again compared with the
  // last accepted row.
  if (broken >= 0) return broken;
  for (Key& k : sorts_) {
    const char* v = values[k.column];
    int len = encodedLength(k.metaType, v);
    k.previous.assign(v, v + len);
  }
  havePrevious_ = true;
  return -1;
}

}  // namespace kestrilo::csv
