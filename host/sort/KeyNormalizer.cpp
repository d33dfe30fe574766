/*
 * Turns the key values of a row into big-endian words that compare as the keys do. The constructor
 * decides which keys fit and derives the word counts and the mask from them. encodeWith() then
 * clears an entry, has putKey() place one key after another through Fields, and adds the row index
 * last. What the words cannot settle is left to compareTail(), which goes back to the column
 * values and uses putKey() again for keys that are not text, so these order alike in both places.
 */
#include "host/sort/KeyNormalizer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host/api/ColumnValue.h"
#include "host/api/NumberText.h"
#include "host/api/SortOrder.h"

namespace kestrilo::sort {

namespace {

// Under '0' and '9' a text ranks as a number in 8 bytes, so it neither needs the prefix nor ends
// the key bytes.
bool isTextOrder(const SortKeyColumn& k) {
  return k.metaType == 'U' && k.order != '0' && k.order != '9';
}

bool isDescending(SortType order) {
  return order == '9' || order == 'Z' || order == 'D';
}

int widthOf(const SortKeyColumn& k) {
  if (isTextOrder(k)) return 2 * KeyNormalizer::kPrefixUnits + 1;
  if (k.metaType == 'K') return (k.order == 'A' || k.order == 'Z') ? 10 : 4;
  return 8;
}

// IEEE-754 totalOrder as unsigned order of the bits.
std::uint64_t totalOrderKey(std::uint64_t bits) {
  // Flipping a negative makes the larger magnitude the smaller key: -2.0 gives 0x3FFFFFFFFFFFFFFF,
  // -1.0 gives 0x400FFFFFFFFFFFFF, and positives start at 0x8000000000000000.
  return (bits >> 63) ? ~bits : bits | 0x8000000000000000ull;
}

// The '0' order of doubles (see the header): null, default NaN, other NaNs, then numbers.
std::uint64_t numericKey(double d) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  if (bits == kNullFBits) return 0;
  if (bits == kDefaultNaNBits) return 1;
  // The default NaN would pass this test too, so its exact bits are checked first. Numbers cannot
  // collide with 0 to 2: the lowest, negative infinity, becomes 0x000FFFFFFFFFFFFF.
  if (d != d) return 2;
  if (d == 0.0) bits = 0;
  return totalOrderKey(bits);
}

// Puts the `width` (1 to 8) low bytes of v, most significant first, at byte `at` of the
// words (read big-endian), inverted for a descending order. Writing the words directly, not
// a byte buffer read back as words, keeps the stores and the loads the same size.
class Fields {
 public:
  explicit Fields(std::uint64_t* words) : words_(words) {}
  void put(int at, std::uint64_t v, int width, bool invert) {
    if (invert) v = ~v;
    // Inverting also sets the bits above the field; left there, they would be ORed over the bytes
    // already put before it.
    if (width < 8) v &= (std::uint64_t{1} << (8 * width)) - 1;
    const int w = at >> 3;
    const int b = at & 7;
    if (b + width <= 8) {
      words_[w] |= v << (8 * (8 - b - width));
    } else {
      // The field crosses into the next word: 8 bytes at byte 4 give rest = 4, half in each word.
      // rest is 1 to 7 here, so no shift reaches 64.
      const int rest = b + width - 8;
      words_[w] |= v >> (8 * rest);
      words_[w + 1] |= v << (8 * (8 - rest));
    }
  }

 private:
  std::uint64_t* words_;
};

void putText(Fields& f, int at, const char* v, bool invert) {
  static_assert(KeyNormalizer::kPrefixUnits == 8, "the prefix is two words of four units");
  std::uint64_t words[2] = {0, 0};
  std::uint64_t length = 0;  // 0 the null text, 1 a null written with a longer prefix
  if (!isNullU(v)) {
    int prefix;
    const std::uint32_t n = decodeTextPrefix(v, &prefix);
    length = 1;
    if (n > 0) {
      const int units = static_cast<int>(n - 1);
      const int kept = std::min(units, KeyNormalizer::kPrefixUnits);
      for (int i = 0; i < kept; ++i)
        words[i >> 2] |= std::uint64_t{textUnit(v + prefix, i)} << (48 - 16 * (i & 3));
      // Three units give 5, eight give 10, nine or more 11. The byte separates texts that the zero
      // padding makes alike; at 11 the units past the prefix are still uncompared.
      length = static_cast<std::uint64_t>(std::min(units, KeyNormalizer::kPrefixUnits + 1) + 2);
    }
  }
  f.put(at, words[0], 8, invert);
  f.put(at + 8, words[1], 8, invert);
  f.put(at + 16, length, 1, invert);
}

// One key's bytes at byte `at`.
void putKey(Fields& f, int at, const SortKeyColumn& k, const char* v) {
  const bool invert = isDescending(k.order);
  if (isTextOrder(k)) return putText(f, at, v, invert);
  switch (k.metaType) {
    case 'K': {
      const std::uint32_t x = readK(v);
      if (k.order == 'I' || k.order == 'D') return f.put(at, x, 4, invert);
      // x + 1 cannot wrap, because the highest values take the other branch.
      if (k.order == '0' || k.order == '9') return f.put(at, x >= kMissingK ? 0 : x + 1, 4, invert);
      // Digits compare from the left, so 10 sorts before 9, and the zero filling puts 1 before 10.
      // put() takes at most 8 bytes, hence the split into 8 and 2.
      char digits[10] = {};
      if (x < kMissingK) writeUnsigned(digits, x);
      std::uint64_t high = 0;
      for (int i = 0; i < 8; ++i) high = high << 8 | static_cast<unsigned char>(digits[i]);
      f.put(at, high, 8, invert);
      f.put(at + 8,
            static_cast<std::uint64_t>(static_cast<unsigned char>(digits[8])) << 8 |
                static_cast<unsigned char>(digits[9]),
            2, invert);
      return;
    }
    case 'F':
      if (k.order == 'I' || k.order == 'D')
        return f.put(at, totalOrderKey(readFBits(v)), 8, invert);
      return f.put(at, numericKey(readF(v)), 8, invert);
    default:
      return f.put(at, numericKey(numericRankOfText(v)), 8, invert);
  }
}

}  // namespace

