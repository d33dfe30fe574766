#pragma once
// ValueIdentity: when two encoded values of one meta-type count as the same value for
// grouping and lookups, decided on their bytes, without building their colForHash texts.
//
// Two values are the same exactly when their colForHash texts (host/api/OneRow.h) are equal:
//   'K'  the same 32 bits (the null is one value);
//   'F'  the same 64 bits, or both NaNs other than the null (each prints "nan"); so 0 and -0
//        differ and the null is one value of its own;
//   'U'  both null, or the same code units (whatever prefix length encodes them).
// One case is told apart on purpose: the text made of one U+0000 is not the null here, while
// colForHash writes both as U+0000.
//
// identityKey writes bytes that are equal exactly for the same values, for hash tables:
// 'K' its 4 bytes, 'F' its 8 bytes (every non-null NaN as the default NaN), 'U' the code
// units (an even count of bytes), the null text as one byte.

#include <cmath>
#include <cstring>
#include <string>

#include "host/api/ColumnValue.h"

namespace kestrilo {

inline bool sameValue(char type, const char* a, const char* b) {
  if (type == 'K') return std::memcmp(a, b, 4) == 0;
  if (type == 'F') {
    if (std::memcmp(a, b, 8) == 0) return true;
    return !isNullF(a) && !isNullF(b) && std::isnan(readF(a)) && std::isnan(readF(b));
  }
  if (isNullU(a) || isNullU(b)) return isNullU(a) && isNullU(b);
  int length = 0, otherLength = 0;
  const char* units = textUnits(a, &length);
  const char* otherUnits = textUnits(b, &otherLength);
  return length == otherLength &&
         std::memcmp(units, otherUnits, 2 * static_cast<std::size_t>(length)) == 0;
}

inline void identityKey(char type, const char* value, std::string* key) {
  key->clear();
  if (type == 'K') {
    key->assign(value, 4);
  } else if (type == 'F') {
    if (!isNullF(value) && std::isnan(readF(value))) {
      const double nan = defaultNaN();
      key->assign(reinterpret_cast<const char*>(&nan), 8);
    } else {
      key->assign(value, 8);
    }
  } else if (isNullU(value)) {
    key->assign(1, '\0');
  } else {
    int length = 0;
    const char* units = textUnits(value, &length);
    key->assign(units, 2 * static_cast<std::size_t>(length));
  }
}

}  // namespace kestrilo
