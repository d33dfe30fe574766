// The declared-sort orders over encoded values; see host/api/SortOrder.h.

#include "host/api/SortOrder.h"

#include <cstdint>
#include <cstring>

#include "host/api/ColumnValue.h"
#include "host/api/NumberText.h"
#include "host/api/ParseNumber.h"

using namespace kestrilo;

namespace {

template <typename T>
int threeWay(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Missing values are equal to each other and come before every number: for a missing x and a
// present y, threeWay(false, true) is -1.
int compareKNumeric(const char* a, const char* b) {
  const std::uint32_t x = readK(a);
  const std::uint32_t y = readK(b);
  const bool xMissing = x >= kMissingK;
  const bool yMissing = y >= kMissingK;
  if (xMissing || yMissing) return threeWay(!xMissing, !yMissing);
  return threeWay(x, y);
}

int compareFNumeric(const char* a, const char* b) {
  return compareNumericOrder(readF(a), readF(b));
}

// Parses both texts on each call, so "9" comes before "10"; text that is no number ranks between
// null and the numbers.
int compareUNumeric(const char* a, const char* b) {
  return compareNumericOrder(numericRankOfText(a), numericRankOfText(b));
}

// Orders by UTF-16 code unit, not by language rules; when one text begins the other, the shorter
// comes first.
int compareUnits(const char* a, int aLength, const char* b, int bLength) {
  const int common = aLength < bLength ? aLength : bLength;
  for (int i = 0; i < common; ++i) {
    const char16_t x = textUnit(a, i);
    const char16_t y = textUnit(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return threeWay(aLength, bLength);
}

int compareUAlphabetic(const char* a, const char* b) {
  const bool aNull = isNullU(a);
  const bool bNull = isNullU(b);
  // Null comes before every text, the empty one included.
  if (aNull || bNull) return threeWay(!aNull, !bNull);
  int aLength;
  int bLength;
  const char* aUnits = textUnits(a, &aLength);
  const char* bUnits = textUnits(b, &bLength);
  return compareUnits(aUnits, aLength, bUnits, bLength);
}

// Decimal digits are ASCII, so their bytes order as their code units would.
int compareKAlphabetic(const char* a, const char* b) {
  const std::uint32_t x = readK(a);
  const std::uint32_t y = readK(b);
  const bool xMissing = x >= kMissingK;
  const bool yMissing = y >= kMissingK;
  if (xMissing || yMissing) return threeWay(!xMissing, !yMissing);
  // Ten digits are enough for the largest 32-bit value, 4294967295.
  char xText[10];
  char yText[10];
  const int xLength = writeUnsigned(xText, x);
  const int yLength = writeUnsigned(yText, y);
  const int common = xLength < yLength ? xLength : yLength;
  // 10 comes before 9, since '1' < '9'; 1 and 10 tie on the common digit, and the shorter comes
  // first.
  const int c = std::memcmp(xText, yText, static_cast<std::size_t>(common));
  if (c != 0) return c < 0 ? -1 : 1;
  return threeWay(xLength, yLength);
}

// Missing values get no special case: being the values from kMissingK up, they come last here, and
// unequal ones stay apart.
int compareKTotal(const char* a, const char* b) {
  return threeWay(readK(a), readK(b));
}

// Maps IEEE-754 totalOrder onto unsigned order of the bit patterns.
std::uint64_t totalOrderKey(std::uint64_t bits) {
  // Negative values are inverted, so that a larger magnitude gets a smaller key; the others get
  // the top bit, which puts them above. -0.0 becomes 0x7FFFFFFFFFFFFFFF and +0.0 becomes
  // 0x8000000000000000, the next key.
  return (bits >> 63) ? ~bits : bits | 0x8000000000000000ull;
}

int compareFTotal(const char* a, const char* b) {
  return threeWay(totalOrderKey(readFBits(a)), totalOrderKey(readFBits(b)));
}

// The order is a template argument, so that each instance is a plain function that fits
// SortOrderFunction. Nulls and missing values change ends too.
template <SortOrderFunction F>
int reversed(const char* a, const char* b) {
  return -F(a, b);
}

}  // namespace

// Null comes first, then the default NaN, then the numbers. Both are found by their bits, as a NaN
// compares unequal even to itself.
int compareNumericOrder(double a, double b) {
  const std::uint64_t x = std::bit_cast<std::uint64_t>(a);
  const std::uint64_t y = std::bit_cast<std::uint64_t>(b);
  if (x == kNullFBits || y == kNullFBits) return threeWay(x != kNullFBits, y != kNullFBits);
  if (x == kDefaultNaNBits || y == kDefaultNaNBits) {
    return threeWay(x != kDefaultNaNBits, y != kDefaultNaNBits);
  }
  // Ordered comparisons rather than a subtraction, so that equal infinities are equal.
  if (a < b) return -1;
  if (a > b) return 1;
  // -0.0 and +0.0 are equal here, but not in compareFTotal.
  if (a == b) return 0;
  return -1;  // another NaN on either side
}

// Text that does not parse, blanks included, gets the default NaN, while the word "null" ranks as
// a null value.
double numericRankOfText(const char* value) {
  if (isNullU(value)) return nullF();
  int length;
  const char* units = textUnits(value, &length);
  bool ok = false;
  const double d = parseNumber(units, &ok, length);
  return ok ? d : defaultNaN();
}

// A null result means that the type has no such order, as F has no alphabetic one. For U, 'I' and
// 'D' are the same orders as 'A' and 'Z'.
SortOrderFunction sortOrderFunction(char metaType, SortType sort) {
  switch (metaType) {
    case 'K':
      switch (sort) {
        case '0':
          return compareKNumeric;
        case '9':
          return reversed<compareKNumeric>;
        case 'A':
          return compareKAlphabetic;
        case 'Z':
          return reversed<compareKAlphabetic>;
        case 'I':
          return compareKTotal;
        case 'D':
          return reversed<compareKTotal>;
        default:
          return nullptr;
      }
    case 'F':
      switch (sort) {
        case '0':
          return compareFNumeric;
        case '9':
          return reversed<compareFNumeric>;
        case 'I':
          return compareFTotal;
        case 'D':
          return reversed<compareFTotal>;
        default:
          return nullptr;
      }
    case 'U':
      switch (sort) {
        case '0':
          return compareUNumeric;
        case '9':
          return reversed<compareUNumeric>;
        case 'A':
        case 'I':
          return compareUAlphabetic;
        case 'Z':
        case 'D':
          return reversed<compareUAlphabetic>;
        default:
          return nullptr;
      }
    default:
      return nullptr;
  }
}

bool isSupportedSort(char metaType, SortType sort) {
  return sortOrderFunction(metaType, sort) != nullptr;
}

// An unsupported pair makes all values equal. The function is looked up on each call; for many
// comparisons, sortOrderFunction() gives it once.
int compareInSortOrder(char metaType, SortType sort, const char* a, const char* b) {
  const SortOrderFunction f = sortOrderFunction(metaType, sort);
  return f ? f(a, b) : 0;
}
