/*
 * Orders fixed-size entries of 1 to 8 words, with one template instance per word count so that the
 * entry size is a constant in the inner loops. dispatch picks the instance and sortAs the
 * algorithm: std::sort for the comparison form, byte passes through a scratch copy when there is a
 * scratch and the key is short, else the in-place byte sort.
 */
#include "host/sort/EntrySort.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrilo::sort {

namespace {

template <int E>
using Entry = std::array<std::uint64_t, E>;

// Buckets smaller than this are finished by insertion.
constexpr std::size_t kInsertionBelow = 48;
// Up to this many key bytes, passes from the last byte over a scratch copy beat the in-place
// sort (bench/sort_entries.cpp: 2.2x for 'K' and 'F' keys, even for a 17-byte text prefix).
constexpr int kLsdKeyBytes = 16;

template <int E>
bool before(const Entry<E>& a, const Entry<E>& b) {
  for (int i = 0; i < E; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// Byte 0 is the top byte of word 0, so comparing byte by byte agrees with comparing the words as
// numbers. For d = 10 it takes word 1 and shifts it by 56 - 16 = 40.
template <int E>
unsigned byteAt(const Entry<E>& e, int d) {
  return static_cast<unsigned>(e[d >> 3] >> (56 - 8 * (d & 7))) & 0xFFu;
}

template <int E>
void insertionSort(Entry<E>* a, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    Entry<E> v = a[i];
    std::size_t j = i;
    for (; j > 0 && before<E>(v, a[j - 1]); --j) a[j] = a[j - 1];
    a[j] = v;
  }
}

template <int E>
void radixSort(Entry<E>* a, std::size_t n, int d) {
  for (;;) {
    // Insertion compares whole entries, so it does not need d and also orders by the bytes after
    // the key.
    if (n < kInsertionBelow) return insertionSort<E>(a, n);
    // Every byte has been compared, so the entries left are equal.
    if (d >= 8 * E) return;
    std::size_t count[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[byteAt<E>(a[i], d)];
    // Bytes every entry shares (high bytes of small numbers, ASCII texts) cost one count.
    if (count[byteAt<E>(a[0], d)] == n) {
      ++d;
      continue;
    }
    std::size_t next[256];
    std::size_t end[256];
    std::size_t at = 0;
    for (int b = 0; b < 256; ++b) {
      next[b] = at;
      at += count[b];
      end[b] = at;
    }
    // Follows each displaced entry: v is swapped into the next free slot of its own bucket until
    // an entry that belongs in b turns up. No bucket overruns, since its slots were counted
    // beforehand.
    for (int b = 0; b < 256; ++b) {
      while (next[b] < end[b]) {
        Entry<E> v = a[next[b]];
        unsigned vb = byteAt<E>(v, d);
        while (vb != static_cast<unsigned>(b)) {
          std::swap(v, a[next[vb]++]);
          vb = byteAt<E>(v, d);
        }
        a[next[b]++] = v;
      }
    }
    std::size_t start = 0;
    for (int b = 0; b < 256; ++b) {
      // The bytes of an entry bound the depth of the recursion at 8 * E.
      if (count[b] > 1) radixSort<E>(a + start, count[b], d + 1);
      start += count[b];
    }
    return;
  }
}

// Least-significant-byte first over the key bytes only; stable, so entries built in index
// order come out by key, then index.
template <int E>
void lsdSort(Entry<E>* a, std::size_t n, int keyBytes, Entry<E>* scratch) {
  Entry<E>* from = a;
  Entry<E>* to = scratch;
  for (int d = keyBytes - 1; d >= 0; --d) {
    std::size_t count[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[byteAt<E>(from[i], d)];
    if (count[byteAt<E>(from[0], d)] == n) continue;
    std::size_t at = 0;
    // Turns the counts into start positions: counts 2, 0, 3 become 0, 2, 2.
    for (int b = 0; b < 256; ++b) {
      std::size_t c = count[b];
      count[b] = at;
      at += c;
    }
    // Going forward keeps entries with the same byte in their order, which preserves the work of
    // the earlier passes.
    for (std::size_t i = 0; i < n; ++i) to[count[byteAt<E>(from[i], d)]++] = from[i];
    std::swap(from, to);
  }
  // Skipped passes do not swap; after an odd number of real passes the result lies in scratch.
  if (from != a) std::copy(from, from + n, a);
}

enum class Method { kRadix, kComparison };

template <int E>
void sortAs(std::uint64_t* entries, std::size_t count, int keyBytes, std::uint64_t* scratch,
            Method method) {
  static_assert(sizeof(Entry<E>) == 8 * E);
  auto* a = reinterpret_cast<Entry<E>*>(entries);
  if (method == Method::kComparison)
    std::sort(a, a + count, before<E>);
  else if (scratch && keyBytes <= kLsdKeyBytes)
    lsdSort<E>(a, count, keyBytes, reinterpret_cast<Entry<E>*>(scratch));
  else
    radixSort<E>(a, count, 0);
}

void dispatch(std::uint64_t* entries, std::size_t count, int words, int keyBytes,
              std::uint64_t* scratch, Method method) {
  if (count < 2) return;
  switch (words) {
    case 1:
      return sortAs<1>(entries, count, keyBytes, scratch, method);
    case 2:
      return sortAs<2>(entries, count, keyBytes, scratch, method);
    case 3:
      return sortAs<3>(entries, count, keyBytes, scratch, method);
    case 4:
      return sortAs<4>(entries, count, keyBytes, scratch, method);
    case 5:
      return sortAs<5>(entries, count, keyBytes, scratch, method);
    case 6:
      return sortAs<6>(entries, count, keyBytes, scratch, method);
    case 7:
      return sortAs<7>(entries, count, keyBytes, scratch, method);
    default:
      return sortAs<8>(entries, count, keyBytes, scratch, method);
  }
}

}  // namespace

void sortEntries(std::uint64_t* entries, std::size_t count, int words, int keyBytes,
                 std::uint64_t* scratch) {
  dispatch(entries, count, words, keyBytes, scratch, Method::kRadix);
}

void sortEntriesByComparison(std::uint64_t* entries, std::size_t count, int words) {
  dispatch(entries, count, words, 8 * words, nullptr, Method::kComparison);
}

}  // namespace kestrilo::sort
