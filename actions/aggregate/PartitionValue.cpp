#include "actions/aggregate/PartitionValue.h"

#include <cmath>
#include <cstring>

#include "host/api/ColumnValue.h"

namespace kestrilo {

bool samePartitionValue(char type, const char* value, const std::vector<char>& kept) {
  const char* other = kept.data();
  if (type == 'K') return std::memcmp(value, other, 4) == 0;
  if (type == 'F') {
    if (std::memcmp(value, other, 8) == 0) return true;
    return !isNullF(value) && !isNullF(other) && std::isnan(readF(value)) &&
           std::isnan(readF(other));
  }
  if (isNullU(value) || isNullU(other)) return isNullU(value) && isNullU(other);
  int length = 0, otherLength = 0;
  const char* units = textUnits(value, &length);
  const char* otherUnits = textUnits(other, &otherLength);
  return length == otherLength && std::memcmp(units, otherUnits, 2 * std::size_t(length)) == 0;
}

void keepPartitionValue(char type, const char* value, std::vector<char>* kept) {
  int bytes = encodedLength(type, value);
  kept->assign(value, value + bytes);
}

}  // namespace kestrilo
