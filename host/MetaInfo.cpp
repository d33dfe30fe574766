/*
 * Finds a column by exact name; the first of several equal names wins.
 */
#include "host/api/MetaInfo.h"

int RowMeta::indexOf(const QString& name) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}
