/*
 * Compares a value with the kept copy through sameValue, and keeps exactly encodedLength bytes,
 * replacing whatever the vector held before.
 */
#include "actions/aggregate/PartitionValue.h"

#include "framework/ValueIdentity.h"
#include "host/api/ColumnValue.h"

namespace kestrilo {

bool samePartitionValue(char type, const char* value, const std::vector<char>& kept) {
  return sameValue(type, value, kept.data());
}

void keepPartitionValue(char type, const char* value, std::vector<char>* kept) {
  int bytes = encodedLength(type, value);
  kept->assign(value, value + bytes);
}

}  // namespace kestrilo
