#pragma once
// KeyNormalizer: the keys of a sort turned into bytes whose plain unsigned order is the order
// of the keys, so that rows sort and merge by comparing 64-bit words.
//
// A normalized entry is E 64-bit words read as big-endian bytes: the key bytes, zeros, and the
// row's 32-bit index in the low half of the last word. Comparing entries word by word orders
// them by key, then by index: a stable order however the entries are sorted.
//
// Key bytes, per key in the order of the keys (the exact ascending order of host/api/SortOrder.h
// for '0', 'A' and 'I'; '9', 'Z' and 'D' store the same bytes inverted, their exact reverse):
//   K '0'   4 bytes: 0 for both missing values (4294967294, 4294967295), else v + 1
//   K 'I'   4 bytes: v
//   K 'A'   10 bytes: the unsigned decimal digits of v padded with 0x00; both missing values 0
//   F '0'   8 bytes: 0 the F null, 1 the default NaN, 2 any other NaN, else the IEEE-754
//           totalOrder key of the number, -0.0 taken as +0.0
//   U '0'   as F '0' over numericRankOfText (host/api/SortOrder.h)
//   F 'I'   8 bytes: the totalOrder key of the bits
//   U 'A' 'I'  a text prefix: the first kPrefixUnits code units big-endian, padded with zeros,
//           then one length byte: 0 the null text (0x80), 1 a null written with a longer
//           prefix, else min(units, kPrefixUnits + 1) + 2
// Other NaNs under '0' have no place of their own in that order (its comparison puts an other
// NaN before anything it meets, from either side); the sort puts them after the default NaN,
// equal among themselves, which a check under '0' accepts. Under '9' no place passes such a
// check, so a row with another NaN fails it whatever the sort does.
//
// Keys enter the key bytes in order while they fit kMaxKeyBytes, up to and including the first
// text under 'A', 'Z', 'I' or 'D'. The keys after, and the rest of a text longer than the
// prefix, are the tail: rows with equal key bytes are ordered by compareTail.
//
// Thread safety: const after construction; shared by the sorter's threads.

#include <cstdint>
#include <vector>

#include "host/api/MetaInfo.h"
#include "host/sort/RawRowLayout.h"

namespace kestrilo::sort {

struct SortKeyColumn {
  int column = 0;
  char metaType = 'K';
  SortType order = '0';
};

class KeyNormalizer {
 public:
  static constexpr int kPrefixUnits = 8;
  static constexpr int kMaxKeyBytes = 60;  // with the index, at most 8 words
  static constexpr int kMaxWords = 8;

  KeyNormalizer() = default;
  // REQUIRES: every key's order applies to its meta-type (isSupportedSort).
  explicit KeyNormalizer(std::vector<SortKeyColumn> keys);

  const std::vector<SortKeyColumn>& keys() const { return keys_; }
  int keyBytes() const { return keyBytes_; }
  int entryWords() const { return entryWords_; }
  bool hasTail() const { return tailFrom_ < static_cast<int>(keys_.size()); }

  // The entry of a row, from its column values (indexed by column) or from a raw row.
  void encode(const char* const* values, std::uint32_t index, std::uint64_t* entry) const;
  void encodeRaw(const RawRowLayout& layout, const char* row, std::uint32_t index,
                 std::uint64_t* entry) const;
  // The row index an entry carries (the low half of its last word).
  std::uint32_t indexOf(const std::uint64_t* entry) const {
    return static_cast<std::uint32_t>(entry[entryWords_ - 1]);
  }

  // The bits of entry word `w` that hold key bytes.
  std::uint64_t keyWordMask(int w) const {
    return w < keyWords_ - 1 ? ~0ull : (w == keyWords_ - 1 ? lastMask_ : 0);
  }
  // Compares the key bytes of two entries (not their indexes).
  int compareKeys(const std::uint64_t* a, const std::uint64_t* b) const {
    for (int i = 0; i + 1 < keyWords_; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    const std::uint64_t x = a[keyWords_ - 1] & lastMask_;
    const std::uint64_t y = b[keyWords_ - 1] & lastMask_;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Orders two rows whose key bytes are equal, by the tail (0 when there is none).
  int compareTail(const char* const* a, const char* const* b) const;

 private:
  template <class ValueOf>
  void encodeWith(ValueOf valueOf, std::uint32_t index, std::uint64_t* entry) const;

  std::vector<SortKeyColumn> keys_;
  std::vector<int> widths_;  // key bytes of each key in the key bytes
  int keyCount_ = 0;         // keys in the key bytes
  int tailFrom_ = 0;         // first key compareTail compares
  int keyBytes_ = 0;
  int keyWords_ = 1;
  int entryWords_ = 1;
  std::uint64_t lastMask_ = 0;
};

}  // namespace kestrilo::sort
