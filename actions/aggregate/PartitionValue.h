#pragma once
// Partition values of grouped inputs, compared as their text forms compare, without building
// the texts: 'K' values by their 32 bits, 'F' values by their bits except that every NaN that
// is not null is one value (all print as "nan") and 0 and -0 stay apart, texts by their code
// units. A null equals only a null; the empty text is not null.

#include <vector>

namespace kestrilo {

// True when `value` (meta-type `type`) equals the kept value. REQUIRES: `kept` holds a value
// of the same meta-type, kept by keepPartitionValue.
bool samePartitionValue(char type, const char* value, const std::vector<char>& kept);
// Keeps a private copy of the encoded value.
void keepPartitionValue(char type, const char* value, std::vector<char>* kept);

}  // namespace kestrilo