KeyNormalizer::KeyNormalizer(std::vector<SortKeyColumn> keys) : keys_(std::move(keys)) {
  keyBytes_ = 0;
  keyCount_ = 0;
  for (const SortKeyColumn& k : keys_) {
    const int w = widthOf(k);
    // The first key that does not fit ends the key bytes even if a later one is narrower: skipping
    // it would let a less significant key decide first.
    if (keyBytes_ + w > kMaxKeyBytes) break;
    widths_.push_back(w);
    keyBytes_ += w;
    ++keyCount_;
    if (isTextOrder(k)) break;
  }
  tailFrom_ = keyCount_;
  // A text may go on past its prefix, so the tail starts with that text itself, not with the key
  // after it.
  if (keyCount_ > 0 && isTextOrder(keys_[keyCount_ - 1])) tailFrom_ = keyCount_ - 1;
  keyWords_ = std::max(1, (keyBytes_ + 7) / 8);
  // Adds 4 bytes for the index and rounds up. A K under 'I' and then a text make 21 key bytes:
  // keyWords_ is 3, entryWords_ 4, and lastMask_ keeps the top 5 bytes of the third word.
  entryWords_ = (keyBytes_ + 4 + 7) / 8;
  const int used = keyBytes_ - 8 * (keyWords_ - 1);
  lastMask_ = used >= 8 ? ~0ull : (used <= 0 ? 0 : ~0ull << (64 - 8 * used));
}

template <class ValueOf>
void KeyNormalizer::encodeWith(ValueOf valueOf, std::uint32_t index, std::uint64_t* entry) const {
  // put() only ORs bits in, so whatever the caller's buffer held must go first.
  for (int w = 0; w < entryWords_; ++w) entry[w] = 0;
  Fields fields(entry);
  int at = 0;
  for (int i = 0; i < keyCount_; ++i) {
    const SortKeyColumn& k = keys_[i];
    putKey(fields, at, k, valueOf(k.column));
    at += widths_[i];
  }
  entry[entryWords_ - 1] |= index;
}

void KeyNormalizer::encode(const char* const* values, std::uint32_t index,
                           std::uint64_t* entry) const {
  encodeWith([values](int column) { return values[column]; }, index, entry);
}

void KeyNormalizer::encodeRaw(const RawRowLayout& layout, const char* row, std::uint32_t index,
                              std::uint64_t* entry) const {
  encodeWith([&layout, row](int column) { return layout.column(row, column); }, index, entry);
}

int KeyNormalizer::compareTail(const char* const* a, const char* const* b) const {
  for (int i = tailFrom_; i < static_cast<int>(keys_.size()); ++i) {
    const SortKeyColumn& k = keys_[i];
    int c;
    if (isTextOrder(k)) {
      c = compareInSortOrder('U', k.order, a[k.column], b[k.column]);
    } else {
      // Two words hold the widest key that is not text, 10 bytes. Descending orders are already
      // inverted in them.
      std::uint64_t x[2] = {0, 0};
      std::uint64_t y[2] = {0, 0};
      Fields fx(x);
      Fields fy(y);
      putKey(fx, 0, k, a[k.column]);
      putKey(fy, 0, k, b[k.column]);
      c = x[0] != y[0] ? (x[0] < y[0] ? -1 : 1) : (x[1] != y[1] ? (x[1] < y[1] ? -1 : 1) : 0);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

}  // namespace kestrilo::sort
