#pragma once
// The orders a declared sort can name, over encoded values (host/api/ColumnValue.h).
//
// '0' and 'A' are the orders the sorted merges compare keys in; '9' and 'Z' are their exact
// reverses. 'I' and 'D' are the engine's own increasing and decreasing orders (a total order
// per meta-type, below). A file whose declared sort the engine accepts is a file the merges
// accept.
//
// Ascending orders:
//   'K' '0'  unsigned 32-bit; 4294967294 and 4294967295 are both missing: equal, first.
//   'F' '0'  the F null first, then the default NaN (0xFFF8000000000000), then numbers in
//            numeric order (-0.0 equals +0.0); a comparison with any other NaN, on either
//            side, reports "before" for its left operand, so such NaNs have no consistent place.
//   'U' '0'  by parseNumber: the null text and texts converting to the F null first, then
//            texts that do not convert (equal among themselves, ranking as the default NaN),
//            then numbers.
//   'U' 'A'  the null text first, then code units as unsigned 16-bit, a prefix first.
//   'K' 'A'  the unsigned decimal text under 'U' 'A'; both missing values are the null text.
//   'F' 'A'  unsupported.
//   'K' 'I'  unsigned 32-bit over all values (missing values last, as the largest).
//   'F' 'I'  IEEE-754 totalOrder over the bit patterns: negative NaNs (the F null first, then
//            the default NaN), -inf, negative numbers, -0.0, +0.0, positive numbers, +inf,
//            positive NaNs. Every bit pattern has its place; only equal bits are equal.
//   'U' 'I'  as 'U' 'A'.
// '9', 'Z' and 'D' negate '0', 'A' and 'I' exactly.
//
// All functions are pure and thread-safe.

#include "host/api/MetaInfo.h"

// Negative when `a` comes before `b` under `sort`, zero when equal, positive after.
// REQUIRES: isSupportedSort(metaType, sort).
int compareInSortOrder(char metaType, SortType sort, const char* a, const char* b);
// False for an unknown sort character or meta-type and for 'F' under 'A' or 'Z'.
bool isSupportedSort(char metaType, SortType sort);

// The comparison compareInSortOrder makes, as a function to call per row without dispatch;
// null when !isSupportedSort(metaType, sort).
using SortOrderFunction = int (*)(const char* a, const char* b);
SortOrderFunction sortOrderFunction(char metaType, SortType sort);

// 'F' under '0' over two doubles (their bit patterns decide the null and the default NaN).
int compareNumericOrder(double a, double b);
// The double a U-value ranks as under '0': the F null for the null text (and for texts that
// convert to it), the default NaN for a text that does not convert, else its number.
double numericRankOfText(const char* value);
