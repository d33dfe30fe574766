#pragma once
// Partition values of grouped inputs, kept between rows and compared as their text forms
// compare, without building the texts (the equality of framework/ValueIdentity.h: every NaN
// that is not null is one value, 0 and -0 stay apart, a null equals only a null, the empty
// text is not null).

#include <vector>

namespace kestrilo {

// True when `value` (meta-type `type`) equals the kept value. REQUIRES: `kept` holds a value
// of the same meta-type, kept by keepPartitionValue.
bool samePartitionValue(char type, const char* value, const std::vector<char>& kept);
// Keeps a private copy of the encoded value.
void keepPartitionValue(char type, const char* value, std::vector<char>* kept);

}  // namespace kestrilo
