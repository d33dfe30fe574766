#pragma once
// The orders a declared sort can name, over encoded values (host/ColumnValue.h).
//
// '0' and 'A' are the orders the sorted merges compare keys in; '9' and 'Z' are their exact
// reverses. 'I' and 'D' are the engine's own increasing and decreasing orders (a total order
// per meta-type, see docs/architecture.md). A file whose declared sort the engine accepts is
// a file the merges accept.

#include "host/MetaInfo.h"

// Negative when `a` comes before `b` under `sort`, zero when equal, positive after.
// REQUIRES: isSupportedSort(metaType, sort).
int compareInSortOrder(char metaType, SortType sort, const char* a, const char* b);
// False for an unknown sort character and for 'F' under 'A' or 'Z'.
bool isSupportedSort(char metaType, SortType sort);
